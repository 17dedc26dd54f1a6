// Directory searches (FindFirstFileW / FindNextFileW / FindClose).
//
// The pattern is a directory followed by one last component that may hold the
// wildcards '*' (any run of characters) and '?' (one character); names match
// without regard to case, as on NTFS. "dir\*" lists every entry, "." and ".."
// included, in the order the file system gives them. The entries are taken
// when the search starts; the find data of each is read as FindFileData does
// (links are not followed).
#pragma once

#include "platform/fileinfo.h"

#include <string>
#include <vector>

namespace plat {

class WinPath;
struct FindSearch;
using FindHandle = FindSearch *;

// The first matching entry, or null with the last error: ERROR_PATH_NOT_FOUND
// (3) when the directory is missing, ERROR_DIRECTORY (267) when it is not a
// directory, ERROR_FILE_NOT_FOUND (2) when nothing matches.
FindHandle FindFirstFile(const WinPath &pattern, FindData &out);
// The next entry; false with ERROR_NO_MORE_FILES (18) after the last one.
bool FindNextFile(FindHandle search, FindData &out);
// Ends a search (null fails with ERROR_INVALID_HANDLE).
bool FindClose(FindHandle search);

// What a directory listing itself says of an entry, without a look at it:
// a plain file, a directory, a reparse point (a link: the caller looks at
// it), or nothing (Unknown: the caller looks at it). Unknown is also given
// for a name the listing could not render exactly.
enum class EntryKind : unsigned char { Unknown, File, Directory, Link };

// The names of the entries FindFirstFile and FindNextFile would give for the
// pattern, in the same order, without the find data of any: a listing that
// needs only names costs no look at each entry. kinds, when given, gets the
// kind of each name at the same index. False with the last error of
// FindFirstFile when it would find nothing.
bool FindNames(const WinPath &pattern, std::vector<std::u16string> &names,
               std::vector<EntryKind> *kinds = nullptr);

}  // namespace plat
