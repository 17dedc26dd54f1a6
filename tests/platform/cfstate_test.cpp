// The cloud state kept in a file's attribute, written and read through the
// kinds of descriptor the cloud-files code holds: ones opened for the data
// (read or write) and ones opened for the path only, which the attribute
// calls on a descriptor refuse. A read-only placeholder's state is written
// too: for its owner the write bit is lifted for the moment (root needs no
// lift), and the mode is as it was afterwards.

#include "platform/linux/cfstate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

}  // namespace cfstatetest
