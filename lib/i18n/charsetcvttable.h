// The steps shared by the table-driven converters (code pages, Shift-JIS,
// EUC-JP, the single-byte charsets): the conversion loops of both directions
// and the dump lines. Included only by their sources.
#pragma once

#include "lib/i18n/charsetcvt.h"
#include "lib/i18n/charsetutf8.h"
#include "lib/support/tunables.h"

template <unsigned int direct, class ReadChar>
void CharSetCvt::ConvertToUTF8(const char **source, const char *sourceEnd, char **target, char *targetEnd,
                               ReadChar readChar)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    // The counters in locals: the bytes written through t may alias them.
    LocalCounts counts(lineCount, charCount);
    while (s < e && t < targetEnd) {
        unsigned int cp = *s;
        int n = 1;
        if (cp < direct) {
            *t++ = static_cast<char>(cp);
        } else {
            n = readChar(s, e, cp);
            if (n <= 0) {
                lastError = n == 0 ? PARTIALCHAR : NOMAPPING;
                break;
            }
            if (targetEnd - t < charsetutf8::Length(cp)) {
                lastError = PARTIALCHAR;
                break;
            }
            t += charsetutf8::Encode(cp, t);
        }
        counts.Count(cp);
        s += n;
    }
    counts.Store(lineCount, charCount);
    *source = reinterpret_cast<const char *>(s);
    *target = t;
}

template <unsigned int direct, int maxLength, class Store, class LookUp>
void CharSetCvtFromUTF8::ConvertFromUTF8(const char **source, const char *sourceEnd, char **target,
                                         char *targetEnd, LookUp lookUp)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    LocalCounts counts(lineCount, charCount);
    while (s < e && t < targetEnd) {
        unsigned int cp = *s;
        if (cp < direct) {
            *t++ = static_cast<char>(cp);
            checkBom = 0;
            counts.Count(cp);
            ++s;
            continue;
        }
        int n = charsetutf8::Decode(s, e, cp, maxLength);
        if (n <= 0) {
            lastError = n == 0 ? PARTIALCHAR : NOMAPPING;
            break;
        }
        unsigned int code = lookUp(cp);
        if (code == 0xFFFD) {
            if (cp == 0xFEFF && checkBom) {
                checkBom = 0;
                s += n;
                continue;
            }
            lastError = NOMAPPING;
            break;
        }
        if (!Store::Put(code, t, targetEnd)) {
            lastError = PARTIALCHAR;
            break;
        }
        checkBom = 0;
        counts.Count(cp);
        s += n;
    }
    counts.Store(lineCount, charCount);
    *source = reinterpret_cast<const char *>(s);
    *target = t;
}

namespace charsettable {

// The store of the charsets whose codes are one byte, or two bytes written high
// byte first: writes the code at t (before te, which is past t) and moves t
// past it; false when it does not fit.
struct OneOrTwoBytes {
    static bool Put(unsigned int code, char *&t, char *te)
    {
        if (code > 0xFF) {
            if (te - t < 2)
                return false;
            *t++ = static_cast<char>(code >> 8);
        }
        *t++ = static_cast<char>(code);
        return true;
    }
};

// The dump lines of the converters between such codes and Unicode.
inline void DumpToUnicode(unsigned int from, unsigned int to)
{
    DebugLog::Printf("%04x -> U+%04x\n", from, to);
}

inline void DumpRoundTripToUnicode(unsigned int from, unsigned int to, unsigned int back)
{
    if (back == 0xFFFE)
        DebugLog::Printf("%04x -> U+%04x -> unknown\n", from, to);
    else
        DebugLog::Printf("%04x -> U+%04x -> %04x\n", from, to, back);
}

inline void DumpFromUnicode(unsigned int from, unsigned int to)
{
    DebugLog::Printf("U+%04x -> %04x\n", from, to);
}

inline void DumpRoundTripFromUnicode(unsigned int from, unsigned int to, unsigned int back)
{
    if (back == 0xFFFE)
        DebugLog::Printf("U+%04x -> %04x -> unknown\n", from, to);
    else
        DebugLog::Printf("U+%04x -> %04x -> U+%04x\n", from, to, back);
}

} // namespace charsettable
