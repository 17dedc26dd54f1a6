/*
 * Checks where the event log is placed, how one report becomes one line of text, and what a caller
 * gets when a report cannot be written. Each fixture test starts with the location variables
 * unset, so a test sets just the ones it examines. Reports go in through ReportEvent and are read
 * back from the file on disk, so the choice of path, the creation of folders and the escaping are
 * exercised together. The escaping is also tested by itself on plain strings.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace eventlog_test {

// The event-log variables are cleared and restored around each test, and the
// log goes to a temporary directory.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : kVars) {
            const char *value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // The empty optional keeps "not set" apart from "set to an empty string", so TearDown
            // can restore either.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        char templ[] = "/tmp/vx-eventlog-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a literal.
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }

    void TearDown() override
    {
        for (auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    static std::string Read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static constexpr const char *kVars[] = {"VESSIX_EVENTLOG", "VESSIX_REGISTRY_DIR", "XDG_CONFIG_HOME", "HOME"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string dir_;
};

TEST_F(EventLogTest, PathFollowsTheRegistryDirectory)
{
    std::string path;
    // The steps add variables without removing the earlier ones, so each expected path also shows
    // which variable wins over those still set.
    setenv("HOME", "/home/someone", 1);
    ASSERT_TRUE(plat::EventLogPath(path));
    EXPECT_EQ(path, "/home/someone/.config/vessix/eventlog.txt");

    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ASSERT_TRUE(plat::EventLogPath(path));
    EXPECT_EQ(path, "/cfg/vessix/eventlog.txt");

    // The log goes beside the registry directory, not into it. The trailing slash adds no
    // component: "/data/reg/" loses "reg" and gives "/data/eventlog.txt".
    setenv("VESSIX_REGISTRY_DIR", "/data/reg/", 1);
    ASSERT_TRUE(plat::EventLogPath(path));
    EXPECT_EQ(path, "/data/eventlog.txt");

    setenv("VESSIX_EVENTLOG", "/logs/events", 1);
    ASSERT_TRUE(plat::EventLogPath(path));
    EXPECT_EQ(path, "/logs/events");

    // Relative values are ignored; with nothing left there is no location.
    unsetenv("VESSIX_EVENTLOG");
    unsetenv("VESSIX_REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    setenv("HOME", "also-relative", 1);
    EXPECT_FALSE(plat::EventLogPath(path));
}

TEST_F(EventLogTest, OneLinePerReportInAPrivateFile)
{
    // Directories that do not exist yet are created.
    setenv("VESSIX_REGISTRY_DIR", (dir_ + "/a/b/registry").c_str(), 1);
    ASSERT_TRUE(plat::ReportEvent("Error", plat::EventType::Information, "Error error:\n\tfirst line\n\tsecond\n"));
    ASSERT_TRUE(plat::ReportEvent("trust", plat::EventType::Error, "back\\slash\r\x01"));
    ASSERT_TRUE(plat::ReportEvent("Error", plat::EventType::Warning, ""));

    const std::string path = dir_ + "/a/b/eventlog.txt";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::istringstream lines(Read(path));
    std::string line;
    const std::string pid = "[" + std::to_string(plat::GetCurrentProcessId()) + "]: ";
    // Newlines inside the text are escaped and the one at its end is dropped, so the first report
    // stays on one line. An empty text still gets the whole prefix, up to the space after the
    // colon.
    const std::string expected[] = {
        " Error information " + pid + "Error error:\\n\\tfirst line\\n\\tsecond",
        " trust error " + pid + "back\\\\slash\\r\\x01",
        " Error warning " + pid,
    };
    for (const std::string &tail : expected) {
        ASSERT_TRUE(std::getline(lines, line));
        // 2024-05-01T12:34:56.789Z
        ASSERT_GE(line.size(), 24u);
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[10], 'T');
        EXPECT_EQ(line[23], 'Z');
        // The time stamp fills positions 0 to 23 and changes with every run, so only its shape is
        // checked; everything after it must match exactly.
        EXPECT_EQ(line.substr(24), tail);
    }
    EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(EventLogTest, FailuresAreReported)
{
    setenv("VESSIX_EVENTLOG", (dir_ + "/log").c_str(), 1);
    EXPECT_FALSE(plat::ReportEvent("", plat::EventType::Error, "x"));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);

    // A directory where the file should be.
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    EXPECT_FALSE(plat::ReportEvent("Error", plat::EventType::Error, "x"));
    // Only the presence of an error code is required here, not a particular one.
    EXPECT_NE(plat::GetLastError(), 0u);
}

TEST(EventLogEscape, ControlCharacters)
{
    EXPECT_EQ(plat::EscapeEventText("plain text"), "plain text");
    // All newlines at the end go, not just the last one.
    EXPECT_EQ(plat::EscapeEventText("a\nb\n\n"), "a\\nb");
    EXPECT_EQ(plat::EscapeEventText("t\tx\x7f\x1b"), "t\\tx\\x7F\\x1B");
    // Bytes above 0x7F are parts of UTF-8 sequences, not control characters, and pass through
    // unchanged.
    EXPECT_EQ(plat::EscapeEventText("\xc3\xa9"), "\xc3\xa9");
}

} // namespace eventlog_test
