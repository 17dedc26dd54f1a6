// Temporary folders for tests and benchmarks: made below TMPDIR (or /tmp) and
// removed with everything below them.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vxtemp {

// A new folder below TMPDIR (or /tmp) named after prefix and a random part;
// empty when it cannot be made.
inline std::string MakeTempFolder(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
}

// Removes the folder with everything below it, read-only entries included.
// rm runs in a child process, so a trace of the caller's thread shows none of
// its system calls.
inline void RemoveTree(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        execlp("rm", "rm", "-rf", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int status;
        waitpid(pid, &status, 0);
    }
}

// The bytes of a file, read to its end; empty when it cannot be opened.
inline std::string ReadFile(const std::string &path)
{
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return out;
}

}  // namespace vxtemp
