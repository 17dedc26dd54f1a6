// The connection-level handlers against the test server: the server's
// protocol values, release with transfer statistics, the dispatcher's error
// handler (a missing required variable, an unknown function) and server
// messages with the zero-sync hook.
#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgcmd.h"
#include "server/testserver.h"

#include "client_testenv.h"

#include <sys/stat.h>

namespace client_connhandlers_test {

using clienttest::ClientTest;
using clienttest::RecordingUser;
using clienttest::Text;

// Maps a null pointer to the text "<null>", so that a protocol value the client does not have
// compares like an ordinary string and stays distinct from one that is set but empty. The length
// is passed explicitly, so the result does not depend on a terminator.
std::string S(const StrPtr *p)
{
    return p ? std::string(p->Text(), p->Length()) : "<null>";
}

// Leaves the server unstarted in its own setup, because several tests must fill in a TestFixture
// before the server is built. A test calls StartServer first and Connect second.
class ClientConnHandlersTest : public ClientTest {
protected:
    // Connects a ClientApi to the server (no discovery).
    void Connect(ClientApi &api)
    {
        // Needs StartServer to have run, since the server pointer is null until then.
        api.SetPort(server->Address().c_str());
        api.SetCharset("none");
        Error e;
        api.Init(&e);
        // A failed assertion here returns from this helper only; the calling test carries on with
        // its next statement.
        ASSERT_FALSE(e.Test()) << Text(e);
    }

    // May be called repeatedly in one test. The loops below call it for each case, so that the
    // records a case reads come from its own server.
    void StartServer(vxtest::TestFixture fixture = vxtest::TestFixture())
    {
        // The new server is built before the assignment destroys the previous one, so for a moment
        // both exist.
        server = std::make_unique<vxtest::TestServer>(fixture);
        ASSERT_TRUE(server->Start());
    }

    std::unique_ptr<vxtest::TestServer> server;
};

TEST_F(ClientConnHandlersTest, ProtocolLevelsReachTheClient)
{
    struct Case {
        const char *name;
        int level;
        vxtest::VarList protocol;
        std::map<std::string, std::string> expected;   // GetProtocol answers
        // Expected to be -1, not 0, when the server sends no "xfiles" value.
        int xfiles;
        std::string statsFunc;
    };
    // The second case pins down the answers for values the server never sent, and these differ by
    // name: "security" and "unicode" read as "0", "extensionsEnabled" as "1", and "nocase" as
    // null. The first case shows that a flag sent with an empty value, such as "nocase", is
    // answered as "1", and that "server" and "server2" both give the level.
    const Case cases[] = {
        { "everything",
          56,
          { { "xfiles", "7" }, { "security", "3" }, { "nocase", "" }, { "unicode", "" },
            { "extensionsEnabled", "2" }, { "clientStatsFunc", "dm-Stats" } },
          { { "server2", "56" }, { "server", "56" }, { "security", "3" }, { "nocase", "1" }, { "unicode", "1" },
            { "extensionsEnabled", "2" }, { "other", "<null>" } },
          7,
          "dm-Stats" },
        { "nothing but the level",
          38,
          {},
          { { "server2", "38" }, { "security", "0" }, { "nocase", "<null>" }, { "unicode", "0" },
            { "extensionsEnabled", "1" } },
          -1,
          "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::TestFixture fixture;
        fixture.serverLevel = c.level;
        fixture.protocol = c.protocol;
        StartServer(fixture);
        ClientApi api;
        Connect(api);
        RecordingUser ui;
        // With charset "none" no discovery took place in Init, so this is the first command on the
        // connection. The protocol answers are checked only after it.
        api.Run("help", &ui);
        for (const auto &[name, value] : c.expected)
            EXPECT_EQ(S(api.GetProtocol(name.c_str())), value) << name;
        Client *client = api.GetClientObject();
        EXPECT_EQ(client->GetServerLevel(), c.level);
        EXPECT_EQ(client->GetXfilesLevel(), c.xfiles);
        EXPECT_EQ(std::string(client->StatsFunc().Text(), client->StatsFunc().Length()), c.statsFunc);
        Error e;
        api.Final(&e);
    }
}

// Transfer counts are reported to the function the server named in "clientStatsFunc", and are
// zeroed once reported.
TEST_F(ClientConnHandlersTest, ReleaseSendsTransferStatisticsFirst)
{
    vxtest::TestFixture fixture;
    fixture.protocol = { { "clientStatsFunc", "dm-Stats" } };
    StartServer(fixture);
    ClientApi api;
    Connect(api);
    Client *client = api.GetClientObject();

    RecordingUser quiet;
    // This run has to stay in the test: together with the single dm-Stats message expected at the
    // end, it proves that zero counts send no report.
    api.Run("help", &quiet);   // nothing transferred: nothing reported

    // The counts are set by hand in place of a real transfer. Only the receiving side is filled,
    // so that the checks below can tell reported counts from omitted ones.
    client->TransferCounts().recvFiles = 2;
    client->TransferCounts().recvBytes = 5000;
    RecordingUser ui;
    api.Run("help", &ui);
    // Counts left standing here would be reported again by the next command.
    EXPECT_EQ(client->TransferCounts().recvFiles, 0);
    EXPECT_EQ(client->TransferCounts().recvBytes, 0);
    Error e;
    api.Final(&e);
    // The server's records are read only once it has gone idle; otherwise the statistics message
    // might not have been recorded yet.
    ASSERT_TRUE(server->WaitIdle(5000));

    auto stats = server->Messages("dm-Stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].Get("recvFileCount"), "2");
    EXPECT_EQ(stats[0].Get("recvFileBytes"), "5000");
    // Counts of zero are left out of the message rather than sent as "0".
    EXPECT_FALSE(stats[0].Has("sendFileCount"));
    EXPECT_FALSE(stats[0].Has("sendFileBytes"));
}

// A handler of this test's own that requires "data".
void NeedsData(Rpc *rpc, Error *e)
{
    // The value is not used. A missing "data" sets e, and the handler simply returns with it,
    // which leaves the reporting to the dispatcher.
    rpc->GetVar("data", e);
}

// Answers with the server's variables and one of its own, after reporting a
// non-fatal problem that must not end the command.
void AnswerBack(Rpc *rpc, Error *e)
{
    // The cast relies on testHandlers being added only to the service of a Client, so that the Rpc
    // passed in is that Client.
    Client *client = static_cast<Client *>(rpc);
    Error warning;
    warning.Set(MsgCmd::IdEmpty);
    // The problem goes into a separate Error and not into e, because an error left in e would
    // count as a failure of the handler. ReportHandlerError also empties the Error it is given, as
    // the next check shows.
    client->ReportHandlerError(&warning);
    EXPECT_EQ(warning.GetSeverity(), E_EMPTY);
    // Set before Confirm, so that the variable travels in the message Confirm sends.
    client->SetVar("answer", "42");
    client->Confirm("dm-Answer");
}

// The entry with two null pointers ends the table. AddTable gets no count, so that entry must stay
// last.
const RpcDispatch testHandlers[] = {
    { "client-NeedsData", NeedsData },
    { "client-AnswerBack", AnswerBack },
    { nullptr, nullptr },
};

// Both ways a dispatched call can fail must give one fatal report that holds the general text and
// the specific cause together.
TEST_F(ClientConnHandlersTest, HandlerErrorsEndTheCommandWithAFatalClientError)
{
    struct Case {
        const char *name;
        const char *function;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "missing required variable",
          "client-NeedsData",
          { "Fatal client error; disconnecting!", "Operation 'client-NeedsData' failed.",
            "Required parameter 'data' not set!" } },
        { "unknown function",
          "client-NoSuchFunction",
          { "Fatal client error; disconnecting!", "Internal function 'client-NoSuchFunction' unregistered!" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        std::string function = c.function;
        // The function name is captured by value, because the server keeps the callable and runs
        // it later, while the client is inside Run.
        server->SetCommand("drive", [function](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
            conn.Call(function);
            conn.Release();
        });
        ClientApi api;
        // The table is added in both cases. "client-NoSuchFunction" is in neither of its entries,
        // so the lookup still fails there.
        api.GetClientObject()->GetService()->AddTable(testHandlers);
        Connect(api);
        RecordingUser ui;
        ui.reports.clear();
        // Plants a remembered prompt answer, so that the check after the run can show that the
        // error cleared it.
        api.GetClientObject()->LastPromptAnswer().Set("remembered");
        api.Run("drive", &ui);
        ASSERT_EQ(ui.reports.size(), 1u) << ui.All();
        EXPECT_EQ(ui.reports[0].kind, "error");
        EXPECT_EQ(ui.reports[0].severity, E_FATAL);
        for (const std::string &text : c.expected)
            EXPECT_NE(ui.reports[0].text.find(text), std::string::npos) << text << " in " << ui.reports[0].text;
        // The same single report counts both as an error and as a fatal.
        EXPECT_EQ(api.GetErrors(), 1);
        EXPECT_EQ(api.GetFatals(), 1);
        EXPECT_EQ(api.GetClientObject()->LastPromptAnswer().Length(), 0);
        Error e;
        EXPECT_EQ(api.Final(&e), 1);
    }
}

// Follows one fatal client error through the rest of the connection's life: the first report, the
// refusal of a second command, and the result of Final.
TEST_F(ClientConnHandlersTest, AfterAFatalClientErrorTheConnectionIsDropped)
{
    StartServer();
    server->SetCommand("drive", [](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
        // No handler table is added in this test, so the call cannot be resolved and the client
        // raises its fatal error.
        conn.Call("client-NoSuchFunction");
        conn.Release();
    });
    ClientApi api;
    Connect(api);
    RecordingUser first;
    api.Run("drive", &first);
    // Told once, through HandleError, not again when the command ends.
    ASSERT_EQ(first.reports.size(), 1u) << first.All();
    EXPECT_EQ(first.reports[0].kind, "error");
    EXPECT_EQ(first.finished, 1);
    EXPECT_EQ(api.ConnectionDropped(), 1);
    EXPECT_EQ(api.GetErrors(), 1);

    // The next command fails at once and says why.
    RecordingUser second;
    // The refusal arrives as a "message", whereas the original failure arrived as an "error". The
    // user is still told that the command finished, and the refusal adds one to the error count.
    api.Run("drive", &second);
    ASSERT_EQ(second.reports.size(), 1u) << second.All();
    EXPECT_EQ(second.reports[0].kind, "message");
    EXPECT_EQ(second.reports[0].text,
              "Connection dropped after a fatal client error; connect again to run more commands.");
    EXPECT_EQ(second.finished, 1);
    EXPECT_EQ(api.GetErrors(), 2);

    Error e;
    // Final returns 1 although GetErrors has reached 2, so its result is not the error count. It
    // also puts the reason for the drop into e.
    EXPECT_EQ(api.Final(&e), 1);
    EXPECT_TRUE(e.CheckId(MsgClient::DroppedAfterFatal)) << Text(e);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(server->Commands().size(), 1u) << "the second command never left the client";
}

TEST_F(ClientConnHandlersTest, ConfirmEchoesTheServersVariables)
{
    // Servers below level 6 also get the per-command variables back.
    for (int level : { 5, 56 }) {
        SCOPED_TRACE(level);
        vxtest::TestFixture fixture;
        fixture.serverLevel = level;
        StartServer(fixture);
        server->SetCommand("drive", [](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
            // AnswerBack touches neither variable, so what comes back is decided by Confirm:
            // "token" is returned and "data" is held back.
            conn.Call("client-AnswerBack", { { "token", "t1" }, { "data", "not echoed" } });
            conn.Release();
        });
        ClientApi api;
        api.GetClientObject()->GetService()->AddTable(testHandlers);
        Connect(api);
        api.GetClientObject()->LastPromptAnswer().Set("remembered");
        RecordingUser ui;
        api.Run("drive", &ui);
        // The reported problem reached the user and counted, and the command
        // went on.
        ASSERT_EQ(ui.reports.size(), 1u) << ui.All();
        EXPECT_EQ(ui.reports[0].kind, "error");
        EXPECT_EQ(api.GetErrors(), 1);
        // Even a problem that does not end the command clears the remembered prompt answer.
        EXPECT_EQ(api.GetClientObject()->LastPromptAnswer().Length(), 0);
        Error e;
        api.Final(&e);
        ASSERT_TRUE(server->WaitIdle(5000));
        auto answers = server->Messages("dm-Answer");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].Get("token"), "t1");
        EXPECT_EQ(answers[0].Get("answer"), "42");
        EXPECT_FALSE(answers[0].Has("data"));
        // One comparison covers both levels: at 5 the variable has to be present, at 56 it has to
        // be absent.
        EXPECT_EQ(answers[0].Has("user"), level < 6);
        EXPECT_EQ(answers[0].Has("os"), level < 6);
    }
}

TEST_F(ClientConnHandlersTest, MessagesReachTheClientUserBySeverity)
{
    struct Case {
        const char *name;
        int severity;
        int errors;       // counted against the command
        bool forgetsPrompt;
    };
    // Two separate thresholds are tested. A warning is enough to clear the remembered prompt
    // answer, but only E_FAILED and above count as an error, so the warning row has 0 errors and
    // still forgets the prompt.
    const Case cases[] = {
        { "info", E_INFO, 0, false },
        { "warning", E_WARN, 0, true },
        { "failed", E_FAILED, 1, true },
        { "fatal", E_FATAL, 1, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        int severity = c.severity;
        server->SetCommand("say", [severity](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
            vxtest::ErrorReply reply;
            reply.severity = severity;
            // The arguments fill the placeholders in order: "main" replaces %depot% and "busy"
            // replaces %state%.
            reply.fmt = "Depot %depot% is %state%.";
            reply.args = { "main", "busy" };
            conn.SendError(reply);
            conn.Release();
        });
        ClientApi api;
        Connect(api);
        api.GetClientObject()->LastPromptAnswer().Set("remembered");
        RecordingUser ui;
        api.Run("say", &ui);
        ASSERT_EQ(ui.reports.size(), 1u) << ui.All();
        // A message from the server arrives as a "message" even when it is fatal; the client's own
        // fatal errors above arrive as an "error".
        EXPECT_EQ(ui.reports[0].kind, "message");
        EXPECT_EQ(ui.reports[0].severity, c.severity);
        EXPECT_EQ(ui.reports[0].text, "Depot main is busy.");
        EXPECT_EQ(api.GetErrors(), c.errors);
        // Comparing the two truth values also checks the info row, where the remembered answer
        // must still be there.
        EXPECT_EQ(api.GetClientObject()->LastPromptAnswer().Length() == 0, c.forgetsPrompt);
        Error e;
        api.Final(&e);
    }
}

TEST_F(ClientConnHandlersTest, TranslatedMessagesArriveInTheClientsCharset)
{
    StartServer();
    server->SetCommand("say", [](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
        vxtest::ErrorReply reply;
        reply.severity = E_INFO;
        reply.fmt = "%name% saved.";
        // The accented letter is two bytes in UTF-8, C3 A9. The user must see the single byte E9,
        // its ISO 8859-1 form.
        reply.args = { "caf\xc3\xa9" };
        conn.SendError(reply);
        conn.Release();
    });
    ClientApi api;
    // Connect is not used here because it sets the charset to "none", which would turn translation
    // off.
    api.SetPort(server->Address().c_str());
    api.SetCharset("iso8859-1");
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    RecordingUser ui;
    api.Run("say", &ui);
    ASSERT_EQ(ui.reports.size(), 1u);
    EXPECT_EQ(ui.reports[0].text, "caf\xe9 saved.");
    api.Final(&e);
}

// A user that keeps a copy of each message, as a caller that shows it later
// would, and formats both.
class KeepingUser : public RecordingUser {
public:
    // Formats the message twice, once from the original through the base class and once from a
    // copy, so that a test can compare the two texts.
    void Message(Error *err) override
    {
        RecordingUser::Message(err);
        Error kept;
        // Plain assignment into an existing Error, so the assignment operator has to carry over
        // each format and argument.
        kept = *err;
        keptTexts.push_back(Text(kept));
    }
    std::vector<std::string> keptTexts;
};

// Sends several messages, or many arguments, in a single client-Message call and checks that
// nothing is cut off, neither in the Error the user receives nor in a copy of it.
TEST_F(ClientConnHandlersTest, MessagesKeepEveryArgument)
{
    struct Case {
        const char *name;
        int messages;    // messages in the client-Message
        int arguments;   // arguments of each
    };
    const Case cases[] = {
        { "one message of 19 arguments", 1, 19 },
        { "twelve messages", 12, 1 },
        { "three messages of 6 arguments", 3, 6 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::VarList vars;
        std::vector<std::string> lines;
        for (int m = 0; m < c.messages; ++m) {
            std::string fmt = "Line " + std::to_string(m) + ":";
            std::string line = fmt;
            for (int a = 0; a < c.arguments; ++a) {
                const std::string name = "arg" + std::to_string(m) + "x" + std::to_string(a);
                fmt += " %" + name + "%";
                line += " v" + std::to_string(m) + "." + std::to_string(a);
            }
            // The code carries the argument count, so it has to match the number of placeholders
            // built above. Adding m gives each message a code of its own.
            const int code = ErrorId::MakeCode(E_WARN, EV_NONE, 6, 500 + m, c.arguments);
            vars.push_back({ "code" + std::to_string(m), std::to_string(code) });
            vars.push_back({ "fmt" + std::to_string(m), fmt });
            lines.push_back(line);
        }
        // The argument names contain both the message and the argument number, because all
        // messages share one list of variables; a repeated name would make two placeholders
        // ambiguous.
        for (int m = 0; m < c.messages; ++m)
            for (int a = 0; a < c.arguments; ++a)
                vars.push_back({ "arg" + std::to_string(m) + "x" + std::to_string(a),
                                 "v" + std::to_string(m) + "." + std::to_string(a) });
        // Newest first, one a line.
        std::string expected;
        for (int m = c.messages - 1; m >= 0; --m)
            expected += lines[static_cast<size_t>(m)] + (m ? "\n" : "");

        StartServer();
        server->SetCommand("say", [vars](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
            conn.Call("client-Message", vars);
            conn.Release();
        });
        ClientApi api;
        Connect(api);
        KeepingUser ui;
        api.Run("say", &ui);
        // However many messages the call holds, the user gets them in one report.
        ASSERT_EQ(ui.reports.size(), 1u) << ui.All();
        EXPECT_EQ(ui.reports[0].text, expected);
        ASSERT_EQ(ui.keptTexts.size(), 1u);
        EXPECT_EQ(ui.keptTexts[0], expected);
        Error e;
        api.Final(&e);
    }
}

// Starts the server in its setup, so a test only has to set ZQZEROSYNC, or leave it unset, and
// connect. The server's "client" command imitates saving a form.
class ZeroSyncTest : public ClientConnHandlersTest {
protected:
    void SetUp() override
    {
        // The base setup has to come first, since root is used right after it.
        ClientConnHandlersTest::SetUp();
        // A program that writes each argument it gets on a line of its own.
        script = root + "/record.sh";
        // The brackets make the argument boundaries visible in args.txt: one argument with a space
        // gives one line, two arguments give two.
        WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" + root + "/args.txt\"\n");
        // The script is started as a program, so it needs execute permission.
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        StartServer();
        server->SetCommand("client", [](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &cmd) {
            Error saved;
            saved.Set(MsgCmd::SpecSaved) << "Client" << "my ws";
            // The value holds spaces and a semicolon on purpose, to show whether it reaches the
            // program as one argument. It is set before SendMessage so that it goes out with that
            // message.
            conn.SetVar("zerosync", "my ws; touch pwned");
            conn.SendMessage(saved);
            conn.Release();
        });
    }

    std::string script;
};

TEST_F(ZeroSyncTest, SavedFormRunsTheCommandWithSingleArguments)
{
    // Set before the ClientApi is created. The variable holds a command template: a program, a
    // literal argument and two placeholders, which are filled from the server's value and from the
    // saved message.
    env.Set("ZQZEROSYNC", script + " --client %zerosync% %domainType%");
    ClientApi api;
    Connect(api);
    RecordingUser ui;
    api.Run("client", &ui);
    EXPECT_NE(ui.All("message").find("Client my ws saved."), std::string::npos) << ui.All();
    EXPECT_EQ(api.GetErrors(), 0);
    // Three arguments in the template give three lines. The second keeps its spaces and semicolon,
    // and %domainType% becomes "Client", the first argument of the saved message.
    EXPECT_EQ(ReadFile(root + "/args.txt"), "[--client]\n[my ws; touch pwned]\n[Client]\n");
    // This file would appear if the text after the semicolon had been run as a command of its own.
    EXPECT_FALSE(std::ifstream(root + "/pwned").good());
    Error e;
    api.Final(&e);
}

TEST_F(ZeroSyncTest, UnsetRunsNothing)
{
    ClientApi api;
    Connect(api);
    RecordingUser ui;
    api.Run("client", &ui);
    // The saved message is the only report, so an unset variable is not treated as a problem.
    EXPECT_EQ(ui.reports.size(), 1u) << ui.All();
    EXPECT_FALSE(std::ifstream(root + "/args.txt").good());
    Error e;
    api.Final(&e);
}

TEST_F(ZeroSyncTest, AProgramThatCannotRunIsShownAndDoesNotFailTheCommand)
{
    env.Set("ZQZEROSYNC", root + "/no-such-program %zerosync%");
    ClientApi api;
    Connect(api);
    RecordingUser ui;
    api.Run("client", &ui);
    // The first report is the saved message and the second tells of the program that could not be
    // started. The second is at least a warning, yet it leaves the error count and the result of
    // Final at 0.
    ASSERT_EQ(ui.reports.size(), 2u) << ui.All();
    EXPECT_EQ(ui.reports[1].kind, "message");
    EXPECT_GE(ui.reports[1].severity, E_WARN);
    EXPECT_EQ(api.GetErrors(), 0);
    Error e;
    EXPECT_EQ(api.Final(&e), 0);
}

} // namespace client_connhandlers_test
