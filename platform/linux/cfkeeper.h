// The fanotify group keeper and its socket, as the connection engine and the
// vessix-guard program see them. Not part of the platform interface.
//
// The keeper creates the pre-content group (the one step that needs
// CAP_SYS_ADMIN), drops every capability right after, and holds the group
// for the user's session, so that the group, its marks and its readers do
// not go with the program: when a group closes, the kernel allows every read
// it holds, and with no group a read of a hole sees zeros.
//
// The group's descriptor never leaves the keeper: it is the group's only
// reader and places every mark itself, only on a regular file of its own
// user beneath a registered sync root, reached without a symbolic link. At
// its start (and for a root registered later, when a program serves it) it
// marks every placeholder of the registered roots that is not fully
// resident. It answers itself every event it can: on a file it did not mark
// or of another owner (allowed), the serving program's own I/O (allowed), a
// range the file's state records as resident (allowed), and every other read
// while no program serves the file's root (failed with EIO; for the first
// 10 s after a program connected, while it starts and connects its roots,
// such a read waits for it to serve the root instead). The rest goes
// to the serving program with the event's descriptor, named by an id of the
// keeper's; the program's answer comes back through the keeper, which closes
// its descriptor and then answers the kernel. When the program's connection
// ends, every event passed to it and not answered fails with EIO.
//
// It listens on a SOCK_SEQPACKET socket "guard.sock" in a private folder of
// the user and serves one program of its own uid at a time: it answers a
// connection with kHello and one end of a socket pair, the request channel,
// or with kRefusal and the reason it refuses. Events and answers pass over
// the connection, requests and their replies over the request channel, so
// that a request made by any thread of the program never meets an event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/fanotify.h>

namespace plat::cfkeeper {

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
};

// The replies to the requests the keeper took at once go in one datagram:
// each a Message of kind kReply whose start is the length of the text that
// follows it. The text of a reply to kMarks is one errno (uint32_t) for each
// path, in the order asked (0: marked); of any other, the reason of a refusal.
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

// What a program gets from the keeper.
struct Link {
    int events = -1;    // the connection, kept open for the program's life
    int requests = -1;  // the request channel
};

// The user's folder: $XDG_RUNTIME_DIR/vessix-guard, else
// /tmp/vessix-<uid>/guard ("" when the parent is not a private folder of ours).
std::string DefaultFolder();

// Connects to the keeper listening in folder; when none listens and program
// is given, starts it (it detaches and outlives the caller) and asks again.
// False with why set: no keeper, the keeper refused, or the keeper could not
// create the group (its capability missing).
bool Acquire(const std::string &program, const std::string &folder, Link &out, std::string &why);

// Makes a request and waits for its reply: 0 done, else an errno with why
// (the keeper's reason; ECONNRESET when the keeper is gone).
int Request(int requests, Kind kind, const std::string &path, std::string *why = nullptr);
// The two halves of Request, for a request whose reply is waited for later
// (the keeper works on it meanwhile): Send gives the request's number (0:
// the keeper is gone), waiting while the channel is full; value goes with
// it. Await waits for the reply of that number, handing every other reply
// that comes first to other (which may drop it).
uint64_t Send(int requests, Kind kind, const std::string &path, uint32_t value = 0);
int Await(int requests, uint64_t id, std::string *why,
          const std::function<void(uint64_t id, int value, std::string &&why)> &other);
// Takes the replies that have come, without waiting, handing each to take
// (once: those of one datagram, the keeper's answer to what it took at
// once): false when the keeper is gone.
bool TakeReplies(int requests, const std::function<void(uint64_t id, int value, std::string &&text)> &take,
                 bool once = false);

// The next event, without waiting: 1 one came (fd: its descriptor), 0 none
// now, -1 the keeper is gone.
int ReceiveEvent(int events, Message &m, int &fd);
// Answers an event the keeper passed.
void SendAnswer(int events, uint64_t id, bool allow);

// The range a pre-content event's range record names: [start, end) (left
// as given when the event carries none).
void EventRange(const struct fanotify_event_metadata *m, uint64_t &start, uint64_t &end);

// The keeper's body: creates the group in folder, drops its capabilities,
// guards the registered roots, reports "ok" or why not on readyFd (closed
// then; -1: none) and serves until the folder or its socket goes. Returns
// the process's exit code.
int RunKeeper(const std::string &folder, int readyFd);

}  // namespace plat::cfkeeper
