/*
 * Wraps a server's transport and endpoint so that tests can slow down sending and cut a connection
 * after a set number of bytes. FaultEndPoint puts a FaultTransport around each transport given to
 * Wrap, and both wrappers own and delete what they wrap. Send loops over SendOrReceive, which
 * waits, asks Budget what may still go out, clips the send and calls Drop once the limit is
 * reached.
 */
#include "server/faulttransport.h"

#include "lib/support/error.h"

#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vxtest {

namespace {

const ErrorId &Cut()
{
    static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_COMM, 3, 0, 0),
                                "test server: connection cut after the configured bytes" };
    return id;
}

} // namespace

FaultTransport::FaultTransport(NetTransport *inner, int delayMs, long long stopAfterBytes)
    : inner(inner), delayMs(delayMs), stopAfterBytes(stopAfterBytes), bytesSent(0), dropped(false)
{
}

FaultTransport::~FaultTransport()
{
    delete inner;
}

// The exchange lets only the first call act. A shutdown ends both directions but leaves the
// descriptor open, still owned by inner.
void FaultTransport::Drop()
{
    if (dropped.exchange(true))
        return;
    int fd = inner->GetFd();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    else
        inner->Close();
}

void FaultTransport::ShutdownWrite()
{
    int fd = inner->GetFd();
    if (fd >= 0)
        ::shutdown(fd, SHUT_WR);
}

void FaultTransport::SendRaw(const std::string &bytes, Error *e)
{
    inner->Send(bytes.data(), static_cast<int>(bytes.size()), e);
    bytesSent += static_cast<long long>(bytes.size());
}

// A negative limit means none, and room then stays -1, which SendOrReceive takes as no clipping.
bool FaultTransport::Budget(long long *room, Error *se)
{
    *room = -1;
    if (stopAfterBytes < 0)
        return true;
    *room = stopAfterBytes - bytesSent;
    if (*room > 0)
        return true;
    Drop();
    se->Set(Cut());
    return false;
}

void FaultTransport::Send(const char *bytes, int count, Error *e)
{
    NetIoPtrs io;
    io.sendPtr = const_cast<char *>(bytes);
    io.sendEnd = io.sendPtr + count;
    while (io.HasSend() && !e->Test() && SendOrReceive(io, e, e)) {
    }
}

int FaultTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re)
{
    if (!io.HasSend() || se->Test())
        return inner->SendOrReceive(io, se, re);

    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    long long room;
    if (!Budget(&room, se))
        return 0;
    char *end = io.sendEnd;
    // With a limit of 10 and 8 bytes sent, a send of 5 is clipped to 2. The real end is put back
    // afterwards so the caller still sees the rest as unsent.
    if (room >= 0 && io.sendEnd - io.sendPtr > room)
        io.sendEnd = io.sendPtr + room;
    char *start = io.sendPtr;
    int moved = inner->SendOrReceive(io, se, re);
    bytesSent += io.sendPtr - start;
    io.sendEnd = end;
    if (stopAfterBytes >= 0 && bytesSent >= stopAfterBytes)
        Drop();
    return moved;
}

FaultEndPoint::FaultEndPoint(NetEndPoint *inner, std::function<Settings()> settings)
    : inner(inner), settings(std::move(settings))
{
}

FaultEndPoint::~FaultEndPoint()
{
    delete inner;
}

void FaultEndPoint::Listen(Error *e)
{
    inner->Listen(e);
    isListening = inner->IsListening();
}

NetTransport *FaultEndPoint::Wrap(NetTransport *t)
{
    if (!t)
        return nullptr;
    Settings s = settings ? settings() : Settings();
    return new FaultTransport(t, s.delayMs, s.stopAfterBytes);
}

} // namespace vxtest
