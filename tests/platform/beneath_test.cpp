// Walking from a folder to a place beneath it without following links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "envguard.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "tempfolder.h"

namespace beneath_test {

using plat::WinPath;

// Each test gets its own fixture object and so its own tree, which is why a test may rename or
// relink folders without disturbing the others. The tree is reached in two ways: by POSIX calls on
// base_ when a test changes it, and by X: paths when LookBeneath walks it.
class BeneathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = vxtemp::MakeTempFolder("vx-beneath");
        // An empty base_ would turn the shell command below into one that creates /ws and /out at
        // the filesystem root, so the setup stops here.
        ASSERT_FALSE(base_.empty());
        // Makes X: stand for base_, so X:\ws\d\f in the tests is the file base_/ws/d/f.
        env_.Set("VESSIX_DRIVE_X", base_);
        // ws/d/f, ws/d/e/g, ws/up -> .. (out of ws), ws/in -> d (inside),
        // ws/flink -> d/f, ws/d/elink -> e, and the outside folder out/.
        ASSERT_EQ(std::system(("mkdir -p '" + base_ + "/ws/d/e' '" + base_ + "/out' && touch '" + base_ +
                               "/ws/d/f' '" + base_ + "/ws/d/e/g' && ln -s .. '" + base_ + "/ws/up' && ln -s d '" +
                               base_ + "/ws/in' && ln -s d/f '" + base_ + "/ws/flink' && ln -s e '" + base_ +
                               "/ws/d/elink'")
                                  .c_str()),
                  0);
    }
    void TearDown() override { vxtemp::RemoveTree(base_); }

    vxtest::EnvGuard env_;
    std::string base_;
};

TEST_F(BeneathTest, EachComponentIsReachedWithoutFollowingALink)
{
    struct Case {
        const char16_t *path;
        uint32_t flags;
        bool ok;
        // Compared only when the walk fails; rows that succeed leave it 0.
        uint32_t error;
        // components counts the names below the root, existing how many of them, from the front,
        // are on the disk. X:\ws\d\new\deeper\g has four names and only d exists, giving 4 and 1.
        // Rows that fail carry zeros here that are not compared.
        size_t components, existing;
        bool lastIsLink;
    };
    // The refusals come in two kinds. A link met on the way gives ERROR_CANT_RESOLVE_FILENAME. A
    // path not beneath the root gives ERROR_BAD_PATHNAME: the root itself, ws2, which merely
    // starts with the same letters, and d\..\..\out\x, whose dots lead to X:\out\x.
    const Case cases[] = {
        {u"X:\\ws\\d\\f", 0, true, 0, 2, 2, false},
        {u"\\\\?\\X:\\WS\\D\\F", 0, true, 0, 2, 2, false},   // letters as a case-insensitive lookup finds them
        {u"X:\\ws\\d\\new\\deeper\\g", 0, true, 0, 4, 1, false},
        {u"X:\\ws\\d\\f\\below", 0, true, 0, 3, 2, false},  // nothing lies below a file
        {u"X:\\ws\\up\\out\\x", 0, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},
        {u"X:\\ws\\in\\f", 0, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},  // inside, still a link
        {u"X:\\ws\\up", 0, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},
        {u"X:\\ws\\up", plat::BENEATH_LAST_MAY_BE_LINK, true, 0, 1, 1, true},
        {u"X:\\ws\\flink", plat::BENEATH_LAST_MAY_BE_LINK, true, 0, 1, 1, true},
        {u"X:\\ws\\up\\x", plat::BENEATH_LAST_MAY_BE_LINK, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},
        {u"X:\\out\\x", 0, false, plat::ERROR_BAD_PATHNAME, 0, 0, false},
        {u"X:\\ws2\\x", 0, false, plat::ERROR_BAD_PATHNAME, 0, 0, false},
        {u"X:\\ws", 0, false, plat::ERROR_BAD_PATHNAME, 0, 0, false},
        {u"X:\\ws\\d\\..\\..\\out\\x", 0, false, plat::ERROR_BAD_PATHNAME, 0, 0, false},
        // Deeper: the folders above the last component, and what stands in them.
        {u"X:\\ws\\d\\e\\g", 0, true, 0, 3, 3, false},
        {u"X:\\ws\\D\\E\\new", 0, true, 0, 3, 2, false},
        {u"X:\\ws\\d\\f\\below\\x", 0, true, 0, 4, 2, false},
        {u"X:\\ws\\d\\elink\\g", 0, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},
        {u"X:\\ws\\d\\elink\\g", plat::BENEATH_LAST_MAY_BE_LINK, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0,
         false},
        {u"X:\\ws\\d\\elink", plat::BENEATH_LAST_MAY_BE_LINK, true, 0, 2, 2, true},
        {u"X:\\ws\\in\\new\\x", 0, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},
        {u"X:\\ws\\up\\out\\new\\x", 0, false, plat::ERROR_CANT_RESOLVE_FILENAME, 0, 0, false},
    };
    for (const Case &c : cases) {
        // Copies each UTF-16 unit into one char, which is enough because the paths in the table
        // are ASCII.
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        plat::BeneathWalk walk;
        // No row expects 99, so a successful walk that leaves the count unset fails the comparison
        // below.
        walk.components = 99;
        const bool ok = plat::LookBeneath(WinPath(u"X:\\ws"), WinPath(c.path), c.flags, &walk);
        EXPECT_EQ(ok, c.ok);
        // Branches on the actual result, not the expected one, so a walk that wrongly succeeds
        // also has its counts compared.
        if (!ok) {
            EXPECT_EQ(plat::GetLastError(), c.error);
            continue;
        }
        EXPECT_EQ(walk.components, c.components);
        EXPECT_EQ(walk.existing, c.existing);
        EXPECT_EQ(walk.lastIsLink, c.lastIsLink);
    }
}

TEST_F(BeneathTest, TheRootItselfMayLieBehindALink)
{
    ASSERT_EQ(symlink((base_ + "/ws").c_str(), (base_ + "/wslink").c_str()), 0);
    plat::BeneathWalk walk;
    // The link is in the root's own name, so it is followed; d and f below it are then counted as
    // usual.
    EXPECT_TRUE(plat::LookBeneath(WinPath(u"X:\\wslink"), WinPath(u"X:\\wslink\\d\\f"), 0, &walk));
    EXPECT_EQ(walk.existing, 2u);
    // Being lenient about the root does not extend below it: up is still refused.
    EXPECT_FALSE(plat::LookBeneath(WinPath(u"X:\\wslink"), WinPath(u"X:\\wslink\\up\\x"), 0, &walk));
    // A missing root is an error, unlike a missing name beneath an existing root, which succeeds
    // with a lower existing count.
    EXPECT_FALSE(plat::LookBeneath(WinPath(u"X:\\missing"), WinPath(u"X:\\missing\\x"), 0, &walk));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

// The root is looked up again when it has changed since the last walk: its
// name as the disk has it now, or gone.
TEST_F(BeneathTest, ARootChangedSinceTheLastWalkIsFoundAsItIsNow)
{
    plat::BeneathWalk walk;
    // This first walk comes before any change, so that whatever it learned about the root is out
    // of date for the walks that follow.
    ASSERT_TRUE(plat::LookBeneath(WinPath(u"X:\\ws"), WinPath(u"X:\\ws\\d\\f"), 0, &walk));
    ASSERT_EQ(rename((base_ + "/ws").c_str(), (base_ + "/WS").c_str()), 0);
    // Clears the 2 left by the first walk, so the 3 expected below must come from the second.
    walk = {};
    EXPECT_TRUE(plat::LookBeneath(WinPath(u"X:\\ws"), WinPath(u"X:\\ws\\d\\e\\g"), 0, &walk));
    EXPECT_EQ(walk.existing, 3u);
    // A link put where the root's folders were is refused as before.
    ASSERT_EQ(rename((base_ + "/WS/d").c_str(), (base_ + "/out/d").c_str()), 0);
    // The link keeps the name d and leads to the same e/g, so following it would succeed; the walk
    // must notice that d itself is now a link.
    ASSERT_EQ(symlink((base_ + "/out/d").c_str(), (base_ + "/WS/d").c_str()), 0);
    EXPECT_FALSE(plat::LookBeneath(WinPath(u"X:\\ws"), WinPath(u"X:\\ws\\d\\e\\g"), 0, &walk));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_CANT_RESOLVE_FILENAME);
    // After this no entry in base_ matches ws in either case, so the root counts as missing.
    ASSERT_EQ(rename((base_ + "/WS").c_str(), (base_ + "/gone").c_str()), 0);
    EXPECT_FALSE(plat::LookBeneath(WinPath(u"X:\\ws"), WinPath(u"X:\\ws\\d\\f"), 0, &walk));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

}  // namespace beneath_test
