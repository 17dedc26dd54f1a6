#include "platform/linux/spinwait.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sched.h>

namespace plat {

namespace spinwait {

namespace {

// True when this process may run on four processors or more (looked at once).
bool Worthwhile()
{
    static const bool many = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;
    }();
    return many;
}

}  // namespace

int Poll(struct pollfd *fds, nfds_t count, nfds_t often)
{
    if (!Worthwhile())
        return 0;
    if (often >= count)
        often = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    for (unsigned look = 0;; ++look) {
        // The first look and every eighth take all of them.
        const bool all = look % 8 == 0;
        const int r = all ? poll(fds, count, 0) : poll(fds + often, count - often, 0);
        if (r != 0 && !(r < 0 && errno == EINTR))
            return r;
        if (std::chrono::steady_clock::now() >= end)
            return 0;
    }
}

namespace {

// Threads trying a lock without sleeping now.
std::atomic<int> lockSpinners{0};

bool SpinFor(std::unique_lock<std::mutex> &lock)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kLockSpinMicroseconds);
    do {
        for (int i = 0; i < 32; ++i) {
            if (lock.try_lock())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace

void Lock(std::unique_lock<std::mutex> &lock)
{
    if (Worthwhile()) {
        const bool spin = lockSpinners.fetch_add(1, std::memory_order_relaxed) < kLockSpinners;
        const bool locked = spin && SpinFor(lock);
        lockSpinners.fetch_sub(1, std::memory_order_relaxed);
        if (locked)
            return;
    }
    lock.lock();
}

}  // namespace spinwait

}  // namespace plat
