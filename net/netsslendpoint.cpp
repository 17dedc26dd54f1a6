/*
 * Opens TLS connections on top of the TCP endpoint: inherited code creates, binds and configures
 * the sockets, and each connected or accepted one is wrapped in a NetSslTransport. Only the
 * transport's TLS set-up is begun here; the handshake runs later in the transport. Listen loads
 * one credentials object, which Accept lends to every transport it makes, so the endpoint must
 * keep it as long as they use it.
 */
#include "net/netsslendpoint.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "net/netsslcredentials.h"
#include "net/netssltransport.h"
#include "net/netutils.h"
#include "platform/error.h"
#include "platform/socket.h"

NetSslEndPoint::~NetSslEndPoint()
{
    delete credentials;
}

void NetSslEndPoint::GetExpiration(StrBuf &out)
{
    if (credentials)
        credentials->GetExpiration(out);
    else
        out.Reset();
}

void NetSslEndPoint::GetFingerprint(StrBuf &out)
{
    if (credentials && !credentials->Fingerprint().IsEmpty())
        out.Set(credentials->Fingerprint());
    else
        out.Reset();
}

void NetSslEndPoint::ReloadCredentials()
{
    // Nothing is read here. The flags hand the release of the present key and certificate to the
    // credentials object, and dropping the server context makes a later SslServerInit build a new
    // one.
    if (credentials) {
        credentials->SetOwnsCertificate(true);
        credentials->SetOwnsKey(true);
    }
    NetSslTransport::InvalidateServerContext();
}

void NetSslEndPoint::Listen(Error *e)
{
    isListening = false;

    // Kept apart from e, so that a chain out of order does not look like a failed Listen before
    // the socket is open.
    Error chainError;
    if (!credentials) {
        credentials = new NetSslCredentials;
        credentials->ReadCredentials(e);
        if (e->Test()) {
            // A failed read leaves no object behind, so the next Listen reads the directory again
            // instead of taking empty credentials as loaded.
            delete credentials;
            credentials = nullptr;
            return;
        }
        if (credentials->CheckCertChainOrder(credentials->GetCertificate(), true, &chainError))
            DebugLog::Printf("NetSslEndPoint::Listen() - invalid certificate chain\n");
    }

    NetTcpEndPoint::Listen(e);
    // A chain out of order is reported, and listened on all the same.
    if (chainError.Test())
        e->Merge(chainError);
}

int NetSslEndPoint::CheckListen(Error *e)
{
    e->Set(MsgRpc::SslListen) << portParser.String();
    return -1;
}

NetTransport *NetSslEndPoint::Connect(Error *e)
{
    int s = OpenSocket(OM_CONNECT, e);
    if (s < 0) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s NetSslEndpoint::Connect In fail error code.\n", Marker());
        return nullptr;
    }
    if (DebugOn(DT_SSL, 4))
        DebugLog::Printf("%s NetSslEndpoint setup connect socket on %d\n", Marker(), s);

    auto *t = new NetSslTransport(s, false);
    t->SetPortParser(portParser);
    // The transport is returned even when this puts an error into e: the caller tests e and owns
    // the transport either way.
    t->SslClientInit(e);
    return t;
}

NetTransport *NetSslEndPoint::Accept(KeepAlive *, Error *e)
{
    if (DebugOn(DT_SSL, 4))
        DebugLog::Printf("%s NetSslEndpoint accept on %d\n", Marker(), socket);

    int s;
    // A signal may interrupt accept without harm to the listening socket. The address and its
    // length start afresh on each try, since accept overwrites both.
    for (;;) {
        plat::SockAddrStorage peer{};
        int length = sizeof peer;
        s = plat::Accept(socket, reinterpret_cast<plat::SockAddr *>(&peer), &length);
        if (s >= 0 || plat::WSAGetLastError() != plat::WSAEINTR)
            break;
    }

    if (s < 0) {
        int code = plat::WSAGetLastError();
        e->NetError("accept", "socket");
        if (code != plat::WSAEBADF) {
            StrBuf text;
            Error::SysErrorText(text, code);
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("NetSslEndpoint::Accept(): In fail error code: error=%d (\"%s\")\n", code,
                                 text.Text());
            StrBuf detail(portParser.String());
            detail << " : " << text;
            e->Set(MsgRpc::SslAccept) << detail;
        }
        return nullptr;
    }

    plat::SockAddrStorage local{};
    int length = sizeof local;
    int family = plat::WS_AF_UNSPEC;
    if (plat::GetSockName(s, reinterpret_cast<plat::SockAddr *>(&local), &length) == 0 &&
        length <= static_cast<int>(sizeof local))
        family = local.family;
    SetupSocket(s, family, OM_LISTEN, e);

    auto *t = new NetSslTransport(s, true, credentials);
    t->SetPortParser(portParser);
    t->SslServerInit(e);
    return t;
}

void NetSslEndPoint::SetNagle(int s)
{
    SetNagle(s, Tunables::Get(TUNE_NET_NAGLE));
}

void NetSslEndPoint::SetNagle(int s, int mode)
{
    // For example, 2 reaches the socket as 0, while 0 and 1 pass unchanged.
    if (mode == 2)
        mode = 0;
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetSslEndPoint::SetNagle(fd=%d, mode=%d)\n", Marker(), s, mode);
    NetUtils::SetNagle(s, mode);
}

void NetSslEndPoint::MoreSocketSetup(int s, int mode, Error *e)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetSslEndPoint::MoreSocketSetup(%d)\n", Marker(), s);
    NetTcpEndPoint::MoreSocketSetup(s, mode, e);
    // Comes after the TCP set-up, so the TLS choice is the one that stays.
    SetNagle(s);
}
