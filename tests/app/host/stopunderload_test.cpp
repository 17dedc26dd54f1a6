// The real program stopped while readers wait on its placeholders: the
// server it fetches from is frozen (connections accepted, never answered),
// so every read hangs in a hydration. A SIGTERM, or a shutdown request over
// the pipe, still ends the program within a few seconds, in order, and the
// waiting readers fail with an error instead of hanging on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "envguard.h"
#include "ipckeys.h"
#include "logtestfiles.h"
#include "platform/cloudfiles.h"
#include "platform/environment.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "servedprogram.h"

namespace stopunderload_test {

using servedprogram::WaitFor;

enum class StopBy { Signal, Request };

struct StopCase {
    const char *name;
    StopBy by;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class StopUnderLoadTest : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override
    {
        for (const auto &[name, value] : servedprogram::Environment(dir.Path()))
            env.Set(name, value);
        env.Unset("GTEST_TOTAL_SHARDS");
        env.Unset("GTEST_SHARD_INDEX");
        env.Unset("DISPLAY");
        env.Unset("WAYLAND_DISPLAY");
        std::string reason;
        const plat::WinPath root(plat::Utf8ToUtf16Lenient(dir / "ws"));
        if (!plat::CfReadsIntercepted(&reason, &root))
            GTEST_SKIP() << "real reads are not intercepted: " << reason;
        // Info lines show when the workspace is connected; the watchdog
        // stays out of the way.
        plat::RegKey key;
        ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix",
                                     plat::KEY_ALL_ACCESS, key),
                  0u);
        ASSERT_EQ(plat::RegSetDword(key, u"selectedLogLevel", 4), 0u);
        plat::RegKey watchdog;
        ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser,
                                     u"Software\\Vantorix Software\\Vessix\\watchdog", plat::KEY_ALL_ACCESS, watchdog),
                  0u);
        ASSERT_EQ(plat::RegSetDword(watchdog, u"enabled", 0), 0u);
    }

    void TearDown() override
    {
        for (pid_t reader : readers) {
            ::kill(reader, SIGKILL);
            ::waitpid(reader, nullptr, 0);
        }
        if (server)
            server->Stop();
        servedprogram::EndStaged(staged);
        hosttest::RemoveKernelObjectsOf(dir.Path());
    }

    std::string ServiceLog() { return servedprogram::ReadFile(dir / ".vessix/vessix.csv"); }

    // A reader of the file in the background: `cat file > /dev/null`.
    pid_t StartReader(const std::string &file)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/bin/cat", "cat", file.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    // The reader's exit status once it ended within the time; -1 when it
    // still runs.
    static int ReaderStatus(pid_t pid, int timeoutMs)
    {
        int status = 0;
        const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    logtest::TempDir dir;
    vxtest::EnvGuard env;
    std::unique_ptr<servedprogram::ServerProcess> server;
    std::string staged;
    std::vector<pid_t> readers;
};

TEST_P(StopUnderLoadTest, EndsWithinSecondsAndFailsTheWaitingReaders)
{
    std::string user;
    ASSERT_TRUE(plat::GetUserNameA(user));
    {
        std::ofstream out(dir / "depot.fixture");
        out << servedprogram::Fixture(user, dir / "ws", 5, 4 << 20);
    }
    server = std::make_unique<servedprogram::ServerProcess>(VX_TESTSERVER_EXE, dir / "depot.fixture",
                                                            dir / "server.log");
    ASSERT_TRUE(server->Start()) << servedprogram::ReadFile(dir / "server.log");

    staged = servedprogram::Stage(VX_VESSIX_EXE, VX_KEEPER_EXE, dir.Path());
    ASSERT_FALSE(staged.empty());
    plat::SpawnOptions options;
    options.argv = {staged};
    // Its console lines go to a file beside its log.
    const int console = ::open((dir / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(console, 0);
    options.stdoutFd = console;
    options.stderrFd = console;
    plat::ProcessHandle program;
    const bool spawned = plat::SpawnProcess(options, program);
    ::close(console);
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(WaitFor([] { return plat::WaitNamedPipe(servedprogram::kPipe, 0); }, 30000)) << ServiceLog();

    env.Set("ZQPORT", server->Address());
    env.Set("ZQUSER", user);
    env.Set("ZQCLIENT", "ws");
    env.Set("ZQDEVEDOZ", std::string("pipe:") + servedprogram::kPipe);
    std::string output;
    ASSERT_EQ(servedprogram::Run({VX_CLIENT_EXE, "sync"}, "", &output, 30000), 0) << output << ServiceLog();
    ASSERT_TRUE(WaitFor([&] { return ServiceLog().find("Sync root connection established") != std::string::npos; },
                        30000))
        << ServiceLog();
    // One read goes through, so that the pool holds a live connection.
    ASSERT_EQ(servedprogram::Run({"/usr/bin/md5sum", dir / "ws/f/0000.bin"}, "", &output, 30000), 0) << output;

    // Frozen, the server takes connections and never answers: every read
    // below waits in its hydration.
    server->Pause();
    for (int i = 1; i < 5; ++i)
        readers.push_back(StartReader(dir / ("ws/f/000" + std::to_string(i) + ".bin")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (pid_t reader : readers)
        ASSERT_EQ(ReaderStatus(reader, 0), -1) << "a read ended while the server was frozen";

    const auto asked = std::chrono::steady_clock::now();
    if (GetParam().by == StopBy::Signal) {
        ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    } else {
        const int code = servedprogram::Run({staged, "client"}, "{\"devEdoz\":\"shutdown\"}\n", &output, 10000);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(output, "{\"result\":true}\n");
    }
    ASSERT_EQ(program.Wait(10000), plat::WAIT_OBJECT_0) << "still running 10 s after the stop\n" << ServiceLog();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    uint32_t code = 99;
    program.GetExitCode(&code);
    EXPECT_EQ(code, 0u) << ServiceLog();
    // In order: the exit sequence ran to its end.
    EXPECT_TRUE(WaitFor([&] { return servedprogram::ProcessesOf(staged).empty(); }, 5000));
    RecordProperty("stop_ms", std::to_string(took.count()));

    // The readers fail (EIO: cat exits with 1) rather than hang or see zeros.
    for (pid_t &reader : readers) {
        EXPECT_EQ(ReaderStatus(reader, 5000), 1) << "a reader kept waiting or did not fail";
        reader = -1;
    }
    readers.clear();
}

INSTANTIATE_TEST_SUITE_P(Program, StopUnderLoadTest,
                         ::testing::Values(StopCase{"BySigterm", StopBy::Signal},
                                           StopCase{"ByShutdownRequest", StopBy::Request}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

}  // namespace stopunderload_test
