// File digests through FileSys::Digest (SHA-256, and MD5 for comparison) on
// a 256 MiB file in the page cache, beside `openssl dgst -sha256` on the same
// file in the same run: the ratio shows what the block loop costs on top of
// the hash itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/lib/sys/benchdatafile.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/filesys.h"
#include "platform/process.h"

namespace {

constexpr int64_t kDigestFileSize = int64_t(256) << 20;

// The source file, made on first use and removed at exit.
const BenchDataFile &DigestSource()
{
    static BenchDataFile source("vx-bench-digest", kDigestFileSize);
    return source;
}

// kind: 1 MD5, 4 SHA-256.
void DigestThroughFileSys(benchmark::State &state, int kind)
{
    const BenchDataFile &source = DigestSource();
    for (auto _ : state) {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->SetPath(StrPtr(source.path.c_str()));
        StrBuf out;
        Error e;
        f->Digest(kind, out, &e);
        if (e.Test() || !out.Length()) {
            state.SkipWithError("digest failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kDigestFileSize);
}

void BM_FileDigestSha256(benchmark::State &state) { DigestThroughFileSys(state, 4); }

void BM_FileDigestMd5(benchmark::State &state) { DigestThroughFileSys(state, 1); }

// The reference: openssl, started without a shell, its output dropped.
void BM_OpensslDgstSha256(benchmark::State &state)
{
    const BenchDataFile &source = DigestSource();
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        plat::SpawnOptions options;
        options.argv = { "openssl", "dgst", "-sha256", source.path };
        options.stdoutFd = devNull;
        plat::ProcessHandle child;
        uint32_t code = 1;
        if (!plat::SpawnProcess(options, child) || child.Wait(plat::INFINITE) != plat::WAIT_OBJECT_0 ||
            !child.GetExitCode(&code) || code != 0) {
            state.SkipWithError("openssl failed");
            break;
        }
        child.Close();
    }
    close(devNull);
    state.SetBytesProcessed(state.iterations() * kDigestFileSize);
}

} // namespace

BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDigestSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDigestMd5)->Unit(benchmark::kMillisecond)->UseRealTime();
