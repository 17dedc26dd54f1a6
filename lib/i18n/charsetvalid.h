// Incremental validity checks of encoded text.
#pragma once

class CharSetValid {
public:
    virtual ~CharSetValid() = default;
    virtual void Reset() = 0;
    // 1: every byte so far is valid and no character is open; 0: invalid byte;
    // 3: the bytes end inside a character, which the next call may complete.
    virtual int Check(const char *bytes, int length, const char **position = nullptr) = 0;
};

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. The state survives between calls of Check, so a text
// may be checked in pieces; after a result of 0 the caller resets it.
class CharSetUTF8Valid : public CharSetValid {
public:
    void Reset() override { pending = 0; restrict = 0; }
    // The position, when given, is set to each lead byte as it is reached and to
    // the end when the result is 1: after 0 it holds the start of the offending
    // character, after 3 the start of the open character when it began in this call.
    int Check(const char *bytes, int length, const char **position = nullptr) override;

    int pending = 0;     // continuation bytes still expected
    int restrict = 0;    // range rule for the next continuation byte: 0, 8, 16, 32 or 48
};
