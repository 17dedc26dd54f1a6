// FileIO: stat, times, permissions, attributes, truncate, unlink and rename on
// the path of a file object.

#include "lib/sys/fileio.h"

#include <chrono>
#include <string>
#include <thread>

#include "lib/i18n/charsetapi.h"
#include "lib/support/datetime.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/nativefile.h"
#include "lib/sys/pathsys.h"
#include "lib/sys/winpath.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace {

constexpr uint32_t kShareReadWrite = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;

// Opens the path for its attributes by the wide/narrow rule: wide when the
// path charset is Unicode or a long-path flag is set (final with flag 1), else
// or then the narrow call, with backup semantics for a link.
plat::FileHandle OpenForAttributes(const StrPtr &path, bool unicode, int flags)
{
    if (unicode || flags) {
        plat::WinPath wide;
        if (WideWinPath(path, flags, wide)) {
            plat::FileHandle h = plat::CreateFile(wide, plat::FILE_WRITE_ATTRIBUTES, kShareReadWrite,
                                                  plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL);
            if (h)
                return h;
        }
        if (flags & LFN_ENABLED)
            return nullptr;
    }
    plat::WinPath narrow;
    if (!NarrowWinPath(path, narrow))
        return nullptr;
    uint32_t attributes = plat::FILE_ATTRIBUTE_NORMAL;
    if (IsLinkNarrow(path, nullptr, false, 0) == 1)
        attributes |= plat::FILE_FLAG_BACKUP_SEMANTICS;
    return plat::CreateFile(narrow, plat::FILE_WRITE_ATTRIBUTES, kShareReadWrite, plat::OPEN_EXISTING,
                            attributes);
}

// The path of a call that has a wide form (conversion by the long-path
// flags) and a narrow one; false when neither can be made.
bool PathForCall(const StrPtr &path, bool unicode, int flags, plat::WinPath &out)
{
    if (unicode || flags) {
        if (WideWinPath(path, flags, out))
            return true;
        if (flags & LFN_ENABLED)
            return false;
    }
    return NarrowWinPath(path, out);
}

// Whether the target of the link at path is there. The system follows a
// link by the target's exact name: a name that differs only in letter case
// is not the target, and no folder on the target's way is searched for one
// (it could lie anywhere, outside the tree the caller walks). The link's own
// folder is found as the caller named it.
bool LinkTargetExists(const StrPtr &path, int charSet, const StrBuf &target, bool unicode, int flags)
{
    plat::WinPath exact;
    if (IsRelativePath(target)) {
        PathNT parent;
        parent.SetCharSet(charSet);
        parent.Set(path);
        parent.ToParent();
        plat::WinPath folder;
        plat::PosixPath mapped;
        if (!PathForCall(parent, unicode, flags, folder) || !plat::MapPath(folder, mapped) ||
            !plat::ToWinPath(plat::PosixPath(mapped.Text() + "/" + std::string(target.Text(), target.Length())),
                             folder, exact))
            return true;  // the stat decides
    } else if (!PathForCall(target, unicode, flags, exact)) {
        return true;
    }
    plat::FileHandle h = plat::CreateFile(exact, 0, kShareReadWrite, plat::OPEN_EXISTING,
                                          plat::FILE_FLAG_BACKUP_SEMANTICS | plat::FILE_FLAG_POSIX_SEMANTICS);
    if (!h)
        return false;
    plat::CloseHandle(h);
    return true;
}

void Pause(int milliseconds)
{
    // The thread's last error is what the caller reports after the retries.
    uint32_t saved = plat::GetLastError();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    plat::SetLastError(saved);
}

// One path contains the other as a substring.
bool Contains(const StrPtr &a, const StrPtr &b)
{
    const std::string_view x(a.Text(), a.Length());
    const std::string_view y(b.Text(), b.Length());
    return x.find(y) != std::string_view::npos || y.find(x) != std::string_view::npos;
}

} // namespace

// --- Construction ----------------------------------------------------------------

FileIO::FileIO() = default;

int FileIO::CreationMask()
{
    return static_cast<int>(plat::FileCreationMask());
}

bool FileIO::UnicodePath() const
{
    return CharSetApi::IsUnicode(pathCharSet);
}

// --- Stat ------------------------------------------------------------------------

namespace {

// Stat's bits of what the C runtime's stat says.
int StatBits(const plat::Stat64 &st)
{
    int bits = FSF_EXISTS;
    if (st.mode & 0200)
        bits |= FSF_WRITEABLE;
    if (st.mode & 0100)
        bits |= FSF_EXECUTABLE;
    if ((st.mode & 0xF000) == plat::CRT_S_IFDIR)
        bits |= FSF_DIRECTORY;
    if ((st.mode & 0xF000) != plat::CRT_S_IFREG)
        bits |= FSF_SPECIAL;
    if (st.size == 0)
        bits |= FSF_EMPTY;
    return bits;
}

} // namespace

int FileIO::Stat()
{
    const bool unicode = UnicodePath();
    plat::Stat64 st;
    int linkAnswer = 0;
    bool stated = false;
    // Nothing at the path (or its folder): the last call's answer.
    const auto nothingThere = [] {
        const uint32_t code = plat::GetLastError();
        return code == plat::ERROR_FILE_NOT_FOUND || code == plat::ERROR_PATH_NOT_FOUND;
    };
    if (SymlinksWork() && !(longPathFlags & LFN_ENABLED)) {
        // Whether it is a link and, when it is not, its stat: one look.
        // Anything but an answer or nothing there is asked again the long way.
        linkAnswer = StatUnlessLink(path, st, unicode, longPathFlags);
        stated = linkAnswer == 0;
        if (linkAnswer < 0 && !nothingThere())
            linkAnswer = IsLinkNarrow(path, nullptr, unicode, longPathFlags);
    } else if (SymlinksWork()) {
        linkAnswer = IsLinkNarrow(path, nullptr, unicode, longPathFlags);
    }
    // Nothing at the path: the stat below would only say so again.
    if (linkAnswer < 0 && nothingThere())
        return 0;

    int bits = 0;
    bool link = false;
    PathNT linkTarget;
    linkTarget.SetCharSet(pathCharSet);
    const StrPtr *subject = &path;
    if (linkAnswer == 1) {
        StrBuf target;
        if (ReadLink(path, target, unicode, longPathFlags) < 0)
            return 0;
        if (IsRelativePath(target)) {
            PathNT parent;
            parent.SetCharSet(pathCharSet);
            parent.Set(path);
            parent.ToParent();
            linkTarget.Set(parent);
            linkTarget.Append("/");
            linkTarget.Append(&target);
        } else {
            linkTarget.Set(target);
        }
        bits = FSF_SYMLINK;
        link = true;
        subject = &linkTarget;
        if (!LinkTargetExists(path, pathCharSet, target, unicode, longPathFlags))
            return bits;
    }

    if (!stated && StatPath(*subject, st, unicode, longPathFlags) != 0)
        return bits;
    bits |= StatBits(st);
    // A link to the file the process's own output goes to (/dev/stdout when
    // the output was redirected to a file) is no file of its own to replace:
    // it is written into, as a device is.
    if (link && !(bits & FSF_SPECIAL)) {
        plat::WinPath callPath;
        if (PathForCall(path, unicode, longPathFlags, callPath) && plat::IsStandardOutputFile(callPath))
            bits |= FSF_SPECIAL;
    }
    if (statCache && !link) {
        statCacheModTime = st.mtime;
        statCacheSize = st.size;
        statCacheValid = true;
    }
    return bits;
}

int FileIO::StatOwnerId()
{
    plat::Stat64 st;
    if (StatPath(path, st, UnicodePath(), longPathFlags) != 0)
        return 0;
    return st.uid;
}

void FileIO::QuerySize(int64_t &size)
{
}

// --- Times -----------------------------------------------------------------------

bool FileIO::QueryFileTime(bool lastWrite, uint64_t &out)
{
    plat::FileHandle h = OpenForAttributes(path, UnicodePath(), longPathFlags);
    if (!h)
        return false;
    uint64_t access = 0, write = 0;
    bool ok = plat::GetFileTime(h, nullptr, &access, &write);
    plat::CloseHandle(h);
    if (!ok)
        return false;
    out = lastWrite ? write : access;
    return true;
}

namespace {

// A FILETIME as seconds and milliseconds since 1970 (whole seconds rounded
// down, so times before 1970 keep their calendar second).
void SplitFileTime(uint64_t fileTime, int64_t &seconds, int &milliseconds)
{
    int64_t units = static_cast<int64_t>(fileTime) - static_cast<int64_t>(plat::FILETIME_UNIX_EPOCH);
    seconds = units / kFileTimeUnitsPerSecond;
    int64_t rest = units % kFileTimeUnitsPerSecond;
    if (rest < 0) {
        rest += kFileTimeUnitsPerSecond;
        --seconds;
    }
    milliseconds = static_cast<int>(rest / 10000);
}

} // namespace

int64_t FileIO::StatModeTime()
{
    if (statCache && statCacheValid)
        return statCacheModTime;
    uint64_t ft = 0;
    if (!QueryFileTime(true, ft))
        return -1;
    int64_t seconds;
    int ms;
    SplitFileTime(ft, seconds, ms);
    return DateTime::LocalToUtc(seconds);
}

int64_t FileIO::StatAccessTime()
{
    uint64_t ft = 0;
    if (!QueryFileTime(false, ft))
        return -1;
    int64_t seconds;
    int ms;
    SplitFileTime(ft, seconds, ms);
    return DateTime::LocalToUtc(seconds);
}

DateTime FileIO::StatModeTimeHP()
{
    uint64_t ft = 0;
    if (!QueryFileTime(true, ft))
        return DateTime(-1, 0);
    int64_t seconds;
    int ms;
    SplitFileTime(ft, seconds, ms);
    return DateTime(DateTime::LocalToUtc(seconds), ms * 1000000);
}

void FileIO::SetModTimeMs(int64_t seconds, int milliseconds, Error *e)
{
    const int64_t local = DateTime::UtcToLocal(seconds);
    plat::FileHandle h = OpenForAttributes(path, UnicodePath(), longPathFlags);
    bool ok = false;
    if (h && local != -1) {
        const uint64_t ft = plat::FileTimeFromUnix(local, int64_t(milliseconds) * 1000000);
        ok = plat::SetFileTime(h, nullptr, nullptr, &ft);
    } else if (h) {
        plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    }
    if (h) {
        uint32_t code = plat::GetLastError();
        plat::CloseHandle(h);
        plat::SetLastError(code);
    }
    if (!ok && e)
        e->SysError("utime", path);
}

void FileIO::SetModTimeThrough(NativeHandleRecord *record, int64_t seconds, Error *e)
{
    const int64_t local = DateTime::UtcToLocal(seconds);
    bool ok = false;
    if (local != -1) {
        const uint64_t ft = plat::FileTimeFromUnix(local, 0);
        ok = plat::SetFileTime(record->handle, nullptr, nullptr, &ft);
    } else {
        plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    }
    if (!ok && e)
        e->SysError("utime", path);
}

void FileIO::SetModTime(int64_t seconds, Error *e)
{
    SetModTimeMs(seconds, 0, e);
}

void FileIO::SetModTimeHP(const DateTime &modTime, Error *e)
{
    SetModTimeMs(modTime.GetSeconds(), modTime.GetNanos() / 1000000, e);
}

void FileIO::ChmodTime(Error *e)
{
    if (modTime)
        SetModTime(modTime, e);
}

// --- Permissions and attributes -------------------------------------------------

bool FileIO::ApplyWritable(int mode)
{
    plat::WinPath wide;
    if (!WideWinPath(path, longPathFlags, wide))
        return false;
    uint32_t attributes = plat::GetFileAttributes(wide);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES)
        return false;
    // Already writable: setting the same attributes again would change
    // nothing.
    if ((mode & 0200) && !(attributes & plat::FILE_ATTRIBUTE_READONLY))
        return true;
    if (mode & 0200)
        attributes &= ~plat::FILE_ATTRIBUTE_READONLY;
    else
        attributes |= plat::FILE_ATTRIBUTE_READONLY;
    return plat::SetFileAttributes(wide, attributes);
}

void FileIO::Chmod(int newPerms, Error *e)
{
    if ((type & 0x0F) == FST_SYMLINK)
        return;
    const int mode = PermsMode(newPerms, type) & ~CreationMask();
    if (!(mode & 0200))
        createdWritable = false;
    createdReadOnly = false;
    if (!ApplyWritable(mode) && e)
        e->SysError("chmod", path);
}

bool FileIO::PermsAlreadyApplied(int wanted) const
{
    if ((!createdWritable && !createdReadOnly) || (type & 0x0F) == FST_SYMLINK)
        return false;
    const bool writable = (PermsMode(wanted, type) & ~CreationMask()) & 0200;
    return writable ? createdWritable : createdReadOnly;
}

void FileIO::SetFileAttribute(int attributes, Error *e)
{
    // The file may now carry an attribute of its own.
    createdWritable = false;
    createdReadOnly = false;
    const uint32_t wanted = (attributes & 1) ? plat::FILE_ATTRIBUTE_HIDDEN : plat::FILE_ATTRIBUTE_NORMAL;
    plat::WinPath target;
    bool ok = PathForCall(path, UnicodePath(), longPathFlags, target) &&
              plat::SetFileAttributes(target, wanted);
    if (!ok && e)
        e->SysError("SetFileAttribute", path);
}

// --- Truncate --------------------------------------------------------------------

void FileIO::Truncate(Error *e)
{
    if (!Stat())
        return;
    plat::FileHandle h =
        NativeOpenRetry(path, NOF_WRONLY | NOF_TRUNC, 0200, UnicodePath(), longPathFlags);
    if (!h) {
        if (e)
            e->SysError("truncate", path);
        return;
    }
    plat::CloseHandle(h);
}

void FileIO::Truncate1(int64_t size, Error *e)
{
    if (!Stat())
        return;
    plat::WinPath target;
    plat::FileHandle h = nullptr;
    if (PathForCall(path, UnicodePath(), longPathFlags, target))
        h = plat::CreateFile(target, plat::GENERIC_WRITE, plat::FILE_SHARE_WRITE, plat::OPEN_EXISTING,
                             plat::FILE_ATTRIBUTE_NORMAL);
    bool ok = h && plat::SetFilePointerEx(h, size, nullptr, plat::FILE_BEGIN) && plat::SetEndOfFile(h);
    if (h) {
        uint32_t code = plat::GetLastError();
        plat::CloseHandle(h);
        plat::SetLastError(code);
    }
    if (!ok && e)
        e->SysError("truncate", path);
}

// --- Unlink ----------------------------------------------------------------------

bool FileIO::RemovePath()
{
    const bool unicode = UnicodePath();
    if (unicode || longPathFlags) {
        plat::WinPath wide;
        bool isDirectory = false;
        if (WideWinPath(path, longPathFlags, wide)) {
            int link = IsLinkWide(path, &isDirectory, longPathFlags);
            if (link >= 0) {
                bool removed = (link == 1 && isDirectory) ? plat::RemoveDirectory(wide)
                                                          : plat::DeleteFile(wide);
                if (removed)
                    return true;
            }
        }
        if (longPathFlags & LFN_ENABLED)
            return false;
    }
    plat::WinPath narrow;
    if (!NarrowWinPath(path, narrow))
        return false;
    bool isDirectory = false;
    if (IsLinkNarrow(path, &isDirectory, false, 0) == 1 && isDirectory &&
        plat::RemoveDirectory(narrow))
        return true;
    return plat::DeleteFile(narrow);
}

void FileIO::UnlinkOnce(Error *e)
{
    if (path.Length() == 0)
        return;
    ApplyWritable(0600 & ~CreationMask());
    if (RemovePath())
        return;
    if (e && !e->Test())
        e->SysError("unlink", path);
}

void FileIO::Unlink(Error *e)
{
    if (path.Length() == 0)
        return;
    ApplyWritable(0600 & ~CreationMask());
    if (RemovePath())
        return;
    if (plat::GetLastError() == plat::ERROR_ACCESS_DENIED) {
        const int attempts = Tunables::Get(TUNE_SYS_RENAME_MAX);
        const int wait = Tunables::Get(TUNE_SYS_RENAME_WAIT);
        for (int i = 0; i < attempts; ++i) {
            Pause(wait);
            if (RemovePath())
                return;
        }
    }
    if (e && !e->Test())
        e->SysError("unlink", path);
}

// --- Rename ----------------------------------------------------------------------

int FileIO::RenameRaw(const StrPtr &from, const StrPtr &to, FileSys *target)
{
    // Replace, never remove first: a rename that fails leaves the target.
    const uint32_t moveFlags = plat::MOVEFILE_REPLACE_EXISTING | plat::MOVEFILE_COPY_ALLOWED;
    const int flags = target->GetPathFlags() | longPathFlags;
    if (UnicodePath() || flags) {
        plat::WinPath a, b;
        if (WideWinPath(from, flags, a) && WideWinPath(to, flags, b) &&
            plat::MoveFileEx(a, b, moveFlags))
            return 0;
        if (flags & LFN_ENABLED)
            return -1;
    }
    plat::WinPath a, b;
    if (!NarrowWinPath(from, a) || !NarrowWinPath(to, b))
        return -1;
    return plat::MoveFileEx(a, b, moveFlags) ? 0 : -1;
}

void FileIO::Rename(FileSys *target, Error *e)
{
    Error local;
    if (!e)
        e = &local;
    // A file this object created is still writable as it was made. One it
    // created read-only moves as it is (a move does not look at the mode of
    // what it moves), and is made writable only when the plain move fails.
    const bool movesReadOnly = createdReadOnly && (type & 0x0F) != FST_SYMLINK;
    if (!movesReadOnly && !PermsAlreadyApplied(FPM_RW))
        Chmod(FPM_RW, e);
    if (e->Test())
        return;

    const StrPtr &to = *target->Path();
    const bool samePath = path.Length() == to.Length() && path.SCompare(to) == 0;
    // The usual case first, without a look at the target: nothing there, or
    // a writable file the move replaces. A read-only target or a folder
    // makes the move fail and leaves both as they were; the steps below then
    // deal with it.
    if (!samePath && RenameRaw(path, to, target) == 0) {
        ApplyPermsAfterRename(target, e);
        ClearDeleteOnClose();
        return;
    }
    if (movesReadOnly) {
        Chmod(FPM_RW, e);
        if (e->Test())
            return;
    }
    const int targetBits = target->Stat();
    const bool targetWritable = targetBits & FSF_WRITEABLE;

    // The target is replaced in one step rather than removed first; a
    // read-only target is made writable so that it may be replaced, and gets
    // its state back if the rename fails.
    if (!samePath && (targetBits & FSF_EXISTS) && !targetWritable &&
        !(targetBits & FSF_DIRECTORY))
        target->Chmod(FPM_RW, nullptr);

    auto restoreTarget = [&] {
        target->perms = targetWritable ? FPM_RW : FPM_RO;
        target->Chmod(target->perms, e);
    };

    StrBuf work(path);
    bool done = RenameRaw(path, to, target) == 0;
    if (!done && Contains(path, to)) {
        RenameViaTempName(work, target, e);
        if (!e->Test())
            RenameViaTempDir(work, target, e);
        if (e->Test())
            return;
        done = RenameRaw(work, to, target) == 0;
    }
    if (!done) {
        const int attempts = Tunables::Get(TUNE_SYS_RENAME_MAX);
        const int wait = Tunables::Get(TUNE_SYS_RENAME_WAIT);
        for (int i = 0; i < attempts && !done; ++i) {
            Pause(wait);
            done = RenameRaw(work, to, target) == 0;
        }
    }
    if (!done) {
        StrBuf what;
        what << "failed to rename " << to << " after " << Tunables::Get(TUNE_SYS_RENAME_MAX)
             << " attempts";
        e->SysError("rename", what);
        if (targetBits & FSF_EXISTS)
            restoreTarget();
        return;
    }

    ApplyPermsAfterRename(target, e);
    ClearDeleteOnClose();
}

void FileIO::ApplyPermsAfterRename(FileSys *target, Error *e)
{
    target->perms = perms;
    const bool fresh = createdWritable;
    // Made read-only as perms ask and moved as it was: nothing to apply.
    const bool alreadyApplied = PermsAlreadyApplied(perms) && (target->GetType() & 0x0F) != FST_SYMLINK;
    createdWritable = false;  // the path of this object names nothing now
    createdReadOnly = false;
    if (alreadyApplied && !fresh)
        return;
    if (!fresh || (target->GetType() & 0x0F) == FST_SYMLINK) {
        target->Chmod(perms, e);
        return;
    }
    // The moved file is the one this object made and left as it was: a
    // writable plain file with no attributes of its own, so that only a
    // read-only mode needs a call, and its present attributes need no look.
    const int mode = PermsMode(perms, target->GetType()) & ~CreationMask();
    if (mode & 0200)
        return;
    plat::WinPath wide;
    if (!WideWinPath(*target->Path(), target->GetPathFlags(), wide) ||
        !plat::SetFileAttributes(wide, plat::FILE_ATTRIBUTE_ARCHIVE | plat::FILE_ATTRIBUTE_READONLY)) {
        if (e)
            e->SysError("chmod", *target->Path());
    }
}
