/*
 * Runs the standard-input/output endpoint and transport against real child processes and bare
 * descriptors. Some tests connect an endpoint to a spawned command and exchange bytes through its
 * NetTransport, while RunServer goes one layer up and holds a whole Rpc session with the test
 * server binary. Messages from that server arrive in ClientMessage, which reaches the running
 * fixture through the pointer shown. SetUp sets that pointer and TearDown clears it, so
 * dispatching is valid only in between. Where a test waits for a child's exit status, it closes
 * the connection first, because the child runs until its input ends.
 */
#include "net/netstdioendpoint.h"
#include "net/netstdiotransport.h"

#include "lib/rpc/rpc.h"
#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/sys/childprocess.h"
#include "net/keepalive.h"
#include "net/netportparser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace netstdio_test {

std::string Format(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.ULength());
}

// Checks with EXPECT, since ASSERT needs a function that returns void; a failed construction is
// recorded and the endpoint is returned all the same.
std::unique_ptr<NetStdioEndPoint> Endpoint(const std::string &address)
{
    Error e;
    auto endpoint = std::make_unique<NetStdioEndPoint>(false, &e);
    EXPECT_FALSE(e.Test());
    endpoint->SetPortParser(NetPortParser(StrPtr(address.c_str())));
    return endpoint;
}

// A keep-alive with one fixed answer: 0 tells the transport to stop waiting, nonzero to go on. The
// asked counter shows how often it was consulted.
class Stop : public KeepAlive {
public:
    explicit Stop(int alive, int interval = 10) : alive(alive), interval(interval) {}
    int IsAlive() override
    {
        ++asked;
        return alive;
    }
    int PollInterval() override { return interval; }
    int alive;
    int interval;
    int asked = 0;
};

// What the client shows of the server's client-Message calls.
std::vector<std::string> *shown;

// Rebuilds the Error from the variables the server sent and keeps only its formatted text. It
// appends through shown, which must not be null.
void ClientMessage(Rpc *rpc, Error *)
{
    Error e;
    e.UnmarshalFromDict(rpc);
    StrBuf text;
    e.Fmt(&text);
    shown->push_back(text.Text());
}

// The row of null pointers ends the table, as AddTable is given no length.
const RpcDispatch clientTable[] = {
    { "client-Message", ClientMessage },
    { nullptr, nullptr },
};

class NetStdioTest : public ::testing::Test {
protected:
    void SetUp() override { shown = &messages; }
    void TearDown() override { shown = nullptr; }

    // Runs commands against the test server started through rsh:.
    int RunServer(const std::string &extraArgs, const std::vector<const char *> &commands)
    {
        RpcService service;
        service.AddTable(clientTable);
        Error e;
        std::string address = std::string("rsh:") + VX_TESTSERVER_BIN + " --stdio" + extraArgs;
        service.SetEndpoint(address.c_str(), &e);
        EXPECT_FALSE(e.Test()) << Format(e);
        int code = -1;
        {
            Rpc rpc(&service);
            rpc.Connect(&e);
            EXPECT_FALSE(e.Test()) << Format(e);
            for (const char *command : commands) {
                rpc.SetVar("user", "bob");
                // The command discover is invoked as user-discover.
                rpc.Invoke((std::string("user-") + command).c_str());
                rpc.Dispatch();
                EXPECT_FALSE(rpc.GetRecvError()->Test()) << Format(*rpc.GetRecvError());
            }
            // A child on a pipe has no network address to report.
            EXPECT_EQ(std::string(rpc.GetPeerAddress(0)->Text()), "unknown");
            rpc.InvokeRelease2();
            rpc.Disconnect();
            // The cast holds because the address begins with rsh:, which yields this endpoint
            // type. Waiting comes after the disconnect; with the session still open it could
            // block.
            auto *stdio = static_cast<NetStdioEndPoint *>(service.GetEndpoint());
            code = stdio->GetChild()->Wait();
        }
        return code;
    }

    std::vector<std::string> messages;
};

TEST_F(NetStdioTest, RshRunsTheTestServerOverItsStandardInputAndOutput)
{
    EXPECT_EQ(RunServer("", { "discover", "help" }), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Vessix test server. Commands: discover, help.");
}

TEST_F(NetStdioTest, TheServerChildReadsItsFixture)
{
    char dir[] = "/tmp/vx-stdio-XXXXXX";
    // mkdtemp replaces the X characters in dir itself, so the fixture path can be built only
    // afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fixture = std::string(dir) + "/fixture.txt";
    {
        std::ofstream f(fixture);
        // The help line replaces the built-in text and the last line makes discover an unknown
        // command, so both expected messages depend on the file having been read.
        f << "# test fixture\nserver2 53\nhelp \"From the fixture file.\"\nunknown discover\n";
    }
    EXPECT_EQ(RunServer(" --fixture " + fixture, { "help", "discover" }), 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "From the fixture file.");
    EXPECT_EQ(messages[1], "Unknown command.  Try 'zq help' for info.");
    std::remove(fixture.c_str());
    rmdir(dir);
}

TEST_F(NetStdioTest, BytesGoThroughAChildAndBack)
{
    auto endpoint = Endpoint("rsh:cat");
    Error e;
    std::unique_ptr<NetTransport> t(endpoint->Connect(&e));
    ASSERT_NE(t, nullptr) << Format(e);
    EXPECT_FALSE(t->IsAccepted());
    EXPECT_EQ(t->GetSendBuffering(), 2048);
    EXPECT_EQ(t->GetRecvBuffering(), 2048);
    EXPECT_EQ(t->GetFd(), -1);
    t->Send("", 0, &e);   // nothing written, no error
    t->Send("hello", 5, &e);
    char buf[16];
    int got = 0;
    // A pipe may hand over fewer bytes than were sent, so the loop collects until all 5 are in,
    // offering only the rest of the buffer each time.
    while (got < 5 && !e.Test()) {
        int n = t->Receive(buf + got, static_cast<int>(sizeof buf) - got, &e);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "hello");
    EXPECT_TRUE(t->IsAlive());
    EXPECT_FALSE(e.Test());
    t->Close();
    // cat sees the end of its input and exits.
    EXPECT_EQ(endpoint->GetChild()->Wait(), 0);
}

TEST_F(NetStdioTest, ChildThatExitsAtOnceIsTheEndOfInput)
{
    for (bool withKeepAlive : { false, true }) {
        SCOPED_TRACE(withKeepAlive);
        auto endpoint = Endpoint("rsh:true");
        Error e;
        std::unique_ptr<NetTransport> t(endpoint->Connect(&e));
        ASSERT_NE(t, nullptr) << Format(e);
        Stop alive(1);
        if (withKeepAlive)
            t->SetKeepAlive(&alive);
        char buf[8];
        EXPECT_EQ(t->Receive(buf, sizeof buf, &e), 0);
        EXPECT_FALSE(e.Test()) << Format(e);
    }
}

TEST_F(NetStdioTest, KeepAliveThatSaysStopEndsTheWait)
{
    auto endpoint = Endpoint("rsh:cat");
    Error e;
    std::unique_ptr<NetTransport> t(endpoint->Connect(&e));
    ASSERT_NE(t, nullptr);
    Stop stop(0);
    t->SetKeepAlive(&stop);
    char buf[8];
    // cat has nothing to echo, so only the keep-alive can end this call. The result is 0, as at
    // end of input, and the Break error tells the two apart.
    EXPECT_EQ(t->Receive(buf, sizeof buf, &e), 0);
    EXPECT_TRUE(e.CheckId(MsgRpc::Break));
    EXPECT_EQ(stop.asked, 1);
}

TEST_F(NetStdioTest, JshConnectRunsTheCommandJsh)
{
    // Relies on the machine having no command called jsh: the start has to fail, and the error has
    // to name it.
    Error e;
    std::unique_ptr<NetEndPoint> endpoint(NetEndPoint::Create(StrPtr("jsh"), &e));
    ASSERT_FALSE(e.Test());
    std::unique_ptr<NetTransport> t(endpoint->Connect(&e));
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(Format(e).find("jsh"), std::string::npos) << Format(e);
}

TEST_F(NetStdioTest, IsAliveOnlyOverAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    NetStdioTransport pipeEnd(fds[0], fds[1], false);
    EXPECT_TRUE(pipeEnd.IsAlive());

    char name[] = "/tmp/vx-stdio-file-XXXXXX";
    int file = mkstemp(name);
    ASSERT_GE(file, 0);
    // The open descriptor keeps the file usable after its name is gone, so nothing is left to
    // clean up.
    unlink(name);
    NetStdioTransport fileEnd(file, file, true);
    EXPECT_FALSE(fileEnd.IsAlive());
    EXPECT_TRUE(fileEnd.IsAccepted());

    // A pipe whose writer has gone, with nothing left, has ended.
    int ended[2];
    ASSERT_EQ(pipe(ended), 0);
    close(ended[1]);
    NetStdioTransport endedEnd(ended[0], -1, false);
    EXPECT_FALSE(endedEnd.IsAlive());
    Error e;
    char c;
    EXPECT_EQ(endedEnd.Receive(&c, 1, &e), 0);
    EXPECT_FALSE(e.Test());

    pipeEnd.Close();
    EXPECT_FALSE(pipeEnd.IsAlive());
    EXPECT_EQ(pipeEnd.GetReadFd(), -1);
    EXPECT_EQ(pipeEnd.GetWriteFd(), -1);
}

TEST_F(NetStdioTest, WriteToAGoneReaderFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process;
    // the checks below are reached only if that default is not in force.
    close(fds[0]);
    NetStdioTransport t(-1, fds[1], false);
    Error e;
    t.Send("data", 4, &e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::TcpSend));
    EXPECT_TRUE(e.CheckId(MsgOs::Sys));
    EXPECT_NE(Format(e).find("write: socket stdio: "), std::string::npos) << Format(e);
}

} // namespace netstdio_test
