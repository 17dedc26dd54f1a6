// Per-user directories of the platform layer.
#pragma once

#include <string>

namespace plat {

class PosixPath;
class WinPath;

// Makes sure dir is a private directory of the calling user: creates it with mode
// 0700 when it is missing (its parent must exist), otherwise checks that it is a
// real directory (not a symbolic link) owned by the effective user and removes
// any group and other permission bits from it. A directory owned by someone else,
// or anything that is not a directory, fails with ERROR_ACCESS_DENIED (5); other
// failures map from errno.
bool EnsurePrivateDirectory(const PosixPath &dir);

// The name that tells machines apart: a home folder may be shared between
// machines, and what one of them keeps there for itself is nothing to another.
// The machine id (/etc/machine-id), else the host name, as letters, digits,
// '-' and '.' (at most 64); "localhost" when there is neither.
std::string MachineName();

// The session's runtime folder: $XDG_RUNTIME_DIR when it is absolute and names
// a directory of the effective user that neither group nor others may write (a
// link to one is followed), without trailing separators. False with
// ERROR_PATH_NOT_FOUND (3) otherwise: in a folder others may write, another
// user may make any name first.
bool SessionRuntimeDirectory(PosixPath &out);

// The stand-in for the runtime folder when the session has none:
// $HOME/.vessix/run-<machine> (the home of the user's account entry when HOME
// is unset or not absolute; <machine> is MachineName, as a home may be shared
// between machines), .vessix and the folder in it made private by
// EnsurePrivateDirectory. Never a name in the shared /tmp. False with the last
// error: ERROR_PATH_NOT_FOUND (3) when there is no home folder,
// ERROR_ACCESS_DENIED (5) when the home folder is not a directory of the
// effective user or a folder below it is a link or another user's.
bool HomeRuntimeDirectory(PosixPath &out);

// The folder for the files a running Vessix keeps to itself (sockets, key
// files, temporary files): SessionRuntimeDirectory, else HomeRuntimeDirectory.
bool RuntimeDirectory(PosixPath &out);

// The per-user temporary directory: $TMPDIR when it is set to an absolute path
// (used as it is), else RuntimeDirectory. Never /tmp nor a name in it.
bool TempDirectory(PosixPath &out);

// The same in Windows form with a trailing separator, as the system's temporary
// path call returns it ("C:\run\user\1000\").
bool GetTempPath(WinPath &out);

}  // namespace plat
