/*
 * Reads the clock into a DateTime, turns one into local calendar text, and passes on the
 * platform's thread and process ids. The two zone conversions share one file-level offset, which
 * one adds and the other subtracts, so each undoes the other.
 */
#include "lib/support/datetime.h"

#include "platform/clock.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

int64_t zoneOffset;

} // namespace

int64_t DateTime::Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

void DateTime::NowHighPrecision(DateTime *out)
{
    int64_t s;
    int ms;
    plat::SystemTimeNow(&s, &ms);
    out->seconds = s;
    // The clock delivers milliseconds: 250 becomes 250,000,000 nanoseconds.
    out->nanos = ms * 1000000;
}

void DateTime::Format(char *out) const
{
    std::tm local{};
    // Where time_t is narrower than 64 bits the cast can change the value; the comparison below
    // catches that.
    time_t t = static_cast<time_t>(seconds);
    // Years outside 0-9999 would not fit the fixed-width form.
    if (static_cast<int64_t>(t) != seconds || !localtime_r(&t, &local) ||
        local.tm_year < -1900 || local.tm_year > 9999 - 1900) {
        std::strcpy(out, "1970/01/01");
        return;
    }
    // Nanoseconds outside 0-999,999,999 would make the text longer: it is cut.
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d %09d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec, nanos);
    // snprintf returns the length the whole text would have had, so n is limited to 29 characters,
    // leaving the last byte for the NUL.
    if (n > FormatSize - 1)
        n = FormatSize - 1;
    std::memcpy(out, text, static_cast<size_t>(n));
    out[n] = 0;
}

void DateTime::ComputeZoneOffset()
{
    zoneOffset = 0;
}

int64_t DateTime::LocalToUtc(int64_t s)
{
    return s + zoneOffset;
}

int64_t DateTime::UtcToLocal(int64_t s)
{
    return s - zoneOffset;
}

uint32_t CurrentThreadId()
{
    return plat::CurrentThreadId();
}

uint32_t CurrentProcessId()
{
    return plat::CurrentProcessId();
}
