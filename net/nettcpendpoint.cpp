/*
 * Turns a port parser's address into TCP sockets for listening, checking and connecting, and wraps
 * connected ones in transports. These three uses share OpenSocket, which resolves the address,
 * picks a first and a fallback entry by address family, and binds or connects a socket for the
 * first, then for the fallback if that fails. Only the listening socket is kept here, with -1 for
 * none; a connected or accepted socket goes to the transport made for it. Listen must succeed
 * before Accept can take connections. IsOtherAddress resolves in the same way but opens nothing.
 */
#include "net/nettcpendpoint.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "net/netaddrinfo.h"
#include "net/netselectset.h"
#include "net/nettcptransport.h"
#include "net/netutils.h"
#include "platform/error.h"
#include "platform/socket.h"

#include <cstdint>

namespace {

// The entry an open would try first, and the one it would fall back to.
struct Choice {
    int family;
    // With AF_UNSPEC, asks for the first entry of the other IP family than the list's head.
    bool alternate;
    bool present;
};

// An address that prefers IPv6 but may use IPv4 gives AF_INET6 first and AF_INET as the fallback.
// If IPv4 is not allowed, present stays false and there is no second try.
void Order(const NetPortParser &address, Choice &first, Choice &fallback)
{
    if (address.WantRfc3484()) {
        // The system's order: its first entry, then the other family's first.
        first = {plat::WS_AF_UNSPEC, false, true};
        fallback = {plat::WS_AF_UNSPEC, true, true};
        return;
    }
    int preferred = address.PreferIPv6() ? plat::WS_AF_INET6 : plat::WS_AF_INET;
    first = {preferred, false, true};
    fallback = {0, false, false};
    if (preferred == plat::WS_AF_INET6 && address.MayIPv4())
        fallback = {plat::WS_AF_INET, false, true};
    else if (preferred == plat::WS_AF_INET && address.MayIPv6())
        fallback = {plat::WS_AF_INET6, false, true};
}

// Returns an entry inside ai's list, so it must not be used after ai is gone, or null when the
// list has none of the wanted family. With AF_UNSPEC and alternate, a list that starts with IPv4
// yields its first IPv6 entry, and the other way round.
const plat::AddrInfo *Pick(const NetAddrInfo &ai, int family, bool alternate)
{
    const plat::AddrInfo *head = ai.Begin();
    if (!head)
        return nullptr;
    if (family == plat::WS_AF_UNSPEC && !alternate)
        return head;
    int wanted = family;
    if (family == plat::WS_AF_UNSPEC)
        wanted = head->family == plat::WS_AF_INET ? plat::WS_AF_INET6 : plat::WS_AF_INET;
    for (const plat::AddrInfo *a = head; a; a = a->next)
        if (a->family == wanted)
            return a;
    return nullptr;
}

} // namespace

NetTcpEndPoint::NetTcpEndPoint(Error *e) : socket(-1)
{
    int rc = NetUtils::InitWinsock();
    if (rc) {
        StrBuf number;
        number.AppendInt(rc);
        plat::WSASetLastError(rc);
        e->NetError("Network initialization failure", number.Text());
    }
}

NetTcpEndPoint::~NetTcpEndPoint()
{
    // Closed before the Winsock clean-up, after which socket calls may fail.
    if (socket != -1)
        plat::CloseSocket(socket);
    NetUtils::CleanupWinsock();
}

// --- Texts ---------------------------------------------------------------------------

StrBuf *NetTcpEndPoint::GetListenAddress(int flags)
{
    // The text lives in a member that the next call overwrites, so a caller that wants to keep it
    // must copy it. It reads "unknown" when no socket is open.
    plat::SockAddrStorage addr{};
    int length = sizeof addr;
    if (socket < 0 || plat::GetSockName(socket, reinterpret_cast<plat::SockAddr *>(&addr), &length) != 0 ||
        length > static_cast<int>(sizeof addr))
        listenAddress.Set("unknown");
    else
        NetUtils::GetAddressText(addr.family, reinterpret_cast<plat::SockAddr *>(&addr), flags, listenAddress);
    return &listenAddress;
}

StrBuf *NetTcpEndPoint::GetHost()
{
    hostText.Set(portParser.Host());
    return &hostText;
}

void NetTcpEndPoint::GetPrintableAddress(StrBuf &out)
{
    const StrBuf &host = portParser.Host();
    if (host.Length() && host[0] != '[' && NetUtils::IsIPv6Syntax(host)) {
        out.Set("[");
        out.Append(&host);
        out.Append("]");
    } else {
        out.Set(host);
    }
}

// --- Opening sockets -----------------------------------------------------------------

int NetTcpEndPoint::OpenSocket(int mode, Error *e)
{
    // Returns a bound or connected socket that the caller must close, or -1. Listening and
    // connecting need an address that passes CheckAddress; a check goes ahead without that test.
    StrBuf host(portParser.Host());
    StrBuf port(portParser.Port());
    if (mode == OM_CHECK) {
        // An address without a host part names the host alone.
        if (host.IsEmpty()) {
            host.Set(portParser.HostPort());
            port.Reset();
        }
    } else if (!portParser.CheckAddress(e)) {
        return -1;
    }

    NetAddrInfo ai(host, port);
    if (!GetAddrInfo(mode, ai, e))
        return -1;

    Choice first, fallback;
    Order(portParser, first, fallback);

    int s = TryAddress(mode, ai, first.family, first.alternate, e);
    // A first entry that is missing from the list counts as a failure too, so an address that
    // prefers IPv6 but resolves only to IPv4 can still open.
    if (s < 0 && fallback.present)
        s = TryAddress(mode, ai, fallback.family, fallback.alternate, e);
    if (s >= 0)
        e->Clear();   // the failure of a first try no longer matters
    return s;
}

bool NetTcpEndPoint::GetAddrInfo(int mode, NetAddrInfo &ai, Error *e)
{
    StrBuf trace;
    trace << "[" << ai.Host() << "]:" << ai.Service();

    e->Clear();

    const StrPtr &service = ai.Service();
    // A named service skips the range check and is left to the resolver. Among numbers, 70000 is
    // refused here, while 0 and 65535 pass.
    if (service.Length() && service.IsNumeric()) {
        int64_t value = service.Atoi64();
        if (value < 0 || value > 65535) {
            e->Set(MsgRpc::TcpPortTooBig) << service;
            return false;
        }
    }

    int family = portParser.MustIPv4()   ? plat::WS_AF_INET
                 : portParser.MustIPv6() ? plat::WS_AF_INET6
                                         : plat::WS_AF_UNSPEC;
    bool explicitFamily = portParser.IsIPv6Family();

    int flags;
    if (mode == OM_CONNECT) {
        flags = explicitFamily ? plat::WS_AI_ALL : plat::WS_AI_ALL | plat::WS_AI_ADDRCONFIG;
    } else {
        // The passive flag makes an empty host resolve to the wildcard address, which suits a bind
        // but not a connect.
        flags = explicitFamily ? plat::WS_AI_ALL | plat::WS_AI_PASSIVE
                               : plat::WS_AI_ALL | plat::WS_AI_ADDRCONFIG | plat::WS_AI_PASSIVE;
        if (portParser.MayIPv4() && portParser.MayIPv6())
            flags |= plat::WS_AI_V4MAPPED;
    }

    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("NetTcpEndPoint::GetAddrInfo(port=%s, family=%d, flags=0x%x)\n", trace.Text(), family,
                         flags);
    ai.SetFamily(family);
    ai.SetFlags(flags);
    if (ai.GetAddrInfo(e))
        return true;

    // A resolver that refuses the flags: ask with the fewest.
    if (ai.GetError() == plat::WSAEINVAL) {
        flags = (explicitFamily ? 0 : plat::WS_AI_ADDRCONFIG) | (mode == OM_CONNECT ? 0 : plat::WS_AI_PASSIVE);
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("%s NetTcpEndPoint::GetAddrInfo(port=%s, family=%d, flags=0x%x) [retry]\n", Marker(),
                             trace.Text(), family, flags);
        e->Clear();
        ai.SetFlags(flags);
        if (ai.GetAddrInfo(e))
            return true;
    }

    // A machine whose only addresses are loopback ones has no "configured"
    // address of the family: ask again without that condition.
    if (ai.GetError() == plat::WSAHOST_NOT_FOUND && (flags & plat::WS_AI_ADDRCONFIG)) {
        // The condition looks at the latest attempt, so this step can follow the first call or the
        // retry, and it keeps the other flags of whichever came before.
        flags &= ~plat::WS_AI_ADDRCONFIG;
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("%s NetTcpEndPoint::GetAddrInfo(port=%s, family=%d, flags=0x%x) [retry-2]\n",
                             Marker(), trace.Text(), family, flags);
        e->Clear();
        ai.SetFlags(flags);
        return ai.GetAddrInfo(e);
    }
    return false;
}

// Makes a socket for one entry of the list; listening and checking both bind it. Returns -1
// without touching e when the list has no such entry. Other failures set e, and a socket that
// cannot connect or bind is closed here.
int NetTcpEndPoint::TryAddress(int mode, NetAddrInfo &ai, int family, bool alternate, Error *e)
{
    const plat::AddrInfo *entry = Pick(ai, family, alternate);
    if (!entry)
        return -1;

    StrBuf text;
    NetUtils::GetAddressText(entry->family, entry->addr, NAF_PORT, text);
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpEndPoint try socket(%d, %d, %d, %s)\n", Marker(), entry->family,
                         entry->sockType, entry->protocol, text.Text());

    int s = plat::Socket(entry->family, entry->sockType, entry->protocol);
    if (s < 0) {
        e->NetError("socket", "create");
        if (DebugOn(DT_NET, 1)) {
            StrBuf why;
            Error::LastNetErrorText(why);
            DebugLog::Printf("%s NetTcpEndPoint socket(%d, %d, %d) failed, error = %s\n", Marker(), entry->family,
                             entry->sockType, entry->protocol, why.Text());
        }
        return -1;
    }

    // Options go on before the bind or connect: buffer sizes influence the window agreed while
    // connecting, and IPV6_V6ONLY cannot be changed on a bound socket.
    SetupSocket(s, entry->family, mode, e);

    int rc = mode == OM_CONNECT ? plat::Connect(s, entry->addr, static_cast<int>(entry->addrLength))
                                : plat::Bind(s, entry->addr, static_cast<int>(entry->addrLength));
    if (rc != 0) {
        // Saved and put back around GetAddressText, whose own calls could replace the last error.
        int code = plat::WSAGetLastError();
        NetUtils::GetAddressText(entry->family, entry->addr, NAF_PORT, text);
        plat::WSASetLastError(code);
        // The second-operation form keeps an IPv6 failure's values apart from
        // an IPv4 failure's in the same error.
        if (entry->family == plat::WS_AF_INET6)
            e->NetError2(mode == OM_CONNECT ? "connect (IPv6)" : "bind (IPv6)", text.Text());
        else
            e->NetError(mode == OM_CONNECT ? "connect" : "bind", text.Text());
        plat::CloseSocket(s);
        return -1;
    }
    return s;
}

void NetTcpEndPoint::SetupSocket(int s, int family, int mode, Error *e)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpEndPoint::SetupSocket(%d)\n", Marker(), s);

    NetUtils::SetupSocketSizes(s, 0);

    if (mode == OM_LISTEN && family == plat::WS_AF_INET6) {
        // Only an address that must be IPv6 keeps IPv4 out; otherwise one IPv6 socket can take
        // IPv4 clients too. Windows defaults to 1, so the 0 has to be set explicitly.
        int v6only = portParser.MustIPv6() ? 1 : 0;
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("%s NetTcpEndPoint setsockopt(IPV6_V6ONLY, %d)\n", Marker(), v6only);
        NetUtils::SetSockOpt("NetTcpEndPoint", s, plat::WS_IPPROTO_IPV6, plat::WS_IPV6_V6ONLY, &v6only,
                             sizeof v6only, "IPV6_V6ONLY");
    }

    MoreSocketSetup(s, mode, e);
}

void NetTcpEndPoint::MoreSocketSetup(int s, int mode, Error *e)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpEndPoint::MoreSocketSetup(%d)\n", Marker(), s);
    SetNagle(s);
    NetUtils::SetQuickAck(s);
}

void NetTcpEndPoint::SetNagle()
{
    SetNagle(socket);
}

void NetTcpEndPoint::SetNagle(int s)
{
    SetNagle(s, Tunables::Get(TUNE_NET_NAGLE) != 0 ? 1 : 0);
}

void NetTcpEndPoint::SetNagle(int s, int mode)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpEndPoint::SetNagle(fd=%d, mode=%d)\n", Marker(), s, mode);
    NetUtils::SetNagle(s, mode);
}

int NetTcpEndPoint::SetQuickAck()
{
    return SetQuickAck(socket);
}

int NetTcpEndPoint::SetQuickAck(int s)
{
    return NetUtils::SetQuickAck(s, Tunables::Get(TUNE_NET_QUICKACK) != 0);
}

int NetTcpEndPoint::SetQuickAck(int s, int value)
{
    return NetUtils::SetQuickAck(s, value != 0);
}

// --- Listening and connecting ----------------------------------------------------------

void NetTcpEndPoint::Listen(Error *e)
{
    isListening = true;

    socket = OpenSocket(OM_LISTEN, e);
    if (socket < 0) {
        e->Set(MsgRpc::TcpListen) << portParser.HostPort();
        return;
    }

    if (plat::Listen(socket, Tunables::Get(TUNE_NET_BACKLOG)) != 0) {
        e->NetError("listen", portParser.String().Text());
        // The local address can be read only while the socket is open, so it is copied before the
        // close. NetError comes first, so that this lookup cannot disturb the code listen left.
        StrBuf local(*GetListenAddress(NAF_PORT));
        plat::CloseSocket(socket);
        socket = -1;
        e->Set(MsgRpc::TcpListen) << local;
        return;
    }

    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpEndPoint %s listening\n", Marker(), GetListenAddress(NAF_PORT)->Text());
}

// Tests the address by binding a socket and closing it at once, without listening. Returns a
// negative number when that fails, otherwise the result of the close, 0 on success. Nothing stays
// reserved: another process may take the port before Listen runs.
int NetTcpEndPoint::CheckListen(Error *e)
{
    int s = OpenSocket(OM_CHECK, e);
    if (s < 0)
        return s;
    return plat::CloseSocket(s);
}

// Returns -1 when there is nothing to close, so a second call does too. Resetting the member keeps
// the destructor from closing the same number again.
int NetTcpEndPoint::CloseListen()
{
    if (socket == -1)
        return socket;
    int rc = plat::CloseSocket(socket);
    socket = -1;
    return rc;
}

NetTransport *NetTcpEndPoint::Connect(Error *e)
{
    int s = OpenSocket(OM_CONNECT, e);
    if (s < 0) {
        e->Set(MsgRpc::TcpConnect) << portParser.HostPort();
        return nullptr;
    }
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpEndpoint connect on %d\n", Marker(), s);

    auto *t = new NetTcpTransport(s, false);
    t->SetPortParser(portParser);
    return t;
}

NetTransport *NetTcpEndPoint::Accept(KeepAlive *keepAlive, Error *e)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpEndpoint accept on %d\n", Marker(), socket);

    int s;
    for (;;) {
        // With a keep-alive, wait in half-second steps so that it is asked.
        if (keepAlive && socket >= 0) {
            // Once select reports the socket readable, the accept below normally returns at once;
            // without this wait it would block and the keep-alive would not be asked.
            NetSelectSet set(socket);
            for (;;) {
                // Asked before the first wait too, so a false answer ends the call even when a
                // connection is already pending.
                if (!keepAlive->IsAlive()) {
                    e->Set(MsgRpc::Break);
                    return nullptr;
                }
                set.SetRead(true);
                set.SetWrite(false);
                int rc = set.Select(500);
                if (rc < 0) {
                    int code = plat::WSAGetLastError();
                    if (code == plat::WSAEINTR)
                        continue;
                    plat::SetLastError(static_cast<uint32_t>(code));
                    e->SysError("select", "accept");
                    return nullptr;
                }
                if (rc > 0)
                    break;
            }
        }

        plat::SockAddrStorage peer{};
        int length = sizeof peer;
        s = plat::Accept(socket, reinterpret_cast<plat::SockAddr *>(&peer), &length);
        if (s >= 0)
            break;
        if (plat::WSAGetLastError() == plat::WSAEINTR)
            continue;
        e->NetError("accept", "socket");
        e->Set(MsgRpc::TcpAccept);
        return nullptr;
    }

    plat::SockAddrStorage local{};
    int length = sizeof local;
    int family = plat::WS_AF_UNSPEC;
    // The family is taken from the accepted socket itself. If it cannot be read it stays
    // AF_UNSPEC, and SetupSocket then skips its IPv6 step.
    if (plat::GetSockName(s, reinterpret_cast<plat::SockAddr *>(&local), &length) == 0 &&
        length <= static_cast<int>(sizeof local))
        family = local.family;

    SetupSocket(s, family, OM_LISTEN, e);

    auto *t = new NetTcpTransport(s, true);
    t->SetPortParser(portParser);
    return t;
}

// Compares ports, not hosts. If this endpoint's address resolves to port 1666, an address with
// port 1666 gives false and one with 1667 gives true; a resolved port of 0 gives false. When
// either address cannot be checked or resolved, the answer is true.
bool NetTcpEndPoint::IsOtherAddress(const StrPtr &address)
{
    NetPortParser other(address);
    Error scratch;
    if (!other.CheckAddress(&scratch))
        return true;

    // Resolve this address as a listen would; without a host, the port alone
    // (the wildcard address with that port).
    StrBuf host(portParser.Host());
    StrBuf port(portParser.Port());
    NetAddrInfo ai(host, port);
    if (!GetAddrInfo(OM_CHECK, ai, &scratch))
        return true;

    Choice first, fallback;
    Order(portParser, first, fallback);
    const plat::AddrInfo *entry = Pick(ai, first.family, first.alternate);
    // With the system's order the first pick is the list's head, so null there means an empty
    // list, in which a fallback could find nothing.
    if (!entry && fallback.present && !portParser.WantRfc3484())
        entry = Pick(ai, fallback.family, fallback.alternate);
    if (!entry)
        return true;

    int d = NetUtils::GetPort(entry->addr);
    if (d == -1)
        return true;
    return d != 0 && d != static_cast<uint16_t>(other.PortNum());
}
