// The error log writing to a log file (a file object of the file layer).
#include "lib/sys/errorlogfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/errorlog.h"
#include "lib/support/msgs/msgos.h"
#include "lib/sys/filesys.h"

namespace errorlogfile_test {

// A log file in memory that records its calls and can refuse to open.
class MemoryLog : public FileIOEmpty {
public:
    void Open(FileOpenMode m, Error *e) override
    {
        calls.push_back("open " + std::to_string(m));
        if (refuse)
            e->Set(MsgOs::Sys) << "open for write" << "log.txt" << "Access is denied.";
    }
    void Write(const char *data, int length, Error *e) override { content.append(data, static_cast<size_t>(length)); }
    void Close(Error *e) override { calls.push_back("close"); }

    bool refuse = false;
    std::vector<std::string> calls;
    std::string content;
};

TEST(ErrorLogFile, EachTextIsOpenedWrittenAndClosed)
{
    char templ[] = "/tmp/vx-errorlogfile-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const std::string events = dir + "/events.txt";
    setenv("VESSIX_EVENTLOG", events.c_str(), 1);

    ErrorLog &log = ErrorLog::Instance();
    log.Reset();
    MemoryLog file;
    ErrorLogFile logFile(&file);
    log.SetLog(&logFile);
    log.EnableLock();

    Error e;
    e.Set(MsgOs::Sys) << "rename" << "a" << "Access is denied.";
    log.Report(&e, ErrorLog::REPORT_PREFIX);
    log.LogWrite(StrPtr("second\n"));
    EXPECT_EQ(file.content, "Error error:\n\trename: a: Access is denied.\nsecond\n");
    EXPECT_EQ(file.calls, (std::vector<std::string>{"open 1", "close", "open 1", "close"}));

    // A log file that cannot be written: the text and the reason go to the
    // event log instead.
    file.refuse = true;
    log.LogWrite(StrPtr("lost line\n"));
    log.Reset();
    unsetenv("VESSIX_EVENTLOG");

    std::ifstream in(events);
    std::vector<std::string> tails;
    std::string line;
    while (std::getline(in, line))
        tails.push_back(line.substr(25));
    const std::string pid = "[" + std::to_string(getpid()) + "]: ";
    EXPECT_EQ(tails, (std::vector<std::string>{
                         "Error information " + pid + "lost line",
                         "Error warning " + pid + "open for write: log.txt: Access is denied.",
                     }));
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace errorlogfile_test