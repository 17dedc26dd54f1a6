// The cloud state kept in a file's attribute, written and read through the
// kinds of descriptor the cloud-files code holds: ones opened for the data
// (read or write) and ones opened for the path only, which the attribute
// calls on a descriptor refuse.

#include "platform/linux/cfstate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0400);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 10000), 0);
        close(fd);
    }
    void TearDown() override { vxtemp::RemoveTree(dir); }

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
        int writeFlags;
        int readFlags;
    };
    const Case cases[] = {
        {"data descriptor to path descriptor", O_WRONLY, O_PATH},
        {"path descriptor to data descriptor", O_PATH, O_RDONLY},
        {"path descriptor to path descriptor", O_PATH, O_PATH},
        {"data descriptor to data descriptor", O_RDWR, O_RDONLY},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string identity = "id-" + std::to_string(++round);
        const int w = open(path.c_str(), c.writeFlags | O_CLOEXEC);
        ASSERT_GE(w, 0);
        EXPECT_TRUE(plat::cfstate::Write(w, Sample(identity)));
        close(w);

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

// --- The lock of a state ------------------------------------------------------------

class StateLockTest : public CfStateTest {
protected:
    void SetUp() override
    {
        CfStateTest::SetUp();
        // A store folder that does not exist yet: the lock makes it.
        env.Set("VESSIX_SYNCROOT_DIR", dir + "/store/syncroots");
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

}  // namespace cfstatetest
