// Files: opening with Windows dispositions and access rights, reading and
// writing, file pointers, sizes, byte-range locks, times and attributes by
// handle, and the path operations that remove, move and re-attribute files.
//
// A FileHandle is an open file of this layer (a descriptor and what the
// Windows semantics need besides it: the access granted, delete-on-close, the
// position of an extended-attribute scan). nullptr is the invalid handle.
// Every call that fails sets the thread's last error (platform/error.h).
//
// Windows rules kept here (see platform/README.md, "Files"):
//   - A file whose owner-write bit is clear is READONLY: opening it for data
//     writes, deleting it and replacing it by a move fail with
//     ERROR_ACCESS_DENIED (5), whatever the caller's privileges.
//   - A directory is opened only with FILE_FLAG_BACKUP_SEMANTICS; otherwise 5.
//   - Share flags are accepted and not enforced (Linux has no sharing
//     violations); ERROR_SHARING_VIOLATION can be injected (InjectFault).
//   - Byte-range locks are open-file-description locks: two handles exclude
//     each other also inside one process.
//   - Descriptors are close-on-exec; offsets and sizes are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fileinfo.h"

namespace plat {

class PosixPath;
class WinPath;

struct FileObject;
using FileHandle = FileObject *;
inline FileHandle const INVALID_FILE_HANDLE = nullptr;

// --- Access rights -------------------------------------------------------------

inline constexpr uint32_t FILE_READ_DATA = 0x0001;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr uint32_t FILE_READ_EA = 0x0008;
inline constexpr uint32_t FILE_WRITE_EA = 0x0010;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr uint32_t DELETE = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;

// --- Share modes (accepted, not enforced) ----------------------------------------

inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// --- Dispositions --------------------------------------------------------------

inline constexpr uint32_t CREATE_NEW = 1;         // fails with ERROR_FILE_EXISTS (80)
inline constexpr uint32_t CREATE_ALWAYS = 2;      // an existing file is emptied (last error 183)
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;        // an existing file is opened (last error 183)
inline constexpr uint32_t TRUNCATE_EXISTING = 5;  // needs write access

// --- Attributes and flags of CreateFile --------------------------------------------
// (READONLY, HIDDEN, SYSTEM, DIRECTORY, ARCHIVE, NORMAL and REPARSE_POINT are in
// platform/fileinfo.h.)

inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr uint32_t FILE_ATTRIBUTE_OFFLINE = 0x00001000;
inline constexpr uint32_t FILE_ATTRIBUTE_PINNED = 0x00080000;
inline constexpr uint32_t FILE_ATTRIBUTE_UNPINNED = 0x00100000;
inline constexpr uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x00400000;

inline constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr uint32_t FILE_FLAG_POSIX_SEMANTICS = 0x01000000;

// Opens or creates a file (CreateFileW). access: the rights above (generic or
// specific); a handle without data access (only attributes, EAs, DELETE,
// READ_CONTROL) is opened without reading or writing the content. share:
// accepted. disposition: one of the five above (else ERROR_INVALID_PARAMETER).
// flagsAndAttributes: FILE_ATTRIBUTE_READONLY makes a created file read-only
// (the creating handle may still write it); HIDDEN, SYSTEM, TEMPORARY and
// NORMAL are accepted; FILE_FLAG_DELETE_ON_CLOSE (which needs DELETE access,
// else ERROR_INVALID_PARAMETER) removes the file when this handle closes;
// FILE_FLAG_BACKUP_SEMANTICS allows a directory; FILE_FLAG_OPEN_REPARSE_POINT
// opens a symbolic link itself; the scan, random and write-through hints are
// accepted; FILE_FLAG_POSIX_SEMANTICS uses the path with its letters as given
// (no name differing only in case stands for it), and a CREATE_NEW with it
// leaves finding a taken name to the create itself. posixMode is the mode a created file gets before the umask (it
// stands in for the security descriptor; READONLY clears its write bits).
//
// Failures: ERROR_FILE_NOT_FOUND (2) for a missing file in an existing
// directory, ERROR_PATH_NOT_FOUND (3) when a directory on the way is missing,
// ERROR_FILE_EXISTS (80) for CREATE_NEW on an existing name, ERROR_ACCESS_DENIED
// (5) for a directory without backup semantics, a write open of a READONLY
// file, or a create over a directory. On success with CREATE_ALWAYS or
// OPEN_ALWAYS the last error is ERROR_ALREADY_EXISTS (183) when the file was
// there, else 0.
FileHandle CreateFile(const WinPath &path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flagsAndAttributes, uint32_t posixMode = 0666);

// Makes a new file that has no name yet, in the folder of path, for content
// that should appear under its name only once it is whole: nobody can open
// it meanwhile, and a handle closed without LinkFile leaves nothing behind.
// The handle reads and writes; flagsAndAttributes and posixMode as
// CreateFile's (READONLY, TEMPORARY and NORMAL; the name of path is not
// looked at, and its folders are taken with their letters as given unless
// FILE_FLAG_POSIX_SEMANTICS is absent). Fails with ERROR_PATH_NOT_FOUND (3)
// when the folder is missing, and with ERROR_NOT_SUPPORTED (50) where the
// file system (or a process without /proc) cannot make such a file: the
// caller then creates a named file instead.
FileHandle CreateUnnamedFile(const WinPath &path, uint32_t flagsAndAttributes, uint32_t posixMode = 0666);
// Gives a file of CreateUnnamedFile its name (a hard link by handle): the
// file appears at path whole, with what was written and set through the
// handle. A name that exists (in any letter case) fails with
// ERROR_ALREADY_EXISTS (183) and the file stays unnamed, so that it may be
// given another; a missing folder fails with ERROR_PATH_NOT_FOUND (3). A
// handle that has a name already fails with ERROR_INVALID_PARAMETER (87).
// With FILE_FLAG_POSIX_SEMANTICS in flags the path is taken with its
// letters as given: only that name counts as taken, and a folder on the way
// in other letter case is not found (3).
bool LinkFile(FileHandle handle, const WinPath &path, uint32_t flags = 0);

// Closes the handle (a borrowed standard handle stays open) and, with
// delete-on-close, removes the file when its name still names the same file.
// A null handle fails with ERROR_INVALID_HANDLE.
bool CloseHandle(FileHandle handle);

// The process's standard stream 0, 1 or 2 as a borrowed handle (never closed
// by CloseHandle), or null (last error ERROR_INVALID_HANDLE) when the stream
// is not attached or the number is out of range.
FileHandle StdFileHandle(int stream);

// What a handle's file is (GetFileType): a file or folder on disk, a
// character device (a terminal, the null device), or a pipe (a FIFO or a
// socket). FILE_TYPE_UNKNOWN with the last error set when it cannot be told.
inline constexpr uint32_t FILE_TYPE_UNKNOWN = 0;
inline constexpr uint32_t FILE_TYPE_DISK = 1;
inline constexpr uint32_t FILE_TYPE_CHAR = 2;
inline constexpr uint32_t FILE_TYPE_PIPE = 3;
uint32_t GetFileType(FileHandle handle);

// Whether the file is the one the process's standard output or error goes to
// (a file the output was redirected to, as /dev/stdout then names it): such a
// file is written into as a redirection writes, its mode and times left as
// they are. The path form follows links.
bool IsStandardOutputFile(FileHandle handle);
bool IsStandardOutputFile(const WinPath &path);

// The descriptor under a handle (for the few callers that need Linux calls).
int FileDescriptor(FileHandle handle);
// The path the handle was opened with, mapped.
const PosixPath *HandlePath(FileHandle handle);

// Reads up to size bytes at the file pointer. Regular files: loops over short
// reads and EINTR until size bytes or the end; pipes and terminals: one read
// (EINTR retried). 0 bytes at the end. A handle without read access fails with
// ERROR_ACCESS_DENIED.
bool ReadFile(FileHandle handle, void *buffer, uint32_t size, uint32_t *read);
// Writes all bytes at the file pointer, looping over short writes and EINTR.
// written tells what reached the file also on failure.
bool WriteFile(FileHandle handle, const void *data, uint32_t size, uint32_t *written);

inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;
// Moves the file pointer; a position before the start fails with
// ERROR_NEGATIVE_SEEK (131). newPosition may be null.
bool SetFilePointerEx(FileHandle handle, int64_t distance, int64_t *newPosition, uint32_t method);
// Cuts or extends the file at the file pointer (needs write access).
bool SetEndOfFile(FileHandle handle);
bool GetFileSizeEx(FileHandle handle, int64_t *size);
bool FlushFileBuffers(FileHandle handle);

// What the handle's file is (GetFileInformationByHandle).
struct FileInformation {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;  // FILETIME
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t changeTime = 0;  // last change of content or metadata (ctime)
    uint32_t volumeSerialNumber = 0;
    uint64_t size = 0;
    uint32_t numberOfLinks = 0;
    uint64_t fileIndex = 0;
};
bool GetFileInformationByHandle(FileHandle handle, FileInformation &out);

// Times as FILETIME values (100 ns since 1601-01-01 UTC). The creation time is
// the birth time where the file system keeps one, else the modification time.
// Null pointers are not read or written; setting a creation time is accepted
// and has no effect (Linux keeps no settable creation time); the value
// 0xFFFFFFFFFFFFFFFF leaves a time as it is. Setting needs FILE_WRITE_ATTRIBUTES
// (or write) access, else ERROR_ACCESS_DENIED.
bool GetFileTime(FileHandle handle, uint64_t *creation, uint64_t *lastAccess, uint64_t *lastWrite);
bool SetFileTime(FileHandle handle, const uint64_t *creation, const uint64_t *lastAccess,
                 const uint64_t *lastWrite);

// Byte-range locks (LockFileEx). Offsets beyond 2^63 - 1 fold onto the last
// representable bytes (bit 63 is dropped), so the customary lock on the byte at
// 0xFFFFFFFFFFFFFFFF works and never touches content.
inline constexpr uint32_t LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr uint32_t LOCKFILE_EXCLUSIVE_LOCK = 0x2;
// Waits unless LOCKFILE_FAIL_IMMEDIATELY; a lock that is taken then fails with
// ERROR_LOCK_VIOLATION (33).
bool LockFileEx(FileHandle handle, uint32_t flags, uint64_t offset, uint64_t length);
// ERROR_NOT_LOCKED (158) when this handle holds no lock on the range.
bool UnlockFileEx(FileHandle handle, uint64_t offset, uint64_t length);

// --- Path operations -------------------------------------------------------------

// Sets the attributes of a path (SetFileAttributesW). READONLY set clears every
// write bit of the mode, cleared adds the owner's; on a directory or a link it
// is accepted without effect. HIDDEN and SYSTEM are kept (GetStoredAttributes)
// with no other effect. NORMAL alone clears all of them.
bool SetFileAttributes(const WinPath &path, uint32_t attributes);
// Makes a regular file executable (each execute bit whose read bit is set)
// or not (no execute bit); a directory or a link is accepted without effect.
// The stand-in's execute rights, which CreateFile's posixMode gives a new file
// (on Windows a part of its security descriptor): an addition of the stand-in.
bool SetFileExecutable(const WinPath &path, bool executable);
// The HIDDEN and SYSTEM bits SetFileAttributes stored for a path, 0 when none.
uint32_t GetStoredAttributes(const PosixPath &path);

// Removes a file (DeleteFileW); a symbolic link is removed, never its target.
// A READONLY file or a directory fails with ERROR_ACCESS_DENIED (5).
bool DeleteFile(const WinPath &path);
// Makes a directory; an existing name fails with ERROR_ALREADY_EXISTS (183).
bool CreateDirectory(const WinPath &path);
// Removes an empty directory, or a symbolic link to a directory; a directory
// with entries fails with ERROR_DIR_NOT_EMPTY (145), a file with
// ERROR_DIRECTORY (267).
bool RemoveDirectory(const WinPath &path);

inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;
// Moves a file or directory (MoveFileExW) with rename(2): atomic, and the
// existing target is never removed first. Without MOVEFILE_REPLACE_EXISTING an
// existing target fails with ERROR_ALREADY_EXISTS (183) (renameat2 with
// RENAME_NOREPLACE). With it, a target file is replaced atomically; a READONLY
// target file or a target directory fails with ERROR_ACCESS_DENIED (5).
// A target naming the source itself in other letter case renames it to that
// case. Across file systems a file is copied only with MOVEFILE_COPY_ALLOWED:
// into a new file beside the target that then replaces it by rename(2), after
// which the source is removed; otherwise ERROR_NOT_SAME_DEVICE (17).
bool MoveFileEx(const WinPath &from, const WinPath &to, uint32_t flags);

// The process's file-creation mask (what the C runtime's _umask reports),
// read without changing it, once per process: nothing here changes it.
uint32_t FileCreationMask();

// --- Places beneath a folder ------------------------------------------------------

// What LookBeneath found.
struct BeneathWalk {
    // The components of path below root, and how many of them, from the first
    // on, exist (a missing one ends the walk: nothing below it exists).
    size_t components = 0;
    size_t existing = 0;
    // The last component exists and is a symbolic link (with
    // BENEATH_LAST_MAY_BE_LINK only).
    bool lastIsLink = false;
};
inline constexpr uint32_t BENEATH_LAST_MAY_BE_LINK = 0x1;
// Walks from the folder root (found as usual, links in its own path
// followed) down to path without following any symbolic link: the folders
// above the last component are opened from root's descriptor in one call
// that refuses links and ways out of root, and the last one with O_NOFOLLOW
// from its folder's descriptor; when that call fails, each component is
// opened so from its folder's descriptor, which tells what stands where.
// Fails with ERROR_BAD_PATHNAME (161) when path (mapped) does not lie
// strictly beneath root (mapped), with ERROR_CANT_RESOLVE_FILENAME (1921)
// when a component on the way is a symbolic link (the last one too, unless
// BENEATH_LAST_MAY_BE_LINK), and with the error of the root when it cannot
// be opened. A component that is a file where more follow ends the
// walk as found (nothing can lie below it). walk may be null.
bool LookBeneath(const WinPath &root, const WinPath &path, uint32_t flags, BeneathWalk *walk);

// --- Fault injection (tests only) ------------------------------------------------

// Errors that cannot be provoked when running as root (a file held open by
// another program, a full disk, an access check): the next `count` calls of an
// operation fail with `code` before doing anything (count < 0: every call until
// cleared). Process-wide.
enum class FileOp {
    Open, Read, Write, Seek, SetEnd, Flush, Lock, Unlock, Close,
    GetTime, SetTime, SetAttributes, Delete, CreateDir, RemoveDir, Move,
    QueryEa, SetEa,
    Count_
};
void InjectFault(FileOp op, uint32_t code, int count = 1);
void ClearFaults();

}  // namespace plat
