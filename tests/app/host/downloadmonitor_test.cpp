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

TEST(DownloadMonitorEndToEnd, PrintIntoAStandInSinkAddsARowThatReachesDone)
{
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
    const bool done = MonitorEventsUntil([&] {
        return finished.load() && model.rowCount() == 1 && model.Rows().at(0).done;
    });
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
    // One sample per report, unless two fell into one millisecond: then the
    // earlier one stays, so the newest holds the whole file or the offset of
    // a report just before the last.
    EXPECT_GE(row.samples.size(), 2u);
    EXPECT_LE(static_cast<int>(row.samples.size()), sink.reports.load());
    EXPECT_GT(row.samples.rbegin()->second, 0);
    EXPECT_LE(row.samples.rbegin()->second, kSize);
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

// Runs `cat file` as a separate process with its standard output in outPath;
// what it printed lands in out. The exit status, or -1 when it did not exit.
int Cat(const std::string &file, const std::string &outPath, std::string *out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>("cat"), const_cast<char *>(file.c_str()), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -2;
    int status = 0;
    waitpid(pid, &status, 0);
    out->clear();
    const int fd = open(outPath.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A workspace X:\ws in a temporary folder, held by the process's provider
// collection with the application's progress callback, and a test server
// holding //depot/big#1.
class DownloadMonitorOfAPlaceholder : public ::testing::Test {
protected:
    void SetUp() override
    {
        TheApp();
        const char *tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-monitor-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        base_ = t;
        env_.Set("VESSIX_SYNCROOT_DIR", base_ + "/store");
        env_.Set("VESSIX_DRIVE_X", base_);
        env_.Set("VESSIX_REGISTRY_DIR", base_ + "/registry");
        env_.Set("HOME", base_);
        env_.Set("ZQTICKETS", base_ + "/tickets.txt");
        env_.Set("ZQTRUST", base_ + "/trust.txt");
        env_.Set("ZQENVIRO", base_ + "/enviro.txt");
        for (const char *name : {"ZQPORT", "ZQUSER", "ZQCLIENT", "ZQPASSWD", "ZQCONFIG", "ZQCHARSET"})
            env_.Unset(name);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        std::string reason;
        plat::WinPath root(u"X:\\ws");
        if (!plat::CfReadsIntercepted(&reason, &root))
            GTEST_SKIP() << "real reads are not intercepted: " << reason;
        VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
        VessixProvider::InstallHydration();
    }

    void TearDown() override
    {
        provider_.reset();
        // Drops the workspace and closes the pooled connections.
        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        if (server_)
            server_->Stop();
        VessixProvider::SetCallbackHandlers(nullptr, nullptr);
        if (base_.empty())
            return;
        pid_t pid = fork();
        if (pid == 0) {
            execlp("rm", "rm", "-rf", base_.c_str(), nullptr);
            _exit(127);
        }
        int status;
        waitpid(pid, &status, 0);
    }

    // The server, the workspace, and the placeholder X:\ws\big.bin as a
    // sync's add request makes it.
    void Serve(size_t size)
    {
        content_ = bigplaceholder::RandomBytes(size, 7);
        vxtest::TestFixture fixture = bigplaceholder::Fixture(content_, 56, base_ + "/ws");
        server_ = std::make_unique<vxtest::TestServer>(fixture);
        ASSERT_TRUE(server_->Start());

        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        ProviderCollection::Instance()->SetHydrationProgressCallback(OnHydrationProgress);
        ProviderCollection::Instance()->SetLoginPromptCallback(&AnswerLogin);
        std::string startError;
        provider_ = ProviderCollection::Instance()->GetOrCreateProvider(u"X:\\ws", u"ws1", 56, &startError);
        ASSERT_TRUE(provider_) << startError;
        ASSERT_TRUE(provider_->IsConnected());
        VessixProvider::RequestFields fields = bigplaceholder::AddFields(content_, server_->Address());
        std::string error;
        ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\big.bin", static_cast<int64_t>(size), fields,
                                                 false, false))
            << error;
    }

    vxtest::EnvGuard env_;
    std::string base_;
    std::unique_ptr<vxtest::TestServer> server_;
    std::shared_ptr<VessixProvider> provider_;
    std::string content_;
};

TEST_F(DownloadMonitorOfAPlaceholder, CatHydratesItAndItsRowReachesDone)
{
    constexpr size_t kSize = 3 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(Serve(kSize));

    ActivityViewer viewer;
    QObject::connect(&TheApp(), &VessixApplication::Hydration, &viewer, &ActivityViewer::Hydration,
                     Qt::QueuedConnection);

    // The reader runs on a worker thread: the GUI thread keeps delivering the
    // queued reports meanwhile.
    std::atomic<bool> finished{false};
    int catStatus = -3;
    std::string printed;
    std::thread reader([&] {
        catStatus = Cat(base_ + "/ws/big.bin", base_ + "/cat.out", &printed);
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
