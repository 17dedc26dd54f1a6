/*
 * Times sorting a VVarArray of int pointers, with std::sort over such pointers as the reference,
 * and the refill and lookup of a StrBufDict. Both sorts draw their keys from the same seeded
 * generator, so their random cases order identical values. Both also rebuild the pointer list in
 * each iteration, and that filling is timed together with the sort.
 */
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

class IntArray : public VVarArray {
public:
    int Compare(const void *a, const void *b) const override
    {
        int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
        // Comparing instead of subtracting keeps the sign right where x - y would overflow, as
        // with random keys near both ends of int; x > y gives 1 or 0.
        return x < y ? -1 : x > y;
    }
    // The elements point into the benchmark's key vector, which owns them, so there is nothing to
    // free.
    void Destroy(void *) const override {}
};

std::vector<int> Keys(int n, int kind)
{
    std::vector<int> k(n);
    std::mt19937 rng(1);
    // With n = 3, kind 1 gives 0, 1, 2 and kind 2 gives 3, 2, 1.
    for (int i = 0; i < n; ++i)
        k[i] = kind == 0 ? static_cast<int>(rng()) : kind == 1 ? i : n - i;
    return k;
}

// Kind 0 random, 1 sorted, 2 reversed.
void BM_VVarArraySort(benchmark::State &state)
{
    std::vector<int> keys = Keys(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        IntArray a;
        for (int &k : keys)
            a.Put(&k);
        a.Sort();
        benchmark::DoNotOptimize(a.Get(0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VVarArraySort)->ArgsProduct({ { 1000, 100000, 1000000 }, { 0, 1, 2 } });

void BM_StdSortPointers(benchmark::State &state)
{
    std::vector<int> keys = Keys(static_cast<int>(state.range(0)), 0);
    for (auto _ : state) {
        std::vector<int *> p;
        for (int &k : keys)
            p.push_back(&k);
        std::sort(p.begin(), p.end(), [](int *a, int *b) { return *a < *b; });
        benchmark::DoNotOptimize(p[0]);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdSortPointers)->Arg(1000)->Arg(100000)->Arg(1000000);

// A command-sized dictionary refilled and searched, as for every RPC message.
void BM_StrBufDictFillAndLookup(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("variable" + std::to_string(i));
    // Lives across the iterations, so Clear and the refill work on one dictionary rather than a
    // new one.
    StrBufDict d;
    for (auto _ : state) {
        d.Clear();
        for (const std::string &name : names)
            d.SetVar(name.c_str(), "some value text");
        for (const std::string &name : names)
            benchmark::DoNotOptimize(d.GetVar(name.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StrBufDictFillAndLookup)->Arg(8)->Arg(64);

}  // namespace
