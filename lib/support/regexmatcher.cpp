/*
 * Chooses the matching engine when a pattern is compiled and forwards matching and offset queries
 * to it.
 */
#include "lib/support/regexmatcher.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/regex.h"

RegexMatcher::RegexMatcher(int options) : impl(nullptr), options(options)
{
}

RegexMatcher::~RegexMatcher()
{
    delete impl;
}

void RegexMatcher::Compile(const char *pattern, Error *e)
{
    delete impl;
    if (options & REGEX_FIXED)
        impl = new RegexFixed(options);
    else
        impl = new Regex(options);
    impl->Compile(pattern, e);
}

int RegexMatcher::Match(const char *text, Error *e)
{
    if (!impl) {
        if (e)
            e->Set(MsgSupp::RegexError) << "Null parameter";
        return 0;
    }
    return impl->Match(text, e);
}

int64_t RegexMatcher::MatchStart() const
{
    // With REGEX_NEGATE a hit means the pattern was absent, so there is no span to report; before
    // the first Compile there is no engine to ask.
    return impl && !(options & REGEX_NEGATE) ? impl->MatchStart() : 0;
}

int64_t RegexMatcher::MatchEnd() const
{
    return impl && !(options & REGEX_NEGATE) ? impl->MatchEnd() : 0;
}
