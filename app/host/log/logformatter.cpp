/*
 * Turns a log record into bytes: one CSV row for the log file or one text line for the console.
 * Both format methods split the time into local date and milliseconds, reduce the function
 * signature to a qualified name, and escape control characters in the name and the message. The
 * CSV path also cuts long messages and doubles quotes. Each formatter caches the last converted
 * second without a lock, so two threads must not format through the same object at once.
 */
#include "app/host/log/logformatter.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "app/host/log/applogger.h"

spdlog::level::level_enum LogLevelOfSeverity(int severity)
{
    // spdlog passes levels at or above the threshold, the other way round from
    // our severities; "none" maps to spdlog's highest level so that it always
    // passes, as it does here.
    switch (severity) {
    case LOG_FATAL: return spdlog::level::critical;
    case LOG_ERROR: return spdlog::level::err;
    case LOG_WARNING: return spdlog::level::warn;
    case LOG_INFO: return spdlog::level::info;
    case LOG_DEBUG: return spdlog::level::debug;
    case LOG_VERBOSE: return spdlog::level::trace;
    default: return spdlog::level::off;
    }
}

int LogSeverityOfLevel(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical: return LOG_FATAL;
    case spdlog::level::err: return LOG_ERROR;
    case spdlog::level::warn: return LOG_WARNING;
    case spdlog::level::info: return LOG_INFO;
    case spdlog::level::debug: return LOG_DEBUG;
    case spdlog::level::trace: return LOG_VERBOSE;
    default: return LOG_NONE;
    }
}

// Scans forward for the end of the name and then backward from there for its start. In
// "std::vector<int> Foo::Bar(int)" the first '(' outside angle brackets follows Bar, and the
// nearest blank before it precedes Foo, which leaves "Foo::Bar". A text without such a '(' comes
// back whole.
std::string LogFunctionName(std::string_view pretty)
{
    // The parameter list starts at the first '(' outside template arguments,
    // except the one that belongs to the name "operator()".
    size_t end = std::string_view::npos;
    int angles = 0;
    for (size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (c == '<')
            ++angles;
        else if (c == '>' && angles > 0)
            --angles;
        else if (c == '(' && angles == 0) {
            if (pretty.substr(0, i).ends_with("operator") && i + 1 < pretty.size() && pretty[i + 1] == ')') {
                // Steps onto the ')' so that the loop goes on behind "operator()" and finds the
                // '(' of the real parameter list.
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    if (end == std::string_view::npos)
        return std::string(pretty);
    // The return type ends at the last blank outside template arguments.
    size_t begin = 0;
    angles = 0;
    // Walking backward, '>' opens a template argument list and '<' closes it, so the blank in
    // "Map<int, long>::Find" is not taken for the end of the return type.
    for (size_t i = end; i-- > 0;) {
        const char c = pretty[i];
        if (c == '>')
            ++angles;
        else if (c == '<' && angles > 0)
            --angles;
        else if (c == ' ' && angles == 0) {
            begin = i + 1;
            break;
        }
    }
    return std::string(pretty.substr(begin, end - begin));
}

namespace {

// The length of the control character at text[i] (1 for C0 and DEL, 2 for a
// C1 control in UTF-8), or 0 when there is none.
size_t LogControlAt(std::string_view text, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F)
        return 1;
    // The lead byte 0xC2 also starts printable characters: 0xC2 0x9B is the control U+009B, while
    // 0xC2 0xA9 gives 0.
    if (c == 0xC2 && i + 1 < text.size()) {
        const unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F)
            return 2;
    }
    return 0;
}

} // namespace

bool HasLogControls(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i)
        if (LogControlAt(text, i))
            return true;
    return false;
}

std::string EscapeLogControls(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t control = LogControlAt(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (control == 0) {
            out.push_back(text[i++]);
        } else if (control == 2) {
            const unsigned char code = static_cast<unsigned char>(text[i + 1]);
            out += "\\u00";
            out.push_back(kHex[code >> 4]);
            out.push_back(kHex[code & 0xF]);
            i += 2;
        } else {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += "\\x";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
            ++i;
        }
    }
    return out;
}

const std::tm &LogLocalTime::Of(std::time_t seconds)
{
    // Records within the same second reuse tm_, which saves the time zone conversion; the returned
    // reference shows the new time after a later call for another second.
    if (seconds != seconds_) {
        localtime_r(&seconds, &tm_);
        seconds_ = seconds;
    }
    return tm_;
}

namespace {

struct LogTimeParts {
    const std::tm *tm;
    unsigned millis;
};

LogTimeParts SplitLogTime(LogLocalTime &local, spdlog::log_clock::time_point time)
{
    const auto since = time.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    return {&local.Of(static_cast<std::time_t>(secs.count())), static_cast<unsigned>(millis)};
}

void AppendLogText(spdlog::memory_buf_t &dest, std::string_view text)
{
    dest.append(text.data(), text.data() + text.size());
}

// The text with its control characters escaped; most texts have none and are
// appended as they are.
void AppendLogEscaped(spdlog::memory_buf_t &dest, std::string_view text)
{
    if (HasLogControls(text))
        AppendLogText(dest, EscapeLogControls(text));
    else
        AppendLogText(dest, text);
}

void AppendLogPrintf(spdlog::memory_buf_t &dest, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void AppendLogPrintf(spdlog::memory_buf_t &dest, const char *format, ...)
{
    char buf[96];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a longer text is limited to
    // the 95 characters that buf holds before its terminator.
    if (n > 0)
        dest.append(buf, buf + std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// The number of leading bytes of a UTF-8 text that hold at most maxUnits UTF-16
// units, never ending inside a character.
size_t Utf8PrefixOfUnits(std::string_view text, size_t maxUnits)
{
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        size_t need = 1;
        // A character of four bytes lies above U+FFFF and takes a surrogate pair, two units. With
        // a limit of 2, "a" followed by such a character stops after "a", since 1 + 2 exceeds 2.
        if (lead >= 0xF0) {
            len = 4;
            need = 2;
        } else if (lead >= 0xE0) {
            len = 3;
        } else if (lead >= 0xC0) {
            len = 2;
        }
        if (units + need > maxUnits)
            break;
        units += need;
        i = std::min(text.size(), i + len);
    }
    return i;
}

} // namespace

std::string_view CsvLogFormatter::FileHeader()
{
    return "\xEF\xBB\xBF"
           "Date;Time;Severity;TID;This;Function;Message\r\n";
}

void CsvLogFormatter::format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest)
{
    // The cast is unchecked: msg must be the AppLogRecord that AppLogger::Write builds, or
    // severity and object are read from memory that does not hold them.
    const auto &record = static_cast<const AppLogRecord &>(msg);
    const LogTimeParts t = SplitLogTime(localTime_, msg.time);
    AppendLogPrintf(dest, "%d/%02d/%02d;%02d:%02d:%02d.%03u;%s;%zu;%016llX;", t.tm->tm_year + 1900,
                    t.tm->tm_mon + 1, t.tm->tm_mday, t.tm->tm_hour, t.tm->tm_min, t.tm->tm_sec, t.millis,
                    LogSeverityName(record.severity), msg.thread_id,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record.object)));
    // A null function name becomes an empty text, since a string_view must not be built from a
    // null pointer.
    AppendLogEscaped(dest, LogFunctionName(msg.source.funcname ? msg.source.funcname : ""));
    AppendLogPrintf(dest, "@%d;", msg.source.line);

    std::string_view message(msg.payload.data(), msg.payload.size());
    bool cut = false;
    if (message.size() > kMaxMessageChars) {  // more bytes than characters allowed: count them
        // Cutting comes before escaping, so the limit counts the message's own characters and no
        // escape is split in half; the row may then be longer than the limit.
        const size_t keep = Utf8PrefixOfUnits(message, kMaxMessageChars);
        cut = keep < message.size();
        message = message.substr(0, keep);
    }
    // Declared out here because message views it until the loop below has finished.
    std::string escaped;
    if (HasLogControls(message)) {
        escaped = EscapeLogControls(message);
        message = escaped;
    }
    dest.push_back('"');
    for (const char c : message) {
        if (c == '"')
            dest.push_back('"');
        dest.push_back(c);
    }
    if (cut)
        AppendLogText(dest, "...");
    AppendLogText(dest, "\"\r\n");
}

std::unique_ptr<spdlog::formatter> CsvLogFormatter::clone() const
{
    // The clone starts with an empty time cache of its own, so nothing mutable is shared with this
    // formatter.
    return std::make_unique<CsvLogFormatter>();
}

void TxtLogFormatter::format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest)
{
    const auto &record = static_cast<const AppLogRecord &>(msg);
    const LogTimeParts t = SplitLogTime(localTime_, msg.time);
    AppendLogPrintf(dest, "%d-%02d-%02d %02d:%02d:%02d.%03u ", t.tm->tm_year + 1900, t.tm->tm_mon + 1,
                    t.tm->tm_mday, t.tm->tm_hour, t.tm->tm_min, t.tm->tm_sec, t.millis);
    msg.color_range_start = dest.size();
    AppendLogPrintf(dest, "%-5s [%zu] [", LogSeverityName(record.severity), msg.thread_id);
    AppendLogEscaped(dest, LogFunctionName(msg.source.funcname ? msg.source.funcname : ""));
    AppendLogPrintf(dest, "@%d] ", msg.source.line);
    AppendLogEscaped(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    // Taken before the line feed, so the colour ends on the line it belongs to.
    msg.color_range_end = dest.size();
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> TxtLogFormatter::clone() const
{
    return std::make_unique<TxtLogFormatter>();
}
