// A long mixed run of the real program, with the server going away and
// coming back, that prints the program's figures over time: resident memory,
// threads, open descriptors, CPU use, and the size of its log.
//
// The program is staged into a package store of a temporary folder and
// started from there on the offscreen platform; the test server runs as a
// process of its own on loopback; the workspace's placeholders come from
// real syncs through the program's pipe. Readers read whole placeholders
// (each read hydrates through fanotify), and a churn loop deletes and brings
// back every file by sync, so that new placeholders keep coming. At
// --outage-at seconds the server is stopped (connections refused; --freeze:
// frozen, connections accepted and never answered) for --outage seconds,
// then started again on the same port. When the load ends, the run watches
// the idle program for --idle seconds, then asks it to shut down and times
// its end.
//
//   vessix-longrun [--minutes 6] [--outage-at 60] [--outage 60] [--freeze]
//                  [--readers 4] [--files 300] [--size 262144] [--every 5]
//                  [--idle 30] [--log-level 3] [--program PATH]
//
// --log-level is the saved log level the program starts with (3 warnings,
// 4 info, 5 debug: every record also reaches the log window).
// --program runs another build of the program (an earlier one, to compare).
//
// Needs reads of placeholders intercepted (Linux 6.14 or later, root or the
// keeper's capability, an ext4/xfs/btrfs temporary folder).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/host/servedprogram.h"
#include "platform/cloudfiles.h"
#include "platform/environment.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

void RemoveLongRunFolder(const std::string &dir)
{
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

struct LongRunOptions {
    int minutes = 6;
    int outageAt = 60;
    int outage = 60;
    bool freeze = false;
    int readers = 4;
    int files = 300;
    long size = 256 * 1024;
    int every = 5;
    int idle = 30;
    int logLevel = 3;
    std::string program = VX_VESSIX_EXE;
};

bool ParseLongRunOptions(int argc, char **argv, LongRunOptions &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--freeze")
            o.freeze = true;
        else if (a == "--minutes" && value)
            o.minutes = std::atoi(argv[++i]);
        else if (a == "--outage-at" && value)
            o.outageAt = std::atoi(argv[++i]);
        else if (a == "--outage" && value)
            o.outage = std::atoi(argv[++i]);
        else if (a == "--readers" && value)
            o.readers = std::atoi(argv[++i]);
        else if (a == "--files" && value)
            o.files = std::atoi(argv[++i]);
        else if (a == "--size" && value)
            o.size = std::atol(argv[++i]);
        else if (a == "--every" && value)
            o.every = std::atoi(argv[++i]);
        else if (a == "--idle" && value)
            o.idle = std::atoi(argv[++i]);
        else if (a == "--log-level" && value)
            o.logLevel = std::atoi(argv[++i]);
        else if (a == "--program" && value)
            o.program = argv[++i];
        else
            return false;
    }
    return o.minutes > 0 && o.readers > 0 && o.files > 0 && o.size > 0 && o.every > 0 && o.idle >= 0;
}

enum class ReadOutcome { Read, Failed, Missing };

// Reads the whole file; Missing while a sync has it deleted.
ReadOutcome ReadWhole(const std::string &path, std::vector<char> &buffer)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    }
    ::close(fd);
    return n == 0 ? ReadOutcome::Read : ReadOutcome::Failed;
}

long DirectoryBytes(const std::string &dir)
{
    long total = 0;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            struct stat st;
            if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0)
                total += st.st_size;
        }
        ::closedir(d);
    }
    return total;
}

}  // namespace

int main(int argc, char **argv)
{
    LongRunOptions o;
    if (!ParseLongRunOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: vessix-longrun [--minutes M] [--outage-at S] [--outage S] [--freeze] [--readers N]\n"
                     "                      [--files N] [--size BYTES] [--every S] [--idle S] [--log-level N]\n"
                     "                      [--program PATH]\n");
        return 2;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-longrun-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    for (const auto &[name, value] : servedprogram::Environment(dir))
        ::setenv(name.c_str(), value.c_str(), 1);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"})
        ::unsetenv(name);
    int rc = 1;
    std::string staged;
    {
        std::string reason;
        const plat::WinPath root(plat::Utf8ToUtf16Lenient(dir + "/ws"));
        if (!plat::CfReadsIntercepted(&reason, &root)) {
            std::fprintf(stderr, "reads of placeholders are not intercepted: %s\n", reason.c_str());
            RemoveLongRunFolder(dir);
            return 1;
        }
        {
            // No relaunch of a program the run ends itself.
            plat::RegKey key;
            plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix\\watchdog",
                               plat::KEY_ALL_ACCESS, key);
            plat::RegSetDword(key, u"enabled", 0);
            plat::RegKey settings;
            plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix",
                               plat::KEY_ALL_ACCESS, settings);
            plat::RegSetDword(settings, u"selectedLogLevel", static_cast<uint32_t>(o.logLevel));
        }
        std::string user;
        plat::GetUserNameA(user);
        {
            std::ofstream out(dir + "/depot.fixture");
            out << servedprogram::Fixture(user, dir + "/ws", o.files, o.size);
        }
        servedprogram::ServerProcess server(VX_TESTSERVER_EXE, dir + "/depot.fixture", dir + "/server.log");
        staged = servedprogram::Stage(o.program, VX_KEEPER_EXE, dir);
        plat::ProcessHandle program;
        plat::SpawnOptions options;
        options.argv = {staged};
        const int console = ::open((dir + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        options.stdoutFd = console;
        options.stderrFd = console;
        const bool spawned = !staged.empty() && plat::SpawnProcess(options, program);
        if (console >= 0)
            ::close(console);
        if (!server.Start() || !spawned ||
            !servedprogram::WaitFor([] { return plat::WaitNamedPipe(servedprogram::kPipe, 0); }, 30000)) {
            std::fprintf(stderr, "the server or the program did not start (%s)\n", dir.c_str());
        } else {
            ::setenv("ZQPORT", server.Address().c_str(), 1);
            ::setenv("ZQUSER", user.c_str(), 1);
            ::setenv("ZQCLIENT", "ws", 1);
            ::setenv("ZQDEVEDOZ", (std::string("pipe:") + servedprogram::kPipe).c_str(), 1);
            std::string output;
            servedprogram::Run({VX_CLIENT_EXE, "sync"}, "", &output, 120000);
            const int pid = program.Pid();

            std::atomic<bool> loadOn{true};
            std::atomic<long> readsOk{0}, readsFailed{0}, syncs{0}, syncsFailed{0}, churnRounds{0};
            std::vector<std::thread> threads;
            for (int r = 0; r < o.readers; ++r) {
                threads.emplace_back([&, r] {
                    std::mt19937 pick(static_cast<unsigned>(r + 1));
                    std::vector<char> buffer(1 << 20);
                    char name[32];
                    while (loadOn) {
                        std::snprintf(name, sizeof name, "/ws/f/%04d.bin",
                                      static_cast<int>(pick() % static_cast<unsigned>(o.files)));
                        switch (ReadWhole(dir + name, buffer)) {
                        case ReadOutcome::Read: ++readsOk; break;
                        case ReadOutcome::Failed: ++readsFailed; break;
                        case ReadOutcome::Missing: std::this_thread::sleep_for(std::chrono::milliseconds(10)); break;
                        }
                    }
                });
            }
            // The churn: every few seconds every file is deleted by a sync
            // and brought back as a new placeholder by the next.
            threads.emplace_back([&] {
                std::string out;
                while (loadOn) {
                    for (const char *what : {"//depot/f/...#none", "//depot/f/...#head"}) {
                        const int code = servedprogram::Run({VX_CLIENT_EXE, "sync", what}, "", &out, 120000);
                        ++(code == 0 ? syncs : syncsFailed);
                    }
                    ++churnRounds;
                    for (int i = 0; i < 50 && loadOn; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });

            const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
            const auto start = std::chrono::steady_clock::now();
            const auto seconds = [&] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            };
            std::printf("%7s %-8s %9s %7s %7s %6s %9s %9s %6s %8s\n", "t_s", "phase", "rss_MiB", "threads", "fds",
                        "cpu_%", "reads_ok", "reads_err", "syncs", "log_KiB");
            servedprogram::Figures previous = servedprogram::ReadFigures(pid);
            double previousAt = 0;
            long previousOk = 0, previousFailed = 0;
            long rssFirst = previous.rssKiB, rssPeak = previous.rssKiB, fdsFirst = previous.fds, fdsPeak = previous.fds;
            long threadsFirst = previous.threads, threadsPeak = previous.threads;
            const auto sample = [&](const char *phase) {
                const servedprogram::Figures f = servedprogram::ReadFigures(pid);
                const double at = seconds();
                const double cpu = f.cpuTicks >= 0 && previous.cpuTicks >= 0 && at > previousAt
                                       ? 100.0 * static_cast<double>(f.cpuTicks - previous.cpuTicks) /
                                             static_cast<double>(ticksPerSecond) / (at - previousAt)
                                       : -1;
                const long ok = readsOk, failed = readsFailed;
                std::printf("%7.0f %-8s %9.1f %7ld %7ld %6.0f %9ld %9ld %6ld %8.0f\n", at, phase,
                            static_cast<double>(f.rssKiB) / 1024.0, f.threads, f.fds, cpu, ok - previousOk,
                            failed - previousFailed, syncs.load(),
                            static_cast<double>(DirectoryBytes(dir + "/.vessix")) / 1024.0);
                std::fflush(stdout);
                rssPeak = std::max(rssPeak, f.rssKiB);
                fdsPeak = std::max(fdsPeak, f.fds);
                threadsPeak = std::max(threadsPeak, f.threads);
                previous = f;
                previousAt = at;
                previousOk = ok;
                previousFailed = failed;
                return f;
            };
            const auto waitUntil = [&](double at, const char *phase) {
                while (seconds() < at && program.Wait(0) != plat::WAIT_OBJECT_0) {
                    const double next = std::min(at, previousAt + o.every);
                    while (seconds() < next)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    sample(phase);
                }
            };
            const double end = o.minutes * 60.0;
            const double outageStart = std::min<double>(o.outageAt, end);
            const double outageEnd = std::min<double>(o.outageAt + o.outage, end);
            waitUntil(outageStart, "load");
            if (outageEnd > outageStart) {
                // The outage begins as a churn round has just brought the
                // files back, so that the readers meet placeholders whose
                // content cannot be fetched.
                const long round = churnRounds;
                servedprogram::WaitFor([&] { return churnRounds != round; }, 60000);
                if (o.freeze)
                    server.Pause();
                else
                    server.Stop();
                waitUntil(outageEnd, "outage");
                if (o.freeze)
                    server.Resume();
                else if (!server.Start())
                    std::fprintf(stderr, "the server did not come back\n");
            }
            waitUntil(end, "load");
            const servedprogram::Figures loaded = previous;
            loadOn = false;
            for (std::thread &t : threads)
                t.join();
            waitUntil(end + o.idle, "idle");
            const servedprogram::Figures idle = previous;

            const auto asked = std::chrono::steady_clock::now();
            const int code = servedprogram::Run({staged, "client"}, "{\"devEdoz\":\"shutdown\"}\n", &output, 10000);
            const bool ended = program.Wait(60000) == plat::WAIT_OBJECT_0;
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
            if (!ended)
                program.Terminate(9);
            std::printf("\nRSS MiB first %.1f peak %.1f at load end %.1f idle %.1f\n", rssFirst / 1024.0,
                        rssPeak / 1024.0, loaded.rssKiB / 1024.0, idle.rssKiB / 1024.0);
            std::printf("threads first %ld peak %ld idle %ld; descriptors first %ld peak %ld idle %ld\n", threadsFirst,
                        threadsPeak, idle.threads, fdsFirst, fdsPeak, idle.fds);
            std::printf("reads ok %ld failed %ld; syncs ok %ld failed %ld\n", readsOk.load(), readsFailed.load(),
                        syncs.load(), syncsFailed.load());
            std::printf("shutdown request: reply code %d %s; %s after %.2f s\n", code,
                        output.substr(0, output.find('\n')).c_str(), ended ? "ended" : "STILL RUNNING, killed", took);
            rc = ended ? 0 : 1;
        }
        server.Stop();
    }
    servedprogram::EndStaged(staged);
    if (!std::getenv("VX_LONGRUN_KEEP"))
        RemoveLongRunFolder(dir);
    else
        std::printf("kept %s\n", dir.c_str());
    return rc;
}
