// The event log as a per-user file.

#include "platform/eventlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/process.h"

namespace plat {

namespace {

// Appends one line of text per reported event to a log file found through environment variables.
// ReportEvent asks EventLogPath for the file, creates its folder where needed, builds the whole
// line in memory and hands it to a single WritePipe call. Source and text both pass through
// EscapeEventText, so a line break inside them cannot start a second entry. Failures come back as
// false, and no state is kept between calls.
bool Absolute(const char *value)
{
    return value && value[0] == '/';
}

// A lone "/" stays, so a path that starts at the root never becomes empty.
std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// mkdir -p with mode 0700 for the directories it creates.
bool MakeDirectories(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    size_t slash = dir.rfind('/');
    // Parents come first: for /a/b/c the recursion settles /a, then /a/b. It ends at a directory
    // that exists, or at a name with no slash beyond a leading one.
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash)))
        return false;
    // EEXIST counts as success, since another process may create the directory after the stat
    // above.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

const char *TypeName(EventType type)
{
    switch (type) {
    case EventType::Error: return "error";
    case EventType::Warning: return "warning";
    default: return "information";
    }
}

} // namespace

bool EventLogPath(std::string &out)
{
    // An empty value counts as unset. Unlike the folders below, this path may be relative.
    if (const char *file = std::getenv("VESSIX_EVENTLOG"); file && *file) {
        out = file;
        return true;
    }
    std::string registry;
    if (const char *dir = std::getenv("VESSIX_REGISTRY_DIR"); Absolute(dir)) {
        registry = dir;
    } else if (const char *config = std::getenv("XDG_CONFIG_HOME"); Absolute(config)) {
        registry = std::string(config) + "/vessix/registry";
    } else if (const char *home = std::getenv("HOME"); Absolute(home)) {
        registry = std::string(home) + "/.config/vessix/registry";
    } else {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    registry = StripTrailingSlashes(registry);
    size_t slash = registry.rfind('/');
    // The log sits beside the registry folder: /home/u/.config/vessix/registry gives
    // /home/u/.config/vessix/eventlog.txt. For /registry the slash is at 0 and the parent is "/",
    // which already ends in the separator.
    std::string parent = slash == 0 ? std::string("/") : registry.substr(0, slash);
    out = StripTrailingSlashes(parent) + (parent == "/" ? "" : "/") + "eventlog.txt";
    return true;
}

std::string EscapeEventText(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Doubled so that a backslash followed by n in the text stays distinct from an escaped
        // line break.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            // Four characters and the terminator: byte 0x1B becomes \x1B.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool ReportEvent(std::string_view source, EventType type, std::string_view text)
{
    if (source.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string path;
    if (!EventLogPath(path))
        return false;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash)))
        return false;

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[80];
    // tm_year counts from 1900 and tm_mon from 0; 7654321 ns print as .007.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(now.tv_nsec / 1000000));

    std::string line = stamp;
    line += ' ';
    line += EscapeEventText(source);
    line += ' ';
    line += TypeName(type);
    line += " [" + std::to_string(GetCurrentProcessId()) + "]: ";
    line += EscapeEventText(text);
    line += '\n';

    // O_APPEND puts each write at the current end of the file, also with several processes
    // logging. O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    bool ok = WritePipe(fd, line.data(), line.size());
    // Kept across close, so that the caller sees the error of the write.
    uint32_t err = GetLastError();
    close(fd);
    if (!ok)
        SetLastError(err);
    return ok;
}

}  // namespace plat
