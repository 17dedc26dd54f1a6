// The cloud state kept in a file's attribute, written and read through the
// kinds of descriptor the cloud-files code holds: ones opened for the data
// (read or write) and ones opened for the path only, which the attribute
// calls on a descriptor refuse. A read-only placeholder's state is written
// too: for its owner the write bit is lifted for the moment (root needs no
// lift), and the mode is as it was afterwards.

#include "platform/linux/cfstate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "envguard.h"
#include "tempfolder.h"

namespace cfstatetest {

using plat::cfstate::State;

class CfStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = vxtemp::MakeTempFolder("vx-cfstate");
        ASSERT_FALSE(dir.empty());
        path = dir + "/f.bin";
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 10000), 0);
        close(fd);
    }
    void TearDown() override { vxtemp::RemoveTree(dir); }

    static mode_t ModeOf(const std::string &file)
    {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    static State Sample(const std::string &identity)
    {
        State s;
        s.placeholder = true;
        s.identity = identity;
        s.resident = {{0, 4096}};
        return s;
    }

    std::string dir, path;
};

TEST_F(CfStateTest, WrittenThroughOneKindOfDescriptorReadsBackThroughEveryOther)
{
    struct Case {
        const char *what;
        mode_t mode;  // of the file while its state is written
        int writeFlags;
        int readFlags;
    };
    const Case cases[] = {
        {"data descriptor to path descriptor", 0600, O_WRONLY, O_PATH},
        {"path descriptor to data descriptor", 0600, O_PATH, O_RDONLY},
        {"path descriptor to path descriptor", 0600, O_PATH, O_PATH},
        {"data descriptor to data descriptor", 0600, O_RDWR, O_RDONLY},
        {"read-only file, read descriptor to path descriptor", 0400, O_RDONLY, O_PATH},
        {"read-only file, path descriptor to data descriptor", 0400, O_PATH, O_RDONLY},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string identity = "id-" + std::to_string(++round);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const int w = open(path.c_str(), c.writeFlags | O_CLOEXEC);
        ASSERT_GE(w, 0);
        EXPECT_TRUE(plat::cfstate::Write(w, Sample(identity)));
        close(w);
        EXPECT_EQ(ModeOf(path), c.mode) << "the mode is as it was";

        const int r = open(path.c_str(), c.readFlags | O_CLOEXEC);
        ASSERT_GE(r, 0);
        State got;
        EXPECT_TRUE(plat::cfstate::Read(r, got));
        close(r);
        EXPECT_TRUE(got.placeholder);
        EXPECT_EQ(got.identity, identity);
        ASSERT_EQ(got.resident.size(), 1u);
        EXPECT_EQ(got.resident[0].second, 4096u);
        State byPath;
        EXPECT_TRUE(plat::cfstate::ReadPath(path.c_str(), byPath));
        EXPECT_EQ(byPath.identity, identity);
    }
}

TEST_F(CfStateTest, AStateLargerThanTheFirstReadsRoomReadsWhole)
{
    State big = Sample(std::string(1500, 'x'));
    for (uint64_t at = 8192; at < 8192 + 32 * 8192; at += 8192)
        big.resident.push_back({at, at + 4096});
    // Ranges past the end of a file read as not resident: the file reaches them.
    ASSERT_EQ(truncate(path.c_str(), 8192 + 32 * 8192), 0);
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);  // a read-only placeholder
    for (int flags : {O_RDONLY, O_PATH}) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(plat::cfstate::Write(fd, big));
        State got;
        EXPECT_TRUE(plat::cfstate::Read(fd, got));
        close(fd);
        EXPECT_EQ(got.identity, big.identity);
        EXPECT_EQ(got.resident.size(), big.resident.size());
    }
}

TEST_F(CfStateTest, AFileWithoutStateReadsAsNone)
{
    for (int flags : {O_RDONLY, O_PATH}) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        State got;
        errno = 0;
        EXPECT_FALSE(plat::cfstate::Read(fd, got));
        EXPECT_EQ(errno, ENODATA);
        close(fd);
    }
}

// Fetched ranges not yet flushed: resident on the mount and in the boot
// they were written in, not resident under any other epoch (a crash, a
// remount) nor for a reader that knows no pending ranges; a state written
// before pending ranges existed reads as it did.
TEST_F(CfStateTest, PendingRangesAreResidentOnlyInTheirEpoch)
{
    State s = Sample("id");
    s.resident = {{0, 8192}};
    s.pending = {{4096, 8192}};
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(plat::cfstate::Write(fd, s));
    State got;
    ASSERT_TRUE(plat::cfstate::Read(fd, got));
    EXPECT_EQ(got.resident, (plat::cfstate::Ranges{{0, 8192}}));
    EXPECT_EQ(got.pending, (plat::cfstate::Ranges{{4096, 8192}}));
    close(fd);

    std::string bytes(4096, '\0');
    const ssize_t n = getxattr(path.c_str(), plat::cfstate::kXattr, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.resize(static_cast<size_t>(n));
    State decoded;
    ASSERT_TRUE(plat::cfstate::Decode(bytes, decoded));
    EXPECT_EQ(plat::cfstate::Encode(decoded), bytes);

    struct Case {
        const char *what;
        std::string epoch;  // "" keeps the one written
        bool dropTrailer;   // as a reader that knows no pending ranges sees it
        plat::cfstate::Ranges resident;
    };
    const Case cases[] = {
        {"same boot and mount", "", false, {{0, 8192}}},
        {"another boot or mount", "other-boot/u1", false, {{0, 4096}}},
        {"no epoch", "\x01", false, {{0, 4096}}},
        {"a reader without pending ranges", "", true, {{0, 4096}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        State written = decoded;
        if (!c.epoch.empty())
            written.pendingEpoch = c.epoch == "\x01" ? std::string() : c.epoch;
        std::string raw = plat::cfstate::Encode(written);
        if (c.dropTrailer) {
            State durable = decoded;
            durable.resident = {{0, 4096}};
            durable.pending.clear();
            raw = plat::cfstate::Encode(durable);
            ASSERT_EQ(raw, bytes.substr(0, raw.size()));  // the trailer is all that differs
            raw = bytes.substr(0, raw.size());
        }
        ASSERT_EQ(setxattr(path.c_str(), plat::cfstate::kXattr, raw.data(), raw.size(), 0), 0);
        State read;
        ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), read));
        EXPECT_EQ(read.resident, c.resident);
    }
}

// --- Mending a state against the file's allocation ------------------------------------

using plat::cfstate::Ranges;

constexpr uint64_t kB = 4096;

// The allocated (written) parts of a file, as SEEK_DATA / SEEK_HOLE find them.
Ranges DataOf(int fd)
{
    Ranges data;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return data;
    for (off_t pos = 0; pos < st.st_size;) {
        const off_t start = lseek(fd, pos, SEEK_DATA);
        if (start < 0)
            break;
        const off_t end = lseek(fd, start, SEEK_HOLE);
        if (end < 0)
            break;
        plat::cfstate::Add(data, static_cast<uint64_t>(start), std::min<uint64_t>(end, st.st_size));
        pos = end;
    }
    return data;
}

struct MendCase {
    const char *what;
    uint64_t size;
    Ranges written;  // bytes written into the file (allocated)
    Ranges resident;
    Ranges pending;  // part of resident
    uint64_t contentEnd;
    bool modified;   // the file no longer matches its baseline
    bool punch;
    bool readOnlyFd;  // Mend gets a descriptor opened for reading only
    // Expected:
    Ranges dropped, punched, residentAfter, dataAfter;
};

const MendCase kMendCases[] = {
    {"a whole-file resident range over holes only is dropped", 4 * kB, {}, {{0, 4 * kB}}, {}, UINT64_MAX, false,
     true, false, {{0, 4 * kB}}, {}, {}, {}},
    {"residency over the part that is a hole is dropped", 4 * kB, {{0, 2 * kB}}, {{0, 4 * kB}}, {}, UINT64_MAX, false,
     true, false, {{2 * kB, 4 * kB}}, {}, {{0, 2 * kB}}, {{0, 2 * kB}}},
    {"a consistent file is left alone", 4 * kB, {{0, kB}, {2 * kB, 3 * kB}}, {{0, kB}, {2 * kB, 3 * kB}}, {},
     UINT64_MAX, false, true, false, {}, {}, {{0, kB}, {2 * kB, 3 * kB}}, {{0, kB}, {2 * kB, 3 * kB}}},
    {"allocated bytes that are not resident are punched out", 4 * kB, {{0, 4 * kB}}, {{0, kB}}, {}, UINT64_MAX,
     false, true, false, {}, {{kB, 4 * kB}}, {{0, kB}}, {{0, kB}}},
    {"the same through a descriptor for reading only", 4 * kB, {{0, 4 * kB}}, {{2 * kB, 3 * kB}}, {}, UINT64_MAX,
     false, true, true, {}, {{0, 2 * kB}, {3 * kB, 4 * kB}}, {{2 * kB, 3 * kB}}, {{2 * kB, 3 * kB}}},
    {"a last partial block that is resident stays", 2 * kB + 100, {{0, 2 * kB + 100}}, {{0, 2 * kB + 100}}, {},
     UINT64_MAX, false, true, false, {}, {}, {{0, 2 * kB + 100}}, {{0, 2 * kB + 100}}},
    {"a last partial block that is not resident goes", 2 * kB + 100, {{0, 2 * kB + 100}}, {{0, kB}}, {},
     UINT64_MAX, false, true, false, {}, {{kB, 2 * kB + 100}}, {{0, kB}}, {{0, kB}}},
    {"bytes at or past the content end are the file's own", 4 * kB, {{0, 4 * kB}}, {{0, kB}}, {}, 2 * kB, false,
     true, false, {}, {{kB, 2 * kB}}, {{0, kB}}, {{0, kB}, {2 * kB, 4 * kB}}},
    {"pending ranges count as resident", 4 * kB, {{0, 2 * kB}}, {{0, 2 * kB}}, {{kB, 2 * kB}}, UINT64_MAX, false,
     true, false, {}, {}, {{0, 2 * kB}}, {{0, 2 * kB}}},
    {"a pending range over a hole is dropped too", 4 * kB, {{0, kB}}, {{0, 2 * kB}}, {{kB, 2 * kB}}, UINT64_MAX,
     false, true, false, {{kB, 2 * kB}}, {}, {{0, kB}}, {{0, kB}}},
    {"the holes of a file a program changed are its content", 4 * kB, {{0, kB}}, {{0, 4 * kB}}, {}, UINT64_MAX,
     true, true, false, {}, {}, {{0, 4 * kB}}, {{0, kB}}},
    {"without punch allocated bytes stay", 4 * kB, {{0, 4 * kB}}, {{0, kB}, {3 * kB, 5 * kB}}, {}, UINT64_MAX,
     false, false, false, {}, {}, {{0, kB}, {3 * kB, 4 * kB}}, {{0, 4 * kB}}},
};

void PrintTo(const MendCase &c, std::ostream *os) { *os << c.what; }

class MendTest : public ::testing::TestWithParam<MendCase> {
protected:
    void SetUp() override
    {
        dir = vxtemp::MakeTempFolder("vx-cfmend");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { vxtemp::RemoveTree(dir); }
    std::string dir;
};

TEST_P(MendTest, MatchesTheStateToTheAllocation)
{
    const MendCase &c = GetParam();
    const std::string path = dir + "/f.bin";
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
    for (auto [a, b] : c.written) {
        const std::string bytes(b - a, 'v');
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(a)), static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(fsync(fd), 0);
    const struct timespec times[2] = {{1577836800, 0}, {1577836800, 123456789}};
    ASSERT_EQ(futimens(fd, times), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    if (c.readOnlyFd) {
        // As a synced read-only file is: the punch lifts the owner's write bit.
        ASSERT_EQ(fchmod(fd, 0400), 0);
        close(fd);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fstat(fd, &st), 0);
    }

    State s;
    s.placeholder = true;
    s.inSync = true;
    s.resident = c.resident;
    s.pending = c.pending;
    s.contentEnd = c.contentEnd;
    plat::cfstate::SetBaseline(s, st);
    if (c.modified)
        s.baselineMtimeNs -= 1000000000;

    const plat::cfstate::MendReport report = plat::cfstate::Mend(fd, s, st, c.punch);
    EXPECT_TRUE(report.ok) << strerror(report.error);
    EXPECT_EQ(report.dropped, c.dropped);
    EXPECT_EQ(report.punched, c.punched);
    EXPECT_EQ(report.Changed(), !c.dropped.empty() || !c.punched.empty());
    Ranges resident = c.residentAfter;
    plat::cfstate::Clamp(resident, c.size);
    Ranges got = s.resident;
    plat::cfstate::Clamp(got, c.size);
    EXPECT_EQ(got, resident);
    for (auto [a, b] : s.pending) {
        SCOPED_TRACE(a);
        EXPECT_EQ(plat::cfstate::Covered(s.resident, b) - plat::cfstate::Covered(s.resident, a), b - a)
            << "pending but not resident";
    }
    EXPECT_EQ(DataOf(fd), c.dataAfter);
    struct stat after;
    ASSERT_EQ(fstat(fd, &after), 0);
    EXPECT_EQ(after.st_size, st.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec) << "the modification time is kept";
    EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode & 07777, st.st_mode & 07777);
    // What stayed allocated still holds the bytes written.
    for (auto [a, b] : c.dataAfter) {
        std::string bytes(b - a, '\0');
        ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(a)), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(bytes, std::string(b - a, 'v')) << a;
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, MendTest, ::testing::ValuesIn(kMendCases),
                         [](const ::testing::TestParamInfo<MendCase> &info) {
                             return "Case" + std::to_string(info.index);
                         });

// The block count of a file against the ranges its state records, on real
// files carrying their state: residency over a hole is never taken for data,
// also in a small file where the state's own attribute block stands in the
// hole's place; more allocated than recorded disagrees too. Consistent files
// agree wherever the count can show their data (an attribute block beside
// it, as on ext4); where it cannot, the mend looks (agreement not required).
TEST(BlocksAgreeTest, ResidencyOverAHoleIsNeverTakenForData)
{
    const std::string dir = vxtemp::MakeTempFolder("vx-cfblocks");
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char *what;
        uint64_t size;
        Ranges written;
        Ranges resident;
        bool consistent;  // every recorded byte written, nothing else
    };
    const Case cases[] = {
        {"a 4 KiB file resident over a hole", 4 * kB, {}, {{0, 4 * kB}}, false},
        {"a 3000-byte file resident over a hole", 3000, {}, {{0, 3000}}, false},
        {"a 4 KiB file resident over a hole, its first bytes written", 4 * kB, {{0, 100}}, {{0, 4 * kB}}, false},
        {"8 KiB resident over one hole block", 8 * kB, {{0, 4 * kB}}, {{0, 8 * kB}}, false},
        {"a 64 KiB file resident over a hole", 64 * kB, {}, {{0, 64 * kB}}, false},
        {"a resident range over a hole beside a written one", 16 * kB, {{0, 4 * kB}},
         {{0, 4 * kB}, {8 * kB, 12 * kB}}, false},
        {"bytes allocated that no range records", 64 * kB, {{0, 64 * kB}}, {}, false},
        {"a resident 4 KiB file", 4 * kB, {{0, 4 * kB}}, {{0, 4 * kB}}, true},
        {"a resident 3000-byte file", 3000, {{0, 3000}}, {{0, 3000}}, true},
        {"a resident 64 KiB file", 64 * kB, {{0, 64 * kB}}, {{0, 64 * kB}}, true},
        {"a file resident in part", 16 * kB, {{4 * kB, 8 * kB}}, {{4 * kB, 8 * kB}}, true},
        {"a placeholder with nothing resident", 64 * kB, {}, {}, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/f" + std::to_string(++n);
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
        for (auto [a, b] : c.written) {
            const std::string bytes(b - a, 'v');
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(a)),
                      static_cast<ssize_t>(bytes.size()));
        }
        ASSERT_EQ(fsync(fd), 0);
        State s;
        s.placeholder = true;
        s.resident = c.resident;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        plat::cfstate::SetBaseline(s, st);
        ASSERT_TRUE(plat::cfstate::Write(fd, s));
        ASSERT_EQ(fsync(fd), 0);
        ASSERT_EQ(fstat(fd, &st), 0);
        uint64_t dataBytes = 0;
        for (auto [a, b] : DataOf(fd))
            dataBytes += (b - a + kB - 1) / kB * kB;
        const bool countShowsMore = static_cast<uint64_t>(st.st_blocks) * 512 > dataBytes;
        if (!c.consistent) {
            EXPECT_FALSE(plat::cfstate::BlocksAgree(s, st)) << st.st_blocks << " blocks";
        } else if (countShowsMore || c.resident.empty()) {
            EXPECT_TRUE(plat::cfstate::BlocksAgree(s, st)) << st.st_blocks << " blocks";
        }
        // Whatever it says, agreement means the mend would find nothing.
        if (plat::cfstate::BlocksAgree(s, st)) {
            State mended = s;
            EXPECT_FALSE(plat::cfstate::Mend(fd, mended, st, true).Changed());
        }
        close(fd);
    }
    vxtemp::RemoveTree(dir);
}

TEST_F(CfStateTest, MendLeavesAnythingButAPlaceholderAlone)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    State s;
    s.resident = {{0, 10000}};
    const plat::cfstate::MendReport report = plat::cfstate::Mend(fd, s, st);
    EXPECT_TRUE(report.ok);
    EXPECT_FALSE(report.Changed());
    EXPECT_EQ(s.resident, (Ranges{{0, 10000}}));
    close(fd);
}

// --- The lock of a state ------------------------------------------------------------

class StateLockTest : public CfStateTest {
protected:
    void SetUp() override
    {
        CfStateTest::SetUp();
        env.Set("VESSIX_SYNCROOT_DIR", dir + "/store");
        ASSERT_EQ(mkdir((dir + "/store").c_str(), 0700), 0);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
    }

    // Whether another thread's lock of the file waits for one held here:
    // the order of "released" and "taken" tells.
    std::vector<std::string> Contend(plat::cfstate::StateLock &held)
    {
        std::mutex mu;
        std::vector<std::string> order;
        std::thread other([&] {
            plat::cfstate::StateLock lock(st);
            std::lock_guard<std::mutex> guard(mu);
            order.push_back(lock.Held() ? "taken" : "not held");
        });
        // Long enough for the other thread to be waiting, as a rule; the
        // order holds whatever the timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard<std::mutex> guard(mu);
            order.push_back("released");
        }
        held.Unlock();
        other.join();
        return order;
    }

    vxtest::EnvGuard env;
    struct stat st{};
};

TEST_F(StateLockTest, ALockHeldMakesAnotherOfTheSameFileWait)
{
    plat::cfstate::StateLock lock(st);
    ASSERT_TRUE(lock.Held());
    struct stat lockFile;
    ASSERT_EQ(stat(plat::cfstate::StateLockPath().c_str(), &lockFile), 0);
    EXPECT_EQ(lockFile.st_mode & 0777, 0600u);
    EXPECT_EQ(Contend(lock), (std::vector<std::string>{"released", "taken"}));
}

TEST_F(StateLockTest, ANestedLockInOneThreadHoldsNothingMore)
{
    plat::cfstate::StateLock outer(st);
    ASSERT_TRUE(outer.Held());
    {
        const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        plat::cfstate::StateLock inner(fd);  // would wait for ever if it were not nested
        EXPECT_TRUE(inner.Held());
        close(fd);
    }
    // The outer lock still holds after the inner one ended.
    EXPECT_EQ(Contend(outer), (std::vector<std::string>{"released", "taken"}));
}

TEST_F(StateLockTest, WithoutARegistrationFolderNothingIsHeldNorMade)
{
    env.Set("VESSIX_SYNCROOT_DIR", dir + "/none/store");
    plat::cfstate::StateLock lock(st);
    EXPECT_FALSE(lock.Held());
    struct stat none;
    EXPECT_NE(stat((dir + "/none").c_str(), &none), 0);
}

TEST_F(StateLockTest, LocksOfOtherFilesDoNotWait)
{
    const std::string other = dir + "/g.bin";
    const int fd = open(other.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    plat::cfstate::StateLock lock(st);
    std::thread([&] {
        plat::cfstate::StateLock second(fd);  // a different file: its own byte, as a rule
        EXPECT_TRUE(second.Held());
    }).join();
    close(fd);
}

// --- A state read after a cut ---------------------------------------------------------

// The state as the attribute holds it, not clipped by a read.
State Stored(const std::string &file)
{
    std::string bytes(4096, '\0');
    const ssize_t n = getxattr(file.c_str(), plat::cfstate::kXattr, bytes.data(), bytes.size());
    State s;
    if (n > 0) {
        bytes.resize(static_cast<size_t>(n));
        plat::cfstate::Decode(bytes, s);
    }
    return s;
}

// A file cut after its state was stored (a truncate stores none) has its
// state stored clipped at the next read, through every kind of reader: no
// range past the new size, the content end lowered to it. A content end no
// store has lowered yet is no cut, and a state within the size is not
// written again.
TEST_F(StateLockTest, ACutFileHasItsStateStoredClippedAtTheNextRead)
{
    struct Case {
        const char *what;
        Ranges resident;
        uint64_t contentEnd;
        // Expected in the attribute after the read of the file cut to 10000:
        Ranges residentAfter;
        uint64_t contentEndAfter;
        bool written;
    };
    const Case cases[] = {
        {"a resident file", {{0, 65536}}, 65536, {{0, 10000}}, 10000, true},
        {"residency only past the cut", {{40960, 65536}}, 65536, {}, 10000, true},
        {"residency at both sides of the cut", {{0, 4096}, {8192, 20480}}, 65536, {{0, 4096}, {8192, 10000}},
         10000, true},
        {"nothing resident, a content end past the cut", {}, 65536, {}, 10000, true},
        {"a content end never lowered", {{0, 4096}}, UINT64_MAX, {{0, 4096}}, UINT64_MAX, false},
        {"a state within the size", {{0, 4096}}, 8000, {{0, 4096}}, 8000, false},
    };
    enum Reader { kPathDescriptor, kDataDescriptor, kPath };
    for (const Reader reader : {kPathDescriptor, kDataDescriptor, kPath}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", reader " + std::to_string(reader));
            ASSERT_EQ(truncate(path.c_str(), 65536), 0);
            State s = Sample("id");
            s.resident = c.resident;
            s.contentEnd = c.contentEnd;
            const int w = open(path.c_str(), O_PATH | O_CLOEXEC);
            ASSERT_GE(w, 0);
            ASSERT_TRUE(plat::cfstate::Write(w, s));
            close(w);
            ASSERT_EQ(truncate(path.c_str(), 10000), 0);
            struct stat before;
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            const std::string raw = plat::cfstate::Encode(Stored(path));

            State got;
            if (reader == kPath) {
                ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), got));
            } else {
                const int fd = open(path.c_str(), (reader == kPathDescriptor ? O_PATH : O_RDONLY) | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_TRUE(plat::cfstate::Read(fd, got));
                close(fd);
            }
            Ranges expected = c.residentAfter;
            EXPECT_EQ(got.resident, expected) << "as read";
            EXPECT_EQ(got.contentEnd, std::min<uint64_t>(c.contentEnd, 10000));
            const State stored = Stored(path);
            EXPECT_EQ(stored.resident, expected) << "as stored";
            EXPECT_EQ(stored.contentEnd, c.contentEndAfter);
            EXPECT_EQ(stored.identity, "id");
            EXPECT_EQ(plat::cfstate::Encode(stored) != raw, c.written);
            struct stat after;
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_size, 10000);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the store leaves the file's time";
            State again;
            ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), again));
            EXPECT_EQ(again.resident, expected);
        }
    }
}

// A read never waits for the state's lock: while another holds it, the read
// clips what it gives and stores nothing; the next read once the lock is
// free stores the clip.
TEST_F(StateLockTest, AReadOfACutFileNeverWaitsForTheLock)
{
    State s = Sample("id");
    s.resident = {{0, 10000}};
    s.contentEnd = 10000;
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(plat::cfstate::Write(fd, s));
    ASSERT_EQ(truncate(path.c_str(), 5000), 0);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        plat::cfstate::StateLock lock(st);
        std::unique_lock<std::mutex> guard(mu);
        held = lock.Held();
        cv.notify_all();
        cv.wait(guard, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> guard(mu);
        cv.wait(guard, [&] { return held; });
    }
    State got;
    EXPECT_TRUE(plat::cfstate::Read(fd, got));  // would wait for ever if it took the lock
    EXPECT_EQ(got.resident, (Ranges{{0, 5000}}));
    EXPECT_EQ(Stored(path).resident, (Ranges{{0, 10000}})) << "nothing stored while the lock is held";
    {
        std::lock_guard<std::mutex> guard(mu);
        release = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_TRUE(plat::cfstate::Read(fd, got));
    EXPECT_EQ(Stored(path).resident, (Ranges{{0, 5000}}));
    EXPECT_EQ(Stored(path).contentEnd, 5000u);
    close(fd);
}

}  // namespace cfstatetest
