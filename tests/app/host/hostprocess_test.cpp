// The real program, started as a user starts it: installed into a package
// store of the test's own and run from there on the offscreen platform, with
// its registry, pipes, log folder and kernel-object names in a temporary
// folder. It serves its pipe, refuses a second copy, ends on a shutdown
// request with its watchdog seeing a clean exit, and is relaunched by its
// watchdog after a kill, within the restart budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "envguard.h"
#include "ipckeys.h"
#include "logtestfiles.h"
#include "platform/cloudfiles.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/namedevent.h"
#include "platform/package.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "servedprogram.h"

namespace hostprocess_test {

constexpr char kPipe[] = "\\\\.\\pipe\\local\\Vessix";

// Polls until the condition holds; false after the time.
constexpr auto HostProcessWaitFor = &servedprogram::WaitFor;

bool ProcessAlive(int pid)
{
    plat::ProcessHandle probe;
    return plat::OpenProcessForWait(pid, probe) && probe.Wait(0) == plat::WAIT_TIMEOUT;
}

// The clean-shutdown events of the program's processes ("<prefix><pid>-<time>"
// in /dev/shm). A killed process never removes its own.
std::set<std::string> CleanShutdownEvents()
{
    const std::string prefix = plat::NamedEventObjectName("Local\\Vessix-CleanShutdown-").substr(1);
    std::set<std::string> out;
    if (DIR *d = opendir("/dev/shm")) {
        while (const dirent *entry = readdir(d)) {
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                out.insert(entry->d_name);
        }
        closedir(d);
    }
    return out;
}

// Removes those made since `before` whose process has ended: a copy of the
// program that runs meanwhile (the user's own, another test's) keeps its own.
void RemoveEndedCleanShutdownEvents(const std::set<std::string> &before)
{
    const size_t pidAt = plat::NamedEventObjectName("Local\\Vessix-CleanShutdown-").size() - 1;
    for (const std::string &name : CleanShutdownEvents()) {
        if (!before.count(name) && !ProcessAlive(std::atoi(name.c_str() + pidAt)))
            std::remove(("/dev/shm/" + name).c_str());
    }
}

// Runs a program to its end with the text as its standard input; its exit
// code and standard output (with standard error when asked).
struct RunResult {
    uint32_t code = 0;
    std::string output;
};

RunResult RunToEnd(const std::vector<std::string> &argv, const std::string &input, bool withErrors = false)
{
    RunResult result;
    int inRead = -1, inWrite = -1, outRead = -1, outWrite = -1;
    EXPECT_TRUE(plat::CreatePipe(inRead, inWrite));
    EXPECT_TRUE(plat::CreatePipe(outRead, outWrite));
    plat::SpawnOptions options;
    options.argv = argv;
    options.stdinFd = inRead;
    options.stdoutFd = outWrite;
    if (withErrors)
        options.stderrFd = outWrite;
    plat::ProcessHandle child;
    EXPECT_TRUE(plat::SpawnProcess(options, child));
    plat::ClosePipe(inRead);
    plat::ClosePipe(outWrite);
    plat::WritePipe(inWrite, input.data(), input.size());
    plat::ClosePipe(inWrite);
    // Read on a thread of its own, so that a program that never ends is
    // ended after 30 s rather than waited for.
    std::thread reader([&result, outRead] {
        char buffer[4096];
        int n;
        while ((n = plat::ReadPipe(outRead, buffer, sizeof buffer)) > 0)
            result.output.append(buffer, static_cast<size_t>(n));
    });
    if (child.Wait(30000) != plat::WAIT_OBJECT_0) {
        ADD_FAILURE() << argv[0] << " did not end within 30 s";
        child.Terminate(99);
        child.Wait(plat::INFINITE);
    }
    reader.join();
    plat::ClosePipe(outRead);
    child.GetExitCode(&result.code);
    return result;
}

class HostProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Everything the program touches lives in the test's folder: its
        // profile (the log), registry, pipes, package store and the files
        // the toolkit names its kernel objects after.
        env.Set("HOME", dir.Path());
        env.Set("TMPDIR", dir.Path());
        env.Set("VESSIX_REGISTRY_DIR", dir / "registry");
        env.Set("VESSIX_PIPE_DIR", dir / "pipes");
        env.Set("VESSIX_PACKAGE_DIR", dir / "packages");
        env.Set("XDG_CONFIG_HOME", dir / "config");
        ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0700), 0);
        env.Set("XDG_RUNTIME_DIR", dir / "runtime");
        env.Set("QT_QPA_PLATFORM", "offscreen");
        eventsBefore = CleanShutdownEvents();
        // The program is not a test: no sharding of its own.
        env.Unset("GTEST_TOTAL_SHARDS");
        env.Unset("GTEST_SHARD_INDEX");
        env.Unset("DISPLAY");
        env.Unset("WAYLAND_DISPLAY");
        // No client program on the path to register the pipe with.
        env.Set("PATH", "/usr/bin:/bin");
    }

    void TearDown() override
    {
        // Whatever still runs from the staged program (a service, a relaunched
        // one, watchdogs) ends with the test.
        for (int round = 0; round < 20; ++round) {
            const std::vector<int> left = StagedProcesses();
            if (left.empty())
                break;
            for (int pid : left)
                ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (plat::ProcessHandle &h : started)
            h.Wait(2000);
        hosttest::RemoveKernelObjectsOf(dir.Path());
        hosttest::RemoveKernelObjectsOf(dir / "runtime");
        RemoveEndedCleanShutdownEvents(eventsBefore);
    }

    // Installs the built program into the test's package store.
    void Stage()
    {
        staged = servedprogram::Stage(VX_VESSIX_EXE, "", dir.Path());
        ASSERT_FALSE(staged.empty()) << plat::GetLastError();
    }

    // Starts the staged program; its standard error goes to errorFd when
    // given.
    plat::ProcessHandle &Start(const std::vector<std::string> &arguments = {}, int errorFd = -1)
    {
        plat::SpawnOptions options;
        options.argv = {staged};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        if (errorFd >= 0)
            options.stderrFd = errorFd;
        started.emplace_back();
        EXPECT_TRUE(plat::SpawnProcess(options, started.back()));
        return started.back();
    }

    static bool PipeServed() { return plat::WaitNamedPipe(kPipe, 0); }

    RunResult Shutdown() { return RunToEnd({staged, "client"}, "{\"devEdoz\":\"shutdown\"}\n"); }

    std::string ServiceLog() { return logtest::ReadAll(dir / ".vessix/vessix.csv"); }
    std::string WatchdogLog() { return logtest::ReadAll(dir / ".vessix/vessix-watchdog.csv"); }

    bool WatchdogLogged(const std::string &text)
    {
        return HostProcessWaitFor([&] { return WatchdogLog().find(text) != std::string::npos; }, 10000);
    }

    // The process ids the watchdog log names after the text.
    std::vector<int> PidsAfter(const std::string &log, const std::string &text)
    {
        std::vector<int> out;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            out.push_back(std::atoi(log.c_str() + at + text.size()));
        return out;
    }

    std::vector<int> StagedProcesses() { return servedprogram::ProcessesOf(staged); }

    std::pair<uint64_t, uint32_t> RestartWindow()
    {
        plat::RegKey key;
        uint64_t start = 0;
        uint32_t count = 0;
        if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix\\watchdog",
                             plat::KEY_READ, key) == 0) {
            plat::RegGetQword(key, u"restartWindowStart", start);
            plat::RegGetDword(key, u"restartCount", count);
        }
        return {start, count};
    }

    logtest::TempDir dir;
    vxtest::EnvGuard env;
    std::set<std::string> eventsBefore;
    std::string staged;
    std::deque<plat::ProcessHandle> started;  // references stay valid
};

struct BareCase {
    const char *name;
    std::vector<std::string> arguments;
    uint32_t code;
    const char *logged;  // in the application log, or "" for no log at all
};

void PrintTo(const BareCase &c, std::ostream *os) { *os << c.name; }

class HostProcessBareTest : public HostProcessTest, public ::testing::WithParamInterface<BareCase> {};

// The program as built, outside any package.
TEST_P(HostProcessBareTest, ModesAndTheIdentityCheck)
{
    const BareCase &c = GetParam();
    std::vector<std::string> argv{VX_VESSIX_EXE};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const RunResult r = RunToEnd(argv, "");
    EXPECT_EQ(r.code, c.code);
    if (*c.logged) {
        const std::vector<std::vector<std::string>> rows = logtest::ParseCsv(dir / ".vessix/vessix.csv");
        ASSERT_EQ(rows.size(), 2u);  // the header and the one record
        EXPECT_EQ(rows[1][2], "ERROR");
        EXPECT_EQ(rows[1][6], c.logged);
    } else {
        EXPECT_FALSE(logtest::Exists(dir / ".vessix"));
    }
    EXPECT_FALSE(logtest::Exists(dir / ".vessix/vessix-watchdog.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Program, HostProcessBareTest,
    ::testing::Values(BareCase{"WithoutPackageIdentity", {}, 1, "This program must be launched from the Start menu."},
                      BareCase{"CapitalClientIsTheApplication", {"Client"}, 1,
                               "This program must be launched from the Start menu."},
                      BareCase{"WatchdogWithTwoArguments", {"watchdog", "1", "2"}, 1, ""},
                      BareCase{"WatchdogWithABadPid", {"watchdog", "0", "2", "3"}, 1, ""},
                      BareCase{"ClientAtTheEndOfItsInput", {"client"}, 0, ""}),
    [](const ::testing::TestParamInfo<BareCase> &info) { return std::string(info.param.name); });

TEST_F(HostProcessTest, AStagedProgramServesItsPipeRefusesASecondCopyAndEndsCleanlyOnRequest)
{
    Stage();
    const std::string errors = dir / "service-stderr.txt";
    const int errorFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errorFd, 0);
    // Started with a soft limit of open files below the hard one, as a
    // session gives it: the program raises it to the hard one.
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    struct rlimit low = files;
    low.rlim_cur = std::min<rlim_t>(files.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    plat::ProcessHandle &service = Start({}, errorFd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ::close(errorFd);
    ASSERT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();
    EXPECT_NE(ServiceLog().find("Watchdog process spawned as pid "), std::string::npos) << ServiceLog();
    {
        std::ifstream limits("/proc/" + std::to_string(service.Pid()) + "/limits");
        std::string line, soft;
        while (std::getline(limits, line))
            if (line.rfind("Max open files", 0) == 0)
                soft = line;
        std::istringstream words(soft.substr(std::string("Max open files").size()));
        std::string softLimit, hardLimit;
        words >> softLimit >> hardLimit;
        EXPECT_FALSE(softLimit.empty()) << soft;
        EXPECT_EQ(softLimit, hardLimit) << soft;
    }
    ASSERT_TRUE(WatchdogLogged("Watchdog running for service pid " + std::to_string(service.Pid())))
        << WatchdogLog();

    // The start says whether reads of placeholders are intercepted; a
    // machine without the command-line client is no reason for a warning.
    const std::string log = ServiceLog();
    const size_t said = log.find("\"Reads of placeholders are ");
    ASSERT_NE(said, std::string::npos) << log;
    const size_t lineStart = log.rfind('\n', said);
    EXPECT_NE(log.substr(lineStart, said - lineStart).find(";INFO;"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not register the devEdoz pipe"), std::string::npos) << log;

    // A second copy, as the watchdog's relaunch would start it, ends silently.
    plat::ProcessHandle &second = Start({"watchdog-restart"});
    ASSERT_EQ(second.Wait(30000), plat::WAIT_OBJECT_0);
    uint32_t secondCode = 0;
    second.GetExitCode(&secondCode);
    EXPECT_EQ(secondCode, 1u);
    EXPECT_TRUE(ProcessAlive(service.Pid())) << ServiceLog();

    // One the user starts says so; offscreen nobody would see a box, so it
    // says it on the console and ends.
    const RunResult userStart = RunToEnd({staged}, "", true);
    EXPECT_EQ(userStart.code, 1u);
    EXPECT_NE(userStart.output.find("Vessix: Vessix is already running!\n"), std::string::npos) << userStart.output;
    EXPECT_TRUE(ProcessAlive(service.Pid())) << ServiceLog();

    const RunResult reply = Shutdown();
    EXPECT_EQ(reply.code, 0u);
    EXPECT_EQ(reply.output, "{\"result\":true}\n");
    ASSERT_EQ(service.Wait(30000), plat::WAIT_OBJECT_0) << ServiceLog();
    uint32_t code = 99;
    service.GetExitCode(&code);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(WatchdogLogged("Service exited cleanly; watchdog done")) << WatchdogLog();
    EXPECT_EQ(WatchdogLog().find("Relaunching"), std::string::npos);
    EXPECT_EQ(RestartWindow().second, 0u);

    // The toolkit's notes of what the offscreen platform lacks are nothing a
    // user can act on: none reaches the console.
    const std::string console = logtest::ReadAll(errors);
    EXPECT_EQ(console.find("propagateSizeHints"), std::string::npos) << console;
    EXPECT_EQ(console.find("systemTrayWindowChanged"), std::string::npos) << console;
}

TEST_F(HostProcessTest, AKilledServiceIsRelaunchedUntilTheBudgetIsSpent)
{
    Stage();
    plat::ProcessHandle &service = Start();
    ASSERT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();
    ASSERT_TRUE(WatchdogLogged("Watchdog running for service pid " + std::to_string(service.Pid())));

    const int64_t before = static_cast<int64_t>(std::time(nullptr)) + 11644473600;
    ::kill(service.Pid(), SIGKILL);
    service.Wait(plat::INFINITE);
    ASSERT_TRUE(WatchdogLogged("Service pid " + std::to_string(service.Pid()) + " exited without a clean shutdown"))
        << WatchdogLog();
    ASSERT_TRUE(WatchdogLogged(" as pid ")) << WatchdogLog();
    const std::vector<int> relaunched = PidsAfter(WatchdogLog(), " as pid ");
    ASSERT_EQ(relaunched.size(), 1u) << WatchdogLog();
    const int second = relaunched[0];
    const auto window = RestartWindow();
    EXPECT_EQ(window.second, 1u);
    EXPECT_GE(static_cast<int64_t>(window.first), before);
    EXPECT_LE(static_cast<int64_t>(window.first), before + 60);

    // The relaunched copy serves the pipe and has a watchdog of its own.
    ASSERT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();
    ASSERT_TRUE(WatchdogLogged("Watchdog running for service pid " + std::to_string(second)));

    // With the hour's budget spent, the next kill is not answered.
    ASSERT_TRUE(HostProcessWaitFor([&] { return RestartWindow().second == 1; }, 1000));
    {
        plat::RegKey key;
        ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix\\watchdog",
                                     plat::KEY_ALL_ACCESS, key),
                  0u);
        ASSERT_EQ(plat::RegSetDword(key, u"restartCount", 5), 0u);
    }
    ::kill(second, SIGKILL);
    ASSERT_TRUE(WatchdogLogged("Service died but restart limit (5 per 3600s) is exhausted; giving up"))
        << WatchdogLog();
    EXPECT_EQ(PidsAfter(WatchdogLog(), " as pid ").size(), 1u);
    EXPECT_EQ(RestartWindow().second, 5u);
    EXPECT_FALSE(PipeServed());
}

// A login user has no TMPDIR: the copy the watchdog starts after a kill
// still finds the killed one's guard left over, clears it away and serves.
TEST_F(HostProcessTest, AServiceKilledWithoutTmpdirIsRelaunched)
{
    env.Unset("TMPDIR");
    Stage();
    plat::ProcessHandle &service = Start();
    ASSERT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();
    ASSERT_TRUE(WatchdogLogged("Watchdog running for service pid " + std::to_string(service.Pid())));

    ::kill(service.Pid(), SIGKILL);
    service.Wait(plat::INFINITE);
    ASSERT_TRUE(WatchdogLogged(" as pid ")) << WatchdogLog();
    const std::vector<int> relaunched = PidsAfter(WatchdogLog(), " as pid ");
    ASSERT_EQ(relaunched.size(), 1u) << WatchdogLog();
    ASSERT_TRUE(WatchdogLogged("Watchdog running for service pid " + std::to_string(relaunched[0])))
        << ServiceLog();
    EXPECT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();
    EXPECT_EQ(ServiceLog().find("already running"), std::string::npos) << ServiceLog();
}

// The sample's test server, started as tools/run.sh starts it.
class SampleServer {
public:
    ~SampleServer() { Stop(); }

    // Listens on the port (0: any free one); false when it did not start.
    bool Start(const std::string &fixture, const std::string &log, int port)
    {
        plat::SpawnOptions options;
        options.argv = {VX_TESTSERVER_EXE, "--listen", "tcp:127.0.0.1:" + std::to_string(port), "--fixture", fixture};
        FILE *out = std::fopen(log.c_str(), "w");
        if (!out)
            return false;
        options.stdoutFd = fileno(out);
        options.stderrFd = fileno(out);
        const bool spawned = plat::SpawnProcess(options, process);
        std::fclose(out);
        if (!spawned)
            return false;
        const std::regex listening("listening on tcp:127\\.0\\.0\\.1:([0-9]+)");
        std::smatch match;
        std::string text;
        if (!HostProcessWaitFor(
                [&] {
                    text = logtest::ReadAll(log);
                    return std::regex_search(text, match, listening) || process.Wait(0) == plat::WAIT_OBJECT_0;
                },
                10000) ||
            match.empty())
            return false;
        this->port = std::stoi(match[1].str());
        return true;
    }
    void Stop()
    {
        if (process.IsValid()) {
            process.Terminate(0);
            process.Wait(10000);
            process.Close();
        }
    }

    plat::ProcessHandle process;
    int port = 0;
};

// The README's sample as a user follows it, the real programs talking over
// the real pipe: sync, read, checksum, unpin; repeated in another order after
// the sample server was restarted (its have list empty again), and once more
// after Vessix itself was restarted.
TEST_F(HostProcessTest, TheSampleStepsKeepWorkingInAnyOrderAcrossRestarts)
{
    const std::string sample = dir / "vessix-sample";
    ASSERT_EQ(::mkdir(sample.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((sample + "/ws").c_str(), 0755), 0);
    std::string reason;
    const plat::WinPath root(plat::Utf8ToUtf16Lenient(sample + "/ws"));
    if (!plat::CfReadsIntercepted(&reason, &root))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;

    // The sample's own depot, filled in as tools/run.sh does.
    std::string fixture = logtest::ReadAll(VX_SAMPLE_FIXTURE);
    ASSERT_FALSE(fixture.empty());
    std::string user;
    ASSERT_TRUE(plat::GetUserNameA(user));
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"@USER@", user}, {"@ROOT@", sample + "/ws"}})
        for (size_t at = fixture.find(mark); at != std::string::npos; at = fixture.find(mark, at))
            fixture.replace(at, mark.size(), value);
    {
        std::ofstream out(sample + "/depot.fixture");
        out << fixture;
    }
    SampleServer server;
    ASSERT_TRUE(server.Start(sample + "/depot.fixture", sample + "/server.log", 0)) << logtest::ReadAll(sample + "/server.log");

    // Info lines in the log, to see when a workspace is connected.
    {
        plat::RegKey key;
        ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix",
                                     plat::KEY_ALL_ACCESS, key),
                  0u);
        ASSERT_EQ(plat::RegSetDword(key, u"selectedLogLevel", 4), 0u);
    }
    // A started Vessix connects its saved workspace a moment after it serves
    // its pipe; until then reads of its placeholders are not intercepted.
    size_t connections = 0;
    auto connected = [&] {
        const std::string log = ServiceLog();
        size_t n = 0;
        for (size_t at = log.find("Sync root connection established"); at != std::string::npos;
             at = log.find("Sync root connection established", at + 1))
            ++n;
        return n > connections;
    };

    // A hydration is recorded on the server after its reader has the bytes:
    // the server or Vessix is stopped only once the records of the reads
    // before are done (a record the stop cut off would be a failure here).
    auto recordsDone = [&](size_t count) {
        (void)HostProcessWaitFor(
            [&] {
                const std::string log = ServiceLog();
                size_t n = 0;
                for (size_t at = log.find("recorded on the server"); at != std::string::npos;
                     at = log.find("recorded on the server", at + 1))
                    ++n;
                return n >= count;
            },
            10000);
    };

    Stage();
    Start();
    ASSERT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();

    // What sample.env sets.
    env.Set("ZQPORT", "tcp:127.0.0.1:" + std::to_string(server.port));
    env.Set("ZQUSER", user);
    env.Set("ZQCLIENT", "sample");
    env.Set("ZQDEVEDOZ", "pipe:\\\\.\\pipe\\local\\Vessix");
    const std::string readme = sample + "/ws/README.txt";
    const std::string pattern = sample + "/ws/art/pattern.bin";
    const std::string readmeText =
        "Hello from the Vessix sample depot.\r\nThis text was fetched from the server the moment you read it.\r\n";
    // md5sum of 1 MiB of zeros: what a placeholder whose content never came reads as.
    const std::string zeros = "b6d81b360a5672d80c27430f39153e2c";
    std::string checksum;

    auto sync = [&] {
        const RunResult r = RunToEnd({VX_CLIENT_EXE, "sync"}, "", true);
        EXPECT_EQ(r.code, 0u) << r.output << ServiceLog();
    };
    auto readReadme = [&] {
        const RunResult r = RunToEnd({"/bin/cat", readme}, "", true);
        EXPECT_EQ(r.code, 0u) << r.output;
        EXPECT_EQ(r.output, readmeText);
    };
    auto md5 = [&] {
        const RunResult r = RunToEnd({"/usr/bin/md5sum", pattern}, "", true);
        EXPECT_EQ(r.code, 0u) << r.output;
        const std::string sum = r.output.substr(0, r.output.find(' '));
        EXPECT_EQ(sum.size(), 32u) << r.output;
        EXPECT_NE(sum, zeros);
        if (checksum.empty())
            checksum = sum;
        EXPECT_EQ(sum, checksum);
    };
    auto freed = [&] {
        struct stat st;
        return ::stat(pattern.c_str(), &st) == 0 && st.st_size == 1048576 && st.st_blocks * 512 < 65536;
    };

    {
        SCOPED_TRACE("first round");
        sync();
        ASSERT_TRUE(HostProcessWaitFor(connected, 30000)) << ServiceLog();
        connections = 1;
        ASSERT_TRUE(freed()) << "the sync brings placeholders";
        readReadme();
        md5();
        recordsDone(2);
    }
    {
        SCOPED_TRACE("after the server restarted");
        server.Stop();
        ASSERT_TRUE(server.Start(sample + "/depot.fixture", sample + "/server.log", server.port))
            << logtest::ReadAll(sample + "/server.log");
        md5();
        sync();
        sync();
        readReadme();
        // Unpinned with the attribute command, it is freed; with the mark
        // taken off again, the next read fetches it again.
        RunResult r = RunToEnd({VX_ATTRIB_EXE, "+u", pattern}, "", true);
        EXPECT_EQ(r.code, 0u) << r.output;
        EXPECT_TRUE(HostProcessWaitFor(freed, 20000)) << ServiceLog();
        r = RunToEnd({VX_ATTRIB_EXE, "-u", pattern}, "", true);
        EXPECT_EQ(r.code, 0u) << r.output;
        EXPECT_EQ(r.output, "  O  " + pattern + "\n");
        md5();
        sync();
        recordsDone(3);
    }
    {
        SCOPED_TRACE("after Vessix restarted");
        const RunResult reply = Shutdown();
        EXPECT_EQ(reply.output, "{\"result\":true}\n");
        ASSERT_TRUE(HostProcessWaitFor([&] { return StagedProcesses().empty(); }, 30000)) << ServiceLog();
        Start();
        ASSERT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();
        ASSERT_TRUE(HostProcessWaitFor(connected, 30000)) << ServiceLog();
        sync();
        md5();
        readReadme();
    }
    // No hydration failed on the way (a pooled connection the restarted
    // server had closed is replaced, and its print made again), and every
    // full hydration was recorded on the server.
    const std::string log = ServiceLog();
    EXPECT_EQ(log.find("failed: offset"), std::string::npos) << log;
    EXPECT_EQ(log.find("Post-hydration sync failed"), std::string::npos) << log;
}

}  // namespace hostprocess_test
