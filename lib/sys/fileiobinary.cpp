// FileIOBinary: raw file content through a native handle record, standard
// input and output for the path "-", and the output sink.

#include "lib/sys/fileio.h"

#include <cstdio>

#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/sys/nativefile.h"
#include "lib/sys/winpath.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"

namespace {

struct ModeRow {
    const char *label;  // the operation of an open failure
    int flags;          // open flags
    int stream;         // the standard stream of the path "-"
};

const ModeRow kModes[] = {
    {"open for read", NOF_BINARY, 0},
    {"open for write", NOF_BINARY | NOF_TRUNC | NOF_CREAT | NOF_WRONLY, 1},
    {"open for read/write", NOF_BINARY | NOF_CREAT | NOF_RDWR, 1},
    {"open for untranslated write", NOF_BINARY | NOF_TRUNC | NOF_CREAT | NOF_WRONLY, 1},
};

const ModeRow &RowOf(FileOpenMode mode)
{
    const int i = static_cast<int>(mode);
    return kModes[i >= 0 && i < 4 ? i : 0];
}

bool IsStdPath(const StrPtr &path)
{
    return path.Length() == 1 && path[0] == '-';
}

} // namespace

FileIOBinary::FileIOBinary()
    : handle(nullptr), isStdStream(0), position(0), lastOpenError(0), sinkOpen(false)
{
}

FileIOBinary::~FileIOBinary()
{
    Cleanup();
}

int FileIOBinary::OpenFlags(FileOpenMode openMode) const
{
    int flags = RowOf(openMode).flags;
    // A temporary name chosen without a look is created exclusively too.
    if ((type & FST_M_EXCL) || (ownTempName && (flags & NOF_CREAT)))
        flags |= NOF_EXCL;
    return flags;
}

void FileIOBinary::Open(FileOpenMode openMode, Error *e)
{
    lastOpenError = 0;
    mode = openMode;
    isStdStream = 0;
    intoDevice = false;
    const ModeRow &row = RowOf(openMode);
    int flags = OpenFlags(openMode);
    // A temporary name of this object's own making is created exactly as
    // named: nothing else can stand for it, so no other letter case is
    // looked for first.
    if (ownTempName && (flags & NOF_CREAT) && (flags & NOF_EXCL))
        flags |= NOF_EXACT_NAME;
    // A file given its size up front is written front to back.
    if (openMode == FOM_WRITE && sizeHint > BufferSize())
        flags |= NOF_SEQUENTIAL;
    unnamed = false;
    if (createUnnamed && openMode == FOM_WRITE && (flags & NOF_CREAT) && (flags & NOF_EXCL) && !sink &&
        !IsStdPath(path))
        flags |= NOF_UNNAMED;

    if (sink) {
        SinkOpen(openMode, e);
        sinkOpen = !e->Test();
        return;
    }
    if (handle) {
        // An object opened again lets go of its earlier handle first.
        NativeClose(handle);
        handle = nullptr;
    }
    position = 0;

    if (IsStdPath(path)) {
        if (openMode == FOM_WRITE)
            std::fflush(stdout);
        handle = StdStreamRecord(row.stream, flags);
        if (!handle) {
            e->SysError(row.label, path);
            return;
        }
        isStdStream = 1;
        return;
    }

    createdWritable = false;
    createdReadOnly = false;
    // An exclusive create for writing makes the file read-only from the start
    // when its perms ask for that (the handle still writes), so that neither
    // the close nor a rename has to change it. Not when room is reserved
    // first: a transfer that falls short then cuts the file through its path.
    const bool readOnlyCreate = openMode == FOM_WRITE && (flags & NOF_CREAT) && (flags & NOF_EXCL) &&
                                (type & 0x0F) != FST_SYMLINK && sizeHint <= BufferSize() &&
                                !((PermsMode(perms, type) & ~CreationMask()) & 0200);
    // The executable modifier starts from owner mode 0700.
    const int createMode = ((type & FST_M_EXEC) ? 0700 : 0600) & (readOnlyCreate ? ~0222 : ~0);
    handle = NativeOpenRecord(path, flags, createMode, UnicodePath(), longPathFlags);
    if (!handle && (flags & NOF_UNNAMED) && plat::GetLastError() == plat::ERROR_NOT_SUPPORTED) {
        flags &= ~NOF_UNNAMED;
        handle = NativeOpenRecord(path, flags, createMode, UnicodePath(), longPathFlags);
    }
    if (!handle && (flags & NOF_EXACT_NAME) &&
        (plat::GetLastError() == plat::ERROR_PATH_NOT_FOUND || plat::GetLastError() == plat::ERROR_FILE_NOT_FOUND)) {
        // A folder on the way has other letters on disk than in the path.
        flags &= ~NOF_EXACT_NAME;
        handle = NativeOpenRecord(path, flags, createMode, UnicodePath(), longPathFlags);
    }
    // A successful create that found nothing there made the file, writable
    // (mode 0600 less the creation mask) unless made read-only.
    if (handle && readOnlyCreate)
        createdReadOnly = true;
    else if (handle && openMode != FOM_READ && (flags & NOF_CREAT) &&
             plat::GetLastError() != plat::ERROR_ALREADY_EXISTS)
        createdWritable = ((0600 & ~CreationMask()) & 0200) != 0;
    unnamed = handle && (flags & NOF_UNNAMED);
    if (handle)
        createUnnamed = false;
    if (!handle) {
        lastOpenError = plat::GetLastError();
        e->SysError(row.label, path);
        // The file that made an exclusive create fail is not this object's.
        if ((flags & NOF_CREAT) && (flags & NOF_EXCL))
            ClearDeleteOnClose();
        return;
    }

    intoDevice = openMode != FOM_READ && (plat::GetFileType(handle->handle) != plat::FILE_TYPE_DISK ||
                                          plat::IsStandardOutputFile(handle->handle));

    // A known size is given to the file before the content arrives. A file
    // that one buffer holds gains nothing from it: its content comes in one
    // write, and the three calls would cost more than the write. A device
    // or FIFO takes only the content.
    if (sizeHint > BufferSize() && openMode != FOM_READ && !intoDevice && !e->Test()) {
        const char zero = 0;
        if (!plat::SetFilePointerEx(handle->handle, sizeHint - 1, nullptr, plat::FILE_BEGIN)) {
            e->SysError("Seek", path);
            ForgetFailedCreate();
            return;
        }
        if (NativeWrite(path, handle, &zero, 1) != 1) {
            e->SysError("write", path);
            ForgetFailedCreate();
            return;
        }
        if (!plat::SetFilePointerEx(handle->handle, 0, nullptr, plat::FILE_BEGIN)) {
            e->SysError("Seek", path);
            ForgetFailedCreate();
            return;
        }
    }
}

void FileIOBinary::ForgetFailedCreate()
{
    // A file this open made goes again with it: an open that fails leaves
    // nothing behind, and trying the same name again finds it free.
    const bool made = createdWritable || createdReadOnly || unnamed;
    NativeClose(handle);
    handle = nullptr;
    if (made && !unnamed) {
        Error ignored;
        Unlink(&ignored);
    }
    unnamed = false;
}

int FileIOBinary::Read(char *buffer, int length, Error *e)
{
    if (sink)
        return SinkRead(buffer, length, e);
    if (!handle) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        e->SysError("Read", path);
        return -1;
    }
    const int got = NativeRead(handle, buffer, length);
    if (got < 0) {
        e->SysError("read", path);
        return -1;
    }
    position += got;
    if (digest && got > 0)
        digest->Update(buffer, got);
    return got;
}

void FileIOBinary::Write(const char *data, int length, Error *e)
{
    if (sink) {
        SinkWrite(data, length, e);
        if (digest && !e->Test())
            digest->Update(data, length);
        return;
    }
    if (!handle) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        e->SysError("Write", path);
        return;
    }
    const int written = NativeWrite(path, handle, data, length);
    if (written < 0) {
        e->SysError("write", path);
        return;
    }
    position += written;
    if (digest && written >= 1)
        digest->Update(data, written);
}

void FileIOBinary::Seek(int64_t offset, Error *e)
{
    if (sink) {
        SinkSeek(offset, e);
        return;
    }
    if (!handle) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        e->SysError("Seek", path);
        return;
    }
    int64_t now = 0;
    if (!plat::SetFilePointerEx(handle->handle, offset, &now, plat::FILE_BEGIN)) {
        e->SysError("Seek", path);
        return;
    }
    handle->readAvailable = 0;  // a text record's buffer no longer matches
    position = now;
}

int64_t FileIOBinary::Tell()
{
    return position;
}

void FileIOBinary::Close(Error *e)
{
    if (sink) {
        // Closed once: the clean-up of a closed object does not close it again.
        if (sinkOpen)
            SinkClose(e);
        sinkOpen = false;
        return;
    }
    if (!handle)
        return;
    if (isStdStream) {
        // The stream stays open; no permissions or times apply to it.
        NativeClose(handle);
        handle = nullptr;
        isStdStream = 0;
        return;
    }
    if (type & FST_M_PRECLOSE)
        PreCloseHook(e, 1);
    // The time goes on through the handle: everything has been written and
    // closing changes no time here.
    if (mode == FOM_WRITE && modTime && !intoDevice)
        SetModTimeThrough(handle, modTime, e);
    bool dropped = false;
    if (unnamed) {
        unnamed = false;
        if (nameAtClose && !e->Test())
            NameUnnamed(e);
        // Closed unnamed (a clean-up, or a failure): the file goes with its
        // handle, and nothing at this object's path is its own.
        dropped = !nameAtClose || e->Test();
    }
    NativeClose(handle);
    handle = nullptr;
    if (dropped) {
        ClearDeleteOnClose();
        createdWritable = false;
        createdReadOnly = false;
        return;
    }
    // A file linked at its target gets its perms there (CloseAs).
    if (mode == FOM_WRITE && !namedAtClose && !intoDevice && !PermsAlreadyApplied(perms))
        Chmod(perms, e);
}

void FileIOBinary::NameUnnamed(Error *e)
{
    const StrPtr &to = *nameAtClose->Path();
    const int toFlags = nameAtClose->GetPathFlags() | longPathFlags;
    // The target was looked up (in any letter case) when the file was
    // opened: its name as given is tried first, without another such look;
    // only a folder on the way in other letters is looked up the full way.
    bool linked = NativeLink(handle, to, UnicodePath(), toFlags, true);
    if (!linked && plat::GetLastError() == plat::ERROR_PATH_NOT_FOUND)
        linked = NativeLink(handle, to, UnicodePath(), toFlags);
    if (linked) {
        namedAtClose = true;
        return;
    }
    if (plat::GetLastError() != plat::ERROR_ALREADY_EXISTS) {
        e->SysError("rename", to);
        return;
    }
    // The target has appeared since it was looked at: the file takes its own
    // name, and the rename replaces the target as it would any other.
    if (!NativeLink(handle, path, UnicodePath(), longPathFlags))
        e->SysError("rename", path);
}

bool FileIOBinary::CreateUnnamed()
{
    createUnnamed = true;
    return true;
}

void FileIOBinary::CloseAs(FileSys *target, Error *e)
{
    if (!unnamed || !handle) {
        FileSys::CloseAs(target, e);
        return;
    }
    nameAtClose = target;
    namedAtClose = false;
    Close(e);
    nameAtClose = nullptr;
    if (e->Test())
        return;
    if (!namedAtClose) {
        Rename(target, e);
        return;
    }
    namedAtClose = false;
    ApplyPermsAfterRename(target, e);
    ClearDeleteOnClose();
}

int64_t FileIOBinary::GetSize()
{
    if (statCache && statCacheValid)
        return statCacheSize;
    plat::Stat64 st;
    if (StatPath(path, st, UnicodePath(), longPathFlags) != 0)
        return -1;
    return st.size;
}

void FileIOBinary::QuerySize(int64_t &size)
{
    size = GetSize();
}

NativeHandleRecord *FileIOBinary::NativeHandle()
{
    return handle;
}

void FileIOBinary::Truncate1(int64_t size, Error *e)
{
    if (!createdReadOnly || !handle || isStdStream || sink) {
        FileIO::Truncate1(size, e);
        return;
    }
    const bool ok = plat::SetFilePointerEx(handle->handle, size, nullptr, plat::FILE_BEGIN) &&
                    plat::SetEndOfFile(handle->handle) &&
                    plat::SetFilePointerEx(handle->handle, position, nullptr, plat::FILE_BEGIN);
    if (!ok && e)
        e->SysError("truncate", path);
}

bool FileIOBinary::OpenFailedExistsOrDenied()
{
    return lastOpenError == plat::ERROR_FILE_EXISTS || lastOpenError == plat::ERROR_ACCESS_DENIED;
}
