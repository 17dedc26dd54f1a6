/*
 * Gives a transport its defaults for a connection without encryption, and a duplex step that
 * performs one Send or Receive per call.
 */
#include "net/nettransport.h"

#include "lib/support/error.h"
#include "lib/support/strbuf.h"

void NetTransport::GetEncryption(StrBuf &out)
{
    out.Reset();
}

void NetTransport::GetPeerFingerprint(StrBuf &out)
{
    out.Reset();
}

int NetTransport::SendOrReceiveBySteps(NetIoPtrs &io, Error *se, Error *re)
{
    if (io.HasSend() && !se->Test()) {
        Send(io.sendPtr, static_cast<int>(io.sendEnd - io.sendPtr), se);
        if (!se->Test()) {
            io.sendPtr = io.sendEnd;
            return 1;
        }
    }
    // Reached with nothing to send or after a failed Send, so input can still be read then.
    if (io.HasRecvRoom() && !re->Test()) {
        int n = Receive(io.recvPtr, static_cast<int>(io.recvEnd - io.recvPtr), re);
        if (n > 0) {
            io.recvPtr += n;
            return 1;
        }
    }
    return 0;
}
