#include "net/netstdioendpoint.h"

#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/childprocess.h"
#include "net/netstdiotransport.h"
#include "net/netutils.h"
#include "platform/crtio.h"
#include "platform/error.h"
#include "platform/signal.h"
#include "platform/socket.h"

NetStdioEndPoint::NetStdioEndPoint(bool isJsh, Error *e) : isJsh(isJsh), address("unknown")
{
    int rc = NetUtils::InitWinsock();
    if (rc) {
        StrBuf number;
        number.AppendInt(rc);
        plat::WSASetLastError(rc);
        e->NetError("Network initialization failure", number.Text());
    }
}

NetStdioEndPoint::~NetStdioEndPoint()
{
    NetUtils::CleanupWinsock();
    for (ChildProcess *c : children) {
        // A child whose connection is closed sees the end of its input and
        // exits; one whose transport is still open would never do so, and
        // waiting for it would hang, so after a grace period it is ended.
        if (!c->PollExit(childExitGraceMs))
            c->Terminate();
        delete c;
    }
}

void NetStdioEndPoint::Listen(Error *e)
{
    isListening = true;
    plat::SetInterruptHandler(plat::InterruptIgnore);
}

NetTransport *NetStdioEndPoint::Connect(Error *e)
{
    const StrBuf &cmd = portParser.Host();
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("NetStdioEndPoint: cmd='%s'\n", cmd.Text());

    // Each connect starts its own child; all are waited for when the endpoint
    // goes.
    ChildProcess *child = new ChildProcess;
    children.push_back(child);
    int fds[2] = { -1, -1 };
    child->StartCommand(cmd.Text(), ChildProcess::CPF_PARENTERROR, fds, e);
    if (e->Test()) {
        if (fds[0] != -1)
            plat::CrtClose(fds[0]);
        if (fds[1] != -1)
            plat::CrtClose(fds[1]);
        return nullptr;
    }
    return new NetStdioTransport(fds[0], fds[1], false);
}

NetTransport *NetStdioEndPoint::Accept(KeepAlive *, Error *e)
{
    plat::CrtSetBinaryMode(0);
    plat::CrtSetBinaryMode(1);
    return new NetStdioTransport(0, 1, true);
}
