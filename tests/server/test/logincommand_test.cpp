// login and the session rules of the fixture's users, against a bare client.
#include "server/test/rawclient.h"
#include "server/testserver.h"

#include "lib/support/tunables.h"

#include <gtest/gtest.h>

namespace logincommand_test {

using vxtest::RawClient;
using vxtest::TestServer;

// A variable that is missing reads as "<absent>" rather than as an empty string, so a test can
// tell a variable sent empty from one not sent. With repeated names the first one wins.
std::string Get(const vxtest::VarList &vars, const std::string &name)
{
    for (const auto &v : vars)
        if (v.first == name)
            return v.second;
    return "<absent>";
}

// Rests on the marker Get returns, so the two must keep the same text. A variable sent with an
// empty value counts as present.
bool Has(const vxtest::VarList &vars, const std::string &name)
{
    return Get(vars, name) != "<absent>";
}

// One server and one client per test. The client is declared after the server, so it is destroyed
// first. Tests that need a server for each of several cases build their own in a loop and leave
// these two unstarted.
class LoginCommandTest : public ::testing::Test {
protected:
    // Tunables are shared by the whole process, so they are reset to keep one test's settings out
    // of the next.
    void SetUp() override { Tunables::ResetAll(); }

    // The fixture text has to be parsed before the server starts. Port 0 lets the system pick a
    // free port, so the client must take the real address from server.Address().
    void Start(const std::string &fixtureText)
    {
        std::string error;
        ASSERT_TRUE(server.Fixture().Parse(fixtureText, &error)) << error;
        ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", &error)) << error;
        client = RawClient::Connect(server.Address(), &error);
        ASSERT_TRUE(client) << error;
    }

    // Disconnects and then waits for the server to go idle. The tests read Logins() and
    // Connections() after this, when the server has finished recording them.
    void End()
    {
        client->Final();
        ASSERT_TRUE(server.WaitIdle(5000));
    }

    std::string OwnAddress() const { return server.Address().substr(4); }   // after "tcp:"

    TestServer server;
    std::unique_ptr<RawClient> client;
};

// Runs the same print twice with a login between, so the only thing that changes from refusal to
// file content is the session.
TEST_F(LoginCommandTest, ExpiredSessionRefusesCommandsUntilLoginStoresATicket)
{
    Start("server2 59\n"
          "user alice password=secret ticket=TICKET1 expired\n"
          "file //depot/f#1 text=hello\n");
    // Must be set before the login: the answer to the prompt then covers the address, which
    // withAddress confirms at the end.
    client->daddr = OwnAddress();

    client->Run("print", { "-o-", "//depot/f" });
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].subsystem, 7);
    EXPECT_EQ(client->messages[0].number, 312);
    EXPECT_EQ(client->messages[0].text, "Your session has expired, please login again.");
    EXPECT_TRUE(client->files.empty());

    // The client piles up messages over all commands, so they are cleared to let the next count
    // stand for one command. Prompts, stored tickets and files are still empty here and need no
    // clearing.
    client->messages.clear();
    client->Run("login");
    ASSERT_EQ(client->prompts.size(), 1u);
    const vxtest::VarList &prompt = client->prompts[0];
    EXPECT_EQ(Get(prompt, "data"), "Enter password: ");
    EXPECT_TRUE(Has(prompt, "noecho"));
    // The challenge, 32 characters long, which the client hashes together with the MD5 of the
    // password.
    EXPECT_EQ(Get(prompt, "digest").size(), 32u);
    EXPECT_EQ(Get(prompt, "confirm"), "dm-Login");
    ASSERT_EQ(client->setPasswords.size(), 1u);
    EXPECT_EQ(Get(client->setPasswords[0], "data"), "TICKET1");
    EXPECT_EQ(Get(client->setPasswords[0], "data2"), "login");
    EXPECT_EQ(Get(client->setPasswords[0], "user"), "alice");
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].text, "User alice logged in.");

    client->messages.clear();
    client->Run("print", { "-o-", "//depot/f" });
    ASSERT_EQ(client->files.size(), 1u);
    EXPECT_EQ(client->files[0].bytes, "hello");
    End();

    auto logins = server.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded);
    EXPECT_EQ(logins[0].form, "digest");
    EXPECT_TRUE(logins[0].withAddress);
    EXPECT_EQ(logins[0].ticket, "TICKET1");
    vxtest::FixtureUser alice = server.User("alice");
    EXPECT_TRUE(alice.loggedIn);
    EXPECT_FALSE(alice.expired);
}

// Shows when the server address takes part in the digest answer, and that a login fails when the
// address hashed in is not the server's own.
TEST_F(LoginCommandTest, DigestAnswersByProtocolLevelAndAddress)
{
    struct Case {
        int level;
        bool sendAddress;
        bool wrongAddress;
        bool succeeds;
        bool withAddress;
    };
    const Case cases[] = {
        { 28, true, false, true, false },   // the address counts only above 28
        { 29, true, false, true, true },
        { 59, false, false, true, false },  // a client that knows no address
        { 59, true, true, false, true },    // an answer made for another server
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.level);
        TestServer s;
        std::string error;
        ASSERT_TRUE(s.Fixture().Parse("user alice password=secret\n", &error));
        // Set on the fixture before Start, so that the connection made below already runs at this
        // level.
        s.Fixture().serverLevel = k.level;
        ASSERT_TRUE(s.Start("tcp:127.0.0.1:0", &error)) << error;
        auto c = RawClient::Connect(s.Address(), &error);
        ASSERT_TRUE(c) << error;
        if (k.sendAddress)
            c->daddr = k.wrongAddress ? "127.0.0.1:1" : s.Address().substr(4);
        c->Run("login");
        c->Final();
        ASSERT_TRUE(s.WaitIdle(5000));
        auto logins = s.Logins();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].succeeded, k.succeeds) << logins[0].reason;
        EXPECT_EQ(logins[0].withAddress, k.withAddress);
        // A ticket is sent to be stored on success alone; a refused login must leave the client
        // with nothing.
        EXPECT_EQ(c->setPasswords.size(), k.succeeds ? 1u : 0u);
        EXPECT_EQ(s.User("alice").loggedIn, k.succeeds);
    }
}

// A failed login must not touch the session: alice is expired before it and still expired after
// it.
TEST_F(LoginCommandTest, WrongPasswordGetsTheFailedLoginMessageAndKeepsTheSession)
{
    Start("user alice password=secret expired\n");
    client->password = "guess";
    client->Run("login");
    EXPECT_TRUE(client->setPasswords.empty());
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].subsystem, 7);
    EXPECT_EQ(client->messages[0].number, 21);
    EXPECT_EQ(client->messages[0].severity, E_FAILED);
    EXPECT_EQ(client->messages[0].text, "Vantorix password (ZQPASSWD) invalid or unset.");
    client->messages.clear();
    // The fixture holds no such file, yet the one message is the expired-session refusal, so the
    // session rule comes before any lookup of the path.
    client->Run("fstat", { "//depot/x" });
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].number, 312);
    End();
    auto logins = server.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].succeeded);
    EXPECT_TRUE(server.User("alice").expired);
}

// Covers the two login modes that do not use a digest challenge. The long password checks that
// mangling is not limited to one sixteen-byte block.
TEST_F(LoginCommandTest, ScrambledAndClearAnswers)
{
    struct Case {
        const char *mode;
        const char *password;
        const char *prompt;
        const char *form;
    };
    // The prompt wording matters: RawClient hashes an answer when the prompt contains "pass".
    // "Enter secret: " does not, so in clear mode the password goes out as typed.
    const Case cases[] = {
        { "mangle", "secret", "Enter password: ", "mangle" },
        { "mangle", "a password longer than sixteen bytes", "Enter password: ", "mangle" },
        { "clear", "secret", "Enter secret: ", "clear" },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode);
        TestServer s;
        std::string error;
        // The password is quoted in the fixture text because one of the cases contains spaces.
        ASSERT_TRUE(s.Fixture().Parse(std::string("login ") + k.mode + "\nuser alice password=\"" + k.password + "\"\n",
                                      &error))
            << error;
        ASSERT_TRUE(s.Start("tcp:127.0.0.1:0", &error)) << error;
        auto c = RawClient::Connect(s.Address(), &error);
        ASSERT_TRUE(c) << error;
        c->password = k.password;
        c->Run("login");
        c->Final();
        ASSERT_TRUE(s.WaitIdle(5000));
        ASSERT_EQ(c->prompts.size(), 1u);
        EXPECT_EQ(Get(c->prompts[0], "data"), k.prompt);
        auto logins = s.Logins();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_TRUE(logins[0].succeeded) << logins[0].reason;
        EXPECT_EQ(logins[0].form, k.form);
        ASSERT_EQ(c->setPasswords.size(), 1u);
        EXPECT_EQ(Get(c->setPasswords[0], "data").size(), 32u);   // a made-up ticket
    }
}

// Sends one fstat for each user over a single connection, which works because the user name goes
// out with every command.
TEST_F(LoginCommandTest, SessionRulesByUser)
{
    Start("user bob password=pw\n"
          "user carol password=pw loggedout\n"
          "user dave password=pw loggedin\n"
          "user erin\n"
          "file //depot/f#1 text=x\n");
    struct Case {
        const char *user;
        int number;   // 0: served
    };
    // bob has a password but no session (21), carol is logged out (318), dave is logged in, and
    // erin has no password. frank is not in the fixture at all and is served like a user without a
    // password.
    const Case cases[] = { { "bob", 21 }, { "carol", 318 }, { "dave", 0 }, { "erin", 0 }, { "frank", 0 } };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.user);
        // Both lists grow from command to command, so without clearing them the counts below would
        // include the previous user's results.
        client->messages.clear();
        client->fstats.clear();
        client->user = k.user;
        client->Run("fstat", { "//depot/f" });
        if (k.number) {
            ASSERT_EQ(client->messages.size(), 1u);
            EXPECT_EQ(client->messages[0].subsystem, 7);
            EXPECT_EQ(client->messages[0].number, k.number);
            EXPECT_TRUE(client->fstats.empty());
        } else {
            EXPECT_TRUE(client->messages.empty());
            EXPECT_EQ(client->fstats.size(), 1u);
        }
    }
    // A user without a password needs no login; -s tells a live session.
    client->messages.clear();
    client->user = "erin";
    client->Run("login");
    EXPECT_TRUE(client->prompts.empty());
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].text, "'login' not necessary, no password set for this user.");
    client->messages.clear();
    client->user = "dave";
    // Asks for the state of the session without logging in; dave's session comes from "loggedin"
    // in the fixture.
    client->Run("login", { "-s" });
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].text, "User dave ticket expires in 12 hours 0 minutes.");
    End();
}

// A client connects with discover before anything else; a user who must log
// in gets it answered like login itself, or could never reach login.
TEST_F(LoginCommandTest, DiscoverIsServedBeforeLogin)
{
    // The three users stand for the different refusals: no session yet, expired and logged out.
    // Each gets a fresh server, so Commands() holds the one discover.
    for (const char *user : { "alice", "bob", "carol" }) {
        SCOPED_TRACE(user);
        TestServer s;
        std::string error;
        ASSERT_TRUE(s.Fixture().Parse("user alice password=secret\n"
                                      "user bob password=pw expired\n"
                                      "user carol password=pw loggedout\n"
                                      "crypto\n",
                                      &error))
            << error;
        ASSERT_TRUE(s.Start("tcp:127.0.0.1:0", &error)) << error;
        auto c = RawClient::Connect(s.Address(), &error);
        ASSERT_TRUE(c) << error;
        c->user = user;
        c->Run("discover");
        // The streamed text is evaluated only when the check fails, so indexing messages[0] does
        // not happen on an empty list.
        EXPECT_TRUE(c->messages.empty()) << c->messages[0].text;
        // The fixture turns on "crypto", yet discover must come through without a challenge.
        EXPECT_TRUE(c->cryptos.empty());
        c->Final();
        ASSERT_TRUE(s.WaitIdle(5000));
        auto commands = s.Commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_TRUE(commands[0].answered);
    }
}

TEST_F(LoginCommandTest, PrintTicketShowsItInsteadOfStoring)
{
    Start("user alice password=secret ticket=T9\n");
    // With -p the ticket still travels in the SetPassword message, but marked with "output" and
    // without the "data2" that a plain login sends.
    client->Run("login", { "-p" });
    ASSERT_EQ(client->setPasswords.size(), 1u);
    EXPECT_EQ(Get(client->setPasswords[0], "data"), "T9");
    EXPECT_TRUE(Has(client->setPasswords[0], "output"));
    EXPECT_FALSE(Has(client->setPasswords[0], "data2"));
    End();
}

TEST_F(LoginCommandTest, CommandsSentDuringLoginWaitForIt)
{
    Start("user alice password=secret expired\nfile //depot/f#1 text=abc\n");
    // Both commands go out before any reply is handled, so print is already on its way while login
    // still waits for the prompt's answer. The prompt is answered inside the first Wait.
    client->Send("login");
    client->Send("print", { "-o-", "//depot/f" });
    client->Wait();   // login
    client->Wait();   // print
    ASSERT_EQ(client->files.size(), 1u);
    EXPECT_EQ(client->files[0].bytes, "abc");
    // The login's own message may be in the list, so the check is for the expired-session number
    // rather than for an empty list.
    for (const auto &m : client->messages)
        EXPECT_NE(m.number, 312) << m.text;
    End();
}

TEST_F(LoginCommandTest, ExpireSessionAndUnansweredFunctions)
{
    Start("user alice password=secret loggedin\nfile //depot/f#1 text=abc\n");
    // Expires the session while the server is running and the client is connected; the next
    // command must already feel it.
    server.ExpireSession("alice");
    client->Run("print", { "-o-", "//depot/f" });
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].number, 312);
    // Nothing on the server handles this name. It is sent without waiting for a release, and End
    // gives the server time to note it as unhandled on the connection.
    client->Invoke("dm-Nobody");
    End();
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].unhandled, std::vector<std::string>{ "dm-Nobody" });
}

// Follows one connection through three challenges, answered with the password, the ticket and a
// wrong secret, and checks the order in which the server recorded them.
TEST_F(LoginCommandTest, CryptoChallengeWantsTheTicketOfTheSession)
{
    Start("crypto\n"
          "serveraddress ssl:central:1666\n"
          "user alice password=secret\n"
          "file //depot/f#1 text=abc\n");
    client->daddr = OwnAddress();
    // Before login the password itself answers the challenge.
    client->Run("print", { "-o-", "-q", "//depot/f" });
    ASSERT_EQ(client->cryptos.size(), 1u);
    EXPECT_EQ(Get(client->cryptos[0], "confirm"), "dm-Crypto");
    EXPECT_EQ(Get(client->cryptos[0], "serverAddress"), "ssl:central:1666");
    EXPECT_EQ(Get(client->cryptos[0], "token").size(), 32u);
    ASSERT_EQ(client->files.size(), 1u);

    client->Run("login");
    ASSERT_EQ(client->setPasswords.size(), 1u);
    EXPECT_EQ(Get(client->setPasswords[0], "serverAddress"), "ssl:central:1666");
    // From here on client-Crypto answers from the ticket, since RawClient prefers it when it is
    // not empty. The password is spoilt next to prove that it no longer plays a part.
    client->ticket = Get(client->setPasswords[0], "data");
    client->password = "forgotten";
    client->Run("print", { "-o-", "-q", "//depot/f" });
    EXPECT_EQ(client->files.size(), 2u);

    // A wrong secret: the failed-login message, nothing printed.
    client->ticket = "0123456789ABCDEF0123456789ABCDEF";
    client->messages.clear();
    // The made-up ticket has 32 hex digits, so the client uses it unhashed, just like a real one.
    // The files list is not cleared, so an unchanged size of 2 means nothing was printed.
    client->Run("print", { "-o-", "-q", "//depot/f" });
    EXPECT_EQ(client->files.size(), 2u);
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].number, 21);
    End();

    std::vector<std::string> forms;
    // Joins mode and form in order of arrival. The login itself shows up as "digest:digest" with
    // no challenge of its own, and the refused answer has an empty form because it matched neither
    // password nor ticket.
    for (const auto &l : server.Logins())
        forms.push_back(l.mode + ":" + l.form);
    EXPECT_EQ(forms, (std::vector<std::string>{ "crypto:password", "digest:digest", "crypto:ticket", "crypto:" }));
}

} // namespace logincommand_test
