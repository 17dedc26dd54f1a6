/*
 * Checks how the plat console input mode follows the terminal flags of whatever descriptor is
 * standard input. Each test puts its own descriptor there through StdinSwap: the slave of a
 * pseudo-terminal, the read end of a pipe, or none at all. It then gets and sets the mode and, for
 * the terminal, compares it with what tcgetattr reads from the slave.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace console_test {

// Puts fd on standard input for the life of the object.
class StdinSwap {
public:
    // The old input is duplicated in the initialiser, before the body replaces or closes
    // descriptor 0.
    explicit StdinSwap(int fd) : saved(dup(STDIN_FILENO))
    {
        if (fd >= 0)
            dup2(fd, STDIN_FILENO);
        else
            close(STDIN_FILENO);
    }
    ~StdinSwap()
    {
        if (saved >= 0) {
            dup2(saved, STDIN_FILENO);
            close(saved);
        }
    }

private:
    int saved;
};

TEST(ConsoleTest, EchoBitFollowsTheTerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios attrs{};
    ASSERT_EQ(tcgetattr(slave, &attrs), 0);
    // Switched on here so that the mode read below must be the full default, whatever the new
    // terminal started with.
    attrs.c_lflag |= ECHO | ICANON | ISIG;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &attrs), 0);
    {
        StdinSwap swap(slave);
        uint32_t mode = 0;
        ASSERT_TRUE(plat::GetConsoleInputMode(&mode));
        EXPECT_EQ(mode, plat::ConsoleInputDefault);

        ASSERT_TRUE(plat::SetConsoleInputMode(mode & ~plat::ENABLE_ECHO_INPUT));
        ASSERT_EQ(tcgetattr(slave, &attrs), 0);
        EXPECT_FALSE(attrs.c_lflag & ECHO);
        EXPECT_TRUE(attrs.c_lflag & ICANON);
        EXPECT_TRUE(attrs.c_lflag & ISIG);
        ASSERT_TRUE(plat::GetConsoleInputMode(&mode));
        EXPECT_EQ(mode, plat::ENABLE_PROCESSED_INPUT | plat::ENABLE_LINE_INPUT);

        ASSERT_TRUE(plat::SetConsoleInputMode(plat::ConsoleInputDefault));
        ASSERT_EQ(tcgetattr(slave, &attrs), 0);
        EXPECT_TRUE(attrs.c_lflag & ECHO);
    }
    close(slave);
    close(master);
}

TEST(ConsoleTest, RedirectedInputHasNothingToSwitch)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        StdinSwap swap(fds[0]);
        uint32_t mode = 0;
        ASSERT_TRUE(plat::GetConsoleInputMode(&mode));
        EXPECT_EQ(mode, plat::ConsoleInputDefault);
        // On a pipe the call succeeds but changes nothing: the next get still gives the default,
        // not 0.
        EXPECT_TRUE(plat::SetConsoleInputMode(0));
        EXPECT_TRUE(plat::GetConsoleInputMode(&mode));
        EXPECT_EQ(mode, plat::ConsoleInputDefault);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(ConsoleTest, ClosedStandardInputFails)
{
    StdinSwap swap(-1);
    uint32_t mode = 0;
    // Cleared first, so that the EBADF checked below comes from this call.
    errno = 0;
    EXPECT_FALSE(plat::GetConsoleInputMode(&mode));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(plat::SetConsoleInputMode(plat::ConsoleInputDefault));
}

} // namespace console_test
