// Joins, the join test, joined insertion and disambiguation of map tables.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/map/maptable.h"
#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "maptestutil.h"

namespace mapjoin_test {

// A map line in plain strings, with its own copies of the texts, so that an expected table can be
// written as an initializer and compared after the MapTable is gone.
struct Line {
    int type;
    std::string left;
    std::string right;
};

// Inserts in the order given, so a later line has precedence over an earlier one where both match
// the same path.
void Fill(MapTable &t, const std::vector<Line> &lines)
{
    for (const Line &l : lines)
        t.Insert(StrPtr(l.left.c_str()), StrPtr(l.right.c_str()), l.type);
}

// The lines in view order (lowest slot first).
std::vector<Line> Lines(MapTable &t)
{
    std::vector<Line> v;
    // Index 0 is the line inserted last, so counting down from Count() - 1 gives the lines back in
    // the order Fill took them.
    for (int i = t.Count() - 1; i >= 0; --i) {
        MapItem *item = t.ItemAt(i);
        v.push_back({ item->type, Str(item->Lhs().Text()), Str(item->Rhs().Text()) });
    }
    return v;
}

// Vector comparison and gtest's EXPECT_EQ find this operator and the printer below through the
// argument's namespace, so both have to stay in the namespace of Line.
bool operator==(const Line &a, const Line &b)
{
    return a.type == b.type && a.left == b.left && a.right == b.right;
}

std::ostream &operator<<(std::ostream &os, const Line &l)
{
    return os << "{" << l.type << " " << l.left << " -> " << l.right << "}";
}

// Direction 0 goes from left to right and 1 from right to left. An unmapped path gives "-", which
// cannot be mistaken for a result here because the mapped paths start with "//".
std::string Translate(MapTable &t, int d, const std::string &path)
{
    StrBuf out;
    return t.Translate(d, StrPtr(path.c_str()), out) ? Str(out) : "-";
}

// Random mapping lines whose patterns match every path in one way only:
// wildcards are whole components, at most one "..." per side, and both sides
// hold the same wildcards (numbered ones may change places).
class LineGenerator {
public:
    // The standard fixes the sequence of mt19937 for a given seed, so a failing round number can
    // be reproduced by running the test again.
    explicit LineGenerator(unsigned seed) : rng(seed) {}

    // Gives 0 to n - 1, so n must be positive. Callers also use it as odds: Pick(2) is true half
    // of the time, !Pick(4) one time in four.
    int Pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    std::string Side(const std::string &root, const std::vector<std::string> &wilds)
    {
        std::string s = root;
        size_t w = 0;
        int literals = Pick(3);
        while (w < wilds.size() || literals > 0) {
            // Once the literals are used up a wildcard is taken without drawing. The else branch
            // is therefore reached only while literals is above zero, and each pass uses up one
            // component, which ends the loop.
            if (w < wilds.size() && (literals == 0 || Pick(2))) {
                s += "/" + wilds[w++];
            } else {
                const char *words[] = { "a", "b", "x" };
                s += std::string("/") + words[Pick(3)];
                --literals;
            }
        }
        return s;
    }

    // Draws the wildcards once and builds both sides from that list, so that each wildcard on the
    // left has its partner on the right. Up to two single-component wildcards come first and "..."
    // can only be the last one.
    Line Make(const std::string &leftRoot, const std::string &rightRoot, bool withExclusions)
    {
        std::vector<std::string> wilds;
        int n = Pick(3);
        // Numbers follow the position, so two numbered wildcards in one line are always %%1 and
        // %%2 and never the same number twice.
        for (int i = 0; i < n; ++i)
            wilds.push_back(Pick(2) ? "*" : "%%" + std::to_string(i + 1));
        if (Pick(3))
            wilds.push_back("...");
        // Stars pair up by position and numbered wildcards by number, so only a pair of numbered
        // ones can be exchanged without changing which wildcard belongs to which.
        std::vector<std::string> rightWilds = wilds;
        // Numbered wildcards may swap places on the right.
        if (rightWilds.size() >= 2 && rightWilds[0].rfind("%%", 0) == 0 && rightWilds[1].rfind("%%", 0) == 0 && Pick(2))
            std::swap(rightWilds[0], rightWilds[1]);
        // Only includes and exclusions are generated. The round trip checked in
        // DisambiguationIsOneToOne depends on this, since an andmap keeps a second mapping for its
        // left side.
        int type = withExclusions && !Pick(4) ? MT_EXCLUDE : MT_INCLUDE;
        // Braced initializers are evaluated from left to right, so the left side takes its random
        // draws before the right one and the sequence is the same with each compiler.
        return { type, Side(leftRoot, wilds), Side(rightRoot, rightWilds) };
    }

    // Draws lines until count of them have passed validation; a rejected line is replaced by a new
    // draw, so the table always has the requested size.
    std::vector<Line> Table(const std::string &leftRoot, const std::string &rightRoot, int count,
                            bool withExclusions)
    {
        std::vector<Line> lines;
        while (static_cast<int>(lines.size()) < count) {
            Line l = Make(leftRoot, rightRoot, withExclusions);
            MapPath a, b;
            a.Set(l.left.c_str());
            b.Set(l.right.c_str());
            // A new Error for each candidate, because a report left from a rejected line would
            // reject the ones after it too.
            Error e;
            a.Validate(&b, &e);
            if (!e.Test())
                lines.push_back(l);
        }
        return lines;
    }

private:
    std::mt19937 rng;
};

// Every path below root of one to four components from a, b and x.
std::vector<std::string> Paths(const std::string &root)
{
    // The root only seeds the first level and is not in the result. Three words over four levels
    // give 3 + 9 + 27 + 81 = 120 paths.
    std::vector<std::string> out, level = { root };
    const char *words[] = { "a", "b", "x" };
    for (int depth = 0; depth < 4; ++depth) {
        std::vector<std::string> next;
        for (const std::string &p : level)
            for (const char *w : words)
                next.push_back(p + "/" + w);
        out.insert(out.end(), next.begin(), next.end());
        level = next;
    }
    return out;
}

using MapJoinTest = MapTest;

// Joins small tables on the side they share and compares the resulting lines, with and without a
// search tree on the second table.
TEST_F(MapJoinTest, JoinExamples)
{
    struct Case {
        std::vector<Line> a;
        // The side of a that is matched against otherSide of b. The joined lines have the
        // remaining side of a on the left and the remaining side of b on the right.
        int side;
        std::vector<Line> b;
        int otherSide;
        // Worked example for the swapped wildcards: //w/%%2/%%1 meets //w/y/... with %%2 = y and
        // %%1 = the rest, so a's left side becomes //a/%%1/y and b's right side //c/%%1.
        std::vector<Line> joined;
    } cases[] = {
        { { { MT_INCLUDE, "//a/...", "//w/..." } }, 1, { { MT_INCLUDE, "//w/x/...", "//c/x/..." } }, 0,
          { { MT_INCLUDE, "//a/x/...", "//c/x/..." } } },
        // Star against dots: the joined wildcard is a numbered one.
        { { { MT_INCLUDE, "//a/*", "//w/*" } }, 1, { { MT_INCLUDE, "//w/...", "//c/..." } }, 0,
          { { MT_INCLUDE, "//a/%%1", "//c/%%1" } } },
        { { { MT_INCLUDE, "//x/...", "//a/..." } }, 1, { { MT_INCLUDE, "//b/...", "//y/..." } }, 0, {} },
        // Dots against dots stay dots.
        { { { MT_INCLUDE, "//a/...", "//w/..." } }, 1, { { MT_INCLUDE, "//w/...", "//c/..." } }, 0,
          { { MT_INCLUDE, "//a/...", "//c/..." } } },
        // Orientation: this table's left side with the other's right side.
        { { { MT_INCLUDE, "//w/...", "//a/..." } }, 0, { { MT_INCLUDE, "//c/x/...", "//w/x/..." } }, 1,
          { { MT_INCLUDE, "//a/x/...", "//c/x/..." } } },
        // A literal path against a pattern.
        { { { MT_INCLUDE, "//a/%%1/%%2", "//w/%%2/%%1" } }, 1, { { MT_INCLUDE, "//w/y/...", "//c/..." } }, 0,
          { { MT_INCLUDE, "//a/%%1/y", "//c/%%1" } } },
        // Exclusions carry through.
        { { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_EXCLUDE, "//a/t/...", "//w/t/..." } }, 1,
          { { MT_INCLUDE, "//w/...", "//c/..." } }, 0,
          { { MT_INCLUDE, "//a/...", "//c/..." }, { MT_EXCLUDE, "//a/t/...", "//c/t/..." } } },
    };
    int n = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n++);
        // The tree is built on the side being joined. It may change how candidates are found but
        // not the lines or their order.
        for (int withTree = 0; withTree < 2; ++withTree) {
            MapTable a, b;
            Fill(a, c.a);
            Fill(b, c.b);
            if (withTree)
                b.Sort(c.otherSide);
            std::unique_ptr<MapTable> j(a.Join(c.side, &b, c.otherSide));
            EXPECT_EQ(Lines(*j), c.joined);
            // Holds for the case without common paths as well: an empty join has a reason only
            // when a limit was hit, not when nothing matched.
            EXPECT_EQ(j->EmptyReason(), nullptr);
        }
    }
}

// An exclusion on either side makes the joined line an exclusion, and an include gives way to the
// other type. Order matters between MT_AT and MT_ANDMAP, where the second line's type wins: A with
// T gives T, T with A gives A.
TEST_F(MapJoinTest, JoinedLineTypes)
{
    const int I = MT_INCLUDE, X = MT_EXCLUDE, O = MT_OVERLAY, D = MT_DOLLAR, T = MT_AT, A = MT_ANDMAP;
    struct Case {
        int first;
        int second;
        int joined;
    } cases[] = {
        { I, I, I }, { I, X, X }, { X, I, X }, { X, A, X }, { A, X, X }, { O, I, O }, { I, O, O },
        { O, D, D }, { D, O, D }, { T, D, D }, { D, T, D }, { A, T, T }, { T, A, A }, { D, A, A },
        { A, D, A }, { A, O, A }, { O, A, A }, { T, O, T }, { A, A, A },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " with " << c.second);
        MapTable a, b;
        a.Insert(StrPtr("//a/..."), StrPtr("//w/..."), c.first);
        b.Insert(StrPtr("//w/..."), StrPtr("//c/..."), c.second);
        std::unique_ptr<MapTable> j(a.Join(1, &b, 0));
        // Asserted before ItemAt(0) is read. The count is one for exclusions too, so the join
        // stores them even with no include to cut from.
        ASSERT_EQ(j->Count(), 1);
        EXPECT_EQ(j->ItemAt(0)->type, c.joined);
    }
}

// Translating through a join equals translating through one table and then the
// other, for every path of a set, in both orientations and whether or not the
// second table has its search tree. Joins are of settled tables (as ViewMap joins
// them): in an unsettled one a higher line whose image the other table does not
// map would not hide the lower lines beneath it.
TEST_F(MapJoinTest, JoinComposesTranslations)
{
    LineGenerator gen(7);
    std::vector<std::string> depotPaths = Paths("//d");
    std::vector<std::string> wsPaths = Paths("//w");
    // Counts the comparisons that had a real target. Without it the test would also pass if
    // generated tables mapped nothing, since "-" equals "-".
    int mapped = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        MapTable a, b, c;
        Fill(a, gen.Table("//d", "//w", 1 + gen.Pick(5), true));  // //d -> //w
        Fill(b, gen.Table("//w", "//c", 1 + gen.Pick(5), true));  // //w -> //c
        Fill(c, gen.Table("//e", "//d", 1 + gen.Pick(5), true));  // //e -> //d
        a.Disambiguate();
        b.Disambiguate();
        c.Disambiguate();

        // The first pass joins without trees and the second with them; b is sorted on its left and
        // c on its right because those are the sides the joins below match.
        for (int withTree = 0; withTree < 2; ++withTree) {
            if (withTree) {
                b.Sort(0);
                c.Sort(1);
            }
            // a's right with b's left: //d -> //c.
            std::unique_ptr<MapTable> ab(a.Join(1, &b, 0));
            for (const std::string &p : depotPaths) {
                // The expected answer comes from two separate translations, and a path lost in the
                // first step must be lost in the join as well.
                std::string q = Translate(a, 0, p);
                std::string expect = q == "-" ? "-" : Translate(b, 0, q);
                ASSERT_EQ(Translate(*ab, 0, p), expect) << p;
                mapped += expect != "-";
            }
            // a's left with c's right: //w -> //e.
            std::unique_ptr<MapTable> ac(a.Join(0, &c, 1));
            for (const std::string &p : wsPaths) {
                // Both steps run from right to left here, //w to //d through a and //d to //e
                // through c. The joined table is still read in direction 0, because a's right side
                // has become its left.
                std::string q = Translate(a, 1, p);
                std::string expect = q == "-" ? "-" : Translate(c, 1, q);
                ASSERT_EQ(Translate(*ac, 0, p), expect) << p;
                mapped += expect != "-";
            }
        }
    }
    // Each round makes 2 * (120 + 120) = 480 comparisons, 72000 in all, so this bound only catches
    // a generator whose tables hardly ever meet.
    EXPECT_GT(mapped, 500);
}

// JoinTest answers whether the given pattern, itself allowed to hold wildcards, shares a path with
// what the table maps on side dir. Overlap with an exclusion alone does not count.
TEST_F(MapJoinTest, JoinTest)
{
    MapTable view;
    view.Insert(StrPtr("//a/..."), StrPtr("//w/..."), MT_INCLUDE);
    view.Insert(StrPtr("//a/tmp/..."), StrPtr("//w/tmp/..."), MT_EXCLUDE);
    view.Insert(StrPtr("//a/one/*"), StrPtr("//w/one/*"), MT_INCLUDE);
    struct Case {
        int dir;
        const char *path;
        int answer;
    } cases[] = {
        { 0, "//a/b/*.c", 1 },      { 0, "//b/...", 0 },         { 0, ".../*.txt", 1 },
        { 0, "//a/tmp/x", 0 },      // only the exclusion
        { 0, "//a/tmp/...", 0 },    // the include's overlap is all hidden by it
        { 0, "//a/...", 1 },        { 1, "//w/x/...", 1 },       { 1, "//a/x", 0 },
        { 0, "//a/one/x", 1 },
    };
    for (int withTree = 0; withTree < 2; ++withTree) {
        // Both sides are sorted because the cases ask in both directions; the answers must match
        // those of the first pass.
        if (withTree) {
            view.Sort(0);
            view.Sort(1);
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.path << " tree " << withTree);
            EXPECT_EQ(view.JoinTest(c.dir, StrPtr(c.path)), c.answer);
        }
    }

    // As the ignore rules ask it: can a rule match anything inside a directory?
    MapTable dir;
    // Only the left side is asked about, so the right side can stay empty.
    dir.Insert(StrPtr("//ws/data/..."), StrPtr(""), MT_INCLUDE);
    EXPECT_EQ(dir.JoinTest(0, StrPtr("//ws/data/keep.txt")), 1);
    EXPECT_EQ(dir.JoinTest(0, StrPtr(".../keep.txt")), 1);
    EXPECT_EQ(dir.JoinTest(0, StrPtr("//ws/other/keep.txt")), 0);
    // The pattern needs the slash before its "...", so the directory's own path does not match it.
    EXPECT_EQ(dir.JoinTest(0, StrPtr("//ws/data")), 0);
    MapTable star;
    star.Insert(StrPtr("//ws/*"), StrPtr(""), MT_INCLUDE);
    EXPECT_EQ(star.JoinTest(0, StrPtr("//ws/x/y")), 0);
    EXPECT_EQ(star.JoinTest(0, StrPtr("//ws/...")), 1);

    MapTable empty;
    // Even a pattern that matches every path finds nothing in a table without lines.
    EXPECT_EQ(empty.JoinTest(0, StrPtr("...")), 0);
}

// InsertJoined leaves out a line when an earlier one covers both of its sides with matching
// wildcards. The counts show which insertions were kept.
TEST_F(MapJoinTest, InsertJoinedDropsCoveredLines)
{
    MapTable t;
    t.InsertJoined(StrPtr("//a/..."), StrPtr("//w/..."), MT_INCLUDE);
    t.InsertJoined(StrPtr("//a/b/..."), StrPtr("//w/b/..."), MT_EXCLUDE);  // covered
    t.InsertJoined(StrPtr("//a/b/..."), StrPtr("//v/b/..."), MT_INCLUDE);  // right not covered
    // The exclusion was dropped beneath the earlier include. The third line stays because
    // //a/b/... would lead to //w/b/... through the first line, not to //v/b/....
    EXPECT_EQ(t.Count(), 2);

    // Overlays are only dropped for identical texts.
    t.InsertJoined(StrPtr("//a/c/..."), StrPtr("//w/c/..."), MT_OVERLAY);
    t.InsertJoined(StrPtr("//a/c/..."), StrPtr("//w/c/..."), MT_OVERLAY);
    // The first overlay is kept although //a/... covers it, and the second is dropped as an exact
    // repeat, so only one line was added.
    EXPECT_EQ(t.Count(), 3);
    t.InsertJoined(StrPtr("//a/c/x"), StrPtr("//w/c/x"), MT_INCLUDE);  // covered by //a/...
    EXPECT_EQ(t.Count(), 3);
    MapTable o;
    o.InsertJoined(StrPtr("//o/..."), StrPtr("//p/..."), MT_OVERLAY);
    o.InsertJoined(StrPtr("//o/x"), StrPtr("//p/x"), MT_INCLUDE);
    // An earlier overlay does not absorb a line of another type either, although it covers both
    // sides of //o/x.
    EXPECT_EQ(o.Count(), 2);

    // Only the last lookback lines are compared.
    MapTable l;
    // When //a/x arrives, the last two lines are //p and //q. The covering //a/... is out of reach
    // by then, so all four lines stay.
    l.SetLookback(2);
    l.InsertJoined(StrPtr("//a/..."), StrPtr("//w/..."), MT_INCLUDE);
    l.InsertJoined(StrPtr("//p"), StrPtr("//p"), MT_INCLUDE);
    l.InsertJoined(StrPtr("//q"), StrPtr("//q"), MT_INCLUDE);
    l.InsertJoined(StrPtr("//a/x"), StrPtr("//w/x"), MT_INCLUDE);
    EXPECT_EQ(l.Count(), 4);
}

TEST_F(MapJoinTest, LineLimitGivesEmptyMapWithReason)
{
    // Three by three distinct intersections: nine lines.
    MapTable a, b;
    // Every left line ends in the whole of //w, so each meets all three lines of b; for example 1
    // with 2 gives //d/1/2/... and //c/2/....
    for (const char *k : { "1", "2", "3" }) {
        a.Insert(StrPtr((std::string("//d/") + k + "/...").c_str()), StrPtr("//w/..."), MT_INCLUDE);
        b.Insert(StrPtr((std::string("//w/") + k + "/...").c_str()),
                 StrPtr((std::string("//c/") + k + "/...").c_str()), MT_INCLUDE);
    }
    std::unique_ptr<MapTable> j(a.Join(1, &b, 0));
    EXPECT_EQ(j->Count(), 9);
    EXPECT_EQ(j->EmptyReason(), nullptr);

    // The join has exactly nine lines, so with map.joinmax2 at 9 reaching the number already
    // counts as too many.
    for (const char *setting : { "map.joinmax1=3", "map.joinmax2=9" }) {
        SCOPED_TRACE(setting);
        // Clears the setting of the previous pass, so that each limit is shown to work on its own.
        Tunables::ResetAll();
        Tunables::Set(setting);
        std::unique_ptr<MapTable> k(a.Join(1, &b, 0));
        // A join over the limit gives no lines at all rather than the ones found so far, since a
        // partial map could lack exclusions that belong to it.
        EXPECT_EQ(k->Count(), 0);
        ASSERT_NE(k->EmptyReason(), nullptr);
        EXPECT_EQ(k->EmptyReason()->SubCode(), 73);
        EXPECT_FALSE(k->HasMaps());

        // The reason passes on through a further join with the empty result.
        std::unique_ptr<MapTable> m(k->Join(1, &b, 0));
        EXPECT_EQ(m->Count(), 0);
        // This compares pointers: the second join hands on the same reason object instead of
        // making one of its own.
        EXPECT_EQ(m->EmptyReason(), k->EmptyReason());
    }
}

TEST_F(MapJoinTest, WildcardLimitGivesEmptyMapWithReason)
{
    Tunables::Set("map.maxwild=1");
    for (int withTree = 0; withTree < 2; ++withTree) {
        SCOPED_TRACE(withTree);
        MapTable a, b;
        a.Insert(StrPtr("//d/x/..."), StrPtr("//w/x/..."), MT_INCLUDE);
        a.Insert(StrPtr("//d/*/*"), StrPtr("//w/*/*"), MT_INCLUDE);
        b.Insert(StrPtr("//w/*/*"), StrPtr("//c/*/*"), MT_INCLUDE);
        if (withTree)
            b.Sort(0);
        std::unique_ptr<MapTable> j(a.Join(1, &b, 0));
        EXPECT_EQ(j->Count(), 0);
        EXPECT_EQ(j->JoinError(), 1);
        ASSERT_NE(j->EmptyReason(), nullptr);
        EXPECT_EQ(j->EmptyReason()->SubCode(), 73);
    }
    // One new wildcard is within the limit.
    MapTable a, b;
    a.Insert(StrPtr("//d/*"), StrPtr("//w/*"), MT_INCLUDE);
    b.Insert(StrPtr("//w/*"), StrPtr("//c/*"), MT_INCLUDE);
    std::unique_ptr<MapTable> j(a.Join(1, &b, 0));
    // The limit is inclusive: the setting of 1 still applies here, and a joined line with %%1
    // alone passes without an error.
    EXPECT_EQ(Lines(*j), (std::vector<Line>{ { MT_INCLUDE, "//d/%%1", "//c/%%1" } }));
    EXPECT_EQ(j->JoinError(), 0);
}

// Disambiguate puts exclusions directly after the line they cut, and before the later line that
// takes the paths over. The order in the expected tables is therefore part of the check.
TEST_F(MapJoinTest, DisambiguationExamples)
{
    struct Case {
        std::vector<Line> in;
        // In the first case the later line takes //a/b on the left and //w/x on the right. The
        // earlier line loses both: //a/b/... with its image //w/b/..., and //w/x/... with its
        // source //a/x/....
        std::vector<Line> out;
    } cases[] = {
        { { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_INCLUDE, "//a/b/...", "//w/x/..." } },
          { { MT_INCLUDE, "//a/...", "//w/..." },
            { MT_EXCLUDE, "//a/x/...", "//w/x/..." },
            { MT_EXCLUDE, "//a/b/...", "//w/b/..." },
            { MT_INCLUDE, "//a/b/...", "//w/x/..." } } },
        // The later line covers both sides of the overlap: nothing to exclude.
        { { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_INCLUDE, "//a/b/...", "//w/b/..." } },
          { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_INCLUDE, "//a/b/...", "//w/b/..." } } },
        // An exclusion with no line before it goes.
        { { { MT_EXCLUDE, "//a/x/...", "//w/x/..." }, { MT_INCLUDE, "//a/...", "//w/..." } },
          { { MT_INCLUDE, "//a/...", "//w/..." } } },
        // An exclusion after a line survives as that line's exclusion.
        { { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_EXCLUDE, "//a/x/...", "//w/x/..." } },
          { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_EXCLUDE, "//a/x/...", "//w/x/..." } } },
        // Overlays hide nothing.
        { { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_OVERLAY, "//b/...", "//w/..." } },
          { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_OVERLAY, "//b/...", "//w/..." } } },
    };
    int n = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n++);
        MapTable t;
        Fill(t, c.in);
        t.Disambiguate();
        EXPECT_EQ(Lines(t), c.out);
    }

    MapTable t;
    Fill(t, cases[0].in);
    t.Disambiguate();
    // Only //a/b/y could lead to //w/b/y, but that path now goes to //w/x/y. Likewise //a/x/y
    // below stays unmapped because its old target belongs to //a/b/y.
    EXPECT_EQ(Translate(t, 1, "//w/b/y"), "-");
    EXPECT_EQ(Translate(t, 1, "//w/x/y"), "//a/b/y");
    EXPECT_EQ(Translate(t, 0, "//a/x/y"), "-");
    EXPECT_EQ(Translate(t, 0, "//a/b/y"), "//w/x/y");
    EXPECT_EQ(Translate(t, 0, "//a/c"), "//w/c");
}

// A line wholly covered by a later line that maps its paths elsewhere keeps its
// exclusion, so that a join cannot reach it.
TEST_F(MapJoinTest, DisambiguationKeepsExclusionsOfDeadLines)
{
    // The second line covers both sides of the first but sends //depot/a/f to //ws/a/f, so no path
    // maps through the first line any more.
    MapTable view;
    Fill(view, { { MT_INCLUDE, "//depot/a/...", "//ws/b/..." }, { MT_INCLUDE, "//depot/...", "//ws/..." } });
    view.Disambiguate();
    EXPECT_EQ(Lines(view), (std::vector<Line>{ { MT_INCLUDE, "//depot/a/...", "//ws/b/..." },
                                               { MT_EXCLUDE, "//depot/a/...", "//ws/b/..." },
                                               { MT_INCLUDE, "//depot/...", "//ws/..." } }));
    EXPECT_EQ(Translate(view, 0, "//depot/a/f"), "//ws/a/f");
    EXPECT_EQ(Translate(view, 1, "//ws/b/f"), "//depot/b/f");

    // The subset does not map //ws/a, so the joined include only reaches //depot/b/.... Without
    // the kept exclusion, the dead first line would come through as //depot/a/... to //c/....
    MapTable subset;
    subset.Insert(StrPtr("//ws/b/..."), StrPtr("//c/..."), MT_INCLUDE);
    std::unique_ptr<MapTable> j(view.Join(1, &subset, 0));
    EXPECT_EQ(Translate(*j, 0, "//depot/a/f"), "-");
    EXPECT_EQ(Translate(*j, 0, "//depot/b/f"), "//c/f");
    EXPECT_EQ(Translate(*j, 1, "//c/f"), "//depot/b/f");
}

// With partners, the wildcard values that make pl match ql must also turn pr into qr. In the third
// case %%1 = x and %%2 = the other's %%1, so //w/%%2/%%1 becomes //w/%%1/x.
TEST_F(MapJoinTest, CoversWithPartners)
{
    struct Case {
        const char *pl, *pr, *ql, *qr;
        bool covers;
    } cases[] = {
        { "//a/...", "//w/...", "//a/b/...", "//w/b/...", true },
        { "//a/...", "//w/...", "//a/b/...", "//w/x/...", false },
        { "//a/%%1/%%2", "//w/%%2/%%1", "//a/x/%%1", "//w/%%1/x", true },
        { "//a/%%1/%%2", "//w/%%2/%%1", "//a/x/%%1", "//w/x/%%1", false },
        { "//a/*/*/...", "//w/*/*/...", "//a/b/b/%%1/%%2", "//w/b/b/%%1/%%2", true },
        { "//a/*/*/...", "//w/a/*/*/...", "//a/b/b/%%1/%%2", "//w/a/%%1/b/%%2", false },
        { "//a/...", "//w/x", "//a/b", "//w/x", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pl) + " " + c.pr + " over " + c.ql + " " + c.qr);
        MapPath pl, pr, ql, qr;
        pl.Set(c.pl);
        pr.Set(c.pr);
        ql.Set(c.ql);
        qr.Set(c.qr);
        EXPECT_EQ(pl.Covers(ql, &pr, &qr), c.covers);
        // Taken alone, the left pattern covers the other in every case, so a false above comes
        // from the partners only.
        EXPECT_TRUE(pl.Covers(ql));
    }
}

TEST_F(MapJoinTest, DisambiguationKeepsAndmapLeftSides)
{
    // An andmap adds a mapping on the left and takes none away there; on the
    // right it takes over like any line.
    MapTable t;
    Fill(t, { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_ANDMAP, "//a/x/...", "//v/x/..." },
              { MT_ANDMAP, "//c/...", "//w/c/..." } });
    MapTable original;
    // Disambiguate changes the table in place, so the copy for comparison has to be made before it
    // runs.
    original.InsertTable(t, 1, 0);
    t.Disambiguate();
    EXPECT_EQ(Lines(t), (std::vector<Line>{ { MT_INCLUDE, "//a/...", "//w/..." },
                                            { MT_EXCLUDE, "//a/c/...", "//w/c/..." },
                                            { MT_ANDMAP, "//a/x/...", "//v/x/..." },
                                            { MT_ANDMAP, "//c/...", "//w/c/..." } }));
    EXPECT_EQ(Translate(original, 0, "//a/x/q"), "//w/x/q");
    EXPECT_EQ(Translate(t, 0, "//a/x/q"), "//w/x/q");
    EXPECT_EQ(Translate(t, 1, "//v/x/q"), "//a/x/q");
    EXPECT_EQ(Translate(t, 1, "//w/x/q"), "//a/x/q");
    EXPECT_EQ(Translate(original, 0, "//a/c/q"), "//w/c/q");
    // The andmap took over //w/c on the right, which now leads back to //c. The first line
    // therefore has to give up //a/c, although no other line maps it from the left.
    EXPECT_EQ(Translate(t, 0, "//a/c/q"), "-");
    EXPECT_EQ(Translate(t, 1, "//w/c/q"), "//c/q");
}

// After disambiguation every path maps through at most one line: what maps in one
// direction maps back to where it came from, and the answers are the original
// table's.
TEST_F(MapJoinTest, DisambiguationIsOneToOne)
{
    // A seed of its own gives other tables than the join test, with two to seven lines each so
    // that overlaps are frequent.
    LineGenerator gen(11);
    std::vector<std::string> left = Paths("//d");
    std::vector<std::string> right = Paths("//w");
    int mapped = 0, changed = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        MapTable original, t;
        Fill(original, gen.Table("//d", "//w", 2 + gen.Pick(6), true));
        t.InsertTable(original, 1, 0);
        t.Disambiguate();
        for (int d = 0; d < 2; ++d) {
            for (const std::string &p : d ? right : left) {
                std::string q = Translate(t, d, p);
                std::string before = Translate(original, d, p);
                // Paths that differ from the original can only be ones that became unmapped, since
                // the assertion below rejects a path that moved to another target.
                changed += q != before;
                if (q == "-")
                    continue;
                ++mapped;
                ASSERT_EQ(q, before) << p;
                // Translating the result back must give the starting path; two lines sharing a
                // target would fail here for one of their sources.
                ASSERT_EQ(Translate(t, 1 - d, q), p) << p << " -> " << q;
            }
        }
    }
    EXPECT_GT(mapped, 500);
    // Shows that lines really were cut; if Disambiguate did nothing, this count would be zero.
    EXPECT_GT(changed, 50);
}

// Insert takes patterns without validating them. A line with "..." on one side and 25 stars on the
// other must drop out of joins and translation without disturbing its neighbours.
TEST_F(MapJoinTest, UnvalidatedPatternsInJoins)
{
    std::string many = "//w";
    for (int i = 0; i < 25; ++i)
        many += "/*";
    MapTable a, b;
    a.Insert(StrPtr("//d/..."), StrPtr(many.c_str()), MT_INCLUDE);
    a.Insert(StrPtr("//d/x/..."), StrPtr("//w/x/..."), MT_INCLUDE);
    b.Insert(StrPtr("//w/..."), StrPtr("//c/..."), MT_INCLUDE);
    b.Insert(StrPtr(many.c_str()), StrPtr("//c/..."), MT_INCLUDE);
    std::unique_ptr<MapTable> j(a.Join(1, &b, 0));
    // Only the pair of well-formed lines yields a result; neither line that contains the long
    // pattern contributes.
    EXPECT_EQ(Lines(*j), (std::vector<Line>{ { MT_INCLUDE, "//d/x/...", "//c/x/..." } }));
    a.Disambiguate();
    b.Disambiguate();
    // The malformed line maps nothing after disambiguation, while //d/x/y below still goes through
    // the line next to it.
    EXPECT_EQ(Translate(a, 0, "//d/y"), "-");
    EXPECT_EQ(Translate(a, 0, "//d/x/y"), "//w/x/y");
}

} // namespace mapjoin_test
