/*
 * Drives the download export from two sides: its pure formatting and naming functions, and a real
 * viewer whose export button and dialogs are worked by code. A shared set of rows feeds both, so a
 * file saved through the viewer can be compared with what the formatter returns for the same rows.
 * Exports that open a dialog block inside its event loop, so the answer has to be armed before the
 * export starts. The fixture pins clock, time zone and folder to keep results repeatable.
 */
#include "app/ui/downloadexport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <ctime>
#include <functional>
#include <string>
#include <sys/resource.h>

#include "app/ui/activityviewer.h"
#include "envguard.h"
#include "qtapp.h"

#ifndef VX_UI_GOLDEN_DIR
#error "VX_UI_GOLDEN_DIR must name the folder of the golden files"
#endif

namespace downloadexport_test {

constexpr int64_t T0 = 1773480413589;  // 2026-03-14T09:26:53.589Z

// A failed open yields a marker text instead of empty bytes, so a comparison with a missing file
// fails and prints the path that could not be read.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable " + path.toUtf8() + ">";
    return file.readAll();
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

ProgressData ExportRow(const QString &file, int percent, int done, int64_t total, ProgressSamples samples,
                       const QString &error = {})
{
    ProgressData row;
    row.file = file;
    row.percent = percent;
    row.done = done;
    row.totalBytes = total;
    row.samples = std::move(samples);
    row.error = error;
    // Takes the time of the last sample, for example T0 + 2100 for the big row. `samples` must
    // hold at least one entry, since rbegin() of an empty container cannot be dereferenced. It is
    // read from the row because the parameter has been moved from.
    row.lastUpdate = row.samples.rbegin()->first;
    return row;
}

// A finished row with a quote in its name, a row in progress with "%2" in its
// name, a row with a single sample, and a failed row whose done flag is set.
QList<ProgressData> GoldenRows()
{
    // The percentages agree with the samples: 4194304 of 10485760 bytes and 4096 of 10240 bytes
    // both give 40. Backslashes, quotes, a comma and percent signs in the texts need care in CSV,
    // in JSON or in string formatting. Changing a value here means changing both golden files too.
    return {
        ExportRow("C:\\ws\\say \"hi\".bin", 100, 1, 2500000, {{T0, 0}, {T0 + 1000, 2500000}}),
        ExportRow("C:\\ws\\big%2.iso", 40, 0, 10485760, {{T0 + 100, 0}, {T0 + 600, 1048576}, {T0 + 2100, 4194304}}),
        ExportRow("C:\\ws\\one.txt", 40, 0, 10240, {{T0 + 200, 4096}}),
        ExportRow("C:\\ws\\bad.dat", 100, 1, 65536, {{T0 + 300, 0}, {T0 + 550, 65536}},
                  "Connection reset, \"peer\" said %1"),
    };
}

// Answers the next modal dialog or message box: `act` gets it once it shows.
void WhenModalShows(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer();
    timer->setInterval(10);
    // Polls every 10 ms, because the code that opens the dialog does not return until it closes;
    // the timer fires from the dialog's own event loop.
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // Stopping before `act` limits the timer to one modal, even if `act` runs events itself.
        // deleteLater() is needed because the timer is still emitting its signal here.
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

class DownloadExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uitest::App();
        ASSERT_TRUE(dir_.isValid());
        env_.Set("VESSIX_REGISTRY_DIR", dir_.filePath("registry").toStdString());
        // Local times then come out the same on any machine. tzset() makes the C library take up
        // the changed variable.
        env_.Set("TZ", "UTC");
        tzset();
    }
    void TearDown() override
    {
        // The viewer goes first, while the environment it was built under is still in place. The
        // second tzset() keeps UTC from lingering in the C library for later tests.
        viewer_.reset();
        env_.Unset("TZ");
        tzset();
    }

    // The clock stands still at T0 + 5000, later than the newest golden sample at T0 + 2100. A
    // second call destroys the earlier viewer, so a returned reference holds until the next call
    // or TearDown.
    ActivityViewer &Viewer(const QList<ProgressData> &rows)
    {
        viewer_ = std::make_unique<ActivityViewer>(nullptr, [] { return T0 + 5000; });
        for (const ProgressData &row : rows)
            viewer_->Model().AppendRow(row);
        return *viewer_;
    }

    // Runs an export whose message box, when one shows, is read and closed.
    QString ExportExpectingMessage(ActivityViewer &viewer, const std::function<void()> &run,
                                   QMessageBox::Icon *icon = nullptr)
    {
        QString text;
        // Capturing locals by reference works because the callback runs inside run(), while this
        // frame is still alive. A result that stays empty means no modal was answered.
        WhenModalShows([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                text = box->text();
                if (icon)
                    *icon = box->icon();
                EXPECT_EQ(box->windowTitle(), "Export");
            } else {
                text = QStringLiteral("<unexpected %1>").arg(modal->metaObject()->className());
            }
            // Closes an unexpected dialog as well; otherwise run() would stay blocked and the
            // mismatch would never be reported.
            modal->close();
        });
        run();
        return text;
    }

    // Members are destroyed in reverse order: viewer, environment, then folder. Keep the viewer
    // last so that it does not outlive the other two.
    QTemporaryDir dir_;
    vxtest::EnvGuard env_;
    std::unique_ptr<ActivityViewer> viewer_;
};

TEST_F(DownloadExportTest, CsvMatchesTheGoldenFile)
{
    const QByteArray golden = ReadFile(QStringLiteral(VX_UI_GOLDEN_DIR "/download-export.csv"));
    EXPECT_EQ(DownloadExportCsv(GoldenRows()).toStdString(), golden.toStdString());
}

TEST_F(DownloadExportTest, JsonMatchesTheGoldenFile)
{
    const QByteArray golden = ReadFile(QStringLiteral(VX_UI_GOLDEN_DIR "/download-export.json"));
    EXPECT_EQ(DownloadExportJson(GoldenRows()).toStdString(), golden.toStdString());
}

TEST_F(DownloadExportTest, EmptyListGivesTheHeaderAndAnEmptyArray)
{
    // No rows still give a valid document in both formats. trimmed() ignores white space around
    // the array, but the line break between the brackets has to be there.
    EXPECT_EQ(DownloadExportCsv({}), QByteArray(kDownloadExportCsvHeader) + "\n");
    EXPECT_EQ(DownloadExportJson({}).trimmed(), "[\n]");
}

struct FormatCase {
    const char *name;
    const char *path;
    const char *filter;
    bool json;
    const char *written;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

class DownloadExportFormatTest : public ::testing::TestWithParam<FormatCase> {};

// The format is chosen first and then passed on to build the path, so an error in the choice also
// shows up as a wrong extension.
TEST_P(DownloadExportFormatTest, ChoosesFormatAndExtension)
{
    const FormatCase &c = GetParam();
    const bool json = DownloadExportIsJson(c.path, c.filter);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(DownloadExportPath(c.path, json), QString::fromUtf8(c.written));
}

// A known extension in any case beats the filter: report.JSON with the CSV filter is JSON and
// keeps its name. Without one, the exact filter text decides, so "json (*.json)" falls back to
// CSV. A dot in a folder name already stops an extension from being added.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadExportFormatTest,
    ::testing::Values(
        FormatCase{"JsonFilterNoExtension", "/home/u/report", "JSON (*.json)", true, "/home/u/report.json"},
        FormatCase{"CsvFilterNoExtension", "/home/u/report", "CSV (*.csv)", false, "/home/u/report.csv"},
        FormatCase{"CsvNameWithJsonFilter", "/home/u/report.csv", "JSON (*.json)", false, "/home/u/report.csv"},
        FormatCase{"UpperCaseJsonWithCsvFilter", "/home/u/report.JSON", "CSV (*.csv)", true, "/home/u/report.JSON"},
        FormatCase{"UpperCaseCsvWithJsonFilter", "/home/u/report.CSV", "JSON (*.json)", false, "/home/u/report.CSV"},
        FormatCase{"DotInAFolderAddsNothing", "/home/u.v/report", "JSON (*.json)", true, "/home/u.v/report"},
        FormatCase{"FilterCaseMatters", "/home/u/report", "json (*.json)", false, "/home/u/report.csv"}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

TEST_F(DownloadExportTest, NoRowsSaysSoAndOpensNoDialog)
{
    ActivityViewer &viewer = Viewer({});
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Had a file dialog opened instead, the text would be "<unexpected QFileDialog>" and the
    // comparison below would fail.
    const QString text = ExportExpectingMessage(viewer, [&] { viewer.ExportButton()->click(); }, &icon);
    EXPECT_EQ(text, "No download data to export.");
    EXPECT_EQ(icon, QMessageBox::Information);
}

TEST_F(DownloadExportTest, DialogChoiceWritesTheFile)
{
    ActivityViewer &viewer = Viewer(GoldenRows());
    const QString chosen = dir_.filePath("report");
    WhenModalShows([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        ASSERT_TRUE(dialog) << modal->metaObject()->className();
        EXPECT_EQ(dialog->windowTitle(), "Export Download Data");
        EXPECT_EQ(dialog->nameFilters(), (QStringList{"CSV (*.csv)", "JSON (*.json)"}));
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        dialog->selectNameFilter("JSON (*.json)");
        dialog->selectFile(chosen);
        // QFileDialog declares accept() as protected, so the call goes through the QDialog base,
        // where it is public; the virtual call still reaches the file dialog's version.
        static_cast<QDialog *>(dialog)->accept();
    });
    viewer.ExportButton()->click();
    // The chosen name has no extension, so the JSON filter has to supply both the format and the
    // ".json" ending.
    EXPECT_EQ(ReadFile(chosen + ".json"), DownloadExportJson(GoldenRows()));
    EXPECT_FALSE(QFile::exists(chosen));

    // Cancelling writes nothing and says nothing.
    QFile::remove(chosen + ".json");
    WhenModalShows([](QWidget *modal) { modal->close(); });
    viewer.ExportButton()->click();
    EXPECT_FALSE(QFile::exists(chosen + ".json"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(DownloadExportTest, UnwritablePathIsAWarningNeverASuccess)
{
    ActivityViewer &viewer = Viewer(GoldenRows());
    // Root may write anywhere, but not below a regular file or into a folder
    // that does not exist.
    ASSERT_TRUE(WriteFile(dir_.filePath("plain"), "x"));
    for (const QString &path : {dir_.filePath("plain/report.csv"), dir_.filePath("missing/report.csv")}) {
        // The marker separates an export that never ran from one that ran and returned an empty
        // path to report failure.
        QString written = QStringLiteral("<not run>");
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        const QString text = ExportExpectingMessage(
            viewer, [&] { written = viewer.ExportTo(path, "CSV (*.csv)"); }, &icon);
        EXPECT_EQ(written, "");
        EXPECT_EQ(icon, QMessageBox::Warning);
        EXPECT_TRUE(text.startsWith("Could not write " + path + ":\n")) << text.toStdString();
        EXPECT_GT(text.size(), ("Could not write " + path + ":\n").size()) << "no reason given";
    }
}

TEST_F(DownloadExportTest, PercentInAPathIsNotReadAsAPlaceholder)
{
    ActivityViewer &viewer = Viewer(GoldenRows());
    // If the message were built with chained arg() calls, the second one would replace the lowest
    // marker left, the "%1" inside this path, and put the reason into the folder name.
    const QString path = dir_.filePath("missing %2 %1/r.csv");
    const QString text = ExportExpectingMessage(viewer, [&] { viewer.ExportTo(path, "CSV (*.csv)"); });
    EXPECT_TRUE(text.startsWith("Could not write " + path + ":\n")) << text.toStdString();
}

TEST_F(DownloadExportTest, FailedWriteLeavesThePreviousFileWhole)
{
    ActivityViewer &viewer = Viewer(GoldenRows());
    const QString path = dir_.filePath("report.csv");
    ASSERT_TRUE(WriteFile(path, "the previous export\n"));

    // Files may grow to 64 bytes only, so the new export cannot be written.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error instead, so this must come before the limit is lowered.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowers just the soft limit; with the hard limit untouched, the process may raise it again
    // afterwards. The old 20-byte file was written before this point.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString written = QStringLiteral("<not run>");
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    const QString text =
        ExportExpectingMessage(viewer, [&] { written = viewer.ExportTo(path, "CSV (*.csv)"); }, &icon);
    // The limit covers the whole process, so it is lifted before the checks below, which may write
    // output of their own. The signal handler follows once large writes are possible again.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(written, "");
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_TRUE(text.startsWith("Could not write " + path + ":\n")) << text.toStdString();
    EXPECT_EQ(ReadFile(path), "the previous export\n");
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"report.csv"});

    // With room again the export replaces the file.
    EXPECT_EQ(viewer.ExportTo(path, "CSV (*.csv)"), path);
    EXPECT_EQ(ReadFile(path), DownloadExportCsv(GoldenRows()));
}

} // namespace downloadexport_test
