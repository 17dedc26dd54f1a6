// The fanotify core's pieces that need no group: the walk of a tree by
// descriptor (every regular file, no link followed, taken a budget at a time,
// bounded in depth), whether a path lies strictly inside a root, and whether
// a range of a file needs a fetch by its state.

#include "platform/linux/fancore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/cfstate.h"
#include "tempfolder.h"

namespace fancoretest {

using plat::fancore::TreeWalk;

// The size comes from ftruncate, so the file is a hole with no data written. O_EXCL turns a name
// used twice into a failure. A failed ASSERT leaves only this helper; the calling test goes on.
void MakeFile(const std::string &path, size_t size = 0)
{
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

void MakeFolder(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

// Every path a walk hands over, taking budget entries at a time; fails when
// a path comes twice or a call takes more than its budget.
std::set<std::string> WalkAll(TreeWalk &walk, size_t budget)
{
    std::set<std::string> seen;
    // Take is called at least once, even on a walk that is already over; it must then return false
    // and hand over nothing.
    for (bool more = true; more;) {
        size_t left = budget;
        more = walk.Take(left, [&](int fd, const struct stat &st, const std::string &path) {
            // The descriptor is asked again, to show that it and the stat result handed over
            // belong to the same file.
            struct stat again;
            EXPECT_EQ(fstat(fd, &again), 0);
            EXPECT_EQ(again.st_ino, st.st_ino);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
            EXPECT_TRUE(seen.insert(path).second) << path << " came twice";
        });
        EXPECT_LE(left, budget);
        if (more) {
            // Only the last call may leave budget unused. With a budget of 3, a call that returns
            // true must have brought left down to 0, or callers would take more rounds than the
            // budget implies.
            EXPECT_EQ(left, 0u) << "a walk stopped before its budget was spent";
        }
    }
    return seen;
}

// The two folders are siblings under one temporary folder, so a walk that followed a link out of
// root_ would turn up outside_/x.txt.
class FanCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        top_ = vxtemp::MakeTempFolder("vx-fancore");
        ASSERT_FALSE(top_.empty());
        root_ = top_ + "/root";
        outside_ = top_ + "/outside";
        MakeFolder(root_);
        MakeFolder(outside_);
        MakeFile(outside_ + "/x.txt");
    }
    void TearDown() override { vxtemp::RemoveTree(top_); }

    std::string top_, root_, outside_;
};

TEST_F(FanCoreTest, AWalkHandsEveryRegularFileBelowTheRootAndFollowsNoLink)
{
    MakeFile(root_ + "/a.txt");
    MakeFolder(root_ + "/sub");
    MakeFile(root_ + "/sub/b.txt");
    MakeFolder(root_ + "/sub/deep");
    MakeFile(root_ + "/sub/deep/c.txt");
    MakeFolder(root_ + "/empty");
    // A link to a folder, a link to a file and a pipe must all be absent from the result. The pipe
    // has no writer, so a plain blocking open of it for reading would hang the walk.
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/sub/away").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/x.txt").c_str(), (root_ + "/x-link.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);

    TreeWalk walk(root_);
    ASSERT_FALSE(walk.Over());
    EXPECT_EQ(WalkAll(walk, SIZE_MAX),
              (std::set<std::string>{root_ + "/a.txt", root_ + "/sub/b.txt", root_ + "/sub/deep/c.txt"}));
    EXPECT_TRUE(walk.Over());
}

TEST_F(FanCoreTest, ARootReachedThroughALinkIsNotWalked)
{
    MakeFile(root_ + "/a.txt");
    const std::string link = top_ + "/root-link";
    ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
    // The rule against links holds for the root too: the walk is over as soon as it is
    // constructed.
    TreeWalk walk(link);
    EXPECT_TRUE(walk.Over());
    EXPECT_TRUE(WalkAll(walk, SIZE_MAX).empty());
}

TEST_F(FanCoreTest, AWalkTakenInSlicesGoesOnWhereItStopped)
{
    std::set<std::string> made;
    // Makes 4 * (9 + 1) = 40 files on two levels, so that small budgets run out in the middle of a
    // folder as well as between folders.
    for (int f = 0; f < 4; ++f) {
        std::string folder = root_ + "/f" + std::to_string(f);
        MakeFolder(folder);
        for (int i = 0; i < 9; ++i) {
            made.insert(folder + "/" + std::to_string(i));
            MakeFile(folder + "/" + std::to_string(i));
        }
        folder += "/inner";
        MakeFolder(folder);
        made.insert(folder + "/last");
        MakeFile(folder + "/last");
    }
    for (size_t budget : {size_t{1}, size_t{3}, size_t{7}}) {
        SCOPED_TRACE(budget);
        // Each budget gets a fresh walk, and the set found must be the same whatever the slice
        // size.
        TreeWalk walk(root_);
        EXPECT_EQ(WalkAll(walk, budget), made);
    }
}

TEST_F(FanCoreTest, AWalkGoesNoDeeperThanItsBound)
{
    MakeFolder(root_ + "/d1");
    MakeFolder(root_ + "/d1/d2");
    MakeFolder(root_ + "/d1/d2/d3");
    MakeFile(root_ + "/top");
    MakeFile(root_ + "/d1/one");
    MakeFile(root_ + "/d1/d2/two");
    MakeFile(root_ + "/d1/d2/d3/three");
    // The bound counts folders below the root: "d1/d2/two" lies two folders down and is handed
    // over, "d1/d2/d3/three" lies three down and is not.
    TreeWalk walk(root_, 2);
    EXPECT_EQ(WalkAll(walk, SIZE_MAX),
              (std::set<std::string>{root_ + "/top", root_ + "/d1/one", root_ + "/d1/d2/two"}));
}

TEST(FanCoreStrictlyInside, TellsWhatLiesStrictlyInsideARoot)
{
    // The comparison goes by whole components of the text. "/rx/a" shares only letters with "/r",
    // "/r/a/../b" is refused although it would resolve to a place inside, and "..." is an ordinary
    // name.
    struct Case {
        const char *root, *path;
        bool inside;
        const char *rel;
    } cases[] = {
        {"/r", "/r/a", true, "a"},
        {"/r", "/r/a/b.txt", true, "a/b.txt"},
        {"/", "/etc/x", true, "etc/x"},
        {"/r", "/r", false, ""},
        {"/r", "/r/", false, ""},
        {"/r", "/rx/a", false, ""},
        {"/r", "/other/a", false, ""},
        {"/r", "/r/a/../b", false, ""},
        {"/r", "/r/./a", false, ""},
        {"/r", "/r/a//b", false, ""},
        {"/r", "/r/a/", false, ""},
        {"/r", "/r/..", false, ""},
        {"/r", "/r/...", true, "..."},
    };
    for (const Case &c : cases) {
        std::string rel;
        EXPECT_EQ(plat::fancore::StrictlyInside(c.root, c.path, rel), c.inside) << c.root << " " << c.path;
        // The relative path is checked only on success; its value after a refusal is left open.
        if (c.inside) {
            EXPECT_EQ(rel, c.rel) << c.path;
        }
    }
}

TEST_F(FanCoreTest, ARangeNeedsAFetchWhenItsStateSaysSomeOfItIsNotResident)
{
    const std::string ordinary = root_ + "/ordinary", holder = root_ + "/placeholder",
                      whole = root_ + "/whole", garbled = root_ + "/garbled";
    // Three blocks leave room for a file that is resident in one part and missing in another.
    for (const std::string &p : {ordinary, holder, whole, garbled})
        MakeFile(p, 3 * plat::cfstate::kBlock);
    // Marks a file as a placeholder with the given ranges resident. The content stays a hole in
    // all four files, so the answers below can come only from the stored state.
    auto write = [](const std::string &path, plat::cfstate::Ranges resident) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        plat::cfstate::State s;
        s.placeholder = true;
        s.resident = std::move(resident);
        ASSERT_TRUE(plat::cfstate::Write(fd, s));
        close(fd);
    };
    write(holder, {{0, plat::cfstate::kBlock}});
    write(whole, {{0, 3 * plat::cfstate::kBlock}});
    ASSERT_EQ(setxattr(garbled.c_str(), plat::cfstate::kXattr, "\x01junk", 5, 0), 0);

    // Ranges run from start up to but not including end. An end of UINT64_MAX reaches past the
    // three blocks, and the whole file still needs no fetch, so the part beyond the file's end
    // does not count as missing.
    struct Case {
        const std::string &path;
        uint64_t start, end;
        bool needs;
    } cases[] = {
        {ordinary, 0, UINT64_MAX, false},                                // no state: reads on
        {holder, 0, plat::cfstate::kBlock, false},                       // the resident part
        {holder, 0, UINT64_MAX, true},                                   // an open: all of it
        {holder, plat::cfstate::kBlock, 2 * plat::cfstate::kBlock, true},
        {whole, 0, UINT64_MAX, false},
        {garbled, 0, UINT64_MAX, true},  // an unreadable state counts as not resident
    };
    for (const Case &c : cases) {
        // An O_PATH descriptor can be neither read nor asked for attributes with fgetxattr, so
        // NeedsFetch has to reach the state in a way that works without an ordinary open
        // descriptor.
        const int fd = open(c.path.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(plat::fancore::NeedsFetch(fd, st, c.start, c.end), c.needs)
            << c.path << " [" << c.start << ", " << c.end << ")";
        close(fd);
    }
}

}  // namespace fancoretest
