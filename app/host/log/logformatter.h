// How the application's records are written: the record as the appenders see
// it, and the formatters of the log file (CSV) and of the console (text).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

// A record of the application logger. The logger hands its appenders this type;
// the formatters below read the fields spdlog's message has no room for. They
// are meant for the application logger's appenders only.
struct AppLogRecord : spdlog::details::log_msg {
    int severity = 0;
    const void *object = nullptr;
};

spdlog::level::level_enum LogLevelOfSeverity(int severity);
int LogSeverityOfLevel(spdlog::level::level_enum level);

// "void Watchdog::SpawnWatchdogProcess(int)" -> "Watchdog::SpawnWatchdogProcess":
// the qualified name without return type and parameters.
std::string LogFunctionName(std::string_view prettyFunction);

// The text with its control characters written out, so that a record stays
// one line and no terminal escape reaches a reader of the log raw: line feed,
// carriage return and tab as \n, \r and \t, the other C0 controls and DEL as
// \xNN, the C1 controls (U+0080 to U+009F) as \u00NN. Everything else,
// backslashes included (Windows paths), stays as it is.
std::string EscapeLogControls(std::string_view text);
// Whether the text holds a character EscapeLogControls writes out.
bool HasLogControls(std::string_view text);

// Local date and time of a record, converted once per second.
class LogLocalTime {
public:
    const std::tm &Of(std::time_t seconds);

private:
    std::time_t seconds_ = -1;
    std::tm tm_{};
};

// One line of the log file, in the file's bytes:
//   Date;Time;Severity;TID;This;Function;Message CR LF
// e.g. 2026/03/14;09:26:53.589;WARN;4242;0000000000000000;main@12;"text"
// The message is cut to 32,000 characters (UTF-16 units) with "..."
// appended, its control characters escaped (EscapeLogControls; a line feed is
// \n, so a record is always one line), and quoted with inner double quotes
// doubled. The function name is escaped the same way.
class CsvLogFormatter final : public spdlog::formatter {
public:
    // The byte-order mark and the header line a new file starts with.
    static std::string_view FileHeader();
    static constexpr size_t kMaxMessageChars = 32000;

    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    LogLocalTime localTime_;
};

// One console line: "2026-03-14 09:26:53.589 WARN  [4242] [main@12] text\n",
// the function name and text with their control characters escaped. The
// severity and what follows it is the colour range.
class TxtLogFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    LogLocalTime localTime_;
};
