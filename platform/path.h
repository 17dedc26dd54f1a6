// Windows-form paths and their mapping onto the Linux file system.
//
// System code passes Windows-form paths; at the call boundary they become POSIX
// paths (MapPath), and paths coming back from the system become Windows-form
// paths again (ToWinPath). The two kinds are distinct types so that one cannot
// be passed where the other is expected.
//
// MapPath, in order:
//   - "\\?\" is stripped (and marks the path literal, see below); "\\.\" is
//     stripped too. "\" and "/" are both separators; runs of them collapse and a
//     trailing one is dropped.
//   - UNC paths ("\\server\share", "\\?\UNC\server\share", and any path that
//     starts with two separators) fail with ERROR_BAD_NETPATH (53).
//   - "X:\a" maps through the drive table: X's root directory (DriveRoot) joined
//     with the rest. An unmapped drive fails with ERROR_PATH_NOT_FOUND (3).
//     "X:a" (no separator after the colon) is relative to the current directory
//     when that lies inside X's root, else to X's root.
//   - A path that starts with one separator and has no drive ("\home\u\ws") is the
//     POSIX absolute path "/home/u/ws".
//   - A relative path ("a\b") is joined to the process's current directory
//     (getcwd), the way Win32 joins it to the current directory of the current
//     drive.
//   - "." and ".." components are folded textually before the file system sees
//     the path, so ".." never follows a symbolic link upwards, and ".." at the
//     root (the drive's root directory for drive paths, "/" otherwise) stays
//     there: a drive path never leaves its drive's directory. In a "\\?\" path
//     they are refused with ERROR_INVALID_NAME (123).
//   - Names are matched exactly; when a component does not exist, an existing
//     sibling whose name equals it case-insensitively (plat::EqualNoCase) is used
//     instead, as on a case-insensitive file system. When several siblings match
//     (names that differ only in case, which Windows cannot hold), the one first
//     in byte order wins. MAP_EXACT_CASE turns the lookup off. The names of
//     recently searched directories are kept and kept current (inotify), so a
//     new name costs no read of its whole folder, and an entry created by any
//     process before the call is always seen.
//   - Text that cannot be a Linux name fails with ERROR_INVALID_NAME (123): an
//     embedded NUL, an unpaired surrogate, invalid UTF-8. An empty path fails
//     with ERROR_PATH_NOT_FOUND (3).
#pragma once

#include <string>
#include <string_view>

namespace plat {

// A path in Windows form, UTF-16.
class WinPath {
public:
    WinPath() = default;
    explicit WinPath(std::u16string text) : text_(std::move(text)) {}
    explicit WinPath(std::u16string_view text) : text_(text) {}
    explicit WinPath(const char16_t *text) : text_(text) {}

    // A Windows-form path given in UTF-8; false (ERROR_INVALID_NAME) when the
    // bytes are not valid UTF-8.
    static bool FromUtf8(std::string_view utf8, WinPath &out);

    const std::u16string &Text() const { return text_; }
    bool IsEmpty() const { return text_.empty(); }
    // The UTF-8 form; false (ERROR_NO_UNICODE_TRANSLATION) for an unpaired
    // surrogate.
    bool ToUtf8(std::string &out) const;

    bool operator==(const WinPath &other) const = default;

private:
    std::u16string text_;
};

// A path the Linux file system takes: bytes (UTF-8), "/" separators.
class PosixPath {
public:
    PosixPath() = default;
    explicit PosixPath(std::string text) : text_(std::move(text)) {}
    explicit PosixPath(std::string_view text) : text_(text) {}
    explicit PosixPath(const char *text) : text_(text) {}

    const std::string &Text() const { return text_; }
    const char *c_str() const { return text_.c_str(); }
    bool IsEmpty() const { return text_.empty(); }

    bool operator==(const PosixPath &other) const = default;

private:
    std::string text_;
};

// MapPath flags.
inline constexpr unsigned MAP_EXACT_CASE = 1;  // no case-insensitive fallback

// Windows form -> POSIX. False with the last error set (see above).
bool MapPath(const WinPath &path, PosixPath &out, unsigned flags = 0);

// The form a caller writes its paths in, so that paths coming back from the
// system take the same form.
struct PathStyle {
    char16_t drive = 0;       // 'A'-'Z', or 0 for rooted paths without a drive
    bool longPrefix = false;  // "\\?\" in front
};

// The style of a path: its drive letter (upper case) and prefix. Relative, UNC
// and device paths give the default style.
PathStyle StyleOf(const WinPath &path);
// Drive C, no prefix.
inline constexpr PathStyle DefaultStyle() { return PathStyle{u'C', false}; }

// POSIX -> Windows form, "\" separators. An absolute path takes the style's
// drive when it lies inside that drive's root, else the mapped drive with the
// longest root that holds it, else the rooted form without a drive ("\tmp\x");
// the style's prefix is kept. A relative path (a link target, say) only has its
// separators turned. False with ERROR_NO_UNICODE_TRANSLATION (1113) for a name
// that is not valid UTF-8, ERROR_INVALID_PARAMETER (87) for an empty path.
bool ToWinPath(const PosixPath &path, const PathStyle &style, WinPath &out);
inline bool ToWinPath(const PosixPath &path, const WinPath &like, WinPath &out)
{ return ToWinPath(path, StyleOf(like), out); }

// The drive table: the root directory of a drive letter (either case). C: is "/"
// unless VESSIX_DRIVE_C says otherwise; any letter X is mapped by an absolute
// VESSIX_DRIVE_X=/dir (trailing separators dropped). A letter with no mapping, or
// with a value that is empty or not absolute, is unmapped: false with
// ERROR_PATH_NOT_FOUND (3).
bool DriveRoot(char16_t letter, PosixPath &out);

// The process's current directory in the default style ("C:\home\u").
bool GetCurrentDirectory(WinPath &out);
// Changes it; a path that is not a directory fails with ERROR_DIRECTORY (267).
bool SetCurrentDirectory(const WinPath &path);

// --- Test hooks ----------------------------------------------------------------

// Forgets the kept directory names of the case-insensitive lookup.
void ResetPathNameCache();
// Directory reads the case-insensitive lookup has made so far (process-wide).
unsigned long PathNameCacheReads();

}  // namespace plat
