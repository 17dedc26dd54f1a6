// Small files printed back to back, as reads of small placeholders fetch them:
// a 4 KiB file printed over a pooled connection (borrow, print, give back,
// and again at once) beside the same print over a connection of its own
// (connect, print, close), as a command-line print does. Both run in turns in
// the same benchmark against the test server over loopback; the figures are
// the medians of each and their ratio (goal: pooled at most twice single).
//
// The program starts the client library with VessixProvider::InitZQ, which
// chooses the tunables of its connections; quickack=0 sets net.quickack back
// to the library's default to show what a pooled connection costs without the
// quick acknowledgement (the server's reply comes in two writes with Nagle's
// algorithm on, and its tail waits for the client's ACK of its head).

#include <benchmark/benchmark.h>

#include "bench/app/provider/benchhome.h"
#include "bench/benchfigures.h"
#include "bench/countingsink.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/vessixprovider.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"
#include "server/testserver.h"
#include "tempfolder.h"

namespace {

using benchfigures::Median;

constexpr int kSmallFileBytes = 4096;
constexpr int kSmallPrintRounds = 40;
const char *const kSmallFile = "//depot/small.bin#1";

// The file's content goes into the sink, as a hydration's goes into the
// placeholder.
class SmallPrintUser : public ClientUser {
public:
    FileSys *File(int type) override { return FileSys::Create(type, &sink); }
    void Message(Error *err) override { failed = failed || err->GetSeverity() > E_INFO; }
    void HandleError(Error *err) override { failed = failed || err->Test(); }
    void OutputInfo(char, const char *) override {}
    bool Good() const { return !failed && sink.bytes == kSmallFileBytes; }

    BenchCountingSink sink;
    bool failed = false;
};

struct SmallPrintWorld {
    SmallPrintWorld()
    {
        base = MakeProviderBenchHome("vx-smallprintbench");
        if (!VessixProvider::InitZQ())
            std::abort();
        vxtest::TestFixture fixture;
        vxtest::DepotFile file;
        file.path = "//depot/small.bin";
        file.type = "binary";
        file.content.resize(kSmallFileBytes);
        for (int i = 0; i < kSmallFileBytes; ++i)
            file.content[i] = static_cast<char>(i * 131 + 7);
        fixture.AddFile(file);
        server = std::make_unique<vxtest::TestServer>(fixture);
        if (!server->Start())
            std::abort();
    }
    ~SmallPrintWorld()
    {
        server->Stop();
        vxtemp::RemoveTree(base);
    }
    std::string base;
    std::unique_ptr<vxtest::TestServer> server;
};

SmallPrintWorld &World()
{
    static SmallPrintWorld world;
    return world;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_SmallPrintPooledVsSingle(benchmark::State &state)
{
    SmallPrintWorld &w = World();
    const std::string address = w.server->Address();
    const int quickAck = static_cast<int>(state.range(0));
    Tunables::Set(quickAck ? "net.quickack=1" : "net.quickack=0");

    // A collection of its own, so that its connections are made with the
    // tunables chosen above.
    ProviderCollection::Options options;
    options.startProvider = [](VessixProvider &) { return true; };
    auto pool = std::make_unique<ProviderCollection>(options);
    pool->GetOrCreateProvider(u"c:\\bench", u"bench", 59);
    const std::vector<std::string> args{ "-o-", kSmallFile };

    auto pooledPrint = [&]() {
        ClientApiWorker *worker = pool->GetClientApi(address, "bench");
        if (!worker)
            return false;
        SmallPrintUser ui;
        worker->SetUser("bench");
        worker->SetArgv(args);
        Error e;
        worker->Run("print", &ui, &e);
        pool->ReturnClientApi(&worker);
        return !e.Test() && ui.Good();
    };
    auto singlePrint = [&]() {
        SmallPrintUser ui;
        ClientApi api;
        api.SetPort(address.c_str());
        api.SetUser("bench");
        Error e;
        api.Init(&e);
        if (e.Test())
            return false;
        const char *argv[] = { args[0].c_str(), args[1].c_str() };
        api.SetArgv(2, argv);
        api.Run("print", &ui);
        api.Final(&e);
        return !e.Test() && ui.Good();
    };

    // The pooled connection is made (and used once) before timing.
    if (!pooledPrint()) {
        state.SkipWithError("pooled print failed");
        return;
    }
    std::vector<double> pooled, single;
    for (auto _ : state) {
        for (int i = 0; i < kSmallPrintRounds; ++i) {
            auto start = std::chrono::steady_clock::now();
            if (!pooledPrint()) {
                state.SkipWithError("pooled print failed");
                return;
            }
            pooled.push_back(MillisecondsSince(start));
            start = std::chrono::steady_clock::now();
            if (!singlePrint()) {
                state.SkipWithError("single print failed");
                return;
            }
            single.push_back(MillisecondsSince(start));
        }
    }
    pool.reset();
    const double pooledMs = Median(pooled), singleMs = Median(single);
    state.counters["pooled_ms"] = pooledMs;
    state.counters["single_ms"] = singleMs;
    state.counters["pooled/single"] = singleMs > 0 ? pooledMs / singleMs : 0;
    state.counters["goal_met"] = singleMs > 0 && pooledMs <= 2 * singleMs ? 1 : 0;
    state.SetItemsProcessed(static_cast<int64_t>(pooled.size() + single.size()));
}
BENCHMARK(BM_SmallPrintPooledVsSingle)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({ "quickack" })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
