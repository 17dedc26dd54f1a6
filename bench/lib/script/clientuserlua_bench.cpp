// Output callbacks into Lua: what a command's 100,000 info lines cost when a
// script's ClientUser receives them.
#include <benchmark/benchmark.h>

#include "lib/script/ext/clientbindings.h"
#include "lib/script/ext/clientuserlua.h"
#include "lib/script/zqscript.h"
#include "lib/script/zqscriptbindings.h"
#include "lib/support/error.h"

#include <lua.hpp>

#include <string>

namespace {

constexpr int kOutputInfoLines = 100000;

// range 0: the callback only counts; range 1: it keeps every line in a table,
// as a script collecting a command's output does.
void BM_OutputInfoIntoLua(benchmark::State &state)
{
    InstallClientBindings();
    Error e;
    zqscript engine(zqscript::LANG_LUA53, 20191, &e);
    const char *script = state.range(0)
        ? "ui = Quend.Core.ZQAPI.ClientUser.new()\n"
          "ui.data = {lines = {}}\n"
          "ui.OutputInfo = function(self, level, text) local l = self.data.lines; l[#l + 1] = text end\n"
        : "count = 0\n"
          "ui = Quend.Core.ZQAPI.ClientUser.new()\n"
          "ui.OutputInfo = function(self, level, text) count = count + 1 end\n";
    if (!engine.DoString(script, &e)) {
        state.SkipWithError("script failed");
        return;
    }
    lua_State *L = engine.GetState();
    lua_getglobal(L, "ui");
    ClientUserLua *ui = luab::Get<ClientUserLua>(L, -1);
    lua_pop(L, 1);
    std::string line = "//depot/main/src/module/file0000.c#12 - edit change 4711 (text)";
    for (auto _ : state) {
        for (int i = 0; i < kOutputInfoLines; ++i)
            ui->OutputInfo('0', line.c_str());
        state.PauseTiming();
        engine.DoString("if ui.data then ui.data.lines = {} end collectgarbage()", &e);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kOutputInfoLines);
    state.SetLabel(state.range(0) ? "kept in a table" : "counted");
    InstallZqscriptBindings(nullptr);
}
BENCHMARK(BM_OutputInfoIntoLua)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
