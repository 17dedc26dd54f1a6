// The keeper (the vessix-guard program): a system service, run as root from
// boot to shutdown, that holds the machine's fanotify group and answers its
// events for every user. Not part of the platform interface.
//
// The keeper creates the pre-content group (unbounded in marks and queue),
// keeps only the capabilities it needs to look at the users' files, and
// holds the group for as long as the machine runs, so that the group, its
// marks and its readers go with no program and no user: when a group
// closes, the kernel allows every read it holds, and with no group a read of
// a hole sees zeros.
//
// The group's descriptor never leaves the keeper: it is the group's only
// reader and places every mark itself, for the user of the program that
// asks (SO_PEERCRED), only on a regular file of that user beneath a root
// that user registered, reached without a symbolic link. It keeps its own
// record of the registered roots (uid, path, device and inode), written
// when a program registers or serves a root; at its start it walks every
// recorded root and marks each placeholder that is not fully resident
// before it listens; what a walk found goes to the first program of the
// user that connects the root, which then walks it no more. It answers
// itself every event it can: on a file of another owner than its root's
// user (allowed), a program's own I/O (allowed), a range the file's state
// records as resident (allowed), and every other read while no program of
// the user serves the file's root, or by a process of another user (failed
// with EIO; for the first 10 s after a program of the user connected, while
// it starts and connects its roots, such a read of the user waits for it
// instead). The rest goes to the program that serves the root with the
// event's descriptor, named by an id of the keeper's; the program's answer
// comes back through it, which closes its descriptor and then answers the
// kernel. When the program's connection ends, every event passed to it and
// not answered fails with EIO, and so does one whose file made no progress
// for 60 s.
#pragma once

#include <cstdint>
#include <string>

namespace plat::keeper {

// The keeper's body: creates the group, drops its capabilities, guards the
// roots recorded in stateFolder (folder/state when empty), listens in folder,
// reports "ok" or why not on readyFd (closed then; -1: none) and serves until
// the folder or its socket goes. Returns the process's exit code. maxMarks:
// the most marks it places at once; beyond it a mark is refused (ENOSPC).
int RunKeeper(const std::string &folder, const std::string &stateFolder, int readyFd,
              size_t maxMarks = SIZE_MAX);

}  // namespace plat::keeper
