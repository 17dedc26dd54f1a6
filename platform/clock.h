// Clocks: the millisecond tick counter (monotonic, counting from boot, including
// time spent suspended) and the system's wall-clock time.
#pragma once

#include <cstdint>

namespace plat {

// Milliseconds since boot in 32 bits: wraps to 0 after 2^32 ms (49.7 days), as
// callers that measure short intervals expect.
uint32_t TickCount();

// The same counter in 64 bits; never wraps.
uint64_t TickCount64();

// Replaces the source of both tick counts (milliseconds, 64-bit) so that tests
// can place the counter anywhere, e.g. just before a wrap of the 32-bit form.
// Null restores the real clock. The source is read from any thread.
using TickSource = uint64_t (*)();
void SetTickSource(TickSource source);

// The current UTC time at the precision the system clock reports to programs:
// whole seconds since 1970-01-01 00:00 UTC and milliseconds (0-999).
void SystemTimeNow(int64_t *seconds, int *milliseconds);

} // namespace plat
