// Elapsed time on the millisecond tick counter, and its short text form.
#pragma once

#include "lib/support/strbuf.h"

#include <cstdint>

// A short text that keeps its own characters (the result of Timer::FormatMs).
class ElapsedText : public StrPtr {
public:
    ElapsedText() { buffer = digits; length = 0; digits[0] = 0; }
    ElapsedText(const ElapsedText &other) : StrPtr() { CopyFrom(other); }
    ElapsedText &operator=(const ElapsedText &other) { CopyFrom(other); return *this; }

private:
    friend class Timer;
    void CopyFrom(const ElapsedText &other);

    char digits[24];
};

class Timer {
public:
    Timer() : startSec(0), startUsec(0), lastSec(0), lastUsec(0) {}

    void Start();
    // Milliseconds since Start (or the last Mark), correct across one wrap of the
    // 32-bit counter.
    int Time();
    // The reading of the last Time becomes the start.
    void Mark() { startSec = lastSec; startUsec = lastUsec; }

    // ".005" below a second, "1.99" below ten, "12.3" below a hundred, whole
    // seconds ("123") from there; digits are cut, not rounded.
    static ElapsedText FormatMs(int ms);

private:
    int32_t startSec;
    int32_t startUsec;
    int32_t lastSec;
    int32_t lastUsec;
};
