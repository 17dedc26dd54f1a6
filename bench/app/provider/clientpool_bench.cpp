// Pooled client connections: borrow, run a trivial command (help) and give
// back, beside the same command run again and again on one connection held
// by the caller. The difference is what lending costs per command; both run
// against the test server over loopback in the same process.

#include <benchmark/benchmark.h>

#include "bench/app/provider/benchhome.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "server/testserver.h"
#include "tempfolder.h"

namespace {

// Swallows the command's output.
class SilentUser : public ClientUser {
public:
    void Message(Error *) override {}
    void HandleError(Error *err) override { failed = failed || err->Test(); }
    void OutputInfo(char, const char *) override {}
    bool failed = false;
};

// A temporary home for the registry store and the client's files, and the
// test server, for the whole run.
struct PoolBenchWorld {
    PoolBenchWorld()
    {
        base = MakeProviderBenchHome("vx-poolbench");
        server = std::make_unique<vxtest::TestServer>();
        if (!server->Start())
            std::abort();
        ProviderCollection::Options options;
        options.startProvider = [](VessixProvider &) { return true; };
        pool = std::make_unique<ProviderCollection>(options);
        pool->GetOrCreateProvider(u"c:\\bench", u"bench", 59);
    }
    ~PoolBenchWorld()
    {
        pool.reset();
        server->Stop();
        vxtemp::RemoveTree(base);
    }
    std::string base;
    std::unique_ptr<vxtest::TestServer> server;
    std::unique_ptr<ProviderCollection> pool;
};

PoolBenchWorld &World()
{
    static PoolBenchWorld world;
    return world;
}

void BM_PooledBorrowRunReturn(benchmark::State &state)
{
    PoolBenchWorld &w = World();
    const std::string address = w.server->Address();
    SilentUser ui;
    for (auto _ : state) {
        ClientApiWorker *worker = w.pool->GetClientApi(address, "bench");
        Error e;
        worker->Run("help", &ui, &e);
        w.pool->ReturnClientApi(&worker);
        if (e.Test() || ui.failed) {
            state.SkipWithError("help failed");
            break;
        }
    }
    state.counters["connections"] = static_cast<double>(w.pool->Counters().Total.load());
}
BENCHMARK(BM_PooledBorrowRunReturn)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneConnectionRun(benchmark::State &state)
{
    PoolBenchWorld &w = World();
    ClientApi api;
    api.SetPort(w.server->Address().c_str());
    Error e;
    api.Init(&e);
    if (e.Test()) {
        state.SkipWithError("no connection");
        return;
    }
    SilentUser ui;
    for (auto _ : state) {
        api.Run("help", &ui);
        if (ui.failed) {
            state.SkipWithError("help failed");
            break;
        }
    }
    api.Final(&e);
}
BENCHMARK(BM_OneConnectionRun)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
