// The real program, started as a user starts it: installed into a package
// store of the test's own and run from there on the offscreen platform, with
// its registry, pipes, log folder and kernel-object names in a temporary
// folder. It serves its pipe, refuses a second copy, ends on a shutdown
// request with its watchdog seeing a clean exit, and is relaunched by its
// watchdog after a kill, within the restart budget.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "envguard.h"
#include "ipckeys.h"
#include "logtestfiles.h"
#include "platform/error.h"
#include "platform/package.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace hostprocess_test {

constexpr char kPipe[] = "\\\\.\\pipe\\local\\Vessix";

// Polls until the condition holds; false after the time.
template <typename Condition>
bool HostProcessWaitFor(Condition condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

bool ProcessAlive(int pid)
{
    plat::ProcessHandle probe;
    return plat::OpenProcessForWait(pid, probe) && probe.Wait(0) == plat::WAIT_TIMEOUT;
}

// Runs a program to its end with the text as its standard input; its exit
// code and standard output.
struct RunResult {
    uint32_t code = 0;
    std::string output;
};

RunResult RunToEnd(const std::vector<std::string> &argv, const std::string &input)
{
    RunResult result;
    int inRead = -1, inWrite = -1, outRead = -1, outWrite = -1;
    EXPECT_TRUE(plat::CreatePipe(inRead, inWrite));
    EXPECT_TRUE(plat::CreatePipe(outRead, outWrite));
    plat::SpawnOptions options;
    options.argv = argv;
    options.stdinFd = inRead;
    options.stdoutFd = outWrite;
    plat::ProcessHandle child;
    EXPECT_TRUE(plat::SpawnProcess(options, child));
    plat::ClosePipe(inRead);
    plat::ClosePipe(outWrite);
    plat::WritePipe(inWrite, input.data(), input.size());
    plat::ClosePipe(inWrite);
    char buffer[4096];
    int n;
    while ((n = plat::ReadPipe(outRead, buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    plat::ClosePipe(outRead);
    child.Wait(plat::INFINITE);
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
    }

    // Installs the built program into the test's package store.
    void Stage()
    {
        const std::string source = dir / "build";
        ASSERT_EQ(std::system(("mkdir -p '" + source + "/vessix' && cp '" VX_VESSIX_EXE "' '" + source +
                               "/vessix/vessix'")
                                  .c_str()),
                  0);
        plat::Package package;
        package.name = u"Vessix";
        package.publisher = u"CN=Vantorix Software";
        package.version = {1, 0, 0, 0};
        package.familyName = plat::MakePackageFamilyName(package.name, package.publisher);
        package.fullName = plat::MakePackageFullName(package.name, package.version, package.publisher);
        package.executable = "vessix/vessix";
        ASSERT_TRUE(plat::InstallPackage(package, source, false)) << plat::GetLastError();
        plat::Package installed;
        ASSERT_TRUE(plat::FindPackage(package.fullName, installed));
        staged = installed.installDir + "/" + installed.executable;
    }

    plat::ProcessHandle &Start(const std::vector<std::string> &arguments = {})
    {
        plat::SpawnOptions options;
        options.argv = {staged};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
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

    std::vector<int> StagedProcesses()
    {
        std::vector<int> out;
        if (staged.empty())
            return out;
        DIR *proc = opendir("/proc");
        while (dirent *entry = proc ? readdir(proc) : nullptr) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            char exe[4096];
            const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, static_cast<size_t>(n)) == staged)
                out.push_back(pid);
        }
        if (proc)
            closedir(proc);
        return out;
    }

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
    plat::ProcessHandle &service = Start();
    ASSERT_TRUE(HostProcessWaitFor(PipeServed, 30000)) << ServiceLog();
    EXPECT_NE(ServiceLog().find("Watchdog process spawned as pid "), std::string::npos) << ServiceLog();
    ASSERT_TRUE(WatchdogLogged("Watchdog running for service pid " + std::to_string(service.Pid())))
        << WatchdogLog();

    // A second copy, as the watchdog's relaunch would start it, ends silently.
    plat::ProcessHandle &second = Start({"watchdog-restart"});
    ASSERT_EQ(second.Wait(30000), plat::WAIT_OBJECT_0);
    uint32_t secondCode = 0;
    second.GetExitCode(&secondCode);
    EXPECT_EQ(secondCode, 1u);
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

}  // namespace hostprocess_test
