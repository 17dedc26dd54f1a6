/*
 * Moves bytes over one connected TCP socket, kept non-blocking, and applies the socket's options.
 * Send and Receive both wrap their buffer in a NetIoPtrs and hand it to SendOrReceive, which waits
 * on the select set and advances the pointers as bytes move. The lastRead flag set there decides
 * whether Close waits for the peer's FIN before it closes. A socket value of -1 marks a closed
 * transport, and the select set is reset along with it. Peeking for a TLS record leaves the bytes
 * queued, so it must come before the first real read to see the start of the stream.
 */
#include "net/nettcptransport.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/timer.h"
#include "lib/support/tunables.h"
#include "net/netselectset.h"
#include "net/netutils.h"
#include "platform/error.h"
#include "platform/socket.h"

#include <cstdint>

namespace {

// Errors that mean "wait and try again" rather than a broken connection; SendOrReceive goes back
// to select on them instead of recording a failure.
bool IsTransient(int code)
{
    return code == plat::WSAEINTR || code == plat::WSAEWOULDBLOCK || code == plat::WSATRY_AGAIN;
}

// Fills the address of a socket (local or peer); false when the system cannot
// tell or the address does not fit.
bool SocketAddress(int s, bool peer, plat::SockAddrStorage &addr, bool *tooLong = nullptr)
{
    // The length goes in as the buffer's size and comes back as the address's size, which is what
    // makes the check for an oversized address below possible.
    int length = sizeof addr;
    int rc = peer ? plat::GetPeerName(s, reinterpret_cast<plat::SockAddr *>(&addr), &length)
                  : plat::GetSockName(s, reinterpret_cast<plat::SockAddr *>(&addr), &length);
    if (rc != 0)
        return false;
    if (length > static_cast<int>(sizeof addr)) {
        // Reported apart from a failed call, because here the system has set no error that a
        // caller could print.
        if (tooLong)
            *tooLong = true;
        return false;
    }
    return true;
}

} // namespace

// The transport takes over the socket: its destructor closes it. maxWaitMs starts at -1, meaning
// "not yet read from the tunables", as 0 already stands for no limit.
NetTcpTransport::NetTcpTransport(int socket, bool isAccepted)
    : socket(socket), keepAlive(nullptr), lastRead(0), selectSet(new NetSelectSet(socket)),
      isAccepted(isAccepted), shutdownCalled(false), maxWaitMs(-1), quickAck(false), reload(false)
{
    // SendOrReceive does its waiting in select, so a Recv or Send that finds nothing to do has to
    // return at once instead of stalling the other direction.
    SetSockBlocking(socket, false);

    if (DebugOn(DT_NET, 1)) {
        // Called for their side effect: they fill peerAddress and localAddress, which the trace
        // line prints.
        GetPeerAddress(NAF_PORT);
        GetLocalAddress(NAF_PORT);
        DebugLog::Printf("%s NetTcpTransport %s connected to %s\n", Marker(), localAddress.Text(),
                         peerAddress.Text());
    }

    // The TCP set-up even for a derived transport, which runs its own later.
    NetTcpTransport::SetupSocket();
    // Set after the first set-up, so that later SetupSocket calls tell NetUtils::SetupSocketSizes
    // that the socket has been configured before.
    reload = true;
}

NetTcpTransport::~NetTcpTransport()
{
    // Close still uses the select set, so it has to run before the delete. After an earlier Close
    // it returns at once, since socket is then -1.
    NetTcpTransport::Close();
    delete selectSet;
}

void NetTcpTransport::SetPortParser(const NetPortParser &address)
{
    // GetPeerAddress answers from this when asked with NAF_PARSED.
    portParser = address;
}

// --- Socket options ------------------------------------------------------------------

void NetTcpTransport::SetupSocket()
{
    if (DebugOn(DT_NET, 1)) {
        DebugLog::Printf("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d)\n", Marker(), socket, reload);
        DebugLog::Printf("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d, autotune=%d)\n", Marker(), socket,
                         reload, Tunables::Get(TUNE_NET_AUTOTUNE));
    }

    // Each option is read from the tunables again on every call, so running SetupSocket a second
    // time applies changed settings to an open connection.
    SetKeepAlives(socket);

    NetUtils::SetupSocketSizes(socket, reload);

    int nagle = Tunables::Get(TUNE_NET_NAGLE);
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpTransport: reload=%d, nagle=%d\n", Marker(), reload, nagle);
    SetNagle(nagle);

    quickAck = Tunables::Get(TUNE_NET_QUICKACK) != 0;
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpTransport: reload=%d, quickAck=%d\n", Marker(), reload, quickAck);
    SetQuickAck(socket, quickAck);

    // From the constructor this reaches NetTcpTransport's own version even when a derived class
    // has another, because the derived part does not exist yet.
    MoreSetupSocket();
}

void NetTcpTransport::MoreSetupSocket()
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Marker(), socket, reload);
}

void NetTcpTransport::SetKeepAlives(int s)
{
    if (Tunables::Get(TUNE_NET_KEEPALIVE_DISABLE)) {
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("%s NetTcpTransport: disabling TCP keepalives\n", Marker());
        char off = 0;
        NetUtils::SetSockOpt("NetTcpTransport", s, plat::WS_SOL_SOCKET, plat::WS_SO_KEEPALIVE, &off, 1,
                             "SO_KEEPALIVE");
        // The idle and interval times are left alone, as they have no effect with keepalives off.
        return;
    }
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpTransport: enabling TCP keepalives\n", Marker());
    char on = 1;
    NetUtils::SetSockOpt("NetTcpTransport", s, plat::WS_SOL_SOCKET, plat::WS_SO_KEEPALIVE, &on, 1, "SO_KEEPALIVE");
    SetKeepAliveTimes(s, Tunables::Get(TUNE_NET_KEEPALIVE_IDLE), Tunables::Get(TUNE_NET_KEEPALIVE_INTERVAL));
}

// Takes both times in seconds. Two zeros keep the system's times and count as success; one zero or
// a negative value changes nothing and returns false, because the ioctl sets both times together.
bool NetTcpTransport::SetKeepAliveTimes(int s, int idle, int interval)
{
    if (idle == 0 && interval == 0)
        return true;
    if (idle > 0 && interval > 0) {
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("%s NetTcpTransport: setting TCP keepalive idle = %d secs, interval = %d secs\n",
                             Marker(), idle, interval);
        // Multiplies in 64 bits and clamps to the 32-bit field: 7200 seconds gives 7200000, while
        // 4294968 seconds would give 4294968000, above the limit of 4294967295, and is cut to
        // that.
        auto ms = [](int seconds) {
            uint64_t v = static_cast<uint64_t>(seconds) * 1000u;
            return static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v);
        };
        plat::TcpKeepAlive values{1, ms(idle), ms(interval)};
        uint32_t returned = 0;
        if (plat::WSAIoctl(s, plat::WS_SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned) != 0) {
            StrBuf text;
            Error::LastNetErrorText(text);
            DebugLog::Printf("NetTcpTransport WSAIoctl(idle=%u, interval=%u) failed, error = %s\n",
                             values.keepAliveTime, values.keepAliveInterval, text.Text());
            return false;
        }
        return true;
    }
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpTransport: not setting TCP keepalive idle = %d secs, interval = %d secs "
                         "because both must be positive\n",
                         Marker(), idle, interval);
    return false;
}

void NetTcpTransport::SetNagle(int nagle)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Marker(), socket, reload,
                         nagle);
    NetUtils::SetNagle(socket, nagle);
}

int NetTcpTransport::SetQuickAck(int s, bool enable)
{
    if (DebugOn(DT_NET, 2))
        DebugLog::Printf("%s NetTcpTransport::SetQuickAck(fd=%d, TCP_QUICKACK, enable=%d, reload=%d)\n", Marker(),
                         s, enable, reload);
    return NetUtils::SetQuickAck(s, enable);
}

void NetTcpTransport::SetSockBlocking(int s, bool blocking)
{
    uint32_t nonBlocking = blocking ? 0 : 1;
    if (plat::IoctlSocket(s, plat::WS_FIONBIO, &nonBlocking) != 0) {
        // Fetched first, before building the text can replace the thread's last error. The failure
        // is just logged, so callers are not told that the mode is unchanged.
        int code = plat::WSAGetLastError();
        StrBuf text;
        Error::SysErrorText(text, code);
        DebugLog::Printf("NetTcpTransport::SetSockBlocking: FIONBIO failed, error=\"%s\" (%d)\n", text.Text(), code);
    }
}

// --- Addresses -----------------------------------------------------------------------

StrBuf *NetTcpTransport::GetLocalAddress(int flags)
{
    plat::SockAddrStorage addr{};
    if (socket < 0 || !SocketAddress(socket, false, addr))
        localAddress.Set("unknown");
    else
        NetUtils::GetAddressText(addr.family, reinterpret_cast<plat::SockAddr *>(&addr), flags, localAddress);
    return &localAddress;
}

StrBuf *NetTcpTransport::GetPeerAddress(int flags)
{
    // The configured address rather than the socket's, so this works on a closed transport too.
    if (flags & NAF_PARSED) {
        peerAddress.Set((flags & NAF_PORT) ? portParser.HostPort() : portParser.Host());
        return &peerAddress;
    }
    plat::SockAddrStorage addr{};
    bool tooLong = false;
    if (socket >= 0 && SocketAddress(socket, true, addr, &tooLong)) {
        NetUtils::GetAddressText(addr.family, reinterpret_cast<plat::SockAddr *>(&addr), flags, peerAddress);
        return &peerAddress;
    }
    if (DebugOn(DT_NET, 1)) {
        if (tooLong) {
            DebugLog::Printf("Unable to get peer address since addrlen > sizeof addr.\n");
        } else {
            StrBuf text;
            Error::LastNetErrorText(text);
            DebugLog::Printf("Unable to get peer address: %s\n", text.Text());
        }
    }
    peerAddress.Set("unknown");
    return &peerAddress;
}

int NetTcpTransport::GetLocalPort()
{
    plat::SockAddrStorage addr{};
    if (socket < 0 || !SocketAddress(socket, false, addr)) {
        if (DebugOn(DT_NET, 1)) {
            StrBuf text;
            Error::LastNetErrorText(text);
            DebugLog::Printf("Unable to get sockname: %s\n", text.Text());
        }
        // Tells a closed socket or a failed lookup apart from a real port number.
        return -1;
    }
    return NetUtils::GetPort(reinterpret_cast<plat::SockAddr *>(&addr));
}

// Judged by the family of the local address. A closed socket or a failed lookup also gives false,
// so false does not prove an IPv4 connection.
bool NetTcpTransport::IsIPv6()
{
    plat::SockAddrStorage addr{};
    if (socket < 0 || !SocketAddress(socket, false, addr)) {
        if (DebugOn(DT_NET, 1)) {
            StrBuf text;
            Error::LastNetErrorText(text);
            DebugLog::Printf("Unable to get sockname: %s\n", text.Text());
        }
        return false;
    }
    return addr.family == plat::WS_AF_INET6;
}

// The send buffer's size less its low-water mark: 65536 with a mark of 2048 gives 63488. If the
// size cannot be read 4096 is assumed, and if the mark cannot be read nothing is subtracted.
int NetTcpTransport::GetSendBuffering()
{
    int size = 0;
    int length = sizeof size;
    if (plat::GetSockOpt(socket, plat::WS_SOL_SOCKET, plat::WS_SO_SNDBUF, reinterpret_cast<char *>(&size), &length))
        size = 4096;
    int lowat = 0;
    length = sizeof lowat;
    if (!plat::GetSockOpt(socket, plat::WS_SOL_SOCKET, plat::WS_SO_SNDLOWAT, reinterpret_cast<char *>(&lowat),
                          &length))
        size -= lowat;
    return size;
}

int NetTcpTransport::GetRecvBuffering()
{
    int size = 0;
    int length = sizeof size;
    if (plat::GetSockOpt(socket, plat::WS_SOL_SOCKET, plat::WS_SO_RCVBUF, reinterpret_cast<char *>(&size), &length))
        size = 4096;
    return size;
}

// Gives 0 for an autotune value of 2 alone, whereas SendOrReceive treats every nonzero value
// alike.
int NetTcpTransport::KeepReceiving()
{
    return Tunables::Get(TUNE_NET_AUTOTUNE) != 2;
}

// --- Moving bytes ------------------------------------------------------------------

bool NetTcpTransport::PeekOne()
{
    char c;
    return socket >= 0 && plat::Recv(socket, &c, 1, plat::WS_MSG_PEEK) > 0;
}

int NetTcpTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re)
{
    // Even after a receive failure, read on while the peer has bytes waiting,
    // so that its last message arrives.
    bool doRead = io.recvPtr < io.recvEnd && (!re->Test() || PeekOne());
    // An earlier send error ends writing for good, unlike reading, which can go on to collect what
    // the peer has left.
    bool doWrite = io.sendPtr < io.sendEnd && !se->Test();

    // Read once per transport and turned from seconds into milliseconds: 30 becomes 30000. A later
    // change of the tunable does not reach this transport.
    if (maxWaitMs < 0)
        maxWaitMs = Tunables::Get(TUNE_NET_MAXWAIT) * 1000;
    int autoTune = Tunables::Get(TUNE_NET_AUTOTUNE);
    Timer timer;
    if (maxWaitMs)
        timer.Start();

    if (socket < 0 || (!doRead && !doWrite))
        return 0;

    // Select is cut into slices of at most 500 ms so that the limit and the keep-alive are looked
    // at regularly: a limit of 200 gives 200, while 30000 or no limit gives 500.
    int pollMs = maxWaitMs && maxWaitMs <= 500 ? maxWaitMs : 500;
    bool sent = false;

    for (;;) {
        // Wait until a direction can move.
        bool readable = false, writable = false;
        for (;;) {
            // Without a time limit, and without a keep-alive to consult during a read, the wait
            // has no end. A keep-alive's own poll interval takes precedence over pollMs.
            int timeout = -1;
            if ((doRead && keepAlive) || maxWaitMs) {
                int interval = keepAlive ? keepAlive->PollInterval() : 0;
                timeout = interval >= 1 ? interval : pollMs;
            }
            selectSet->SetRead(doRead);
            selectSet->SetWrite(doWrite);
            int rc = selectSet->Select(timeout);
            if (rc < 0) {
                int code = plat::WSAGetLastError();
                if (code == plat::WSAEINTR)
                    continue;
                // Puts the code back as the current error before SysError runs, in case a call in
                // between has changed it.
                plat::SetLastError(static_cast<uint32_t>(code));
                re->SysError("select", "socket");
                return 0;
            }
            readable = rc > 0 && selectSet->IsReadReady();
            writable = rc > 0 && selectSet->IsWriteReady();
            // The timer runs from the start of the call, not from the last slice, and is tested
            // only when a slice passes with nothing ready. With a limit of 1200 and slices of 500,
            // the error comes at about 1500 ms.
            if (rc == 0 && maxWaitMs && timer.Time() >= maxWaitMs) {
                // Clears the flag so that Close does not spend more time waiting for a FIN on a
                // connection being given up.
                lastRead = 0;
                re->Set(MsgRpc::MaxWait) << (doRead ? "receive" : "send") << maxWaitMs / 1000;
                return 0;
            }
            // Asked after each successful select, even when data is ready, so a steady stream from
            // the peer does not keep a cancelled read going.
            if (doRead && keepAlive && !keepAlive->IsAlive()) {
                lastRead = 0;
                re->Set(MsgRpc::Break);
                return 0;
            }
            if (readable || writable)
                break;
        }

        // With autotuning, read first and write after; without, write first.
        bool deferWrite = false;
        bool readNext;
        if (autoTune && readable) {
            readNext = true;
            // Remembers that the socket was also writable, so the write can follow the read
            // without another select.
            deferWrite = writable;
        } else {
            readNext = !writable;
        }

        bool rewait = false;
        while (!rewait) {
            if (readNext) {
                int n = plat::Recv(socket, io.recvPtr, static_cast<int>(io.recvEnd - io.recvPtr), 0);
                if (n > 0) {
                    if (DebugOn(DT_NET, 4))
                        DebugLog::Printf("%s NetTcpTransport recv %d bytes\n", Marker(), n);
                    // Marks the receive as the latest action, which makes Close wait for the
                    // peer's FIN. After a receive error it stays set only while more bytes are
                    // queued.
                    lastRead = !re->Test() || PeekOne() ? 1 : 0;
                    io.recvPtr += n;
                    if (deferWrite) {
                        deferWrite = false;
                        // Cleared so that the write coming next ends the round instead of leading
                        // back to a second read.
                        readable = false;
                        readNext = false;
                        continue;
                    }
                    return 1;
                }
                if (n == 0)
                    return sent ? 1 : 0;   // the peer closed: no error
                // The failed read is not recorded in re at this point; the pending write gets its
                // turn first.
                if (deferWrite) {
                    deferWrite = false;
                    readable = false;
                    readNext = false;
                    continue;
                }
                if (IsTransient(plat::WSAGetLastError())) {
                    // Bytes already sent in this call count as progress, so return them to the
                    // caller rather than wait again.
                    if (sent)
                        return 1;
                    // Leaves the inner loop and goes back to select, with both directions still
                    // wanted.
                    rewait = true;
                    continue;
                }
                re->NetError("read", "socket");
                re->Set(MsgRpc::TcpRecv);
                return sent ? 1 : 0;
            }

            int n = plat::Send(socket, io.sendPtr, static_cast<int>(io.sendEnd - io.sendPtr), 0);
            if (n > 0) {
                if (DebugOn(DT_NET, 4))
                    DebugLog::Printf("%s NetTcpTransport send %d bytes\n", Marker(), n);
                lastRead = 0;
                io.sendPtr += n;
                if (autoTune && !readable)
                    return 1;
                sent = true;
            } else if (n < 0) {
                if (IsTransient(plat::WSAGetLastError())) {
                    if (sent)
                        return 1;
                    rewait = true;
                    continue;
                }
                se->NetError("write", "socket");
                se->Set(MsgRpc::TcpSend);
            }
            // Reached after a write. If the socket was readable as well, the loop goes round once
            // more to read; otherwise the result says whether bytes went out.
            if (!readable)
                return sent ? 1 : 0;
            readNext = true;
        }
    }
}

void NetTcpTransport::Send(const char *bytes, int count, Error *e)
{
    if (count <= 0)
        return;
    NetIoPtrs io;
    io.sendPtr = const_cast<char *>(bytes);
    io.sendEnd = io.sendPtr + count;
    // A single pass may send just part of the data, so repeat until all is gone. A return of 0
    // ends the loop, and e then holds the reason if there was an error.
    while (io.sendPtr < io.sendEnd && SendOrReceive(io, e, e)) {
    }
}

// Returns as soon as some bytes have arrived: asking for 100 when 40 are queued gives 40. A result
// of 0 without an error means that the peer closed or count was not positive; -1 means e is set.
int NetTcpTransport::Receive(char *dest, int count, Error *e)
{
    NetIoPtrs io;
    io.recvPtr = dest;
    io.recvEnd = dest + (count > 0 ? count : 0);
    if (SendOrReceive(io, e, e))
        return static_cast<int>(io.recvPtr - dest);
    return e->Test() ? -1 : 0;
}

int NetTcpTransport::IsAlive()
{
    if (socket < 0)
        return 0;
    for (;;) {
        selectSet->SetRead(true);
        selectSet->SetWrite(false);
        // A timeout of 0 polls without waiting.
        int rc = selectSet->Select(0);
        if (rc < 0) {
            if (plat::WSAGetLastError() == plat::WSAEINTR)
                continue;
            return 0;
        }
        // Nothing to read means that no close has been seen. A readable socket may hold data or
        // the peer's FIN, and the peek tells them apart without consuming anything.
        if (rc == 0 || !selectSet->IsReadReady())
            return 1;
        return PeekOne() ? 1 : 0;
    }
}

// --- Closing -------------------------------------------------------------------------

void NetTcpTransport::Close()
{
    if (socket < 0)
        return;

    if (DebugOn(DT_NET, 1)) {
        GetLocalAddress(NAF_PORT);
        GetPeerAddress(NAF_PORT);
        DebugLog::Printf("%s NetTcpTransport %s closing %s\n", Marker(), localAddress.Text(), peerAddress.Text());
        DebugLog::Printf("%s NetTcpTransport lastRead=%d\n", Marker(), lastRead);
    }

    // After a receive the peer is expected to close first: wait a little for
    // its FIN so that our close does not reset a connection with unread data.
    if (lastRead == 1) {
        // Handed to Select as the timeout, with a negative value meaning no limit. An interrupted
        // wait starts again with the full time.
        int wait = Tunables::Get(TUNE_NET_MAXCLOSEWAIT);
        selectSet->SetRead(true);
        selectSet->SetWrite(false);
        int rc;
        do {
            rc = selectSet->Select(wait < 0 ? -1 : wait);
        } while (rc < 0 && plat::WSAGetLastError() == plat::WSAEINTR);
        if (rc > 0 && selectSet->IsReadReady()) {
            char c;
            if (plat::Recv(socket, &c, 1, 0) < 0 && DebugOn(DT_NET, 1)) {
                StrBuf text;
                Error::LastNetErrorText(text);
                DebugLog::Printf("%s NetTcpTransport::Close: read of FIN packet failed (ignored): %s\n", Marker(),
                                 text.Text());
            }
        }
    }

    if (DebugOn(DT_NET, 2)) {
        StrBuf info;
        // Has to come before the socket is closed, while the system still holds the connection's
        // figures.
        if (GetTcpInfo(info))
            DebugLog::Printf("tcp info: %s", info.Text());
    }

    Shutdown();
    plat::CloseSocket(socket);
    // Makes a second Close, or the destructor after it, return at once, and keeps later calls from
    // using a descriptor number the system may have given out again.
    socket = -1;
    selectSet->SetSocket(-1);
}

void NetTcpTransport::Shutdown()
{
    if (DebugOn(DT_NET, 1)) {
        GetLocalAddress(NAF_PORT);
        GetPeerAddress(NAF_PORT);
        DebugLog::Printf("%s *** NetTcpTransport::Shutdown(): t=%d, shutdownCalled=%d, %s <--> %s\n", Marker(),
                         socket, shutdownCalled, localAddress.Text(), peerAddress.Text());
    }

    // Only the connecting side half-closes.
    if (shutdownCalled || socket < 0 || IsAccepted())
        return;

    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetTcpTransport shutting down connection: %s <--> %s\n", Marker(), localAddress.Text(),
                         peerAddress.Text());
    // Ends the sending direction, which lets the peer read to the end of our data, while receiving
    // stays possible. The flag keeps this to once per connection.
    shutdownCalled = true;
    plat::Shutdown(socket, plat::WS_SD_SEND);
}

// --- Peeking at the peer's first bytes ---------------------------------------------

int NetTcpTransport::Peek(int fd, char *buffer, int size)
{
    // A peer that sends nothing must not hold the accepting side: like every
    // other wait, this one ends when the keep-alive says the caller has gone.
    if (keepAlive && fd == socket) {
        // Wait in slices, 500 ms unless the keep-alive names its own interval, because the
        // blocking Recv below could not be interrupted to ask it.
        int interval = keepAlive->PollInterval();
        for (;;) {
            selectSet->SetRead(true);
            selectSet->SetWrite(false);
            int rc = selectSet->Select(interval >= 1 ? interval : 500);
            if (rc > 0 && selectSet->IsReadReady())
                break;
            if (rc < 0 && plat::WSAGetLastError() != plat::WSAEINTR)
                break;   // the peek below reports it
            if (!keepAlive->IsAlive())
                return 0;
        }
    }
    // With no keep-alive the loop above is skipped, so the peek itself has to wait for the first
    // bytes; the socket goes back to non-blocking right after it.
    SetSockBlocking(socket, true);
    int n = plat::Recv(fd, buffer, size, plat::WS_MSG_PEEK);
    // Saved before the mode is switched back, since that call can replace the last error.
    int code = plat::WSAGetLastError();
    SetSockBlocking(socket, false);
    if (n == -1 && DebugOn(DT_NET, 1))
        DebugLog::Printf("%s Peek error is: %d\n", Marker(), code);
    return n;
}

// Returns 0 when fewer than three bytes could be peeked, 1 for a TLS handshake record and 2 for
// other data. For example, 16 03 01 gives 1, and a plain text start such as "GET" gives 2.
int NetTcpTransport::IsTlsRecord()
{
    unsigned char head[3];
    int n = Peek(socket, reinterpret_cast<char *>(head), 3);
    if (n < 3) {
        if (DebugOn(DT_NET, 1))
            DebugLog::Printf("Peek return %d bytes.\n", n);
        return 0;
    }
    // A handshake record of TLS 1.0 to 1.3 (record versions 3.1 to 3.4).
    if (head[0] == 0x16 && head[1] == 0x03 && head[2] >= 1 && head[2] <= 4)
        return 1;
    if (DebugOn(DT_SSL, 1))
        DebugLog::Printf("Peek signature not SSL.\n");
    return 2;
}

// Refuses a peer that opens with TLS: on a result of 1 it records the error and closes the socket.
// With 0 or 2 the connection and e are left untouched.
int NetTcpTransport::CheckTlsPeer(Error *e)
{
    int r = IsTlsRecord();
    if (r != 1)
        return r;
    e->NetError("accept", "socket");
    e->Set(MsgRpc::TcpPeerSsl);
    if (socket >= 0) {
        // Closes directly rather than through Close, so there is no wait for a FIN. Resetting both
        // socket and the select set leaves the state Close would, and the destructor then has
        // nothing more to close.
        Shutdown();
        plat::CloseSocket(socket);
        socket = -1;
        selectSet->SetSocket(-1);
    }
    return r;
}
