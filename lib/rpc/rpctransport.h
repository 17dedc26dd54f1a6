// Whole RPC messages over a NetBuffer, each behind a 5-byte header: a check byte
// (the XOR of the next four) and the payload length, 32-bit little-endian. With
// compression on, the frames are the input of the deflate stream.
#pragma once

#include "lib/rpc/netbuffer.h"

class RpcTransport : public NetBuffer {
public:
    // Payloads a receiver accepts: from MinPayload to MaxPayload bytes.
    static constexpr uint32_t MinPayload = 11;
    static constexpr uint32_t MaxPayload = 0x1FFFFFFE;
    // A sender refuses payloads of this many bytes or more.
    static constexpr uint32_t SendLimit = 0x1FFFFFFF;

    // Takes ownership of the wrapped transport.
    explicit RpcTransport(NetTransport *transport) : NetBuffer(transport) {}

    // Sends one message. With hideValues (or when the message carries a secret
    // variable) the net level 5 dump shows its length only.
    void SendMessage(const StrPtr &message, Error *re, Error *se, bool hideValues = false);
    // Appends one received payload to message: 1 for a message, 0 when the
    // peer ended before a header arrived, -1 on a protocol fault (re set).
    int ReceiveMessage(StrBuf *message, Error *re, Error *se);
    // Whether a whole message (header and payload) is buffered, so that
    // receiving it cannot wait for the peer. False when it cannot be told
    // (compressed input).
    bool HasWholeMessage() const;
};
