#include "lib/i18n/charsetvalid.h"

#include <array>

namespace {

// Class of each byte: 0x40 marks a lead byte, its low three bits the number of
// continuation bytes and bits 0x38 the restriction on the first of them; 0x80
// marks a continuation byte, bits 0x30 its range (0x30: 80-8F, 0x10: 90-9F,
// 0x00: A0-BF). 0 is never valid.
constexpr std::array<unsigned char, 256> MakeClasses()
{
    std::array<unsigned char, 256> t{};
    for (int b = 0x00; b <= 0x7F; ++b) t[b] = 0x40;
    for (int b = 0x80; b <= 0x8F; ++b) t[b] = 0xB0;
    for (int b = 0x90; b <= 0x9F; ++b) t[b] = 0x90;
    for (int b = 0xA0; b <= 0xBF; ++b) t[b] = 0x80;
    for (int b = 0xC2; b <= 0xDF; ++b) t[b] = 0x41;
    t[0xE0] = 0x40 | 48 | 2;
    for (int b = 0xE1; b <= 0xEF; ++b) t[b] = 0x42;
    t[0xED] = 0x40 | 8 | 2;
    t[0xF0] = 0x40 | 32 | 3;
    for (int b = 0xF1; b <= 0xF3; ++b) t[b] = 0x43;
    t[0xF4] = 0x40 | 16 | 3;
    return t;
}

constexpr std::array<unsigned char, 256> byteClass = MakeClasses();

bool Allowed(int restrict, unsigned char b)
{
    switch (restrict) {
    case 8: return b >= 0x80 && b <= 0x9F;    // ED: no surrogates
    case 16: return b >= 0x80 && b <= 0x8F;   // F4: nothing above U+10FFFF
    case 32: return b >= 0x90 && b <= 0xBF;   // F0: no overlong four-byte form
    case 48: return b >= 0xA0 && b <= 0xBF;   // E0: no overlong three-byte form
    default: return true;
    }
}

} // namespace

int CharSetUTF8Valid::Check(const char *bytes, int length, const char **position)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
    for (int i = 0; i < length; ++i) {
        unsigned char b = p[i];
        unsigned char cls = byteClass[b];
        if (pending == 0) {
            if (position)
                *position = bytes + i;
            if (!(cls & 0x40))
                return 0;
            pending = cls & 7;
            restrict = cls & 0x38;
            continue;
        }
        if (!(cls & 0x80) || !Allowed(restrict, b))
            return 0;
        --pending;
        restrict = 0;
    }
    if (pending)
        return 3;
    if (position)
        *position = bytes + length;
    return 1;
}
