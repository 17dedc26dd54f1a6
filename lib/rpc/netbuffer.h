// NetBuffer puts a send buffer and a receive buffer in front of another
// transport, optionally compresses either direction with raw deflate, and
// forwards every other transport operation. RpcTransport (rpctransport.h)
// frames whole RPC messages over it.
#pragma once

#include "lib/support/strbuf.h"
#include "net/nettransport.h"

class Error;
typedef struct z_stream_s z_stream;

class NetBuffer : public NetTransport {
public:
    // Takes ownership of the wrapped transport (may be null: then only the
    // buffers exist and every forwarded operation does nothing).
    explicit NetBuffer(NetTransport *transport);
    ~NetBuffer() override;
    NetBuffer(const NetBuffer &) = delete;
    NetBuffer &operator=(const NetBuffer &) = delete;

    // Queues outgoing bytes and writes when enough are queued (the send
    // threshold: the smaller of the send buffer and net.sendlimit). Transport
    // failures go to se; incoming bytes read meanwhile are buffered, their
    // failures going to re.
    void Send(const char *bytes, int count, Error *re, Error *se);
    // Fills dest with exactly count bytes: returns count, or 0 on failure or
    // end of input. Queued outgoing bytes are written while it waits.
    int Receive(char *dest, int count, Error *re, Error *se);
    // Writes everything queued, including what the deflater still holds.
    void Flush(Error *re, Error *se);

    // Compress each direction from now on (raw deflate, window bits -15);
    // a second call does nothing.
    void StartRecvCompression(Error *e);
    void StartSendCompression(Error *e);

    // Grows either buffer to at least the given size, keeping what is buffered.
    void SetBufferSizes(int recvMin, int sendMin);

    // Makes room for incoming bytes: moves unread bytes to the start of the
    // receive buffer when they reach its end and are no more than the bytes
    // already read before them, and under net.autotune grows a buffer that is
    // full. Called before every send-side wait and after each dispatched
    // message.
    void PrepareRecvWindow();

    // Whether received bytes are buffered, unread.
    bool HasBufferedInput() const { return recvPtr < io.recvPtr; }
    // The unread received bytes as they arrived: their start, and their count
    // as the result; -1 while the input is compressed (what is buffered then
    // is not yet what Receive hands out).
    int BufferedPlainInput(const char **start) const
    {
        *start = recvPtr;
        return inflater ? -1 : static_cast<int>(io.recvPtr - recvPtr);
    }
    int SendBufferSize() const { return sendBuf.Length(); }
    int RecvBufferSize() const { return recvBuf.Length(); }

    // How the net level 5 dumps show payload bytes (see RpcTransport).
    enum DumpMode { DUMP_BYTES, DUMP_HIDDEN, DUMP_NONE };
    void SetDumpMode(DumpMode mode) { dumpMode = mode; }

    // NetTransport: the data path of this layer.
    int IsAlive() override;
    void Send(const char *bytes, int count, Error *e) override { Send(bytes, count, e, e); }
    int Receive(char *dest, int count, Error *e) override { return Receive(dest, count, e, e); }
    int SendOrReceive(NetIoPtrs &window, Error *se, Error *re) override;
    int KeepReceiving() override;

    // NetTransport: forwarded to the wrapped transport.
    void SetupSocket() override;
    void MoreSetupSocket() override {}
    int CheckTlsPeer(Error *e) override;
    void SetMaxWait(int ms) override;
    void DoHandshake(Error *e) override;
    bool IsSocket() override;
    StrBuf *GetLocalAddress(int flags) override;
    StrBuf *GetPeerAddress(int flags) override;
    int GetLocalPort() override;
    bool IsIPv6() override;
    bool IsAccepted() override;
    void Close() override;
    void SetKeepAlive(KeepAlive *keepAlive) override;
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    void Shutdown() override;
    void GetEncryption(StrBuf &out) override;
    void GetPeerFingerprint(StrBuf &out) override;
    NetSslCredentials *GetPeerCredentials() override;
    int GetTcpInfo(StrBuf &out) override;
    int GetFd() override;
    int Peek(int fd, char *buffer, int size) override { return -1; }

    NetTransport *GetTransport() const { return transport; }

private:
    int SendThreshold() const;
    int QueuedBytes() const { return static_cast<int>(io.sendEnd - io.sendPtr); }
    // Points the send range at the empty send buffer.
    void ResetSendRange() { io.sendPtr = io.sendEnd = sendBuf.Text(); }
    // Points the receive range at the whole, empty receive buffer.
    void ResetRecvRange();
    // Moves queued bytes to the start when they end at the buffer's end.
    void CompactSend();
    // Step 1 of PrepareRecvWindow: reuse the receive buffer's free start.
    bool CompactRecv();
    void GrowRecv(uint32_t newSize);
    void GrowSend(uint32_t newSize);
    // Receives into dest until at least atLeast (and at most count) bytes are
    // there; returns their number, or 0 on failure or end of input.
    int Fill(char *dest, int count, int atLeast, Error *re, Error *se);
    // Inflates buffered input into dest; returns the bytes produced, or -1
    // with re set.
    int Inflate(char *dest, int count, Error *re);
    void Dump(const char *what, const char *bytes, int count);

    NetTransport *transport;
    // Next received byte not yet handed to the caller.
    char *recvPtr;
    // The window handed to the transport's SendOrReceive.
    NetIoPtrs io;
    // Length of each is its capacity.
    StrBuf sendBuf;
    StrBuf recvBuf;
    // Compressed bytes went into the send buffer; a full flush is due.
    int deflatePending;
    // The inflater may hold output it could not hand over yet (it filled the
    // caller's memory exactly): drain it before waiting for more input.
    bool inflateMayHaveOutput;
    // The peer ended its compressed stream.
    bool inflateEnded;
    z_stream *inflater;
    z_stream *deflater;
    DumpMode dumpMode;
};
