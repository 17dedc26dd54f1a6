/*
 * Exercises AppLogger from the macro to the appender. The logging cases each build their own
 * logger, attach a sink, write through VXLOG_TO and then inspect what the sink received. Two
 * table-driven cases check the pure helpers that turn severities and compiler-style signatures
 * into text. The last case uses a sink that blocks mid-write to pin down how removing an appender
 * is ordered against a write on another thread.
 */
#include "app/host/log/applogger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <future>
#include <thread>

#include "app/host/log/logformatter.h"
#include "logtestfiles.h"

namespace {

TEST(AppLoggerSeverity, RecordsAboveTheMaximumAreNeverBuilt)
{
    AppLogger logger;
    auto sink = std::make_shared<logtest::CaptureSink>();
    logger.AddAppender(sink);
    logger.SetMaxSeverity(LOG_WARNING);
    int evaluated = 0;
    // Its side effect shows whether a record's operands were evaluated, so the skipped DEBUG and
    // INFO lines must leave the counter at 0 and WARNING yields "w1".
    auto count = [&] { return ++evaluated; };
    VXLOG_TO(logger, LOG_DEBUG, nullptr) << count();
    VXLOG_TO(logger, LOG_INFO, nullptr) << count();
    VXLOG_TO(logger, LOG_WARNING, nullptr) << "w" << count();
    VXLOG_TO(logger, LOG_FATAL, nullptr) << "f";
    VXLOG_TO(logger, LOG_NONE, nullptr) << "n";
    // LOG_NONE is 0, the lowest value: FATAL (1) is now above the maximum, while a LOG_NONE record
    // still passes.
    logger.SetMaxSeverity(LOG_NONE);
    VXLOG_TO(logger, LOG_FATAL, nullptr) << "dropped";
    VXLOG_TO(logger, LOG_NONE, nullptr) << "always";
    EXPECT_EQ(evaluated, 1);
    const auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].severity, LOG_WARNING);
    EXPECT_EQ(entries[0].message, "w1");
    EXPECT_EQ(entries[1].severity, LOG_FATAL);
    EXPECT_EQ(entries[2].severity, LOG_NONE);
    EXPECT_EQ(entries[3].message, "always");
}

TEST(AppLoggerStream, FormsValues)
{
    AppLogger logger;
    auto sink = std::make_shared<logtest::CaptureSink>();
    logger.AddAppender(sink);
    VXLOG_TO(logger, LOG_INFO, nullptr) << "n=" << -42 << " u=" << 7u << " b=" << true << " w=" << u"\u00fcber"
                                        << " p=" << static_cast<const void *>(nullptr) << " d=" << 0.5;
    ASSERT_EQ(sink->Entries().size(), 1u);
    // The literal is split after \xbc because b and e are hex digits and would otherwise be read
    // into the escape.
    EXPECT_EQ(sink->Entries()[0].message, "n=-42 u=7 b=true w=\xc3\xbc" "ber p=0000000000000000 d=0.5");
}

TEST(AppLoggerSeverity, NamesAndTexts)
{
    // Aliases share a number, case is ignored, and empty or unknown text falls back to 0, the same
    // as NONE.
    const struct {
        const char *text;
        int severity;
    } cases[] = {{"FATAL", 1}, {"ERROR", 2}, {"WARNING", 3}, {"WARN", 3}, {"INFO", 4}, {"DEBUG", 5},
                 {"VERBOSE", 6}, {"VERB", 6}, {"verbose", 6}, {"NONE", 0}, {"", 0}, {"x", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(LogSeverityFromText(c.text), c.severity) << c.text;
    const char *names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"};
    for (int s = 0; s <= 6; ++s) {
        EXPECT_STREQ(LogSeverityName(s), names[s]);
        // The round trip holds only if each of the seven severities maps to a level of its own.
        EXPECT_EQ(LogSeverityOfLevel(LogLevelOfSeverity(s)), s);
    }
}

TEST(AppLoggerFunctionName, QualifiedNameWithoutTypes)
{
    // Spaces and parentheses inside template arguments must not end the name early, and operator()
    // keeps its own pair.
    const struct {
        const char *pretty;
        const char *name;
    } cases[] = {
        {"int main(int, char**)", "main"},
        {"void Watchdog::SpawnWatchdogProcess()", "Watchdog::SpawnWatchdogProcess"},
        {"Watchdog::Watchdog(int)", "Watchdog::Watchdog"},
        {"virtual Watchdog::~Watchdog()", "Watchdog::~Watchdog"},
        {"static std::map<int, std::string> A::B::Load(const char*)", "A::B::Load"},
        {"void Pool<T>::Run(std::function<void(int)>) [with T = int]", "Pool<T>::Run"},
        {"bool Less::operator()(int, int) const", "Less::operator()"},
        {"void {anonymous}::Helper()", "{anonymous}::Helper"},
        {"plain", "plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LogFunctionName(c.pretty), c.name) << c.pretty;
}

// Blocks inside its first write until released.
class GateSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::promise<void> entered;
    std::promise<void> release;
    int writes = 0;

protected:
    void sink_it_(const spdlog::details::log_msg &) override
    {
        // Only the first write signals and blocks; a second set_value on the same promise would
        // throw.
        if (writes++ == 0) {
            entered.set_value();
            release_.wait();
        }
    }
    void flush_() override {}

public:
    // Declared after release, since members initialise in declaration order and this one takes its
    // future from it.
    std::shared_future<void> release_ = release.get_future().share();
};

TEST(AppLoggerAppenders, RemovalWaitsForTheWriteInProgress)
{
    AppLogger logger;
    auto gate = std::make_shared<GateSink>();
    logger.AddAppender(gate);
    auto entered = gate->entered.get_future();
    std::thread writer([&] { VXLOG_TO(logger, LOG_INFO, nullptr) << "held"; });
    if (entered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // FAIL returns from the test, and destroying a thread that is still joinable would
        // terminate the process.
        writer.join();  // the write went past the appender
        FAIL() << "the write never reached the appender";
    }

    // The async policy forces a separate thread; a deferred call would make wait_for report
    // deferred instead of timeout.
    auto removed = std::async(std::launch::async, [&] { return logger.RemoveAppender(gate.get()); });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "removal returned while the appender was still writing";
    // Must precede removed.get(): the removal waits for the write, and the write waits for this.
    gate->release.set_value();
    EXPECT_TRUE(removed.get());
    writer.join();

    VXLOG_TO(logger, LOG_INFO, nullptr) << "after";
    EXPECT_EQ(gate->writes, 1);
    EXPECT_EQ(logger.AppenderCount(), 0u);
    // The test's own shared_ptr keeps the pointer valid, so this checks only that a second removal
    // finds nothing.
    EXPECT_FALSE(logger.RemoveAppender(gate.get()));
}

} // namespace
