// The implementations behind RegexMatcher: RegexFixed finds a plain string,
// Regex runs a compiled regular expression.
#pragma once

#include <cstdint>

#include "lib/support/strbuf.h"

class Error;
class RegexEngine;

class RegexBase {
public:
    explicit RegexBase(int options) : options(options) {}
    virtual ~RegexBase() = default;
    RegexBase(const RegexBase &) = delete;
    RegexBase &operator=(const RegexBase &) = delete;

    virtual void Compile(const char *pattern, Error *e) = 0;
    // 1 on a match, else 0; inverted by REGEX_NEGATE.
    virtual int Match(const char *text, Error *e) = 0;
    // Offsets of the last match in the text, 0 when there was none.
    virtual int64_t MatchStart() = 0;
    virtual int64_t MatchEnd() = 0;

protected:
    StrBuf pattern;
    int options;
};

class RegexFixed : public RegexBase {
public:
    explicit RegexFixed(int options) : RegexBase(options), start(0), end(0) {}

    // Never fails; a null pattern is empty.
    void Compile(const char *pattern, Error *e) override;
    // The first occurrence of the pattern. Case-sensitively an empty pattern is
    // found at offset 0; without case it is never found.
    int Match(const char *text, Error *e) override;
    int64_t MatchStart() override { return start; }
    int64_t MatchEnd() override { return end; }

private:
    int64_t start;
    int64_t end;
};

class Regex : public RegexBase {
public:
    explicit Regex(int options);
    ~Regex() override;

    void Compile(const char *pattern, Error *e) override;
    int Match(const char *text, Error *e) override;
    int64_t MatchStart() override { return start; }
    int64_t MatchEnd() override { return end; }

private:
    RegexEngine *engine;
    // The last match as offsets into its text, taken while the text (a
    // temporary upper-cased copy without case) is still alive.
    int64_t start;
    int64_t end;
};
