// Copying 1 GiB through FileIOBinary, beside the system's cp on the same file
// in the same run. The source is written once (real data, no holes, so cp
// cannot skip anything); each iteration writes a fresh target and removes it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/lib/sys/benchdatafile.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/fileio.h"
#include "platform/process.h"

namespace {

constexpr int64_t kSize = int64_t(1) << 30;

// The source file, made on first use and removed at exit.
const BenchDataFile &Source()
{
    static BenchDataFile source("vx-bench-copy", kSize);
    return source;
}

void CopyThroughFileIO(const std::string &from, const std::string &to, int chunk)
{
    std::unique_ptr<FileSys> in(FileSys::Create(FST_BINARY));
    std::unique_ptr<FileSys> out(FileSys::Create(FST_BINARY));
    in->SetPath(StrPtr(from.c_str()));
    out->SetPath(StrPtr(to.c_str()));
    Error e;
    in->Open(FOM_READ, &e);
    out->Open(FOM_WRITE, &e);
    std::vector<char> buffer(static_cast<size_t>(chunk));
    int n;
    while (!e.Test() && (n = in->Read(buffer.data(), chunk, &e)) > 0)
        out->Write(buffer.data(), n, &e);
    in->Close(&e);
    out->Close(&e);
    if (e.Test())
        std::abort();
}

void BM_CopyFileIOBinary(benchmark::State &state)
{
    const BenchDataFile &source = Source();
    const std::string target = source.dir + "/target";
    for (auto _ : state) {
        CopyThroughFileIO(source.path, target, static_cast<int>(state.range(0)));
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// The system's cp, started without a shell and waited for.
void BM_CopyCp(benchmark::State &state)
{
    const BenchDataFile &source = Source();
    const std::string target = source.dir + "/target";
    for (auto _ : state) {
        plat::SpawnOptions options;
        options.argv = {"cp", source.path, target};
        plat::ProcessHandle child;
        if (!plat::SpawnProcess(options, child) || child.Wait(plat::INFINITE) != plat::WAIT_OBJECT_0)
            std::abort();
        uint32_t code = 1;
        if (!child.GetExitCode(&code) || code != 0)
            std::abort();
        child.Close();
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

} // namespace

// Chunks: the client's usual 64 KiB buffer and 1 MiB.
BENCHMARK(BM_CopyFileIOBinary)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyCp)->Unit(benchmark::kMillisecond)->UseRealTime();
