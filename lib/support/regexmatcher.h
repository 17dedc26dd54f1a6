// The caller's handle on a pattern: a plain substring search (REGEX_FIXED) or
// a regular expression (see lib/support/regexengine.h), compiled once and
// matched against NUL-terminated texts.
//
//   RegexMatcher m(0);
//   m.Compile("\\<cat\\>", e);
//   if (!e->Test() && m.Match(text, e)) use(m.MatchStart(), m.MatchEnd());
#pragma once

#include <cstdint>

class Error;
class RegexBase;

enum RegexOptions {
    REGEX_FIXED = 0x1,    // the pattern is a plain string
    REGEX_NEGATE = 0x10,  // Match reports the opposite; offsets read 0
    REGEX_NOCASE = 0x20   // ASCII letters match regardless of case
};

class RegexMatcher {
public:
    // Other option bits are carried along and have no effect.
    explicit RegexMatcher(int options);
    ~RegexMatcher();
    RegexMatcher(const RegexMatcher &) = delete;
    RegexMatcher &operator=(const RegexMatcher &) = delete;

    // Replaces any earlier pattern; failures are reported in e only.
    void Compile(const char *pattern, Error *e);
    // 1 on a match (0 with REGEX_NEGATE), else 0. Before a Compile it reports
    // an error and returns 0.
    int Match(const char *text, Error *e);
    // Offsets into the text of the last Match: its start and just past its end
    // (0 when it found nothing, and always with REGEX_NEGATE).
    int64_t MatchStart() const;
    int64_t MatchEnd() const;

private:
    RegexBase *impl;
    int options;
};
