/*
 * Fans each record out to the appenders on the thread that logs it. LogStream gathers the text
 * piece by piece, its destructor hands the whole message to AppLogger::Write, and Write passes the
 * finished record to the appenders one after another. The list of appenders is the shared state:
 * writers and Flush read it under a shared lock, while adding and removing take gate_ first and
 * then the exclusive lock. Write does not test the severity, so a caller must ask Passes first, as
 * the macros do.
 */
#include "app/host/log/applogger.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <spdlog/details/os.h>
#include <spdlog/sinks/sink.h>

#include "app/host/log/logformatter.h"
#include "platform/text.h"

const char *LogSeverityName(int severity)
{
    // Indexed by severity, so the order must follow the LogSeverity values 0 to 6.
    static const char *const names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"};
    return severity >= 0 && severity <= LOG_VERBOSE ? names[severity] : names[0];
}

int LogSeverityFromText(std::string_view text)
{
    if (text.empty())
        return LOG_NONE;
    // toupper is undefined for most negative values, so the char goes through unsigned char first.
    switch (std::toupper(static_cast<unsigned char>(text.front()))) {
    case 'D': return LOG_DEBUG;
    case 'E': return LOG_ERROR;
    case 'F': return LOG_FATAL;
    case 'I': return LOG_INFO;
    case 'V': return LOG_VERBOSE;
    case 'W': return LOG_WARNING;
    default: return LOG_NONE;
    }
}

AppLogger::AppLogger() : maxSeverity_(LOG_DEBUG) {}

AppLogger::~AppLogger() = default;

void AppLogger::SetMaxSeverity(int severity)
{
    // Relaxed is enough because the value guards no other data; a thread may act on the old
    // maximum for a moment.
    maxSeverity_.store(severity, std::memory_order_relaxed);
}

void AppLogger::AddAppender(std::shared_ptr<spdlog::sinks::sink> appender)
{
    if (!appender)
        return;
    std::lock_guard gate(gate_);
    std::unique_lock lock(mutex_);
    appenders_.push_back(std::move(appender));
}

bool AppLogger::RemoveAppender(const spdlog::sinks::sink *appender)
{
    std::shared_ptr<spdlog::sinks::sink> removed;  // released outside the lock
    std::lock_guard gate(gate_);
    std::unique_lock lock(mutex_);
    for (auto it = appenders_.begin(); it != appenders_.end(); ++it) {
        if (it->get() == appender) {
            // Taking the reference out before the erase lets the appender's destructor, if this
            // was the last reference, run after both locks are released: locals are destroyed in
            // reverse order and removed was declared first.
            removed = std::move(*it);
            appenders_.erase(it);
            return true;
        }
    }
    return false;
}

size_t AppLogger::AppenderCount() const
{
    std::shared_lock lock(mutex_);
    return appenders_.size();
}

void AppLogger::Write(int severity, const void *object, const char *function, int line,
                      std::string_view message)
{
    AppLogRecord record;
    record.level = LogLevelOfSeverity(severity);
    record.time = spdlog::log_clock::now();
    record.thread_id = spdlog::details::os::thread_id();
    record.source = spdlog::source_loc{nullptr, line, function};
    // The payload only views the caller's bytes, so they must stay alive until Write returns.
    record.payload = spdlog::string_view_t(message.data(), message.size());
    record.severity = severity;
    record.object = object;
    // Appenders run under the shared lock so that RemoveAppender can wait for
    // the writes in progress; the appenders serialise among themselves. The
    // gate holds new records back while the list is being changed.
    { std::lock_guard gate(gate_); }
    std::shared_lock lock(mutex_);
    for (const auto &appender : appenders_) {
        try {
            appender->log(record);
        } catch (...) {
            // A failing appender loses this record; logging never throws.
        }
    }
}

void AppLogger::Flush()
{
    std::shared_lock lock(mutex_);
    for (const auto &appender : appenders_) {
        try {
            appender->flush();
        } catch (...) {
        }
    }
}

AppLogger &AppLog()
{
    // Never destroyed: threads may log until the process ends.
    static AppLogger *logger = new AppLogger;
    return *logger;
}

LogStream::~LogStream()
{
    logger_.Write(severity_, object_, function_, line_, message_);
}

LogStream &LogStream::operator<<(std::u16string_view text)
{
    message_ += plat::Utf16ToUtf8Lenient(text);
    return *this;
}

LogStream &LogStream::operator<<(long long value)
{
    // The longest value, -9223372036854775808, takes 20 characters; to_chars adds no terminator,
    // so res.ptr marks the end.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    message_.append(buf, res.ptr);
    return *this;
}

LogStream &LogStream::operator<<(unsigned long long value)
{
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    message_.append(buf, res.ptr);
    return *this;
}

LogStream &LogStream::operator<<(double value)
{
    // %g keeps six significant digits: 0.12345678 is logged as 0.123457.
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%g", value);
    message_.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return *this;
}

LogStream &LogStream::operator<<(const void *pointer)
{
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%016llX",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    message_.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return *this;
}
