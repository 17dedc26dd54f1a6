// A NetTransport over one end of a local socket pair, for tests and benchmarks
// of the layers above the transports. It waits and moves bytes the way the TCP
// transport does: one call reads at most once and writes at most once, reading
// first, and polls a keep-alive while it waits for input.
#pragma once

#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "lib/support/strbuf.h"
#include "net/nettransport.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A descriptor of -1 means closed, and the methods that use the descriptor test for it first.
// Counters are public so that callers can measure traffic and the number of SendOrReceive calls.
class SocketPairTransport : public NetTransport {
public:
    // Takes ownership of fd.
    explicit SocketPairTransport(int fd, bool accepted = false) : fd(fd), accepted(accepted)
    {
        // Non-blocking mode keeps the waiting in poll. If readiness turns out to be stale, recv or
        // send gives EAGAIN and the loop polls again instead of hanging.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        address = "unknown";
    }
    ~SocketPairTransport() override { Close(); }

    // Makes a connected pair; each end is a plain descriptor.
    static bool MakePair(int fds[2])
    {
        return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
    }

    int IsAlive() override
    {
        if (fd < 0)
            return 0;
        pollfd p{ fd, POLLIN, 0 };
        // With nothing to read the peer counts as alive. A readable socket may mean data or end of
        // stream, so one byte is peeked: 1 means alive, 0 means closed, and the byte stays queued.
        if (poll(&p, 1, 0) <= 0)
            return 1;
        char c;
        return recv(fd, &c, 1, MSG_PEEK) > 0;
    }

    StrBuf *GetLocalAddress(int) override { return &address; }
    StrBuf *GetPeerAddress(int) override { return &address; }
    bool IsAccepted() override { return accepted; }

    void Send(const char *bytes, int count, Error *e) override
    {
        NetIoPtrs io;
        io.sendPtr = const_cast<char *>(bytes);
        io.sendEnd = io.sendPtr + count;
        // Repeats until all bytes are out, as one call may write only part of them. A count of 0
        // sends nothing, and an error ends the loop.
        while (io.HasSend() && SendOrReceive(io, e, e)) {
        }
    }

    int Receive(char *dest, int count, Error *e) override
    {
        NetIoPtrs io;
        io.recvPtr = dest;
        io.recvEnd = dest + count;
        // Makes one read, so fewer than count bytes may come back. The result is positive for
        // data, 0 when the peer closed and -1 on error.
        if (SendOrReceive(io, e, e))
            return static_cast<int>(io.recvPtr - dest);
        return e->Test() ? -1 : 0;
    }

    void Close() override
    {
        if (fd >= 0)
            close(fd);
        // Resetting the descriptor makes a second Close harmless, including the one in the
        // destructor.
        fd = -1;
    }

    void SetKeepAlive(KeepAlive *k) override { keepAlive = k; }
    int GetSendBuffering() override { return 4096; }
    int GetRecvBuffering() override { return 4096; }
    void Shutdown() override
    {
        // Closes the sending direction only; this end can still receive.
        if (fd >= 0)
            shutdown(fd, SHUT_WR);
    }
    int GetFd() override { return fd; }

    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override
    {
        ++calls;
        // After an earlier read error, reading goes on only if bytes are already waiting, so
        // queued input is still delivered without blocking for more.
        bool doRead = io.HasRecvRoom() && (!re->Test() || PeekHasData());
        bool doWrite = io.HasSend() && !se->Test();
        if (fd < 0 || (!doRead && !doWrite))
            return 0;

        for (;;) {
            pollfd p{ fd, static_cast<short>((doRead ? POLLIN : 0) | (doWrite ? POLLOUT : 0)), 0 };
            // The wait is bounded only when reading with a keep-alive set; otherwise -1 waits
            // without limit.
            int timeout = doRead && keepAlive ? keepAlive->PollInterval() : -1;
            int r = poll(&p, 1, timeout);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                re->Set(Failed());
                return 0;
            }
            if (r == 0) {
                if (doRead && keepAlive && !keepAlive->IsAlive()) {
                    re->Set(Interrupted());
                    return 0;
                }
                continue;
            }
            // Hang-up and error count as readable so that recv reports the end or the failure;
            // ignoring them would make the loop spin.
            bool readable = doRead && (p.revents & (POLLIN | POLLHUP | POLLERR));
            bool writable = doWrite && (p.revents & (POLLOUT | POLLERR));
            bool moved = false;
            if (readable) {
                ssize_t n = recv(fd, io.recvPtr, static_cast<size_t>(io.recvEnd - io.recvPtr), 0);
                if (n > 0) {
                    io.recvPtr += n;
                    bytesReceived += n;
                    moved = true;
                } else if (n == 0) {
                    // No error is set, which is how Receive tells a close from a failure. Any
                    // pending write is left undone.
                    return 0;   // the peer closed
                } else if (errno != EAGAIN && errno != EINTR) {
                    re->Set(Failed());
                    return 0;
                }
            }
            if (writable) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
                // SIGPIPE that would end the process.
                ssize_t n = send(fd, io.sendPtr, static_cast<size_t>(io.sendEnd - io.sendPtr), MSG_NOSIGNAL);
                if (n > 0) {
                    io.sendPtr += n;
                    bytesSent += n;
                    moved = true;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    se->Set(Failed());
                    // If this call already read bytes, it returns 1 even though se is set, so the
                    // caller does not miss that input.
                    return moved;
                }
            }
            if (moved)
                return 1;
        }
    }

    long long bytesSent = 0;
    long long bytesReceived = 0;
    // Counts every entry to SendOrReceive, including those that return at once.
    int calls = 0;

private:
    bool PeekHasData()
    {
        char c;
        return fd >= 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    static const ErrorId &Failed()
    {
        static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_COMM, 3, 0, 0), "socket pair failed" };
        return id;
    }
    static const ErrorId &Interrupted()
    {
        static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_COMM, 3, 0, 0), "socket pair wait interrupted" };
        return id;
    }

    int fd;
    bool accepted;
    // Borrowed and never deleted here, so it must outlive its use by this transport.
    KeepAlive *keepAlive = nullptr;
    StrBuf address;
};
