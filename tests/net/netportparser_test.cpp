/*
 * Pins down how NetPortParser splits an address into transport, host and port, and what it then
 * answers about address family, TLS and validity. Most tests are tables: each row builds a parser
 * from the text and compares its getters with the expected values. The AddressTable fixture
 * replaces the machine's network adapters with two fixed ones, so that hosts written as MAC
 * addresses resolve the same way everywhere. That adapter source and the tunables are
 * process-wide, so the fixture resets both after each of its tests.
 */
#include "net/netportparser.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "platform/error.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace netportparser_test {

std::string Fmt(const Error &e)
{
    // EF_NEWLINE ends the formatted text with a line break, which is why CheckAddress below
    // appends one to each expected message.
    StrBuf out;
    e.Fmt(&out, Error::EF_NEWLINE);
    return out.Text();
}

// One row: the address and what the parser makes of it.
struct AddressCase {
    const char *address;
    const char *transport;
    const char *host;
    const char *port;
    // The text after a recognised prefix, unchanged: brackets stay here although the host loses
    // them, and a MAC address stays although the host becomes an IP address.
    const char *hostPort;
    // True when a host is followed by its own colon. "server:" counts; "[::1]" does not, although
    // its host is read, and neither do the stdio commands.
    bool hostGiven;
    // The prefix as typed, so PT_NONE when there was none, whatever the host looks like.
    int requested;
    // The prefix after the host is known. It differs from the requested one only where tcp, ssl or
    // no prefix meets a host that settles the family.
    int effective;
};

// Adapter used by the MAC rows: up, Ethernet, with one address of each family;
// the second has an IPv6 address only.
class AddressTable : public ::testing::Test {
protected:
    // The source hands out two adapters that are up and of type Ethernet. It clears the caller's
    // vector first, so a repeated query gives the same two entries and does not pile them up.
    void SetUp() override
    {
        plat::SetAdapterSource([](int, std::vector<plat::AdapterAddresses> &out) {
            out.clear();
            auto add = [&out](uint8_t last, const char *v4, const char *v6) {
                plat::AdapterAddresses a;
                a.name = "eth";
                a.ifType = plat::IF_TYPE_ETHERNET_CSMACD;
                a.operStatus = plat::IF_OPER_STATUS_UP;
                // Only the last byte varies: 0x5e gives the address written 00:1a:2b:3c:4d:5e in
                // the table below, and 0x5f gives the one ending in 5f.
                const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, last};
                std::memcpy(a.physicalAddress, mac, 6);
                a.physicalAddressLength = 6;
                if (v4) {
                    // The storage is zeroed first, so the fields that are not set here have a
                    // known value. The cast then fills it in as the family's own layout.
                    plat::SockAddrStorage s{};
                    auto *in = reinterpret_cast<plat::SockAddrIn *>(&s);
                    in->family = plat::WS_AF_INET;
                    inet_pton(AF_INET, v4, in->addr);
                    a.unicast.push_back(s);
                }
                // A null text leaves the family out, which is how the second adapter comes to have
                // no IPv4 address.
                if (v6) {
                    plat::SockAddrStorage s{};
                    auto *in6 = reinterpret_cast<plat::SockAddrIn6 *>(&s);
                    in6->family = plat::WS_AF_INET6;
                    inet_pton(AF_INET6, v6, in6->addr);
                    a.unicast.push_back(s);
                }
                out.push_back(a);
            };
            add(0x5e, "192.0.2.10", "2001:db8::10");
            add(0x5f, nullptr, "2001:db8::11");
            return plat::ERROR_SUCCESS;
        });
    }
    void TearDown() override
    {
        // FamilyQuestions leaves net.rfc3484 at 1 after its last row, so without the reset later
        // tests would see that setting and the made-up adapters.
        plat::SetAdapterSource(nullptr);
        Tunables::ResetAll();
    }
};

TEST_F(AddressTable, Parse)
{
    using P = NetPortParser;
    // The last colon separates the port: "fe80::1:1666" gives host fe80::1 and port 1666, and in
    // "00:1a:2b:3c:4d:5e:1666" the six pairs before it are looked up among the adapters. A MAC
    // address that no adapter has, such as the one ending in 60, stays as the host text. "10.0.1"
    // is not a full IPv4 literal, so it does not refine the prefix. Bare "jsh" is a transport, but
    // bare "JSH" is read as a port.
    const AddressCase cases[] = {
        {"1666", "", "", "1666", "1666", false, P::PT_NONE, P::PT_NONE},
        {"server:1666", "", "server", "1666", "server:1666", true, P::PT_NONE, P::PT_NONE},
        {"tcp:server:1666", "tcp", "server", "1666", "server:1666", true, P::PT_TCP, P::PT_TCP},
        {"SSL:server:1666", "ssl", "server", "1666", "server:1666", true, P::PT_SSL, P::PT_SSL},
        {"tcp4:server:1666", "tcp4", "server", "1666", "server:1666", true, P::PT_TCP4, P::PT_TCP4},
        {"tcp6:server:1666", "tcp6", "server", "1666", "server:1666", true, P::PT_TCP6, P::PT_TCP6},
        {"tcp46:server:1666", "tcp46", "server", "1666", "server:1666", true, P::PT_TCP46, P::PT_TCP46},
        {"TCP64:server:1666", "tcp64", "server", "1666", "server:1666", true, P::PT_TCP64, P::PT_TCP64},
        {"ssl4:server:1666", "ssl4", "server", "1666", "server:1666", true, P::PT_SSL4, P::PT_SSL4},
        {"ssl6:server:1666", "ssl6", "server", "1666", "server:1666", true, P::PT_SSL6, P::PT_SSL6},
        {"ssl46:server:1666", "ssl46", "server", "1666", "server:1666", true, P::PT_SSL46, P::PT_SSL46},
        {"ssl64:server:1666", "ssl64", "server", "1666", "server:1666", true, P::PT_SSL64, P::PT_SSL64},
        // Literal hosts refine the family of tcp, ssl and no prefix.
        {"10.0.0.1:1666", "tcp4", "10.0.0.1", "1666", "10.0.0.1:1666", true, P::PT_NONE, P::PT_TCP4},
        {"tcp:10.0.0.1:1666", "tcp4", "10.0.0.1", "1666", "10.0.0.1:1666", true, P::PT_TCP, P::PT_TCP4},
        {"ssl:10.0.0.1:1666", "ssl4", "10.0.0.1", "1666", "10.0.0.1:1666", true, P::PT_SSL, P::PT_SSL4},
        {"[fe80::1%eth0]:1666", "tcp6", "fe80::1%eth0", "1666", "[fe80::1%eth0]:1666", true, P::PT_NONE,
         P::PT_TCP6},
        {"ssl:[::1]:1666", "ssl6", "::1", "1666", "[::1]:1666", true, P::PT_SSL, P::PT_SSL6},
        {"tcp:[::1]:1666", "tcp6", "::1", "1666", "[::1]:1666", true, P::PT_TCP, P::PT_TCP6},
        {"tcp46:[::1]:1666", "tcp46", "::1", "1666", "[::1]:1666", true, P::PT_TCP46, P::PT_TCP46},
        {"fe80::1:1666", "tcp6", "fe80::1", "1666", "fe80::1:1666", true, P::PT_NONE, P::PT_TCP6},
        {"tcp4:10.0.0.1:1666", "tcp4", "10.0.0.1", "1666", "10.0.0.1:1666", true, P::PT_TCP4, P::PT_TCP4},
        {"10.0.1:1666", "", "10.0.1", "1666", "10.0.1:1666", true, P::PT_NONE, P::PT_NONE},
        // Bracketed hosts: the last "]" closes; a port may follow without ":".
        {"[::1]", "tcp6", "::1", "", "[::1]", false, P::PT_NONE, P::PT_TCP6},
        {"[::1]1666", "tcp6", "::1", "1666", "[::1]1666", false, P::PT_NONE, P::PT_TCP6},
        {"[a]b]:1", "", "a]b", "1", "[a]b]:1", true, P::PT_NONE, P::PT_NONE},
        // The stdio transports keep their command whole.
        {"rsh:server -i", "rsh", "server -i", "", "server -i", false, P::PT_RSH, P::PT_RSH},
        {"RSH:a:b:c", "rsh", "a:b:c", "", "a:b:c", false, P::PT_RSH, P::PT_RSH},
        {"jsh", "jsh", "jsh", "", "jsh", false, P::PT_JSH, P::PT_JSH},
        {"rsh", "rsh", "rsh", "", "rsh", false, P::PT_RSH, P::PT_RSH},
        {"jsh:", "jsh", "", "", "", false, P::PT_JSH, P::PT_JSH},
        {"JSH", "", "", "JSH", "JSH", false, P::PT_NONE, P::PT_NONE},
        // Unknown prefixes belong to the host.
        {"tcpx:server:1666", "", "tcpx:server", "1666", "tcpx:server:1666", true, P::PT_NONE, P::PT_NONE},
        {"tc:server:1666", "", "tc:server", "1666", "tc:server:1666", true, P::PT_NONE, P::PT_NONE},
        {"tcp:1666", "tcp", "", "1666", "1666", false, P::PT_TCP, P::PT_TCP},
        {"server:", "", "server", "", "server:", true, P::PT_NONE, P::PT_NONE},
        {"", "", "", "", "", false, P::PT_NONE, P::PT_NONE},
        // A MAC host names the local adapter: its IPv4 address, or its IPv6
        // address for an IPv6-first prefix or when it has no IPv4 address.
        {"00:1a:2b:3c:4d:5e:1666", "", "192.0.2.10", "1666", "00:1a:2b:3c:4d:5e:1666", true, P::PT_NONE,
         P::PT_NONE},
        {"[00:1A:2B:3C:4D:5E]:1666", "", "192.0.2.10", "1666", "[00:1A:2B:3C:4D:5E]:1666", true, P::PT_NONE,
         P::PT_NONE},
        {"tcp64:00:1a:2b:3c:4d:5e:1666", "tcp64", "2001:db8::10", "1666", "00:1a:2b:3c:4d:5e:1666", true,
         P::PT_TCP64, P::PT_TCP64},
        {"tcp46:00:1a:2b:3c:4d:5e:1666", "tcp46", "192.0.2.10", "1666", "00:1a:2b:3c:4d:5e:1666", true,
         P::PT_TCP46, P::PT_TCP46},
        {"00:1a:2b:3c:4d:5f:1666", "tcp6", "2001:db8::11", "1666", "00:1a:2b:3c:4d:5f:1666", true, P::PT_NONE,
         P::PT_TCP6},
        {"ssl:00:1a:2b:3c:4d:5f:1666", "ssl6", "2001:db8::11", "1666", "00:1a:2b:3c:4d:5f:1666", true, P::PT_SSL,
         P::PT_SSL6},
        {"00:1a:2b:3c:4d:60:1666", "", "00:1a:2b:3c:4d:60", "1666", "00:1a:2b:3c:4d:60:1666", true, P::PT_NONE,
         P::PT_NONE},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.address);
        NetPortParser p{StrPtr(c.address)};
        // String returns the text as written, with its case and prefix, even where Transport is
        // lower-cased or refined.
        EXPECT_STREQ(p.String().Text(), c.address);
        EXPECT_STREQ(p.Transport().Text(), c.transport);
        EXPECT_STREQ(p.Host().Text(), c.host);
        EXPECT_STREQ(p.Port().Text(), c.port);
        EXPECT_STREQ(p.HostPort().Text(), c.hostPort);
        EXPECT_EQ(p.HostGiven(), c.hostGiven);
        EXPECT_EQ(p.RequestedPrefix().type, c.requested);
        EXPECT_EQ(p.EffectivePrefix().type, c.effective);
    }
}

TEST_F(AddressTable, CheckAddress)
{
    // A comma is refused in a host, bracketed or not, but accepted in a stdio command. "tcp:" and
    // "[::1]" fail for another reason: both the port and the host-given flag are missing, while
    // "server:" has the flag.
    struct Case {
        const char *address;
        const char *message;   // null: accepted
    } cases[] = {
        {"1666", nullptr},
        {"server:", nullptr},   // a host was given; the port may be empty
        {"tcp:server:1666", nullptr},
        {"rsh:a,b", nullptr},
        {"jsh", nullptr},
        {"a,b:1666", "ZQPORT for this server is not valid: a,b:1666."},
        {"ssl:[a,b]:1666", "ZQPORT for this server is not valid: ssl:[a,b]:1666."},
        {"tcp:", "This network address 'tcp:' does not include a port name or number."},
        {"", "This network address '' does not include a port name or number."},
        {"[::1]", "This network address '[::1]' does not include a port name or number."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        NetPortParser p{StrPtr(c.address)};
        Error e;
        // The return value and the Error must agree: true leaves the Error unset, false fills it
        // with the message.
        EXPECT_EQ(p.CheckAddress(&e), c.message == nullptr);
        if (c.message) {
            EXPECT_EQ(Fmt(e), std::string(c.message) + "\n");
        } else {
            EXPECT_FALSE(e.Test());
        }
    }

    Error e;
    NetPortParser(StrPtr("a,b:1")).CheckAddress(&e);
    // The two refusals differ in weight: a malformed address is fatal, while a missing port is
    // E_FAILED in the EV_COMM class, which callers can tell apart.
    EXPECT_TRUE(e.IsFatal());
    EXPECT_TRUE(e.CheckId(MsgRpc::BadZqPort));
    Error f;
    NetPortParser(StrPtr("tcp:")).CheckAddress(&f);
    EXPECT_EQ(f.GetSeverity(), E_FAILED);
    EXPECT_EQ(f.GetGeneric(), EV_COMM);
}

TEST_F(AddressTable, FamilyQuestions)
{
    // Columns: MayIPv4, MayIPv6, MustIPv4, MustIPv6, PreferIPv6, IsIPv6Family,
    // WantRfc3484, IsSsl, each under net.rfc3484 0 and then 1.
    struct Case {
        const char *address;
        // One digit per column, 1 for true. For tcp64, "11001100" reads: may use IPv4, may use
        // IPv6, must use neither, prefers IPv6, counts as IPv6 family, does not want RFC 3484
        // order, is not SSL. Only the rows without a family digit change with the tunable.
        const char *rfc0;
        const char *rfc1;
    } cases[] = {
        {"server:1", "10100000", "11000010"},
        {"tcp:server:1", "10100000", "11000010"},
        {"ssl:server:1", "10100001", "11000011"},
        {"tcp4:server:1", "10100000", "10100000"},
        {"tcp6:server:1", "01011100", "01011100"},
        {"tcp46:server:1", "11000100", "11000100"},
        {"tcp64:server:1", "11001100", "11001100"},
        {"ssl4:server:1", "10100001", "10100001"},
        {"ssl6:server:1", "01011101", "01011101"},
        {"ssl46:server:1", "11000101", "11000101"},
        {"ssl64:server:1", "11001101", "11001101"},
        {"rsh:x", "00000000", "00000000"},
        {"jsh", "00000000", "00000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        NetPortParser p{StrPtr(c.address)};
        for (int rfc = 0; rfc < 2; ++rfc) {
            // The parser was built before this setting and is reused for both values, so the
            // family questions have to read the tunable when asked, not when the address is
            // parsed.
            Tunables::Set(rfc ? "net.rfc3484=1" : "net.rfc3484=0");
            std::string got;
            // A braced list is evaluated from left to right, so the order here must match the
            // columns described above.
            for (bool b : {p.MayIPv4(), p.MayIPv6(), p.MustIPv4(), p.MustIPv6(), p.PreferIPv6(), p.IsIPv6Family(),
                           p.WantRfc3484(), p.IsSsl()})
                got += b ? '1' : '0';
            EXPECT_EQ(got, rfc ? c.rfc1 : c.rfc0) << "net.rfc3484=" << rfc;
        }
    }
    EXPECT_TRUE(NetPortParser(StrPtr("jsh")).IsJsh());
    EXPECT_TRUE(NetPortParser(StrPtr("rsh:cmd")).IsRsh());
}

TEST_F(AddressTable, PortNumber)
{
    // Only leading digits count, so "12ab" gives 12 and a service name gives 0. The value is not
    // limited to 16 bits: 70000 comes back as it is, so a caller cannot take the result for a
    // usable port without checking.
    EXPECT_EQ(NetPortParser(StrPtr("server:1666")).PortNum(), 1666);
    EXPECT_EQ(NetPortParser(StrPtr("server:zq")).PortNum(), 0);
    EXPECT_EQ(NetPortParser(StrPtr("server:70000")).PortNum(), 70000);
    EXPECT_EQ(NetPortParser(StrPtr("server:12ab")).PortNum(), 12);
}

TEST(NetPortParserPrefix, FindPrefix)
{
    // The length decides what is compared, not the end of the string: "tcp64" with length 3 is
    // "tcp". The whole counted text must match, so "tc" is no abbreviation of tcp and "tcp646"
    // does not fall back to tcp64.
    EXPECT_EQ(NetPortParser::FindPrefix("tcp64:x", 5).type, NetPortParser::PT_TCP64);
    EXPECT_EQ(NetPortParser::FindPrefix("Ssl46", 5).type, NetPortParser::PT_SSL46);
    EXPECT_EQ(NetPortParser::FindPrefix("tcp64", 3).type, NetPortParser::PT_TCP);
    EXPECT_EQ(NetPortParser::FindPrefix("tcp", 2).type, NetPortParser::PT_NONE);
    EXPECT_EQ(NetPortParser::FindPrefix("tcp646", 6).type, NetPortParser::PT_NONE);
    // An unknown prefix yields an entry whose name is an empty string, not null, so the name can
    // be used without a test.
    EXPECT_STREQ(NetPortParser::FindPrefix("xyz", 3).name, "");
}

TEST(NetPortParserCopy, AssignmentAndEquality)
{
    // The literal host turns ssl into ssl4 during parsing, so this address shows whether
    // assignment carries over the derived transport and effective prefix as well as the text.
    NetPortParser a{StrPtr("ssl:10.0.0.1:1666")};
    NetPortParser b;
    EXPECT_TRUE(a != b);
    b = a;
    EXPECT_TRUE(a == b);
    EXPECT_STREQ(b.Transport().Text(), "ssl4");
    EXPECT_EQ(b.EffectivePrefix().type, NetPortParser::PT_SSL4);
    NetPortParser c(a);
    EXPECT_TRUE(c == a);

    // Different texts are never equal, even when they mean the same.
    EXPECT_FALSE(NetPortParser(StrPtr("tcp:h:1")) == NetPortParser(StrPtr("TCP:h:1")));
    EXPECT_FALSE(NetPortParser(StrPtr("h:1")) == NetPortParser(StrPtr("h:2")));

    // A parser built without an address must already be usable: its text is empty and its prefix
    // is PT_NONE.
    NetPortParser empty;
    EXPECT_STREQ(empty.String().Text(), "");
    EXPECT_EQ(empty.EffectivePrefix().type, NetPortParser::PT_NONE);
    EXPECT_TRUE(empty == NetPortParser());
}

} // namespace netportparser_test
