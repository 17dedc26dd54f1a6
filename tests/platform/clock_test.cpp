/*
 * Checks the platform layer's tick counter, calendar time, and process and thread ids against the
 * C library and each other. The clock tests share a fixture that removes any injected tick source
 * afterwards, even when a test stops early.
 */
#include "platform/clock.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <ctime>
#include <thread>
#include <unistd.h>

namespace clock_test {

// FixedSource reads this on every call, so assigning it changes the reported ticks without
// installing the source again.
uint64_t fixedTicks;
uint64_t FixedSource() { return fixedTicks; }

class ClockTest : public ::testing::Test {
protected:
    void TearDown() override { plat::SetTickSource(nullptr); }
};

TEST_F(ClockTest, RealCounterIsMonotonicAndItsLowBitsAreTheShortForm)
{
    uint64_t before = plat::TickCount64();
    uint32_t shortForm = plat::TickCount();
    uint64_t after = plat::TickCount64();
    EXPECT_LE(before, after);
    // Unsigned 32-bit subtraction stays right if the low half wraps between reads: 3 minus
    // 0xFFFFFFFE gives 5.
    EXPECT_LE(static_cast<uint32_t>(shortForm - static_cast<uint32_t>(before)),
              static_cast<uint32_t>(after - before));
}

TEST_F(ClockTest, InjectedSourceFeedsBothFormsUntilRemoved)
{
    struct Case {
        uint64_t ticks;
        uint32_t shortForm;
    } cases[] = {
        { 0, 0 },
        { 4294967295u, 4294967295u },
        { 4294967296u, 0 },
        { (1ull << 32) + 1234, 1234 },
        { (5ull << 32) + 99, 99 },
    };
    plat::SetTickSource(FixedSource);
    for (const Case &c : cases) {
        fixedTicks = c.ticks;
        EXPECT_EQ(plat::TickCount64(), c.ticks);
        EXPECT_EQ(plat::TickCount(), c.shortForm) << c.ticks;
    }
    // Far above any real count, so a source still installed would fail the last check.
    fixedTicks = 1ull << 60;
    plat::SetTickSource(nullptr);
    EXPECT_LT(plat::TickCount64(), 1ull << 60);
}

TEST_F(ClockTest, SystemTimeMatchesTheCalendarClock)
{
    int64_t seconds = 0;
    // Starts out of range, so a call that never writes it fails below.
    int ms = -1;
    int64_t before = std::time(nullptr);
    plat::SystemTimeNow(&seconds, &ms);
    int64_t after = std::time(nullptr);
    EXPECT_GE(seconds, before);
    // time() reads a coarser clock that may lag by a tick.
    EXPECT_LE(seconds, after + 1);
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 999);
}

TEST(ThreadIdTest, IdsOfProcessAndThreads)
{
    EXPECT_EQ(plat::CurrentProcessId(), static_cast<uint32_t>(getpid()));
    // A forked child has an id of its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, since a test failure recorded in its copied
    // memory would never reach the parent.
    if (child == 0)
        _exit(plat::CurrentProcessId() == static_cast<uint32_t>(getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint32_t mine = plat::CurrentThreadId();
    EXPECT_EQ(mine, plat::CurrentThreadId());
    uint32_t other = 0;
    // Joining first makes the write to other visible to the checks.
    std::thread([&] { other = plat::CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

} // namespace clock_test
