// Converters between UTF-8 and the single-byte charsets: ISO-8859-1 by
// arithmetic, the others through the code tables of SimpleCharSetTables.
#pragma once

#include "lib/i18n/charsetcvt.h"

class CharSetCvt8859_1toUTF8 : public CharSetCvt {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
};

class CharSetCvtUTF8to8859_1 : public CharSetCvtFromUTF8 {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
};

// Table indices: 0 winoem (437), 1 macosroman, 2 iso8859-15, 3 iso8859-5,
// 4 koi8-r, 5 cp1251, 6 winansi (1252), 7 cp850, 8 cp858, 9 cp1253,
// 10 iso8859-7, 11 cp737, 12 cp1250, 13 cp852, 14 iso8859-2.
class CharSetCvtSimpletoUTF8 : public CharSetCvt {
public:
    explicit CharSetCvtSimpletoUTF8(int tableIndex);
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;

    const SimpleCharSetTable *table;
};

class CharSetCvtUTF8toSimple : public CharSetCvtFromUTF8 {
public:
    explicit CharSetCvtUTF8toSimple(int tableIndex);
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;

    const SimpleCharSetTable *table;

private:
    int TableIndex() const { return static_cast<int>(table - SimpleCharSetTables); }
};
