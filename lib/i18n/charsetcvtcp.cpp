/*
 * Converts between UTF-8 and double-byte code pages by table lookup, with one shared Convert per
 * direction and small classes that supply the table and, for decoding, the lead-byte rule. Each
 * Convert fetches its direct-index array on the first call and passes a decoding or lookup
 * function to a template loop, which walks the source and writes the target. Reverse links the two
 * classes of a code page.
 */
#include "lib/i18n/charsetcvtcp.h"

#include "lib/i18n/charsetcvttable.h"
#include "lib/i18n/charstep.h"

using namespace charsettable;

// Code page to UTF-8

int CharSetCvtCptoUTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    // IsLeadByte is pure virtual in this class, so the constructor cannot call it; the first
    // conversion fills the array instead. direct is set last and doubles as the flag that both are
    // ready.
    if (!direct) {
        for (unsigned int byte = 0; byte < 256; ++byte)
            leadByte[byte] = IsLeadByte(byte);
        direct = DirectMap(table, tableSize);
    }
    const uint16_t *map = direct;
    const bool *lead = leadByte;
    auto read = [map, lead](const unsigned char *s, const unsigned char *e, unsigned int &cp) {
        unsigned int code = *s;
        int n = 1;
        // A lead byte joins its trail byte: B0 A1 gives the code B0A1 and length 2. A lead byte at
        // the end of the source returns 0 before s[1] is read. Any other byte is looked up as a
        // one-byte code.
        if (lead[code]) {
            if (e - s < 2)
                return 0;
            code = code << 8 | s[1];
            n = 2;
        }
        cp = map[code];
        return cp == 0xFFFD ? -1 : n;
    };
    ConvertToUTF8<0x80>(source, sourceEnd, target, targetEnd, read);
    return 0;
}

int CharSetCvtCptoUTF8::SkipUntranslatable(const char *at, const char *end)
{
    // A lead byte takes its trail byte along unless that is ASCII.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(at);
    // If B0 0A cannot be translated, only B0 is replaced and the newline stays to be converted and
    // counted. A second byte of 0x40 or more is skipped with the lead byte, so one '?' stands for
    // both.
    if (end - at >= 2 && IsLeadByte(s[0]) && s[1] >= 0x40)
        return 2;
    return 1;
}

void CharSetCvtCptoUTF8::DumpMapping(unsigned int from, unsigned int to)
{
    DumpToUnicode(from, to);
}

void CharSetCvtCptoUTF8::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    DumpRoundTripToUnicode(from, to, back);
}

// UTF-8 to code page

int CharSetCvtUTF8toCp::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    if (!direct)
        direct = DirectMap(table, tableSize);
    const uint16_t *map = direct;
    // The map has 0x10000 entries, so a larger code point must be turned away before indexing;
    // 0xFFFD means no code.
    auto lookUp = [map](unsigned int cp) { return cp < 0x10000 ? map[cp] : 0xFFFDu; };
    ConvertFromUTF8<0x80, 3, OneOrTwoBytes>(source, sourceEnd, target, targetEnd, lookUp);
    return 0;
}

void CharSetCvtUTF8toCp::DumpMapping(unsigned int from, unsigned int to)
{
    DumpFromUnicode(from, to);
}

void CharSetCvtUTF8toCp::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    DumpRoundTripFromUnicode(from, to, back);
}

// The three code pages

CharSetCvtCp949toUTF8::CharSetCvtCp949toUTF8() : CharSetCvtCptoUTF8(Cp949ToUnicodeMap, Cp949ToUnicodeCount) {}
CharSetCvt *CharSetCvtCp949toUTF8::Clone() { return new CharSetCvtCp949toUTF8; }
CharSetCvt *CharSetCvtCp949toUTF8::Reverse() { return new CharSetCvtUTF8toCp949; }
CharStep *CharSetCvtCp949toUTF8::MakeCharStep(const char *position) { return new CharStepCP949(position); }

CharSetCvtCp936toUTF8::CharSetCvtCp936toUTF8() : CharSetCvtCptoUTF8(Cp936ToUnicodeMap, Cp936ToUnicodeCount) {}
CharSetCvt *CharSetCvtCp936toUTF8::Clone() { return new CharSetCvtCp936toUTF8; }
CharSetCvt *CharSetCvtCp936toUTF8::Reverse() { return new CharSetCvtUTF8toCp936; }
// Code pages 936 and 950 share this stepper class, while 949 has its own.
CharStep *CharSetCvtCp936toUTF8::MakeCharStep(const char *position) { return new CharStepCN(position); }

CharSetCvtCp950toUTF8::CharSetCvtCp950toUTF8() : CharSetCvtCptoUTF8(Cp950ToUnicodeMap, Cp950ToUnicodeCount) {}
CharSetCvt *CharSetCvtCp950toUTF8::Clone() { return new CharSetCvtCp950toUTF8; }
CharSetCvt *CharSetCvtCp950toUTF8::Reverse() { return new CharSetCvtUTF8toCp950; }
CharStep *CharSetCvtCp950toUTF8::MakeCharStep(const char *position) { return new CharStepCN(position); }

// The encoders take tables keyed by code point, separate from the decoders' tables keyed by code.
CharSetCvtUTF8toCp949::CharSetCvtUTF8toCp949() : CharSetCvtUTF8toCp(UnicodeToCp949Map, UnicodeToCp949Count) {}
CharSetCvt *CharSetCvtUTF8toCp949::Clone() { return new CharSetCvtUTF8toCp949; }
CharSetCvt *CharSetCvtUTF8toCp949::Reverse() { return new CharSetCvtCp949toUTF8; }

CharSetCvtUTF8toCp936::CharSetCvtUTF8toCp936() : CharSetCvtUTF8toCp(UnicodeToCp936Map, UnicodeToCp936Count) {}
CharSetCvt *CharSetCvtUTF8toCp936::Clone() { return new CharSetCvtUTF8toCp936; }
CharSetCvt *CharSetCvtUTF8toCp936::Reverse() { return new CharSetCvtCp936toUTF8; }

CharSetCvtUTF8toCp950::CharSetCvtUTF8toCp950() : CharSetCvtUTF8toCp(UnicodeToCp950Map, UnicodeToCp950Count) {}
CharSetCvt *CharSetCvtUTF8toCp950::Clone() { return new CharSetCvtUTF8toCp950; }
CharSetCvt *CharSetCvtUTF8toCp950::Reverse() { return new CharSetCvtCp950toUTF8; }
