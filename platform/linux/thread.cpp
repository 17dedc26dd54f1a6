#include "platform/thread.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace plat {

namespace {

// The process id, asked once: callers such as the naming of temporary files
// want it for every file. A forked child forgets it.
std::atomic<int> cachedPid{0};

void ForgetPid() { cachedPid.store(0, std::memory_order_relaxed); }

} // namespace

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(gettid());
}

uint32_t CurrentProcessId()
{
    int pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static std::once_flag atFork;
        std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, ForgetPid); });
        pid = static_cast<int>(getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(pid);
}

} // namespace plat
