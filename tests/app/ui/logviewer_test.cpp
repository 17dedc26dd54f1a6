/*
 * Tests the log viewer as a live appender of the shared logger returned by AppLog(). Records
 * written with VXLOG, often from worker threads, reach the viewer's model only while the GUI
 * thread processes events, so the tests log first and then wait with uitest::ProcessUntil. From
 * the model they pass through the filter proxy to the tree view. The cases cover order, bounded
 * queueing, filtering, scrolling and destroying the viewer while other threads still log. The
 * fixture saves and restores the logger's severity limit, since the logger outlives each test.
 */
#include "app/ui/logviewer.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QPixmap>
#include <QScrollBar>
#include <QTreeView>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "app/host/log/applogger.h"
#include "qtapp.h"

namespace {

class LogViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uitest::App();
        savedSeverity_ = AppLog().MaxSeverity();
        // Raised so that the logger passes the severities used in these tests; a test that wants
        // rejection lowers it again itself.
        AppLog().SetMaxSeverity(LOG_DEBUG);
    }
    void TearDown() override { AppLog().SetMaxSeverity(savedSeverity_); }

    int savedSeverity_ = LOG_DEBUG;
};

TEST_F(LogViewerTest, RecordsFromWorkerThreadsArriveInOrder)
{
    LogViewer viewer;
    // Four times 300 gives 1200 records, far below the size at which the model cuts old rows, so
    // each one must still be there at the end.
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                VXLOG(i % 7 == 0 ? LOG_ERROR : LOG_WARNING) << "worker " << t << " record " << i;
        });
    }
    for (auto &w : workers)
        w.join();
    LogModel &model = viewer.Model();
    // Waits for at least the full number, and the exact comparison after it catches duplicates.
    ASSERT_TRUE(uitest::ProcessUntil([&] { return model.rowCount() >= kThreads * kEach; }));
    EXPECT_EQ(model.rowCount(), kThreads * kEach);

    // The record number expected next from each worker; operator[] starts a new worker at 0. Only
    // the order within a thread is checked, as the threads may interleave freely.
    std::map<int, int> next;
    for (int row = 0; row < model.rowCount(); ++row) {
        // "worker 2 record 17" splits into four words: the second is the thread, the fourth its
        // record number.
        const QStringList words = model.data(model.index(row, 2)).toString().split(' ');
        ASSERT_EQ(words.size(), 4);
        const int t = words[1].toInt();
        EXPECT_EQ(words[3].toInt(), next[t]) << "thread " << t << " at row " << row;
        next[t] = words[3].toInt() + 1;
    }
}

// A flood of records while the GUI thread is busy elsewhere: what waits for
// it never exceeds what the model keeps, and the newest records are the ones
// that arrive, in order.
TEST_F(LogViewerTest, AFloodWaitsBoundedAndTheNewestRecordsArrive)
{
    LogViewer viewer;
    LogModel &model = viewer.Model();
    // Counts rows as they are inserted, including those cut again later. The row count alone would
    // not show how many records had been waiting.
    long inserted = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex &, int first, int last) { inserted += last - first + 1; });
    constexpr int kRecords = 60000;
    // Joined at once, so the GUI thread processes no events until all the records have been
    // logged.
    std::thread([] {
        for (int i = 0; i < kRecords; ++i)
            VXLOG(LOG_WARNING) << "record " << i;
    }).join();
    const auto newest = [&] {
        const int rows = model.rowCount();
        return rows > 0 ? model.data(model.index(rows - 1, 2)).toString() : QString();
    };
    // Waits for the last message and not for a number of rows, because how many records get
    // through is not fixed.
    ASSERT_TRUE(uitest::ProcessUntil([&] { return newest() == QStringLiteral("record %1").arg(kRecords - 1); }));
    EXPECT_LE(inserted, LogModel::kMaxRecords);
    const int rows = model.rowCount();
    EXPECT_GE(rows, LogModel::kKeptRecords);
    EXPECT_LE(rows, LogModel::kMaxRecords);
    // The rows must be an unbroken tail of the flood: with 5000 rows, row 0 reads "record 55000"
    // and row 4999 "record 59999".
    for (int row = 0; row < rows; ++row)
        ASSERT_EQ(model.data(model.index(row, 2)).toString(), QStringLiteral("record %1").arg(kRecords - rows + row));
}

TEST_F(LogViewerTest, SeverityBoxFiltersTheList)
{
    LogViewer viewer;
    // findChild compares object names exactly, so this string has to match the name set in the
    // viewer letter for letter.
    auto *box = viewer.findChild<QComboBox *>("maxServerity");
    auto *view = viewer.findChild<QTreeView *>("logView");
    ASSERT_TRUE(box && view);
    EXPECT_EQ(box->currentText(), "WARNING");
    EXPECT_EQ(view->model(), &viewer.Proxy());
    for (int s = LOG_FATAL; s <= LOG_DEBUG; ++s)
        VXLOG(s) << "severity " << s;
    ASSERT_TRUE(uitest::ProcessUntil([&] { return viewer.Model().rowCount() == 5; }));
    // The model holds all five records while the view shows three: filtering hides rows without
    // dropping them, so "VERBOSE" can bring them back.
    EXPECT_EQ(view->model()->rowCount(), 3);
    box->setCurrentText("VERBOSE");
    EXPECT_EQ(view->model()->rowCount(), 5);
    box->setCurrentText("FATAL");
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(view->model()->data(view->model()->index(0, 0)).toString(), "FATAL");
}

TEST_F(LogViewerTest, RecordsTheLoggerRejectsNeverArrive)
{
    LogViewer viewer;
    AppLog().SetMaxSeverity(LOG_WARNING);
    VXLOG(LOG_DEBUG) << "rejected";
    VXLOG(LOG_WARNING) << "passed";
    ASSERT_TRUE(uitest::ProcessUntil([&] { return viewer.Model().rowCount() >= 1; }));
    // The condition is never true, so events are processed until the limit runs out. A record
    // wrongly passed on would have time to arrive before the count is checked.
    uitest::ProcessUntil([] { return false; }, 50);
    ASSERT_EQ(viewer.Model().rowCount(), 1);
    EXPECT_EQ(viewer.Model().data(viewer.Model().index(0, 2)).toString(), "passed");
}

TEST_F(LogViewerTest, ListFollowsNewRecordsOnlyWhenAtTheBottom)
{
    LogViewer viewer;
    // The viewer starts at "WARNING", which would hide the LOG_INFO lines used here and leave
    // nothing to scroll.
    viewer.Proxy().setMaxSeverity("VERBOSE");
    viewer.show();
    auto *view = viewer.findChild<QTreeView *>("logView");
    for (int i = 0; i < 300; ++i)
        VXLOG(LOG_INFO) << "line " << i;
    ASSERT_TRUE(uitest::ProcessUntil([&] { return viewer.Model().rowCount() == 300; }));
    QScrollBar *bar = view->verticalScrollBar();
    // If everything fitted, top and bottom would be the same position and the checks below would
    // prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    VXLOG(LOG_INFO) << "at the bottom";
    ASSERT_TRUE(uitest::ProcessUntil([&] { return viewer.Model().rowCount() == 301; }));
    // The row count is reached as soon as the model has the record; the extra time lets the view
    // update its range and scroll.
    uitest::ProcessUntil([] { return false; }, 50);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Leaves the bottom, after which a new record must not move the list.
    bar->setValue(0);
    VXLOG(LOG_INFO) << "while scrolled up";
    ASSERT_TRUE(uitest::ProcessUntil([&] { return viewer.Model().rowCount() == 302; }));
    uitest::ProcessUntil([] { return false; }, 50);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(LogViewerTest, DestroyedViewerLeavesTheLoggerWhileThreadsLog)
{
    // Taken as a baseline, as the logger may already have other appenders.
    const size_t appenders = AppLog().AppenderCount();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&stop, t] {
            int i = 0;
            while (!stop.load()) {
                VXLOG(LOG_ERROR) << "busy " << t << " " << i++;
                // Paced, so that the queued records do not outgrow the GUI thread.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        auto viewer = std::make_unique<LogViewer>();
        EXPECT_EQ(AppLog().AppenderCount(), appenders + 1);
        // The result is ignored: the wait only makes sure that records are usually on their way
        // when the viewer is destroyed.
        uitest::ProcessUntil([&] { return viewer->Model().rowCount() > 10; }, 1000);
        viewer.reset();
        EXPECT_EQ(AppLog().AppenderCount(), appenders);
        // Runs whatever is still queued, so a call aimed at the destroyed viewer would show up in
        // this round.
        QCoreApplication::processEvents();
    }
    // Must come before the joins, as the workers loop until they see it.
    stop = true;
    for (auto &w : workers)
        w.join();
}

} // namespace
