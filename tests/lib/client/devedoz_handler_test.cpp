// client-DevEdoz and the reconcile edit step, driven by test commands that
// send the requests directly.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devedoz_clientenv.h"
#include "devedoz_peers.h"
#include "lib/client/client.h"
#include "lib/client/devedozhandler.h"
#include "lib/rpc/rpcservice.h"
#include "server/testserver.h"

namespace devedoz_handler_test {

using devedoztest::ClientEnv;
using devedoztest::PipePeer;
using devedoztest::RecordingUser;
using devedoztest::ScriptAgent;
using Json = nlohmann::json;
using Calls = std::vector<vxtest::VarList>;

// The server's command "dz": each list of variables is one client-DevEdoz.
void SetCalls(vxtest::TestServer &server, const Calls &calls, const std::string &function = "client-DevEdoz")
{
    // The lambda holds copies of the list and the name, because it runs later, when a client sends
    // "dz", and the arguments of SetCalls may be gone by then.
    server.SetCommand("dz", [calls, function](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        for (const auto &vars : calls)
            c.Call(function, vars);
        // Comes after the last call, so one run of "dz" carries the whole list in order.
        c.Release();
    });
}

Json Parse(const std::string &line)
{
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw.
    return Json::parse(line, nullptr, false);
}

class DevEdozHandlerTest : public ::testing::Test {
protected:
    // Runs "dz" once without arguments, so SetCalls has to come first. An empty initError tells a
    // command that failed, which some tests want, from a client that could not connect.
    ClientEnv::Result Run(const std::string &setting, const std::function<void(Client &)> &configure = {})
    {
        ClientEnv::Result r = env.Run(server.Address(), "dz", {}, setting, ui, configure);
        EXPECT_EQ(env.initError, "");
        // The tests read the server's records right after this returns, so the server has to be
        // done with the command first.
        EXPECT_TRUE(server.WaitIdle(5000));
        return r;
    }
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(server.Start()); }

    // Declared first, so it is built before the server and destroyed after it: the temporary
    // directory and the environment settings outlast the server.
    ClientEnv env;
    vxtest::TestServer server;
    // Collects over all runs of a test. A test that runs several commands and counts entries has
    // to clear the lists between them.
    RecordingUser ui;
};

TEST_F(DevEdozHandlerTest, NoAgentAnswersUnset)
{
    // The three requests differ in where an answer can go. With both names given, "unset" goes to
    // decline; with confirm alone it goes there; with neither, nothing is sent. Hence one dm-No
    // and one dm-Yes for three requests.
    SetCalls(server, {{{"devEdoz", "add"}, {"confirm", "dm-Yes"}, {"decline", "dm-No"}},
                      {{"devEdoz", "add"}, {"confirm", "dm-Yes"}},
                      {{"devEdoz", "add"}}});
    for (const std::string setting : {"", "unset"}) {
        // Records add up over runs; without this the second setting would find two of each
        // message.
        server.ClearRecords();
        ClientEnv::Result r = Run(setting);
        EXPECT_TRUE(r.ok) << setting;
        auto no = server.Messages("dm-No");
        auto yes = server.Messages("dm-Yes");
        ASSERT_EQ(no.size(), 1u) << setting;
        ASSERT_EQ(yes.size(), 1u) << setting;
        EXPECT_EQ(no[0].Get("status"), "unset");
        EXPECT_EQ(yes[0].Get("status"), "unset");
    }
}

TEST_F(DevEdozHandlerTest, RequestVariablesAndTyping)
{
    ScriptAgent agent;
    // The values probe the typing: "0" and "-12" become numbers and "true" a boolean, while "0123"
    // (leading zero), "True" (capital) and the 32-digit digest stay strings. The variables from
    // "handle" down to "decline" must not reach the agent, and "client" must give way to the
    // client's own name.
    SetCalls(server, {{{"devEdoz", "add"},
                       {"path", "/ws/a b.txt"},
                       {"rev", "0123"},
                       {"zero", "0"},
                       {"neg", "-12"},
                       {"flag", "True"},
                       {"on", "true"},
                       {"digest", "12345678901234567890123456789012"},
                       {"client", "from-server"},
                       {"handle", "h"},
                       {"state", "s"},
                       {"message", "m"},
                       {"fileRec", "x"},
                       {"fileRec2", "y"},
                       {"confirm", "dm-Yes"},
                       {"decline", "dm-No"}},
                      {{"devEdoz", "add"}, {"devEdozVars", "path,fileSize"}, {"path", "/p"}, {"fileSize", "12"},
                       {"rev", "3"}, {"confirm", "dm-Yes"}},
                      {{"devEdoz", "add"}, {"devEdozVars", "\"devEdoz\",path"}, {"path", "/q"}}});
    // A bare port number is sent as a number.
    ClientEnv::Result r = Run(agent.Setting(), [](Client &c) { c.SetPort(StrPtr("1666")); });
    EXPECT_TRUE(r.ok);
    auto requests = agent.Requests();
    // Three requests and the closing quit, all received by one agent.
    ASSERT_EQ(requests.size(), 4u);

    EXPECT_EQ(requests[0],
              "{\"client\":\"ws1\",\"devEdoz\":\"add\",\"digest\":\"12345678901234567890123456789012\","
              "\"flag\":\"True\",\"neg\":-12,\"on\":true,\"path\":\"/ws/a b.txt\",\"port\":1666,"
              "\"rev\":\"0123\",\"server\":59,\"user\":\"alice\",\"zero\":0}");
    // devEdozVars limits what is sent to the names it lists, so "rev" and even "devEdoz" are
    // missing here. The client, port, server and user are added regardless of the list.
    EXPECT_EQ(requests[1], "{\"client\":\"ws1\",\"fileSize\":12,\"path\":\"/p\",\"port\":1666,\"server\":59,"
                           "\"user\":\"alice\"}");
    // A name in the list may stand in double quotes: "devEdoz" is found as plainly as path.
    EXPECT_EQ(requests[2], "{\"client\":\"ws1\",\"devEdoz\":\"add\",\"path\":\"/q\",\"port\":1666,\"server\":59,"
                           "\"user\":\"alice\"}");
    EXPECT_EQ(requests[3], "{\"devEdoz\":\"quit\"}");
    auto yes = server.Messages("dm-Yes");
    // The third request named no confirm, so three requests give two answers.
    ASSERT_EQ(yes.size(), 2u);
    EXPECT_EQ(yes[0].Get("status"), "pass");
}

TEST_F(DevEdozHandlerTest, ResultsAndSeries)
{
    ScriptAgent agent;
    // The series has a gap on purpose: files0, files1, then files3. The 7 is a number, to show
    // that it reaches the server as text.
    agent.Reply("check", "{\"result\":\"success\",\"clientRoot\":\"/agent/root\",\"files0\":\"a\",\"files1\":7,"
                         "\"files3\":\"c\",\"extra\":\"no\"}");
    // "files*" takes the series from 0 up to the first gap, so files3 is dropped because files2 is
    // absent. "missing" is asked for but not in the reply, and "extra" is in the reply but not
    // asked for; neither is sent.
    SetCalls(server, {{{"devEdoz", "check"},
                       {"clientRoot", "/srv/root"},
                       {"devEdozResults", "clientRoot,files*,missing"},
                       {"confirm", "dm-Yes"}}});
    ClientEnv::Result r = Run(agent.Setting());
    EXPECT_TRUE(r.ok);
    auto yes = server.Messages("dm-Yes");
    ASSERT_EQ(yes.size(), 1u);
    EXPECT_EQ(yes[0].Get("status"), "pass");
    // The agent's value replaces the one the request came with, in this answer but not in what the
    // handler keeps.
    EXPECT_EQ(yes[0].Get("clientRoot"), "/agent/root");
    EXPECT_EQ(yes[0].Get("files0"), "a");
    EXPECT_EQ(yes[0].Get("files1"), "7");
    EXPECT_FALSE(yes[0].Has("files3"));
    EXPECT_FALSE(yes[0].Has("extra"));
    EXPECT_FALSE(yes[0].Has("missing"));
    // The handler keeps the server's client root of a successful check.
    EXPECT_EQ(r.clientRoot, "/srv/root");
}

TEST_F(DevEdozHandlerTest, BadRepliesAreShownAndFail)
{
    struct Case {
        const char *reply;
        const char *message;
    };
    // An empty message means that nothing may be shown. The number 2 is accepted as a result that
    // means failure, without a text of its own, whereas 1.0 and "ok" are rejected as invalid
    // values.
    const Case cases[] = {
        {"this is not json", "DevEdoz Error: Invalid JSON response: this is not json"},
        {"{\"status\":\"exists\"}", "DevEdoz Error: JSON response missing 'result' key: {\"status\":\"exists\"}"},
        {"{\"result\":1.0}", "DevEdoz Error: JSON response contains invalid 'result' value: {\"result\":1.0}"},
        {"{\"result\":\"ok\"}", "DevEdoz Error: JSON response contains invalid 'result' value: {\"result\":\"ok\"}"},
        {"{\"result\":2}", ""},
        {"{\"result\":false,\"error\":\"locked\"}", "DevEdoz Error: locked"},
    };
    for (const Case &c : cases) {
        ScriptAgent agent;
        agent.Reply("add", c.reply);
        // The server and ui are shared by all cases, so what the last case left is dropped before
        // counting.
        server.ClearRecords();
        ui.messages.clear();
        SetCalls(server, {{{"devEdoz", "add"}, {"confirm", "dm-Yes"}, {"decline", "dm-No"}}});
        Run(agent.Setting());
        if (*c.message) {
            ASSERT_EQ(ui.messages.size(), 1u) << c.reply;
            EXPECT_EQ(ui.messages[0], c.message);
        } else {
            EXPECT_TRUE(ui.messages.empty()) << c.reply;
        }
        // A failed request leaves "status" "fail" unanswered.
        EXPECT_TRUE(server.Messages("dm-Yes").empty()) << c.reply;
        // Not even decline is used: it serves the case without an agent, not a failed request.
        EXPECT_TRUE(server.Messages("dm-No").empty()) << c.reply;
    }
}

TEST_F(DevEdozHandlerTest, AgentEndingWithoutReplyFailsAndIsRestarted)
{
    ScriptAgent agent;
    // The agent ends on the first request with exit code 0, so the missing reply is the sole sign
    // of failure.
    agent.ExitOn("delete", 0);
    SetCalls(server, {{{"devEdoz", "delete"}, {"confirm", "dm-Del"}},
                      {{"devEdoz", "add"}, {"confirm", "dm-Add"}}});
    Run(agent.Setting());
    // Exit code 0 without an answer is no success.
    EXPECT_TRUE(server.Messages("dm-Del").empty());
    auto add = server.Messages("dm-Add");
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].Get("status"), "pass");
    // Each launch leaves one "start" among the recorded arguments, so two of them mean two
    // launches: the one that ended on delete and the one that answered add.
    auto args = agent.Args();
    EXPECT_EQ(std::count(args.begin(), args.end(), "start"), 2) << "started again for the second request";
}

TEST_F(DevEdozHandlerTest, PassThrough)
{
    ScriptAgent agent;
    agent.Reply("touch", "{\"result\":\"pass\"}");
    // Static, because the dispatch table takes a plain function, and a lambda that captures
    // nothing can still reach static variables. Cleared below in case the test is repeated in one
    // process.
    static std::vector<std::string> ran;
    ran.clear();
    static const RpcDispatch extra[] = {
        {"client-TestTouch",
         [](Rpc *rpc, Error *) {
             Client *c = static_cast<Client *>(rpc);
             // A request without a path is recorded as an empty string, since GetVar may return
             // null.
             ran.push_back(c->GetVar("path") ? c->GetVar("path")->Text() : "");
             c->Confirm("dm-Touched");
         }},
        {nullptr, nullptr}};
    SetCalls(server, {{{"devEdoz", "touch"}, {"path", "/a"}, {"passFunc", "client-TestTouch"}, {"confirm", "dm-Yes"}},
                      {{"devEdoz", "touch"}, {"path", "/b"}, {"confirm", "dm-Yes"}}});
    ClientEnv::Result r = Run(agent.Setting(), [](Client &c) { c.GetService()->AddTable(extra); });
    // The passed function ran and answered for itself.
    EXPECT_EQ(ran, (std::vector<std::string>{"/a"}));
    // The first request also named dm-Yes, yet the single dm-Yes below is the second one's: after
    // a pass to a function, the handler adds no answer of its own.
    EXPECT_EQ(server.Messages("dm-Touched").size(), 1u);
    // Without passFunc: an error, "status" "fail", and the acknowledgement.
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0], "DevEdoz Error: Cannot passthrough DevEdoz command: touch");
    auto yes = server.Messages("dm-Yes");
    ASSERT_EQ(yes.size(), 1u);
    EXPECT_EQ(yes[0].Get("status"), "fail");
    // The request's variables come back with the answer, and "/b" shows which request it belongs
    // to.
    EXPECT_EQ(yes[0].Get("path"), "/b");
    EXPECT_FALSE(r.ok);
}

TEST_F(DevEdozHandlerTest, UnknownPassFuncEndsTheCommand)
{
    ScriptAgent agent;
    for (const char *name : {"client-NoSuchThing", "flush1"}) {
        server.ClearRecords();
        ui.errors.clear();
        // The add request would be answered with dm-Yes if it ran, so an empty dm-Yes list also
        // proves that the command stopped at the first request.
        SetCalls(server, {{{"devEdoz", "delete"}, {"passFunc", name}, {"confirm", "dm-Yes"}},
                          {{"devEdoz", "add"}, {"confirm", "dm-Yes"}}});
        ClientEnv::Result r = Run(agent.Setting());
        EXPECT_FALSE(r.ok);
        std::string all;
        for (const auto &e : ui.errors)
            all += e + "\n";
        EXPECT_NE(all.find(std::string("Internal function '") + name + "' unregistered!"), std::string::npos)
            << all;
        // Nothing was handed to the agent and the next request never ran.
        EXPECT_TRUE(server.Messages("dm-Yes").empty());
    }
    // One agent serves both rounds, so this covers both names. Not even a quit was sent.
    EXPECT_TRUE(agent.Requests().empty());
}

TEST_F(DevEdozHandlerTest, MissingOperationEndsTheCommand)
{
    ScriptAgent agent;
    SetCalls(server, {{{"path", "/a"}, {"confirm", "dm-Yes"}}});
    ClientEnv::Result r = Run(agent.Setting());
    EXPECT_FALSE(r.ok);
    std::string all;
    for (const auto &e : ui.errors)
        all += e + "\n";
    // Searched for in the joined text, because other errors may be shown beside it.
    EXPECT_NE(all.find("Required parameter 'devEdoz' not set!"), std::string::npos) << all;
    EXPECT_TRUE(server.Messages("dm-Yes").empty());
    EXPECT_TRUE(agent.Requests().empty());
}

TEST_F(DevEdozHandlerTest, PipeAgent)
{
    PipePeer peer("vessix-handler");
    ASSERT_TRUE(peer.Ok());
    // The false result decides, whatever checkFile says: this request fails and goes unanswered,
    // which leaves one dm-Yes, from add.
    peer.Reply("checkFile", "{\"result\":false,\"checkFile\":\"pass\"}");
    SetCalls(server, {{{"devEdoz", "add"}, {"confirm", "dm-Yes"}}, {{"devEdoz", "checkFile"}, {"confirm", "dm-Yes"}}});
    Run(peer.Setting());
    auto yes = server.Messages("dm-Yes");
    ASSERT_EQ(yes.size(), 1u);
    EXPECT_EQ(yes[0].Get("status"), "pass");
    // The peer may take in the quit after the client has finished, so this polls, at most 200
    // times with a millisecond between, until the third request is there.
    for (int i = 0; i < 200 && peer.Requests().size() < 3; ++i)
        usleep(1000);
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Parse(requests[0])["devEdoz"], "add");
    EXPECT_EQ(Parse(requests[1])["devEdoz"], "checkFile");
    EXPECT_EQ(requests[2], "{\"devEdoz\":\"quit\"}");
}

// The reconcile edit step, run by a test function of the client.
TEST_F(DevEdozHandlerTest, ReconcileEditStep)
{
    struct Case {
        const char *reply;
        // What clientReconcileEditDevEdoz returned: 1 when it answered the server itself, 0 when
        // the caller still has to check the file.
        int handled;
        const char *status;  // of the answer, when handled
    };
    // With a true result, an unknown word such as "odd" is answered as "exists", while "exists"
    // itself, or no checkFile at all, is left to the caller. A false result or a broken reply is
    // left to the caller too.
    const Case cases[] = {
        {"{\"result\":true,\"checkFile\":\"same\"}", 1, "same"},
        {"{\"result\":true,\"checkFile\":\"missing\"}", 1, "missing"},
        {"{\"result\":true,\"checkFile\":\"virtual\"}", 1, "virtual"},
        {"{\"result\":true,\"checkFile\":\"odd\"}", 1, "exists"},
        {"{\"result\":true,\"checkFile\":\"exists\"}", 0, ""},
        {"{\"result\":true}", 0, ""},
        {"{\"result\":false,\"checkFile\":\"same\"}", 0, ""},
        {"garbage", 0, ""},
    };
    static int handled;
    static const RpcDispatch extra[] = {
        {"client-TestReconcileEdit",
         [](Rpc *rpc, Error *e) {
             handled = clientReconcileEditDevEdoz(static_cast<Client *>(rpc), StrPtr("dm-Edit"), StrPtr("text"), e);
         }},
        {nullptr, nullptr}};
    for (const Case &c : cases) {
        ScriptAgent agent;
        agent.Reply("checkFile", c.reply);
        server.ClearRecords();
        // Neither of the two return values, so a test function that did not run cannot pass for a
        // 0.
        handled = -1;
        // Sent to the test function instead of client-DevEdoz, so the step is called directly with
        // the request's variables in place.
        SetCalls(server, {{{"devEdoz", "checkFile"}, {"path", "/ws/x"}}}, "client-TestReconcileEdit");
        Run(agent.Setting(), [](Client &cl) { cl.GetService()->AddTable(extra); });
        EXPECT_EQ(handled, c.handled) << c.reply;
        auto edit = server.Messages("dm-Edit");
        if (c.handled) {
            ASSERT_EQ(edit.size(), 1u) << c.reply;
            EXPECT_EQ(edit[0].Get("status"), c.status);
            EXPECT_EQ(edit[0].Get("type"), "text");
            EXPECT_EQ(edit[0].Get("path"), "/ws/x");
        } else {
            EXPECT_TRUE(edit.empty()) << c.reply;
        }
    }

    // Without "devEdoz", or without an agent, the caller checks the file.
    server.ClearRecords();
    handled = -1;
    SetCalls(server, {{{"path", "/ws/x"}}}, "client-TestReconcileEdit");
    // A fresh agent, so the empty request list at the end speaks for the two runs below: the first
    // has an agent but no "devEdoz", the second the reverse.
    ScriptAgent agent;
    Run(agent.Setting(), [](Client &cl) { cl.GetService()->AddTable(extra); });
    EXPECT_EQ(handled, 0);
    handled = -1;
    SetCalls(server, {{{"devEdoz", "checkFile"}, {"path", "/ws/x"}}}, "client-TestReconcileEdit");
    Run("unset", [](Client &cl) { cl.GetService()->AddTable(extra); });
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(agent.Requests().empty());
}

} // namespace devedoz_handler_test
