#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace plat {

namespace {

std::atomic<TickSource> tickSource{nullptr};

// CLOCK_BOOTTIME keeps counting while the machine sleeps, as the tick counter
// does; it is monotonic, so setting the date never moves it.
uint64_t BootMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace

uint64_t TickCount64()
{
    TickSource source = tickSource.load(std::memory_order_acquire);
    return source ? source() : BootMilliseconds();
}

uint32_t TickCount()
{
    return static_cast<uint32_t>(TickCount64());
}

void SetTickSource(TickSource source)
{
    tickSource.store(source, std::memory_order_release);
}

void SystemTimeNow(int64_t *seconds, int *milliseconds)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
}

} // namespace plat
