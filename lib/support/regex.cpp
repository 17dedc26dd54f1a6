/*
 * Two matchers share one order of use: compile, match, then read the offsets. The plain one scans
 * the text itself, while the other hands pattern and text to RegexEngine and turns its pointers
 * into offsets. Ignoring case means comparing upper-cased ASCII on both sides. Negation flips only
 * the returned result, not the offsets.
 */
#include "lib/support/regex.h"

#include <cstring>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/regexengine.h"
#include "lib/support/regexmatcher.h"

namespace {

unsigned char UpperAscii(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

void UpperAscii(StrBuf &s)
{
    unsigned char *p = s.UText();
    for (uint32_t i = 0; i < s.ULength(); ++i)
        p[i] = UpperAscii(p[i]);
}

int Result(bool found, int options)
{
    return found != ((options & REGEX_NEGATE) != 0);
}

} // namespace

// RegexFixed

void RegexFixed::Compile(const char *text, Error *e)
{
    // Set keeps the text when it already is the pattern's own buffer.
    pattern.Set(text ? text : "");
}

int RegexFixed::Match(const char *text, Error *e)
{
    start = end = 0;
    if (!text) {
        if (e)
            e->Set(MsgSupp::RegexError) << "Null parameter";
        return 0;
    }

    const char *found = nullptr;
    if (!(options & REGEX_NOCASE)) {
        found = std::strstr(text, pattern.Text());
    } else {
        const unsigned char *pat = pattern.UText();
        const unsigned char first = UpperAscii(pat[0]);
        size_t length = pattern.ULength();
        // An empty pattern (first byte NUL) never matches this way.
        for (const unsigned char *t = reinterpret_cast<const unsigned char *>(text); first && *t; ++t) {
            if (UpperAscii(*t) != first)
                continue;
            // The text's NUL never equals a pattern byte, so this stops at its end.
            size_t k = 1;
            while (k < length && UpperAscii(t[k]) == UpperAscii(pat[k]))
                ++k;
            if (k == length) {
                found = reinterpret_cast<const char *>(t);
                break;
            }
        }
    }

    if (found) {
        // Finding "lo" in "hello" gives start 3 and end 5, one past the last byte; both stay set
        // even when negation makes the result 0.
        start = found - text;
        end = start + pattern.Length();
    }
    return Result(found != nullptr, options);
}

// Regex

Regex::Regex(int options) : RegexBase(options), engine(new RegexEngine), start(0), end(0)
{
}

Regex::~Regex()
{
    delete engine;
}

void Regex::Compile(const char *text, Error *e)
{
    if (text) {
        pattern.Set(text);
        if (options & REGEX_NOCASE)
            UpperAscii(pattern);
    }
    // A null text goes on to the engine as null, which drops its old program and reports the
    // error.
    engine->Compile(text ? pattern.Text() : nullptr, e);
    start = end = 0;
}

int Regex::Match(const char *text, Error *e)
{
    start = end = 0;
    StrBuf copy;
    const char *subject = text;
    if (text && (options & REGEX_NOCASE)) {
        copy.Set(text);
        UpperAscii(copy);
        subject = copy.Text();
    }

    int found = engine->Execute(subject, e);
    // An error returns 0 before negation, which would otherwise turn a failed run, such as one on
    // null text, into a match.
    if (engine->ExecuteFailed())
        return 0;
    if (found) {
        // Upper-casing keeps every byte in place, so offsets into the copy fit the caller's text
        // too.
        start = engine->MatchStart() - subject;
        end = engine->MatchEnd() - subject;
    }
    return Result(found != 0, options);
}
