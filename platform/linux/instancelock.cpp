// The user's instance lock: an open file description lock on a file in a
// folder of the user's own.

#include "platform/instancelock.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirs.h"
#include "platform/error.h"

namespace plat {

namespace {

bool InstanceLockAbsolute(const char *path)
{
    return path && path[0] == '/';
}

std::string InstanceLockTrimmed(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Makes each missing folder of `names` below `base` (0700) and checks that
// every one is a real folder of the user; the last is made private. `base`
// itself must be a folder of the user (a link to one is followed: a home
// folder often is one).
bool InstanceLockMakeFolders(const std::string &base, std::initializer_list<const char *> names, std::string &out)
{
    struct stat st;
    if (::stat(base.c_str(), &st) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string dir = base;
    size_t left = names.size();
    for (const char *name : names) {
        dir += (dir == "/" ? "" : "/") + std::string(name);
        if (--left == 0)
            break;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return false;
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    if (!EnsurePrivateDirectory(PosixPath(dir)))
        return false;
    out = dir;
    return true;
}

// The home folder HOME names; when HOME is unset, that of the user's account.
bool InstanceLockHome(std::string &home)
{
    if (const char *value = std::getenv("HOME")) {
        if (!InstanceLockAbsolute(value))
            return false;
        home = InstanceLockTrimmed(value);
        return true;
    }
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found ||
        !InstanceLockAbsolute(found->pw_dir))
        return false;
    home = InstanceLockTrimmed(found->pw_dir);
    return true;
}

// Opens (making it when missing) the lock file at path: a regular file of
// the user, closed to everyone else. -1 with the last error set.
int InstanceLockOpenFile(const PosixPath &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    // Nobody else may open it: a read lock taken through another's descriptor
    // would hold this one off. The sticky bit keeps a cleaner of the runtime
    // folder from removing the file while it is in use (XDG base directory
    // rules); elsewhere it means nothing.
    const mode_t wanted = S_ISVTX | S_IRUSR | S_IWUSR;
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return -1;
    }
    return fd;
}

bool InstanceLockNameIsValid(std::string_view name)
{
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    for (const char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

bool InstanceLockSameFile(int fd, const PosixPath &path)
{
    struct stat byDescriptor, byName;
    return ::fstat(fd, &byDescriptor) == 0 && ::lstat(path.c_str(), &byName) == 0 &&
           byDescriptor.st_dev == byName.st_dev && byDescriptor.st_ino == byName.st_ino;
}

}  // namespace

bool InstanceLockDirectory(PosixPath &out)
{
    std::string dir;
    std::string home;
    uint32_t error = ERROR_PATH_NOT_FOUND;
    if (InstanceLockHome(home)) {
        if (InstanceLockMakeFolders(home, {".local", "state", "vessix"}, dir)) {
            out = PosixPath(dir);
            return true;
        }
        error = GetLastError();
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (InstanceLockAbsolute(runtime) && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
        InstanceLockMakeFolders(InstanceLockTrimmed(runtime), {"vessix-instance"}, dir)) {
        out = PosixPath(dir);
        return true;
    }
    SetLastError(error);
    return false;
}

std::string InstanceLockMachineName()
{
    return MachineName();
}

InstanceLock::~InstanceLock()
{
    Close();
}

bool InstanceLock::Open(std::string_view name)
{
    Close();
    if (!InstanceLockNameIsValid(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    PosixPath dir;
    if (!InstanceLockDirectory(dir))
        return false;
    const PosixPath file(dir.Text() + "/" + std::string(name) + "." + InstanceLockMachineName() + ".lock");
    const int fd = InstanceLockOpenFile(file);
    if (fd < 0)
        return false;
    fd_ = fd;
    file_ = file;
    SetLastError(0);
    return true;
}

bool InstanceLock::TryAcquire()
{
    if (fd_ < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (held_)
        return true;
    // The lock is on the file this descriptor opened. Should the name have
    // come to name another file since (the old one removed), a copy opening
    // it now would lock that one: the lock is taken on what the name names.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_OFD_SETLK, &whole) != 0) {
            if (errno == EAGAIN || errno == EACCES)
                SetLastError(ERROR_ALREADY_EXISTS);
            else
                SetLastErrorFromErrno();
            return false;
        }
        if (InstanceLockSameFile(fd_, file_)) {
            held_ = true;
            SetLastError(0);
            return true;
        }
        ::close(fd_);
        fd_ = InstanceLockOpenFile(file_);
        if (fd_ < 0)
            return false;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

bool InstanceLock::IsHeldElsewhere() const
{
    if (fd_ < 0 || held_)
        return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_OFD_GETLK, &whole) != 0)
        return false;
    return whole.l_type != F_UNLCK;
}

void InstanceLock::Release()
{
    if (fd_ < 0 || !held_)
        return;
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(fd_, F_OFD_SETLK, &whole);
    held_ = false;
}

void InstanceLock::Close()
{
    Release();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    file_ = PosixPath();
}

}  // namespace plat
