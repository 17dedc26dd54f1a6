// The virtual file service's path and text conversions: paths are kept as
// UTF-16 wide strings, handed to the client library as UTF-8, and passed to the
// file and cloud-files calls in long-path form. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

// UTF-8 to wide. Bytes that are not valid UTF-8 are read in the ANSI code page
// instead; empty when neither conversion succeeds.
std::u16string Utf8ToWide(const std::string &text);
// Wide to UTF-8; empty when the text cannot be converted (an unpaired
// surrogate).
std::string WideToUtf8(const std::u16string &text);

// A drive path ("X:\..." or "X:/...") or a rooted path (one separator in
// front: "/home/u/ws", an absolute path of this system) in long-path form:
// "\\?\" in front, '/' turned into '\', empty and "." segments dropped, ".."
// removing the segment before it (never the drive or the root), one trailing
// '\' kept (and always after a bare drive or root). Any other path (relative,
// UNC, already long) comes back unchanged.
std::u16string NormalizeLongPath(const std::u16string &path);
// The form of a devEdoz request path given to placeholder creation: '/' turned
// into '\', "\\?\" put in front when missing, and every '.' that ends a
// path component removed (a "." or ".." component becomes an empty one; a '.'
// at the very end stays), since such names cannot exist on the Windows file
// system. *dotRemoved tells whether any was removed.
std::u16string NormalizeRequestPath(const std::u16string &path, bool *dotRemoved = nullptr);
// The path without a leading "\\?\".
std::u16string StripLongPathPrefix(const std::u16string &path);

// Whether a request path names something strictly inside the client root: the
// path holds no "." or ".." segment (these are refused, never resolved), and
// its long-path form continues the root's long-path form after a separator,
// compared without regard to case. The root itself is not inside.
bool PathStrictlyInsideRoot(const std::u16string &root, const std::u16string &path);

// Whether what a request names is reached from the client root without
// following a symbolic link (plat::LookBeneath): a link on the way could lead
// anywhere, inside the workspace or out of it. With lastMayBeLink the named
// entry itself may be a link (a delete removes the link, never its target).
// False with the reason in reason (a sentence about the path and root);
// walk, when given, tells how far the path exists.
bool PathReachedWithoutLinks(const std::u16string &root, const std::u16string &path, bool lastMayBeLink,
                             std::string &reason, plat::BeneathWalk *walk = nullptr);

// The check every request path passes before any work: the path lies
// strictly inside the workspace root (PathStrictlyInsideRoot, so no "." or
// ".." segment) and is reached from it without following a link
// (PathReachedWithoutLinks, lastMayBeLink as there). False with the reason
// (a sentence about the path and root); walk as there.
bool PathContainedInWorkspace(const std::u16string &root, const std::u16string &path, bool lastMayBeLink,
                              std::string &reason, plat::BeneathWalk *walk = nullptr);

// A folder the program keeps its own files in, as a POSIX path; below a
// shared one (the temporary folder, the runtime folder) other things lie too.
struct OwnFolder {
    std::string path;
    bool shared = false;
};
// The program's folders as the environment names them now: the temporary
// folder and the folders the single-instance guard's key files may lie in,
// the pipe folder, the keeper's folder, the registry, the sync-root store,
// the package store, the log folder and the program's folder in each of the
// user's settings, data, state and cache folders. None is made.
std::vector<OwnFolder> OwnFolders();

// Whether a workspace root a request names may become a workspace: a drive
// path or a rooted path (with or without "\\?\" in front) without "." or
// ".." segments, holding no U+FFFD (what every byte that is not UTF-8 turns
// into, so the name meant cannot be known), that neither is nor holds one of
// the program's own folders (OwnFolders) and lies in none that is not
// shared; links in the existing part of each are resolved first. False with
// the reason (a sentence about the root).
bool WorkspaceRootAcceptable(const std::u16string &root, std::string &reason);

// FILE_BASIC_INFO: the four times (FILETIME values) and the attributes.
struct FileBasicInfo {
    int64_t creationTime = 0;
    int64_t lastAccessTime = 0;
    int64_t lastWriteTime = 0;
    int64_t changeTime = 0;
    uint32_t fileAttributes = 0;
};

// Reads the basic information of a file (opened for attributes, no flags, so
// a folder cannot be read); false leaves out untouched.
bool GetFileBasicInfoByPath(const std::u16string &path, FileBasicInfo &out);
