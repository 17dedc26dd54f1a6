/*
 * Tests where the error log sends its text and in what form: standard error, standard output, an
 * event-log file, a hook, or a message followed by the end of the process. The fixture points
 * descriptors 1 and 2 at files and names the event log through the environment; a test reports its
 * errors, puts the descriptors back and then compares the contents of the files. The log is one
 * shared instance, so the fixture resets it before and after each test. Cases that end a process
 * run as death tests, without the fixture.
 */
#include "lib/support/errorlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/msgs/msgsupp.h"

namespace errorlog_test {

const ErrorId kWarning = {ErrorId::MakeCode(E_WARN, EV_NONE, 1, 1000, 0), "Watch out."};
const ErrorId kFatal = {ErrorId::MakeCode(E_FATAL, EV_FAULT, 1, 1002, 0), "Cannot go on."};
const ErrorId kInfo = {ErrorId::MakeCode(E_INFO, EV_NONE, 1, 1001, 0), "Just so you know."};

std::string ReadFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, so a check for "" also holds when
    // nothing ever created the event log.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text of each event-log line after its time stamp.
std::vector<std::string> EventTails(const std::string &path)
{
    std::vector<std::string> tails;
    std::istringstream lines(ReadFile(path));
    std::string line;
    // The stamp and its separator take up the first 25 characters. A line too short to hold them
    // is kept whole, so that it shows up in a failed comparison.
    while (std::getline(lines, line))
        tails.push_back(line.size() > 25 ? line.substr(25) : line);
    return tails;
}

std::string Pid()
{
    // The log runs inside the test process, so its entries carry this process's own id.
    return "[" + std::to_string(getpid()) + "]: ";
}

// Standard output and error go to files for the test, the event log to a
// temporary file; the error log starts from its initial record.
class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-errorlog-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        eventLog_ = dir_ + "/events.txt";
        setenv("VESSIX_EVENTLOG", eventLog_.c_str(), 1);
        // Text still buffered from before would otherwise be written after the switch and land in
        // the files that the test compares.
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        int out = open((dir_ + "/out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        int err = open((dir_ + "/err").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        // Descriptors 1 and 2 now keep the files open by themselves, so the first handles can go.
        close(out);
        close(err);
        ErrorLog::Instance().Reset();
    }

    void TearDown() override
    {
        Restore();
        ErrorLog::Instance().Reset();
        unsetenv("VESSIX_EVENTLOG");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Tests call this before their checks, so that failure messages reach the real output.
    // TearDown calls it again for a test that stopped early; the -1 left in savedOut_ turns a
    // second call into a no-op.
    void Restore()
    {
        if (savedOut_ >= 0) {
            dup2(savedOut_, 1);
            dup2(savedErr_, 2);
            close(savedOut_);
            close(savedErr_);
            savedOut_ = savedErr_ = -1;
        }
    }

    std::string Out() { return ReadFile(dir_ + "/out"); }
    std::string Err() { return ReadFile(dir_ + "/err"); }

    std::string dir_;
    std::string eventLog_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

TEST_F(ErrorLogTest, ReportToStandardError)
{
    Error e;
    // Two messages in one error: the later one is printed first. With REPORT_PREFIX a heading
    // comes first and each message is indented by a tab; with no flags the text stands alone.
    e.Set(MsgOs::Sys) << "open for read" << "a.txt" << "Access is denied.";
    e.Set(kFatal);
    ErrorLog &log = ErrorLog::Instance();
    log.Report(&e, ErrorLog::REPORT_PREFIX);
    log.Report(&e, 0);
    // An error without messages and a null pointer both print nothing, even with flags set.
    Error empty;
    log.Report(&empty, 7);
    log.Report(nullptr, 7);
    Restore();
    EXPECT_EQ(Err(), "Error error:\n"
                     "\tCannot go on.\n"
                     "\topen for read: a.txt: Access is denied.\n"
                     "Cannot go on.\n"
                     "open for read: a.txt: Access is denied.\n");
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(ReadFile(eventLog_), "");
}

TEST_F(ErrorLogTest, TagTypeAndHook)
{
    ErrorLog &log = ErrorLog::Instance();
    std::vector<std::string> hooked;
    // A lambda without captures converts to the plain function pointer expected here, so the
    // vector has to travel through the context pointer.
    log.SetHook(&hooked, [](void *context, const Error *err) {
        StrBuf text;
        err->Fmt(&text);
        static_cast<std::vector<std::string> *>(context)->push_back(text.Text());
    });
    log.SetTag("trust");
    log.SetType(ErrorLog::LOG_STDOUT);
    Error warn;
    warn.Set(kWarning);
    log.Report(&warn, ErrorLog::REPORT_PREFIX | ErrorLog::REPORT_HOOK);
    // Without REPORT_HOOK the hook stays silent, which is why two reports leave a single entry in
    // hooked.
    log.Report(&warn, ErrorLog::REPORT_PREFIX);
    // Standard output and error are files, not terminals: flag 4 writes both.
    Error info;
    info.Set(kInfo);
    log.Report(&info, ErrorLog::REPORT_STDERR);
    Restore();
    EXPECT_EQ(Out(), "trust warning:\n\tWatch out.\ntrust warning:\n\tWatch out.\nJust so you know.\n");
    EXPECT_EQ(Err(), "Just so you know.\n");
    EXPECT_EQ(hooked, std::vector<std::string>{"Watch out."});

    // A null tag resets the record.
    log.SetTag(nullptr);
    EXPECT_STREQ(log.GetTag(), "Error");
    EXPECT_EQ(log.GetType(), ErrorLog::LOG_STDERR);
}

TEST_F(ErrorLogTest, EventLogType)
{
    ErrorLog &log = ErrorLog::Instance();
    log.SetType(ErrorLog::LOG_EVENTLOG);
    Error fatal;
    fatal.Set(MsgSupp::NoParm) << "client";
    Error failed;
    failed.Set(MsgOs::Sys) << "pipe" << "" << "The pipe has been ended.";
    // In the event log the heading is left out, and the tab that indents the message is written as
    // a backslash and a t. The kind of entry follows the severity: "error" for the fatal message,
    // "warning" for the failed one.
    log.Report(&fatal, ErrorLog::REPORT_PREFIX | ErrorLog::REPORT_HOOK);
    log.Report(&failed, 0);
    // REPORT_STDERR adds a copy on standard error to the event-log entry, so the message is in the
    // event log twice but on standard error once.
    log.Report(&failed, ErrorLog::REPORT_STDERR);
    // Raw text has no severity and is logged as "information", without its final newline.
    log.LogWrite(StrPtr("plain text\n"));
    Restore();
    EXPECT_EQ(EventTails(eventLog_),
              (std::vector<std::string>{
                  "Error error " + Pid() + "\\tRequired parameter 'client' not set!",
                  "Error warning " + Pid() + "pipe: : The pipe has been ended.",
                  "Error warning " + Pid() + "pipe: : The pipe has been ended.",
                  "Error information " + Pid() + "plain text",
              }));
    EXPECT_EQ(Err(), "pipe: : The pipe has been ended.\n");
    EXPECT_EQ(Out(), "");
}

TEST_F(ErrorLogTest, AbortOnlyForWarningsAndWorse)
{
    Error empty;
    // Abort must return for an empty error and for an information message. If it ended the
    // process, the lines after it would not run.
    ErrorLog::Instance().Abort(&empty);
    Error info;
    info.Set(kInfo);
    ErrorLog::Instance().Abort(&info);
    Restore();
    EXPECT_EQ(Err(), "");
}

// The death tests re-run the test body in a new process: the event-log path is
// handed down in the environment so that both sides use the same file.
TEST(ErrorLogDeath, ClosedStandardErrorGoesToTheEventLog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir;
    if (const char *inherited = std::getenv("VX_TEST_EVENTLOG_DIR")) {
        dir = inherited;
    } else {
        char templ[] = "/tmp/vx-errorlog-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        setenv("VX_TEST_EVENTLOG_DIR", dir.c_str(), 1);
    }
    const std::string eventLog = dir + "/events.txt";
    setenv("VESSIX_EVENTLOG", eventLog.c_str(), 1);
    // The child closes its standard error before it reports, so the text has to turn up in the
    // event log, which the parent reads afterwards.
    EXPECT_EXIT(
        {
            close(2);
            Error e;
            e.Set(MsgOs::Sys) << "open for write" << "log.txt" << "Access is denied.";
            ErrorLog::Instance().Reset();
            ErrorLog::Instance().Report(&e, ErrorLog::REPORT_PREFIX | ErrorLog::REPORT_HOOK);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Left set, the variable would make a repeated run in this process take itself for the child
    // and use a directory that is already removed.
    unsetenv("VX_TEST_EVENTLOG_DIR");
    unsetenv("VESSIX_EVENTLOG");
    const std::vector<std::string> tails = EventTails(eventLog);
    std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_EQ(tails.size(), 1u);
    // One information entry under "Error" whose first line is "Error error:".
    EXPECT_EQ(tails[0].substr(0, 18), "Error information ");
    // Newline and tab are stored as escapes, so a report of two lines stays one line of the file
    // and counts as one entry.
    EXPECT_NE(tails[0].find("]: Error error:\\n\\topen for write: log.txt: Access is denied."), std::string::npos)
        << tails[0];
}

TEST(ErrorLogDeath, AbortEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with status 255 and its standard error must match the pattern. If Abort
    // returned, the block would run to its end and the death test would fail.
    EXPECT_EXIT(
        {
            Error warn;
            warn.Set(kWarning);
            ErrorLog::Instance().Reset();
            ErrorLog::Instance().Abort(&warn);
        },
        ::testing::ExitedWithCode(255), "Error warning:\n\tWatch out.");
}

} // namespace errorlog_test
