// A sync of many small files handed through the devEdoz pipe, where the pipe
// server makes each file a placeholder, beside a plain sync of the same files
// into an ordinary folder. Both run in turns against the test server over
// loopback; each round syncs into a fresh workspace. The figures are the
// medians of each side: placeholders per second, files per second and the
// ratio of the two times, and whether the goal is met (at least 10,000
// placeholders a second). The workspaces run as in the program: each with its
// directory watcher, and reads of placeholders answered by hydration.
//
// The pipe side's workspace is one Vessix already serves when the sync
// starts, as every sync but the first into a workspace finds it. Starting a
// new workspace registers it and then waits a second for the registration
// to settle, once; that start is timed apart and printed beside the rate of
// a first sync that includes it.
//
// A third side, the file-system floor, makes the same tree of files with only
// the calls a placeholder needs of the file system, in one loop with nothing
// else: create, size, modification time, the two attributes with the bytes
// the pipe side stored, the watch mark, close. It tells what the file system
// alone allows on this machine.
//
// A fourth side, the hand-off floor, passes as many request and reply lines
// of the sizes the sync sends (281 and 21 bytes) between two threads over a
// Unix socket pair, one at a time as the hand-off does. The file-system floor
// and this one together bound what a sync handing its files over one at a time
// can reach here, whatever the program does besides.
//
// A fifth side syncs the same files through the pipe with reads held by the
// group keeper (vessix-guard, a keeper of the bench's own) rather than by a
// group of the program's own, in the same rounds as the rest: the keeper's
// hop is the ratio of the two rates (the goal: the keeper's side at least 0.9
// of the own group's, and its sync at most 3 times the plain one).
//
// 10,000 files of 2 KiB in 100 folders by default; VX_BENCH_PIPE_FILES sets
// the count, VX_BENCH_PIPE_ROUNDS the number of rounds (5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/quietclientuser.h"
#include "app/provider/namedpipeserver.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/vessixprovider.h"
#include "bench/benchfigures.h"
#include "bench/benchserver.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "platform/cloudfiles.h"
#include "platform/pipe.h"
#include "server/testserver.h"
#include "tempfolder.h"

namespace {

constexpr char kPipeSyncPipe[] = "\\\\.\\pipe\\local\\VessixPipeSyncBench";
constexpr int kPipeSyncFileSize = 2048;

int PipeSyncSetting(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    const int value = text ? std::atoi(text) : fallback;
    return value > 0 ? value : fallback;
}

void PipeSyncQuietSink(int, const std::string &, const std::string &) {}

// One sync of the client; its time in seconds, or -1 when it failed.
double PipeSyncRun(const std::string &address, const std::string &client, const char *devEdoz)
{
    if (devEdoz)
        setenv("ZQDEVEDOZ", devEdoz, 1);
    else
        unsetenv("ZQDEVEDOZ");
    const auto start = std::chrono::steady_clock::now();
    benchfigures::QuietClientUser ui;
    ClientApi api;
    api.SetPort(address.c_str());
    api.SetUser("bench");
    api.SetClient(client.c_str());
    api.SetCharset("none");
    Error e;
    api.Init(&e);
    const char *argv[] = {"-q"};
    api.SetArgv(1, argv);
    api.Run("sync", &ui);
    api.Final(&e);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsetenv("ZQDEVEDOZ");
    return e.Test() || ui.errors ? -1 : seconds;
}

// The attribute of a file, or empty.
std::string PipeSyncAttribute(const std::string &path, const char *name)
{
    std::string value(65536, '\0');
    const ssize_t n = getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return value;
}

// Where a sample attribute value names its file ("d000" and "f00000", in
// narrow or UTF-16 form): offsets and character widths.
struct PipeSyncNamePlace {
    size_t offset;
    size_t width;
};

std::vector<PipeSyncNamePlace> PipeSyncNamePlaces(const std::string &value)
{
    std::vector<PipeSyncNamePlace> places;
    for (const char *part : {"d000", "f00000"}) {
        for (size_t width : {size_t(1), size_t(2)}) {
            std::string shape;
            for (const char *c = part; *c; ++c) {
                shape += *c;
                if (width == 2)
                    shape += '\0';
            }
            for (size_t at = value.find(shape); at != std::string::npos; at = value.find(shape, at + 1))
                places.push_back({at, width});
        }
    }
    return places;
}

// Writes file i's name parts over the sample's in a value.
void PipeSyncRename(std::string &value, const std::vector<PipeSyncNamePlace> &places, int i)
{
    char folder[8], file[8];
    std::snprintf(folder, sizeof folder, "%03d", i % 100);
    std::snprintf(file, sizeof file, "%05d", i % 100000);
    for (const PipeSyncNamePlace &place : places) {
        const bool isFolder = value[place.offset] == 'd';
        const char *digits = isFolder ? folder : file;
        for (size_t k = 0; digits[k]; ++k)
            value[place.offset + (k + 1) * place.width] = digits[k];
    }
}

// Starts the engine afresh: reading its own group, or the events of a keeper
// started in keeperFolder (when not empty). True when it runs as asked.
bool PipeSyncEngine(const std::string &keeperFolder)
{
    plat::CfShutdownEngine();
    if (!keeperFolder.empty())
        plat::SetCfGroupKeeper(VX_GUARD_PROGRAM, keeperFolder);
    return plat::CfReadsIntercepted(nullptr, nullptr) && plat::CfGroupKept() == !keeperFolder.empty();
}

// The file-system floor: `count` files in the layout of the sync, each made
// with the calls a placeholder needs and nothing else, the attributes being
// copies of the sample placeholder's. Its time in seconds, or -1.
double PipeSyncFloorRun(const std::string &root, int count, const std::string &sample)
{
    std::string cf = PipeSyncAttribute(sample, "user.vx.cf");
    std::string ea = PipeSyncAttribute(sample, "user.vx.ea");
    const std::vector<PipeSyncNamePlace> cfPlaces = PipeSyncNamePlaces(cf);
    const std::vector<PipeSyncNamePlace> eaPlaces = PipeSyncNamePlaces(ea);
    // The marks of the placeholders' watch; nothing reads the group, and
    // closing it at the end takes the marks away again.
    const int group = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC, O_RDONLY);
    constexpr uint64_t kPreAccess = 0x00100000;  // FAN_PRE_ACCESS
    const auto start = std::chrono::steady_clock::now();
    bool ok = !cf.empty() && !ea.empty() && group >= 0 && mkdir(root.c_str(), 0755) == 0;
    const std::string content(kPipeSyncFileSize, '\0');
    for (int i = 0; ok && i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/d%03d", i % 100);
        const std::string folder = root + name;
        if (i < 100)
            ok = mkdir(folder.c_str(), 0755) == 0;
        std::snprintf(name, sizeof name, "/f%05d.bin", i);
        const std::string path = folder + name;
        // Each file's attributes name that file, as the placeholders' do (the
        // file system shares a block of equal attributes between files, which
        // would make the floor unlike the real thing).
        PipeSyncRename(cf, cfPlaces, i);
        PipeSyncRename(ea, eaPlaces, i);
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
        ok = ok && fd >= 0 && ftruncate(fd, kPipeSyncFileSize) == 0 && futimens(fd, times) == 0 &&
             fsetxattr(fd, "user.vx.cf", cf.data(), cf.size(), 0) == 0 &&
             fsetxattr(fd, "user.vx.ea", ea.data(), ea.size(), 0) == 0 &&
             fanotify_mark(group, FAN_MARK_ADD, kPreAccess | FAN_OPEN_PERM, AT_FDCWD, path.c_str()) == 0;
        if (fd >= 0)
            close(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (group >= 0)
        close(group);
    return ok ? seconds : -1;
}

// The hand-off floor: `count` request and reply exchanges between two threads
// over a Unix socket pair, each side waiting for the other's line as the sync
// and the pipe server do. Its time in seconds, or -1.
double PipeSyncRoundTripRun(int count)
{
    constexpr size_t kRequest = 281, kReply = 21;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    // Reads exactly size bytes, waiting for them as a blocked reader does.
    auto receive = [](int fd, char *buffer, size_t size) {
        for (size_t got = 0; got < size;) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0)
                return false;
            const ssize_t n = recv(fd, buffer + got, size - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    std::thread agent([&] {
        char line[kRequest];
        const std::string reply(kReply, 'r');
        for (int i = 0; i < count; ++i)
            if (!receive(pair[1], line, kRequest) || send(pair[1], reply.data(), kReply, MSG_NOSIGNAL) != kReply)
                break;
        shutdown(pair[1], SHUT_RDWR);
    });
    const std::string request(kRequest, 'q');
    char line[kReply];
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < count; ++i)
        ok = send(pair[0], request.data(), kRequest, MSG_NOSIGNAL) == kRequest && receive(pair[0], line, kReply);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown(pair[0], SHUT_RDWR);
    agent.join();
    close(pair[0]);
    close(pair[1]);
    return ok ? seconds : -1;
}

void BM_PlaceholdersThroughThePipe(benchmark::State &state)
{
    const int count = PipeSyncSetting("VX_BENCH_PIPE_FILES", 10000);
    const int rounds = PipeSyncSetting("VX_BENCH_PIPE_ROUNDS", 5);
    provider_log::SetSink(&PipeSyncQuietSink);
    const std::string base = vxtemp::MakeTempFolder("vx-pipesyncbench");
    if (base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    setenv("VESSIX_DRIVE_X", base.c_str(), 1);
    setenv("VESSIX_PIPE_DIR", (base + "/pipes").c_str(), 1);
    setenv("VESSIX_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    setenv("VESSIX_SYNCROOT_DIR", (base + "/store").c_str(), 1);
    setenv("ZQTICKETS", (base + "/tickets").c_str(), 1);
    setenv("ZQTRUST", (base + "/trust").c_str(), 1);
    setenv("ZQENVIRO", (base + "/enviro").c_str(), 1);
    setenv("ZQCONFIG", "noconfig", 1);

    // Workspaces p<i> (handed to the pipe, on drive X:) and s<i> (plain), one
    // of each per round.
    vxtest::TestFixture fixture;
    for (int r = 0; r < rounds; ++r) {
        vxtest::FixtureClient pipe;
        pipe.name = "p" + std::to_string(r);
        pipe.root = "X:\\" + pipe.name;
        pipe.devEdoz = true;
        fixture.clients[pipe.name] = pipe;
        mkdir((base + "/" + pipe.name).c_str(), 0755);
        vxtest::FixtureClient kept = pipe;
        kept.name = "k" + std::to_string(r);
        kept.root = "X:\\" + kept.name;
        fixture.clients[kept.name] = kept;
        mkdir((base + "/" + kept.name).c_str(), 0755);
        vxtest::FixtureClient plain;
        plain.name = "s" + std::to_string(r);
        plain.root = base + "/" + plain.name;
        fixture.clients[plain.name] = plain;
    }
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "//depot/d%03d/f%05d.bin", i % 100, i);
        vxtest::DepotFile f;
        f.path = name;
        f.type = "binary";
        f.content.assign(kPipeSyncFileSize, static_cast<char>('a' + i % 26));
        fixture.AddFile(std::move(f));
    }
    vxtest::TestServer server(fixture);
    if (!benchfigures::StartBenchServer(server, state)) {
        vxtemp::RemoveTree(base);
        return;
    }

    VessixProvider::InstallHydration();
    VessixProvider::InstallDirectoryWatcher();
    auto collection = std::make_unique<ProviderCollection>();
    auto pipeServer = std::make_unique<NamedPipeServer>(collection.get(), kPipeSyncPipe);
    std::thread serving([&pipeServer] { pipeServer->WatchAndWait(); });
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        if (plat::NamedPipe *probe = plat::OpenNamedPipe(kPipeSyncPipe)) {
            plat::CloseNamedPipe(probe);
            ready = true;
        } else {
            usleep(10000);
        }
    }
    const std::string devEdoz = std::string("pipe:") + kPipeSyncPipe;

    const std::string keeperFolder = base + "/guard";
    mkdir(keeperFolder.c_str(), 0700);
    std::vector<double> pipeTimes, plainTimes, floorTimes, roundTripTimes, startTimes, keptTimes;
    for (auto _ : state) {
        if (!ready) {
            state.SkipWithError("the pipe server does not answer");
            break;
        }
        for (int r = 0; r < rounds; ++r) {
            const double plain = PipeSyncRun(server.Address(), "s" + std::to_string(r), nullptr);
            // The workspace is one Vessix already serves, as at every sync
            // but the first into it: starting a new one registers it and
            // then waits a second for the registration to settle, once.
            // The two kinds of engine take turns going first.
            double pipe = -1, kept = -1;
            for (int turn = 0; turn < 2; ++turn) {
                const bool throughKeeper = (turn + r) % 2 == 1;
                const std::string client = (throughKeeper ? "k" : "p") + std::to_string(r);
                if (!PipeSyncEngine(throughKeeper ? keeperFolder : std::string())) {
                    state.SkipWithError(throughKeeper ? "no keeper" : "no group of the program's own");
                    break;
                }
                const std::u16string name = Utf8ToWide(client);
                const auto startBegin = std::chrono::steady_clock::now();
                const bool started =
                    collection->GetOrCreateProvider(u"X:\\" + name, name, fixture.serverLevel) != nullptr;
                if (!throughKeeper)
                    startTimes.push_back(
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - startBegin).count());
                (throughKeeper ? kept : pipe) =
                    started ? PipeSyncRun(server.Address(), client, devEdoz.c_str()) : -1;
            }
            if (plain < 0 || pipe < 0 || kept < 0) {
                state.SkipWithError(plain < 0  ? "the plain sync failed"
                                    : pipe < 0 ? "the sync through the pipe failed"
                                               : "the sync through the pipe with the keeper failed");
                break;
            }
            keptTimes.push_back(kept);
            plainTimes.push_back(plain);
            pipeTimes.push_back(pipe);
            const double floor = PipeSyncFloorRun(base + "/floor" + std::to_string(r), count,
                                                  base + "/p" + std::to_string(r) + "/d000/f00000.bin");
            if (floor < 0) {
                state.SkipWithError("the file-system floor could not be measured");
                break;
            }
            floorTimes.push_back(floor);
            const double roundTrips = PipeSyncRoundTripRun(count);
            if (roundTrips < 0) {
                state.SkipWithError("the hand-off floor could not be measured");
                break;
            }
            roundTripTimes.push_back(roundTrips);
        }
    }
    pipeServer->Stop();
    serving.join();
    pipeServer.reset();
    collection.reset();
    server.Stop();

    struct stat st{};
    char last[64];
    std::snprintf(last, sizeof last, "/p0/d%03d/f%05d.bin", (count - 1) % 100, count - 1);
    if (!pipeTimes.empty() && (stat((base + last).c_str(), &st) != 0 || st.st_size != kPipeSyncFileSize))
        state.SkipWithError("the last placeholder is missing");
    std::snprintf(last, sizeof last, "/k0/d%03d/f%05d.bin", (count - 1) % 100, count - 1);
    if (!keptTimes.empty() && (stat((base + last).c_str(), &st) != 0 || st.st_size != kPipeSyncFileSize))
        state.SkipWithError("the last placeholder made with the keeper is missing");
    plat::CfShutdownEngine();
    vxtemp::RemoveTree(base);
    provider_log::SetSink(nullptr);

    const double pipeMedian = benchfigures::Median(pipeTimes);
    const double plainMedian = benchfigures::Median(plainTimes);
    const double floorMedian = benchfigures::Median(floorTimes);
    const double roundTripMedian = benchfigures::Median(roundTripTimes);
    if (floorMedian > 0) {
        state.counters["floor files/s"] = count / floorMedian;
        std::printf("file-system floor of a placeholder: %.0f files/s median (%.3f s)\n", count / floorMedian,
                    floorMedian);
    }
    if (floorMedian > 0 && roundTripMedian > 0) {
        // Nothing else done: the most a one-at-a-time hand-off can make here.
        const double bound = count / (floorMedian + roundTripMedian);
        state.counters["round trips/s"] = count / roundTripMedian;
        state.counters["bound/s"] = bound;
        std::printf("hand-off floor: %.0f round trips/s median (%.1f us each); with the file-system floor at most "
                    "%.0f placeholders/s (%.1f us each)\n",
                    count / roundTripMedian, roundTripMedian / count * 1e6, bound, 1e6 / bound);
    }
    if (pipeMedian > 0 && plainMedian > 0) {
        state.counters["placeholders/s"] = count / pipeMedian;
        state.counters["plain files/s"] = count / plainMedian;
        state.counters["pipe/plain"] = pipeMedian / plainMedian;
        state.counters["goal_met"] = count / pipeMedian >= 10000 ? 1 : 0;
        std::printf("placeholders through the pipe: %.0f/s median (pipe %.3f s, plain %.3f s, %.2fx), %d rounds\n",
                    count / pipeMedian, pipeMedian, plainMedian, pipeMedian / plainMedian, rounds);
        const double startMedian = benchfigures::Median(startTimes);
        state.counters["workspace start s"] = startMedian;
        const double keptMedian = benchfigures::Median(keptTimes);
        if (keptMedian > 0) {
            state.counters["kept placeholders/s"] = count / keptMedian;
            state.counters["kept/own group"] = pipeMedian / keptMedian;
            state.counters["kept/plain"] = keptMedian / plainMedian;
            state.counters["keeper_goal_met"] = pipeMedian / keptMedian >= 0.9 && keptMedian / plainMedian <= 3 ? 1 : 0;
            const auto [fastest, slowest] = std::minmax_element(keptTimes.begin(), keptTimes.end());
            std::printf("placeholders through the pipe with the keeper: %.0f/s median (%.0f-%.0f; %.3f s, %.2fx "
                        "plain); %.2f of the program's own group\n",
                        count / keptMedian, count / *slowest, count / *fastest, keptMedian, keptMedian / plainMedian,
                        pipeMedian / keptMedian);
        }
        std::printf("starting a new workspace, once before its first sync: %.3f s median; a first sync with it: "
                    "%.0f placeholders/s\n",
                    startMedian, count / (pipeMedian + startMedian));
    }
}
BENCHMARK(BM_PlaceholdersThroughThePipe)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
