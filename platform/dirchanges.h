// Reading the changes of a folder tree (ReadDirectoryChangesW with overlapped
// I/O, GetOverlappedResult and CancelIoEx on the folder's handle).
//
// A read fills the caller's buffer with FileNotifyInformation records: each
// names one changed entry by its path relative to the watched folder ('\'
// separators, UTF-16, not NUL-terminated, its length in bytes), with the
// offset of the next record (4-aligned; 0 in the last). Changes that happen
// while no read is running are kept for the next one; records that do not fit
// a buffer are kept for the next read too. A read that completes with 0 bytes
// means the system dropped changes (its queue overflowed): the caller has to
// look at the tree itself.
#pragma once

#include <cstdint>

#include "platform/pipe.h"  // Overlapped

namespace plat {

class WinPath;

inline constexpr uint32_t FILE_LIST_DIRECTORY = 0x0001;
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;

// What a read watches.
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;

// The action of a record.
inline constexpr uint32_t FILE_ACTION_ADDED = 1;
inline constexpr uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FileNotifyInformation {
    uint32_t nextEntryOffset;
    uint32_t action;
    uint32_t fileNameLength;  // bytes
    char16_t fileName[1];
};

struct DirChangeWatch;
using DirChangeHandle = DirChangeWatch *;

// Opens a folder for reading its changes (CreateFileW with
// FILE_LIST_DIRECTORY, FILE_FLAG_BACKUP_SEMANTICS and FILE_FLAG_OVERLAPPED).
// Changes in the folder itself are recorded from here on, those of the
// folders below it from the first read that asks for the subtree. Null with the last error: 2 or 3 when
// nothing is there, 267 (ERROR_DIRECTORY) for a file, 123 for a name that
// cannot exist.
DirChangeHandle OpenDirectoryForChanges(const WinPath &path);
// Ends a pending read without completing it and closes the handle.
bool CloseDirectoryForChanges(DirChangeHandle directory);

// Starts a read of the next changes into buffer (at most size bytes, at
// least 16): file and folder names, attributes (links, permissions, times,
// extended attributes; the cloud-files state and pin state are attributes),
// and with SIZE or LAST_WRITE also content writes. watchSubtree covers every
// folder below, including folders made later. Returns at once; the
// completion sets overlapped->event. One read at a time per handle (else 87,
// ERROR_INVALID_PARAMETER).
//
// A read completes with ERROR_ACCESS_DENIED (5) when the watched folder
// itself is deleted (as a handle whose folder is pending deletion does), and
// with ERROR_OPERATION_ABORTED (995) when cancelled.
bool ReadDirectoryChanges(DirChangeHandle directory, void *buffer, uint32_t size, bool watchSubtree, uint32_t filter,
                          Overlapped *overlapped);
// The result of the read (GetOverlappedResult): true with the bytes filled, or
// false with the last error: the read's error code, or ERROR_IO_INCOMPLETE
// (996) when wait is false and the read still runs.
bool GetDirectoryChangesResult(DirChangeHandle directory, Overlapped *overlapped, uint32_t *bytes, bool wait);
// Completes the running read with ERROR_OPERATION_ABORTED (CancelIoEx); false
// with ERROR_NOT_FOUND (1168) when none runs.
bool CancelDirectoryChanges(DirChangeHandle directory, Overlapped *overlapped);

// Tests: the next read of every handle completes with 0 bytes, as after a
// dropped batch of changes, and the changes recorded so far are dropped.
void InjectDirectoryChangesOverflow();

}  // namespace plat
