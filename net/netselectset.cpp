/*
 * Clears the last readiness, polls one socket and turns the platform's failure code into -1.
 */
#include "net/netselectset.h"

#include "platform/socket.h"

int NetSelectSet::Select(int timeoutMs)
{
    readReady = writeReady = false;
    int rc = plat::PollSocket(socket, wantRead, wantWrite, timeoutMs, &readReady, &writeReady);
    return rc == plat::SOCKET_ERROR ? -1 : rc;
}
