/*
 * Tests the NetUtils helpers for address text, address syntax, adapter lookup and socket options.
 * The text and syntax tests feed literals straight in, with V4 and V6 building the socket
 * addresses. Adapter lookups run against a list that the AdapterTable fixture installs through
 * plat::SetAdapterSource and removes afterwards. The socket tests work on real TCP sockets and
 * read the result back from the system with getsockopt, so what they see depends partly on the
 * machine's limits. Tunables and the adapter source outlive a single test, which is why the
 * fixtures put them back in TearDown.
 */
#include "net/netutils.h"

#include "lib/rpc/tracecapture.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "platform/error.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace netutils_test {

// Builds an address in the platform layer's layout inside zeroed storage, with the port in network
// byte order. The text has to be a full dotted quad, because the result of inet_pton is not looked
// at.
plat::SockAddrStorage V4(const char *text, int port)
{
    plat::SockAddrStorage s{};
    auto *a = reinterpret_cast<plat::SockAddrIn *>(&s);
    a->family = plat::WS_AF_INET;
    a->port = plat::HostToNet16(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, a->addr);
    return s;
}

plat::SockAddrStorage V6(const char *text, int port)
{
    plat::SockAddrStorage s{};
    auto *a = reinterpret_cast<plat::SockAddrIn6 *>(&s);
    a->family = plat::WS_AF_INET6;
    a->port = plat::HostToNet16(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, a->addr);
    return s;
}

// A negative family means the one stored in the address itself; another value overrides it for the
// call.
std::string Text(const plat::SockAddrStorage &s, int flags, int family = -1)
{
    StrBuf out;
    NetUtils::GetAddressText(family < 0 ? s.family : family, reinterpret_cast<const plat::SockAddr *>(&s), flags,
                             out);
    return out.Text();
}

TEST(NetUtilsAddressText, NumericForms)
{
    EXPECT_EQ(Text(V4("127.0.0.1", 1666), NAF_PORT), "127.0.0.1:1666");
    EXPECT_EQ(Text(V4("127.0.0.1", 1666), 0), "127.0.0.1");
    EXPECT_EQ(Text(V6("::1", 1666), NAF_PORT), "[::1]:1666");
    // The brackets belong to the IPv6 form itself and appear even when no port follows.
    EXPECT_EQ(Text(V6("fe80::1:2", 0), 0), "[fe80::1:2]");
    // An IPv4-mapped IPv6 address reads as the IPv4 address, without brackets.
    EXPECT_EQ(Text(V6("::ffff:10.0.0.5", 1666), 0), "10.0.0.5");
    EXPECT_EQ(Text(V6("::ffff:10.0.0.5", 1666), NAF_PORT), "10.0.0.5:1666");

    plat::SockAddrStorage unix{};
    unix.family = plat::WS_AF_UNIX;
    // A family that is neither IPv4 nor IPv6 has no port to show, so NAF_PORT adds nothing.
    EXPECT_EQ(Text(unix, NAF_PORT), "unknown");
    EXPECT_EQ(Text(unix, 0), "unknown");
}

TEST(NetUtilsAddressText, ResolvesNamesButNeverTheUnspecifiedAddress)
{
    // /etc/hosts names 127.0.0.1; the unspecified addresses stay numeric.
    std::string loop = Text(V4("127.0.0.1", 0), NAF_RESOLVE);
    // The name found depends on the machine, so the test asks just for something other than the
    // number.
    EXPECT_NE(loop, "127.0.0.1");
    EXPECT_FALSE(loop.empty());
    EXPECT_EQ(Text(V4("0.0.0.0", 80), NAF_RESOLVE | NAF_PORT), "0.0.0.0:80");
    EXPECT_EQ(Text(V6("::", 80), NAF_RESOLVE | NAF_PORT), "[::]:80");
}

TEST(NetUtilsAddressText, PortAndFamily)
{
    // The ports are picked to catch conversion slips: 65535 would turn negative as a signed 16-bit
    // value, and 1 would read as 256 on a little-endian machine without the byte swap.
    plat::SockAddrStorage v4 = V4("10.1.2.3", 65535), v6 = V6("::1", 1);
    EXPECT_EQ(NetUtils::GetPort(reinterpret_cast<plat::SockAddr *>(&v4)), 65535);
    EXPECT_EQ(NetUtils::GetPort(reinterpret_cast<plat::SockAddr *>(&v6)), 1);
    EXPECT_FALSE(NetUtils::IsIPv6Address(reinterpret_cast<plat::SockAddr *>(&v4)));
    EXPECT_TRUE(NetUtils::IsIPv6Address(reinterpret_cast<plat::SockAddr *>(&v6)));
    plat::SockAddrStorage other{};
    other.family = plat::WS_AF_UNIX;
    EXPECT_EQ(NetUtils::GetPort(reinterpret_cast<plat::SockAddr *>(&other)), -1);

    StrBuf out("old");
    const uint8_t four[4] = {192, 0, 2, 7};
    // The flag tells how many bytes are read: four for false, sixteen for true. The old text is
    // replaced, not appended to.
    NetUtils::GetInAddrText(four, false, out);
    EXPECT_STREQ(out.Text(), "192.0.2.7");
    const uint8_t sixteen[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    NetUtils::GetInAddrText(sixteen, true, out);
    EXPECT_STREQ(out.Text(), "2001:db8::1");
}

TEST(NetUtilsSyntax, IPv4)
{
    // The strict form wants exactly three dots, the loose form accepts fewer, and four dots fail
    // both. Groups are not checked for content, so "..." passes as syntax; a true result does not
    // mean the text converts to an address.
    struct Case {
        const char *text;
        bool strict;
        bool loose;
    } cases[] = {
        {"10.0.0.1", true, true}, {"10.0.1", false, true}, {"1666", false, true},
        {"", false, false},       {"1.2.3.4.5", false, false}, {"10.0.0.x", false, false},
        {"...", true, true},      {"-1.0.0.0", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetUtils::IsIPv4Syntax(StrPtr(c.text), false), c.strict);
        EXPECT_EQ(NetUtils::IsIPv4Syntax(StrPtr(c.text), true), c.loose);
    }
}

TEST(NetUtilsSyntax, IPv6)
{
    // The cases pin a check of shape, not a full parse. A missing "]" after "[" is accepted while
    // a stray "]" is refused, and an empty zone after "%" passes.
    struct Case {
        const char *text;
        bool want;
    } cases[] = {
        {"::1", true},
        {"[fe80::1]", true},
        {"fe80::1%eth0", true},
        {"1:2:3:4:5:6:7:8", true},
        {"::ffff:10.0.0.1", true},
        {"[fe80::1%eth0]", false},   // the zone runs to the end; "]" is not a letter or digit
        {"1:2:3", false},            // two colons, no double colon
        {"10.0.0.1", false},
        {"", false},
        {"[::1", true},
        {"::1]", false},             // a "]" without "["
        {"[::1]x", false},
        {"::ffff:10.0.1", false},    // two dots
        {"1.2.3.4::", false},        // a colon after a dot
        {"g::1", false},
        {"fe80::1%", true},
        {"fe80::1%eth-0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetUtils::IsIPv6Syntax(StrPtr(c.text)), c.want);
    }
}

TEST(NetUtilsSyntax, Mac)
{
    // The third column is the flag reported through the second argument. It follows a leading "["
    // even when the text is refused, as in the case with ":1666" after the bracket.
    struct Case {
        const char *text;
        bool want;
        bool bracketed;
    } cases[] = {
        {"00:1a:2B:3c:4d:5e", true, false},
        {"[00:1a:2b:3c:4d:5e]", true, true},
        {"0:1a:2b:3c:4d:5e", false, false},      // a one-digit group before a colon
        {"00-1a-2b-3c-4d-5e", false, false},
        {"00:1a:2b:3c:4d:", true, false},        // the last group may be empty
        {"00:1a:2b:3c:4d:5", true, false},
        {"00:1a:2b:3c:4d:5e6", false, false},
        {"00:1a:2b:3c:4d:5e:6f", false, false},  // six colons
        {"00:1a:2b:3c:4d:5e]", false, false},    // "]" without "["
        {"[00:1a:2b:3c:4d:5e]:1666", false, true},
        {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected value, so the check below fails if the function
        // never writes it.
        bool bracketed = !c.bracketed;
        EXPECT_EQ(NetUtils::IsMacSyntax(StrPtr(c.text), bracketed), c.want);
        // For empty text the flag is left unchecked; just the false result matters there.
        if (*c.text) {
            EXPECT_EQ(bracketed, c.bracketed);
        }
    }
}

TEST(NetUtilsSyntax, MacText)
{
    // The bytes cover zero padding (0x00 gives "00") and upper-case letters (0xc3 gives "C3").
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff};
    StrBuf out;
    NetUtils::MacText(mac, out);
    EXPECT_STREQ(out.Text(), "00:1A:2B:C3:D4:FF");
}

// A fixed adapter list in place of the machine's.
class AdapterTable : public ::testing::Test {
protected:
    static plat::AdapterAddresses Adapter(const char *name, uint32_t type, int status,
                                          std::vector<uint8_t> mac, std::vector<plat::SockAddrStorage> addrs)
    {
        plat::AdapterAddresses a;
        a.name = name;
        a.ifType = type;
        a.operStatus = status;
        // Copies as many bytes as the caller lists, so mac must fit in physicalAddress. The length
        // is stored apart because the lookup depends on it.
        std::memcpy(a.physicalAddress, mac.data(), mac.size());
        a.physicalAddressLength = static_cast<uint32_t>(mac.size());
        a.unicast = std::move(addrs);
        return a;
    }

    void SetUp() override
    {
        // Entries the lookup must pass over each have a reason: lo and wlan0 have another type,
        // down0 is not up, and ib0 has an eight-byte address. The first six bytes of ib0 equal the
        // address a test asks for, so a comparison that ignored the length would match it.
        adapters = {
            Adapter("lo", plat::IF_TYPE_SOFTWARE_LOOPBACK, plat::IF_OPER_STATUS_UP, {0, 0, 0, 0, 0, 0},
                    {V4("127.0.0.1", 0)}),
            Adapter("down0", plat::IF_TYPE_ETHERNET_CSMACD, plat::IF_OPER_STATUS_DOWN,
                    {0x02, 0, 0, 0, 0, 0x01}, {V4("192.0.2.1", 0)}),
            Adapter("wlan0", plat::IF_TYPE_IEEE80211, plat::IF_OPER_STATUS_UP, {0x02, 0, 0, 0, 0, 0x02},
                    {V4("192.0.2.2", 0)}),
            Adapter("eth0", plat::IF_TYPE_ETHERNET_CSMACD, plat::IF_OPER_STATUS_UP, {0x02, 0xab, 0, 0, 0, 0x03},
                    {V4("192.0.2.3", 0), V6("fe80::3", 0), V4("192.0.2.33", 0), V6("2001:db8::3", 0)}),
            Adapter("eth1", plat::IF_TYPE_ETHERNET_CSMACD, plat::IF_OPER_STATUS_UP, {0x02, 0, 0, 0, 0, 0x04},
                    {V6("2001:db8::4", 0)}),
            Adapter("eth2", plat::IF_TYPE_ETHERNET_CSMACD, plat::IF_OPER_STATUS_UP, {0x02, 0, 0, 0, 0, 0x05}, {}),
            Adapter("ib0", plat::IF_TYPE_ETHERNET_CSMACD, plat::IF_OPER_STATUS_UP, {0x02, 0, 0, 0, 0, 0x06, 7, 8},
                    {V4("192.0.2.6", 0)}),
        };
        // The lambda reads adapters through this at the time of the call, so it must not stay
        // installed after the fixture is gone; TearDown takes it out.
        plat::SetAdapterSource([this](int, std::vector<plat::AdapterAddresses> &out) {
            out = adapters;
            return plat::ERROR_SUCCESS;
        });
    }
    void TearDown() override { plat::SetAdapterSource(nullptr); }

    std::vector<plat::AdapterAddresses> adapters;
};

TEST_F(AdapterTable, FindsTheUpEthernetAdapterIgnoringCase)
{
    // Both buffers start with junk to show that the lookup replaces their content.
    StrBuf v4("x"), v6("y");
    ASSERT_TRUE(NetUtils::FindAdapterAddresses(StrPtr("02:AB:00:00:00:03"), v4, v6));
    // The last address of each family is the one given.
    EXPECT_STREQ(v4.Text(), "192.0.2.33");
    EXPECT_STREQ(v6.Text(), "2001:db8::3");
    ASSERT_TRUE(NetUtils::FindAdapterAddresses(StrPtr("02:ab:00:00:00:03"), v4, v6));
    EXPECT_STREQ(v4.Text(), "192.0.2.33");
}

TEST_F(AdapterTable, AnAdapterWithoutAddressesIsFound)
{
    StrBuf v4("x"), v6("y");
    // The result says whether the adapter exists, not whether it has an address. A caller that
    // needs one has to test the two texts for emptiness.
    EXPECT_TRUE(NetUtils::FindAdapterAddresses(StrPtr("02:00:00:00:00:05"), v4, v6));
    EXPECT_STREQ(v4.Text(), "");
    EXPECT_STREQ(v6.Text(), "");
}

TEST_F(AdapterTable, DownWirelessLoopbackAndLongAddressesAreNotFound)
{
    // The last address, ending in 99, belongs to no adapter in the list; the others belong to
    // entries that are passed over.
    for (const char *mac : {"02:00:00:00:00:01", "02:00:00:00:00:02", "00:00:00:00:00:00", "02:00:00:00:00:06",
                            "02:00:00:00:00:99"}) {
        SCOPED_TRACE(mac);
        StrBuf v4("x"), v6("y");
        EXPECT_FALSE(NetUtils::FindAdapterAddresses(StrPtr(mac), v4, v6));
        // The buffers are emptied on failure too, so no earlier text can be mistaken for a result.
        EXPECT_STREQ(v4.Text(), "");
        EXPECT_STREQ(v6.Text(), "");
    }
}

TEST_F(AdapterTable, AFailingListFindsNothing)
{
    // Replaces the source that SetUp installed, and the list is left unfilled. TearDown removes
    // this one in the same way.
    plat::SetAdapterSource([](int, std::vector<plat::AdapterAddresses> &) { return plat::ERROR_NOT_ENOUGH_MEMORY; });
    StrBuf v4, v6;
    EXPECT_FALSE(NetUtils::FindAdapterAddresses(StrPtr("02:AB:00:00:00:03"), v4, v6));
}

TEST(NetUtilsAdapters, TheMachineListHasLoopback)
{
    std::vector<plat::AdapterAddresses> list;
    // No fixture here, so this reads the machine's own adapters and depends on no other source
    // being left installed.
    ASSERT_EQ(plat::GetAdaptersAddresses(plat::WS_AF_UNSPEC, list), plat::ERROR_SUCCESS);
    bool loopback = false;
    for (const plat::AdapterAddresses &a : list)
        if (a.ifType == plat::IF_TYPE_SOFTWARE_LOOPBACK) {
            loopback = true;
            for (const plat::SockAddrStorage &s : a.unicast)
                EXPECT_TRUE(s.family == plat::WS_AF_INET || s.family == plat::WS_AF_INET6);
        }
    EXPECT_TRUE(loopback);
}

// The socket buffer sizes as the system holds them (Linux keeps twice the size
// asked for).
int NativeSize(int fd, int option)
{
    // Stays 0 if getsockopt fails, which matches none of the sizes the tests expect.
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, option, &v, &len);
    return v;
}

// Gives each test a fresh TCP socket with small buffers, then closes it and resets the tunables so
// that a changed setting does not reach the next test.
class SocketSizes : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Start small so that raising shows.
        int small = 8192;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    void TearDown() override
    {
        plat::CloseSocket(fd);
        Tunables::ResetAll();
    }
    int fd = -1;
};

TEST_F(SocketSizes, AutotuneRaisesOnlyTheSendBuffer)
{
    NetUtils::SetupSocketSizes(fd, 0);
    // The system reports double: 524288 asked for reads back as 1048576. The receive buffer keeps
    // its starting 8192, read back as 16384.
    EXPECT_EQ(NativeSize(fd, SO_SNDBUF), 2 * 524288);
    EXPECT_EQ(NativeSize(fd, SO_RCVBUF), 2 * 8192);
}

TEST_F(SocketSizes, WithoutAutotuneBothAreRaised)
{
    // The size suffix counts in binary units, so "1m" is 1048576 bytes. The test needs a system
    // that grants this much in both directions.
    Tunables::Set("net.autotune=0,net.tcpsize=1m");
    NetUtils::SetupSocketSizes(fd, 1);
    EXPECT_EQ(NativeSize(fd, SO_SNDBUF), 2 * 1048576);
    EXPECT_EQ(NativeSize(fd, SO_RCVBUF), 2 * 1048576);
}

TEST_F(SocketSizes, BuffersAreNeverLowered)
{
    // A buffer larger than the size asked for (512 KiB): past the system's
    // cap with the capability to force it, within the cap without.
    int big = 4 << 20;
    // SO_SNDBUFFORCE goes past net.core.wmem_max but needs CAP_NET_ADMIN. The plain option used
    // otherwise is cut to that limit without an error, hence the smaller 1 MiB request and the
    // read-back below.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
        big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    int before = NativeSize(fd, SO_SNDBUF);
    // Both sides are doubled values, so the bound is 1048576. At or below it the buffer would not
    // be larger than the size asked for, and an unchanged value would prove nothing about
    // lowering.
    if (before <= 2 * 524288)
        GTEST_SKIP() << "no send buffer above 512 KiB: net.core.wmem_max caps it at " << before / 2
                     << " bytes and forcing past it (SO_SNDBUFFORCE) needs CAP_NET_ADMIN";
    Tunables::Set("net.autotune=0");
    NetUtils::SetupSocketSizes(fd, 0);
    EXPECT_EQ(NativeSize(fd, SO_SNDBUF), before);
}

TEST_F(SocketSizes, Traces)
{
    TraceCapture trace(DT_NET, 2);
    NetUtils::SetupSocketSizes(fd, 1);
    std::string all = trace.All();
    // The descriptor number differs from run to run, so the expected line is put together from it.
    std::string fdText = std::to_string(fd);
    EXPECT_NE(all.find("NetUtils::SetupSocketSizes(fd=" + fdText + ", auto=1, after=1, req=524288)\n"),
              std::string::npos);
    // The trace gives the size as it was asked for, 8192, not the doubled 16384 that getsockopt
    // returns.
    EXPECT_NE(all.find("): snd buf=8192\n"), std::string::npos);
    EXPECT_NE(all.find("): sndbuf=524288\n"), std::string::npos);
    // With autotuning left on, the receive buffer is not touched, so no line about it may appear.
    EXPECT_EQ(all.find("rcv buf"), std::string::npos);
}

TEST(NetUtilsOptions, NagleAndAFailingOptionIsTraced)
{
    int fd = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Neither 0 nor 1, so a failed read cannot pass for an expected setting.
    int v = -1;
    socklen_t len = sizeof v;
    // The option is the inverse of the argument: 0 turns Nagle off and so sets TCP_NODELAY to 1,
    // while the nonzero 2 below clears it.
    NetUtils::SetNagle(fd, 0);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    NetUtils::SetNagle(fd, 2);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 0);
    // Closed on purpose, so the call below gets a dead descriptor. Opening another one in between
    // could reuse the number and let the option succeed.
    plat::CloseSocket(fd);

    TraceCapture trace(DT_NET, 1);
    int one = 1;
    EXPECT_NE(NetUtils::SetSockOpt("Caller", fd, plat::WS_IPPROTO_TCP, plat::WS_TCP_NODELAY, &one, sizeof one,
                                   "TCP_NODELAY"),
              0);
    // Compares the whole capture, so the failure must give exactly one line, with the caller's
    // name, the option's name and the value 1.
    EXPECT_EQ(trace.All(), "Caller setsockopt(TCP_NODELAY, 1) failed, error = The file handle supplied is not "
                           "valid.\n");
}

} // namespace netutils_test
