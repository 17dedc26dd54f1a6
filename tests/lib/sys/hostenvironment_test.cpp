/*
 * Compares the HostEnvironment getters with values the tests control: variables set through the
 * fixture, a directory the process has just changed to, and what the system itself reports for the
 * user and host. Each test prepares that state first, then calls a getter that fills a StrBuf and
 * returns whether it succeeded. The store argument may be null, and several tests pass one to show
 * that its character set does not disturb the result. Expected paths are in Windows form, although
 * the directories behind them are made with POSIX calls.
 */
#include "lib/sys/hostenvironment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/i18n/charsetapi.h"
#include "lib/support/strbuf.h"
#include "lib/sys/environmentstore.h"
#include "systesthelp.h"

namespace hostenvironment_test {

using Getter = bool (*)(StrBuf &, EnvironmentStore *);

class HostEnvironmentTest : public systest::SysTest {};

// The variable's name is also the tail of the value it is set to, so a getter that read another
// row's variable would return the wrong text.
struct OverrideCase {
    const char *variable;
    Getter get;
};

TEST_F(HostEnvironmentTest, VariablesOverride)
{
    const OverrideCase cases[] = {
        {"PWD", HostEnvironment::GetWorkingDirectory},
        {"USERNAME", HostEnvironment::GetLoginName},
        {"ZQTICKETS", HostEnvironment::GetTicketFilePath},
        {"ZQTRUST", HostEnvironment::GetTrustFilePath},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variable);
        env_.Set(c.variable, std::string("C:\\override\\") + c.variable);
        // The override has to win both with no store and with a store in which nothing has been
        // set.
        for (bool withStore : {false, true}) {
            EnvironmentStore store;
            StrBuf out;
            EXPECT_TRUE(c.get(out, withStore ? &store : nullptr));
            EXPECT_EQ(std::string(out.Text()), std::string("C:\\override\\") + c.variable);
        }
    }
}

TEST_F(HostEnvironmentTest, WorkingDirectoryFallsBackToTheProcess)
{
    ASSERT_EQ(chdir(root_.c_str()), 0);
    StrBuf out;
    EXPECT_TRUE(HostEnvironment::GetWorkingDirectory(out, nullptr));
    // Drive C: is "/" here; the drive letter comes back in lower case.
    std::string expected = "c:" + root_;
    // With root_ as "/tmp/t", expected goes from "c:/tmp/t" to "c:\tmp\t".
    for (char &ch : expected)
        if (ch == '/')
            ch = '\\';
    EXPECT_EQ(std::string(out.Text()), expected);

    StrBuf current;
    EXPECT_TRUE(HostEnvironment::GetCurrentDirectoryDefault(current, 0));
    EXPECT_EQ(std::string(current.Text()), expected);
}

TEST_F(HostEnvironmentTest, WorkingDirectoryInTheStoresCharset)
{
    std::string dir = root_ + "/\xE6\x97\xA5\xE6\x9C\xAC";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EnvironmentStore store;
    store.SetCharSet(CharSetApi::CS_UTF8);
    StrBuf out;
    EXPECT_TRUE(HostEnvironment::GetWorkingDirectory(out, &store));
    std::string text(out.Text());
    // Seven bytes are one backslash and two characters of three UTF-8 bytes each, so the check
    // does not depend on root_.
    EXPECT_EQ(text.substr(text.size() - 7), "\\\xE6\x97\xA5\xE6\x9C\xAC");
}

// A working directory deeper than 260 characters is read whole.
TEST_F(HostEnvironmentTest, LongWorkingDirectory)
{
    std::string dir = root_;
    // Each pass adds 51 characters and makes one level, because mkdir needs the parent to exist.
    while (dir.size() < 400) {
        dir += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The old text must be replaced, not kept or appended to, for the length below to match.
    StrBuf out("unchanged");
    EXPECT_TRUE(HostEnvironment::GetWorkingDirectory(out, nullptr));
    // The drive prefix "c:" adds two characters; turning '/' into '\' adds none.
    EXPECT_EQ(out.Length(), static_cast<int>(dir.size()) + 2);
}

TEST_F(HostEnvironmentTest, LoginAndHostNames)
{
    // A set USERNAME would be returned instead of the account's name.
    env_.Unset("USERNAME");
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    for (int charSet : {0, static_cast<int>(CharSetApi::CS_UTF8)}) {
        EnvironmentStore store;
        store.SetCharSet(charSet);
        StrBuf out;
        EXPECT_TRUE(HostEnvironment::GetLoginName(out, &store));
        EXPECT_EQ(std::string(out.Text()), pw->pw_name);
    }
    // The zeroed last byte, held back from gethostname, keeps the name terminated even if it is
    // cut short.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    StrBuf out;
    EXPECT_TRUE(HostEnvironment::GetHostName(out));
    EXPECT_EQ(std::string(out.Text()), host);
}

struct FileCase {
    const char *what;
    const char *userProfile;  // null: unset
    const char *home;
    const char *tickets;
    const char *trust;
};

TEST_F(HostEnvironmentTest, TicketAndTrustFiles)
{
    env_.Unset("ZQTICKETS");
    env_.Unset("ZQTRUST");
    const FileCase cases[] = {
        {"profile with a trailing backslash", "C:\\Users\\me\\", "/ignored",
         "C:\\Users\\me\\zqtickets.txt", "C:\\Users\\me\\zqtrust.txt"},
        {"profile without", "D:\\p", "/ignored", "D:\\p\\zqtickets.txt", "D:\\p\\zqtrust.txt"},
        {"no profile: the home directory", nullptr, "/home/u/", "C:\\home\\u\\zqtickets.txt",
         "C:\\home\\u\\zqtrust.txt"},
        {"empty profile: the home directory", "", "/home/v", "C:\\home\\v\\zqtickets.txt",
         "C:\\home\\v\\zqtrust.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        env_.SetOrUnset("USERPROFILE", c.userProfile);
        env_.Set("HOME", c.home);
        // Both getters share this buffer, so the second must replace the first one's path.
        StrBuf out;
        EXPECT_TRUE(HostEnvironment::GetTicketFilePath(out, nullptr));
        EXPECT_EQ(std::string(out.Text()), c.tickets);
        EXPECT_TRUE(HostEnvironment::GetTrustFilePath(out, nullptr));
        EXPECT_EQ(std::string(out.Text()), c.trust);
    }
}

} // namespace hostenvironment_test
