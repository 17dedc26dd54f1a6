// What a handle's file is.

#include <cerrno>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/file.h"

namespace plat {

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
    SetLastError(0);
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_DISK;
}

}  // namespace plat
