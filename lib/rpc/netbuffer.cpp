/*
 * Buffers a byte stream over a transport, with optional raw deflate compression in either
 * direction. Send queues bytes in sendBuf or passes large blocks straight on, and Flush pushes out
 * what is queued or still inside zlib; Receive takes bytes from recvBuf, through inflate if that
 * is on, and refills it from the transport. Both directions share the window io, because one
 * SendOrReceive call on the transport may write and read at once. Input can therefore arrive
 * during a send, and code that resets the receive pointers must first know that nothing unread is
 * left. SendOrReceive offers the same buffering to a layer stacked on top.
 */
#include "lib/rpc/netbuffer.h"

#include "lib/rpc/rpcdump.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"

#include <zlib.h>

#include <cstring>
#include <utility>

NetBuffer::NetBuffer(NetTransport *transport)
    : transport(transport), recvPtr(nullptr), deflatePending(0), inflateMayHaveOutput(false),
      inflateEnded(false), inflater(nullptr), deflater(nullptr), dumpMode(DUMP_BYTES)
{
    sendBuf.AllocExact(Tunables::Get(TUNE_NET_BUFSIZE));
    recvBuf.AllocExact(Tunables::Get(TUNE_NET_RCVBUFSIZE));
    ResetSendRange();
    ResetRecvRange();
}

// The transport is owned and goes last. The zlib streams need their End calls before the delete,
// as zlib allocates its state separately. Queued bytes are not sent here: whoever wants them
// delivered calls Flush first.
NetBuffer::~NetBuffer()
{
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
    }
    if (deflater) {
        deflateEnd(deflater);
        delete deflater;
    }
    delete transport;
}

// The number of queued bytes at which Send turns to the transport. It must not exceed the buffer's
// size: with a buffer of 4096 and a limit of 65536 the queue could never reach the limit, and Send
// would loop with no room to copy into.
int NetBuffer::SendThreshold() const
{
    int limit = Tunables::Get(TUNE_NET_SENDLIMIT);
    return sendBuf.Length() < limit ? sendBuf.Length() : limit;
}

// Empties the receive buffer: recvPtr is where the next read starts, io.recvPtr where the
// transport writes next, and the bytes between them are unread. Anything unread is dropped.
void NetBuffer::ResetRecvRange()
{
    recvPtr = io.recvPtr = recvBuf.Text();
    io.recvEnd = recvBuf.Text() + recvBuf.Length();
}

// Moves the queue to the start only once it touches the buffer's end; before that there is still
// room behind it. With 100 bytes of buffer and bytes 60 to 100 queued, the move frees 60 bytes at
// the end.
void NetBuffer::CompactSend()
{
    char *start = sendBuf.Text();
    if (io.sendEnd == start + sendBuf.Length() && io.sendPtr != start) {
        size_t n = static_cast<size_t>(io.sendEnd - io.sendPtr);
        std::memmove(start, io.sendPtr, n);
        io.sendPtr = start;
        io.sendEnd = start + n;
    }
}

// Returns false only when nothing has been consumed, so that growing is the one way left to gain
// room. True does not promise a move: in a full buffer of 100, reading at 60 moves the 40 unread
// bytes, while reading at 30 leaves the 70 where they are.
bool NetBuffer::CompactRecv()
{
    char *start = recvBuf.Text();
    if (recvPtr == start)
        return false;
    if (recvPtr == io.recvPtr) {
        recvPtr = io.recvPtr = start;
    } else if (io.recvPtr == io.recvEnd && io.recvPtr - recvPtr <= recvPtr - start) {
        // Only when the unread bytes fit in the consumed start: each move
        // copies no more than it frees, so a buffer kept full by a fast
        // sender is not moved whole for every message read from it.
        size_t n = static_cast<size_t>(io.recvPtr - recvPtr);
        std::memmove(start, recvPtr, n);
        recvPtr = start;
        io.recvPtr = start + n;
    }
    return true;
}

// Positions are kept as offsets because the old memory goes away with the assignment. The consumed
// start is copied too, so the offsets stay valid. newSize must be no smaller than the filled part.
void NetBuffer::GrowRecv(uint32_t newSize)
{
    size_t readAt = static_cast<size_t>(recvPtr - recvBuf.Text());
    size_t fillAt = static_cast<size_t>(io.recvPtr - recvBuf.Text());
    StrBuf grown;
    grown.AllocExact(static_cast<int>(newSize));
    std::memcpy(grown.Text(), recvBuf.Text(), fillAt);
    recvBuf = std::move(grown);
    recvPtr = recvBuf.Text() + readAt;
    io.recvPtr = recvBuf.Text() + fillAt;
    io.recvEnd = recvBuf.Text() + recvBuf.Length();
}

// io.sendPtr and io.sendEnd must point into sendBuf here, not into a caller's memory as they do
// for a moment during a direct send.
void NetBuffer::GrowSend(uint32_t newSize)
{
    size_t from = static_cast<size_t>(io.sendPtr - sendBuf.Text());
    size_t to = static_cast<size_t>(io.sendEnd - sendBuf.Text());
    StrBuf grown;
    grown.AllocExact(static_cast<int>(newSize));
    std::memcpy(grown.Text(), sendBuf.Text(), to);
    sendBuf = std::move(grown);
    io.sendPtr = sendBuf.Text() + from;
    io.sendEnd = sendBuf.Text() + to;
}

// Buffers only grow here, and unread or queued bytes survive the change.
void NetBuffer::SetBufferSizes(int recvMin, int sendMin)
{
    if (recvMin > recvBuf.Length())
        GrowRecv(static_cast<uint32_t>(recvMin));
    if (sendMin > sendBuf.Length())
        GrowSend(static_cast<uint32_t>(sendMin));
}

// Makes room for input that may arrive while Send is writing. The buffer grows only if no consumed
// space could be reused, autotuning is on and the free room is down to the low mark.
void NetBuffer::PrepareRecvWindow()
{
    if (CompactRecv())
        return;
    if (!Tunables::Get(TUNE_NET_AUTOTUNE))
        return;
    if (io.recvEnd - io.recvPtr > Tunables::Get(TUNE_NET_RCVBUFLOWMARK))
        return;
    int64_t size = recvBuf.Length();
    int64_t step = Tunables::Get(TUNE_NET_RCVBUFSIZE);
    int64_t left = Tunables::Get(TUNE_NET_RCVBUFMAXSIZE) - size;
    // The last step is cut to fit the maximum: size 60, step 32 and maximum 80 give a step of 20.
    // A buffer already at or above the maximum gives zero or less and stays as it is.
    if (left < step)
        step = left;
    if (step < 1)
        return;
    GrowRecv(static_cast<uint32_t>(size + step));
    if (DebugOn(DT_NET, 2))
        DebugLog::Printf("NetBuffer grow to %d\n", recvBuf.Length());
}

void NetBuffer::Dump(const char *what, const char *bytes, int count)
{
    if (!DebugOn(DT_NET, 5) || dumpMode == DUMP_NONE)
        return;
    if (dumpMode == DUMP_HIDDEN) {
        DebugLog::Printf("NetBuffer %s %d: <hidden>\n", what, count);
        return;
    }
    DebugLog::Printf("NetBuffer %s %d: ", what, count);
    RpcDump::DumpBytes(bytes, count);
}

// On return the bytes may still be queued or held inside zlib; only Flush pushes them all out.
// Without a transport they are dropped. Note the order of the errors: re, se here, but se, re in
// the transport's call.
void NetBuffer::Send(const char *bytes, int count, Error *re, Error *se)
{
    Dump("snd", bytes, count);
    if (!transport)
        return;
    const int threshold = SendThreshold();
    while (count > 0) {
        // Nothing can be written once the send side failed; waiting here would
        // only read.
        if (se->Test())
            return;

        // The direct path needs an empty queue, or these bytes would overtake the queued ones. A
        // partial write just loops: once the rest falls below the threshold, it is copied into
        // sendBuf instead.
        if (!QueuedBytes() && count >= threshold && !deflater) {
            // Large and uncompressed: straight from the caller's memory.
            io.sendPtr = const_cast<char *>(bytes);
            io.sendEnd = io.sendPtr + count;
            PrepareRecvWindow();
            int moved = transport->SendOrReceive(io, se, re);
            int sent = static_cast<int>(io.sendPtr - bytes);
            // The window must leave the caller's memory before any return, since that memory need
            // not outlive this call.
            ResetSendRange();
            if (!moved)
                return;
            bytes += sent;
            count -= sent;
            continue;
        }

        // The queue is full enough to write. After even a partial write the loop looks again, and
        // copying resumes as soon as the queue is below the threshold.
        if (QueuedBytes() >= threshold) {
            PrepareRecvWindow();
            if (!transport->SendOrReceive(io, se, re))
                return;
            continue;
        }

        // The queue is now shorter than the buffer, so after this step there is at least one free
        // byte behind it. Both branches below rely on that to make progress.
        if (!QueuedBytes())
            ResetSendRange();
        else
            CompactSend();
        char *bufEnd = sendBuf.Text() + sendBuf.Length();
        if (deflater) {
            deflater->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
            deflater->avail_in = static_cast<uInt>(count);
            deflater->next_out = reinterpret_cast<Bytef *>(io.sendEnd);
            deflater->avail_out = static_cast<uInt>(bufEnd - io.sendEnd);
            int r = deflate(deflater, Z_NO_FLUSH);
            if (r != Z_OK) {
                se->Set(MsgSupp::Deflate);
                return;
            }
            int consumed = count - static_cast<int>(deflater->avail_in);
            bytes += consumed;
            count -= consumed;
            io.sendEnd = reinterpret_cast<char *>(deflater->next_out);
            // deflate may take input and give no output yet, so an empty queue does not mean that
            // everything was sent. This flag makes Flush fetch the rest.
            deflatePending = 1;
        } else {
            int room = static_cast<int>(bufEnd - io.sendEnd);
            int n = count < room ? count : room;
            std::memcpy(io.sendEnd, bytes, static_cast<size_t>(n));
            io.sendEnd += n;
            bytes += n;
            count -= n;
        }
    }
}

// Alternates between draining zlib into sendBuf and writing sendBuf out, until both are empty, the
// send side has failed or the transport moves nothing.
void NetBuffer::Flush(Error *re, Error *se)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("NetBuffer flush\n");
    if (!transport)
        return;
    for (;;) {
        if (!deflatePending && !QueuedBytes())
            return;
        if (se->Test())
            return;
        if (!QueuedBytes())
            ResetSendRange();
        CompactSend();

        char *bufEnd = sendBuf.Text() + sendBuf.Length();
        if (deflatePending && io.sendEnd < bufEnd) {
            // Send has already handed over all input; this call only drains. A full flush ends on
            // a byte boundary, so the peer can decode everything sent so far without waiting for
            // more.
            deflater->next_in = nullptr;
            deflater->avail_in = 0;
            deflater->next_out = reinterpret_cast<Bytef *>(io.sendEnd);
            deflater->avail_out = static_cast<uInt>(bufEnd - io.sendEnd);
            int r = deflate(deflater, Z_FULL_FLUSH);
            if (r == Z_BUF_ERROR) {
                // The flush block is complete: nothing more to add.
                deflatePending = 0;
            } else if (r != Z_OK) {
                se->Set(MsgSupp::Deflate);
                return;
            } else {
                io.sendEnd = reinterpret_cast<char *>(deflater->next_out);
                // A completely filled buffer may mean that zlib holds more, so the flush is
                // repeated after the next write. If it had in fact just finished, that repeat
                // gives Z_BUF_ERROR.
                deflatePending = deflater->avail_out == 0;
            }
        }
        if (!QueuedBytes())
            continue;

        // Reuses consumed receive space but does not grow the buffer. Input may arrive during this
        // write, so callers check for it afterwards.
        CompactRecv();
        if (!transport->SendOrReceive(io, se, re))
            return;
    }
}

// Decodes unread input into dest and returns the number of bytes produced, or -1 with re set. Zero
// is no failure: the input may hold too little to decode a byte. recvPtr moves past what zlib
// consumed, and the remainder stays for the next call.
int NetBuffer::Inflate(char *dest, int count, Error *re)
{
    uInt given = static_cast<uInt>(io.recvPtr - recvPtr);
    inflater->next_in = reinterpret_cast<Bytef *>(recvPtr);
    inflater->avail_in = given;
    inflater->next_out = reinterpret_cast<Bytef *>(dest);
    inflater->avail_out = static_cast<uInt>(count);
    int r = inflate(inflater, Z_NO_FLUSH);
    recvPtr = reinterpret_cast<char *>(inflater->next_in);
    int produced = static_cast<int>(reinterpret_cast<char *>(inflater->next_out) - dest);

    // Output that filled the caller's memory exactly may leave more behind in
    // zlib, decoded from input already consumed.
    inflateMayHaveOutput = r == Z_OK && inflater->avail_out == 0;

    if (r == Z_STREAM_END) {
        inflateEnded = true;
        return produced;
    }
    // Happens when the call was made only because inflateMayHaveOutput was set, and zlib turned
    // out to have nothing left.
    if (r == Z_BUF_ERROR && !given)
        return produced;    // nothing was pending
    if (r != Z_OK) {
        re->Set(MsgSupp::Inflate);
        return -1;
    }
    return produced;
}

int NetBuffer::Receive(char *dest, int count, Error *re, Error *se)
{
    return Fill(dest, count, count, re, se);
}

// Reads until at least atLeast bytes are in dest, taking up to count. Receive passes count for
// both, so it gets everything or 0; SendOrReceive passes 1 to take what is there. A return of 0
// means failure or end of input, even if some bytes were already written to dest.
int NetBuffer::Fill(char *dest, int count, int atLeast, Error *re, Error *se)
{
    char *out = dest;
    int remaining = count;
    while (out - dest < atLeast) {
        if (inflater) {
            if (inflateEnded) {
                // The peer ended its compressed stream: at a request's start
                // that is the end of input; inside one the data is cut short.
                if (out != dest)
                    re->Set(MsgSupp::Inflate);
                return 0;
            }
            if (HasBufferedInput() || inflateMayHaveOutput) {
                int n = Inflate(out, remaining, re);
                if (n < 0)
                    return 0;
                out += n;
                remaining -= n;
                // Falls through to the refill only when zlib used up all input and still produced
                // nothing.
                if (n > 0 || HasBufferedInput() || inflateEnded)
                    continue;
            }
        } else if (HasBufferedInput()) {
            int buffered = static_cast<int>(io.recvPtr - recvPtr);
            int n = remaining < buffered ? remaining : buffered;
            std::memcpy(out, recvPtr, static_cast<size_t>(n));
            recvPtr += n;
            out += n;
            remaining -= n;
            continue;
        } else if (remaining >= recvBuf.Length()) {
            // Large and uncompressed: straight into the caller's memory.
            if (!transport)
                return 0;
            io.recvPtr = out;
            // The window is one recvBuf length, which fits because remaining is at least that.
            // With a buffer of 4096 and 10000 bytes wanted, two full reads go direct and the last
            // 1808 come through recvBuf.
            io.recvEnd = out + recvBuf.Length();
            int moved = transport->SendOrReceive(io, se, re);
            int got = static_cast<int>(io.recvPtr - out);
            ResetRecvRange();
            if (!moved)
                return 0;
            out += got;
            remaining -= got;
            continue;
        }

        // Refill. A compressing sender first hands the peer everything it
        // deflated, since the peer may be waiting for it before it answers.
        if (deflater) {
            Flush(re, se);
            // Flush may have received input meanwhile. The reset below would discard it, so it is
            // used first.
            if (HasBufferedInput())
                continue;
        }
        if (!transport)
            return 0;
        // Without compression no Flush is needed before this: queued bytes are still in the io
        // window, and the same transport call can send them.
        ResetRecvRange();
        if (!transport->SendOrReceive(io, se, re))
            return 0;
    }
    int produced = static_cast<int>(out - dest);
    Dump("rcv", dest, produced);
    return produced;
}

// From here on, whatever is unread in recvBuf is taken as compressed, so the call must come
// exactly where the peer's compressed data begins. A second call does nothing.
void NetBuffer::StartRecvCompression(Error *e)
{
    if (inflater)
        return;
    if (DebugOn(DT_NET, 4))
        DebugLog::Printf("NetBuffer recv compressing\n");
    // The parentheses zero the structure, which makes zlib use its default allocators. The
    // negative window size selects raw deflate with a 32 KB window and no header or checksum; the
    // sending side must use the same format.
    inflater = new z_stream();
    if (inflateInit2(inflater, -15) != Z_OK) {
        delete inflater;
        inflater = nullptr;
        e->Set(MsgSupp::InflateInit);
    }
}

// Bytes queued before this call go out uncompressed, ahead of the compressed ones, because deflate
// writes behind them. On failure deflater is null again and sending stays uncompressed.
void NetBuffer::StartSendCompression(Error *e)
{
    if (deflater)
        return;
    if (DebugOn(DT_NET, 4))
        DebugLog::Printf("NetBuffer send compressing\n");
    deflater = new z_stream();
    if (deflateInit2(deflater, Tunables::Get(TUNE_ZLIB_COMPRESSION_LEVEL), Z_DEFLATED, -15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        delete deflater;
        deflater = nullptr;
        e->Set(MsgSupp::DeflateInit);
    }
}

// A dead connection also loses its unread input, so later reads no longer find buffered bytes.
int NetBuffer::IsAlive()
{
    if (!transport)
        return 0;
    int alive = transport->IsAlive();
    if (!alive)
        ResetRecvRange();
    return alive;
}

// Acts as the transport for a layer above. It returns 1 after moving data in one direction,
// sending first. If sending fails it still tries to receive, so that input the peer has already
// sent can be read.
int NetBuffer::SendOrReceive(NetIoPtrs &window, Error *se, Error *re)
{
    if (window.HasSend() && !se->Test()) {
        // The layer above counts these bytes as written: they must not stay
        // queued here.
        Send(window.sendPtr, static_cast<int>(window.sendEnd - window.sendPtr), re, se);
        Flush(re, se);
        if (!se->Test()) {
            window.sendPtr = window.sendEnd;
            return 1;
        }
    }
    if (window.HasRecvRoom() && !re->Test()) {
        // Whatever arrives, up to the window's size: a layer above may ask for
        // more than its peer will send before it answers.
        int n = Fill(window.recvPtr, static_cast<int>(window.recvEnd - window.recvPtr), 1, re, se);
        if (!n)
            return 0;
        window.recvPtr += n;
        return 1;
    }
    return 0;
}

// Unread bytes count as more to receive, without asking the transport.
int NetBuffer::KeepReceiving()
{
    if (HasBufferedInput())
        return 1;
    return transport ? transport->KeepReceiving() : 0;
}

void NetBuffer::SetupSocket()
{
    if (transport)
        transport->SetupSocket();
}

int NetBuffer::CheckTlsPeer(Error *e)
{
    return transport ? transport->CheckTlsPeer(e) : 0;
}

void NetBuffer::SetMaxWait(int ms)
{
    if (transport)
        transport->SetMaxWait(ms);
}

void NetBuffer::DoHandshake(Error *e)
{
    if (transport)
        transport->DoHandshake(e);
}

bool NetBuffer::IsSocket()
{
    return transport && transport->IsSocket();
}

StrBuf *NetBuffer::GetLocalAddress(int flags)
{
    return transport ? transport->GetLocalAddress(flags) : nullptr;
}

StrBuf *NetBuffer::GetPeerAddress(int flags)
{
    return transport ? transport->GetPeerAddress(flags) : nullptr;
}

int NetBuffer::GetLocalPort()
{
    return transport ? transport->GetLocalPort() : -1;
}

bool NetBuffer::IsIPv6()
{
    return transport && transport->IsIPv6();
}

bool NetBuffer::IsAccepted()
{
    return transport && transport->IsAccepted();
}

// Closes without flushing, so queued output has to be flushed beforehand.
void NetBuffer::Close()
{
    if (transport)
        transport->Close();
}

void NetBuffer::SetKeepAlive(KeepAlive *keepAlive)
{
    if (transport)
        transport->SetKeepAlive(keepAlive);
}

int NetBuffer::GetSendBuffering()
{
    return transport ? transport->GetSendBuffering() : 0;
}

int NetBuffer::GetRecvBuffering()
{
    return transport ? transport->GetRecvBuffering() : 0;
}

void NetBuffer::Shutdown()
{
    if (transport)
        transport->Shutdown();
}

// Without a transport the base class gives the answer, as it does for the fingerprint below.
void NetBuffer::GetEncryption(StrBuf &out)
{
    if (transport)
        transport->GetEncryption(out);
    else
        NetTransport::GetEncryption(out);
}

void NetBuffer::GetPeerFingerprint(StrBuf &out)
{
    if (transport)
        transport->GetPeerFingerprint(out);
    else
        NetTransport::GetPeerFingerprint(out);
}

NetSslCredentials *NetBuffer::GetPeerCredentials()
{
    return transport ? transport->GetPeerCredentials() : nullptr;
}

int NetBuffer::GetTcpInfo(StrBuf &out)
{
    return transport ? transport->GetTcpInfo(out) : 0;
}

// -1 stands for no transport, since 0 is a valid descriptor.
int NetBuffer::GetFd()
{
    return transport ? transport->GetFd() : -1;
}
