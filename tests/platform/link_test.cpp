/*
 * Checks symbolic links, file attributes, C-runtime-style stat and file time conversions of the
 * platform layer against real files. The fixture maps drive X: to a fresh temporary directory, so
 * a test can act through an X: path and check the same object with POSIX calls below root_, or the
 * other way round. Most checks run from tables whose rows name themselves through SCOPED_TRACE.
 * GetLastError and errno are read straight after the call under test, before another call can
 * change them.
 */
#include "platform/link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "envguard.h"
#include "platform/error.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/text.h"

namespace link_test {

using plat::WinPath;

// Drive X: is a temporary directory of the test's own.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in this array in place, so root_ can only be taken from it
        // afterwards.
        char templ[] = "/tmp/vx-link-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        // The final 1 overwrites an existing value, so each test replaces the mapping left by the
        // one before it.
        setenv("VESSIX_DRIVE_X", root_.c_str(), 1);
        ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
        MakeFile("dir/file.txt", "12345");
    }
    // rm removes links without following them, and -f also takes the read-only file of the stat
    // test without asking.
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // The mode is still reduced by the process umask. A failed ASSERT only leaves this helper, so
    // the calling test runs on, already marked as failed.
    void MakeFile(const std::string &rel, const std::string &content, mode_t mode = 0644)
    {
        int fd = open((root_ + "/" + rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }

    // Gives the link's raw text, without translation by the platform layer. readlink writes no
    // terminating zero, so the string is built from the returned length; a failure gives an empty
    // string.
    std::string Readlink(const std::string &rel)
    {
        char buf[4096];
        ssize_t n = readlink((root_ + "/" + rel).c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }

    std::string root_;
};

// A leading '@' in onDisk stands for root_, which is known only at run time: "@/dir/gone" becomes
// root_ + "/dir/gone".
struct TargetCase {
    const char *what;
    std::u16string target;    // as given
    std::string onDisk;       // the link's text on disk (under root_ for absolute ones)
    std::u16string readBack;  // as read
};

// Checks both directions separately, so that two conversion errors cannot cancel out. An absolute
// target is stored as the Unix path behind the drive and comes back normalised: x:\dir\gone is
// stored as root_/dir/gone and read as X:\dir\gone.
TEST_F(LinkTest, TargetsRoundTrip)
{
    std::vector<TargetCase> cases = {
        {"relative file", u"dir\\file.txt", "dir/file.txt", u"dir\\file.txt"},
        {"relative upwards", u"..\\x\\y", "../x/y", u"..\\x\\y"},
        {"non-ASCII", u"dir\\\u30d5\u30a1\u30a4\u30eb \u00e9", "dir/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB \xC3\xA9",
         u"dir\\\u30d5\u30a1\u30a4\u30eb \u00e9"},
        {"absolute with drive", u"X:/dir/file.txt", "@/dir/file.txt", u"X:\\dir\\file.txt"},
        {"absolute, missing target", u"x:\\dir\\gone", "@/dir/gone", u"X:\\dir\\gone"},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The links are link0, link1 and so on. i has already moved on after this line, which is
        // why the check on disk uses i - 1. A single digit is made, so the scheme holds for ten
        // cases.
        std::u16string name = u"X:\\link" + std::u16string(1, static_cast<char16_t>(u'0' + i++));
        ASSERT_TRUE(plat::CreateSymbolicLink(WinPath(name), c.target, 0)) << plat::GetLastError();
        std::string disk = c.onDisk;
        if (disk[0] == '@')
            disk = root_ + disk.substr(1);
        EXPECT_EQ(Readlink("link" + std::to_string(i - 1)), disk);
        std::u16string back;
        uint32_t tag = 0;
        ASSERT_TRUE(plat::ReadSymbolicLink(WinPath(name), back, tag));
        EXPECT_EQ(back, c.readBack);
        EXPECT_EQ(tag, plat::IO_REPARSE_TAG_SYMLINK);
    }
}

TEST_F(LinkTest, Failures)
{
    ASSERT_TRUE(plat::CreateSymbolicLink(WinPath(u"X:\\l"), u"dir", plat::SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                                          plat::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    // The link made above already holds the name, so this fails on the name alone; target and
    // flags are acceptable.
    EXPECT_FALSE(plat::CreateSymbolicLink(WinPath(u"X:\\l"), u"dir", 0));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(plat::CreateSymbolicLink(WinPath(u"X:\\m"), u"", 0));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    // The value 4 is a bit outside the two flags combined above, and an unknown flag is refused
    // rather than ignored.
    EXPECT_FALSE(plat::CreateSymbolicLink(WinPath(u"X:\\m"), u"dir", 4));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);

    std::u16string target;
    uint32_t tag = 0;
    // An existing file that is no link and a name that does not exist must give different errors.
    EXPECT_FALSE(plat::ReadSymbolicLink(WinPath(u"X:\\dir\\file.txt"), target, tag));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(plat::ReadSymbolicLink(WinPath(u"X:\\nothing"), target, tag));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);

    // The byte 0xFF never occurs in UTF-8, so this target has no UTF-16 form. It has to be planted
    // with symlink, because CreateSymbolicLink takes its target as UTF-16 text.
    ASSERT_EQ(symlink("bad\xFF", (root_ + "/bytes").c_str()), 0);
    EXPECT_FALSE(plat::ReadSymbolicLink(WinPath(u"X:\\bytes"), target, tag));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(LinkTest, AttributesAndRemoval)
{
    ASSERT_TRUE(plat::CreateSymbolicLink(WinPath(u"X:\\todir"), u"dir", plat::SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(plat::CreateSymbolicLink(WinPath(u"X:\\tofile"), u"dir\\file.txt", 0));
    // The attributes are those of the link, not of its target: the reparse bit is added, and the
    // directory or archive bit matches the kind of link created.
    EXPECT_EQ(plat::GetFileAttributes(WinPath(u"X:\\todir")),
              plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(plat::GetFileAttributes(WinPath(u"X:\\tofile")),
              plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(plat::GetFileAttributes(WinPath(u"X:\\dir")), plat::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(plat::GetFileAttributes(WinPath(u"X:\\dir\\file.txt")), plat::FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(plat::GetFileAttributes(WinPath(u"X:\\none")), plat::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);

    plat::FindData fd;
    ASSERT_TRUE(plat::FindFileData(WinPath(u"X:\\tofile"), fd));
    EXPECT_EQ(fd.reparseTag, plat::IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(fd.name, u"tofile");
    // The lookup ignores letter case but reports the spelling on disk, so FILE.TXT comes back as
    // file.txt. The size 5 is the length of "12345".
    ASSERT_TRUE(plat::FindFileData(WinPath(u"X:\\dir\\FILE.TXT"), fd));  // any case
    EXPECT_EQ(fd.size, 5u);
    EXPECT_EQ(fd.reparseTag, 0u);
    EXPECT_EQ(fd.name, u"file.txt");

    ASSERT_TRUE(plat::RemoveLink(WinPath(u"X:\\todir")));
    ASSERT_TRUE(plat::RemoveLink(WinPath(u"X:\\tofile")));
    struct stat st;
    // lstat looks at the link itself; stat would also fail for a link that was still there but
    // dangling.
    EXPECT_NE(lstat((root_ + "/todir").c_str(), &st), 0);
    EXPECT_EQ(stat((root_ + "/dir/file.txt").c_str(), &st), 0);  // targets stay
    EXPECT_FALSE(plat::RemoveLink(WinPath(u"X:\\dir")));  // not empty
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_DIR_NOT_EMPTY);
}

// The expected modes are easier to read in octal: 0x41FF is 040777 (directory), 0x81B6 is 0100666,
// 0x81FF is 0100777 and 0x8124 is 0100444 (regular files).
struct StatCase {
    const char *what;
    std::u16string path;
    uint16_t mode;
    int64_t size;
};

TEST_F(LinkTest, CRuntimeStat)
{
    MakeFile("RUN.CMD", "@echo", 0755);
    // Created without execute permission yet expected as 0100777: the execute bits follow the
    // extension, not the permissions on disk.
    MakeFile("tool.exe", "", 0644);
    MakeFile("ro.txt", "r", 0444);
    // Two names that differ only in case, which needs a case-sensitive file system. Their sizes, 5
    // and 10, show which one a lookup found; the exact spelling must win over a match in another
    // case.
    MakeFile("Twin.txt", "upper", 0644);
    MakeFile("twin.txt", "lower case", 0644);
    ASSERT_EQ(symlink("dir/file.txt", (root_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink("dir/none.txt", (root_ + "/dangling").c_str()), 0);
    std::vector<StatCase> cases = {
        {"directory", u"X:\\dir", 0x41FF, 0},
        {"file", u"X:\\dir\\file.txt", 0x81B6, 5},
        {"upper-case .CMD", u"X:\\RUN.CMD", 0x81FF, 5},
        {".exe", u"X:\\tool.exe", 0x81FF, 0},
        {"read-only", u"X:\\ro.txt", 0x8124, 1},
        {"through a link", u"X:\\link", 0x81B6, 5},
        {"long form", u"\\\\?\\X:\\dir\\file.txt", 0x81B6, 5},
        {"another letter case", u"X:\\DIR\\File.TXT", 0x81B6, 5},
        {"exact name among two", u"X:\\twin.txt", 0x81B6, 10},
        {"exact name among two, upper", u"X:\\Twin.txt", 0x81B6, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat::Stat64 st;
        ASSERT_EQ(plat::WStat64(WinPath(c.path), st), 0);
        EXPECT_EQ(st.mode, c.mode);
        EXPECT_EQ(st.size, c.size);
        // The device is the drive letter counted from A: as 0, so X: is 23.
        EXPECT_EQ(st.dev, 23u);  // X:
        EXPECT_EQ(st.nlink, 1);
    }
    struct stat real;
    ASSERT_EQ(stat((root_ + "/dir/file.txt").c_str(), &real), 0);
    plat::Stat64 st;
    ASSERT_EQ(plat::WStat64(WinPath(u"X:\\dir\\file.txt"), st), 0);
    EXPECT_EQ(st.mtime, real.st_mtime);

    // Without following a link: the same stat of anything else, and a link
    // only said to be one.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("unless link: ") + c.what);
        plat::Stat64 followed, unless;
        ASSERT_EQ(plat::WStat64(WinPath(c.path), followed), 0);
        // The answer has three values: 0 with the result filled in, 1 for a link, which is not
        // followed, and -1 for a failure.
        const int answer = plat::WStat64UnlessLink(WinPath(c.path), unless);
        if (c.path == u"X:\\link") {
            EXPECT_EQ(answer, 1);
            continue;
        }
        ASSERT_EQ(answer, 0);
        EXPECT_EQ(std::tie(unless.mode, unless.size, unless.dev, unless.mtime, unless.atime, unless.ctime),
                  std::tie(followed.mode, followed.size, followed.dev, followed.mtime, followed.atime, followed.ctime));
    }
    // The target is never looked up, so a dangling link also answers 1, while WStat64 on the same
    // path fails below.
    EXPECT_EQ(plat::WStat64UnlessLink(WinPath(u"X:\\dangling"), st), 1);
    for (const char16_t *missing : { u"X:\\missing", u"X:\\missing\\below", u"Q:\\unmapped" }) {
        // Both error channels are cleared first, so a value left by an earlier call cannot satisfy
        // the checks.
        errno = 0;
        plat::SetLastError(0);
        EXPECT_EQ(plat::WStat64UnlessLink(WinPath(missing), st), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_TRUE(plat::GetLastError() == plat::ERROR_FILE_NOT_FOUND ||
                    plat::GetLastError() == plat::ERROR_PATH_NOT_FOUND)
            << plat::GetLastError();
    }

    errno = 0;
    EXPECT_EQ(plat::WStat64(WinPath(u"X:\\missing"), st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat::WStat64(WinPath(u"Q:\\unmapped"), st), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(plat::WStat64(WinPath(u"X:\\dangling"), st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A path without a drive is on the current directory's drive, which is C:
// unless C: is mapped elsewhere and another mapped drive holds the directory.
TEST_F(LinkTest, CRuntimeStatOfAPathWithoutADrive)
{
    // A driveC that starts with '/' is used as it stands; otherwise it is a directory below root_.
    // In dev, 2 is C: and 23 is X:.
    struct Case {
        const char *what;
        const char *driveC;  // nullptr: not mapped
        const char *cwd;     // below root_
        uint32_t dev;
    };
    ASSERT_EQ(mkdir((root_ + "/cdrive").c_str(), 0755), 0);
    const Case cases[] = {
        {"C: not mapped, the directory in X:", nullptr, "/dir", 2},
        {"C: at the root, the directory in X:", "/", "/dir", 2},
        {"C: elsewhere, the directory in X:", "cdrive", "/dir", 23},
        {"C: elsewhere, the directory in C:", "cdrive", "/cdrive", 2},
    };
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    vxtest::EnvGuard env;
    // The Unix path of the file with backslashes and no drive letter, such as
    // \tmp\vx-link-abc123\dir\file.txt.
    std::u16string rooted;
    for (char c : root_ + "/dir/file.txt")
        rooted += c == '/' ? u'\\' : static_cast<char16_t>(c);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.driveC)
            env.Unset("VESSIX_DRIVE_C");
        else
            env.Set("VESSIX_DRIVE_C", c.driveC[0] == '/' ? std::string(c.driveC) : root_ + "/" + c.driveC);
        ASSERT_EQ(chdir((root_ + c.cwd).c_str()), 0);
        plat::Stat64 st;
        const int rc = plat::WStat64(WinPath(rooted), st);
        // The directory is restored before rc is checked, since a failed ASSERT would otherwise
        // leave the process inside a directory that TearDown deletes.
        ASSERT_EQ(chdir(saved), 0);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(st.dev, c.dev);
        // The same file is found in every row, even with C: mapped to the empty cdrive directory:
        // the drive decides only the device number, not where the path is looked up.
        EXPECT_EQ(st.size, 5);
    }
}

TEST(FileTime, Conversions)
{
    EXPECT_EQ(plat::FileTimeFromUnix(0, 0), plat::FILETIME_UNIX_EPOCH);
    // File times count units of 100 ns: one second is 10000000 and 500 ns is 5, together 10000005.
    EXPECT_EQ(plat::FileTimeFromUnix(1, 500), plat::FILETIME_UNIX_EPOCH + 10000005);
    EXPECT_EQ(plat::UnixSecondsFromFileTime(plat::FILETIME_UNIX_EPOCH + 10000005), 1);
    // Rounds down, not towards zero: one unit before the Unix epoch is already second -1.
    EXPECT_EQ(plat::UnixSecondsFromFileTime(plat::FILETIME_UNIX_EPOCH - 1), -1);
    // This lies before 1601, where file times begin, so the result is held at 0 instead of
    // wrapping round.
    EXPECT_EQ(plat::FileTimeFromUnix(-20000000000LL, 0), 0u);
}

} // namespace link_test
