// Path mapping that also hands back what it learnt about the mapped path, so
// a caller that would lstat it next need not ask again. Not part of the
// platform interface.
#pragma once

#include <sys/stat.h>

#include "platform/path.h"

namespace plat {

// The lstat answer for the mapped path, when the mapping had one: known with
// error 0 and st for an entry that exists, known with error ENOENT for one
// that does not.
struct MappedPathState {
    bool known = false;
    int error = 0;
    struct stat st {};
};

// For MapPathWithState: a caller that needs only to know that the entry
// exists, not its lstat answer. An entry the kept names of its folder list
// is then taken as existing without a look at the disk (state stays
// unknown); the caller must handle its disappearance.
inline constexpr unsigned MAP_PRESENCE_ONLY = 0x100;

// MapPath, filling state.
bool MapPathWithState(const WinPath &path, PosixPath &out, unsigned flags, MappedPathState &state);

}  // namespace plat
