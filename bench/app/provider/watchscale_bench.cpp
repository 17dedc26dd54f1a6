// What watching placeholders costs as a workspace grows: one workspace of N
// placeholders of 64 bytes (1,000 a folder), made by syncs handed through
// the devEdoz pipe to a Vessix provider in this process whose reads are held
// by a keeper (vessix-guard) of the bench's own. For each N it prints:
//   - creation: the syncs' time per placeholder (50 folders a sync, see
//     below);
//   - marks: the inode marks of the keeper's group (one "fanotify ino:" line
//     each in its descriptor's fdinfo), beside N: every placeholder watched;
//   - kernel memory: /proc/meminfo's Slab and the objects of the caches a
//     mark holds (the mark, its connector, the inode and its security blob,
//     the dentry), read after `echo 2 > /proc/sys/vm/drop_caches` before the
//     sync, with every mark in place, and once the keeper is gone: what the
//     marks keep pinned, per placeholder;
//   - first reads: a random sample of unread placeholders (1,000) read by a
//     child process (a reader other than the provider, so each read is
//     fetched from the server), each checked against its bytes; the time
//     per read (median, 90th percentile and mean);
//   - the keeper's start walk: with the engine shut down and the keeper
//     ended (its marks gone), a fresh keeper started on the same record of
//     roots, to the last batch of what its walk found, taken as a program's
//     connect takes it (kFound), and its marks counted again.
//
// Root only (the keeper, the marks, fdinfo and drop_caches need it), on a
// file system that takes pre-content marks: otherwise it is skipped with the
// reason. VX_BENCH_WATCH_FILES names the counts, separated by commas
// (default 10000; e.g. 10000,100000,1000000), one run each;
// VX_BENCH_WATCH_SAMPLE the sample (1000). A run prints its progress and
// removes its workspace after it. Dropping caches slows the whole machine for
// a moment; run it alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/provider/namedpipeserver.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/readahead.h"
#include "app/provider/vessixprovider.h"
#include "bench/benchfigures.h"
#include "bench/benchserver.h"
#include "bench/quietclientuser.h"
#include "keeperend.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "platform/cloudfiles.h"
#include "platform/linux/keeperclient.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "server/testserver.h"
#include "tempfolder.h"

extern char **environ;

namespace watchscale {

constexpr char kPipe[] = "\\\\.\\pipe\\local\\VessixWatchScaleBench";
constexpr int kFileSize = 64;
constexpr int kPerFolder = 1000;
constexpr int kFoldersASync = 50;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void QuietSink(int, const std::string &, const std::string &) {}

// VX_BENCH_WATCH_LOG=1 prints the provider's log.
void PrintingSink(int level, const std::string &label, const std::string &text)
{
    std::fprintf(stderr, "log %d %s: %s\n", level, label.c_str(), text.c_str());
}

// The counts asked for (VX_BENCH_WATCH_FILES, separated by commas).
std::vector<int> Counts()
{
    std::vector<int> counts;
    const char *text = std::getenv("VX_BENCH_WATCH_FILES");
    for (const char *p = text ? text : ""; *p;) {
        char *end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (n > 0)
            counts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
    }
    if (counts.empty())
        counts.push_back(10000);
    return counts;
}

int Setting(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    const int value = text ? std::atoi(text) : fallback;
    return value > 0 ? value : fallback;
}

// Placeholder i: its depot path, its path below the workspace and its bytes
// (its number, so that no two files have the same content).
std::string DepotPath(int i)
{
    char name[64];
    std::snprintf(name, sizeof name, "//depot/d%04d/f%07d.bin", i / kPerFolder, i);
    return name;
}

std::string LocalPath(int i)
{
    char name[64];
    std::snprintf(name, sizeof name, "/d%04d/f%07d.bin", i / kPerFolder, i);
    return name;
}

std::string Content(int i)
{
    char head[32];
    std::snprintf(head, sizeof head, "placeholder %07d ", i);
    std::string content(head);
    content.resize(kFileSize, static_cast<char>('a' + i % 26));
    content.back() = '\n';
    return content;
}

// Runs a program with its output thrown away; false unless it exits with 0.
bool Run(std::vector<const char *> argv)
{
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return err == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadFile(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool WriteFile(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

// --- Kernel memory ----------------------------------------------------------

// The caches a mark holds objects of. The kernel merges small caches with
// others of their size (/sys/kernel/slab/NAME is then a link to the merged
// one), so a count may include other objects of that size: the totals are
// read from Slab besides.
const char *const kCaches[] = {"fanotify_mark", "fsnotify_mark_connector", "ext4_inode_cache", "lsm_inode_cache",
                               "dentry"};

struct SlabFigures {
    long long slabKiB = 0;                // Slab in /proc/meminfo
    std::map<std::string, long long> objects;  // by cache
    std::map<std::string, long long> size;     // bytes an object takes in its slab
};

long long FirstNumber(const std::string &text) { return text.empty() ? -1 : std::atoll(text.c_str()); }

// The figures once the dentries and inodes nothing holds are dropped.
SlabFigures ReadSlab()
{
    sync();
    WriteFile("/proc/sys/vm/drop_caches", "2\n");
    SlabFigures f;
    const std::string meminfo = ReadFile("/proc/meminfo");
    const size_t at = meminfo.find("\nSlab:");
    if (at != std::string::npos)
        f.slabKiB = std::atoll(meminfo.c_str() + at + 6);
    for (const char *cache : kCaches) {
        const std::string dir = std::string("/sys/kernel/slab/") + cache;
        f.objects[cache] = FirstNumber(ReadFile(dir + "/objects"));
        f.size[cache] = FirstNumber(ReadFile(dir + "/slab_size"));
    }
    return f;
}

// --- The keeper's marks -----------------------------------------------------

// The pid of the keeper's process serving folder (SO_PEERCRED of its
// connection), or -1.
pid_t KeeperPid(const std::string &folder)
{
    plat::keeper::Link link;
    std::string why;
    if (!plat::keeper::Acquire("", folder, link, why))
        return -1;
    struct ucred cred{};
    socklen_t len = sizeof cred;
    const bool got = getsockopt(link.events, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(link.events);
    close(link.requests);
    return got ? cred.pid : -1;
}

// The inode marks of the fanotify group pid holds: one "fanotify ino:" line
// each in its descriptor's fdinfo. -1 when it holds none.
long long CountMarks(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d)
        return -1;
    long long marks = -1;
    while (dirent *e = readdir(d)) {
        char link[256];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, static_cast<size_t>(n)) != "anon_inode:[fanotify]")
            continue;
        const std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        long long count = 0;
        for (size_t at = info.find("fanotify ino:"); at != std::string::npos; at = info.find("fanotify ino:", at + 1))
            ++count;
        marks = std::max(marks, count);
    }
    closedir(d);
    return marks;
}

// --- The sync ---------------------------------------------------------------

// One sync of the client through the pipe, of the folders named (depot
// paths); its time in seconds, or -1.
double SyncRun(const std::string &address, const std::string &client, const std::string &devEdoz,
               const std::vector<std::string> &folders)
{
    setenv("ZQDEVEDOZ", devEdoz.c_str(), 1);
    const auto start = Clock::now();
    benchfigures::QuietClientUser ui;
    ClientApi api;
    api.SetPort(address.c_str());
    api.SetUser("bench");
    api.SetClient(client.c_str());
    api.SetCharset("none");
    Error e;
    api.Init(&e);
    std::vector<const char *> argv{"-q"};
    for (const std::string &folder : folders)
        argv.push_back(folder.c_str());
    api.SetArgv(static_cast<int>(argv.size()), argv.data());
    api.Run("sync", &ui);
    api.Final(&e);
    const double seconds = Since(start);
    unsetenv("ZQDEVEDOZ");
    return e.Test() || ui.errors ? -1 : seconds;
}

// Prints, every 20 s until stopped, how far the sync is: the folders made.
class Progress {
public:
    Progress(std::string root, int folders) : root_(std::move(root)), folders_(folders)
    {
        thread_ = std::thread([this] { Watch(); });
    }
    ~Progress()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            over_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Watch()
    {
        const auto start = Clock::now();
        std::unique_lock<std::mutex> hold(mutex_);
        while (!wake_.wait_for(hold, std::chrono::seconds(20), [this] { return over_; })) {
            int made = 0;
            if (DIR *d = opendir(root_.c_str())) {
                while (dirent *e = readdir(d))
                    made += e->d_name[0] == 'd' ? 1 : 0;
                closedir(d);
            }
            std::printf("  sync: %.0f s, %d of %d folders begun\n", Since(start), made, folders_);
            std::fflush(stdout);
        }
    }

    std::string root_;
    int folders_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool over_ = false;
    std::thread thread_;
};

// --- First reads ------------------------------------------------------------

struct ReadFigures {
    int ok = 0;          // reads that gave the file's bytes
    int failed = 0;      // reads that failed or gave other bytes
    std::vector<double> seconds;  // each read's time
    std::string firstFailure;     // what the first failed read met
    int resident = 0;             // files read that gained no blocks: fetched before
};

// Reads each path once in a child process (a reader other than the
// provider), comparing what it reads with expected. The child only opens,
// reads and compares, into buffers made before the fork.
ReadFigures ReadSample(const std::vector<std::string> &paths, const std::vector<std::string> &expected)
{
    ReadFigures f;
    const size_t count = paths.size();
    // Each read's time, then whether its file gained no blocks by it.
    std::vector<double> times(count * 2, -1);
    double *resident = times.data() + count;
    std::fill(resident, resident + count, 0.0);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return f;
    const pid_t pid = fork();
    if (pid == 0) {
        char buf[kFileSize * 2];
        for (size_t i = 0; i < count; ++i) {
            // A read that fetches the file gives it blocks for its bytes (a
            // stat raises no event); one that finds them there does not.
            struct stat before{}, after{};
            stat(paths[i].c_str(), &before);
            timespec a{}, b{};
            clock_gettime(CLOCK_MONOTONIC, &a);
            const int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            int err = fd < 0 ? errno : 0;
            ssize_t got = 0;
            if (fd >= 0) {
                ssize_t n = 0;
                while (got < static_cast<ssize_t>(sizeof buf) &&
                       (n = read(fd, buf + got, sizeof buf - static_cast<size_t>(got))) > 0)
                    got += n;
                err = n < 0 ? errno : 0;
                close(fd);
            }
            clock_gettime(CLOCK_MONOTONIC, &b);
            if (stat(paths[i].c_str(), &after) == 0 && after.st_blocks <= before.st_blocks)
                resident[i] = 1;
            const bool same = err == 0 && got == static_cast<ssize_t>(expected[i].size()) &&
                              std::memcmp(buf, expected[i].data(), expected[i].size()) == 0;
            // A failure keeps its errno (or, for other bytes, 1000 + their
            // count) as a negative number.
            times[i] = same ? (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9
                            : -static_cast<double>(err ? err : 1000 + got);
        }
        const char *p = reinterpret_cast<const char *>(times.data());
        size_t left = times.size() * sizeof(double);
        while (left > 0) {
            const ssize_t n = write(out[1], p, left);
            if (n <= 0)
                _exit(1);
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return f;
    }
    char *p = reinterpret_cast<char *>(times.data());
    size_t got = 0;
    const size_t whole = times.size() * sizeof(double);
    for (ssize_t n; got < whole && (n = read(out[0], p + got, whole - got)) > 0;)
        got += static_cast<size_t>(n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    for (size_t i = 0; i < count; ++i) {
        if (got == whole && times[i] >= 0) {
            ++f.ok;
            f.seconds.push_back(times[i]);
            f.resident += resident[i] != 0 ? 1 : 0;
        } else {
            if (f.failed++ == 0)
                f.firstFailure = got < whole ? "the reader ended early"
                                 : times[i] <= -1000 ? paths[i] + " read " + std::to_string(-1000 - static_cast<int>(times[i])) + " bytes unlike its own"
                                                    : paths[i] + ": " + std::strerror(static_cast<int>(-times[i]));
        }
    }
    return f;
}

// --- The keeper's start walk ------------------------------------------------

struct WalkFigures {
    double seconds = -1;    // the keeper's start to the last batch of what its walk found
    long long found = 0;    // placeholders not fully resident it found
    long long marked = 0;   // of those, marked by it
    long long marks = -1;   // marks counted in its group afterwards
};

// Starts a keeper in folder with the record of roots in state and takes
// what its start walk found in root, as a program's connect does.
WalkFigures StartWalk(const std::string &folder, const std::string &state, const std::string &root, std::string &why)
{
    WalkFigures f;
    const auto start = Clock::now();
    if (!Run({VX_GUARD_PROGRAM, "--daemon", "--dir", folder.c_str(), "--state", state.c_str()})) {
        why = "the keeper did not start";
        return f;
    }
    plat::keeper::Link link;
    if (!plat::keeper::Acquire("", folder, link, why))
        return f;
    for (uint32_t cursor = 0;;) {
        const uint64_t id = plat::keeper::Send(link.requests, plat::keeper::kFound, root, cursor);
        std::string text;
        const int err = id ? plat::keeper::Await(link.requests, id, &text, [](uint64_t, int, std::string &&) {})
                           : ECONNRESET;
        plat::keeper::FoundHeader header;
        if (err != 0 || text.size() < sizeof header) {
            why = "the keeper gave no walk: " + (err ? std::string(std::strerror(err)) + " " : "") + text;
            break;
        }
        std::memcpy(&header, text.data(), sizeof header);
        for (size_t at = sizeof header; at + sizeof(plat::keeper::FoundEntry) <= text.size();) {
            plat::keeper::FoundEntry e;
            std::memcpy(&e, text.data() + at, sizeof e);
            f.found += (e.flags & plat::keeper::kFoundUnresident) ? 1 : 0;
            f.marked += (e.flags & plat::keeper::kFoundMarked) ? 1 : 0;
            at += sizeof e + e.length;
        }
        cursor += header.count;
        if (header.last) {
            f.seconds = Since(start);
            break;
        }
    }
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(link.events, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        f.marks = CountMarks(cred.pid);
    close(link.events);
    close(link.requests);
    return f;
}

// --- The benchmark ----------------------------------------------------------

void PrintSlab(const char *what, const SlabFigures &before, const SlabFigures &after, int count)
{
    std::printf("kernel memory %s (after drop_caches 2): Slab %+lld KiB = %+.0f bytes a placeholder;", what,
                after.slabKiB - before.slabKiB, (after.slabKiB - before.slabKiB) * 1024.0 / count);
    for (const char *cache : kCaches) {
        const long long d = after.objects.at(cache) - before.objects.at(cache);
        std::printf(" %s %+lld (%.2f a placeholder, %lld B each)", cache, d, static_cast<double>(d) / count,
                    after.size.at(cache));
    }
    std::printf("\n");
    std::fflush(stdout);
}

void BM_WatchedWorkspace(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    const int sampleSize = std::min(count, Setting("VX_BENCH_WATCH_SAMPLE", 1000));
    if (geteuid() != 0) {
        state.SkipWithError("needs root: the keeper, its marks' fdinfo and drop_caches");
        return;
    }
    provider_log::SetSink(Setting("VX_BENCH_WATCH_LOG", 0) ? &PrintingSink : &QuietSink);
    const std::string base = vxtemp::MakeTempFolder("vx-watchscale");
    if (base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    struct RemoveAfter {
        std::string base;
        ~RemoveAfter()
        {
            const auto start = Clock::now();
            vxtemp::RemoveTree(base);
            std::printf("workspace removed in %.1f s\n", Since(start));
        }
    } removeAfter{base};
    setenv("VESSIX_DRIVE_X", base.c_str(), 1);
    setenv("VESSIX_PIPE_DIR", (base + "/pipes").c_str(), 1);
    setenv("VESSIX_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    setenv("VESSIX_SYNCROOT_DIR", (base + "/store").c_str(), 1);
    setenv("ZQTICKETS", (base + "/tickets").c_str(), 1);
    setenv("ZQTRUST", (base + "/trust").c_str(), 1);
    setenv("ZQENVIRO", (base + "/enviro").c_str(), 1);
    setenv("ZQCONFIG", "noconfig", 1);
    const std::string root = base + "/w";
    mkdir(root.c_str(), 0755);

    std::printf("%d placeholders of %d bytes in %d folders, in %s\n", count, kFileSize,
                (count + kPerFolder - 1) / kPerFolder, root.c_str());
    std::fflush(stdout);
    vxtest::TestFixture fixture;
    vxtest::FixtureClient client;
    client.name = "w";
    client.root = "X:\\w";
    client.devEdoz = true;
    fixture.clients[client.name] = client;
    for (int i = 0; i < count; ++i) {
        vxtest::DepotFile f;
        f.path = DepotPath(i);
        f.type = "binary";
        f.content = Content(i);
        fixture.AddFile(std::move(f));
    }
    vxtest::TestServer server(fixture);
    if (!benchfigures::StartBenchServer(server, state))
        return;

    const std::string keeperFolder = base + "/guard";
    mkdir(keeperFolder.c_str(), 0700);
    plat::CfShutdownEngine();
    plat::SetCfGroupKeeper(VX_GUARD_PROGRAM, keeperFolder);
    std::string why;
    plat::WinPath rootPath(plat::Utf8ToUtf16Lenient(root));
    if (!plat::CfReadsIntercepted(&why, &rootPath) || !plat::CfGroupKept()) {
        plat::CfShutdownEngine();
        vxtest::EndKeeperCountingWalks(keeperFolder);
        server.Stop();
        state.SkipWithError(("real reads are not intercepted through a keeper: " + why).c_str());
        return;
    }

    VessixProvider::InstallHydration();
    VessixProvider::InstallDirectoryWatcher();
    // The instance the providers fetch through.
    ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    auto pipeServer = std::make_unique<NamedPipeServer>(collection, kPipe);
    std::thread serving([&pipeServer] { pipeServer->WatchAndWait(); });
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        if (plat::NamedPipe *probe = plat::OpenNamedPipe(kPipe)) {
            plat::CloseNamedPipe(probe);
            ready = true;
        } else {
            usleep(10000);
        }
    }
    auto stopServing = [&] {
        pipeServer->Stop();
        serving.join();
        pipeServer.reset();
        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        server.Stop();
        plat::CfShutdownEngine();
    };

    const SlabFigures slabBefore = ReadSlab();
    double syncSeconds = -1, firstSync = 0, lastSync = 0;  // in all; per file of the first and last sync
    long long marks = -1;
    SlabFigures slabMarked;
    ReadFigures reads;
    for (auto _ : state) {
        if (!ready || !collection->GetOrCreateProvider(u"X:\\w", u"w", fixture.serverLevel)) {
            why = ready ? "the workspace did not start" : "the pipe server does not answer";
            break;
        }
        {
            Progress progress(root, (count + kPerFolder - 1) / kPerFolder);
            // The test server sends a sync's files without reading the
            // client's confirmations meanwhile; past some 300,000 files in
            // one sync both sides wait on full sockets. So the workspace is
            // synced kFoldersASync folders at a time, one sync after another.
            syncSeconds = 0;
            const int folders = (count + kPerFolder - 1) / kPerFolder;
            for (int first = 0; first < folders && syncSeconds >= 0; first += kFoldersASync) {
                std::vector<std::string> specs;
                for (int d = first; d < std::min(folders, first + kFoldersASync); ++d) {
                    char spec[64];
                    std::snprintf(spec, sizeof spec, "//depot/d%04d/...", d);
                    specs.push_back(spec);
                }
                const double seconds = SyncRun(server.Address(), "w", std::string("pipe:") + kPipe, specs);
                syncSeconds = seconds < 0 ? -1 : syncSeconds + seconds;
                const int files = std::min(count, (first + kFoldersASync) * kPerFolder) - first * kPerFolder;
                (first == 0 ? firstSync : lastSync) = seconds / files;
            }
        }
        if (syncSeconds < 0) {
            why = "the sync through the pipe failed";
            break;
        }
        std::printf("creation: %d placeholders in %.1f s, %.1f us each (%.0f/s)", count, syncSeconds,
                    syncSeconds / count * 1e6, count / syncSeconds);
        // Whether a sync into a workspace that holds many already costs more.
        if (lastSync > 0)
            std::printf("; the first sync %.1f us each, the last %.1f us", firstSync * 1e6, lastSync * 1e6);
        std::printf("\n");
        std::fflush(stdout);
        marks = CountMarks(KeeperPid(keeperFolder));
        std::printf("marks in the keeper's group: %lld of %d placeholders\n", marks, count);
        slabMarked = ReadSlab();
        PrintSlab("held with every mark in place, beside before the sync", slabBefore, slabMarked, count);
        std::fflush(stdout);

        // The sample: distinct placeholders none has read.
        std::mt19937 random(12345);
        std::vector<int> order(static_cast<size_t>(count));
        std::iota(order.begin(), order.end(), 0);
        std::vector<std::string> paths, expected;
        for (int k = 0; k < sampleSize; ++k) {
            std::uniform_int_distribution<int> pick(k, count - 1);
            std::swap(order[static_cast<size_t>(k)], order[static_cast<size_t>(pick(random))]);
            const int i = order[static_cast<size_t>(k)];
            paths.push_back(root + LocalPath(i));
            expected.push_back(Content(i));
        }
        // A read of one placeholder and nothing else: read-ahead, which
        // hydrates a folder's next files once a process read two of them
        // in a row, is switched off (it would fetch files of the sample
        // before their read, and others the walk below would then skip).
        ReadAhead::Shared().SetEnabled(false);
        reads = ReadSample(paths, expected);
        ReadAhead::Shared().SetEnabled(true);
        std::sort(reads.seconds.begin(), reads.seconds.end());
        const double mean = reads.seconds.empty() ? 0
                                                  : std::accumulate(reads.seconds.begin(), reads.seconds.end(), 0.0) /
                                                        static_cast<double>(reads.seconds.size());
        std::printf("first reads: %d of %d sampled placeholders read their bytes (%d failed); per read median %.2f "
                    "ms, 90%% %.2f ms, mean %.2f ms\n",
                    reads.ok, sampleSize, reads.failed, benchfigures::Median(reads.seconds) * 1e3,
                    reads.seconds.empty() ? 0 : reads.seconds[reads.seconds.size() * 9 / 10] * 1e3, mean * 1e3);
        if (reads.failed)
            std::printf("  the first failed read: %s\n", reads.firstFailure.c_str());
        if (reads.resident)
            std::printf("  %d of the files read gained no blocks by the read (fetched before)\n", reads.resident);
        std::fflush(stdout);
        state.counters["create us/file"] = syncSeconds / count * 1e6;
        state.counters["marks/files"] = static_cast<double>(marks) / count;
        state.counters["slab B/file"] = (slabMarked.slabKiB - slabBefore.slabKiB) * 1024.0 / count;
        state.counters["first read ms"] = benchfigures::Median(reads.seconds) * 1e3;
        state.counters["sample read ok"] = reads.ok;
    }
    stopServing();
    if (!why.empty() || reads.ok + reads.failed == 0) {
        vxtest::EndKeeperCountingWalks(keeperFolder);
        state.SkipWithError(why.empty() ? "nothing measured" : why.c_str());
        return;
    }

    // The keeper's start walk: its record of roots kept, the keeper ended
    // (its marks go with its group), a fresh one started on that record.
    const std::string savedState = base + "/guard-state";
    mkdir(savedState.c_str(), 0700);
    const bool saved = WriteFile(savedState + "/roots", ReadFile(keeperFolder + "/state/roots"));
    vxtest::EndKeeperCountingWalks(keeperFolder);
    // The kernel frees the marks of a closed group, and lets their inodes
    // go, in work of its own a little later.
    sleep(3);
    const SlabFigures slabEnded = ReadSlab();
    PrintSlab("left once the keeper ended, beside before the sync", slabBefore, slabEnded, count);
    PrintSlab("given back when the keeper ended", slabMarked, slabEnded, count);
    state.counters["slab B/file freed"] = (slabMarked.slabKiB - slabEnded.slabKiB) * 1024.0 / count;
    WalkFigures walk;
    // The placeholders read by the sample are resident now: the walk marks
    // the rest.
    const int unread = count - reads.ok;
    if (saved) {
        const std::string walkFolder = base + "/guard-walk";
        walk = StartWalk(walkFolder, savedState, root, why);
        vxtest::EndKeeperCountingWalks(walkFolder);
    } else {
        why = "the keeper's record of roots could not be kept";
    }
    if (walk.seconds < 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::printf("keeper's start walk: %.2f s to the last of what it found, %.2f us a placeholder; found %lld not "
                "resident, %lld marked by it, %lld marks in its group (%d unread placeholders)\n",
                walk.seconds, walk.seconds / count * 1e6, walk.found, walk.marked, walk.marks, unread);
    std::fflush(stdout);
    state.counters["walk us/file"] = walk.seconds / count * 1e6;
    state.counters["walk marks/unread"] = static_cast<double>(walk.marks) / unread;
    provider_log::SetSink(nullptr);
}

const bool registered = [] {
    for (int count : Counts())
        benchmark::RegisterBenchmark("BM_WatchedWorkspace", BM_WatchedWorkspace)
            ->Arg(count)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    return true;
}();

}  // namespace watchscale
