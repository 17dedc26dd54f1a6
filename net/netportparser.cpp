/*
 * Splits a server address into transport, host and port and answers which IP families it allows.
 * Parse does the work once, at construction: it matches the prefix, cuts the rest at a bracket or
 * at the last colon, replaces a MAC address by the adapter's IP address and may narrow the
 * transport to the family of a literal host. The requested row keeps what was written and the
 * effective row the narrowed form; the family questions look only at the effective row and, for
 * transports without a family, at a tunable.
 */
#include "net/netportparser.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "net/netutils.h"

#include <cstring>

namespace {

// The transport prefixes, in lookup order.
constexpr NetPortPrefix kPrefixes[] = {
    {"jsh", NetPortParser::PT_JSH},     {"rsh", NetPortParser::PT_RSH},
    {"tcp", NetPortParser::PT_TCP},     {"tcp4", NetPortParser::PT_TCP4},
    {"tcp6", NetPortParser::PT_TCP6},   {"tcp46", NetPortParser::PT_TCP46},
    {"tcp64", NetPortParser::PT_TCP64}, {"ssl", NetPortParser::PT_SSL},
    {"ssl4", NetPortParser::PT_SSL4},   {"ssl6", NetPortParser::PT_SSL6},
    {"ssl46", NetPortParser::PT_SSL46}, {"ssl64", NetPortParser::PT_SSL64},
};

// Stands for an address without a prefix, so that requested and effective point at a row even then
// and are never null.
constexpr NetPortPrefix kNoPrefix = {"", NetPortParser::PT_NONE};

const NetPortPrefix &Row(int type)
{
    for (const NetPortPrefix &p : kPrefixes)
        if (p.type == type)
            return p;
    return kNoPrefix;
}

bool Rfc3484()
{
    // Read at the time of the question and not stored in the parser, so a change of the tunable
    // changes the answers of parsers that already exist.
    return Tunables::Get(TUNE_NET_RFC3484) != 0;
}

} // namespace

NetPortParser::NetPortParser() : hostGiven(false), requested(&kNoPrefix), effective(&kNoPrefix) {}

NetPortParser::NetPortParser(const StrPtr &address)
    : full(address), hostGiven(false), requested(&kNoPrefix), effective(&kNoPrefix)
{
    Parse();
}

// The row pointers can be shared between copies because they point into the constant table, which
// no parser owns.
NetPortParser::NetPortParser(const NetPortParser &other)
    : full(other.full), transport(other.transport), host(other.host), port(other.port),
      hostPort(other.hostPort), hostGiven(other.hostGiven), requested(other.requested),
      effective(other.effective)
{
}

NetPortParser::~NetPortParser() = default;

NetPortParser &NetPortParser::operator=(const NetPortParser &other)
{
    if (this != &other) {
        full = other.full;
        transport = other.transport;
        host = other.host;
        port = other.port;
        hostPort = other.hostPort;
        hostGiven = other.hostGiven;
        requested = other.requested;
        effective = other.effective;
    }
    return *this;
}

bool NetPortParser::operator==(const NetPortParser &other) const
{
    return full == other.full && transport == other.transport && host == other.host && port == other.port &&
           hostPort == other.hostPort && hostGiven == other.hostGiven &&
           requested->type == other.requested->type && effective->type == other.effective->type;
}

const NetPortPrefix &NetPortParser::FindPrefix(const char *text, int n)
{
    // The shortest prefix has 3 letters and the longest 5. A host name before the first colon
    // often falls out here: "localhost:1666" gives n = 9. The length test in the loop keeps "tcp"
    // from matching the row "tcp4".
    if (n < 3 || n > 5)
        return kNoPrefix;
    for (const NetPortPrefix &p : kPrefixes)
        if (static_cast<int>(std::strlen(p.name)) == n && !StrPtr::CompareNoCaseN(text, p.name, n))
            return p;
    return kNoPrefix;
}

void NetPortParser::Parse()
{
    transport.Reset();
    host.Reset();
    port.Reset();
    hostPort.Reset();
    hostGiven = false;
    requested = effective = &kNoPrefix;

    // The first colon can end a prefix or belong to the host and port. Only when the text before
    // it is a known prefix is it cut off; otherwise the whole address is parsed as host and port.
    const char *text = full.Text();
    const char *colon = std::strchr(text, ':');
    const NetPortPrefix *row = &kNoPrefix;
    StrPtr rest;   // the text after the prefix

    if (colon) {
        row = &FindPrefix(text, static_cast<int>(colon - text));
        if (row->type == PT_JSH || row->type == PT_RSH) {
            // The rest is a command line, kept whole.
            host.Set(colon + 1);
            hostPort.Set(colon + 1);
            requested = effective = row;
            transport.Set(row->name);
            return;
        }
        if (row->type != PT_NONE)
            rest.Set(colon + 1, static_cast<int>(full.End() - (colon + 1)));
        else
            rest.Set(full.Text(), full.Length());
    } else {
        if (full == "jsh" || full == "rsh") {
            row = &FindPrefix(text, 3);
            host.Set(full);
            hostPort.Set(full);
            requested = effective = row;
            transport.Set(row->name);
            return;
        }
        rest.Set(full.Text(), full.Length());
    }

    // Host and port.
    const char *t = rest.Text();
    const char *end = rest.End();
    const char *close = nullptr;
    if (*t == '[') {
        // Searches backwards for the last closing bracket. "[::1]:1666" gives host "::1", port
        // "1666" and a hostPort that keeps the brackets. Without a closing bracket the colon rule
        // below applies.
        for (const char *p = end; p > t; --p)
            if (p[-1] == ']') {
                close = p - 1;
                break;
            }
    }
    if (close) {
        host.Set(t + 1, static_cast<int>(close - (t + 1)));
        hostPort.Set(t, static_cast<int>(end - t));
        if (close[1] == ':') {
            hostGiven = true;
            port.Set(close + 2, static_cast<int>(end - (close + 2)));
        } else {
            port.Set(close + 1, static_cast<int>(end - (close + 1)));
        }
    } else {
        // The last colon separates the port, so an IPv6 literal without brackets still splits:
        // "::1:1666" gives host "::1" and port "1666". Text without a colon is a port alone.
        const char *last = nullptr;
        for (const char *p = t; p < end; ++p)
            if (*p == ':')
                last = p;
        if (last) {
            host.Set(t, static_cast<int>(last - t));
            port.Set(last + 1, static_cast<int>(end - (last + 1)));
            hostPort.Set(t, static_cast<int>(end - t));
            hostGiven = true;
        } else {
            port.Set(t, static_cast<int>(end - t));
            hostPort.Set(t, static_cast<int>(end - t));
        }
    }

    // A MAC address names the local adapter with that hardware address.
    bool bracketed = false;
    if (NetUtils::IsMacSyntax(host, bracketed)) {
        StrBuf mac;
        if (bracketed)
            mac.Set(host.Text() + 1, host.Length() - (host.End()[-1] == ']' ? 2 : 1));
        else
            mac.Set(host);
        StrBuf ipv4, ipv6;
        // When no adapter has this address, the host stays as it was written. The hostPort text
        // keeps the MAC address in either case.
        if (NetUtils::FindAdapterAddresses(mac, ipv4, ipv6)) {
            int type = row->type;
            // Only these transports take the IPv6 address first. The others take IPv4 and fall
            // back to IPv6 when the adapter has nothing else.
            bool wantIPv6 = type == PT_TCP6 || type == PT_TCP64 || type == PT_SSL6 || type == PT_SSL64;
            if (wantIPv6 && ipv6.Length())
                host.Set(ipv6);
            else if (ipv4.Length())
                host.Set(ipv4);
            else if (ipv6.Length())
                host.Set(ipv6);
        }
    }

    requested = effective = row;

    // An address without a family of its own takes the family of a literal host.
    if (row->type == PT_NONE || row->type == PT_TCP || row->type == PT_SSL) {
        int colons = 0;
        for (const char *p = t; p < end; ++p)
            if (*p == ':')
                ++colons;
        if (hostGiven)
            --colons;
        bool ssl = row->type == PT_SSL;
        if (colons >= 2 && NetUtils::IsIPv6Syntax(host))
            effective = &Row(ssl ? PT_SSL6 : PT_TCP6);
        else if (colons < 2 && NetUtils::IsIPv4Syntax(host, false))
            effective = &Row(ssl ? PT_SSL4 : PT_TCP4);
    }

    // The effective name, not the one written: an address that began with "ssl" may show "ssl4"
    // here.
    transport.Set(effective->name);
}

bool NetPortParser::CheckAddress(Error *e) const
{
    if (IsJsh() || IsRsh())
        return true;
    if (std::memchr(host.Text(), ',', host.Length())) {
        e->Set(MsgRpc::BadZqPort) << full;
        return false;
    }
    if (!hostGiven && port.IsEmpty()) {
        e->Set(MsgRpc::NoPortNumber) << full;
        return false;
    }
    return true;
}

bool NetPortParser::IsDefaultTcpType() const
{
    int t = effective->type;
    return t == PT_NONE || t == PT_TCP || t == PT_SSL;
}

bool NetPortParser::MayIPv4() const
{
    int t = effective->type;
    return t != PT_JSH && t != PT_RSH && t != PT_TCP6 && t != PT_SSL6;
}

bool NetPortParser::MayIPv6() const
{
    // Types without a family count only while the tunable is on. With it off, "tcp:myhost:1666"
    // answers no here and yes to MustIPv4; with it on, both families are possible and neither is
    // required.
    return IsIPv6Family() || (IsDefaultTcpType() && Rfc3484());
}

bool NetPortParser::MustIPv4() const
{
    int t = effective->type;
    return t == PT_TCP4 || t == PT_SSL4 || (IsDefaultTcpType() && !Rfc3484());
}

bool NetPortParser::MustIPv6() const
{
    int t = effective->type;
    return t == PT_TCP6 || t == PT_SSL6;
}

bool NetPortParser::PreferIPv6() const
{
    // The types 46 are left out: they allow IPv6 but do not put it first.
    int t = effective->type;
    return t == PT_TCP6 || t == PT_TCP64 || t == PT_SSL6 || t == PT_SSL64;
}

bool NetPortParser::IsIPv6Family() const
{
    int t = effective->type;
    return t == PT_TCP6 || t == PT_TCP46 || t == PT_TCP64 || t == PT_SSL6 || t == PT_SSL46 || t == PT_SSL64;
}

bool NetPortParser::WantRfc3484() const
{
    return IsDefaultTcpType() && Rfc3484();
}

int NetPortParser::PortNum() const
{
    return port.Atoi();
}
