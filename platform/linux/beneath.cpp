// Walking from a folder down to a place beneath it without following links.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/linux/fancore.h"
#include "platform/linux/mappedpath.h"
#include "platform/path.h"

namespace plat {

namespace {

// Closes a descriptor when it leaves scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void Reset(int next)
    {
        if (fd >= 0)
            ::close(fd);
        fd = next;
    }
};

// Whether the kernel resolves a path beneath a folder in one call (openat2,
// Linux 5.6); learnt from its first refusal.
std::atomic<bool> resolveBeneathMissing{false};

// The folder holding the last of the components of relative (the root
// itself for one component), opened from root in one call that refuses any
// symbolic link and any way out of root, as a directory. -1 when that call
// fails for any reason: the walk then goes component by component, which
// tells exactly what is there.
int OpenParentBeneath(int root, const std::string &relative)
{
    const size_t slash = relative.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == relative.size() ||
        resolveBeneathMissing.load(std::memory_order_relaxed))
        return -1;
    const int fd = fancore::OpenBeneathNoLinks(root, relative.substr(0, slash), O_PATH | O_DIRECTORY);
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG))
        resolveBeneathMissing.store(true, std::memory_order_relaxed);
    return fd;
}

}  // namespace

bool LookBeneath(const WinPath &root, const WinPath &path, uint32_t flags, BeneathWalk *walk)
{
    BeneathWalk found;
    if (walk)
        *walk = found;
    Descriptor dir;
    std::string relative;
    // The root only needs to exist: at first an entry its folder's kept
    // names list is taken as it is; when it cannot be opened, both paths are
    // mapped again as the disk names them now.
    for (int attempt = 0;; ++attempt) {
        PosixPath rootPosix, pathPosix;
        MappedPathState rootState;
        if (!MapPathWithState(root, rootPosix, attempt == 0 ? MAP_PRESENCE_ONLY : 0, rootState) ||
            !MapPath(path, pathPosix))
            return false;
        std::string base = rootPosix.Text();
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        const std::string &full = pathPosix.Text();
        const size_t start = base == "/" ? 1 : base.size() + 1;
        if (full.size() <= start || full.compare(0, base.size(), base) != 0 || full[start - 1] != '/') {
            SetLastError(ERROR_BAD_PATHNAME);
            return false;
        }
        relative = full.substr(start);
        dir.fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir.fd >= 0)
            break;
        if (attempt > 0 || (errno != ENOENT && errno != ENOTDIR)) {
            SetLastErrorFromErrno(errno);
            return false;
        }
    }
    // The components below the root ('/' separated, no empty or dot ones
    // after mapping).
    for (size_t at = 0; at <= relative.size();) {
        size_t next = relative.find('/', at);
        if (next == std::string::npos)
            next = relative.size();
        if (next > at)
            ++found.components;
        at = next + 1;
    }

    size_t index = 0;
    size_t at = 0;
    // Every folder above the last component at once, when none of them is a
    // link and all are folders: the walk goes on from the last one.
    if (const int parent = OpenParentBeneath(dir.fd, relative); parent >= 0) {
        dir.Reset(parent);
        index = found.components - 1;
        found.existing = index;
        at = relative.rfind('/') + 1;
    }
    for (; at < relative.size();) {
        size_t next = relative.find('/', at);
        if (next == std::string::npos)
            next = relative.size();
        if (next == at) {
            at = next + 1;
            continue;
        }
        const std::string name = relative.substr(at, next - at);
        at = next + 1;
        const bool last = ++index == found.components;
        const int fd = ::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                break;  // nothing below a missing component exists
            SetLastErrorFromErrno(errno);
            return false;
        }
        dir.Reset(fd);
        struct stat st {};
        if (::fstat(dir.fd, &st) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!last || !(flags & BENEATH_LAST_MAY_BE_LINK)) {
                SetLastError(ERROR_CANT_RESOLVE_FILENAME);
                return false;
            }
            found.lastIsLink = true;
        }
        ++found.existing;
        if (!S_ISDIR(st.st_mode))
            break;  // nothing lies below a file
    }
    if (walk)
        *walk = found;
    SetLastError(0);
    return true;
}

}  // namespace plat
