// Converters between UTF-8 and EUC-JP: JIS X 0201 katakana after 8E, JIS X 0208
// with the NEC and IBM extensions, JIS X 0212 after 8F. The user-defined rows
// (first byte F5-FE, with or without 8F) map to U+E000-U+E757 by arithmetic.
#pragma once

#include "lib/i18n/charsetcvt.h"

class CharSetCvtEUCJPtoUTF8 : public CharSetCvt {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
    void DumpMapping(unsigned int from, unsigned int to) override;
    void DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back) override;
    CharStep *MakeCharStep(const char *position) override;

protected:
    int SkipUntranslatable(const char *at, const char *end) override;
};

class CharSetCvtUTF8toEUCJP : public CharSetCvtFromUTF8 {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
    void DumpMapping(unsigned int from, unsigned int to) override;
    void DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back) override;
};
