// Sockets over BSD sockets, with Winsock numbers at the seam.

#include "platform/socket.h"

#include "platform/error.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// WSAStartup calls not yet matched by WSACleanup. The socket functions here do not consult it.
std::atomic<int> startCount{0};

// Guards resolverHook and adapterSource. Callers copy the hook under it and run the copy unlocked,
// so a hook may itself install another one.
std::mutex hookMutex;
ResolverHook resolverHook;
AdapterSource adapterSource;

// Sockets that acknowledge every segment at once (ack frequency 1), by
// descriptor. Winsock keeps that setting for the socket's life; Linux drops
// TCP_QUICKACK again as soon as the connection looks interactive (a request
// sent right after a reply), so it is set anew after each receive. A socket
// numbered beyond the table gets the system's hint once, as before.
constexpr int kQuickAckSockets = 1 << 16;
// Starts out all false. Relaxed access is enough because a flag guards no other data; a stale read
// merely skips or repeats one TCP_QUICKACK.
std::atomic<bool> quickAckSocket[kQuickAckSockets];

void MarkQuickAck(SOCKET s, bool on)
{
    // Numbers outside 0 to 65535 are ignored here and read as false in IsQuickAck.
    if (s >= 0 && s < kQuickAckSockets)
        quickAckSocket[s].store(on, std::memory_order_relaxed);
}

bool IsQuickAck(SOCKET s)
{
    return s >= 0 && s < kQuickAckSockets && quickAckSocket[s].load(std::memory_order_relaxed);
}

// Translates errno, so it must follow the failed call before anything else can change errno.
int Fail()
{
    WSASetLastErrorFromErrno(errno);
    return SOCKET_ERROR;
}

int FailWith(int code)
{
    WSASetLastError(code);
    return SOCKET_ERROR;
}

// A Winsock-layout address into the system's form. Answers the system length,
// or -1 (WSAEFAULT or WSAEAFNOSUPPORT set).
socklen_t ToNative(const SockAddr *addr, int length, sockaddr_storage &out)
{
    // The lower bound makes the family field readable, the upper one keeps the copy inside out. A
    // negative length fails the first comparison.
    if (!addr || length < static_cast<int>(sizeof(uint16_t)) || length > static_cast<int>(sizeof out)) {
        WSASetLastError(WSAEFAULT);
        return static_cast<socklen_t>(-1);
    }
    // Cleared first, so that bytes past a short address are zero and not leftovers of the stack.
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, addr, static_cast<size_t>(length));
    int family = NativeFamily(addr->family);
    // An IP address must be complete: sockaddr_in takes 16 bytes, so a length of 8 is refused.
    // Other families pass with whatever length they came with.
    if (family == AF_INET && length < static_cast<int>(sizeof(sockaddr_in))) {
        WSASetLastError(WSAEFAULT);
        return static_cast<socklen_t>(-1);
    }
    if (family == AF_INET6 && length < static_cast<int>(sizeof(sockaddr_in6))) {
        WSASetLastError(WSAEFAULT);
        return static_cast<socklen_t>(-1);
    }
    // Only the family number differs between the two forms, for example 23 for IPv6 in Winsock and
    // 10 on Linux; port and address bytes stay as copied.
    out.ss_family = static_cast<sa_family_t>(family);
    return static_cast<socklen_t>(length);
}

// A system address back into Winsock's layout; *length is in (room) and out
// (the full size of the address, which may exceed the room, as getsockname
// reports it).
void FromNative(const sockaddr_storage &in, socklen_t inLength, SockAddr *addr, int *length)
{
    if (!addr || !length)
        return;
    int room = *length;
    int n = static_cast<int>(inLength);
    // With room for 8 bytes and a 16-byte address, 8 bytes are copied and *length becomes 16.
    // Without room nothing is copied, but the size is still reported.
    if (room > 0) {
        std::memcpy(addr, &in, static_cast<size_t>(n < room ? n : room));
        // The family is rewritten only when both of its bytes lie within the caller's room.
        if (room >= static_cast<int>(sizeof(uint16_t)))
            addr->family = static_cast<uint16_t>(WinsockFamily(in.ss_family));
    }
    *length = n;
}

// The outputs count only when the answer is true: an unknown name at WS_SOL_SOCKET sets
// nativeLevel but leaves nativeName untouched.
bool NativeOption(int level, int name, int &nativeLevel, int &nativeName)
{
    if (level == WS_SOL_SOCKET) {
        nativeLevel = SOL_SOCKET;
        switch (name) {
        case WS_SO_REUSEADDR: nativeName = SO_REUSEADDR; return true;
        case WS_SO_KEEPALIVE: nativeName = SO_KEEPALIVE; return true;
        case WS_SO_SNDBUF: nativeName = SO_SNDBUF; return true;
        case WS_SO_RCVBUF: nativeName = SO_RCVBUF; return true;
        case WS_SO_SNDLOWAT: nativeName = SO_SNDLOWAT; return true;
        case WS_SO_RCVLOWAT: nativeName = SO_RCVLOWAT; return true;
        case WS_SO_ERROR: nativeName = SO_ERROR; return true;
        case WS_SO_TYPE: nativeName = SO_TYPE; return true;
        default: return false;
        }
    }
    if (level == WS_IPPROTO_TCP && name == WS_TCP_NODELAY) {
        nativeLevel = IPPROTO_TCP;
        nativeName = TCP_NODELAY;
        return true;
    }
    if (level == WS_IPPROTO_IPV6 && name == WS_IPV6_V6ONLY) {
        nativeLevel = IPPROTO_IPV6;
        nativeName = IPV6_V6ONLY;
        return true;
    }
    return false;
}

// Clears *ok when flags holds a bit the table lacks; GetAddrInfo then refuses the request rather
// than drop the flag silently.
int NativeAiFlags(int flags, bool *ok)
{
    static constexpr struct { int ws; int native; } kMap[] = {
        {WS_AI_PASSIVE, AI_PASSIVE},       {WS_AI_CANONNAME, AI_CANONNAME},
        {WS_AI_NUMERICHOST, AI_NUMERICHOST}, {WS_AI_NUMERICSERV, AI_NUMERICSERV},
        {WS_AI_ALL, AI_ALL},               {WS_AI_ADDRCONFIG, AI_ADDRCONFIG},
        {WS_AI_V4MAPPED, AI_V4MAPPED},
    };
    int native = 0;
    int known = 0;
    for (const auto &row : kMap) {
        // Collected for every row, asked for or not, so that flags & ~known leaves just the
        // unsupported bits.
        known |= row.ws;
        if (flags & row.ws)
            native |= row.native;
    }
    *ok = (flags & ~known) == 0;
    return native;
}

// The way back, for results: native bits without a Winsock counterpart are dropped.
int WinsockAiFlags(int native)
{
    int flags = 0;
    if (native & AI_PASSIVE) flags |= WS_AI_PASSIVE;
    if (native & AI_CANONNAME) flags |= WS_AI_CANONNAME;
    if (native & AI_NUMERICHOST) flags |= WS_AI_NUMERICHOST;
    if (native & AI_NUMERICSERV) flags |= WS_AI_NUMERICSERV;
    if (native & AI_ALL) flags |= WS_AI_ALL;
    if (native & AI_ADDRCONFIG) flags |= WS_AI_ADDRCONFIG;
    if (native & AI_V4MAPPED) flags |= WS_AI_V4MAPPED;
    return flags;
}

// Unlike NativeAiFlags this drops unknown bits without telling the caller.
int NativeNiFlags(int flags)
{
    int native = 0;
    if (flags & WS_NI_NOFQDN) native |= NI_NOFQDN;
    if (flags & WS_NI_NUMERICHOST) native |= NI_NUMERICHOST;
    if (flags & WS_NI_NAMEREQD) native |= NI_NAMEREQD;
    if (flags & WS_NI_NUMERICSERV) native |= NI_NUMERICSERV;
    if (flags & WS_NI_DGRAM) native |= NI_DGRAM;
    return native;
}

// Sets a buffer size so that it reads back as asked: when the system limit cut
// it short, the privileged form (allowed to the administrator) lifts the limit.
int SetBufferSize(int fd, int name, int value)
{
    if (setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) != 0)
        return Fail();
    int got = 0;
    socklen_t len = sizeof got;
    // Linux stores and reports twice the size asked for, hence the halving. Asking for 1000000
    // under a limit of 212992 reads back 425984; half of that is too small, so the forced form is
    // tried. Its failure is ignored because the smaller buffer is already in place. The INT_MAX /
    // 2 test leaves out values whose double would not fit an int.
    if (getsockopt(fd, SOL_SOCKET, name, &got, &len) == 0 && got / 2 < value && value <= INT_MAX / 2) {
        int force = name == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
        (void)setsockopt(fd, SOL_SOCKET, force, &value, sizeof value);
    }
    return 0;
}

uint32_t SystemAdapters(int family, std::vector<AdapterAddresses> &out)
{
    out.clear();
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return SetLastErrorFromErrno();

    // getifaddrs lists an interface once per address, so one with a link, an IPv4 and an IPv6
    // address comes up three times; this merges them by name. The reference lasts until the next
    // emplace_back, which is why the loop looks it up anew each time.
    auto adapterFor = [&out](const char *name) -> AdapterAddresses & {
        for (AdapterAddresses &a : out)
            if (a.name == name)
                return a;
        out.emplace_back();
        out.back().name = name;
        return out.back();
    };

    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_name)
            continue;
        AdapterAddresses &a = adapterFor(i->ifa_name);
        // Both flags are needed: an interface that is enabled but has no carrier counts as down.
        bool up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        a.operStatus = up ? IF_OPER_STATUS_UP : IF_OPER_STATUS_DOWN;
        // An interface without an address is still listed, with its name and status.
        if (!i->ifa_addr)
            continue;
        int af = i->ifa_addr->sa_family;
        // The link-layer entry supplies the type and hardware address. It is handled before the
        // family filter, so these are filled in whatever family was asked for.
        if (af == AF_PACKET) {
            const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
            if (ll->sll_hatype == ARPHRD_LOOPBACK) {
                a.ifType = IF_TYPE_SOFTWARE_LOOPBACK;
            } else if (ll->sll_hatype == ARPHRD_ETHER) {
                // Wi-Fi devices usually report the Ethernet hardware type too; their sysfs
                // directory has a "wireless" entry that tells them apart.
                std::string wireless = "/sys/class/net/" + a.name + "/wireless";
                struct stat st {};
                a.ifType = stat(wireless.c_str(), &st) == 0 ? IF_TYPE_IEEE80211 : IF_TYPE_ETHERNET_CSMACD;
            }
            // Cut to the size of the destination array; an Ethernet address has 6 bytes.
            uint32_t n = ll->sll_halen <= sizeof a.physicalAddress ? ll->sll_halen : sizeof a.physicalAddress;
            std::memcpy(a.physicalAddress, ll->sll_addr, n);
            a.physicalAddressLength = n;
            continue;
        }
        if (af != AF_INET && af != AF_INET6)
            continue;
        // The filter drops addresses, not adapters: one without an address of the wanted family
        // stays in the list with no unicast entry.
        if (family != WS_AF_UNSPEC && NativeFamily(family) != af)
            continue;
        sockaddr_storage native{};
        // ifa_addr comes without a length, so the family decides how many bytes may be read.
        socklen_t len = af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&native, i->ifa_addr, len);
        SockAddrStorage addr{};
        int room = sizeof addr;
        FromNative(native, len, reinterpret_cast<SockAddr *>(&addr), &room);
        a.unicast.push_back(addr);
    }
    freeifaddrs(list);
    return ERROR_SUCCESS;
}

} // namespace

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }

// Numbers without a mapping pass through unchanged, here and in NativeFamily.
int WinsockFamily(int nativeFamily)
{
    switch (nativeFamily) {
    case AF_UNSPEC: return WS_AF_UNSPEC;
    case AF_UNIX: return WS_AF_UNIX;
    case AF_INET: return WS_AF_INET;
    case AF_INET6: return WS_AF_INET6;
    default: return nativeFamily;
    }
}

int NativeFamily(int winsockFamily)
{
    switch (winsockFamily) {
    case WS_AF_UNSPEC: return AF_UNSPEC;
    case WS_AF_UNIX: return AF_UNIX;
    case WS_AF_INET: return AF_INET;
    case WS_AF_INET6: return AF_INET6;
    default: return winsockFamily;
    }
}

int WSAStartup(uint16_t version)
{
    // The low byte is the major version: 0x0202 gives 2 and is accepted, 0x0101 gives 1 and is
    // refused without being counted.
    if ((version & 0xFF) < 2)
        return WSAVERNOTSUPPORTED;
    startCount.fetch_add(1);
    return 0;
}

int WSACleanup()
{
    int count = startCount.load();
    // Lowers the count only from a positive value, so it cannot drop below zero. A failed exchange
    // reloads count; a successful one leaves the old positive value in it, which the test below
    // relies on. When two threads race for a count of 1, one succeeds and the other gets
    // WSANOTINITIALISED.
    while (count > 0 && !startCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0)
        return FailWith(WSANOTINITIALISED);
    return 0;
}

SOCKET Socket(int family, int type, int protocol)
{
    // A type other than stream or datagram is handed to the system as it is.
    int nativeType = type == WS_SOCK_STREAM ? SOCK_STREAM : type == WS_SOCK_DGRAM ? SOCK_DGRAM : type;
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    int fd = socket(NativeFamily(family), nativeType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        WSASetLastErrorFromErrno(errno);
        return INVALID_SOCKET;
    }
    // The system reuses descriptor numbers, so a mark left by an earlier socket must not carry
    // over.
    MarkQuickAck(fd, false);
    return fd;
}

int Bind(SOCKET s, const SockAddr *addr, int length)
{
    sockaddr_storage native;
    socklen_t len = ToNative(addr, length, native);
    if (len == static_cast<socklen_t>(-1))
        return SOCKET_ERROR;
    // Winsock lets a stream socket bind an address whose earlier connections
    // still wait in TIME_WAIT; Linux does so only with SO_REUSEADDR, which
    // there (unlike Winsock's option of that name) never lets two sockets
    // listen on one address.
    int type = 0;
    socklen_t typeLength = sizeof type;
    // Limited to IP stream sockets, since on UDP the option would let several sockets share one
    // port. A failure here is ignored; bind gives the verdict.
    if ((native.ss_family == AF_INET || native.ss_family == AF_INET6) &&
        getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM) {
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return bind(s, reinterpret_cast<sockaddr *>(&native), len) == 0 ? 0 : Fail();
}

int Connect(SOCKET s, const SockAddr *addr, int length)
{
    sockaddr_storage native;
    socklen_t len = ToNative(addr, length, native);
    if (len == static_cast<socklen_t>(-1))
        return SOCKET_ERROR;
    if (connect(s, reinterpret_cast<sockaddr *>(&native), len) == 0)
        return 0;
    // Only an interrupted connect on a blocking socket goes on below. Any other error, including
    // the "in progress" of a non-blocking socket, is reported at once.
    if (errno != EINTR || (fcntl(s, F_GETFL) & O_NONBLOCK))
        return Fail();
    // An interrupted blocking connect goes on in the background: wait for its
    // outcome rather than starting a second one.
    pollfd p{s, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // Writability only says that the attempt has ended. SO_ERROR tells how: 0 means connected,
    // anything else is the errno of the failure, which is put into errno for Fail to translate.
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
        return Fail();
    if (err) {
        errno = err;
        return Fail();
    }
    return 0;
}

int Listen(SOCKET s, int backlog)
{
    return listen(s, backlog) == 0 ? 0 : Fail();
}

SOCKET Accept(SOCKET s, SockAddr *addr, int *length)
{
    sockaddr_storage native{};
    socklen_t len = sizeof native;
    // Linux does not pass close-on-exec on from the listening socket, so it is asked for again.
    int fd = accept4(s, reinterpret_cast<sockaddr *>(&native), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        WSASetLastErrorFromErrno(errno);
        return INVALID_SOCKET;
    }
    // An accepted socket starts without the quick acknowledgement mark, even if the listening
    // socket has it.
    MarkQuickAck(fd, false);
    // addr and length may be null when the caller does not want the peer's address; FromNative
    // then does nothing.
    FromNative(native, len, addr, length);
    return fd;
}

int Recv(SOCKET s, char *buffer, int length, int flags)
{
    // Peeking is the one flag passed on to the system.
    int native = (flags & WS_MSG_PEEK) ? MSG_PEEK : 0;
    // A negative length becomes 0; cast directly it would be a huge size_t.
    ssize_t n = recv(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), native);
    if (n < 0)
        return Fail();
    // Peeked data stays in the queue and n == 0 is the end of the stream, so neither asks for an
    // acknowledgement.
    if (n > 0 && !native && IsQuickAck(s)) {
        // Sends the acknowledgement of what was just read now, not after the
        // delayed-ACK timer: a peer with Nagle's algorithm on holds the rest
        // of its reply until then.
        int quick = 1;
        // The result is ignored because the data has already been read and must be returned either
        // way.
        setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    }
    return static_cast<int>(n);
}

int Send(SOCKET s, const char *buffer, int length, int flags)
{
    // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE. The result may be
    // smaller than length, in which case the caller sends the rest.
    ssize_t n = send(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), MSG_NOSIGNAL);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int Shutdown(SOCKET s, int how)
{
    // A value other than receive or send closes both directions.
    int native = how == WS_SD_RECEIVE ? SHUT_RD : how == WS_SD_SEND ? SHUT_WR : SHUT_RDWR;
    return shutdown(s, native) == 0 ? 0 : Fail();
}

// The mark is cleared before close: afterwards another thread may get the same number and set a
// mark of its own, which a late clearing would wipe out.
int CloseSocket(SOCKET s)
{
    // The descriptor is gone whatever close answers; EINTR is not retried.
    MarkQuickAck(s, false);
    return close(s) == 0 ? 0 : Fail();
}

int GetSockName(SOCKET s, SockAddr *addr, int *length)
{
    sockaddr_storage native{};
    socklen_t len = sizeof native;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&native), &len) != 0)
        return Fail();
    // Checked here because FromNative returns silently on a null length, which would look like
    // success.
    if (!length || *length < 0)
        return FailWith(WSAEFAULT);
    FromNative(native, len, addr, length);
    return 0;
}

int GetPeerName(SOCKET s, SockAddr *addr, int *length)
{
    sockaddr_storage native{};
    socklen_t len = sizeof native;
    // Fails on a socket without a peer; Fail translates the system's error.
    if (getpeername(s, reinterpret_cast<sockaddr *>(&native), &len) != 0)
        return Fail();
    if (!length || *length < 0)
        return FailWith(WSAEFAULT);
    FromNative(native, len, addr, length);
    return 0;
}

int GetSockOpt(SOCKET s, int level, int name, char *value, int *length)
{
    int nativeLevel, nativeName;
    if (!NativeOption(level, name, nativeLevel, nativeName))
        return FailWith(WSAENOPROTOOPT);
    // The values handled here are ints, so the caller must offer at least four bytes.
    if (!value || !length || *length < static_cast<int>(sizeof(int)))
        return FailWith(WSAEFAULT);
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(s, nativeLevel, nativeName, &v, &len) != 0)
        return Fail();
    // Undoes what Linux does to the value: a buffer set to 65536 is held as 131072 and reported
    // here as 65536. SO_ERROR holds an errno and SO_TYPE a Linux type number, so both are turned
    // into Winsock's numbers.
    if (nativeLevel == SOL_SOCKET && (nativeName == SO_SNDBUF || nativeName == SO_RCVBUF))
        v /= 2;
    else if (nativeLevel == SOL_SOCKET && nativeName == SO_ERROR)
        v = v ? WinsockFromErrno(v) : 0;
    else if (nativeLevel == SOL_SOCKET && nativeName == SO_TYPE)
        v = v == SOCK_STREAM ? WS_SOCK_STREAM : v == SOCK_DGRAM ? WS_SOCK_DGRAM : v;
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

int SetSockOpt(SOCKET s, int level, int name, const char *value, int length)
{
    int nativeLevel, nativeName;
    if (!NativeOption(level, name, nativeLevel, nativeName))
        return FailWith(WSAENOPROTOOPT);
    if (!value || length < 1)
        return FailWith(WSAEFAULT);
    // Winsock takes a BOOL of one byte as well as four.
    int v = 0;
    // Lengths of 1 to 3 take the first byte alone, read as unsigned, so 0xFF becomes 255 and not
    // -1.
    if (length >= static_cast<int>(sizeof v))
        std::memcpy(&v, value, sizeof v);
    else
        v = static_cast<unsigned char>(value[0]);
    // Buffer sizes take their own path, so that GetSockOpt reads back the size asked for where the
    // system permits it.
    if (nativeLevel == SOL_SOCKET && (nativeName == SO_SNDBUF || nativeName == SO_RCVBUF))
        return SetBufferSize(s, nativeName, v);
    return setsockopt(s, nativeLevel, nativeName, &v, sizeof v) == 0 ? 0 : Fail();
}

int IoctlSocket(SOCKET s, uint32_t command, uint32_t *arg)
{
    if (!arg)
        return FailWith(WSAEFAULT);
    if (command == WS_FIONBIO) {
        // The current flags are read first so that only O_NONBLOCK changes and the others are
        // kept.
        int flags = fcntl(s, F_GETFL);
        if (flags < 0)
            return Fail();
        flags = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return fcntl(s, F_SETFL, flags) == 0 ? 0 : Fail();
    }
    if (command == WS_FIONREAD) {
        // The system writes an int, which goes to the caller's unsigned value only on success.
        int n = 0;
        if (ioctl(s, FIONREAD, &n) != 0)
            return Fail();
        *arg = static_cast<uint32_t>(n);
        return 0;
    }
    return FailWith(WSAEINVAL);
}

int WSAIoctl(SOCKET s, uint32_t code, const void *in, uint32_t inLength, void *out, uint32_t outLength,
             uint32_t *bytesReturned)
{
    if (bytesReturned)
        *bytesReturned = 0;
    if (code == WS_SIO_KEEPALIVE_VALS) {
        if (!in || inLength < sizeof(TcpKeepAlive))
            return FailWith(WSAEFAULT);
        TcpKeepAlive ka;
        // Copied rather than cast, because the caller's buffer need not be aligned for the
        // structure.
        std::memcpy(&ka, in, sizeof ka);
        int on = ka.onOff ? 1 : 0;
        if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            return Fail();
        // When keep-alive is switched off the times are ignored.
        if (!on)
            return 0;
        // Milliseconds to whole seconds, at least one.
        int idle = static_cast<int>((ka.keepAliveTime + 999) / 1000);
        // Rounded up: 1500 ms gives 2499 / 1000 = 2 s. A time of 0 gives 999 / 1000 = 0, which is
        // raised to 1 below because Linux refuses 0.
        int interval = static_cast<int>((ka.keepAliveInterval + 999) / 1000);
        if (idle < 1) idle = 1;
        if (interval < 1) interval = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
            return Fail();
        if (setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
            return Fail();
        return 0;
    }
    if (code == WS_SIO_TCP_SET_ACK_FREQUENCY) {
        if (!in || inLength < sizeof(uint32_t))
            return FailWith(WSAEFAULT);
        uint32_t frequency;
        std::memcpy(&frequency, in, sizeof frequency);
        // 1 acknowledges every segment at once. Anything else keeps the
        // system's delayed acknowledgement: TCP_QUICKACK 0 would instead force
        // "ping-pong" mode, which holds back even the last ACK of the
        // handshake by up to 200 ms.
        if (frequency != 1) {
            // Stops Recv from renewing the option; the socket's current state is left to the
            // system.
            MarkQuickAck(s, false);
            return 0;
        }
        int quick = 1;
        // The mark is set only after the system has accepted the option, so a socket that refuses
        // it does not have it tried again on each receive.
        if (setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick) != 0)
            return Fail();
        MarkQuickAck(s, true);
        return 0;
    }
    return FailWith(WSAEINVAL);
}

// Answers 1 when a wanted direction is ready, 0 when none is in time, and SOCKET_ERROR on failure.
// The two results may be null, and are written on failure too.
int PollSocket(SOCKET s, bool wantRead, bool wantWrite, int timeoutMs, bool *readable, bool *writable)
{
    bool r = false, w = false;
    pollfd p{s, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    // Any negative timeout waits without limit. An interrupted wait is reported as an error and
    // not resumed.
    int rc = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) {
        if (readable) *readable = false;
        if (writable) *writable = false;
        return Fail();
    }
    // poll does not fail on a bad descriptor but flags it in revents, so it needs a test of its
    // own.
    if (p.revents & POLLNVAL) {
        if (readable) *readable = false;
        if (writable) *writable = false;
        return FailWith(WSAENOTSOCK);
    }
    // As select: a closed or failed connection reads (and writes) at once.
    if (rc > 0) {
        // A direction the caller did not ask for stays false even when the connection has failed.
        r = wantRead && (p.revents & (POLLIN | POLLHUP | POLLERR));
        w = wantWrite && (p.revents & (POLLOUT | POLLHUP | POLLERR));
    }
    if (readable) *readable = r;
    if (writable) *writable = w;
    return (r || w) ? 1 : 0;
}

int GetAddrInfo(const char *node, const char *service, const AddrInfo *hints, AddrInfo **result)
{
    // Errors are both returned and stored as the last error, here and in the later failure paths.
    if (!result) {
        WSASetLastError(WSAEFAULT);
        return WSAEFAULT;
    }
    *result = nullptr;
    addrinfo native{};
    int family = WS_AF_UNSPEC;
    int flags = 0;
    // Without hints the system resolver gets null, while the hook sees WS_AF_UNSPEC and no flags.
    if (hints) {
        bool ok = true;
        native.ai_flags = NativeAiFlags(hints->flags, &ok);
        if (!ok) {
            WSASetLastError(WSAEINVAL);
            return WSAEINVAL;
        }
        native.ai_family = NativeFamily(hints->family);
        native.ai_socktype = hints->sockType == WS_SOCK_STREAM ? SOCK_STREAM
                             : hints->sockType == WS_SOCK_DGRAM ? SOCK_DGRAM
                                                                : hints->sockType;
        native.ai_protocol = hints->protocol;
        family = hints->family;
        flags = hints->flags;
    }
    ResolverHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = resolverHook;
    }
    // The hook comes before the system resolver. False means it declines and the system is asked;
    // true with a nonzero code is a final error; true with code 0 makes its answer the result,
    // even an empty one, which leaves *result null.
    if (hook) {
        int code = 0;
        std::vector<SockAddrStorage> answer;
        if (hook(node, service, family, flags, code, answer)) {
            if (code) {
                WSASetLastError(code);
                return code;
            }
            // tail points at the link to fill next, so entries keep the order of the answer and
            // the first needs no special case.
            AddrInfo **tail = result;
            for (const SockAddrStorage &a : answer) {
                auto *entry = new AddrInfo{};
                entry->family = a.family;
                entry->sockType = WS_SOCK_STREAM;
                entry->protocol = WS_IPPROTO_TCP;
                // Allocated as SockAddrStorage because FreeAddrInfo deletes it as that type.
                entry->addr = reinterpret_cast<SockAddr *>(new SockAddrStorage(a));
                // Any family but IPv6 gets the length of an IPv4 address, so a hook should answer
                // with these two.
                entry->addrLength = a.family == WS_AF_INET6 ? sizeof(SockAddrIn6) : sizeof(SockAddrIn);
                *tail = entry;
                tail = &entry->next;
            }
            WSASetLastError(0);
            return 0;
        }
    }
    // Tested after the hook, which thus may answer a request that has neither node nor service.
    if (!node && !service) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }

    addrinfo *list = nullptr;
    int rc = getaddrinfo(node, service, hints ? &native : nullptr, &list);
    if (rc != 0)
        return WSASetLastErrorFromGai(rc);

    AddrInfo *head = nullptr;
    AddrInfo **tail = &head;
    for (addrinfo *i = list; i; i = i->ai_next) {
        auto *entry = new AddrInfo{};
        entry->flags = WinsockAiFlags(i->ai_flags);
        entry->family = WinsockFamily(i->ai_family);
        entry->sockType = i->ai_socktype == SOCK_STREAM ? WS_SOCK_STREAM
                          : i->ai_socktype == SOCK_DGRAM ? WS_SOCK_DGRAM
                                                         : i->ai_socktype;
        entry->protocol = i->ai_protocol;
        if (i->ai_canonname) {
            size_t n = std::strlen(i->ai_canonname) + 1;
            // Allocated with new[], to match the delete[] in FreeAddrInfo.
            entry->canonName = new char[n];
            std::memcpy(entry->canonName, i->ai_canonname, n);
        }
        // An entry whose address is missing or too large for the storage stays in the list without
        // one.
        if (i->ai_addr && i->ai_addrlen <= sizeof(sockaddr_storage)) {
            sockaddr_storage addr{};
            std::memcpy(&addr, i->ai_addr, i->ai_addrlen);
            auto *store = new SockAddrStorage{};
            int len = sizeof *store;
            FromNative(addr, i->ai_addrlen, reinterpret_cast<SockAddr *>(store), &len);
            entry->addr = reinterpret_cast<SockAddr *>(store);
            entry->addrLength = i->ai_addrlen;
        }
        *tail = entry;
        tail = &entry->next;
    }
    // Everything needed has been copied by now; the result shares no memory with the system's
    // list.
    freeaddrinfo(list);
    WSASetLastError(0);
    *result = head;
    return 0;
}

// Frees lists from both the hook and the system path of GetAddrInfo, which allocate alike. Null is
// accepted. The system's own freeaddrinfo must not be used on these lists.
void FreeAddrInfo(AddrInfo *list)
{
    while (list) {
        // Read before the entry is deleted, since the link is part of it.
        AddrInfo *next = list->next;
        delete[] list->canonName;
        delete reinterpret_cast<SockAddrStorage *>(list->addr);
        delete list;
        list = next;
    }
}

int GetNameInfo(const SockAddr *addr, int length, char *host, uint32_t hostLength, char *service,
                uint32_t serviceLength, int flags)
{
    sockaddr_storage native;
    socklen_t len = ToNative(addr, length, native);
    // The result is an error code and not SOCKET_ERROR, so the code ToNative has stored is handed
    // back.
    if (len == static_cast<socklen_t>(-1))
        return WSAGetLastError();
    // A null buffer is passed with length 0, which tells getnameinfo that this part is not wanted.
    int rc = getnameinfo(reinterpret_cast<sockaddr *>(&native), len, host, host ? hostLength : 0, service,
                         service ? serviceLength : 0, NativeNiFlags(flags));
    return WSASetLastErrorFromGai(rc);
}

const char *InetNtop(int family, const void *addr, char *buffer, size_t size)
{
    int native = NativeFamily(family);
    if (native != AF_INET && native != AF_INET6) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (!inet_ntop(native, addr, buffer, static_cast<socklen_t>(size))) {
        WSASetLastError(errno == ENOSPC ? WSAEINVAL : WinsockFromErrno(errno));
        return nullptr;
    }
    return buffer;
}

void SetResolverHook(ResolverHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    // An empty hook gives all lookups back to the system resolver; a lookup already running keeps
    // its own copy.
    resolverHook = std::move(hook);
}

uint32_t GetAdaptersAddresses(int family, std::vector<AdapterAddresses> &out)
{
    AdapterSource source;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        source = adapterSource;
    }
    // A source replaces the system query entirely; unlike the resolver hook it cannot decline and
    // fall back.
    uint32_t rc = source ? source(family, out) : SystemAdapters(family, out);
    // Stored only on failure, so success leaves the last error as this function found it or the
    // query left it.
    if (rc != ERROR_SUCCESS)
        SetLastError(rc);
    return rc;
}

void SetAdapterSource(AdapterSource source)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    // An empty source makes GetAdaptersAddresses ask the system again.
    adapterSource = std::move(source);
}

} // namespace plat
