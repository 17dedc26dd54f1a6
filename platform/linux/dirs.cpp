// Per-user directories.

#include "platform/dirs.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/path.h"

namespace plat {

// Chooses per-user folders for runtime and temporary files from environment variables, the account
// entry and the machine's name. RuntimeDirectory tries the session's folder first and falls back
// to one below the home folder, which EnsurePrivateDirectory creates or tightens to owner-only
// access. TempDirectory prefers TMPDIR and otherwise uses that same runtime folder, and
// GetTempPath turns the result into a Windows path. Failures return false with the last error set,
// and the output is assigned only on success.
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
    // Because lstat does not follow links, a symbolic link fails the directory test here even when
    // it leads to a folder of the user's.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Only group and other bits are removed: 0755 becomes 0700, while 0570 becomes 0500 and gains
    // no owner write.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), st.st_mode & 0700) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

namespace {

std::string DirsTrimmed(std::string dir)
{
    // The size test keeps the root: "/run//" becomes "/run", but "///" stops at "/".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The home folder: HOME when absolute, else that of the user's account entry.
bool DirsHome(std::string &home)
{
    if (const char *value = std::getenv("HOME"); value && value[0] == '/') {
        home = DirsTrimmed(value);
        return true;
    }
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with a null result when no entry exists, so both are tested. The
    // entry's strings lie in the local buffer and must be copied before returning.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    home = DirsTrimmed(found->pw_dir);
    return true;
}

}  // namespace

std::string MachineName()
{
    // Dropping other characters removes the newline that ends the id file and any slash, so the
    // name stays within one path component.
    auto kept = [](const std::string &text) {
        std::string name;
        for (const char c : text) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (alnum || c == '-' || c == '.')
                name.push_back(c);
        }
        return name.substr(0, 64);
    };
    std::string id;
    if (const int fd = ::open("/etc/machine-id", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buffer[128];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got > 0)
            id = kept(std::string(buffer, static_cast<size_t>(got)));
    }
    if (id.empty()) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0)
            id = kept(host);
    }
    return id.empty() ? std::string("localhost") : id;
}

bool SessionRuntimeDirectory(PosixPath &out)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // Read access for others is accepted, write access is not: 0755 passes, 0775 fails.
    if (!runtime || runtime[0] != '/' || stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out = PosixPath(DirsTrimmed(runtime));
    return true;
}

bool HomeRuntimeDirectory(PosixPath &out)
{
    std::string home;
    if (!DirsHome(home))
        return false;
    // The home folder itself may be a link (it often is); what it leads to
    // must be the user's.
    struct stat st;
    if (stat(home.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const std::string own = (home == "/" ? "" : home) + "/.vessix";
    const PosixPath dir(own + "/run-" + MachineName());
    // The parent comes first, since mkdir creates a single level.
    if (!EnsurePrivateDirectory(PosixPath(own)) || !EnsurePrivateDirectory(dir))
        return false;
    out = dir;
    return true;
}

bool RuntimeDirectory(PosixPath &out)
{
    // If both fail, the last error is the one from the home attempt.
    return SessionRuntimeDirectory(out) || HomeRuntimeDirectory(out);
}

bool TempDirectory(PosixPath &out)
{
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') {
        out = PosixPath(DirsTrimmed(tmpdir));
        return true;
    }
    return RuntimeDirectory(out);
}

bool GetTempPath(WinPath &out)
{
    PosixPath dir;
    WinPath path;
    if (!TempDirectory(dir) || !ToWinPath(dir, DefaultStyle(), path))
        return false;
    std::u16string text = path.Text();
    // A root such as "C:\" already ends in a backslash and gets no second one.
    if (text.empty() || text.back() != u'\\')
        text.push_back(u'\\');
    out = WinPath(std::move(text));
    return true;
}

}  // namespace plat
