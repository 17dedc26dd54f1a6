#include "platform/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/path.h"

namespace plat {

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

}  // namespace plat
