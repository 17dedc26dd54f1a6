/*
 * Reads and sets the input mode of the terminal on standard input, translating between mode bits
 * and termios local flags through modeBits. Both functions first ask StdinKind: input that is no
 * terminal succeeds without touching anything, and unusable input fails.
 */
#include "platform/console.h"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace plat {

namespace {

struct ModeBit {
    uint32_t mode;
    tcflag_t lflag;
};

constexpr ModeBit modeBits[] = {
    { ENABLE_PROCESSED_INPUT, ISIG },
    { ENABLE_LINE_INPUT, ICANON },
    { ENABLE_ECHO_INPUT, ECHO },
};

// 1 terminal, 0 not a terminal, -1 no usable standard input.
int StdinKind()
{
    if (isatty(STDIN_FILENO))
        return 1;
    return errno == EBADF ? -1 : 0;
}

} // namespace

bool GetConsoleInputMode(uint32_t *mode)
{
    int kind = StdinKind();
    if (kind <= 0) {
        *mode = ConsoleInputDefault;
        return kind == 0;
    }
    termios attrs{};
    if (tcgetattr(STDIN_FILENO, &attrs) != 0)
        return false;
    uint32_t m = 0;
    for (const ModeBit &bit : modeBits)
        if (attrs.c_lflag & bit.lflag)
            m |= bit.mode;
    *mode = m;
    return true;
}

bool SetConsoleInputMode(uint32_t mode)
{
    int kind = StdinKind();
    if (kind <= 0)
        return kind == 0;
    // The settings are read, changed and written back, so flags outside modeBits keep their
    // values; mode bits without an entry there are ignored.
    termios attrs{};
    if (tcgetattr(STDIN_FILENO, &attrs) != 0)
        return false;
    for (const ModeBit &bit : modeBits) {
        if (mode & bit.mode)
            attrs.c_lflag |= bit.lflag;
        else
            attrs.c_lflag &= ~bit.lflag;
    }
    return tcsetattr(STDIN_FILENO, TCSANOW, &attrs) == 0;
}

} // namespace plat
