// Parsing, validation, ordering, matching, expansion and covering of map patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/map/mappath.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgdb.h"
#include "maptestutil.h"

namespace mappath_test {

// The elements of a parsed pattern as one character each: the literal itself,
// or '%' (numbered), '*' (star), '.' (dots) followed by the wildcard index.
std::string Shape(const MapPath &p)
{
    // A wildcard is one element however many characters it takes in the text, so "//a/..." is
    // seven characters but five elements and gives the shape "//a/{.20}".
    std::string s;
    for (int i = 0; i < p.Length(); ++i) {
        const MapChar &m = p.Chars()[i];
        switch (m.charClass) {
        case cCHAR:
            s += m.c;
            break;
        case cSLASH:
            s += '/';
            break;
        default:
            // The wildcard indexes fall into bands by kind. A numbered wildcard uses its own
            // digit, stars count up from 10 and dots from 20, so "%%9" is 9, a second star is 11
            // and a third dots is 22.
            s += m.charClass == cPERC ? "{%" : m.charClass == cSTAR ? "{*" : "{.";
            s += std::to_string(m.wildIndex) + "}";
            break;
        }
    }
    // Length() leaves out the end element, so the array holds one entry more than the loop visits.
    // EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(p.Chars()[p.Length()].charClass, cEOS);
    return s;
}

// Matches path against from (prefix first, as callers do) and expands to; "-"
// when it does not match.
std::string Through(const char *from, const char *to, const char *path)
{
    MapPath f, t;
    f.Set(from);
    t.Set(to);
    StrPtr text(path);
    int pos = 0;
    MapParams params;
    params.Clear();
    // The two calls have opposite senses: MatchHead returns 0 when the literal prefix agrees, as a
    // comparison does, while Match returns nonzero on success. Match runs only after the prefix
    // has agreed.
    if (f.MatchHead(text, pos) || !f.Match(text, params))
        return "-";
    StrBuf out;
    // The parameters hold positions in the matched text, not the text itself, so Expand has to be
    // given the same text that Match saw.
    t.Expand(text, out, params);
    return Str(out);
}

using MapPathTest = MapTest;

TEST_F(MapPathTest, Parsing)
{
    struct Case {
        const char *text;
        const char *shape;
        // Counts the elements before the first wildcard, or all of them when there is none:
        // "a*b*c" gives 1 and "a%%x" gives 4.
        int prefixLen;
        int hasWild;
        int wildCount;
        // Index of the element just after the last wildcard, or 0 without one. In "a*b*c" the
        // second star is element 3, so the tail starts at 4. In "...." the dots are element 0 and
        // the leftover "." is element 1.
        int tailStart;
    } cases[] = {
        { "//a/b", "//a/b", 5, 0, 0, 0 },
        { "//a/...", "//a/{.20}", 4, 1, 1, 5 },
        { "//a/*/x.c", "//a/{*10}/x.c", 4, 1, 1, 5 },
        { "%%1/%%2", "{%1}/{%2}", 0, 1, 2, 3 },
        { "a*b*c", "a{*10}b{*11}c", 1, 1, 2, 4 },
        { "//.../.../...", "//{.20}/{.21}/{.22}", 2, 1, 3, 7 },
        { "*...", "{*10}{.20}", 0, 1, 2, 2 },
        { "....", "{.20}.", 0, 1, 1, 1 },
        { "a%%x", "a%%x", 4, 0, 0, 0 },          // "%%" before a letter is literal
        { "%%%1", "%%%1", 4, 0, 0, 0 },          // "%%" then "%1"
        { "x%%9", "x{%9}", 1, 1, 1, 2 },
        { "%%", "%%", 2, 0, 0, 0 },
        { "..", "..", 2, 0, 0, 0 },
        { "", "", 0, 0, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        MapPath p;
        p.Set(c.text);
        EXPECT_EQ(Shape(p), c.shape);
        EXPECT_EQ(p.PrefixLen(), c.prefixLen);
        EXPECT_EQ(p.HasWild(), c.hasWild);
        EXPECT_EQ(p.WildCount(), c.wildCount);
        EXPECT_EQ(p.TailStart(), c.tailStart);
        EXPECT_EQ(Str(p.Text()), c.text);
    }
}

TEST_F(MapPathTest, NeverSetPathIsEmpty)
{
    MapPath p;
    EXPECT_EQ(Shape(p), "");
    int pos = 0;
    MapParams params;
    // An empty prefix agrees with the start of any text, so 0 here does not yet mean a match. The
    // two Match calls below show that the empty pattern accepts the empty text and refuses "x".
    EXPECT_EQ(p.MatchHead(StrPtr("x"), pos), 0);
    EXPECT_TRUE(p.Match(StrPtr(""), params));
    EXPECT_FALSE(p.Match(StrPtr("x"), params));
    // Copy construction and assignment both have to cope with a source that holds no parsed
    // elements, and r must still accept a Set afterwards.
    MapPath q(p), r;
    r = p;
    r.Set("//a");
    // The end of a pattern orders before a literal, so the copy of the empty path comes before
    // "//a".
    EXPECT_EQ(q.Compare(r, 0), -1);
}

TEST_F(MapPathTest, CopyAndReparse)
{
    MapPath a;
    a.Set("//a/*/...");
    MapPath b(a);
    // Changing the source after the copy shows that b owns its elements and its text. If they were
    // shared, b would now read "//x" or point at replaced storage.
    a.Set("//x");
    EXPECT_EQ(Shape(b), "//a/{*10}/{.20}");
    EXPECT_EQ(Shape(a), "//x");
    b = a;
    EXPECT_EQ(Shape(b), "//x");
    // The argument points into the storage that Set is about to replace, so Set must not discard
    // the old text before it has finished reading it.
    b.Set(b.Text());  // reparse of its own text
    EXPECT_EQ(Shape(b), "//x");
    // The same overlap with a shorter view: the first two bytes of "//x". The length of the view
    // has to be respected, since the byte after it is "x" and not a terminator.
    b.Set(StrPtr(b.Text().Text(), 2));
    EXPECT_EQ(Shape(b), "//");
    EXPECT_EQ(Str(b.Text()), "//");
}

TEST_F(MapPathTest, Validation)
{
    struct Case {
        const char *path;
        const char *partner;  // null: no partner
        // The expected SubCode of the message. The juxtaposition, count and duplicate rules look
        // at one path, while 38 compares the two sides.
        int number;           // 0: valid
        const char *text;
    } cases[] = {
        { "//a/.../b/.../c/...", nullptr, 0, "" },
        { "//a/.../b/.../c/.../d/...", nullptr, 35, "Only three ... permitted in '//a/.../b/.../c/.../d/...'." },
        { "//a/*/*/*/*/*/*/*/*/*/*/*", nullptr, 36, "Too many *'s in '//a/*/*/*/*/*/*/*/*/*/*/*'." },
        { "//a/%%1/%%1", nullptr, 37, "Duplicate wildcards in '//a/%%1/%%1'." },
        { "//a/%%1/*/%%2", nullptr, 0, "" },
        { "//a/*...", nullptr, 74, "Senseless juxtaposition of wildcards in '//a/*...'." },
        { "//a/x/...*", nullptr, 74, "Senseless juxtaposition of wildcards in '//a/x/...*'." },
        { "*...", nullptr, 0, "" },            // leading pair passes
        { "*.../x", nullptr, 0, "" },
        { "*...*", nullptr, 74, "Senseless juxtaposition of wildcards in '*...*'." },
        { "//a/*x*", nullptr, 0, "" },
        { "//.../.../.../*/*/*/*/*/*/*/*", nullptr, 79, "Excessive combinations of wildcards in path and maps." },
        { "//a/%%1", "//b/x", 38, "Incompatible wildcards '//a/%%1' <-> '//b/x'." },
        { "//a/...", "//b/.../...", 38, "Incompatible wildcards '//a/...' <-> '//b/.../...'." },
        { "//a/*", "//b/%%1", 38, "Incompatible wildcards '//a/*' <-> '//b/%%1'." },
        { "//a/%%1/...", "//b/.../%%1", 0, "" },
        { "//a/*/%%2", "//b/%%2/*", 0, "" },
        // The partner's own faults name the partner.
        { "//a/x", "//b/%%1/%%1", 37, "Duplicate wildcards in '//b/%%1/%%1'." },
        // The first failure is the only message.
        { "//a/%%1/%%1", "//b/*...", 37, "Duplicate wildcards in '//a/%%1/%%1'." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " | " + (c.partner ? c.partner : "-"));
        MapPath p, q;
        p.Set(c.path);
        if (c.partner)
            q.Set(c.partner);
        Error e;
        p.Validate(c.partner ? &q : nullptr, &e);
        if (!c.number) {
            EXPECT_FALSE(e.Test());
            continue;
        }
        // ASSERT rather than EXPECT, because the checks below read the first message and would
        // have nothing to read without one.
        ASSERT_TRUE(e.Test());
        // Validation stops at the first failure, so a path and partner that are both faulty still
        // leave a single message.
        EXPECT_EQ(e.GetErrorCount(), 1);
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        ASSERT_NE(e.GetId(0), nullptr);
        EXPECT_EQ(e.GetId(0)->SubSystem(), 4);
        EXPECT_EQ(e.GetId(0)->SubCode(), c.number);
        StrBuf text;
        e.Fmt(&text);
        EXPECT_EQ(Str(text), c.text);
    }
}

TEST_F(MapPathTest, ValidationMessageCodes)
{
    struct Case {
        // A reference, so the row examines the MsgDb object itself.
        const ErrorId &id;
        int number;
        int generic;
        int args;
    } cases[] = {
        { MsgDb::WildDots, 35, EV_USAGE, 1 },      { MsgDb::WildStars, 36, EV_USAGE, 1 },
        { MsgDb::WildDuplicate, 37, EV_USAGE, 1 }, { MsgDb::WildMismatch, 38, EV_USAGE, 2 },
        { MsgDb::JoinTooWild, 73, EV_TOOBIG, 0 },  { MsgDb::WildJuxtaposed, 74, EV_TOOBIG, 1 },
        { MsgDb::WildTooMany, 79, EV_TOOBIG, 0 },
    };
    for (const Case &c : cases) {
        // The number, subsystem, generic code, argument count and severity are each read back from
        // the id, so a change to one of them in the message table shows up here even if the text
        // stays the same.
        EXPECT_EQ(c.id.SubCode(), c.number);
        EXPECT_EQ(c.id.SubSystem(), 4);
        EXPECT_EQ(c.id.Generic(), c.generic);
        EXPECT_EQ(c.id.ArgCount(), c.args);
        EXPECT_EQ(c.id.Severity(), E_FAILED);
    }
}

TEST_F(MapPathTest, MaxWildTunable)
{
    MapPath p;
    // Three stars, each in its own component, pass the default limits.
    p.Set("//a/*/b/*/c/*");
    Error e;
    p.Validate(nullptr, &e);
    EXPECT_FALSE(e.Test());

    // The limit is read when Validate runs, not when the path is parsed: p was set earlier and is
    // not set again, yet its three wildcards now exceed two.
    Tunables::Set("map.maxwild=2");
    p.Validate(nullptr, &e);
    // The same Error object served the first call and was still empty after it, so the failure can
    // only come from the second.
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(e.GetId(0)->SubCode(), 79);
}

TEST_F(MapPathTest, CompareCoarseAndFine)
{
    struct Case {
        const char *a;
        const char *b;
        int coarse;  // sign
        int fine;
    } cases[] = {
        { "//a/b", "//a/b", 0, 0 },
        { "//a/b", "//a/c", -1, -1 },
        { "//a", "//a/b", -1, -1 },
        { "//a/...", "//a/b", -1, -1 },      // a wildcard orders before a literal
        { "//a/...", "//a/", 0, 1 },          // coarse: wildcard and end alike
        { "//a/*", "//a/...", 0, 1 },         // fine: dots before the others
        { "//a/...", "//a/*", 0, -1 },
        { "//a/%%2", "//a/%%1", 0, 1 },
        { "//a/%%1", "//a/*", 0, 0 },         // first pair: star's ordinal is 1
        { "//a/*/%%1", "//a/*/*", 0, -1 },    // second pair: 1 against 2
        { "//a/*/x", "//a/*/y", 0, -1 },
        { "//a/.../x", "//a/.../x", 0, 0 },
        { "//a/x", "//a/.", 1, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        MapPath a, b;
        a.Set(c.a);
        b.Set(c.b);
        int coarse = a.Compare(b, 0);
        int fine = a.Compare(b, 1);
        // Only the sign is compared, so Compare may return a value of any size.
        EXPECT_EQ((coarse > 0) - (coarse < 0), c.coarse);
        EXPECT_EQ((fine > 0) - (fine < 0), c.fine);
        // Antisymmetric.
        int back = b.Compare(a, 1);
        EXPECT_EQ((back > 0) - (back < 0), -c.fine);
    }
}

TEST_F(MapPathTest, CompareFollowsCaseMode)
{
    MapPath a, b;
    a.Set("//A/x");
    b.Set("//a/x");
    // Byte order decides in the case-sensitive mode, and "A" comes before "a".
    EXPECT_LT(a.Compare(b, 0), 0);
    StrPtr::caseMode = StrPtr::CaseInsensitive;
    EXPECT_EQ(a.Compare(b, 0), 0);
    // Hybrid mode folds case for ordering just as the insensitive mode does. It differs only where
    // patterns are matched, as MatchFollowsCaseMode shows.
    StrPtr::caseMode = StrPtr::CaseHybrid;
    EXPECT_EQ(a.Compare(b, 0), 0);
}

TEST_F(MapPathTest, MatchHead)
{
    MapPath p;
    p.Set("//ab/*");
    struct Case {
        const char *text;
        // The sign places the text relative to the prefix: "//aa/x" sorts before "//ab/" and gives
        // -1, "//ac" sorts after it and gives 1.
        int sign;
        // The position where comparison stopped: the first differing byte, the end of a text that
        // is too short, or the prefix length (5 here) on agreement. "//ac" differs at byte 3.
        int pos;
    } cases[] = {
        { "//ab/x", 0, 5 }, { "//ab/", 0, 5 }, { "//aa/x", -1, 3 }, { "//ac", 1, 3 },
        { "//a", -1, 3 },   // ends inside the prefix: before
        { "", -1, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int pos = 0;
        int r = p.MatchHead(StrPtr(c.text), pos);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        EXPECT_EQ(pos, c.pos);
    }
    // A start position skips what the caller already knows.
    int pos = 4;
    // Comparison starts at byte 4, so the first four bytes are not looked at, although they differ
    // from "//ab". Only the "/" at index 4 is compared, and pos moves on to 5.
    EXPECT_EQ(p.MatchHead(StrPtr("zzzb/q"), pos), 0);
    EXPECT_EQ(pos, 5);
}

TEST_F(MapPathTest, MatchAndExpand)
{
    struct Case {
        const char *from;
        const char *to;
        const char *path;
        const char *result;  // "-": no match
    } cases[] = {
        { "//a/*", "//w/*", "//a/x", "//w/x" },
        { "//a/*", "//w/*", "//a/x/y", "-" },          // a star does not cross '/'
        { "//a/*", "//w/*", "//a/", "//w/" },           // it may be empty
        { "//a/...", "//w/...", "//a/x/y", "//w/x/y" },
        { "//a/...", "//w/...", "//a/", "//w/" },
        { "//a/...", "//w/...", "//a", "-" },
        { "//a/%%1/%%2", "//w/%%2/%%1", "//a/x/y", "//w/y/x" },
        { "//a/.../*.c", "//w/.../*.o", "//a/x/y/z.c", "//w/x/y/z.o" },
        { "//a/.../*.c", "//w/.../*.o", "//a/z.c", "-" },
        { "//a/.../*.c", "//w/.../*.o", "//a/x/z.h", "-" },
        { "//a/*b*", "//w/*-*", "//a/abcb", "//w/abc-" },  // longest first, then backtrack
        { "//.../x", "//y/...", "//a/x/b/x", "//y/a/x/b" },
        { "//a/...x...", "//w/...-...", "//a/1x2x3", "//w/1x2-3" },
        { "//a/%%x", "//w/%%x", "//a/%%x", "//w/%%x" },
        { "//a/b", "//w/c", "//a/b", "//w/c" },
        { "//a/b", "//w/c", "//a/bc", "-" },
        { "...", "//z/...", "", "//z/" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.path);
        EXPECT_EQ(Through(c.from, c.to, c.path), c.result);
    }
}

TEST_F(MapPathTest, MatchFollowsCaseMode)
{
    EXPECT_EQ(Through("//A/*", "//w/*", "//a/X"), "-");
    StrPtr::caseMode = StrPtr::CaseInsensitive;
    // Folding affects only the comparison. The star's value is copied from the path as it was
    // spelled, so the capital "X" survives.
    EXPECT_EQ(Through("//A/*", "//w/*", "//a/X"), "//w/X");
    EXPECT_EQ(Through("//a/*.C", "//w/*", "//A/x.c"), "//w/x");
    // Hybrid: the prefix passes MatchHead folded but equality is exact.
    StrPtr::caseMode = StrPtr::CaseHybrid;
    EXPECT_EQ(Through("//A/*", "//w/*", "//a/X"), "-");
    EXPECT_EQ(Through("//A/*", "//w/*", "//A/X"), "//w/X");
}

// Patterns that were never validated may hold more wildcards than the value and
// backtrack tables: they never match, and expanding them stays inside the text.
TEST_F(MapPathTest, UnvalidatedPatternsDoNotMatch)
{
    std::string dots = "//a", stars = "//a", numbered = "//a";
    for (int i = 0; i < 12; ++i)
        dots += "/...";
    for (int i = 0; i < 25; ++i)
        stars += "/*";
    for (int i = 0; i < 25; ++i)
        numbered += "/%%1";
    // Twenty-five components would satisfy each of the three patterns by shape alone, so the
    // refusals below come from the wildcard limits and not from a text that fails to fit.
    std::string path = "//a";
    for (int i = 0; i < 25; ++i)
        path += "/x";

    for (const std::string &pattern : { dots, stars, numbered }) {
        SCOPED_TRACE(pattern);
        MapPath p;
        p.Set(pattern.c_str());
        EXPECT_FALSE(p.Matchable());
        MapParams params;
        params.Clear();
        StrPtr text(path.c_str());
        int pos = 0;
        // MatchHead still agrees, since it looks only at the literal prefix "//a/". A caller
        // cannot take its 0 as a sign that the pattern can be matched.
        EXPECT_EQ(p.MatchHead(text, pos), 0);
        EXPECT_FALSE(p.Match(text, params));
        StrBuf out;
        p.Expand(text, out, params);
        // Only the leading literals are checked; what the surplus wildcards expand to is left
        // open.
        EXPECT_EQ(Str(out).substr(0, 3), "//a");
    }

    // Only what validation lets through is matched: at most three dots and ten
    // stars.
    MapPath four, three;
    // Set accepts a fourth dots without complaint. The limit shows only when Matchable is asked.
    four.Set("//a/.../.../.../...");
    three.Set("//a/.../.../...");
    EXPECT_FALSE(four.Matchable());
    EXPECT_TRUE(three.Matchable());

    // Wildcard values left from another match are clamped to the text.
    MapPath p;
    p.Set("//w/*");
    MapParams params;
    // Entry 10 belongs to the first star. The value starts at byte 5 of "//a/xyz", the "y", and
    // 500 lies far beyond the seven bytes of text, so the expansion must stop at the end and yield
    // "yz".
    params.vector[10] = { 5, 500 };
    StrBuf out;
    p.Expand(StrPtr("//a/xyz"), out, params);
    EXPECT_EQ(Str(out), "//w/yz");
}

TEST_F(MapPathTest, CommonPrefix)
{
    MapPath a, b, c, d;
    a.Set("//a/b/...");
    b.Set("//a/c/...");
    c.Set("//a/b/x");
    d.Set("//a/.x");
    EXPECT_EQ(a.CommonPrefix(b), 4);
    // The literal prefix "//a/b/" is common to both, and at element 6 the dots meet the literal
    // "x". The call with the sides exchanged has to give the same count.
    EXPECT_EQ(a.CommonPrefix(c), 6);
    EXPECT_EQ(c.CommonPrefix(a), 6);
    // A literal never equals a wildcard that begins with the same character.
    MapPath e;
    e.Set("//a/...");
    // At element 4 d has a literal "." and e has a wildcard, so the count stops at "//a/" although
    // both texts show a dot there.
    EXPECT_EQ(d.CommonPrefix(e), 4);
}

TEST_F(MapPathTest, Covers)
{
    struct Case {
        const char *p;
        const char *q;
        bool covers;
    } cases[] = {
        { "//a/...", "//a/b/...", true },  { "//a/...", "//a/*", true },
        { "//a/...", "//b/x", false },     { "//a/*", "//a/b", true },
        { "//a/*", "//a/b/c", false },     { "//a/*", "//a/...", false },
        { "//a/*", "//a/%%1", true },      { "//a/*", "//a/x*y", true },
        { "//a/%%1", "//a/*", true },      { "//a/b", "//a/b", true },
        { "//a/b", "//a/B", false },       { "//a/.../x", "//a/y/x", true },
        { "//a/.../x", "//a/y/x/z", false }, { "//a/*/x", "//a/.../x", false },
        { "//a/*x", "//a/yx", true },      { "//a/*x", "//a/y", false },
        { "", "", true },                  { "...", "", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.p) + " over " + c.q);
        MapPath p, q;
        p.Set(c.p);
        q.Set(c.q);
        EXPECT_EQ(p.Covers(q), c.covers);
    }
}

} // namespace mappath_test
