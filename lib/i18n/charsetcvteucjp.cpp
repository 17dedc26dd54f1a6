#include "lib/i18n/charsetcvteucjp.h"

#include <cstdio>

#include "lib/i18n/charsetcvttable.h"
#include "lib/i18n/charstep.h"

// Codes in the tables: a single byte (ASCII, or the byte after 8E), a two-byte
// code A1A1-FEFE, or the two bytes after 8F less 0x8080 (2121-7E7E).

namespace {

constexpr unsigned int kUserFirst = 0xE000;
constexpr unsigned int kUserLast = 0xE757;
constexpr unsigned int kUserRows = 94;          // cells per user-defined row
constexpr unsigned int kUserPlane = 10 * 94;    // characters in the rows F5-FE

// Writes the EUC form of a code into out (at least 16 bytes) for the dumps.
const char *FormatCode(unsigned int code, char *out, size_t size)
{
    if (code < 0x80 || code >= 0x8000)
        std::snprintf(out, size, "%6x", code);
    else if (code < 0x100)
        std::snprintf(out, size, "  8e%2x", code);
    else
        std::snprintf(out, size, "8f%4x", code ^ 0x8080);
    return out;
}

// Writes a code in its EUC form: ASCII as it is, a single byte after 8E, a
// JIS X 0212 code after 8F.
struct EucStore {
    static bool Put(unsigned int code, char *&t, char *te)
    {
        unsigned char out[3];
        int length;
        if (code < 0x80) {
            out[0] = static_cast<unsigned char>(code);
            length = 1;
        } else if (code < 0x100) {
            // Half-width katakana and the other single-byte codes after 8E.
            out[0] = 0x8E;
            out[1] = static_cast<unsigned char>(code);
            length = 2;
        } else if ((code >> 8) < 0xA1) {
            out[0] = 0x8F;
            out[1] = static_cast<unsigned char>((code + 0x8080) >> 8);
            out[2] = static_cast<unsigned char>(code + 0x8080);
            length = 3;
        } else {
            out[0] = static_cast<unsigned char>(code >> 8);
            out[1] = static_cast<unsigned char>(code);
            length = 2;
        }
        if (te - t < length)
            return false;
        for (int i = 0; i < length; ++i)
            *t++ = static_cast<char>(out[i]);
        return true;
    }
};

} // namespace

// EUC-JP to UTF-8

CharSetCvt *CharSetCvtEUCJPtoUTF8::Clone()
{
    return new CharSetCvtEUCJPtoUTF8;
}

CharSetCvt *CharSetCvtEUCJPtoUTF8::Reverse()
{
    return new CharSetCvtUTF8toEUCJP;
}

CharStep *CharSetCvtEUCJPtoUTF8::MakeCharStep(const char *position)
{
    return new CharStepEUCJP(position);
}

int CharSetCvtEUCJPtoUTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    static const uint16_t *const map = DirectMap(EucJpToUnicodeMap, EucJpToUnicodeCount);
    auto read = [](const unsigned char *s, const unsigned char *e, unsigned int &cp) {
        unsigned int b = *s;
        unsigned int code = b;
        int n = 1;
        bool valid = true;
        if (b <= 0x7F) {
            // ASCII, DEL included.
        } else if (b == 0x8E) {
            if (e - s < 2)
                return 0;
            code = s[1];
            n = 2;
            // Only a high byte may follow: 8E 2F must not read as '/'.
            valid = code >= 0x80;
        } else if (b == 0x8F) {
            if (e - s < 3)
                return 0;
            n = 3;
            valid = s[1] >= 0xA1 && s[2] >= 0xA1;
            code = (s[1] << 8 | s[2]) - 0x8080;
        } else {
            if (e - s < 2)
                return 0;
            code = b << 8 | s[1];
            n = 2;
        }
        if (!valid)
            return -1;
        cp = map[code];
        if (cp == 0xFFFD) {
            unsigned int full = n == 3 ? code + 0x8080 : code;
            unsigned int first = full >> 8;
            unsigned int second = full & 0xFF;
            if (n > 1 && b != 0x8E && first >= 0xF5 && first <= 0xFE && second >= 0xA1 && second <= 0xFE)
                cp = kUserFirst + (first - 0xF5) * kUserRows + (second - 0xA1) + (n == 3 ? kUserPlane : 0);
            else
                return -1;
        }
        return n;
    };
    // ASCII reads as itself (the table says so for every byte below 0x80).
    ConvertToUTF8<0x80>(source, sourceEnd, target, targetEnd, read);
    return 0;
}

int CharSetCvtEUCJPtoUTF8::SkipUntranslatable(const char *at, const char *end)
{
    // The lead byte and the high bytes of its sequence that follow it.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(at);
    unsigned int b = s[0];
    int n = b == 0x8F ? 3 : b >= 0x80 ? 2 : 1;
    int i = 1;
    while (i < n && s + i < reinterpret_cast<const unsigned char *>(end) && s[i] >= 0x80)
        ++i;
    return i;
}

void CharSetCvtEUCJPtoUTF8::DumpMapping(unsigned int from, unsigned int to)
{
    char code[32];
    DebugLog::Printf("%s -> U+%04x\n", FormatCode(from, code, sizeof code), to);
}

void CharSetCvtEUCJPtoUTF8::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    char code[32];
    if (back == 0xFFFE) {
        DebugLog::Printf("%s -> U+%04x -> unknown\n", FormatCode(from, code, sizeof code), to);
        return;
    }
    DebugLog::Printf("%s", FormatCode(from, code, sizeof code));
    DebugLog::Printf(" -> U+%04x -> %s\n", to, FormatCode(back, code, sizeof code));
}

// UTF-8 to EUC-JP

CharSetCvt *CharSetCvtUTF8toEUCJP::Clone()
{
    return new CharSetCvtUTF8toEUCJP;
}

CharSetCvt *CharSetCvtUTF8toEUCJP::Reverse()
{
    return new CharSetCvtEUCJPtoUTF8;
}

int CharSetCvtUTF8toEUCJP::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    static const uint16_t *const map = DirectMap(UnicodeToEucJpMap, UnicodeToEucJpCount);
    static const uint16_t *const toUnicode = DirectMap(EucJpToUnicodeMap, EucJpToUnicodeCount);
    auto lookUp = [](unsigned int cp) {
        unsigned int code = cp < 0x10000 ? map[cp] : 0xFFFDu;
        if (code == 0xFFFD && cp >= kUserFirst && cp <= kUserLast) {
            unsigned int k = cp - kUserFirst;
            unsigned int row = k / kUserRows;
            unsigned int cell = k % kUserRows;
            // Rows 0-9 are two-byte codes F5-FE; rows 10-19 the same after 8F,
            // kept here less 0x8080 like every JIS X 0212 code.
            code = row < 10 ? (0xF5 + row) << 8 | (0xA1 + cell)
                            : ((0xEB + row) << 8 | (0xA1 + cell)) - 0x8080;
            // Rows F9-FC hold the NEC-selected IBM extensions: a code taken
            // by one of them would read back as that character.
            if (toUnicode[code] != 0xFFFD)
                code = 0xFFFD;
        }
        return code;
    };
    ConvertFromUTF8<0x21, 3, EucStore>(source, sourceEnd, target, targetEnd, lookUp);
    return 0;
}

void CharSetCvtUTF8toEUCJP::DumpMapping(unsigned int from, unsigned int to)
{
    char code[32];
    DebugLog::Printf("U+%04x -> %s\n", from, FormatCode(to, code, sizeof code));
}

void CharSetCvtUTF8toEUCJP::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    char code[32];
    if (back == 0xFFFE)
        DebugLog::Printf("U+%04x -> %s -> unknown\n", from, FormatCode(to, code, sizeof code));
    else
        DebugLog::Printf("U+%04x -> %s -> U+%04x\n", from, FormatCode(to, code, sizeof code), back);
}
