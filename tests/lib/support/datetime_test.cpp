/*
 * Tests DateTime formatting, comparison and clock reading, the process and thread ids, and Timer
 * with its elapsed text. Formatting depends on the zone of the process, so the ZoneTest fixture
 * saves TZ, lets a test switch it and restores it afterwards. The timer clock tests replace the
 * platform's tick source with TestTicks, which returns the global ticks; a test moves time by
 * assigning to that variable, with no waiting.
 */
#include "lib/support/datetime.h"
#include "lib/support/timer.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace datetime_test {

// Runs a test in a fixed time zone and puts the process's zone back after.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        // An unset TZ is kept apart from an empty one, because TearDown must remove the variable
        // in the first case and set it in the second.
        hadZone = tz != nullptr;
        if (tz)
            savedZone = tz;
    }
    void TearDown() override
    {
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library caches the zone, so a change of TZ is applied explicitly.
        tzset();
    }
    static void UseZone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    static std::string Format(int64_t seconds, int nanos)
    {
        char out[40];
        // The spare bytes after FormatSize act as a guard: one that is no longer 'x' shows a write
        // past the size.
        std::memset(out, 'x', sizeof out);
        DateTime(seconds, nanos).Format(out);
        // Never beyond the documented size.
        for (size_t i = DateTime::FormatSize; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 'x') << seconds;
        return out;
    }

    bool hadZone = false;
    std::string savedZone;
};

TEST_F(ZoneTest, FormatShowsLocalTime)
{
    struct Case {
        const char *zone;
        int64_t seconds;
        int nanos;
        const char *text;
    } cases[] = {
        { "UTC0", 0, 5, "1970/01/01 00:00:00 000000005" },
        { "UTC0", 1700000000, 123000000, "2023/11/14 22:13:20 123000000" },
        { "UTC0", -1, 0, "1969/12/31 23:59:59 000000000" },
        { "UTC0", 253402300799, 999999999, "9999/12/31 23:59:59 999999999" },
        // Two hours east of UTC (POSIX signs are inverted).
        { "XST-2", 1700000000, 0, "2023/11/15 00:13:20 000000000" },
        { "XST-2", 253402293599, 0, "9999/12/31 23:59:59 000000000" },
        // Five hours west, across the turn of a year.
        { "YST5", 1704070800, 7, "2023/12/31 20:00:00 000000007" },
    };
    // Worked case: 1704070800 is 2024/01/01 01:00:00 in UTC, and five hours less gives 2023/12/31
    // 20:00:00.
    for (const Case &c : cases) {
        UseZone(c.zone);
        EXPECT_EQ(Format(c.seconds, c.nanos), c.text) << c.zone << " " << c.seconds;
    }
}

TEST_F(ZoneTest, UnconvertibleTimesGiveTheEpochDate)
{
    UseZone("UTC0");
    // Beyond what the calendar can hold, or a year past 9999.
    for (int64_t seconds : { INT64_MAX, INT64_MIN, int64_t{253402300800}, int64_t{INT64_C(99999999999999)} })
        EXPECT_EQ(Format(seconds, 0), "1970/01/01") << seconds;
    UseZone("XST-2");
    // The limit applies to the local year: 253402293600 is still 9999/12/31 22:00:00 in UTC, but
    // two hours east it is the first second of year 10000.
    EXPECT_EQ(Format(253402293600, 0), "1970/01/01");
}

TEST_F(ZoneTest, FormatStaysWithinItsBufferForOddNanoseconds)
{
    // The value 2000000000 has ten digits for a field of nine, yet the text must still leave the
    // last of the FormatSize bytes to the terminator.
    UseZone("UTC0");
    // Out-of-range nanoseconds come from a caller's mistake; the text is cut
    // rather than written past the buffer.
    for (int nanos : { 2000000000, -1, INT_MIN })
        EXPECT_EQ(Format(0, nanos).size(), size_t{DateTime::FormatSize - 1}) << nanos;
}

TEST(DateTimeTest, IsLaterComparesSecondsThenNanoseconds)
{
    struct Case {
        int64_t s1;
        int n1;
        int64_t s2;
        int n2;
        bool later;
    } cases[] = {
        { 10, 0, 9, 999999999, true },
        { 9, 999999999, 10, 0, false },
        { 10, 2, 10, 1, true },
        { 10, 1, 10, 2, false },
        { 10, 1, 10, 1, false },
        { -1, 0, -2, 5, true },
    };
    // Nanoseconds decide only when the seconds are equal, and equal times are not later than each
    // other.
    for (const Case &c : cases) {
        DateTime a(c.s1, c.n1), b(c.s2, c.n2);
        EXPECT_EQ(a.IsLater(b), c.later) << c.s1 << "." << c.n1 << " vs " << c.s2 << "." << c.n2;
    }
    DateTime copy;
    copy.Copy(DateTime(42, 7));
    EXPECT_EQ(copy.GetSeconds(), 42);
    EXPECT_EQ(copy.GetNanos(), 7);
}

TEST(DateTimeTest, NowHasMillisecondPrecisionAndUtcZone)
{
    int64_t before = DateTime::Now();
    DateTime now;
    DateTime::NowHighPrecision(&now);
    int64_t after = DateTime::Now();
    EXPECT_GE(now.GetSeconds(), before);
    // Now reads a coarser clock that may lag by a tick.
    EXPECT_LE(now.GetSeconds(), after + 1);
    EXPECT_EQ(now.GetNanos() % 1000000, 0);
    EXPECT_LT(now.GetNanos(), 1000000000);
    DateTime::ComputeZoneOffset();
    // Both expectations need a zone offset of zero, and this test sets no TZ itself, so it relies
    // on the process running in UTC.
    EXPECT_EQ(DateTime::LocalToUtc(1700000000), 1700000000);
    EXPECT_EQ(DateTime::UtcToLocal(1700000000), 1700000000);
}

TEST(DateTimeTest, ThreadAndProcessIds)
{
    EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
    uint32_t other = 0;
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, CurrentThreadId());
    EXPECT_EQ(CurrentThreadId(), static_cast<uint32_t>(gettid()));
}

TEST(TimerTest, FormatMs)
{
    struct Case {
        int ms;
        const char *text;
    } cases[] = {
        { 0, ".000" }, { 5, ".005" }, { 999, ".999" },
        { 1000, "1.00" }, { 1999, "1.99" }, { 9999, "9.99" },
        { 10000, "10.0" }, { 12345, "12.3" }, { 99999, "99.9" },
        { 100000, "100" }, { 123456, "123" }, { 9999999, "9999" },
        { INT_MAX, "2147483" }, { -5, "-.005" }, { -12345, "-12.3" },
    };
    // Three digits are kept and the rest is cut, not rounded: 12345 ms is 12.345 s and gives
    // "12.3", 1999 gives "1.99". From 100 seconds on only whole seconds remain, so INT_MAX gives
    // "2147483".
    for (const Case &c : cases) {
        ElapsedText text = Timer::FormatMs(c.ms);
        EXPECT_STREQ(text.Text(), c.text) << c.ms;
        EXPECT_EQ(text.Length(), static_cast<int>(std::strlen(c.text))) << c.ms;
    }
    // The text travels with its holder.
    ElapsedText copy = Timer::FormatMs(1999);
    ElapsedText assigned;
    assigned = copy;
    copy = Timer::FormatMs(5);
    EXPECT_STREQ(assigned.Text(), "1.99");
    EXPECT_STREQ(copy.Text(), ".005");
}

uint64_t ticks;
uint64_t TestTicks() { return ticks; }

class TimerClockTest : public ::testing::Test {
protected:
    void SetUp() override { plat::SetTickSource(TestTicks); }
    // Null takes TestTicks out again so that later tests do not run on the fake clock.
    void TearDown() override { plat::SetTickSource(nullptr); }
};

TEST_F(TimerClockTest, ElapsedAcrossAWrapOfTheCounter)
{
    const uint64_t wrap = 1ull << 32;
    struct Case {
        uint64_t start;
        uint64_t elapsed;
    } cases[] = {
        { 1000, 1234 },
        { wrap - 100, 200 },   // start in the last second, end after the wrap
        { wrap - 1, 1 },       // the very last tick
        { wrap - 1500, 1501 }, // start a second before the wrap
        { wrap - 1000, 1000 }, // end exactly at the wrap
        { wrap - 3, 70000 },
        { 3 * wrap - 700, 5000 },
    };
    for (const Case &c : cases) {
        Timer timer;
        ticks = c.start;
        timer.Start();
        // With start 2^32 - 100 and 200 elapsed, the low 32 bits run from 4294967196 to 100; their
        // difference modulo 2^32 is still 200.
        ticks = c.start + c.elapsed;
        EXPECT_EQ(timer.Time(), static_cast<int>(c.elapsed)) << c.start;
    }
}

TEST_F(TimerClockTest, MarkRebasesOnTheLastReadingAcrossAWrap)
{
    Timer timer;
    ticks = (1ull << 32) - 300;
    timer.Start();
    ticks += 500; // past the wrap
    EXPECT_EQ(timer.Time(), 500);
    timer.Mark();
    ticks += 250;
    EXPECT_EQ(timer.Time(), 250);
    ticks += 2000;
    EXPECT_EQ(timer.Time(), 2250);
    // The reading of 2250 counted from the previous Mark, since calling Time does not move the
    // base. After this Mark one more tick reads as 1.
    timer.Mark();
    ticks += 1;
    EXPECT_EQ(timer.Time(), 1);
}

} // namespace datetime_test
