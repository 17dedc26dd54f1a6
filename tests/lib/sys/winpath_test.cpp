/*
 * Checks the path layer that takes Windows-style paths and serves them from a POSIX file system:
 * choosing the long-path flags, converting path bytes to UTF-16, and creating, reading and
 * querying links and files. The fixture makes a fresh directory and names it as drive X: through
 * an environment variable. Tests usually build their files there with plain POSIX calls, then
 * reach the same files through X: paths and compare the two views. The ANSI code page, the
 * tunables and the last-error value outlive a single call, so the fixture resets the first two
 * around tests and several checks clear the third before the call they examine.
 */
#include "lib/sys/winpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/hostenvironment.h"
#include "platform/error.h"
#include "platform/text.h"
#include "systesthelp.h"

namespace winpath_test {

// Lets expected paths be written with | for each backslash, so "||?|C:|a" stands for \\?\C:\a.
// Forward slashes pass through unchanged, which matters for cases that mix both separators.
std::string W(std::string text)
{
    for (char &c : text)
        if (c == '|')
            c = '\\';
    return text;
}

std::string Utf8(const std::u16string &s) { return plat::Utf16ToUtf8Lenient(s); }

const std::string kData = "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF";        // データ
const std::string kFile = "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB";  // ファイル

// Drive X: is a directory of the test's own; long-path mode is the default.
class WinPathTest : public systest::SysTest {
protected:
    void SetUp() override
    {
        // The base class goes first because root_ is used straight afterwards to build the drive
        // directory.
        SysTest::SetUp();
        drive_ = root_ + "/x";
        ASSERT_EQ(mkdir(drive_.c_str(), 0700), 0);
        // The directory must exist and the variable must be set before a test uses an X: path;
        // this is what ties the two together.
        env_.Set("VESSIX_DRIVE_X", drive_);
        Tunables::ResetAll();
    }
    void TearDown() override
    {
        Tunables::ResetAll();
        // Tests switch the ANSI code page freely, and -1 drops that choice so that the next test
        // does not inherit it.
        plat::SetAnsiCodePage(-1);
        SysTest::TearDown();
    }

    void MakeDir(const std::string &rel) { ASSERT_EQ(mkdir((drive_ + "/" + rel).c_str(), 0700), 0) << rel; }
    // The content is three bytes, which is where the size of 3 in the stat checks comes from. A
    // mode of 0444 does not stop the write, since permissions apply to later opens and not to the
    // descriptor that created the file.
    void MakeFile(const std::string &rel, mode_t mode = 0644)
    {
        int fd = open((drive_ + "/" + rel).c_str(), O_CREAT | O_WRONLY, mode);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(write(fd, "abc", 3), 3);
        close(fd);
    }
    // A directory chain under X: whose Windows path is at least length bytes;
    // returns the relative POSIX part.
    std::string DeepDir(size_t length)
    {
        std::string rel;
        // The 3 stands for the "X:\" in front. For a length of 300 the relative part grows 60,
        // 121, 182, 243, 304 and stops there, as 304 + 3 is no longer below 300. One level is
        // created per round, so its parent already exists.
        while (rel.size() + 3 < length) {
            rel += (rel.empty() ? "" : "/") + std::string(60, 'd');
            EXPECT_EQ(mkdir((drive_ + "/" + rel).c_str(), 0700), 0);
        }
        return rel;
    }
    std::string OnDisk(const std::string &rel)
    {
        char buf[4096];
        ssize_t n = readlink((drive_ + "/" + rel).c_str(), buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
    }

    std::string drive_;
};

struct ModeCase {
    const char *what;
    // Value of the filesys.windows.lfn tunable during the case: 0, 1 or 10 in the table.
    int lfn;
    int charSet;
    // Flags already set before the call; the result is expected to keep them, even when the
    // tunable is 0.
    int before;
    std::string path;
    int flags;
};

TEST_F(WinPathTest, ChooseLongPathMode)
{
    // Three bytes of "C:\" plus 253 make 256, the first length that turns the long form on;
    // long255 is one byte below it. The UNC prefix below is 9 bytes, so 247 more reach the same
    // 256.
    std::string long256 = "C:\\" + std::string(253, 'a');
    std::string long255 = long256.substr(0, 255);
    std::string unc256 = "\\\\srv\\sh\\" + std::string(247, 'u');
    StrBuf cwd;
    HostEnvironment::GetCurrentDirectoryDefault(cwd, 0);
    // Short by itself, but 256 bytes or more once the current directory is put in front: with a
    // directory of 40 bytes it has 216. The subtraction needs a current directory of at most 256
    // bytes.
    std::string relativeOver = std::string(256 - cwd.Length(), 'r');
    const int utf8 = CharSetApi::CS_UTF8;
    const std::vector<ModeCase> cases = {
        {"short drive path", 1, 0, 0, "C:\\a", 0},
        {"255 bytes", 1, 0, 0, long255, 0},
        {"256 bytes", 1, 0, 0, long256, LFN_ENABLED},
        {"UNC of 256 bytes", 1, 0, 0, unc256, LFN_ENABLED | LFN_UNC},
        {"short UNC", 1, 0, 0, "\\\\srv\\sh\\x", 0},
        {"UTF-8 charset", 1, utf8, 0, "C:\\a", LFN_UTF8},
        {"UTF-8 and long", 1, utf8, 0, long256, LFN_ENABLED | LFN_UTF8},
        {"prefixed", 1, 0, 0, "\\\\?\\C:\\a", LFN_ENABLED},
        {"prefixed UNC", 1, 0, 0, "\\\\?\\UNC\\srv\\sh\\x", LFN_ENABLED},
        {"relative, short", 1, 0, 0, "a\\b", 0},
        {"relative, long with the directory", 1, 0, 0, relativeOver, LFN_ENABLED},
        {"rooted, long", 1, 0, 0, "\\" + std::string(255, 'a'), LFN_ENABLED},
        {"always", 10, 0, 0, "C:\\a", LFN_ENABLED},
        {"always, relative", 10, 0, 0, "a", LFN_ENABLED},
        {"always, UNC", 10, 0, 0, "//srv/sh/x", LFN_ENABLED | LFN_UNC},
        {"never", 0, 0, 0, long256, 0},
        {"never, UTF-8", 0, utf8, 0, long256, LFN_UTF8},
        {"earlier bits stay", 0, 0, LFN_ENABLED | LFN_UNC, "C:\\a", LFN_ENABLED | LFN_UNC},
        {"an earlier long path makes a UNC path UNC", 1, 0, LFN_ENABLED, "\\\\srv\\sh\\x",
         LFN_ENABLED | LFN_UNC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Tunables::Set(("filesys.windows.lfn=" + std::to_string(c.lfn)).c_str());
        EXPECT_EQ(ChooseLongPathMode(c.before, StrPtr(c.path.c_str()), c.charSet), c.flags);
    }
}

// The expected result is held as UTF-8 so the table can use ordinary strings; the test converts
// the UTF-16 output back before comparing.
struct WideCase {
    const char *what;
    int flags;
    std::string path;
    std::string wide;  // UTF-8 of the result; empty: no result
};

TEST_F(WinPathTest, WidePath)
{
    // Relative cases are completed from the current directory, so it has to be a known one.
    ASSERT_EQ(chdir(drive_.c_str()), 0);
    // The current directory is expected under c: followed by its POSIX path, not under X:,
    // although X: names the same place. W only turns | into a backslash, so the loop below
    // converts the slashes of drive_.
    std::string cwd = W("c:" + drive_);
    for (char &c : cwd)
        if (c == '/')
            c = '\\';
    const std::vector<WideCase> cases = {
        {"drive path with slashes", LFN_ENABLED, "C:/a/b", W("||?|C:|a|b")},
        {"UNC", LFN_ENABLED, W("||srv|sh|x"), W("||?|UNC|srv|sh|x")},
        {"UNC with slashes", LFN_ENABLED, "//srv/sh/x", W("||?|UNC|srv|sh|x")},
        {"already prefixed", LFN_ENABLED, W("||?|C:|a/b"), W("||?|C:|a|b")},
        {"relative", LFN_ENABLED, W("rel|f"), W("||?|") + cwd + W("|rel|f")},
        {"relative with dot", LFN_ENABLED, W(".|rel"), W("||?|") + cwd + W("|rel")},
        {"no long form", 0, "C:/a\\b", "C:/a\\b"},
        {"UTF-8", LFN_UTF8, "C:\\" + kData, "C:\\" + kData},
        {"UTF-8 long form", LFN_ENABLED | LFN_UTF8, "C:/" + kData, W("||?|C:|") + kData},
        {"not UTF-8", LFN_UTF8, "C:\\caf\xE9", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A marker value shows that a failed conversion leaves the output alone; the last case,
        // with a lone E9 byte that is not valid UTF-8, depends on it.
        std::u16string out = u"untouched";
        bool ok = WidePath(StrPtr(c.path.c_str()), c.flags, out);
        EXPECT_EQ(ok, !c.wide.empty());
        EXPECT_EQ(Utf8(out), ok ? c.wide : "untouched");
    }
    // Without LFN_UTF8 the bytes are read in the ANSI code page, so the same E9 byte that failed
    // as UTF-8 becomes U+00E9 under 1252.
    plat::SetAnsiCodePage(1252);
    std::u16string out;
    ASSERT_TRUE(WidePath(StrPtr("C:\\caf\xE9"), 0, out));
    EXPECT_EQ(out, u"C:\\caf\u00e9");
}

// Path bytes convert as the system's conversion of the code page would, for
// plain ASCII paths as for others; a code page without a conversion fails
// even for an ASCII path.
TEST_F(WinPathTest, PathBytesToWideMatchesTheCodePageConversion)
{
    // Covers the edges of the ASCII range: an empty path, 7F as the highest ASCII byte, and 80 and
    // 9F just above it, next to real UTF-8 and a lone Western byte.
    const std::string paths[] = { "C:\\ws\\d001\\f00001.bin", "", "a\x7F/b", "C:\\caf\xE9", "C:\\" + kData,
                                  "x\x80\x9F" };
    for (int acp : { 65001, 1252, 28591, 20127 }) {
        plat::SetAnsiCodePage(acp);
        for (bool utf8 : { false, true }) {
            for (const std::string &path : paths) {
                SCOPED_TRACE(std::to_string(acp) + (utf8 ? " utf8 " : " ansi ") + path);
                // Both outputs start from the same marker, so the comparison also holds the two
                // conversions to the same behaviour on failure, whether they write the output or
                // not.
                std::u16string expected = u"untouched";
                std::u16string got = u"untouched";
                const bool expectedOk = utf8 ? plat::Utf8ToUtf16(path, expected)
                                             : plat::MultiByteToWide(plat::CODEPAGE_ACP, path, expected, false);
                EXPECT_EQ(PathBytesToWide(path, utf8, got), expectedOk);
                EXPECT_EQ(got, expected);
            }
        }
    }
    plat::SetAnsiCodePage(932);
    std::u16string out = u"untouched";
    // Cleared first so that the error found afterwards must come from this call.
    plat::SetLastError(0);
    EXPECT_FALSE(PathBytesToWide("C:\\a", false, out));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out, u"untouched");
    // The UTF-8 route does not go through the ANSI code page, so it still works where the narrow
    // one has just failed.
    EXPECT_TRUE(PathBytesToWide("C:\\a", true, out));
    EXPECT_EQ(out, u"C:\\a");
}

struct LinkCase {
    const char *what;
    bool unicode;
    int flags;
    int acp;  // the ANSI code page during the case
};

// A target with non-ASCII characters survives CreateLink, IsLink and ReadLink
// whole, whatever the ANSI code page, in every mode that carries its charset.
TEST_F(WinPathTest, LinksRoundTrip)
{
    env_.Unset("TEMP");
    ASSERT_TRUE(FileSys::SymlinksWork());
    MakeDir(kData);
    MakeFile(kData + "/" + kFile + ".txt");
    MakeDir("links");
    const std::string target = kData + "/" + kFile + ".txt";
    const std::vector<LinkCase> cases = {
        {"Unicode path charset", true, LFN_UTF8, 65001},
        {"Unicode, long form", true, LFN_ENABLED | LFN_UTF8, 65001},
        {"narrow, ANSI is UTF-8", false, 0, 65001},
        {"Unicode with a Western ANSI code page", true, LFN_UTF8, 1252},
        {"long form with a Western ANSI code page", true, LFN_ENABLED | LFN_UTF8, 1252},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat::SetAnsiCodePage(c.acp);
        // The counter gives each case its own link name. Links from earlier cases stay on disk,
        // and CreateLink fails on a name that exists.
        std::string rel = "links/L" + std::to_string(n++) + kFile;
        std::string link = "X:\\" + rel;
        ASSERT_EQ(CreateLink(StrBuf(target.c_str()), StrPtr(link.c_str()), c.unicode, c.flags), 0);
        EXPECT_EQ(OnDisk(rel), target);
        // Starts as true so that the false expected below proves the call wrote it.
        bool isDir = true;
        EXPECT_EQ(IsLinkNarrow(StrPtr(link.c_str()), &isDir, c.unicode, c.flags), 1);
        EXPECT_FALSE(isDir);
        StrBuf out;
        // The return value is the target's length in bytes, not characters: 9 + 1 + 12 + 4 = 26
        // here.
        EXPECT_EQ(ReadLink(StrPtr(link.c_str()), out, c.unicode, c.flags),
                  static_cast<int>(target.size()));
        EXPECT_EQ(std::string(out.Text()), target);
    }
}

TEST_F(WinPathTest, LinkKindsAndFailures)
{
    MakeDir("dir");
    MakeFile("file");
    ASSERT_EQ(CreateLink(StrBuf("dir"), StrPtr("X:\\todir"), true, LFN_UTF8), 0);
    // An absolute target is translated both ways: the disk holds the POSIX path under drive_, and
    // ReadLink gives back "X:/dir", whose 6 bytes are the return value below.
    ASSERT_EQ(CreateLink(StrBuf("X:/dir"), StrPtr("X:\\absolute"), true, LFN_UTF8), 0);
    EXPECT_EQ(OnDisk("absolute"), drive_ + "/dir");

    bool isDir = false;
    EXPECT_EQ(IsLinkNarrow(StrPtr("X:\\todir"), &isDir, true, LFN_UTF8), 1);
    EXPECT_TRUE(isDir);
    StrBuf out;
    EXPECT_EQ(ReadLink(StrPtr("X:\\absolute"), out, true, LFN_UTF8), 6);
    EXPECT_EQ(std::string(out.Text()), "X:/dir");

    // Both query forms answer 0 for something that exists but is no link and -1 for a missing
    // name. They differ in the directory flag, so a caller must not take that flag as a sign of a
    // link.
    struct {
        const char *path;
        int wide;
        int narrow;
        bool narrowDir;
    } cases[] = {
        {"X:\\file", 0, 0, false},
        {"X:\\dir", 0, 0, true},  // the narrow form marks every directory
        {"X:\\missing", -1, -1, false},
    };
    for (const auto &c : cases) {
        bool wideDir = false;
        bool narrowDir = false;
        EXPECT_EQ(IsLinkWide(StrPtr(c.path), &wideDir, 0), c.wide) << c.path;
        EXPECT_FALSE(wideDir) << c.path;
        EXPECT_EQ(IsLinkNarrow(StrPtr(c.path), &narrowDir, false, 0), c.narrow) << c.path;
        EXPECT_EQ(narrowDir, c.narrowDir) << c.path;
        // ReadLink does not tell the two situations apart: a non-link fails just as a missing name
        // does.
        EXPECT_EQ(ReadLink(StrPtr(c.path), out, true, LFN_UTF8), -1) << c.path;
    }
    EXPECT_EQ(CreateLink(StrBuf("dir"), StrPtr("X:\\todir"), true, LFN_UTF8), -1);  // exists
}

TEST_F(WinPathTest, SymlinksWorkWithoutTemp)
{
    // LinksRoundTrip removes TEMP too and stops at once if SymlinksWork says no, so it depends on
    // the answer checked here.
    env_.Unset("TEMP");
    EXPECT_TRUE(FileSys::SymlinksWork());
    EXPECT_TRUE(IsWindows10OrLater());
}

// Without long-path mode a path over 260 bytes (520 of UTF-16) fails with
// ERROR_BUFFER_OVERFLOW before the system sees it; with it, the path works.
TEST_F(WinPathTest, LongPaths)
{
    std::string rel = DeepDir(300);
    MakeFile(rel + "/f.CMD");
    // The path comes to 3 + 304 + 6 = 313 bytes, over the 260 limit; as UTF-16 it takes 626 bytes,
    // over 520. The file was made through its POSIX path, which the limit does not touch.
    std::string path = W("X:|" + rel + "|f.CMD");
    ASSERT_GT(path.size(), 260u);

    struct {
        const char *what;
        bool unicode;
        int flags;
        bool works;
    } cases[] = {
        {"narrow", false, 0, false},
        {"wide without the long form", true, LFN_UTF8, false},
        {"long form", false, LFN_ENABLED, true},
        {"long form, UTF-8", true, LFN_ENABLED | LFN_UTF8, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat::Stat64 st;
        plat::SetLastError(0);
        int rc = StatPath(StrPtr(path.c_str()), st, c.unicode, c.flags);
        bool dir = true;
        int link = IsLinkNarrow(StrPtr(path.c_str()), &dir, c.unicode, c.flags);
        if (c.works) {
            EXPECT_EQ(rc, 0);
            // 0x8000 marks a regular file and 0x1FF is octal 777; the execute bits come from the
            // .CMD extension.
            EXPECT_EQ(st.mode, 0x81FF);
            EXPECT_EQ(st.size, 3);
            EXPECT_EQ(link, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_BUFFER_OVERFLOW);
            EXPECT_EQ(link, -1);
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_BUFFER_OVERFLOW);
        }
    }
    std::string link = W("X:|" + rel + "|link");
    EXPECT_EQ(CreateLink(StrBuf("f.CMD"), StrPtr(link.c_str()), false, 0), -1);
    // The same name succeeds right after the narrow failure, which also shows that the failed call
    // left no link behind, since an existing name would be refused.
    EXPECT_EQ(CreateLink(StrBuf("f.CMD"), StrPtr(link.c_str()), true, LFN_ENABLED | LFN_UTF8), 0);
    StrBuf out;
    EXPECT_EQ(ReadLink(StrPtr(link.c_str()), out, true, LFN_ENABLED | LFN_UTF8), 5);
    // The link exists by now, so the failure comes from the length of its path.
    EXPECT_EQ(ReadLink(StrPtr(link.c_str()), out, false, 0), -1);
}

struct StatCase {
    const char *what;
    std::string path;
    // File type in the high bits, 0x8000 for a regular file and 0x4000 for a directory, with the
    // permissions in the low nine.
    uint16_t mode;
    int64_t size;
};

TEST_F(WinPathTest, StatLongPath)
{
    MakeDir("dir");
    MakeFile("RUN.CMD");
    MakeFile("tool.Bat");
    MakeFile("ro.txt", 0444);
    MakeFile("plain.txt");
    ASSERT_EQ(symlink("RUN.CMD", (drive_ + "/link").c_str()), 0);
    // Permissions are not copied from the disk: plain.txt is created with 0644 yet reports octal
    // 666 (0x1B6), and only the read-only file loses its write bits, giving 444 (0x124). Execute
    // bits depend on the extension, in any letter case.
    const std::vector<StatCase> cases = {
        {"upper-case .CMD", "RUN.CMD", 0x81FF, 3},
        {"mixed-case .Bat", "tool.Bat", 0x81FF, 3},
        {"read-only", "ro.txt", 0x8124, 3},
        {"plain", "plain.txt", 0x81B6, 3},
        {"directory", "dir", 0x41FF, 0},
        // The target's data under the link's name: no executable extension.
        {"link followed", "link", 0x81B6, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat::Stat64 st;
        ASSERT_EQ(StatLongPath(u"\\\\?\\X:\\" + plat::Utf8ToUtf16Lenient(c.path), st), 0);
        EXPECT_EQ(st.mode, c.mode);
        EXPECT_EQ(st.size, c.size);
        // The device is the drive letter counted from A as 0, which makes X 23. Link count and
        // inode are fixed values here, so they cannot identify a file.
        EXPECT_EQ(st.dev, 23u);
        EXPECT_EQ(st.rdev, 23u);
        EXPECT_EQ(st.nlink, 1);
        EXPECT_EQ(st.ino, 0);
    }
    // Times do come from the disk, so they are compared with what the system's own stat reports.
    struct stat real;
    ASSERT_EQ(stat((drive_ + "/plain.txt").c_str(), &real), 0);
    plat::Stat64 st;
    ASSERT_EQ(StatLongPath(u"\\\\?\\X:\\plain.txt", st), 0);
    EXPECT_EQ(st.mtime, real.st_mtime);
    EXPECT_EQ(st.atime, real.st_atime);

    // This failure is reported through errno, unlike the overlong paths above, which set the
    // platform's last error.
    errno = 0;
    EXPECT_EQ(StatLongPath(u"\\\\?\\X:\\missing", st), -1);
    EXPECT_EQ(errno, ENOENT);

    // The same file through StatPath in each mode.
    for (int flags : {0, static_cast<int>(LFN_UTF8), static_cast<int>(LFN_ENABLED)}) {
        plat::Stat64 s;
        ASSERT_EQ(StatPath(StrPtr("X:/RUN.CMD"), s, false, flags), 0) << flags;
        EXPECT_EQ(s.mode, 0x81FF) << flags;
    }
}

} // namespace winpath_test
