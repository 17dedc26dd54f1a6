// A sync of many small files handed through the devEdoz pipe, where the pipe
// server makes each file a placeholder, beside a plain sync of the same files
// into an ordinary folder. Both run in turns against the test server over
// loopback; each round syncs into a fresh workspace. The figures are the
// medians of each side: placeholders per second, files per second and the
// ratio of the two times, and whether the goal is met (at least 10,000
// placeholders a second). The workspaces run as in the program: each with its
// directory watcher, and reads of placeholders answered by hydration.
//
// 10,000 files of 2 KiB in 100 folders by default; VX_BENCH_PIPE_FILES sets
// the count, VX_BENCH_PIPE_ROUNDS the number of rounds (5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/quietclientuser.h"
#include "app/provider/namedpipeserver.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/vessixprovider.h"
#include "bench/benchfigures.h"
#include "bench/benchserver.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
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

    std::vector<double> pipeTimes, plainTimes;
    for (auto _ : state) {
        if (!ready) {
            state.SkipWithError("the pipe server does not answer");
            break;
        }
        for (int r = 0; r < rounds; ++r) {
            const double plain = PipeSyncRun(server.Address(), "s" + std::to_string(r), nullptr);
            const double pipe = PipeSyncRun(server.Address(), "p" + std::to_string(r), devEdoz.c_str());
            if (plain < 0 || pipe < 0) {
                state.SkipWithError(plain < 0 ? "the plain sync failed" : "the sync through the pipe failed");
                break;
            }
            plainTimes.push_back(plain);
            pipeTimes.push_back(pipe);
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
    vxtemp::RemoveTree(base);
    provider_log::SetSink(nullptr);

    const double pipeMedian = benchfigures::Median(pipeTimes);
    const double plainMedian = benchfigures::Median(plainTimes);
    if (pipeMedian > 0 && plainMedian > 0) {
        state.counters["placeholders/s"] = count / pipeMedian;
        state.counters["plain files/s"] = count / plainMedian;
        state.counters["pipe/plain"] = pipeMedian / plainMedian;
        state.counters["goal_met"] = count / pipeMedian >= 10000 ? 1 : 0;
        std::printf("placeholders through the pipe: %.0f/s median (pipe %.3f s, plain %.3f s, %.2fx), %d rounds\n",
                    count / pipeMedian, pipeMedian, plainMedian, pipeMedian / plainMedian, rounds);
    }
}
BENCHMARK(BM_PlaceholdersThroughThePipe)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
