// The ZQ object's tagged output: 100,000 records turned into Lua tables, by
// the client user alone and through a whole run against the test server.
#include <benchmark/benchmark.h>

#include "lib/script/ext/clientbindings.h"
#include "lib/script/ext/clientuserzqlua.h"
#include "lib/script/ext/speccatalog.h"
#include "lib/script/zqscript.h"
#include "lib/script/zqscriptbindings.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "server/testserver.h"

#include <lua.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The script in BM_ZQRunTaggedRecords spells this number out in its assert, so the two must change
// together.
constexpr int kRecords = 100000;

// One fstat-like record: six plain variables and two indexed ones.
void FillRecord(StrBufDict &record, int i)
{
    std::string n = std::to_string(i);
    record.Clear();
    record.SetVar("depotFile", ("//depot/dir/file" + n + ".txt").c_str());
    record.SetVar("clientFile", ("/ws/dir/file" + n + ".txt").c_str());
    record.SetVar("headAction", "edit");
    record.SetVar("headType", "text");
    record.SetVar("headRev", "3");
    record.SetVar("headChange", n.c_str());
    // The trailing digit is the index. Lua lists start at 1, so the script further down looks for
    // this pair's second entry at otherOpen[2].
    record.SetVar("otherOpen0", "bob@ws2");
    record.SetVar("otherOpen1", "carol@ws3");
    record.SetVar("func", "client-FstatInfo");
}

// The client user converting the records of one command.
void BM_ClientUserTaggedRecords(benchmark::State &state)
{
    // All records are built before the loop, so only their conversion is timed, not the filling of
    // the dictionaries.
    std::vector<std::unique_ptr<StrBufDict>> records;
    for (int i = 0; i < kRecords; ++i) {
        records.push_back(std::make_unique<StrBufDict>());
        FillRecord(*records.back(), i);
    }
    lua_State *L = luaL_newstate();
    ZQLua::SpecCatalog catalog;
    {
        ZQLua::ClientUserZQLua user(&catalog, nullptr);
        user.SetCommand("fstat");
        user.SetState(L);
        for (auto _ : state) {
            // Drops the results of the previous pass, so that the count checked below covers this
            // pass alone.
            user.Reset();
            for (auto &record : records)
                user.OutputStat(record.get());
            if (user.Results().OutputCount() != kRecords)
                state.SkipWithError("records lost");
        }
        // Lets go of the last pass's results while the Lua state is still open.
        user.Reset();
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ClientUserTaggedRecords)->Unit(benchmark::kMillisecond);

// A script's zq:run of a command whose server sends the records over
// loopback.
void BM_ZQRunTaggedRecords(benchmark::State &state)
{
    // /dev/null reads as empty and swallows writes, so the values set on the machine play no part
    // in the run. The last argument replaces a value that is already set, and this happens before
    // anything connects.
    setenv("ZQTICKETS", "/dev/null", 1);
    setenv("ZQTRUST", "/dev/null", 1);
    vxtest::TestServer server;
    // The command is registered before Start, so it is there when the client connects. The handler
    // builds its records while the client is waiting, so that work is part of the measured time.
    server.SetCommand("recs", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        for (int i = 0; i < kRecords; ++i) {
            std::string n = std::to_string(i);
            c.Call("client-FstatInfo",
                   {{"depotFile", "//depot/dir/file" + n + ".txt"}, {"clientFile", "/ws/dir/file" + n + ".txt"},
                    {"headAction", "edit"}, {"headType", "text"}, {"headRev", "3"}, {"headChange", n},
                    {"otherOpen0", "bob@ws2"}, {"otherOpen1", "carol@ws3"}});
        }
        c.Release();
    });
    if (!server.Start()) {
        state.SkipWithError("server");
        return;
    }
    InstallClientBindings();
    Error e;
    zqscript engine(zqscript::LANG_LUA53, 20191, &e);
    // zq is a global because each DoString is a chunk of its own: the run and disconnect chunks
    // below must find it. In contrast, out is local to its chunk and becomes garbage when the run
    // ends.
    std::string setup = "zq = ZQ.ZQ.new(); zq.port = '" + server.Address() + "'; zq:connect()";
    if (!engine.DoString(setup.c_str(), &e)) {
        state.SkipWithError("connect");
        return;
    }
    for (auto _ : state) {
        // A missing record or a lost second otherOpen fails the assert, which makes DoString
        // return false and stops the benchmark instead of timing a short result.
        if (!engine.DoString("local out = zq:run('recs'); assert(#out == 100000 and out[1].otherOpen[2])", &e)) {
            state.SkipWithError("run");
            // Leaves the loop rather than the function, so the disconnect below still happens.
            break;
        }
    }
    engine.DoString("zq:disconnect()", &e);
    InstallZqscriptBindings(nullptr);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ZQRunTaggedRecords)->Unit(benchmark::kMillisecond);

}  // namespace
