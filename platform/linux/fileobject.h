// The open file behind a plat::FileHandle, shared by the file and
// extended-attribute sources of the Linux side. Not part of the platform
// interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/ea.h"
#include "platform/file.h"
#include "platform/path.h"

namespace plat {

struct FileObject {
    int fd = -1;
    bool borrowed = false;       // a standard stream: never closed here
    bool canRead = false;        // data access granted
    bool canWrite = false;
    bool canWriteAttributes = false;
    bool canReadEa = false;
    bool canWriteEa = false;
    bool deleteOnClose = false;
    bool isDirectory = false;
    bool isRegular = false;
    bool isLink = false;         // opened with FILE_FLAG_OPEN_REPARSE_POINT on a link
    bool unnamed = false;        // made by CreateUnnamedFile and not yet linked
    dev_t dev = 0;
    ino_t ino = 0;
    PosixPath path;
    uint32_t eaIndex = 0;        // next entry of an extended-attribute scan
    // A regular file opened for sequential access and writing: the page cache
    // is made ready ahead of the writer, up to preparedTo (WriteFile).
    bool writesAhead = false;
    std::atomic<int64_t> preparedTo{ 0 };

    struct HeldLock {
        int64_t start;
        int64_t length;
        bool exclusive;
    };
    std::vector<HeldLock> locks;
};

// Gives a file this process has just made, and that no one else writes yet,
// the EA list of an NtSetEaFile buffer (platform/ea.h) on its descriptor fd,
// which must have data access: what SetEaFile would leave on a file without
// a list, in one write.
NTSTATUS SetEaOfNewFile(int fd, const void *buffer, uint32_t length);

// True (with the last error set to the injected code) when a fault is pending
// for the operation; consumes one.
bool TakeFault(FileOp op);

// Which of the emulation's own extended attributes a path (not followed
// when a link) carries, from one listing: a file with none of them then
// costs one call instead of a read per attribute. XATTRS_UNKNOWN when the
// listing fails (the caller reads each attribute as before).
enum : unsigned {
    XATTRS_NONE = 0,
    XATTRS_STORED = 1,   // "user.vx.attr": HIDDEN and SYSTEM
    XATTRS_CLOUD = 2,    // "user.vx.cf": the cloud state
    XATTRS_UNKNOWN = XATTRS_STORED | XATTRS_CLOUD,
};
unsigned ListOwnXattrs(const char *posixPath);

// The file attributes of a path as GetFileAttributes gives them (a link not
// followed); INVALID_FILE_ATTRIBUTES when it cannot be looked at.
uint32_t AttributesOfPosixPath(const PosixPath &path);

// "/proc/self/fd/<n>": a name for the open file that also works for
// descriptors opened without data access.
inline std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace plat
