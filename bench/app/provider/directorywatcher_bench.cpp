// The directory watcher: files made in a watched folder, timed until the
// consumer has received each change (the reader, the record layout and the
// dispatcher together), and the pin consumer working through changes of
// ordinary files (the attribute look-up every change costs). Both reported as
// changes per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/provider/directorywatcher.h"
#include "app/provider/providerlog.h"
#include "platform/dirchanges.h"
#include "platform/text.h"
#include "tempfolder.h"

namespace {

// Measures the two halves of change handling separately. The first benchmark runs a
// DirectoryWatcher over a temporary folder, makes files there and waits until the consumer has
// counted them through a shared atomic. The second uses no watcher: it fills a queue by hand and
// passes it straight to VessixProvider::OnSyncRootFileChanges. Both silence the provider log while
// they run.
void WatcherQuietSink(int, const std::string &, const std::string &) {}

void BM_WatcherChangesToConsumer(benchmark::State &state)
{
    provider_log::SetSink(&WatcherQuietSink);
    const std::string base = vxtemp::MakeTempFolder("vx-bench");
    if (base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Declared outside the watcher's block because the consumer holds a reference to it: the
    // watcher must be gone before the counter is.
    std::atomic<int64_t> seen{0};
    {
        DirectoryWatcher watcher([&](ThreadSafeQueue &queue) {
            std::pair<uint32_t, std::u16string> change;
            while (queue.Pop(change))
                ++seen;
        });
        watcher.Start(plat::Utf8ToUtf16Lenient(base));
        const int64_t perRound = state.range(0);
        int64_t made = 0;
        int round = 0;
        for (auto _ : state) {
            const std::string dir = base + "/r" + std::to_string(round++);
            // Counted on from what has been seen so far, one change for each item made: with 1000
            // files the first round waits for 1001.
            const int64_t want = seen.load() + 1 + perRound;  // the folder and its files
            // Nothing is paused here, so making the folder and files is part of the measured time.
            mkdir(dir.c_str(), 0755);
            for (int64_t i = 0; i < perRound; ++i) {
                int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
                close(fd);
            }
            // Without a limit, a single lost change would leave the loop below waiting forever;
            // after 10 s the round reports how many are missing instead.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Yields rather than sleeps, so that no sleep interval is added to the measured delay.
            while (seen.load() < want && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (seen.load() < want) {
                state.SkipWithError(("changes missing: " + std::to_string(want - seen.load())).c_str());
                break;
            }
            made += perRound + 1;
        }
        state.SetItemsProcessed(made);
    }
    vxtemp::RemoveTree(base);
    provider_log::SetSink(nullptr);
}
// Real time, because the work being waited for is done outside the benchmark's own thread.
BENCHMARK(BM_WatcherChangesToConsumer)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PinConsumerOrdinaryFiles(benchmark::State &state)
{
    provider_log::SetSink(&WatcherQuietSink);
    const std::string base = vxtemp::MakeTempFolder("vx-bench");
    if (base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const int64_t count = state.range(0);
    // The files must exist under the same names as the changes queued below, f0 to f999 for a
    // count of 1000, so that the consumer looks up real files.
    for (int64_t i = 0; i < count; ++i) {
        int fd = open((base + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    const std::u16string root = plat::Utf8ToUtf16Lenient(base);
    for (auto _ : state) {
        state.PauseTiming();
        // A new queue each round, filled while the timer is paused, since the consumer takes the
        // changes out.
        ThreadSafeQueue queue;
        for (int64_t i = 0; i < count; ++i)
            queue.Push(3, root + u"\\f" + plat::Utf8ToUtf16Lenient(std::to_string(i)));
        state.ResumeTiming();
        // Called directly on the benchmark's thread, so no hand-over between threads is measured.
        VessixProvider::OnSyncRootFileChanges(queue);
    }
    state.SetItemsProcessed(state.iterations() * count);
    vxtemp::RemoveTree(base);
    provider_log::SetSink(nullptr);
}
// Without UseRealTime the rate is worked out from this thread's CPU time, so it is not directly
// comparable with the watcher's rate above.
BENCHMARK(BM_PinConsumerOrdinaryFiles)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
