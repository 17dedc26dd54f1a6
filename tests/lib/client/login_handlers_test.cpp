// The credential handlers driven by scripted server requests: prompt answers
// in their forms, client-Crypto, client-SetPassword's login, logout and show
// forms, and single sign-on through a handler or a command.
#include "recvtesthelp.h"

#include "lib/support/digest.h"
#include "lib/sys/ticketfile.h"

#include <sys/stat.h>

namespace login_handlers_test {

using recvtest::SinkUser;

// Returns the digest as the text Final writes. The nested calls in these tests hash that text
// again, so each round works on the written form of the digest before it.
std::string Md5(const std::string &text)
{
    MD5 md5;
    md5.Update(StrPtr(text.data(), static_cast<int>(text.size())));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

// Lets a test script the server's requests and then look at both ends: the messages the server
// received, and the ticket file on disk. The ticket helpers open the file anew on every call, so a
// test sees what the client has written rather than a copy held in memory.
class LoginHandlers : public recvtest::ServerTest {
protected:
    std::string Answer(const std::string &function, size_t i = 0)
    {
        auto m = server->Messages(function);
        return m.size() > i ? m[i].Get("data") : "<none>";
    }

    // A missing entry comes back as "", which is what the logout test compares with after the
    // entry is removed.
    std::string Ticket(const std::string &address, const std::string &user)
    {
        TicketFile file(StrPtr((root + "/tickets.txt").c_str()));
        const char *v = file.GetValue(StrPtr(address.c_str()), StrPtr(user.c_str()));
        return v ? v : "";
    }

    // The assertion at the end returns from this helper only. A caller runs on after a failed
    // store, though the test is already marked as failed.
    void StoreTicket(const std::string &address, const std::string &user, const std::string &value)
    {
        Error e;
        StrBuf v(value.c_str());
        TicketFile(StrPtr((root + "/tickets.txt").c_str())).ReplaceValue(StrPtr(address.c_str()), StrPtr(user.c_str()), &v, false, &e);
        ASSERT_FALSE(e.Test());
    }
};

TEST_F(LoginHandlers, PromptAnswersByItsKind)
{
    StartServer();
    SinkUser ui;
    // Three answers serve four prompts, because the last prompt is expected to ask nothing.
    ui.answers = { "plain answer", "hunter2", "quiet one" };
    EXPECT_EQ(Drive({ { "client-Prompt", { { "data", "Your name? " }, { "confirm", "dm-A" } } },
                      { "client-Prompt", { { "data", "Enter Password: " }, { "confirm", "dm-B" } } },
                      { "client-Prompt", { { "data", "Code: " }, { "noecho", "" }, { "confirm", "dm-C" } } },
                      { "client-Prompt", { { "data", "Again: " }, { "noprompt", "" }, { "confirm", "dm-D" } } } },
                    &ui),
              0)
        << ui.All();
    // The prompt has no password wording and echo is on, so the answer goes back as typed.
    EXPECT_EQ(Answer("dm-A"), "plain answer");
    // A prompt that asks for a password gets the digest, even with echo on.
    EXPECT_EQ(Answer("dm-B"), Md5("hunter2"));
    // Here noecho alone brings the digest, as "Code: " says nothing of a password.
    EXPECT_EQ(Answer("dm-C"), Md5("quiet one"));
    // noprompt reuses the last answer without asking.
    EXPECT_EQ(ui.prompts.size(), 3u);
    // What is remembered is the typed text, not the form last sent: dm-C got the digest of "quiet
    // one", yet dm-D gets the words themselves, because the fourth prompt has neither noecho nor
    // password wording.
    EXPECT_EQ(Answer("dm-D"), "quiet one");
    // One entry per question actually asked. The password prompt keeps its echo although its
    // answer is digested; noecho is what turns echo off.
    EXPECT_EQ(ui.echo, (std::vector<bool>{ true, true, false }));
}

// Fills the remembered answer with one prompt, has a request report an error, and then asks for
// the remembered answer with noprompt. The path to open is the client's own ticket file, which it
// refuses.
TEST_F(LoginHandlers, ReportedErrorEmptiesTheRememberedAnswer)
{
    StartServer();
    SinkUser ui;
    ui.answers = { "first" };
    const std::string tickets = root + "/tickets.txt";
    Drive({ { "client-Prompt", { { "data", "Name: " }, { "confirm", "dm-A" } } },
            // A protected path: the open reports its error and goes on.
            { "client-OpenFile", { { "handle", "h" }, { "path", tickets }, { "type", "1" } } },
            { "client-Prompt", { { "data", "Again: " }, { "noprompt", "" }, { "confirm", "dm-B" } } } },
          &ui);
    // Shows that there was an answer to lose; without this the empty one below would prove little.
    EXPECT_EQ(Answer("dm-A"), "first");
    EXPECT_NE(ui.All("error").find("ZQ_SYSTEMIGNORE"), std::string::npos) << ui.All();
    EXPECT_EQ(Answer("dm-B"), "");
}

TEST_F(LoginHandlers, DigestPromptFoldsInTheChallengeAndAddress)
{
    // The lowest level at which the address is expected; level 28 is tested as leaving it out.
    fixture.serverLevel = 29;
    StartServer();
    SinkUser ui;
    ui.answers = { "pw" };
    EXPECT_EQ(Drive({ { "client-Prompt", { { "data", "Enter password: " }, { "noecho", "" }, { "digest", "CHALLENGE" },
                                           { "confirm", "dm-A" } } } },
                    &ui),
              0)
        << ui.All();
    auto m = server->Messages("dm-A");
    ASSERT_EQ(m.size(), 1u);
    // The address is taken from the reply itself, since the expected digest has to use the same
    // string the client folded in. An empty one stops the test, as the last round would then show
    // nothing about the address.
    std::string daddr = m[0].Get("daddr");
    ASSERT_FALSE(daddr.empty());
    // Three rounds from the inside out: the digest of "pw", then that text followed by
    // "CHALLENGE", then that result followed by the address. Swapping the parts of a round gives a
    // different digest.
    EXPECT_EQ(m[0].Get("data"), Md5(Md5(Md5("pw") + "CHALLENGE") + daddr));
}

// An empty stored value means that no ticket is written before the request. The address flag plays
// no part in that case, because the test returns before reading it.
struct CryptoCase {
    int level;
    std::string stored;   // ticket in the ticket file
    bool foldAddress;
};

class LoginCrypto : public LoginHandlers, public testing::WithParamInterface<CryptoCase> {};

TEST_P(LoginCrypto, AnswersTheToken)
{
    const CryptoCase c = GetParam();
    fixture.serverLevel = c.level;
    StartServer();
    // The ticket goes under the same address and user that the request names below, which are the
    // keys the client has to look it up by.
    if (!c.stored.empty())
        StoreTicket("srv:1666", "alice", c.stored);
    SinkUser ui;
    EXPECT_EQ(Drive({ { "client-Crypto", { { "token", "TOK" }, { "serverAddress", "srv:1666" }, { "user", "alice" },
                                           { "confirm", "dm-Crypto" } } } },
                    &ui),
              0)
        << ui.All();
    auto m = server->Messages("dm-Crypto");
    ASSERT_EQ(m.size(), 1u);
    // Without a ticket the server still gets its answer. Has is checked as well as Get so that an
    // empty token is told apart from an absent one.
    if (c.stored.empty()) {
        EXPECT_TRUE(m[0].Has("token"));
        EXPECT_EQ(m[0].Get("token"), "");
        return;
    }
    // A stored value that is already a digest is not digested again.
    std::string q = c.stored.size() == 32 ? c.stored : Md5(c.stored);
    // The server's token comes before the digest. At level 28 this is the final value; at level 59
    // the address is appended and the whole digested once more.
    q = Md5("TOK" + q);
    if (c.foldAddress)
        q = Md5(q + m[0].Get("daddr"));
    EXPECT_EQ(m[0].Get("token"), q);
    // Nothing of the received message is echoed.
    EXPECT_FALSE(m[0].Has("serverAddress"));
}

INSTANTIATE_TEST_SUITE_P(Levels, LoginCrypto,
                         testing::Values(CryptoCase{ 59, "0123456789ABCDEF0123456789ABCDEF", true },
                                         CryptoCase{ 28, "0123456789ABCDEF0123456789ABCDEF", false },
                                         CryptoCase{ 59, "plain-password", true }, CryptoCase{ 59, "", false }),
                         [](const testing::TestParamInfo<CryptoCase> &info) {
                             // Test names must be unique within the suite and hold only letters,
                             // digits and underscores, so the stored value itself can't be used.
                             // Its length picks the word, by the same 32-character rule as in the
                             // test: the first case becomes Level59_StoredDigest.
                             const std::string &stored = info.param.stored;
                             return "Level" + std::to_string(info.param.level) +
                                    (stored.empty()            ? "_NoTicket"
                                     : stored.size() == 32     ? "_StoredDigest"
                                                               : "_StoredPassword");
                         });

TEST_F(LoginHandlers, SetPasswordStoresAndRemovesTickets)
{
    StartServer();
    const std::string port = server->Address();
    // An entry for another server with the same user, there to show that logout does not remove
    // tickets by user name alone.
    StoreTicket("other:1666", "alice", "KEEPME");
    SinkUser ui;
    EXPECT_EQ(Drive({ { "client-SetPassword", { { "data", "TICKET1" }, { "user", "alice" }, { "data2", "login" } } } },
                    &ui),
              0)
        << ui.All();
    EXPECT_EQ(Ticket(port, "alice"), "TICKET1");

    SinkUser out;
    EXPECT_EQ(Drive({ { "client-SetPassword", { { "data", "TICKET1" }, { "user", "alice" }, { "data2", "logout" } } } },
                    &out),
              0)
        << out.All();
    // Without "serverAddress" only the entry of the server address setting goes.
    EXPECT_EQ(Ticket(port, "alice"), "");
    EXPECT_EQ(Ticket("other:1666", "alice"), "KEEPME");
}

// With "serverAddress" in the request the ticket is filed under that name instead of the
// connection's address, not under both.
TEST_F(LoginHandlers, SetPasswordUnderAServerAddress)
{
    StartServer();
    SinkUser ui;
    EXPECT_EQ(Drive({ { "client-SetPassword",
                        { { "data", "T2" }, { "user", "alice" }, { "data2", "login" }, { "serverAddress", "id:1666" } } } },
                    &ui),
              0)
        << ui.All();
    EXPECT_EQ(Ticket("id:1666", "alice"), "T2");
    EXPECT_EQ(Ticket(server->Address(), "alice"), "");
}

// Stands in for a user's single sign-on handler: it returns a fixed result and text, and keeps
// what it was called with so that the test can check the client's side of the call.
class ScriptedSSO : public ClientSSO {
public:
    ScriptedSSO(int result, std::string text) : result(result), text(std::move(text)) {}
    // Sets the text whatever the result is. The unset and exit cases depend on this to show that
    // the client drops the text for those results.
    int Authorize(StrDict &vars, int maxLength, StrBuf &out) override
    {
        if (StrPtr *v = vars.GetVar("ssoArgs"))
            seenArgs = v->Text();
        seenPort = vars.GetVar("ZQPORT") ? vars.GetVar("ZQPORT")->Text() : "";
        seenMax = maxLength;
        out.Set(text.c_str());
        return result;
    }
    int result;
    std::string text;
    // Differs from "" so that a missing ssoArgs variable shows up. The test expects "", meaning
    // the client sets the variable even when the server sent none.
    std::string seenArgs = "<none>";
    std::string seenPort;
    int seenMax = 0;
};

struct SsoCase {
    int level;
    int result;
    std::string status;
    std::string sso;
};

// Turns the result into a word for the test name; a value outside the five known ones falls
// through to its number.
std::string SsoResultName(int result)
{
    switch (result) {
    case ClientSSO::CSS_PASS: return "Pass";
    case ClientSSO::CSS_FAIL: return "Fail";
    case ClientSSO::CSS_UNSET: return "Unset";
    case ClientSSO::CSS_EXIT: return "Exit";
    case ClientSSO::CSS_SKIP: return "Skip";
    }
    return "Result" + std::to_string(result);
}

class LoginSSO : public LoginHandlers, public testing::WithParamInterface<SsoCase> {};

TEST_P(LoginSSO, HandlerResultBecomesTheAnswer)
{
    const SsoCase c = GetParam();
    fixture.serverLevel = c.level;
    StartServer();
    SinkUser ui;
    // The pointer is kept because the test reads the recorded values after Drive returns, so the
    // handler has to outlive that call.
    auto *handler = new ScriptedSSO(c.result, "credentials");
    ui.SetSSOHandler(handler);
    Drive({ { "client-SSO", { { "confirm", "dm-SSO" }, { "state", "x" } } } }, &ui);
    auto m = server->Messages("dm-SSO");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Get("status"), c.status);
    EXPECT_EQ(m[0].Get("sso"), c.sso);
    EXPECT_EQ(handler->seenArgs, "");
    EXPECT_EQ(handler->seenPort, server->Address());
    // The same limit of 131072 bytes (128 * 1024) at which the output of a sign-on command is cut.
    EXPECT_EQ(handler->seenMax, 131072);
}

// A failing handler's text still reaches the server, while unset and exit send none. The exit
// result appears at two levels: at 59 it is reported as "exit", at 45 as a failure with a fixed
// text in place of the handler's.
INSTANTIATE_TEST_SUITE_P(Results, LoginSSO,
                         testing::Values(SsoCase{ 59, ClientSSO::CSS_PASS, "pass", "credentials" },
                                         SsoCase{ 59, ClientSSO::CSS_FAIL, "fail", "credentials" },
                                         SsoCase{ 59, ClientSSO::CSS_UNSET, "unset", "" },
                                         SsoCase{ 59, ClientSSO::CSS_EXIT, "exit", "" },
                                         SsoCase{ 45, ClientSSO::CSS_EXIT, "fail", "Client aborted SSO" },
                                         // Skipped by the handler, with no setting: unset.
                                         SsoCase{ 59, ClientSSO::CSS_SKIP, "unset", "" }),
                         [](const testing::TestParamInfo<SsoCase> &info) {
                             return "Level" + std::to_string(info.param.level) + "_" + SsoResultName(info.param.result);
                         });

// cat copies its input to its output, so the answer equals the data exactly if the data was
// written to the command's input.
TEST_F(LoginHandlers, SSOCommandReadsTheDataOnItsInput)
{
    env.Set("ZQLOGINSSO", "/bin/cat");
    StartServer();
    SinkUser ui;
    Drive({ { "client-SSO", { { "confirm", "dm-SSO" }, { "data", "from the server" } } } }, &ui);
    auto m = server->Messages("dm-SSO");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Get("status"), "pass");
    EXPECT_EQ(m[0].Get("sso"), "from the server");
}

// The server's values fill the words of the command line after it was
// split, so each stays one argument, blanks and quotes included; data named
// by the command is not also given on its input.
TEST_F(LoginHandlers, SSOCommandGetsServerValuesAsSingleArguments)
{
    // Prints each argument in brackets on a line of its own and then whatever arrives on its
    // input, so the answer shows where one argument ends and the next begins.
    const std::string script = root + "/sso.sh";
    WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nprintf 'in:'\ncat\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::string setting;
        const char *sso;
    };
    // In the first case %data% fills part of a word and the input stays empty, so the output ends
    // at "in:". In the second the quotes belong to the setting and join three words into one
    // argument, an unknown name stays as written, and the data goes to the input. The ; and &
    // arrive as plain characters.
    const Case cases[] = {
        { "data named", script + " %user% %ssoArgs% --data=%data%",
          "[a b]\n[x \"y\" ; z]\n[--data=d1 d2]\nin:" },
        { "data on the input", script + " \"%user% & %ssoArgs%\" %unknown%",
          "[a b & x \"y\" ; z]\n[%unknown%]\nin:d1 d2" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env.Set("ZQLOGINSSO", c.setting);
        StartServer();
        SinkUser ui;
        Drive({ { "client-SSO", { { "confirm", "dm-SSO" },
                                  { "user", "a b" },
                                  { "ssoArgs", "x \"y\" ; z" },
                                  { "data", "d1 d2" } } } },
              &ui);
        auto m = server->Messages("dm-SSO");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].Get("status"), "pass");
        EXPECT_EQ(m[0].Get("sso"), c.sso);
        // The server is taken down after each setting so that the next round starts with a new one
        // and the check for exactly one message holds again.
        server->Stop();
        server.reset();
    }
}

// The command writes 200000 zero bytes and the answer holds 131072 of them. Going over the limit
// still counts as a pass, and the zero bytes do not end the value early.
TEST_F(LoginHandlers, SSOOutputIsCut)
{
    env.Set("ZQLOGINSSO", "/usr/bin/head -c 200000 /dev/zero");
    StartServer();
    SinkUser ui;
    Drive({ { "client-SSO", { { "confirm", "dm-SSO" } } } }, &ui);
    auto m = server->Messages("dm-SSO");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Get("status"), "pass");
    EXPECT_EQ(m[0].Get("sso").size(), 131072u);
}

// The command's exit status decides the answer: false prints nothing and exits with a nonzero
// status.
TEST_F(LoginHandlers, FailingSSOCommandFails)
{
    env.Set("ZQLOGINSSO", "/bin/false");
    StartServer();
    SinkUser ui;
    Drive({ { "client-SSO", { { "confirm", "dm-SSO" } } } }, &ui);
    auto m = server->Messages("dm-SSO");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Get("status"), "fail");
}

} // namespace login_handlers_test
