/*
 * Exercises the plat socket layer over real loopback TCP: it must take and return Winsock
 * constants, address layouts and error codes while native Linux sockets do the work. Most tests
 * build a Connected, act on one end through plat calls and read the effect back through plat or
 * through NativeInt, which asks the kernel directly. A failing call is followed at once by
 * WSAGetLastError, before another call can replace the code. The resolver hook stays installed
 * until it is replaced, so the test that sets one clears it at its end.
 */
#include "platform/socket.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace socket_test {

// The port goes in as network byte order, and the zeroed struct leaves the two middle address
// bytes at 0. Port 0 asks the kernel for a free port, which GetSockName then reveals.
plat::SockAddrIn Loopback4(int port)
{
    plat::SockAddrIn a{};
    a.family = plat::WS_AF_INET;
    a.port = plat::HostToNet16(static_cast<uint16_t>(port));
    a.addr[0] = 127;
    a.addr[3] = 1;
    return a;
}

// Goes past plat with native level and option numbers, so a translation that is wrong in the same
// way for set and get still shows. If getsockopt fails, v stays -1, which matches no value
// expected in these tests.
int NativeInt(int fd, int level, int option)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, option, &v, &len);
    return v;
}

// A listening socket on 127.0.0.1 and a client connected to it.
struct Connected {
    // One thread can do all of this because the kernel completes the handshake against the listen
    // backlog: Connect returns before Accept is called.
    Connected()
    {
        listener = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
        plat::SockAddrIn a = Loopback4(0);
        EXPECT_EQ(plat::Bind(listener, reinterpret_cast<plat::SockAddr *>(&a), sizeof a), 0);
        EXPECT_EQ(plat::Listen(listener, 4), 0);
        int len = sizeof a;
        // Overwrites a with the port the kernel chose, so the same struct then serves as the
        // address to connect to.
        EXPECT_EQ(plat::GetSockName(listener, reinterpret_cast<plat::SockAddr *>(&a), &len), 0);
        port = plat::NetToHost16(a.port);
        client = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
        EXPECT_EQ(plat::Connect(client, reinterpret_cast<plat::SockAddr *>(&a), sizeof a), 0);
        server = plat::Accept(listener, nullptr, nullptr);
        EXPECT_GE(server, 0);
    }
    // Closes whatever is still open. A test that closes one of the sockets itself must set its
    // field to -1, or the number would be closed a second time, when it may already belong to
    // another socket.
    ~Connected()
    {
        for (int s : {client, server, listener})
            if (s >= 0)
                plat::CloseSocket(s);
    }
    int listener = -1, client = -1, server = -1, port = 0;
};

// An address whose connection the server side closed first (so it waits in
// TIME_WAIT) can be bound again at once; one that a socket listens on cannot.
TEST(Socket, ListenerRebindsAfterItsConnectionsClosedButNotBesideAnother)
{
    // Kept outside the block because the address is bound again after c is gone.
    int port = 0;
    {
        Connected c;
        port = c.port;
        // The side that closes first keeps the TIME_WAIT state. Left to the destructor, the client
        // would close first and the listener's port would not be the one waiting.
        plat::CloseSocket(c.server);
        c.server = -1;
        char byte;
        EXPECT_EQ(plat::Recv(c.client, &byte, 1, 0), 0);  // the server's end arrived
    }
    plat::SockAddrIn a = Loopback4(port);
    int again = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
    // No reuse option is set here, so the layer has to arrange it: Linux by default refuses to
    // bind a port that still has a connection in TIME_WAIT.
    ASSERT_EQ(plat::Bind(again, reinterpret_cast<plat::SockAddr *>(&a), sizeof a), 0);
    ASSERT_EQ(plat::Listen(again, 4), 0);
    int second = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
    // Address reuse must not go so far that two sockets share a port while one of them listens.
    EXPECT_NE(plat::Bind(second, reinterpret_cast<plat::SockAddr *>(&a), sizeof a), 0);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEADDRINUSE);
    plat::CloseSocket(second);
    plat::CloseSocket(again);
}

TEST(Socket, AddressesUseWinsockFamilies)
{
    Connected c;
    plat::SockAddrStorage peer{};
    // In and out: the call receives the room available and writes back the length used, so it
    // shrinks from the storage size to the 16 bytes of an IPv4 address.
    int len = sizeof peer;
    ASSERT_EQ(plat::GetPeerName(c.client, reinterpret_cast<plat::SockAddr *>(&peer), &len), 0);
    EXPECT_EQ(peer.family, plat::WS_AF_INET);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(plat::NetToHost16(reinterpret_cast<plat::SockAddrIn *>(&peer)->port), c.port);

    int s6 = plat::Socket(plat::WS_AF_INET6, plat::WS_SOCK_STREAM, 0);
    if (s6 < 0)
        GTEST_SKIP() << "no IPv6";
    plat::SockAddrIn6 a{};
    a.family = plat::WS_AF_INET6;
    // Makes the address ::1; the port stays 0 for the kernel to choose.
    a.addr[15] = 1;
    // A host may create IPv6 sockets and still have no ::1 address; the checks inside are then
    // passed over.
    if (plat::Bind(s6, reinterpret_cast<plat::SockAddr *>(&a), sizeof a) == 0) {
        plat::SockAddrStorage local{};
        len = sizeof local;
        ASSERT_EQ(plat::GetSockName(s6, reinterpret_cast<plat::SockAddr *>(&local), &len), 0);
        // 23 is the Winsock number for IPv6. Linux uses 10, so a family handed through
        // untranslated fails here.
        EXPECT_EQ(local.family, 23);
        EXPECT_EQ(len, 28);
    }
    plat::CloseSocket(s6);
}

TEST(Socket, ResolverAnswersInWinsockTerms)
{
    plat::AddrInfo hints{};
    hints.family = plat::WS_AF_INET6;
    hints.sockType = plat::WS_SOCK_STREAM;
    // A numeric host is only parsed, so the test needs no name server.
    hints.flags = plat::WS_AI_NUMERICHOST;
    plat::AddrInfo *list = nullptr;
    ASSERT_EQ(plat::GetAddrInfo("::1", "1666", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->family, 23);
    EXPECT_EQ(list->sockType, 1);
    EXPECT_EQ(list->addr->family, 23);
    EXPECT_EQ(list->addrLength, 28u);
    EXPECT_EQ(plat::NetToHost16(reinterpret_cast<plat::SockAddrIn6 *>(list->addr)->port), 1666);
    plat::FreeAddrInfo(list);

    // A flag Winsock does not know is refused.
    hints.flags = 0x10000;
    // The list was freed above. Clearing the pointer lets the check below show that a refused call
    // hands out nothing.
    list = nullptr;
    EXPECT_EQ(plat::GetAddrInfo("::1", "1666", &hints, &list), plat::WSAEINVAL);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEINVAL);

    // No host and no service.
    hints.flags = 0;
    EXPECT_EQ(plat::GetAddrInfo(nullptr, nullptr, &hints, &list), plat::WSAHOST_NOT_FOUND);
}

// The hook returns true to settle a lookup itself, either with an error code or with the addresses
// it put in answer, and false to leave it to the resolver. It sees family and flags in Winsock
// numbers.
TEST(Socket, ResolverHookDecides)
{
    std::string seen;
    plat::SetResolverHook([&](const char *node, const char *service, int family, int flags, int &code,
                              std::vector<plat::SockAddrStorage> &answer) {
        // Records the arguments as node/service/family/flags with "-" for a null string, so that
        // one comparison covers all four.
        seen = std::string(node ? node : "-") + "/" + (service ? service : "-") + "/" + std::to_string(family) +
               "/" + std::to_string(flags);
        if (std::string(node ? node : "") == "127.0.0.1")
            return false;
        if (std::string(node ? node : "") == "fail") {
            code = plat::WSATRY_AGAIN;
            return true;
        }
        plat::SockAddrStorage a{};
        *reinterpret_cast<plat::SockAddrIn *>(&a) = Loopback4(7);
        answer.push_back(a);
        return true;
    });
    plat::AddrInfo hints{};
    hints.family = plat::WS_AF_INET;
    hints.flags = plat::WS_AI_ALL | plat::WS_AI_ADDRCONFIG;
    plat::AddrInfo *list = nullptr;
    EXPECT_EQ(plat::GetAddrInfo("fail", "1", &hints, &list), plat::WSATRY_AGAIN);
    // Family 2 is IPv4, and 1280 is 0x100 (AI_ALL) plus 0x400 (AI_ADDRCONFIG), the Winsock values.
    EXPECT_EQ(seen, "fail/1/2/1280");
    ASSERT_EQ(plat::GetAddrInfo("any", nullptr, &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->family, plat::WS_AF_INET);
    EXPECT_EQ(list->next, nullptr);
    plat::FreeAddrInfo(list);
    // Not decided by the hook: the resolver answers.
    ASSERT_EQ(plat::GetAddrInfo("127.0.0.1", "9", nullptr, &list), 0);
    // Null hints reach the hook as family 0 and flags 0.
    EXPECT_EQ(seen, "127.0.0.1/9/0/0");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(plat::NetToHost16(reinterpret_cast<plat::SockAddrIn *>(list->addr)->port), 9);
    plat::FreeAddrInfo(list);
    // The lambda refers to the local variable seen, so it must not stay installed after this test
    // returns.
    plat::SetResolverHook(nullptr);
}

TEST(Socket, ErrorsAreWinsockCodes)
{
    // Nobody listens on a released port.
    Connected c;
    plat::SockAddrIn a = Loopback4(c.port);
    // Only the listener goes; the accepted connection lives on, but nothing takes new connections
    // on that port.
    plat::CloseSocket(c.listener);
    c.listener = -1;
    int s = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
    EXPECT_EQ(plat::Connect(s, reinterpret_cast<plat::SockAddr *>(&a), sizeof a), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNREFUSED);
    plat::CloseSocket(s);

    // Nothing to read on a non-blocking socket.
    uint32_t on = 1;
    ASSERT_EQ(plat::IoctlSocket(c.client, plat::WS_FIONBIO, &on), 0);
    char buf[4];
    EXPECT_EQ(plat::Recv(c.client, buf, sizeof buf, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);

    // Writing to a closed peer: a reset, never SIGPIPE.
    plat::CloseSocket(c.server);
    c.server = -1;
    int rc = 0;
    // The first sends can succeed, because the peer's reset comes back only after data has reached
    // the closed socket. The loop goes on until a send reports it, with 100 tries as the bound.
    for (int i = 0; i < 100 && rc >= 0; ++i)
        rc = plat::Send(c.client, "x", 1, 0);
    EXPECT_EQ(rc, plat::SOCKET_ERROR);
    // By default SIGPIPE would end the test process, so getting this far also shows that the
    // signal was not delivered.
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);

    // A descriptor of -1 gives WSAEBADF here, whereas PollSocket on a closed descriptor gives
    // WSAENOTSOCK in its own test.
    EXPECT_EQ(plat::Recv(-1, buf, 1, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEBADF);

    int v = 0, len = sizeof v;
    EXPECT_EQ(plat::GetSockOpt(c.client, plat::WS_SOL_SOCKET, 0x7777, reinterpret_cast<char *>(&v), &len),
              plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOPROTOOPT);
}

TEST(Socket, OptionsAsWinsockTakesThem)
{
    Connected c;
    // A one-byte BOOL.
    char off = 0, on = 1;
    // The native option takes an int, so the layer has to widen the single byte before it passes
    // it on.
    ASSERT_EQ(plat::SetSockOpt(c.client, plat::WS_SOL_SOCKET, plat::WS_SO_KEEPALIVE, &on, 1), 0);
    EXPECT_EQ(NativeInt(c.client, SOL_SOCKET, SO_KEEPALIVE), 1);
    ASSERT_EQ(plat::SetSockOpt(c.client, plat::WS_SOL_SOCKET, plat::WS_SO_KEEPALIVE, &off, 1), 0);
    EXPECT_EQ(NativeInt(c.client, SOL_SOCKET, SO_KEEPALIVE), 0);

    // Buffer sizes read back as set.
    int size = 300000;
    ASSERT_EQ(plat::SetSockOpt(c.client, plat::WS_SOL_SOCKET, plat::WS_SO_SNDBUF, reinterpret_cast<char *>(&size),
                               sizeof size),
              0);
    int got = 0, len = sizeof got;
    ASSERT_EQ(plat::GetSockOpt(c.client, plat::WS_SOL_SOCKET, plat::WS_SO_SNDBUF, reinterpret_cast<char *>(&got),
                               &len),
              0);
    EXPECT_EQ(got, size);
    // Linux doubles the requested size for its own bookkeeping: 300000 is stored as 600000, and
    // the plat getter has to undo that.
    EXPECT_EQ(NativeInt(c.client, SOL_SOCKET, SO_SNDBUF), 2 * size);

    int nodelay = 1;
    ASSERT_EQ(plat::SetSockOpt(c.client, plat::WS_IPPROTO_TCP, plat::WS_TCP_NODELAY,
                               reinterpret_cast<char *>(&nodelay), sizeof nodelay),
              0);
    EXPECT_EQ(NativeInt(c.client, IPPROTO_TCP, TCP_NODELAY), 1);

    got = 0;
    len = sizeof got;
    ASSERT_EQ(plat::GetSockOpt(c.client, plat::WS_SOL_SOCKET, plat::WS_SO_TYPE, reinterpret_cast<char *>(&got), &len),
              0);
    EXPECT_EQ(got, plat::WS_SOCK_STREAM);

    // Keep-alive times in milliseconds become whole seconds.
    plat::TcpKeepAlive ka{1, 30500, 2000};
    // Starts at 99 so that the 0 expected below must have been written by the call.
    uint32_t returned = 99;
    ASSERT_EQ(plat::WSAIoctl(c.client, plat::WS_SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned), 0);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(NativeInt(c.client, SOL_SOCKET, SO_KEEPALIVE), 1);
    // 30500 ms is rounded up to 31 s, while 2000 ms is exactly 2 s.
    EXPECT_EQ(NativeInt(c.client, IPPROTO_TCP, TCP_KEEPIDLE), 31);
    EXPECT_EQ(NativeInt(c.client, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    plat::TcpKeepAlive stop{0, 0, 0};
    // A zero in the first field switches keep-alive off, whatever the two times are.
    ASSERT_EQ(plat::WSAIoctl(c.client, plat::WS_SIO_KEEPALIVE_VALS, &stop, sizeof stop, nullptr, 0, &returned), 0);
    EXPECT_EQ(NativeInt(c.client, SOL_SOCKET, SO_KEEPALIVE), 0);

    uint32_t frequency = 1;
    EXPECT_EQ(plat::WSAIoctl(c.client, plat::WS_SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                             &returned),
              0);
    // A control code the layer does not know fails with WSAEINVAL instead of being ignored.
    EXPECT_EQ(plat::WSAIoctl(c.client, 0x12345678, &frequency, sizeof frequency, nullptr, 0, &returned),
              plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEINVAL);

    uint32_t waiting = 99;
    ASSERT_EQ(plat::IoctlSocket(c.client, plat::WS_FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0u);
}

// Leaving quick acknowledgement off must not hold back the handshake: the
// connection is ready to accept as soon as connect returns.
TEST(Socket, AckFrequencyZeroKeepsTheHandshakePrompt)
{
    int listener = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
    plat::SockAddrIn a = Loopback4(0);
    ASSERT_EQ(plat::Bind(listener, reinterpret_cast<plat::SockAddr *>(&a), sizeof a), 0);
    ASSERT_EQ(plat::Listen(listener, 4), 0);
    int len = sizeof a;
    plat::GetSockName(listener, reinterpret_cast<plat::SockAddr *>(&a), &len);

    int client = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
    uint32_t frequency = 0, returned = 0;
    // Set before Connect on purpose: with quick acknowledgement off, Linux may delay the ACK that
    // completes the handshake, and the listener would not see the connection until that ACK is
    // sent.
    EXPECT_EQ(plat::WSAIoctl(client, plat::WS_SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                             &returned),
              0);
    ASSERT_EQ(plat::Connect(client, reinterpret_cast<plat::SockAddr *>(&a), sizeof a), 0);
    bool readable = false, writable = false;
    // The 100 ms bound is what makes this a test of promptness; a pending connection makes the
    // listener readable.
    EXPECT_EQ(plat::PollSocket(listener, true, false, 100, &readable, &writable), 1);
    EXPECT_TRUE(readable);
    plat::CloseSocket(client);
    plat::CloseSocket(listener);
}

// Linux drops TCP_QUICKACK once a connection turns into request and reply;
// ack frequency 1 lasts for the socket's life, as on Windows, so every
// receive leaves it set (a peer's Nagle-held tail then is not kept waiting on
// a delayed ACK). Frequency 0 gives the setting up again.
TEST(Socket, AckFrequencyOneLastsThroughRequestsAndReplies)
{
    Connected c;
    uint32_t frequency = 1, returned = 0;
    ASSERT_EQ(plat::WSAIoctl(c.client, plat::WS_SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                             &returned),
              0);
    char buf[16];
    // An ASSERT inside the lambda leaves only the lambda, so the checks after a failed round still
    // run.
    auto roundTrip = [&] {
        ASSERT_EQ(plat::Send(c.client, "req", 3, 0), 3);
        ASSERT_EQ(plat::Recv(c.server, buf, sizeof buf, 0), 3);
        ASSERT_EQ(plat::Send(c.server, "reply", 5, 0), 5);
        ASSERT_EQ(plat::Recv(c.client, buf, sizeof buf, 0), 5);
    };
    for (int i = 0; i < 4; ++i) {
        roundTrip();
        // Read after the client's receive, the point at which the layer has to have set the option
        // again.
        EXPECT_EQ(NativeInt(c.client, IPPROTO_TCP, TCP_QUICKACK), 1) << "round " << i;
    }
    // The server's side never asked for it and turns interactive.
    EXPECT_EQ(NativeInt(c.server, IPPROTO_TCP, TCP_QUICKACK), 0);

    // 2 withdraws the request as well. Two more rounds then let the kernel fall back to delayed
    // ACKs, which shows that receives no longer renew the option.
    frequency = 2;
    ASSERT_EQ(plat::WSAIoctl(c.client, plat::WS_SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                             &returned),
              0);
    for (int i = 0; i < 2; ++i)
        roundTrip();
    EXPECT_EQ(NativeInt(c.client, IPPROTO_TCP, TCP_QUICKACK), 0);
}

// A descriptor number used again by a new socket starts without it.
TEST(Socket, AckFrequencyEndsWithTheSocket)
{
    {
        // Both ends, so that whichever number the next client gets was marked.
        Connected c;
        uint32_t frequency = 1, returned = 0;
        for (int s : {c.client, c.server})
            ASSERT_EQ(plat::WSAIoctl(s, plat::WS_SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                                     &returned),
                      0);
    }
    // Linux hands out the lowest free descriptor numbers, so these sockets take over the ones just
    // closed.
    Connected again;
    char buf[16];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(plat::Send(again.client, "req", 3, 0), 3);
        ASSERT_EQ(plat::Recv(again.server, buf, sizeof buf, 0), 3);
        ASSERT_EQ(plat::Send(again.server, "reply", 5, 0), 5);
        ASSERT_EQ(plat::Recv(again.client, buf, sizeof buf, 0), 5);
    }
    // A mark kept by number and not removed on close would have set the option again at the
    // client's last receive.
    EXPECT_EQ(NativeInt(again.client, IPPROTO_TCP, TCP_QUICKACK), 0);
}

TEST(Socket, PollSocket)
{
    Connected c;
    // Each flag starts with the value opposite to the one first expected of a real answer, so a
    // result that was not written shows.
    bool r = true, w = false;
    EXPECT_EQ(plat::PollSocket(c.client, true, false, 20, &r, &w), 0);
    EXPECT_FALSE(r);
    // Both directions are asked for and only one is ready: the call returns at once and reports
    // them separately.
    EXPECT_EQ(plat::PollSocket(c.client, true, true, 1000, &r, &w), 1);
    EXPECT_FALSE(r);
    EXPECT_TRUE(w);
    plat::Shutdown(c.server, plat::WS_SD_SEND);
    // An end of stream counts as readable, since a receive would return 0 without blocking.
    EXPECT_EQ(plat::PollSocket(c.client, true, false, 1000, &r, &w), 1);
    EXPECT_TRUE(r);
    char buf[1];
    EXPECT_EQ(plat::Recv(c.client, buf, 1, 0), 0);

    int closed = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
    plat::CloseSocket(closed);
    // A closed descriptor is an error, not a timeout, even with a wait of 0.
    EXPECT_EQ(plat::PollSocket(closed, true, false, 0, &r, &w), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);
}

TEST(Socket, NamesAndStartUp)
{
    char text[64];
    const uint8_t v4[4] = {10, 0, 0, 5};
    EXPECT_STREQ(plat::InetNtop(plat::WS_AF_INET, v4, text, sizeof text), "10.0.0.5");
    EXPECT_EQ(plat::InetNtop(plat::WS_AF_UNIX, v4, text, sizeof text), nullptr);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEAFNOSUPPORT);
    // The text needs 9 bytes with its terminator, so a buffer of 4 is refused and not filled with
    // a cut-off address.
    EXPECT_EQ(plat::InetNtop(plat::WS_AF_INET, v4, text, 4), nullptr);

    plat::SockAddrIn a = Loopback4(1666);
    char host[plat::WS_NI_MAXHOST], service[plat::WS_NI_MAXSERV];
    // The numeric flags keep host and service as digits, so neither depends on a name lookup on
    // the test machine.
    ASSERT_EQ(plat::GetNameInfo(reinterpret_cast<plat::SockAddr *>(&a), sizeof a, host, sizeof host, service,
                                sizeof service, plat::WS_NI_NUMERICHOST | plat::WS_NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(service, "1666");

    // The version word holds 2.2 here and 1.1 in the next call, which is refused.
    EXPECT_EQ(plat::WSAStartup(0x0202), 0);
    EXPECT_EQ(plat::WSAStartup(0x0101), plat::WSAVERNOTSUPPORTED);
    EXPECT_EQ(plat::WSACleanup(), 0);
    EXPECT_EQ(plat::WinsockFamily(AF_INET6), 23);
    EXPECT_EQ(plat::NativeFamily(23), AF_INET6);
}

} // namespace socket_test
