// The flag parser and the six output formats: goldens on small fixtures, the
// system's diff and patch as oracles on seeded random pairs, and bad input.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "difftesthelp.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/globalcharset.h"
#include "lib/support/strbuf.h"

namespace {

using difftest::DiffFixture;
using difftest::Text;

struct FlagCase {
    const char *text;
    int type, sequencer, lineEndMode, context;
};

TEST(DiffFlagsTest, ParseTable)
{
    const FlagCase cases[] = {
        {"", 0, 0, 0, -1},
        {"u", 2, 0, 0, -1},
        {"u5", 2, 0, 0, 5},
        {"u0", 2, 0, 0, 0},
        {"U12", 2, 0, 0, 12},
        {"c", 1, 0, 0, -1},
        {"C", 1, 0, 0, -1},
        {"n", 3, 0, 0, -1},
        {"h", 4, 1, 0, -1},
        {"hb", 4, 3, 0, -1},  // b overrides the word reader h chose
        {"bh", 4, 1, 0, -1},
        {"v", 4, 5, 0, -1},
        {"s", 5, 0, 0, -1},
        {"l", 0, 2, 0, -1},
        {"dw", 0, 4, 0, -1},
        {"uc", 1, 0, 0, -1},  // the later letter wins
        {"g", 0, 0, 1, -1},
        {"t", 0, 0, 2, -1},
        {"x", 0, 0, 3, -1},
        {"xg", 0, 0, 4, -1},
        {"gx", 0, 0, 4, -1},
        {"gt", 0, 0, 2, -1},
        {"LBWNSV", 0, 0, 0, -1},  // upper case of these letters does nothing
        {"1u2", 2, 0, 0, 12},
        {"u99999999999", 2, 0, 0, 0x7fffffff},
    };
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(c.text);
        DiffFlags f;
        f.Parse(c.text);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.sequencer, c.sequencer);
        EXPECT_EQ(f.lineEndMode, c.lineEndMode);
        EXPECT_EQ(f.context, c.context);
        DiffFlags g;
        g.ParseText(StrPtr(c.text));
        EXPECT_EQ(g.type, f.type);
        EXPECT_EQ(g.context, f.context);
    }
    DiffFlags null;
    null.Parse("u5");
    null.Parse(nullptr);
    EXPECT_EQ(null.type, 0);
    EXPECT_EQ(null.context, 0);
    EXPECT_EQ(null.ContextLines(), 0);
    EXPECT_EQ(DiffFlags("u").ContextLines(), 3);
}

class FileDiffTest : public DiffFixture {
protected:
    static std::string Lines(std::initializer_list<const char *> lines)
    {
        std::string text;
        for (const char *l : lines)
            text += std::string(l) + "\n";
        return text;
    }
};

// Ten lines; the second file changes line 5, adds two lines after line 8 and
// drops line 10.
const std::string kTen = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";
const std::string kTenEdited = "l1\nl2\nl3\nl4\nX5\nl6\nl7\nl8\nn1\nn2\nl9\n";

struct GoldenCase {
    const char *flags;
    std::string expected;
};

TEST_F(FileDiffTest, GoldenOutputOfEachFormat)
{
    const GoldenCase cases[] = {
        {"", "5c5\n< l5\n---\n> X5\n8a9,10\n> n1\n> n2\n10d11\n< l10\n"},
        {"c",
         "***************\n*** 2,10 ****\n  l2\n  l3\n  l4\n! l5\n  l6\n  l7\n  l8\n  l9\n- l10\n"
         "--- 2,11 ----\n  l2\n  l3\n  l4\n! X5\n  l6\n  l7\n  l8\n+ n1\n+ n2\n  l9\n"},
        {"u", "@@ -2,9 +2,10 @@\n l2\n l3\n l4\n-l5\n+X5\n l6\n l7\n l8\n+n1\n+n2\n l9\n-l10\n"},
        {"u1", "@@ -4,3 +4,3 @@\n l4\n-l5\n+X5\n l6\n@@ -8,3 +8,4 @@\n l8\n+n1\n+n2\n l9\n-l10\n"},
        {"u0", "@@ -5,1 +5,1 @@\n-l5\n+X5\n@@ -8,0 +9,2 @@\n+n1\n+n2\n@@ -10,1 +11,0 @@\n-l10\n"},
        {"n", "d5 1\na5 1\nX5\na8 2\nn1\nn2\nd10 1\n"},
        {"h",
         // Words: each line is one word here.
         "l1\nl2\nl3\nl4\n<font color=red>l5\n</font><font color=blue>X5\n</font>l6\nl7\nl8\n"
         "<font color=red></font><font color=blue>n1\nn2\n</font>l9\n<font color=red>l10\n"
         "</font><font color=blue></font>"},
        {"s", "add 1 chunks 2 lines\ndeleted 1 chunks 1 lines\nchanged 1 chunks 1 / 1 lines\n"},
    };
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(Diff(kTen, kTenEdited, c.flags), c.expected);
    }
}

// The system's diff writes the same hunks for the line formats (its file
// header lines aside).
TEST_F(FileDiffTest, SystemDiffAgreesOnTheFixture)
{
    Files(kTen, kTenEdited);
    const struct {
        const char *ours;
        const char *theirs;
        int headerLines;
    } cases[] = {{"", "", 0}, {"c", "-c", 2}, {"u", "-u", 2}, {"n", "-n", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ours);
        std::string command = std::string("diff ") + c.theirs + " '" + P("a") + "' '" + P("b") + "' > '" +
                              P("sys") + "'";
        ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
        std::string expected = Content(P("sys"));
        for (int i = 0; i < c.headerLines; ++i)
            expected.erase(0, expected.find('\n') + 1);
        EXPECT_EQ(DiffFiles(P("a"), P("b"), c.ours), expected);
    }
}

TEST_F(FileDiffTest, FormatEdgeCases)
{
    const struct {
        const char *name;
        std::string a, b;
        const char *flags;
        std::string expected;
    } cases[] = {
        {"line 5 of ten changed", kTen, "l1\nl2\nl3\nl4\nL5\nl6\nl7\nl8\nl9\nl10\n", "",
         "5c5\n< l5\n---\n> L5\n"},
        {"two lines added after line 3", Lines({"a", "b", "c", "d"}), Lines({"a", "b", "c", "x", "y", "d"}), "",
         "3a4,5\n> x\n> y\n"},
        {"RCS deletion of lines 4 and 5", Lines({"a", "b", "c", "d", "e", "f"}), Lines({"a", "b", "c", "f"}), "n",
         "d4 2\n"},
        {"unified context of 5", kTen, "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nX\n", "u5",
         "@@ -5,6 +5,6 @@\n l5\n l6\n l7\n l8\n l9\n-l10\n+X\n"},
        {"second file lacks the final LF, unified", "a\nb\n", "a\nc", "u",
         "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n"},
        {"first file lacks the final LF, unified", "a\nb", "a\nb\n", "u",
         "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        {"common last line without LF, unified", "a\nz", "b\nz", "u",
         "@@ -1,2 +1,2 @@\n-a\n+b\n z\n\\ No newline at end of file\n"},
        // No marker in the normal and context formats; the line is ended so
        // that the next output line stands on its own.
        {"second file lacks the final LF, normal", "a\nb\n", "a\nc", "", "2c2\n< b\n---\n> c\n"},
        {"first file lacks the final LF, normal", "a\nb", "a\nc\n", "", "2c2\n< b\n---\n> c\n"},
        {"second file lacks the final LF, context", "a\nb\n", "a\nc", "c",
         "***************\n*** 1,2 ****\n  a\n! b\n--- 1,2 ----\n  a\n! c\n"},
        {"second file lacks the final LF, RCS", "a\nb\n", "a\nc", "n", "d2 1\na2 1\nc"},
        {"empty against lines, unified", "", "x\ny\n", "u", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
        {"lines against empty, normal", "x\ny\n", "", "", "1,2d0\n< x\n< y\n"},
        {"lines against empty, summary", "x\ny\n", "", "s",
         "add 0 chunks 0 lines\ndeleted 1 chunks 2 lines\nchanged 0 chunks 0 / 0 lines\n"},
        {"HTML with white space ignored", "a  b\nc\n", "a b\nd\n", "hb",
         "a  b\n<font color=red>c\n</font><font color=blue>d\n</font>"},
        {"HTML of character classes", "ab, cd", "ab; cd", "v",
         "ab<font color=red>,</font><font color=blue>;</font> cd"},
        {"white space ignored", "a b\nx\n", "a  b\ny\n", "b", "2c2\n< x\n---\n> y\n"},
        {"line ends ignored", "a\r\nb\r\n", "a\nc\n", "l", "2c2\n< b\n---\n> c\n"},
        {"CR-only line ends, split by l", "a\rb\rc\r", "a\rx\rc\r", "l", "2c2\n< b\r\n---\n> x\r\n"},
        {"CR-only line ends are one line by default", "a\rb\r", "a\rc\r", "",
         "1c1\n< a\rb\r\n---\n> a\rc\r\n"},
        {"NUL bytes are content", std::string("a\0b\nc\n", 6), std::string("a\0c\nc\n", 6), "",
         std::string("1c1\n< a\0b\n---\n> a\0c\n", 20)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Diff(c.a, c.b, c.flags), c.expected);
    }
}

TEST_F(FileDiffTest, IdenticalFilesWriteNothingButHtmlAndSummary)
{
    const std::string text = "one\ntwo\r\nthree";
    for (const char *flags : {"", "c", "u", "n", "l", "b", "w"}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(Diff(text, text, flags), "");
    }
    EXPECT_EQ(Diff(text, text, "h"), "one\ntwo\nthree");
    EXPECT_EQ(Diff(text, text, "s"), "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n");
    EXPECT_EQ(Diff("", "", "u"), "");
    EXPECT_EQ(Diff("", "", "h"), "");
}

// A stream of the caller converts line ends itself: copied CR LF becomes LF
// and header lines end in LF. A file the diff opens gets CR LF header lines
// and the file lines unchanged.
TEST_F(FileDiffTest, LineEndsByOutput)
{
    const std::string a = "k\r\nold\r\n", b = "k\r\nnew\r\n";
    EXPECT_EQ(Diff(a, b, ""), "2c2\n< old\n---\n> new\n");
    EXPECT_EQ(DiffToFile(a, b, ""), "2c2\r\n< old\r\n---\r\n> new\r\n");
    EXPECT_EQ(DiffToFile(a, b, "u"), "@@ -1,2 +1,2 @@\r\n k\r\n-old\r\n+new\r\n");
    EXPECT_EQ(DiffToFile(a, b, "n"), "d2 1\r\na2 1\r\nnew\r\n");
    EXPECT_EQ(DiffToFile(a, b, "s"), "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 1 chunks 1 / 1 lines\n");
}

// --- Seeded random pairs -------------------------------------------------------------------

struct RandomPair {
    std::vector<std::string> a, b;  // lines with their LF (the last may lack it)
};

std::string Join(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += l;
    return text;
}

// A file of up to 80 lines drawn from few distinct texts (so that many lines
// repeat), and a second made from it by random deletions, insertions and
// changes. Either may lose its final LF when lastLf allows it.
RandomPair MakePair(std::mt19937 &rng, bool mayLackLf)
{
    auto line = [&]() { return "line" + std::to_string(rng() % 12) + "\n"; };
    RandomPair p;
    const int n = static_cast<int>(rng() % 81);
    for (int i = 0; i < n; ++i)
        p.a.push_back(line());
    for (size_t i = 0; i < p.a.size(); ++i) {
        switch (rng() % 10) {
        case 0:  // deleted
            break;
        case 1:  // changed
            p.b.push_back("changed" + std::to_string(rng() % 5) + "\n");
            break;
        case 2:  // lines inserted before it
            for (int k = static_cast<int>(rng() % 3); k >= 0; --k)
                p.b.push_back(line());
            p.b.push_back(p.a[i]);
            break;
        default:
            p.b.push_back(p.a[i]);
        }
    }
    if (rng() % 4 == 0)
        p.b.push_back(line());
    if (mayLackLf) {
        if (!p.a.empty() && rng() % 3 == 0)
            p.a.back().pop_back();
        if (!p.b.empty() && rng() % 3 == 0)
            p.b.back().pop_back();
    }
    return p;
}

std::string PairName(int seed)
{
    return "seed " + std::to_string(seed);
}

// The common runs really are common, and the second file is the common runs
// of the first with the second's own lines put in between.
TEST_F(FileDiffTest, RandomPairsEditScriptRebuildsTheSecondFile)
{
    std::mt19937 rng(4711);
    for (int seed = 0; seed < 150; ++seed) {
        SCOPED_TRACE(PairName(seed));
        RandomPair p = MakePair(rng, true);
        Files(Join(p.a), Join(p.b));
        auto fa = File(P("a"));
        auto fb = File(P("b"));
        Error e;
        Sequence a(fa.get(), nullptr, &e);
        Sequence b(fb.get(), nullptr, &e);
        ASSERT_EQ(a.Count(), static_cast<int>(p.a.size()));
        ASSERT_EQ(b.Count(), static_cast<int>(p.b.size()));
        DiffAnalysis analysis(&a, &b, 0);

        std::string rebuilt;
        int added = 0, addedLines = 0, deleted = 0, deletedLines = 0, changed = 0, changedA = 0, changedB = 0;
        const Snake *s = analysis.GetSnake();
        ASSERT_EQ(s->x0, 0);
        ASSERT_EQ(s->y0, 0);
        for (; s; s = s->next) {
            ASSERT_EQ(s->x1 - s->x0, s->y1 - s->y0);
            for (int k = 0; k < s->x1 - s->x0; ++k) {
                ASSERT_EQ(p.a[s->x0 + k], p.b[s->y0 + k]);
                rebuilt += p.a[s->x0 + k];
            }
            if (!s->next) {
                EXPECT_EQ(s->x1, a.Count());
                EXPECT_EQ(s->y1, b.Count());
                break;
            }
            const Snake *t = s->next;
            ASSERT_GE(t->x0, s->x1);
            ASSERT_GE(t->y0, s->y1);
            ASSERT_TRUE(t->x0 > s->x1 || t->y0 > s->y1) << "a snake pair without a difference";
            for (int j = s->y1; j < t->y0; ++j)
                rebuilt += p.b[j];
            const int da = t->x0 - s->x1, db = t->y0 - s->y1;
            if (da && db)
                ++changed, changedA += da, changedB += db;
            else if (da)
                ++deleted, deletedLines += da;
            else
                ++added, addedLines += db;
        }
        EXPECT_EQ(rebuilt, Join(p.b));

        // The summary counts the same chunks.
        std::ostringstream summary;
        summary << "add " << added << " chunks " << addedLines << " lines\ndeleted " << deleted << " chunks "
                << deletedLines << " lines\nchanged " << changed << " chunks " << changedA << " / " << changedB
                << " lines\n";
        EXPECT_EQ(DiffFiles(P("a"), P("b"), "s"), summary.str());
    }
}

// The system's patch applies our normal and unified output to the first file
// and gets the second, final line ends included.
TEST_F(FileDiffTest, RandomPairsPatchRebuildsTheSecondFile)
{
    std::mt19937 rng(20261214);
    for (int seed = 0; seed < 60; ++seed) {
        SCOPED_TRACE(PairName(seed));
        const bool normal = seed % 3 == 0;
        // The normal format has no way to tell a missing final LF.
        RandomPair p = MakePair(rng, !normal);
        const std::string a = Join(p.a), b = Join(p.b);
        const char *flags = normal ? "" : (seed % 3 == 1 ? "u" : (seed % 2 ? "u0" : "u1"));
        SCOPED_TRACE(flags);
        std::string patch = Diff(a, b, flags);
        if (!normal)
            patch = "--- a\n+++ b\n" + patch;
        Make(P("patch"), patch);
        std::string command = "patch -s -f -o '" + P("out") + "' '" + P("a") + "' -i '" + P("patch") + "' 2>&1";
        if (a == b) {
            EXPECT_EQ(patch.size(), normal ? 0u : 12u);
            continue;
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << patch;
        EXPECT_EQ(Content(P("out")), b) << patch;
        unlink(P("out").c_str());
    }
}

// The side of an HTML diff that the writer marked with color (red: the first
// file's words, blue: the second's), with the other side's words and every
// tag left out.
std::string HtmlSide(const std::string &html, const std::string &keep)
{
    std::string side;
    const std::string drop = keep == "red" ? "blue" : "red";
    for (size_t at = 0; at < html.size();) {
        const size_t open = html.find("<font color=", at);
        side += html.substr(at, open == std::string::npos ? std::string::npos : open - at);
        if (open == std::string::npos)
            break;
        const size_t textAt = html.find('>', open) + 1;
        const size_t close = html.find("</font>", textAt);
        if (html.compare(open + 12, drop.size(), drop) != 0)
            side += html.substr(textAt, close - textAt);
        at = close + 7;
    }
    return side;
}

std::string WithLf(std::string text)
{
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

// Word diffs of CR LF files on standard output: a word ends at the CR, its
// LF is the next word, and either may stand in a change. Each side of the
// output is its file with LF line ends; a file output keeps the CR LF.
TEST_F(FileDiffTest, HtmlWordDiffOfCrLfFilesOnStandardOutput)
{
    EXPECT_EQ(Diff("k\r\nold\r\n", "k\r\nnew\r\n", "h"), "k\n<font color=red>old</font><font color=blue>new</font>\n");
    EXPECT_EQ(Diff("a b\r\n", "a c\r\nd\r\n", "h"), "a <font color=red>b</font><font color=blue>c\nd</font>\n");
    EXPECT_EQ(DiffToFile("k\r\nold\r\n", "k\r\nnew\r\n", "h"),
              "k\r\n<font color=red>old\r</font><font color=blue>new\r</font>\n");
    std::mt19937 rng(61);
    for (int seed = 0; seed < 61; ++seed) {
        SCOPED_TRACE(PairName(seed));
        RandomPair p = MakePair(rng, true);
        const std::string a = Join(p.a), b = Join(p.b);
        std::string crlfA, crlfB;
        for (char c : a)
            crlfA += c == '\n' ? std::string("\r\n") : std::string(1, c);
        for (char c : b)
            crlfB += c == '\n' ? std::string("\r\n") : std::string(1, c);
        const std::string html = Diff(crlfA, crlfB, "h");
        EXPECT_EQ(HtmlSide(html, "red"), WithLf(crlfA));
        EXPECT_EQ(HtmlSide(html, "blue"), WithLf(crlfB));
    }
}

// --- Bad input and output ------------------------------------------------------------------

TEST_F(FileDiffTest, MissingInputs)
{
    Make(P("a"), "a\nb\n");
    DiffFlags u("u");
    {
        SCOPED_TRACE("second missing: unified shows the first as deleted");
        auto fa = File(P("a"));
        auto fb = File(P("missing"));
        FileDiff diff;
        Error e;
        diff.Open(fa.get(), fb.get(), &u, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_NE(Text(e).find(P("missing")), std::string::npos) << Text(e);
        FILE *out = std::tmpfile();
        diff.SetOutput(out);
        diff.WriteDeletedUnified(fa.get(), &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(difftest::ReadBack(out), "@@ -1,2 +0,0 @@\n-a\n-b\n");
        std::fclose(out);
    }
    {
        SCOPED_TRACE("first missing: the error stays, nothing written");
        auto fa = File(P("missing"));
        auto fb = File(P("a"));
        FileDiff diff;
        Error e;
        diff.Open(fa.get(), fb.get(), &u, &e);
        ASSERT_TRUE(e.Test());
        FILE *out = std::tmpfile();
        diff.SetOutput(out);
        diff.WriteDeletedUnified(fa.get(), &e);
        EXPECT_TRUE(e.Test());
        EXPECT_NE(Text(e).find(P("missing")), std::string::npos) << Text(e);
        EXPECT_EQ(difftest::ReadBack(out), "");
        std::fclose(out);
    }
    {
        SCOPED_TRACE("writing without a comparison writes nothing");
        FileDiff diff;
        FILE *out = std::tmpfile();
        diff.SetOutput(out);
        diff.Write(&u);
        EXPECT_EQ(difftest::ReadBack(out), "");
        std::fclose(out);
    }
}

TEST_F(FileDiffTest, UnwritableOutput)
{
    Files("a\n", "b\n");
    Make(P("plain"), "");
    const std::string paths[] = {P("plain") + "/out", P("nodir") + "/out", root_};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        FileDiff diff;
        Error e;
        diff.OpenOutput(path.c_str(), &e);
        ASSERT_TRUE(e.Test());
        EXPECT_NE(Text(e).find("write"), std::string::npos) << Text(e);
        EXPECT_NE(Text(e).find(path), std::string::npos) << Text(e);
        DiffFlags f;
        diff.Write(&f);  // nothing to write to: no crash
        Error closing;
        diff.CloseOutput(&closing);
        EXPECT_FALSE(closing.Test());
    }
    {
        SCOPED_TRACE("a full device fails at the close");
        auto fa = File(P("a"));
        auto fb = File(P("b"));
        DiffFlags f;
        FileDiff diff;
        Error e;
        diff.Open(fa.get(), fb.get(), &f, &e);
        diff.OpenOutput("/dev/full", &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        diff.Write(&f);
        diff.CloseOutput(&e);
        EXPECT_TRUE(e.Test());
        EXPECT_NE(Text(e).find("write: diff"), std::string::npos) << Text(e);
    }
}

// Under a Unicode character set the output path goes through the wide open,
// which takes at most 520 UTF-16 units.
TEST_F(FileDiffTest, OutputPathLongerThanTheWideLimit)
{
    std::string dir = root_;
    for (int i = 0; i < 3; ++i) {
        dir += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    const std::string path = dir + "/out";
    const int saved = GlobalCharSet::Get();
    for (int charset : {static_cast<int>(CharSetApi::CS_UTF8), 0}) {
        SCOPED_TRACE(charset);
        GlobalCharSet::Set(charset);
        FileDiff diff;
        Error e;
        diff.OpenOutput(path.c_str(), &e);
        diff.CloseOutput(&e);
        EXPECT_EQ(e.Test(), charset != 0) << Text(e);
        EXPECT_EQ(Exists(path), charset == 0);
    }
    GlobalCharSet::Set(saved);
}

} // namespace
