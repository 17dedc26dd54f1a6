// Translation through large views, settling a view, and joins.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/map/maptable.h"
#include "lib/map/viewmap.h"
#include "lib/support/strbuf.h"

namespace {

// A workspace view of n lines: one project per line, every tenth line an
// exclusion of a part of the project before it, every seventh a remap.
void FillView(MapTable &t, int n)
{
    for (int i = 0; i < n; ++i) {
        std::string p = "//depot/proj" + std::to_string(i);
        if (i % 10 == 9) {
            std::string q = "//depot/proj" + std::to_string(i - 1) + "/tmp/...";
            std::string w = "//ws/proj" + std::to_string(i - 1) + "/tmp/...";
            t.Insert(StrPtr(q.c_str()), StrPtr(w.c_str()), MT_EXCLUDE);
        } else if (i % 7 == 6) {
            // The wildcard stands on both sides, so the directory under the project is carried
            // over: //depot/proj6/dir6/src/a.c goes to //ws/remap/p6/dir6/a.c. Only src paths fit
            // such a line; the tmp paths that Paths also makes miss it.
            std::string w = "//ws/remap/p" + std::to_string(i) + "/%%1/...";
            t.Insert(StrPtr((p + "/%%1/src/...").c_str()), StrPtr(w.c_str()), MT_INCLUDE);
        } else {
            std::string w = "//ws/proj" + std::to_string(i) + "/...";
            t.Insert(StrPtr((p + "/...").c_str()), StrPtr(w.c_str()), MT_INCLUDE);
        }
    }
}

std::vector<std::string> Paths(int n, int lines)
{
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        // 7919 shares no factor with 10000, so 10000 consecutive values of i visit each project
        // once, in scattered order: 0, 7919, 5838 and so on. The product must fit an int, which
        // holds for i up to 271181.
        int proj = (i * 7919) % lines;
        paths.push_back("//depot/proj" + std::to_string(proj) + "/dir" + std::to_string(i % 13) +
                        (i % 3 ? "/src/" : "/tmp/") + "file" + std::to_string(i) + ".c");
    }
    return paths;
}

void BM_Translate100kThrough10kLines(benchmark::State &state)
{
    MapTable t;
    FillView(t, 10000);
    std::vector<std::string> paths = Paths(100000, 10000);
    StrBuf out;
    // Done before the loop so that the one-time build stays out of the measured time.
    t.Check(MapTable::LHS, StrPtr(paths[0].c_str()));  // builds the tree
    for (auto _ : state) {
        int mapped = 0;
        for (const std::string &p : paths)
            mapped += t.Translate(MapTable::LHS, StrPtr(p.c_str()), out) != nullptr;
        benchmark::DoNotOptimize(mapped);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
    state.counters["depth"] = t.Depth(MapTable::LHS);
}
BENCHMARK(BM_Translate100kThrough10kLines)->Unit(benchmark::kMillisecond);

void BM_SortTenThousandLines(benchmark::State &state)
{
    MapTable t;
    FillView(t, 10000);
    for (auto _ : state)
        t.Sort(MapTable::LHS);
}
BENCHMARK(BM_SortTenThousandLines)->Unit(benchmark::kMillisecond);

void BM_SettleView(benchmark::State &state)
{
    MapTable t;
    FillView(t, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Each pass starts from an empty ViewMap, so the cost of settling the whole view is
        // measured again every time, along with making and destroying the map.
        ViewMap v;
        for (int i = t.Count() - 1; i >= 0; --i) {
            MapItem *item = t.ItemAt(i);
            v.Insert(item->Lhs().Text(), item->Rhs().Text(), item->type == MT_EXCLUDE ? 1 : 0);
        }
        benchmark::DoNotOptimize(v.Count());
    }
}
BENCHMARK(BM_SettleView)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A thousand-line view joined with a thousand-line branch map, with and without
// the branch's search tree.
void BM_Join1kBy1k(benchmark::State &state)
{
    MapTable view, branch;
    FillView(view, 1000);
    view.Reverse();  // view: //ws -> //depot as the left side after the swap below
    MapTable ws;
    ws.InsertTable(view, 0, 1);
    for (int i = 0; i < 1000; ++i) {
        std::string p = "//depot/proj" + std::to_string(i) + "/...";
        std::string r = "//rel/proj" + std::to_string(i) + "/...";
        branch.Insert(StrPtr(p.c_str()), StrPtr(r.c_str()), MT_INCLUDE);
    }
    // Argument 1 sorts ahead of the loop, so the sort itself is not timed, only its effect on the
    // join.
    if (state.range(0))
        branch.Sort(MapTable::LHS);
    for (auto _ : state) {
        // The two inner sides, the right of ws and the left of branch, both hold depot paths. The
        // caller owns the joined table, and freeing it is part of each timed pass.
        std::unique_ptr<MapTable> joined(ws.Join(MapTable::RHS, &branch, MapTable::LHS));
        benchmark::DoNotOptimize(joined->Count());
    }
}
BENCHMARK(BM_Join1kBy1k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
