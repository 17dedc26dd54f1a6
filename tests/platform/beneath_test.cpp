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

class BeneathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = vxtemp::MakeTempFolder("vx-beneath");
        ASSERT_FALSE(base_.empty());
        env_.Set("VESSIX_DRIVE_X", base_);
        // ws/d/f, ws/up -> .. (out of ws), ws/in -> d (inside), ws/flink -> d/f,
        // and the outside folder out/.
        ASSERT_EQ(std::system(("mkdir -p '" + base_ + "/ws/d' '" + base_ + "/out' && touch '" + base_ +
                               "/ws/d/f' && ln -s .. '" + base_ + "/ws/up' && ln -s d '" + base_ +
                               "/ws/in' && ln -s d/f '" + base_ + "/ws/flink'")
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
        uint32_t error;
        size_t components, existing;
        bool lastIsLink;
    };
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        plat::BeneathWalk walk;
        walk.components = 99;
        const bool ok = plat::LookBeneath(WinPath(u"X:\\ws"), WinPath(c.path), c.flags, &walk);
        EXPECT_EQ(ok, c.ok);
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
    EXPECT_TRUE(plat::LookBeneath(WinPath(u"X:\\wslink"), WinPath(u"X:\\wslink\\d\\f"), 0, &walk));
    EXPECT_EQ(walk.existing, 2u);
    EXPECT_FALSE(plat::LookBeneath(WinPath(u"X:\\wslink"), WinPath(u"X:\\wslink\\up\\x"), 0, &walk));
    EXPECT_FALSE(plat::LookBeneath(WinPath(u"X:\\missing"), WinPath(u"X:\\missing\\x"), 0, &walk));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

}  // namespace beneath_test
