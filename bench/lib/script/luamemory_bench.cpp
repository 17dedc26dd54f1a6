// Memory of C++ objects made from Lua: a script loop that makes a million
// Error objects, clones of one, or Maps with a line each, and drops them as
// it goes. The counter "peak_MB" is the rise of the peak resident size over
// the loop (in a child process of its own): what the collector lets pile up
// before it frees them. The time includes the child's start.
#include <benchmark/benchmark.h>

#include "lib/script/ext/clientbindings.h"
#include "lib/script/zqscript.h"
#include "lib/script/zqscriptbindings.h"
#include "lib/support/error.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kObjects = 1000000;

// VmRSS or VmHWM of this process in kB, 0 when /proc cannot tell.
long LuaMemoryStatusKb(const char *field)
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kb = 0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kb = std::atol(line + length + 1);
            break;
        }
    }
    std::fclose(status);
    return kb;
}

// Starts the peak resident size afresh at the current size.
void LuaMemoryResetPeak()
{
    if (FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

const char *const kLoops[] = {
    "local Z = Quend.Core.ZQAPI\n"
    "for i = 1, N do local e = Z.Error.new() end\n",
    "local Z = Quend.Core.ZQAPI\n"
    "local e = Z.Error.new()\n"
    "for i = 1, N do local c = e:clone() end\n",
    "for i = 1, N do local m = ZQ.Map.new() m:insert('//depot/main/... //ws/main/...') end\n",
};
const char *const kLabels[] = {"Error.new", "Error:clone", "Map.new + insert"};

// Runs the loop in a child process, whose peak resident size is its own;
// the rise of that peak over the loop in kB, or -1 when the script failed.
long LuaMemoryRunInChild(const std::string &script)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Error e;
        long rise = -1;
        {
            zqscript engine(zqscript::LANG_LUA53, 20191, &e);
            LuaMemoryResetPeak();
            const long before = LuaMemoryStatusKb("VmRSS");
            if (engine.DoString(script.c_str(), &e))
                rise = LuaMemoryStatusKb("VmHWM") - before;
        }
        (void)!write(fds[1], &rise, sizeof rise);
        _exit(0);
    }
    close(fds[1]);
    long rise = -1;
    if (child < 0 || read(fds[0], &rise, sizeof rise) != static_cast<ssize_t>(sizeof rise))
        rise = -1;
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return rise;
}

void BM_LuaObjectsPeakMemory(benchmark::State &state)
{
    InstallClientBindings();
    const int which = static_cast<int>(state.range(0));
    const std::string script = "N = " + std::to_string(kObjects) + "\n" + kLoops[which];
    long peakKb = 0;
    for (auto _ : state) {
        const long rise = LuaMemoryRunInChild(script);
        if (rise < 0) {
            state.SkipWithError("script failed");
            break;
        }
        if (rise > peakKb)
            peakKb = rise;
    }
    state.counters["peak_MB"] = static_cast<double>(peakKb) / 1024.0;
    state.SetItemsProcessed(state.iterations() * kObjects);
    state.SetLabel(kLabels[which]);
    InstallZqscriptBindings(nullptr);
}
BENCHMARK(BM_LuaObjectsPeakMemory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
