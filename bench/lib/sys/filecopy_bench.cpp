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

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/fileio.h"
#include "platform/process.h"

namespace {

constexpr int64_t kSize = int64_t(1) << 30;

// A private directory with the 1 GiB source, made on first use and removed at
// exit.
class Source {
public:
    static const Source &Get()
    {
        static Source source;
        return source;
    }
    std::string dir;
    std::string path;

private:
    Source()
    {
        char templ[] = "/tmp/vx-bench-copy-XXXXXX";
        if (!mkdtemp(templ))
            std::abort();
        dir = templ;
        path = dir + "/source";
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            std::abort();
        std::vector<char> block(1 << 20);
        uint64_t x = 88172645463325252ull;
        for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
            for (size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                __builtin_memcpy(&block[i], &x, 8);
            }
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        close(fd);
    }
    ~Source() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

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
    const Source &source = Source::Get();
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
    const Source &source = Source::Get();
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
