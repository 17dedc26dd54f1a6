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
// say of an entry named exactly name, as they stand: neither the disk nor the
// changes queued since are looked at, so the answer is only a hint. A path
// can name another directory by now, and an entry can have come or gone
// since; a caller confirms Present with a stat of the entry, and Absent with
// FindNameNoCase on the directory the path names now.
enum class KeptName { Unknown, Present, Absent };
KeptName PeekKeptName(const std::string &dir, const std::string &name);

}  // namespace plat
