// The TCP endpoint and transport over loopback.

#include "net/nettcpendpoint.h"
#include "net/nettcptransport.h"

#include "lib/rpc/tracecapture.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "net/netutils.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/signal.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nettcp_test {

// EF_NEWLINE ends each message with a newline, so the expected texts in the tests end in one too,
// and a chain of errors reads as one message per line, newest first.
std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out, Error::EF_NEWLINE);
    return out.Text();
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// A keep-alive that answers from a script, counting the questions.
class ScriptedKeepAlive : public KeepAlive {
public:
    // Answers 1 for the first aliveCount questions, then 0.
    explicit ScriptedKeepAlive(int aliveCount, int interval = 20) : aliveCount(aliveCount), interval(interval) {}
    // Counts the question before answering it. With aliveCount 2 the answers are 1, 1, 0, so a
    // wait that obeys the first 0 leaves asked at 3.
    int IsAlive() override { return ++asked <= aliveCount ? 1 : 0; }
    int PollInterval() override { return interval; }
    std::atomic<int> asked{0};

private:
    int aliveCount;
    int interval;
};

// Alive until a deadline: bounds waits that have no limit of their own.
class Deadline : public KeepAlive {
public:
    // Uses the steady clock, so a change of the system time cannot shorten or stretch the limit.
    // The end is seen only when the waiting code asks again, which can be one poll interval late.
    explicit Deadline(int ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    int IsAlive() override { return std::chrono::steady_clock::now() < end; }
    int PollInterval() override { return 50; }

private:
    std::chrono::steady_clock::time_point end;
};

// A failed query leaves v at -1, a value that none of the option checks expects, so the failure
// shows up as a mismatch instead of passing for 0.
int Native(int fd, int level, int option)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, option, &v, &len);
    return v;
}

// Gives -1 if the file cannot be opened.
int ProcValue(const char *path)
{
    std::ifstream in(path);
    int v = -1;
    in >> v;
    return v;
}

// Answers for the resolver hook: a name and its addresses, in list order.
struct FakeHost {
    std::string name;
    std::vector<plat::SockAddrStorage> addrs;
};

// A colon in the text selects IPv6. The storage starts zeroed, so the fields not set here stay 0.
// The text has to be a valid numeric address, because the result of inet_pton is not looked at.
plat::SockAddrStorage Addr(const char *text, int port)
{
    plat::SockAddrStorage s{};
    if (std::strchr(text, ':')) {
        auto *a = reinterpret_cast<plat::SockAddrIn6 *>(&s);
        // The struct takes the plat constant while inet_pton takes the system's AF_INET6. The two
        // sets of numbers need not agree, so they must not be swapped.
        a->family = plat::WS_AF_INET6;
        a->port = plat::HostToNet16(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, a->addr);
    } else {
        auto *a = reinterpret_cast<plat::SockAddrIn *>(&s);
        a->family = plat::WS_AF_INET;
        a->port = plat::HostToNet16(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, a->addr);
    }
    return s;
}

// Holds one listener, its port and one connected pair for the tests. The tunables, the resolver
// hook and the tick source belong to the whole process, so TearDown restores them whatever a test
// has changed.
class Loopback : public ::testing::Test {
protected:
    // A closing side that received last waits for its peer's close; keep that
    // short, as the peers here close one after the other.
    void SetUp() override { Tunables::Set("net.maxclosewait=100"); }
    void TearDown() override
    {
        // The transports go first, while net.maxclosewait still has the test's short value; after
        // ResetAll their closing could wait for the default time.
        pair.client.reset();
        pair.server.reset();
        listener.reset();
        plat::SetResolverHook(nullptr);
        plat::SetTickSource(nullptr);
        Tunables::ResetAll();
    }

    // The address is not judged here: SetPortParser takes no Error, so a bad one is reported by
    // Connect or Listen.
    static std::unique_ptr<NetTcpEndPoint> Endpoint(const std::string &address)
    {
        Error e;
        auto ep = std::make_unique<NetTcpEndPoint>(&e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        ep->SetPortParser(NetPortParser(StrPtr(address.c_str())));
        return ep;
    }

    // A listener on a loopback address with port 0; fills its port.
    static std::unique_ptr<NetTcpEndPoint> Listener(const std::string &address, int *port, Error *e)
    {
        auto ep = Endpoint(address);
        ep->Listen(e);
        // On failure the endpoint is still returned and the port keeps its old value, so the
        // caller has to look at the error before using either.
        if (e->Test())
            return ep;
        // The port is what follows the last colon, since an IPv6 address has colons of its own:
        // [::1]:40000 gives 40000.
        std::string text = ep->GetListenAddress(NAF_PORT)->Text();
        *port = std::stoi(text.substr(text.rfind(':') + 1));
        return ep;
    }

    struct Pair {
        std::unique_ptr<NetTransport> client;
        std::unique_ptr<NetTransport> server;
    };

    // Connects to the listener and accepts (the connection waits in the
    // backlog meanwhile).
    static Pair Connect(NetTcpEndPoint &listener, const std::string &address)
    {
        Pair p;
        auto ep = Endpoint(address);
        Error ce;
        p.client.reset(ep->Connect(&ce));
        EXPECT_FALSE(ce.Test()) << Fmt(ce);
        // Without a client, Accept would sit out its whole limit for a connection that never
        // comes. Both pointers are null then, so callers test both.
        if (!p.client)
            return p;
        // Accept has no limit of its own here; this one ends it after about 10 seconds.
        Deadline limit(10000);
        Error ae;
        p.server.reset(listener.Accept(&limit, &ae));
        EXPECT_FALSE(ae.Test()) << Fmt(ae);
        return p;
    }

    // An unused loopback port: bound once, then released.
    static int FreePort()
    {
        Error e;
        int port = 0;
        auto l = Listener("tcp:127.0.0.1:0", &port, &e);
        l->CloseListen();
        return port;
    }

    // The listener stays open after the pair is made, so a test can connect further pairs to the
    // same port.
    void SetUpPair()
    {
        Error e;
        listener = Listener("tcp:127.0.0.1:0", &port, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        pair = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(pair.client && pair.server);
    }

    std::unique_ptr<NetTcpEndPoint> listener;
    int port = 0;
    Pair pair;
};

TEST_F(Loopback, ListenConnectAndAddresses)
{
    SetUpPair();
    std::string portText = std::to_string(port);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(listener->IsListening());
    EXPECT_GE(listener->GetSocket(), 0);
    EXPECT_EQ(std::string(listener->GetListenAddress(NAF_PORT)->Text()), "127.0.0.1:" + portText);
    EXPECT_STREQ(listener->GetHost()->Text(), "127.0.0.1");

    NetTransport &c = *pair.client, &s = *pair.server;
    EXPECT_FALSE(c.IsAccepted());
    EXPECT_TRUE(s.IsAccepted());
    EXPECT_TRUE(c.IsSocket());
    EXPECT_FALSE(c.IsIPv6());
    EXPECT_EQ(s.GetLocalPort(), port);
    EXPECT_EQ(std::string(c.GetPeerAddress(NAF_PORT)->Text()), "127.0.0.1:" + portText);
    EXPECT_EQ(std::string(s.GetLocalAddress(NAF_PORT)->Text()), "127.0.0.1:" + portText);
    // The client's end has a port chosen by the system, so the expected text is built from what
    // the client itself reports.
    EXPECT_EQ(std::string(s.GetPeerAddress(NAF_PORT)->Text()), "127.0.0.1:" + std::to_string(c.GetLocalPort()));
    EXPECT_STREQ(c.GetPeerAddress(0)->Text(), "127.0.0.1");
    // From the parsed address instead of the socket.
    EXPECT_EQ(std::string(c.GetPeerAddress(NAF_PARSED | NAF_PORT)->Text()), "127.0.0.1:" + portText);
    EXPECT_STREQ(c.GetPeerAddress(NAF_PARSED)->Text(), "127.0.0.1");

    // The text starts as x to prove that the calls empty the buffer when there is nothing to
    // report, instead of leaving the old content.
    StrBuf text("x");
    c.GetEncryption(text);
    EXPECT_STREQ(text.Text(), "");
    c.GetPeerFingerprint(text);
    EXPECT_STREQ(text.Text(), "");
    EXPECT_EQ(c.GetPeerCredentials(), nullptr);
    EXPECT_EQ(c.GetTcpInfo(text), 0);
    EXPECT_GE(c.GetFd(), 0);

    // The first close succeeds and forgets the socket; the second finds none and returns -1. From
    // then on the listen address reads unknown.
    EXPECT_EQ(listener->CloseListen(), 0);
    EXPECT_EQ(listener->GetSocket(), -1);
    EXPECT_EQ(listener->CloseListen(), -1);
    EXPECT_STREQ(listener->GetListenAddress(NAF_PORT)->Text(), "unknown");
}

// The server echoes everything back while the client sends and receives in
// the same calls: both directions move at once, neither side blocks the other.
TEST_F(Loopback, DataMovesBothWaysThroughSendOrReceive)
{
    SetUpPair();
    // 8,388,608 bytes are far more than the socket buffers hold. A side that sent everything
    // before reading would fill them and stall, with its peer stuck on the echo.
    const size_t size = 8 << 20;
    std::vector<char> out(size), in(size);
    // The fixed seed gives the same bytes in each run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (char &b : out)
        b = static_cast<char>(rng());

    std::thread echo([&] {
        NetTransport &s = *pair.server;
        std::vector<char> buf(256 << 10);
        size_t filled = 0, sent = 0;
        Error se, re;
        for (;;) {
            // The bytes from sent to filled still have to be echoed, and the space from filled to
            // the end is free for receiving. With filled at 1000 and sent at 400, 600 bytes are
            // waiting. SendOrReceive moves the pointers, from which both offsets are computed
            // again.
            NetIoPtrs io;
            io.recvPtr = buf.data() + filled;
            io.recvEnd = buf.data() + buf.size();
            io.sendPtr = buf.data() + sent;
            io.sendEnd = buf.data() + filled;
            int r = s.SendOrReceive(io, &se, &re);
            filled = io.recvPtr - buf.data();
            sent = io.sendPtr - buf.data();
            // Once everything received has been echoed, both offsets go back to 0 and the whole
            // buffer is free again. Without this the receive range would shrink to nothing and the
            // echo would stop.
            if (sent == filled)
                filled = sent = 0;
            if (!r) {
                // The client half-closed: send what is left.
                s.Send(buf.data() + sent, static_cast<int>(filled - sent), &se);
                break;
            }
        }
        EXPECT_FALSE(se.Test()) << Fmt(se);
        EXPECT_FALSE(re.Test()) << Fmt(re);
        s.Close();
    });

    NetTransport &c = *pair.client;
    NetIoPtrs io;
    io.sendPtr = out.data();
    io.sendEnd = out.data() + size;
    io.recvPtr = in.data();
    io.recvEnd = in.data() + size;
    Error se, re;
    bool shut = false;
    while (io.recvPtr < io.recvEnd) {
        // Half-closes once, after the last byte has been handed over. The echo thread leaves its
        // loop only when it sees the end of this data, so without the shutdown the join below
        // would not return.
        if (!io.HasSend() && !shut) {
            c.Shutdown();
            shut = true;
        }
        if (!c.SendOrReceive(io, &se, &re))
            break;
    }
    // The join also guarantees that the server has closed its end, which the end-of-input check at
    // the bottom needs.
    echo.join();
    EXPECT_FALSE(se.Test()) << Fmt(se);
    EXPECT_FALSE(re.Test()) << Fmt(re);
    // The full count has to be reached before the contents are compared; a short transfer would
    // otherwise show up only as differing data.
    ASSERT_EQ(io.recvPtr, in.data() + size);
    EXPECT_TRUE(in == out);

    // The server is gone: end of input, no error.
    char extra;
    Error e;
    EXPECT_EQ(c.Receive(&extra, 1, &e), 0);
    EXPECT_FALSE(e.Test());
}

TEST_F(Loopback, SendAndReceive)
{
    SetUpPair();
    Error e;
    pair.client->Send("hello", 5, &e);
    // An empty send puts nothing on the wire, so the server reads exactly the 5 bytes of hello.
    pair.client->Send("", 0, &e);
    char buf[16];
    int n = pair.server->Receive(buf, sizeof buf, &e);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    pair.server->Send("world!", 6, &e);
    // Takes 3 of the 6 bytes and leaves the others queued. The next call offers room for 10 and
    // returns the remaining 3, because Receive does not wait to fill the buffer.
    EXPECT_EQ(pair.client->Receive(buf, 3, &e), 3);
    EXPECT_EQ(pair.client->Receive(buf + 3, 10, &e), 3);
    EXPECT_EQ(std::string(buf, 6), "world!");
    EXPECT_FALSE(e.Test());
}

TEST_F(Loopback, PeerCloseIsEndOfInputWithoutError)
{
    SetUpPair();
    EXPECT_EQ(pair.client->IsAlive(), 1);
    pair.server->Close();
    EXPECT_EQ(pair.server->GetFd(), -1);
    char buf[4];
    Error e;
    EXPECT_EQ(pair.client->Receive(buf, sizeof buf, &e), 0);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    // The peer's close alone turns this to 0; the client's own descriptor is still open here.
    EXPECT_EQ(pair.client->IsAlive(), 0);
    // A closed transport moves nothing.
    pair.client->Close();
    EXPECT_EQ(pair.client->IsAlive(), 0);
    EXPECT_EQ(pair.client->Receive(buf, sizeof buf, &e), 0);
}

// The tick counter jumps 5 s per reading, so that the wait limit passes after
// the first real poll interval (500 ms).
uint64_t FastTicks()
{
    static std::atomic<uint64_t> ticks{1000000};
    // fetch_add returns the value before the addition, so the readings are 1000000, 1005000,
    // 1010000 and so on. Only their differences count: two of them are already 5000 ms apart,
    // above the limit of 2 seconds. The counter runs on between calls and is never set back.
    return ticks.fetch_add(5000);
}

TEST_F(Loopback, MaxWaitEndsAReceiveFromASilentPeer)
{
    SetUpPair();
    // Set after connecting, so the limit has to reach a transport that already exists.
    Tunables::Set("net.maxwait=2");
    plat::SetTickSource(FastTicks);
    char buf[4];
    Error e;
    EXPECT_EQ(pair.client->Receive(buf, sizeof buf, &e), -1);
    plat::SetTickSource(nullptr);
    EXPECT_EQ(Fmt(e), "TCP receive exceeded maximum configured duration of 2 seconds.\n");
    EXPECT_TRUE(e.CheckId(MsgRpc::MaxWait));
}

TEST_F(Loopback, MaxWaitSetOnTheTransportInMilliseconds)
{
    SetUpPair();
    // The limit is given in milliseconds but reported in whole seconds, so 300 appears as 0 in the
    // message below.
    pair.client->SetMaxWait(300);
    auto start = std::chrono::steady_clock::now();
    char buf[4];
    Error e;
    EXPECT_EQ(pair.client->Receive(buf, sizeof buf, &e), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(Fmt(e), "TCP receive exceeded maximum configured duration of 0 seconds.\n");
    // The bound is 250 and not 300, which leaves room for coarse timers.
    EXPECT_GE(ms.count(), 250);

    // A negative value takes net.maxwait again (0: no limit), which data
    // then satisfies.
    pair.client->SetMaxWait(-1);
    Error se;
    pair.server->Send("ok", 2, &se);
    // Starts with a fresh Error, because e still holds the timeout from the first receive.
    Error e2;
    EXPECT_EQ(pair.client->Receive(buf, sizeof buf, &e2), 2);
}

TEST_F(Loopback, MaxWaitEndsASendThatCannotMove)
{
    SetUpPair();
    pair.client->SetMaxWait(300);
    // The server never reads: the socket buffers fill, then the wait expires.
    std::vector<char> lots(64 << 20, 'x');
    Error e;
    // 67,108,864 bytes fit in the int length and far exceed what both sockets can buffer, so the
    // call must stall part of the way through.
    pair.client->Send(lots.data(), static_cast<int>(lots.size()), &e);
    EXPECT_EQ(Fmt(e), "TCP send exceeded maximum configured duration of 0 seconds.\n");
}

TEST_F(Loopback, KeepAliveStopsAReceive)
{
    SetUpPair();
    // Says alive twice and stop the third time. The peer stays silent, so nothing else can end the
    // receive.
    ScriptedKeepAlive stop(2);
    pair.client->SetKeepAlive(&stop);
    char buf[4];
    Error e;
    EXPECT_EQ(pair.client->Receive(buf, sizeof buf, &e), -1);
    EXPECT_EQ(Fmt(e), "TCP receive interrupted by client.\n");
    // Polled at every interval until it said stop.
    EXPECT_EQ(stop.asked.load(), 3);
}

TEST_F(Loopback, KeepAliveIsNotAskedWhileOnlySending)
{
    SetUpPair();
    // Would say stop at the very first question, so a send that consulted it would be interrupted.
    ScriptedKeepAlive stop(0);
    pair.client->SetKeepAlive(&stop);
    Error e;
    pair.client->Send("data", 4, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(stop.asked.load(), 0);
    char buf[8];
    EXPECT_EQ(pair.server->Receive(buf, sizeof buf, &e), 4);
    // stop ends with this function while the client lives on until TearDown, so the transport must
    // not keep its address.
    pair.client->SetKeepAlive(nullptr);
}

TEST_F(Loopback, AReceiveErrorStillReadsWhatThePeerSent)
{
    SetUpPair();
    Error se;
    pair.server->Send("abc", 3, &se);
    Error re;
    // Stands for an earlier receive that failed. With this error set, SendOrReceive may still take
    // what has already arrived but does not wait for more, hence the poll below before the first
    // call.
    re.Set(MsgRpc::TcpRecv);
    char buf[8];
    NetIoPtrs io;
    // Wait until the bytes are there; the transport only peeks then.
    bool r = false, w = false;
    ASSERT_EQ(plat::PollSocket(pair.client->GetFd(), true, false, 5000, &r, &w), 1);
    io.recvPtr = buf;
    io.recvEnd = buf + sizeof buf;
    Error se2;
    // Returns 1 because 3 bytes were moved, although the error is set on entry. The second call
    // finds the socket empty and returns 0.
    EXPECT_EQ(pair.client->SendOrReceive(io, &se2, &re), 1);
    EXPECT_EQ(io.recvPtr - buf, 3);
    // Nothing more waiting: no read is attempted.
    EXPECT_EQ(pair.client->SendOrReceive(io, &se2, &re), 0);
}

TEST_F(Loopback, AcceptStopsWhenTheKeepAliveSaysSo)
{
    Error e;
    listener = Listener("tcp:127.0.0.1:0", &port, &e);
    ASSERT_FALSE(e.Test());
    // Nobody connects, so the stop answer is the only thing that ends Accept. The result is null,
    // with the same message as an interrupted receive.
    ScriptedKeepAlive stop(0);
    Error ae;
    EXPECT_EQ(listener->Accept(&stop, &ae), nullptr);
    EXPECT_EQ(Fmt(ae), "TCP receive interrupted by client.\n");
    EXPECT_EQ(stop.asked.load(), 1);
}

TEST_F(Loopback, OnlyTheConnectingSideHalfCloses)
{
    SetUpPair();
    TraceCapture trace(DT_NET, 1);
    // On the accepted side the call is traced but closes nothing. The first client call
    // half-closes and the second finds that done, so the shutdown line may appear just once.
    pair.server->Shutdown();
    pair.client->Shutdown();
    pair.client->Shutdown();
    std::string all = trace.All();
    size_t first = all.find("NetTcpTransport shutting down connection");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(all.find("NetTcpTransport shutting down connection", first + 1), std::string::npos);
    // The line begins with an arrow and two spaces, 4 characters before the match; 3 of them are
    // enough to tell the connecting side's arrow from the accepting side's.
    EXPECT_EQ(all.substr(first - 4, 3), "<- ");
    EXPECT_NE(all.find("->  *** NetTcpTransport::Shutdown(): t="), std::string::npos);

    // The server sees the end of the client's data, and can still answer.
    char c;
    Error e;
    EXPECT_EQ(pair.server->Receive(&c, 1, &e), 0);
    pair.server->Send("z", 1, &e);
    EXPECT_EQ(pair.client->Receive(&c, 1, &e), 1);
    EXPECT_FALSE(e.Test());
}

// After a receive the peer is expected to close first: Close waits for it (at
// most net.maxclosewait) and takes its last byte. After a send it closes at once.
TEST_F(Loopback, CloseWaitsForThePeerOnlyAfterAReceive)
{
    // Replaces the 100 ms from SetUp, so that the wait is long enough to measure.
    Tunables::Set("net.maxclosewait=300");
    SetUpPair();
    Error e;
    pair.server->Send("a", 1, &e);
    char buf[1];
    // Makes a receive the client's last action. The server stays open, so the Close below has to
    // sit out the whole limit; the check asks for 250 of the 300 ms to allow for coarse timers.
    ASSERT_EQ(pair.client->Receive(buf, 1, &e), 1);
    {
        TraceCapture trace(DT_NET, 1);
        auto start = std::chrono::steady_clock::now();
        pair.client->Close();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(ms.count(), 250);
        EXPECT_NE(trace.All().find("<-  NetTcpTransport lastRead=1\n"), std::string::npos);
    }

    // The peer's close arrives within the wait: its byte is taken, the close
    // is clean on both sides.
    Pair p = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(p.client && p.server);
    p.server->Send("bc", 2, &e);
    // Takes b and leaves c unread. Closing a socket that still holds unread data makes the kernel
    // reset the connection, so Close has to take that byte first.
    ASSERT_EQ(p.client->Receive(buf, 1, &e), 1);
    std::thread closer([&] {
        // The delay lets the client enter Close first, and 50 ms still lies well inside its limit
        // of 300.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.server->Close();
    });
    p.client->Close();
    closer.join();
    EXPECT_FALSE(e.Test()) << Fmt(e);

    Pair q = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(q.client && q.server);
    // Here the last action is a send, so Close does not wait for the server, which is still open.
    // The byte is delivered all the same, followed by the end of input.
    q.client->Send("x", 1, &e);
    TraceCapture trace(DT_NET, 1);
    q.client->Close();
    EXPECT_NE(trace.All().find("<-  NetTcpTransport lastRead=0\n"), std::string::npos);
    char c;
    EXPECT_EQ(q.server->Receive(&c, 1, &e), 1);
    EXPECT_EQ(q.server->Receive(&c, 1, &e), 0);
}

// A plain socket connected to port, which resets its connection when it is
// closed.
int ResettingPeer(int port)
{
    // The caller owns the returned descriptor and closes it; -1 means that the connection was not
    // made.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return -1;
    // Lingering switched on with a time of 0 makes close send a reset in place of the normal end
    // of the connection.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return fd;
}

// Failed reads of a plain connection are traced under the network flag,
// not under the TLS one.
TEST_F(Loopback, ReadFailuresTraceUnderTheNetworkFlag)
{
    // A generous limit, so that the peer's reset arrives while Close is still waiting for it.
    Tunables::Set("net.maxclosewait=2000");
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    const struct {
        const char *name;
        // Plays one failure on an accepted transport and the raw peer socket. It also closes the
        // peer, so the loop below does not.
        std::function<void(NetTransport &server, int peer)> act;
        std::vector<std::string> traced;
    } cases[] = {
        {"a reset instead of the peer's close",
         [](NetTransport &server, int peer) {
             char c;
             Error e;
             ASSERT_EQ(send(peer, "a", 1, 0), 1);
             // Receiving last makes Close wait for the peer's end and read it. It meets the reset
             // there, which it traces and otherwise ignores.
             ASSERT_EQ(server.Receive(&c, 1, &e), 1);
             close(peer);
             server.Close();
         },
         {"NetTcpTransport::Close: read of FIN packet failed (ignored)"}},
        {"a reset before the first bytes",
         [](NetTransport &server, int peer) {
             close(peer);
             bool r = false, w = false;
             // Waits until the reset has arrived; before that the peek would find a quiet
             // connection and not a failed one.
             ASSERT_EQ(plat::PollSocket(server.GetFd(), true, false, 5000, &r, &w), 1);
             Error ce;
             EXPECT_EQ(server.CheckTlsPeer(&ce), 0);
         },
         {"Peek error is: ", "Peek return -1 bytes."}},
        {"two bytes, then the peer's close",
         [](NetTransport &server, int peer) {
             ASSERT_EQ(send(peer, "ab", 2, 0), 2);
             // Ends the peer's data after 2 bytes while keeping its socket open. No third byte can
             // come, so the check gives 0, undecided.
             shutdown(peer, SHUT_WR);
             bool r = false, w = false;
             ASSERT_EQ(plat::PollSocket(server.GetFd(), true, false, 5000, &r, &w), 1);
             Error ce;
             EXPECT_EQ(server.CheckTlsPeer(&ce), 0);
             close(peer);
         },
         {"Peek return 2 bytes."}},
    };
    for (const auto &c : cases) {
        // Each case runs twice on a new connection, because one capture listens to one category:
        // the texts must appear under DT_NET and be missing under DT_SSL.
        for (int category : {DT_NET, DT_SSL}) {
            SCOPED_TRACE(std::string(c.name) + (category == DT_NET ? ", net" : ", ssl"));
            const int peer = ResettingPeer(port);
            ASSERT_GE(peer, 0);
            Deadline limit(10000);
            Error ae;
            std::unique_ptr<NetTransport> server(listener->Accept(&limit, &ae));
            ASSERT_TRUE(server) << Fmt(ae);
            // Starts after the accept, so only lines traced while the case runs are searched.
            TraceCapture trace(category, 1);
            c.act(*server, peer);
            for (const std::string &text : c.traced)
                EXPECT_EQ(trace.All().find(text) != std::string::npos, category == DT_NET) << trace.All();
        }
    }
}

// First bytes a peer may send to a plain listener, and the verdict.
TEST_F(Loopback, PlainListenerRefusesATlsPeer)
{
    struct Case {
        std::vector<unsigned char> bytes;
        // 1 means a TLS peer, which is refused, 2 means something else, and 0 means too few bytes
        // to tell. Three bytes decide: the handshake record type 0x16, the major version 3, and a
        // minor version from 1 to 4. The fourth byte of the first row makes no difference.
        int verdict;
    } cases[] = {
        {{0x16, 0x03, 0x01, 0x00}, 1},   // TLS 1.0 record version: refused
        {{0x16, 0x03, 0x03}, 1},
        {{0x16, 0x03, 0x04}, 1},
        {{0x16, 0x03, 0x05}, 2},          // no such version: not TLS
        {{0x16, 0x03, 0x00}, 2},          // SSL 3.0 is not among them
        {{'G', 'E', 'T'}, 2},
        {{0x16, 0x03}, 0},                // two bytes cannot decide
    };
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verdict);
        Pair p = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(p.client && p.server);
        Error e;
        p.client->Send(reinterpret_cast<const char *>(c.bytes.data()), static_cast<int>(c.bytes.size()), &e);
        bool r = false, w = false;
        // The bytes must have reached the server before it peeks at them.
        ASSERT_EQ(plat::PollSocket(p.server->GetFd(), true, false, 5000, &r, &w), 1);
        Error ce;
        EXPECT_EQ(p.server->CheckTlsPeer(&ce), c.verdict);
        if (c.verdict == 1) {
            EXPECT_EQ(FirstLine(Fmt(ce)), "Failed client SSL connection setup, server not using SSL.");
            EXPECT_TRUE(ce.CheckIds(MsgRpc::TcpPeerSsl));
            // A refusal closes the server's socket as well as setting the error.
            EXPECT_EQ(p.server->GetFd(), -1);
            char x;
            Error re;
            // Either an end of input or a failure will do: the server closes with the client's
            // bytes still unread, and the kernel may then send a reset.
            EXPECT_LE(p.client->Receive(&x, 1, &re), 0);
        } else {
            EXPECT_FALSE(ce.Test());
            EXPECT_GE(p.server->GetFd(), 0);
            // Peeking consumed nothing.
            char buf[8];
            Error re;
            EXPECT_EQ(p.server->Receive(buf, sizeof buf, &re), static_cast<int>(c.bytes.size()));
        }
    }
}

// A peer that connects and sends nothing: the peek at its first bytes ends
// when the keep-alive does, instead of holding the accepting thread.
TEST_F(Loopback, PeekAtASilentPeerEndsWithTheKeepAlive)
{
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    Pair p = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(p.client && p.server);
    // Three questions, 10 ms apart, end the peek. Silence gives 0 with no error and leaves the
    // socket open, so the connection can still be used, as the second half shows.
    ScriptedKeepAlive keepAlive(2, 10);
    p.server->SetKeepAlive(&keepAlive);
    Error ce;
    EXPECT_EQ(p.server->CheckTlsPeer(&ce), 0);
    EXPECT_FALSE(ce.Test());
    EXPECT_EQ(keepAlive.asked, 3);
    EXPECT_GE(p.server->GetFd(), 0);

    // Bytes that do arrive are still peeked at, not taken.
    p.client->Send("GET", 3, &ce);
    // 1000 answers at 10 ms each leave about 10 seconds for the bytes to arrive, so a slow machine
    // does not turn this into the silent case.
    ScriptedKeepAlive patient(1000, 10);
    p.server->SetKeepAlive(&patient);
    EXPECT_EQ(p.server->CheckTlsPeer(&ce), 2);
    char buf[8];
    EXPECT_EQ(p.server->Receive(buf, sizeof buf, &ce), 3);
    // patient is declared after p and destroyed before it, so the transport must let go of it
    // here.
    p.server->SetKeepAlive(nullptr);
}

TEST_F(Loopback, PlainListenerRefusesARealTlsClient)
{
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    std::string target = "127.0.0.1:" + std::to_string(port);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignored signals stay ignored across an exec, so the child puts them back before it
        // becomes openssl; the SIGTERM sent at the end should find its default action.
        plat::ResetSignalsInChild();
        int devnull = open("/dev/null", O_RDWR);
        // Gives openssl an empty input and keeps its output out of the test's own.
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The list of arguments has to end with a null pointer of type char *. A bare nullptr or 0
        // is not sure to be passed correctly through variable arguments.
        execlp("openssl", "openssl", "s_client", "-connect", target.c_str(), static_cast<char *>(nullptr));
        // Reached only if openssl could not be started. _exit skips the exit handlers and buffered
        // output that the child inherited from the test process.
        _exit(127);
    }

    Deadline limit(10000);
    Error ae;
    std::unique_ptr<NetTransport> server(listener->Accept(&limit, &ae));
    ASSERT_TRUE(server) << Fmt(ae);
    bool r = false, w = false;
    ASSERT_EQ(plat::PollSocket(server->GetFd(), true, false, 10000, &r, &w), 1);
    Error ce;
    EXPECT_EQ(server->CheckTlsPeer(&ce), 1);
    EXPECT_EQ(FirstLine(Fmt(ce)), "Failed client SSL connection setup, server not using SSL.");

    // openssl may still be running or already gone. waitpid collects it either way, so no zombie
    // is left.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST_F(Loopback, ConnectionRefusedGivesTheWholeChain)
{
    int free = FreePort();
    std::string where = "127.0.0.1:" + std::to_string(free);
    auto ep = Endpoint("tcp:" + where);
    Error e;
    EXPECT_EQ(ep->Connect(&e), nullptr);
    // The newest message comes first: the endpoint's summary, then the call that failed with the
    // address it tried. The reason uses the Winsock wording and name, although the sockets
    // underneath are the system's own.
    EXPECT_EQ(Fmt(e), "TCP connect to " + where + " failed.\nconnect: " + where +
                          ": No connection could be made because the target machine actively refused it., "
                          "WSAECONNREFUSED\n");
    EXPECT_EQ(e.GetGeneric(), EV_COMM);
    // The code has to survive the cleanup after the failed connect, so that a caller can still ask
    // for it.
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNREFUSED);
}

TEST_F(Loopback, BadAddresses)
{
    struct Case {
        const char *address;
        const char *connect;   // the whole message of a connect
        const char *listen;    // the whole message of a listen
    } cases[] = {
        {"tcp:127.0.0.1:70000",
         "TCP connect to 127.0.0.1:70000 failed.\nTCP port number 70000 is out of range.\n",
         // Both messages name their argument "service": the first value stands.
         "TCP listen on 70000 failed.\nTCP port number 70000 is out of range.\n"},
        {"127.0.0.1:-1", "TCP connect to 127.0.0.1:-1 failed.\nTCP port number -1 is out of range.\n",
         "TCP listen on -1 failed.\nTCP port number -1 is out of range.\n"},
        {"127.0.0.1,127.0.0.2:1666",
         "TCP connect to 127.0.0.1,127.0.0.2:1666 failed.\nZQPORT for this server is not valid: "
         "127.0.0.1,127.0.0.2:1666.\n",
         "TCP listen on 127.0.0.1,127.0.0.2:1666 failed.\nZQPORT for this server is not valid: "
         "127.0.0.1,127.0.0.2:1666.\n"},
        {"tcp:", "TCP connect to  failed.\nThis network address 'tcp:' does not include a port name or number.\n",
         "TCP listen on  failed.\nThis network address 'tcp:' does not include a port name or number.\n"},
    };
    // Each address goes through a connecting and a listening endpoint. Where a port is out of
    // range, the connect summary shows the whole address and the listen summary only the port,
    // while the line with the reason is the same. A failed listen leaves no socket behind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        auto ep = Endpoint(c.address);
        Error e;
        EXPECT_EQ(ep->Connect(&e), nullptr);
        EXPECT_EQ(Fmt(e), c.connect);
        auto l = Endpoint(c.address);
        Error le;
        l->Listen(&le);
        EXPECT_EQ(Fmt(le), c.listen);
        EXPECT_EQ(l->GetSocket(), -1);
    }

    // Port 0 is in range: it is resolved, and nobody answers there.
    auto zero = Endpoint("tcp:127.0.0.1:0");
    Error e;
    EXPECT_EQ(zero->Connect(&e), nullptr);
    // Only the beginning is compared, because the system decides how a connect to port 0 fails.
    EXPECT_NE(Fmt(e).find("connect: 127.0.0.1:0: "), std::string::npos);
}

TEST_F(Loopback, UnresolvableHost)
{
    // The top-level name invalid is reserved and never resolves.
    auto ep = Endpoint("tcp:nosuchhost.invalid:1666");
    Error e;
    EXPECT_EQ(ep->Connect(&e), nullptr);
    int code = plat::WSAGetLastError();
    // Without a name server the resolver answers "try again".
    EXPECT_TRUE(code == plat::WSAHOST_NOT_FOUND || code == plat::WSATRY_AGAIN) << code;
    // Two codes are allowed above, so the expected text is made from the one that came back.
    StrBuf text;
    Error::SysErrorText(text, code);
    EXPECT_EQ(Fmt(e), "TCP connect to nosuchhost.invalid:1666 failed.\n" + std::string(text.Text()) + "\n");
    EXPECT_TRUE(e.CheckIds(MsgRpc::NameResolve));
}

TEST_F(Loopback, ResolverFailureTextAndRetries)
{
    std::vector<int> flagsSeen;
    // Returning true tells the caller that the hook has answered, here with a failure code and no
    // addresses, so the real resolver is not asked.
    plat::SetResolverHook([&](const char *, const char *, int, int flags, int &code,
                              std::vector<plat::SockAddrStorage> &) {
        flagsSeen.push_back(flags);
        code = plat::WSAHOST_NOT_FOUND;
        return true;
    });
    TraceCapture trace(DT_NET, 1);
    auto ep = Endpoint("tcp:gone:1666");
    Error e;
    EXPECT_EQ(ep->Connect(&e), nullptr);
    EXPECT_EQ(Fmt(e), "TCP connect to gone:1666 failed.\nNo such host is known.\n");
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAHOST_NOT_FOUND);
    // Asked once with the configured-address condition, once without.
    EXPECT_EQ(flagsSeen, (std::vector<int>{0x500, 0x100}));
    EXPECT_NE(trace.All().find("NetTcpEndPoint::GetAddrInfo(port=[gone]:1666, family=2, flags=0x500)\n"),
              std::string::npos);
    EXPECT_NE(trace.All().find("<-  NetTcpEndPoint::GetAddrInfo(port=[gone]:1666, family=2, flags=0x100) "
                               "[retry-2]\n"),
              std::string::npos);
}

TEST_F(Loopback, ResolverRefusingTheFlagsIsAskedAgain)
{
    struct Case {
        const char *prefix;
        bool listen;
        // The hook refuses any request that contains 0x100. The retry drops that flag together
        // with 0x800 where it is present: 0x500 becomes 0x400 and 0x901 becomes 0x1. The low bit
        // appears in the listening rows only and survives the retry.
        std::vector<int> flags;   // asked in order
        int family;
    } cases[] = {
        {"tcp", false, {0x500, 0x400}, plat::WS_AF_INET},
        {"tcp", true, {0x501, 0x401}, plat::WS_AF_INET},
        {"tcp4", false, {0x500, 0x400}, plat::WS_AF_INET},
        {"tcp46", false, {0x100, 0x0}, plat::WS_AF_UNSPEC},
        {"tcp46", true, {0x901, 0x1}, plat::WS_AF_UNSPEC},
        {"tcp64", false, {0x100, 0x0}, plat::WS_AF_UNSPEC},
        {"tcp6", true, {0x101, 0x1}, plat::WS_AF_INET6},
    };
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + (c.listen ? " listen" : " connect"));
        std::vector<int> flagsSeen;
        std::vector<int> families;
        // A listening row lets the system pick its port, while a connecting row needs the port of
        // the listener above.
        int p = c.listen ? 0 : port;
        // The hook refers to variables of this round of the loop. The next round replaces it, and
        // TearDown removes the last one.
        plat::SetResolverHook([&](const char *, const char *, int family, int flags, int &code,
                                  std::vector<plat::SockAddrStorage> &answer) {
            flagsSeen.push_back(flags);
            families.push_back(family);
            if (flags & plat::WS_AI_ALL) {
                // Says that the request itself was invalid, not that the name is unknown; this is
                // what leads to a second try with fewer flags.
                code = plat::WSAEINVAL;
                return true;
            }
            answer.push_back(Addr(family == plat::WS_AF_INET6 ? "::1" : "127.0.0.1", p));
            return true;
        });
        TraceCapture trace(DT_NET, 1);
        auto ep = Endpoint(std::string(c.prefix) + ":loop:" + std::to_string(p));
        Error e;
        if (c.listen) {
            ep->Listen(&e);
            if (c.family == plat::WS_AF_INET6 && e.Test())
                continue;   // no IPv6 loopback here
        } else {
            std::unique_ptr<NetTransport> t(ep->Connect(&e));
            EXPECT_TRUE(t);
            Deadline limit(5000);
            Error ae;
            // Takes the connection off the listener's queue, so the next row starts with an empty
            // one.
            std::unique_ptr<NetTransport> s(listener->Accept(&limit, &ae));
        }
        EXPECT_FALSE(e.Test()) << Fmt(e);
        EXPECT_EQ(flagsSeen, c.flags);
        // A retry changes the flags alone; each request must carry the same family.
        EXPECT_EQ(families, std::vector<int>(c.flags.size(), c.family));
        EXPECT_NE(trace.All().find("[retry]\n"), std::string::npos);
        // An explicit family never asks for configured addresses only.
        if (std::string(c.prefix).size() > 3 && std::string(c.prefix) != "tcp4") {
            // Only tcp6, tcp46 and tcp64 get here. tcp4 is left out because it asks with 0x500,
            // just as plain tcp does.
            for (int f : flagsSeen)
                EXPECT_EQ(f & plat::WS_AI_ADDRCONFIG, 0);
        }
    }
}

// A name with addresses of both families, IPv4 first in the list.
class DualStack : public Loopback {
protected:
    void Answer(const std::vector<FakeHost> &hosts)
    {
        // The hook holds its own copy of hosts, because it is called long after the caller's
        // temporary list is gone.
        plat::SetResolverHook([hosts](const char *node, const char *, int family, int, int &code,
                                      std::vector<plat::SockAddrStorage> &answer) {
            for (const FakeHost &h : hosts)
                if (node && h.name == node) {
                    // Keeps the order of the list and drops addresses of a family that was not
                    // asked for; an unspecified family takes them all. A known name with nothing
                    // left counts as not found: only6, which has just ::1, fails when IPv4 is
                    // requested.
                    for (const plat::SockAddrStorage &a : h.addrs)
                        if (family == plat::WS_AF_UNSPEC || a.family == family)
                            answer.push_back(a);
                    if (answer.empty())
                        code = plat::WSAHOST_NOT_FOUND;
                    return true;
                }
            // A name that is not in the list, or no name at all, is not answered by the hook.
            return false;
        });
    }

    static bool HaveIPv6Loopback()
    {
        int s = plat::Socket(plat::WS_AF_INET6, plat::WS_SOCK_STREAM, 0);
        if (s < 0)
            return false;
        plat::SockAddrStorage a = Addr("::1", 0);
        // Creating the socket is not enough, since a system can support IPv6 without having ::1
        // configured. Binding to it, with port 0, shows that the address exists.
        bool ok = plat::Bind(s, reinterpret_cast<plat::SockAddr *>(&a), sizeof(plat::SockAddrIn6)) == 0;
        plat::CloseSocket(s);
        return ok;
    }
};

TEST_F(DualStack, Tcp64TriesIPv6FirstThenIPv4)
{
    int free = FreePort();
    // IPv4 stands first in the answer, so an IPv6 attempt that comes first is the work of the
    // tcp64 prefix and not of the list.
    Answer({{"dual", {Addr("127.0.0.1", free), Addr("::1", free)}}});
    auto ep = Endpoint("tcp64:dual:" + std::to_string(free));
    Error e;
    EXPECT_EQ(ep->Connect(&e), nullptr);
    std::string all = Fmt(e);
    std::string p = std::to_string(free);
    // Newest first: the connect message, the IPv4 try, the IPv6 try.
    EXPECT_EQ(FirstLine(all), "TCP connect to dual:" + p + " failed.");
    // The reason for the IPv6 failure is left open, because a system without ::1 gives another one
    // than a refused connection.
    EXPECT_NE(all.find("\nconnect: 127.0.0.1:" + p +
                       ": No connection could be made because the target machine actively refused it., "
                       "WSAECONNREFUSED\nconnect (IPv6): [::1]:" + p + ": "),
              std::string::npos)
        << all;
    // The summary and the two attempts make three; no address is tried twice.
    ASSERT_EQ(e.GetErrorCount(), 3);

    // With a listener on IPv4 only, the IPv6 failure is dropped.
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    Answer({{"dual", {Addr("127.0.0.1", port), Addr("::1", port)}}});
    auto ok = Endpoint("tcp64:dual:" + std::to_string(port));
    Error e2;
    std::unique_ptr<NetTransport> t(ok->Connect(&e2));
    ASSERT_TRUE(t);
    EXPECT_FALSE(e2.Test()) << Fmt(e2);
    EXPECT_FALSE(t->IsIPv6());
}

TEST_F(DualStack, NoPrefixReachesIPv4OnlyUnlessRfc3484)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    Error le;
    listener = Listener("tcp6:[::1]:0", &port, &le);
    ASSERT_FALSE(le.Test()) << Fmt(le);
    std::string p = std::to_string(port);
    // The name has an IPv6 address only, so each attempt below shows which family its address form
    // asks for.
    Answer({{"only6", {Addr("::1", port)}}});

    // No prefix, net.rfc3484 0: IPv4 addresses only.
    auto plain = Endpoint("only6:" + p);
    Error e;
    EXPECT_EQ(plain->Connect(&e), nullptr);
    EXPECT_EQ(Fmt(e), "TCP connect to only6:" + p + " failed.\nNo such host is known.\n");

    for (const char *address : {"tcp6:only6:", "tcp64:only6:", "tcp46:only6:"}) {
        SCOPED_TRACE(address);
        auto ep = Endpoint(address + p);
        Error ce;
        // All three prefixes allow IPv6, whether as the only family, the first or the second
        // choice.
        std::unique_ptr<NetTransport> t(ep->Connect(&ce));
        ASSERT_TRUE(t) << Fmt(ce);
        EXPECT_TRUE(t->IsIPv6());
        Deadline limit(5000);
        Error ae;
        // Accepting takes each connection off the queue before the next prefix is tried.
        std::unique_ptr<NetTransport> s(listener->Accept(&limit, &ae));
        EXPECT_TRUE(s);
    }

    // With net.rfc3484 the system's order and both families are used.
    Tunables::Set("net.rfc3484=1");
    // A new endpoint with the same address as the one that failed above; the tunable is the only
    // difference.
    auto rfc = Endpoint("only6:" + p);
    Error re;
    std::unique_ptr<NetTransport> t(rfc->Connect(&re));
    EXPECT_TRUE(t) << Fmt(re);
}

TEST_F(DualStack, Tcp6OnIPv6Loopback)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    Error le;
    listener = Listener("tcp6:[::1]:0", &port, &le);
    ASSERT_FALSE(le.Test()) << Fmt(le);
    std::string p = std::to_string(port);
    EXPECT_EQ(std::string(listener->GetListenAddress(NAF_PORT)->Text()), "[::1]:" + p);
    // A tcp6 listener is IPv6-only.
    EXPECT_EQ(Native(listener->GetSocket(), IPPROTO_IPV6, IPV6_V6ONLY), 1);

    pair = Connect(*listener, "tcp6:[::1]:" + p);
    ASSERT_TRUE(pair.client && pair.server);
    EXPECT_TRUE(pair.client->IsIPv6());
    EXPECT_TRUE(pair.server->IsIPv6());
    EXPECT_EQ(std::string(pair.client->GetPeerAddress(NAF_PORT)->Text()), "[::1]:" + p);
    Error e;
    pair.client->Send("six", 3, &e);
    char buf[4];
    EXPECT_EQ(pair.server->Receive(buf, sizeof buf, &e), 3);

    // An address without a prefix but with an IPv6 literal is refined to tcp6.
    auto plain = Endpoint("[::1]:" + p);
    Error ce;
    std::unique_ptr<NetTransport> t(plain->Connect(&ce));
    EXPECT_TRUE(t) << Fmt(ce);
    Deadline limit(5000);
    std::unique_ptr<NetTransport> s(listener->Accept(&limit, &ce));

    StrBuf printable;
    plain->GetPrintableAddress(printable);
    // The brackets stay, and the port is left out.
    EXPECT_STREQ(printable.Text(), "[::1]");
}

TEST_F(DualStack, Tcp64ListenerAcceptsMappedIPv4Peers)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    Error le;
    listener = Listener("tcp64:[::ffff:127.0.0.1]:0", &port, &le);
    if (le.Test())
        GTEST_SKIP() << Fmt(le);
    EXPECT_EQ(Native(listener->GetSocket(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
    pair = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(pair.client && pair.server);
    // Tells the family of the socket, not of the peer, which came in over IPv4.
    EXPECT_TRUE(pair.server->IsIPv6());
    // The mapped peer reads as plain IPv4.
    EXPECT_EQ(std::string(pair.server->GetPeerAddress(0)->Text()), "127.0.0.1");
}

TEST_F(Loopback, CheckListenAndOtherAddresses)
{
    auto check = Endpoint("tcp:127.0.0.1:0");
    Error e;
    // Tries the address and releases it again, so the endpoint holds no socket afterwards.
    EXPECT_EQ(check->CheckListen(&e), 0);
    EXPECT_EQ(check->GetSocket(), -1);

    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    // Resolves its own address again (port 0 as given): another port never
    // counts as other when this one has none.
    EXPECT_FALSE(listener->IsOtherAddress(StrPtr("127.0.0.1:1666")));

    auto fixed = Endpoint("127.0.0.1:1666");
    EXPECT_FALSE(fixed->IsOtherAddress(StrPtr("127.0.0.1:1666")));
    EXPECT_FALSE(fixed->IsOtherAddress(StrPtr("other:1666")));
    // 67202 minus 65536 is 1666, the endpoint's own port.
    EXPECT_FALSE(fixed->IsOtherAddress(StrPtr("67202")));   // modulo 65536
    EXPECT_TRUE(fixed->IsOtherAddress(StrPtr("127.0.0.1:1667")));
    // A list of hosts and an address without a port count as other addresses, even when the port
    // in the text is the same.
    EXPECT_TRUE(fixed->IsOtherAddress(StrPtr("a,b:1666")));
    EXPECT_TRUE(fixed->IsOtherAddress(StrPtr("tcp:")));

    // An address with the port alone compares its port.
    auto bare = Endpoint("1666");
    EXPECT_FALSE(bare->IsOtherAddress(StrPtr("1666")));
    EXPECT_TRUE(bare->IsOtherAddress(StrPtr("1667")));
}

// Socket options after the tunables, as the system holds them.
TEST_F(Loopback, SocketOptionsPerTunable)
{
    // Read from the running system, as rows marked -1 expect its own settings to be left alone.
    int systemIdle = ProcValue("/proc/sys/net/ipv4/tcp_keepalive_time");
    int systemInterval = ProcValue("/proc/sys/net/ipv4/tcp_keepalive_intvl");
    // The idle time and the interval are applied only if both are positive: 30 and 5 reach the
    // socket, while 60 and 0 leave the system's values in place. The disable switch wins over
    // both, so 60 and 5 change nothing in that row.
    struct Case {
        const char *tunables;
        int keepAlive;
        int idle;        // -1: the system's own
        int interval;    // -1: the system's own
        // The reverse of net.nagle: 0 there turns this option on.
        int noDelay;
        bool rcvRaised;
        const char *trace;
    } cases[] = {
        {"", 1, 180, 20, 0, false, "<-  NetTcpTransport: enabling TCP keepalives\n"},
        {"net.keepalive.idle=0,net.keepalive.interval=0", 1, -1, -1, 0, false, nullptr},
        {"net.keepalive.idle=60,net.keepalive.interval=0", 1, -1, -1, 0, false,
         "<-  NetTcpTransport: not setting TCP keepalive idle = 60 secs, interval = 0 secs because both must be "
         "positive\n"},
        {"net.keepalive.disable=1,net.keepalive.idle=60,net.keepalive.interval=5", 0, -1, -1, 0, false,
         "<-  NetTcpTransport: disabling TCP keepalives\n"},
        {"net.keepalive.idle=30,net.keepalive.interval=5", 1, 30, 5, 0, false, nullptr},
        {"net.nagle=0", 1, 180, 20, 1, false, "NetUtils::SetNagle(fd=%d, TCP_NODELAY, 1)\n"},
        {"net.nagle=1", 1, 180, 20, 0, false, "<-  NetTcpTransport::SetNagle(fd=%d, reload=0, enable=1)\n"},
        {"net.autotune=0", 1, 180, 20, 0, true, "<-  NetTcpTransport::SetupSocket(fd=%d, reload=0, autotune=0)\n"},
        {"net.quickack=1", 1, 180, 20, 0, false, "NetUtils::SetQuickAck(fd=%d, SIO_TCP_SET_ACK_FREQ, 1)\n"},
    };
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tunables);
        Tunables::ResetAll();
        // ResetAll has also dropped the short close wait from SetUp, so it is set again before the
        // row's own tunables.
        Tunables::Set("net.maxclosewait=100");
        Tunables::Set(c.tunables);
        TraceCapture trace(DT_NET, 2);
        Pair p = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(p.client && p.server);
        int fd = p.client->GetFd();
        EXPECT_EQ(Native(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepAlive);
        EXPECT_EQ(Native(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle < 0 ? systemIdle : c.idle);
        EXPECT_EQ(Native(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval < 0 ? systemInterval : c.interval);
        EXPECT_EQ(Native(fd, IPPROTO_TCP, TCP_NODELAY), c.noDelay);
        // Linux holds twice the size asked for; the transport reports the size
        // asked for.
        EXPECT_GE(Native(fd, SOL_SOCKET, SO_SNDBUF), 2 * 524288);
        EXPECT_GE(p.client->GetSendBuffering(), 524288 - 1);
        if (c.rcvRaised) {
            EXPECT_GE(Native(fd, SOL_SOCKET, SO_RCVBUF), 2 * 524288);
            EXPECT_EQ(p.client->GetRecvBuffering(), 524288);
        } else {
            // Unless net.autotune is 0 the receive size is left alone, because on Linux setting it
            // by hand switches off the kernel's automatic sizing.
            EXPECT_LT(Native(fd, SOL_SOCKET, SO_RCVBUF), 2 * 524288);
        }
        if (c.trace) {
            char line[256];
            // Some rows have a place for the descriptor, which is known only now. Those without
            // one ignore the extra argument.
            std::snprintf(line, sizeof line, c.trace, fd);
            EXPECT_NE(trace.All().find(line), std::string::npos) << trace.All();
        }
    }
}

TEST_F(Loopback, SetupSocketAgainAppliesChangedTunables)
{
    SetUpPair();
    int fd = pair.client->GetFd();
    EXPECT_EQ(Native(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    // Changing the tunables does not touch the open socket; the SetupSocket call below applies
    // them, and its trace lines carry reload=1.
    Tunables::Set("net.nagle=0,net.keepalive.disable=1");
    TraceCapture trace(DT_NET, 1);
    pair.client->SetupSocket();
    EXPECT_EQ(Native(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(Native(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    std::string fdText = std::to_string(fd);
    EXPECT_NE(trace.All().find("<-  NetTcpTransport::SetupSocket(fd=" + fdText + ", reload=1)\n"),
              std::string::npos);
    EXPECT_NE(trace.All().find("<-  NetTcpTransport::MoreSetupSocket(fd=" + fdText + ", reload=1)\n"),
              std::string::npos);
    EXPECT_NE(trace.All().find("<-  NetTcpTransport: reload=1, nagle=0\n"), std::string::npos);
}

TEST_F(Loopback, EndpointNagleFollowsTheTunable)
{
    SetUpPair();
    // Endpoint sockets: Nagle on unless net.nagle is 0.
    EXPECT_EQ(Native(listener->GetSocket(), IPPROTO_TCP, TCP_NODELAY), 0);
    Tunables::Set("net.nagle=0");
    listener->SetNagle();
    EXPECT_EQ(Native(listener->GetSocket(), IPPROTO_TCP, TCP_NODELAY), 1);
    // An explicit 1 wins over the tunable, which is still 0. Enabling Nagle clears TCP_NODELAY, so
    // the option reads 0 again.
    listener->SetNagle(listener->GetSocket(), 1);
    EXPECT_EQ(Native(listener->GetSocket(), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(listener->SetQuickAck(), 0);
    EXPECT_EQ(listener->SetQuickAck(listener->GetSocket(), 1), 0);
}

TEST_F(Loopback, TracesCarryTheDirection)
{
    Error le;
    listener = Listener("tcp:127.0.0.1:0", &port, &le);
    ASSERT_FALSE(le.Test());
    // Starts after the listen and before the connect, so the lines of both ends land in one
    // capture. The left arrow marks the connecting side and the right arrow the accepting one.
    TraceCapture trace(DT_NET, 1);
    pair = Connect(*listener, "tcp:127.0.0.1:" + std::to_string(port));
    std::string all = trace.All();
    std::string p = std::to_string(port);
    // The numbers are the IPv4 family, a stream socket and the TCP protocol.
    EXPECT_NE(all.find("<-  NetTcpEndPoint try socket(2, 1, 6, 127.0.0.1:" + p + ")\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("<-  NetTcpTransport 127.0.0.1:"), std::string::npos);
    EXPECT_NE(all.find(" connected to 127.0.0.1:" + p + "\n"), std::string::npos);
    EXPECT_NE(all.find("->  NetTcpEndpoint accept on " + std::to_string(listener->GetSocket()) + "\n"),
              std::string::npos);
    // The accepted end names the listener's port first, as its local address. The client's port is
    // chosen by the system, so the match stops before it.
    EXPECT_NE(all.find("->  NetTcpTransport 127.0.0.1:" + p + " connected to 127.0.0.1:"), std::string::npos);
}

} // namespace nettcp_test
