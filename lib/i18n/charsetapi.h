// Character-set names and ids. The id is what travels: file objects, the
// environment and connections keep an id, and converters are made for a pair
// of ids. The table is fixed; an id is the index of its name.
#pragma once

class CharSetApi {
public:
    enum CharSetId {
        CS_UNKNOWN = -1,
        CS_NONE = 0,
        CS_UTF8 = 1,
        CS_ISO8859_1 = 2,
        CS_UTF16_NOBOM = 3,
        CS_SHIFTJIS = 4,
        CS_EUCJP = 5,
        CS_WINANSI = 6,
        CS_WINOEM = 7,
        CS_MACOSROMAN = 8,
        CS_ISO8859_15 = 9,
        CS_ISO8859_5 = 10,
        CS_KOI8_R = 11,
        CS_CP1251 = 12,
        CS_UTF16LE = 13,
        CS_UTF16BE = 14,
        CS_UTF16LE_BOM = 15,
        CS_UTF16BE_BOM = 16,
        CS_UTF16 = 17,
        CS_UTF8_BOM = 18,
        CS_UTF32_NOBOM = 19,
        CS_UTF32LE = 20,
        CS_UTF32BE = 21,
        CS_UTF32LE_BOM = 22,
        CS_UTF32BE_BOM = 23,
        CS_UTF32 = 24,
        CS_UTF8UNCHECKED = 25,
        CS_UTF8UNCHECKED_BOM = 26,
        CS_CP949 = 27,
        CS_CP936 = 28,
        CS_CP950 = 29,
        CS_CP850 = 30,
        CS_CP858 = 31,
        CS_CP1253 = 32,
        CS_CP737 = 33,
        CS_ISO8859_7 = 34,
        CS_CP1250 = 35,
        CS_CP852 = 36,
        CS_ISO8859_2 = 37,
    };

    // Id of a name, compared byte for byte; "auto" gives the console's charset
    // (DetectConsole); -1 when nothing matches.
    static int Lookup(const char *name);
    // Name of an id, or null outside 0..37.
    static const char *Name(int id);
    // True for the UTF-8, UTF-16 and UTF-32 ids.
    static bool IsUnicode(int id);
    // Id for the console's input code page, or for the process ANSI code page when
    // there is no console; -1 when the code page has no id.
    static int DetectConsole();
    // Id for a Windows code page, -1 when none.
    static int FromCodePage(unsigned int codePage);
    static int CharSetCount() { return 38; }
};
