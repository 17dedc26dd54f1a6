#include "lib/support/random.h"

#include <chrono>
#include <functional>
#include <thread>

#include "platform/random.h"

namespace {

// Used only when the system's source cannot be read: a per-thread generator
// (splitmix64) seeded from the clock and the thread, good enough to keep
// temporary names apart.
uint32_t FallbackRandom()
{
    thread_local uint64_t state =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())) << 1);
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

} // namespace

uint32_t RandomInRange(uint32_t low, uint32_t high)
{
    if (low > high) {
        uint32_t t = low;
        low = high;
        high = t;
    }
    uint32_t r;
    if (!plat::RandomBytes(&r, sizeof r))
        r = FallbackRandom();
    uint32_t span = high - low + 1;
    // A span of 2^32 values wraps to 0: every value of r >> 2 is in range.
    return span ? low + (r >> 2) % span : low + (r >> 2);
}
