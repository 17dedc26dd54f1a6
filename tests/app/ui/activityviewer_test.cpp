/*
 * Checks the download monitor from its pure helpers up to the whole window: the speed figure, the
 * column fitting and the label texts by tables, then the window fed with progress reports. A
 * report goes through Hydration into a row of the model; updateStats then works out speeds and
 * fills the details of the selected row, and clearOldData or ClearFinished takes finished rows
 * away. The window reads its time from the fixture's now_, so tests move the clock by assigning to
 * it before they report or refresh. Settings go to a temporary folder for each test, and the
 * window writes them when it is destroyed.
 */
#include "app/ui/activityviewer.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QCloseEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <ctime>
#include <string>
#include <vector>

#include "app/provider/providercollection.h"
#include "app/service/registrysettings.h"
#include "envguard.h"
#include "qtapp.h"

namespace activityviewer_test {

constexpr int64_t T0 = 1773480413589;  // 2026-03-14T09:26:53.589Z

// --- the speed figure ------------------------------------------------------------

struct SpeedCase {
    const char *name;
    // A sample pairs a time in milliseconds with the bytes received up to then.
    ProgressSamples samples;  // times relative to now
    bool done;
    // The figure the row shows already; -1 stands for none.
    float current;
    float expected;
};

void PrintTo(const SpeedCase &c, std::ostream *os)
{
    *os << c.name;
}

class RowSpeedFigureTest : public ::testing::TestWithParam<SpeedCase> {};

// The table's times are offsets, mostly negative, and are moved to T0 here, so a sample at -2500
// was taken 2.5 seconds before now.
TEST_P(RowSpeedFigureTest, FollowsTheWindowRules)
{
    const SpeedCase &c = GetParam();
    const int64_t now = T0;
    ProgressSamples samples;
    for (const auto &[t, bytes] : c.samples)
        samples.emplace(now + t, bytes);
    // Float comparison with a small tolerance, since figures such as 9.9 have no exact binary
    // form.
    EXPECT_FLOAT_EQ(RowSpeedFigure(samples, c.done, c.current, now, ActivityViewer::kSpeedWindowMs), c.expected);
}

// The window is 2000 ms. The figure runs from the last sample older than that to the second
// newest. In FourSamples that is from -2500 to -1500: 1,000,000 bytes in one second, or 8.0 Mbps.
// A finished row or a single sample gives -1; where no new figure can be formed, the current one
// stays. If the sample at exactly -2000 counted as older, its case would give 8.0 instead of 2.5.
// Rounding is to one decimal: 31,250 bytes in a second are 0.25, shown as 0.3.
INSTANTIATE_TEST_SUITE_P(
    Table, RowSpeedFigureTest,
    ::testing::Values(
        SpeedCase{"OneSample", {{-5000, 10}}, false, 3.5f, -1},
        SpeedCase{"DoneRow", {{-5000, 0}, {-4000, 10}, {-3000, 20}, {-100, 30}}, true, 3.5f, -1},
        SpeedCase{"OldestYoungerThanWindow", {{-1999, 0}, {-1000, 1000000}, {-500, 2000000}, {0, 3000000}},
                  false, 3.5f, 3.5f},
        SpeedCase{"ThreeSamplesGiveNoFigure", {{-3000, 0}, {-2500, 1000000}, {-100, 2000000}}, false, -1, -1},
        SpeedCase{"FourSamples", {{-3000, 0}, {-2500, 0}, {-1500, 1000000}, {-100, 5000000}}, false, -1, 8.0f},
        SpeedCase{"NewestLeftOut", {{-4000, 0}, {-3000, 0}, {-2000, 500000}, {-1000, 1000000}, {0, 90000000}},
                  false, -1, 4.0f},
        SpeedCase{"SampleAtExactlyTheWindowIsNotOlder", {{-3000, 0}, {-2000, 0}, {-1000, 1000000}, {0, 2000000}},
                  false, 2.5f, 2.5f},
        SpeedCase{"SecondNewestOutsideTheWindow", {{-6000, 0}, {-5000, 1}, {-4000, 2}, {-1000, 3}}, false, 7.0f,
                  7.0f},
        SpeedCase{"ReportsStoppedKeepTheFigure", {{-9000, 0}, {-8000, 1}, {-7000, 2}, {-6000, 3}}, false, 7.0f,
                  7.0f},
        SpeedCase{"RoundedToOneDecimal", {{-3000, 0}, {-2500, 0}, {-1500, 1234567}, {-10, 1300000}}, false, -1,
                  9.9f},
        SpeedCase{"HalfRoundsAwayFromZero", {{-3000, 0}, {-2500, 0}, {-1500, 31250}, {-10, 99999}}, false, -1,
                  0.3f}),
    [](const ::testing::TestParamInfo<SpeedCase> &info) { return std::string(info.param.name); });

// --- column fitting ---------------------------------------------------------------

struct FitCase {
    const char *name;
    // Widths of the columns before the last one; the last takes what they leave.
    std::vector<int> widths;
    int width;
    // The viewport width the columns were last fitted to; with 0 there is nothing to scale from.
    int lastWidth;
    std::vector<int> expected;
};

void PrintTo(const FitCase &c, std::ostream *os)
{
    *os << c.name;
}

class FitColumnWidthsTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitColumnWidthsTest, KeepsTheLastColumnWide)
{
    const FitCase &c = GetParam();
    EXPECT_EQ(FitColumnWidths(c.widths, c.width, c.lastWidth), c.expected);
}

// Widths are first scaled by width / lastWidth, so 500 becomes 300 when 1000 shrinks to 600. Then
// they are cut in proportion if they leave the last column less than a fifth of the viewport or
// 180 pixels, whichever is more. At 400 that leaves 220 for both: 500 * 220 / 700 gives 157 and
// 200 * 220 / 700 gives 63. At 2000 a fifth is 400, so 1600 are shared. A viewport of 0 changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FitColumnWidthsTest,
    ::testing::Values(FitCase{"NoViewport", {500, 200}, 0, 1000, {500, 200}},
                      FitCase{"FitsAlready", {500, 200}, 1000, 0, {500, 200}},
                      FitCase{"ScaledWithTheViewport", {500, 200}, 600, 1000, {300, 120}},
                      FitCase{"ShrunkToLeave180", {500, 200}, 400, 0, {157, 63}},
                      FitCase{"ShrunkToLeaveAFifth", {1500, 400}, 2000, 0, {1263, 337}},
                      FitCase{"HalvesRoundAwayFromZero", {5}, 300, 200, {8}},
                      FitCase{"SameWidthDoesNotScale", {700, 100}, 1000, 1000, {700, 100}}),
    [](const ::testing::TestParamInfo<FitCase> &info) { return std::string(info.param.name); });

// --- texts --------------------------------------------------------------------------

TEST(ActivityViewerTexts, PoolLineAndCleanupLabel)
{
    // Counts are padded to two digits but never cut, so 123 keeps all three.
    EXPECT_EQ(PoolStatsText(0, 0, 0, 0), "Working: 00    Idle: 00    Inactive: 00    Total: 00");
    EXPECT_EQ(PoolStatsText(5, 3, 12, 123), "Working: 05    Idle: 03    Inactive: 12    Total: 123");
    // No removed rows give an empty text, not a zero count; the singular is used for exactly one.
    EXPECT_EQ(RemovedRowsText(0), "");
    EXPECT_EQ(RemovedRowsText(1), "1 Row Cleared");
    EXPECT_EQ(RemovedRowsText(3), "3 Rows Cleared");
}

// --- the window ---------------------------------------------------------------------

class ActivityViewerTest : public ::testing::Test {
protected:
    // The settings folder must be redirected before a window is built, since the window restores
    // its state from there. UTC makes the expected clock texts independent of the machine, and
    // tzset makes the C library take up the changed variable.
    void SetUp() override
    {
        uitest::App();
        ASSERT_TRUE(dir_.isValid());
        env_.Set("VESSIX_REGISTRY_DIR", dir_.path().toStdString());
        env_.Set("TZ", "UTC");
        tzset();
    }
    void TearDown() override
    {
        // The window saves its state when destroyed, so it has to go while the settings variable
        // still points to the temporary folder.
        viewer_.reset();
        env_.Unset("TZ");
        tzset();
    }

    // Built on first use, so a test that makes its own windows never has this one beside them. The
    // clock function captures this and reads now_ at each call, so a later assignment to now_
    // takes effect at once.
    ActivityViewer &Viewer()
    {
        if (!viewer_)
            viewer_ = std::make_unique<ActivityViewer>(nullptr, [this] { return now_; });
        return *viewer_;
    }
    QLabel *Label(const char *name) { return Viewer().findChild<QLabel *>(QLatin1String(name)); }
    QString Text(const char *name)
    {
        // A missing label gives a readable text instead of a null pointer crash, and the failing
        // comparison then names it.
        QLabel *label = Label(name);
        return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
    // The third argument is derived from the other two: for a size of 1000 with 100 bytes done it
    // is 900.
    void Report(const QString &file, int64_t size, int64_t bytes, bool done = false, const QString &error = {})
    {
        Viewer().Hydration(file, size, size - bytes, bytes, done, error);
    }
    void Select(int row)
    {
        QTreeView *list = Viewer().List();
        // Current row and selection change together, and the Rows flag selects all columns of the
        // row, as a click by the user would.
        list->selectionModel()->setCurrentIndex(Viewer().Model().index(row, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // Milliseconds since the epoch, the unit of T0. It stands still unless a test moves it.
    int64_t now_ = T0;
    QTemporaryDir dir_;
    vxtest::EnvGuard env_;
    std::unique_ptr<ActivityViewer> viewer_;
};

TEST_F(ActivityViewerTest, StartsWithTheFormsTexts)
{
    ActivityViewer &v = Viewer();
    EXPECT_EQ(v.windowTitle(), "Download Monitor");
    EXPECT_EQ(Text("clientApiStats"), "Working: 00    Idle: 00    Inactive: 00    Total: 00");
    for (const char *name : {"starttime", "endtime", "duration", "timeRemaining"})
        EXPECT_EQ(Text(name), "--:--:--") << name;
    EXPECT_EQ(Text("filename"), "");
    EXPECT_EQ(Label("lblRemovedRows")->toolTip(), "Rows are removed 5 minutes after downloads complete");
    auto *model = v.List()->model();
    // The list must show the model itself, not a proxy, because the tests pass the model's indexes
    // straight to the list.
    ASSERT_EQ(model, &v.Model());
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "File");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Download Speed");
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Progress");
    EXPECT_FALSE(model->headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    // The export button stands right after Clear Completed.
    auto *clear = v.findChild<QPushButton *>("clearCompletedButton");
    ASSERT_TRUE(clear && v.ExportButton());
    EXPECT_EQ(v.ExportButton()->text(), "Export...");
    const QWidget *parent = clear->parentWidget();
    auto *layout = parent->findChild<QHBoxLayout *>("horizontalLayout");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->indexOf(v.ExportButton()), layout->indexOf(clear) + 1);
    // Showing and hiding the details.
    auto *stats = v.findChild<QWidget *>("statsWidget");
    auto *box = v.findChild<QCheckBox *>("statsCheckbox");
    // A child widget counts as visible only when its window is shown, so without this the check
    // after ticking the box would fail.
    v.show();
    EXPECT_FALSE(stats->isVisible());
    box->setChecked(true);
    EXPECT_TRUE(stats->isVisible());
    box->setChecked(false);
    EXPECT_FALSE(stats->isVisible());
}

TEST_F(ActivityViewerTest, ReportsUpdateInPlaceUntilDoneThenStartAFreshRow)
{
    ProgressDataModel &m = Viewer().Model();
    Report("C:\\ws\\a.bin", 1000, 100);
    Report("C:\\ws\\b.bin", 4000, 1000);
    ASSERT_EQ(m.rowCount(), 2);
    // 100 of 1000 bytes are 10 percent. The speed column next to it stays empty, as one sample
    // gives no figure.
    EXPECT_EQ(m.data(m.index(0, 2)).toInt(), 10);
    EXPECT_EQ(m.data(m.index(0, 1)).toString(), "");

    // Two reports in one millisecond: the first sample stays, the fields
    // take the second report.
    now_ = T0 + 5;
    Report("C:\\ws\\a.bin", 1000, 300);
    Report("C:\\ws\\a.bin", 1000, 400);
    ASSERT_EQ(m.rowCount(), 2);
    // The reference is used only until the next report adds a row; later checks fetch the row
    // again.
    const ProgressData &a = m.Rows().at(0);
    EXPECT_EQ(a.samples, (ProgressSamples{{T0, 100}, {T0 + 5, 300}}));
    EXPECT_EQ(a.percent, 40);
    EXPECT_EQ(a.lastUpdate, T0 + 5);

    // Names differ by case: another file.
    Report("c:\\ws\\a.bin", 1000, 1);
    EXPECT_EQ(m.rowCount(), 3);

    now_ = T0 + 10;
    Report("C:\\ws\\a.bin", 1000, 1000, true);
    EXPECT_EQ(m.Rows().at(0).done, 1);
    EXPECT_EQ(m.Rows().at(0).percent, 100);
    // The next report for the finished file replaces its row with a new one
    // at the end.
    now_ = T0 + 20;
    Report("C:\\ws\\a.bin", 1000, 50);
    ASSERT_EQ(m.rowCount(), 3);
    EXPECT_EQ(m.Rows().at(2).file, "C:\\ws\\a.bin");
    // The fresh row starts with its own single sample and takes nothing over from the finished
    // download.
    EXPECT_EQ(m.Rows().at(2).samples, (ProgressSamples{{T0 + 20, 50}}));
    // The old first row is gone, so b.bin has moved up, and the count stays at 3.
    EXPECT_EQ(m.Rows().at(0).file, "C:\\ws\\b.bin");
}

TEST_F(ActivityViewerTest, ZeroSizedFileHasNoDivisionByZero)
{
    ProgressDataModel &m = Viewer().Model();
    Report("C:\\ws\\empty", 0, 0);
    // With a size of 0 the percentage cannot be computed from the bytes: it is 0 while the
    // download runs and 100 once it is done.
    EXPECT_EQ(m.Rows().at(0).percent, 0);
    now_ += 1;
    Report("C:\\ws\\empty", 0, 0, true);
    EXPECT_EQ(m.Rows().at(0).percent, 100);
    Select(0);
    Viewer().updateStats();
    EXPECT_EQ(Text("downloaded"), "100% - 0 / 0 bytes");
}

TEST_F(ActivityViewerTest, StatisticsPassFillsTheDetailsOfTheSelectedRow)
{
    // A report every 500 ms: the first figure needs four samples.
    const int64_t bytes[] = {0, 250000, 500000, 1048576};
    for (int i = 0; i < 4; ++i) {
        now_ = T0 + i * 500;
        Report("C:\\ws\\big.iso", 2500000, bytes[i]);
        Viewer().updateStats();
        // Even the fourth sample, at +1500, gives no figure, because no sample is older than the
        // 2000 ms window yet.
        EXPECT_EQ(Viewer().Model().data(Viewer().Model().index(0, 1)).toString(), "") << i;
    }
    // The window now starts at +600, which leaves the samples at 0 and +500 behind it.
    now_ = T0 + 2600;
    Select(0);
    EXPECT_EQ(Text("filename"), "C:\\ws\\big.iso");
    EXPECT_EQ(Text("starttime"), "09:26:53");
    EXPECT_EQ(Text("endtime"), "--:--:--");
    Viewer().updateStats();
    // From the sample at +500 ms (older than the window) to the one at +1000.
    EXPECT_EQ(Viewer().Model().data(Viewer().Model().index(0, 1)).toString(), "4.0 Mbps");
    EXPECT_EQ(Text("speed"), "4.0 Mbps");
    // 1,048,576 of 2,500,000 is 41.9 percent; the fraction is dropped, not rounded.
    EXPECT_EQ(Text("downloaded"), "41% - 1,048,576 / 2,500,000 bytes");
    // Counted up to the last report at +1500, not up to now at +2600, which would give two
    // seconds.
    EXPECT_EQ(Text("duration"), "00:00:01");
    EXPECT_EQ(Text("endtime"), "--:--:--");
    // 1,451,424 bytes at 500,000 bytes a second.
    EXPECT_EQ(Text("timeRemaining"), "00:00:02");
    // Four samples give three speeds.
    EXPECT_EQ(Viewer().Sparkline()->Speeds().size(), 3u);

    now_ = T0 + 3000;
    Report("C:\\ws\\big.iso", 2500000, 2500000, true);
    Viewer().updateStats();
    EXPECT_EQ(Text("speed"), "Completed");
    // T0 is 53.589 seconds into the minute, so three seconds later the clock shows 56.
    EXPECT_EQ(Text("endtime"), "09:26:56");
    EXPECT_EQ(Text("duration"), "00:00:03");
    // Nothing remains: the label keeps its text.
    EXPECT_EQ(Text("timeRemaining"), "00:00:02");

    // Deselecting empties the graph.
    Viewer().List()->selectionModel()->clearSelection();
    Viewer().updateStats();
    EXPECT_TRUE(Viewer().Sparkline()->Speeds().empty());
    EXPECT_EQ(Viewer().Sparkline()->Peak(), 0);
}

TEST_F(ActivityViewerTest, FileNamesAreShownAsPlainText)
{
    Report("C:\\ws\\<b>bold</b>.txt", 10, 5);
    Select(0);
    EXPECT_EQ(Text("filename"), "C:\\ws\\<b>bold</b>.txt");
    // As rich text the label would take the tags in a file name for markup and swallow them.
    EXPECT_EQ(Label("filename")->textFormat(), Qt::PlainText);
}

TEST_F(ActivityViewerTest, RemainingTimeWithoutAFigureIsZero)
{
    Report("C:\\ws\\slow", 1000, 10);
    Select(0);
    Viewer().updateStats();
    EXPECT_EQ(Text("speed"), "Completed");
    // One sample gives no speed to divide the remaining 990 bytes by, so the label shows zero.
    EXPECT_EQ(Text("timeRemaining"), "00:00:00");
}

// Finished rows go once they are 300,000 ms old, a failed one like any other. B and F never finish
// and so survive every cleanup, whatever their age.
TEST_F(ActivityViewerTest, CleanupRemovesFinishedRowsAndSaysHowMany)
{
    ProgressDataModel &m = Viewer().Model();
    Report("A", 10, 10, true);
    Report("B", 10, 5);
    now_ = T0 + 1;
    Report("C", 10, 3, true, "Connection lost");
    now_ = T0 + 100000;
    Report("D", 10, 10, true);
    Report("E", 10, 10, true);
    // A range that ends before the end of the file never finishes.
    Report("F", 100, 40);

    // A is exactly five minutes old and is removed; C, reported 1 ms later, is 299,999 ms old and
    // stays.
    now_ = T0 + 300000;
    Viewer().clearOldData();
    EXPECT_EQ(Text("lblRemovedRows"), "1 Row Cleared");
    ASSERT_EQ(m.rowCount(), 5);
    EXPECT_EQ(m.Rows().at(0).file, "B");

    Viewer().clearOldData();
    // A pass over a filled list that removes nothing empties the label.
    EXPECT_EQ(Text("lblRemovedRows"), "");

    now_ = T0 + 300001;
    Viewer().clearOldData();
    EXPECT_EQ(Text("lblRemovedRows"), "1 Row Cleared");  // the failed row C

    Viewer().findChild<QPushButton *>("clearCompletedButton")->click();
    // The button ignores age: D and E are only 200,001 ms old but finished.
    EXPECT_EQ(Text("lblRemovedRows"), "2 Rows Cleared");
    ASSERT_EQ(m.rowCount(), 2);
    EXPECT_EQ(m.Rows().at(0).file, "B");
    EXPECT_EQ(m.Rows().at(1).file, "F");
    // F was moved to another place by the removals, and its next report must still find that row
    // instead of adding one.
    Report("F", 100, 60);
    EXPECT_EQ(m.rowCount(), 2);
    EXPECT_EQ(m.Rows().at(1).percent, 60);
}

TEST_F(ActivityViewerTest, ClearCompletedCountsThreeAndAnEmptyListKeepsTheLabel)
{
    Report("A", 10, 10, true);
    Report("B", 10, 10, true);
    Report("C", 10, 1, true, "failed");
    Viewer().ClearFinished(true);
    EXPECT_EQ(Text("lblRemovedRows"), "3 Rows Cleared");
    EXPECT_EQ(Viewer().Model().rowCount(), 0);
    // With no rows at all both calls leave the label as it is, unlike a pass over rows that finds
    // nothing to remove.
    Viewer().ClearFinished(true);
    Viewer().clearOldData();
    EXPECT_EQ(Text("lblRemovedRows"), "3 Rows Cleared");
}

TEST_F(ActivityViewerTest, RemovingTheCurrentRowResetsTheDetails)
{
    Report("A", 10, 5);
    Report("B", 10, 10, true);
    Report("C", 10, 10, true);
    Select(0);
    Viewer().updateStats();
    ASSERT_EQ(Text("filename"), "A");
    // Removing other rows leaves the details.
    Viewer().ClearFinished(true);
    EXPECT_EQ(Text("filename"), "A");
    EXPECT_NE(Text("downloaded"), "");

    // A was unfinished, so this report finishes its row in place and row 0 is still A.
    Report("A", 10, 10, true);
    Select(0);
    Viewer().updateStats();
    Viewer().ClearFinished(true);
    EXPECT_TRUE(Viewer().List()->selectionModel()->selectedIndexes().isEmpty());
    for (const char *name : {"filename", "speed", "downloaded"})
        EXPECT_EQ(Text(name), "") << name;
    for (const char *name : {"starttime", "endtime", "duration", "timeRemaining"})
        EXPECT_EQ(Text(name), "--:--:--") << name;
}

TEST_F(ActivityViewerTest, PoolLineShowsTheCollectionsCounters)
{
    // Stands in for the pool's threads, which count their workers.
    auto &counters = const_cast<ClientApiCounters &>(ProviderCollection::Instance()->Counters());
    const int saved[] = {counters.Working, counters.Idle, counters.Inactive, counters.Total};
    counters.Working = 5;
    counters.Idle = 2;
    counters.Inactive = 0;
    counters.Total = 123;
    Viewer().updatePoolStats();
    EXPECT_EQ(Text("clientApiStats"), "Working: 05    Idle: 02    Inactive: 00    Total: 123");
    counters.Working = saved[0];
    counters.Idle = saved[1];
    counters.Inactive = saved[2];
    counters.Total = saved[3];

    // A source set here replaces the collection's counters. The four values come in the order of
    // the text: working, idle, inactive, total.
    Viewer().SetPoolCounterSource([] { return PoolCounters{1, 0, 10, 11}; });
    Viewer().updatePoolStats();
    EXPECT_EQ(Text("clientApiStats"), "Working: 01    Idle: 00    Inactive: 10    Total: 11");
}

TEST_F(ActivityViewerTest, QueuedDoubleClickOnARowThatIsGoneIsIgnored)
{
    std::vector<QString> opened;
    // Stands in for opening a folder and records the file instead, so the test can see which row a
    // double click reached.
    Viewer().Model().SetFolderOpener([&](const QString &file) {
        opened.push_back(file);
        return true;
    });
    Report("C:\\ws\\a.bin", 10, 10, true);
    Report("C:\\ws\\b.bin", 10, 5);
    QTreeView *list = Viewer().List();

    emit list->doubleClicked(Viewer().Model().index(1, 0));
    // The click is handled through the event queue, so nothing has been opened before this runs.
    QCoreApplication::processEvents();
    EXPECT_EQ(opened, std::vector<QString>{"C:\\ws\\b.bin"});

    // The row goes (and another takes its place) before the click is handled.
    opened.clear();
    // Row 0 is a.bin, which is finished. Once it is cleared, b.bin moves up to row 0, so a handler
    // that kept only the row number would open the wrong file.
    emit list->doubleClicked(Viewer().Model().index(0, 0));
    Viewer().ClearFinished(true);
    Report("C:\\ws\\c.bin", 10, 5);
    QCoreApplication::processEvents();
    EXPECT_TRUE(opened.empty());

    // A stale index handed to the slot itself is refused too.
    const QModelIndex stale = Viewer().Model().index(1, 0);
    Report("C:\\ws\\c.bin", 10, 10, true);
    Viewer().ClearFinished(true);
    ASSERT_EQ(Viewer().Model().rowCount(), 1);
    // Called directly, without the queue, so the slot's own check of the index is tested.
    Viewer().doubleClicked(stale);
    EXPECT_TRUE(opened.empty());
}

TEST_F(ActivityViewerTest, CloseOnlyHides)
{
    Viewer().show();
    Report("A", 10, 5);
    EXPECT_FALSE(Viewer().close());
    EXPECT_FALSE(Viewer().isVisible());
    Viewer().show();
    // Hiding must not drop the rows, because downloads go on while the window is closed.
    EXPECT_EQ(Viewer().Model().rowCount(), 1);
}

TEST_F(ActivityViewerTest, NarrowingNeverSqueezesTheProgressColumn)
{
    ActivityViewer &v = Viewer();
    v.resize(1048, 640);
    v.show();
    // Goes down to a narrow window and up again, since the widths are scaled from the previous
    // size at each step.
    for (const int width : {1048, 700, 420, 900, 1600}) {
        v.resize(width, 640);
        // The condition is never true, so events are processed until the time limit and the
        // columns have settled before they are measured.
        uitest::ProcessUntil([&] { return false; }, 60);
        QHeaderView *header = v.List()->header();
        const int viewport = v.List()->viewport()->width();
        const int others = header->sectionSize(0) + header->sectionSize(1);
        // The same rule as in the fitting table: a viewport of 400 leaves at most 220 for the
        // first two columns. The 2 allows for each of them being rounded.
        EXPECT_LE(others, viewport - std::max(viewport / 5, 180) + 2) << width;
        EXPECT_GE(header->sectionSize(2) + 2, std::max(viewport / 5, 180)) << width;
    }
}

TEST_F(ActivityViewerTest, StateRoundTripThroughTheSettings)
{
    {
        // A window of its own in an inner scope, because its end is what writes the settings read
        // below.
        ActivityViewer v(nullptr, [this] { return now_; });
        v.resize(900, 500);
        // Together the two columns take 450, well within what a window of 900 leaves them, so
        // fitting does not change them before they are saved.
        v.List()->header()->resizeSection(0, 301);
        v.List()->header()->resizeSection(1, 149);
    }
    auto settings = AppSettings();
    settings->beginGroup("DownloadMonitor");
    EXPECT_FALSE(settings->value("geometry").toByteArray().isEmpty());
    EXPECT_FALSE(settings->value("windowState").toByteArray().isEmpty());
    EXPECT_EQ(settings->value("columnWidths").value<QList<int>>(), (QList<int>{301, 149}));
    settings->endGroup();

    ActivityViewer again(nullptr, [this] { return now_; });
    EXPECT_EQ(again.List()->header()->sectionSize(0), 301);
    EXPECT_EQ(again.List()->header()->sectionSize(1), 149);
    EXPECT_EQ(again.size(), QSize(900, 500));
    EXPECT_EQ(again.List()->minimumWidth(), 250);
}

TEST_F(ActivityViewerTest, WithoutStoredWidthsAndWithOne)
{
    {
        ActivityViewer fresh(nullptr, [this] { return now_; });
        // Without stored widths the columns get half and a fifth of the default width of 1048,
        // that is 524 and 209.
        EXPECT_EQ(fresh.List()->header()->sectionSize(0), 1048 / 2);
        EXPECT_EQ(fresh.List()->header()->sectionSize(1), 1048 / 5);
        EXPECT_EQ(fresh.List()->header()->minimumSectionSize(), 60);
    }
    {
        auto settings = AppSettings();
        settings->beginGroup("DownloadMonitor");
        // The window above stored its own state when it went, so the geometry is removed again and
        // the widths are overwritten with a list that is one short.
        settings->remove("geometry");
        settings->remove("windowState");
        settings->setValue("columnWidths", QVariant::fromValue(QList<int>{222}));
    }
    ActivityViewer one(nullptr, [this] { return now_; });
    EXPECT_EQ(one.List()->header()->sectionSize(0), 222);
    // The column without a stored width falls back to the header's default size, not to the fifth
    // a fresh window uses.
    EXPECT_EQ(one.List()->header()->sectionSize(1), one.List()->header()->defaultSectionSize());
}

} // namespace activityviewer_test
