#include "lib/support/strbuf.h"

#include <benchmark/benchmark.h>

#include <string>

// Appends of small pieces into one reused buffer: the RPC variable hot path.
static void BM_StrBufAppendSmall(benchmark::State &state)
{
    StrBuf buf;
    const char piece[] = "clientRoot";
    for (auto _ : state) {
        buf.Clear();
        for (int i = 0; i < 1000; ++i)
            buf.AppendNoOverlap(piece, sizeof piece - 1);
        benchmark::DoNotOptimize(buf.Text());
    }
    state.SetBytesProcessed(state.iterations() * 1000 * (sizeof piece - 1));
}
BENCHMARK(BM_StrBufAppendSmall);

// Appends of large pieces into a fresh buffer: growth and copying dominate.
static void BM_StrBufAppendLarge(benchmark::State &state)
{
    std::string piece(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        StrBuf buf;
        for (int i = 0; i < 16; ++i)
            buf.AppendNoOverlap(piece.data(), static_cast<int>(piece.size()));
        benchmark::DoNotOptimize(buf.Text());
    }
    state.SetBytesProcessed(state.iterations() * 16 * state.range(0));
}
BENCHMARK(BM_StrBufAppendLarge)->Arg(4096)->Arg(1 << 20);

// Decimal conversion of numeric variables.
static void BM_StrBufAppendInt(benchmark::State &state)
{
    StrBuf buf;
    for (auto _ : state) {
        buf.Clear();
        for (int64_t i = 0; i < 1000; ++i)
            buf.AppendInt(i * 7919);
        benchmark::DoNotOptimize(buf.Text());
    }
}
BENCHMARK(BM_StrBufAppendInt);
