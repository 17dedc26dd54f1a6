// The NTFS EA list of a file, kept in one Linux extended attribute.

#include "platform/ea.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "platform/error.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/fileobject.h"
#include "platform/path.h"

namespace plat {

namespace {

constexpr const char *kEaXattr = "user.vx.ea";
// The most a list may hold in all, as on NTFS (and the largest Linux xattr).
constexpr size_t kMaxListSize = 65536;

// Read-modify-write of a list is one step for the threads of this process
// (a read alone takes no lock: see QueryEaFile).
std::mutex eaMutex;

size_t Align4(size_t n)
{
    return (n + 3) & ~size_t(3);
}

void Put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t Get32(const unsigned char *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void UpperAscii(std::string &name)
{
    for (char &c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
}

bool SameName(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// Writes one entry at out + offset (the buffer is zero-filled).
void PutEntry(unsigned char *at, const EaEntry &e)
{
    at[4] = e.flags;
    at[5] = static_cast<unsigned char>(e.name.size());
    at[6] = static_cast<unsigned char>(e.value.size());
    at[7] = static_cast<unsigned char>(e.value.size() >> 8);
    std::memcpy(at + 8, e.name.data(), e.name.size());
    at[8 + e.name.size()] = 0;
    std::memcpy(at + 9 + e.name.size(), e.value.data(), e.value.size());
}

bool HasDataAccess(FileHandle h)
{
    return h->canRead || h->canWrite;
}

// ENOSPC from a write of the list of fd's file: the disk is full when its
// file system has no block left to give, else the list does not fit the room
// the file system keeps for attributes (ext4: one block per file).
NTSTATUS NoSpaceStatus(int fd)
{
    struct statvfs fs;
    if (fd >= 0 && fstatvfs(fd, &fs) == 0 && fs.f_bavail == 0)
        return NtStatusFromWin32(ERROR_DISK_FULL);
    return STATUS_EA_TOO_LARGE;
}

// The status of a failed attribute call; fd, where given, is the file whose
// list was written (to tell a full disk from a list too large).
NTSTATUS StatusFromErrno(int err, int fd = -1)
{
    switch (err) {
    case ENOTSUP: return STATUS_EAS_NOT_SUPPORTED;
    case ENOSPC: return NoSpaceStatus(fd);
    case E2BIG:
    case EDQUOT: return STATUS_EA_TOO_LARGE;
    case EPERM:
    case EACCES: return STATUS_ACCESS_DENIED;
    case EBADF: return STATUS_INVALID_HANDLE;
    default: return NtStatusFromWin32(Win32FromErrno(err));
    }
}

// The stored list of the handle's file; an absent attribute is an empty list.
NTSTATUS LoadList(FileHandle h, std::vector<EaEntry> &out)
{
    out.clear();
    if (h->isLink)
        return STATUS_SUCCESS;  // Linux links carry no user attributes
    const std::string proc = FdPath(h->fd);
    // First a read into room for the largest list a file system with small
    // attribute space (ext4: one block) keeps: one call for a file without a
    // list or with a usual one; the size is asked for only when it is larger.
    std::string raw(4096, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = 0;
        if (attempt > 0) {
            size = HasDataAccess(h) ? fgetxattr(h->fd, kEaXattr, nullptr, 0)
                                    : getxattr(proc.c_str(), kEaXattr, nullptr, 0);
            if (size < 0)
                return errno == ENODATA ? STATUS_SUCCESS : StatusFromErrno(errno);
            raw.resize(static_cast<size_t>(size));
        }
        size = HasDataAccess(h) ? fgetxattr(h->fd, kEaXattr, raw.data(), raw.size())
                                : getxattr(proc.c_str(), kEaXattr, raw.data(), raw.size());
        if (size >= 0) {
            raw.resize(static_cast<size_t>(size));
            if (raw.empty())
                return STATUS_SUCCESS;
            return NtSuccess(DecodeEaList(raw.data(), static_cast<uint32_t>(raw.size()), out))
                       ? STATUS_SUCCESS
                       : STATUS_EA_CORRUPT_ERROR;
        }
        if (errno != ERANGE)  // ERANGE: larger than the room, or grew in between
            return errno == ENODATA ? STATUS_SUCCESS : StatusFromErrno(errno);
    }
    return STATUS_EA_CORRUPT_ERROR;
}

// Writes a list on a descriptor (one opened for the path only is reached
// through its link in /proc).
NTSTATUS StoreListAt(int fd, const std::vector<EaEntry> &list)
{
    // A read-only file's list changes as on Windows: see WriteAttribute
    // (which reaches a descriptor for the path only through its link).
    int rc;
    if (list.empty()) {
        rc = cfstate::WriteAttribute(fd, kEaXattr, nullptr, 0);
    } else {
        std::string raw;
        if (!EncodeEaList(list, raw))
            return STATUS_EA_LIST_INCONSISTENT;
        if (raw.size() > kMaxListSize)
            return STATUS_EA_TOO_LARGE;
        rc = cfstate::WriteAttribute(fd, kEaXattr, raw.data(), raw.size());
    }
    return rc == 0 ? STATUS_SUCCESS : StatusFromErrno(errno, fd);
}

NTSTATUS StoreList(FileHandle h, const std::vector<EaEntry> &list)
{
    if (h->isLink)
        return STATUS_EAS_NOT_SUPPORTED;
    return StoreListAt(h->fd, list);
}

// The changes a caller's buffer asks for, checked as NtSetEaFile checks them.
NTSTATUS DecodeChanges(const void *buffer, uint32_t length, std::vector<EaEntry> &changes, uint32_t *errorOffset)
{
    NTSTATUS status = DecodeEaList(buffer, length, changes, errorOffset);
    if (!NtSuccess(status))
        return status;
    for (const EaEntry &e : changes)
        if (e.flags & ~FILE_NEED_EA)
            return STATUS_INVALID_EA_FLAG;
    return STATUS_SUCCESS;
}

// Merges changes into a list: names match without regard to case, an empty
// value removes the entry, a new name is added at the end.
void ApplyChanges(std::vector<EaEntry> &list, std::vector<EaEntry> &changes)
{
    for (EaEntry &change : changes) {
        UpperAscii(change.name);
        auto it = list.begin();
        while (it != list.end() && !SameName(it->name, change.name))
            ++it;
        if (change.value.empty()) {
            if (it != list.end())
                list.erase(it);
        } else if (it != list.end()) {
            *it = std::move(change);
        } else {
            list.push_back(std::move(change));
        }
    }
}

}  // namespace

uint32_t NtStatusToWin32(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_NO_MORE_EAS: return ERROR_NO_MORE_ITEMS;
    case STATUS_INVALID_EA_NAME: return ERROR_INVALID_EA_NAME;
    case STATUS_EA_LIST_INCONSISTENT: return ERROR_EA_LIST_INCONSISTENT;
    case STATUS_INVALID_EA_FLAG: return ERROR_EA_LIST_INCONSISTENT;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_EAS_NOT_SUPPORTED: return ERROR_EAS_NOT_SUPPORTED;
    case STATUS_EA_TOO_LARGE: return ERROR_EA_TABLE_FULL;
    case STATUS_NONEXISTENT_EA_ENTRY: return ERROR_INVALID_EA_HANDLE;
    case STATUS_NO_EAS_ON_FILE: return ERROR_INVALID_EA_HANDLE;
    case STATUS_EA_CORRUPT_ERROR: return ERROR_EA_FILE_CORRUPT;
    default: break;
    }
    uint32_t value = static_cast<uint32_t>(status);
    if ((value & 0xFFFF0000u) == 0xC0070000u)
        return value & 0xFFFF;
    return ERROR_MR_MID_NOT_FOUND;
}

bool IsValidEaName(std::string_view name)
{
    if (name.empty() || name.size() > MaxEaNameLength)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool EncodeEaList(const std::vector<EaEntry> &entries, std::string &out)
{
    size_t total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const EaEntry &e = entries[i];
        if (!IsValidEaName(e.name)) {
            SetLastError(ERROR_INVALID_EA_NAME);
            return false;
        }
        if (e.value.size() > MaxEaValueLength) {
            SetLastError(ERROR_EA_LIST_INCONSISTENT);
            return false;
        }
        size_t size = EaEntrySize(e.name.size(), e.value.size());
        total += i + 1 < entries.size() ? Align4(size) : size;
    }
    std::string buffer(total, '\0');
    auto *base = reinterpret_cast<unsigned char *>(buffer.data());
    size_t offset = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const EaEntry &e = entries[i];
        size_t next = Align4(EaEntrySize(e.name.size(), e.value.size()));
        PutEntry(base + offset, e);
        if (i + 1 < entries.size())
            Put32(base + offset, static_cast<uint32_t>(next));
        offset += next;
    }
    out = std::move(buffer);
    return true;
}

NTSTATUS DecodeEaList(const void *buffer, uint32_t length, std::vector<EaEntry> &out,
                      uint32_t *errorOffset)
{
    const auto *base = static_cast<const unsigned char *>(buffer);
    std::vector<EaEntry> entries;
    size_t offset = 0;
    auto bad = [&](NTSTATUS status) {
        if (errorOffset)
            *errorOffset = static_cast<uint32_t>(offset);
        return status;
    };
    if (length == 0)
        return bad(STATUS_EA_LIST_INCONSISTENT);
    for (;;) {
        if (length - offset < 8)
            return bad(STATUS_EA_LIST_INCONSISTENT);
        const unsigned char *at = base + offset;
        uint32_t next = Get32(at);
        size_t nameLength = at[5];
        size_t valueLength = at[6] | (size_t(at[7]) << 8);
        size_t size = EaEntrySize(nameLength, valueLength);
        if (size > length - offset || (next != 0 && (next < size || next % 4 != 0 ||
                                                     next > length - offset)))
            return bad(STATUS_EA_LIST_INCONSISTENT);
        if (at[8 + nameLength] != 0 || std::memchr(at + 8, 0, nameLength))
            return bad(STATUS_EA_LIST_INCONSISTENT);
        EaEntry e;
        e.flags = at[4];
        e.name.assign(reinterpret_cast<const char *>(at + 8), nameLength);
        e.value.assign(reinterpret_cast<const char *>(at + 9 + nameLength), valueLength);
        if (!IsValidEaName(e.name))
            return bad(STATUS_INVALID_EA_NAME);
        entries.push_back(std::move(e));
        if (next == 0)
            break;
        offset += next;
    }
    out = std::move(entries);
    return STATUS_SUCCESS;
}

NTSTATUS QueryEaFile(FileHandle handle, void *buffer, uint32_t length, bool returnSingleEntry,
                     bool restartScan, uint32_t *returned)
{
    if (returned)
        *returned = 0;
    if (!handle)
        return STATUS_INVALID_HANDLE;
    if (TakeFault(FileOp::QueryEa))
        return NtStatusFromWin32(GetLastError());
    if (!handle->canReadEa && !handle->canRead)
        return STATUS_ACCESS_DENIED;

    // The list is one attribute, read by one call: a change stores it whole
    // by one call too, so a read sees it before or after, never half made.
    // Reads need not wait for one another nor for a change under way.
    std::vector<EaEntry> list;
    if (NTSTATUS status = LoadList(handle, list); !NtSuccess(status))
        return status;
    if (list.empty())
        return STATUS_NO_EAS_ON_FILE;
    if (restartScan)
        handle->eaIndex = 0;
    if (handle->eaIndex >= list.size())
        return STATUS_NO_MORE_EAS;

    auto *out = static_cast<unsigned char *>(buffer);
    size_t offset = 0;     // where the next entry would start
    size_t end = 0;        // end of the last entry written
    size_t previous = 0;   // start of the last entry written
    uint32_t index = handle->eaIndex;
    bool any = false;
    while (index < list.size()) {
        const EaEntry &e = list[index];
        size_t size = EaEntrySize(e.name.size(), e.value.size());
        if (offset > length || size > length - offset)
            break;
        std::memset(out + offset, 0, size);
        PutEntry(out + offset, e);
        if (any)
            Put32(out + previous, static_cast<uint32_t>(offset - previous));
        any = true;
        previous = offset;
        end = offset + size;
        ++index;
        if (returnSingleEntry)
            break;
        offset = Align4(end);
        if (offset > length)
            break;
        std::memset(out + end, 0, offset - end);
    }
    if (!any)
        return STATUS_BUFFER_TOO_SMALL;
    handle->eaIndex = index;
    if (returned)
        *returned = static_cast<uint32_t>(end);
    return index < list.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS SetEaFile(FileHandle handle, const void *buffer, uint32_t length, uint32_t *errorOffset)
{
    if (!handle)
        return STATUS_INVALID_HANDLE;
    if (TakeFault(FileOp::SetEa))
        return NtStatusFromWin32(GetLastError());
    if (!handle->canWriteEa && !handle->canWrite)
        return STATUS_ACCESS_DENIED;

    std::vector<EaEntry> changes;
    NTSTATUS status = DecodeChanges(buffer, length, changes, errorOffset);
    if (!NtSuccess(status))
        return status;

    std::lock_guard<std::mutex> lock(eaMutex);
    std::vector<EaEntry> list;
    status = LoadList(handle, list);
    if (status == STATUS_EA_CORRUPT_ERROR) {
        list.clear();  // an unreadable list is replaced, never merged into
    } else if (!NtSuccess(status)) {
        return status;
    }
    ApplyChanges(list, changes);
    return StoreList(handle, list);
}

namespace {

// Whether a buffer of changes is already the list they make of a file without
// one, laid out as it is stored: well formed, every name upper case (as far as
// ASCII goes) and given once, every value non-empty, each entry padded with
// zeros to the next four-byte boundary, the last one unpadded.
bool IsStoredFormOfNewList(const unsigned char *base, uint32_t length)
{
    if (length == 0 || length > kMaxListSize)
        return false;
    size_t offset = 0;
    for (;;) {
        if (length - offset < 8)
            return false;
        const unsigned char *at = base + offset;
        const uint32_t next = Get32(at);
        const size_t nameLength = at[5];
        const size_t valueLength = at[6] | (size_t(at[7]) << 8);
        const size_t size = EaEntrySize(nameLength, valueLength);
        if (size > length - offset || nameLength == 0 || valueLength == 0 || (at[4] & ~FILE_NEED_EA) ||
            at[8 + nameLength] != 0)
            return false;
        const std::string_view name(reinterpret_cast<const char *>(at + 8), nameLength);
        if (!IsValidEaName(name) || std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            return false;
        // Names are compared without regard to case, which for names
        // without lower-case letters is byte for byte.
        for (size_t before = 0; before < offset;) {
            const unsigned char *other = base + before;
            if (other[5] == nameLength && std::memcmp(other + 8, at + 8, nameLength) == 0)
                return false;
            before += Get32(other);
        }
        if (next == 0)
            return offset + size == length;
        if (next != Align4(size) || next > length - offset)
            return false;
        for (size_t i = size; i < next; ++i)
            if (at[i] != 0)
                return false;
        offset += next;
    }
}

}  // namespace

NTSTATUS SetEaOfNewFile(int fd, const void *buffer, uint32_t length)
{
    // A buffer already in the stored form, as a list built by EncodeEaList
    // from distinct upper-case names is, is stored as it stands: decoding,
    // applying and encoding it again would give the same bytes.
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    if (IsStoredFormOfNewList(bytes, length))
        return cfstate::WriteAttribute(fd, kEaXattr, bytes, length) == 0
                   ? STATUS_SUCCESS
                   : StatusFromErrno(errno, fd);
    std::vector<EaEntry> changes;
    NTSTATUS status = DecodeChanges(buffer, length, changes, nullptr);
    if (!NtSuccess(status))
        return status;
    std::vector<EaEntry> list;
    list.reserve(changes.size());
    ApplyChanges(list, changes);
    if (list.empty())
        return STATUS_SUCCESS;
    return StoreListAt(fd, list);
}

bool GetEaList(const WinPath &path, std::vector<EaEntry> &out)
{
    FileHandle h = CreateFile(path, FILE_READ_EA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h)
        return false;
    std::vector<EaEntry> all;
    std::string buffer(4096, '\0');
    bool restart = true;
    NTSTATUS status;
    for (;;) {
        uint32_t got = 0;
        status = QueryEaFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), false, restart,
                             &got);
        if (status == STATUS_BUFFER_TOO_SMALL && buffer.size() < EaEntrySize(255, 65535) + 4) {
            buffer.resize(EaEntrySize(255, 65535) + 4);
            continue;
        }
        if (!NtSuccess(status) && status != STATUS_BUFFER_OVERFLOW)
            break;
        std::vector<EaEntry> page;
        DecodeEaList(buffer.data(), got, page);
        for (EaEntry &e : page)
            all.push_back(std::move(e));
        restart = false;
        if (status != STATUS_BUFFER_OVERFLOW)
            break;
    }
    CloseHandle(h);
    if (status == STATUS_SUCCESS || status == STATUS_NO_EAS_ON_FILE || status == STATUS_NO_MORE_EAS) {
        out = std::move(all);
        return true;
    }
    SetLastError(NtStatusToWin32(status));
    return false;
}

bool SetEaList(const WinPath &path, const std::vector<EaEntry> &changes)
{
    if (changes.empty())
        return true;
    std::string buffer;
    if (!EncodeEaList(changes, buffer))
        return false;
    FileHandle h = CreateFile(path, FILE_WRITE_EA | FILE_READ_EA | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS);
    if (!h)
        return false;
    NTSTATUS status = SetEaFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()));
    CloseHandle(h);
    if (!NtSuccess(status)) {
        SetLastError(NtStatusToWin32(status));
        return false;
    }
    return true;
}

}  // namespace plat
