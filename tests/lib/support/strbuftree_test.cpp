/*
 * Checks two dictionaries kept in a balanced tree: one that walks its names in byte order, and an
 * indexed one that also keeps the order of storing. Small helpers turn the contents into vectors
 * of pairs, by index or by iterator, which are compared with expected lists or with standard
 * containers fed the same operations. CheckTree looks below that interface, at the links, heights
 * and order of the nodes.
 */
#include "lib/support/strbuftree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/support/strbuf.h"

namespace strbuftree_test {

using Vars = std::vector<std::pair<std::string, std::string>>;

std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.ULength());
}

// Borrows the string, which must outlive the view, and passes the size so that a NUL inside the
// name is kept.
StrPtr View(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

// The plain tree gives one pair per name here, so further values of a name are seen only through
// the iterator.
Vars VarsAt(StrDict &d)
{
    Vars out;
    StrPtr var, val;
    for (int i = 0; d.DoGetVarAt(i, var, val); ++i)
        out.emplace_back(Str(var), Str(val));
    return out;
}

Vars VarsIterated(StrDict &d)
{
    Vars out;
    StrDictIterator *it = d.GetIterator();
    StrPtr var, val;
    for (; it->Get(var, val); it->Next())
        out.emplace_back(Str(var), Str(val));
    return out;
}

std::string Lookup(StrDict &d, const std::string &name)
{
    StrPtr *v = d.GetVar(View(name));
    return v ? Str(*v) : "<none>";
}

// The tree under a dictionary is a valid AVL tree in strict byte order; returns
// its height.
int CheckNode(const VTreeNode *n, const VTreeNode *parent, int &count)
{
    if (!n)
        return 0;
    ++count;
    EXPECT_EQ(n->Parent(), parent);
    int hl = CheckNode(n->Left(), n, count);
    int hr = CheckNode(n->Right(), n, count);
    // Balance is left height minus right, with an empty subtree as 0 and a leaf as 1, so valid
    // values are -1, 0 and 1.
    EXPECT_EQ(n->Balance(), hl - hr);
    EXPECT_LE(std::abs(hl - hr), 1);
    EXPECT_EQ(n->Height(), 1 + std::max(hl, hr));
    return n->Height();
}

void CheckTree(const StrBufTree &d)
{
    const StrArrVTree *t = d.Tree();
    int count = 0;
    CheckNode(t->Root(), nullptr, count);
    EXPECT_EQ(count, t->Count());
    const StrArrEntry *previous = nullptr;
    for (VTreeNode *n = t->First(); n; n = VVarTree::Next(n)) {
        const StrArrEntry *e = static_cast<const StrArrEntry *>(n->Value());
        // An entry whose last value has gone must have left the tree, so none may be empty.
        EXPECT_GT(e->Count(), 0) << Str(e->name);
        if (previous) {
            // Strictly less also rules out two nodes for one name. std::string compares its
            // characters as unsigned bytes, the order wanted here.
            EXPECT_LT(Str(previous->name), Str(e->name));
        }
        previous = e;
    }
}

TEST(StrBufTree, NamesSortedValuesInStoringOrder)
{
    StrBufTree d;
    d.SetVar("b", "1");
    d.SetVar("a", "2");
    d.SetVar("b", "3");
    EXPECT_EQ(VarsIterated(d), (Vars{{"a", "2"}, {"b", "1"}, {"b", "3"}}));
    EXPECT_EQ(Lookup(d, "b"), "1");
    EXPECT_EQ(Lookup(d, "c"), "<none>");
    // Three stores but two names: the plain tree counts names.
    EXPECT_EQ(d.GetCount(), 2);
    // By index: one pair per name, its first value.
    EXPECT_EQ(VarsAt(d), (Vars{{"a", "2"}, {"b", "1"}}));
    StrPtr var, val;
    EXPECT_FALSE(d.DoGetVarAt(-1, var, val));
    EXPECT_FALSE(d.DoGetVarAt(2, var, val));

    d.RemoveVar("b");
    EXPECT_EQ(VarsIterated(d), (Vars{{"a", "2"}}));
    d.RemoveVar("zz");
    EXPECT_EQ(d.GetCount(), 1);
    d.Clear();
    EXPECT_EQ(d.GetCount(), 0);
    EXPECT_EQ(VarsIterated(d), Vars{});
}

TEST(StrBufTreeIdx, IndexFollowsTheOrderOfStoring)
{
    StrBufTreeIdx d;
    d.SetVar("b", "1");
    d.SetVar("a", "2");
    d.SetVar("b", "3");
    EXPECT_EQ(VarsAt(d), (Vars{{"b", "1"}, {"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(VarsIterated(d), (Vars{{"b", "1"}, {"a", "2"}, {"b", "3"}}));
    // Pairs are counted here, where the plain tree counts names.
    EXPECT_EQ(d.GetCount(), 3);
    EXPECT_EQ(Lookup(d, "b"), "1");
    StrPtr var, val;
    EXPECT_FALSE(d.DoGetVarAt(3, var, val));
    EXPECT_FALSE(d.DoGetVarAt(-1, var, val));

    // Both b entries leave the storing order, so a moves from index 1 to 0.
    d.RemoveVar("b");
    EXPECT_EQ(VarsAt(d), (Vars{{"a", "2"}}));
    EXPECT_EQ(d.GetCount(), 1);
    EXPECT_EQ(Lookup(d, "b"), "<none>");
    d.RemoveVar("b");
    EXPECT_EQ(d.GetCount(), 1);

    d.Clear();
    EXPECT_EQ(d.GetCount(), 0);
    EXPECT_EQ(d.Tree()->Count(), 0);
    d.SetVar("x", "y");
    EXPECT_EQ(VarsAt(d), (Vars{{"x", "y"}}));
}

// Names compare as exact unsigned bytes whatever the case mode: upper case
// before lower case, bytes above 0x7F after ASCII, a prefix before its
// extensions, the empty name first.
TEST(StrBufTree, NamesOrderAsExactUnsignedBytes)
{
    // These tests have no fixture, so the process-wide mode is saved and put back by hand.
    int savedMode = StrPtr::caseMode;
    for (int mode : {0, 1, 2}) {
        StrPtr::caseMode = mode;
        for (bool indexed : {false, true}) {
            StrBufTreeIdx idx;
            StrBufTree plain;
            StrBufTree &d = indexed ? idx : plain;
            // The last name needs its explicit length, or it would end at the NUL and equal "a".
            const std::vector<std::string> names = {"b", "B", "\xE9t\xE9", "z", "", "ab", "a",
                                                    std::string("a\0b", 3)};
            for (const std::string &n : names)
                d.SetVar(View(n), View("v" + n));
            std::vector<std::string> sorted = names;
            std::sort(sorted.begin(), sorted.end(), [](const std::string &x, const std::string &y) {
                // Plain char may be signed, which would put 0xE9 before the ASCII names; the casts
                // prevent that. The expected order is the empty name, B, a, a\0b, ab, b, z, and
                // the 0xE9 name last.
                return std::lexicographical_compare(
                    x.begin(), x.end(), y.begin(), y.end(),
                    [](char p, char q) { return static_cast<unsigned char>(p) < static_cast<unsigned char>(q); });
            });
            Vars expected;
            for (const std::string &n : sorted)
                expected.emplace_back(n, "v" + n);
            // The plain tree iterates sorted; the indexed one in storing order.
            if (!indexed) {
                EXPECT_EQ(VarsIterated(d), expected) << "mode " << mode;
            }
            EXPECT_EQ(d.Tree()->Count(), static_cast<int>(names.size()));
            EXPECT_EQ(Lookup(d, "B"), "vB");
            EXPECT_EQ(Lookup(d, "b"), "vb");
            EXPECT_EQ(Lookup(d, std::string("a\0b", 3)), std::string("va\0b", 4));
            // Removing B leaves b, in the tree and in the storing order.
            d.RemoveVar("B");
            EXPECT_EQ(Lookup(d, "B"), "<none>");
            EXPECT_EQ(Lookup(d, "b"), "vb");
            EXPECT_EQ(d.GetCount(), static_cast<int>(names.size()) - 1);
            CheckTree(d);
        }
    }
    StrPtr::caseMode = savedMode;
}

TEST(StrBufTree, IteratorIsTheDictionarysOwnAndResets)
{
    StrBufTree d;
    d.SetVar("k", "1");
    d.SetVar("k", "2");
    StrDictIterator *it = d.GetIterator();
    StrPtr var, val;
    ASSERT_TRUE(it->Get(var, val));
    it->Next();
    ASSERT_TRUE(it->Get(var, val));
    EXPECT_EQ(Str(val), "2");
    it->Next();
    EXPECT_FALSE(it->Get(var, val));
    it->Next();
    EXPECT_FALSE(it->Get(var, val));
    // Asking for the iterator again gives the same object and rewinds the walk in progress, so two
    // walks cannot run at once over one dictionary.
    EXPECT_EQ(d.GetIterator(), it);
    ASSERT_TRUE(it->Get(var, val));
    EXPECT_EQ(Str(val), "1");
    it->Reset();
    ASSERT_TRUE(it->Get(var, val));
    EXPECT_EQ(Str(var), "k");
}

// Values are copies, and a value or name taken from the dictionary can be stored
// again or removed by.
TEST(StrBufTree, StoresCopiesAndAcceptsItsOwnTexts)
{
    for (bool indexed : {false, true}) {
        StrBufTreeIdx idx;
        StrBufTree plain;
        StrBufTree &d = indexed ? idx : plain;
        {
            StrBuf name("n"), value("first");
            d.SetVar(name, value);
            // Both sources change and then go out of scope, so a stored view in place of a copy
            // would show.
            value.Set("changed");
            name.Set("m");
        }
        EXPECT_EQ(Lookup(d, "n"), "first");
        // The value passed lies in the dictionary's own storage while that storage is being added
        // to.
        d.SetVar(StrPtr("n"), *d.GetVar("n"));
        d.SetVar(StrPtr("o"), *d.GetVar("n"));
        EXPECT_EQ(VarsIterated(d).size(), 3u);
        StrPtr var, val;
        ASSERT_TRUE(d.DoGetVarAt(0, var, val));
        // Index 0 is n in either order. var is a view of the name being removed, so that name must
        // stay readable until the removal has finished with it. Both values of n go.
        d.RemoveVar(var);
        EXPECT_EQ(Lookup(d, "n"), "<none>");
        EXPECT_EQ(Lookup(d, "o"), "first");
        CheckTree(d);
    }
}

TEST(StrBufTree, CopyVarsFollowsTheIterator)
{
    StrBufTree from;
    from.SetVar("b", "1");
    from.SetVar("a", "2");
    from.SetVar("b", "3");
    StrBufDict to;
    // A copy by index would stop at a = 2 and b = 1 and lose the second value of b.
    to.CopyVars(from);
    EXPECT_EQ(VarsAt(to), (Vars{{"a", "2"}, {"b", "1"}, {"b", "3"}}));
    StrBufTreeIdx back;
    back.CopyVars(to);
    EXPECT_EQ(VarsAt(back), (Vars{{"a", "2"}, {"b", "1"}, {"b", "3"}}));
}

// Seeded random stores, removals and clears on both trees, checked against a
// std::multimap (which keeps equal names in storing order, as the plain tree
// must) and a list in storing order (the indexed tree).
TEST(StrBufTree, RandomOperationsAgreeWithModels)
{
    for (unsigned seed : {3u, 17u, 99u, 2024u}) {
        SCOPED_TRACE(seed);
        // mt19937 gives the same sequence for a given seed, so a failing seed can be run again.
        std::mt19937 rng(seed);
        StrBufTree plain;
        StrBufTreeIdx idx;
        std::multimap<std::string, std::string> model;
        Vars order;
        std::vector<std::string> pool;
        // 7919 and 1000 share no factor, so the 120 names are distinct, and they come in no sorted
        // order.
        for (int i = 0; i < 120; ++i)
            pool.push_back("name" + std::to_string(i * 7919 % 1000));

        for (int step = 0; step < 3000; ++step) {
            const std::string &name = pool[rng() % pool.size()];
            // Of 100 values, 0 to 24 remove, 99 clears and the other 74 store, so the trees can
            // grow between clears.
            unsigned op = rng() % 100;
            if (op < 25) {
                plain.RemoveVar(View(name));
                idx.RemoveVar(View(name));
                model.erase(name);
                order.erase(std::remove_if(order.begin(), order.end(),
                                           [&](const auto &p) { return p.first == name; }),
                            order.end());
            } else if (op == 99) {
                plain.Clear();
                idx.Clear();
                model.clear();
                order.clear();
            } else {
                std::string value = std::to_string(step);
                plain.SetVar(View(name), View(value));
                idx.SetVar(View(name), View(value));
                model.emplace(name, value);
                order.emplace_back(name, value);
            }

            // The full comparison is costly, so it runs at every hundredth step and at each of the
            // last 49.
            if (step % 100 == 0 || step > 2950) {
                Vars sorted(model.begin(), model.end());
                ASSERT_EQ(VarsIterated(plain), sorted) << "step " << step;
                ASSERT_EQ(VarsIterated(idx), order) << "step " << step;
                ASSERT_EQ(VarsAt(idx), order) << "step " << step;
                EXPECT_EQ(idx.GetCount(), static_cast<int>(order.size()));
                Vars firsts;
                // upper_bound jumps past the other values of a name, leaving its first one: what
                // the plain tree gives by index.
                for (auto it = model.begin(); it != model.end(); it = model.upper_bound(it->first))
                    firsts.emplace_back(it->first, it->second);
                EXPECT_EQ(VarsAt(plain), firsts);
                EXPECT_EQ(plain.GetCount(), static_cast<int>(firsts.size()));
                for (const std::string &n : pool) {
                    auto it = model.find(n);
                    std::string want = it == model.end() ? "<none>" : it->second;
                    ASSERT_EQ(Lookup(plain, n), want);
                    ASSERT_EQ(Lookup(idx, n), want);
                }
                CheckTree(plain);
                CheckTree(idx);
            }
        }
    }
}

} // namespace strbuftree_test
