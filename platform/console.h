// The console mode of standard input.
//
// On a terminal the mode bits map onto its termios flags: ENABLE_ECHO_INPUT onto
// ECHO, ENABLE_LINE_INPUT onto ICANON and ENABLE_PROCESSED_INPUT onto ISIG;
// other bits are ignored. When standard input is not a terminal (a file, a pipe,
// /dev/null) there is no echo to switch: reading the mode succeeds with
// ConsoleInputDefault and setting it succeeds without doing anything, so code
// that hides typed input also works with redirected input.
#pragma once

#include <cstdint>

namespace plat {

constexpr uint32_t ENABLE_PROCESSED_INPUT = 0x1;
constexpr uint32_t ENABLE_LINE_INPUT = 0x2;
constexpr uint32_t ENABLE_ECHO_INPUT = 0x4;
constexpr uint32_t ConsoleInputDefault = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;

// False (errno set) when standard input is closed or its terminal cannot be
// read or changed.
bool GetConsoleInputMode(uint32_t *mode);
bool SetConsoleInputMode(uint32_t mode);

} // namespace plat
