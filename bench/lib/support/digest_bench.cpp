// Throughput of the digests over buffers of typical transfer sizes: one object
// per digest, as the file layer and the chunk maps use them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lib/support/blake3digest.h"
#include "lib/support/digest.h"
#include "lib/support/strbuf.h"

namespace {

std::string Content(size_t n)
{
    std::string s(n, '\0');
    // 131 is odd, so each block of 256 bytes holds every value once. The added i >> 8 shifts the
    // next block: byte 0 is 0 but byte 256 is 1. Without it the data would repeat every 256 bytes.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
    return s;
}

void BM_Md5(benchmark::State &state)
{
    const std::string data = Content(static_cast<size_t>(state.range(0)));
    StrBuf out;
    for (auto _ : state) {
        // A new object for each pass, as a digest is finished once. Its setup is timed too and
        // weighs most at 64 bytes.
        MD5 md5;
        md5.Update(data.data(), static_cast<int64_t>(data.size()));
        md5.Final(out);
        benchmark::DoNotOptimize(out.Text());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256(benchmark::State &state)
{
    const std::string data = Content(static_cast<size_t>(state.range(0)));
    // The length is an int here and a uint32_t for Blake3; the largest size registered below, 1
    // MiB, fits both.
    const StrPtr bytes(data.data(), static_cast<int>(data.size()));
    unsigned char md[Sha256Digest::Size];
    for (auto _ : state) {
        Sha256Digest sha;
        sha.Update(bytes);
        sha.Final(md);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Blake3(benchmark::State &state)
{
    const std::string data = Content(static_cast<size_t>(state.range(0)));
    unsigned char md[Blake3Digest::Size];
    for (auto _ : state) {
        Blake3Digest b3;
        b3.Update(data.data(), static_cast<uint32_t>(data.size()));
        b3.FinalBytes(md);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The one-call form used for each chunk of a chunk map.
void BM_Blake3Hash(benchmark::State &state)
{
    // Uses the same data and sizes as BM_Blake3, so the difference between the two is the cost of
    // the separate object and calls.
    const std::string data = Content(static_cast<size_t>(state.range(0)));
    unsigned char md[Blake3Digest::Size];
    for (auto _ : state) {
        Blake3Digest::Hash(data.data(), static_cast<uint32_t>(data.size()), md);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

// The sizes run from 64 bytes, where fixed costs show, to 1 MiB, where the rate per byte decides.
BENCHMARK(BM_Md5)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Blake3)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Blake3Hash)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
