// Login against the test server: an expired session refuses print, login
// answers the password prompt (with the server's address where the level asks
// for it), stores the ticket in the ticket file, and print then works. No
// password, digest or ticket shows in the RPC traces.
#include "recvtesthelp.h"

#include "lib/support/digest.h"
#include "lib/support/msgs/msgserver.h"
#include "lib/support/tunables.h"
#include "lib/sys/ticketfile.h"

#include <sys/stat.h>

namespace login_session_test {

using recvtest::CollectingSink;
using recvtest::SinkUser;

std::string Md5(const std::string &text)
{
    MD5 md5;
    md5.Update(StrPtr(text.data(), static_cast<int>(text.size())));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

// Collects this thread's trace lines.
class TraceCapture : public DebugOutputHook {
public:
    // Raises the trace level for this thread and takes over the log's output for as long as the
    // object lives, so a test bounds the capture with a block.
    explicit TraceCapture(int level)
    {
        Tunables::SetThreadLevel(DT_RPC, level);
        Tunables::SetThreadLevel(DT_NET, level);
        DebugLog::SetHook(this);
    }
    ~TraceCapture() override
    {
        // The log holds a plain pointer to this object, so the hook must be taken off before the
        // object is gone.
        DebugLog::SetHook(nullptr);
        Tunables::SetThreadLevel(DT_RPC, -1);
        Tunables::SetThreadLevel(DT_NET, -1);
    }
    // Appends by length, so a zero byte in a traced value does not cut the line short.
    void LineComplete() override { all.append(buffer.Text(), buffer.ULength()); }
    StrBuf &Buffer() override { return buffer; }

    std::string all;

private:
    StrBuf buffer;
};

// Sets up a user whose session has expired and one file to print. The tests adjust the fixture,
// such as its level or login mode, before they call StartServer.
class LoginSession : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        vxtest::FixtureUser alice;
        alice.name = "alice";
        alice.password = "s3cret-Pass";
        alice.expired = true;
        fixture.users["alice"] = alice;
        vxtest::DepotFile f;
        f.path = "//depot/f";
        f.rev = 3;
        f.type = "binary";
        // The print test compares with a second Pattern(5000), so the call has to give the same
        // bytes each time.
        f.content = recvtest::Pattern(5000);
        fixture.AddFile(f);
    }

    int Print(SinkUser &ui)
    {
        Error e;
        return Run("print", { "-o-", "//depot/f#3" }, &ui, &e);
    }

    // Gives the user exactly one answer, replacing any that were set before.
    int Login(SinkUser &ui, const std::string &answer)
    {
        ui.answers = { answer };
        Error e;
        return Run("login", {}, &ui, &e);
    }

    std::string TicketFor(const std::string &address, const std::string &user)
    {
        TicketFile tickets(StrPtr((root + "/tickets.txt").c_str()));
        const char *value = tickets.GetValue(StrPtr(address.c_str()), StrPtr(user.c_str()));
        return value ? value : "";
    }
};

TEST_F(LoginSession, ExpiredSessionThenLoginThenPrint)
{
    StartServer();
    CollectingSink sink;
    SinkUser refused(&sink);
    EXPECT_NE(Print(refused), 0);
    EXPECT_TRUE(refused.Saw(MsgServer::SessionExpired)) << refused.All();
    EXPECT_NE(refused.All().find("Your session has expired, please login again."), std::string::npos);
    // The refused print must not have written anything. The same sink is used for the second
    // print, so leftover bytes would also spoil the comparison at the end.
    EXPECT_TRUE(sink.bytes.empty());

    SinkUser login;
    EXPECT_EQ(Login(login, "s3cret-Pass"), 0) << login.All();
    ASSERT_EQ(login.prompts.size(), 1u);
    EXPECT_EQ(login.prompts[0], "Enter password: ");
    EXPECT_FALSE(login.echo[0]);

    // The login records are made on the server's side, so they are read after the server has gone
    // idle rather than straight after the client returns.
    ASSERT_TRUE(server->WaitIdle(5000, 2));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded) << logins[0].reason;
    EXPECT_EQ(logins[0].form, "digest");
    EXPECT_TRUE(logins[0].withAddress);
    EXPECT_FALSE(logins[0].ticket.empty());

    // The ticket lands in the ticket file under the server address setting.
    EXPECT_EQ(TicketFor(server->Address(), "alice"), logins[0].ticket);
    struct stat st {};
    ASSERT_EQ(stat((root + "/tickets.txt").c_str(), &st), 0);
    // Nobody but the owner may have access to the tickets: mode 0600 masked with 077 gives 0,
    // while 0644 would leave 044.
    EXPECT_EQ(st.st_mode & 077, 0u);

    SinkUser again(&sink);
    EXPECT_EQ(Print(again), 0) << again.All();
    // Compared inside EXPECT_TRUE, so a mismatch does not print 5000 binary bytes.
    EXPECT_TRUE(sink.bytes == recvtest::Pattern(5000));
}

// Level 28 is the highest one at which the digest goes without the address.
TEST_F(LoginSession, OlderServerGetsTheDigestWithoutTheAddress)
{
    fixture.serverLevel = 28;
    StartServer();
    SinkUser login;
    EXPECT_EQ(Login(login, "s3cret-Pass"), 0) << login.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded) << logins[0].reason;
    EXPECT_FALSE(logins[0].withAddress);
}

// The server records the failed attempt too, so there is one login to look at. No ticket is
// stored, and the print afterwards is refused as before.
TEST_F(LoginSession, WrongPasswordFailsAndStoresNothing)
{
    StartServer();
    SinkUser login;
    EXPECT_NE(Login(login, "guess"), 0);
    EXPECT_TRUE(login.Saw(MsgServer::BadPassword)) << login.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].succeeded);
    EXPECT_EQ(TicketFor(server->Address(), "alice"), "");

    SinkUser refused;
    EXPECT_NE(Print(refused), 0);
}

// An answer is digested when its prompt asks for a password or turns echo off, so a server that
// wants the plain text has to word its prompt otherwise. The recorded form shows what arrived.
TEST_F(LoginSession, ClearPromptWithoutPasswordWordIsAnsweredAsTyped)
{
    fixture.loginMode = "clear";
    StartServer();
    SinkUser login;
    EXPECT_EQ(Login(login, "s3cret-Pass"), 0) << login.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].form, "clear");
}

TEST_F(LoginSession, ScrambledAnswerIsAccepted)
{
    fixture.loginMode = "mangle";
    StartServer();
    SinkUser login;
    EXPECT_EQ(Login(login, "s3cret-Pass"), 0) << login.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].form, "mangle") << logins[0].reason;
}

// With -p the ticket is printed for the user and the ticket file stays without an entry, so the
// two checks belong together.
TEST_F(LoginSession, ShownTicketIsNotStored)
{
    StartServer();
    SinkUser login;
    login.answers = { "s3cret-Pass" };
    Error e;
    EXPECT_EQ(Run("login", { "-p" }, &login, &e), 0) << login.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_NE(login.All("message").find(logins[0].ticket), std::string::npos) << login.All();
    EXPECT_EQ(TicketFor(server->Address(), "alice"), "");
}

TEST_F(LoginSession, SecretsStayOutOfTraces)
{
    StartServer();
    std::string trace;
    {
        // The block ends the capture before the server's records are read, and the text is copied
        // out because the capture object is gone by then.
        TraceCapture capture(9);
        SinkUser login;
        EXPECT_EQ(Login(login, "s3cret-Pass"), 0) << login.All();
        trace = capture.all;
    }
    ASSERT_TRUE(server->WaitIdle(5000));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    ASSERT_TRUE(logins[0].succeeded);

    // The trace is there, with the variables named but their values hidden.
    EXPECT_NE(trace.find("client-Prompt"), std::string::npos);
    // Proves that values were traced and masked. Without it the searches below would also succeed
    // on a trace that held no variables.
    EXPECT_NE(trace.find("<hidden>"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cret-Pass"), std::string::npos);
    EXPECT_EQ(trace.find(Md5("s3cret-Pass")), std::string::npos);
    EXPECT_EQ(trace.find(logins[0].ticket), std::string::npos) << trace;
    auto answers = server->Messages("dm-Login");
    ASSERT_EQ(answers.size(), 1u);
    // The length is checked first because searching for an empty string finds it at position 0,
    // which would make the next check fail for a misleading reason.
    ASSERT_EQ(answers[0].Get("data").size(), 32u);
    EXPECT_EQ(trace.find(answers[0].Get("data")), std::string::npos);
}

// client-Crypto: the stored ticket answers the server's token, folded with the
// server's address for levels above 28.
TEST_F(LoginSession, CryptoAnswersFromTheStoredTicket)
{
    // Leaves the server without the expired user, so the ticket stored below is the one that
    // matters here.
    fixture.users.clear();
    StartServer();
    // Already 32 characters long, so it is used as it stands: the expected value has no inner
    // digest of the ticket, unlike that of a stored plain password.
    const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
    {
        Error e;
        StrBuf value(ticket.c_str());
        TicketFile(StrPtr((root + "/tickets.txt").c_str()))
            .ReplaceValue(StrPtr("srv:1666"), StrPtr("alice"), &value, false, &e);
        ASSERT_FALSE(e.Test()) << clienttest::Text(e);
    }
    // Makes info send the request in the middle of a command, so the client answers from within
    // Run. Release then lets the command finish.
    server->SetCommand("info", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-Crypto", { { "token", "TOKEN" }, { "serverAddress", "srv:1666" }, { "user", "alice" },
                                  { "confirm", "dm-Crypto" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    std::string trace;
    {
        TraceCapture capture(5);
        EXPECT_EQ(Run("info", {}, &ui, &e), 0) << ui.All();
        trace = capture.all;
    }
    ASSERT_TRUE(server->WaitIdle(5000));
    auto answers = server->Messages("dm-Crypto");
    ASSERT_EQ(answers.size(), 1u);
    std::string daddr = answers[0].Get("daddr");
    EXPECT_FALSE(daddr.empty());
    // Two rounds: the token followed by the ticket, then that digest followed by the address the
    // client reported.
    EXPECT_EQ(answers[0].Get("token"), Md5(Md5("TOKEN" + ticket) + daddr));
    EXPECT_EQ(trace.find(ticket), std::string::npos);
    // The computed answer has to stay out of the trace as well as the ticket it was made from.
    EXPECT_EQ(trace.find(answers[0].Get("token")), std::string::npos);
}

} // namespace login_session_test
