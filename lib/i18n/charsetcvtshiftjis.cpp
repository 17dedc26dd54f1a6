#include "lib/i18n/charsetcvtshiftjis.h"

#include "lib/i18n/charsetcvttable.h"
#include "lib/i18n/charstep.h"

using namespace charsettable;

namespace {

// User-defined characters: lead F0-F9 with the 188 trail bytes 40-7E, 80-FC map to
// U+E000-U+E757 in order.
constexpr unsigned int kSjisUserFirst = 0xE000;
constexpr unsigned int kSjisUserLast = 0xE757;

// ASCII, the half-width katakana A1-DF, and A0 and FD-FF, which code page 932
// reads as U+F8F0-U+F8F3 and this converter writes for them.
inline bool IsSingleByte(unsigned int b)
{
    return b < 0x80 || (b >= 0xA0 && b <= 0xDF) || b >= 0xFD;
}

} // namespace

// Shift-JIS to UTF-8

CharSetCvt *CharSetCvtShiftJistoUTF8::Clone()
{
    return new CharSetCvtShiftJistoUTF8;
}

CharSetCvt *CharSetCvtShiftJistoUTF8::Reverse()
{
    return new CharSetCvtUTF8toShiftJis;
}

CharStep *CharSetCvtShiftJistoUTF8::MakeCharStep(const char *position)
{
    return new CharStepShiftJis(position);
}

int CharSetCvtShiftJistoUTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    static const uint16_t *const map = DirectMap(ShiftJisToUnicodeMap, ShiftJisToUnicodeCount);
    auto read = [](const unsigned char *s, const unsigned char *e, unsigned int &cp) {
        unsigned int b = *s;
        unsigned int code = b;
        int n = 1;
        if (!IsSingleByte(b)) {
            if (e - s < 2)
                return 0;
            code = b << 8 | s[1];
            n = 2;
        }
        cp = map[code];
        if (cp == 0xFFFD) {
            unsigned int trail = code & 0xFF;
            if (n == 2 && b >= 0xF0 && b <= 0xF9 && trail >= 0x40 && trail <= 0xFC && trail != 0x7F)
                cp = kSjisUserFirst + (b - 0xF0) * 188 + (trail - (trail < 0x80 ? 0x40 : 0x41));
            else
                return -1;
        }
        return n;
    };
    // ASCII reads as itself (the table says so for every byte below 0x80).
    ConvertToUTF8<0x80>(source, sourceEnd, target, targetEnd, read);
    return 0;
}

int CharSetCvtShiftJistoUTF8::SkipUntranslatable(const char *at, const char *end)
{
    // A lead byte takes its trail byte along only when that is a trail byte.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(at);
    if (end - at >= 2 && !IsSingleByte(s[0]) && s[1] >= 0x40 && s[1] <= 0xFC && s[1] != 0x7F)
        return 2;
    return 1;
}

void CharSetCvtShiftJistoUTF8::DumpMapping(unsigned int from, unsigned int to)
{
    DumpToUnicode(from, to);
}

void CharSetCvtShiftJistoUTF8::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    DumpRoundTripToUnicode(from, to, back);
}

// UTF-8 to Shift-JIS

CharSetCvt *CharSetCvtUTF8toShiftJis::Clone()
{
    return new CharSetCvtUTF8toShiftJis;
}

CharSetCvt *CharSetCvtUTF8toShiftJis::Reverse()
{
    return new CharSetCvtShiftJistoUTF8;
}

int CharSetCvtUTF8toShiftJis::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    static const uint16_t *const map = DirectMap(UnicodeToShiftJisMap, UnicodeToShiftJisCount);
    auto lookUp = [](unsigned int cp) {
        unsigned int code = cp < 0x10000 ? map[cp] : 0xFFFDu;
        if (code == 0xFFFD && cp >= kSjisUserFirst && cp <= kSjisUserLast) {
            unsigned int k = cp - kSjisUserFirst;
            unsigned int trail = k % 188;
            code = (0xF0 + k / 188) << 8 | (trail + (trail < 63 ? 0x40 : 0x41));
        }
        return code;
    };
    ConvertFromUTF8<0x80, 3, OneOrTwoBytes>(source, sourceEnd, target, targetEnd, lookUp);
    return 0;
}

void CharSetCvtUTF8toShiftJis::DumpMapping(unsigned int from, unsigned int to)
{
    DumpFromUnicode(from, to);
}

void CharSetCvtUTF8toShiftJis::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    DumpRoundTripFromUnicode(from, to, back);
}
