// The protocol between the keeper (vessix-guard) and the program it serves:
// the messages, their kinds, and the sending and receiving of one datagram
// with a descriptor. Both sides include it; neither defines it again.
//
// The keeper listens on a SOCK_SEQPACKET socket "guard.sock" in a folder of
// root's (/run/vessix-guard) and serves the programs of every user, each
// for its own uid (SO_PEERCRED): it answers a connection with kHello and one
// end of a socket pair, the request channel, or with kRefusal and the reason
// it refuses. Events and answers
// pass over the connection, requests and their replies over the request
// channel, so that a request made by any thread of the program never meets
// an event.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/un.h>

namespace plat::keeper {

inline constexpr char kHello[] = "VXG2";
inline constexpr char kRefusal[] = "VXG!";
inline constexpr char kSocketName[] = "guard.sock";

// What passes after the hello: a Message, for requests and replies followed
// by text (a path; the reason of a refusal).
enum Kind : uint32_t {
    kEvent = 1,    // keeper to program, with the event's descriptor
    kAnswer = 2,   // program to keeper: value 1 allows, 0 fails the read with EIO
    kMark = 3,     // requests (path: an absolute path of a file)
    kUnmark = 4,
    kServe = 5,    // the program serves the sync root at path; value 1: walk it and mark what it holds
    kUnserve = 6,  // it no longer does
    kProbe = 7,    // whether the folder's file system takes pre-content marks
    kReply = 8,    // to a request: value 0 done, else an errno
    kMarks = 9,    // marks of many files: their paths, each ended by a NUL
    kWalks = 10,   // how many walks of a root the keeper made: the reply's text, in decimal
    kFound = 11,   // what the keeper's walk at its start found in the root at path, from entry value on
    kRegister = 12,  // the roots the program's user registered: their paths, each ended by a NUL
    kMarkUnnamed = 13,  // a mark of the file of the descriptor sent with it, made unnamed (O_TMPFILE),
                        // to be linked at path once marked
    kStarted = 14,      // the program's start is over: it serves every root it will
};

// A reply to kFound: ENOENT when the keeper has nothing to give (it did not
// walk the root at its start, a program served the root since, or it was
// given already); else a FoundHeader and count entries, each a FoundEntry
// followed by its path (length bytes). The keeper gives what its walk at its
// start found only to the first program that connects, within a minute of
// its start, and only before that program serves the root: the walk then
// stands for one the program would make.
struct FoundHeader {
    uint32_t count = 0;
    uint32_t last = 0;       // 1: no entry follows
    uint64_t walkStart = 0;  // when the walk began, CLOCK_MONOTONIC in ns: a change made before is in it
};
// CLOCK_MONOTONIC in ns (the same clock in every process of the machine).
uint64_t MonotonicNs();
struct FoundEntry {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t flags = 0;   // kFound... below
    uint32_t length = 0;  // of the path that follows
};
inline constexpr uint32_t kFoundUnresident = 1;  // a placeholder not fully resident
inline constexpr uint32_t kFoundMarked = 2;      // the keeper marked it
inline constexpr uint32_t kFoundMend = 4;        // its blocks disagree with its state's ranges

// The replies to the requests the keeper took at once go in one datagram:
// each a Message of kind kReply whose start is the length of the text that
// follows it. The text of a reply to kMarks and to kRegister is one errno
// (uint32_t) for each path, in the order asked (0: marked, or recorded); of
// any other, the reason of a refusal.
inline constexpr size_t kMaxBatch = 60 * 1024;  // the most a request or a reply datagram holds

struct Message {
    uint32_t kind = 0;
    uint32_t value = 0;
    uint64_t id = 0;     // event and answer: the keeper's name of the event; request and reply: a sequence
    uint64_t mask = 0;   // event
    uint64_t start = 0;  // event: its range, [start, end); reply: the length of its text
    uint64_t end = 0;
    int32_t pid = 0;     // event: the reader
    uint32_t pad = 0;
};

// The keeper service's folder: $VESSIX_GUARD_DIR when it names one (tests,
// a keeper of their own), else /run/vessix-guard.
std::string DefaultFolder();
// Where the service keeps its record of the registered roots.
inline constexpr char kDefaultStateFolder[] = "/var/lib/vessix-guard";

// The address of the socket in folder; false when its name is too long.
bool SocketAddress(const std::string &folder, struct sockaddr_un &addr);

// Sends bytes with at most one descriptor (-1: none), without waiting.
ssize_t SendDatagram(int sock, const void *data, size_t length, int fd);

// Receives one datagram and the descriptor it carries (-1: none; extra ones
// are closed, and so is one that came cut short for want of a free
// descriptor number), without waiting. A datagram cut short fails with
// EMSGSIZE.
ssize_t ReceiveDatagram(int sock, char *buf, size_t size, int &fd);

// A message and its text as one datagram.
std::string Pack(const Message &m, const std::string &text);

}  // namespace plat::keeper
