// Free functions under the network code: Winsock start-up, socket addresses as
// text, recognising IPv4, IPv6 and MAC address texts, finding the addresses of
// the local adapter with a given hardware address, and socket options with
// their traces.
#pragma once

#include <cstddef>

class StrBuf;
class StrPtr;

namespace plat {
struct SockAddr;
}

// Flags of the address texts (GetAddressText and the transports' address
// operations).
enum NetAddressFlags {
    NAF_RESOLVE = 1,   // the host name when the system can resolve one
    NAF_PORT = 2,      // append ":" and the port number
    NAF_PARSED = 4     // peer address: from the parsed server address, not the socket
};

namespace NetUtils {

// Winsock 2.2 start-up: 0, or the Winsock error number.
int InitWinsock();
int CleanupWinsock();

// The text of an address of the given family (Winsock numbers): dotted IPv4,
// bracketed IPv6 (an IPv4-mapped IPv6 address as plain dotted IPv4), or a host
// name with NAF_RESOLVE; NAF_PORT appends ":" and the port. "unknown" for any
// other family or when the conversion fails.
void GetAddressText(int family, const plat::SockAddr *addr, int flags, StrBuf &out);
// The port in host byte order of an IPv4 or IPv6 address, else -1.
int GetPort(const plat::SockAddr *addr);
bool IsIPv6Address(const plat::SockAddr *addr);
// The numeric text of 4 (IPv4) or 16 (IPv6) address bytes; out is replaced.
void GetInAddrText(const void *bytes, bool ipv6, StrBuf &out);

// Only digits and dots: exactly three dots, or at most three when loose.
bool IsIPv4Syntax(const StrPtr &text, bool loose);
// An IPv6 literal, optionally bracketed, optionally with a "%zone" of letters
// and digits at the end.
bool IsIPv6Syntax(const StrPtr &text);
// Six groups of two hexadecimal digits joined by ":", optionally bracketed
// (reported in bracketed).
bool IsMacSyntax(const StrPtr &text, bool &bracketed);
// "00:1A:2B:3C:4D:5E" of 6 bytes.
void MacText(const unsigned char *bytes, StrBuf &out);
// The addresses of the Ethernet adapter that is up and has this hardware
// address (compared ignoring case): the last IPv4 and the last IPv6 address it
// lists. False when no such adapter exists.
bool FindAdapterAddresses(const StrPtr &mac, StrBuf &ipv4, StrBuf &ipv6);

// inet_ntop: the buffer, or null.
const char *InetNtop(int family, const void *addr, char *buffer, size_t size);

// setsockopt with a trace of a failure (net level 1). Answers its result.
int SetSockOpt(const char *caller, int socket, int level, int option, const void *value, int length,
               const char *optionName);
// TCP_NODELAY 1 when nagle is 0, else 0.
void SetNagle(int socket, int nagle);
// Quick acknowledgement after net.quickack, or as given.
void SetQuickAck(int socket);
int SetQuickAck(int socket, bool enable);
// Raises the send buffer (and, with net.autotune 0, the receive buffer) to
// net.tcpsize; never lowers them. after is only traced.
void SetupSocketSizes(int socket, int after);

} // namespace NetUtils
