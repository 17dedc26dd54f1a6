// The TCP endpoint: resolves a parsed server address, opens a socket of the
// right family, connects it or binds and listens on it, accepts connections,
// applies its socket options and hands each connected socket to a new
// NetTcpTransport. The TLS endpoint derives from it.
//
//   NetTcpEndPoint ep(e);
//   ep.SetPortParser(NetPortParser("tcp:127.0.0.1:1666"));
//   NetTransport *t = ep.Connect(e);   // owned by the caller
#pragma once

#include "lib/support/strbuf.h"
#include "net/netendpoint.h"

class NetAddrInfo;

class NetTcpEndPoint : public NetEndPoint {
public:
    // How a socket is opened.
    enum OpenMode {
        OM_LISTEN = 0,   // bind for listening (passive resolution, IPv6-only option)
        OM_CHECK = 1,    // bind to the host alone, on any port
        OM_CONNECT = 2
    };

    // Starts Winsock; a failure is recorded in e, the endpoint is complete
    // all the same.
    explicit NetTcpEndPoint(Error *e);
    ~NetTcpEndPoint() override;

    StrBuf *GetListenAddress(int flags) override;
    StrBuf *GetHost() override;
    void GetPrintableAddress(StrBuf &out) override;

    void Listen(Error *e) override;
    int CheckListen(Error *e) override;
    bool IsOtherAddress(const StrPtr &address) override;
    int CloseListen() override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(KeepAlive *keepAlive, Error *e) override;

    bool IsStdio() override { return false; }
    int GetSocket() override { return socket; }

    // Nagle's algorithm for the listening socket, for a socket with the
    // endpoint's configured mode (net.nagle not 0: on), or as given.
    virtual void SetNagle();
    virtual void SetNagle(int s);
    virtual void SetNagle(int s, int mode);
    // Quick acknowledgement for the listening socket, after net.quickack, or
    // as given.
    virtual int SetQuickAck();
    virtual int SetQuickAck(int s);
    virtual int SetQuickAck(int s, int value);
    virtual void MoreSocketSetup(int s, int mode, Error *e);

protected:
    // A socket opened (and bound or connected) for the address, or -1 with
    // the failures in e.
    int OpenSocket(int mode, Error *e);
    bool GetAddrInfo(int mode, NetAddrInfo &ai, Error *e);
    // Opens a socket for one resolver entry: the first (family 0), the first
    // of the other family than the first's (family 0 and alternate), or the
    // first of the given family. -1 when there is none or it failed.
    int TryAddress(int mode, NetAddrInfo &ai, int family, bool alternate, Error *e);
    void SetupSocket(int s, int family, int mode, Error *e);

    // The trace lines' direction marker.
    const char *Marker() const { return isListening ? "-> " : "<- "; }

    int socket;
    StrBuf listenAddress;
    StrBuf hostText;
};
