// Walking from a folder down to a place beneath it without following links.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/file.h"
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

}  // namespace

bool LookBeneath(const WinPath &root, const WinPath &path, uint32_t flags, BeneathWalk *walk)
{
    BeneathWalk found;
    if (walk)
        *walk = found;
    PosixPath rootPosix, pathPosix;
    if (!MapPath(root, rootPosix) || !MapPath(path, pathPosix))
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
    // The components below the root ('/' separated, no empty or dot ones
    // after mapping).
    std::string relative = full.substr(start);
    for (size_t at = 0; at <= relative.size();) {
        size_t next = relative.find('/', at);
        if (next == std::string::npos)
            next = relative.size();
        if (next > at)
            ++found.components;
        at = next + 1;
    }

    Descriptor dir;
    dir.fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    size_t index = 0;
    for (size_t at = 0; at < relative.size();) {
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
