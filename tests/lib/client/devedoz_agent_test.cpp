/*
 * Tests DevEdozAgent against two kinds of peer: a program started from a command line and a server
 * behind a named pipe. A test scripts the peer's replies, starts the agent with the peer's
 * setting, sends JSON requests and reads one line for each, then closes the agent and compares the
 * requests the peer saw. Close itself adds the quit request if the agent still runs. Other tests
 * cover how the command line is split and how a peer that is missing or ends early is reported.
 */
#include "lib/client/devedozagent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "devedoz_peers.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "lib/sys/childprocess.h"
#include "lib/support/vararray.h"

namespace devedoz_agent_test {

using devedoztest::PipePeer;
using devedoztest::ScriptAgent;
using devedoztest::TempDir;

std::string Formatted(const Error &e)
{
    // Copies by length, so the message is taken whole.
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

class DevEdozAgentTest : public ::testing::Test {
protected:
    // Gives each test a pipe directory inside its own temporary one, so pipes of different tests
    // do not meet.
    void SetUp() override { setenv("VESSIX_PIPE_DIR", (pipes.path + "/p").c_str(), 1); }
    void TearDown() override { unsetenv("VESSIX_PIPE_DIR"); }

    TempDir pipes;
};

TEST_F(DevEdozAgentTest, CommandAgentAnswersLinesAndQuits)
{
    ScriptAgent script;
    // The reply ends in a carriage return before its line end, so that the test sees both removed
    // from the line.
    script.Reply("check", "{\"result\":true,\"clientRoot\":\"/ws\"}\r");
    DevEdozAgent agent;
    StrBufDict vars;
    Error e;
    std::string setting = script.Setting();
    agent.Start(StrPtr(setting.c_str()), &vars, &e);
    ASSERT_FALSE(e.Test()) << Formatted(e);
    EXPECT_EQ(agent.IsAlive(), 1);

    agent.Send(StrPtr("{\"devEdoz\":\"check\"}"), &e);
    StrBuf line;
    ASSERT_TRUE(agent.ReceiveLine(line, &e));
    EXPECT_STREQ(line.Text(), "{\"result\":true,\"clientRoot\":\"/ws\"}");  // "\r\n" removed
    // No reply was set for "add", so the script gives its default, a plain true result.
    agent.Send(StrPtr("{\"devEdoz\":\"add\"}"), &e);
    ASSERT_TRUE(agent.ReceiveLine(line, &e));
    EXPECT_STREQ(line.Text(), "{\"result\":true}");

    EXPECT_EQ(agent.Close(&e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(agent.IsStarted(), 0);
    // The test never sends quit; the third request comes from Close.
    EXPECT_EQ(script.Requests(),
              (std::vector<std::string>{"{\"devEdoz\":\"check\"}", "{\"devEdoz\":\"add\"}", "{\"devEdoz\":\"quit\"}"}));
}

TEST_F(DevEdozAgentTest, SubstitutedValuesStaySingleArguments)
{
    StrBufDict vars;
    // The value holds a quote, spaces and semicolons. If it were put in before the command is
    // split into words, it would break into several arguments.
    vars.SetVar("clientRoot", "/ws one\" ; touch PWNED ; echo \"");
    vars.SetVar("ZQCLIENT", "ws1");
    vars.SetVar("empty", "");

    struct Case {
        const char *command;
        std::vector<std::string> words;
    };
    // The third row shows the special forms: %% becomes a single percent sign, an unknown name
    // stays as written, and a variable with an empty value still yields an empty argument. The
    // last row shows that backslashes in quotes are kept.
    const Case cases[] = {
        {"agent %clientRoot%", {"agent", "/ws one\" ; touch PWNED ; echo \""}},
        {"agent --root=%clientRoot% -c %ZQCLIENT%", {"agent", "--root=/ws one\" ; touch PWNED ; echo \"", "-c", "ws1"}},
        {"agent \"%ZQCLIENT% x\" 100%% %unknown% %empty%", {"agent", "ws1 x", "100%", "%unknown%", ""}},
        {"\"C:\\Program Files\\agent.exe\" %ZQCLIENT%", {"C:\\Program Files\\agent.exe", "ws1"}},
    };
    for (const Case &c : cases) {
        ArgumentList args;
        DevEdozAgent::BuildArguments(StrPtr(c.command), &vars, args);
        std::vector<std::string> words;
        for (int i = 0; i < args.Count(); ++i)
            words.push_back(args.Args().Get(i)->Text());
        EXPECT_EQ(words, c.words) << c.command;
    }

    // The real program receives the value as one argument and runs nothing else.
    ScriptAgent script;
    DevEdozAgent agent;
    Error e;
    // The $(...) stands in the setting itself. It is split at its space into two plain arguments,
    // since no shell reads it.
    std::string setting = script.Setting("%clientRoot% $(touch PWNED2)");
    agent.Start(StrPtr(setting.c_str()), &vars, &e);
    ASSERT_FALSE(e.Test()) << Formatted(e);
    agent.Send(StrPtr("{\"devEdoz\":\"add\"}"), &e);
    StrBuf line;
    ASSERT_TRUE(agent.ReceiveLine(line, &e));
    agent.Close(&e);
    EXPECT_EQ(script.Args(), (std::vector<std::string>{"start", script.Dir(), "/ws one\" ; touch PWNED ; echo \"",
                                                       "$(touch", "PWNED2)"}));
    // A shell would have created the files in its working directory, so both the test's directory
    // and the script's are looked at.
    EXPECT_NE(access("PWNED", F_OK), 0);
    EXPECT_NE(access("PWNED2", F_OK), 0);
    EXPECT_NE(access((script.Dir() + "/PWNED").c_str(), F_OK), 0);
}

TEST_F(DevEdozAgentTest, AgentThatCannotStart)
{
    DevEdozAgent agent;
    StrBufDict vars;
    Error e;
    agent.Start(StrPtr("/nonexistent/devedoz-agent --x"), &vars, &e);
    ASSERT_TRUE(e.Test());
    std::string text = Formatted(e);
    EXPECT_NE(text.find("DevEdoz Error: Failed to start DevEdoz agent."), std::string::npos) << text;
    EXPECT_NE(text.find("/nonexistent/devedoz-agent"), std::string::npos) << text;
    // A failed start still counts as started, although nothing is alive; the two calls answer
    // different questions.
    EXPECT_EQ(agent.IsStarted(), 1);
    EXPECT_EQ(agent.IsAlive(), 0);

    // The next start closes the failed one (nothing to send) and tries again.
    ScriptAgent script;
    Error e2;
    std::string setting = script.Setting();
    agent.Start(StrPtr(setting.c_str()), &vars, &e2);
    EXPECT_FALSE(e2.Test()) << Formatted(e2);
    EXPECT_EQ(agent.IsAlive(), 1);
    EXPECT_EQ(agent.Close(&e2), 0);
}

TEST_F(DevEdozAgentTest, AgentThatEndsWithoutAnswer)
{
    ScriptAgent script;
    // The program ends with exit code 3 on "delete" and gives no reply.
    script.ExitOn("delete", 3);
    DevEdozAgent agent;
    StrBufDict vars;
    Error e;
    std::string setting = script.Setting();
    agent.Start(StrPtr(setting.c_str()), &vars, &e);
    agent.Send(StrPtr("{\"devEdoz\":\"delete\"}"), &e);
    StrBuf line;
    // The end of the agent's output gives false with no error set, so a caller has to check the
    // result and not just the error.
    EXPECT_FALSE(agent.ReceiveLine(line, &e));
    EXPECT_FALSE(e.Test()) << Formatted(e);
    // Close hands back the program's exit code.
    EXPECT_EQ(agent.Close(&e), 3);
    // Ended, it was not sent the close message.
    EXPECT_EQ(script.Requests(), (std::vector<std::string>{"{\"devEdoz\":\"delete\"}"}));
}

TEST_F(DevEdozAgentTest, PipeAgentAnswersLinesAndQuits)
{
    PipePeer peer("agent1");
    ASSERT_TRUE(peer.Ok());
    peer.Reply("check", "{\"result\":\"pass\"}");
    DevEdozAgent agent;
    StrBufDict vars;
    Error e;
    std::string setting = peer.Setting();
    agent.Start(StrPtr(setting.c_str()), &vars, &e);
    ASSERT_FALSE(e.Test()) << Formatted(e);
    EXPECT_TRUE(agent.IsPipe());
    EXPECT_EQ(agent.IsAlive(), 1);

    StrBuf line;
    agent.Send(StrPtr("{\"devEdoz\":\"check\"}"), &e);
    ASSERT_TRUE(agent.ReceiveLine(line, &e));
    EXPECT_STREQ(line.Text(), "{\"result\":\"pass\"}");
    agent.ClearReadAhead();  // drops the server's NUL
    agent.Send(StrPtr("{\"devEdoz\":\"add\"}"), &e);
    ASSERT_TRUE(agent.ReceiveLine(line, &e));
    agent.ClearReadAhead();
    EXPECT_STREQ(line.Text(), "{\"result\":true}");
    EXPECT_EQ(agent.IsAlive(), 1);

    EXPECT_EQ(agent.Close(&e), 0);
    // Close can return before the peer has noted the quit request, so the test polls for the third
    // one, up to 200 times 1 ms.
    for (int i = 0; i < 200 && peer.Requests().size() < 3; ++i)
        usleep(1000);
    EXPECT_EQ(peer.Requests(),
              (std::vector<std::string>{"{\"devEdoz\":\"check\"}", "{\"devEdoz\":\"add\"}", "{\"devEdoz\":\"quit\"}"}));
}

TEST_F(DevEdozAgentTest, PipeReplyTerminatorArrivingLate)
{
    PipePeer peer("agent3");
    ASSERT_TRUE(peer.Ok());
    // The peer sends the NUL behind each reply late, after ClearReadAhead may already have run.
    peer.LateNul();
    DevEdozAgent agent;
    StrBufDict vars;
    Error e;
    std::string setting = peer.Setting();
    agent.Start(StrPtr(setting.c_str()), &vars, &e);
    ASSERT_FALSE(e.Test()) << Formatted(e);
    // Several rounds are needed: a late NUL from one round would show up at the start of the next
    // reply and break the comparison.
    for (int i = 0; i < 5; ++i) {
        agent.Send(StrPtr("{\"devEdoz\":\"add\"}"), &e);
        StrBuf line;
        ASSERT_TRUE(agent.ReceiveLine(line, &e));
        agent.ClearReadAhead();
        EXPECT_STREQ(line.Text(), "{\"result\":true}") << i;
        usleep(2000);  // lets the NUL arrive after the line was taken
    }
    agent.Close(&e);
}

TEST_F(DevEdozAgentTest, PipeAgentGoneOrMissing)
{
    DevEdozAgent agent;
    StrBufDict vars;
    Error e;
    agent.Start(StrPtr("pipe:\\\\.\\pipe\\nobody"), &vars, &e);
    ASSERT_TRUE(e.Test());
    std::string text = Formatted(e);
    EXPECT_NE(text.find("DevEdoz Error: Failed to start DevEdoz agent."), std::string::npos) << text;
    EXPECT_EQ(agent.IsAlive(), 0);
    // After the failed start the agent does not count as a pipe, even though the setting named
    // one.
    EXPECT_FALSE(agent.IsPipe());

    PipePeer peer("agent2");
    ASSERT_TRUE(peer.Ok());
    peer.DropOn("delete");
    Error e2;
    std::string setting = peer.Setting();
    // The same agent object is used again after the failure, with a new Error so the first one
    // does not hide the result.
    agent.Start(StrPtr(setting.c_str()), &vars, &e2);
    ASSERT_FALSE(e2.Test()) << Formatted(e2);
    agent.Send(StrPtr("{\"devEdoz\":\"delete\"}"), &e2);
    StrBuf line;
    EXPECT_FALSE(agent.ReceiveLine(line, &e2));
    EXPECT_FALSE(e2.Test()) << Formatted(e2);
    EXPECT_EQ(agent.IsAlive(), 0);
    // A dropped pipe has no exit code to report, so Close gives 0, unlike the program that ended
    // with 3.
    EXPECT_EQ(agent.Close(&e2), 0);
}

} // namespace devedoz_agent_test
