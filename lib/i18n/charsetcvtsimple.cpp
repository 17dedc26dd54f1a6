/*
 * Converts between UTF-8 and the single-byte charsets. Each Convert hands a small lambda for one
 * character to the shared loop of its direction, which moves the source and target pointers, keeps
 * the counts and reports trouble through lastError, so Convert itself returns 0. The table
 * converters point into the shared SimpleCharSetTables array and own nothing there.
 */
#include "lib/i18n/charsetcvtsimple.h"

#include "lib/i18n/charsetcvttable.h"

using namespace charsettable;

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
    // The loop copies bytes below 0x80 itself, so this sees 0x80-0xFF, where the byte is the code
    // point: E9 becomes U+00E9, written as C3 A9.
    auto read = [](const unsigned char *s, const unsigned char *, unsigned int &cp) {
        cp = *s;
        return 1;
    };
    ConvertToUTF8<0x80>(source, sourceEnd, target, targetEnd, read);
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
    // 0xFFFD tells the loop that there is no mapping. U+0100 therefore stops it with NOMAPPING,
    // while a leading U+FEFF is dropped if checkBom is still set.
    auto lookUp = [](unsigned int cp) { return cp <= 0xFF ? cp : 0xFFFD; };
    ConvertFromUTF8<0x80, 4, OneOrTwoBytes>(source, sourceEnd, target, targetEnd, lookUp);
    return 0;
}

// Table to UTF-8

CharSetCvtSimpletoUTF8::CharSetCvtSimpletoUTF8(int tableIndex) : table(&SimpleCharSetTables[tableIndex])
{
}

CharSetCvt *CharSetCvtSimpletoUTF8::Clone()
{
    // The constructor takes an index, so the pointer's distance from the array start is turned
    // back into one.
    return new CharSetCvtSimpletoUTF8(static_cast<int>(table - SimpleCharSetTables));
}

CharSetCvt *CharSetCvtSimpletoUTF8::Reverse()
{
    return new CharSetCvtUTF8toSimple(static_cast<int>(table - SimpleCharSetTables));
}

int CharSetCvtSimpletoUTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned int first = static_cast<unsigned int>(table->first);
    const uint16_t *toUnicode = table->toUnicode;
    auto read = [first, toUnicode](const unsigned char *s, const unsigned char *, unsigned int &cp) {
        unsigned int b = *s;
        // The range test must come first: it keeps b - first from wrapping around, and cp is
        // assigned only when it passes.
        if (b < first || (cp = toUnicode[b - first]) == 0xFFFD)
            return -1;
        return 1;
    };
    ConvertToUTF8<0x80>(source, sourceEnd, target, targetEnd, read);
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
    // A result of 0xFFFD stops the loop with the source still at the character that failed.
    auto lookUp = [this](unsigned int cp) { return MapLookup(cp, table->fromUnicode, table->count); };
    ConvertFromUTF8<0x80, 3, OneOrTwoBytes>(source, sourceEnd, target, targetEnd, lookUp);
    return 0;
}
