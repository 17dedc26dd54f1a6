// Extended attributes: the NTFS EA list of a file.
//
// A file's list is kept in one Linux extended attribute, "user.vx.ea", in the
// entry layout the EA calls exchange (below): one entry after another, each
// starting at a multiple of 4 bytes,
//   offset 0  4 bytes LE  offset from this entry to the next, 0 in the last
//   offset 4  1 byte      flags (0 or FILE_NEED_EA)
//   offset 5  1 byte      name length n (without the NUL)
//   offset 6  2 bytes LE  value length v
//   offset 8  n + 1       the name and a NUL
//   offset 9+n v          the value
// Names are upper-cased as NTFS does (ASCII letters; other bytes stay), are 1
// to 255 bytes without NUL or control characters, and match without regard to
// case. Values are up to 65,535 bytes, any bytes. A write is all or nothing
// (one setxattr of the whole new list); an entry with an empty value removes
// that attribute. The cloud-files state lives in "user.vx.cf", which no call
// here reads or writes, so replacing every EA of a file never touches it.
//
// ext4 keeps about 4 KB of attributes per file: a list that does not fit fails
// with STATUS_EA_TOO_LARGE, whose Win32 code is ERROR_EA_TABLE_FULL (277, "The
// extended attribute table file is full."); the file keeps its old list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace plat {

class WinPath;

using NTSTATUS = int32_t;

inline constexpr NTSTATUS MakeNtStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeNtStatus(0x80000005);  // more entries follow
inline constexpr NTSTATUS STATUS_NO_MORE_EAS = MakeNtStatus(0x80000012);
inline constexpr NTSTATUS STATUS_INVALID_EA_NAME = MakeNtStatus(0x80000013);
inline constexpr NTSTATUS STATUS_EA_LIST_INCONSISTENT = MakeNtStatus(0x80000014);
inline constexpr NTSTATUS STATUS_INVALID_EA_FLAG = MakeNtStatus(0x80000015);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeNtStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeNtStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeNtStatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeNtStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_EAS_NOT_SUPPORTED = MakeNtStatus(0xC000004F);
inline constexpr NTSTATUS STATUS_EA_TOO_LARGE = MakeNtStatus(0xC0000050);
inline constexpr NTSTATUS STATUS_NONEXISTENT_EA_ENTRY = MakeNtStatus(0xC0000051);
inline constexpr NTSTATUS STATUS_NO_EAS_ON_FILE = MakeNtStatus(0xC0000052);
inline constexpr NTSTATUS STATUS_EA_CORRUPT_ERROR = MakeNtStatus(0xC0000053);

inline constexpr bool NtSuccess(NTSTATUS status) { return status >= 0; }

// An NTSTATUS that carries a Win32 code (0xC007xxxx), for failures that come
// from errno.
inline constexpr NTSTATUS NtStatusFromWin32(uint32_t code)
{
    return code == 0 ? STATUS_SUCCESS : MakeNtStatus(0xC0070000u | (code & 0xFFFF));
}
// The Win32 code of a status (RtlNtStatusToDosError): 0 for success, the
// table's code for the statuses above, the carried code of 0xC007xxxx, and
// ERROR_MR_MID_NOT_FOUND (317) for any other.
uint32_t NtStatusToWin32(NTSTATUS status);

inline constexpr uint8_t FILE_NEED_EA = 0x80;
inline constexpr size_t MaxEaNameLength = 255;
inline constexpr size_t MaxEaValueLength = 65535;

struct EaEntry {
    uint8_t flags = 0;
    std::string name;
    std::string value;
};

// The bytes of one entry without the padding that follows it.
inline constexpr size_t EaEntrySize(size_t nameLength, size_t valueLength)
{
    return 8 + nameLength + 1 + valueLength;
}

// The name is one the list can hold: 1 to 255 bytes, none of them NUL or a
// control character (below 0x20, or 0x7F).
bool IsValidEaName(std::string_view name);

// Builds the entry layout of a list. False with ERROR_INVALID_EA_NAME (254) for
// a name IsValidEaName refuses, or ERROR_EA_LIST_INCONSISTENT (255) for a value
// over 65,535 bytes; out is then untouched.
bool EncodeEaList(const std::vector<EaEntry> &entries, std::string &out);
// Parses the entry layout. STATUS_EA_LIST_INCONSISTENT when an offset or a
// length leaves the buffer or an entry is not NUL-terminated where its length
// says, STATUS_INVALID_EA_NAME for a name IsValidEaName refuses; errorOffset
// (when given) is then the offset of the bad entry.
NTSTATUS DecodeEaList(const void *buffer, uint32_t length, std::vector<EaEntry> &out,
                      uint32_t *errorOffset = nullptr);

// Reads entries of the handle's list into buffer (NtQueryEaFile without a name
// list). restartScan starts at the first entry, otherwise the scan continues
// where the handle's previous query stopped. Returns STATUS_SUCCESS when the
// last entry was delivered, STATUS_BUFFER_OVERFLOW when more follow,
// STATUS_BUFFER_TOO_SMALL when not even the next entry fits (nothing is
// delivered and the scan does not move), STATUS_NO_EAS_ON_FILE for an empty
// list and STATUS_NO_MORE_EAS after the end. returned is the length of the
// entries written. Needs FILE_READ_EA (or read) access.
NTSTATUS QueryEaFile(FileHandle handle, void *buffer, uint32_t length, bool returnSingleEntry,
                     bool restartScan, uint32_t *returned);
// Changes the handle's list by the entries of buffer (NtSetEaFile): each sets
// or, with an empty value, removes one attribute. The buffer is checked whole
// before anything is written (errorOffset as in DecodeEaList); flags other than
// FILE_NEED_EA give STATUS_INVALID_EA_FLAG. Needs FILE_WRITE_EA (or write)
// access.
NTSTATUS SetEaFile(FileHandle handle, const void *buffer, uint32_t length,
                   uint32_t *errorOffset = nullptr);

// The whole list of a path, and a change of it from entries (an empty value
// removes), through the calls above. False with the last error set.
bool GetEaList(const WinPath &path, std::vector<EaEntry> &out);
bool SetEaList(const WinPath &path, const std::vector<EaEntry> &changes);

}  // namespace plat
