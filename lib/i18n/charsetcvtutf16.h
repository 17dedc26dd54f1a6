// Converters between UTF-8 and UTF-16 or UTF-32, in a fixed byte order or with a
// byte-order mark that sets it.
#pragma once

#include "lib/i18n/charsetcvt.h"

class CharSetCvtUTF16 : public CharSetCvtFromUTF8 {
public:
    // byteOrder: 1 little-endian, 0 big-endian, -1 little-endian; bom nonzero:
    // a mark is written at the start of the output.
    CharSetCvtUTF16(int byteOrder, int bom);

    void ResetBom() override;

    int byteOrder;      // the configured order
    int currentOrder;   // the order in use; a reversed mark on input flips it
    int bom;

protected:
    void SaveState(SavedState &state) const override;
    void RestoreState(const SavedState &state) override;

    // The conversion loops of both directions; Form holds what UTF-16 and UTF-32
    // do differently (charsetcvtutf16.cpp).
    template <class Form>
    void WriteUnits(const char **source, const char *sourceEnd, char **target, char *targetEnd);
    template <class Form>
    void ReadUnits(const char **source, const char *sourceEnd, char **target, char *targetEnd);

    // Writes the mark once per text, even when the first character has to wait
    // for the next call.
    int markWritten = 0;
};

// UTF-8 to UTF-16.
class CharSetCvtUTF816 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
};

// UTF-16 to UTF-8.
class CharSetCvtUTF168 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;

protected:
    int SkipUntranslatable(const char *at, const char *end) override;
};

// UTF-8 to UTF-32.
class CharSetCvtUTF832 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;
};

// UTF-32 to UTF-8.
class CharSetCvtUTF328 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;

protected:
    int SkipUntranslatable(const char *at, const char *end) override;
};
