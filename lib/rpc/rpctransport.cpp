/*
 * Carries each RPC message as a five-byte header followed by its payload. The header holds a check
 * byte, the XOR of the other four, then the payload length in little-endian order. Sending and
 * receiving both adjust the dump mode around the payload, so that secret values stay out of
 * network traces, and put it back to DUMP_BYTES afterwards.
 */
#include "lib/rpc/rpctransport.h"

#include "lib/rpc/rpcbuffer.h"
#include "lib/rpc/rpcdump.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"

#include <vector>

namespace {

// Dumps a received payload piece by piece, as the buffer would have, once the
// whole payload is known not to carry a secret.
void DumpPayload(const StrPtr &payload, const std::vector<uint32_t> &pieces)
{
    // Decided once for the whole payload, because a variable can straddle two pieces and neither
    // would reveal it alone.
    bool hidden = RpcSecret::MessageHasSecret(payload);
    const char *p = payload.Text();
    for (uint32_t n : pieces) {
        if (hidden) {
            DebugLog::Printf("NetBuffer rcv %u: <hidden>\n", n);
        } else {
            DebugLog::Printf("NetBuffer rcv %u: ", n);
            RpcDump::DumpBytes(p, static_cast<int>(n));
        }
        p += n;
    }
}

} // namespace

void RpcTransport::SendMessage(const StrPtr &message, Error *re, Error *se, bool hideValues)
{
    uint32_t n = message.ULength();
    // Checked before the header goes out, so a refused message leaves nothing on the stream.
    if (n >= SendLimit) {
        se->Set(MsgRpc::TooBig);
        return;
    }

    char header[5];
    header[1] = static_cast<char>(n & 0xFF);
    header[2] = static_cast<char>((n >> 8) & 0xFF);
    header[3] = static_cast<char>((n >> 16) & 0xFF);
    header[4] = static_cast<char>((n >> 24) & 0xFF);
    // For n = 300 the length bytes are 2C 01 00 00 and the check byte is 2D.
    header[0] = static_cast<char>(header[1] ^ header[2] ^ header[3] ^ header[4]);

    Send(header, 5, re, se);
    if (se->Test())
        return;

    // The message is scanned for secrets only when the trace level would dump it.
    bool hide = DebugOn(DT_NET, 5) && (hideValues || RpcSecret::MessageHasSecret(message));
    if (hide)
        SetDumpMode(DUMP_HIDDEN);
    Send(message.Text(), static_cast<int>(n), re, se);
    if (hide)
        SetDumpMode(DUMP_BYTES);
}

bool RpcTransport::HasWholeMessage() const
{
    const char *start = nullptr;
    const int have = BufferedPlainInput(&start);
    if (have < 5)
        return false;
    const auto *header = reinterpret_cast<const unsigned char *>(start);
    const uint32_t n = static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
                       static_cast<uint32_t>(header[3]) << 16 | static_cast<uint32_t>(header[4]) << 24;
    // The check byte is not tested here; ReceiveMessage does that. The subtraction cannot go
    // negative, as have is at least 5.
    return n <= MaxPayload && static_cast<uint32_t>(have - 5) >= n;
}

// Returns 1 for a whole message, 0 when the header could not be read, and -1 for a bad header or a
// payload cut short.
int RpcTransport::ReceiveMessage(StrBuf *message, Error *re, Error *se)
{
    unsigned char header[5];
    if (!Receive(reinterpret_cast<char *>(header), 5, re, se))
        return 0;

    uint32_t n = static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
                 static_cast<uint32_t>(header[3]) << 16 | static_cast<uint32_t>(header[4]) << 24;
    // XORing all five bytes gives zero for an intact header. The length is bounded before any
    // memory is reserved for it.
    if ((header[0] ^ header[1] ^ header[2] ^ header[3] ^ header[4]) != 0 ||
        n < MinPayload || n > MaxPayload) {
        re->Set(MsgRpc::NotPartner);
        return -1;
    }

    // The payload's bytes are dumped only once it is whole, so that a secret
    // it carries never reaches the trace.
    bool dumping = DebugOn(DT_NET, 5);
    std::vector<uint32_t> pieces;
    if (dumping)
        SetDumpMode(DUMP_NONE);

    uint32_t pieceMax = static_cast<uint32_t>(Tunables::Get(TUNE_NET_RCVBUFSIZE));
    // The payload is appended, so bytes already in message are kept and left out of the dump.
    uint32_t start = message->ULength();
    uint32_t got = 0;
    int result = 1;
    while (got < n) {
        // With n = 10000 and pieceMax = 4096 the pieces are 4096, 4096 and 1808, so the buffer
        // grows only as data arrives.
        uint32_t piece = n - got < pieceMax ? n - got : pieceMax;
        char *dest = message->Alloc(piece);
        if (!Receive(dest, static_cast<int>(piece), re, se)) {
            // Drops the space reserved for the failed piece, keeping only the pieces that arrived
            // in full.
            message->SetLength(static_cast<int>(start + got));
            re->Set(MsgRpc::PartialRead);
            result = -1;
            break;
        }
        got += piece;
        if (dumping)
            pieces.push_back(piece);
    }
    message->Terminate();

    if (dumping) {
        SetDumpMode(DUMP_BYTES);
        DumpPayload(StrPtr(message->Text() + start, static_cast<int>(got)), pieces);
    }
    return result;
}
