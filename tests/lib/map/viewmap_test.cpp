// The public view map: settling before queries, types and orientation at its
// boundary, joins and path validation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/map/maptable.h"
#include "lib/map/viewmap.h"
#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "maptestutil.h"

namespace viewmap_test {

std::vector<std::string> Listing(ViewMap &v)
{
    std::vector<std::string> out;
    for (int i = 0; i < v.Count(); ++i) {
        const char *prefix[] = { "", "-", "+", "&" };
        out.push_back(std::string(prefix[v.GetType(i)]) + Str(*v.GetLeft(i)) + " " + Str(*v.GetRight(i)));
    }
    return out;
}

std::string Translate(ViewMap &v, const char *path, int direction)
{
    StrBuf out;
    return v.Translate(StrPtr(path), out, direction) ? Str(out) : "-";
}

using ViewMapTest = MapTest;

TEST_F(ViewMapTest, QueriesSettleTheMap)
{
    ViewMap v;
    v.Insert(StrPtr("//a/..."), StrPtr("//w/..."), 0);
    v.Insert(StrPtr("//a/b/..."), StrPtr("//w/x/..."), 0);
    EXPECT_EQ(Listing(v), (std::vector<std::string>{ "//a/... //w/...", "-//a/x/... //w/x/...",
                                                     "-//a/b/... //w/b/...", "//a/b/... //w/x/..." }));
    EXPECT_EQ(Translate(v, "//w/b/y", 1), "-");
    EXPECT_EQ(Translate(v, "//w/x/y", 1), "//a/b/y");
    EXPECT_EQ(Translate(v, "//a/b/y", 0), "//w/x/y");
    EXPECT_EQ(Translate(v, "//a/b/y", 7), "//w/x/y");  // any direction but 1 is left to right

    // A later insertion settles again, on the lines as they now stand.
    v.Insert(StrPtr("//a/x/..."), StrPtr("//w/a/..."), 0);
    EXPECT_EQ(Translate(v, "//a/x/q", 0), "//w/a/q");
    EXPECT_EQ(Translate(v, "//w/a/q", 1), "//a/x/q");

    v.Clear();
    EXPECT_EQ(v.Count(), 0);
    EXPECT_EQ(Translate(v, "//a/b/y", 0), "-");
}

TEST_F(ViewMapTest, TypesAtTheBoundary)
{
    ViewMap v;
    v.Insert(StrPtr("//a/..."), StrPtr("//w/a/..."), 0);
    v.Insert(StrPtr("//b/..."), StrPtr("//w/a/b/..."), 2);
    v.Insert(StrPtr("//c/..."), StrPtr("//w/c/..."), 3);
    v.Insert(StrPtr("//d/..."), StrPtr("//w/d/..."), 7);
    v.Insert(StrPtr("//e/..."), StrPtr("//w/e/..."), -1);
    v.Insert(StrPtr("//a/q/..."), StrPtr("//w/a/q/..."), 1);
    std::vector<int> types;
    for (int i = 0; i < v.Count(); ++i)
        types.push_back(v.GetType(i));
    // The input exclusion survives as the first line's exclusion.
    EXPECT_EQ(types, (std::vector<int>{ 0, 1, 2, 3, 0, 0 }));
    EXPECT_EQ(Str(*v.GetLeft(1)), "//a/q/...");
    // The overlay hides nothing: both left sides keep their translations.
    EXPECT_EQ(Translate(v, "//a/b/x", 0), "//w/a/b/x");
    EXPECT_EQ(Translate(v, "//b/x", 0), "//w/a/b/x");
    EXPECT_EQ(Translate(v, "//a/q/x", 0), "-");

    // Outside the view: nothing, and type 0.
    EXPECT_EQ(v.GetLeft(-1), nullptr);
    EXPECT_EQ(v.GetRight(v.Count()), nullptr);
    EXPECT_EQ(v.GetType(v.Count()), 0);
}

TEST_F(ViewMapTest, JoinOrientations)
{
    ViewMap view, branch;
    view.Insert(StrPtr("//depot/main/..."), StrPtr("//ws/..."), 0);
    view.Insert(StrPtr("//depot/main/doc/..."), StrPtr("//ws/doc/..."), 1);
    branch.Insert(StrPtr("//depot/main/..."), StrPtr("//depot/rel/..."), 0);

    // The view reversed (its left side joined) with the branch as written (its left
    // side joined): //ws onto //depot/rel.
    std::unique_ptr<ViewMap> j(view.Join(1, &branch, 0));
    EXPECT_EQ(Translate(*j, "//ws/src/a.c", 0), "//depot/rel/src/a.c");
    EXPECT_EQ(Translate(*j, "//ws/doc/a.txt", 0), "-");
    EXPECT_EQ(Translate(*j, "//depot/rel/src/a.c", 1), "//ws/src/a.c");
    // As written, the view's right side meets the branch's left side: nothing.
    std::unique_ptr<ViewMap> none(view.Join(0, &branch, 0));
    EXPECT_EQ(none->Count(), 0);

    // The branch reversed with the view as written: //depot/rel onto //ws.
    std::unique_ptr<ViewMap> back(branch.Join(1, &view, 0));
    EXPECT_EQ(Translate(*back, "//depot/rel/src/a.c", 0), "//ws/src/a.c");
    EXPECT_EQ(Translate(*back, "//ws/src/a.c", 1), "//depot/rel/src/a.c");
    EXPECT_EQ(Translate(*back, "//depot/rel/doc/a", 0), "-");

    // Joined maps are not settled again: their lines read back as joined.
    EXPECT_EQ(Listing(*back), (std::vector<std::string>{ "//depot/rel/... //ws/...",
                                                         "-//depot/rel/doc/... //ws/doc/..." }));
}

TEST_F(ViewMapTest, JoinLimitGivesEmptyMapWithReason)
{
    Tunables::Set("map.joinmax1=1");
    ViewMap a, b;
    for (const char *k : { "1", "2", "3" }) {
        a.Insert(StrPtr((std::string("//d/") + k + "/...").c_str()),
                 StrPtr((std::string("//w/") + k + "/...").c_str()), 0);
        b.Insert(StrPtr("//w/..."), StrPtr((std::string("//c/") + k + "/...").c_str()), 2);
    }
    std::unique_ptr<ViewMap> j(a.Join(0, &b, 0));
    EXPECT_EQ(j->Count(), 0);
    ASSERT_NE(j->Table()->EmptyReason(), nullptr);
    EXPECT_EQ(j->Table()->EmptyReason()->SubCode(), 73);
}

TEST_F(ViewMapTest, ValidatePath)
{
    Error e;
    ViewMap::ValidatePath(StrPtr("//depot/.../*.c"), &e);
    EXPECT_FALSE(e.Test());
    ViewMap v;
    v.ValidatePath(StrPtr("//depot/*..."), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(e.GetId(0)->SubCode(), 74);
    StrBuf text;
    e.Fmt(&text);
    EXPECT_EQ(Str(text), "Senseless juxtaposition of wildcards in '//depot/*...'.");
}

// Lines inserted unchecked (as the Lua Map class and ignore files insert them)
// with more wildcards than a match can hold simply do not map.
TEST_F(ViewMapTest, UnvalidatedLinesDoNotMap)
{
    std::string dots = "//a", stars = "//b";
    for (int i = 0; i < 12; ++i)
        dots += "/...";
    for (int i = 0; i < 25; ++i)
        stars += "/*";
    ViewMap v;
    v.Insert(StrPtr("//x/..."), StrPtr("//w/..."), 0);
    v.Insert(StrPtr(dots.c_str()), StrPtr(dots.c_str()), 0);
    v.Insert(StrPtr(stars.c_str()), StrPtr("//w/z/*"), 0);
    v.Insert(StrPtr("//y/*"), StrPtr(stars.c_str()), 0);
    EXPECT_EQ(v.Count(), 4);
    std::string path = "//a";
    for (int i = 0; i < 12; ++i)
        path += "/q";
    EXPECT_EQ(Translate(v, path.c_str(), 0), "-");
    EXPECT_EQ(Translate(v, "//y/q", 0), "-");
    EXPECT_EQ(Translate(v, "//x/q", 0), "//w/q");
    EXPECT_EQ(Translate(v, "//w/z/q", 1), "//x/z/q");  // the inert line hides nothing
    std::unique_ptr<ViewMap> j(v.Join(0, &v, 1));
    EXPECT_EQ(Translate(*j, "//x/q", 0), "//x/q");
}

} // namespace viewmap_test
