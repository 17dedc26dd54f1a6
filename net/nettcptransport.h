// The transport of one TCP connection. The socket stays non-blocking; every
// wait is a poll on it, bounded by net.maxwait and woken for the caller's
// KeepAlive while input is expected.
//
// Made by the TCP endpoint over a connected (client side) or accepted (server
// side) socket, which it then owns; the TLS transport derives from it.
#pragma once

#include "lib/support/strbuf.h"
#include "net/netportparser.h"
#include "net/nettransport.h"

class NetSelectSet;

class NetTcpTransport : public NetTransport {
public:
    // Takes the socket; applies the socket tunables.
    NetTcpTransport(int socket, bool isAccepted);
    ~NetTcpTransport() override;

    // A copy of the endpoint's parsed server address (peer texts with
    // NAF_PARSED come from it).
    void SetPortParser(const NetPortParser &address);

    int IsAlive() override;

    void SetupSocket() override;
    void MoreSetupSocket() override;
    // Server side: refuses a peer whose first bytes are a TLS record.
    int CheckTlsPeer(Error *e) override;
    void SetMaxWait(int ms) override { maxWaitMs = ms; }
    void DoHandshake(Error *e) override {}
    bool IsSocket() override { return true; }

    StrBuf *GetLocalAddress(int flags) override;
    StrBuf *GetPeerAddress(int flags) override;
    int GetLocalPort() override;
    bool IsIPv6() override;
    bool IsAccepted() override { return isAccepted; }

    void Send(const char *bytes, int count, Error *e) override;
    int Receive(char *dest, int count, Error *e) override;
    void Close() override;

    void SetKeepAlive(KeepAlive *k) override { keepAlive = k; }
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    void Shutdown() override;

    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    int KeepReceiving() override;
    int GetFd() override { return socket; }
    // Reads without consuming; blocks until at least one byte is there.
    int Peek(int fd, char *buffer, int size) override;

    // Socket options (the set-up pass runs them in this order).
    virtual void SetSockBlocking(int s, bool blocking);
    virtual void SetKeepAlives(int s);
    virtual void SetNagle(int nagle);
    virtual int SetQuickAck(int s, bool enable);
    // Keep-alive timing in seconds; both 0 keeps the system's timing, both
    // positive sets it, anything else is refused (false).
    bool SetKeepAliveTimes(int s, int idle, int interval);

protected:
    // 1 when the peer's first three bytes are a TLS handshake record header,
    // 2 when they are something else, 0 when fewer could be seen.
    int IsTlsRecord();
    // The trace lines' direction marker.
    const char *Marker() const { return isAccepted ? "-> " : "<- "; }
    // A byte is waiting to be read.
    bool PeekOne();

    int socket;
    KeepAlive *keepAlive;
    int lastRead;
    NetSelectSet *selectSet;
    bool isAccepted;
    bool shutdownCalled;
    StrBuf localAddress;
    StrBuf peerAddress;
    NetPortParser portParser;
    int maxWaitMs;
    bool quickAck;
    bool reload;
};
