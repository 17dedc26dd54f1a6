// The event log: a per-user file with one line per report.
//
// The file is VESSIX_EVENTLOG when that is set, else "eventlog.txt" beside the
// registry directory: in the parent of VESSIX_REGISTRY_DIR, else of
// $XDG_CONFIG_HOME/vessix/registry, else of ~/.config/vessix/registry. Missing
// directories are created 0700, the file 0600.
//
// A line is
//   <UTC time> <source> <type> [<pid>]: <text>
// with the time as 2024-05-01T12:34:56.789Z, the type "error", "warning" or
// "information", and the text on one line: a backslash is written "\\", a line
// feed "\n", a carriage return "\r", a tab "\t" and other control characters "\xHH". A
// trailing line end of the text is dropped first. Each line is written with one
// append, so reports of several processes do not interleave.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Entry types, with their Windows values.
enum class EventType : unsigned short {
    Error = 1,
    Warning = 2,
    Information = 4,
};

// The event-log file. False with the last error set when no location can be
// found (no HOME, or a relative value).
bool EventLogPath(std::string &out);

// Appends one entry. An empty source fails with ERROR_INVALID_PARAMETER (87), as
// registering a nameless event source does; other failures set the last error
// from the file system.
bool ReportEvent(std::string_view source, EventType type, std::string_view text);

// The one-line form of a text as ReportEvent writes it (see above).
std::string EscapeEventText(std::string_view text);

}  // namespace plat
