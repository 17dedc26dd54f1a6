/*
 * Tests pattern compiling and matching at two levels. RegexMatcher takes option bits and reports
 * offsets into the text, while RegexEngine gives pointers into it and also exposes the groups.
 * Patterns are compiled first and then matched, and both steps report trouble through an Error
 * that the caller passes in. Most checks are tables of a pattern, a text and the expected result;
 * the rest cover size and recursion limits, reuse of one object and calls made without a pattern
 * or text.
 */
#include "lib/support/regexmatcher.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/regexengine.h"
#include "lib/support/strbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace regex_test {

// Renders the error as the user would see it, so that tests can compare the full wording.
std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

// Splits a command line into words. Group 1 is the inside of a double-quoted phrase, group 2 that
// of a single-quoted one and group 3 a bare word. The quotes belong to the match but not to the
// group.
const char *const splitPattern = "\"([^\"]*)\"|'([^']*)'|([^\"' \\t]+)";

struct CompileErrorCase {
    const char *pattern;
    const char *text;   // the %text% of the message
};

TEST(RegexTest, CompileErrors)
{
    // The rows are grouped by message. A repeat needs an operand that cannot be empty, so "(a*)*"
    // is refused, and a second repeat sign directly after the first counts as nested. Ten groups
    // are too many whether they stand side by side or inside each other.
    const CompileErrorCase cases[] = {
        { nullptr, "NULL argument" },
        { "(a*)*", "*+ operand could be empty" },
        { "()+", "*+ operand could be empty" },
        { "^*", "*+ operand could be empty" },
        { "\\<+", "*+ operand could be empty" },
        { "a**", "nested *?+" },
        { "(ab)+?", "nested *?+" },
        { "x?*", "nested *?+" },
        { "*a", "?+* follows nothing" },
        { "a|+b", "?+* follows nothing" },
        { "(?)", "?+* follows nothing" },
        { "(ab", "unmatched ()" },
        { "((a)", "unmatched ()" },
        { "ab)", "unmatched ()" },
        { "a|b)c", "unmatched ()" },
        { "[z-a]", "invalid [] range" },
        { "[ab-Z]", "invalid [] range" },
        { "[ab", "unmatched []" },
        { "[]", "unmatched []" },
        { "[^", "unmatched []" },
        { "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()" },
        { "((((((((((x))))))))))", "too many ()" },
        { "ab\\", "trailing \\" },
        { "\\", "trailing \\" },
    };
    for (const CompileErrorCase &c : cases) {
        SCOPED_TRACE(c.pattern ? c.pattern : "(null)");
        RegexMatcher m(0);
        Error e;
        m.Compile(c.pattern, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(MsgSupp::RegexError));
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(e.GetGeneric(), EV_USAGE);
        EXPECT_EQ(e.GetErrorCount(), 1);
        EXPECT_EQ(Text(e), std::string("Regular expression error: ") + c.text);

        // A failed compile leaves nothing to run.
        Error me;
        EXPECT_EQ(m.Match("abc", &me), 0);
        EXPECT_EQ(Text(me), "Regular expression error: Null parameter");
    }
}

TEST(RegexTest, PatternsThatCompile)
{
    // Nine groups, repeated simple operands, a '?' after what may be empty,
    // literal ']' and '-' in brackets, escapes.
    const char *const patterns[] = {
        "a*", "(a)(b)(c)(d)(e)(f)(g)(h)(i)", "(a*)?", "()", "[]a]", "[-a]", "[a-]", "[^]]",
        "\\*\\+\\?", "x|", "|", "", "a\nb", "[a-a]",
    };
    for (const char *p : patterns) {
        SCOPED_TRACE(p);
        RegexMatcher m(0);
        Error e;
        m.Compile(p, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
}

TEST(RegexTest, ProgramSizeLimit)
{
    // A literal run of n bytes costs n + 11 program bytes: magic, branch, the
    // exact node with its NUL, end. 32767 bytes or more are refused.
    std::string fits(32755, 'x');
    std::string tooBig(32756, 'x');

    RegexMatcher m(0);
    Error e;
    m.Compile(fits.c_str(), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // The leading y shifts the match by one, so it covers 1 to 1 + 32755 = 32756. It also shows
    // that the largest program runs, not just that it compiles.
    std::string text = "y" + fits + "y";
    EXPECT_EQ(m.Match(text.c_str(), &e), 1);
    EXPECT_EQ(m.MatchStart(), 1);
    EXPECT_EQ(m.MatchEnd(), 32756);

    m.Compile(tooBig.c_str(), &e);
    EXPECT_EQ(Text(e), "Regular expression error: regexp too big");

    // Ranges expand: 1200 sets of 26 letters are far past the limit.
    std::string sets;
    // The pattern itself has only 6000 bytes; what counts is the size of the compiled program, not
    // the length of the source.
    for (int i = 0; i < 1200; ++i)
        sets += "[a-z]";
    Error e2;
    m.Compile(sets.c_str(), &e2);
    EXPECT_EQ(Text(e2), "Regular expression error: regexp too big");
}

// The end offset is one past the last matched byte. Rows that do not match expect 0 for both
// offsets, so an empty match at the start differs from a failure by its result alone.
struct MatchCase {
    const char *pattern;
    int options;
    const char *text;
    int result;
    int64_t start;
    int64_t end;
};

TEST(RegexTest, Matches)
{
    // The leftmost match wins over a longer later one: "a*" on "baaa" matches the empty text at 0.
    // In "[a-c-e]" the c also opens the range c-e, which is how the d in "xbde" matches. An
    // underscore counts as part of a word, so "\<cat" skips "_cat". The plain search for "aab" in
    // "AAAB" must go back after failing at 0 and try again from 1.
    const MatchCase cases[] = {
        // The command-line split pattern: a word, then a quoted phrase.
        { splitPattern, 0, "say \"a b\" 'c'", 1, 0, 3 },
        { splitPattern, 0, "\"a b\" 'c'", 1, 0, 5 },
        { splitPattern, 0, " 'c'", 1, 1, 4 },
        { splitPattern, 0, "   ", 0, 0, 0 },
        { splitPattern, 0, "\"\"", 1, 0, 2 },

        // Literals, runs and single-byte repetitions.
        { "abc", 0, "xxabcxx", 1, 2, 5 },
        { "abc", 0, "xxABCxx", 0, 0, 0 },
        { "ab*", 0, "xabbbc", 1, 1, 5 },
        { "abc*d", 0, "abd", 1, 0, 3 },
        { "a+", 0, "baaa", 1, 1, 4 },
        { "a*", 0, "baaa", 1, 0, 0 },
        { "a*", 0, "", 1, 0, 0 },
        { "x*yz", 0, "aaxxyz", 1, 2, 6 },
        { "x*yz", 0, "xxy", 0, 0, 0 },
        { ".*", 0, "abc", 1, 0, 3 },
        { "a.c", 0, "xabc", 1, 1, 4 },
        { "a.c", 0, "ac", 0, 0, 0 },
        { "a\\.c", 0, "abc", 0, 0, 0 },
        { "a\\.c", 0, "xa.c", 1, 1, 4 },
        { "a[\\]b", 0, "a\\b", 1, 0, 3 },
        { "a?b", 0, "xb", 1, 1, 2 },
        { "colou?r", 0, "color colour", 1, 0, 5 },
        { "", 0, "abc", 1, 0, 0 },

        // Brackets.
        { "[^a-c]+", 0, "abcxyzab", 1, 3, 6 },
        { "[]x]", 0, "a]", 1, 1, 2 },
        { "[-x]", 0, "a-", 1, 1, 2 },
        { "[a-]", 0, "-", 1, 0, 1 },
        { "[a-c-e]+", 0, "xbde", 1, 1, 4 },
        { "[^]]*", 0, "ab]", 1, 0, 2 },

        // Alternatives and groups.
        { "cat|dog", 0, "hotdog", 1, 3, 6 },
        { "cat\ndog", 0, "hotdog", 1, 3, 6 },
        { "a|", 0, "b", 1, 0, 0 },
        { "(ab)+", 0, "xababy", 1, 1, 5 },
        { "(ab)*c", 0, "ababc", 1, 0, 5 },
        { "(a|b)*c", 0, "abbac", 1, 0, 5 },
        { "(a|bc)+d", 0, "xbcad", 1, 1, 5 },
        { "x(a|b)?y", 0, "xy xay", 1, 0, 2 },

        // Anchors: one attempt at the start; '$' only at the end.
        { "^ab", 0, "xab", 0, 0, 0 },
        { "^ab", 0, "abx", 1, 0, 2 },
        { "b$", 0, "ab", 1, 1, 2 },
        { "b$", 0, "abc", 0, 0, 0 },
        { "$", 0, "abc", 1, 3, 3 },
        { "^$", 0, "", 1, 0, 0 },
        { "a^b", 0, "ab", 0, 0, 0 },

        // Word boundaries.
        { "\\<cat\\>", 0, "a cat.", 1, 2, 5 },
        { "\\<cat\\>", 0, "concat", 0, 0, 0 },
        { "\\<cat\\>", 0, "cats", 0, 0, 0 },
        { "\\<cat\\>", 0, "cat", 1, 0, 3 },
        { "\\<cat", 0, "_cat cat", 1, 5, 8 },

        // Without case: pattern and text compared upper-cased.
        { "abc", REGEX_NOCASE, "xxABCxx", 1, 2, 5 },
        { "ABC", REGEX_NOCASE, "xxabcxx", 1, 2, 5 },
        { "[a-c]+", REGEX_NOCASE, "xxBcAyy", 1, 2, 5 },
        { "\\<x", REGEX_NOCASE, "ax X", 1, 3, 4 },

        // Negation: the result flips and the offsets read 0.
        { "abc", REGEX_NEGATE, "xyz", 1, 0, 0 },
        { "abc", REGEX_NEGATE, "xabc", 0, 0, 0 },

        // Plain strings.
        { "b.c", REGEX_FIXED, "ab.cd", 1, 1, 4 },
        { "b.c", REGEX_FIXED, "abxcd", 0, 0, 0 },
        { "(a", REGEX_FIXED, "x(a", 1, 1, 3 },
        { "", REGEX_FIXED, "abc", 1, 0, 0 },
        { "", REGEX_FIXED, "", 1, 0, 0 },
        { "B.C", REGEX_FIXED | REGEX_NOCASE, "ab.cd", 1, 1, 4 },
        { "aab", REGEX_FIXED | REGEX_NOCASE, "AAAB", 1, 1, 4 },
        { "abc", REGEX_FIXED | REGEX_NOCASE, "xxAB", 0, 0, 0 },
        { "", REGEX_FIXED | REGEX_NOCASE, "abc", 0, 0, 0 },
        { "a", REGEX_FIXED | REGEX_NOCASE, "", 0, 0, 0 },
        { "abc", REGEX_FIXED | REGEX_NEGATE, "xyz", 1, 0, 0 },
        { "b", REGEX_FIXED | REGEX_NEGATE, "abc", 0, 0, 0 },

        // Other option bits change nothing.
        { "b+", 0x2, "abbc", 1, 1, 3 },
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "' options " +
                     std::to_string(c.options));
        RegexMatcher m(c.options);
        Error e;
        m.Compile(c.pattern, &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(m.Match(c.text, &e), c.result);
        // Finding no match is a normal result and must not raise an error.
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(m.MatchStart(), c.start);
        EXPECT_EQ(m.MatchEnd(), c.end);
    }
}

TEST(RegexTest, OffsetsFollowTheLastMatch)
{
    RegexMatcher m(0);
    Error e;
    m.Compile("b+", &e);
    ASSERT_EQ(m.Match("abbc", &e), 1);
    EXPECT_EQ(m.MatchStart(), 1);
    EXPECT_EQ(m.MatchEnd(), 3);

    // A text without the pattern's first byte is never tried: no stale offsets.
    EXPECT_EQ(m.Match("xyz", &e), 0);
    EXPECT_EQ(m.MatchStart(), 0);
    EXPECT_EQ(m.MatchEnd(), 0);

    ASSERT_EQ(m.Match("bb", &e), 1);
    m.Compile("c", &e);
    // Compiling clears the offsets as well, so those of the previous pattern cannot be taken for a
    // match of the new one.
    EXPECT_EQ(m.MatchStart(), 0);
    EXPECT_EQ(m.MatchEnd(), 0);
    EXPECT_FALSE(e.Test());
}

TEST(RegexTest, MatchWithoutCompileOrText)
{
    RegexMatcher m(0);
    Error e;
    // Without a compiled pattern the call fails with the same message as a null text. The result
    // is 0 in both cases, so the error is what tells a failure from a plain mismatch.
    EXPECT_EQ(m.Match("abc", &e), 0);
    EXPECT_EQ(Text(e), "Regular expression error: Null parameter");
    EXPECT_EQ(m.MatchStart(), 0);

    Error e2;
    m.Compile("a", &e2);
    EXPECT_EQ(m.Match(nullptr, &e2), 0);
    EXPECT_EQ(Text(e2), "Regular expression error: Null parameter");

    // A failing match is not turned into success by negation.
    RegexMatcher n(REGEX_NEGATE);
    Error e3;
    n.Compile("a", &e3);
    EXPECT_EQ(n.Match(nullptr, &e3), 0);
    EXPECT_TRUE(e3.Test());
}

TEST(RegexTest, RecompileReplacesThePattern)
{
    // The option belongs to the object, not to the pattern: after two more compiles "q" still
    // matches "Q".
    RegexMatcher m(REGEX_NOCASE);
    Error e;
    m.Compile("abc", &e);
    EXPECT_EQ(m.Match("xABC", &e), 1);
    m.Compile("[z-a]", &e);
    EXPECT_TRUE(e.Test());
    // The error keeps the failed compile until it is cleared, and the next check would see it.
    e.Clear();
    m.Compile("q", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(m.Match("xABC", &e), 0);
    EXPECT_EQ(m.Match("xQ", &e), 1);
    EXPECT_EQ(m.MatchStart(), 1);
}

TEST(RegexTest, EnginesAreIndependent)
{
    // The matches below are run on both engines before either result is read. If they shared
    // state, the second Execute would overwrite the positions of the first.
    RegexEngine a, b;
    Error e;
    a.Compile("b+", &e);
    b.Compile("c", &e);
    const char *t1 = "abbc";
    const char *t2 = "xxc";
    ASSERT_EQ(a.Execute(t1, &e), 1);
    ASSERT_EQ(b.Execute(t2, &e), 1);
    // The engine returns pointers into the caller's text, so the text must still exist when they
    // are used.
    EXPECT_EQ(a.MatchStart(), t1 + 1);
    EXPECT_EQ(a.MatchEnd(), t1 + 3);
    EXPECT_EQ(b.MatchStart(), t2 + 2);
    EXPECT_FALSE(e.Test());
}

TEST(RegexTest, Groups)
{
    struct GroupCase {
        const char *pattern;
        const char *text;
        int group;
        int start;  // -1: the group took no part
        int end;
    };
    // Groups are numbered by their opening parenthesis: in "((a)(b))" the outer one is 1, so (b)
    // is 3 and covers 1 to 2 of "ab". In the case of "(a)(b)?c" on "ac" the skipped group 2 is
    // reported as absent, not as empty.
    const GroupCase cases[] = {
        { splitPattern, "say", 3, 0, 3 },
        { splitPattern, "say", 1, -1, -1 },
        { splitPattern, "\"a b\"", 1, 1, 4 },
        { splitPattern, "'c d'", 2, 1, 4 },
        { "x(a|b)+y", "xaby", 1, 2, 3 },  // the last pass through the group
        { "(a)(b)?c", "ac", 1, 0, 1 },
        { "(a)(b)?c", "ac", 2, -1, -1 },
        { "((a)(b))", "ab", 3, 1, 2 },
    };
    for (const GroupCase &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        RegexEngine engine;
        Error e;
        engine.Compile(c.pattern, &e);
        ASSERT_EQ(engine.Execute(c.text, &e), 1);
        // A group that took no part has null pointers, so it must be tested before subtracting the
        // start of the text.
        if (c.start < 0) {
            EXPECT_EQ(engine.GroupStart(c.group), nullptr);
            EXPECT_EQ(engine.GroupEnd(c.group), nullptr);
        } else {
            EXPECT_EQ(engine.GroupStart(c.group) - c.text, c.start);
            EXPECT_EQ(engine.GroupEnd(c.group) - c.text, c.end);
        }
    }
}

TEST(RegexTest, DeepRecursionIsAnErrorNotACrash)
{
    RegexMatcher m(0);
    Error e;
    // Repeating a group with alternatives costs recursion for each pass, unlike the repeat of a
    // single byte or set tested below.
    m.Compile("(a|b)*c", &e);

    // 200 passes have to stay within the recursion limit; the match ends at 201, after the final
    // c.
    std::string shortText(200, 'a');
    shortText += "c";
    EXPECT_EQ(m.Match(shortText.c_str(), &e), 1);
    EXPECT_EQ(m.MatchEnd(), 201);
    EXPECT_FALSE(e.Test());

    // 100000 passes exceed the limit. The text does match the pattern, so the 0 below comes from
    // the limit and is told apart by the error.
    std::string longText(100000, 'b');
    longText += "c";
    EXPECT_EQ(m.Match(longText.c_str(), &e), 0);
    EXPECT_EQ(Text(e), "Regular expression error: recursion too deep");
    // The failure must be recorded once, not again at each level on the way back.
    EXPECT_EQ(e.GetErrorCount(), 1);

    // Simple repetitions do not recurse per byte.
    RegexMatcher s(0);
    Error e2;
    s.Compile("\"([^\"]*)\"", &e2);
    // A million bytes inside the quotes, ten times the length that failed above, pass because the
    // set is repeated in a loop.
    std::string quoted = "\"" + std::string(1000000, 'q') + "\"";
    EXPECT_EQ(s.Match(quoted.c_str(), &e2), 1);
    EXPECT_EQ(s.MatchEnd(), static_cast<int64_t>(quoted.size()));
    EXPECT_FALSE(e2.Test());
}

} // namespace regex_test
