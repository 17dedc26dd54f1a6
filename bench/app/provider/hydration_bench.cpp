// Hydration of a dehydrated placeholder by a real reader: `cat` of the whole
// file into /dev/null, the content printed from the test server over
// loopback with its digest. Compare with the client benchmarks' raw TCP
// transfer and md5sum of the same number of bytes (bench_client
// --benchmark_filter='Md5sum|RawTcp|PrintToFile', in the same session).
//
// The size defaults to 1 GiB; VX_BENCH_PRINT_MIB sets it in MiB.

#include <benchmark/benchmark.h>

#include <chrono>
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
#include "app/provider/vessixprovider.h"
#include "platform/cloudfiles.h"
#include "platform/path.h"
#include "server/testserver.h"

#include "bench/benchprocess.h"

namespace {

using benchprocess::RunQuiet;

void QuietHydrationSink(int severity, const std::string &, const std::string &text)
{
    // VX_BENCH_TRACE=1 shows when each fetch starts and ends.
    static const bool trace = std::getenv("VX_BENCH_TRACE") != nullptr;
    if (trace && severity <= provider_log::kInfo)
        std::fprintf(stderr, "%lld %s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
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

void BM_HydrateByCat(benchmark::State &state)
{
    provider_log::SetSink(&QuietHydrationSink);
    const char *tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-hydbench-XXXXXX";
    if (!mkdtemp(base.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    setenv("VESSIX_DRIVE_X", base.c_str(), 1);
    setenv("VESSIX_SYNCROOT_DIR", (base + "/store").c_str(), 1);
    setenv("VESSIX_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    setenv("ZQTICKETS", (base + "/tickets").c_str(), 1);
    setenv("ZQTRUST", (base + "/trust").c_str(), 1);
    mkdir((base + "/ws").c_str(), 0755);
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

// Argument 0: the server works out each window's digest during the read (the
// next one ahead, on a thread of its own); 1: it has them all at hand.
BENCHMARK(BM_HydrateByCat)->ArgName("serverDigestsKept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
