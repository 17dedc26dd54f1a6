// Converters between UTF-8 and the double-byte Windows code pages 949 (Unified
// Hangul Code), 936 (GBK) and 950 (Big5).
#pragma once

#include "lib/i18n/charsetcvt.h"

// Shared decoder for a code page: a derived class passes its table and defines IsLeadByte. The
// first Convert stores that rule's answer for all 256 bytes, so the answer must depend on the byte
// alone.
class CharSetCvtCptoUTF8 : public CharSetCvt {
public:
    CharSetCvtCptoUTF8(const CharSetMapEntry *map, int rows) : table(map), tableSize(rows) {}
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
    void DumpMapping(unsigned int from, unsigned int to) override;
    void DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back) override;

    // True when the byte starts a two-byte character.
    virtual bool IsLeadByte(unsigned int byte) = 0;

    // Borrowed, not deleted here. It is read when direct is first set, so changing it after the
    // first conversion has no effect.
    const CharSetMapEntry *table;
    int tableSize;

protected:
    int SkipUntranslatable(const char *at, const char *end) override;

private:
    // Filled at the first conversion: the table by code, and which bytes
    // start a two-byte character.
    const uint16_t *direct = nullptr;
    bool leadByte[256] = {};
};

// Shared encoder: byte-order mark handling and its saved state come from CharSetCvtFromUTF8, and a
// derived class adds only its table, Clone and Reverse.
class CharSetCvtUTF8toCp : public CharSetCvtFromUTF8 {
public:
    CharSetCvtUTF8toCp(const CharSetMapEntry *map, int rows) : table(map), tableSize(rows) {}
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
    void DumpMapping(unsigned int from, unsigned int to) override;
    void DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back) override;

    const CharSetMapEntry *table;
    int tableSize;

private:
    // Converters with the same table share the array behind this pointer, so it is not deleted
    // here.
    const uint16_t *direct = nullptr;   // the table by code point, from the first conversion
};

class CharSetCvtCp949toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp949toUTF8();
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    CharStep *MakeCharStep(const char *position) override;
    // C9 is left out of the range, so like 80, FE and FF it is looked up alone as a one-byte code.
    bool IsLeadByte(unsigned int byte) override { return byte >= 0x81 && byte <= 0xFD && byte != 0xC9; }
};

class CharSetCvtCp936toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp936toUTF8();
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    CharStep *MakeCharStep(const char *position) override;
    // Has no gap at C9 and reaches one byte further than code page 949: FE starts a pair here, 80
    // and FF do not.
    bool IsLeadByte(unsigned int byte) override { return byte >= 0x81 && byte <= 0xFE; }
};

class CharSetCvtCp950toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp950toUTF8();
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    CharStep *MakeCharStep(const char *position) override;
    bool IsLeadByte(unsigned int byte) override
    {
        // Two ranges with a gap: C6 and C9 start a pair, while C7 and C8 are looked up as one-byte
        // codes, as are 80 to A0 and FA to FF.
        return (byte >= 0xA1 && byte <= 0xC6) || (byte >= 0xC9 && byte <= 0xF9);
    }
};

class CharSetCvtUTF8toCp949 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp949();
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
};

class CharSetCvtUTF8toCp936 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp936();
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
};

class CharSetCvtUTF8toCp950 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp950();
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
};
