/*
 * Opens files, or appends to them, by Windows paths given in UTF-8. Both functions pass the path
 * through Map to get a POSIX path and report failures as a last error; CrtFopen sets errno as
 * well.
 */
#include "platform/crtfile.h"

#include "platform/error.h"
#include "platform/path.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

bool Map(const char *path, PosixPath &out)
{
    WinPath win;
    if (!path || !WinPath::FromUtf8(path, win) || !MapPath(win, out)) {
        if (!path)
            SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

FILE *CrtFopen(const char *path, const char *mode)
{
    PosixPath mapped;
    if (!Map(path, mapped)) {
        errno = GetLastError() == ERROR_INVALID_NAME ? EINVAL : ENOENT;
        return nullptr;
    }
    std::string m = mode ? mode : "r";
    // The e flag opens the file close-on-exec, so a program started with exec does not inherit it.
    if (m.find('e') == std::string::npos)
        m += 'e';
    FILE *f = std::fopen(mapped.c_str(), m.c_str());
    if (!f) {
        // Saved and restored, because the call in between may change errno.
        int err = errno;
        SetLastErrorFromErrno(err);
        errno = err;
    }
    return f;
}

bool AppendOwnerOnly(const char *path, const void *data, uint32_t size)
{
    PosixPath mapped;
    if (!Map(path, mapped))
        return false;
    int fd = ::open(mapped.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // The checks use the open descriptor, so they concern the very file that will be written even
    // if the path is renamed meanwhile. The 0600 above applies only to a new file; an existing one
    // with mode 0640 gives 0640 & 077 = 040 and is refused.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const char *p = static_cast<const char *>(data);
    uint32_t left = size;
    while (left) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno(errno);
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<uint32_t>(n);
    }
    if (::close(fd) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace plat
