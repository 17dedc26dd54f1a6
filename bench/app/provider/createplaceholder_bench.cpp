// Placeholder creation: add requests into a fresh three-level tree of 10 x 10
// folders with 100 files each, reported as placeholders per second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/provider/providerlog.h"
#include "app/provider/vessixprovider.h"
#include "platform/syncroot.h"
#include "tempfolder.h"

namespace {

// Times VessixProvider::CreatePlaceholder alone, with no server started and the provider log
// silenced. Each round builds a new provider over a new workspace folder while the timer is
// paused, then sends it 10,000 add requests. All rounds share one temporary folder, which is
// removed after the last.
void QuietSink(int, const std::string &, const std::string &) {}

void BM_AddPlaceholdersIntoTree(benchmark::State &state)
{
    provider_log::SetSink(&QuietSink);
    const std::string base = vxtemp::MakeTempFolder("vx-bench");
    if (base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Drive X: stands for the temporary folder, so the folder made below as base/ws0 is the one
    // the provider knows as X:\ws0.
    setenv("VESSIX_DRIVE_X", base.c_str(), 1);
    // One set of fields serves all the requests; its fileSize has to agree with the 4096 passed to
    // CreatePlaceholder.
    VessixProvider::RequestFields fields = {{"client", "ws1"},    {"depotFile", "//depot/x"}, {"devEdoz", "add"},
                                            {"digest", "0123456789ABCDEF0123456789ABCDEF"},
                                            {"fileSize", "4096"}, {"port", "ssl:1666"},       {"rev", "7"},
                                            {"user", "ann"},      {"time", "1700000000"}};
    int64_t created = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string ws = "ws" + std::to_string(round++);
        mkdir((base + "/" + ws).c_str(), 0755);
        const std::u16string root = u"X:\\" + std::u16string(ws.begin(), ws.end());
        VessixProvider provider(root, u"ws1", nullptr, nullptr, nullptr);
        plat::ClearRecordedShellChanges();
        state.ResumeTiming();
        for (int i = 0; i < 10000; ++i) {
            // The four digits of i spell the path: 1234 gives d1\e2\f34.txt, so 100 requests in a
            // row share a folder. The first digit is not reduced modulo 10, so i must stay below
            // 10,000.
            std::u16string path = root + u"\\d" + char16_t(u'0' + i / 1000) + u"\\e" +
                                  char16_t(u'0' + i / 100 % 10) + u"\\f" + char16_t(u'0' + i / 10 % 10) +
                                  char16_t(u'0' + i % 10) + u".txt";
            std::string error;
            if (!provider.CreatePlaceholder(error, path, 4096, fields, false, false)) {
                state.SkipWithError(error.c_str());
                break;
            }
            ++created;
        }
    }
    // kIsRate divides the count by the measured time, which leaves out the paused setup.
    state.counters["placeholders/s"] = benchmark::Counter(static_cast<double>(created), benchmark::Counter::kIsRate);
    vxtemp::RemoveTree(base);
    provider_log::SetSink(nullptr);
}
BENCHMARK(BM_AddPlaceholdersIntoTree)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
