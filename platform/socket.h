// Sockets: the Winsock calls the network code makes, over BSD sockets.
//
// Everything here keeps Winsock's numbers, because they surface in traces and
// messages: address families (AF_INET6 is 23), resolver and name flags,
// option levels and names, ioctl codes. Socket addresses are laid out as
// Winsock lays them out (the same bytes as Linux, with the Winsock family
// number in the first field); the layer converts them at every call.
//
// Failures return SOCKET_ERROR (or INVALID_SOCKET, or a Winsock code for the
// resolver calls) and set the thread's Winsock error (WSAGetLastError,
// platform/error.h) from errno or the resolver's answer.
//
// Linux specifics hidden here:
//   - every socket is close-on-exec; sends never raise SIGPIPE (MSG_NOSIGNAL);
//   - waiting is poll(2) on one socket (PollSocket), never select;
//   - a boolean option may be given in fewer than four bytes (Winsock accepts a
//     one-byte BOOL, Linux wants an int);
//   - SO_SNDBUF and SO_RCVBUF read back the size that was asked for: Linux
//     reports twice the size (the second half covers its bookkeeping), so the
//     value read is halved; a size the system limit cut short is retried with
//     the privileged form of the option, as Winsock has no such limit;
//   - SIO_KEEPALIVE_VALS becomes SO_KEEPALIVE, TCP_KEEPIDLE and TCP_KEEPINTVL;
//     SIO_TCP_SET_ACK_FREQUENCY 1 becomes TCP_QUICKACK 1, set again after
//     each receive that reads data (Linux drops it on its own), another
//     frequency leaves the system's delayed acknowledgement as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// --- Numbers, as Winsock has them ---------------------------------------------

// Address families. (Prefixed: the C library defines the plain names as macros.)
inline constexpr int WS_AF_UNSPEC = 0;
inline constexpr int WS_AF_UNIX = 1;
inline constexpr int WS_AF_INET = 2;
inline constexpr int WS_AF_INET6 = 23;

inline constexpr int WS_SOCK_STREAM = 1;
inline constexpr int WS_SOCK_DGRAM = 2;

inline constexpr int WS_IPPROTO_IP = 0;
inline constexpr int WS_IPPROTO_TCP = 6;
inline constexpr int WS_IPPROTO_IPV6 = 41;

// Option levels and names.
inline constexpr int WS_SOL_SOCKET = 0xFFFF;
inline constexpr int WS_SO_REUSEADDR = 0x0004;
inline constexpr int WS_SO_KEEPALIVE = 0x0008;
inline constexpr int WS_SO_SNDBUF = 0x1001;
inline constexpr int WS_SO_RCVBUF = 0x1002;
inline constexpr int WS_SO_SNDLOWAT = 0x1003;
inline constexpr int WS_SO_RCVLOWAT = 0x1004;
inline constexpr int WS_SO_ERROR = 0x1007;
inline constexpr int WS_SO_TYPE = 0x1008;
inline constexpr int WS_TCP_NODELAY = 0x0001;   // level WS_IPPROTO_TCP
inline constexpr int WS_IPV6_V6ONLY = 27;       // level WS_IPPROTO_IPV6

// recv/send flags and shutdown directions.
inline constexpr int WS_MSG_PEEK = 0x2;
inline constexpr int WS_SD_RECEIVE = 0;
inline constexpr int WS_SD_SEND = 1;
inline constexpr int WS_SD_BOTH = 2;

// ioctlsocket commands.
inline constexpr uint32_t WS_FIONBIO = 0x8004667E;
inline constexpr uint32_t WS_FIONREAD = 0x4004667F;

// WSAIoctl codes.
inline constexpr uint32_t WS_SIO_KEEPALIVE_VALS = 0x98000004;
inline constexpr uint32_t WS_SIO_TCP_SET_ACK_FREQUENCY = 0x98000017;

// Resolver hint flags (addrinfo ai_flags).
inline constexpr int WS_AI_PASSIVE = 0x0001;
inline constexpr int WS_AI_CANONNAME = 0x0002;
inline constexpr int WS_AI_NUMERICHOST = 0x0004;
inline constexpr int WS_AI_NUMERICSERV = 0x0008;
inline constexpr int WS_AI_ALL = 0x0100;
inline constexpr int WS_AI_ADDRCONFIG = 0x0400;
inline constexpr int WS_AI_V4MAPPED = 0x0800;

// getnameinfo flags.
inline constexpr int WS_NI_NOFQDN = 0x01;
inline constexpr int WS_NI_NUMERICHOST = 0x02;
inline constexpr int WS_NI_NAMEREQD = 0x04;
inline constexpr int WS_NI_NUMERICSERV = 0x08;
inline constexpr int WS_NI_DGRAM = 0x10;

inline constexpr int WS_NI_MAXHOST = 1025;
inline constexpr int WS_NI_MAXSERV = 32;

// --- Socket addresses, laid out as Winsock's -----------------------------------

// Ports and IPv4 addresses are in network byte order, as on the wire.
struct SockAddr {
    uint16_t family;
    char data[14];
};

struct SockAddrIn {
    uint16_t family;     // WS_AF_INET
    uint16_t port;
    uint8_t addr[4];
    uint8_t zero[8];
};

struct SockAddrIn6 {
    uint16_t family;     // WS_AF_INET6
    uint16_t port;
    uint32_t flowInfo;
    uint8_t addr[16];
    uint32_t scopeId;
};

// Room for any address (128 bytes, as Winsock's SOCKADDR_STORAGE).
struct alignas(8) SockAddrStorage {
    uint16_t family;
    char data[126];
};

static_assert(sizeof(SockAddrIn) == 16);
static_assert(sizeof(SockAddrIn6) == 28);
static_assert(sizeof(SockAddrStorage) == 128);

uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);

// The Winsock family number of a family the C library numbers (AF_INET6 10
// becomes 23), and back; other values pass unchanged.
int WinsockFamily(int nativeFamily);
int NativeFamily(int winsockFamily);

// --- Start-up ------------------------------------------------------------------------

// Counted, as Winsock counts them; nothing needs starting here. WSAStartup
// answers 0 (or WSAVERNOTSUPPORTED for a version below 2.0); WSACleanup
// answers 0, or SOCKET_ERROR with WSANOTINITIALISED when the count is 0.
int WSAStartup(uint16_t version);
int WSACleanup();

// --- Socket calls -------------------------------------------------------------------

SOCKET Socket(int family, int type, int protocol);
int Bind(SOCKET s, const SockAddr *addr, int length);
// Blocking unless the socket was made non-blocking.
int Connect(SOCKET s, const SockAddr *addr, int length);
int Listen(SOCKET s, int backlog);
// addr and length may be null; length is in and out.
SOCKET Accept(SOCKET s, SockAddr *addr, int *length);
int Recv(SOCKET s, char *buffer, int length, int flags);
int Send(SOCKET s, const char *buffer, int length, int flags);
int Shutdown(SOCKET s, int how);
int CloseSocket(SOCKET s);
int GetSockName(SOCKET s, SockAddr *addr, int *length);
int GetPeerName(SOCKET s, SockAddr *addr, int *length);
int GetSockOpt(SOCKET s, int level, int name, char *value, int *length);
int SetSockOpt(SOCKET s, int level, int name, const char *value, int length);
// WS_FIONBIO (arg nonzero: non-blocking) and WS_FIONREAD (bytes waiting).
int IoctlSocket(SOCKET s, uint32_t command, uint32_t *arg);

// The keep-alive settings of WS_SIO_KEEPALIVE_VALS (12 bytes).
struct TcpKeepAlive {
    uint32_t onOff;
    uint32_t keepAliveTime;       // milliseconds of idleness before the first probe
    uint32_t keepAliveInterval;   // milliseconds between probes
};

// WS_SIO_KEEPALIVE_VALS (a TcpKeepAlive in) and WS_SIO_TCP_SET_ACK_FREQUENCY (a
// 32-bit frequency in). Other codes fail with WSAEINVAL.
int WSAIoctl(SOCKET s, uint32_t code, const void *in, uint32_t inLength, void *out,
             uint32_t outLength, uint32_t *bytesReturned);

// Waits until the socket can be read (data, end of input or an error waiting)
// or written, as asked, for at most timeoutMs (negative: no limit). Answers 1
// when it is ready in a direction asked for, 0 on time-out (both flags false),
// SOCKET_ERROR on failure (WSAEINTR when a signal interrupted the wait).
int PollSocket(SOCKET s, bool wantRead, bool wantWrite, int timeoutMs, bool *readable, bool *writable);

// --- Names and addresses -----------------------------------------------------------

// One resolver answer, as Winsock's addrinfo. family uses Winsock numbers,
// addr Winsock's layout.
struct AddrInfo {
    int flags;
    int family;
    int sockType;
    int protocol;
    size_t addrLength;
    char *canonName;
    SockAddr *addr;
    AddrInfo *next;
};

// Answers 0 with a list that FreeAddrInfo frees, or a Winsock code (also set as
// the thread's Winsock error). Flags are the WS_AI_ bits; an unknown bit gives
// WSAEINVAL, as Winsock refuses it.
int GetAddrInfo(const char *node, const char *service, const AddrInfo *hints, AddrInfo **result);
void FreeAddrInfo(AddrInfo *list);

// Answers 0 or a Winsock code (also set as the thread's Winsock error).
int GetNameInfo(const SockAddr *addr, int length, char *host, uint32_t hostLength, char *service,
                uint32_t serviceLength, int flags);

// The numeric text of a 4-byte (WS_AF_INET) or 16-byte (WS_AF_INET6) address in
// buffer; null (Winsock error set) for another family or a buffer too small.
const char *InetNtop(int family, const void *addr, char *buffer, size_t size);

// Test hook: called before every GetAddrInfo with the node, service, family
// and flags asked for. Answering false lets the resolver run; answering true
// decides the call: a nonzero code is the Winsock code it fails with, else the
// addresses given (ports included) are the answer, in that order. Null
// removes the hook.
using ResolverHook = std::function<bool(const char *node, const char *service, int family, int flags, int &code,
                                        std::vector<SockAddrStorage> &answer)>;
void SetResolverHook(ResolverHook hook);

// --- Network adapters --------------------------------------------------------------

inline constexpr uint32_t IF_TYPE_OTHER = 1;
inline constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr uint32_t IF_TYPE_IEEE80211 = 71;

inline constexpr int IF_OPER_STATUS_UP = 1;
inline constexpr int IF_OPER_STATUS_DOWN = 2;

// One network adapter as the IP helper lists it.
struct AdapterAddresses {
    std::string name;
    uint32_t ifType = IF_TYPE_OTHER;
    int operStatus = IF_OPER_STATUS_DOWN;
    uint8_t physicalAddress[8] = {};
    uint32_t physicalAddressLength = 0;
    std::vector<SockAddrStorage> unicast;   // in the order the system lists them
};

// The adapters of the machine with their unicast addresses of the given family
// (WS_AF_UNSPEC for both), from getifaddrs: Ethernet for ARPHRD_ETHER
// (wireless devices: IEEE 802.11), loopback, else other; up when the link is
// up and running. Answers ERROR_SUCCESS or a Win32 code.
uint32_t GetAdaptersAddresses(int family, std::vector<AdapterAddresses> &out);

// Test hook: replaces the system's adapter list. Null restores it.
using AdapterSource = std::function<uint32_t(int family, std::vector<AdapterAddresses> &out)>;
void SetAdapterSource(AdapterSource source);

} // namespace plat
