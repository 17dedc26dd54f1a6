// The keeper (the vessix-guard program): holds the fanotify group of the
// user's session and answers its events. Not part of the platform interface.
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
// resident; what its start walk found goes to the first program that
// connects each root, which then walks it no more. It answers itself every event it can: on a file it did not mark
// or of another owner (allowed), the serving program's own I/O (allowed), a
// range the file's state records as resident (allowed), and every other read
// while no program serves the file's root (failed with EIO; for the first
// 10 s after a program connected, while it starts and connects its roots,
// such a read waits for it to serve the root instead). The rest goes
// to the serving program with the event's descriptor, named by an id of the
// keeper's; the program's answer comes back through the keeper, which closes
// its descriptor and then answers the kernel. When the program's connection
// ends, every event passed to it and not answered fails with EIO.
#pragma once

#include <string>

namespace plat::keeper {

// The keeper's body: creates the group in folder, drops its capabilities,
// guards the registered roots, reports "ok" or why not on readyFd (closed
// then; -1: none) and serves until the folder or its socket goes. Returns
// the process's exit code.
int RunKeeper(const std::string &folder, int readyFd);

}  // namespace plat::keeper
