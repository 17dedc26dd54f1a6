// The process-wide sink for errors that no caller takes: writes them to standard
// error (or output), to an optional log file, or to the event log, and ends the
// process on an abort.
//
//   ErrorLog::Instance().Report(&e, ErrorLog::REPORT_PREFIX | ErrorLog::REPORT_HOOK);
#pragma once

#include <mutex>

#include "lib/support/strbuf.h"

class Error;

// Where the error log writes its texts as its log file. The file layer, above
// this one, gives the kind that appends to one of its files (ErrorLogFile).
class ErrorLogSink {
public:
    virtual ~ErrorLogSink();
    // Writes one text; a failure goes to e.
    virtual void Write(const StrPtr &text, Error *e) = 0;
};

class ErrorLog {
public:
    // Bits of Report's flags.
    enum ReportFlags {
        REPORT_PREFIX = 1,  // a header line "<tag> <severity>:" and the messages indented
        REPORT_HOOK = 2,    // call the hook afterwards (when one is set)
        REPORT_STDERR = 4,  // also write to standard error
    };
    // Where the text goes.
    enum LogType {
        LOG_STDOUT = 1,
        LOG_STDERR = 2,  // initial
        LOG_EVENTLOG = 3,
    };
    using Hook = void (*)(void *context, const Error *e);

    // The one error log of the process.
    static ErrorLog &Instance();

    // Nothing for an empty Error.
    void Report(const Error *e, int flags);
    // For a warning or worse: Report with every flag, a break into an attached
    // debugger, then exit(-1). Anything less returns at once.
    void Abort(const Error *e);
    void LogWrite(const StrPtr &text, bool alsoStderr = false);
    // To standard error or output; to the event log when that stream is closed.
    void StdWrite(const StrPtr &text, bool toStderr);

    // The event-log source and report prefix ("Error" initially). A null tag
    // resets the whole record: standard error, tag "Error", no log file, no lock.
    void SetTag(const char *tag);
    const char *GetTag() const { return tag.Text(); }
    void SetType(LogType newType) { type = newType; }
    LogType GetType() const { return type; }
    // The log file, written for every text (not owned; the caller keeps it
    // alive until it sets another or null).
    void SetLog(ErrorLogSink *file) { logFile = file; }
    ErrorLogSink *GetLog() const { return logFile; }
    void SetHook(void *context, Hook newHook) { hookContext = context; hook = newHook; }
    // Serialises writes to the log file.
    void EnableLock();
    // Back to the initial record.
    void Reset();

private:
    ErrorLog();

    void EventLog(int eventType, const StrPtr &text);

    StrBuf tag;
    LogType type;
    ErrorLogSink *logFile;
    Hook hook;
    void *hookContext;
    std::mutex lock;
    bool locking;  // the lock guards the log file
};
