// Records per second written to the log file: the application's logger with
// its rolling CSV file, beside spdlog's own basic file sink in the same run.
// The application's file takes each record to the file at once (one write per
// record); spdlog's sink buffers through stdio, so it runs once buffered and
// once flushed after every record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"
#include "app/host/log/rollingfilesink.h"
#include "platform/text.h"

namespace {

class LogBenchDir {
public:
    LogBenchDir()
    {
        char tmpl[] = "/tmp/vx-logbench-XXXXXX";
        const char *made = mkdtemp(tmpl);
        path_ = made ? made : "/tmp";
    }
    ~LogBenchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

const std::string kLogBenchText = "Hydrated placeholder C:\\ws\\project\\src\\main.cpp (4096 bytes)";

void BM_AppLogRollingFile(benchmark::State &state)
{
    LogBenchDir dir;
    AppLogger logger;
    // The defaults of the application: 20 files of 10 MiB.
    logger.AddAppender(std::make_shared<RollingFileSink>(
        plat::WinPath(plat::Utf8ToUtf16Lenient(dir.File("vessix.csv"))), 10ull * 1048576, 20));
    int64_t i = 0;
    for (auto _ : state)
        VXLOG_TO(logger, LOG_INFO, &state) << kLogBenchText << " #" << i++;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppLogRollingFile)->UseRealTime();

void BM_AppLogCsvFormatOnly(benchmark::State &state)
{
    CsvLogFormatter formatter;
    AppLogRecord record;
    record.level = LogLevelOfSeverity(LOG_INFO);
    record.severity = LOG_INFO;
    record.source = spdlog::source_loc{nullptr, 42, "void ProviderCollection::Hydrate(int)"};
    record.payload = kLogBenchText;
    spdlog::memory_buf_t out;
    for (auto _ : state) {
        out.clear();
        record.time = spdlog::log_clock::now();
        formatter.format(record, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppLogCsvFormatOnly)->UseRealTime();

void BM_SpdlogBasicFileSink(benchmark::State &state)
{
    LogBenchDir dir;
    const bool flushEach = state.range(0) != 0;
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir.File("spdlog.log"), true);
    spdlog::logger logger("bench", sink);
    if (flushEach)
        logger.flush_on(spdlog::level::trace);
    int64_t i = 0;
    for (auto _ : state)
        logger.info("{} #{}", kLogBenchText, i++);
    logger.flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogBasicFileSink)->ArgName("flushEach")->Arg(0)->Arg(1)->UseRealTime();

} // namespace
