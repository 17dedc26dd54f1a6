// Files with Windows semantics on Linux descriptors.

#include "platform/file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/fileobject.h"
#include "platform/linux/mappedpath.h"
#include "platform/path.h"

namespace plat {

// --- Fault injection -------------------------------------------------------------

namespace {

struct Fault {
    std::atomic<uint32_t> code{0};
    std::atomic<int> count{0};
};

std::array<Fault, static_cast<size_t>(FileOp::Count_)> faults;
std::atomic<bool> anyFault{false};
std::mutex faultMutex;

}  // namespace

void InjectFault(FileOp op, uint32_t code, int count)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    Fault &f = faults[static_cast<size_t>(op)];
    f.code = code;
    f.count = count;
    anyFault = true;
}

void ClearFaults()
{
    std::lock_guard<std::mutex> lock(faultMutex);
    for (Fault &f : faults) {
        f.code = 0;
        f.count = 0;
    }
    anyFault = false;
}

bool TakeFault(FileOp op)
{
    if (!anyFault.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(faultMutex);
    Fault &f = faults[static_cast<size_t>(op)];
    int count = f.count;
    if (count == 0)
        return false;
    if (count > 0)
        f.count = count - 1;
    SetLastError(f.code);
    return true;
}

namespace {

constexpr const char *kAttributeXattr = "user.vx.attr";
constexpr uint32_t kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool Fail(uint32_t code)
{
    SetLastError(code);
    return false;
}

bool FailErrno(int err = errno)
{
    SetLastErrorFromErrno(err);
    return false;
}

std::string ParentOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Nothing at path: ERROR_FILE_NOT_FOUND when its directory exists, else
// ERROR_PATH_NOT_FOUND, as Windows tells the two apart.
uint32_t MissingCode(const PosixPath &path)
{
    struct stat st;
    std::string parent = ParentOf(path.Text());
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

// errno of a path operation as the Windows code.
bool FailPath(const PosixPath &path, int err, uint32_t existsCode = ERROR_ALREADY_EXISTS)
{
    if (err == ENOENT)
        return Fail(MissingCode(path));
    SetLastErrorFromErrno(err, existsCode);
    return false;
}

// The opening of every operation on an open handle: a null handle fails with
// ERROR_INVALID_HANDLE, then a fault injected for op fails with its code.
bool EnterHandleOp(FileHandle handle, FileOp op)
{
    if (!handle)
        return Fail(ERROR_INVALID_HANDLE);
    return !TakeFault(op);
}

// The opening of an operation on a path: a fault injected for op, then the
// mapping of the path. False with the last error set when either fails.
bool EnterPathOp(FileOp op, const WinPath &path, PosixPath &p)
{
    return !TakeFault(op) && MapPath(path, p);
}

// The lstat of a mapped path; on failure the path operation's code is set.
bool LstatPath(const PosixPath &p, struct stat &st)
{
    return lstat(p.c_str(), &st) == 0 || FailPath(p, errno);
}

// The same, the mapping's own answer when it had one.
bool LstatMapped(const PosixPath &p, const MappedPathState &mapped, struct stat &st)
{
    if (!mapped.known)
        return LstatPath(p, st);
    st = mapped.st;
    return mapped.error == 0 || FailPath(p, mapped.error);
}

bool IsReadOnlyMode(mode_t mode)
{
    return !(mode & S_IWUSR);
}

int64_t FileTimeToNs100(uint64_t ft)
{
    return static_cast<int64_t>(ft) - static_cast<int64_t>(FILETIME_UNIX_EPOCH);
}

struct timespec TimespecFromFileTime(uint64_t ft)
{
    int64_t units = FileTimeToNs100(ft);
    int64_t seconds = units / 10000000;
    int64_t rest = units % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

uint64_t FileTimeOf(const struct statx_timestamp &t)
{
    return FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

bool StatxFd(int fd, struct statx &st)
{
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return FailErrno();
    return true;
}

uint32_t StoredAttributesOf(const char *name, bool follow)
{
    uint32_t value = 0;
    ssize_t n = follow ? getxattr(name, kAttributeXattr, &value, sizeof value)
                       : lgetxattr(name, kAttributeXattr, &value, sizeof value);
    return n == static_cast<ssize_t>(sizeof value) ? (value & kStoredAttributes) : 0;
}

uint32_t AttributesFromStatx(const struct statx &st, uint32_t stored, const PosixPath &path)
{
    if (S_ISLNK(st.stx_mode)) {
        struct stat target;
        bool dir = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    }
    uint32_t attributes = S_ISDIR(st.stx_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnlyMode(st.stx_mode))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes | stored;
}

// Folds a Windows lock range (unsigned 64-bit) into what fcntl takes.
void LockRange(uint64_t offset, uint64_t length, int64_t &start, int64_t &len)
{
    start = static_cast<int64_t>(offset & static_cast<uint64_t>(INT64_MAX));
    if (length == 0)
        length = 1;
    uint64_t room = static_cast<uint64_t>(INT64_MAX - start) + 1;
    len = static_cast<int64_t>(length > room ? room : length);
}

bool OfdLock(int fd, short type, int64_t start, int64_t len, bool wait)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return Fail(ERROR_LOCK_VIOLATION);
        return FailErrno();
    }
}

bool Overlaps(const FileObject::HeldLock &l, int64_t start, int64_t len)
{
    return l.start < start + len && start < l.start + l.length;
}

// Copies the user extended attributes of one descriptor to another.
void CopyXattrs(int from, int to)
{
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0)
        return;
    std::string names(static_cast<size_t>(size), '\0');
    size = flistxattr(from, names.data(), names.size());
    if (size <= 0)
        return;
    std::string value;
    for (size_t i = 0; i < static_cast<size_t>(size);) {
        const char *name = names.c_str() + i;
        size_t nameLen = std::strlen(name);
        i += nameLen + 1;
        if (std::strncmp(name, "user.", 5) != 0)
            continue;
        ssize_t vlen = fgetxattr(from, name, nullptr, 0);
        if (vlen < 0)
            continue;
        value.resize(static_cast<size_t>(vlen));
        vlen = fgetxattr(from, name, value.data(), value.size());
        if (vlen >= 0)
            fsetxattr(to, name, value.data(), static_cast<size_t>(vlen), 0);
    }
}

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FailErrno();
        }
        if (n == 0)
            return Fail(ERROR_DISK_FULL);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A new file beside target, made exclusively (never through a planted link).
int CreateBeside(const std::string &target, mode_t mode, std::string &name)
{
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = ParentOf(target) + "/." + BaseOf(target) + ".vxmove-" + std::to_string(rd() % 1000000);
        int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Moves a regular file to another file system: a copy beside the target, which
// then takes the target's name by rename(2).
bool CopyAcross(const PosixPath &from, const PosixPath &to, bool replace, bool writeThrough)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return FailPath(from, errno);
    struct stat st;
    if (fstat(in, &st) != 0) {
        int err = errno;
        close(in);
        return FailErrno(err);
    }
    std::string temp;
    int out = CreateBeside(to.Text(), st.st_mode & 07777, temp);
    if (out < 0) {
        int err = errno;
        close(in);
        return FailPath(to, err);
    }
    bool ok = true;
    std::string buffer(1 << 20, '\0');
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = FailErrno();
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok) {
        CopyXattrs(in, out);
        fchmod(out, st.st_mode & 07777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
        if (writeThrough && fsync(out) != 0)
            ok = FailErrno();
    }
    close(in);
    if (close(out) != 0 && ok)
        ok = FailErrno();
    if (ok) {
        int rc = replace ? rename(temp.c_str(), to.c_str())
                         : renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0)
            ok = FailPath(to, errno);
    }
    if (!ok) {
        uint32_t code = GetLastError();
        unlink(temp.c_str());
        return Fail(code);
    }
    if (unlink(from.c_str()) != 0)
        return FailPath(from, errno);
    return true;
}

}  // namespace

// --- Opening and closing ------------------------------------------------------------

namespace {

// What CreateFile was asked for, as its steps read it.
struct OpenRequest {
    uint32_t access = 0;
    uint32_t disposition = 0;
    uint32_t flagsAndAttributes = 0;
    bool all = false;
    bool wantRead = false;
    bool wantWrite = false;
    bool deleteOnClose = false;
    bool backup = false;
    bool openLink = false;
    bool exactName = false;
};

// Whether the file's presence and type allow the disposition; fails with
// the code the system gives when not.
bool DispositionAllowed(const OpenRequest &r, const PosixPath &p, bool exists, const struct stat &st)
{
    if (!exists) {
        int err = errno;
        if (err != ENOENT)
            return FailPath(p, err);
        if (r.disposition == OPEN_EXISTING || r.disposition == TRUNCATE_EXISTING)
            return Fail(MissingCode(p));
    } else if (r.disposition == CREATE_NEW) {
        return Fail(ERROR_FILE_EXISTS);
    } else if (S_ISDIR(st.st_mode)) {
        if (!r.backup || r.disposition == CREATE_ALWAYS || r.disposition == TRUNCATE_EXISTING)
            return Fail(ERROR_ACCESS_DENIED);
    } else if (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode) &&
               (r.wantWrite || r.disposition == CREATE_ALWAYS)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    return true;
}

// The open(2) flags for what is asked of what is there.
int OpenFlagsFor(const OpenRequest &r, bool exists, const struct stat &st)
{
    const bool isLink = exists && S_ISLNK(st.st_mode);
    const bool isDir = exists && S_ISDIR(st.st_mode);
    int oflags = O_CLOEXEC | O_NOCTTY;
    if (isLink)
        return oflags | O_PATH | O_NOFOLLOW;
    if (isDir)
        return oflags | (r.wantRead ? O_RDONLY : O_PATH) | O_DIRECTORY;
    if (r.wantWrite)
        oflags |= O_RDWR;
    else if (r.wantRead || !exists)
        oflags |= O_RDONLY;
    else
        oflags |= O_PATH;
    switch (r.disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: break;
    }
    return oflags;
}

// The handle of an opened descriptor, with the rights it was asked for and got.
FileObject *MakeFileObject(const OpenRequest &r, int fd, int oflags, const struct stat &opened, PosixPath &&p)
{
    auto *h = new FileObject;
    h->fd = fd;
    const int accmode = oflags & O_PATH ? -1 : (oflags & O_ACCMODE);
    h->canRead = r.wantRead && (accmode == O_RDONLY || accmode == O_RDWR);
    h->canWrite = r.wantWrite && (accmode == O_WRONLY || accmode == O_RDWR);
    h->canWriteAttributes = r.all || r.wantWrite || (r.access & FILE_WRITE_ATTRIBUTES);
    h->canReadEa = r.all || (r.access & (GENERIC_READ | FILE_READ_EA | FILE_WRITE_EA));
    h->canWriteEa = r.all || (r.access & (GENERIC_WRITE | FILE_WRITE_EA));
    h->deleteOnClose = r.deleteOnClose;
    h->isDirectory = S_ISDIR(opened.st_mode);
    h->isRegular = S_ISREG(opened.st_mode);
    h->isLink = S_ISLNK(opened.st_mode);
    h->dev = opened.st_dev;
    h->ino = opened.st_ino;
    h->path = std::move(p);
    if (h->isRegular && h->canRead) {
        if (r.flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN)
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        else if (r.flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS)
            posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    h->writesAhead = h->isRegular && h->canWrite && (r.flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN);
    return h;
}

}  // namespace

FileHandle CreateFile(const WinPath &path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flagsAndAttributes, uint32_t posixMode)
{
    (void)share;
    if (TakeFault(FileOp::Open))
        return nullptr;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    OpenRequest r;
    r.access = access;
    r.disposition = disposition;
    r.flagsAndAttributes = flagsAndAttributes;
    r.all = access & GENERIC_ALL;
    r.wantRead = r.all || (access & (GENERIC_READ | FILE_READ_DATA | GENERIC_EXECUTE));
    r.wantWrite = r.all || (access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA));
    r.deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    r.backup = flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;
    r.openLink = flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
    r.exactName = flagsAndAttributes & FILE_FLAG_POSIX_SEMANTICS;
    if ((disposition == TRUNCATE_EXISTING && !r.wantWrite) || (r.deleteOnClose && !(r.all || (access & DELETE)))) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    PosixPath p;
    MappedPathState mapped;
    if (!MapPathWithState(path, p, r.exactName ? MAP_EXACT_CASE : 0, mapped))
        return nullptr;

    struct stat st;
    bool exists;
    // The mapping's lstat answers for stat too, unless it saw a link.
    if (mapped.known && (r.openLink || mapped.error != 0 || !S_ISLNK(mapped.st.st_mode))) {
        exists = mapped.error == 0;
        st = mapped.st;
        errno = mapped.error;
    } else if (r.exactName && disposition == CREATE_NEW) {
        // The exclusive create below fails on a name that is taken.
        exists = false;
        errno = ENOENT;
    } else {
        exists = (r.openLink ? lstat(p.c_str(), &st) : stat(p.c_str(), &st)) == 0;
    }
    if (!DispositionAllowed(r, p, exists, st))
        return nullptr;

    int oflags = OpenFlagsFor(r, exists, st);
    mode_t mode = posixMode & 07777;
    if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~0222u;

    int fd = open(p.c_str(), oflags, mode);
    if (fd < 0 && errno == EACCES && (oflags & O_ACCMODE) == O_RDWR) {
        // Write-only rights: the handle then has no read access to the content.
        oflags = (oflags & ~O_ACCMODE) | O_WRONLY;
        fd = open(p.c_str(), oflags, mode);
    }
    if (fd < 0) {
        FailPath(p, errno, ERROR_FILE_EXISTS);
        return nullptr;
    }

    // An exclusive create made a new regular file: only a handle that
    // removes it at close needs its identity.
    struct stat opened {};
    const bool madeNew = (oflags & O_CREAT) && (oflags & O_EXCL);
    if (madeNew && !r.deleteOnClose) {
        opened.st_mode = S_IFREG;
    } else if (fstat(fd, &opened) != 0) {
        FailErrno();
        close(fd);
        return nullptr;
    }

    FileObject *h = MakeFileObject(r, fd, oflags, opened, std::move(p));
    uint32_t stored = flagsAndAttributes & kStoredAttributes;
    if (stored && !exists && h->isRegular)
        fsetxattr(fd, kAttributeXattr, &stored, sizeof stored, 0);

    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

// Whether this process can name a file it holds only by its descriptor
// (linkat through /proc, which needs no privilege). Asked once.
bool CanLinkByDescriptor()
{
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

FileHandle CreateUnnamedFile(const WinPath &path, uint32_t flagsAndAttributes, uint32_t posixMode)
{
    if (TakeFault(FileOp::Open))
        return nullptr;
    if (!CanLinkByDescriptor()) {
        Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    PosixPath p;
    const bool exactName = flagsAndAttributes & FILE_FLAG_POSIX_SEMANTICS;
    if (!MapPath(path, p, exactName ? MAP_EXACT_CASE : 0))
        return nullptr;
    mode_t mode = posixMode & 07777;
    if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~0222u;
    // Without O_EXCL: the file may be linked later.
    const int fd = open(ParentOf(p.Text()).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        // EISDIR: a kernel that does not know O_TMPFILE opened the folder.
        if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)
            Fail(ERROR_NOT_SUPPORTED);
        else if (err == ENOENT || err == ENOTDIR)
            Fail(ERROR_PATH_NOT_FOUND);
        else
            FailErrno(err);
        return nullptr;
    }
    auto *h = new FileObject;
    h->fd = fd;
    h->canRead = true;
    h->canWrite = true;
    h->canWriteAttributes = true;
    h->canReadEa = true;
    h->canWriteEa = true;
    h->isRegular = true;
    h->unnamed = true;
    h->path = std::move(p);
    SetLastError(ERROR_SUCCESS);
    return h;
}

bool LinkFile(FileHandle handle, const WinPath &path, uint32_t flags)
{
    if (!handle)
        return Fail(ERROR_INVALID_HANDLE);
    if (!handle->unnamed)
        return Fail(ERROR_INVALID_PARAMETER);
    if (TakeFault(FileOp::Move))
        return false;
    PosixPath p;
    MappedPathState state;
    if (!MapPathWithState(path, p, (flags & FILE_FLAG_POSIX_SEMANTICS) ? MAP_EXACT_CASE : 0, state))
        return false;
    // A name in other letter case stands for this one, as it would for a
    // create.
    if (state.known && state.error == 0)
        return Fail(ERROR_ALREADY_EXISTS);
    if (linkat(AT_FDCWD, FdPath(handle->fd).c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int err = errno;
        if (err == EEXIST)
            return Fail(ERROR_ALREADY_EXISTS);
        if (err == ENOENT || err == ENOTDIR)
            return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno(err);
    }
    handle->unnamed = false;
    handle->path = std::move(p);
    return true;
}

bool CloseHandle(FileHandle handle)
{
    if (!handle)
        return Fail(ERROR_INVALID_HANDLE);
    if (handle->borrowed)
        return true;
    if (TakeFault(FileOp::Close))
        return false;
    if (handle->deleteOnClose) {
        // Only when the name still names the file this handle has open.
        struct stat st;
        if (lstat(handle->path.c_str(), &st) == 0 && st.st_dev == handle->dev &&
            st.st_ino == handle->ino)
            unlink(handle->path.c_str());
    }
    int rc = close(handle->fd);
    int err = errno;
    delete handle;
    if (rc != 0 && err != EINTR)
        return FailErrno(err);
    return true;
}

FileHandle StdFileHandle(int stream)
{
    static FileObject streams[3];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 3; ++i) {
            streams[i].fd = i;
            streams[i].borrowed = true;
            streams[i].canRead = i == 0;
            streams[i].canWrite = i != 0;
            streams[i].path = PosixPath(FdPath(i));
        }
    });
    if (stream < 0 || stream > 2 || fcntl(stream, F_GETFD) == -1) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &streams[stream];
}

int FileDescriptor(FileHandle handle)
{
    return handle ? handle->fd : -1;
}

const PosixPath *HandlePath(FileHandle handle)
{
    return handle ? &handle->path : nullptr;
}

// --- Content ----------------------------------------------------------------------

bool ReadFile(FileHandle handle, void *buffer, uint32_t size, uint32_t *read)
{
    if (read)
        *read = 0;
    if (!EnterHandleOp(handle, FileOp::Read))
        return false;
    if (!handle->canRead)
        return Fail(ERROR_ACCESS_DENIED);
    bool regular = handle->isRegular;
    if (handle->borrowed) {
        struct stat st;
        regular = fstat(handle->fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    char *out = static_cast<char *>(buffer);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::read(handle->fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (read)
                *read = done;
            return FailErrno();
        }
        if (n == 0)
            break;
        done += static_cast<uint32_t>(n);
        if (!regular)
            break;
    }
    if (read)
        *read = done;
    return true;
}

namespace {

// How far ahead of a sequential writer the page cache is made ready, and the
// smallest write that looks ahead.
constexpr int64_t kWriteAhead = 8 << 20;
constexpr uint32_t kWriteAheadMinWrite = 64 << 10;

// Makes the pages of a sequential writer's next writes in the page cache
// before it reaches them, where they lie in a part of the file not written
// yet (a hole inside its size, as a file given its size up front has):
// read-ahead fills a hole with zeros without reading the disk, and the
// writes then find their pages made. A large write makes its new pages as
// large folios; where the system hands its free memory back to a host
// (free page reporting), those come from memory taken back and cost far
// more than the small pages read-ahead makes, about ten times over for a
// new 1 GiB file on such a machine. Best effort: a failure changes nothing.
//
// False only when the file position could not be put back after the look
// for data (the write must then fail, not land elsewhere).
bool PrepareWriteAhead(FileObject *h, uint32_t size)
{
    const off_t at = lseek(h->fd, 0, SEEK_CUR);
    if (at < 0)
        return true;
    const int64_t end = static_cast<int64_t>(at) + size;
    const int64_t prepared = h->preparedTo.load(std::memory_order_relaxed);
    if (end <= prepared - kWriteAhead / 2)
        return true;
    const int64_t from = std::max<int64_t>(prepared, at);
    int64_t to = end + kWriteAhead;
    h->preparedTo.store(to, std::memory_order_relaxed);
    // Data already there (an older file written over) is left alone: reading
    // it ahead would only read what is about to be replaced.
    // (The look moves the file position, which is put back before anything
    // else.)
    const off_t data = lseek(h->fd, static_cast<off_t>(from), SEEK_DATA);
    const int lookError = errno;
    if (lseek(h->fd, at, SEEK_SET) != at) {
        // The write would land elsewhere: it is refused rather than misplaced.
        h->writesAhead = false;
        return false;
    }
    if (data >= 0)
        to = std::min<int64_t>(to, data);
    else if (lookError != ENXIO)
        return true;
    if (to > from)
        posix_fadvise(h->fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
    return true;
}

}  // namespace

bool WriteFile(FileHandle handle, const void *data, uint32_t size, uint32_t *written)
{
    if (written)
        *written = 0;
    if (!EnterHandleOp(handle, FileOp::Write))
        return false;
    if (!handle->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    if (handle->writesAhead && size >= kWriteAheadMinWrite && !PrepareWriteAhead(handle, size))
        return FailErrno();
    const char *in = static_cast<const char *>(data);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(handle->fd, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (written)
                *written = done;
            return FailErrno();
        }
        if (n == 0) {
            if (written)
                *written = done;
            return Fail(ERROR_DISK_FULL);
        }
        done += static_cast<uint32_t>(n);
    }
    if (written)
        *written = done;
    return true;
}

bool SetFilePointerEx(FileHandle handle, int64_t distance, int64_t *newPosition, uint32_t method)
{
    if (!EnterHandleOp(handle, FileOp::Seek))
        return false;
    int64_t base = 0;
    switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: {
        off_t cur = lseek(handle->fd, 0, SEEK_CUR);
        if (cur < 0)
            return FailErrno();
        base = cur;
        break;
    }
    case FILE_END: {
        struct stat st;
        if (fstat(handle->fd, &st) != 0)
            return FailErrno();
        base = st.st_size;
        break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
    int64_t target;
    if (__builtin_add_overflow(base, distance, &target))
        return Fail(ERROR_INVALID_PARAMETER);
    if (target < 0)
        return Fail(ERROR_NEGATIVE_SEEK);
    off_t pos = lseek(handle->fd, target, SEEK_SET);
    if (pos < 0)
        return FailErrno();
    if (newPosition)
        *newPosition = pos;
    return true;
}

bool SetEndOfFile(FileHandle handle)
{
    if (!EnterHandleOp(handle, FileOp::SetEnd))
        return false;
    if (!handle->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    off_t pos = lseek(handle->fd, 0, SEEK_CUR);
    if (pos < 0)
        return FailErrno();
    while (ftruncate(handle->fd, pos) != 0) {
        if (errno != EINTR)
            return FailErrno();
    }
    return true;
}

bool GetFileSizeEx(FileHandle handle, int64_t *size)
{
    if (!handle)
        return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(handle->fd, &st) != 0)
        return FailErrno();
    *size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return true;
}

bool FlushFileBuffers(FileHandle handle)
{
    if (!EnterHandleOp(handle, FileOp::Flush))
        return false;
    if (!handle->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    if (fsync(handle->fd) != 0 && errno != EINVAL)
        return FailErrno();
    return true;
}

bool GetFileInformationByHandle(FileHandle handle, FileInformation &out)
{
    if (!handle)
        return Fail(ERROR_INVALID_HANDLE);
    struct statx st;
    if (!StatxFd(handle->fd, st))
        return false;
    FileInformation info;
    uint32_t stored = S_ISLNK(st.stx_mode) ? 0 : StoredAttributesOf(FdPath(handle->fd).c_str(), true);
    info.attributes = AttributesFromStatx(st, stored, handle->path);
    if (!S_ISLNK(st.stx_mode))
        info.attributes |= CloudAttributesOfFd(handle->fd);
    info.creationTime = FileTimeOf((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime);
    info.lastAccessTime = FileTimeOf(st.stx_atime);
    info.lastWriteTime = FileTimeOf(st.stx_mtime);
    info.changeTime = FileTimeOf(st.stx_ctime);
    info.volumeSerialNumber = static_cast<uint32_t>((st.stx_dev_major << 20) ^ st.stx_dev_minor);
    info.size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    info.numberOfLinks = st.stx_nlink;
    info.fileIndex = st.stx_ino;
    out = info;
    return true;
}

bool GetFileTime(FileHandle handle, uint64_t *creation, uint64_t *lastAccess, uint64_t *lastWrite)
{
    if (!EnterHandleOp(handle, FileOp::GetTime))
        return false;
    struct statx st;
    if (!StatxFd(handle->fd, st))
        return false;
    if (creation)
        *creation = FileTimeOf((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime);
    if (lastAccess)
        *lastAccess = FileTimeOf(st.stx_atime);
    if (lastWrite)
        *lastWrite = FileTimeOf(st.stx_mtime);
    return true;
}

bool SetFileTime(FileHandle handle, const uint64_t *creation, const uint64_t *lastAccess,
                 const uint64_t *lastWrite)
{
    (void)creation;
    if (!EnterHandleOp(handle, FileOp::SetTime))
        return false;
    if (!handle->canWriteAttributes)
        return Fail(ERROR_ACCESS_DENIED);
    auto pick = [](const uint64_t *ft) {
        struct timespec ts;
        if (!ft || *ft == 0 || *ft == UINT64_MAX) {
            ts.tv_sec = 0;
            ts.tv_nsec = UTIME_OMIT;
        } else {
            ts = TimespecFromFileTime(*ft);
        }
        return ts;
    };
    struct timespec times[2] = {pick(lastAccess), pick(lastWrite)};
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return true;
    int rc = (handle->canRead || handle->canWrite)
                 ? futimens(handle->fd, times)
                 : utimensat(AT_FDCWD, FdPath(handle->fd).c_str(), times, 0);
    if (rc != 0)
        return FailErrno();
    return true;
}

// --- Locks ------------------------------------------------------------------------

bool LockFileEx(FileHandle handle, uint32_t flags, uint64_t offset, uint64_t length)
{
    if (!EnterHandleOp(handle, FileOp::Lock))
        return false;
    int64_t start, len;
    LockRange(offset, length, start, len);
    const bool exclusive = flags & LOCKFILE_EXCLUSIVE_LOCK;
    bool sharedHeld = false;
    for (const auto &held : handle->locks) {
        if (!Overlaps(held, start, len))
            continue;
        // Windows locks never convert: a handle's own lock conflicts with an
        // exclusive request (where waiting would wait for ever).
        if (exclusive || held.exclusive)
            return Fail(ERROR_LOCK_VIOLATION);
        sharedHeld = true;
    }
    if (!sharedHeld || !exclusive) {
        if (!OfdLock(handle->fd, exclusive ? F_WRLCK : F_RDLCK, start, len,
                     !(flags & LOCKFILE_FAIL_IMMEDIATELY)))
            return false;
    }
    handle->locks.push_back({start, len, exclusive});
    return true;
}

bool UnlockFileEx(FileHandle handle, uint64_t offset, uint64_t length)
{
    if (!EnterHandleOp(handle, FileOp::Unlock))
        return false;
    int64_t start, len;
    LockRange(offset, length, start, len);
    auto &locks = handle->locks;
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (it->start != start || it->length != len)
            continue;
        locks.erase(it);
        if (!OfdLock(handle->fd, F_UNLCK, start, len, false))
            return false;
        // Shared locks of this handle that overlapped the range stay held.
        for (const auto &held : locks)
            if (Overlaps(held, start, len))
                OfdLock(handle->fd, held.exclusive ? F_WRLCK : F_RDLCK, held.start, held.length, false);
        return true;
    }
    return Fail(ERROR_NOT_LOCKED);
}

uint32_t FileCreationMask()
{
    // Read once: the process never changes its mask, and a read per created
    // file would cost more than the creation itself. /proc tells it without
    // the umask(0)/umask(old) pair, which would let a file created by another
    // thread in between get mode 0666.
    static const uint32_t mask = [] {
        if (FILE *f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    std::fclose(f);
                    return static_cast<uint32_t>(value);
                }
            }
            std::fclose(f);
        }
        mode_t old = umask(022);
        umask(old);
        return static_cast<uint32_t>(old);
    }();
    return mask;
}

// --- Path operations --------------------------------------------------------------

uint32_t GetStoredAttributes(const PosixPath &path)
{
    return StoredAttributesOf(path.c_str(), false);
}

bool SetFileAttributes(const WinPath &path, uint32_t attributes)
{
    if (TakeFault(FileOp::SetAttributes))
        return false;
    PosixPath p;
    MappedPathState mapped;
    if (!MapPathWithState(path, p, 0, mapped))
        return false;
    struct stat st;
    if (!LstatMapped(p, mapped, st))
        return false;
    if (S_ISLNK(st.st_mode))
        return true;
    // The pin state first: when it cannot be stored, nothing has changed.
    const unsigned present = ListOwnXattrs(p.c_str());
    if ((present & XATTRS_CLOUD) && !ApplyCloudPinAttributes(p.c_str(), attributes))
        return FailPath(p, errno);
    // Hidden and system next, before the mode: a file its owner may not
    // write takes them as WriteAttribute writes them.
    const uint32_t stored = attributes & kStoredAttributes;
    if ((stored || (present & XATTRS_STORED)) && stored != StoredAttributesOf(p.c_str(), false)) {
        const int fd = open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return FailPath(p, errno);
        const int rc = cfstate::WriteAttribute(fd, kAttributeXattr, stored ? &stored : nullptr, sizeof stored);
        const int err = errno;
        close(fd);
        if (rc != 0)
            return FailPath(p, err);
    }
    if (S_ISREG(st.st_mode)) {
        mode_t mode = st.st_mode & 07777;
        mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222u) : (mode | S_IWUSR);
        if (wanted != mode && chmod(p.c_str(), wanted) != 0)
            return FailPath(p, errno);
    }
    return true;
}

bool SetFileExecutable(const WinPath &path, bool executable)
{
    PosixPath p;
    MappedPathState mapped;
    if (!MapPathWithState(path, p, 0, mapped))
        return false;
    struct stat st;
    if (!LstatMapped(p, mapped, st))
        return false;
    if (!S_ISREG(st.st_mode))
        return true;
    const mode_t mode = st.st_mode & 07777;
    // Executable for whoever may read it, as a creation with 0777 rather
    // than 0666 under the same mask would have made it.
    const mode_t wanted = executable ? (mode | ((mode & 0444) >> 2)) : (mode & ~0111u);
    if (wanted != mode && chmod(p.c_str(), wanted) != 0)
        return FailPath(p, errno);
    return true;
}

unsigned ListOwnXattrs(const char *posixPath)
{
    char names[1024];
    ssize_t n = llistxattr(posixPath, names, sizeof names);
    if (n < 0)
        return XATTRS_UNKNOWN;  // no support, or more names than fit
    unsigned present = XATTRS_NONE;
    for (ssize_t i = 0; i < n;) {
        const char *name = names + i;
        const size_t length = strnlen(name, static_cast<size_t>(n - i));
        if (std::strcmp(name, kAttributeXattr) == 0)
            present |= XATTRS_STORED;
        else if (std::strcmp(name, cfstate::kXattr) == 0)
            present |= XATTRS_CLOUD;
        i += static_cast<ssize_t>(length) + 1;
    }
    return present;
}

bool DeleteFile(const WinPath &path)
{
    PosixPath p;
    struct stat st;
    if (!EnterPathOp(FileOp::Delete, path, p) || !LstatPath(p, st))
        return false;
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode)))
        return Fail(ERROR_ACCESS_DENIED);
    if (unlink(p.c_str()) != 0)
        return FailPath(p, errno);
    return true;
}

bool CreateDirectory(const WinPath &path)
{
    PosixPath p;
    if (!EnterPathOp(FileOp::CreateDir, path, p))
        return false;
    if (mkdir(p.c_str(), 0777) != 0) {
        if (errno == ENOENT)
            return Fail(ERROR_PATH_NOT_FOUND);
        return FailPath(p, errno);
    }
    return true;
}

bool RemoveDirectory(const WinPath &path)
{
    PosixPath p;
    struct stat st;
    if (!EnterPathOp(FileOp::RemoveDir, path, p) || !LstatPath(p, st))
        return false;
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        if (stat(p.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
            return Fail(ERROR_DIRECTORY);
        if (unlink(p.c_str()) != 0)
            return FailPath(p, errno);
        return true;
    }
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    if (rmdir(p.c_str()) != 0) {
        if (errno == EEXIST)
            return Fail(ERROR_DIR_NOT_EMPTY);
        return FailPath(p, errno);
    }
    return true;
}

bool MoveFileEx(const WinPath &from, const WinPath &to, uint32_t flags)
{
    if (TakeFault(FileOp::Move))
        return false;
    PosixPath src, dst;
    MappedPathState srcState, dstState;
    // The target first: its lookup brings the names kept for its folder up
    // to date, which usually lets the source (often a file just made beside
    // it) be found without another look at the disk.
    if (!MapPathWithState(to, dst, 0, dstState) || !MapPathWithState(from, src, MAP_PRESENCE_ONLY, srcState))
        return false;
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    if (replace && dstState.known && dstState.error == ENOENT) {
        // Nothing to replace: the rename alone says whether the source is
        // there. Any failure is looked at again below.
        if (rename(src.c_str(), dst.c_str()) == 0)
            return true;
        dstState = MappedPathState();
        srcState = MappedPathState();
    }
    // The mappings' lstat answers stand for the lstat of each path.
    struct stat ss;
    if (!LstatMapped(src, srcState, ss))
        return false;

    struct stat ds = dstState.st;
    bool targetExists = dstState.known ? dstState.error == 0 : lstat(dst.c_str(), &ds) == 0;
    if (targetExists && ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino) {
        if (src.Text() != dst.Text())
            return true;  // two links of one file: nothing to move
        // The target names the source itself, perhaps in other letter case: the
        // name takes the letters the caller gave.
        PosixPath exact;
        if (!MapPath(to, exact, MAP_EXACT_CASE))
            return false;
        std::string renamed = ParentOf(src.Text()) + "/" + BaseOf(exact.Text());
        if (renamed == src.Text())
            return true;
        if (rename(src.c_str(), renamed.c_str()) != 0)
            return FailPath(src, errno);
        return true;
    }

    if (targetExists) {
        if (!replace)
            return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(ds.st_mode) || S_ISDIR(ss.st_mode) ||
            (S_ISREG(ds.st_mode) && IsReadOnlyMode(ds.st_mode)))
            return Fail(ERROR_ACCESS_DENIED);
    }

    int rc;
    if (replace) {
        rc = rename(src.c_str(), dst.c_str());
    } else {
        rc = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL && !S_ISDIR(ss.st_mode)) {
            // A file system without RENAME_NOREPLACE: a second link cannot
            // replace anything either.
            rc = link(src.c_str(), dst.c_str());
            if (rc == 0)
                unlink(src.c_str());
        }
    }
    if (rc == 0)
        return true;
    int err = errno;
    if (err == EXDEV) {
        if ((flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(ss.st_mode))
            return CopyAcross(src, dst, replace, flags & MOVEFILE_WRITE_THROUGH);
        return Fail(ERROR_NOT_SAME_DEVICE);
    }
    if (err == EEXIST)
        return Fail(ERROR_ALREADY_EXISTS);
    if (err == ENOTEMPTY || err == EISDIR || err == ENOTDIR) {
        struct stat parent;
        if (err == ENOTDIR && stat(ParentOf(dst.Text()).c_str(), &parent) != 0)
            return Fail(ERROR_PATH_NOT_FOUND);
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (err == ENOENT)
        return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno(err);
}

}  // namespace plat
