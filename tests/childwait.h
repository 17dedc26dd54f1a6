// Waiting for a child process with a bound, so that a child that never ends
// fails its test instead of hanging it.
#pragma once

#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

namespace vxchild {

// Waits at most timeoutMs for the child to end. True with its status when it
// ended; false when it did not, after it has been killed and reaped.
inline bool WaitChild(pid_t pid, int *status, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t ended = waitpid(pid, status, WNOHANG);
        if (ended == pid)
            return true;
        if (ended == -1)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

}  // namespace vxchild
