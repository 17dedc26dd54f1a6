/*
 * Checks that the platform layer's file calls give Windows results on a POSIX file system: the
 * return value, the last error and what is left on disk. Each test works in its own temporary
 * directory. Paths go into the layer through W in Windows form, while the effects are mostly
 * checked through P with plain POSIX calls, so the layer does not vouch for itself. The last error
 * is read right after the call it belongs to, because a later call may change it. Tables drive the
 * tests of dispositions, execute rights and moves; the others follow one handle or file through a
 * sequence where each step builds on the one before.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace file_test {

using namespace plat;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-file-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override
    {
        // Injected faults outlive the test that set them, and one with a count of -1 has no end of
        // its own. A test left early by an ASSERT would otherwise make the next test fail.
        ClearFaults();
        // Write rights come back first, since entries in a folder without them cannot be removed
        // by an ordinary user.
        std::system(("chmod -R u+w '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'").c_str());
    }

    std::string P(const std::string &rel) const { return root_ + "/" + rel; }
    // The Windows form of a file under the test directory ("\tmp\vx-file-x\a").
    WinPath W(const std::string &rel) const
    {
        std::string text = P(rel);
        for (char &c : text)
            if (c == '/')
                c = '\\';
        WinPath w;
        // An ASSERT would need a function returning void, so a failed conversion is recorded and
        // the test goes on.
        EXPECT_TRUE(WinPath::FromUtf8(text, w));
        return w;
    }
    void Make(const std::string &rel, const std::string &content, mode_t mode = 0644)
    {
        int fd = open(P(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        // The mode given to open is reduced by the umask and ignored when the file exists. With a
        // umask of 022, 0664 would become 0644, so chmod sets the exact bits.
        chmod(P(rel).c_str(), mode);
    }
    std::string Content(const std::string &rel) const
    {
        std::string out;
        int fd = open(P(rel).c_str(), O_RDONLY);
        // The marker keeps a file that is absent or cannot be opened apart from an empty one,
        // which gives "".
        if (fd < 0)
            return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    bool Exists(const std::string &rel) const
    {
        struct stat st;
        // lstat looks at the name itself, so a link counts as existing even when its target is
        // gone.
        return lstat(P(rel).c_str(), &st) == 0;
    }
    mode_t Mode(const std::string &rel) const
    {
        struct stat st;
        EXPECT_EQ(lstat(P(rel).c_str(), &st), 0);
        // Drops the file type and keeps the permission bits along with setuid, setgid and sticky.
        return st.st_mode & 07777;
    }
    std::vector<std::string> List() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(root_.c_str());
        // readdir promises no order, so the result can be compared directly only with lists of at
        // most one name.
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    std::string root_;
};

// Everything is shared, so that the share mode does not decide a result and two handles can be
// open on one file.
constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One row: the state before the call, then what the call must return, report and leave behind.
struct DispositionCase {
    uint32_t disposition;
    bool exists;
    bool opens;
    uint32_t error;           // last error after the call
    const char *contentAfter; // "<missing>" when no file
};

TEST_F(FileTest, DispositionsGiveTheWindowsResults)
{
    // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still report
    // ERROR_ALREADY_EXISTS. Success is therefore told by the handle, not by the last error.
    const DispositionCase cases[] = {
        {CREATE_NEW, false, true, 0, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, 0, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        {OPEN_EXISTING, true, true, 0, "old"},
        {OPEN_ALWAYS, false, true, 0, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        {TRUNCATE_EXISTING, true, true, 0, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets a name of its own, so no case sees a file left by another.
        std::string name = "f" + std::to_string(n++);
        SCOPED_TRACE(name + " disposition " + std::to_string(c.disposition) +
                     (c.exists ? " existing" : " missing"));
        if (c.exists)
            Make(name, "old");
        // Plants a stale value. Cases that expect 0 then show that a successful open resets the
        // last error; if it were left alone, 12345 would come back.
        SetLastError(12345);
        FileHandle h = CreateFile(W(name), GENERIC_READ | GENERIC_WRITE, kShareAll, c.disposition, 0);
        EXPECT_EQ(h != nullptr, c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        if (h) {
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(Content(name), c.contentAfter);
    }
}

TEST_F(FileTest, MissingDirectoryOnTheWayIsPathNotFound)
{
    // A missing folder on the way and a missing file at the end have different codes: "nodir/f"
    // gives path not found, "none" gives file not found.
    EXPECT_EQ(CreateFile(W("nodir/f"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(CreateFile(W("nodir/f"), GENERIC_WRITE, kShareAll, CREATE_ALWAYS, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFile(W("nodir/f")));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFile(W("none")));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, BadArgumentsAreRefused)
{
    // The dispositions run from 1 to 5, so 0 and 6 are the nearest values on either side.
    EXPECT_EQ(CreateFile(W("a"), GENERIC_READ, kShareAll, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateFile(W("a"), GENERIC_READ, kShareAll, 6, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Truncation needs write access, delete-on-close the DELETE right.
    Make("a", "x");
    EXPECT_EQ(CreateFile(W("a"), GENERIC_READ, kShareAll, TRUNCATE_EXISTING, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateFile(W("a"), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A refusal must come before any effect: the file has been neither truncated nor removed.
    EXPECT_EQ(Content("a"), "x");
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, ExactNameCreateTakesTheLettersAsGiven)
{
    // Without the flag a name differing only in case is the existing file;
    // with it the create makes the name as given, fails on the exact name
    // (a file, a folder or a link there), and reports a missing folder.
    Make("Taken", "old");
    EXPECT_EQ(CreateFile(W("taken"), GENERIC_WRITE, kShareAll, CREATE_NEW, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // From here on two files exist whose names differ only in the case of one letter, so the
    // temporary directory must be on a case-sensitive file system.
    FileHandle h = CreateFile(W("taken"), GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Content("Taken"), "old");
    EXPECT_EQ(Content("taken"), "");

    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    // The link points at nothing. Its name is taken all the same, which a check that follows links
    // would miss.
    ASSERT_EQ(symlink("nowhere", P("link").c_str()), 0);
    for (const char *name : { "Taken", "dir", "link" }) {
        EXPECT_EQ(CreateFile(W(name), GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS), nullptr)
            << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << name;
    }
    EXPECT_EQ(CreateFile(W("none/x"), GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // A handle that removes its new file at close still finds it by identity.
    h = CreateFile(W("gone"), GENERIC_WRITE | DELETE, kShareAll, CREATE_NEW,
                   FILE_FLAG_POSIX_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_NE(access(P("gone").c_str(), F_OK), 0);
}

TEST_F(FileTest, ReadOnlyCreationAndTheRulesOfReadOnlyFiles)
{
    // The attribute travels in the same argument as the flags and clears all write bits of the new
    // file.
    FileHandle h = CreateFile(W("ro"), GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Mode("ro") & 0222, 0u);
    // The creating handle still writes.
    uint32_t written = 0;
    // POSIX checks the mode when a file is opened, not at each write, so the descriptor stays
    // writable although the file is now read-only.
    EXPECT_TRUE(WriteFile(h, "data", 4, &written));
    EXPECT_EQ(written, 4u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(GetFileAttributes(W("ro")) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);

    // Root or not, a read-only file is not opened for writing, replaced or removed.
    EXPECT_EQ(CreateFile(W("ro"), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Only read access is asked for, yet CREATE_ALWAYS would empty the file, so the read-only
    // attribute forbids it as well.
    EXPECT_EQ(CreateFile(W("ro"), GENERIC_READ, kShareAll, CREATE_ALWAYS, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // POSIX unlink looks at the rights on the folder and not at the file's mode, so this refusal
    // cannot be left to unlink.
    EXPECT_FALSE(DeleteFile(W("ro")));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Content("ro"), "data");

    h = CreateFile(W("ro"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    ASSERT_NE(h, nullptr);
    char buf[8];
    uint32_t got = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), "data");
    // A handle without write access writes nothing.
    EXPECT_FALSE(WriteFile(h, "x", 1, &written));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));

    // Lifting the attribute is what makes the delete below possible.
    EXPECT_TRUE(SetFileAttributes(W("ro"), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(Mode("ro") & 0200, 0200u);
    EXPECT_TRUE(DeleteFile(W("ro")));
    EXPECT_FALSE(Exists("ro"));
}

TEST_F(FileTest, AttributesReadOnlyHiddenAndNormal)
{
    Make("a", "x", 0664);
    EXPECT_TRUE(SetFileAttributes(W("a"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(Mode("a"), 0444u);  // every write bit goes
    uint32_t attributes = GetFileAttributes(W("a"));
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    // Only HIDDEN is stored beside the file. READONLY is told by the missing write bits, so the
    // stored value does not repeat it.
    EXPECT_EQ(GetStoredAttributes(PosixPath(P("a"))), FILE_ATTRIBUTE_HIDDEN);

    EXPECT_TRUE(SetFileAttributes(W("a"), FILE_ATTRIBUTE_NORMAL));
    // Clearing READONLY does not bring the old mode back: 0664 became 0444 and now becomes 0644,
    // with the group's write bit lost.
    EXPECT_EQ(Mode("a"), 0644u);  // the owner's write bit comes back
    EXPECT_EQ(GetFileAttributes(W("a")) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);

    // A directory keeps its mode: READONLY on a folder has no effect.
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    EXPECT_TRUE(SetFileAttributes(W("d"), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Mode("d"), 0755u);
    EXPECT_FALSE(SetFileAttributes(W("missing"), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The execute rights follow the read rights, and read-only stays read-only.
TEST_F(FileTest, ExecutableFollowsTheReadBits)
{
    struct Case {
        mode_t before;
        bool executable;
        mode_t after;
    };
    // Setting gives an execute bit to each class that can read: 0440 becomes 0550, with nothing
    // for others. Clearing takes all three: 0711 becomes 0600. Write bits stay as they are, and
    // the last two rows show that repeating a setting changes nothing.
    const Case cases[] = {
        {0600, true, 0700}, {0400, true, 0500}, {0644, true, 0755}, {0440, true, 0550},
        {0700, false, 0600}, {0500, false, 0400}, {0755, false, 0644}, {0711, false, 0600},
        {0700, true, 0700}, {0600, false, 0600},
    };
    for (const Case &c : cases) {
        // The trace shows the mode in decimal, so 0600 appears as 384.
        SCOPED_TRACE(std::to_string(c.before) + (c.executable ? " +x" : " -x"));
        Make("f", "x", c.before);
        ASSERT_EQ(Mode("f"), c.before);
        EXPECT_TRUE(SetFileExecutable(W("f"), c.executable));
        EXPECT_EQ(Mode("f"), c.after);
        EXPECT_EQ(Content("f"), "x");
        ASSERT_EQ(chmod(P("f").c_str(), 0600), 0);
        ASSERT_EQ(unlink(P("f").c_str()), 0);
    }

    // A folder and a link (and what it points at) keep their modes.
    ASSERT_EQ(mkdir(P("d").c_str(), 0700), 0);
    EXPECT_TRUE(SetFileExecutable(W("d"), false));
    EXPECT_EQ(Mode("d"), 0700u);
    Make("target", "t", 0600);
    ASSERT_EQ(symlink("target", P("link").c_str()), 0);
    // For a folder or a link the call reports success and changes nothing, so true does not prove
    // that the mode is as asked.
    EXPECT_TRUE(SetFileExecutable(W("link"), true));
    EXPECT_EQ(Mode("target"), 0600u);
    EXPECT_FALSE(SetFileExecutable(W("missing"), true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, DirectoriesOpenOnlyWithBackupSemantics)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    EXPECT_EQ(CreateFile(W("d"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The flag allows a folder to be opened, not created anew or replaced.
    EXPECT_EQ(CreateFile(W("d"), GENERIC_WRITE, kShareAll, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    FileHandle h = CreateFile(W("d"), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, nullptr);
    FileInformation info;
    ASSERT_TRUE(GetFileInformationByHandle(h, info));
    EXPECT_TRUE(info.attributes & FILE_ATTRIBUTE_DIRECTORY);
    // A folder's size is given as 0, whatever st_size says for it.
    EXPECT_EQ(info.size, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

// The change time is the file's own (ctime), apart from its write time.
TEST_F(FileTest, InformationCarriesTheChangeTime)
{
    FileHandle h = CreateFile(W("c"), GENERIC_WRITE, kShareAll, CREATE_ALWAYS, 0);
    ASSERT_NE(h, nullptr);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Sets access and write time to a moment in 2001. The change time cannot be set this way; the
    // call itself moves it to now, which makes the two times differ.
    ASSERT_EQ(utimensat(AT_FDCWD, P("c").c_str(), old, 0), 0);
    struct stat st;
    // Read after utimensat, since that call changes the value to compare with.
    ASSERT_EQ(stat(P("c").c_str(), &st), 0);
    FileInformation info;
    ASSERT_TRUE(GetFileInformationByHandle(h, info));
    EXPECT_EQ(info.changeTime, FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
    EXPECT_EQ(info.lastWriteTime, FileTimeFromUnix(1000000000, 0));
    EXPECT_GT(info.changeTime, info.lastWriteTime);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, DescriptorsAreCloseOnExec)
{
    FileHandle h = CreateFile(W("a"), GENERIC_WRITE, kShareAll, CREATE_ALWAYS, 0);
    ASSERT_NE(h, nullptr);
    // Without the flag a program started by this process would inherit the descriptor and keep the
    // file open.
    EXPECT_TRUE(fcntl(FileDescriptor(h), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(HandlePath(h)->Text(), P("a"));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, DeleteOnCloseRemovesOnlyItsOwnFile)
{
    FileHandle h = CreateFile(W("t"), GENERIC_WRITE | DELETE, kShareAll, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY);
    ASSERT_NE(h, nullptr);
    // The name stays visible for as long as the handle is open; only the close removes it.
    EXPECT_TRUE(Exists("t"));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(Exists("t"));

    // Another file that took the name meanwhile stays.
    h = CreateFile(W("t"), GENERIC_WRITE | DELETE, kShareAll, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, nullptr);
    // The open handle keeps the old file alive without a name, so the new file cannot get the same
    // inode number. Identity therefore tells the two apart where the name does not.
    ASSERT_EQ(unlink(P("t").c_str()), 0);
    Make("t", "someone else's");
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Content("t"), "someone else's");
}

TEST_F(FileTest, PositionsAndSizesAre64Bit)
{
    FileHandle h = CreateFile(W("big"), GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW, 0);
    ASSERT_NE(h, nullptr);
    // The value is 5368709127. Cut to 32 bits it would be 1073741831, so an offset that passed
    // through a 32-bit variable would show in the position and the size.
    const int64_t far = (int64_t(5) << 30) + 7;  // beyond 4 GiB, sparse
    int64_t pos = 0;
    ASSERT_TRUE(SetFilePointerEx(h, far, &pos, FILE_BEGIN));
    EXPECT_EQ(pos, far);
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(h, "z", 1, &n));
    int64_t size = 0;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, far + 1);
    ASSERT_TRUE(SetFilePointerEx(h, -1, &pos, FILE_END));
    EXPECT_EQ(pos, far);
    char c = 0;
    ASSERT_TRUE(ReadFile(h, &c, 1, &n));
    EXPECT_EQ(c, 'z');
    // Reading the last byte left the pointer at far + 1; two back is far - 1.
    ASSERT_TRUE(SetFilePointerEx(h, -2, &pos, FILE_CURRENT));
    EXPECT_EQ(pos, far - 1);

    // Before the start: 131, and the pointer stays.
    EXPECT_FALSE(SetFilePointerEx(h, -1, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // A move by 0 from the current position only reports the pointer.
    ASSERT_TRUE(SetFilePointerEx(h, 0, &pos, FILE_CURRENT));
    EXPECT_EQ(pos, far - 1);

    // SetEndOfFile cuts at the pointer.
    ASSERT_TRUE(SetFilePointerEx(h, 3, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 3);
    EXPECT_TRUE(CloseHandle(h));
}

// A handle for sequential access makes the page cache ready ahead of its
// writes where the file has a hole; every write still lands at the handle's
// position, and data already in the file is written over as usual.
TEST_F(FileTest, SequentialWritesLandInPlaceOverHolesAndOldData)
{
    const int64_t size = 20 << 20;  // more than one look ahead
    std::string block(1 << 20, '\0');
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        // Each byte depends on its block and its offset. Block 0 starts with 'a' and block 1 with
        // 'h', and since 7 and 26 share no factor, all 20 blocks start with different letters, so
        // a block written to the wrong place shows.
        for (size_t j = 0; j < block.size(); ++j)
            block[j] = static_cast<char>('a' + (i * 7 + j) % 26);
        expected += block;
    }
    // The three ways the written range can look beforehand: beyond the end of the file, a hole
    // inside it, or filled with data.
    struct Case {
        const char *name;
        bool sizedFirst;   // given its size up front: a hole to write into
        bool oldData;      // an older file's bytes to write over
    };
    for (const Case &c : { Case{ "new file", false, false }, Case{ "sized hole", true, false },
                           Case{ "over old data", false, true } }) {
        SCOPED_TRACE(c.name);
        // The old bytes are 'z' throughout and as many as will be written, so any stretch that was
        // skipped would leave a run of them.
        if (c.oldData)
            Make("seq", std::string(static_cast<size_t>(size), 'z'));
        FileHandle h = CreateFile(W("seq"), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                  c.oldData ? OPEN_EXISTING : CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN);
        ASSERT_NE(h, nullptr);
        uint32_t done = 0;
        if (c.sizedFirst) {
            // One byte at the last position gives the file its full length with a hole before it.
            // The pointer must then go back to 0, or the writes below would start at the end.
            ASSERT_TRUE(SetFilePointerEx(h, size - 1, nullptr, FILE_BEGIN));
            ASSERT_TRUE(WriteFile(h, "a", 1, &done));
            ASSERT_TRUE(SetFilePointerEx(h, 0, nullptr, FILE_BEGIN));
        }
        // Uneven pieces, so that the writes do not keep to the look-ahead's steps.
        const size_t pieces[] = { size_t(1) << 20, size_t(3) << 20, 100000, size_t(5) << 20 };
        for (size_t at = 0, turn = 0; at < expected.size(); ++turn) {
            // The sizes go round in a cycle and the last piece is cut to what is left. Two rounds
            // take 19074368 of the 20971520 bytes, then comes 1 MiB, and the next 3 MiB piece
            // shrinks to 848576 bytes.
            const size_t n = std::min(pieces[turn % 4], expected.size() - at);
            ASSERT_TRUE(WriteFile(h, expected.data() + at, static_cast<uint32_t>(n), &done));
            ASSERT_EQ(done, n);
            at += n;
            int64_t pos = 0;
            // Asked after each piece, because preparing the cache ahead must not move the pointer
            // that callers see.
            ASSERT_TRUE(SetFilePointerEx(h, 0, &pos, FILE_CURRENT));
            ASSERT_EQ(pos, static_cast<int64_t>(at));
        }
        ASSERT_TRUE(CloseHandle(h));
        // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 20 MiB.
        EXPECT_TRUE(Content("seq") == expected);
        // The next case needs the name free, so that it starts from its own state and not from
        // this content.
        unlink(P("seq").c_str());
    }
}

TEST_F(FileTest, ReadsStopAtTheEndAndTakeWhatAPipeHas)
{
    Make("a", "hello");
    FileHandle h = CreateFile(W("a"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    ASSERT_NE(h, nullptr);
    char buf[16];
    // Starts from a value no read here returns, so the count must really be written.
    uint32_t got = 99;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 5u);
    // A read at the end of the file succeeds with a count of 0; it is not an error.
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 0u);
    // Moving the end of the file counts as writing, and this handle may only read.
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));

    // A pipe answers with what is there instead of waiting for the whole count.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // Standard input is replaced by the pipe for a while; the copy made here restores it for the
    // rest of the test program.
    int saved = dup(0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    FileHandle in = StdFileHandle(0);
    ASSERT_NE(in, nullptr);
    // Asks for 16 bytes while 3 are there and the write end is still open. A read that insisted on
    // the full count would wait forever.
    EXPECT_TRUE(ReadFile(in, buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), "abc");
    EXPECT_TRUE(CloseHandle(in));  // a standard stream stays open
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    // Only 0, 1 and 2 are standard streams; 3 is the first number past them.
    EXPECT_EQ(StdFileHandle(3), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, TimesRoundTripAsFileTimes)
{
    Make("a", "x");
    FileHandle h = CreateFile(W("a"), FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
    ASSERT_NE(h, nullptr);
    // 2021-03-04 05:06:07.891 UTC
    const uint64_t t = FileTimeFromUnix(1614834367, 891000000);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    uint64_t creation = 0, access = 0, write = 0;
    EXPECT_TRUE(GetFileTime(h, &creation, &access, &write));
    EXPECT_EQ(write, t);
    EXPECT_NE(creation, 0u);
    EXPECT_TRUE(CloseHandle(h));
    struct stat st;
    ASSERT_EQ(stat(P("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1614834367);
    EXPECT_EQ(st.st_mtim.tv_nsec, 891000000);

    // A handle without attribute rights sets nothing.
    h = CreateFile(W("a"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &t));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, LocksExcludeOtherHandlesOfTheSameProcess)
{
    Make("a", "content");
    FileHandle a = CreateFile(W("a"), GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
    FileHandle b = CreateFile(W("a"), GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The last byte a 64-bit offset can name, far above real content. Start plus length is 2^64,
    // which wraps to 0 in 64 bits, so a range check that computes the end must allow for this.
    const uint64_t top = 0xFFFFFFFFFFFFFFFFull;

    ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, top, 1));
    // Both handles belong to one process. Classic POSIX record locks are owned by the process and
    // would let this through, so exclusion has to work per handle.
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, top, 1));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // Without the exclusive flag the request is for a shared lock, which an exclusive one shuts
    // out as well.
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, top, 1));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // Content far below the lock is not affected.
    uint32_t n = 0;
    EXPECT_TRUE(WriteFile(b, "C", 1, &n));

    // A waiting lock is granted when the holder lets go.
    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        // Without LOCKFILE_FAIL_IMMEDIATELY the call blocks until the range is free.
        EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK, top, 1));
        granted = true;
    });
    // Gives the waiter time to reach the lock. On a slow machine the check below could miss a lock
    // granted too early, but it does not fail when the lock works.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(granted);
    EXPECT_TRUE(UnlockFileEx(a, top, 1));
    waiter.join();
    EXPECT_TRUE(granted);

    // Another process is excluded too.
    pid_t child = fork();
    if (child == 0) {
        // The child opens the file anew. A descriptor inherited through fork shares the parent's
        // open file and would not stand for a separate holder.
        FileHandle c = CreateFile(W("a"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
        // _exit skips the test framework's cleanup in the child; the outcome travels back as the
        // exit status, 0 when the lock was refused with the right error.
        _exit(c && !LockFileEx(c, LOCKFILE_FAIL_IMMEDIATELY, top, 1) &&
                      GetLastError() == ERROR_LOCK_VIOLATION
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(UnlockFileEx(b, top, 1));
    // The range is free by now, and releasing it a second time is an error of its own.
    EXPECT_FALSE(UnlockFileEx(b, top, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);

    // Shared locks stack; an exclusive one waits for all of them.
    EXPECT_TRUE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 10));
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 10));
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 5, 10));
    EXPECT_TRUE(UnlockFileEx(b, 5, 10));
    EXPECT_TRUE(UnlockFileEx(a, 0, 10));
    // b still holds bytes 0 to 9 shared, so an exclusive lock on byte 0 alone is refused until b
    // releases its range.
    EXPECT_FALSE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1));
    EXPECT_TRUE(UnlockFileEx(b, 0, 10));
    EXPECT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

// The error is compared only for rows that do not move.
struct MoveCase {
    const char *what;
    const char *target;        // existing target: "file", "readonly", "dir", "fulldir" or ""
    uint32_t flags;
    bool moves;
    uint32_t error;
};

TEST_F(FileTest, MoveTable)
{
    // Replacing reaches files only, and not read-only ones. POSIX rename would replace a read-only
    // target without complaint, so that row needs a check apart from the rename.
    const MoveCase cases[] = {
        {"new name", "", 0, true, 0},
        {"existing, no replace", "file", 0, false, ERROR_ALREADY_EXISTS},
        {"existing, replace", "file", MOVEFILE_REPLACE_EXISTING, true, 0},
        {"read-only target", "readonly", MOVEFILE_REPLACE_EXISTING, false, ERROR_ACCESS_DENIED},
        {"empty directory", "dir", MOVEFILE_REPLACE_EXISTING, false, ERROR_ACCESS_DENIED},
        {"directory with entries", "fulldir", MOVEFILE_REPLACE_EXISTING, false, ERROR_ACCESS_DENIED},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string src = "s" + std::to_string(n), dst = "d" + std::to_string(n);
        ++n;
        Make(src, "source");
        std::string kind = c.target;
        if (kind == "file") {
            Make(dst, "target");
        } else if (kind == "readonly") {
            Make(dst, "target", 0444);
        } else if (kind == "dir" || kind == "fulldir") {
            ASSERT_EQ(mkdir(P(dst).c_str(), 0755), 0);
        }
        if (kind == "fulldir")
            Make(dst + "/inside", "x");
        // The source is an ordinary file in all cases; only the target and the flags vary.
        EXPECT_EQ(MoveFileEx(W(src), W(dst), c.flags), c.moves);
        if (!c.moves) {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(Content(src), "source");
            if (kind == "file" || kind == "readonly") {
                EXPECT_EQ(Content(dst), "target");  // a failed move loses nothing
            }
            if (kind == "fulldir") {
                EXPECT_EQ(Content(dst + "/inside"), "x");
            }
        } else {
            EXPECT_FALSE(Exists(src));
            EXPECT_EQ(Content(dst), "source");
        }
    }
    EXPECT_FALSE(MoveFileEx(W("missing"), W("x"), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Make("s", "x");
    // The source exists here, so path not found can only mean the target's folder.
    EXPECT_FALSE(MoveFileEx(W("s"), W("nodir/x"), 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The same with replacing allowed, where a missing target lets the rename
    // go first.
    EXPECT_FALSE(MoveFileEx(W("missing"), W("x"), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileEx(W("s"), W("nodir/x"), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Content("s"), "x");
    // A source looked up once and removed since.
    Make("gone", "x");
    // Moving there and back uses both names with success just before the file disappears.
    EXPECT_TRUE(MoveFileEx(W("gone"), W("back"), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(MoveFileEx(W("back"), W("gone"), MOVEFILE_REPLACE_EXISTING));
    ASSERT_EQ(unlink(P("gone").c_str()), 0);
    // The answer must follow what is on disk now, not what an earlier lookup found, and the failed
    // move must not leave a target behind.
    EXPECT_FALSE(MoveFileEx(W("gone"), W("back"), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists("back"));
}

TEST_F(FileTest, MoveToOtherLetterCaseRenamesInPlace)
{
    Make("name.txt", "content");
    // Names match without regard to case, so the target found is the source itself. Treating it as
    // a file to be replaced, and removing it first, would lose the content. One entry in the new
    // letters must remain.
    ASSERT_TRUE(MoveFileEx(W("name.txt"), W("Name.TXT"), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(List(), std::vector<std::string>{"Name.TXT"});
    EXPECT_EQ(Content("Name.TXT"), "content");
    // The same letters again: nothing changes.
    ASSERT_TRUE(MoveFileEx(W("Name.TXT"), W("Name.TXT"), 0));
    EXPECT_EQ(List(), std::vector<std::string>{"Name.TXT"});
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesOnlyWhenAllowed)
{
    struct stat a, b;
    // The copying path is reached only when the two folders lie on different devices, since a
    // rename within one succeeds directly.
    if (stat("/dev/shm", &b) != 0 || stat(root_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    char templ[] = "/dev/shm/vx-file-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string other = templ;
    Make("s", "moving");
    // The extended attribute and the write time are set on the source to see whether the copy
    // carries them along with the bytes.
    ASSERT_EQ(setxattr(P("s").c_str(), "user.vx.ea", "abc", 3, 0), 0);
    const uint64_t t = FileTimeFromUnix(1500000000, 0);
    FileHandle h = CreateFile(W("s"), FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    CloseHandle(h);

    WinPath to;
    ASSERT_TRUE(WinPath::FromUtf8(other + "/d", to));
    // Without leave to copy, the move fails and the source stays.
    EXPECT_FALSE(MoveFileEx(W("s"), to, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(Exists("s"));

    // Puts an empty file at the target, so that leave to copy and leave to replace can be told
    // apart: the first alone is not enough.
    int fd = open((other + "/d").c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    EXPECT_FALSE(MoveFileEx(W("s"), to, MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileEx(W("s"), to, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(Exists("s"));
    char buf[16] = {};
    fd = open((other + "/d").c_str(), O_RDONLY);
    EXPECT_EQ(read(fd, buf, sizeof buf), 6);
    close(fd);
    EXPECT_STREQ(buf, "moving");
    char ea[8] = {};
    EXPECT_EQ(getxattr((other + "/d").c_str(), "user.vx.ea", ea, sizeof ea), 3);
    struct stat st;
    ASSERT_EQ(stat((other + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    // Nothing but the target is left behind.
    DIR *d = opendir(other.c_str());
    int entries = 0;
    // Names starting with a dot are left out, which drops "." and "..", unless they contain
    // "vxmove"; a hidden leftover of the copy would thus raise the count above 1.
    while (struct dirent *e = readdir(d))
        entries += e->d_name[0] != '.' || std::string(e->d_name).find("vxmove") != std::string::npos;
    closedir(d);
    EXPECT_EQ(entries, 1);
    std::system(("rm -rf '" + other + "'").c_str());
}

TEST_F(FileTest, DirectoriesAndLinks)
{
    EXPECT_TRUE(CreateDirectory(W("d")));
    EXPECT_FALSE(CreateDirectory(W("d")));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectory(W("x/y")));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    Make("d/f", "x");
    // Each kind has its own call: deleting a folder as a file is denied, and removing a file as a
    // folder reports that it is not a directory.
    EXPECT_FALSE(DeleteFile(W("d")));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectory(W("d")));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectory(W("d/f")));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

    // A link goes, its target stays.
    ASSERT_EQ(symlink(P("d").c_str(), P("dirlink").c_str()), 0);
    ASSERT_EQ(symlink(P("d/f").c_str(), P("filelink").c_str()), 0);
    // The folder behind the link still has an entry. The call succeeds because it removes the link
    // and does not look at the target's content.
    EXPECT_TRUE(RemoveDirectory(W("dirlink")));
    EXPECT_TRUE(DeleteFile(W("filelink")));
    EXPECT_FALSE(Exists("dirlink"));
    EXPECT_FALSE(Exists("filelink"));
    EXPECT_EQ(Content("d/f"), "x");
    // The folder must be emptied first, as the refusal above showed.
    EXPECT_TRUE(DeleteFile(W("d/f")));
    EXPECT_TRUE(RemoveDirectory(W("d")));
}

TEST_F(FileTest, InjectedFaultsFailTheNextCalls)
{
    // Without a count the fault hits one call; the second open below succeeds.
    InjectFault(FileOp::Open, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(CreateFile(W("a"), GENERIC_WRITE, kShareAll, CREATE_ALWAYS, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The fault strikes before the file is made, so a failed open leaves no trace.
    EXPECT_FALSE(Exists("a"));
    FileHandle h = CreateFile(W("a"), GENERIC_WRITE, kShareAll, CREATE_ALWAYS, 0);
    ASSERT_NE(h, nullptr);

    // A count of -1 lasts until ClearFaults, so both writes fail.
    InjectFault(FileOp::Write, ERROR_DISK_FULL, -1);
    uint32_t n = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    ClearFaults();
    EXPECT_TRUE(WriteFile(h, "x", 1, &n));
    EXPECT_TRUE(CloseHandle(h));

    // Two deletes fail and the third removes the file, which shows that the earlier ones did not
    // touch it.
    InjectFault(FileOp::Delete, ERROR_ACCESS_DENIED, 2);
    EXPECT_FALSE(DeleteFile(W("a")));
    EXPECT_FALSE(DeleteFile(W("a")));
    EXPECT_TRUE(DeleteFile(W("a")));
}

// A file made without a name is seen by nobody until LinkFile names it, and
// then whole, with its time and read-only mode; a handle closed unnamed
// leaves nothing.
TEST_F(FileTest, UnnamedFileAppearsWholeOnlyWhenLinked)
{
    // The path tells the folder in which the file is made; the name in it does not appear until
    // LinkFile. The handle can write although the file is read-only from the start.
    FileHandle h = CreateUnnamedFile(W("new.bin"), FILE_ATTRIBUTE_READONLY | FILE_FLAG_POSIX_SEMANTICS, 0644);
    ASSERT_NE(h, nullptr) << GetLastError();
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(h, "content", 7, &n));
    // Set before the link, so the file never shows under its name with another write time.
    const uint64_t t = 133000000000000000ull;
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    EXPECT_TRUE(List().empty());
    ASSERT_TRUE(LinkFile(h, W("new.bin")));
    // A second name is not given.
    EXPECT_FALSE(LinkFile(h, W("other.bin")));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
    // After the link, closing the handle no longer discards the file.
    EXPECT_EQ(List(), std::vector<std::string>{ "new.bin" });
    EXPECT_EQ(Content("new.bin"), "content");
    EXPECT_EQ(Mode("new.bin") & 0222, 0u);
    struct stat st;
    ASSERT_EQ(stat(P("new.bin").c_str(), &st), 0);
    // Turns the file time into Unix seconds by taking off the 100 ns steps between 1601 and 1970:
    // (133000000000000000 - 116444736000000000) / 10000000 = 1655526400.
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_sec), (t - 116444736000000000ull) / 10000000);

    h = CreateUnnamedFile(W("dropped.bin"), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WriteFile(h, "x", 1, &n));
    EXPECT_TRUE(CloseHandle(h));
    // The dropped file held data and was closed without a link; only the first file is listed.
    EXPECT_EQ(List(), std::vector<std::string>{ "new.bin" });
}

// A taken name (also in other letter case) fails with 183 and leaves the file
// unnamed, so that another name can still be given; the original is
// untouched. A missing folder fails with 3, at the create and at the link.
TEST_F(FileTest, UnnamedFileLinkRefusesTakenNamesAndMissingFolders)
{
    Make("Taken.txt", "old");
    // The name "x" is not used again: the file is linked below under another name and in another
    // folder.
    FileHandle h = CreateUnnamedFile(W("x"), 0);
    ASSERT_NE(h, nullptr);
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(h, "new", 3, &n));
    // The same handle goes through every refusal that follows and is still linked at the end, so a
    // failed link must not use it up.
    for (const char *name : { "Taken.txt", "taken.TXT" }) {
        EXPECT_FALSE(LinkFile(h, W(name))) << name;
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << name;
    }
    EXPECT_FALSE(LinkFile(h, W("gone/y")));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // With the letters as given, a folder in other letters is not found.
    ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
    EXPECT_FALSE(LinkFile(h, W("SUB/y"), FILE_FLAG_POSIX_SEMANTICS));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Without the flag "SUB" is matched regardless of case and leads to the existing "sub", so the
    // file appears as "sub/y" and no second folder is made.
    EXPECT_TRUE(LinkFile(h, W("SUB/y")));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Content("Taken.txt"), "old");
    EXPECT_EQ(Content("sub/y"), "new");

    EXPECT_EQ(CreateUnnamedFile(W("gone/z"), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A named file is no candidate.
    h = CreateFile(W("named"), GENERIC_WRITE, kShareAll, CREATE_NEW, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(LinkFile(h, W("named2")));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
}

} // namespace file_test
