// Per-user directories.

#include "platform/dirs.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/path.h"

namespace plat {

bool EnsurePrivateDirectory(const PosixPath &dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // A missing parent is a missing path, as when creating a directory.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno));
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), st.st_mode & 0700) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool TempDirectory(PosixPath &out)
{
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') {
        std::string dir(tmpdir);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        out = PosixPath(dir);
        return true;
    }
    PosixPath dir("/tmp/vessix-" + std::to_string(geteuid()));
    if (!EnsurePrivateDirectory(dir))
        return false;
    out = dir;
    return true;
}

bool GetTempPath(WinPath &out)
{
    PosixPath dir;
    WinPath path;
    if (!TempDirectory(dir) || !ToWinPath(dir, DefaultStyle(), path))
        return false;
    std::u16string text = path.Text();
    if (text.empty() || text.back() != u'\\')
        text.push_back(u'\\');
    out = WinPath(std::move(text));
    return true;
}

}  // namespace plat
