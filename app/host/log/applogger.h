// The application's logger: one process-wide object that every part of the
// application writes its diagnostics through.
//
// A record carries its severity, time, thread, the object it was written from
// (null in free functions), the function and source line, and a UTF-8 message.
// The logger passes a record only when its severity is at most the logger's
// maximum severity, and hands it to its appenders (spdlog sinks) in the order
// they were added. Each appender serialises its own writes.
//
//   VXLOG(LOG_ERROR) << "Failed to open " << path;         // free function
//   VXLOG_THIS(LOG_DEBUG) << "connected";                   // member function
//
// A record below the logger's severity is never built: the stream expression
// is not evaluated.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

// Severities; a logger set to severity N passes records of severity 1 to N, and
// records of severity LOG_NONE always.
enum LogSeverity : int {
    LOG_NONE = 0,
    LOG_FATAL = 1,
    LOG_ERROR = 2,
    LOG_WARNING = 3,
    LOG_INFO = 4,
    LOG_DEBUG = 5,
    LOG_VERBOSE = 6,
};

// The name a severity has in the log ("NONE", "FATAL", "ERROR", "WARN", "INFO",
// "DEBUG", "VERB"); "NONE" for a number outside 0 to 6.
const char *LogSeverityName(int severity);
// The severity a text names by its first letter, upper-cased: D 5, E 2, F 1,
// I 4, V 6, W 3; anything else, and the empty text, 0. Both "WARN" and
// "WARNING" name 3.
int LogSeverityFromText(std::string_view text);

class AppLogger {
public:
    AppLogger();
    ~AppLogger();
    AppLogger(const AppLogger &) = delete;
    AppLogger &operator=(const AppLogger &) = delete;

    int MaxSeverity() const { return maxSeverity_.load(std::memory_order_relaxed); }
    void SetMaxSeverity(int severity);
    bool Passes(int severity) const { return severity <= MaxSeverity(); }

    // Adds an appender after the others. The logger keeps its reference until
    // the appender is removed.
    void AddAppender(std::shared_ptr<spdlog::sinks::sink> appender);
    // Removes an appender under the logger's lock: when this returns no thread
    // is inside the appender any more and none will enter it again, so an
    // appender that is about to be destroyed can leave first. False when it
    // was not added.
    bool RemoveAppender(const spdlog::sinks::sink *appender);
    size_t AppenderCount() const;

    // Writes one record (the macros below call this); the severity check is
    // the caller's.
    void Write(int severity, const void *object, const char *function, int line,
               std::string_view message);
    void Flush();

private:
    std::atomic<int> maxSeverity_;
    // Writers of records share mutex_; changes of the list take it alone. A
    // change holds gate_ while it waits, so that a steady stream of records
    // cannot keep it waiting.
    std::mutex gate_;
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> appenders_;
};

// The process-wide logger. It exists from its first use with severity debug
// and no appenders; the application's start-up gives it its appenders.
AppLogger &AppLog();

// Collects one record's message and writes it when it goes out of scope.
class LogStream {
public:
    LogStream(AppLogger &logger, int severity, const void *object, const char *function, int line)
        : logger_(logger), severity_(severity), object_(object), function_(function), line_(line)
    {
    }
    ~LogStream();
    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;

    LogStream &operator<<(std::string_view text)
    {
        message_.append(text);
        return *this;
    }
    LogStream &operator<<(const char *text) { return *this << std::string_view(text ? text : "(null)"); }
    LogStream &operator<<(const std::string &text) { return *this << std::string_view(text); }
    LogStream &operator<<(char c)
    {
        message_.push_back(c);
        return *this;
    }
    LogStream &operator<<(std::u16string_view text);
    LogStream &operator<<(const char16_t *text) { return *this << std::u16string_view(text ? text : u"(null)"); }
    LogStream &operator<<(const std::u16string &text) { return *this << std::u16string_view(text); }
    LogStream &operator<<(bool value) { return *this << (value ? "true" : "false"); }
    LogStream &operator<<(int value) { return *this << static_cast<long long>(value); }
    LogStream &operator<<(long value) { return *this << static_cast<long long>(value); }
    LogStream &operator<<(long long value);
    LogStream &operator<<(unsigned value) { return *this << static_cast<unsigned long long>(value); }
    LogStream &operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }
    LogStream &operator<<(unsigned long long value);
    LogStream &operator<<(double value);
    LogStream &operator<<(const void *pointer);

private:
    AppLogger &logger_;
    int severity_;
    const void *object_;
    const char *function_;
    int line_;
    std::string message_;
};

// A loop that runs once when the record passes, so that the macro is one
// statement that an unbraced if/else around it cannot take apart.
#define VXLOG_TO(logger, severity, object)                                                   \
    for (bool vxLogPasses_ = (logger).Passes(severity); vxLogPasses_; vxLogPasses_ = false) \
    ::LogStream((logger), (severity), (object), __PRETTY_FUNCTION__, __LINE__)
#define VXLOG(severity) VXLOG_TO(::AppLog(), severity, nullptr)
#define VXLOG_THIS(severity) VXLOG_TO(::AppLog(), severity, static_cast<const void *>(this))
