// The download monitor fed the way hydration feeds it: progress reported
// through OnHydrationProgress on a worker thread reaches the window on the GUI
// thread by the application's queued Hydration signal. One case hydrates a real
// placeholder read by a separate process; the other stands a sink in for the
// placeholder, so the path from a print to the window is covered also where
// reads are not intercepted.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "app/host/vessixapplication.h"
#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "app/ui/activityviewer.h"
#include "app/ui/downloadexport.h"
#include "envguard.h"
#include "app/ui/qtapp.h"
#include "hostapp.h"
#include "placeholderworld.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/sys/filesys.h"
#include "platform/cloudfiles.h"
#include "platform/path.h"
#include "app/provider/bigplaceholder.h"
#include "server/testserver.h"

extern char **environ;

namespace downloadmonitor_test {

using hosttest::TheApp;

bool MonitorEventsUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    return uitest::ProcessUntil(done, timeoutMs);
}

// Stands in for the placeholder being filled: every piece the server sends
// is reported with the offset delivered so far.
class ReportingSink : public FileSysBuffer {
public:
    explicit ReportingSink(std::u16string file) : file_(std::move(file)) {}

    void Detach() override {}
    void Open(const StrPtr *, int, Error *) override { delivered_ = 0; }
    void SetSizeHint(int64_t size) override { size_ = size; }
    void Write(const char *, int length, Error *) override
    {
        delivered_ += length;
        ++reports;
        OnHydrationProgress(file_, size_, size_ - delivered_, delivered_, delivered_ >= size_, u"");
    }
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override {}

    std::atomic<int> reports{0};

private:
    std::u16string file_;
    int64_t size_ = 0;
    int64_t delivered_ = 0;
};

class SinkClientUser : public ClientUser {
public:
    explicit SinkClientUser(FileSysBuffer *sink) : sink_(sink) {}
    FileSys *File(int type) override { return FileSys::Create(type, sink_); }
    void HandleError(Error *err) override
    {
        StrBuf text;
        err->Fmt(&text);
        errors += text.Text();
    }
    void OutputInfo(char, const char *) override {}

    std::string errors;

private:
    FileSysBuffer *sink_;
};

// The reports of a print reach the window as the GUI thread takes them: while
// it is busy they are folded into the newest, so how many arrive is not fixed.
// What holds either way: the row ends done with the whole file, and the sizes
// it sampled only grow. The GUI thread either keeps delivering while the print
// runs, or takes nothing until the print has ended (all reports in one).
class DownloadMonitorEndToEnd : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(GuiThread, DownloadMonitorEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "BusyUntilThePrintEnds" : "KeepsUp");
                         });

TEST_P(DownloadMonitorEndToEnd, PrintIntoAStandInSinkAddsARowThatReachesDone)
{
    const bool guiBusy = GetParam();
    TheApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vxtest::EnvGuard env;
    const std::string root = dir.path().toStdString();
    env.Set("VESSIX_REGISTRY_DIR", root + "/registry");
    env.Set("HOME", root);
    env.Set("ZQTICKETS", root + "/tickets.txt");
    env.Set("ZQTRUST", root + "/trust.txt");
    env.Set("ZQENVIRO", root + "/enviro.txt");
    for (const char *name : {"ZQPORT", "ZQUSER", "ZQCLIENT", "ZQCONFIG", "ZQCHARSET", "ZQPASSWD", "ZQEXTENSIONS"})
        env.Unset(name);

    constexpr int64_t kSize = 300000;
    vxtest::TestServer server;
    std::string error;
    ASSERT_TRUE(server.Fixture().Parse("file //depot/big.bin#1 type=binary fill=300000\n", &error)) << error;
    vxtest::FaultKnobs knobs;
    knobs.writePieces = {40000};
    knobs.delayPerChunkMs = 5;
    server.SetKnobs(knobs);
    ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", &error)) << error;

    ActivityViewer viewer;
    QObject::connect(&TheApp(), &VessixApplication::Hydration, &viewer, &ActivityViewer::Hydration,
                     Qt::QueuedConnection);

    const std::u16string file = u"C:\\ws\\assets\\big.bin";
    ReportingSink sink(file);
    std::atomic<bool> finished{false};
    std::string clientErrors;
    std::thread worker([&] {
        SinkClientUser ui(&sink);
        Error e;
        ClientApi api;
        api.SetPort(server.Address().c_str());
        api.SetUser("alice");
        api.SetClient("ws1");
        api.SetCharset("none");
        api.Init(&e);
        if (!e.Test()) {
            const char *argv[] = {"-o-", "-q", "//depot/big.bin#1"};
            api.SetArgv(3, argv);
            api.Run("print", &ui);
            api.Final(&e);
        }
        if (e.Test()) {
            StrBuf text;
            e.Fmt(&text);
            clientErrors = text.Text();
        }
        clientErrors += ui.errors;
        finished = true;
    });

    ProgressDataModel &model = viewer.Model();
    if (guiBusy)
        worker.join();
    const bool done = MonitorEventsUntil([&] {
        return finished.load() && model.rowCount() == 1 && model.Rows().at(0).done;
    });
    if (!guiBusy)
        worker.join();
    ASSERT_TRUE(done) << "rows: " << model.rowCount() << " reports: " << sink.reports.load();
    EXPECT_EQ(clientErrors, "");
    ASSERT_TRUE(server.WaitIdle(5000));
    EXPECT_EQ(server.Messages("dm-PrintAck").size(), 1u);

    const ProgressData &row = model.Rows().at(0);
    EXPECT_EQ(row.file, QString::fromStdU16String(file));
    EXPECT_EQ(row.percent, 100);
    EXPECT_EQ(row.totalBytes, kSize);
    EXPECT_TRUE(row.error.isEmpty());
    EXPECT_GE(sink.reports.load(), 8);
    // At most one sample per report (fewer where reports were folded, or two
    // fell into one millisecond: then the earlier one stays, so the newest
    // holds the whole file or the offset of a report just before the last).
    ASSERT_GE(row.samples.size(), 1u);
    EXPECT_LE(static_cast<int>(row.samples.size()), sink.reports.load());
    EXPECT_GT(row.samples.rbegin()->second, 0);
    EXPECT_LE(row.samples.rbegin()->second, kSize);
    if (guiBusy) {
        // Everything folded into the newest state: the whole file.
        EXPECT_EQ(row.samples.size(), 1u);
        EXPECT_EQ(row.samples.rbegin()->second, kSize);
    }
    int64_t previous = -1;
    for (const auto &[time, bytes] : row.samples) {
        EXPECT_GT(bytes, previous) << "at " << time;
        previous = bytes;
    }
    EXPECT_EQ(ProgressLookOf(row).text, "Done");
    EXPECT_EQ(MakeDownloadExportRow(row).status, "done");

    // A finished row leaves with Clear Completed.
    viewer.ClearFinished(true);
    EXPECT_EQ(model.rowCount(), 0);
}

// --- A real placeholder read by another process ---------------------------------------------

std::u16string AnswerLogin(std::u16string, std::u16string, std::u16string) { return u"pw"; }

using DownloadMonitorOfAPlaceholder = hosttest::PlaceholderWorld;

TEST_F(DownloadMonitorOfAPlaceholder, CatHydratesItAndItsRowReachesDone)
{
    constexpr size_t kSize = 3 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(Serve(kSize, &AnswerLogin));

    ActivityViewer viewer;
    QObject::connect(&TheApp(), &VessixApplication::Hydration, &viewer, &ActivityViewer::Hydration,
                     Qt::QueuedConnection);

    // The reader runs on a worker thread: the GUI thread keeps delivering the
    // queued reports meanwhile.
    std::atomic<bool> finished{false};
    int catStatus = -3;
    std::string printed;
    std::thread reader([&] {
        catStatus = hosttest::Cat(base_ + "/ws/big.bin", base_ + "/cat.out", &printed);
        finished = true;
    });

    ProgressDataModel &model = viewer.Model();
    const bool done = MonitorEventsUntil([&] {
        return finished.load() && provider_->CallbacksInFlight() == 0 && model.rowCount() == 1 &&
               model.Rows().at(0).done;
    });
    reader.join();
    ASSERT_TRUE(done) << "rows: " << model.rowCount() << " cat: " << catStatus;
    // Every report was posted before the last fetch ended: none may follow.
    QCoreApplication::processEvents();
    ASSERT_EQ(model.rowCount(), 1);
    ASSERT_TRUE(model.Rows().at(0).done);

    EXPECT_EQ(catStatus, 0);
    ASSERT_EQ(printed.size(), content_.size());
    EXPECT_TRUE(printed == content_);

    const ProgressData &row = model.Rows().at(0);
    // The path as the system names it: its case is the system's.
    EXPECT_EQ(row.file.compare(QStringLiteral(u"X:\\ws\\big.bin"), Qt::CaseInsensitive), 0)
        << row.file.toStdString();
    EXPECT_EQ(row.percent, 100);
    EXPECT_EQ(row.totalBytes, static_cast<int64_t>(kSize));
    EXPECT_TRUE(row.error.isEmpty());
    EXPECT_EQ(ProgressLookOf(row).text, "Done");
    EXPECT_EQ(MakeDownloadExportRow(row).status, "done");
}

} // namespace downloadmonitor_test
