/*
 * Checks the environment, user, host, version and profile queries of plat, mostly against what the
 * POSIX calls report in the same process. The tests plant variables with setenv and unsetenv, or
 * read the account and host directly, and compare that with the wide (UTF-16) or narrow result.
 * The environment is shared by the whole process and is not put back, so a changed HOME, for one,
 * stays in place for tests that run later.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/text.h"

namespace environment_test {

TEST(Environment, PresentEmptyAndMissing)
{
    setenv("VX_ENV_SET", "value", 1);
    setenv("VX_ENV_EMPTY", "", 1);
    unsetenv("VX_ENV_UNSET");
    std::u16string w = u"untouched";
    std::string a;
    ASSERT_TRUE(plat::GetEnvironmentVariableW(u"VX_ENV_SET", w));
    EXPECT_EQ(w, u"value");
    ASSERT_TRUE(plat::GetEnvironmentVariableA("VX_ENV_EMPTY", a));
    EXPECT_EQ(a, "");
    // An empty variable counts as present. w still holds "value" from the first lookup, so the
    // comparison also shows that the old text is replaced.
    ASSERT_TRUE(plat::GetEnvironmentVariableW(u"VX_ENV_EMPTY", w));
    EXPECT_EQ(w, u"");
    // Cleared so that the code checked next must come from the failed lookup.
    plat::SetLastError(0);
    EXPECT_FALSE(plat::GetEnvironmentVariableW(u"VX_ENV_UNSET", w));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ENVVAR_NOT_FOUND);
    EXPECT_FALSE(plat::GetEnvironmentVariableA("VX_ENV_UNSET", a));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ENVVAR_NOT_FOUND);
    EXPECT_FALSE(plat::GetEnvironmentVariableA("", a));
}

TEST(Environment, NamesMatchWithoutCase)
{
    setenv("Vx_Mixed_Case", "m", 1);
    setenv("VX_EXACT", "upper", 1);
    setenv("vx_exact", "lower", 1);
    std::string a;
    // No variable was set with this exact spelling, so only a match that ignores case can find it.
    ASSERT_TRUE(plat::GetEnvironmentVariableA("VX_MIXED_CASE", a));
    EXPECT_EQ(a, "m");
    ASSERT_TRUE(plat::GetEnvironmentVariableA("vx_exact", a));  // the exact name wins
    EXPECT_EQ(a, "lower");
}

TEST(Environment, BytesThatAreNotUtf8)
{
    // E9 opens a three-byte UTF-8 sequence that the string ends before completing. Both calls must
    // put U+FFFD in its place; EF BF BD below is that character in UTF-8.
    setenv("VX_ENV_LATIN1", "caf\xE9", 1);
    std::u16string w;
    ASSERT_TRUE(plat::GetEnvironmentVariableW(u"VX_ENV_LATIN1", w));
    EXPECT_EQ(w, u"caf\uFFFD");
    std::string a;
    ASSERT_TRUE(plat::GetEnvironmentVariableA("VX_ENV_LATIN1", a));
    EXPECT_EQ(a, "caf\xEF\xBF\xBD");
    EXPECT_TRUE(plat::IsValidUtf8(a));

    setenv("VX_ENV_TEXT", "caf\xC3\xA9 \xE6\x97\xA5", 1);
    // Page 1252 has the accented e as the single byte E9 but no code for the CJK character, which
    // becomes a question mark.
    plat::SetAnsiCodePage(1252);
    ASSERT_TRUE(plat::GetEnvironmentVariableA("VX_ENV_TEXT", a));
    plat::SetAnsiCodePage(-1);
    EXPECT_EQ(a, "caf\xE9 ?");
}

TEST(Environment, SetAndRemove)
{
    std::u16string value = u"\u65e5\u672c";
    ASSERT_TRUE(plat::SetEnvironmentVariableW(u"VX_ENV_NEW", &value));
    EXPECT_STREQ(std::getenv("VX_ENV_NEW"), "\xE6\x97\xA5\xE6\x9C\xAC");
    // A null value pointer removes the variable instead of emptying it.
    ASSERT_TRUE(plat::SetEnvironmentVariableW(u"VX_ENV_NEW", nullptr));
    EXPECT_EQ(std::getenv("VX_ENV_NEW"), nullptr);
    // The equals sign separates name from value in an environment entry, so a name cannot contain
    // one.
    EXPECT_FALSE(plat::SetEnvironmentVariableW(u"A=B", &value));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
}

TEST(Environment, UserHostAndVersion)
{
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string a;
    std::u16string w;
    ASSERT_TRUE(plat::GetUserNameA(a));
    EXPECT_EQ(a, pw->pw_name);
    ASSERT_TRUE(plat::GetUserNameW(w));
    EXPECT_EQ(plat::Utf16ToUtf8Lenient(w), pw->pw_name);

    char host[256] = {};
    // gethostname need not terminate a name it truncates; the zeroed array and the byte held back
    // guarantee an end.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    ASSERT_TRUE(plat::GetComputerName(a));
    EXPECT_EQ(a, host);

    plat::OsVersion v;
    ASSERT_TRUE(plat::GetOsVersion(v));
    EXPECT_EQ(v.major, 10u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.servicePack, "");
}

TEST(Environment, ProfileDirectory)
{
    unsetenv("VESSIX_DRIVE_C");
    setenv("HOME", "/home/someone/", 1);
    plat::WinPath w;
    ASSERT_TRUE(plat::GetProfileDirectory(w));
    // The trailing slash of HOME is dropped in the conversion.
    EXPECT_EQ(w.Text(), u"C:\\home\\someone");

    setenv("HOME", "relative", 1);  // not usable: the account's entry instead
    ASSERT_TRUE(plat::GetProfileDirectory(w));
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    plat::WinPath expected;
    // The account's directory differs between machines, so the expected path is computed with
    // ToWinPath instead of written out.
    ASSERT_TRUE(plat::ToWinPath(plat::PosixPath(pw->pw_dir), plat::DefaultStyle(), expected));
    EXPECT_EQ(w, expected);
}

} // namespace environment_test
