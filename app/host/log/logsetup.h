// The application log's set-up at start: where the file lives, how many files
// of what size it keeps, and which appenders the logger starts with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/path.h"

class AppLogger;

// The two retention values, read once at start from the current user's key
// "Software\Vantorix Software\Vessix". Each must be a REG_DWORD from 1 to 1000;
// anything else (missing, another type or length, out of range) gives the
// default, unclamped.
struct LogRetention {
    static constexpr int kDefaultMaxFiles = 20;
    static constexpr int kDefaultMaxFileSizeMB = 10;
    int maxLogFiles = kDefaultMaxFiles;
    int maxLogFileSizeMB = kDefaultMaxFileSizeMB;

    uint64_t MaxFileSize() const { return static_cast<uint64_t>(maxLogFileSizeMB) * 1048576u; }
};
LogRetention ReadLogRetention();

// The log file: "vessix.csv" in the folder ".vessix" of the user's profile
// folder, which is created here (CreateLogFolder). When the profile folder is unknown (or the
// path would not fit the 260-character path limit) the file is "vessix.csv" in
// the working directory. When the folder cannot be created, failure holds the
// error record to write once the logger runs: "Failed to create log folder
// <folder> with <four code bytes>".
plat::WinPath LogFilePath(std::string &failure);

// Makes a log folder that only the user can enter (the log records the
// command lines of other programs): created private, or made private when it
// exists (group and other permissions removed). False with the last error
// set when it cannot be made, or belongs to another user, or is no folder.
bool CreateLogFolder(const plat::WinPath &folder);

// Start-up of the application log: the rolling CSV file (LogFilePath, the
// retention values) and the console appender (colours only when the stream
// is a terminal) join the logger, whose severity becomes debug; then the
// error record of LogFilePath, if any, is written.
void SetUpAppLog(AppLogger &logger, FILE *console = stdout);
