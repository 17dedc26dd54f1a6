/*
 * Drives a progress report with a hand-moved clock and compares what reaches the indicator. The
 * report gathers changes and passes them on when 500 ms have gone by since the last delivery, or
 * at once when the work ends. RecordingProgress writes each call to a log shared with the test,
 * which outlives the indicator and so can also show its deletion.
 */
#include "lib/client/clienthandles.h"
#include "lib/client/clientprogressreport.h"
#include "lib/support/handle.h"
#include "platform/clock.h"

#include "outputtesthelp.h"

#include <gtest/gtest.h>

#include <atomic>

namespace output_progress_test {

using outputtest::RecordingProgress;
using Log = std::vector<std::string>;

// The time in milliseconds. FakeTicks takes no arguments, so its state has to live outside the
// fixture.
std::atomic<uint64_t> now { 0 };
uint64_t FakeTicks() { return now.load(); }

class ClientProgressReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        now = 5000000;
        plat::SetTickSource(FakeTicks);
    }
    // Removes the fake source, so later tests in the process do not run on a clock that stands
    // still.
    void TearDown() override { plat::SetTickSource(nullptr); }

    std::shared_ptr<Log> log = std::make_shared<Log>();
};

TEST_F(ClientProgressReportTest, UpdatesAreThrottledAndTheEndAlwaysDelivered)
{
    {
        // The report owns the indicator and deletes it, which gives the "deleted" entry after the
        // scope.
        ClientProgressReport report(new RecordingProgress(log));
        report.Description("//depot/a.bin");
        report.Units(ClientProgress::CPU_KBYTES);
        report.Total(300);

        // Within the first 500 ms nothing reaches the indicator.
        for (int kb = 1; kb <= 10; ++kb) {
            // Ten steps of 40 ms make 400 ms, still short of the interval.
            now += 40;
            report.Position(kb);
        }
        EXPECT_TRUE(log->empty());

        // At 500 ms everything pending goes at once, description before total
        // before position.
        now += 100;
        // 400 + 100 reaches 500 exactly, which is enough. Positions 1 to 10 were overwritten while
        // pending, so just 11 is seen.
        report.Position(11);
        EXPECT_EQ(*log, (Log { "desc //depot/a.bin 3", "total 300", "update 11" }));
        log->clear();

        // The interval restarts at each delivery.
        now += 499;
        // The increment is kept though not delivered: 11 + 5 gives the 16 seen one millisecond
        // later.
        report.Increment(5);
        EXPECT_TRUE(log->empty());
        now += 1;
        report.Increment(0);  // no change of position, but the pending one goes
        EXPECT_EQ(*log, (Log { "update 16" }));
        log->clear();

        // The end is delivered at once, with what is pending.
        now += 10;
        report.Position(300, ProgressReport::PRK_DONE);
        EXPECT_EQ(*log, (Log { "update 300", "done 0" }));
        log->clear();
    }
    EXPECT_EQ(*log, (Log { "deleted" }));
}

TEST_F(ClientProgressReportTest, FailedEndAndNothingPending)
{
    struct Case {
        int kind;
        Log expected;
    } cases[] = {
        { ProgressReport::PRK_DONE, { "done 0" } },
        { ProgressReport::PRK_FAILDONE, { "done 1" } },
        { ProgressReport::PRK_NORMAL, {} },
    };
    for (const Case &c : cases) {
        log->clear();
        ClientProgressReport report(new RecordingProgress(log));
        report.Total(1);
        now += 600;
        report.Position(0);  // delivers the total
        log->clear();
        // The interval has passed again, so a normal report stays silent because nothing is
        // pending, not because of throttling.
        now += 600;
        report.ConsiderReport(c.kind);
        EXPECT_EQ(*log, c.expected) << c.kind;
    }
}

TEST_F(ClientProgressReportTest, UnitsAloneResendDescription)
{
    ClientProgressReport report(new RecordingProgress(log));
    report.Description("d");
    report.ConsiderReport(ProgressReport::PRK_DONE);
    EXPECT_EQ(*log, (Log { "desc d 0", "done 0" }));
    log->clear();
    // Units have no call of their own on the indicator. They travel as the last number of the
    // description, so changing them sends "d" again.
    report.Units(ClientProgress::CPU_FILES);
    report.ConsiderReport(ProgressReport::PRK_DONE);
    EXPECT_EQ(*log, (Log { "desc d 2", "done 0" }));
}

TEST_F(ClientProgressReportTest, WithoutIndicatorNothingHappens)
{
    ClientProgressReport report(nullptr);
    report.Total(10);
    now += 1000;
    report.Position(5);
    report.ConsiderReport(ProgressReport::PRK_DONE);
    // Changes do not pile up as pending when there is nobody to deliver them to.
    EXPECT_EQ(report.GetChanges(), 0);
}

// Ownership is a chain: the table deletes the handle, and the handle deletes its indicator.
TEST(ProgressHandleTest, TheTableDeletesTheIndicatorWithTheHandle)
{
    auto log = std::make_shared<Log>();
    {
        HandleTable handles;
        Error e;
        auto *handle = new ProgressHandle(new RecordingProgress(log));
        handles.Install("progress1", handle, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(dynamic_cast<ProgressHandle *>(handles.Get("progress1", &e)), handle);
        EXPECT_TRUE(log->empty());
    }
    EXPECT_EQ(*log, (Log { "deleted" }));
}

} // namespace output_progress_test
