// The pipe protocol's encoder and reader against the real pipe server: the
// requests it writes are understood, and the replies the server writes read
// back to the answer and the reason the server meant.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "app/provider/namedpipeserver.h"
#include "lib/client/devedozprotocol.h"
#include "pipeserverfixture.h"

namespace pipeprotocol_test {

using Protocol = DevEdozProtocol;

class PipeProtocolTest : public pipeservertest::PipeServerWorld {
protected:
    // The server's reply to a request, read by the protocol.
    Protocol::Reply Exchange(plat::NamedPipe *client, const std::string &request)
    {
        const std::string text = pipeservertest::Ask(client, request);
        Protocol::Reply reply;
        std::string why;
        EXPECT_TRUE(Protocol::ParseReply(text, reply, why)) << request << " -> " << text << ": " << why;
        return reply;
    }
};

TEST_F(PipeProtocolTest, TheServerUnderstandsTheRequestsAndItsRepliesReadBack)
{
    // The server serves the program's own pipe name in the test's folder.
    StartServer(Protocol::kPipeName);
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    {
        std::ofstream plain(base_ + "/ws/plain.txt");
        plain << "plain";
    }
    ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0755), 0);

    Protocol::Reply reply = Exchange(client, Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, "X:\\ws\\a"}}));
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(reply.error, Protocol::kNoWorkspace) << "a free before any workspace is known";

    reply = Exchange(client, Protocol::EncodeRequest(Protocol::kCheck, {{Protocol::kClientRoot, "X:\\ws"},
                                                                       {Protocol::kClient, "ws1"},
                                                                       {Protocol::kServer, "59"}}));
    EXPECT_TRUE(reply.result) << reply.error;
    EXPECT_EQ(reply.Member("devEdozVersion"), "1");
    EXPECT_EQ(reply.Member("agentProgram"), GetAgentProgram()) << "its solidi are escaped on the wire";

    // An ordinary file of the workspace is no placeholder to free.
    reply = Exchange(client, Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, "X:\\ws\\plain.txt"}}));
    EXPECT_TRUE(reply.result) << reply.error;
    Protocol::FreeAnswer answer = Protocol::FreeAnswer::Freed;
    EXPECT_TRUE(Protocol::FreeAnswerOf(reply.Member(Protocol::kFree), answer)) << reply.Member(Protocol::kFree);
    EXPECT_EQ(answer, Protocol::FreeAnswer::NotPlaceholder);

    // A path the server refuses: the reason reads back whole, solidi and all.
    reply = Exchange(client,
                     Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, "X:/ws/../outside/plain.txt"}}));
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(reply.error, "Cannot free: 'X:/ws/../outside/plain.txt' is not inside the workspace root 'x:\\ws'");
    EXPECT_FALSE(reply.Has(Protocol::kFree));

    reply = Exchange(client, Protocol::EncodeRequest(Protocol::kMove, {{Protocol::kPath, "X:\\ws\\plain.txt"},
                                                                      {Protocol::kPath2, "X:\\ws\\moved.txt"}}));
    EXPECT_TRUE(reply.result) << reply.error;
    EXPECT_EQ(reply.Member(Protocol::kMove), Protocol::kPass);

    reply = Exchange(client, Protocol::EncodeRequest("Free\xff", {{Protocol::kPath, "X:\\ws\\plain.txt"}}));
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(reply.error, "Unknown command: Free\xef\xbf\xbd");

    reply = Exchange(client, Protocol::EncodeRequest(Protocol::kQuit));
    EXPECT_TRUE(reply.result);
    plat::CloseNamedPipe(client);
}

}  // namespace pipeprotocol_test
