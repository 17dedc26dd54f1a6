// The application's start and exit sequences with recorded steps, and the
// argument modes. Each service step is replaced by one that records its name
// and, when the case says so, fails; the sequences themselves are the real
// ones.

#include "app/host/applicationhost.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/host/log/applogger.h"
#include "app/provider/namedpipeserver.h"
#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "envguard.h"
#include "hostapp.h"
#include "logtestfiles.h"
#include "platform/pipe.h"
#include "platform/signal.h"
#include "tempfolder.h"

namespace applicationhost_test {

// --- Argument modes ---------------------------------------------------------------------------

struct ModeCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char *name;
    std::vector<const char *> args;  // after the program path
    HostRole role;
    bool startedBySystem;
};

// GoogleTest finds this by argument type and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class ArgumentModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ArgumentModeTest, TheFirstArgumentChoosesTheRole)
{
    const ModeCase &c = GetParam();
    // Rebuilds what main would receive: program path first, null pointer last. The null is not
    // counted, so {"watchdog", "1", "2"} gives five entries and an argument count of 4.
    std::vector<const char *> argv{"vessix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    const HostArguments parsed = ParseHostArguments(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(parsed.role, c.role);
    EXPECT_EQ(parsed.startedBySystem, c.startedBySystem);
}

// The rules these cases pin down: the role comes from the first argument, matched whole and with
// its case, and watchdog needs at least three more arguments or becomes WatchdogTooShort instead
// of the application. The system-start markers are matched whole but in any case, at later
// positions too, and independently of the role, which is why "client x -Embedding" is a client
// with startedBySystem set.
INSTANTIATE_TEST_SUITE_P(
    Modes, ArgumentModeTest,
    ::testing::Values(
        ModeCase{"NoArgument", {}, HostRole::Application, false},
        ModeCase{"Client", {"client"}, HostRole::Client, false},
        ModeCase{"ClientIgnoresTheRest", {"client", "x", "-Embedding"}, HostRole::Client, true},
        ModeCase{"CapitalClientIsTheApplication", {"Client"}, HostRole::Application, false},
        ModeCase{"ClientPrefixIsTheApplication", {"clients"}, HostRole::Application, false},
        ModeCase{"WatchdogWithThree", {"watchdog", "1", "2", "3"}, HostRole::Watchdog, false},
        ModeCase{"WatchdogWithFour", {"watchdog", "1", "2", "3", "4"}, HostRole::Watchdog, false},
        ModeCase{"WatchdogWithTwo", {"watchdog", "1", "2"}, HostRole::WatchdogTooShort, false},
        ModeCase{"WatchdogAlone", {"watchdog"}, HostRole::WatchdogTooShort, false},
        ModeCase{"CapitalWatchdogIsTheApplication", {"Watchdog", "1", "2", "3"}, HostRole::Application, false},
        ModeCase{"EmbeddingAnyCase", {"-EMBEDDING"}, HostRole::Application, true},
        ModeCase{"SlashEmbedding", {"x", "/embedding"}, HostRole::Application, true},
        ModeCase{"RestartMarker", {"watchdog-restart"}, HostRole::Application, true},
        ModeCase{"RestartMarkerLater", {"a", "b", "WATCHDOG-RESTART"}, HostRole::Application, true},
        ModeCase{"MarkerMustBeWhole", {"-Embeddings", "watchdog-restarted"}, HostRole::Application, false}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// --- Start and exit sequences -----------------------------------------------------------------

enum class Failure { None, InitZQ, ComThread, LoadProviders, PipeThread, EventLoop, EventLoopOutOfMemory };

// Keeps the inherited Run and replaces the steps it calls. Each override records its name before
// it fails, so a failing step still appears in the list. InitZQ reports failure by returning
// false, the other failures are exceptions.
class RecordingHost : public ApplicationHost {
public:
    RecordingHost(VessixApplication *app, Failure failure) : ApplicationHost(app), failure(failure) {}

    std::vector<std::string> steps;
    Failure failure;
    // Returned by the recorded event loop when it does not throw; a test sets it to a value that
    // cannot be mistaken for the error result 1.
    int eventLoopResult = 0;
    bool cleanShutdownSignalled = false;
    // Not owned. The window is destroyed during Run, so afterwards this may only be compared as an
    // address, never dereferenced.
    QWidget *window = nullptr;
    // The application's main window at the moment the first service started.
    QObject *windowSeenByApp = nullptr;

protected:
    bool InitClientLibrary() override
    {
        steps.push_back("InitZQ");
        return failure != Failure::InitZQ;
    }
    void SpawnWatchdog() override { steps.push_back("SpawnWatchdog"); }
    void ApplyTheme() override { steps.push_back("ApplyTheme"); }
    ProviderCollection *Collection() override
    {
        steps.push_back("Collection");
        // Null is enough here, because the recorded steps that receive the collection ignore it.
        return nullptr;
    }
    void InstallGuiCallbacks(ProviderCollection *) override { steps.push_back("InstallGuiCallbacks"); }
    void InstallProviderServices() override { steps.push_back("InstallProviderServices"); }
    std::unique_ptr<QWidget> CreateMainWindow(ProviderCollection *) override
    {
        steps.push_back("CreateMainWindow");
        auto w = std::make_unique<QWidget>();
        // The raw pointer is kept before ownership passes to the caller with the return.
        window = w.get();
        return w;
    }
    void StartComServerThread() override
    {
        // Read in the first step after CreateMainWindow, so it shows whether the window was made
        // known to the application before any service started.
        windowSeenByApp = app ? app->MainWindow() : nullptr;
        steps.push_back("StartComServer");
        // The kind of exception std::thread throws when the system cannot create another thread.
        if (failure == Failure::ComThread)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    void LoadProviders(ProviderCollection *) override
    {
        steps.push_back("LoadProviders");
        if (failure == Failure::LoadProviders)
            throw HResultError(plat::E_ACCESSDENIED, "access denied");
    }
    void StartHealthMonitor() override { steps.push_back("StartHealthMonitor"); }
    void StartPipeServer(ProviderCollection *) override
    {
        steps.push_back("StartPipeServer");
        if (failure == Failure::PipeThread)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // A real thread that ends at once leaves pipeThread joinable, as a true start would. It
        // has to be joined before the member is destroyed, or std::terminate is called. In the
        // failing case the throw above leaves it not joinable.
        pipeThread = std::thread([] {});
    }
    int RunEventLoop() override
    {
        steps.push_back("RunEventLoop");
        if (failure == Failure::EventLoop)
            throw std::out_of_range("index");
        if (failure == Failure::EventLoopOutOfMemory)
            throw std::bad_alloc();
        return eventLoopResult;
    }
    void StopPipeServer() override { steps.push_back("StopPipeServer"); }
    void StopHealthMonitor() override { steps.push_back("StopHealthMonitor"); }
    void SignalCleanShutdown() override
    {
        steps.push_back("SignalCleanShutdown");
        cleanShutdownSignalled = true;
    }
    void StopCloudFiles() override { steps.push_back("StopCloudFiles"); }
    void ShutdownClientLibrary() override { steps.push_back("ShutdownZQ"); }
    void DestroyMainWindow() override
    {
        steps.push_back("DestroyMainWindow");
        // Unlike the other overrides, this one also runs the real step, because the window is a
        // real widget and the test checks that the application no longer refers to it.
        ApplicationHost::DestroyMainWindow();
    }
    void ReleaseGuard() override { steps.push_back("ReleaseGuard"); }
};

// The steps up to the main window, expected in every run whose client library starts.
const std::vector<std::string> kStart = {"InitZQ",          "SpawnWatchdog",           "ApplyTheme",
                                         "Collection",      "InstallGuiCallbacks",     "InstallProviderServices",
                                         "CreateMainWindow"};
// The steps after StopPipeServer, the same for a normal end and for a failed service.
// StopPipeServer itself is listed in each case's middle part.
const std::vector<std::string> kExit = {"StopHealthMonitor", "SignalCleanShutdown", "StopCloudFiles",
                                        "ShutdownZQ", "DestroyMainWindow", "ReleaseGuard"};

// The first list is taken by value, so appending leaves the shared constants unchanged.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct SequenceCase {
    const char *name;
    Failure failure;
    // The steps between the main window and the exit sequence.
    std::vector<std::string> middle;
    // The event loop's own result when nothing fails, and 1 after an exception.
    int exitCode;
    const char *record;  // the failure's record, or "" for none
};

void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.name; }

// Captures the application log for the duration of one test. The TEST_F cases below share this
// fixture but must not call GetParam, which has a value only in TEST_P tests.
class StartSequenceTest : public ::testing::TestWithParam<SequenceCase> {
protected:
    void SetUp() override
    {
        // Comes first because Qt needs an application object before any QWidget is constructed,
        // and the hosts create one.
        hosttest::TheApp();
        capture = std::make_shared<logtest::CaptureSink>();
        AppLog().AddAppender(capture);
        // The log outlives the test, so the old level is saved before it is changed and put back
        // in TearDown.
        savedSeverity = AppLog().MaxSeverity();
        AppLog().SetMaxSeverity(LOG_DEBUG);
    }
    void TearDown() override
    {
        // Removed while capture still holds the sink, so that later tests do not write into it.
        AppLog().RemoveAppender(capture.get());
        AppLog().SetMaxSeverity(savedSeverity);
    }

    // The messages of severity LOG_ERROR alone, in logged order, so entries of other levels cannot
    // disturb the comparison.
    std::vector<std::string> Errors()
    {
        std::vector<std::string> out;
        for (const auto &e : capture->Entries())
            if (e.severity == LOG_ERROR)
                out.push_back(e.message);
        return out;
    }

    std::shared_ptr<logtest::CaptureSink> capture;
    int savedSeverity = LOG_DEBUG;
};

TEST_P(StartSequenceTest, ServicesStartAndStopInOrderAndFailuresRunTheExitSequence)
{
    const SequenceCase &c = GetParam();
    RecordingHost host(&hosttest::TheApp(), c.failure);
    // 7 differs from both 0 and 1, so the normal case proves that Run hands on the loop's result.
    host.eventLoopResult = 7;
    EXPECT_EQ(host.Run(), c.exitCode);
    // The whole list is compared, so a missing, extra, repeated or reordered step fails the test.
    EXPECT_EQ(host.steps, Join(Join(kStart, c.middle), kExit));
    EXPECT_TRUE(host.cleanShutdownSignalled);
    // The window was the application's main window while the services ran,
    // and is no longer once it is gone.
    EXPECT_EQ(host.windowSeenByApp, host.window);
    // Checked after Run while the host still exists, so the exit sequence must have cleared it,
    // not the host's destructor.
    EXPECT_EQ(hosttest::TheApp().MainWindow(), nullptr);
    // An expected record has to be the only error logged; an empty one means that no error may be
    // logged at all.
    if (*c.record)
        EXPECT_EQ(Errors(), std::vector<std::string>{c.record});
    else
        EXPECT_TRUE(Errors().empty());
}

// The full middle part of a run without failures. The pipe server starts before the providers are
// loaded, which is why a loading failure still shows StartPipeServer.
const std::vector<std::string> kServices = {"StartComServer", "StartPipeServer", "LoadProviders",
                                            "StartHealthMonitor", "RunEventLoop", "StopPipeServer"};

// In each failure case the throwing step is followed directly by StopPipeServer, even where
// StartPipeServer was never reached. The record ends with the exception's HRESULT, lowest byte
// first: access denied, 0x80070005, appears as "05 00 07 80". The standard exceptions map to
// 0x80004005 for system_error, 0x8000000B for out_of_range and 0x8007000E for bad_alloc. The text
// is compared whole, so any change to the logged wording has to be made here too.
INSTANTIATE_TEST_SUITE_P(
    Failures, StartSequenceTest,
    ::testing::Values(
        SequenceCase{"NormalRunReturnsTheEventLoopResult", Failure::None, kServices, 7, ""},
        SequenceCase{"ComThreadFails", Failure::ComThread, {"StartComServer", "StopPipeServer"}, 1,
                     "Error enountered 05 40 00 80"},
        SequenceCase{"LoadingProvidersFails",
                     Failure::LoadProviders,
                     {"StartComServer", "StartPipeServer", "LoadProviders", "StopPipeServer"},
                     1,
                     "Error enountered 05 00 07 80"},
        SequenceCase{"PipeThreadFails",
                     Failure::PipeThread,
                     {"StartComServer", "StartPipeServer", "StopPipeServer"},
                     1,
                     "Error enountered 05 40 00 80"},
        SequenceCase{"EventLoopOutOfRange",
                     Failure::EventLoop,
                     {"StartComServer", "StartPipeServer", "LoadProviders", "StartHealthMonitor", "RunEventLoop",
                      "StopPipeServer"},
                     1,
                     "Error enountered 0b 00 00 80"},
        SequenceCase{"EventLoopOutOfMemory",
                     Failure::EventLoopOutOfMemory,
                     {"StartComServer", "StartPipeServer", "LoadProviders", "StartHealthMonitor", "RunEventLoop",
                      "StopPipeServer"},
                     1,
                     "Error enountered 0e 00 07 80"}),
    [](const ::testing::TestParamInfo<SequenceCase> &info) { return std::string(info.param.name); });

TEST_F(StartSequenceTest, AClientLibraryThatCannotStartEndsWithOneAfterReleasingTheGuard)
{
    RecordingHost host(&hosttest::TheApp(), Failure::InitZQ);
    EXPECT_EQ(host.Run(), 1);
    // No watchdog, window or service exists yet, so the usual exit sequence is skipped and only
    // the guard is released.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"InitZQ", "ReleaseGuard"}));
    EXPECT_FALSE(host.cleanShutdownSignalled);
}

// A host whose event loop is the real one: the dormant scan does not run in a
// program that quits within its first minute, and a pipe server that ends on
// its own ends the event loop.
class LoopHost : public RecordingHost {
public:
    using RecordingHost::RecordingHost;
    bool scanned = false;

protected:
    void StartPipeServer(ProviderCollection *) override
    {
        steps.push_back("StartPipeServer");
        // Stands in for a server that a console control event stopped.
        pipeThread = std::thread([this] {
            // Runs on the pipe thread, so the quit is queued to the application's own thread.
            // Queuing also covers a thread that gets here before exec() has started: the event
            // waits for the loop, whereas a direct quit before the loop would have no effect.
            // Nothing is posted once the host is already stopping.
            if (!stopping.load())
                QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
        });
    }
    int RunEventLoop() override
    {
        steps.push_back("RunEventLoop");
        // Returns 0 when the queued quit ends the loop, which is the result the test expects from
        // Run.
        return QApplication::exec();
    }
    // Replaces the scan with a flag, so the test can tell whether it was ever called.
    void RunDormantScan() override { scanned = true; }
};

TEST_F(StartSequenceTest, AnEarlyQuitNeverRunsTheDormantScan)
{
    LoopHost host(&hosttest::TheApp(), Failure::None);
    EXPECT_EQ(host.Run(), 0);
    EXPECT_FALSE(host.scanned);
    // A quit from the pipe thread goes through the same steps as a normal run.
    EXPECT_EQ(host.steps, Join(Join(kStart, kServices), kExit));
}

// The real pipe server in a host whose other services are recorded: its end
// after a failure leaves the application running, its end by Ctrl-C ends it.
std::mutex gPipeLinesMutex;
// Filled through the log sink, possibly from the server's thread, while the test's thread searches
// it, so every access holds gPipeLinesMutex.
std::vector<std::string> gPipeLines;

// The sink is a plain function with no host to refer to, which is why the lines are kept in
// globals.
void RecordPipeLine(int, const std::string &, const std::string &text)
{
    std::lock_guard<std::mutex> lock(gPipeLinesMutex);
    gPipeLines.push_back(text);
}

// Starts the real pipe server, but StopPipeServer is still the recorded one and does nothing to
// the server. Both tests therefore arrange for the server to end by itself: through a failed
// creation, or through the interrupt.
class PipeHost : public RecordingHost {
public:
    PipeHost(VessixApplication *app, bool interrupt) : RecordingHost(app, Failure::None), interrupt(interrupt)
    {
        std::lock_guard<std::mutex> lock(gPipeLinesMutex);
        // Lines left by an earlier host would otherwise satisfy the wait in RunEventLoop at once.
        gPipeLines.clear();
        provider_log::SetSink(&RecordPipeLine);
    }
    ~PipeHost() override { provider_log::SetSink(nullptr); }
    // False after Run means that the expected line did not appear within the five-second wait.
    bool sawLine = false;

protected:
    void StartPipeServer(ProviderCollection *collection) override
    {
        steps.push_back("StartPipeServer");
        ApplicationHost::StartPipeServer(collection);
    }
    int RunEventLoop() override
    {
        steps.push_back("RunEventLoop");
        // The server has created its instances, or failed to.
        const std::string line = interrupt ? "CreateNamedPipe succeeded." : "CreateNamedPipe failed with";
        QElapsedTimer waited;
        waited.start();
        // The assignment inside the condition keeps the last answer for the test to check. The log
        // is searched every 5 ms for up to 5 seconds. The event loop is not running meanwhile, so
        // a quit queued during the wait is handled only in exec() below.
        while (!(sawLine = Logged(line)) && waited.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Raised after the wait, so that the server already has its instances when the interrupt
        // arrives.
        if (interrupt)
            plat::RaiseInterrupt();
        // Still running after this while (7), or ended by a quit (0). The
        // timer goes with the loop: left behind, it would end a later test's
        // dialog in this process.
        QTimer stillRunning;
        stillRunning.setSingleShot(true);
        QObject::connect(&stillRunning, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        // The two times serve opposite purposes. With an interrupt, 5000 ms is an upper limit, as
        // the quit should arrive long before it. Without one, 300 ms is the period in which an
        // unwanted quit would show itself before the timer ends the loop with 7.
        stillRunning.start(interrupt ? 5000 : 300);
        return QApplication::exec();
    }

private:
    // Matches part of a line, since the failure message continues after "failed with". The lock is
    // held for the whole search because the server may be adding lines.
    static bool Logged(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(gPipeLinesMutex);
        for (const std::string &line : gPipeLines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    bool interrupt;
};

TEST_F(StartSequenceTest, ThePipeServerFailingLeavesTheApplicationRunning)
{
    const std::string dir = vxtemp::MakeTempFolder("vx-hostpipe");
    ASSERT_FALSE(dir.empty());
    vxtest::EnvGuard env;
    // Set before any pipe is created, so that the pipe held below and the server's own compete for
    // the name in the same private folder.
    env.Set("VESSIX_PIPE_DIR", dir);
    // Another holder of the name leaves the server no instance.
    plat::NamedPipeOptions one;
    one.maxInstances = 1;
    plat::NamedPipe *held = plat::CreateNamedPipe(NamedPipeServer::kPipeName, one);
    ASSERT_NE(held, nullptr);
    PipeHost host(&hosttest::TheApp(), false);
    // 7 comes from the timer, so no quit reached the loop after the server had failed.
    EXPECT_EQ(host.Run(), 7);
    // Without this check, a server that never failed would pass as well, since it too would leave
    // the loop to the timer.
    EXPECT_TRUE(host.sawLine);
    // Released only after Run, because the name has to stay taken for as long as the server may
    // try to create it.
    plat::CloseNamedPipe(held);
    vxtemp::RemoveTree(dir);
}

TEST_F(StartSequenceTest, CtrlCEndsTheApplicationThroughThePipeServer)
{
    const std::string dir = vxtemp::MakeTempFolder("vx-hostpipe");
    ASSERT_FALSE(dir.empty());
    vxtest::EnvGuard env;
    env.Set("VESSIX_PIPE_DIR", dir);
    PipeHost host(&hosttest::TheApp(), true);
    // 0 can only come from a quit; had the interrupt not reached the application, the timer would
    // have ended the loop with 7.
    EXPECT_EQ(host.Run(), 0);
    // Confirms that the pipe had really been created before the interrupt, and that the wait had
    // not simply run out.
    EXPECT_TRUE(host.sawLine);
    vxtemp::RemoveTree(dir);
}

}  // namespace applicationhost_test
