#include "lib/i18n/charsetcvtsimple.h"

#include "lib/i18n/charsetutf8.h"

using charsetutf8::Decode;
using charsetutf8::Encode;

// ISO-8859-1 to UTF-8

CharSetCvt *CharSetCvt8859_1toUTF8::Clone()
{
    return new CharSetCvt8859_1toUTF8;
}

CharSetCvt *CharSetCvt8859_1toUTF8::Reverse()
{
    return new CharSetCvtUTF8to8859_1;
}

int CharSetCvt8859_1toUTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    while (s < e && t < targetEnd) {
        unsigned int b = *s;
        if (b < 0x80) {
            *t++ = static_cast<char>(b);
        } else {
            if (targetEnd - t < 2) {
                lastError = PARTIALCHAR;
                break;
            }
            t += Encode(b, t);
        }
        CountChar(b);
        ++s;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = t;
    return 0;
}

// UTF-8 to ISO-8859-1

CharSetCvt *CharSetCvtUTF8to8859_1::Clone()
{
    return new CharSetCvtUTF8to8859_1;
}

CharSetCvt *CharSetCvtUTF8to8859_1::Reverse()
{
    return new CharSetCvt8859_1toUTF8;
}

int CharSetCvtUTF8to8859_1::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    while (s < e && t < targetEnd) {
        unsigned int cp;
        int n = Decode(s, e, cp, 4);
        if (n <= 0) {
            lastError = n == 0 ? PARTIALCHAR : NOMAPPING;
            break;
        }
        if (cp == 0xFEFF && checkBom) {
            checkBom = 0;
            s += n;
            continue;
        }
        if (cp > 0xFF) {
            lastError = NOMAPPING;
            break;
        }
        *t++ = static_cast<char>(cp);
        checkBom = 0;
        CountChar(cp);
        s += n;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = t;
    return 0;
}

// Table to UTF-8

CharSetCvtSimpletoUTF8::CharSetCvtSimpletoUTF8(int tableIndex) : table(&SimpleCharSetTables[tableIndex])
{
}

CharSetCvt *CharSetCvtSimpletoUTF8::Clone()
{
    return new CharSetCvtSimpletoUTF8(static_cast<int>(table - SimpleCharSetTables));
}

CharSetCvt *CharSetCvtSimpletoUTF8::Reverse()
{
    return new CharSetCvtUTF8toSimple(static_cast<int>(table - SimpleCharSetTables));
}

int CharSetCvtSimpletoUTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    const unsigned int first = static_cast<unsigned int>(table->first);
    while (s < e && t < targetEnd) {
        unsigned int b = *s;
        unsigned int cp = b;
        if (b < 0x80) {
            *t++ = static_cast<char>(b);
        } else {
            if (b < first || (cp = table->toUnicode[b - first]) == 0xFFFD) {
                lastError = NOMAPPING;
                break;
            }
            if (targetEnd - t < charsetutf8::Length(cp)) {
                lastError = PARTIALCHAR;
                break;
            }
            t += Encode(cp, t);
        }
        CountChar(cp);
        ++s;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = t;
    return 0;
}

// UTF-8 to table

CharSetCvtUTF8toSimple::CharSetCvtUTF8toSimple(int tableIndex) : table(&SimpleCharSetTables[tableIndex])
{
}

CharSetCvt *CharSetCvtUTF8toSimple::Clone()
{
    return new CharSetCvtUTF8toSimple(TableIndex());
}

CharSetCvt *CharSetCvtUTF8toSimple::Reverse()
{
    return new CharSetCvtSimpletoUTF8(TableIndex());
}

int CharSetCvtUTF8toSimple::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    while (s < e && t < targetEnd) {
        unsigned int cp;
        int n = Decode(s, e, cp, 3);
        if (n <= 0) {
            lastError = n == 0 ? PARTIALCHAR : NOMAPPING;
            break;
        }
        unsigned int byte = cp;
        if (cp >= 0x80) {
            byte = MapLookup(cp, table->fromUnicode, table->count);
            if (byte == 0xFFFD) {
                if (cp == 0xFEFF && checkBom) {
                    checkBom = 0;
                    s += n;
                    continue;
                }
                lastError = NOMAPPING;
                break;
            }
        }
        *t++ = static_cast<char>(byte);
        checkBom = 0;
        CountChar(cp);
        s += n;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = t;
    return 0;
}
