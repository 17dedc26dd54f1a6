/*
 * Decides whether files, directories and System V IPC objects belong to the effective user, and
 * reads a file's content on that condition. Files and directories share one rule: the owner is the
 * effective uid and neither group nor others may write, though they may read. IPC objects face a
 * stricter rule that leaves group and others no access at all. Refusals come back as false, and
 * the file reader and the IPC check also set the last error for them.
 */
#include "platform/security.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/path.h"

namespace plat {

// Follows symbolic links, so the target's owner and mode decide. Mode 0644 passes, while 0664
// fails on the group write bit.
bool IsPrivateToUser(const WinPath &path)
{
    PosixPath posix;
    if (!MapPath(path, posix))
        return false;
    struct stat st;
    if (::stat(posix.Text().c_str(), &st) != 0)
        return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

bool SecurityStatIsPrivate(const struct stat &st)
{
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes a descriptor when it goes out of scope.
struct SecurityFd {
    // Negative when the open failed; the destructor then has nothing to close.
    int fd;
    ~SecurityFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool SecurityFail(uint32_t code)
{
    SetLastError(code);
    return false;
}

}  // namespace

bool ReadPrivateFile(const WinPath &path, std::string &content)
{
    content.clear();
    PosixPath posix;
    if (!MapPath(path, posix))
        return false;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type, owner and
    // mode are then taken from this descriptor, so they describe the same file that is read, even
    // if the path is renamed meanwhile.
    const SecurityFd file{::open(posix.Text().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (S_ISDIR(st.st_mode))
        return SecurityFail(ERROR_DIRECTORY);
    if (!S_ISREG(st.st_mode) || !SecurityStatIsPrivate(st))
        return SecurityFail(ERROR_ACCESS_DENIED);

    // The folder that holds the file opened: from the descriptor's own path,
    // checked to hold that very file under its name.
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    const ssize_t length = ::readlink(self.c_str(), real, sizeof real);
    // readlink adds no terminator and cuts long targets silently, so a result that fills the
    // buffer counts as truncated.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof real || real[0] != '/')
        return SecurityFail(ERROR_ACCESS_DENIED);
    const std::string realPath(real, static_cast<size_t>(length));
    const size_t slash = realPath.rfind('/');
    // "/home/u/a.txt" has its last slash at 7 and splits into "/home/u" and "a.txt". For "/a.txt"
    // the slash is at 0 and substr would give an empty folder, hence the explicit root.
    const std::string folderPath = slash == 0 ? std::string("/") : realPath.substr(0, slash);
    const std::string name = realPath.substr(slash + 1);
    const SecurityFd folder{::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat folderSt, entrySt;
    // Device and inode together identify a file, so one renamed or deleted since the open is
    // refused. A symbolic link now under that name is compared as itself and doesn't match.
    if (folder.fd < 0 || ::fstat(folder.fd, &folderSt) != 0 || !SecurityStatIsPrivate(folderSt) ||
        ::fstatat(folder.fd, name.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0 || entrySt.st_dev != st.st_dev ||
        entrySt.st_ino != st.st_ino)
        return SecurityFail(ERROR_ACCESS_DENIED);

    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            SetLastErrorFromErrno();
            // Drops the chunks already appended, so a failed read never hands back partial
            // content.
            content.clear();
            return false;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
    }
    SetLastError(0);
    return true;
}

namespace {

// An absolute directory the user owns that no one else may write.
bool SecurityPrivateDirectory(const char *path)
{
    struct stat st;
    return path && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && SecurityStatIsPrivate(st);
}

bool SecurityIpcPermIsOwn(const struct ipc_perm &perm)
{
    // Both owner and creator must match, because System V grants owner permissions to either. Mode
    // 0600 passes; 0640 leaves 040 under the mask and fails.
    const uid_t self = ::geteuid();
    return perm.uid == self && perm.cuid == self && (perm.mode & 077) == 0;
}

// Whether a failed status call on a System V object says it was removed.
bool SecurityIpcGone(int error)
{
    return error == EINVAL || error == EIDRM;
}

}  // namespace

bool PrivateObjectDirectory(PosixPath &out)
{
    const char *value = std::getenv("TMPDIR");
    if (SecurityPrivateDirectory(value)) {
        std::string dir(value);
        // "/tmp/u//" becomes "/tmp/u"; the size test keeps a plain "/" from becoming empty.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        out = PosixPath(dir);
        return true;
    }
    return RuntimeDirectory(out);
}

// Key files that are absent or not regular are skipped, so an empty list yields true. The first
// foreign object ends the search.
bool SharedObjectsAreOwn(const std::vector<PosixPath> &keyFiles, int id, unsigned kinds)
{
    bool own = true;
    for (const PosixPath &file : keyFiles) {
        const std::string &path = file.Text();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const key_t key = ::ftok(path.c_str(), id);
        if (key == -1)
            continue;
        // An object that cannot even be looked at belongs to someone else;
        // one removed between its lookup and its status (its last user let
        // it go meanwhile, as another copy starting or ending does) is none.
        if (kinds & kSharedMemoryObjects) {
            // Size 0 without IPC_CREAT only looks up an existing segment, so checking creates
            // nothing.
            const int shm = ::shmget(key, 0, 0);
            struct shmid_ds info {};
            if (shm == -1 ? errno != ENOENT
                          : (::shmctl(shm, IPC_STAT, &info) != 0 ? !SecurityIpcGone(errno)
                                                                  : !SecurityIpcPermIsOwn(info.shm_perm)))
                own = false;
        }
        if (kinds & kSemaphoreObjects) {
            const int sem = ::semget(key, 0, 0);
            struct semid_ds info {};
            if (sem == -1 ? errno != ENOENT
                          : (::semctl(sem, 0, IPC_STAT, &info) != 0 ? !SecurityIpcGone(errno)
                                                                     : !SecurityIpcPermIsOwn(info.sem_perm)))
                own = false;
        }
        if (!own)
            break;
    }
    if (!own)
        return SecurityFail(ERROR_ACCESS_DENIED);
    return true;
}

}  // namespace plat
