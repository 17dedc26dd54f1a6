// Rpc and RpcService against the test server over loopback TCP.
#include "lib/rpc/rpc.h"
#include "lib/rpc/rpcservice.h"

#include "lib/support/msgs/msgrpc.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "net/keepalive.h"
#include "server/testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace rpcserver_test {

using vxtest::TestServer;

std::string Format(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.ULength());
}

// The client end: an Rpc whose handlers keep what the server sent.
class ClientRpc : public Rpc {
public:
    explicit ClientRpc(RpcService *service) : Rpc(service) {}

    // The message is kept as plain values, because the Error it came from ends with the handler.
    struct Shown {
        std::string text;
        int severity;
        int uniqueCode;
    };
    std::vector<Shown> messages;
    std::vector<std::string> handlerErrors;
    std::vector<std::string> calls;
    // Replies and bytes are counted apart, so a reply that arrives without its data shows up as a
    // difference in the bytes.
    int bulkReplies = 0;
    long long bulkBytes = 0;
};

// The cast holds because Connect creates a ClientRpc for each service that gets clientTable. Using
// that table with a plain Rpc would make these handlers write to members that do not exist.
ClientRpc *Client(Rpc *rpc)
{
    return static_cast<ClientRpc *>(rpc);
}

// Rebuilds the error from the variables of the message being dispatched. An error without an id is
// stored with the code -1 instead of following a null pointer.
void ClientMessage(Rpc *rpc, Error *)
{
    Error e;
    e.UnmarshalFromDict(rpc);
    e.Snap();
    ErrorId *first = e.GetId(0);
    Client(rpc)->messages.push_back({ Format(e), e.GetSeverity(), first ? first->UniqueCode() : -1 });
}

void ClientErrorHandler(Rpc *rpc, Error *e)
{
    Client(rpc)->handlerErrors.push_back(Format(*e));
}

void BulkReply(Rpc *rpc, Error *)
{
    ++Client(rpc)->bulkReplies;
    StrPtr *data = rpc->GetVar("data");
    Client(rpc)->bulkBytes += data ? data->Length() : 0;
}

// Fails on purpose. The error set here goes to the "errorHandler" entry with the operation's name
// in front, and dispatching goes on although the severity is fatal.
void Fails(Rpc *rpc, Error *e)
{
    static const ErrorId bad = { ErrorId::MakeCode(E_FATAL, EV_CLIENT, 8, 2, 0), "Fatal client error; disconnecting!" };
    e->Set(bad);
}

// The "errorHandler" entry receives both calls to unregistered functions and errors that handlers
// set. The null pair ends the table, so new entries go above it.
const RpcDispatch clientTable[] = {
    { "client-Message", ClientMessage },
    { "client-BulkReply", BulkReply },
    { "client-Fails", Fails },
    { "errorHandler", ClientErrorHandler },
    { nullptr, nullptr },
};

// Says stop once its time is up.
class Deadline : public KeepAlive {
public:
    // The time starts at construction, so the tests create the deadline after Connect and the time
    // spent connecting does not count. The steady clock keeps it free of changes to the system
    // time.
    explicit Deadline(int ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    int IsAlive() override { return std::chrono::steady_clock::now() < end; }
    int PollInterval() override { return 10; }

private:
    std::chrono::steady_clock::time_point end;
};

class RpcServerTest : public ::testing::Test {
protected:
    // Tunables are shared by the whole process. Resetting them before and after keeps a value set
    // in one test, such as net.maxclosewait, from reaching another.
    void SetUp() override { Tunables::ResetAll(); }
    void TearDown() override { Tunables::ResetAll(); }

    void StartServer()
    {
        std::string error;
        // Port 0 lets the system pick a free port, which Port and Address then report. A failed
        // ASSERT leaves only this function, so the calling test still runs on.
        ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", &error)) << error;
        ASSERT_GT(server.Port(), 0);
    }

    // A connected client with the client table.
    std::unique_ptr<ClientRpc> Connect()
    {
        // Replacing the member destroys the service of an earlier connection. A client still using
        // that service must be gone first, or the service must have been moved elsewhere.
        service = std::make_unique<RpcService>();
        service->AddTable(clientTable);
        service->SetProtocol("client", "100");
        Error e;
        service->SetEndpoint(server.Address().c_str(), &e);
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_FALSE(e.Test()) << Format(e);
        auto rpc = std::make_unique<ClientRpc>(service.get());
        rpc->Connect(&e);
        EXPECT_FALSE(e.Test()) << Format(e);
        return rpc;
    }

    // Sends one command and stays in Dispatch until the server releases it or the connection
    // fails. Nothing is returned: a test looks at the collected messages or at GetRecvError
    // afterwards.
    static void Run(Rpc &rpc, const char *command, std::vector<std::string> args = {})
    {
        // The variables must be set before Invoke, which sends them along with the function name.
        rpc.SetVar("user", "alice");
        rpc.SetVar("client", "ws1");
        rpc.SetVar("prog", "vessix-test");
        rpc.SetVar("version", "1.0");
        for (const std::string &a : args)
            rpc.SetVar("", a.c_str());
        rpc.Invoke((std::string("user-") + command).c_str());
        rpc.Dispatch();
    }

    // Sends the final release before closing, so that the server can record an orderly end in
    // released2.
    static void Final(Rpc &rpc)
    {
        rpc.InvokeRelease2();
        rpc.Disconnect();
    }

    TestServer server;
    // Being a fixture member, the service outlives the client, which is a local of the test body
    // and holds a pointer to it.
    std::unique_ptr<RpcService> service;
};

TEST_F(RpcServerTest, HelpAndDiscoverSpeakTheProtocolBothWays)
{
    server.Fixture().serverLevel = 56;
    server.Fixture().protocol = { { "unicode", "" }, { "security", "2" } };
    server.Fixture().helpText = "Help from the fixture.";
    StartServer();
    auto rpc = Connect();

    Run(*rpc, "discover");
    // The level comes from the server's protocol message, so it is read after the first command
    // has been answered.
    EXPECT_EQ(rpc->GetProtocolLevel(), 56);
    EXPECT_TRUE(rpc->messages.empty());
    Run(*rpc, "help", { "commands" });
    ASSERT_EQ(rpc->messages.size(), 1u);
    EXPECT_EQ(rpc->messages[0].text, "Help from the fixture.");
    EXPECT_EQ(rpc->messages[0].severity, E_INFO);
    EXPECT_FALSE(rpc->GetRecvError()->Test());
    Final(*rpc);
    // The server's records are read once it is idle, so the end of the connection and its release2
    // are already in them.
    ASSERT_TRUE(server.WaitIdle(5000));

    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].released2);
    EXPECT_EQ(connections[0].endError, "");
    // The recorded variables are wrapped in a message to be able to look them up by name.
    vxtest::ReceivedMessage clientProtocol;
    clientProtocol.vars = connections[0].clientProtocol;
    EXPECT_EQ(clientProtocol.Get("client"), "100");
    EXPECT_TRUE(clientProtocol.Has("sndbuf"));
    EXPECT_EQ(clientProtocol.Get("func"), "protocol");

    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].command, "discover");
    EXPECT_EQ(commands[1].command, "help");
    EXPECT_EQ(commands[1].user, "alice");
    EXPECT_EQ(commands[1].client, "ws1");
    EXPECT_EQ(commands[1].prog, "vessix-test");
    EXPECT_EQ(commands[1].version, "1.0");
    EXPECT_EQ(commands[1].args, (std::vector<std::string>{ "commands" }));
    EXPECT_TRUE(commands[1].answered);
    EXPECT_GT(commands[1].bytesSent, 0);

    std::vector<std::string> functions;
    for (const auto &m : server.Messages())
        functions.push_back(m.function);
    // The client's protocol message goes out once, ahead of the first command, and not again for
    // the second.
    EXPECT_EQ(functions, (std::vector<std::string>{ "protocol", "user-discover", "user-help", "release2" }));
}

TEST_F(RpcServerTest, UnknownCommandsAndChosenErrorsArriveInDictionaryForm)
{
    // This makes the server refuse a command it would otherwise answer, while "frobnicate" is
    // unknown without any help. Both must give the same error.
    server.Fixture().unknownCommands.insert("discover");
    StartServer();
    auto rpc = Connect();
    Run(*rpc, "discover");
    Run(*rpc, "frobnicate");

    vxtest::FaultKnobs knobs;
    knobs.errorOnCommand = "help";
    knobs.errorReply.severity = E_FATAL;
    knobs.errorReply.generic = EV_PROTECT;
    knobs.errorReply.subsystem = 7;
    knobs.errorReply.code = 312;
    // A quoted word between percent signs is literal text, and %user% takes the argument, so the
    // client shows "please login again as alice."
    knobs.errorReply.fmt = "Your session has expired, please %'login'% again as %user%.";
    knobs.errorReply.args = { "alice" };
    // The knobs change while the connection is open and act on the next command.
    server.SetKnobs(knobs);
    Run(*rpc, "help");
    Final(*rpc);

    ASSERT_EQ(rpc->messages.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rpc->messages[i].text, "Unknown command.  Try 'zq help' for info.");
        EXPECT_EQ(rpc->messages[i].severity, E_FAILED);
        EXPECT_EQ(rpc->messages[i].uniqueCode, TestServer::UnknownCommand().UniqueCode());
    }
    EXPECT_EQ(rpc->messages[2].text, "Your session has expired, please login again as alice.");
    EXPECT_EQ(rpc->messages[2].severity, E_FATAL);
    // The subsystem sits above the low ten bits that hold the code: 7 * 1024 + 312 = 7480.
    // Severity and generic code are not part of it.
    EXPECT_EQ(rpc->messages[2].uniqueCode, (7 << 10) | 312);
}

TEST_F(RpcServerTest, UnknownFunctionGoesToTheErrorHandlerAndDispatchGoesOn)
{
    server.SetCommand("odd", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        // The first function is missing from clientTable and the second one fails. The message
        // after them shows that the client still dispatches, and Release lets its Dispatch return.
        c.Call("client-Weird", { { "x", "1" } });
        c.Call("client-Fails");
        c.SendInfo("still here");
        c.Release();
    });
    StartServer();
    auto rpc = Connect();
    Run(*rpc, "odd");
    Final(*rpc);
    ASSERT_EQ(rpc->handlerErrors.size(), 2u);
    EXPECT_EQ(rpc->handlerErrors[0], "Internal function 'client-Weird' unregistered!");
    EXPECT_EQ(rpc->handlerErrors[1], "Operation 'client-Fails' failed.\nFatal client error; disconnecting!");
    ASSERT_EQ(rpc->messages.size(), 1u);
    EXPECT_EQ(rpc->messages[0].text, "still here");
}

TEST_F(RpcServerTest, EchoRunsOnThePeer)
{
    StartServer();
    auto rpc = Connect();
    // The server runs in this process, so what it prints lands in the captured output. The capture
    // has to start before the echo is sent.
    testing::internal::CaptureStdout();
    rpc->SetVar("arg", "printed by the server");
    rpc->Invoke("echo");
    Run(*rpc, "discover");   // answered after the echo ran
    std::string out = testing::internal::GetCapturedStdout();
    Final(*rpc);
    EXPECT_EQ(out, "printed by the server\n");
}

// Both sides send large messages at once: the client in duplex mode waits
// for acknowledgements past the high mark, the server answers every message
// with one of the same size.
TEST_F(RpcServerTest, DuplexSendsOfLargeMessagesDoNotDeadlock)
{
    // Without an argument the command switches duplex mode on, with "1" it switches it off, so the
    // same handler serves both ends of the test.
    server.SetCommand("duplex", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &cmd) {
        // rseq -1 puts the client into duplex mode, 1 takes it out again.
        c.Call("flush2", { { "rseq", cmd.args.empty() ? "-1" : cmd.args[0] } });
        c.Release();
    });
    server.SetFunction("dm-Bulk", [](vxtest::TestServerConnection &c, const vxtest::ReceivedMessage &m) {
        c.Call("client-BulkReply", { { "data", m.Get("data") } });
    });
    StartServer();
    auto rpc = Connect();
    Run(*rpc, "duplex");
    // An rseq of -1 raises the balance to 1; the closing command with 1 brings it back to 0.
    ASSERT_EQ(rpc->GetDuplexBalance(), 1);

    // 64 messages of 256 KiB make 16 MiB in each direction, sent while the replies are already
    // coming back.
    const int count = 64;
    const std::string data(256 * 1024, 'q');
    for (int i = 0; i < count; ++i) {
        rpc->SetVar("data", data.c_str());
        rpc->Invoke("dm-Bulk");
        // Invoke returns once the peer has acknowledged all but the high mark.
        ASSERT_LE(rpc->GetOutstanding(), rpc->GetHighMark());
        ASSERT_FALSE(rpc->GetRecvError()->Test()) << Format(*rpc->GetRecvError());
    }
    // The server handles the messages of a connection in order, so its release of this command
    // comes after the bulk replies, and Dispatch has taken them in when it returns.
    Run(*rpc, "duplex", { "1" });
    EXPECT_EQ(rpc->GetDuplexBalance(), 0);
    Final(*rpc);
    ASSERT_TRUE(server.WaitIdle(10000));

    EXPECT_EQ(rpc->bulkReplies, count);
    EXPECT_EQ(rpc->bulkBytes, static_cast<long long>(count) * static_cast<long long>(data.size()));
    auto flushes = server.Messages("flush1");
    // At least one flush1 must go out per bulk message; more are allowed, so the test does not fix
    // the exact number.
    EXPECT_GE(flushes.size(), static_cast<size_t>(count));
    EXPECT_EQ(flushes[0].Get("himark"), "2000");
}

TEST_F(RpcServerTest, CompressionStartedByTheServerCarriesBothDirections)
{
    vxtest::FaultKnobs knobs;
    knobs.compress = true;
    server.SetKnobs(knobs);
    std::string help;
    for (int i = 0; i < 5000; ++i)
        help += "compressible help text ";
    server.Fixture().helpText = help;
    // Being static, the string can be used by the handler without a capture. It is cleared because
    // it would keep its contents if the test ran again in the same process.
    static std::string received;
    received.clear();
    server.SetFunction("dm-Bulk", [](vxtest::TestServerConnection &, const vxtest::ReceivedMessage &m) {
        received = m.Get("data");
    });
    StartServer();
    auto rpc = Connect();
    Run(*rpc, "help");
    std::string big(300000, 'b');
    rpc->SetVar("data", big.c_str());
    rpc->Invoke("dm-Bulk");
    // The bulk message has no reply of its own, so this command's answer shows that the server has
    // got past it.
    Run(*rpc, "discover");
    Final(*rpc);
    ASSERT_TRUE(server.WaitIdle(5000));

    ASSERT_EQ(rpc->messages.size(), 1u);
    EXPECT_EQ(rpc->messages[0].text, help);
    EXPECT_EQ(received, big);
    EXPECT_EQ(server.Messages("compress2").size(), 1u);
    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 2u);
    // The text is 23 characters repeated 5000 times, 115000 bytes, so fewer than 11500 may be
    // sent. Without compression the count would exceed the text itself.
    EXPECT_LT(commands[0].bytesSent, static_cast<long long>(help.size()) / 10);
}

TEST_F(RpcServerTest, DroppedConnectionIsThePartnersExit)
{
    vxtest::FaultKnobs knobs;
    knobs.dropOnFunction = "user-help";
    server.SetKnobs(knobs);
    StartServer();
    auto rpc = Connect();
    Run(*rpc, "help");
    // A connection dropped instead of an answer reads as closed, unlike one cut in the middle of a
    // reply, which is a partial read.
    EXPECT_TRUE(rpc->GetRecvError()->CheckId(MsgRpc::Closed)) << Format(*rpc->GetRecvError());
    Final(*rpc);
    ASSERT_TRUE(server.WaitIdle(5000));
    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 1u);
    // The command is still recorded, since it did arrive, but neither as answered nor with a final
    // release.
    EXPECT_FALSE(commands[0].answered);
    EXPECT_FALSE(server.Connections()[0].released2);
}

TEST_F(RpcServerTest, ConnectionCutAfterSomeBytesIsAPartialRead)
{
    vxtest::FaultKnobs knobs;
    // The limit lies far below the 5000 bytes of help text, so the reply cannot be complete when
    // the connection ends.
    knobs.stopAfterBytes = 300;
    server.SetKnobs(knobs);
    server.Fixture().helpText = std::string(5000, 'h');
    StartServer();
    auto rpc = Connect();
    Run(*rpc, "help");
    EXPECT_TRUE(rpc->GetRecvError()->CheckId(MsgRpc::PartialRead)) << Format(*rpc->GetRecvError());
    // An incomplete message must not reach a handler, not even with the part that arrived.
    EXPECT_TRUE(rpc->messages.empty());
    Final(*rpc);
    ASSERT_TRUE(server.WaitIdle(5000));
}

TEST_F(RpcServerTest, MalformedFramesFromTheServer)
{
    std::string good = TestServer::Frame(TestServer::Var("func", "release"));
    std::string badCheck = good;
    // Flipping one bit of the check byte while the length stays as it was makes the two disagree.
    badCheck[0] ^= 1;
    struct Case {
        const char *name;
        std::string bytes;
        bool afterCompress;
        const ErrorId *expected;
    };
    // A good frame has 5 header bytes and 17 of payload. Cutting off 4 leaves 13 where the header
    // promises 17, so the client waits for bytes that never come and reports a partial read
    // instead of a foreign partner.
    const Case cases[] = {
        { "bad check byte", badCheck, false, &MsgRpc::NotPartner },
        { "length under 11", TestServer::Frame("tiny"), false, &MsgRpc::NotPartner },
        { "payload cut short", good.substr(0, good.size() - 4), false, &MsgRpc::PartialRead },
        { "garbage after compression starts", std::string(40, '\xfe'), true, &MsgSupp::Inflate },
    };
    StartServer();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::FaultKnobs knobs;
        knobs.rawOnCommand = "*";
        knobs.rawBytes = c.bytes;
        knobs.rawAfterCompress = c.afterCompress;
        // The knobs are set before Connect, so each new connection meets its own fault. One server
        // serves the four cases.
        server.SetKnobs(knobs);
        auto rpc = Connect();
        Run(*rpc, "help");
        EXPECT_TRUE(rpc->GetRecvError()->CheckIds(*c.expected)) << Format(*rpc->GetRecvError());
        Final(*rpc);
        // Each pass adds one connection to the same server, so the number to wait for grows from 1
        // to 4.
        ASSERT_TRUE(server.WaitIdle(5000, ++n));
    }
}

TEST_F(RpcServerTest, StalledPeerEndsWhenTheKeepAliveSaysStop)
{
    vxtest::FaultKnobs knobs;
    knobs.stallOnFunction = "user-help";
    server.SetKnobs(knobs);
    // The client's close waits this long for the stalled server's end.
    Tunables::Set("net.maxclosewait=100");
    StartServer();
    auto rpc = Connect();
    // The server never answers, so the deadline is what ends the wait in Dispatch, and the client
    // reports a break.
    Deadline deadline(150);
    rpc->SetKeepAlive(&deadline);
    Run(*rpc, "help");
    EXPECT_TRUE(rpc->GetRecvError()->CheckId(MsgRpc::Break)) << Format(*rpc->GetRecvError());
    Final(*rpc);
    // The stalled connection notices the client has gone.
    ASSERT_TRUE(server.WaitIdle(5000));
}

TEST_F(RpcServerTest, SlowServerOutlastsAnImpatientClient)
{
    vxtest::FaultKnobs knobs;
    // The delay of 250 is far longer than the client's 30, so the client gives up first even on a
    // slow machine.
    knobs.delayPerChunkMs = 250;
    server.SetKnobs(knobs);
    StartServer();
    auto rpc = Connect();
    Deadline deadline(30);
    rpc->SetKeepAlive(&deadline);
    Run(*rpc, "help");
    EXPECT_TRUE(rpc->GetRecvError()->CheckId(MsgRpc::Break)) << Format(*rpc->GetRecvError());
    Final(*rpc);
}

// Start is called directly because StartServer would treat the refusal as a failure. An address
// with an empty host is refused as well as one that names all interfaces.
TEST_F(RpcServerTest, ServerRefusesAddressesOffLoopback)
{
    std::string error;
    EXPECT_FALSE(server.Start("tcp:0.0.0.0:0", &error));
    EXPECT_NE(error.find("loopback"), std::string::npos);
    EXPECT_FALSE(server.Start("tcp::0", &error));
    EXPECT_FALSE(server.Start("rsh:cat", &error));
}

TEST_F(RpcServerTest, SeveralConnectionsAtOnceKeepTheirOwnState)
{
    StartServer();
    // Declared before the clients, so it is destroyed after them and no client loses its service
    // early.
    std::vector<std::unique_ptr<RpcService>> services;
    std::vector<std::unique_ptr<ClientRpc>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Connect());
        // Connect stores each new service in the same member. Moving it out keeps it alive when
        // the next Connect assigns to that member.
        services.push_back(std::move(service));
    }
    // The commands run one after another, but the four connections are open at the same time.
    for (auto &c : clients)
        Run(*c, "help");
    for (auto &c : clients) {
        EXPECT_EQ(c->messages.size(), 1u);
        Final(*c);
    }
    ASSERT_TRUE(server.WaitIdle(5000, 4));
    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 4u);
    std::vector<int> ids;
    for (const auto &c : commands)
        ids.push_back(c.connection);
    // Sorting makes the check independent of the order of the records; what counts is that each of
    // the four connections appears once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{ 1, 2, 3, 4 }));
}

} // namespace rpcserver_test
