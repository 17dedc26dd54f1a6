// What a handle's file is.

#include <cerrno>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"

namespace plat {

namespace {

// Whether st is the file of the standard output or error.
bool IsStandardOutputStat(const struct stat &st)
{
    // Device and inode together identify a file, so a match holds across separate opens and
    // different names; a closed stream fails fstat and is passed over.
    for (int fd : {1, 2}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino)
            return true;
    }
    return false;
}

}  // namespace

uint32_t GetFileType(FileHandle handle)
{
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    struct stat st {};
    if (::fstat(FileDescriptor(handle), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FILE_TYPE_UNKNOWN;
    }
    // Clears any code left by an earlier call, so a nonzero last error after return means this
    // query failed.
    SetLastError(0);
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    // Directories and block devices end up here too, along with regular files.
    return FILE_TYPE_DISK;
}

bool IsStandardOutputFile(FileHandle handle)
{
    struct stat st {};
    return handle && ::fstat(FileDescriptor(handle), &st) == 0 && IsStandardOutputStat(st);
}

bool IsStandardOutputFile(const WinPath &path)
{
    PosixPath mapped;
    struct stat st {};
    // stat follows links, so a link to the output's file matches; an unmappable or missing path
    // gives false.
    return MapPath(path, mapped) && ::stat(mapped.c_str(), &st) == 0 && IsStandardOutputStat(st);
}

}  // namespace plat
