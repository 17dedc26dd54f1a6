// Converters between UTF-8 and Shift-JIS (Windows code page 932). The user-defined
// rows F0-F9 map to the private-use area U+E000-U+E757 by arithmetic.
#pragma once

#include "lib/i18n/charsetcvt.h"

class CharSetCvtShiftJistoUTF8 : public CharSetCvt {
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

class CharSetCvtUTF8toShiftJis : public CharSetCvtFromUTF8 {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
    void DumpMapping(unsigned int from, unsigned int to) override;
    void DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back) override;
};
