#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/error.h"

namespace plat {

bool RandomBytes(void *buffer, size_t n)
{
    // getrandom(2) blocks only until the kernel's pool is first initialised and
    // may return fewer bytes than asked for large requests or after a signal.
    char *p = static_cast<char *>(buffer);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace plat
