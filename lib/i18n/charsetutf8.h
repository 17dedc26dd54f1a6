// UTF-8 decoding and encoding shared by the converters.
#pragma once

namespace charsetutf8 {

// Decodes the character at s (s < e). Only well-formed sequences of at most
// maxLength bytes are accepted: no overlong forms, no surrogates, nothing above
// U+10FFFF, and every continuation byte of the form 10xxxxxx. Returns the
// length; 0 when the source ends inside a sequence that is well formed so far
// (partial); -1 when the bytes cannot be a character (untranslatable).
inline int Decode(const unsigned char *s, const unsigned char *e, unsigned int &cp, int maxLength = 4)
{
    unsigned int c = s[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int n;
    unsigned int lo = 0x80, hi = 0xBF;
    if (c < 0xC2) {
        return -1;
    } else if (c < 0xE0) {
        n = 2;
        cp = c & 0x1F;
    } else if (c < 0xF0) {
        n = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        else if (c == 0xED) hi = 0x9F;
    } else if (c < 0xF5) {
        n = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        else if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    if (n > maxLength)
        return -1;
    for (int i = 1; i < n; ++i) {
        if (s + i >= e)
            return 0;
        unsigned int b = s[i];
        if (b < lo || b > hi)
            return -1;
        lo = 0x80;
        hi = 0xBF;
        cp = cp << 6 | (b & 0x3F);
    }
    return n;
}

// Bytes needed for a code point (at most 0x10FFFF).
inline int Length(unsigned int cp)
{
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Writes the code point; returns its length.
inline int Encode(unsigned int cp, char *out)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(out);
    if (cp < 0x80) {
        p[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        p[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        p[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        p[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        p[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    p[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
    p[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
    p[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    p[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// Source bytes replaced by one substitute at an untranslatable character: the
// lead byte and the continuation bytes its length calls for, as far as present.
inline int SkipLength(const unsigned char *s, const unsigned char *e)
{
    unsigned int c = s[0];
    int n = c >= 0xC0 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF8 ? 4 : 1;
    int i = 1;
    while (i < n && s + i < e && (s[i] & 0xC0) == 0x80)
        ++i;
    return i;
}

} // namespace charsetutf8
