// Symbolic links.
//
// A link target is Windows-form text. An absolute target (a drive, a leading
// separator, a "\\?\" prefix) is mapped to the POSIX path it names when the
// link is made, and read back in the form of the link's own path (its drive,
// '\' separators). A relative target keeps its text with '/' as the separator
// on disk and comes back with '\'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

class WinPath;

inline constexpr uint32_t SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1;
inline constexpr uint32_t SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;

// Makes link point at target. The directory flag is accepted (Linux links
// have no kind); other flag bits, an empty target or one with a NUL give
// ERROR_INVALID_PARAMETER (87); an existing link path ERROR_ALREADY_EXISTS.
bool CreateSymbolicLink(const WinPath &link, std::u16string_view target, uint32_t flags);

// The target of a link (its print name) and its reparse tag; a path that is
// not a link fails with ERROR_NOT_A_REPARSE_POINT (4390), a target that is not
// valid UTF-8 with ERROR_NO_UNICODE_TRANSLATION (1113).
bool ReadSymbolicLink(const WinPath &link, std::u16string &target, uint32_t &tag);

// Removes a link (never its target) or a file; an empty directory is removed
// as a directory.
bool RemoveLink(const WinPath &path);

}  // namespace plat
