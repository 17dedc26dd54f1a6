#include "lib/support/timer.h"

#include "platform/clock.h"

#include <climits>
#include <cstring>

void ElapsedText::CopyFrom(const ElapsedText &other)
{
    std::memcpy(digits, other.digits, sizeof digits);
    buffer = digits;
    length = other.length;
}

void Timer::Start()
{
    uint32_t ticks = plat::TickCount();
    startSec = static_cast<int32_t>(ticks / 1000);
    startUsec = static_cast<int32_t>(ticks % 1000 * 1000);
}

int Timer::Time()
{
    uint32_t ticks = plat::TickCount();
    lastSec = static_cast<int32_t>(ticks / 1000);
    lastUsec = static_cast<int32_t>(ticks % 1000 * 1000);
    // The counter wrapped: 2^32 ms is 4294967 s and 296000 us.
    if (lastSec < startSec) {
        lastSec += 4294967;
        lastUsec += 296000;
    }
    int64_t ms = static_cast<int64_t>(lastSec - startSec) * 1000 + (lastUsec - startUsec) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

ElapsedText Timer::FormatMs(int ms)
{
    ElapsedText text;
    char *p = text.digits;
    int64_t value = ms;
    if (value < 0) {
        *p++ = '-';
        value = -value;
    }
    // seconds x 10,000 + 1,000 + milliseconds puts a '1' where the point goes,
    // with the milliseconds' three digits after it; dividing drops the digits not
    // shown, and from 100 seconds the point goes with them.
    int64_t seconds = value / 1000;
    int64_t shown = seconds * 10000 + 1000 + value % 1000;
    int decimals = 3;
    if (value >= 100000) {
        shown /= 10000;
        decimals = -1;
    } else if (value >= 10000) {
        shown /= 100;
        decimals = 1;
    } else if (value >= 1000) {
        shown /= 10;
        decimals = 2;
    }
    char scratch[24];
    char *digits = StrPtr::Itoa64(shown, scratch + sizeof scratch);
    size_t n = std::strlen(digits);
    std::memcpy(p, digits, n + 1);
    if (decimals > 0)
        p[n - decimals - 1] = '.';
    text.length = static_cast<uint32_t>(p - text.digits + n);
    return text;
}
