// File attributes, find data and the C runtime's stat.

#include "platform/fileinfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/linux/fileobject.h"
#include "platform/linux/mappedpath.h"
#include "platform/path.h"
#include "platform/text.h"

namespace plat {

namespace {

bool StatX(const PosixPath &path, bool follow, struct statx &out)
{
    int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &out) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

uint64_t StatxFileTime(const struct statx_timestamp &t)
{
    return FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

uint64_t CreationTimeOf(const struct statx &st)
{
    return (st.stx_mask & STATX_BTIME) ? StatxFileTime(st.stx_btime) : StatxFileTime(st.stx_mtime);
}

// The attributes of a file of the given mode and size (its stat already
// made); tag receives the cloud tag of a placeholder.
uint32_t AttributesOfMode(const PosixPath &path, mode_t mode, uint64_t size, uint32_t *tag = nullptr)
{
    if (S_ISLNK(mode)) {
        struct stat target;
        bool dir = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT |
               (dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    }
    uint32_t attributes = S_ISDIR(mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    // HIDDEN and SYSTEM, kept by SetFileAttributes; the cloud state of a
    // placeholder. Only the attributes the file carries are read.
    const unsigned present = ListOwnXattrs(path.c_str());
    if (present & XATTRS_STORED)
        attributes |= GetStoredAttributes(path);
    if (present & XATTRS_CLOUD)
        attributes |= CloudAttributesOfStated(path.c_str(), mode, size, tag);
    return attributes;
}

uint32_t AttributesOf(const PosixPath &path, const struct statx &st, uint32_t *tag = nullptr)
{
    return AttributesOfMode(path, st.stx_mode, st.stx_size, tag);
}

// The mapping's own lstat answer for a path it found missing: the caller
// fails as the stat would have, without asking again.
bool MappedMissing(const MappedPathState &mapped)
{
    if (!mapped.known || mapped.error == 0)
        return false;
    errno = mapped.error;
    return true;
}

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Whether the current directory can lie on another drive than C:. It lies
// on C: whenever C:'s root ("/" unless mapped elsewhere) holds it, and a
// directory outside every mapped root counts as C: too; so only a C: mapped
// below "/" together with another mapped drive can put it elsewhere.
bool CurrentDriveMayNotBeC()
{
    static const char prefix[] = "VESSIX_DRIVE_";
    constexpr size_t n = sizeof prefix - 1;
    bool cBelowRoot = false, other = false;
    for (char **env = environ; env && *env; ++env) {
        const char *v = *env;
        if (std::strncmp(v, prefix, n) != 0 || v[n] < 'A' || v[n] > 'Z' || v[n + 1] != '=' || v[n + 2] != '/')
            continue;
        if (v[n] != 'C')
            other = true;
        else
            cBelowRoot = v[n + 2 + std::strspn(v + n + 2, "/")] != '\0';
    }
    return cBelowRoot && other;
}

// Drive number (0 for A:) of a path, or of the current directory's drive.
uint32_t DriveNumber(const std::u16string &text)
{
    std::u16string_view t = text;
    if (t.size() >= 4 && (t[0] == u'\\' || t[0] == u'/') && (t[1] == u'\\' || t[1] == u'/') &&
        (t[2] == u'?' || t[2] == u'.'))
        t.remove_prefix(4);
    if (t.size() >= 2 && IsDriveLetter(t[0]) && t[1] == u':')
        return static_cast<uint32_t>((t[0] | 0x20) - u'a');
    if (!CurrentDriveMayNotBeC())
        return 2;
    WinPath cwd;
    if (GetCurrentDirectory(cwd) && cwd.Text().size() >= 2 && IsDriveLetter(cwd.Text()[0]) &&
        cwd.Text()[1] == u':')
        return static_cast<uint32_t>((cwd.Text()[0] | 0x20) - u'a');
    return 2;
}

bool HasExecutableExtension(const std::u16string &text)
{
    size_t dot = text.rfind(u'.');
    if (dot == std::u16string::npos || text.find_first_of(u"\\/", dot) != std::u16string::npos)
        return false;
    std::u16string ext = UpperCase(std::u16string_view(text).substr(dot));
    return ext == u".EXE" || ext == u".CMD" || ext == u".BAT" || ext == u".COM";
}

}  // namespace

uint64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds)
{
    int64_t units = seconds * 10000000 + nanoseconds / 100;
    if (units < -static_cast<int64_t>(FILETIME_UNIX_EPOCH))
        return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(FILETIME_UNIX_EPOCH) + units);
}

int64_t UnixSecondsFromFileTime(uint64_t fileTime)
{
    int64_t units = static_cast<int64_t>(fileTime) - static_cast<int64_t>(FILETIME_UNIX_EPOCH);
    int64_t seconds = units / 10000000;
    if (units % 10000000 < 0)
        --seconds;
    return seconds;
}

uint32_t AttributesOfPosixPath(const PosixPath &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return INVALID_FILE_ATTRIBUTES;
    return AttributesOfMode(path, st.st_mode, static_cast<uint64_t>(st.st_size));
}

uint32_t GetFileAttributes(const WinPath &path)
{
    PosixPath p;
    MappedPathState mapped;
    if (!MapPathWithState(path, p, 0, mapped))
        return INVALID_FILE_ATTRIBUTES;
    if (MappedMissing(mapped)) {
        SetLastErrorFromErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    // The mode is all the attributes need of a stat; the mapping's lstat
    // gives it when it had one.
    if (mapped.known)
        return AttributesOfMode(p, mapped.st.st_mode, static_cast<uint64_t>(mapped.st.st_size));
    struct statx st;
    if (!StatX(p, false, st))
        return INVALID_FILE_ATTRIBUTES;
    return AttributesOf(p, st);
}

bool FindFileData(const WinPath &path, FindData &out)
{
    PosixPath p;
    MappedPathState mapped;
    struct statx st;
    if (!MapPathWithState(path, p, 0, mapped))
        return false;
    if (MappedMissing(mapped)) {
        SetLastErrorFromErrno();
        return false;
    }
    if (!StatX(p, false, st))
        return false;
    FindData data;
    data.reparseTag = S_ISLNK(st.stx_mode) ? IO_REPARSE_TAG_SYMLINK : 0;
    // A placeholder's tag comes with its attributes (a link has none).
    data.attributes = AttributesOf(p, st, &data.reparseTag);
    data.creationTime = CreationTimeOf(st);
    data.lastAccessTime = StatxFileTime(st.stx_atime);
    data.lastWriteTime = StatxFileTime(st.stx_mtime);
    data.size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    const std::string &text = p.Text();
    size_t slash = text.rfind('/');
    data.name = Utf8ToUtf16Lenient(slash == std::string::npos ? text : text.substr(slash + 1));
    out = std::move(data);
    return true;
}

namespace {

// The stat of a path that names its entry in the entry's own letter case,
// as most do: one call, where the case-insensitive mapping would stat the
// path first and then again. False when that finds nothing.
bool StatXExactCase(const WinPath &path, PosixPath &p, struct statx &st, bool follow)
{
    MappedPathState unused;
    if (!MapPathWithState(path, p, MAP_EXACT_CASE, unused))
        return false;
    return statx(AT_FDCWD, p.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
}

// The C runtime's stat of the entry that st describes, found at path.
Stat64 Stat64Of(const WinPath &path, const struct statx &st)
{
    Stat64 s;
    uint16_t mode;
    if (S_ISDIR(st.stx_mode)) {
        mode = CRT_S_IFDIR | CRT_S_IEXEC;
    } else if (S_ISCHR(st.stx_mode) || S_ISBLK(st.stx_mode)) {
        mode = CRT_S_IFCHR;
    } else if (S_ISFIFO(st.stx_mode) || S_ISSOCK(st.stx_mode)) {
        mode = CRT_S_IFIFO;
    } else {
        mode = CRT_S_IFREG;
        if (HasExecutableExtension(path.Text()))
            mode |= CRT_S_IEXEC;
    }
    mode |= CRT_S_IREAD;
    if (st.stx_mode & S_IWUSR)
        mode |= CRT_S_IWRITE;
    mode |= static_cast<uint16_t>(((mode & 0700) >> 3) | ((mode & 0700) >> 6));
    s.mode = mode;
    s.dev = s.rdev = DriveNumber(path.Text());
    s.nlink = 1;
    s.size = S_ISDIR(st.stx_mode) ? 0 : static_cast<int64_t>(st.stx_size);
    s.atime = st.stx_atime.tv_sec;
    s.mtime = st.stx_mtime.tv_sec;
    s.ctime = UnixSecondsFromFileTime(CreationTimeOf(st));
    return s;
}

// The statx of the entry the path names (of a link's target when follow is
// set); false with errno (ENOENT when nothing is there) and the last error.
bool LookUp(const WinPath &path, bool follow, struct statx &st)
{
    PosixPath p;
    MappedPathState mapped;
    if (StatXExactCase(path, p, st, follow))
        return true;  // found as written
    if (!MapPathWithState(path, p, 0, mapped)) {
        uint32_t code = GetLastError();
        errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT : EINVAL;
        return false;
    }
    if (MappedMissing(mapped)) {
        SetLastErrorFromErrno();
        return false;
    }
    if (!StatX(p, follow, st)) {
        if (errno == ENOTDIR)
            errno = ENOENT;
        return false;
    }
    return true;
}

}  // namespace

int WStat64(const WinPath &path, Stat64 &out)
{
    struct statx st;
    if (!LookUp(path, true, st))
        return -1;
    out = Stat64Of(path, st);
    return 0;
}

int WStat64UnlessLink(const WinPath &path, Stat64 &out)
{
    struct statx st;
    if (!LookUp(path, false, st))
        return -1;
    if (S_ISLNK(st.stx_mode))
        return 1;
    out = Stat64Of(path, st);
    return 0;
}

}  // namespace plat
