/*
 * Measures insertion, lookup and removal in a VVarTree of ints, with std::map insertion as the
 * reference, and the fill and lookup of a StrBufTreeIdx. IntTree supplies the ordering, copying
 * and freeing of values that VVarTree leaves to its subclass, while each benchmark owns its key
 * vector. Fixed seeds repeat the same keys in every run. Where a container is made inside the
 * timed loop, its destruction is timed as well.
 */
#include "lib/support/strbuftree.h"
#include "lib/support/vvartree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A tree of ints stored in place of the pointers.
class IntTree : public VVarTree {
public:
    // Has to run here: once the base destructor is reached, the IntTree part is gone and virtual
    // calls no longer arrive at Delete below.
    ~IntTree() override { Clear(); }
    int Compare(const void *a, const void *b) const override
    {
        int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
        return x < y ? -1 : x > y;
    }
    // Allocates with new what Delete frees with delete, so the two must change together.
    void *Copy(void *value) override { return new int(*static_cast<int *>(value)); }
    void Delete(void *value) override { delete static_cast<int *>(value); }
    void Dump(const void *, StrBuf &) const override {}
};

// Kind 0 random, 1 ascending.
std::vector<int> Keys(int n, int kind)
{
    std::vector<int> k(n);
    std::mt19937 rng(1);
    for (int i = 0; i < n; ++i)
        k[i] = kind == 0 ? static_cast<int>(rng()) : i;
    return k;
}

void BM_VVarTreeInsert(benchmark::State &state)
{
    std::vector<int> keys = Keys(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        IntTree t;
        for (int &k : keys)
            t.Put(&k, nullptr, VVarTree::VT_ADD);
        benchmark::DoNotOptimize(t.Root());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VVarTreeInsert)->ArgsProduct({{1000, 100000}, {0, 1}});

void BM_VVarTreeLookup(benchmark::State &state)
{
    std::vector<int> keys = Keys(static_cast<int>(state.range(0)), 0);
    IntTree t;
    // Filled before the timed loop, so only Get is measured, and each key looked up has been
    // inserted.
    for (int &k : keys)
        t.Put(&k, nullptr, VVarTree::VT_ADD);
    for (auto _ : state)
        for (int &k : keys)
            benchmark::DoNotOptimize(t.Get(&k));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VVarTreeLookup)->Arg(1000)->Arg(100000);

// Inserts then removes every key in another random order.
void BM_VVarTreeInsertRemove(benchmark::State &state)
{
    std::vector<int> keys = Keys(static_cast<int>(state.range(0)), 0);
    std::vector<int> order = keys;
    // Seeded with 2 where Keys uses 1. The shuffle only permutes the values, so each Remove is
    // given a key that was inserted.
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    for (auto _ : state) {
        IntTree t;
        for (int &k : keys)
            t.Put(&k, nullptr, VVarTree::VT_ADD);
        for (int &k : order)
            t.Remove(&k);
        benchmark::DoNotOptimize(t.Root());
    }
    // Each key counts twice, once for Put and once for Remove: 1000 keys make 2000 items an
    // iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_VVarTreeInsertRemove)->Arg(1000)->Arg(100000);

void BM_StdMapInsert(benchmark::State &state)
{
    std::vector<int> keys = Keys(static_cast<int>(state.range(0)), 0);
    for (auto _ : state) {
        std::map<int, int> m;
        for (int k : keys)
            m.emplace(k, 0);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdMapInsert)->Arg(1000)->Arg(100000);

// Tagged output of a large command: many names, a few values each, then every
// name looked up.
void BM_StrBufTreeFillAndLookup(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    std::mt19937 rng(3);
    // Names can repeat, since the numbers come from a range of 1000000; a repeated name sets its
    // variable again.
    for (int i = 0; i < n; ++i)
        names.push_back("//depot/main/file" + std::to_string(rng() % 1000000));
    for (auto _ : state) {
        StrBufTreeIdx d;
        for (const std::string &name : names)
            d.SetVar(name.c_str(), "some value text");
        for (const std::string &name : names)
            benchmark::DoNotOptimize(d.GetVar(name.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StrBufTreeFillAndLookup)->Arg(64)->Arg(10000);

}  // namespace
