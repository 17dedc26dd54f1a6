/*
 * Checks extended attribute lists at two levels: the packed bytes that EncodeEaList and
 * DecodeEaList convert, and lists kept on real files and directories. The file tests change a list
 * by path with SetEaList or through a handle with SetEaFile, then read it back through plat or,
 * with Raw, straight from the Linux attribute. Comparing the raw bytes before and after shows that
 * a refused change left the stored list alone. The fixture hands out temporary directories and
 * removes them after each test. Tests that need a special file system skip themselves where it
 * cannot be had.
 */
#include "platform/ea.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/linux/fileobject.h"
#include "platform/path.h"

namespace ea_test {

using namespace plat;

// A temporary directory on the given file system.
class EaTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = MakeDir("/tmp"); }
    void TearDown() override
    {
        // Drops a fault set with InjectFault, so that it cannot reach the next test.
        ClearFaults();
        for (const auto &dir : dirs_)
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Makes a directory and notes it for removal in TearDown. An empty result means it could not
    // be made; nothing is noted then, so no rm runs for an empty path.
    std::string MakeDir(const std::string &parent)
    {
        std::string templ = parent + "/vx-ea-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so templ is the real path from here
        // on.
        if (!mkdtemp(templ.data()))
            return "";
        dirs_.push_back(templ);
        return templ;
    }
    std::string Touch(const std::string &dir, const std::string &name)
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        close(fd);
        return path;
    }
    static WinPath W(const std::string &posix)
    {
        WinPath w;
        // EXPECT and not ASSERT, because a fatal assertion can only return from a function without
        // a result.
        EXPECT_TRUE(WinPath::FromUtf8(posix, w));
        return w;
    }
    static std::string Raw(const std::string &path, const char *name = "user.vx.ea")
    {
        char buf[70000];
        ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
    }
    static EaEntry E(const std::string &name, const std::string &value)
    {
        EaEntry e;
        e.name = name;
        e.value = value;
        return e;
    }

    std::string root_;
    // Every directory made by MakeDir, root_ among them.
    std::vector<std::string> dirs_;
};

TEST_F(EaTest, EncodingFollowsTheEntryLayout)
{
    std::string out;
    ASSERT_TRUE(EncodeEaList({E("AB", std::string("x\0y", 3)), E("C", "")}, out));
    // First entry: 8 + 2 + 1 + 3 = 14, padded to 16; the last is not padded.
    const std::string expected = std::string("\x10\0\0\0\0\x02\x03\0AB\0x\0y\0\0", 16) +
                                 std::string("\0\0\0\0\0\x01\0\0C\0", 10);
    // Each entry starts with 8 bytes: a 4-byte little-endian offset to the next entry, a flags
    // byte, the name length without its NUL, and a 2-byte value length. Here the first entry has
    // 16, 0, 2 and 3. The last has a next offset of 0, and its empty value leaves 8 + 1 + 1 = 10
    // bytes, so the list is 26 bytes long.
    EXPECT_EQ(out, expected);
    std::vector<EaEntry> back;
    ASSERT_EQ(DecodeEaList(out.data(), static_cast<uint32_t>(out.size()), back), STATUS_SUCCESS);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "AB");
    EXPECT_EQ(back[0].value, std::string("x\0y", 3));
    EXPECT_EQ(back[1].name, "C");
    EXPECT_EQ(back[1].value, "");
}

TEST_F(EaTest, UnrepresentableNamesAndValuesAreRefused)
{
    std::string out = "untouched";
    EXPECT_FALSE(EncodeEaList({E(std::string(256, 'N'), "v")}, out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_EA_NAME);
    EXPECT_FALSE(EncodeEaList({E("", "v")}, out));
    EXPECT_FALSE(EncodeEaList({E(std::string("A\0B", 3), "v")}, out));
    EXPECT_FALSE(EncodeEaList({E("A\nB", "v")}, out));
    EXPECT_FALSE(EncodeEaList({E("A\x7f", "v")}, out));
    EXPECT_FALSE(EncodeEaList({E("OK", std::string(65536, 'v'))}, out));
    EXPECT_EQ(GetLastError(), ERROR_EA_LIST_INCONSISTENT);
    // None of the refused calls wrote to the output.
    EXPECT_EQ(out, "untouched");
    // The limits themselves still pass: 255 is the most that the one-byte name length can hold,
    // 65535 the most for the two-byte value length.
    EXPECT_TRUE(EncodeEaList({E(std::string(255, 'N'), std::string(65535, 'v'))}, out));
    EXPECT_TRUE(IsValidEaName("USER.ZQ.\xc3\x84"));  // bytes above 0x7F are fine
}

TEST_F(EaTest, MalformedBuffersAreInconsistent)
{
    // The entry for AB takes 8 + 2 + 1 + 3 = 14 bytes, padded to 16. The one for C starts at 16
    // and takes 8 + 1 + 1 + 1 = 11, so the buffer has 27 bytes. The cases below each damage one
    // place in it.
    std::string good;
    ASSERT_TRUE(EncodeEaList({E("AB", "xyz"), E("C", "1")}, good));
    struct Case {
        const char *what;
        std::string bytes;
        NTSTATUS status;
        uint32_t offset;
    };
    // The low byte of the first next offset becomes 64, past the 27 bytes.
    std::string nextTooFar = good;
    nextTooFar[0] = 0x40;
    // 17 still lies within the buffer, so a check of the range alone would let it through.
    std::string nextUnaligned = good;
    nextUnaligned[0] = 0x11;
    // Byte 6 of the second entry is the low byte of its value length: 16 + 8 + 2 + 9 = 35, beyond
    // 27.
    std::string valueTooLong = good;
    valueTooLong[16 + 6] = 9;
    // Byte 9 of the second entry is the NUL that must follow its one-letter name.
    std::string noNul = good;
    noNul[16 + 9] = 'X';
    std::string nulInName = good;
    nulInName[8] = 0;
    // The layout stays sound and only the name is bad, hence the different status in the table.
    std::string control = good;
    control[16 + 8] = '\t';
    const Case cases[] = {
        {"empty", std::string(), STATUS_EA_LIST_INCONSISTENT, 0},
        {"short header", good.substr(0, 7), STATUS_EA_LIST_INCONSISTENT, 0},
        {"next beyond the end", nextTooFar, STATUS_EA_LIST_INCONSISTENT, 0},
        {"next not aligned", nextUnaligned, STATUS_EA_LIST_INCONSISTENT, 0},
        {"value beyond the end", valueTooLong, STATUS_EA_LIST_INCONSISTENT, 16},
        {"name without NUL", noNul, STATUS_EA_LIST_INCONSISTENT, 16},
        {"NUL inside the name", nulInName, STATUS_EA_LIST_INCONSISTENT, 0},
        {"control character", control, STATUS_INVALID_EA_NAME, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EaEntry> out;
        // Preset to a value no case expects, so that an offset of 0 must have been written by the
        // call. The offset is the start of the faulty entry, not of the faulty byte.
        uint32_t offset = 999;
        EXPECT_EQ(DecodeEaList(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), out, &offset),
                  c.status);
        EXPECT_EQ(offset, c.offset);
        // Nothing is handed out even when the first entry was good and only the second, at 16, is
        // bad.
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(EaTest, ListsRoundTripUpperCasedAndKeptInOneAttribute)
{
    std::string f = Touch(root_, "f");
    const std::string binary("\0\x01\xff\0", 4);
    ASSERT_TRUE(SetEaList(W(f), {E("user.zq.user", binary), E("USER.ZQ.PORT", "ssl:host:1666")}));
    std::vector<EaEntry> list;
    ASSERT_TRUE(GetEaList(W(f), list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "USER.ZQ.USER");
    EXPECT_EQ(list[0].value, binary);
    EXPECT_EQ(list[1].name, "USER.ZQ.PORT");

    // Stored in the entry layout, in one Linux attribute.
    std::string expected;
    // These names are already upper case, so equal bytes show that the names are upper-cased when
    // stored and not merely when read.
    ASSERT_TRUE(EncodeEaList({E("USER.ZQ.USER", binary), E("USER.ZQ.PORT", "ssl:host:1666")}, expected));
    EXPECT_EQ(Raw(f), expected);

    // Names match without regard to case; an empty value removes.
    ASSERT_TRUE(SetEaList(W(f), {E("User.Zq.Port", "tcp:1"), E("USER.ZQ.USER", "")}));
    ASSERT_TRUE(GetEaList(W(f), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "USER.ZQ.PORT");
    EXPECT_EQ(list[0].value, "tcp:1");

    // Removing the last one removes the attribute; removing a missing one is fine.
    ASSERT_TRUE(SetEaList(W(f), {E("USER.ZQ.PORT", ""), E("NEVER.THERE", "")}));
    EXPECT_EQ(Raw(f), "<none>");
    ASSERT_TRUE(GetEaList(W(f), list));
    EXPECT_TRUE(list.empty());
}

// Reads take no lock of their own: one that meets a change under way, from
// another thread, must still see the list as it was or as it becomes.
TEST_F(EaTest, ReadsDuringChangesSeeTheWholeListBeforeOrAfter)
{
    std::string f = Touch(root_, "f");
    // The two sizes differ widely, so the stored attribute keeps growing and shrinking under the
    // readers.
    const std::string small(10, 'a'), large(3000, 'b');
    ASSERT_TRUE(SetEaList(W(f), {E("X", small), E("Y", "y")}));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Only X is rewritten. Y must come through each change, which also shows that SetEaList
        // merges into the stored list and does not replace it.
        for (int i = 0; !stop; ++i)
            SetEaList(W(f), {E("X", i % 2 ? large : small)});
    });
    int torn = 0, reads = 0;
    std::vector<std::thread> readers;
    // Guards torn and reads, to which each reader adds its own counts once at the end.
    std::mutex mu;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            int bad = 0, done = 0;
            for (int i = 0; i < 2000; ++i) {
                std::vector<EaEntry> list;
                // A failed read counts as bad and not as done, so the total of 3 * 2000 = 6000 is
                // reached only if every read succeeded.
                if (!GetEaList(W(f), list)) {
                    ++bad;
                    continue;
                }
                ++done;
                if (list.size() != 2 || list[0].name != "X" || (list[0].value != small && list[0].value != large) ||
                    list[1].name != "Y" || list[1].value != "y")
                    ++bad;
            }
            std::lock_guard<std::mutex> lock(mu);
            torn += bad;
            reads += done;
        });
    }
    for (std::thread &t : readers)
        t.join();
    // Set only after the readers are joined, so that the writer is not told to stop while they
    // still read. All the threads use locals of this test by reference and must be joined before
    // it returns.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(reads, 6000);
}

TEST_F(EaTest, CloudFilesStateIsNeitherShownNorTouched)
{
    std::string f = Touch(root_, "f");
    // Set directly, as a second Linux attribute beside the one that holds the list.
    ASSERT_EQ(setxattr(f.c_str(), "user.vx.cf", "state", 5, 0), 0);
    std::vector<EaEntry> list;
    ASSERT_TRUE(GetEaList(W(f), list));
    EXPECT_TRUE(list.empty());
    ASSERT_TRUE(SetEaList(W(f), {E("A", "1")}));
    // This empties the list and so removes its own attribute; the other one must outlive that.
    ASSERT_TRUE(SetEaList(W(f), {E("A", "")}));
    EXPECT_EQ(Raw(f, "user.vx.cf"), "state");
}

TEST_F(EaTest, AListTheFileSystemCannotHoldFailsAndKeepsTheOldOne)
{
    std::string f = Touch(root_, "f");
    ASSERT_TRUE(SetEaList(W(f), {E("KEEP", "me")}));
    const std::string before = Raw(f);
    // ext4 keeps about 4 KB of attributes per file.
    EXPECT_FALSE(SetEaList(W(f), {E("A", std::string(3000, 'a')), E("B", std::string(3000, 'b'))}));
    // The two new values alone come to 6000 bytes.
    EXPECT_EQ(GetLastError(), ERROR_EA_TABLE_FULL);
    EXPECT_EQ(Raw(f), before);
}

TEST_F(EaTest, BadChangesAreRefusedBeforeAnythingIsWritten)
{
    std::string f = Touch(root_, "f");
    ASSERT_TRUE(SetEaList(W(f), {E("KEEP", "me")}));
    const std::string before = Raw(f);
    // Opened with the right to write EAs, so the refusals that follow come from the buffer and not
    // from the access check.
    FileHandle h = CreateFile(W(f), FILE_WRITE_EA, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(h, nullptr);

    // A valid first entry followed by a bad one: nothing of it is stored.
    std::string buffer;
    ASSERT_TRUE(EncodeEaList({E("NEW", "1"), E("BAD", "2")}, buffer));
    buffer[16 + 8] = '\x01';  // the second entry starts at 16
    uint32_t offset = 0;
    EXPECT_EQ(SetEaFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &offset),
              STATUS_INVALID_EA_NAME);
    EXPECT_EQ(offset, 16u);
    ASSERT_TRUE(EncodeEaList({E("NEW", "1")}, buffer));
    // Byte 4 is the flags byte of the first entry. Encoding again just before this has replaced
    // the buffer damaged above.
    buffer[4] = 0x01;  // unknown flag
    EXPECT_EQ(SetEaFile(h, buffer.data(), static_cast<uint32_t>(buffer.size())), STATUS_INVALID_EA_FLAG);
    EXPECT_EQ(Raw(f), before);
    EXPECT_TRUE(CloseHandle(h));

    // Rights: a handle for attributes only reaches no EAs.
    h = CreateFile(W(f), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(h, nullptr);
    char page[64];
    uint32_t got = 0;
    EXPECT_EQ(QueryEaFile(h, page, sizeof page, false, true, &got), STATUS_ACCESS_DENIED);
    ASSERT_TRUE(EncodeEaList({E("NEW", "1")}, buffer));
    EXPECT_EQ(SetEaFile(h, buffer.data(), static_cast<uint32_t>(buffer.size())), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Raw(f), before);
}

TEST_F(EaTest, QueriesPageThroughTheList)
{
    std::string f = Touch(root_, "f");
    // Opened before the file has a list; the queries further down still find the one set
    // afterwards by path.
    FileHandle h = CreateFile(W(f), FILE_READ_EA, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(h, nullptr);
    char page[64];
    uint32_t got = 0;
    // The fourth argument asks for a single entry, the fifth for a start at the first one. Without
    // that restart a query goes on from where the last one on this handle stopped, so the order of
    // the calls below matters.
    EXPECT_EQ(QueryEaFile(h, page, sizeof page, false, true, &got), STATUS_NO_EAS_ON_FILE);

    // Entries of 8 + 2 + 1 + 20 = 31 bytes (32 with padding).
    ASSERT_TRUE(SetEaList(W(f), {E("E1", std::string(20, '1')), E("E2", std::string(20, '2')),
                                 E("E3", std::string(20, '3'))}));
    // Too small for one entry: nothing moves.
    EXPECT_EQ(QueryEaFile(h, page, 30, false, true, &got), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, 0u);
    // Two fit (32 + 31), the third follows.
    EXPECT_EQ(QueryEaFile(h, page, 64, false, true, &got), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got, 63u);
    std::vector<EaEntry> entries;
    ASSERT_EQ(DecodeEaList(page, got, entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "E2");
    // No restart, so this gives E3, and plain success tells that it was the last.
    EXPECT_EQ(QueryEaFile(h, page, 64, false, false, &got), STATUS_SUCCESS);
    ASSERT_EQ(DecodeEaList(page, got, entries), STATUS_SUCCESS);
    // DecodeEaList replaces what the vector held: 1 entry now, not 3.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "E3");
    EXPECT_EQ(QueryEaFile(h, page, 64, false, false, &got), STATUS_NO_MORE_EAS);
    // One at a time, from the start again.
    EXPECT_EQ(QueryEaFile(h, page, 64, true, true, &got), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got, 31u);
    // The name follows directly on the 8-byte header.
    EXPECT_EQ(std::string(page + 8, 2), "E1");
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(EaTest, LargeListsOnAFileSystemThatHoldsThem)
{
    std::string shm = MakeDir("/dev/shm");
    // MakeDir returns an empty string when it cannot make the directory there.
    if (shm.empty())
        GTEST_SKIP() << "no /dev/shm";
    std::string f = Touch(shm, "f");
    std::vector<EaEntry> big = {E("A", std::string(3000, 'a')), E("B", std::string(3000, 'b')),
                                E("C", std::string(20000, 'c'))};
    if (!SetEaList(W(f), big))
        GTEST_SKIP() << "no large user attributes here";
    std::vector<EaEntry> list;
    ASSERT_TRUE(GetEaList(W(f), list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].value, std::string(20000, 'c'));
    // The whole list has a limit of 64 KiB.
    EXPECT_FALSE(SetEaList(W(f), {E("D", std::string(65000, 'd'))}));
    EXPECT_EQ(GetLastError(), ERROR_EA_TABLE_FULL);
}

// On a disk with no block left, writing a list fails as a full disk, not as
// a list too large: the user is told what to do. A small ext4 file system is
// filled in a mount namespace of a child of its own.
TEST_F(EaTest, AFullDiskIsToldAsSuch)
{
    const std::string dir = MakeDir("/tmp");
    const std::string image = dir + "/image", mountPoint = dir + "/m";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    if (std::system(("truncate -s 4M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no mkfs.ext4";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it never runs on into the test framework or its
    // cleanup. A check that fails is told to the parent by the exit code alone, since an
    // expectation recorded in the child would be lost.
    if (child == 0) {
        // 77: no mount here; 10 + n: check n failed.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            std::system(("mount -o loop '" + image + "' '" + mountPoint + "' >/dev/null 2>&1").c_str()) != 0)
            _exit(77);
        // Room left: a list too large for ext4's one block is no full disk.
        const std::string roomy = mountPoint + "/roomy";
        close(open(roomy.c_str(), O_CREAT | O_WRONLY, 0644));
        // Passes only if the call fails and fails with the right code. It has to run before the
        // disk is filled, while space cannot be the reason.
        if (SetEaList(W(roomy), {E("A", std::string(3000, 'a')), E("B", std::string(3000, 'b'))}) ||
            GetLastError() != ERROR_EA_TABLE_FULL)
            _exit(10);
        const int fill = open((mountPoint + "/fill").c_str(), O_CREAT | O_WRONLY, 0644);
        static const char zeros[65536] = {};
        // A last short write still counts as progress; the loop ends when nothing more can be
        // written.
        while (write(fill, zeros, sizeof zeros) > 0) {
        }
        close(fill);
        struct statvfs fs;
        // Confirms that no block is left, as otherwise the checks after it would say nothing about
        // a full disk.
        if (statvfs(mountPoint.c_str(), &fs) != 0 || fs.f_bavail != 0)
            _exit(11);
        // An attribute that needs a block of its own.
        const std::string file = mountPoint + "/f";
        close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
        if (SetEaList(W(file), {E("A", std::string(1500, 'a'))}) || GetLastError() != ERROR_DISK_FULL)
            _exit(12);
        std::string stored;
        if (!EncodeEaList({E("A", std::string(1500, 'a'))}, stored))
            _exit(13);
        const int fd = open(file.c_str(), O_WRONLY);
        // The same case by the other way in: an open descriptor and an already encoded list. It
        // returns an NTSTATUS, which must map to the same code that SetEaList leaves in
        // GetLastError.
        const NTSTATUS status = SetEaOfNewFile(fd, stored.data(), static_cast<uint32_t>(stored.size()));
        close(fd);
        if (NtStatusToWin32(status) != ERROR_DISK_FULL)
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so that is a failure of its own.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot mount a file system image here";
    // An exit code of 12, for example, is reported as check 2, the write by path on the full disk.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) - 10 << " failed";
}

TEST_F(EaTest, DirectoriesCarryListsToo)
{
    std::string d = root_ + "/dir";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(SetEaList(W(d), {E("X", "1")}));
    std::vector<EaEntry> list;
    ASSERT_TRUE(GetEaList(W(d), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(GetEaList(W(root_ + "/missing"), list));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(EaTest, StatusesMapToWin32Codes)
{
    EXPECT_EQ(NtStatusToWin32(STATUS_SUCCESS), 0u);
    EXPECT_EQ(NtStatusToWin32(STATUS_EA_TOO_LARGE), ERROR_EA_TABLE_FULL);
    EXPECT_EQ(NtStatusToWin32(STATUS_INVALID_EA_NAME), ERROR_INVALID_EA_NAME);
    EXPECT_EQ(NtStatusToWin32(STATUS_BUFFER_TOO_SMALL), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(NtStatusToWin32(STATUS_EAS_NOT_SUPPORTED), ERROR_EAS_NOT_SUPPORTED);
    // A Win32 code wrapped as a status must come back unchanged.
    EXPECT_EQ(NtStatusToWin32(NtStatusFromWin32(ERROR_SHARING_VIOLATION)), ERROR_SHARING_VIOLATION);
    // A status without a Win32 counterpart gives this fallback code.
    EXPECT_EQ(NtStatusToWin32(MakeNtStatus(0xC0001234)), ERROR_MR_MID_NOT_FOUND);
    // Makes the write of the list fail with a chosen code, without a full disk. SetEaList must
    // pass that code on as it is.
    InjectFault(FileOp::SetEa, ERROR_DISK_FULL);
    std::string f = Touch(root_, "f");
    EXPECT_FALSE(SetEaList(W(f), {E("A", "1")}));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

} // namespace ea_test
