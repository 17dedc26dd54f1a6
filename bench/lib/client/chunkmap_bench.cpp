// Making the chunk map of a large file beside b3sum hashing the same file in
// the same run: the map reads the file once and computes every chunk's BLAKE3
// plus the gear hash of the cut points, so b3sum on one thread is its bound.
//
// The file defaults to 512 MiB of noise in the temporary directory;
// VX_BENCH_CHUNKMAP_MIB sets its size in MiB for a quick run.

#include "lib/client/chunkmap.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int64_t ChunkMapBenchBytes()
{
    static const int64_t total = [] {
        const char *mib = std::getenv("VX_BENCH_CHUNKMAP_MIB");
        int64_t n = mib ? std::atoll(mib) : 512;
        return (n > 0 ? n : 512) << 20;
    }();
    return total;
}

// The file, written once per run and removed at exit.
const std::string &ChunkMapBenchFile()
{
    static const std::string path = [] {
        std::string p = "/tmp/vx-chunkmap-bench-" + std::to_string(getpid());
        FILE *f = std::fopen(p.c_str(), "wb");
        std::vector<uint64_t> block(1 << 17);
        uint64_t x = 0x243F6A8885A308D3ull;
        for (int64_t done = 0; f && done < ChunkMapBenchBytes(); done += 1 << 20) {
            for (uint64_t &w : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            std::fwrite(block.data(), 1, 1 << 20, f);
        }
        if (f)
            std::fclose(f);
        std::atexit([] { std::remove(ChunkMapBenchFile().c_str()); });
        return p;
    }();
    return path;
}

void BM_ChunkMapCreate(benchmark::State &state)
{
    const std::string &path = ChunkMapBenchFile();
    for (auto _ : state) {
        ChunkMap map;
        Error e;
        map.CreateFromPath(StrPtr(path.c_str()), &e);
        if (e.Test())
            state.SkipWithError("chunk map failed");
        benchmark::DoNotOptimize(map.EntryCount());
    }
    state.SetBytesProcessed(state.iterations() * ChunkMapBenchBytes());
}

// b3sum of the same file; threads 0 leaves b3sum its own choice.
void BM_B3sum(benchmark::State &state)
{
    const std::string &path = ChunkMapBenchFile();
    std::string cmd = "b3sum --no-names";
    if (state.range(0))
        cmd += " --num-threads " + std::to_string(state.range(0));
    cmd += " '" + path + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("b3sum failed");
    }
    state.SetBytesProcessed(state.iterations() * ChunkMapBenchBytes());
}

BENCHMARK(BM_ChunkMapCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_B3sum)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
