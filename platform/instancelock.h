// The lock that marks the one running copy of a program for its user.
//
// On Windows a named mutex in the logon session's namespace does this: no
// other user can create or hold an object there. Here the lock is an open
// file description lock (fcntl F_OFD_SETLK) on a file in a folder only the
// user can write, so no other user can make the file first, hold its lock or
// take it away. The kernel lets go of a lock with the last descriptor of its
// open file description, so a copy that dies (SIGKILL included) never keeps
// the next one out; descriptors are close-on-exec, so no program the holder
// starts inherits the lock.
//
// The folder does not depend on TMPDIR or on the session: every copy of one
// user on one machine uses the same file, however it was started.
#pragma once

#include <string>
#include <string_view>

#include "platform/path.h"

namespace plat {

// The folder of the user's instance locks: $HOME/.local/state/vessix when
// HOME names a directory the user owns (the missing folders on the way are
// made 0700, the last one private as EnsurePrivateDirectory makes it), else
// the home of the user's account entry when HOME is unset, else
// $XDG_RUNTIME_DIR/vessix-instance when XDG_RUNTIME_DIR is a directory only
// the user can write. Never TMPDIR nor a name in the shared /tmp, which
// another user could take first. False with the last error when there is
// none: ERROR_PATH_NOT_FOUND (3), or ERROR_ACCESS_DENIED (5) for a folder on
// the way that belongs to another user.
bool InstanceLockDirectory(PosixPath &out);

// The part of a lock file's name that tells machines apart: a home folder
// may be shared between machines, and a copy on one of them says nothing of
// another. MachineName (dirs.h): the machine id (/etc/machine-id), else the
// host name, as letters, digits, '-' and '.'.
std::string InstanceLockMachineName();

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Opens the lock called name (made of letters, digits, '-', '_' and '.',
    // not starting with '.'), making its file "<name>.<machine>.lock" in
    // InstanceLockDirectory when it is missing. A file there that is not a
    // regular file of the user, or that others may write, is refused. False
    // with the last error: ERROR_INVALID_NAME (123) for a bad name,
    // ERROR_ACCESS_DENIED (5) for a file or folder that is not the user's,
    // else the reason the folder or file could not be had.
    bool Open(std::string_view name);
    bool IsOpen() const { return fd_ >= 0; }
    // The lock's file; empty until Open succeeded.
    const PosixPath &File() const { return file_; }

    // Takes the lock without waiting: true when this object holds it now
    // (also when it held it already). False with ERROR_ALREADY_EXISTS (183)
    // when another holds it (another process, or another InstanceLock of this
    // one), ERROR_INVALID_HANDLE (6) when not open, else the reason.
    bool TryAcquire();
    // Whether another holds the lock. It only looks: a look never keeps
    // another copy from taking the lock meanwhile. False when this object
    // holds it, or when it is not open.
    bool IsHeldElsewhere() const;
    // Lets the lock go; the file stays (removing it would let a copy that
    // opened it just before lock a file nobody else finds). Idempotent.
    void Release();
    bool IsHeld() const { return held_; }
    // Releases the lock and closes the file.
    void Close();

private:
    int fd_ = -1;
    bool held_ = false;
    PosixPath file_;
};

}  // namespace plat
