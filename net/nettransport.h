// The abstract byte transport of one connection (TCP, TLS or a child process's
// standard input and output), and the I/O window through which one
// SendOrReceive call moves bytes in both directions.
#pragma once

#include "net/keepalive.h"

class Error;
class StrBuf;
class NetSslCredentials;

// Memory owned by the caller: the transport reads between sendPtr and sendEnd,
// writes between recvPtr and recvEnd, and advances sendPtr and recvPtr by what
// it moved.
struct NetIoPtrs {
    char *sendPtr = nullptr;   // first byte not yet written
    char *sendEnd = nullptr;   // one past the last byte to write
    char *recvPtr = nullptr;   // where the next received byte goes
    char *recvEnd = nullptr;   // one past the last byte that may be filled

    bool HasSend() const { return sendPtr < sendEnd; }
    bool HasRecvRoom() const { return recvPtr < recvEnd; }
};

class NetTransport : public KeepAlive {
public:
    // Closes the connection if still open and frees what the transport owns.
    ~NetTransport() override = default;

    // Nonzero while the peer is connected.
    int IsAlive() override = 0;

    // Applies the socket tunables, then MoreSetupSocket; called again to
    // re-apply changed tunables.
    virtual void SetupSocket() {}
    virtual void MoreSetupSocket() {}
    // Server side, right after accept: whether the peer's first bytes match
    // what this transport expects (plain or TLS).
    virtual int CheckTlsPeer(Error *e) { return 0; }
    // Limit of one transfer wait in milliseconds; negative: net.maxwait again.
    virtual void SetMaxWait(int ms) {}
    virtual void DoHandshake(Error *e) {}
    virtual bool IsSocket() { return false; }

    // Address texts kept in the transport. Flags: 1 resolve a host name, 2
    // append a colon and the port, 4 (peer) the parsed server address.
    virtual StrBuf *GetLocalAddress(int flags) = 0;
    virtual StrBuf *GetPeerAddress(int flags) = 0;
    virtual int GetLocalPort() { return -1; }
    virtual bool IsIPv6() { return false; }
    // True on the side that accepted the connection.
    virtual bool IsAccepted() = 0;

    // Writes all bytes unless e becomes set or the transport gives up.
    virtual void Send(const char *bytes, int count, Error *e) = 0;
    // Reads what is available, at most count: the number of bytes, 0 at end of
    // input, -1 with e set.
    virtual int Receive(char *dest, int count, Error *e) = 0;
    virtual void Close() = 0;

    // The object to poll while waiting; borrowed, may be null.
    virtual void SetKeepAlive(KeepAlive *keepAlive) = 0;
    // Bytes the system buffers for sending and receiving.
    virtual int GetSendBuffering() = 0;
    virtual int GetRecvBuffering() = 0;
    // Stops this side's sending (half close).
    virtual void Shutdown() {}

    // "encrypted" for TLS, empty otherwise.
    virtual void GetEncryption(StrBuf &out);
    // The TLS peer's key fingerprint; empty otherwise.
    virtual void GetPeerFingerprint(StrBuf &out);
    // The TLS peer's credentials (not owned); null otherwise.
    virtual NetSslCredentials *GetPeerCredentials() { return nullptr; }

    // Moves bytes in either or both directions of the window. Nonzero when
    // something moved; 0 when there was nothing to do, the peer ended the
    // connection (no error), an error was set, the keep-alive said stop or the
    // wait limit expired. Does not write while se is set and does not read
    // while re is set.
    virtual int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) = 0;
    // Zero makes duplex flow control stop receiving.
    virtual int KeepReceiving() { return 1; }
    // Fills connection statistics; nonzero when it did.
    virtual int GetTcpInfo(StrBuf &out) { return 0; }
    virtual int GetFd() { return -1; }
    // Reads without consuming.
    virtual int Peek(int fd, char *buffer, int size) { return -1; }

protected:
    // The generic SendOrReceive step of transports that only have Send and
    // Receive: one Send of the whole send range, else one Receive into the
    // receive range.
    int SendOrReceiveBySteps(NetIoPtrs &io, Error *se, Error *re);
};
