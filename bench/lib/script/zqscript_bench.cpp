// The Lua engine: what a new engine costs, and what the accounts of its
// allocator cost an allocation-heavy script.
#include <benchmark/benchmark.h>

#include "lib/script/zqscript.h"
#include "lib/support/error.h"

#include <cstdlib>

namespace {

// A new engine: the interpreter, the standard libraries, the compiled modules
// and the name space.
void BM_EngineCreate(benchmark::State &state)
{
    for (auto _ : state) {
        Error e;
        zqscript engine(zqscript::LANG_LUA53, 20191, &e);
        benchmark::DoNotOptimize(engine.GetState());
        if (e.Test())
            state.SkipWithError("engine failed");
    }
}
BENCHMARK(BM_EngineCreate)->Unit(benchmark::kMicrosecond);

// A new engine that also loads every module a script can require here: the
// embedded argparse text is compiled on first use.
void BM_EngineCreateAndRequireAll(benchmark::State &state)
{
    for (auto _ : state) {
        Error e;
        zqscript engine(zqscript::LANG_LUA53, 20191, &e);
        if (!engine.DoString("require 'cjson'; require 'cjson.safe'; require 'argparse'", &e))
            state.SkipWithError("require failed");
    }
}
BENCHMARK(BM_EngineCreateAndRequireAll)->Unit(benchmark::kMicrosecond);

const char kAllocationHeavy[] =
    "local t = {}\n"
    "for i = 1, 20000 do t[i] = {i, tostring(i) .. 'x'} end\n"
    "t = nil\n";

// The same script with no limit (range 0) and under a memory limit far above
// what it needs (range 1), so the limit never fires and only its checks cost.
void BM_AllocationHeavyScript(benchmark::State &state)
{
    Error e;
    zqscript engine(zqscript::LANG_LUA53, 20191, &e);
    if (state.range(0))
        engine.SetMemoryLimit(512u * 1024 * 1024);
    for (auto _ : state) {
        if (!engine.DoString(kAllocationHeavy, &e)) {
            state.SkipWithError("script failed");
            break;
        }
    }
    state.SetLabel(state.range(0) ? "memory limit" : "no limit");
}
BENCHMARK(BM_AllocationHeavyScript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
