/*
 * Gathers the socket chores that need no connection object: turning addresses into text,
 * recognising address texts and setting options. The functions keep no state of their own;
 * tunables are read again on each call, so a changed value takes effect the next time a socket is
 * set up. The syntax checks only scan characters and never ask the system, while the adapter
 * search compares texts built by MacText and fills its results through GetInAddrText. Winsock must
 * have been started with InitWinsock before the socket calls can work.
 */
#include "net/netutils.h"

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "platform/error.h"
#include "platform/socket.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

namespace NetUtils {

int InitWinsock()
{
    // The version word holds the major number in its low byte and the minor number in its high
    // byte, so this asks for 2.2.
    return plat::WSAStartup(0x0202);
}

int CleanupWinsock()
{
    return plat::WSACleanup();
}

// The family argument alone decides how addr is read; the family field inside the address is not
// consulted. The caller must therefore pass the family that matches the structure.
void GetAddressText(int family, const plat::SockAddr *addr, int flags, StrBuf &out)
{
    if (!addr || (family != plat::WS_AF_INET && family != plat::WS_AF_INET6)) {
        out.Set("unknown");
        return;
    }
    bool ipv6 = family == plat::WS_AF_INET6;
    const auto *in4 = reinterpret_cast<const plat::SockAddrIn *>(addr);
    const auto *in6 = reinterpret_cast<const plat::SockAddrIn6 *>(addr);
    uint16_t port = ipv6 ? in6->port : in4->port;

    bool named = false;
    if (flags & NAF_RESOLVE) {
        static const uint8_t zero[16] = {};
        bool unspecified = ipv6 ? !std::memcmp(in6->addr, zero, 16) : !std::memcmp(in4->addr, zero, 4);
        if (!unspecified) {
            char host[plat::WS_NI_MAXHOST];
            // For IPv6 the lookup must fail when there is no name, so that the numeric branch
            // below can add the brackets. For IPv4 the flags are 0, and the call may itself
            // deliver the numeric text, which needs no brackets and is taken as it is.
            int rc = plat::GetNameInfo(addr, ipv6 ? sizeof(plat::SockAddrIn6) : sizeof(plat::SockAddrIn), host,
                                       sizeof host, nullptr, 0, ipv6 ? plat::WS_NI_NAMEREQD : 0);
            if (rc == 0) {
                out.Set(host);
                named = true;
            }
        }
    }

    if (!named) {
        char text[64];
        const char *ok;
        if (ipv6) {
            static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            if (!std::memcmp(in6->addr, mapped, 12)) {
                ok = InetNtop(plat::WS_AF_INET, in6->addr + 12, text, sizeof text);
                if (ok)
                    out.Set(text);
            } else {
                ok = InetNtop(plat::WS_AF_INET6, in6->addr, text, sizeof text);
                if (ok) {
                    // The brackets keep the address's own colons apart from the one before the
                    // port, as in [2001:db8::1]:8080.
                    out.Set("[");
                    out.Append(text);
                    out.Append("]");
                }
            }
        } else {
            ok = InetNtop(plat::WS_AF_INET, in4->addr, text, sizeof text);
            if (ok)
                out.Set(text);
        }
        if (!ok)
            out.Set("unknown");
    }

    // The port also follows an "unknown" that came from a failed conversion, but not the one for
    // an unsupported family, which returned earlier.
    if (flags & NAF_PORT) {
        out.Append(":");
        out.AppendInt(plat::NetToHost16(port));
    }
}

// Goes by the family field of the address itself, unlike GetAddressText. Null and other families
// give -1, which no real port can equal.
int GetPort(const plat::SockAddr *addr)
{
    if (!addr)
        return -1;
    if (addr->family == plat::WS_AF_INET)
        return plat::NetToHost16(reinterpret_cast<const plat::SockAddrIn *>(addr)->port);
    if (addr->family == plat::WS_AF_INET6)
        return plat::NetToHost16(reinterpret_cast<const plat::SockAddrIn6 *>(addr)->port);
    return -1;
}

bool IsIPv6Address(const plat::SockAddr *addr)
{
    return addr && addr->family == plat::WS_AF_INET6;
}

// Takes the raw address bytes, not a socket address structure. A failed conversion leaves out
// empty rather than holding its old text.
void GetInAddrText(const void *bytes, bool ipv6, StrBuf &out)
{
    char text[64];
    if (InetNtop(ipv6 ? plat::WS_AF_INET6 : plat::WS_AF_INET, bytes, text, sizeof text))
        out.Set(text);
    else
        out.Reset();
}

bool IsIPv4Syntax(const StrPtr &text, bool loose)
{
    if (text.IsEmpty())
        return false;
    int dots = 0;
    for (int i = 0; i < text.Length(); ++i) {
        char c = text[i];
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    // A text such as 10.1 has one dot: it passes when loose and fails otherwise.
    return loose ? dots <= 3 : dots == 3;
}

bool IsIPv6Syntax(const StrPtr &text)
{
    int n = text.Length();
    if (!n)
        return false;
    int i = 0;
    bool bracketed = text[0] == '[';
    if (bracketed)
        ++i;
    int colons = 0, dots = 0, doubleColons = 0;
    for (; i < n; ++i) {
        char c = text[i];
        if (c == '%') {
            // A zone: letters and digits to the end.
            for (++i; i < n; ++i)
                if (!IsAlnum(text[i]))
                    return false;
            break;
        }
        if (c == '.') {
            ++dots;
        } else if (c == ':') {
            // A dotted IPv4 part can only be the tail of the address, so a colon after a dot is
            // refused.
            if (dots)
                return false;
            // A nonzero colon count means that a character was already passed, so the index i - 1
            // stays inside the text.
            if (colons && text[i - 1] == ':')
                ++doubleColons;
            ++colons;
        } else if (c == ']') {
            if (!bracketed || i != n - 1)
                return false;
            break;
        } else if (!IsHexDigit(c)) {
            return false;
        }
    }
    // Eight full groups have seven colons; with fewer, a "::" must stand for the omitted groups.
    // So fe80::1 passes with two colons and one double colon, while 1:2:3 fails. Dots are either
    // absent or the three of an embedded IPv4 address, as in ::ffff:192.0.2.1.
    return colons >= 2 && (dots == 0 || dots == 3) && (colons == 7 || doubleColons > 0);
}

bool IsMacSyntax(const StrPtr &text, bool &bracketed)
{
    bracketed = false;
    int n = text.Length();
    if (!n)
        return false;
    int i = 0;
    // Set before the rest is checked, so it can be true even when the answer is false.
    bracketed = text[0] == '[';
    if (bracketed)
        ++i;
    int colons = 0, group = 0;
    for (; i < n; ++i) {
        char c = text[i];
        if (IsHexDigit(c)) {
            // The third digit of a group fails at once, and a colon below demands exactly two
            // digits before it.
            if (++group > 2)
                return false;
        } else if (c == ':') {
            if (group != 2)
                return false;
            ++colons;
            group = 0;
        } else if (c == ']') {
            if (!bracketed || i != n - 1)
                return false;
            break;
        } else {
            return false;
        }
    }
    // Five colons separate six groups. IsIPv6Syntax refuses such a text, since it has neither
    // seven colons nor a "::", so the two forms cannot be confused.
    return colons == 5;
}

void MacText(const unsigned char *bytes, StrBuf &out)
{
    char text[32];
    // The bytes are unsigned, so each prints as exactly two digits; the 17 characters and the
    // terminator fit the buffer.
    std::snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    out.Set(text);
}

bool FindAdapterAddresses(const StrPtr &mac, StrBuf &ipv4, StrBuf &ipv6)
{
    ipv4.Reset();
    ipv6.Reset();
    std::vector<plat::AdapterAddresses> adapters;
    if (plat::GetAdaptersAddresses(plat::WS_AF_UNSPEC, adapters) != plat::ERROR_SUCCESS)
        return false;

    StrBuf wanted(mac);
    StrBuf text;
    for (const plat::AdapterAddresses &a : adapters) {
        // The length test also protects MacText, which reads six bytes whatever the adapter
        // reports.
        if (a.ifType != plat::IF_TYPE_ETHERNET_CSMACD || a.operStatus != plat::IF_OPER_STATUS_UP ||
            a.physicalAddressLength != 6)
            continue;
        MacText(a.physicalAddress, text);
        // A nonzero result means the texts differ. The wanted address must be written as MacText
        // writes it, apart from case; one in brackets matches no adapter.
        if (StrPtr::CompareNoCase(text.Text(), wanted.Text()))
            continue;
        // The last address of each family is the one given.
        for (const plat::SockAddrStorage &s : a.unicast) {
            if (s.family == plat::WS_AF_INET)
                GetInAddrText(reinterpret_cast<const plat::SockAddrIn *>(&s)->addr, false, ipv4);
            else if (s.family == plat::WS_AF_INET6)
                GetInAddrText(reinterpret_cast<const plat::SockAddrIn6 *>(&s)->addr, true, ipv6);
        }
        // The first matching adapter ends the search. True says only that it was found: a family
        // it has no address for leaves its text empty.
        return true;
    }
    return false;
}

const char *InetNtop(int family, const void *addr, char *buffer, size_t size)
{
    return plat::InetNtop(family, addr, buffer, size);
}

int SetSockOpt(const char *caller, int socket, int level, int option, const void *value, int length,
               const char *optionName)
{
    int rc = plat::SetSockOpt(socket, level, option, static_cast<const char *>(value), length);
    if (rc != 0 && DebugOn(DT_NET, 1)) {
        StrBuf text;
        Error::LastNetErrorText(text);
        int32_t first = 0;
        // Only the first four bytes of the value are traced. They are copied because value may
        // have any type or alignment, and a shorter value leaves the remaining bytes 0.
        if (value && length > 0)
            std::memcpy(&first, value, length < 4 ? static_cast<size_t>(length) : 4u);
        DebugLog::Printf("%s setsockopt(%s, %d) failed, error = %s\n", caller, optionName, first, text.Text());
    }
    return rc;
}

void SetNagle(int socket, int nagle)
{
    // The option has the opposite sense of the argument: TCP_NODELAY 1 switches Nagle's algorithm
    // off.
    int value = nagle == 0 ? 1 : 0;
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("NetUtils::SetNagle(fd=%d, TCP_NODELAY, %d)\n", socket, value);
    SetSockOpt("NetTcpEndPoint", socket, plat::WS_IPPROTO_TCP, plat::WS_TCP_NODELAY, &value, sizeof value,
               "TCP_NODELAY");
}

void SetQuickAck(int socket)
{
    SetQuickAck(socket, Tunables::Get(TUNE_NET_QUICKACK) != 0);
}

int SetQuickAck(int socket, bool enable)
{
    uint32_t value = enable ? 1 : 0;
    if (DebugOn(DT_NET, 2))
        DebugLog::Printf("NetUtils::SetQuickAck(fd=%d, SIO_TCP_SET_ACK_FREQ, %d)\n", socket, static_cast<int>(value));
    uint32_t returned = 0;
    // This setting is an ioctl, so it bypasses SetSockOpt and a failure is not traced; it shows
    // only in the nonzero result. The byte count must be supplied because the call is not
    // overlapped.
    return plat::WSAIoctl(socket, plat::WS_SIO_TCP_SET_ACK_FREQUENCY, &value, sizeof value, nullptr, 0, &returned);
}

void SetupSocketSizes(int socket, int after)
{
    int req = Tunables::Get(TUNE_NET_TCPSIZE);
    int autoTune = Tunables::Get(TUNE_NET_AUTOTUNE);
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d)\n", socket, autoTune, after,
                         req);

    int value = 0;
    int length = sizeof value;
    if (plat::GetSockOpt(socket, plat::WS_SOL_SOCKET, plat::WS_SO_SNDBUF, reinterpret_cast<char *>(&value),
                         &length) == 0) {
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): snd buf=%d\n", socket,
                             autoTune, after, req, value);
        // Only a smaller buffer is changed: with a request of 524288, a buffer of 65536 is raised
        // and one of 1048576 stays. If the current size cannot be read, the buffer is left alone.
        if (value < req) {
            SetSockOpt("NetUtils", socket, plat::WS_SOL_SOCKET, plat::WS_SO_SNDBUF, &req, sizeof req, "SO_SNDBUF");
            if (DebugOn(DT_NET, 2))
                DebugLog::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): sndbuf=%d\n", socket,
                                 autoTune, after, req, req);
        }
    }

    // With autotuning the system sizes the receive buffer itself.
    if (autoTune != 0)
        return;

    value = 0;
    // The option call takes the length as input and overwrites it, so it is set again before the
    // second query.
    length = sizeof value;
    if (plat::GetSockOpt(socket, plat::WS_SOL_SOCKET, plat::WS_SO_RCVBUF, reinterpret_cast<char *>(&value),
                         &length) == 0) {
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): rcv buf=%d\n", socket,
                             autoTune, after, req, value);
        if (value < req) {
            SetSockOpt("NetUtils", socket, plat::WS_SOL_SOCKET, plat::WS_SO_RCVBUF, &req, sizeof req, "SO_RCVBUF");
            // Shows the size asked for, not one read back from the socket, and appears even when
            // the option call failed.
            if (DebugOn(DT_NET, 2))
                DebugLog::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): rcvbuf=%d\n", socket,
                                 autoTune, after, req, req);
        }
    }
}

} // namespace NetUtils
