// The case-insensitive name lookup behind the path mapping: which entry of a
// directory equals a name case-insensitively. Not part of the platform
// interface.
//
// Reading a whole directory for every name that does not exist exactly would
// make each new file cost as much as its folder is large, so the names of
// recently searched directories are kept, indexed by their upper-cased form.
// A kept list is only as good as what it has been told: each directory is
// watched with inotify from before it is read, and every lookup first applies
// the events queued since (entries created, removed or renamed by any
// process), so an entry that exists when a lookup starts is never missed.
// Directories on file systems whose changes may come from elsewhere (network
// file systems, FUSE), or that cannot be watched, are read at every lookup.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace plat {

// The name of an entry of the directory dir (whose device and inode, as
// stat(2) gives them after following any link, are dev and ino) that equals
// name under EqualNoCase: name itself when an entry has exactly that name,
// else the first in byte order when there are several. Empty when there is
// none, or when dir cannot be read. Names that are not valid UTF-8 never
// match.
std::string FindNameNoCase(const std::string &dir, dev_t dev, ino_t ino, const std::string &name);

// What the names kept for the directory last looked up under the path dir
// say of an entry named name. Present: an entry of exactly that name is kept
// (a hint: it may have gone since; a caller confirms it with a stat).
// Absent: none is kept, but neither the disk nor the changes queued since
// were looked at (a caller confirms it with FindNameNoCase on the directory
// the path names now). Sure: the path still names that directory and the
// changes since were applied, so match is the answer FindNameNoCase would
// give (empty when no entry matches). Unknown: nothing is kept for dir.
//
// A path stands for its directory without a stat once every directory
// above it is watched for being moved or removed; a mount placed over one
// of them since is not seen.
enum class KeptName { Unknown, Present, Absent, Sure };
struct KeptLookup {
    KeptName kind = KeptName::Unknown;
    std::string match;
};
KeptLookup PeekKeptName(std::string_view dir, std::string_view name);

}  // namespace plat
