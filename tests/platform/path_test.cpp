#include "platform/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "envguard.h"
#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/fileinfo.h"
#include "platform/instancelock.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "platform/text.h"

namespace path_test {

using plat::PosixPath;
using plat::WinPath;

// The two kinds of path do not convert into each other.
static_assert(!std::is_convertible_v<WinPath, PosixPath>);
static_assert(!std::is_convertible_v<PosixPath, WinPath>);
static_assert(!std::is_convertible_v<std::string, PosixPath>);
static_assert(!std::is_convertible_v<std::u16string, WinPath>);

std::string Utf8(const std::u16string &s) { return plat::Utf16ToUtf8Lenient(s); }

// A temporary directory per test, drive X: mapped onto it, no other drive
// mapping but C:'s default, and the working directory restored afterwards.
class PathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-path-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd_ = cwd;
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            unsetenv((std::string("VESSIX_DRIVE_") + letter).c_str());
        setenv("VESSIX_DRIVE_X", root_.c_str(), 1);
    }

    void TearDown() override
    {
        ASSERT_EQ(chdir(savedCwd_.c_str()), 0);
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    void MakeDir(const std::string &rel) { ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0755), 0) << rel; }
    void MakeFile(const std::string &rel)
    {
        int fd = open((root_ + "/" + rel).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << rel;
        close(fd);
    }

    // Maps a path, expecting success.
    std::string Map(const std::u16string &path, unsigned flags = plat::MAP_EXACT_CASE)
    {
        PosixPath out;
        plat::SetLastError(0);
        EXPECT_TRUE(plat::MapPath(WinPath(path), out, flags))
            << Utf8(path) << " error " << plat::GetLastError();
        return out.Text();
    }

    // Maps a path, expecting failure; returns the last error.
    uint32_t MapError(const std::u16string &path)
    {
        PosixPath out("untouched");
        plat::SetLastError(0);
        EXPECT_FALSE(plat::MapPath(WinPath(path), out)) << Utf8(path) << " -> " << out.Text();
        EXPECT_EQ(out.Text(), "untouched");
        return plat::GetLastError();
    }

    std::u16string Back(const std::string &posix, const std::u16string &like)
    {
        WinPath out;
        EXPECT_TRUE(plat::ToWinPath(PosixPath(posix), WinPath(like), out)) << posix;
        return out.Text();
    }

    std::u16string Wide(const std::string &s) { return plat::Utf8ToUtf16Lenient(s); }

    std::string root_;
    std::string savedCwd_;
};

TEST_F(PathTest, Table)
{
    const std::string &T = root_;
    struct {
        std::u16string in;
        std::string out;
    } const cases[] = {
        {u"X:\\a\\b", T + "/a/b"},
        {u"x:/a//b\\\\c\\", T + "/a/b/c"},
        {u"X:\\", T},
        {u"X:/", T},
        {u"X:\\a\\.\\b\\..\\c", T + "/a/c"},
        {u"X:\\a\\b\\..\\..\\..\\..\\etc", T + "/etc"},
        {u"X:\\..", T},
        {u"X:\\a\\...\\b", T + "/a/.../b"},
        {u"X:\\a\\.hidden\\..x", T + "/a/.hidden/..x"},
        {u"\\\\?\\X:\\a\\b", T + "/a/b"},
        {u"\\\\?\\X:\\a\\...\\b", T + "/a/.../b"},
        {u"\\\\?\\X:", T},
        {u"//?/X:/a", T + "/a"},
        {u"\\\\.\\X:\\a\\..\\b", T + "/b"},
        {u"C:\\etc\\passwd", "/etc/passwd"},
        {u"c:\\", "/"},
        {u"C:\\..\\..\\tmp", "/tmp"},
        {u"\\home\\u\\ws", "/home/u/ws"},
        {u"/home/u/ws", "/home/u/ws"},
        {u"\\home/u\\\\ws/", "/home/u/ws"},
        {u"\\", "/"},
        {u"\\..\\x", "/x"},
        {u"\\\\?\\\\home\\u", "/home/u"},
        {u"X:\\caf\u00E9\\\U0001F600", T + "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Map(c.in), c.out) << Utf8(c.in);
}

TEST_F(PathTest, Refusals)
{
    struct {
        std::u16string in;
        uint32_t error;
    } const cases[] = {
        {u"\\\\server\\share\\a", plat::ERROR_BAD_NETPATH},
        {u"\\\\server", plat::ERROR_BAD_NETPATH},
        {u"//server/share", plat::ERROR_BAD_NETPATH},
        {u"\\\\?\\UNC\\server\\share\\a", plat::ERROR_BAD_NETPATH},
        {u"\\\\?\\unc\\server", plat::ERROR_BAD_NETPATH},
        {u"\\\\?\\X:\\a\\.\\b", plat::ERROR_INVALID_NAME},
        {u"\\\\?\\X:\\a\\..\\b", plat::ERROR_INVALID_NAME},
        {u"\\\\?\\X:\\a\\..", plat::ERROR_INVALID_NAME},
        {u"Q:\\a", plat::ERROR_PATH_NOT_FOUND},
        {u"q:", plat::ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\Q:\\a", plat::ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\relative\\x", plat::ERROR_PATH_NOT_FOUND},
        {u"", plat::ERROR_PATH_NOT_FOUND},
        {std::u16string(u"X:\\a\0b", 6), plat::ERROR_INVALID_NAME},
        {std::u16string{u'X', u':', u'\\', 0xD800, u'x'}, plat::ERROR_INVALID_NAME},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MapError(c.in), c.error) << Utf8(c.in);
}

TEST_F(PathTest, DriveTable)
{
    PosixPath out;
    ASSERT_TRUE(plat::DriveRoot(u'c', out));
    EXPECT_EQ(out.Text(), "/");
    ASSERT_TRUE(plat::DriveRoot(u'x', out));
    EXPECT_EQ(out.Text(), root_);

    setenv("VESSIX_DRIVE_D", (root_ + "/d//").c_str(), 1);
    EXPECT_EQ(Map(u"d:\\f"), root_ + "/d/f");
    setenv("VESSIX_DRIVE_C", (root_ + "/c").c_str(), 1);
    EXPECT_EQ(Map(u"C:\\..\\etc"), root_ + "/c/etc");
    // A value that is not an absolute directory leaves the drive unmapped.
    setenv("VESSIX_DRIVE_E", "relative/dir", 1);
    EXPECT_EQ(MapError(u"E:\\f"), plat::ERROR_PATH_NOT_FOUND);
    setenv("VESSIX_DRIVE_E", "", 1);
    EXPECT_EQ(MapError(u"E:\\f"), plat::ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(plat::DriveRoot(u'1', out));
}

TEST_F(PathTest, RelativePaths)
{
    MakeDir("sub");
    ASSERT_EQ(chdir((root_ + "/sub").c_str()), 0);
    EXPECT_EQ(Map(u"a\\b"), root_ + "/sub/a/b");
    EXPECT_EQ(Map(u".\\a"), root_ + "/sub/a");
    EXPECT_EQ(Map(u"..\\c"), root_ + "/c");
    EXPECT_EQ(Map(u"."), root_ + "/sub");
    // Drive-relative: the current directory when it lies on the drive ...
    EXPECT_EQ(Map(u"X:rel"), root_ + "/sub/rel");
    EXPECT_EQ(Map(u"X:"), root_ + "/sub");
    EXPECT_EQ(Map(u"X:..\\..\\..\\up"), root_ + "/up");
    // ... else the drive's root.
    setenv("VESSIX_DRIVE_Y", (root_ + "/other").c_str(), 1);
    EXPECT_EQ(Map(u"Y:rel"), root_ + "/other/rel");
}

TEST_F(PathTest, Utf8Input)
{
    WinPath path;
    ASSERT_TRUE(plat::WinPath::FromUtf8("X:\\dir\\caf\xC3\xA9", path));
    EXPECT_EQ(path.Text(), u"X:\\dir\\caf\u00E9");
    PosixPath out;
    ASSERT_TRUE(plat::MapPath(path, out));
    EXPECT_EQ(out.Text(), root_ + "/dir/caf\xC3\xA9");

    plat::SetLastError(0);
    EXPECT_FALSE(plat::WinPath::FromUtf8("X:\\bad\xC0\x80", path));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_NAME);

    std::string utf8;
    ASSERT_TRUE(WinPath(u"C:\\\u00E9").ToUtf8(utf8));
    EXPECT_EQ(utf8, "C:\\\xC3\xA9");
    EXPECT_FALSE(WinPath(std::u16string{u'a', 0xDC00}).ToUtf8(utf8));
}

TEST_F(PathTest, DotDotIsTextualNotThroughLinks)
{
    MakeDir("real");
    MakeDir("real/inner");
    ASSERT_EQ(symlink((root_ + "/real/inner").c_str(), (root_ + "/lnk").c_str()), 0);
    // The kernel would resolve lnk/.. to real; Win32 folds it away first.
    EXPECT_EQ(Map(u"X:\\lnk\\..\\f", 0), root_ + "/f");
}

TEST_F(PathTest, CaseInsensitiveFallback)
{
    MakeDir("Dir");
    MakeFile("Dir/File.txt");
    MakeDir("\xC3\x9Cn\xC3\xAF");             // Ünï
    MakeFile("\xC3\x9Cn\xC3\xAF/\xC3\x87" "ase");  // Çase
    MakeDir("\xCF\x89\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1");  // ωμέγα
    MakeDir("Dup");
    MakeFile("Dup/a");
    MakeFile("Dup/A");
    MakeDir("Multi");
    MakeFile("Multi/aB");
    MakeFile("Multi/Ab");

    struct {
        std::u16string in;
        std::string out;
    } const cases[] = {
        {u"X:\\dir\\file.TXT", "/Dir/File.txt"},
        {u"X:\\DIR\\FILE.TXT", "/Dir/File.txt"},
        {u"X:\\Dir\\File.txt", "/Dir/File.txt"},
        {u"X:\\DIR\\new.txt", "/Dir/new.txt"},
        {u"X:\\dir\\missing\\Deeper", "/Dir/missing/Deeper"},
        {u"X:\\\u00FCN\u00CF\\\u00E7ASE", "/\xC3\x9Cn\xC3\xAF/\xC3\x87" "ase"},
        {u"X:\\\u03A9\u039C\u0388\u0393\u0391", "/\xCF\x89\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1"},
        {u"\\\\?\\X:\\dir\\FILE.txt", "/Dir/File.txt"},
        // An exact name wins over a case-insensitive one.
        {u"X:\\dup\\a", "/Dup/a"},
        {u"X:\\dup\\A", "/Dup/A"},
        // Several candidates: the first in byte order.
        {u"X:\\multi\\ab", "/Multi/Ab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Map(c.in, 0), root_ + c.out) << Utf8(c.in);

    EXPECT_EQ(Map(u"X:\\dir\\file.TXT", plat::MAP_EXACT_CASE), root_ + "/dir/file.TXT");

    // The fallback also applies below the root of a rooted path.
    EXPECT_EQ(Map(Wide(root_) + u"\\DIR\\file.txt", 0), root_ + "/Dir/File.txt");
}

// Entries created, renamed or removed by any process between two lookups are
// seen by the second, whatever the first found or kept.
TEST_F(PathTest, CaseInsensitiveLookupSeesChangesBetweenLookups)
{
    MakeDir("Dir");
    for (int i = 0; i < 50; ++i)
        MakeFile("Dir/existing" + std::to_string(i));
    const std::u16string wanted = u"X:\\dir\\NEW.txt";
    EXPECT_EQ(Map(wanted, 0), root_ + "/Dir/NEW.txt");

    // Another process makes the entry in other letter case.
    auto inChild = [](const std::function<bool()> &work) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(work() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    const std::string dir = root_ + "/Dir";
    inChild([&] {
        int fd = open((dir + "/New.TXT").c_str(), O_CREAT | O_WRONLY, 0644);
        return fd >= 0 && close(fd) == 0;
    });
    EXPECT_EQ(Map(wanted, 0), root_ + "/Dir/New.TXT");

    inChild([&] { return rename((dir + "/New.TXT").c_str(), (dir + "/nEw.TxT").c_str()) == 0; });
    EXPECT_EQ(Map(wanted, 0), root_ + "/Dir/nEw.TxT");

    inChild([&] { return unlink((dir + "/nEw.TxT").c_str()) == 0; });
    EXPECT_EQ(Map(wanted, 0), root_ + "/Dir/NEW.txt");

    // Changes in quick succession, within one tick of the file system's clock.
    for (int i = 0; i < 200; ++i) {
        const std::u16string name = u"X:\\DIR\\quick" + Wide(std::to_string(i)) + u".TXT";
        ASSERT_EQ(Map(name, 0), root_ + "/Dir/quick" + std::to_string(i) + ".TXT");
        MakeFile("Dir/Quick" + std::to_string(i) + ".txt");
        ASSERT_EQ(Map(name, 0), root_ + "/Dir/Quick" + std::to_string(i) + ".txt");
    }

    // The folder itself replaced by another of the same name.
    std::system(("rm -rf '" + dir + "'").c_str());
    MakeDir("Dir");
    MakeFile("Dir/Other.txt");
    EXPECT_EQ(Map(u"X:\\dir\\OTHER.TXT", 0), root_ + "/Dir/Other.txt");
    EXPECT_EQ(Map(u"X:\\dir\\QUICK1.TXT", 0), root_ + "/Dir/QUICK1.TXT");
}

// A folder whose names are kept answers a missing name from them; an entry
// another process makes under exactly that name meanwhile is found all the
// same, and one it removes is gone.
TEST_F(PathTest, ExactNameMadeBetweenLookupsExists)
{
    MakeDir("Dir");
    const std::string dir = root_ + "/Dir";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "made" + std::to_string(i) + ".txt";
        const WinPath path(u"X:\\Dir\\" + Wide(name));
        plat::SetLastError(0);
        ASSERT_EQ(plat::GetFileAttributes(path), plat::INVALID_FILE_ATTRIBUTES) << name;
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
            _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(plat::GetFileAttributes(path), plat::INVALID_FILE_ATTRIBUTES) << name;
        ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        EXPECT_EQ(plat::GetFileAttributes(path), plat::INVALID_FILE_ATTRIBUTES) << name;
    }
}

// Threads that each make names behind the layer's back and look them up at
// once, all in one kept folder: every lookup sees the name made before it,
// also when another thread's read of the change queue is what applies it,
// and a name never made stays missing.
TEST_F(PathTest, NamesMadeBeforeConcurrentLookupsAreFound)
{
    MakeDir("Busy");
    const std::string dir = root_ + "/Busy";
    ASSERT_EQ(plat::GetFileAttributes(WinPath(u"X:\\Busy\\warm")), plat::INVALID_FILE_ATTRIBUTES);
    constexpr int kThreads = 4;
    constexpr int kNames = 300;
    std::atomic<int> missed{ 0 };
    std::atomic<int> ghosts{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNames; ++i) {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                const int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0)
                    close(fd);
                if (plat::GetFileAttributes(WinPath(u"X:\\Busy\\" + plat::Utf8ToUtf16Lenient(name))) ==
                    plat::INVALID_FILE_ATTRIBUTES)
                    ++missed;
                if (plat::GetFileAttributes(WinPath(u"X:\\Busy\\never" + plat::Utf8ToUtf16Lenient(name))) !=
                    plat::INVALID_FILE_ATTRIBUTES)
                    ++ghosts;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(ghosts.load(), 0);
}

// A folder whose names are kept is known by its path until something moves
// or removes it or a folder above it, or a link on the way points elsewhere;
// then the path's new folder answers.
TEST_F(PathTest, KeptFolderIsFollowedWhenItsPathChanges)
{
    auto inChild = [](const std::string &command) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    };
    struct {
        const char *what;
        const char *lookedUp;  // under the drive, exact case
        const char *change;    // run in root_, then the path's folder holds NEW.TXT
        const char *held = nullptr;  // a file (made) or folder kept open through the change
    } const cases[] = {
        {"folder moved away", "A/B/Dir", "mv A/B/Dir A/B/Old && mkdir A/B/Dir"},
        {"folder removed and made again", "A/B/Dir", "rm -r A/B/Dir && mkdir A/B/Dir"},
        {"folder above moved away", "A/B/Dir", "mv A/B A/Old && mkdir -p A/B/Dir"},
        {"folder two above moved away", "A/B/Dir", "mv A Old && mkdir -p A/B/Dir"},
        {"folder above replaced by a move", "A/B/Dir", "mkdir -p C/Dir && rm -r A/B && mv C A/B"},
        {"link on the way points elsewhere", "L/Dir", "mkdir -p C/Dir && ln -sfn C L.new && mv -T L.new L"},
        // A removed folder reports its own removal only once the last
        // descriptor of a file in it is closed.
        {"folder with an open file removed and made again", "A/B/Dir", "rm -r A/B/Dir && mkdir A/B/Dir",
         "A/B/Dir/held"},
        {"folder above with an open file removed", "A/B/Dir", "rm -r A/B && mkdir -p A/B/Dir", "A/B/held"},
        {"open folder replaced by a move", "A/B/Dir", "mkdir -p C && mv -T C A/B/Dir", "A/B/Dir"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = root_ + "/case" + std::to_string(n++);
        inChild("mkdir -p " + base + "/A/B/Dir " + base + "/T/Dir && ln -s T " + base + "/L");
        struct stat heldSt;
        const std::string heldPath = c.held ? base + "/" + c.held : std::string();
        const int held = !c.held ? -1
                         : stat(heldPath.c_str(), &heldSt) == 0 ? open(heldPath.c_str(), O_RDONLY | O_CLOEXEC)
                                                                 : open(heldPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (c.held) {
            ASSERT_GE(held, 0);
        }
        const std::string rel = std::string("case") + std::to_string(n - 1) + "/" + c.lookedUp;
        std::u16string win = u"X:\\" + Wide(rel) + u"\\new.txt";
        for (auto &ch : win)
            if (ch == u'/')
                ch = u'\\';
        // Looked up twice, so that its folder is known by its path.
        EXPECT_EQ(Map(win, 0), root_ + "/" + rel + "/new.txt");
        EXPECT_EQ(Map(win, 0), root_ + "/" + rel + "/new.txt");
        inChild("cd " + base + " && " + c.change + " && touch " + base + "/" + c.lookedUp + "/NEW.TXT");
        EXPECT_EQ(Map(win, 0), root_ + "/" + rel + "/NEW.TXT");
        plat::SetLastError(0);
        EXPECT_NE(plat::GetFileAttributes(WinPath(win)), plat::INVALID_FILE_ATTRIBUTES);
        if (held >= 0)
            close(held);
    }

    // The folder above moved away again and again: each time the path's
    // newest folder answers.
    inChild("mkdir -p " + root_ + "/again/A/B/Dir");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        const std::u16string win = u"X:\\again\\A\\B\\Dir\\new" + Wide(n) + u".txt";
        EXPECT_EQ(Map(win, 0), root_ + "/again/A/B/Dir/new" + n + ".txt");
        EXPECT_EQ(Map(win, 0), root_ + "/again/A/B/Dir/new" + n + ".txt");
        inChild("cd " + root_ + "/again && mv A/B A/Old" + n + " && mkdir -p A/B/Dir && touch A/B/Dir/NEW" + n +
                ".TXT");
        EXPECT_EQ(Map(win, 0), root_ + "/again/A/B/Dir/NEW" + n + ".TXT");
    }
}

TEST_F(PathTest, CaseInsensitiveLookupOverManyFolders)
{
    // More folders than the lookup keeps at once: each is still answered
    // from what it holds now.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 80; ++i) {
            const std::string n = std::to_string(i);
            if (round == 0)
                MakeDir("D" + n);
            else
                MakeFile("D" + n + "/File" + n);
            EXPECT_EQ(Map(u"X:\\d" + Wide(n) + u"\\file" + Wide(n), 0),
                      root_ + "/D" + n + (round == 0 ? "/file" : "/File") + n);
        }
    }
}

// A new name in a large folder does not read the folder again for every
// lookup, where its changes reach this process through inotify.
TEST_F(PathTest, NewNamesDoNotRereadTheirFolder)
{
    struct statfs sfs;
    ASSERT_EQ(statfs(root_.c_str(), &sfs), 0);
    const unsigned long type = static_cast<unsigned long>(sfs.f_type);
    if (type != EXT4_SUPER_MAGIC && type != XFS_SUPER_MAGIC && type != BTRFS_SUPER_MAGIC &&
        type != TMPFS_MAGIC && type != OVERLAYFS_SUPER_MAGIC)
        GTEST_SKIP() << "names on this file system are read at every lookup";
    MakeDir("Big");
    for (int i = 0; i < 1000; ++i)
        MakeFile("Big/f" + std::to_string(i));
    plat::ResetPathNameCache();
    const unsigned long before = plat::PathNameCacheReads();
    for (int i = 0; i < 100; ++i) {
        const std::string n = "new" + std::to_string(i);
        ASSERT_EQ(Map(u"X:\\Big\\" + Wide(n), 0), root_ + "/Big/" + n);
        MakeFile("Big/" + n);
    }
    EXPECT_EQ(plat::PathNameCacheReads() - before, 1u);
}

TEST_F(PathTest, ReverseMapping)
{
    const std::string &T = root_;
    const std::u16string WT = [&] {
        std::u16string w = Wide(T);
        for (auto &c : w)
            if (c == u'/')
                c = u'\\';
        return w;
    }();

    EXPECT_EQ(Back(T + "/a/b", u"X:\\q"), u"X:\\a\\b");
    EXPECT_EQ(Back(T + "/a/b", u"x:q"), u"X:\\a\\b");
    EXPECT_EQ(Back(T, u"X:\\q"), u"X:\\");
    EXPECT_EQ(Back(T + "//a///b/", u"X:\\q"), u"X:\\a\\b");
    EXPECT_EQ(Back(T + "/a", u"\\\\?\\X:\\q"), u"\\\\?\\X:\\a");
    EXPECT_EQ(Back(T + "/caf\xC3\xA9", u"X:\\"), u"X:\\caf\u00E9");
    // Outside the caller's drive: the drive that holds it.
    EXPECT_EQ(Back("/etc/passwd", u"X:\\q"), u"C:\\etc\\passwd");
    EXPECT_EQ(Back("/etc/passwd", u"C:\\"), u"C:\\etc\\passwd");
    EXPECT_EQ(Back("/", u"C:\\"), u"C:\\");
    // A sibling whose name starts with the root's is not inside it.
    EXPECT_EQ(Back(T + "x/f", u"X:\\"), u"C:" + WT + u"x\\f");
    // A caller without a drive gets the rooted form.
    EXPECT_EQ(Back(T + "/a", u"\\home\\u"), WT + u"\\a");
    EXPECT_EQ(Back(T + "/a", u"\\\\?\\\\home"), u"\\\\?\\" + WT + u"\\a");
    // Relative paths (link targets) only have their separators turned.
    EXPECT_EQ(Back("../a/b", u"X:\\"), u"..\\a\\b");

    // The longest mapped root that holds the path.
    setenv("VESSIX_DRIVE_Y", (T + "/y").c_str(), 1);
    EXPECT_EQ(Back(T + "/y/z", u"Q:\\"), u"Y:\\z");
    EXPECT_EQ(Back(T + "/y/z", u"X:\\"), u"X:\\y\\z");
    // Nothing holds it: rooted form.
    setenv("VESSIX_DRIVE_C", (T + "/c").c_str(), 1);
    EXPECT_EQ(Back("/etc/passwd", u"X:\\"), u"\\etc\\passwd");

    WinPath out;
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ToWinPath(PosixPath("/x/\xFF"), plat::DefaultStyle(), out));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_FALSE(plat::ToWinPath(PosixPath(""), plat::DefaultStyle(), out));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
}

TEST_F(PathTest, RoundTrip)
{
    MakeDir("Dir");
    MakeFile("Dir/File.txt");
    const std::u16string in[] = {u"x:/dir/./x/../FILE.TXT", u"\\\\?\\X:\\DIR\\file.txt"};
    const std::u16string out[] = {u"X:\\Dir\\File.txt", u"\\\\?\\X:\\Dir\\File.txt"};
    for (size_t i = 0; i < std::size(in); ++i) {
        PosixPath posix;
        ASSERT_TRUE(plat::MapPath(WinPath(in[i]), posix));
        EXPECT_EQ(Back(posix.Text(), in[i]), out[i]);
    }
}

TEST_F(PathTest, StyleOf)
{
    struct {
        std::u16string in;
        char16_t drive;
        bool prefix;
    } const cases[] = {
        {u"x:\\a", u'X', false},     {u"\\\\?\\d:\\a", u'D', true}, {u"\\\\.\\E:", u'E', false},
        {u"\\home", 0, false},       {u"\\\\?\\\\home", 0, true},   {u"rel\\a", u'C', false},
        {u"\\\\srv\\share", u'C', false},
    };
    for (const auto &c : cases) {
        plat::PathStyle style = plat::StyleOf(WinPath(c.in));
        EXPECT_EQ(style.drive, c.drive) << Utf8(c.in);
        EXPECT_EQ(style.longPrefix, c.prefix) << Utf8(c.in);
    }
}

TEST_F(PathTest, CurrentDirectory)
{
    MakeDir("Work");
    MakeFile("plain");
    ASSERT_TRUE(plat::SetCurrentDirectory(WinPath(u"X:\\work")));
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), root_ + "/Work");

    WinPath current;
    ASSERT_TRUE(plat::GetCurrentDirectory(current));
    std::u16string expected = u"C:" + Wide(root_) + u"/Work";
    for (auto &c : expected)
        if (c == u'/')
            c = u'\\';
    EXPECT_EQ(current.Text(), expected);

    EXPECT_FALSE(plat::SetCurrentDirectory(WinPath(u"X:\\plain")));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_DIRECTORY);
    EXPECT_FALSE(plat::SetCurrentDirectory(WinPath(u"X:\\none")));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(PathTest, PrivateDirectory)
{
    struct stat st;
    PosixPath fresh(root_ + "/fresh");
    ASSERT_TRUE(plat::EnsurePrivateDirectory(fresh));
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(plat::EnsurePrivateDirectory(fresh));  // again: fine

    MakeDir("open");
    ASSERT_EQ(chmod((root_ + "/open").c_str(), 0777), 0);
    ASSERT_TRUE(plat::EnsurePrivateDirectory(PosixPath(root_ + "/open")));
    ASSERT_EQ(lstat((root_ + "/open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A planted link or a file is refused, and the target is left alone.
    MakeDir("target");
    ASSERT_EQ(chmod((root_ + "/target").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root_ + "/target").c_str(), (root_ + "/link").c_str()), 0);
    EXPECT_FALSE(plat::EnsurePrivateDirectory(PosixPath(root_ + "/link")));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    ASSERT_EQ(lstat((root_ + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    MakeFile("file");
    EXPECT_FALSE(plat::EnsurePrivateDirectory(PosixPath(root_ + "/file")));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);

    EXPECT_FALSE(plat::EnsurePrivateDirectory(PosixPath(root_ + "/no/such")));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PATH_NOT_FOUND);

    // Someone else's directory (only root can set that up).
    if (geteuid() == 0) {
        MakeDir("theirs");
        ASSERT_EQ(chown((root_ + "/theirs").c_str(), 12345, 12345), 0);
        EXPECT_FALSE(plat::EnsurePrivateDirectory(PosixPath(root_ + "/theirs")));
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    }
}

TEST_F(PathTest, TempDirectory)
{
    const char *saved = std::getenv("TMPDIR");
    std::string savedValue = saved ? saved : "";
    setenv("TMPDIR", (root_ + "/tmp/").c_str(), 1);

    PosixPath dir;
    ASSERT_TRUE(plat::TempDirectory(dir));
    EXPECT_EQ(dir.Text(), root_ + "/tmp");
    WinPath win;
    ASSERT_TRUE(plat::GetTempPath(win));
    std::u16string expected = u"C:" + Wide(root_) + u"/tmp/";
    for (auto &c : expected)
        if (c == u'/')
            c = u'\\';
    EXPECT_EQ(win.Text(), expected);

    if (saved)
        setenv("TMPDIR", savedValue.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string SharedTmpFolder(uid_t uid)
{
    return "/tmp/vessix-" + std::to_string(uid);
}

// Where the temporary and runtime folders land for each environment: TMPDIR
// when absolute, the runtime folder only when the user alone may write it,
// else the private folder in the home; without a home of the user's own
// there is none. Never a folder in /tmp.
TEST_F(PathTest, RuntimeAndTemporaryFoldersByEnvironment)
{
    const std::string shared = SharedTmpFolder(geteuid());
    const bool sharedWas = Exists(shared);
    for (const char *d : {"home", "run", "open", "tmp", "homes"})
        ASSERT_EQ(mkdir((root_ + "/" + d).c_str(), 0700), 0);
    ASSERT_EQ(chmod((root_ + "/open").c_str(), 01777), 0);
    MakeFile("plain");
    ASSERT_EQ(symlink((root_ + "/run").c_str(), (root_ + "/runlink").c_str()), 0);
    const std::string machine = plat::MachineName();
    const std::string fallback = "home/.vessix/run-" + machine;
    const char *fb = fallback.c_str();

    struct Case {
        const char *name;
        const char *tmpdir;   // absolute values are under the test's folder; null: unset
        const char *runtime;  // the same
        const char *home;     // under the test's folder
        const char *temp;     // TempDirectory under the test's folder; null: none
        const char *runDir;   // RuntimeDirectory; null: none
    };
    const Case cases[] = {
        {"both set", "/tmp", "/run", "home", "tmp", "run"},
        {"TMPDIR unset, runtime folder private", nullptr, "/run", "home", "run", "run"},
        {"runtime folder a link to a private one", nullptr, "/runlink/", "home", "runlink", "runlink"},
        {"TMPDIR unset, no runtime folder", nullptr, nullptr, "home", fb, fb},
        {"runtime folder others may write", nullptr, "/open", "home", fb, fb},
        {"runtime folder a plain file", nullptr, "/plain", "home", fb, fb},
        {"runtime folder missing", nullptr, "/none", "home", fb, fb},
        {"relative values", "tmp", "run", "home", fb, fb},
        {"TMPDIR set, no runtime folder", "/tmp", nullptr, "home", "tmp", fb},
        {"home with a trailing separator", nullptr, nullptr, "home/", fb, fb},
        {"home missing", nullptr, nullptr, "missing", nullptr, nullptr},
        {"home a plain file", nullptr, "/open", "plain", nullptr, nullptr},
        {"home missing but a private runtime folder", nullptr, "/run", "missing", "run", "run"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::EnvGuard env;
        const auto value = [&](const char *v) { return v && v[0] == '/' ? root_ + v : std::string(v ? v : ""); };
        env.SetOrUnset("TMPDIR", c.tmpdir ? value(c.tmpdir).c_str() : nullptr);
        env.SetOrUnset("XDG_RUNTIME_DIR", c.runtime ? value(c.runtime).c_str() : nullptr);
        env.Set("HOME", root_ + "/" + c.home);
        PosixPath temp, run;
        const bool hasTemp = plat::TempDirectory(temp);
        const uint32_t tempError = plat::GetLastError();
        const bool hasRun = plat::RuntimeDirectory(run);
        EXPECT_EQ(hasTemp, c.temp != nullptr) << temp.Text();
        EXPECT_EQ(hasRun, c.runDir != nullptr) << run.Text();
        if (c.temp && hasTemp) {
            EXPECT_EQ(temp.Text(), root_ + "/" + c.temp);
        }
        if (c.runDir && hasRun) {
            EXPECT_EQ(run.Text(), root_ + "/" + c.runDir);
        }
        if (!c.temp) {
            EXPECT_EQ(tempError, std::string(c.home) == "missing" ? plat::ERROR_PATH_NOT_FOUND
                                                                  : plat::ERROR_ACCESS_DENIED);
        }
    }
    // The folders made in the home are the user's alone; nothing was made in
    // /tmp, and a private runtime folder asked first made nothing in the home
    // (checked with a home of its own).
    EXPECT_EQ(ModeOf(root_ + "/home/.vessix"), 0700u);
    EXPECT_EQ(ModeOf(root_ + "/" + fallback), 0700u);
    EXPECT_EQ(Exists(shared), sharedWas) << shared;
    vxtest::EnvGuard env;
    env.Unset("TMPDIR");
    env.Set("XDG_RUNTIME_DIR", root_ + "/run");
    env.Set("HOME", root_ + "/homes");
    PosixPath temp;
    ASSERT_TRUE(plat::TempDirectory(temp));
    EXPECT_FALSE(Exists(root_ + "/homes/.vessix"));
}

// The folders on the way in the home must be the user's: one left open to
// others is closed again, a link in the place of one is refused and what it
// leads to is left alone, and a home of another user is refused.
TEST_F(PathTest, HomeRuntimeFolderMustBeTheUsersOwn)
{
    vxtest::EnvGuard env;
    env.Unset("TMPDIR");
    env.Unset("XDG_RUNTIME_DIR");
    env.Set("HOME", root_ + "/home");
    MakeDir("home");
    MakeDir("home/.vessix");
    ASSERT_EQ(chmod((root_ + "/home/.vessix").c_str(), 0777), 0);
    PosixPath dir;
    ASSERT_TRUE(plat::HomeRuntimeDirectory(dir));
    EXPECT_EQ(ModeOf(root_ + "/home/.vessix"), 0700u);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(plat::HomeRuntimeDirectory(dir));
    EXPECT_EQ(ModeOf(dir.Text()), 0700u);

    // A link in the place of the run folder, then of .vessix.
    MakeDir("elsewhere");
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), dir.c_str()), 0);
    EXPECT_FALSE(plat::HomeRuntimeDirectory(dir));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    std::system(("rm -rf '" + root_ + "/home/.vessix'").c_str());
    ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (root_ + "/home/.vessix").c_str()), 0);
    EXPECT_FALSE(plat::HomeRuntimeDirectory(dir));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ModeOf(root_ + "/elsewhere"), 0755u);
    PosixPath temp;
    EXPECT_FALSE(plat::TempDirectory(temp));

    // A home folder reached through a link is the folder it leads to.
    MakeDir("realhome");
    ASSERT_EQ(symlink((root_ + "/realhome").c_str(), (root_ + "/homelink").c_str()), 0);
    env.Set("HOME", root_ + "/homelink");
    ASSERT_TRUE(plat::HomeRuntimeDirectory(dir));
    EXPECT_EQ(ModeOf(root_ + "/realhome/.vessix"), 0700u);

    if (geteuid() == 0) {
        MakeDir("theirs");
        ASSERT_EQ(chown((root_ + "/theirs").c_str(), 12345, 12345), 0);
        env.Set("HOME", root_ + "/theirs");
        EXPECT_FALSE(plat::HomeRuntimeDirectory(dir));
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        EXPECT_FALSE(Exists(root_ + "/theirs/.vessix"));
        MakeDir("mine");
        MakeDir("mine/.vessix");
        ASSERT_EQ(chown((root_ + "/mine/.vessix").c_str(), 12345, 12345), 0);
        env.Set("HOME", root_ + "/mine");
        EXPECT_FALSE(plat::HomeRuntimeDirectory(dir));
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        EXPECT_EQ(ModeOf(root_ + "/mine/.vessix"), 0755u);
    }
}

// What a user id makes of its folders, run in a child that has become it:
// one line per folder, "name path" or "name !code", and whether a pipe could
// be served and reached.
std::string FoldersAs(uid_t uid)
{
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string out;
        if (setresgid(uid, uid, uid) != 0 || setgroups(0, nullptr) != 0 || setresuid(uid, uid, uid) != 0)
            out = "cannot become " + std::to_string(uid);
        const auto line = [&out](const char *name, bool ok, const PosixPath &path) {
            out += std::string(name) + " " + (ok ? path.Text() : "!" + std::to_string(plat::GetLastError())) + "\n";
        };
        PosixPath path;
        line("temp", plat::TempDirectory(path), path);
        line("pipes", plat::PipeDirectory(path), path);
        line("objects", plat::PrivateObjectDirectory(path), path);
        line("instance", plat::InstanceLockDirectory(path), path);
        plat::NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\local\\Vessix", {.maxInstances = 1});
        plat::NamedPipe *client = server ? plat::OpenNamedPipe("\\\\.\\pipe\\local\\Vessix") : nullptr;
        out += std::string("pipe ") + (server ? "served" : "!" + std::to_string(plat::GetLastError())) +
               (client ? " reached" : "") + "\n";
        if (client)
            plat::CloseNamedPipe(client);
        if (server)
            plat::CloseNamedPipe(server);
        (void)!write(report[1], out.data(), out.size());
        _exit(0);
    }
    close(report[1]);
    std::string out;
    char buffer[512];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

// Another user who makes /tmp/vessix-<uid> first (open to all) changes
// nothing: with neither TMPDIR nor a private runtime folder, the user's
// temporary, pipe, key-file and lock folders are in the home as they are
// without it, the pipe is served, and nothing is made in /tmp or in the
// planted folder.
TEST_F(PathTest, AFolderInTmpPlantedByAnotherUserChangesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting a folder of another user and running as a third needs root (chown, setuid)";
    // A user id (it needs no account) whose /tmp/vessix-<uid> nobody uses:
    // this test makes it, as the other user would, and so keeps it from
    // tests beside it that look for such an id the same way.
    uid_t uid = 0;
    for (uid_t candidate = 65534; candidate > 65500 && !uid; --candidate) {
        if (mkdir(SharedTmpFolder(candidate).c_str(), 0777) == 0)
            uid = candidate;
    }
    if (!uid)
        GTEST_SKIP() << "every test user id has a /tmp/vessix-<uid> already";
    const std::string planted = SharedTmpFolder(uid);
    struct Removal {
        std::string folder;
        ~Removal() { std::system(("rm -rf '" + folder + "'").c_str()); }
    } removal{planted};
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    const std::string home = root_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
    ASSERT_EQ(mkdir((root_ + "/open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((root_ + "/open").c_str(), 01777), 0);
    const std::string run = home + "/.vessix/run-" + plat::MachineName();
    const std::string expected = "temp " + run + "\npipes " + run + "/pipes\nobjects " + run + "\ninstance " + home +
                                 "/.local/state/vessix\npipe served reached\n";

    vxtest::EnvGuard env;
    env.Unset("TMPDIR");
    env.Unset("VESSIX_PIPE_DIR");
    env.Set("HOME", home);
    for (const char *runtime : {static_cast<const char *>(nullptr), "open"}) {
        SCOPED_TRACE(runtime ? "a runtime folder others may write" : "no runtime folder");
        env.SetOrUnset("XDG_RUNTIME_DIR", runtime ? (root_ + "/" + runtime).c_str() : nullptr);
        if (!Exists(planted)) {
            ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
        }
        ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
        ASSERT_EQ(chown(planted.c_str(), uid + 1000, uid + 1000), 0);
        EXPECT_EQ(FoldersAs(uid), expected);
        struct stat st {};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid + 1000);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_EQ(rmdir(planted.c_str()), 0) << "something was made in " << planted;

        // Without it the same, and none is made.
        EXPECT_EQ(FoldersAs(uid), expected);
        EXPECT_FALSE(Exists(planted));
    }
    EXPECT_EQ(ModeOf(run), 0700u);
}

} // namespace path_test