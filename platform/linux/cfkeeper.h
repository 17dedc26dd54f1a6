// The fanotify group keeper and its socket, as the connection engine and the
// vessix-guard program see them. Not part of the platform interface.
//
// The keeper creates the pre-content group (the one step that needs
// CAP_SYS_ADMIN) and holds it for the user's session, so that the group, its
// marks and its readers do not go with the program: when a group closes, the
// kernel allows every read it holds, and with no group a read of a hole sees
// zeros. It listens on a SOCK_SEQPACKET socket "guard.sock" in a private
// folder of the user and gives the group to one program at a time: it
// answers a connection with "VXG1" and the group's descriptor (SCM_RIGHTS),
// or with "VXG!" and the reason it refuses. The program reads and answers the
// group's events itself and keeps the connection for its life.
//
// One process reads the group at a time, so the numbers that name pending
// events (a response names the number the event's descriptor had in the
// process that read it) never clash. While a program holds the group, the
// keeper reads nothing. When the connection ends and the program's process
// has ended, the events it read and did not answer are still pending: the
// keeper fails every number the program could have used with EIO, then reads
// the group itself, allowing reads of resident ranges and failing the others
// with EIO, until a program connects again.
#pragma once

#include <cstdint>
#include <string>
#include <sys/fanotify.h>

namespace plat::cfkeeper {

inline constexpr char kHello[] = "VXG1";
inline constexpr char kRefusal[] = "VXG!";
inline constexpr char kSocketName[] = "guard.sock";

// What a program gets from the keeper.
struct Group {
    int groupFd = -1;
    int socketFd = -1;  // kept open for the program's life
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

// The keeper's body: creates the group in folder, reports "ok" or why not on
// readyFd (closed then; -1: none) and serves until the folder or its socket
// goes. Returns the process's exit code.
int RunKeeper(const std::string &folder, int readyFd);

}  // namespace plat::cfkeeper
