// Programs the benchmarks run as references (md5sum, cat, dd, ...).
#pragma once

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace benchprocess {

// Runs argv (null-terminated) with its output thrown away; its exit code, or
// -1 when it did not exit.
inline int RunQuiet(const std::vector<const char *> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        execvp(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace benchprocess
