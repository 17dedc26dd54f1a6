// Steppers over the characters of a NUL-terminated byte string, one character
// at a time, for the multi-byte character sets.
#pragma once

class CharStep {
public:
    explicit CharStep(const char *position) : cur(position) {}
    virtual ~CharStep() = default;

    // Advances over one character and returns the new position (also in cur).
    virtual const char *Next() { return ++cur; }

    const char *Ptr() const { return cur; }

    // A stepper for the charset id: UTF-8, Shift-JIS, EUC-JP and cp949 have their
    // own; every other id steps one byte. The caller deletes it.
    static CharStep *Create(const char *position, int charSet);

    const char *cur;
};

// Lead byte C0-DF: 2, E0-EF: 3, F0-F7: 4, F8-FB: 5, FC-FD: 6, else 1. The bytes
// after the lead are not examined, so callers compare the result with their end.
class CharStepUTF8 : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

// Leads 81-9F and E0-EF take two bytes; the step stops on a NUL.
class CharStepShiftJis : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

// A1-FE and 8E take two bytes, 8F three; the step stops on a NUL.
class CharStepEUCJP : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

// Leads 81-FD except C9 take two bytes; the step stops on a NUL.
class CharStepCP949 : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

// cp936 and cp950: leads 81-FE take two bytes; the step stops on a NUL.
class CharStepCN : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};
