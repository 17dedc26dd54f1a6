// Placeholders: creating, converting, updating, querying, pinning, hydrating
// and dehydrating them, and the attributes other code sees of them.

#include "platform/cloudfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/text.h"
#include "platform/linux/cfengine.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/fileobject.h"
#include "platform/linux/mappedpath.h"

namespace plat {

namespace {

HRESULT CfErrno(int err) { return HResultFromWin32(Win32FromErrno(err)); }

struct timespec CfTimespec(uint64_t fileTime)
{
    struct timespec ts{};
    if (fileTime == 0) {
        ts.tv_nsec = UTIME_NOW;
        return ts;
    }
    int64_t ns100 = static_cast<int64_t>(fileTime - FILETIME_UNIX_EPOCH);
    ts.tv_sec = ns100 / 10000000;
    ts.tv_nsec = (ns100 % 10000000) * 100;
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        --ts.tv_sec;
    }
    return ts;
}

// A writable descriptor of the same file (handles may be opened without data
// access).
int CfWritableFd(int fd) { return cfstate::OpenWritable(FdPath(fd)); }

// Refuses a relative name that could leave its base: empty, absolute, a drive,
// or any empty, "." or ".." component. out receives it with "/" separators.
bool CfRelativeName(const std::u16string &name, std::string &out)
{
    if (name.empty() || name[0] == u'\\' || name[0] == u'/' || (name.size() >= 2 && name[1] == u':'))
        return false;
    std::string utf8;
    if (!Utf16ToUtf8(name, utf8) || utf8.find('\0') != std::string::npos)
        return false;
    out.clear();
    size_t pos = 0;
    while (pos <= utf8.size()) {
        size_t next = utf8.find_first_of("\\/", pos);
        if (next == std::string::npos)
            next = utf8.size();
        std::string c = utf8.substr(pos, next - pos);
        if (c.empty() || c == "." || c == "..")
            return false;
        if (!out.empty())
            out += '/';
        out += c;
        pos = next + 1;
    }
    return true;
}

// A placeholder as the calls on a handle load it: its descriptor, its stat
// and its state.
struct CfLoaded {
    int fd = -1;
    struct stat st{};
    cfstate::State s;
};

HRESULT CfLoad(FileHandle handle, CfLoaded &p)
{
    if (!handle)
        return E_HANDLE;
    p.fd = FileDescriptor(handle);
    if (fstat(p.fd, &p.st) != 0)
        return CfErrno(errno);
    if (!cfstate::Read(p.fd, p.s) || !p.s.placeholder)
        return CF_E_NOT_A_CLOUD_FILE;
    return S_OK;
}

// CfLoad, then the range of a hydrate or dehydrate call: length bytes from
// offset, or (-1) everything from it.
HRESULT CfLoadRange(FileHandle handle, int64_t offset, int64_t length, CfLoaded &p)
{
    HRESULT hr = CfLoad(handle, p);
    if (Failed(hr))
        return hr;
    if (offset < 0 || length == 0 || length < -1)
        return E_INVALIDARG;
    return S_OK;
}

// CfStore for a caller that has the file's stat since its last change, and
// (when not empty) the path it opened the file by.
HRESULT CfStoreStated(int fd, cfstate::State &s, const struct stat &st, const std::string &path = std::string())
{
    // Content past the size is gone: a file made longer again reads zeros there.
    cfstate::Clamp(s.resident, static_cast<uint64_t>(st.st_size));
    s.contentEnd = std::min(s.contentEnd, static_cast<uint64_t>(st.st_size));
    if (!cfstate::Write(fd, s))
        return errno == ENOSPC || errno == E2BIG ? HResultFromWin32(ERROR_EA_TABLE_FULL) : CfErrno(errno);
    cfengine::Rewatch(fd, s, st, path);
    return S_OK;
}

HRESULT CfStore(int fd, cfstate::State &s)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return CfErrno(errno);
    return CfStoreStated(fd, s, st);
}

int64_t CfSyncRootFileId(int fd)
{
    std::string path = cfengine::RealPathOfFd(fd);
    SyncRootInfo info;
    std::string root;
    struct stat st;
    if (path.empty() || !FindSyncRootForPath(path, info, &root) || stat(root.c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_ino);
}

// Drops the residency a state records over holes of the file (a write-back
// of a state read before a dehydration, say), so that the hydration that
// follows fetches those parts rather than leave them zeros; the state is
// stored (and the file watched again) before anything reads. Under the
// file's state lock. Allocated bytes that are not resident are left: a
// transfer of this process may have written them and not yet recorded them.
HRESULT CfMendResidency(int fd, cfstate::State &s, const struct stat &st)
{
    if (s.resident.empty())
        return S_OK;
    // Seeking needs a descriptor for the data; a handle's may be for the
    // path only. The open of a watched file by this process raises no fetch.
    int seekFd = fd;
    const int accessMode = fcntl(fd, F_GETFL);
    if (accessMode < 0 || (accessMode & O_PATH)) {
        seekFd = open(FdPath(fd).c_str(), O_RDONLY | O_CLOEXEC);
        if (seekFd < 0)
            return S_OK;  // not readable by us: the hydration goes on as before
    }
    const cfstate::MendReport report = cfstate::Mend(seekFd, s, st, false);
    if (seekFd != fd)
        close(seekFd);
    if (report.dropped.empty())
        return S_OK;
    cfengine::Log(3, "The state of " + cfengine::RealPathOfFd(fd) + " recorded " +
                         std::to_string(cfstate::Covered(report.dropped, UINT64_MAX)) +
                         " bytes resident over holes; they are fetched again");
    return CfStoreStated(fd, s, st);
}

uint32_t CfAttributesOfState(const cfstate::State &s, const struct stat &st, uint32_t *tag)
{
    if (!s.placeholder)
        return 0;
    if (tag)
        *tag = IO_REPARSE_TAG_CLOUD;
    uint32_t a = FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISREG(st.st_mode) &&
        !cfstate::FullyResident(s.resident, cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size))))
        a |= FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    if (s.pinState == CF_PIN_STATE_PINNED)
        a |= FILE_ATTRIBUTE_PINNED;
    else if (s.pinState == CF_PIN_STATE_UNPINNED)
        a |= FILE_ATTRIBUTE_UNPINNED;
    return a;
}

void CfPinTree(const std::string &dir, CfPinState state, int depth)
{
    DIR *d = opendir(dir.c_str());
    if (!d || depth > 256) {
        if (d)
            closedir(d);
        return;
    }
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        {
            cfstate::StateLock lock(fd);
            cfstate::State s;
            if (cfstate::Read(fd, s) && s.placeholder) {
                s.pinState = state;
                cfstate::Write(fd, s);
            }
        }
        close(fd);
        if (S_ISDIR(st.st_mode))
            CfPinTree(path, state, depth + 1);
    }
    closedir(d);
}

// Makes one placeholder (a file of its full size, or a folder) with its
// attributes, times and state; nothing half-made stays behind. opened: the
// file or folder was made, so a failure is not the base's.
HRESULT MakeOnePlaceholder(const PosixPath &base, const std::string &rel, CfPlaceholderCreateInfo &en, bool &opened)
{
    HRESULT hr = S_OK;
    int fd = -1;
    bool unnamed = false;  // made with O_TMPFILE: linked at its name last
    uint64_t markAsked = 0;  // its mark, asked of the keeper
    const uint64_t epoch = cfengine::KeeperEpoch();
    std::string path = base.Text() == "/" ? "/" + rel : base.Text() + "/" + rel;
    bool dir = en.fsMetadata.attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (dir) {
        if (mkdir(path.c_str(), 0777) != 0)
            hr = CfErrno(errno);
        else
            fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        // A read-only file is made without its write bits: the new
        // descriptor may still write, so nothing needs changing after.
        const mode_t mode = (en.fsMetadata.attributes & FILE_ATTRIBUTE_READONLY) ? (en.posixMode & 07555)
                                                                                 : (en.posixMode & 07777);
        // Made unnamed and linked at its name only once it is whole: its
        // size, attributes, state and mark are in place before any program
        // can open it by its name (one that opened it before its mark would
        // read its holes as zeros, and one before its size an empty file).
        struct stat existing;
        if (fstatat(AT_FDCWD, path.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else {
            const size_t slash = path.rfind('/');
            const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
            fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
            unnamed = fd >= 0;
            // A file system without unnamed files: made by its name.
            if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
                fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        if (fd < 0) {
            hr = HResultFromWin32(Win32FromErrno(errno, ERROR_FILE_EXISTS));
        } else {
            // Content to fetch: the file will be watched, its mark asked
            // while its attributes and state are written (after its size:
            // a cut of a marked file raises an event).
            if (en.fsMetadata.fileSize > 0 && !unnamed)
                cfengine::MarkEarly(path);
            if (ftruncate(fd, en.fsMetadata.fileSize) != 0)
                hr = CfErrno(errno);
            else if (en.fsMetadata.fileSize > 0 && unnamed)
                markAsked = cfengine::AskUnnamedMark(fd, path);
        }
    }
    if (Succeeded(hr) && fd < 0)
        hr = CfErrno(errno);
    if (Succeeded(hr) && !en.eaBuffer.empty()) {
        const NTSTATUS status =
            SetEaOfNewFile(fd, en.eaBuffer.data(), static_cast<uint32_t>(en.eaBuffer.size()));
        if (!NtSuccess(status))
            hr = HResultFromWin32(NtStatusToWin32(status));
    }
    if (Succeeded(hr)) {
        struct timespec times[2] = {CfTimespec(en.fsMetadata.lastAccessTime),
                                    CfTimespec(en.fsMetadata.lastWriteTime)};
        futimens(fd, times);
        cfstate::State s;
        s.placeholder = true;
        s.inSync = en.flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        s.populationDisabled = en.flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
        s.identity = en.fileIdentity;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            hr = CfErrno(errno);
        } else {
            cfstate::SetBaseline(s, st);
            hr = CfStoreStated(fd, s, st, path);
        }
    }
    if (unnamed && Failed(hr) && markAsked != 0) {
        cfengine::WatchUnnamed(fd, path, markAsked);  // its reply taken; the file goes unnamed
    } else if (unnamed && Succeeded(hr)) {
        if (en.fsMetadata.fileSize > 0 && !cfengine::WatchUnnamed(fd, path, markAsked)) {
            cfengine::Log(2, "A placeholder was not made: no keeper could mark " + path +
                                 " (reads of it would not wait for its content)");
            hr = CF_E_NOT_CONNECTED;
        } else if (linkat(AT_FDCWD, FdPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            hr = HResultFromWin32(Win32FromErrno(errno, ERROR_FILE_EXISTS));
        }
    }
    if (!dir && !unnamed && fd >= 0 && en.fsMetadata.fileSize > 0) {
        cfengine::SettleEarlyMark(path);
        // Never a full-size hole that nothing watches: without its mark the
        // file is not made.
        if (Succeeded(hr) && !cfengine::EnsureWatched(fd, epoch)) {
            cfengine::Log(2, "A placeholder was not made: no keeper could mark " + path +
                                 " (reads of it would not wait for its content)");
            hr = CF_E_NOT_CONNECTED;
        }
    }
    if (Failed(hr) && fd >= 0) {
        // Nothing half-made stays behind (an unnamed file goes with its
        // descriptor).
        if (dir)
            rmdir(path.c_str());
        else if (!unnamed)
            unlink(path.c_str());
    }
    if (fd >= 0)
        close(fd);
    opened = fd >= 0;
    return hr;
}

}  // namespace

HRESULT CfCreatePlaceholders(const WinPath &baseDirectory, CfPlaceholderCreateInfo *entries,
                             uint32_t count, uint32_t flags, uint32_t *entriesProcessed)
{
    if (entriesProcessed)
        *entriesProcessed = 0;
    if (!entries && count)
        return E_INVALIDARG;
    PosixPath base;
    MappedPathState mapped;
    if (!MapPathWithState(baseDirectory, base, MAP_PRESENCE_ONLY, mapped))
        return HResultFromLastError();
    if (mapped.known && mapped.error != 0)
        return CfErrno(mapped.error);
    // The base must be a folder. The mapping's lstat stands for the stat
    // unless it saw a link; when the mapping only knew the name, the stat
    // waits for the first entry: a base that is no folder fails its creation,
    // and only then is the base looked at, with the same answer as before any
    // entry was touched.
    const auto baseFailure = [&base] {
        struct stat st;
        if (stat(base.c_str(), &st) != 0)
            return CfErrno(errno);
        return S_ISDIR(st.st_mode) ? S_OK : HResultFromWin32(ERROR_DIRECTORY);
    };
    bool baseUnchecked = true;
    if (mapped.known && !S_ISLNK(mapped.st.st_mode)) {
        if (!S_ISDIR(mapped.st.st_mode))
            return HResultFromWin32(ERROR_DIRECTORY);
        baseUnchecked = false;
    } else if (mapped.known || count == 0) {
        const HRESULT hr = baseFailure();
        if (Failed(hr))
            return hr;
        baseUnchecked = false;
    }
    HRESULT first = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
        CfPlaceholderCreateInfo &en = entries[i];
        std::string rel;
        HRESULT hr = S_OK;
        bool opened = false;
        if (!CfRelativeName(en.relativeFileName, rel)) {
            hr = HResultFromWin32(ERROR_INVALID_NAME);
        } else if (en.fileIdentity.size() > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH ||
                   en.fsMetadata.fileSize < 0) {
            hr = E_INVALIDARG;
        } else {
            hr = MakeOnePlaceholder(base, rel, en, opened);
        }
        if (baseUnchecked) {
            // Nothing was made of the first entry: the base may be why.
            if (Failed(hr) && !opened) {
                const HRESULT baseHr = baseFailure();
                if (Failed(baseHr))
                    return baseHr;
            }
            baseUnchecked = false;
        }
        en.result = hr;
        if (entriesProcessed)
            ++*entriesProcessed;
        if (Failed(hr) && Succeeded(first))
            first = hr;
        if (Failed(hr) && (flags & CF_CREATE_FLAG_STOP_ON_ERROR))
            break;
    }
    return first;
}

HRESULT CfConvertToPlaceholder(FileHandle handle, const void *identity, uint32_t identityLength,
                               uint32_t flags, int64_t *usn)
{
    if (!handle)
        return E_HANDLE;
    if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength && !identity))
        return E_INVALIDARG;
    int fd = FileDescriptor(handle);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return CfErrno(errno);
    cfstate::StateLock lock(st);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return E_INVALIDARG;
    cfstate::State s;
    bool was = cfstate::Read(fd, s) && s.placeholder;
    if (!was) {
        s = cfstate::State();
        s.placeholder = true;
        if (S_ISREG(st.st_mode) && st.st_size > 0)
            s.resident.emplace_back(0, static_cast<uint64_t>(st.st_size));
        s.populationDisabled = S_ISDIR(st.st_mode) && !(flags & CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION);
    }
    s.identity.assign(static_cast<const char *>(identity), identityLength);
    if (flags & CF_CONVERT_FLAG_MARK_IN_SYNC) {
        s.inSync = true;
        cfstate::SetBaseline(s, st);
    }
    if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && S_ISREG(st.st_mode)) {
        if (s.pinState == CF_PIN_STATE_PINNED)
            return CF_E_PINNED;
        HRESULT hr = cfengine::Dehydrate(fd, s, {{0, static_cast<uint64_t>(st.st_size)}});
        if (Failed(hr))
            return hr;
    }
    if (usn)
        *usn = 0;
    return CfStore(fd, s);
}

HRESULT CfUpdatePlaceholder(FileHandle handle, const CfFsMetadata *metadata, const void *identity,
                            uint32_t identityLength, const CfFileRange *dehydrateRanges,
                            uint32_t rangeCount, uint32_t flags, int64_t *usn)
{
    if (!handle)
        return E_HANDLE;
    cfstate::StateLock lock(FileDescriptor(handle));
    CfLoaded loaded;
    HRESULT hr = CfLoad(handle, loaded);
    if (Failed(hr))
        return hr;
    auto &[fd, st, s] = loaded;
    if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength && !identity) ||
        (rangeCount && !dehydrateRanges))
        return E_INVALIDARG;
    if ((flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && (!s.inSync || cfstate::Modified(s, st)))
        return CF_E_NOT_IN_SYNC;
    bool regular = S_ISREG(st.st_mode);
    bool dehydrate = regular && ((flags & CF_UPDATE_FLAG_DEHYDRATE) || rangeCount > 0);
    if (dehydrate && s.pinState == CF_PIN_STATE_PINNED)
        return CF_E_PINNED;
    if (metadata) {
        int wfd = -1;
        if (regular && metadata->fileSize != st.st_size) {
            if (metadata->fileSize < 0)
                return E_INVALIDARG;
            wfd = CfWritableFd(fd);
            if (wfd < 0 || ftruncate(wfd, metadata->fileSize) != 0) {
                int err = errno;
                if (wfd >= 0)
                    close(wfd);
                return CfErrno(err);
            }
        }
        struct timespec times[2] = {
            metadata->lastAccessTime ? CfTimespec(metadata->lastAccessTime) : st.st_atim,
            metadata->lastWriteTime ? CfTimespec(metadata->lastWriteTime) : st.st_mtim};
        if (wfd >= 0) {
            futimens(wfd, times);
            close(wfd);
        } else {
            utimensat(AT_FDCWD, FdPath(fd).c_str(), times, 0);
        }
        fstat(fd, &st);
        cfstate::Clamp(s.resident, static_cast<uint64_t>(st.st_size));
        s.contentEnd = UINT64_MAX;  // the content the metadata describes, to the new size
    }
    if (identity || identityLength)
        s.identity.assign(static_cast<const char *>(identity), identityLength);
    if (flags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY)
        s.identity.clear();
    if (dehydrate) {
        cfstate::Ranges ranges;
        if (flags & CF_UPDATE_FLAG_DEHYDRATE) {
            ranges.emplace_back(0, static_cast<uint64_t>(st.st_size));
        } else {
            for (uint32_t i = 0; i < rangeCount; ++i) {
                const CfFileRange &r = dehydrateRanges[i];
                if (r.startingOffset < 0 || r.length < 0)
                    return E_INVALIDARG;
                cfstate::Add(ranges, static_cast<uint64_t>(r.startingOffset),
                             static_cast<uint64_t>(r.startingOffset) + static_cast<uint64_t>(r.length));
            }
        }
        HRESULT dhr = cfengine::Dehydrate(fd, s, ranges);
        if (Failed(dhr))
            return dhr;
        fstat(fd, &st);
    }
    if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) {
        s.inSync = true;
        cfstate::SetBaseline(s, st);
    } else if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) {
        s.inSync = false;
    } else if (s.inSync && metadata && !cfstate::Modified(s, st)) {
        cfstate::SetBaseline(s, st);
    }
    if (flags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION)
        s.populationDisabled = true;
    if (flags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION)
        s.populationDisabled = false;
    if (usn)
        *usn = 0;
    return CfStore(fd, s);
}

HRESULT CfGetPlaceholderInfo(FileHandle handle, CfPlaceholderInfoClass infoClass, void *buffer,
                             uint32_t length, uint32_t *returnedLength)
{
    if (returnedLength)
        *returnedLength = 0;
    CfLoaded loaded;
    HRESULT hr = CfLoad(handle, loaded);
    if (Failed(hr))
        return hr;
    auto &[fd, st, s] = loaded;
    if (!buffer && length)
        return E_POINTER;
    uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    bool modified = s.inSync && cfstate::Modified(s, st);
    bool inSync = s.inSync && !modified;
    uint32_t fixed;
    CfPlaceholderStandardInfo std{};
    CfPlaceholderBasicInfo basic{};
    const void *head;
    if (infoClass == CF_PLACEHOLDER_INFO_STANDARD) {
        fixed = offsetof(CfPlaceholderStandardInfo, fileIdentity);
        std.onDiskDataSize = static_cast<int64_t>(cfstate::Covered(s.resident, size));
        std.validatedDataSize = inSync ? std.onDiskDataSize : 0;
        std.modifiedDataSize = modified || !s.inSync ? static_cast<int64_t>(size) : 0;
        std.pinState = s.pinState;
        std.inSyncState = inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
        std.fileId = static_cast<int64_t>(st.st_ino);
        std.syncRootFileId = CfSyncRootFileId(fd);
        std.fileIdentityLength = static_cast<uint32_t>(s.identity.size());
        head = &std;
    } else if (infoClass == CF_PLACEHOLDER_INFO_BASIC) {
        fixed = offsetof(CfPlaceholderBasicInfo, fileIdentity);
        basic.pinState = s.pinState;
        basic.inSyncState = inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
        basic.fileId = static_cast<int64_t>(st.st_ino);
        basic.syncRootFileId = CfSyncRootFileId(fd);
        basic.fileIdentityLength = static_cast<uint32_t>(s.identity.size());
        head = &basic;
    } else {
        return E_INVALIDARG;
    }
    if (length < fixed)
        return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, head, fixed);
    uint32_t room = length - fixed;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, s.identity.size()));
    std::memcpy(static_cast<char *>(buffer) + fixed, s.identity.data(), n);
    if (returnedLength)
        *returnedLength = fixed + n;
    return n < s.identity.size() ? CF_E_MORE_DATA : S_OK;
}

HRESULT CfSetInSyncState(FileHandle handle, CfInSyncState state, uint32_t flags, int64_t *usn)
{
    if (!handle)
        return E_HANDLE;
    cfstate::StateLock lock(FileDescriptor(handle));
    CfLoaded loaded;
    HRESULT hr = CfLoad(handle, loaded);
    if (Failed(hr))
        return hr;
    auto &[fd, st, s] = loaded;
    s.inSync = state == CF_IN_SYNC_STATE_IN_SYNC;
    if (s.inSync)
        cfstate::SetBaseline(s, st);
    if (usn)
        *usn = 0;
    // Nothing has changed the file since CfLoad's stat.
    return CfStoreStated(fd, s, st);
}

HRESULT CfSetPinState(FileHandle handle, CfPinState state, uint32_t flags)
{
    if (state > CF_PIN_STATE_INHERIT)
        return E_INVALIDARG;
    if (!handle)
        return E_HANDLE;
    // Held for this file's store alone: the files below take their own.
    cfstate::StateLock lock(FileDescriptor(handle));
    CfLoaded loaded;
    HRESULT hr = CfLoad(handle, loaded);
    if (Failed(hr))
        return hr;
    auto &[fd, st, s] = loaded;
    if (!(flags & CF_SET_PIN_FLAG_RECURSE_ONLY)) {
        s.pinState = state;
        hr = CfStore(fd, s);
        if (Failed(hr))
            return hr;
    }
    lock.Unlock();
    if (S_ISDIR(st.st_mode) && (flags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY))) {
        std::string path = cfengine::RealPathOfFd(fd);
        if (!path.empty())
            CfPinTree(path, state, 0);
    }
    return S_OK;
}

HRESULT CfHydratePlaceholder(FileHandle handle, int64_t offset, int64_t length, uint32_t flags)
{
    if (!handle)
        return E_HANDLE;
    cfstate::StateLock lock(FileDescriptor(handle));
    CfLoaded loaded;
    HRESULT hr = CfLoadRange(handle, offset, length, loaded);
    if (Failed(hr))
        return hr;
    auto &[fd, st, s] = loaded;
    if (!S_ISREG(st.st_mode))
        return S_OK;
    hr = CfMendResidency(fd, s, st);
    lock.Unlock();
    if (Failed(hr))
        return hr;
    uint64_t start = static_cast<uint64_t>(offset);
    uint64_t end = length == -1 || static_cast<uint64_t>(length) > UINT64_MAX - start
                       ? UINT64_MAX
                       : start + static_cast<uint64_t>(length);
    return cfengine::HydrateFd(fd, start, end);
}

HRESULT CfDehydratePlaceholder(FileHandle handle, int64_t offset, int64_t length, uint32_t flags)
{
    CfLoaded loaded;
    HRESULT hr = CfLoadRange(handle, offset, length, loaded);
    if (Failed(hr))
        return hr;
    auto &[fd, st, s] = loaded;
    if (!S_ISREG(st.st_mode))
        return E_INVALIDARG;
    if (s.pinState == CF_PIN_STATE_PINNED)
        return CF_E_PINNED;
    if (!s.inSync)
        return CF_E_NOT_IN_SYNC;
    uint64_t start = static_cast<uint64_t>(offset);
    uint64_t end = length == -1 ? UINT64_MAX : start + static_cast<uint64_t>(length);
    return cfengine::Dehydrate(fd, s, {{start, end}}, true);
}

uint32_t CfConnectedStatusOfRoot(const std::string &rootPosix);  // cfengine.cpp

HRESULT CfGetSyncRootInfoByPath(const WinPath &path, CfSyncRootInfoClass infoClass, void *buffer,
                                uint32_t length, uint32_t *returnedLength)
{
    if (returnedLength)
        *returnedLength = 0;
    PosixPath p;
    if (!MapPath(path, p))
        return HResultFromLastError();
    char *real = realpath(p.c_str(), nullptr);
    if (!real)
        return CfErrno(errno);
    std::string posix = real;
    free(real);
    SyncRootInfo info;
    std::string root;
    if (!FindSyncRootForPath(posix, info, &root))
        return CF_E_NOT_UNDER_SYNC_ROOT;
    if (infoClass != CF_SYNC_ROOT_INFO_STANDARD && infoClass != CF_SYNC_ROOT_INFO_BASIC)
        return E_INVALIDARG;
    struct stat st;
    if (stat(root.c_str(), &st) != 0)
        return CfErrno(errno);
    if (infoClass == CF_SYNC_ROOT_INFO_BASIC) {
        if (length < sizeof(int64_t))
            return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
        int64_t id = static_cast<int64_t>(st.st_ino);
        std::memcpy(buffer, &id, sizeof id);
        if (returnedLength)
            *returnedLength = sizeof id;
        return S_OK;
    }
    CfSyncRootStandardInfo out{};
    out.syncRootFileId = static_cast<int64_t>(st.st_ino);
    out.hydrationPolicyPrimary = info.hydrationPolicy;
    out.hydrationPolicyModifier = info.hydrationPolicyModifier;
    out.populationPolicyPrimary = info.populationPolicy;
    out.inSyncPolicy = info.inSyncPolicy;
    out.hardLinkPolicy = info.hardlinkPolicy;
    out.providerStatus = CfConnectedStatusOfRoot(root);
    std::u16string name = info.displayNameResource.substr(0, 255);
    std::u16string version = info.version.substr(0, 255);
    std::copy(name.begin(), name.end(), out.providerName);
    std::copy(version.begin(), version.end(), out.providerVersion);
    out.syncRootIdentityLength = static_cast<uint32_t>(info.context.size());
    const uint32_t fixed = offsetof(CfSyncRootStandardInfo, syncRootIdentity);
    if (!buffer || length < fixed)
        return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, &out, fixed);
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(length - fixed, info.context.size()));
    std::memcpy(static_cast<char *>(buffer) + fixed, info.context.data(), n);
    if (returnedLength)
        *returnedLength = fixed + n;
    return n < info.context.size() ? CF_E_MORE_DATA : S_OK;
}

uint32_t CloudAttributesOfFd(int fd, uint32_t *tag)
{
    cfstate::State s;
    struct stat st;
    if (!cfstate::Read(fd, s) || fstat(fd, &st) != 0)
        return 0;
    return CfAttributesOfState(s, st, tag);
}

uint32_t CloudAttributesOfPath(const char *posixPath, uint32_t *tag)
{
    struct stat st;
    if (lstat(posixPath, &st) != 0)
        return 0;
    return CloudAttributesOfStated(posixPath, st.st_mode, static_cast<uint64_t>(st.st_size), tag);
}

uint32_t CloudAttributesOfStated(const char *posixPath, uint32_t mode, uint64_t size, uint32_t *tag)
{
    cfstate::State s;
    if (!cfstate::ReadPath(posixPath, s))
        return 0;
    struct stat st{};
    st.st_mode = static_cast<mode_t>(mode);
    st.st_size = static_cast<off_t>(size);
    return CfAttributesOfState(s, st, tag);
}

bool ApplyCloudPinAttributes(const char *posixPath, uint32_t attributes)
{
    int fd = open(posixPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    // Read and written under the state's lock, only the pin changed: a state
    // read before the serving process stored its own (a dehydration's,
    // without the freed ranges) and written back after it would record those
    // ranges resident again, over holes.
    cfstate::StateLock lock(fd);
    cfstate::State s;
    if (cfstate::Read(fd, s) && s.placeholder) {
        uint32_t pin = (attributes & FILE_ATTRIBUTE_PINNED)     ? CF_PIN_STATE_PINNED
                       : (attributes & FILE_ATTRIBUTE_UNPINNED) ? CF_PIN_STATE_UNPINNED
                                                                : CF_PIN_STATE_UNSPECIFIED;
        if (pin != s.pinState) {
            s.pinState = pin;
            ok = cfstate::Write(fd, s);
        }
    }
    const int err = errno;
    lock.Unlock();
    close(fd);
    errno = err;
    return ok;
}

}  // namespace plat
