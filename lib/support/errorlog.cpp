// The process error log.

#include "lib/support/errorlog.h"

#include <cstdlib>
#include <string_view>

#include "lib/support/error.h"
#include "platform/eventlog.h"
#include "platform/process.h"

namespace {

// Formats an Error into text and sends it to one of three destinations: a standard stream, a log
// file or the event log. Report builds the text and passes it to LogWrite, which picks the
// destination from the type and the log file; Abort reports with every flag and then exits. The
// event log is also the fallback when a log file write fails or a standard stream is closed. The
// settings are shared by the whole process, and the lock covers only the log file write.
constexpr const char *kDefaultTag = "Error";

} // namespace

ErrorLogSink::~ErrorLogSink() = default;

ErrorLog &ErrorLog::Instance()
{
    // Never destroyed: errors may still be reported while the process exits.
    static ErrorLog *log = new ErrorLog;
    return *log;
}

ErrorLog::ErrorLog() : tag(kDefaultTag), type(LOG_STDERR), logFile(nullptr), hook(nullptr), hookContext(nullptr), locking(false)
{
}

void ErrorLog::Reset()
{
    tag.Set(kDefaultTag);
    type = LOG_STDERR;
    logFile = nullptr;
    hook = nullptr;
    hookContext = nullptr;
    locking = false;
}

void ErrorLog::SetTag(const char *newTag)
{
    if (!newTag)
        Reset();
    else
        tag.Set(newTag);
}

void ErrorLog::EnableLock()
{
    locking = true;
}

void ErrorLog::EventLog(int eventType, const StrPtr &text)
{
    // A report that cannot be logged is lost, as with a failed event source.
    plat::ReportEvent(std::string_view(tag.Text(), tag.Length()), static_cast<plat::EventType>(eventType),
                      std::string_view(text.Text(), text.Length()));
}

void ErrorLog::Report(const Error *e, int flags)
{
    // Compares the severity rather than calling Test(), which is false for E_INFO, so
    // informational errors are still reported.
    if (!e || e->GetSeverity() == E_EMPTY)
        return;

    StrBuf text;
    e->Fmt(&text, Error::EF_NEWLINE | ((flags & REPORT_PREFIX) ? Error::EF_INDENT : 0));

    // The tag goes along as the event source, so no header line is added; this path returns before
    // the hook.
    if (type == LOG_EVENTLOG) {
        EventLog(static_cast<int>(e->IsFatal() ? plat::EventType::Error : plat::EventType::Warning), text);
        if (flags & REPORT_STDERR)
            StdWrite(text, true);
        return;
    }

    if (flags & REPORT_PREFIX) {
        StrBuf prefixed;
        prefixed << tag << " " << e->FmtSeverity() << ":\n" << text;
        LogWrite(prefixed, (flags & REPORT_STDERR) != 0);
    } else {
        LogWrite(text, (flags & REPORT_STDERR) != 0);
    }
    if ((flags & REPORT_HOOK) && hook)
        hook(hookContext, e);
}

void ErrorLog::Abort(const Error *e)
{
    if (!e || !e->Test())
        return;
    Report(e, REPORT_PREFIX | REPORT_HOOK | REPORT_STDERR);
    if (plat::IsDebuggerPresent()) {
        plat::OutputDebugString("event: Process Abort");
        plat::DebugBreak();
    }
    std::exit(-1);
}

void ErrorLog::LogWrite(const StrPtr &text, bool alsoStderr)
{
    if (type == LOG_EVENTLOG) {
        EventLog(static_cast<int>(plat::EventType::Information), text);
        if (!alsoStderr)
            return;
    } else if (logFile) {
        Error fileError;
        {
            // The guard stays empty unless locking is on. The block releases the mutex before a
            // failed write is reported below.
            std::unique_lock<std::mutex> guard;
            if (locking)
                guard = std::unique_lock<std::mutex>(lock);
            logFile->Write(text, &fileError);
        }
        if (fileError.Test()) {
            EventLog(static_cast<int>(plat::EventType::Information), text);
            StrBuf why;
            fileError.Fmt(&why, Error::EF_NEWLINE);
            EventLog(static_cast<int>(fileError.IsFatal() ? plat::EventType::Error : plat::EventType::Warning), why);
        }
        if (!alsoStderr)
            return;
    }

    StdWrite(text, type != LOG_STDOUT);
    // With LOG_STDERR the first write already reached standard error. With LOG_STDOUT a second
    // write follows unless both streams are consoles, where the text would show twice; with output
    // redirected to a file, both get it.
    if (type == LOG_STDOUT && alsoStderr &&
        !(plat::StdHandleIsConsole(plat::STD_OUTPUT) && plat::StdHandleIsConsole(plat::STD_ERROR)))
        StdWrite(text, true);
}

void ErrorLog::StdWrite(const StrPtr &text, bool toStderr)
{
    const int stream = toStderr ? plat::STD_ERROR : plat::STD_OUTPUT;
    if (!plat::StdHandleAttached(stream)) {
        EventLog(static_cast<int>(plat::EventType::Information), text);
        return;
    }
    plat::WriteStdHandle(stream, text.Text(), static_cast<size_t>(text.Length()));
}
