// The download monitor's statistics pass over a full list: 500 rows of 1,000
// samples each, one report every 20 ms per row, as five times a second on the
// GUI thread. Once with no row selected (the speed figures only) and once with
// a row selected (its labels and the speed graph's 999 points as well); and
// the speed figure of one row alone.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QTreeView>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/ui/activityviewer.h"

namespace {

constexpr int kBenchRows = 500;
constexpr int kBenchSamples = 1000;
constexpr int64_t kBenchStep = 20;
constexpr int64_t kBenchStart = 1773480413589;

QApplication &BenchApp()
{
    static QApplication *app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // The window reads and writes its saved state: keep it out of the
        // user's store.
        static char dir[] = "/tmp/vx-uibench-XXXXXX";
        if (mkdtemp(dir))
            setenv("VESSIX_REGISTRY_DIR", dir, 1);
        static int argc = 1;
        static char name[] = "bench_ui";
        static char *argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

ProgressSamples BenchSamples(int64_t bytesPerStep)
{
    ProgressSamples samples;
    for (int i = 0; i < kBenchSamples; ++i)
        samples.emplace(kBenchStart + i * kBenchStep, i * bytesPerStep);
    return samples;
}

// Now lies 100 ms after the newest sample.
constexpr int64_t kBenchNow = kBenchStart + kBenchSamples * kBenchStep + 100;

std::unique_ptr<ActivityViewer> FullViewer()
{
    BenchApp();
    auto viewer = std::make_unique<ActivityViewer>(nullptr, [] { return kBenchNow; });
    for (int r = 0; r < kBenchRows; ++r) {
        ProgressData row;
        row.file = QStringLiteral("C:\\ws\\assets\\file%1.bin").arg(r);
        row.totalBytes = int64_t(kBenchSamples) * 65536 * 2;
        row.samples = BenchSamples(65536 + r);
        row.percent = 50;
        row.lastUpdate = row.samples.rbegin()->first;
        viewer->Model().AppendRow(std::move(row));
    }
    return viewer;
}

void BM_UpdateStatsNoSelection(benchmark::State &state)
{
    auto viewer = FullViewer();
    for (auto _ : state)
        viewer->updateStats();
    state.SetItemsProcessed(state.iterations() * kBenchRows);
    benchmark::DoNotOptimize(viewer->Model().Rows().at(0).speedMbps);
}
BENCHMARK(BM_UpdateStatsNoSelection)->Unit(benchmark::kMicrosecond);

void BM_UpdateStatsWithSelection(benchmark::State &state)
{
    auto viewer = FullViewer();
    viewer->List()->selectionModel()->setCurrentIndex(viewer->Model().index(250, 0),
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    for (auto _ : state)
        viewer->updateStats();
    state.SetItemsProcessed(state.iterations() * kBenchRows);
    benchmark::DoNotOptimize(viewer->Sparkline()->Peak());
}
BENCHMARK(BM_UpdateStatsWithSelection)->Unit(benchmark::kMicrosecond);

void BM_RowSpeedFigure(benchmark::State &state)
{
    const ProgressSamples samples = BenchSamples(65536);
    float figure = -1;
    for (auto _ : state) {
        figure = RowSpeedFigure(samples, false, figure, kBenchNow, ActivityViewer::kSpeedWindowMs);
        benchmark::DoNotOptimize(figure);
    }
}
BENCHMARK(BM_RowSpeedFigure);

} // namespace
