// The transport over a pair of C run-time descriptors: a child's standard
// output and input (the connecting side of an rsh: or jsh: address), or the
// process's own standard input and output (the side such a command started).
#pragma once

#include "lib/support/strbuf.h"
#include "net/nettransport.h"

class NetStdioTransport : public NetTransport {
public:
    // Takes both descriptors; they may be the same one.
    NetStdioTransport(int readFd, int writeFd, bool isAccepted);
    ~NetStdioTransport() override;

    // Nonzero while the read descriptor is a pipe that can be peeked.
    int IsAlive() override;

    StrBuf *GetLocalAddress(int flags) override { return &address; }
    StrBuf *GetPeerAddress(int flags) override { return &address; }
    bool IsAccepted() override { return isAccepted; }

    // Writes everything; a short or failed write sets "TCP send failed."
    // after the system error.
    void Send(const char *bytes, int count, Error *e) override;
    // With a keep-alive, waits for input in passes of about its poll interval
    // and asks it between passes; then reads. 0 at the end of input.
    int Receive(char *dest, int count, Error *e) override;
    void Close() override;

    void SetKeepAlive(KeepAlive *k) override { keepAlive = k; }
    int GetSendBuffering() override { return 2048; }
    int GetRecvBuffering() override { return 2048; }

    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override
    {
        return SendOrReceiveBySteps(io, se, re);
    }
    int KeepReceiving() override { return 1; }
    void GetEncryption(StrBuf &out) override { out.Reset(); }
    void GetPeerFingerprint(StrBuf &out) override { out.Reset(); }

    int GetReadFd() const { return readFd; }
    int GetWriteFd() const { return writeFd; }

private:
    bool isAccepted;
    int readFd;
    int writeFd;
    KeepAlive *keepAlive;
    StrBuf address;
};
