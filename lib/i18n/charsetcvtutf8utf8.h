// UTF-8 to UTF-8 with an optional byte-order mark and validation: the converter
// of the marked and checked UTF-8 variants.
#pragma once

#include "lib/i18n/charsetcvt.h"

class CharSetUTF8Valid;

class CharSetCvtUTF8UTF8 : public CharSetCvtFromUTF8 {
public:
    enum Flags { MARK = 1, VALIDATE = 2 };

    // direction 1: from plain UTF-8 towards the variant; -1: from the variant.
    // flags: MARK, the variant carries a byte-order mark (written when direction
    // is 1); VALIDATE, reading the variant checks that it is valid UTF-8.
    CharSetCvtUTF8UTF8(int direction, int flags);
    ~CharSetCvtUTF8UTF8() override;

    CharSetCvt *Clone() override;
    CharSetCvt *Reverse() override;
    int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd) override;

    int direction;
    int flags;
    CharSetUTF8Valid *validator = nullptr;

protected:
    void SaveState(SavedState &state) const override;
    void RestoreState(const SavedState &state) override;
};
