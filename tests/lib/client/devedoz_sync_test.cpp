// The devEdoz hand-off end to end: the test server's full sync hands its file
// operations to an agent in command form or on the named-pipe stand-in.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "devedoz_clientenv.h"
#include "devedoz_peers.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "server/testserver.h"

namespace devedoz_sync_test {

using devedoztest::PipePeer;
using devedoztest::RecordingUser;
using devedoztest::ScriptAgent;
using Json = nlohmann::json;

// Maps each member name to its value in JSON spelling. Strings keep their quotes, so a test can
// tell the number 59 from the string "59", which reads "\"59\"". A line that is not a JSON object
// gives an empty map.
std::map<std::string, std::string> Members(const std::string &line)
{
    std::map<std::string, std::string> out;
    // The third argument turns exceptions off: a malformed line yields a discarded value that
    // fails the is_object test below instead of ending the test with a throw.
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object())
        return out;
    for (auto it = j.begin(); it != j.end(); ++it)
        out[it.key()] = it->dump();
    return out;
}

// Gives "" for a line that is not an object or has no "devEdoz" member, so a malformed request
// shows up as a mismatch in the caller's comparison.
std::string Operation(const std::string &line)
{
    Json j = Json::parse(line, nullptr, false);
    return j.is_object() && j.contains("devEdoz") ? j["devEdoz"].get<std::string>() : "";
}

bool Exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow symbolic links, so a dangling link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Sets up one workspace with three files in three states, so that a full sync produces one add,
// one check and one delete. Tests that need another file add it to the fixture before they
// construct the server from it. RunSync leaves the error count and the handler's root in members
// for the test to inspect.
class DevEdozSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = env.root;
        vxtest::TestFixture &f = fixture;
        // ExpectCheckRequest looks for this level as the request's "server" value, so the two must
        // change together.
        f.serverLevel = 59;
        vxtest::FixtureClient ws;
        ws.name = "ws1";
        ws.root = root;
        ws.user = "alice";
        ws.rmDir = true;
        ws.devEdoz = true;
        f.clients["ws1"] = ws;
        // Not on the have list and not in the workspace, so a sync has to add it.
        AddFile("//depot/new.txt", 1, "fresh\n");
        AddFile("//depot/same.txt", 2, "kept\n");
        AddFile("//depot/d/sub/gone.txt", 1, "old\n");
        // Adds a deleted revision 2 on top of revision 1. The have list below still names revision
        // 1, which is what makes the sync ask for a delete.
        vxtest::DepotFile gone;
        gone.path = "//depot/d/sub/gone.txt";
        gone.rev = 2;
        gone.deleted = true;
        f.AddFile(gone);
        // The have list matches the newest revision of same.txt, so a sync has nothing to transfer
        // for it and just has it checked.
        f.have["ws1"]["//depot/same.txt"] = vxtest::HaveEntry{2, 0};
        f.have["ws1"]["//depot/d/sub/gone.txt"] = vxtest::HaveEntry{1, 0};
        // The workspace as the last sync left it.
        mkdir((root + "/d").c_str(), 0700);
        // mkdir creates one level at a time, so "d" has to exist first. The nested folders give
        // the delete something to clean up: both hold nothing but gone.txt.
        mkdir((root + "/d/sub").c_str(), 0700);
        devedoztest::WriteFile(root + "/d/sub/gone.txt", "old\n");
        devedoztest::WriteFile(root + "/same.txt", "kept\n");
    }

    void AddFile(const std::string &path, int rev, const std::string &content)
    {
        vxtest::DepotFile file;
        file.path = path;
        file.rev = rev;
        file.content = content;
        fixture.AddFile(file);
    }

    // Runs "sync" as ws1 with the devEdoz setting; true when the command ran
    // without errors.
    bool RunSync(vxtest::TestServer &server, const std::string &devEdoz, RecordingUser &ui,
                 const std::vector<const char *> &args = {})
    {
        // The environment's own set-up error is checked on each run, so a broken set-up is
        // reported as such and not just as missing requests or a failed sync.
        devedoztest::ClientEnv::Result r = env.Run(server.Address(), "sync", args, devEdoz, ui);
        EXPECT_EQ(env.initError, "");
        clientErrors = r.errors;
        handlerRoot = r.clientRoot;
        return r.ok;
    }

    devedoztest::ClientEnv env;
    std::string root;
    vxtest::TestFixture fixture;
    // Holds the error count of the latest RunSync, and the next run overwrites it.
    int clientErrors = 0;
    // The client root reported by the latest run: the workspace root after a sync through a
    // command agent, and empty when the setting is "unset".
    std::string handlerRoot;
};

// Index 2 of the hot-file series is missing on purpose, so devEdozHotFile3 lies behind a gap and
// must not be forwarded. "unasked" is not among the results the request names and must be dropped
// too.
const char CheckReply[] =
    "{\"result\":true,\"devEdozVersion\":\"1.2\",\"agentProgram\":\"test-agent\",\"devEdozHydratedHot\":false,"
    "\"devEdozHotFile0\":\"*.psd\",\"devEdozHotFile1\":\"//depot/art/...\",\"devEdozHotFile3\":\"skipped\","
    "\"unasked\":\"x\"}";

// The check answer copies the named results, the hot-file series up to its
// first gap, and status "pass".
void ExpectCheckAnswer(vxtest::TestServer &server)
{
    // Expects exactly one check answer since the server started. A test that runs two syncs on one
    // server can use this just when one of them sent no answer.
    auto answers = server.Messages("dm-DevEdozCheck");
    ASSERT_EQ(answers.size(), 1u);
    const vxtest::ReceivedMessage &m = answers[0];
    EXPECT_EQ(m.Get("status"), "pass");
    EXPECT_EQ(m.Get("devEdozVersion"), "1.2");
    EXPECT_EQ(m.Get("agentProgram"), "test-agent");
    // The agent replied with a JSON boolean; the server receives it as the text "false".
    EXPECT_EQ(m.Get("devEdozHydratedHot"), "false");
    EXPECT_EQ(m.Get("devEdozHotFile0"), "*.psd");
    EXPECT_EQ(m.Get("devEdozHotFile1"), "//depot/art/...");
    EXPECT_FALSE(m.Has("devEdozHotFile3"));
    EXPECT_FALSE(m.Has("unasked"));
}

// The check request: the server's variables less its bookkeeping, plus the
// client's own, typed; one compact line.
void ExpectCheckRequest(const std::string &line, const std::string &root, const std::string &port)
{
    // The whole line is searched for white space, including the values, so this also relies on a
    // workspace root without blanks.
    EXPECT_EQ(line.find_first_of(" \t\r"), std::string::npos) << line;
    auto m = Members(line);
    EXPECT_EQ(m["devEdoz"], "\"check\"");
    EXPECT_EQ(m["clientRoot"], "\"" + root + "\"");
    EXPECT_EQ(m["client"], "\"ws1\"");
    EXPECT_EQ(m["user"], "\"alice\"");
    // 59 is bare because integer texts are typed, while the port below is quoted because the
    // server's address is not a plain integer.
    EXPECT_EQ(m["server"], "59");
    EXPECT_EQ(m["port"], "\"" + port + "\"");
    // count() is used rather than operator[], which would insert the missing names. The sum is
    // zero just when all three are absent.
    EXPECT_EQ(m.count("confirm") + m.count("decline") + m.count("func"), 0u) << line;
    // The request itself tells the agent which results are wanted. The trailing "*" stands for the
    // numbered series that the answer copies up to its first gap.
    EXPECT_EQ(m["devEdozResults"], "\"devEdozVersion,agentProgram,devEdozHydratedHot,devEdozHotFile*\"");
}

// Follows one added file from the agent's log to the server's record. The script answers "add"
// with its default {"result":true}, and the client reports that to the server as status "pass".
TEST_F(DevEdozSyncTest, CommandAgentChecksAndAdds)
{
    ScriptAgent agent;
    agent.Reply("check", CheckReply);
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    EXPECT_TRUE(RunSync(server, agent.Setting(), ui, {"//depot/new.txt"}));
    ASSERT_TRUE(server.WaitIdle(5000));
    // The text after << is evaluated just when the assertion fails. The first element is therefore
    // read only if the list is not empty.
    EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];

    auto requests = agent.Requests();
    // One file makes three requests: check, add and quit.
    ASSERT_EQ(requests.size(), 3u);
    ExpectCheckRequest(requests[0], root, server.Address());
    auto add = Members(requests[1]);
    EXPECT_EQ(add["devEdoz"], "\"add\"");
    EXPECT_EQ(add["depotFile"], "\"//depot/new.txt\"");
    EXPECT_EQ(add["path"], "\"" + root + "/new.txt\"");
    EXPECT_EQ(add["rev"], "1");
    EXPECT_EQ(add["writable"], "false");
    EXPECT_EQ(add["fileSize"], "7") << "the size in the workspace: \"fresh\" and CR LF";
    EXPECT_EQ(add["lineEnd"], "\"local\"");
    // Members keeps the quotes, so 32 digits and two quotes make 34 characters. A digest typed as
    // a number would have no quotes.
    EXPECT_EQ(add["digest"].size(), 34u) << "a 32-digit digest stays a string";
    EXPECT_EQ(requests[2], "{\"devEdoz\":\"quit\"}");
    EXPECT_EQ(handlerRoot, root);

    ExpectCheckAnswer(server);
    auto files = server.SyncFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].how, "devedoz-add");
    EXPECT_EQ(files[0].status, "pass");
    EXPECT_TRUE(files[0].confirmed);
    EXPECT_FALSE(Exists(root + "/new.txt")) << "the agent, not the client, makes the file";
}

TEST_F(DevEdozSyncTest, PipeAgentChecksAndAdds)
{
    PipePeer agent("vessix-sync");
    ASSERT_TRUE(agent.Ok());
    agent.Reply("check", CheckReply);
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    EXPECT_TRUE(RunSync(server, agent.Setting(), ui, {"//depot/new.txt"}));
    ASSERT_TRUE(server.WaitIdle(5000));
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];

    // The peer logs requests on its own thread, so the quit may be recorded after the command has
    // returned. This waits in steps of one millisecond, about 200 at most, and the assertion below
    // then reports whatever has arrived.
    for (int i = 0; i < 200 && agent.Requests().size() < 3; ++i)
        usleep(1000);
    auto requests = agent.Requests();
    ASSERT_EQ(requests.size(), 3u);
    ExpectCheckRequest(requests[0], root, server.Address());
    EXPECT_EQ(Operation(requests[1]), "add");
    EXPECT_EQ(requests[2], "{\"devEdoz\":\"quit\"}");
    // Check, add and quit all travel over one connection; reconnecting for each operation would
    // raise this count.
    EXPECT_EQ(agent.Connections(), 1);
    ExpectCheckAnswer(server);
    auto files = server.SyncFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].how, "devedoz-add");
    EXPECT_EQ(files[0].status, "pass");
    EXPECT_TRUE(files[0].confirmed);
}

// The agent accepts the check with its default reply and fails just the add, so the failure
// belongs to the file and not to the hand-off as a whole.
TEST_F(DevEdozSyncTest, FailedAddIsShownAndNotConfirmed)
{
    ScriptAgent agent;
    agent.Reply("add", "{\"result\":false,\"error\":\"disk full\"}");
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    RunSync(server, agent.Setting(), ui, {"//depot/new.txt"});
    ASSERT_TRUE(server.WaitIdle(5000));
    // Exactly one message: the reason must not be repeated by a second, general failure text.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], "DevEdoz Error: disk full");
    auto files = server.SyncFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].confirmed);
    EXPECT_TRUE(server.Messages("dm-DevEdozDone").empty());
}

// However the agent fails an operation, the file is not done: the command
// fails, the user is told why, and the server neither confirms the file nor
// adds it to the have list.
struct AgentFailure {
    const char *name;
    bool pipe;              // the agent listens on a pipe (else a command)
    const char *reply;      // the answer to "add" (null: see exitCode)
    int exitCode;           // the command agent exits on "add" with this code
    bool longPath;          // the file's names make a request too large for a pipe
    const char *shown;      // text the user is shown ("%root%" stands for the workspace)
};

// GoogleTest finds this by the argument's type and prints the case name in its output, where it
// would otherwise show the raw bytes of the struct.
void PrintTo(const AgentFailure &c, std::ostream *os)
{
    *os << c.name;
}

// Joins the workspace fixture with the parameter, so each failure runs against a freshly set up
// workspace and server.
class DevEdozAgentFailure : public DevEdozSyncTest, public ::testing::WithParamInterface<AgentFailure> {};

// One body serves every row: it starts the agent the row asks for, syncs one file and then checks
// the command, the text shown to the user and the server's record.
TEST_P(DevEdozAgentFailure, FailsTheCommand)
{
    const AgentFailure &c = GetParam();
    std::string depotFile = "//depot/new.txt";
    if (c.longPath) {
        // Nine levels of 240 letters: over 4 KiB once both the depot path and
        // the workspace path are in the request.
        depotFile = "//depot/";
        // Each level is 241 characters with its slash, so nine make 2169, and the request carries
        // them twice, for more than 4338. A single level stays below the usual limit of 255 bytes
        // for a file name. The first level is all 'a', which the expected text "%root%/aaaa"
        // relies on.
        for (int i = 0; i < 9; ++i)
            depotFile += std::string(240, static_cast<char>('a' + i)) + "/";
        depotFile += "f.txt";
        AddFile(depotFile, 1, "deep\n");
    }

    // Just one of the two is created. Both are declared outside the branches because the agent has
    // to stay alive until the sync is over; destroying a ScriptAgent removes its script and logs.
    std::unique_ptr<ScriptAgent> script;
    std::unique_ptr<PipePeer> pipe;
    std::string setting;
    if (c.pipe) {
        pipe = std::make_unique<PipePeer>("vessix-fail");
        ASSERT_TRUE(pipe->Ok());
        // A pipe row without a reply keeps the peer's default success. The oversized request is
        // such a row, so its failure cannot come from the agent's answer.
        if (c.reply)
            pipe->Reply("add", c.reply);
        setting = pipe->Setting();
    } else {
        script = std::make_unique<ScriptAgent>();
        if (c.reply)
            script->Reply("add", c.reply);
        else
            script->ExitOn("add", c.exitCode);
        setting = script->Setting();
    }

    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    EXPECT_FALSE(RunSync(server, setting, ui, {depotFile.c_str()}));
    ASSERT_TRUE(server.WaitIdle(5000));
    // The failed file counts as one error, however the agent failed.
    EXPECT_EQ(clientErrors, 1);

    // The workspace path is known just at run time, so the table uses a placeholder of six
    // characters that is replaced here.
    std::string shown = c.shown;
    const size_t at = shown.find("%root%");
    if (at != std::string::npos)
        shown.replace(at, 6, root);
    std::string told;
    // Messages and errors are joined, so the test asks whether the user was told and not through
    // which of the two calls.
    for (const std::string &m : ui.messages)
        told += m + "\n";
    for (const std::string &m : ui.errors)
        told += m + "\n";
    EXPECT_NE(told.find(shown), std::string::npos) << told;

    auto files = server.SyncFiles();
    // The server did send the file, so it has a record; what must be missing is the confirmation
    // and the entry on the have list.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].depotFile, depotFile);
    EXPECT_FALSE(files[0].confirmed);
    EXPECT_EQ(server.Have("ws1").count(depotFile), 0u);
}

// An answer's own reason is shown as it stands; without one the text names the operation, the file
// and the result. An agent that exits with 3 gives result 3. One that exits with 0 before
// answering gives result 1, because a clean exit without a reply is no success.
const AgentFailure AgentFailures[] = {
    {"FalseWithReason", false, "{\"result\":false,\"error\":\"disk full\"}", 0, false, "DevEdoz Error: disk full"},
    {"FalseWithoutReason", false, "{\"result\":false}", 0, false,
     "DevEdoz Error: the agent failed add of %root%/new.txt (result 1)."},
    {"FailureCode", false, "{\"result\":7}", 0, false,
     "DevEdoz Error: the agent failed add of %root%/new.txt (result 7)."},
    {"NotJson", false, "all done", 0, false, "DevEdoz Error: Invalid JSON response: all done"},
    {"AgentExits", false, nullptr, 3, false, "DevEdoz Error: the agent failed add of %root%/new.txt (result 3)."},
    {"AgentExitsWithZero", false, nullptr, 0, false,
     "DevEdoz Error: the agent failed add of %root%/new.txt (result 1)."},
    {"PipeNotJson", true, "{result", 0, false, "DevEdoz Error: Invalid JSON response: {result"},
    {"RequestTooLargeForThePipe", true, nullptr, 0, true, "DevEdoz Error: the request for %root%/aaaa"},
};

// The row's name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Agents, DevEdozAgentFailure, ::testing::ValuesIn(AgentFailures),
                         [](const ::testing::TestParamInfo<AgentFailure> &info) { return std::string(info.param.name); });

// Looks closer at the oversized request than the table row does: the text names the pipe's limit
// of 4096 bytes, and the agent's log proves that nothing of the request was sent.
TEST_F(DevEdozSyncTest, RequestTooLargeForThePipeNamesItsSize)
{
    std::string depotFile = "//depot/";
    // Nine levels of 241 characters make 2169 for one path, and the request contains both the
    // depot path and the workspace path.
    for (int i = 0; i < 9; ++i)
        depotFile += std::string(240, 'x') + "/";
    depotFile += "f.txt";
    AddFile(depotFile, 1, "deep\n");
    PipePeer agent("vessix-large");
    ASSERT_TRUE(agent.Ok());
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    EXPECT_FALSE(RunSync(server, agent.Setting(), ui, {depotFile.c_str()}));
    ASSERT_TRUE(server.WaitIdle(5000));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].find("more than the agent's pipe takes (4096)."), std::string::npos) << ui.messages[0];
    // The request never went out; the agent stays connected for the next one.
    for (int i = 0; i < 200 && agent.Requests().size() < 2; ++i)
        usleep(1000);
    auto requests = agent.Requests();
    // Just check and quit are logged. A request cut to the limit and sent anyway would appear
    // between them.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Operation(requests[0]), "check");
    EXPECT_EQ(requests[1], "{\"devEdoz\":\"quit\"}");
    EXPECT_EQ(agent.Connections(), 1);
}

// The program does not exist, so the hand-off fails while the agent is being started. The server
// gets no check answer, not even one with a failing status.
TEST_F(DevEdozSyncTest, AgentThatCannotStartFailsTheCommand)
{
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    EXPECT_FALSE(RunSync(server, env.tmp.path + "/no-such-agent", ui, {"//depot/new.txt"}));
    ASSERT_TRUE(server.WaitIdle(5000));
    ASSERT_FALSE(ui.errors.empty());
    EXPECT_NE(ui.errors[0].find("DevEdoz Error: Failed to start DevEdoz agent."), std::string::npos) << ui.errors[0];
    EXPECT_GT(clientErrors, 0);
    EXPECT_TRUE(server.Messages("dm-DevEdozCheck").empty());
}

TEST_F(DevEdozSyncTest, WithoutAgentFilesGoTheOrdinaryWay)
{
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    // With this setting the client still answers the server's check, with status "unset", and the
    // server then sends the file itself.
    EXPECT_TRUE(RunSync(server, "unset", ui, {"//depot/new.txt"}));
    ASSERT_TRUE(server.WaitIdle(5000));
    EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];

    auto check = server.Messages("dm-DevEdozCheck");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].Get("status"), "unset");
    auto files = server.SyncFiles();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back().how, "add");
    EXPECT_TRUE(files.back().confirmed);
    // A text file takes the local line ends.
    EXPECT_EQ(devedoztest::ReadFile(root + "/new.txt"), "fresh\r\n");
    // No agent was used, so no client root was recorded for one.
    EXPECT_EQ(handlerRoot, "");
}


// A whole sync through an agent: check, add, checkFile and a delete the agent
// passes back to the client, which deletes the file and the folders it
// emptied, up to the client root.
void ExpectFullSync(vxtest::TestServer &server, const std::vector<std::string> &requests, const std::string &root)
{
    // The five requests are check, one for each of the three files, and quit.
    ASSERT_EQ(requests.size(), 5u);
    ExpectCheckRequest(requests[0], root, server.Address());
    // A multiset leaves the order of the three file operations open but still fails if one is
    // missing or sent twice.
    std::multiset<std::string> ops;
    // Skips the check at the front and the quit at the back. Adding 1 to i avoids subtracting from
    // an unsigned size.
    for (size_t i = 1; i + 1 < requests.size(); ++i)
        ops.insert(Operation(requests[i]));
    EXPECT_EQ(ops, (std::multiset<std::string>{"add", "checkFile", "delete"}));
    EXPECT_EQ(requests.back(), "{\"devEdoz\":\"quit\"}");
    for (const std::string &line : requests) {
        auto m = Members(line);
        if (m["devEdoz"] == "\"delete\"") {
            // passFunc names the client function that does the work when the agent answers "pass".
            // The request does not carry the server's "handle".
            EXPECT_EQ(m["passFunc"], "\"client-DeleteFile\"");
            EXPECT_EQ(m["path"], "\"" + root + "/d/sub/gone.txt\"");
            EXPECT_EQ(m.count("handle"), 0u);
        }
        if (m["devEdoz"] == "\"checkFile\"") {
            EXPECT_EQ(m["path"], "\"" + root + "/same.txt\"");
        }
    }

    ExpectCheckAnswer(server);
    // Indexed by depot path because the order of the records is left open. A file without a record
    // yields an empty one, which fails the comparisons below.
    std::map<std::string, vxtest::SyncFileRecord> byFile;
    for (const auto &r : server.SyncFiles())
        byFile[r.depotFile] = r;
    EXPECT_EQ(byFile["//depot/new.txt"].how, "devedoz-add");
    EXPECT_TRUE(byFile["//depot/new.txt"].confirmed);
    EXPECT_EQ(byFile["//depot/same.txt"].how, "check");
    // The status is the value of the agent's "checkFile" member, not its "result".
    EXPECT_EQ(byFile["//depot/same.txt"].status, "same");
    EXPECT_EQ(byFile["//depot/d/sub/gone.txt"].how, "devedoz-delete");
    EXPECT_TRUE(byFile["//depot/d/sub/gone.txt"].confirmed);

    EXPECT_FALSE(Exists(root + "/d/sub/gone.txt"));
    EXPECT_FALSE(Exists(root + "/d/sub"));
    EXPECT_FALSE(Exists(root + "/d"));
    EXPECT_TRUE(Exists(root)) << "the clean-up stops at the client root";
    EXPECT_TRUE(Exists(root + "/same.txt"));
    // The agent said the add succeeded but makes no file, so its absence proves that the client
    // did not write one itself.
    EXPECT_FALSE(Exists(root + "/new.txt"));
}

TEST_F(DevEdozSyncTest, CommandAgentFullSync)
{
    ScriptAgent agent;
    agent.Reply("check", CheckReply);
    agent.Reply("checkFile", "{\"result\":true,\"checkFile\":\"same\"}");
    // "pass" hands the delete back to the client. With a plain true the test agent would leave
    // gone.txt in place and the checks on the removed folders would fail.
    agent.Reply("delete", "{\"result\":\"pass\"}");
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    // Without file arguments the sync covers the whole workspace, which brings in all three files.
    EXPECT_TRUE(RunSync(server, agent.Setting(), ui));
    ASSERT_TRUE(server.WaitIdle(5000));
    EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];
    ExpectFullSync(server, agent.Requests(), root);
    EXPECT_EQ(handlerRoot, root);
}

TEST_F(DevEdozSyncTest, PipeAgentFullSync)
{
    PipePeer agent("vessix-full");
    ASSERT_TRUE(agent.Ok());
    agent.Reply("check", CheckReply);
    agent.Reply("checkFile", "{\"result\":true,\"checkFile\":\"same\"}");
    agent.Reply("delete", "{\"result\":\"pass\"}");
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    EXPECT_TRUE(RunSync(server, agent.Setting(), ui));
    ASSERT_TRUE(server.WaitIdle(5000));
    EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
    // Waits for the fifth request, the quit, which the peer's thread may log after the command has
    // ended.
    for (int i = 0; i < 200 && agent.Requests().size() < 5; ++i)
        usleep(1000);
    ExpectFullSync(server, agent.Requests(), root);
}

// A sync whose agent cannot be had writes nothing and records nothing: it
// fails before the first file arrives, the workspace and the server's have
// list stay as they were, and the same sync, once the agent answers, hands
// every file over.
struct Unreachable {
    const char *name;
    // The first three kinds fail before any agent can answer; in the last one the agent runs but
    // refuses the check.
    enum Kind { MISSING_COMMAND, UNSERVED_PIPE, STALE_PIPE, CHECK_REFUSED } kind;
    const char *shown;  // a line the user is shown
};

void PrintTo(const Unreachable &c, std::ostream *os)
{
    *os << c.name;
}

class DevEdozUnreachable : public DevEdozSyncTest, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(DevEdozUnreachable, WritesNothingAndTheNextSyncHandsEveryFileOver)
{
    const Unreachable &c = GetParam();
    // Declared outside the switch because its destructor removes the script, which has to be there
    // when the sync runs.
    std::unique_ptr<ScriptAgent> refusing;
    std::string setting;
    switch (c.kind) {
    case Unreachable::MISSING_COMMAND:
        setting = env.tmp.path + "/no-such-agent";
        break;
    case Unreachable::UNSERVED_PIPE:
        setting = "pipe:\\\\.\\pipe\\local\\VessixNobody";
        break;
    case Unreachable::STALE_PIPE: {
        // The socket a killed server left behind: there, but nobody listens.
        plat::PosixPath socketPath;
        ASSERT_TRUE(plat::NamedPipeSocketPath("\\\\.\\pipe\\local\\VessixGone", socketPath));
        // bind() does not create folders, so the one for the "local\" part of the pipe name is
        // made first. The assertion also requires that it did not exist yet.
        ASSERT_EQ(mkdir((env.tmp.path + "/pipes/local").c_str(), 0700), 0);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.Text().c_str());
        // Binding creates the socket file. Since listen() is not called and the file is not
        // removed after close(), a client finds the path but its connection is refused.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(fd);
        setting = "pipe:\\\\.\\pipe\\local\\VessixGone";
        break;
    }
    case Unreachable::CHECK_REFUSED:
        refusing = std::make_unique<ScriptAgent>();
        refusing->Reply("check", "{\"result\":false,\"error\":\"No provider for check request!\"}");
        setting = refusing->Setting();
        break;
    }
    // Taken before the server is built, as the reference for the have list after the failed sync.
    const auto haveBefore = fixture.have["ws1"];

    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    RecordingUser ui;
    EXPECT_FALSE(RunSync(server, setting, ui));
    ASSERT_TRUE(server.WaitIdle(5000));
    EXPECT_GT(clientErrors, 0);
    std::string told;
    for (const std::string &m : ui.messages)
        told += m + "\n";
    for (const std::string &m : ui.errors)
        told += m + "\n";
    EXPECT_NE(told.find(c.shown), std::string::npos) << told;

    // Nothing arrived, nothing was answered, nothing changed.
    EXPECT_TRUE(server.Messages("dm-DevEdozCheck").empty());
    // No file record at all: the sync must stop at the check, before the server sends its first
    // file.
    EXPECT_TRUE(server.SyncFiles().empty());
    EXPECT_FALSE(Exists(root + "/new.txt"));
    EXPECT_EQ(devedoztest::ReadFile(root + "/same.txt"), "kept\n");
    EXPECT_EQ(devedoztest::ReadFile(root + "/d/sub/gone.txt"), "old\n");
    const auto haveAfter = server.Have("ws1");
    // Equal sizes together with the lookups below rule out both lost and added entries.
    ASSERT_EQ(haveAfter.size(), haveBefore.size());
    for (const auto &[depotFile, entry] : haveBefore) {
        ASSERT_EQ(haveAfter.count(depotFile), 1u) << depotFile;
        EXPECT_EQ(haveAfter.at(depotFile).rev, entry.rev) << depotFile;
    }

    // With the agent there, the same sync hands it every file.
    ScriptAgent agent;
    agent.Reply("check", CheckReply);
    agent.Reply("checkFile", "{\"result\":true,\"checkFile\":\"same\"}");
    agent.Reply("delete", "{\"result\":\"pass\"}");
    RecordingUser later;
    // Runs against the same server as the failed attempt, so anything that attempt had wrongly
    // recorded as done would be missing from the requests.
    EXPECT_TRUE(RunSync(server, agent.Setting(), later));
    ASSERT_TRUE(server.WaitIdle(5000, 2));
    EXPECT_TRUE(later.errors.empty()) << later.errors[0];
    // This expects a single check answer over both syncs, which holds because the failed one sent
    // none.
    ExpectFullSync(server, agent.Requests(), root);
    EXPECT_EQ(server.Have("ws1").count("//depot/new.txt"), 1u);
}

// A pipe that does not exist is reported with its name and the system's text, while a socket that
// nobody listens on gives the general start failure. A refused check shows the agent's own reason.
const Unreachable Unreachables[] = {
    {"CommandMissing", Unreachable::MISSING_COMMAND, "DevEdoz Error: Failed to start DevEdoz agent."},
    {"PipeNobodyServes", Unreachable::UNSERVED_PIPE,
     "open: \\\\.\\pipe\\local\\VessixNobody: The system cannot find the file specified."},
    {"PipeOfAKilledServer", Unreachable::STALE_PIPE, "DevEdoz Error: Failed to start DevEdoz agent."},
    {"CheckRefused", Unreachable::CHECK_REFUSED, "DevEdoz Error: No provider for check request!"},
};

// The row names become test names here as well, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Agents, DevEdozUnreachable, ::testing::ValuesIn(Unreachables),
                         [](const ::testing::TestParamInfo<Unreachable> &info) { return std::string(info.param.name); });

} // namespace devedoz_sync_test
