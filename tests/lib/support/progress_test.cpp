/*
 * Checks when a progress report is sent and which change bits it carries. The fixture replaces the
 * tick source with a counter that the tests advance by hand, so no test has to sleep.
 * RecordingProgress stores each report and clears the change bits, so a later report shows what
 * changed since the one before. The clock must be set before the object is built, because the 500
 * ms interval starts at construction.
 */
#include "lib/support/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace progress_test {

std::atomic<uint64_t> now { 0 };

uint64_t FakeTicks()
{
    return now.load();
}

struct Report {
    int kind;
    int changes;
    int position;
    int total;
    std::string description;
};

class RecordingProgress : public ProgressReport {
public:
    std::vector<Report> reports;

protected:
    // Called by the base class when a report is due. The fields are copied, because they change
    // with the next update.
    void DoReport(int kind) override
    {
        reports.push_back({ kind, changes, position, total,
                            std::string(description.Text(), description.ULength()) });
        // The base class leaves the clearing to the report: without this line the bits of earlier
        // reports would appear again in later ones.
        changes = 0;
    }
};

class ProgressReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts each test from the same time, since the counter is global and keeps the value the
        // previous test left.
        now = 1000000;
        plat::SetTickSource(FakeTicks);
    }
    void TearDown() override { plat::SetTickSource(nullptr); }
};

TEST_F(ProgressReportTest, StartsNewWithoutTotal)
{
    RecordingProgress p;
    EXPECT_EQ(p.GetChanges(), ProgressReport::PRC_NEW);
    EXPECT_EQ(p.GetTotal(), -1);
    EXPECT_EQ(p.GetPosition(), 0);
    EXPECT_EQ(p.GetUnits(), 0);

    p.Description("sync");
    p.Units(2);
    p.Total(100);
    EXPECT_EQ(p.GetChanges(), ProgressReport::PRC_NEW | ProgressReport::PRC_DESCRIPTION |
                                  ProgressReport::PRC_UNITS | ProgressReport::PRC_TOTAL);
    EXPECT_TRUE(p.reports.empty());
}

TEST_F(ProgressReportTest, OrdinaryUpdatesAreRateLimited)
{
    RecordingProgress p;
    p.Total(1000);
    for (int i = 0; i < 50; ++i) {
        // 50 steps of 9 ms make 450 ms, still short of the 500 ms interval.
        now += 9;  // 450 ms in all
        p.Increment(3);
    }
    EXPECT_TRUE(p.reports.empty());
    EXPECT_EQ(p.GetPosition(), 150);

    now += 50;  // 500 ms since construction
    p.Increment(3);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].kind, ProgressReport::PRK_NORMAL);
    // Held-back updates still count: 50 steps of 3 give 150, and the one that reports brings 153.
    EXPECT_EQ(p.reports[0].position, 153);
    EXPECT_EQ(p.reports[0].changes, ProgressReport::PRC_NEW | ProgressReport::PRC_TOTAL |
                                         ProgressReport::PRC_POSITION);

    // The timer was re-based at the report: 499 ms later nothing, 500 ms later one.
    now += 499;
    p.Increment(1);
    EXPECT_EQ(p.reports.size(), 1u);
    now += 1;
    p.Increment(1);
    ASSERT_EQ(p.reports.size(), 2u);
    EXPECT_EQ(p.reports[1].position, 155);
    EXPECT_EQ(p.reports[1].changes, ProgressReport::PRC_POSITION);
}

TEST_F(ProgressReportTest, OtherKindsReportAtOnceWithoutRebasing)
{
    RecordingProgress p;
    now += 100;
    // Kinds other than PRK_NORMAL skip the interval, here after 100 ms.
    p.Increment(0, ProgressReport::PRK_DONE);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].kind, ProgressReport::PRK_DONE);
    // An amount of 0 does not mark the position as changed.
    EXPECT_EQ(p.reports[0].changes, ProgressReport::PRC_NEW);

    p.Position(7, ProgressReport::PRK_FAILDONE);
    ASSERT_EQ(p.reports.size(), 2u);
    EXPECT_EQ(p.reports[1].kind, ProgressReport::PRK_FAILDONE);
    EXPECT_EQ(p.reports[1].changes, ProgressReport::PRC_POSITION);

    // The timer still counts from construction: 500 ms after it an update reports.
    now += 400;
    p.Increment(1);
    EXPECT_EQ(p.reports.size(), 3u);
}

TEST_F(ProgressReportTest, SamePositionLeavesPositionBitClear)
{
    RecordingProgress p;
    // Equal to the starting position, so nothing is marked as changed.
    p.Position(0);
    EXPECT_EQ(p.GetChanges(), ProgressReport::PRC_NEW);
    p.Position(5);
    EXPECT_EQ(p.GetChanges(), ProgressReport::PRC_NEW | ProgressReport::PRC_POSITION);

    now += 600;
    p.Description("files");
    p.Position(5);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].changes, ProgressReport::PRC_NEW | ProgressReport::PRC_POSITION |
                                         ProgressReport::PRC_DESCRIPTION);
    EXPECT_EQ(p.reports[0].description, "files");

    now += 600;
    // The report is due by time alone and goes out even though nothing changed, with no bits set.
    p.Position(5);
    ASSERT_EQ(p.reports.size(), 2u);
    EXPECT_EQ(p.reports[1].changes, 0);
}

TEST_F(ProgressReportTest, TimerSurvivesTickCounterWrap)
{
    now = 0xFFFFFF00ull;  // 256 ms before the 32-bit counter wraps
    RecordingProgress p;
    // Takes the low 32 bits past zero to 44. The elapsed time must still come out as 300 ms, and
    // as 500 ms after the next step.
    now += 300;
    p.Increment(1);
    EXPECT_TRUE(p.reports.empty());
    now += 200;
    p.Increment(1);
    EXPECT_EQ(p.reports.size(), 1u);
}

TEST_F(ProgressReportTest, PositionSaturates)
{
    RecordingProgress p;
    p.Position(2147483000);
    // The sum would be 2147484000, which is 353 more than an int can hold, so the position stops
    // at the maximum.
    p.Increment(1000);
    EXPECT_EQ(p.GetPosition(), 2147483647);
}

} // namespace progress_test
