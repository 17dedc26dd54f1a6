// The command lifecycle against the test server: Init, Run, RunTag/WaitTag and
// Final, what the server receives, and the refusals of a misused Client.
#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "server/testserver.h"

#include "client_testenv.h"

#include <algorithm>

namespace client_lifecycle_test {

using clienttest::ClientTest;
using clienttest::RecordingUser;
using clienttest::Text;

// Returns the value of the first entry with this name. A missing entry also gives an empty string,
// so a caller that must tell the two apart passes found, which is set on both paths; it may be
// null.
std::string Get(const vxtest::VarList &vars, const std::string &name, bool *found = nullptr)
{
    for (auto &[k, v] : vars)
        if (k == name) {
            if (found)
                *found = true;
            return v;
        }
    if (found)
        *found = false;
    return "";
}

// Get sets found whether or not the name exists, so the variable needs no starting value.
bool Has(const vxtest::VarList &vars, const std::string &name)
{
    bool found;
    Get(vars, name, &found);
    return found;
}

// Configures clients through the environment rather than through setters, so a ClientApi made in a
// test finds the server, user, workspace and host by itself.
class ClientLifecycleTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // The server is started before its address is read for ZQPORT.
        ASSERT_TRUE(server.Start());
        env.Set("ZQPORT", server.Address());
        env.Set("ZQUSER", "jane");
        env.Set("ZQCLIENT", "janes-ws");
        env.Set("ZQHOST", "build7.corp");
    }

    // Lives for one test, and its records build up over all connections made in that test.
    vxtest::TestServer server;
};

// Takes one client through the whole cycle without setting a charset, then checks what the server
// recorded: two commands on one connection.
TEST_F(ClientLifecycleTest, InitDiscoversRunsAndFinals)
{
    ClientApi api;
    api.SetProg("LifecycleTest");
    api.SetVersion("1.2");
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);

    RecordingUser ui;
    api.Run("help", &ui);
    EXPECT_EQ(ui.finished, 1);
    EXPECT_NE(ui.All().find("Vessix test server"), std::string::npos) << ui.All();
    EXPECT_EQ(api.GetErrors(), 0);
    EXPECT_EQ(api.ConnectionDropped(), 0);

    EXPECT_EQ(api.Final(&e), 0);
    EXPECT_FALSE(e.Test()) << Text(e);
    // The records are read only after the server is idle, since it may still be handling the end
    // of the connection when Final returns.
    ASSERT_TRUE(server.WaitIdle(5000));

    // No charset was configured, so Init asked the server first.
    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].command, "discover");
    EXPECT_EQ(commands[1].command, "help");
    EXPECT_EQ(commands[1].prog, "LifecycleTest");
    // The version travels once, with the first message after it was set.
    EXPECT_EQ(commands[0].version, "1.2");
    EXPECT_EQ(commands[1].version, "");

    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].released2);
    const auto &protocol = connections[0].clientProtocol;
    for (const char *name : { "cmpfile", "devEdoz", "calculateDigest", "chunking" }) {
        // Both checks are needed: Get also returns an empty string for a missing name, so the
        // second one alone would pass if the value had not been sent.
        EXPECT_TRUE(Has(protocol, name)) << name;
        EXPECT_EQ(Get(protocol, name), "") << name;
    }
    EXPECT_EQ(Get(protocol, "client"), "100");
    EXPECT_EQ(Get(protocol, "host"), "build7.corp");
    EXPECT_EQ(Get(protocol, "port"), server.Address());
}

TEST_F(ClientLifecycleTest, EveryCommandCarriesThePerCommandVariables)
{
    ClientApi api;
    Error e;
    api.SetCharset("none");   // no discovery
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    RecordingUser ui;
    // The user object supplies this number, and the client passes it on as the "progress" variable
    // checked below.
    ui.progress = 3;
    api.SetVar("x", "1");
    const char *argv[] = { "one", "two words" };
    api.SetArgv(2, argv);
    api.Run("help", &ui);
    api.Final(&e);
    ASSERT_TRUE(server.WaitIdle(5000));

    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto &c = commands[0];
    EXPECT_EQ(c.command, "help");
    EXPECT_EQ(c.user, "jane");
    EXPECT_EQ(c.client, "janes-ws");
    // SetProg was not called, so this is the client's default program name.
    EXPECT_EQ(c.prog, "ZQAPI/RID64/2026.1/3062361");
    EXPECT_EQ(c.args, (std::vector<std::string>{ "one", "two words" }));
    const auto &v = c.vars;
    EXPECT_EQ(Get(v, "x"), "1");
    EXPECT_EQ(Get(v, "cwd"), root);
    EXPECT_EQ(Get(v, "host"), "build7.corp");
    EXPECT_EQ(Get(v, "os"), "NT");
    EXPECT_FALSE(Get(v, "locale").empty());
    EXPECT_EQ(Get(v, "utf8bom"), "1");
    EXPECT_EQ(Get(v, "clientCase"), std::to_string(StrPtr::caseMode));
    EXPECT_EQ(Get(v, "progress"), "3");
    EXPECT_EQ(Get(v, "charset"), "1");       // the console is UTF-8 here
    // Absent because the charset is "none"; the next test shows the variable being sent once the
    // client translates.
    EXPECT_FALSE(Has(v, "unicode"));
    EXPECT_FALSE(Has(v, "initroot"));
    EXPECT_FALSE(Has(v, "language"));
}

TEST_F(ClientLifecycleTest, TranslatingClientSendsUnicodeAndItsCharset)
{
    ClientApi api;
    Error e;
    api.SetCharset("utf8");
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(api.IsUnicode(), 1);
    RecordingUser ui;
    api.Run("help", &ui);
    api.Final(&e);
    ASSERT_TRUE(server.WaitIdle(5000));
    auto commands = server.Commands();
    // Naming a charset avoids the discovery as well, so "help" is the only command recorded.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(Has(commands[0].vars, "unicode"));
    EXPECT_EQ(Get(commands[0].vars, "charset"), "1");
}

TEST_F(ClientLifecycleTest, TranslatingClientSendsVariablesAndArgumentsInUTF8)
{
    ClientApi api;
    Error e;
    api.SetCharset("iso8859-1");
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // The text is given in the client's charset, where the accented letter is the single byte E9;
    // the server must receive the bytes C3 A9. It is set after Init has accepted the charset.
    api.SetVar("x", "caf\xe9");
    const char *argv[] = { "na\xefve" };
    api.SetArgv(1, argv);
    // The stored arguments are the text the server receives.
    Client *client = api.GetClientObject();
    ASSERT_EQ(client->GetArgc(), 1);
    // The conversion happens when the arguments are stored, not when the command is sent, so it
    // can be seen before Run.
    EXPECT_EQ(std::string(client->GetArgv(0)->Text()), "na\xc3\xafve");
    RecordingUser ui;
    api.Run("help", &ui);
    api.Final(&e);
    ASSERT_TRUE(server.WaitIdle(5000));
    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(Get(commands[0].vars, "x"), "caf\xc3\xa9");
    EXPECT_EQ(commands[0].args, (std::vector<std::string>{ "na\xc3\xafve" }));
    EXPECT_EQ(Get(commands[0].vars, "charset"), std::to_string(CharSetApi::CS_ISO8859_1));
}

TEST_F(ClientLifecycleTest, RunTagKeepsFourInFlightAndWaitsAtTheFifth)
{
    ClientApi api;
    Error e;
    api.SetCharset("none");
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);

    // Shared by all the users below, so that it shows the order in which commands finish across
    // different objects.
    std::vector<std::string> order;
    RecordingUser first("first", &order);
    api.RunTag("help", &first);
    // Nothing was dispatched yet, so the first command is waited for.
    EXPECT_EQ(first.finished, 1);

    RecordingUser b("b", &order), c("c", &order), d("d", &order), f("f", &order);
    api.RunTag("help", &b);
    api.RunTag("help", &c);
    api.RunTag("help", &d);
    // Three commands are under way and none has finished, so RunTag did not wait for them.
    EXPECT_EQ(order, (std::vector<std::string>{ "first" }));
    api.RunTag("help", &f);
    // The ring holds four: adding the fifth waited for the oldest.
    EXPECT_EQ(order, (std::vector<std::string>{ "first", "b" }));
    EXPECT_EQ(c.finished, 0);

    // Commands finish in the order they were started, so waiting for d also finishes c and leaves
    // f outstanding. The call without a user then waits for whatever remains.
    api.WaitTag(&d);
    EXPECT_EQ(order, (std::vector<std::string>{ "first", "b", "c", "d" }));
    api.WaitTag();
    EXPECT_EQ(order, (std::vector<std::string>{ "first", "b", "c", "d", "f" }));
    for (RecordingUser *u : { &b, &c, &d, &f })
        EXPECT_NE(u->All().find("Vessix test server"), std::string::npos) << u->name;
    EXPECT_EQ(api.Final(&e), 0) << Text(e);
}

TEST_F(ClientLifecycleTest, NullCommandAsksForHelp)
{
    ClientApi api;
    Error e;
    api.SetCharset("none");
    api.Init(&e);
    RecordingUser ui;
    // A null command is accepted and reaches the server as "help".
    api.Run(nullptr, &ui);
    EXPECT_NE(ui.All().find("Vessix test server"), std::string::npos) << ui.All();
    api.Final(&e);
    ASSERT_TRUE(server.WaitIdle(5000));
    ASSERT_EQ(server.Commands().size(), 1u);
    EXPECT_EQ(server.Commands()[0].command, "help");
}

TEST_F(ClientLifecycleTest, SetUserMakesTheNextRunTagSynchronous)
{
    ClientApi api;
    Error e;
    api.SetCharset("none");
    api.Init(&e);
    RecordingUser a, b, c;
    api.RunTag("help", &a);
    api.RunTag("help", &b);
    // The first RunTag waited for its command, so b is the first one that can still be
    // outstanding.
    EXPECT_EQ(b.finished, 0);
    api.SetUser("john");
    // After the change of user, this call finishes the outstanding b as well as c before it
    // returns. Without the SetUser call, c could have stayed in flight as b did.
    api.RunTag("help", &c);
    EXPECT_EQ(b.finished, 1);
    EXPECT_EQ(c.finished, 1);
    api.Final(&e);
    ASSERT_TRUE(server.WaitIdle(5000));
    // The last recorded command is c, the only one started after the change of user.
    EXPECT_EQ(server.Commands().back().user, "john");
}

TEST_F(ClientLifecycleTest, FinalReportsADroppedConnection)
{
    vxtest::FaultKnobs knobs;
    // The server drops the connection at this function, which the "info" command leads to. The
    // discovery in Init does not trigger it, so Init still succeeds.
    knobs.dropOnFunction = "user-info";
    server.SetKnobs(knobs);

    ClientApi api;
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    RecordingUser ui;
    api.Run("info", &ui);
    // A command cut off by the drop still reports that it finished, exactly once.
    EXPECT_EQ(ui.finished, 1);
    EXPECT_NE(ui.All("message").find("Partner exited unexpectedly."), std::string::npos) << ui.All();
    EXPECT_EQ(api.ConnectionDropped(), 1);
    EXPECT_EQ(api.GetErrors(), 1) << "a command the connection cut off has failed";

    Error fe;
    // Final returns 1 and also gives the reason for the drop in its own Error, so a caller that
    // ignored the messages still learns of it.
    EXPECT_EQ(api.Final(&fe), 1);
    EXPECT_NE(Text(fe).find("Partner exited unexpectedly."), std::string::npos) << Text(fe);
}

TEST_F(ClientLifecycleTest, ADroppedConnectionEndsEveryQueuedCommandOnce)
{
    ClientApi api;
    Error e;
    api.Init(&e);
    RecordingUser first;
    // The first RunTag on a fresh connection waits for its command. Running one command beforehand
    // lets the two below be queued together, and it is done before the fault is switched on.
    api.Run("help", &first);

    vxtest::FaultKnobs knobs;
    knobs.dropOnFunction = "user-info";
    server.SetKnobs(knobs);
    RecordingUser a, b;
    api.RunTag("info", &a);
    api.RunTag("help", &b);
    api.WaitTag();
    EXPECT_EQ(a.finished, 1);
    EXPECT_EQ(b.finished, 1);
    EXPECT_NE(a.All("message").find("Partner exited unexpectedly."), std::string::npos) << a.All();
    EXPECT_NE(b.All("message").find("Partner exited unexpectedly."), std::string::npos) << b.All();
    // Each of the two commands counts as failed although there was one drop. Final below still
    // returns 1.
    EXPECT_EQ(api.GetErrors(), 2);
    Error fe;
    EXPECT_EQ(api.Final(&fe), 1);
}

TEST_F(ClientLifecycleTest, ServerErrorsCountAgainstTheCommand)
{
    ClientApi api;
    Error e;
    api.Init(&e);
    RecordingUser ui;
    api.Run("nosuchcommand", &ui);
    EXPECT_EQ(api.GetErrors(), 1);
    EXPECT_NE(ui.All("message").find("Unknown command.  Try 'zq help' for info."), std::string::npos)
        << ui.All();
    Error fe;
    // The failed command shows in the return value only. The Error stays empty because the
    // connection itself had no problem, unlike in the dropped connection tests.
    EXPECT_EQ(api.Final(&fe), 1);
    EXPECT_FALSE(fe.Test());
}

TEST_F(ClientLifecycleTest, ServerWithoutDiscoverLeavesNoError)
{
    // Makes the server treat "discover" as unknown. It is changed before the client connects, so
    // the discovery in Init meets it.
    server.Fixture().unknownCommands.insert("discover");
    ClientApi api;
    Error e;
    api.Init(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    // The refused discovery is neither counted nor reported, and the client falls back to the
    // charset "none".
    EXPECT_EQ(api.GetErrors(), 0);
    EXPECT_EQ(api.GetCharset(), "none");
    EXPECT_EQ(api.Final(&e), 0);
}

TEST_F(ClientLifecycleTest, RefusedPortIsReported)
{
    // ZQPORT still holds the address, but nothing listens there any more.
    server.Stop();
    ClientApi api;
    Error e;
    api.Init(&e);
    ASSERT_TRUE(e.Test());
    EXPECT_NE(Text(e).find("Connect to server failed; check $ZQPORT."), std::string::npos) << Text(e);
    // Final may be called after a failed Init and reports the failure again through its return
    // value.
    EXPECT_EQ(api.Final(&e), 1);
}

TEST_F(ClientLifecycleTest, UnknownCharsetIsReported)
{
    env.Set("ZQCHARSET", "klingon");
    ClientApi api;
    Error e;
    api.Init(&e);
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.IsFatal());
    EXPECT_NE(Text(e).find("Unknown ZQCHARSET klingon."), std::string::npos) << Text(e);
    // The charset is rejected before a connection is opened, so the server has seen nothing.
    EXPECT_EQ(server.Connections().size(), 0u);
}

// Calls made before Init or after Final must fail on the client alone, with one fatal report and
// nothing sent.
TEST_F(ClientLifecycleTest, MisusedLifecycleIsRefused)
{
    struct Case {
        const char *name;
        bool init;
        bool final;
        int call;   // 0 RunTag, 1 Run, 2 WaitTag
        const char *expected;
    };
    // The wording depends on the state as well as on the call: Run before Init is reported under
    // the name RunTag, while Run after Final is reported under its own name.
    const Case cases[] = {
        { "runtag before init", false, false, 0, "Programming error:  RunTag() before Init()" },
        { "run before init", false, false, 1, "Programming error:  RunTag() before Init()" },
        { "runtag after final", true, true, 0, "Programming error:  RunTag() after Final()" },
        { "run after final", true, true, 1, "Programming error:  Run() after Final()" },
        { "waittag after final", true, true, 2, "Programming error:  WaitTag() after Final()" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientApi api;
        api.SetCharset("none");
        Error e;
        if (c.init) {
            api.Init(&e);
            ASSERT_FALSE(e.Test()) << Text(e);
        }
        if (c.final)
            api.Final(&e);
        // The cases share one server, so its records are cleared to make the last check of the
        // loop cover the refused call alone.
        server.ClearRecords();
        RecordingUser ui;
        if (c.call == 0)
            api.RunTag("help", &ui);
        else if (c.call == 1)
            api.Run("help", &ui);
        else
            api.WaitTag(&ui);
        ASSERT_EQ(ui.reports.size(), 1u);
        EXPECT_EQ(ui.reports[0].kind, "error");
        EXPECT_EQ(ui.reports[0].severity, E_FATAL);
        EXPECT_EQ(ui.reports[0].text, c.expected);
        EXPECT_EQ(api.GetErrors(), 1);
        // A refused call never started a command, so the user is not told that one finished. This
        // differs from a command cut off by a dropped connection.
        EXPECT_EQ(ui.finished, 0);
        Error fe;
        // In the cases that already called Final this is the second call; it is allowed, and
        // returns 1 for the refused call.
        EXPECT_EQ(api.Final(&fe), 1);
        EXPECT_TRUE(server.Commands().empty());
    }
}

TEST_F(ClientLifecycleTest, ClientApiOwnsOnlyTheClientItMade)
{
    Client *client = new Client;
    {
        // The inner scope destroys the wrapper while the client is still held, so the checks after
        // it read the client without its wrapper.
        ClientApi wrapper(client);
        wrapper.SetPort("tcp:127.0.0.1:1");
        EXPECT_EQ(wrapper.GetClientObject(), client);
    }
    // Still alive: the wrapper did not delete it.
    EXPECT_EQ(client->GetPort(), "tcp:127.0.0.1:1");
    // A client passed in stays the caller's property, so the test has to delete it.
    delete client;
}

TEST_F(ClientLifecycleTest, ProtocolWithOneArgumentSendsAnEmptyValue)
{
    ClientApi api;
    api.SetCharset("none");
    // The protocol values are set before Init, ahead of any message to the server. The three calls
    // cover a name alone, a name with a value, and both in one string split at the equals sign.
    api.SetProtocol("tag");
    api.SetProtocol("api", "99");
    api.SetProtocolNameValue("enableStreams=1");
    Error e;
    api.Init(&e);
    RecordingUser ui;
    api.Run("help", &ui);
    api.Final(&e);
    ASSERT_TRUE(server.WaitIdle(5000));
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto &protocol = connections[0].clientProtocol;
    // Presence is checked separately, because the comparison with an empty string below would also
    // hold if "tag" had not been sent.
    EXPECT_TRUE(Has(protocol, "tag"));
    EXPECT_EQ(Get(protocol, "tag"), "");
    EXPECT_EQ(Get(protocol, "api"), "99");
    EXPECT_EQ(Get(protocol, "enableStreams"), "1");
}

} // namespace client_lifecycle_test
