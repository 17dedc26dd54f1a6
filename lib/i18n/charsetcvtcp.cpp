#include "lib/i18n/charsetcvtcp.h"

#include "lib/i18n/charsetutf8.h"
#include "lib/i18n/charstep.h"
#include "lib/support/tunables.h"

using charsetutf8::Decode;
using charsetutf8::Encode;

// Code page to UTF-8

int CharSetCvtCptoUTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    while (s < e && t < targetEnd) {
        unsigned int b = *s;
        if (b < 0x80) {
            *t++ = static_cast<char>(b);
            CountChar(b);
            ++s;
            continue;
        }
        int n = 1;
        unsigned int code = b;
        if (IsLeadByte(b)) {
            if (e - s < 2) {
                lastError = PARTIALCHAR;
                break;
            }
            code = b << 8 | s[1];
            n = 2;
        }
        unsigned int cp = MapLookup(code, table, tableSize);
        if (cp == 0xFFFD) {
            lastError = NOMAPPING;
            break;
        }
        if (targetEnd - t < charsetutf8::Length(cp)) {
            lastError = PARTIALCHAR;
            break;
        }
        t += Encode(cp, t);
        CountChar(cp);
        s += n;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = t;
    return 0;
}

int CharSetCvtCptoUTF8::SkipUntranslatable(const char *at, const char *end)
{
    // A lead byte takes its trail byte along unless that is ASCII.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(at);
    if (end - at >= 2 && IsLeadByte(s[0]) && s[1] >= 0x40)
        return 2;
    return 1;
}

void CharSetCvtCptoUTF8::DumpMapping(unsigned int from, unsigned int to)
{
    DebugLog::Printf("%04x -> U+%04x\n", from, to);
}

void CharSetCvtCptoUTF8::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    if (back == 0xFFFE)
        DebugLog::Printf("%04x -> U+%04x -> unknown\n", from, to);
    else
        DebugLog::Printf("%04x -> U+%04x -> %04x\n", from, to, back);
}

// UTF-8 to code page

int CharSetCvtUTF8toCp::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    while (s < e && t < targetEnd) {
        unsigned int cp = *s;
        if (cp < 0x80) {
            *t++ = static_cast<char>(cp);
            checkBom = 0;
            CountChar(cp);
            ++s;
            continue;
        }
        int n = Decode(s, e, cp, 3);
        if (n <= 0) {
            lastError = n == 0 ? PARTIALCHAR : NOMAPPING;
            break;
        }
        unsigned int code = MapLookup(cp, table, tableSize);
        if (code == 0xFFFD) {
            if (cp == 0xFEFF && checkBom) {
                checkBom = 0;
                s += n;
                continue;
            }
            lastError = NOMAPPING;
            break;
        }
        if (code > 0xFF) {
            if (targetEnd - t < 2) {
                lastError = PARTIALCHAR;
                break;
            }
            *t++ = static_cast<char>(code >> 8);
        }
        *t++ = static_cast<char>(code);
        checkBom = 0;
        CountChar(cp);
        s += n;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = t;
    return 0;
}

void CharSetCvtUTF8toCp::DumpMapping(unsigned int from, unsigned int to)
{
    DebugLog::Printf("U+%04x -> %04x\n", from, to);
}

void CharSetCvtUTF8toCp::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    if (back == 0xFFFE)
        DebugLog::Printf("U+%04x -> %04x -> unknown\n", from, to);
    else
        DebugLog::Printf("U+%04x -> %04x -> U+%04x\n", from, to, back);
}

// The three code pages

CharSetCvtCp949toUTF8::CharSetCvtCp949toUTF8() : CharSetCvtCptoUTF8(Cp949ToUnicodeMap, Cp949ToUnicodeCount) {}
CharSetCvt *CharSetCvtCp949toUTF8::Clone() { return new CharSetCvtCp949toUTF8; }
CharSetCvt *CharSetCvtCp949toUTF8::Reverse() { return new CharSetCvtUTF8toCp949; }
CharStep *CharSetCvtCp949toUTF8::MakeCharStep(const char *position) { return new CharStepCP949(position); }

CharSetCvtCp936toUTF8::CharSetCvtCp936toUTF8() : CharSetCvtCptoUTF8(Cp936ToUnicodeMap, Cp936ToUnicodeCount) {}
CharSetCvt *CharSetCvtCp936toUTF8::Clone() { return new CharSetCvtCp936toUTF8; }
CharSetCvt *CharSetCvtCp936toUTF8::Reverse() { return new CharSetCvtUTF8toCp936; }
CharStep *CharSetCvtCp936toUTF8::MakeCharStep(const char *position) { return new CharStepCN(position); }

CharSetCvtCp950toUTF8::CharSetCvtCp950toUTF8() : CharSetCvtCptoUTF8(Cp950ToUnicodeMap, Cp950ToUnicodeCount) {}
CharSetCvt *CharSetCvtCp950toUTF8::Clone() { return new CharSetCvtCp950toUTF8; }
CharSetCvt *CharSetCvtCp950toUTF8::Reverse() { return new CharSetCvtUTF8toCp950; }
CharStep *CharSetCvtCp950toUTF8::MakeCharStep(const char *position) { return new CharStepCN(position); }

CharSetCvtUTF8toCp949::CharSetCvtUTF8toCp949() : CharSetCvtUTF8toCp(UnicodeToCp949Map, UnicodeToCp949Count) {}
CharSetCvt *CharSetCvtUTF8toCp949::Clone() { return new CharSetCvtUTF8toCp949; }
CharSetCvt *CharSetCvtUTF8toCp949::Reverse() { return new CharSetCvtCp949toUTF8; }

CharSetCvtUTF8toCp936::CharSetCvtUTF8toCp936() : CharSetCvtUTF8toCp(UnicodeToCp936Map, UnicodeToCp936Count) {}
CharSetCvt *CharSetCvtUTF8toCp936::Clone() { return new CharSetCvtUTF8toCp936; }
CharSetCvt *CharSetCvtUTF8toCp936::Reverse() { return new CharSetCvtCp936toUTF8; }

CharSetCvtUTF8toCp950::CharSetCvtUTF8toCp950() : CharSetCvtUTF8toCp(UnicodeToCp950Map, UnicodeToCp950Count) {}
CharSetCvt *CharSetCvtUTF8toCp950::Clone() { return new CharSetCvtUTF8toCp950; }
CharSetCvt *CharSetCvtUTF8toCp950::Reverse() { return new CharSetCvtCp950toUTF8; }
