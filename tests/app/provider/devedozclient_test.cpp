// The stdin bridge ("vessix client") and the start-up's pipe functions against
// the running pipe server, and without one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "app/provider/devedozclient.h"
#include "pipeserverfixture.h"

namespace devedozclient_test {

// Runs the bridge's DevEdozClientMain over in-memory streams, so that its replies and its return
// code can be compared as plain values. Some checks leave the server down and see what the bridge
// answers by itself; others send requests through the running server and back. Further tests call
// the start-up's RequestServiceShutdown and ConnectToServicePipe directly, and the last one runs
// the built program through the shell. A test that starts the server first opens a connection with
// Connect, which shows that the server listens.
class BridgeTest : public pipeservertest::PipeServerWorld {
protected:
    int32_t Bridge(const std::string &input, std::string &output)
    {
        // output is overwritten, not appended to, so a test can pass the same string to several
        // calls and compare each run alone.
        std::istringstream in(input);
        std::ostringstream out;
        int32_t code = DevEdozClientMain(in, out, kPipe);
        output = out.str();
        return code;
    }
};

// code is the bridge's return value: 0 after the end of input or a quit, 1 when the pipe cannot be
// reached, 2 for a line that is no usable request.
struct BridgeCase {
    const char *name;
    std::string input;
    std::string output;
    int32_t code;
};

// Without a server: what the bridge decides on its own.
TEST_F(BridgeTest, AnswersOfItsOwn)
{
    // The bridge stops at the first line it cannot accept: in "empty object" a good move follows,
    // yet one error is all that comes out. Its own answers carry numbers in "result", while the
    // server's carry true or false, so "quit first" shows that quit needs no server.
    const std::vector<BridgeCase> cases = {
        {"empty input", "", "", 0},
        {"array", "[1,2]\n", "{\"error\":\"Missing devEdoz field!\",\"result\":2}\n", 2},
        {"empty object", "{}\n{\"devEdoz\":\"move\"}\n", "{\"error\":\"Missing devEdoz field!\",\"result\":2}\n", 2},
        {"quit first", "{\"devEdoz\":\"quit\"}\n{\"devEdoz\":\"move\"}\n", "{\"result\":0}\n", 0},
        {"no server", "{\"devEdoz\":\"move\"}\n",
         "{\"error\":\"Failed to connect to Vessix named pipe!\",\"result\":1}\n", 1},
    };
    for (const BridgeCase &c : cases) {
        std::string output;
        EXPECT_EQ(Bridge(c.input, output), c.code) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
    }
    std::string output;
    EXPECT_EQ(Bridge("{\"devEdoz\":\n", output), 2);
    // The parser's wording belongs to the JSON library, so only the beginning is compared; rfind
    // from position 0 yields 0 just when the text starts with it.
    EXPECT_EQ(output.rfind("{\"error\":\"[json.exception.parse_error", 0), 0u) << output;
}

TEST_F(BridgeTest, CopiesEachReplyOnALineOfItsOwn)
{
    StartServer();
    plat::NamedPipe *probe = Connect();
    ASSERT_NE(probe, nullptr);
    plat::CloseNamedPipe(probe);

    std::string output;
    // The last request has no line feed, so the end of input must end a line too. Replies with
    // "result":false do not touch the return code, which stays 0.
    EXPECT_EQ(Bridge("{\"devEdoz\":\"move\"}\n{\"devEdoz\":\"bogus\"}\n{\"devEdoz\":\"chmod\"}", output), 0);
    EXPECT_EQ(output,
              "{\"error\":\"No path!\",\"result\":false}\n"
              "{\"error\":\"Unknown command: bogus\",\"result\":false}\n"
              "{\"error\":\"No path!\",\"result\":false}\n");

    // A reply over several messages is copied whole; quit ends the bridge.
    std::string big = "{\"devEdoz\":\"" + std::string(3000, 'z') + "\"}";
    // The request is 12 + 3000 + 2 = 3014 bytes, below the server's limit of 4096. The move after
    // quit must bring no third reply.
    EXPECT_EQ(Bridge(big + "\n{\"devEdoz\":\"quit\"}\n{\"devEdoz\":\"move\"}\n", output), 0);
    EXPECT_EQ(output, "{\"error\":\"Unknown command: " + std::string(3000, 'z') + "\",\"result\":false}\n"
                      "{\"result\":0}\n");

    // A bad line after good ones still ends it with 2.
    EXPECT_EQ(Bridge("{\"devEdoz\":\"move\"}\n[]\n", output), 2);
    EXPECT_EQ(output, "{\"error\":\"No path!\",\"result\":false}\n{\"error\":\"Missing devEdoz field!\",\"result\":2}\n");
}

TEST_F(BridgeTest, ShutdownRequestIsAnswered)
{
    // The starting text shows that the function empties reply even when it fails.
    std::string reply = "unchanged";
    EXPECT_FALSE(RequestServiceShutdown(reply, kPipe));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(ConnectToServicePipe(1000, kPipe), nullptr);
    // Without a server the name does not exist, which the error code tells apart from a pipe that
    // is merely busy.
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);

    bool asked = false;
    // Takes the place of the application's own stop, so the request can be seen to arrive without
    // ending the test process.
    NamedPipeServer::SetShutdownHandler([&asked] { asked = true; });
    StartServer();
    plat::NamedPipe *probe = Connect();
    ASSERT_NE(probe, nullptr);
    plat::CloseNamedPipe(probe);
    ASSERT_TRUE(RequestServiceShutdown(reply, kPipe));
    EXPECT_EQ(reply, "{\"result\":true}\n");
    EXPECT_TRUE(asked);
}

TEST_F(BridgeTest, ConnectWaitsForABusyPipeUntilItsDeadline)
{
    StartServer();
    std::vector<plat::NamedPipe *> clients;
    for (int i = 0; i < NamedPipeServer::kInstances; ++i) {
        plat::NamedPipe *c = i == 0 ? Connect() : plat::OpenNamedPipe(kPipe);
        ASSERT_NE(c, nullptr);
        clients.push_back(c);
    }
    // Each instance is held by a client above, so the wait can only run out, and the last error
    // must still say busy.
    EXPECT_EQ(ConnectToServicePipe(300, kPipe), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    // An instance that comes free within the deadline is taken.
    std::thread release([&clients] {
        usleep(100000);
        plat::CloseNamedPipe(clients.back());
    });
    plat::NamedPipe *late = ConnectToServicePipe(3000, kPipe);
    release.join();
    // Done after the join, because the thread reads clients.back(); the entry must go, or the loop
    // below would close that client a second time.
    clients.pop_back();
    EXPECT_NE(late, nullptr);
    plat::CloseNamedPipe(late);
    for (plat::NamedPipe *c : clients)
        plat::CloseNamedPipe(c);
}

// "vessix client" itself, with its standard input and output as a user or
// another program would give them.
TEST_F(BridgeTest, TheProgramsClientMode)
{
    // The program is given no pipe name, so the server has to listen on the default one.
    StartServer(NamedPipeServer::kPipeName);
    plat::NamedPipe *probe = Connect();
    ASSERT_NE(probe, nullptr);
    plat::CloseNamedPipe(probe);
    const std::string input = base_ + "/requests", output = base_ + "/replies";
    {
        std::ofstream in(input);
        in << "{\"devEdoz\":\"move\"}\n{\"devEdoz\":\"nope\"}\n[]\n{\"devEdoz\":\"delete\"}\n";
    }
    // The word "extra" must be ignored, and 2>&1 puts anything written to standard error into the
    // compared text.
    const std::string command = std::string("'") + VX_VESSIX_PROGRAM + "' client extra < '" + input + "' > '" +
                                output + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // std::system returns a wait status, from which the exit code has to be taken. The [] line
    // ended the run, so the delete after it has no reply.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream out(output);
    std::stringstream text;
    text << out.rdbuf();
    EXPECT_EQ(text.str(), "{\"error\":\"No path!\",\"result\":false}\n"
                          "{\"error\":\"Unknown command: nope\",\"result\":false}\n"
                          "{\"error\":\"Missing devEdoz field!\",\"result\":2}\n");
}

}  // namespace devedozclient_test
