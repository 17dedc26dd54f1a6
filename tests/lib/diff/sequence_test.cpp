// The tokenizers, the buffered reader under them and the growth of the token
// table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "difftesthelp.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/support/tunables.h"

namespace {

using difftest::DiffFixture;
using difftest::Text;

class SequenceTest : public DiffFixture {
protected:
    // The tokens of content under a tokenizer, read back from the file.
    std::vector<std::string> Tokens(const std::string &content, int code)
    {
        Make(P("t"), content);
        auto f = File(P("t"));
        DiffFlags flags;
        flags.sequencer = code;
        Error e;
        Sequence seq(f.get(), &flags, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        std::vector<std::string> tokens;
        StrBuf token;
        for (int i = 0; i < seq.Count(); ++i) {
            seq.ReadToken(i, token);
            tokens.push_back(difftest::Str(token));
        }
        return tokens;
    }

    // Whether the one-token files a and b compare equal, by hash and exactly.
    std::pair<bool, bool> Equal(const std::string &a, const std::string &b, int code)
    {
        Files(a, b);
        auto fa = File(P("a"));
        auto fb = File(P("b"));
        DiffFlags flags;
        flags.sequencer = code;
        Error e;
        Sequence sa(fa.get(), &flags, &e);
        Sequence sb(fb.get(), &flags, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(sa.Count(), 1) << a;
        EXPECT_EQ(sb.Count(), 1) << b;
        return {sa.SameLine(0, &sb, 0) != 0, sa.Equal(0, &sb, 0) != 0};
    }
};

struct TokenCase {
    const char *name;
    int code;
    std::string content;
    std::vector<std::string> tokens;
};

TEST_F(SequenceTest, TokenizersSplitTheirWay)
{
    const std::string nul("a\0b\nc", 5);
    const TokenCase cases[] = {
        {"lines", 0, "one\ntwo\n\nlast", {"one\n", "two\n", "\n", "last"}},
        {"lines keep CR", 0, "a\r\nb\rc\n", {"a\r\n", "b\rc\n"}},
        {"lines with NUL", 0, nul, {std::string("a\0b\n", 4), "c"}},
        {"lines of an empty file", 0, "", {}},
        {"words", 1, "a bc\tde\n\nf", {"a ", "bc\t", "de\n", "\n", "f"}},
        {"words end at CR, VT and FF", 1, "a\rb\vc\fd", {"a\r", "b\v", "c\f", "d"}},
        {"line ends of all kinds", 2, "a\r\nb\rc\nd", {"a\r\n", "b\r", "c\n", "d"}},
        {"CR-only line ends", 2, "x\ry\rz\r", {"x\r", "y\r", "z\r"}},
        {"blank lines", 3, "a \n\n\t\r\n", {"a \n", "\n", "\t\r\n"}},
        {"all white space", 4, " a b \r\nc", {" a b \r\n", "c"}},
        {"character classes", 5, "ab12\xc3\xa9  ,.x\r\n\n\r\r\nq\r",
         {"ab12\xc3\xa9", "  ", ",.", "x", "\r\n", "\n", "\r\r\n", "q", "\r"}},
    };
    for (const TokenCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tokens(c.content, c.code), c.tokens);
    }
}

struct EqualCase {
    const char *name;
    std::string a, b;
    bool lines, lineEnds, blanks, allBlanks;
};

// Each pair under the four line tokenizers: equal or not (hash and exact
// comparison agree for these).
TEST_F(SequenceTest, LineTokenizersCompare)
{
    const EqualCase cases[] = {
        {"same", "a b\n", "a b\n", true, true, true, true},
        {"CR LF against LF", "a b\r\n", "a b\n", false, true, true, true},
        {"CR against LF", "a b\r", "a b\n", false, true, true, true},
        {"last line without LF", "a b", "a b\n", false, true, true, true},
        {"one blank against two", "a b\n", "a  b\n", false, false, true, true},
        {"tab against blank", "a\tb\n", "a b\n", false, false, true, true},
        {"no blank against a blank", "ab\n", "a b\n", false, false, false, true},
        {"trailing blanks", "a b \t\r\n", "a b\n", false, false, true, true},
        {"leading blank", " a\n", "a\n", false, false, false, true},
        {"different text", "a b\n", "a c\n", false, false, false, false},
        {"blank line against blanks", "\n", "  \t\n", false, false, true, true},
    };
    for (const EqualCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bool expected[] = {c.lines, c.lineEnds, c.blanks, c.allBlanks};
        const int codes[] = {0, 2, 3, 4};
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(codes[k]);
            auto [sameHash, equal] = Equal(c.a, c.b, codes[k]);
            EXPECT_EQ(equal, expected[k]);
            EXPECT_EQ(sameHash, expected[k]);
        }
    }
}

// Two different lines of the same hash: only the exact comparison tells them
// apart, and no common run is made of them.
TEST_F(SequenceTest, HashCollisionIsNoCommonRun)
{
    // hash = hash * 293 + byte (32 bits) is the same for both lines.
    const std::string one = "cvpahdm\n", two = "iymlpmw\n";
    Files("x\n" + one + "y\n", "x\n" + two + "y\n");
    auto fa = File(P("a"));
    auto fb = File(P("b"));
    DiffFlags flags;
    Error e;
    Sequence a(fa.get(), &flags, &e);
    Sequence b(fb.get(), &flags, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(a.Hash(1), b.Hash(1));
    EXPECT_TRUE(a.SameLine(1, &b, 1));
    EXPECT_FALSE(a.Equal(1, &b, 1));

    DiffAnalysis analysis(&a, &b, 0);
    const std::vector<difftest::Run> expected = {{0, 1, 0, 1}, {2, 3, 2, 3}};
    EXPECT_EQ(difftest::Runs(analysis), expected);
    EXPECT_EQ(DiffFiles(P("a"), P("b"), ""), "2c2\n< cvpahdm\n---\n> iymlpmw\n");

    // At the very start the split leaves the start marker in front.
    Files(one + "y\n", two + "y\n");
    EXPECT_EQ(DiffFiles(P("a"), P("b"), "u"), "@@ -1,2 +1,2 @@\n-cvpahdm\n+iymlpmw\n y\n");
}

// Reading through a buffer smaller than the lines, and line ends that fall
// across two buffer fills.
TEST_F(SequenceTest, TokensAcrossBufferFills)
{
    Tunables::Set("filesys.bufsize=4096");
    const std::string longLine(10000, 'x');
    std::string content = std::string(4095, 'a') + "\r\n" + longLine + "\n" + "b\r";
    EXPECT_EQ(Tokens(content, 2),
              (std::vector<std::string>{std::string(4095, 'a') + "\r\n", longLine + "\n", "b\r"}));
    EXPECT_EQ(Tokens(content, 0),
              (std::vector<std::string>{std::string(4095, 'a') + "\r\n", longLine + "\n", "b\r"}));

    // Copying with CR LF turned into LF across the same boundary.
    Make(P("t"), content);
    auto f = File(P("t"));
    Error e;
    Sequence seq(f.get(), nullptr, &e);
    ASSERT_FALSE(e.Test());
    FILE *out = std::tmpfile();
    seq.Seek(0);
    EXPECT_EQ(seq.CopyLines(out, 0, 3, 2), 0);  // ends with CR
    EXPECT_EQ(difftest::ReadBack(out), std::string(4095, 'a') + "\n" + longLine + "\nb\r");
    std::fclose(out);
}

// The token table grows from an estimate made from the file's size; content
// that translation makes longer than the file must still be read whole and
// fit.
TEST_F(SequenceTest, TableGrowsBeyondTheSizeEstimate)
{
    // 1523 lines of 20 Latin-1 letters: 31,983 bytes on disk, 62,443 as
    // UTF-8. The first capacity is 31983 / 32 + 200 = 1199; the second
    // growth's estimate, 1.3 times the size over 41 bytes a line, is 1014.
    std::string latin, utf8;
    for (int i = 0; i < 1523; ++i) {
        for (int k = 0; k < 20; ++k) {
            const unsigned char c = static_cast<unsigned char>(0xe0 + (i + k) % 16);
            latin += static_cast<char>(c);
            utf8 += static_cast<char>(0xc0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
        latin += "\n";
        utf8 += "\n";
    }
    Make(P("latin"), latin);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_UNICODE));
    f->SetPath(StrPtr(P("latin").c_str()));
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(CharSetApi::CS_ISO8859_1, CharSetApi::CS_UTF8));
    ASSERT_TRUE(cvt);
    f->SetTranslator(cvt.get());

    Error e;
    Sequence seq(f.get(), nullptr, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    ASSERT_EQ(seq.Count(), 1523);
    EXPECT_GE(seq.Capacity(), seq.Count() + 1);
    EXPECT_EQ(seq.Growths(), 2);
    EXPECT_EQ(seq.Start(1523), static_cast<int64_t>(utf8.size()));
    StrBuf token;
    seq.ReadToken(1522, token);
    EXPECT_EQ(difftest::Str(token), utf8.substr(utf8.size() - 41));
    // A translated file seeks back by reading again from its start.
    seq.ReadToken(0, token);
    EXPECT_EQ(difftest::Str(token), utf8.substr(0, 41));
}

TEST_F(SequenceTest, GrowthFromTheFileSize)
{
    const struct {
        const char *name;
        int longLines;  // lines of 100 bytes first
        int shortLines; // then lines of 2 bytes
        int capacity;
    } cases[] = {
        {"empty: the first guess", 0, 0, 200},
        {"first guess: size / 32 + 200", 0, 10, 20 / 32 + 200},
        // Second: 1.3 times the size over the bytes a line so far.
        {"second: the estimate", 0, 6000, (12000 / 10 * 13) / 2},
        // 60,000 bytes: 2075, then 78000 / 11 = 7090, then doubling twice.
        {"later growths double", 200, 20000, 7090 * 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        for (int i = 0; i < c.longLines; ++i)
            content += std::string(99, 'a') + "\n";
        for (int i = 0; i < c.shortLines; ++i)
            content += "x\n";
        Make(P("t"), content);
        auto f = File(P("t"));
        Error e;
        Sequence seq(f.get(), nullptr, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(seq.Count(), c.longLines + c.shortLines);
        EXPECT_EQ(seq.Capacity(), c.capacity);
    }
}

TEST_F(SequenceTest, CostBoundTable)
{
    const struct {
        int a, b, fast;
        const char *tunables;
        int maxCost;
    } cases[] = {
        {100, 100, 0, "", 100},          // budget over avg, at most avg
        {10, 2, 0, "", 42},              // the floor, though avg is 6
        {0, 0, 0, "", 42},
        {40000, 40000, 0, "", 2500},     // diff.slimit2 / avg
        {40000, 40000, 1, "", 250},      // fast: diff.slimit1 / avg
        {60000, 60000, 0, "", 166},      // avg over diff.sthresh: slimit1
        {1000, 1000, 1, "diff.slimit1=20000", 42},
        {40000, 40000, 0, "diff.sthresh=30000", 250},
        {2000000000, 2000000000, 0, "", 42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b) + " " + c.tunables);
        Tunables::ResetAll();
        if (*c.tunables)
            Tunables::Set(c.tunables);
        EXPECT_EQ(DiffAnalysis::MaxCost(c.a, c.b, c.fast), c.maxCost);
    }
}

TEST_F(SequenceTest, SnakeListEnds)
{
    const struct {
        const char *name;
        std::string a, b;
        std::vector<difftest::Run> runs;
    } cases[] = {
        {"empty against lines", "", "a\nb\n", {{0, 0, 0, 0}, {0, 0, 2, 2}}},
        {"lines against empty", "a\n", "", {{0, 0, 0, 0}, {1, 1, 0, 0}}},
        {"both empty", "", "", {{0, 0, 0, 0}}},
        {"identical", "a\nb\nc\n", "a\nb\nc\n", {{0, 3, 0, 3}}},
        {"change in the middle", "a\nb\nc\n", "a\nx\nc\n", {{0, 1, 0, 1}, {2, 3, 2, 3}}},
        {"change at both ends", "a\nb\nc\n", "x\nb\ny\n", {{0, 0, 0, 0}, {1, 2, 1, 2}, {3, 3, 3, 3}}},
        // An inserted copy of a line moves down as far as equal lines allow.
        {"slid insertion", "x\na\na\ny\n", "x\na\na\na\ny\n", {{0, 3, 0, 3}, {3, 4, 4, 5}}},
        {"slid deletion at the end", "a\nb\nb\n", "a\nb\n", {{0, 2, 0, 2}, {3, 3, 2, 2}}},
        {"nothing in common", "a\nb\n", "c\nd\ne\n", {{0, 0, 0, 0}, {2, 2, 3, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Files(c.a, c.b);
        auto fa = File(P("a"));
        auto fb = File(P("b"));
        Error e;
        Sequence a(fa.get(), nullptr, &e);
        Sequence b(fb.get(), nullptr, &e);
        DiffAnalysis analysis(&a, &b, 0);
        EXPECT_EQ(difftest::Runs(analysis), c.runs);
    }
}

// A saved token table compares and writes once a file is attached again.
TEST_F(SequenceTest, SavedTableAttachesLater)
{
    Files("a\nb\nc\n", "a\nx\nc\n");
    auto fa = File(P("a"));
    auto fb = File(P("b"));
    auto fa2 = File(P("a"));  // outlives the sequences that read it
    Error e;
    int count = 0, capacity = 0;
    SequenceItem *items;
    {
        Sequence loaded(fa.get(), nullptr, &e);
        items = loaded.TakeItems(count, capacity);
    }
    ASSERT_EQ(count, 3);
    Sequence saved(items, count, capacity, 0, nullptr);
    Sequence copy(items, count, capacity, 1, nullptr);
    Sequence b(fb.get(), nullptr, &e);
    EXPECT_TRUE(saved.SameLine(0, &b, 0));
    saved.Attach(fa.get(), &e);
    copy.Attach(fa2.get(), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_TRUE(saved.Equal(2, &b, 2));
    EXPECT_FALSE(saved.Equal(1, &b, 1));
    DiffAnalysis analysis(&saved, &b, 0);
    EXPECT_EQ(difftest::Runs(analysis), (std::vector<difftest::Run>{{0, 1, 0, 1}, {2, 3, 2, 3}}));
    saved.Detach();
    EXPECT_FALSE(saved.Source()->IsOpen());
}

TEST_F(SequenceTest, MissingFileFailsToOpen)
{
    auto f = File(P("missing"));
    Error e;
    Sequence seq(f.get(), nullptr, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(Text(e).find("missing"), std::string::npos) << Text(e);
    EXPECT_EQ(seq.Count(), 0);
}

} // namespace
