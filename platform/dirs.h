// Per-user directories of the platform layer.
#pragma once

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

// The per-user temporary directory: $TMPDIR when it is set to an absolute path
// (used as it is), else /tmp/vessix-<uid>, made private by EnsurePrivateDirectory.
bool TempDirectory(PosixPath &out);

// The same in Windows form with a trailing separator, as the system's temporary
// path call returns it ("C:\tmp\vessix-1000\").
bool GetTempPath(WinPath &out);

}  // namespace plat
