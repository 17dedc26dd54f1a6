// The fanotify group keeper and its socket, as the connection engine and the
// vessix-guard program see them. Not part of the platform interface.
//
// The keeper creates the pre-content group (the one step that needs
// CAP_SYS_ADMIN) and holds it for the user's session, so that the group, its
// marks and its readers do not go with the program: when a group closes, the
// kernel allows every read it holds, and with no group a read of a hole sees
// zeros. It listens on a SOCK_SEQPACKET socket "guard.sock" in a private
// folder of the user and serves one program at a time:
//   keeper → program, first:  "VXG1" with the group's descriptor (SCM_RIGHTS),
//                             or "VXG!" and the reason it refuses;
//   keeper → program, then:   one message per event, the event's bytes
//                             (metadata and info records) with its descriptor;
//                             metadata.fd holds the keeper's number for it;
//   program → keeper:         Response records naming that number.
// The keeper stays the only reader of the group, so it always knows which
// events are unanswered: when the program's connection ends (killed, crashed
// or quit) it fails them with EIO, then answers reads itself, allowing reads of
// resident ranges and failing the others with EIO, until a program connects
// again. The program adds its marks through the descriptor it received.
#pragma once

#include <cstdint>
#include <string>
#include <sys/fanotify.h>
#include <sys/types.h>
#include <vector>

namespace plat::cfkeeper {

inline constexpr char kHello[] = "VXG1";
inline constexpr char kRefusal[] = "VXG!";
inline constexpr char kSocketName[] = "guard.sock";

struct Response {
    int32_t fd;  // the keeper's number of the event
    uint32_t response;
};

// What a program gets from the keeper.
struct Group {
    int groupFd = -1;
    int socketFd = -1;  // non-blocking
    pid_t keeperPid = 0;
};

// The user's folder: $XDG_RUNTIME_DIR/vessix-guard, else
// /tmp/vessix-<uid>/guard ("" when the parent is not a private folder of ours).
std::string DefaultFolder();

// Takes the group from the keeper listening in folder; when none listens and
// program is given, starts it (it detaches and outlives the caller) and asks
// again. False with why set: no keeper, the keeper refused, or the keeper
// could not create the group (its capability missing).
bool Acquire(const std::string &program, const std::string &folder, Group &out, std::string &why);

// The range a pre-content event's range record names: [start, end) (left
// as given when the event carries none).
void EventRange(const struct fanotify_event_metadata *m, uint64_t &start, uint64_t &end);

// Receives one forwarded event without waiting: 1 with its bytes and
// descriptor (-1 when none came), 0 when nothing is waiting, -1 when the keeper
// is gone.
int ReceiveEvent(int socketFd, std::vector<char> &buf, size_t &length, int &eventFd);

// Sends the answer to event number id; false when the keeper is gone.
bool SendResponse(int socketFd, int32_t id, uint32_t response);

// The keeper's body: creates the group in folder, reports "ok" or why not on
// readyFd (closed then; -1: none) and serves until the folder or its socket
// goes. Returns the process's exit code.
int RunKeeper(const std::string &folder, int readyFd);

}  // namespace plat::cfkeeper
