/*
 * Reads, writes, closes and peeks at file descriptors, reporting failures through the last error.
 * Interrupted reads, writes and polls are repeated, so callers do not see EINTR from them.
 */
#include "platform/crtio.h"

#include "platform/error.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

int CrtRead(int fd, void *buffer, uint32_t count)
{
    if (count > INT_MAX)
        count = INT_MAX;
    // One successful read ends the loop, so the result may be shorter than count, and 0 for a
    // nonzero count means end of input.
    for (;;) {
        ssize_t n = ::read(fd, buffer, count);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        SetLastErrorFromErrno();
        return -1;
    }
}

int CrtWrite(int fd, const void *buffer, uint32_t count)
{
    // The result is an int, so a larger count could not be returned. It is refused, not clamped as
    // in CrtRead, because success here means that everything was written.
    if (count > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const char *p = static_cast<const char *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A pipe without a reader: what Windows says of a closing pipe.
        if (n < 0 && errno == EPIPE)
            SetLastError(ERROR_NO_DATA);
        else
            SetLastErrorFromErrno(n < 0 ? errno : EIO);
        return -1;
    }
    return static_cast<int>(count);
}

int CrtClose(int fd)
{
    if (::close(fd) == 0)
        return 0;
    // The descriptor is released even when close reports an error.
    SetLastErrorFromErrno();
    return -1;
}

// Linux descriptors have no text translation to switch off.
void CrtSetBinaryMode(int) {}

// True with *available at 0 means that nothing is buffered but the writer may still send; end of
// input is false with ERROR_BROKEN_PIPE.
bool PeekPipe(int fd, uint32_t *available)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (pending > 0) {
        *available = static_cast<uint32_t>(pending);
        return true;
    }
    // Nothing buffered: readable now means the writer has gone (end of input).
    pollfd p{ fd, POLLIN, 0 };
    int r;
    do {
        // The zero timeout makes poll report the present state without blocking.
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        // Bytes that arrived since the first look are no end.
        if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
            *available = static_cast<uint32_t>(pending);
            return true;
        }
        SetLastError(ERROR_BROKEN_PIPE);
        return false;
    }
    *available = 0;
    return true;
}

} // namespace plat
