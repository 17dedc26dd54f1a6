/*
 * Moves bytes over two C run-time descriptors, one for reading and one for writing, with -1
 * marking a closed one. Receive blocks in the read unless a keep-alive is set; then it first peeks
 * the pipe between short sleeps, so that the keep-alive can break a wait that no input would end.
 * Close, which the destructor also runs, sets both descriptors to -1, and sending, receiving and
 * the liveness test check for that before they touch a descriptor.
 */
#include "net/netstdiotransport.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "platform/crtio.h"
#include "platform/error.h"

#include <chrono>
#include <thread>

NetStdioTransport::NetStdioTransport(int readFd, int writeFd, bool isAccepted)
    : isAccepted(isAccepted), readFd(readFd), writeFd(writeFd), keepAlive(nullptr), address("unknown")
{
}

NetStdioTransport::~NetStdioTransport()
{
    Close();
}

void NetStdioTransport::Close()
{
    if (readFd != -1)
        plat::CrtClose(readFd);
    // With one descriptor for both directions, a second close could hit a number that has been
    // reused meanwhile.
    if (writeFd != -1 && writeFd != readFd)
        plat::CrtClose(writeFd);
    readFd = -1;
    writeFd = -1;
}

int NetStdioTransport::IsAlive()
{
    uint32_t available = 0;
    return readFd != -1 && plat::PeekPipe(readFd, &available);
}

void NetStdioTransport::Send(const char *bytes, int count, Error *e)
{
    if (DebugOn(DT_NET, 4))
        DebugLog::Printf("NetStdioTransport send %d bytes\n", count);
    if (count <= 0)
        return;
    int n = writeFd == -1 ? -1 : plat::CrtWrite(writeFd, bytes, static_cast<uint32_t>(count));
    if (n != count) {
        if (writeFd == -1)
            plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        e->SysError("write", "socket stdio");
        e->Set(MsgRpc::TcpSend);
    }
}

int NetStdioTransport::Receive(char *dest, int count, Error *e)
{
    if (keepAlive) {
        for (;;) {
            int limit = keepAlive->PollInterval();
            if (limit < 1)
                limit = 500;
            bool peeked = false;
            uint32_t available = 0;
            for (int i = 0; i < limit; ++i) {
                peeked = readFd != -1 && plat::PeekPipe(readFd, &available);
                if (!peeked || available)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!peeked) {
                uint32_t code = readFd == -1 ? plat::ERROR_INVALID_HANDLE : plat::GetLastError();
                // An ended pipe is read below, which then gives the end of input.
                if (code != plat::ERROR_INVALID_HANDLE && code != plat::ERROR_BROKEN_PIPE &&
                    code != plat::ERROR_PIPE_NOT_CONNECTED) {
                    e->SysError("PeekNamedPipe", "stdio");
                    return 0;
                }
                break;
            }
            // Asked even when input is waiting, so a false answer ends the call with that input
            // unread.
            if (!keepAlive->IsAlive()) {
                e->Set(MsgRpc::Break);
                return 0;
            }
            if (available)
                break;
        }
    }

    // A closed descriptor gives 0, like the end of input. The early exits above also return 0 but
    // set e, so the caller must look at e to tell them apart.
    int n = readFd == -1 ? 0 : plat::CrtRead(readFd, dest, static_cast<uint32_t>(count > 0 ? count : 0));
    if (n < 0) {
        e->SysError("read", "socket stdio");
        e->Set(MsgRpc::TcpRecv);
    }
    if (DebugOn(DT_NET, 4))
        DebugLog::Printf("NetStdioTransport recv %d bytes\n", n);
    return n;
}
