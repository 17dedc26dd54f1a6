// File attributes, find data of one name, and the C runtime's stat.
//
// Attributes come from the Linux file: DIRECTORY from the type, READONLY when
// the owner-write bit is clear, REPARSE_POINT for a symbolic link (whose
// reparse tag is IO_REPARSE_TAG_SYMLINK; a link to a directory also carries
// DIRECTORY), ARCHIVE for every other file. Times are FILETIME values (100 ns
// units since 1601-01-01 UTC); the creation time is the birth time where the
// file system keeps one, else the modification time.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

class WinPath;

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;

// FILETIME <-> seconds and nanoseconds since 1970.
inline constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;
uint64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
int64_t UnixSecondsFromFileTime(uint64_t fileTime);

// The attributes of a path, without following a final link;
// INVALID_FILE_ATTRIBUTES with the last error set when there is nothing there.
uint32_t GetFileAttributes(const WinPath &path);

// What a directory search reports for one name (no wildcards), without
// following a final link.
struct FindData {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t size = 0;        // 0 for directories
    uint32_t reparseTag = 0;  // for REPARSE_POINT entries
    std::u16string name;      // the last component as stored
};
bool FindFileData(const WinPath &path, FindData &out);

// The C runtime's struct _stat64.
struct Stat64 {
    uint32_t dev = 0;
    uint16_t ino = 0;
    uint16_t mode = 0;
    int16_t nlink = 0;
    int16_t uid = 0;
    int16_t gid = 0;
    uint32_t rdev = 0;
    int64_t size = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;  // the creation time
};

// The C runtime's stat mode bits.
inline constexpr uint16_t CRT_S_IFDIR = 0x4000;
inline constexpr uint16_t CRT_S_IFREG = 0x8000;
inline constexpr uint16_t CRT_S_IFCHR = 0x2000;
inline constexpr uint16_t CRT_S_IFIFO = 0x1000;
inline constexpr uint16_t CRT_S_IREAD = 0x0100;
inline constexpr uint16_t CRT_S_IWRITE = 0x0080;
inline constexpr uint16_t CRT_S_IEXEC = 0x0040;

// _wstat64: follows links. The mode is built as the C runtime does: a
// directory is S_IFDIR with execute, a device (character or block) S_IFCHR,
// a FIFO or socket S_IFIFO, a file S_IFREG; read always, write unless
// READONLY, execute for the extensions .exe, .cmd, .bat and .com; the owner
// bits copied to group and others. dev and rdev are the drive number (0 for
// A:) of the path, or of the current drive. Failure: -1 with errno set (ENOENT
// when nothing is there) and the last error.
int WStat64(const WinPath &path, Stat64 &out);

// WStat64 of a path that is not a symbolic link, and whether it is one, in
// one look at the entry: 0 with out filled as WStat64 fills it, 1 for a link
// (out untouched: the caller follows it its own way), -1 as WStat64 fails
// (ENOENT and ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when nothing is
// there).
int WStat64UnlessLink(const WinPath &path, Stat64 &out);

}  // namespace plat
