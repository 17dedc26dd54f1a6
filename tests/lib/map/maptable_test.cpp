// The view map table: the search rule, translation both ways, list operations,
// the debug dump, and the search tree against a linear search.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/map/maptable.h"
#include "maptestutil.h"

namespace maptable_test {

struct Line {
    // One of the MT_ values, passed to Insert unchanged.
    int type;
    const char *left;
    const char *right;
};

void Fill(MapTable &t, const std::vector<Line> &lines)
{
    // Insertion order matters: each new line takes the next higher slot and becomes the head, so
    // the last entry of the vector is the first one searched.
    for (const Line &l : lines)
        t.Insert(StrPtr(l.left), StrPtr(l.right), l.type);
}

std::string Translate(MapTable &t, int d, const char *path)
{
    StrBuf out;
    // Direction 0 matches the left side and writes the right, direction 1 the reverse. "-" stands
    // for no mapping and cannot be confused with the mapped paths used here, which begin with
    // "//".
    return t.Translate(d, StrPtr(path), out) ? Str(out) : "-";
}

// The search rule, by a walk over every line.
MapItem *LinearSearch(MapTable &t, int d, const StrPtr &path)
{
    std::vector<MapItem *> matching;  // list order: highest slot first
    bool andmaps = false;
    for (MapItem *item = t.Head(); item; item = item->next) {
        // Collected from every line, before the test for a match, so it records whether the table
        // holds an andmap at all.
        andmaps |= item->type == MT_ANDMAP;
        const MapPath &h = item->Half(d);
        MapParams params;
        int pos = 0;
        // Inert lines are passed over. The prefix test returns 0 on agreement, hence the negation,
        // and Match then decides on the whole path.
        if (!item->Inert() && !h.MatchHead(path, pos) && h.Match(path, params))
            matching.push_back(item);
    }
    if (matching.empty())
        return nullptr;
    MapItem *first = matching[0];
    // Unless the highest match is an andmap, it settles the search alone: an exclusion means no
    // mapping, and anything else is the answer.
    if (!andmaps || first->type != MT_ANDMAP)
        return first->type == MT_EXCLUDE ? nullptr : first;
    size_t i = 0;
    // Steps over the run of andmaps at the top to find the line they were laid on. With an include
    // to //w1 below andmaps to //w2 and //w3, "//a/x" matches all three, i stops at 2 and the
    // include answers with "//w1/x".
    while (i < matching.size() && matching[i]->type == MT_ANDMAP)
        ++i;
    if (i < matching.size() && matching[i]->type != MT_EXCLUDE)
        return matching[i];
    // Reached when the andmaps lie on an exclusion or on nothing. The highest andmap then answers,
    // not the lowest of the run.
    return first;
}

class RecordingHook : public DebugOutputHook {
public:
    // Stores a copy of the buffer each time a line is finished and does not clear the buffer. The
    // writer has to reset it between lines, or each entry would also contain those before it.
    void LineComplete() override { lines.emplace_back(buf.Text(), static_cast<size_t>(buf.Length())); }
    StrBuf &Buffer() override { return buf; }

    StrBuf buf;
    std::vector<std::string> lines;
};

using MapTableTest = MapTest;

TEST_F(MapTableTest, EmptyTableMapsNothing)
{
    MapTable t;
    // An empty table must answer in both directions without a search tree to walk, and even an
    // empty path finds nothing.
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.Check(MapTable::LHS, StrPtr("//a/b")), nullptr);
    EXPECT_EQ(t.Check(MapTable::RHS, StrPtr("//a/b")), nullptr);
    EXPECT_EQ(Translate(t, 0, ""), "-");
    EXPECT_EQ(t.ItemAt(0), nullptr);
    EXPECT_FALSE(t.HasMaps());
}

TEST_F(MapTableTest, SearchRuleAndTranslation)
{
    const int I = MT_INCLUDE, X = MT_EXCLUDE, O = MT_OVERLAY, A = MT_ANDMAP;
    struct Case {
        std::vector<Line> lines;
        // 0 translates left to right and 1 right to left. Rows that share the same lines but
        // differ here check that a view reads the same from both sides, exclusions included.
        int dir;
        const char *path;
        const char *result;
    } cases[] = {
        // An exclusion hides what earlier lines map.
        { { { I, "//a/...", "//w/a/..." }, { X, "//a/b/...", "//w/a/b/..." } }, 0, "//a/b/c", "-" },
        { { { I, "//a/...", "//w/a/..." }, { X, "//a/b/...", "//w/a/b/..." } }, 0, "//a/c", "//w/a/c" },
        { { { I, "//a/...", "//w/a/..." }, { X, "//a/b/...", "//w/a/b/..." } }, 1, "//w/a/b/c", "-" },
        { { { I, "//a/...", "//w/a/..." }, { X, "//a/b/...", "//w/a/b/..." } }, 1, "//w/a/c", "//a/c" },
        // The other order: the later include wins.
        { { { X, "//a/b/...", "//w/a/b/..." }, { I, "//a/...", "//w/a/..." } }, 0, "//a/b/c", "//w/a/b/c" },
        // Stars stay within a component, dots do not.
        { { { I, "//a/*", "//w/*" } }, 0, "//a/x", "//w/x" },
        { { { I, "//a/*", "//w/*" } }, 0, "//a/x/y", "-" },
        { { { I, "//a/...", "//w/..." } }, 0, "//a/x/y", "//w/x/y" },
        { { { I, "//a/%%1/%%2", "//w/%%2/%%1" } }, 0, "//a/x/y", "//w/y/x" },
        { { { I, "//a/%%1/%%2", "//w/%%2/%%1" } }, 1, "//w/y/x", "//a/x/y" },
        { { { I, "//a/%%x/...", "//w/..." } }, 0, "//a/%%x/y", "//w/y" },
        { { { I, "//a/%%x/...", "//w/..." } }, 0, "//a/q/y", "-" },
        // The highest matching line answers, whatever lies between.
        { { { I, "//a/...", "//w/..." }, { I, "//a/b/...", "//v/..." }, { I, "//a/c/...", "//u/..." } },
          0, "//a/b/x", "//v/x" },
        { { { I, "//a/b/...", "//v/..." }, { I, "//a/...", "//w/..." } }, 0, "//a/b/x", "//w/b/x" },
        { { { I, "//a/...", "//w/..." }, { O, "//a/b/...", "//v/..." } }, 0, "//a/b/x", "//v/x" },
        // Andmaps: above an include the include answers; above an exclusion, or
        // alone, the andmap does.
        { { { I, "//a/...", "//w1/..." }, { A, "//a/...", "//w2/..." } }, 0, "//a/x", "//w1/x" },
        { { { X, "//a/...", "//w1/..." }, { A, "//a/...", "//w2/..." } }, 0, "//a/x", "//w2/x" },
        { { { A, "//a/...", "//w2/..." } }, 0, "//a/x", "//w2/x" },
        { { { I, "//a/...", "//w1/..." }, { A, "//a/...", "//w2/..." }, { A, "//a/x", "//w3/x" } },
          0, "//a/x", "//w1/x" },
        { { { I, "//a/...", "//w1/..." }, { A, "//a/...", "//w2/..." }, { A, "//a/x", "//w3/x" } },
          1, "//w3/x", "//a/x" },
        // An include above the andmap wins as usual.
        { { { A, "//a/...", "//w2/..." }, { I, "//a/...", "//w1/..." } }, 0, "//a/x", "//w1/x" },
        { { { A, "//a/...", "//w2/..." }, { X, "//a/...", "//w1/..." } }, 0, "//a/x", "-" },
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n++ << " " << c.path);
        MapTable t;
        Fill(t, c.lines);
        // Each row is checked three ways: the translated text, whether Check finds a line at all,
        // and whether that line is the one the linear walk picks. The last check catches a wrong
        // line that happens to produce the right text.
        EXPECT_EQ(Translate(t, c.dir, c.path), c.result);
        MapItem *line = t.Check(c.dir, StrPtr(c.path));
        EXPECT_EQ(line != nullptr, std::string(c.result) != "-");
        // Pointers are compared, which works because both searches run on the same table.
        EXPECT_EQ(line, LinearSearch(t, c.dir, StrPtr(c.path)));
    }
}

TEST_F(MapTableTest, CaseModesInSearch)
{
    MapTable t;
    t.Insert(StrPtr("//Depot/..."), StrPtr("//ws/..."), MT_INCLUDE);
    t.Insert(StrPtr("//depot/X/..."), StrPtr("//ws/x/..."), MT_EXCLUDE);
    // Case-sensitive: the include wants a capital "D" and the exclusion wants "X" as its next
    // component, so neither line matches. The next path matches only the include, because the
    // exclusion begins with a small "d".
    EXPECT_EQ(Translate(t, 0, "//depot/a"), "-");
    EXPECT_EQ(Translate(t, 0, "//Depot/X/a"), "//ws/X/a");

    // The tree is rebuilt for the mode in force.
    StrPtr::caseMode = StrPtr::CaseInsensitive;
    EXPECT_EQ(Translate(t, 0, "//DEPOT/a"), "//ws/a");
    // With case folded, the exclusion matches too. As the later line it hides the path that the
    // include maps.
    EXPECT_EQ(Translate(t, 0, "//Depot/x/a"), "-");

    StrPtr::caseMode = StrPtr::CaseHybrid;
    // In hybrid mode the prefixes agree with case folded, but Match then demands equal bytes, so
    // "//DEPOT/a" is refused. For "//Depot/X/a" the search has to get past the exclusion, whose
    // prefix agrees only when folded, and reach the include below it.
    EXPECT_EQ(Translate(t, 0, "//DEPOT/a"), "-");
    EXPECT_EQ(Translate(t, 0, "//Depot/x/a"), "//ws/x/a");
    EXPECT_EQ(Translate(t, 0, "//Depot/X/a"), "//ws/X/a");
}

TEST_F(MapTableTest, ListOrderSlotsAndCopies)
{
    MapTable t;
    Fill(t, { { MT_INCLUDE, "//a/...", "//w/a/..." },
              { MT_EXCLUDE, "//a/b/...", "//w/a/b/..." },
              { MT_ANDMAP, "//c/...", "//w/c/..." } });
    ASSERT_EQ(t.Count(), 3);
    EXPECT_TRUE(t.HasMaps());
    // ItemAt counts from the head (the highest slot).
    EXPECT_EQ(Str(t.ItemAt(0)->Lhs().Text()), "//c/...");
    // Slots number the lines from 0 in insertion order, while ItemAt counts down from the newest.
    // With three lines, index 0 is slot 2 and index 2 is slot 0.
    EXPECT_EQ(t.ItemAt(0)->slot, 2);
    EXPECT_EQ(Str(t.ItemAt(2)->Lhs().Text()), "//a/...");
    EXPECT_EQ(t.ItemAt(2)->slot, 0);
    // An index past either end gives null.
    EXPECT_EQ(t.ItemAt(3), nullptr);
    EXPECT_EQ(t.ItemAt(-1), nullptr);

    // Reverse: the last line of the list comes first with the highest slot.
    t.Reverse();
    EXPECT_EQ(Str(t.ItemAt(0)->Lhs().Text()), "//a/...");
    EXPECT_EQ(t.ItemAt(0)->slot, 2);
    EXPECT_EQ(t.ItemAt(2)->slot, 0);
    // A second reversal restores the original order, which the copies below are compared with.
    t.Reverse();

    // Copies keep order and types; the reverse flag swaps the sides.
    MapTable copy;
    // The copy has to keep the head at the head. If the source were inserted from its head
    // downwards, the slots would come out reversed and the search would prefer the oldest line.
    copy.InsertTable(t, 1, 0);
    ASSERT_EQ(copy.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Str(copy.ItemAt(i)->Lhs().Text()), Str(t.ItemAt(i)->Lhs().Text()));
        EXPECT_EQ(copy.ItemAt(i)->type, t.ItemAt(i)->type);
        EXPECT_EQ(copy.ItemAt(i)->slot, t.ItemAt(i)->slot);
    }
    MapTable swapped;
    swapped.InsertTable(t, 0, 1);
    EXPECT_EQ(Str(swapped.ItemAt(0)->Lhs().Text()), "//w/c/...");
    // With the sides exchanged, "//w/a/..." is now the left side, so a left-to-right translation
    // does what right-to-left did in t.
    EXPECT_EQ(Translate(swapped, 0, "//w/a/x"), "//a/x");

    // An exclusion-only table has no maps; Clear keeps the empty reason.
    MapTable ex;
    ex.Insert(StrPtr("//a/..."), StrPtr("//b/..."), MT_EXCLUDE);
    // HasMaps asks for a line that can map something, not for a nonempty table.
    EXPECT_FALSE(ex.HasMaps());
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
    EXPECT_FALSE(t.HasMaps());
    EXPECT_EQ(Translate(t, 0, "//a/x"), "-");
}

TEST_F(MapTableTest, InsertionDropsTrees)
{
    MapTable t;
    t.Insert(StrPtr("//a/..."), StrPtr("//w/..."), MT_INCLUDE);
    EXPECT_EQ(Translate(t, 0, "//a/b/c"), "//w/b/c");
    // The translation above has already searched the table with one line in it. A tree kept from
    // that search would not know the new line, and the next query would still answer "//w/b/c".
    t.Insert(StrPtr("//a/b/..."), StrPtr("//v/..."), MT_INCLUDE);
    EXPECT_EQ(Translate(t, 0, "//a/b/c"), "//v/c");
    EXPECT_EQ(Translate(t, 1, "//v/c"), "//a/b/c");
}

TEST_F(MapTableTest, DumpAndTraces)
{
    RecordingHook hook;
    // DebugLog now writes to a local object, so the hook has to be taken out again before this
    // test ends.
    DebugLog::SetHook(&hook);
    MapTable t;
    Fill(t, { { MT_INCLUDE, "//a/...", "//w/..." }, { MT_EXCLUDE, "//a/x/...", "//w/x/..." },
              { MT_ANDMAP, "//b", "//c" } });
    t.Dump("test");
    // The second argument turns the listing round: without it the dump runs from the head, newest
    // line first, and with it in insertion order.
    t.Dump("view", 1);
    // Raised only after the dumps, which therefore do not depend on it. The translation below is
    // what it makes visible, with the direction in parentheses.
    Tunables::Set("map=5");
    StrBuf out;
    t.Translate(0, StrPtr("//a/q"), out);
    DebugLog::SetHook(nullptr);

    std::vector<std::string> expected = {
        "map test: 3 items, joinError 0, emptyReason 0\n",
        "\t& //b -> //c\n",
        "\t- //a/x/... -> //w/x/...\n",
        "\t  //a/... -> //w/...\n",
        "map view: 3 items, joinError 0, emptyReason 0\n",
        "\t  //a/... -> //w/...\n",
        "\t- //a/x/... -> //w/x/...\n",
        "\t& //b -> //c\n",
        "MapTrans: //a/q (0) -> //w/q\n",
    };
    // Comparing whole vectors also fails on an extra, missing or reordered line. The mark before
    // each line shows its type: "-" for an exclusion, "&" for an andmap and a blank for an
    // include.
    EXPECT_EQ(hook.lines, expected);
}

// The search tree must give the answers of a walk over every line: seeded random
// tables with shared and nested prefixes, andmaps and exclusions, in each case mode.
TEST_F(MapTableTest, TreeSearchAgreesWithLinearSearch)
{
    // The parts overlap on purpose of the search: "a" is a prefix of "ab", and "A" and "aB" equal
    // other entries once case is folded. The pick(12) and pick(8) calls below must follow the
    // sizes of these two arrays.
    const char *parts[] = { "a", "b", "A", "ab", "aB", "x", "*", "a*", "*b", "%%1", "...", "b..." };
    const char *words[] = { "a", "b", "A", "ab", "aB", "x", "abb", "B" };
    // A fixed seed makes a failing round repeatable. The generator's sequence is laid down by the
    // C++ standard, whereas the library's distributions may differ between implementations, so
    // pick uses a plain remainder.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    auto pattern = [&]() {
        std::string s = "/";
        int n = 1 + pick(4);
        bool dots = false;
        for (int i = 0; i < n; ++i) {
            const char *p = parts[pick(12)];
            bool isDots = std::string(p).find("...") != std::string::npos;
            // At most one component with dots is kept per pattern and later ones become "b", so a
            // pattern stays below the three dots that can still be matched.
            if (isDots && dots)
                p = "b";
            dots |= isDots;
            s += "/";
            s += p;
        }
        if (!pick(5))
            s += "/";
        return s;
    };
    auto path = [&]() {
        std::string s = "/";
        // Paths reach five components and patterns only four, so there are paths where dots must
        // span several components.
        int n = 1 + pick(5);
        for (int i = 0; i < n; ++i) {
            s += "/";
            s += words[pick(8)];
        }
        return s;
    };

    int compared = 0, mapped = 0;
    for (int round = 0; round < 300; ++round) {
        MapTable t;
        // The first 150 rounds use tables of 1 to 12 lines and the rest up to 80, which covers
        // both shallow and crowded trees.
        int lines = 1 + pick(round < 150 ? 12 : 80);
        std::vector<std::string> texts;
        for (int i = 0; i < lines; ++i) {
            int r = pick(10);
            // Out of ten draws, five give an include, two an exclusion, one an overlay and two an
            // andmap.
            int type = r < 5 ? MT_INCLUDE : r < 7 ? MT_EXCLUDE : r < 8 ? MT_OVERLAY : MT_ANDMAP;
            // Two declarators are evaluated in order, so the left pattern always draws its random
            // numbers first. As arguments of one call their order would be unspecified and the
            // tables could vary by compiler. The sides are unrelated, which does no harm because
            // only Check is compared and nothing is expanded.
            std::string l = pattern(), rr = pattern();
            t.Insert(StrPtr(l.c_str()), StrPtr(rr.c_str()), type);
            texts.push_back(l);
            texts.push_back(rr);
        }
        for (int mode = 0; mode < 3; ++mode) {
            // The mode changes while the table stays the same, so a tree built for the previous
            // mode must not be used for the next one.
            StrPtr::caseMode = mode;
            for (int k = 0; k < 60; ++k) {
                std::string p = path();
                // One path in four is the raw text of a pattern from this table, with its "*" or
                // "..." taken as ordinary characters. The list is never empty, since each table
                // has at least one line.
                if (!pick(4)) {
                    // A pattern's own literal text is a likely path too.
                    p = texts[pick(static_cast<int>(texts.size()))];
                }
                for (int d = 0; d < 2; ++d) {
                    MapItem *fast = t.Check(d, StrPtr(p.c_str()));
                    MapItem *slow = LinearSearch(t, d, StrPtr(p.c_str()));
                    // Stops at the first disagreement. The message names the round, mode,
                    // direction and path, which with the fixed seed is enough to find the case
                    // again.
                    ASSERT_EQ(fast, slow) << "round " << round << " mode " << mode << " dir " << d
                                          << " path " << p;
                    // A full run makes 300 x 3 x 60 x 2 = 108000 comparisons, so the check at the
                    // end asks for more than 5400 that found a line.
                    ++compared;
                    mapped += fast != nullptr;
                }
            }
        }
    }
    // The generator must produce real matches, not just misses.
    EXPECT_GT(mapped, compared / 20);
}

} // namespace maptable_test
