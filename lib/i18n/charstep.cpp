/*
 * Moves a pointer through text one character at a time, taking the length from the lead byte
 * alone. Create picks the stepper by charset id, and each Next stores the new position in cur as
 * well as returning it. The steppers for the double-byte sets share a helper that halts at the
 * terminating NUL.
 */
#include "lib/i18n/charstep.h"

#include "lib/i18n/charsetapi.h"

CharStep *CharStep::Create(const char *position, int charSet)
{
    switch (charSet) {
    case CharSetApi::CS_UTF8: return new CharStepUTF8(position);
    case CharSetApi::CS_SHIFTJIS: return new CharStepShiftJis(position);
    case CharSetApi::CS_EUCJP: return new CharStepEUCJP(position);
    case CharSetApi::CS_CP949: return new CharStepCP949(position);
    default: return new CharStep(position);
    }
}

const char *CharStepUTF8::Next()
{
    unsigned char c = static_cast<unsigned char>(*cur);
    int n = 1;
    if (c >= 0xC0 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF7) n = 4;
    else if (c >= 0xF8 && c <= 0xFB) n = 5;
    else if (c >= 0xFC && c <= 0xFD) n = 6;
    // A stray continuation byte such as 0x82 moves one byte, while E3 moves three whatever follows
    // it.
    cur += n;
    return cur;
}

// Steps over a lead byte and up to `more` following bytes, stopping on a NUL.
static const char *StepStoppingAtNul(const char *p, int more)
{
    // The first byte is passed without a test, so a caller must not step while already on the NUL.
    ++p;
    while (more-- > 0 && *p)
        ++p;
    return p;
}

const char *CharStepShiftJis::Next()
{
    unsigned char c = static_cast<unsigned char>(*cur);
    bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF);
    return cur = StepStoppingAtNul(cur, lead ? 1 : 0);
}

const char *CharStepEUCJP::Next()
{
    unsigned char c = static_cast<unsigned char>(*cur);
    int more = c == 0x8F ? 2 : c == 0x8E || (c >= 0xA1 && c <= 0xFE) ? 1 : 0;
    return cur = StepStoppingAtNul(cur, more);
}

const char *CharStepCP949::Next()
{
    unsigned char c = static_cast<unsigned char>(*cur);
    bool lead = c >= 0x81 && c <= 0xFD && c != 0xC9;
    return cur = StepStoppingAtNul(cur, lead ? 1 : 0);
}

const char *CharStepCN::Next()
{
    unsigned char c = static_cast<unsigned char>(*cur);
    bool lead = c >= 0x81 && c <= 0xFE;
    return cur = StepStoppingAtNul(cur, lead ? 1 : 0);
}
