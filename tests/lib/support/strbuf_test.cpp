/*
 * Checks growable text buffers, borrowed text views, number conversion and text comparison under
 * three case modes. Many tests edit a fresh buffer and compare its text, length and allocated
 * size; others run a table of inputs through one function. They share one process-wide value,
 * StrPtr::caseMode, which a CaseModeScope overrides for its own thread. Addresses from Text() are
 * compared where a test must show that memory was kept or is separate.
 */
#include "lib/support/strbuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>

namespace strbuf_test {

// Restores the process-wide case mode after each test.
class StrBufTest : public ::testing::Test {
protected:
    // Sets a fixed mode rather than a saved one, and runs even when a fatal assertion leaves the
    // test early, so a test may change caseMode without cleaning up.
    void TearDown() override { StrPtr::caseMode = StrPtr::CaseInsensitive; }
};

TEST_F(StrBufTest, NewBufferDoesNotAllocate)
{
    // Text() must give a readable empty string while Size() is still 0, and Clear() on such a
    // buffer must not allocate one.
    StrBuf b;
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Length(), 0);
    EXPECT_STREQ(b.Text(), "");
    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
}

TEST_F(StrBufTest, GrowthFollowsAllocationRules)
{
    StrBuf small;
    // A first append allocates exactly: 10 characters plus the NUL give 11, and 5000 give 5001
    // further down. Slack is added when an existing buffer has to grow.
    small.Append("0123456789");
    EXPECT_EQ(small.Size(), 11u);
    EXPECT_STREQ(small.Text(), "0123456789");

    std::string big(5000, 'x');
    StrBuf large;
    large.Append(big.c_str());
    EXPECT_EQ(large.Size(), 5001u);
    EXPECT_EQ(large.Length(), 5000);

    // The next append does not fit: (new length + 30) * 3 / 2, NUL counted.
    large.Append("abc");
    // 5000 + 3 characters and the NUL make 5004, so the new size is 5034 * 3 / 2 = 7551.
    EXPECT_EQ(large.Size(), (5004u + 30u) * 3u / 2u);
    EXPECT_EQ(std::string(large.Text()), big + "abc");

    // A raw allocation on an empty buffer leaves room for a terminator.
    StrBuf raw;
    raw.Alloc(10);
    EXPECT_EQ(raw.Size(), 11u);
    EXPECT_EQ(raw.Length(), 10);
}

TEST_F(StrBufTest, EmptyingKeepsTheBuffer)
{
    StrBuf b;
    b.Append("hello world");
    const char *p = b.Text();
    uint32_t size = b.Size();
    b.Clear();
    b.Append("short");
    EXPECT_EQ(b.Text(), p);
    EXPECT_EQ(b.Size(), size);
}

TEST_F(StrBufTest, SelfAppendDoublesTheText)
{
    for (int form = 0; form < 3; ++form) {
        // Long enough that the self-append must grow and free the old buffer.
        StrBuf b;
        // Size is 11 here and the doubled text needs 21. The source lies in the buffer being
        // replaced, so the old bytes must stay readable until they have been copied.
        b.Append("abcdefghij");
        switch (form) {
        case 0: b.Append(b.Text()); break;
        case 1: b.AppendN(b.Text(), b.Length()); break;
        case 2: b.AppendPtr(b); break;
        }
        EXPECT_STREQ(b.Text(), "abcdefghijabcdefghij") << "form " << form;
        EXPECT_EQ(b.Length(), 20);
    }
    StrBuf tail;
    tail.Append("0123456789");
    tail.AppendN(tail.Text() + 5, 3);
    EXPECT_STREQ(tail.Text(), "0123456789567");
}

TEST_F(StrBufTest, SetFromOwnBuffer)
{
    StrBuf b;
    b.Append("abcdef");
    // An outside write into the buffer, then Set with the buffer itself.
    b.Text()[3] = 0;
    // Length() is still 6 after the direct write; Set measures the text again and stops at the
    // NUL, giving 3.
    b.Set(b.Text());
    EXPECT_EQ(b.Length(), 3);
    EXPECT_STREQ(b.Text(), "abc");

    // A StrPtr over the whole own text leaves the StrBuf unchanged; one over a
    // prefix of it shortens it.
    StrBuf c;
    c.Append("xyz");
    const char *before = c.Text();
    c.Set(StrPtr(c.Text(), 3));
    EXPECT_EQ(c.Length(), 3);
    EXPECT_EQ(c.Text(), before);
    c.Set(StrPtr(c.Text(), 2));
    EXPECT_EQ(c.Length(), 2);
    EXPECT_STREQ(c.Text(), "xy");

    // A view into the middle of the own text moves to the front.
    StrBuf d;
    d.Append("0123456789");
    // Bytes 4 to 7 move to 0 to 3. The terminator belongs at index 4, the first source byte, so it
    // must not be written before the copy.
    d.Set(StrPtr(d.Text() + 4, 4));
    EXPECT_STREQ(d.Text(), "4567");
}

TEST_F(StrBufTest, CopyAndMove)
{
    StrBuf a("text");
    StrBuf b(a);
    EXPECT_STREQ(b.Text(), "text");
    EXPECT_NE(a.Text(), b.Text());
    StrBuf c(std::move(a));
    EXPECT_STREQ(c.Text(), "text");
    EXPECT_EQ(a.Length(), 0);
    EXPECT_STREQ(a.Text(), "");
    b = c;
    EXPECT_STREQ(b.Text(), "text");
    b << " " << 42 << '!' << -7;
    EXPECT_STREQ(b.Text(), "text 42!-7");
}

TEST_F(StrBufTest, EditingInPlace)
{
    // At most one "\n" goes from the end and then at most one "\r". So "line\n\r" loses just the
    // "\r", and "x\n\n" keeps one newline.
    struct Case { const char *in; const char *out; } strip[] = {
        { "line\r\n", "line" }, { "line\n\r", "line\n" }, { "\n", "" },
        { "", "" }, { "x\n\n", "x\n" }, { "no", "no" },
    };
    for (const auto &c : strip) {
        StrBuf b;
        b.Append(c.in);
        b.StripNewline();
        EXPECT_STREQ(b.Text(), c.out) << "strip " << c.in;
    }

    // Blanks are spaces alone: in "\t a " the tab stops the trim at the front, so the space behind
    // it stays as well.
    struct Case trim[] = {
        { "  a b  ", "a b" }, { "\t a ", "\t a" }, { "", "" }, { "   ", "" }, { "x", "x" },
    };
    for (const auto &c : trim) {
        StrBuf b;
        b.Append(c.in);
        b.TrimBlanks();
        EXPECT_STREQ(b.Text(), c.out) << "trim '" << c.in << "'";
        EXPECT_EQ(b.Length(), static_cast<int>(strlen(c.out)));
    }

    StrBuf t;
    EXPECT_EQ(t.TrimTrailingBlanks(), nullptr);
    t.Append("ab  ");
    EXPECT_EQ(t.TrimTrailingBlanks(), t.Text() + 2);
    EXPECT_STREQ(t.Text(), "ab");
    EXPECT_EQ(t.TrimTrailingBlanks(), nullptr);

    StrBuf p;
    p.Append("50% of %x");
    // The argument is the offset to start from, so the percent sign at index 2 is skipped. The
    // call without an argument starts at the front and doubles the doubled pair again.
    p.DoublePercents(3);
    EXPECT_STREQ(p.Text(), "50% of %%x");
    p.DoublePercents();
    EXPECT_STREQ(p.Text(), "50%% of %%%%x");

    StrBuf f;
    f.Append("abcdef");
    f.Fill("*", 4);
    EXPECT_STREQ(f.Text(), "****ef");
    f.Fill("-", 100);
    EXPECT_STREQ(f.Text(), "------");
}

TEST_F(StrBufTest, ExactAllocations)
{
    StrBuf b;
    // No byte is added for a terminator, so the content is compared with memcmp. A second call
    // adds to the first: 7 + 3 = 10.
    b.AllocExact(7);
    EXPECT_EQ(b.Size(), 7u);
    memcpy(b.Text(), "1234567", 7);
    b.AllocExact(3);
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_EQ(memcmp(b.Text(), "1234567", 7), 0);

    StrBuf r;
    r.Append("abcdefghijkl");
    r.SetLength(4);
    r.ReallocExact(4);
    EXPECT_EQ(r.Size(), 4u);
    EXPECT_EQ(memcmp(r.Text(), "abcd", 4), 0);

    StrBuf bytes;
    bytes.AppendBytes("a\0b", 3);
    EXPECT_EQ(bytes.Length(), 3);
    EXPECT_EQ(bytes.Text()[1], 0);
    bytes.Terminate();
    EXPECT_EQ(bytes.Length(), 3);
    EXPECT_EQ(bytes.Text()[3], 0);
}

TEST_F(StrBufTest, Itoa64)
{
    struct Case { int64_t v; const char *text; } cases[] = {
        { 0, "0" }, { -45, "-45" }, { 7, "7" },
        { INT64_MAX, "9223372036854775807" },
        { INT64_MIN, "-9223372036854775808" },
    };
    for (const auto &c : cases) {
        // The text is written to finish at end, so it starts at the returned pointer and not at
        // scratch. The longest case takes 20 characters and a NUL, 21 of the 24 bytes.
        char scratch[24];
        char *end = scratch + sizeof scratch;
        char *p = StrPtr::Itoa64(c.v, end);
        EXPECT_STREQ(p, c.text);
        EXPECT_EQ(end[-1], 0);
    }
}

TEST_F(StrBufTest, NumberParsing)
{
    struct Atoi { const char *text; int64_t v; } atoi[] = {
        { "  42", 42 }, { "-17x", -17 }, { "+5", 5 }, { "abc", 0 }, { "", 0 },
        { "\t\n9", 9 }, { "1 2", 1 },
    };
    for (const auto &c : atoi)
        EXPECT_EQ(StrPtr::Atoi64(c.text), c.v) << c.text;

    // The strict parser must use up the whole text. Leading space passes, trailing space does not;
    // 0x selects hexadecimal and a leading 0 octal, so "010" is 8. Values one past either end of
    // the 64-bit range are refused.
    struct Parse { const char *text; bool ok; int64_t v; } parse[] = {
        { "123", true, 123 }, { "0x1F", true, 31 }, { "010", true, 8 },
        { "-9223372036854775808", true, INT64_MIN },
        { "12a", false, 0 }, { "", false, 0 }, { "abc", false, 0 },
        { "9223372036854775808", false, 0 }, { "-9223372036854775809", false, 0 },
        { "  7", true, 7 }, { "7 ", false, 0 },
    };
    for (const auto &c : parse) {
        int64_t v = -1;
        // An arbitrary value that must survive the call, also when the number overflows. The -1 in
        // v is no expected result, so a success that stores nothing is noticed.
        errno = 1234;
        EXPECT_EQ(StrPtr::ParseInt64(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(errno, 1234);
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.text;
        }
    }

    struct Numeric { const char *text; bool decimals; bool numeric; } numeric[] = {
        { "123", false, true }, { " -12", false, true }, { "1.5", false, false },
        { "1.5", true, true }, { "1.", true, true }, { ".", true, true },
        { "", false, false }, { "-", false, false }, { "12x", false, false },
        { "1.2.3", true, false }, { "+", true, false },
    };
    for (const auto &c : numeric)
        EXPECT_EQ(StrPtr(c.text).IsNumeric(c.decimals), c.numeric) << c.text << " " << c.decimals;
}

TEST_F(StrBufTest, StartsAndEndsWith)
{
    StrPtr s("prefix.suffix");
    EXPECT_TRUE(s.StartsWith("pre", 3));
    EXPECT_FALSE(s.StartsWith("Pre", 3));
    EXPECT_TRUE(s.StartsWith("zzz", 0));
    // A count of zero or less asks for nothing and matches. A count longer than the text fails,
    // which for EndsWith keeps the start from falling before the text: 2 - 3 = -1.
    EXPECT_TRUE(s.StartsWith("zzz", -1));
    EXPECT_FALSE(StrPtr("ab").StartsWith("abc", 3));
    EXPECT_TRUE(s.EndsWith("suffix", 6));
    EXPECT_FALSE(s.EndsWith("Suffix", 6));
    EXPECT_FALSE(StrPtr("ab").EndsWith("xab", 3));
    EXPECT_TRUE(s.EndsWith("", 0));
}

// A text compared with a C string is equal only when the C string ends where
// the text does; a NUL inside the text ends the C string early.
TEST_F(StrBufTest, EqualityWithACString)
{
    static const char withNul[] = { 'a', '\0', 'b' };
    struct Case {
        StrPtr text;
        const char *other;
        bool equal;
    } cases[] = {
        { StrPtr("client-Ack"), "client-Ack", true },
        { StrPtr("client-Ack"), "client-Ac", false },
        { StrPtr("client-Ac"), "client-Ack", false },
        { StrPtr("client-Ack"), "client-ack", false },
        { StrPtr(""), "", true },
        { StrPtr(""), "a", false },
        { StrPtr("a"), "", false },
        { StrPtr(withNul, 3), "a", false },
        { StrPtr(withNul, 1), "a", true },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.text == c.other, c.equal) << c.other;
        EXPECT_EQ(c.text != c.other, !c.equal) << c.other;
    }
}

// One table over the three case modes.
TEST_F(StrBufTest, CaseModes)
{
    enum Op { Compare, CompareN, Char, Equal };
    // For the comparing operations sign is -1, 0 or 1; for Equal, 1 means equal and 0 different,
    // the other way round from a comparison.
    struct Case { int mode; Op op; const char *a; const char *b; int sign; };
    // In hybrid mode the full comparison breaks a folded tie by bytes: "abc" against "ABC" gives 1
    // because a (97) is above A (65), while CompareN and Char return 0. CompareN looks at as many
    // bytes as the left text has, so "ab" matches "abc".
    const Case cases[] = {
        // sensitive: byte order
        { 0, Compare, "abc", "ABC", 1 },
        { 0, Compare, "abc", "abc", 0 },
        { 0, Compare, "ABD", "abc", -1 },
        { 0, CompareN, "ab", "abc", 0 },
        { 0, CompareN, "AB", "abc", -1 },
        { 0, Char, "a", "A", 1 },
        { 0, Equal, "a", "A", 0 },
        // insensitive: folded
        { 1, Compare, "abc", "ABD", -1 },
        { 1, Compare, "abc", "ABC", 0 },
        { 1, Compare, "ab", "ABC", -1 },
        { 1, CompareN, "AB", "abc", 0 },
        { 1, CompareN, "abd", "ABC", 1 },
        { 1, Char, "a", "A", 0 },
        { 1, Equal, "a", "A", 1 },
        { 1, Compare, "\xe9", "\xc9", 1 },  // no folding above ASCII
        // hybrid: folded order, exact equality
        { 2, Compare, "abc", "ABD", -1 },
        { 2, Compare, "abc", "ABC", 1 },
        { 2, Compare, "ABC", "abc", -1 },
        { 2, Compare, "abc", "abc", 0 },
        { 2, CompareN, "AB", "abc", 0 },
        { 2, Char, "a", "A", 0 },
        { 2, Equal, "a", "A", 0 },
        { 2, Equal, "a", "a", 1 },
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : cases) {
        StrPtr::caseMode = c.mode;
        int got = 0;
        switch (c.op) {
        case Compare: got = sign(StrPtr::CaseCompare(c.a, c.b)); break;
        case CompareN: got = sign(StrPtr(c.a).CaseCompareN(c.b)); break;
        case Char: got = sign(StrPtr::CaseCompareChar(c.a[0], c.b[0])); break;
        case Equal: got = StrPtr::CaseEqualChar(c.a[0], c.b[0]); break;
        }
        EXPECT_EQ(got, c.sign) << "mode " << c.mode << " op " << c.op << " " << c.a << " / " << c.b;
    }

    // The loop ends in hybrid mode, where CaseCompare would tell these two apart; CompareNoCase
    // folds all the same.
    EXPECT_EQ(StrPtr::CompareNoCase("HeLLo", "hello"), 0);
    EXPECT_LT(StrPtr::CompareNoCase("a", "B"), 0);
    EXPECT_EQ(StrPtr::CompareNoCaseN("abcX", "ABCy", 3), 0);
    EXPECT_NE(StrPtr::CompareNoCaseN("abcX", "ABCy", 4), 0);
}

// A scope sets the mode of its own thread only, nests, and gives back what
// the thread had before, whatever the process-wide mode is.
TEST_F(StrBufTest, CaseModeScopeIsPerThread)
{
    StrPtr::caseMode = StrPtr::CaseHybrid;
    {
        CaseModeScope outer(StrPtr::CaseInsensitive);
        EXPECT_EQ(StrPtr::CurrentCaseMode(), StrPtr::CaseInsensitive);
        EXPECT_TRUE(StrPtr("ABC").SEqual(StrPtr("abc")));

        int otherMode = -1;
        bool otherEqual = true;
        std::thread other([&] {
            otherMode = StrPtr::CurrentCaseMode();
            otherEqual = StrPtr("ABC").SEqual(StrPtr("abc"));
        });
        // The thread writes to locals captured by reference, so they may be read only after the
        // join.
        other.join();
        EXPECT_EQ(otherMode, StrPtr::CaseHybrid);
        EXPECT_FALSE(otherEqual);

        {
            CaseModeScope inner(StrPtr::CaseSensitive);
            EXPECT_EQ(StrPtr::CurrentCaseMode(), StrPtr::CaseSensitive);
            EXPECT_GT(StrPtr::CaseCompare("a", "B"), 0);
        }
        EXPECT_EQ(StrPtr::CurrentCaseMode(), StrPtr::CaseInsensitive);
        EXPECT_EQ(StrPtr::caseMode, StrPtr::CaseHybrid);
    }
    EXPECT_EQ(StrPtr::CurrentCaseMode(), StrPtr::CaseHybrid);
    // With no scope left the thread follows the process-wide value itself, so a later change is
    // seen at once.
    StrPtr::caseMode = StrPtr::CaseSensitive;
    EXPECT_EQ(StrPtr::CurrentCaseMode(), StrPtr::CaseSensitive);
}

TEST_F(StrBufTest, FixedBuffer)
{
    FixedBuffer f;
    EXPECT_EQ(f.Size(), 0u);
    f.SetSize(100);
    char *p = f.Data();
    EXPECT_EQ(f.Size(), 100u);
    f.SetSize(100);
    EXPECT_EQ(f.Data(), p);
    f.SetSize(10);
    EXPECT_EQ(f.Size(), 10u);
}

} // namespace strbuf_test
