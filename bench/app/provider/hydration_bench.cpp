// Hydration of a dehydrated placeholder by a real reader: `cat` of the whole
// file into /dev/null, the content printed from the test server over
// loopback with its digest. Compare with the client benchmarks' raw TCP
// transfer and md5sum of the same number of bytes (bench_client
// --benchmark_filter='Md5sum|RawTcp|PrintToFile', in the same session).
//
// The size defaults to 1 GiB; VX_BENCH_PRINT_MIB sets it in MiB. With
// VX_BENCH_KEEPER naming the keeper program, reads are intercepted through a
// keeper, as for a user who is not root.
//
// BM_ReadBesidePrint runs a program's read of a dehydrated placeholder and
// `vx-client print -o` of the same depot file in turns and reports the
// medians and their ratio: `cat` of the large file (goal: at most 1.1 times
// the print) and `head -c1` of a 4 KiB one (goal: at most twice).
// BM_PartialReadsFetched makes 100 partial reads of a 16 MiB placeholder one
// after another through the hydrate call, in three orders, and reports the
// bytes the server sent over the file's size (goal: at most 1.2).
// BM_ManySmallBesideSync reads many small placeholders with one reader
// beside a plain sync of the same files: 200 of 256 KiB by one `cat` (goal:
// at most twice the sync) and 2,000 of 4 KiB by `grep -r` (goal: at most
// three times), and how many files of each round the folder's read-ahead
// fetched before the reader asked for them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/readahead.h"
#include "app/provider/vessixprovider.h"
#include "lib/support/tunables.h"
#include "platform/cloudfiles.h"
#include "platform/cloudfilestesting.h"
#include "platform/path.h"
#include "bench/benchfigures.h"
#include "bench/benchprocess.h"
#include "bench/benchserver.h"
#include "server/testserver.h"
#include "tempfolder.h"

namespace {

using benchprocess::RunQuiet;

void QuietHydrationSink(int severity, const std::string &, const std::string &text)
{
    // VX_BENCH_TRACE=1 shows when each fetch starts and ends (in microseconds).
    static const bool trace = std::getenv("VX_BENCH_TRACE") != nullptr;
    if (trace && severity <= provider_log::kInfo)
        std::fprintf(stderr, "%lld %s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count()),
                     text.c_str());
}

int64_t HydrationBytes()
{
    const char *mib = std::getenv("VX_BENCH_PRINT_MIB");
    int64_t n = mib ? std::atoll(mib) : 1024;
    return (n > 0 ? n : 1024) << 20;
}

// The tunables the program sets for its connections when it starts the
// client library (VessixProvider::InitZQ), set again at each call: another
// benchmark of the run may have changed one (the small print's turns the
// quick acknowledgement off). The library is not started a second time here:
// a second start fails, and the small print's benchmark starts it.
void HydrationLibrary()
{
    Tunables::Set("filesys.windows.lfn=1");
    Tunables::Set("net.quickack=1");
}

// A temporary folder for the benchmark's drive X: with the workspace folder
// ws, and the client's and the layer's stores pointed into it; "" when none
// could be made.
std::string HydrationFolder(const char *prefix)
{
    const std::string base = vxtemp::MakeTempFolder(prefix);
    if (base.empty())
        return base;
    setenv("VESSIX_DRIVE_X", base.c_str(), 1);
    setenv("VESSIX_SYNCROOT_DIR", (base + "/store").c_str(), 1);
    setenv("VESSIX_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    setenv("ZQTICKETS", (base + "/tickets").c_str(), 1);
    setenv("ZQTRUST", (base + "/trust").c_str(), 1);
    setenv("ZQENVIRO", (base + "/enviro").c_str(), 1);
    mkdir((base + "/ws").c_str(), 0755);
    // VX_BENCH_KEEPER names the keeper program: the reads' group is then
    // taken from a keeper of the benchmark's own, as a user who is not root
    // has it, rather than made by this process.
    const char *keeper = std::getenv("VX_BENCH_KEEPER");
    if (keeper && *keeper) {
        plat::CfShutdownEngine();
        plat::SetCfGroupKeeper(keeper, base + "/keeper");
    }
    return base;
}

void BM_HydrateByCat(benchmark::State &state)
{
    provider_log::SetSink(&QuietHydrationSink);
    HydrationLibrary();
    const std::string base = HydrationFolder("vx-hydbench");
    if (base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    plat::WinPath root(u"X:\\ws");
    std::string reason;
    if (!plat::CfReadsIntercepted(&reason, &root)) {
        state.SkipWithError(("reads are not intercepted: " + reason).c_str());
        return;
    }
    const int64_t size = HydrationBytes();
    vxtest::TestFixture fixture;
    fixture.serverLevel = 56;
    {
        vxtest::DepotFile f;
        f.path = "//depot/big";
        f.type = "binary";
        f.content.resize(static_cast<size_t>(size));
        std::mt19937_64 gen(7);
        for (size_t i = 0; i + 8 <= f.content.size(); i += 8) {
            uint64_t v = gen();
            std::memcpy(&f.content[i], &v, 8);
        }
        fixture.AddFile(std::move(f));
    }
    const std::string digest = fixture.FindFile("//depot/big", 1)->digest;
    vxtest::TestServer server(std::move(fixture));
    vxtest::FaultKnobs knobs;
    knobs.writePieces = {65536};
    server.SetKnobs(knobs);
    if (!server.Start()) {
        state.SkipWithError("no server");
        return;
    }
    VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
    VessixProvider::InstallHydration();
    ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    std::shared_ptr<VessixProvider> provider = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", 56);
    if (!provider) {
        state.SkipWithError("no provider");
        return;
    }
    VessixProvider::RequestFields fields = {
        {"client", "ws1"}, {"depotFile", "//depot/big"}, {"devEdoz", "add"}, {"digest", digest},
        {"fileSize", std::to_string(size)}, {"port", server.Address()}, {"rev", "1"}, {"type", "binary"},
        {"user", "ann"}};
    int round = 0;
    if (state.range(0) == 1) {
        // A server that keeps its digests: every window the timed read asks
        // for was printed once before, so its digest is at hand.
        const std::u16string name = u"X:\\ws\\warm.bin";
        std::string error;
        if (!provider->CreatePlaceholder(error, name, size, fields, false, false) ||
            RunQuiet({"cat", (base + "/ws/warm.bin").c_str(), nullptr}) != 0) {
            state.SkipWithError("the warming read failed");  // the loop below then runs no round
        }
        // Its gigabyte of unwritten pages would otherwise go to the disk
        // while the timed read runs (emptied first: the file stays open in
        // the hydration engine, which keeps a removed file's pages).
        if (truncate((base + "/ws/warm.bin").c_str(), 0) != 0 || std::remove((base + "/ws/warm.bin").c_str()) != 0)
            state.SkipWithError("the warmed file stays");
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::u16string name = u"X:\\ws\\big" + std::u16string(1, static_cast<char16_t>(u'0' + round % 10)) + u".bin";
        const std::string posix = base + "/ws/big" + std::to_string(round++ % 10) + ".bin";
        std::string error;
        if (!provider->CreatePlaceholder(error, name, size, fields, false, false)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.ResumeTiming();
        if (RunQuiet({"cat", posix.c_str(), nullptr}) != 0) {
            state.SkipWithError("cat failed");
            break;
        }
    }
    provider.reset();
    ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    server.Stop();
    RunQuiet({"rm", "-rf", base.c_str(), nullptr});
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

// A workspace served by the test server, with the depot files the timed
// benchmarks read: //depot/big (VX_BENCH_PRINT_MIB), //depot/small (4 KiB)
// and //depot/mid (16 MiB).
struct HydrationWorld {
    HydrationWorld()
    {
        provider_log::SetSink(&QuietHydrationSink);
        base = HydrationFolder("vx-hydratio");
        if (base.empty()) {
            why = "no temporary folder";
            return;
        }
        HydrationLibrary();
        plat::WinPath root(u"X:\\ws");
        if (!plat::CfReadsIntercepted(&why, &root)) {
            why = "reads are not intercepted: " + why;
            return;
        }
        vxtest::TestFixture fixture;
        fixture.serverLevel = 56;
        const std::pair<const char *, int64_t> files[] = {
            {"//depot/big", HydrationBytes()}, {"//depot/small", 4096}, {"//depot/mid", 16 << 20}};
        for (auto [name, size] : files) {
            vxtest::DepotFile f;
            f.path = name;
            f.type = "binary";
            f.content.resize(static_cast<size_t>(size));
            std::mt19937_64 gen(static_cast<uint64_t>(size));
            for (size_t i = 0; i + 8 <= f.content.size(); i += 8) {
                uint64_t v = gen();
                std::memcpy(&f.content[i], &v, 8);
            }
            fixture.AddFile(std::move(f));
            sizes[name] = size;
        }
        for (auto [name, size] : files)
            digests[name] = fixture.FindFile(name, 1)->digest;
        server = std::make_unique<vxtest::TestServer>(std::move(fixture));
        vxtest::FaultKnobs knobs;
        knobs.writePieces = {65536};
        server->SetKnobs(knobs);
        if (!server->Start()) {
            why = "no server";
            return;
        }
        VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
        VessixProvider::InstallHydration();
        ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        provider = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", 56);
        if (!provider)
            why = "no provider";
    }
    ~HydrationWorld()
    {
        provider.reset();
        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        if (server)
            server->Stop();
        if (!base.empty())
            vxtemp::RemoveTree(base);
    }
    bool Ready() const { return why.empty() && provider; }

    // A new placeholder of the depot file; its POSIX path, or "" on failure.
    std::string Placeholder(const std::string &depotFile)
    {
        const std::string name = "p" + std::to_string(next++) + ".bin";
        VessixProvider::RequestFields fields = {
            {"client", "ws1"}, {"depotFile", depotFile}, {"devEdoz", "add"}, {"digest", digests[depotFile]},
            {"fileSize", std::to_string(sizes[depotFile])}, {"port", server->Address()}, {"rev", "1"},
            {"type", "binary"}, {"user", "ann"}};
        std::string error;
        std::u16string wide = u"X:\\ws\\";
        for (char c : name)
            wide += static_cast<char16_t>(c);
        if (!provider->CreatePlaceholder(error, wide, sizes[depotFile], fields, false, false))
            return {};
        return base + "/ws/" + name;
    }

    // Gives a file's pages back before it is removed (the hydration engine
    // may still hold it open for a moment, keeping a removed file's pages).
    static void Drop(const std::string &path)
    {
        if (truncate(path.c_str(), 0) == 0)
            std::remove(path.c_str());
    }

    std::string base, why;
    std::map<std::string, int64_t> sizes;
    std::map<std::string, std::string> digests;
    std::unique_ptr<vxtest::TestServer> server;
    std::shared_ptr<VessixProvider> provider;
    int next = 0;
};

double HydrationMsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Argument 0: `cat` of the large file beside its print; 1: `head -c1` of the
// 4 KiB file beside its print.
void BM_ReadBesidePrint(benchmark::State &state)
{
    HydrationWorld world;
    if (!world.Ready()) {
        state.SkipWithError(world.why.c_str());
        return;
    }
    const bool small = state.range(0) == 1;
    const std::string depotFile = small ? "//depot/small" : "//depot/big";
    const std::string spec = depotFile + "#1";
    const std::string printed = world.base + "/printed.bin";
    const int rounds = small ? 40 : 5;
    const double goal = small ? 2.0 : 1.1;
    std::vector<double> reads, prints;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            const std::string posix = world.Placeholder(depotFile);
            if (posix.empty()) {
                state.SkipWithError("no placeholder");
                return;
            }
            auto start = std::chrono::steady_clock::now();
            const int rc = small ? RunQuiet({"head", "-c1", posix.c_str(), nullptr})
                                 : RunQuiet({"cat", posix.c_str(), nullptr});
            reads.push_back(HydrationMsSince(start));
            if (rc != 0) {
                state.SkipWithError("the read failed");
                return;
            }
            const std::string address = world.server->Address();
            start = std::chrono::steady_clock::now();
            const int printRc = RunQuiet({VX_CLIENT_PROGRAM, "-p", address.c_str(), "-u", "ann", "print", "-o",
                                          printed.c_str(), spec.c_str(), nullptr});
            prints.push_back(HydrationMsSince(start));
            if (printRc != 0) {
                state.SkipWithError("vx-client print failed");
                return;
            }
            HydrationWorld::Drop(printed);
            HydrationWorld::Drop(posix);
        }
    }
    const double readMs = benchfigures::Median(reads), printMs = benchfigures::Median(prints);
    const bool kept = plat::CfGroupKept();
    state.counters["read_ms"] = readMs;
    state.counters["print_ms"] = printMs;
    state.counters["read/print"] = printMs > 0 ? readMs / printMs : 0;
    state.counters["goal_met"] = printMs > 0 && readMs <= goal * printMs ? 1 : 0;
    if (printMs > 0)
        std::printf("%s of a placeholder of %lld KiB: %.1f ms median (%.1f-%.1f), print -o %.1f ms (%.1f-%.1f): "
                    "%.2fx, goal %.1fx %s, %d rounds, reads held %s\n",
                    small ? "head -c1" : "cat", static_cast<long long>(world.sizes[depotFile] >> 10), readMs,
                    *std::min_element(reads.begin(), reads.end()), *std::max_element(reads.begin(), reads.end()),
                    printMs, *std::min_element(prints.begin(), prints.end()),
                    *std::max_element(prints.begin(), prints.end()), readMs / printMs, goal,
                    readMs <= goal * printMs ? "met" : "not met", rounds,
                    kept ? "through the keeper" : "by this process's own group");
}

// Argument: the order of the reads. 0: from the start on; 1: from the end
// back; 2: the second half first, then the first.
void BM_PartialReadsFetched(benchmark::State &state)
{
    HydrationWorld world;
    if (!world.Ready()) {
        state.SkipWithError(world.why.c_str());
        return;
    }
    const int64_t size = 16 << 20, step = size / 100;
    std::vector<int64_t> offsets;
    for (int i = 0; i < 100; ++i) {
        const int64_t forward = step * i;
        switch (state.range(0)) {
        case 0: offsets.push_back(forward); break;
        case 1: offsets.push_back(size - step - forward); break;
        default: offsets.push_back((forward + size / 2) % (step * 100)); break;
        }
    }
    double ratio = 0;
    for (auto _ : state) {
        const std::string posix = world.Placeholder("//depot/mid");
        if (posix.empty()) {
            state.SkipWithError("no placeholder");
            return;
        }
        world.server->ClearRecords();
        std::u16string wide;
        for (char c : "X:\\ws\\" + posix.substr(posix.rfind('/') + 1))
            wide += static_cast<char16_t>(c);
        for (int64_t offset : offsets) {
            if (plat::CfTestRead(plat::WinPath(wide), offset, step, 0, 0, u"pread") != plat::S_OK) {
                state.SkipWithError("a read failed");
                return;
            }
        }
        // The last print may still be ending after its range became resident.
        for (int waited = 0; waited < 5000 && world.provider->CallbacksInFlight() > 0; waited += 5)
            usleep(5000);
        long long fetched = 0;
        for (const auto &p : world.server->Prints())
            fetched += p.size;
        ratio = static_cast<double>(fetched) / static_cast<double>(size);
        HydrationWorld::Drop(posix);
    }
    state.counters["fetched/size"] = ratio;
    state.counters["goal_met"] = ratio <= 1.2 ? 1 : 0;
}

// Many small placeholders hydrated by one reader beside a plain sync of the
// same files into an ordinary folder, in turns, each round in fresh folders:
// the placeholders are made (untimed) in a folder of their own, then read
// whole by one `cat` of them all (argument reader 0) or by `grep -r` over
// their folder for a string none holds (reader 1); the plain sync is
// `vx-client sync` of the same depot folder into a workspace of its own.
// Prints the medians, their ratio and whether the goal is met (at most 2
// times the sync for cat, 3 times for grep). VX_BENCH_MANY_ROUNDS sets the
// number of rounds (5).
void BM_ManySmallBesideSync(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    const int64_t size = state.range(1) << 10;
    const bool grep = state.range(2) == 1;
    const double goal = grep ? 3.0 : 2.0;
    const char *roundsText = std::getenv("VX_BENCH_MANY_ROUNDS");
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
    provider_log::SetSink(&QuietHydrationSink);
    const std::string base = HydrationFolder("vx-hydmany");
    if (base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string why;
    plat::WinPath root(u"X:\\ws");
    if (!plat::CfReadsIntercepted(&why, &root)) {
        vxtemp::RemoveTree(base);
        state.SkipWithError(("reads are not intercepted: " + why).c_str());
        return;
    }
    HydrationLibrary();
    vxtest::TestFixture fixture;
    fixture.serverLevel = 56;
    for (int r = 0; r < rounds; ++r) {
        vxtest::FixtureClient plain;
        plain.name = "s" + std::to_string(r);
        plain.root = base + "/" + plain.name;
        fixture.clients[plain.name] = plain;
    }
    std::vector<std::string> digests;
    std::mt19937_64 gen(static_cast<uint64_t>(count));
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "//depot/many/f%05d.bin", i);
        vxtest::DepotFile f;
        f.path = name;
        f.type = "binary";
        f.content.resize(static_cast<size_t>(size));
        // Lower-case letters only: the string grep looks for holds a digit.
        for (char &c : f.content)
            c = static_cast<char>('a' + gen() % 26);
        fixture.AddFile(std::move(f));
        digests.push_back(fixture.FindFile(name, 1)->digest);
    }
    vxtest::TestServer server(std::move(fixture));
    if (!benchfigures::StartBenchServer(server, state)) {
        vxtemp::RemoveTree(base);
        return;
    }
    VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
    VessixProvider::InstallHydration();
    ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    std::shared_ptr<VessixProvider> provider = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", 56);
    const std::string address = server.Address();
    std::vector<double> reads, syncs;
    const uint64_t aheadBefore = ReadAhead::Shared().Hydrated();
    for (auto _ : state) {
        for (int r = 0; r < rounds && provider; ++r) {
            const std::string folder = "m" + std::to_string(r);
            mkdir((base + "/ws/" + folder).c_str(), 0755);
            std::vector<std::string> paths;
            for (int i = 0; i < count; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "f%05d.bin", i);
                VessixProvider::RequestFields fields = {
                    {"client", "ws1"}, {"depotFile", std::string("//depot/many/") + name}, {"devEdoz", "add"},
                    {"digest", digests[static_cast<size_t>(i)]}, {"fileSize", std::to_string(size)},
                    {"port", address}, {"rev", "1"}, {"type", "binary"}, {"user", "ann"}};
                std::u16string wide;
                for (char c : "X:\\ws\\" + folder + "\\" + name)
                    wide += static_cast<char16_t>(c);
                std::string error;
                if (!provider->CreatePlaceholder(error, wide, size, fields, false, false)) {
                    state.SkipWithError(("no placeholder: " + error).c_str());
                    provider.reset();
                    break;
                }
                paths.push_back(base + "/ws/" + folder + "/" + name);
            }
            if (!provider)
                break;
            std::vector<const char *> argv;
            const std::string where = base + "/ws/" + folder;
            if (grep) {
                argv = {"grep", "-r", "-F", "-q", "vessix0", where.c_str()};
            } else {
                argv = {"cat"};
                for (const std::string &p : paths)
                    argv.push_back(p.c_str());
            }
            argv.push_back(nullptr);
            auto start = std::chrono::steady_clock::now();
            const int rc = RunQuiet(argv);
            reads.push_back(HydrationMsSince(start));
            // grep finds nothing (1) after reading every file.
            if (rc != (grep ? 1 : 0)) {
                state.SkipWithError("the read failed");
                break;
            }
            const std::string client = "s" + std::to_string(r);
            start = std::chrono::steady_clock::now();
            const int syncRc = RunQuiet({VX_CLIENT_PROGRAM, "-p", address.c_str(), "-u", "ann", "-c",
                                         client.c_str(), "sync", "-q", "//depot/many/...", nullptr});
            syncs.push_back(HydrationMsSince(start));
            if (syncRc != 0) {
                state.SkipWithError("vx-client sync failed");
                break;
            }
            for (const std::string &p : paths)
                HydrationWorld::Drop(p);
            vxtemp::RemoveTree(base + "/" + client);
        }
    }
    const bool kept = plat::CfGroupKept();
    const double ahead = reads.empty() ? 0.0
                                       : static_cast<double>(ReadAhead::Shared().Hydrated() - aheadBefore) /
                                             static_cast<double>(reads.size());
    provider.reset();
    ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    server.Stop();
    vxtemp::RemoveTree(base);
    const double readMs = benchfigures::Median(reads), syncMs = benchfigures::Median(syncs);
    state.counters["read ahead"] = ahead;
    if (readMs <= 0 || syncMs <= 0)
        return;
    state.counters["read_ms"] = readMs;
    state.counters["sync_ms"] = syncMs;
    state.counters["read/sync"] = readMs / syncMs;
    state.counters["goal_met"] = readMs <= goal * syncMs ? 1 : 0;
    std::printf("%d x %lld KiB placeholders read by %s: %.1f ms median (%.1f-%.1f), plain sync %.1f ms (%.1f-%.1f): "
                "%.2fx, goal %.0fx %s, %d rounds, %.0f files a round read ahead, reads held %s\n",
                count, static_cast<long long>(size >> 10), grep ? "grep -r" : "one cat", readMs,
                *std::min_element(reads.begin(), reads.end()), *std::max_element(reads.begin(), reads.end()),
                syncMs, *std::min_element(syncs.begin(), syncs.end()), *std::max_element(syncs.begin(), syncs.end()),
                readMs / syncMs, goal, readMs <= goal * syncMs ? "met" : "not met", rounds, ahead,
                kept ? "through the keeper" : "by this process's own group");
}

// Argument 0: the server works out each window's digest during the read (the
// next one ahead, on a thread of its own); 1: it has them all at hand.
BENCHMARK(BM_HydrateByCat)->ArgName("serverDigestsKept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadBesidePrint)->ArgName("small")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ManySmallBesideSync)->ArgNames({"files", "KiB", "grep"})->Args({200, 256, 0})->Args({2000, 4, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PartialReadsFetched)->ArgName("order")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
