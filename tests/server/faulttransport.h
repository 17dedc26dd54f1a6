// Fault injection under the test server's connections: a transport that
// wraps the real one (TCP or stdio) and can slow down, cut off or drop the
// connection, and an endpoint that wraps every transport it accepts.
#pragma once

#include "lib/support/strbuf.h"
#include "net/netendpoint.h"
#include "net/nettransport.h"

#include <atomic>
#include <functional>
#include <string>

namespace vxtest {

class FaultTransport : public NetTransport {
public:
    // Takes ownership of inner. delayMs: a pause before each write;
    // stopAfterBytes: the connection is dropped once that many bytes were
    // written (-1: never).
    FaultTransport(NetTransport *inner, int delayMs, long long stopAfterBytes);
    ~FaultTransport() override;

    // Ends the connection at once, in both directions, without reading the
    // peer's unread bytes.
    void Drop();
    // Ends this side's writing; the peer reads what was sent, then the end.
    void ShutdownWrite();
    // Writes bytes straight onto the connection, past framing and buffers.
    void SendRaw(const std::string &bytes, Error *e);
    long long BytesSent() const { return bytesSent; }
    NetTransport *Inner() const { return inner; }

    int IsAlive() override { return dropped ? 0 : inner->IsAlive(); }
    int PollInterval() override { return inner->PollInterval(); }
    void SetupSocket() override { inner->SetupSocket(); }
    void MoreSetupSocket() override { inner->MoreSetupSocket(); }
    int CheckTlsPeer(Error *e) override { return inner->CheckTlsPeer(e); }
    void SetMaxWait(int ms) override { inner->SetMaxWait(ms); }
    void DoHandshake(Error *e) override { inner->DoHandshake(e); }
    bool IsSocket() override { return inner->IsSocket(); }
    StrBuf *GetLocalAddress(int flags) override { return inner->GetLocalAddress(flags); }
    StrBuf *GetPeerAddress(int flags) override { return inner->GetPeerAddress(flags); }
    int GetLocalPort() override { return inner->GetLocalPort(); }
    bool IsIPv6() override { return inner->IsIPv6(); }
    bool IsAccepted() override { return inner->IsAccepted(); }
    void Send(const char *bytes, int count, Error *e) override;
    int Receive(char *dest, int count, Error *e) override { return inner->Receive(dest, count, e); }
    void Close() override { inner->Close(); }
    void SetKeepAlive(KeepAlive *k) override { inner->SetKeepAlive(k); }
    int GetSendBuffering() override { return inner->GetSendBuffering(); }
    int GetRecvBuffering() override { return inner->GetRecvBuffering(); }
    void Shutdown() override { inner->Shutdown(); }
    void GetEncryption(StrBuf &out) override { inner->GetEncryption(out); }
    void GetPeerFingerprint(StrBuf &out) override { inner->GetPeerFingerprint(out); }
    NetSslCredentials *GetPeerCredentials() override { return inner->GetPeerCredentials(); }
    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    int KeepReceiving() override { return inner->KeepReceiving(); }
    int GetTcpInfo(StrBuf &out) override { return inner->GetTcpInfo(out); }
    int GetFd() override { return inner->GetFd(); }
    int Peek(int fd, char *buffer, int size) override { return inner->Peek(fd, buffer, size); }

private:
    // Bytes that may still be written; false (with se set and the connection
    // dropped) when none.
    bool Budget(long long *room, Error *se);

    NetTransport *inner;
    int delayMs;
    long long stopAfterBytes;
    std::atomic<long long> bytesSent;
    std::atomic<bool> dropped;
};

// Wraps each accepted transport in a FaultTransport with the settings that
// the callback gives at that moment.
class FaultEndPoint : public NetEndPoint {
public:
    struct Settings {
        int delayMs = 0;
        long long stopAfterBytes = -1;
    };
    // Takes ownership of inner.
    FaultEndPoint(NetEndPoint *inner, std::function<Settings()> settings);
    ~FaultEndPoint() override;

    StrBuf *GetListenAddress(int flags) override { return inner->GetListenAddress(flags); }
    StrBuf *GetHost() override { return inner->GetHost(); }
    void Listen(Error *e) override;
    int CheckListen(Error *e) override { return inner->CheckListen(e); }
    bool IsOtherAddress(const StrPtr &address) override { return inner->IsOtherAddress(address); }
    int CloseListen() override { return inner->CloseListen(); }
    NetTransport *Connect(Error *e) override { return Wrap(inner->Connect(e)); }
    NetTransport *Accept(KeepAlive *keepAlive, Error *e) override { return Wrap(inner->Accept(keepAlive, e)); }
    bool IsStdio() override { return inner->IsStdio(); }
    bool IsSsl() override { return inner->IsSsl(); }
    int GetSocket() override { return inner->GetSocket(); }

    NetEndPoint *Inner() const { return inner; }

private:
    NetTransport *Wrap(NetTransport *t);

    NetEndPoint *inner;
    std::function<Settings()> settings;
};

} // namespace vxtest
