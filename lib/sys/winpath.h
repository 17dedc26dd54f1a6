// Windows path forms: the long-path ("\\?\") mode of a file object, the UTF-16
// path the wide system calls take, and the pieces the file operations share
// for links and stat.
//
// Long-path flags (FileLongPathFlags, a FileSys member):
//   LFN_ENABLED  the path is used in "\\?\" form with the wide calls, and a
//                failure of a wide call is final
//   LFN_UNC      the path is a UNC path
//   LFN_UTF8     the path charset is a Unicode charset: 8-bit paths are UTF-8
// Without LFN_ENABLED, a path longer than 260 bytes (520 bytes of UTF-16)
// fails with ERROR_BUFFER_OVERFLOW (111) before any system call.
#pragma once

#include <string>
#include <string_view>

#include "lib/sys/filesys.h"
#include "platform/fileinfo.h"

class StrBuf;
class StrPtr;

// The flags for a path of a file object whose flags are now flags and whose
// path charset is charSet, by the tunable filesys.windows.lfn: 0 never uses
// the long form, 10 always, 1 to 9 for paths of 256 bytes or more (counting
// the working directory for a relative path). Flags are assigned or gain bits,
// as a file object keeps what an earlier path of it needed. The body of
// FileSys::ChooseLongPathMode.
int ChooseLongPathMode(int flags, const StrPtr &path, int charSet);

// The UTF-16 form of a path under the flags: with LFN_ENABLED a "\\?\" path
// ("\\?\UNC\..." for a UNC path, a relative path made absolute on the working
// directory) with '\' separators; converted from UTF-8 with LFN_UTF8, else
// from the ANSI code page. False when the text does not convert.
bool WidePath(const StrPtr &path, int flags, std::u16string &out);

// A path's bytes to UTF-16: from UTF-8 when utf8 is set, else from the ANSI
// code page (failing, with the last error set, when that page has no
// conversion). Nearly every path is plain ASCII, which UTF-8 and every code
// page the conversions know map unit for unit: such a path is widened
// directly instead of decoded character by character.
bool PathBytesToWide(std::string_view bytes, bool utf8, std::u16string &out);

// -1 nothing there (or the path cannot be used), 0 not a link, 1 a symbolic
// link or junction. isDirectory (when given) is set for a link to a directory,
// and by the narrow form for any directory.
int IsLinkNarrow(const StrPtr &path, bool *isDirectory, bool unicode, int flags);
int IsLinkWide(const StrPtr &path, bool *isDirectory, int flags);

// The target of a link with '/' separators, in UTF-8 when unicode or LFN_UTF8
// is set, else in the ANSI code page. The length of the target, or -1.
int ReadLink(const StrPtr &path, StrBuf &out, bool unicode, int flags);

// Makes a symbolic link at path to target; 0, or -1 (also when links cannot
// be made here, FileSys::SymlinksWork). The target is converted with the
// path's own charset.
int CreateLink(const StrBuf &target, const StrPtr &path, bool unicode, int flags);

// The C runtime's stat of a path (following links), by the wide or narrow call
// as the flags say. 0, or -1 with the last error or errno set.
int StatPath(const StrPtr &path, plat::Stat64 &out, bool unicode, int flags);
// The same for a long UTF-16 path, from its directory entry; a symbolic link
// is followed. 0, or -1 with errno set.
int StatLongPath(const std::u16string &path, plat::Stat64 &out);
// For flags without LFN_ENABLED: StatPath of a path that is not a link, and
// whether it is one, in one look by the same wide or narrow call as
// IsLinkNarrow: 0 with out filled, 1 a symbolic link or junction (out
// untouched), -1 nothing there or the path cannot be used (the last error
// set).
int StatUnlessLink(const StrPtr &path, plat::Stat64 &out, bool unicode, int flags);

// The system's major version is 10 or more; asked once per process.
bool IsWindows10OrLater();
