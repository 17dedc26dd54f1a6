/*
 * Drives a balanced search tree through a small subclass whose values are key and payload pairs,
 * and checks both its answers and its inner structure. The subclass supplies the ordering,
 * copying, deleting and printing that the tree asks for, and counts live values, so that a leak or
 * a second delete shows as a mismatch with the node count. A recursive checker recomputes heights,
 * balances and links from the leaves up, and tests that change the tree call it between
 * operations. Small tests pin exact shapes and return values, while the larger ones compare random
 * operations with a std::map or shrink a big tree.
 */
#include "lib/support/vvartree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/msgs/msgdb.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace vvartree_test {

// A value: a key that orders it and a payload that shows which copy is stored.
struct Item {
    int key;
    int payload;
};

// A tree of Items that counts the values it owns, and can be told to refuse
// puts or to run out of memory while copying.
class ItemTree : public VVarTree {
public:
    // Clear() has to run here, not in the base destructor: by then virtual calls no longer reach
    // this class's Delete().
    ~ItemTree() override { Clear(); }

    int Compare(const void *a, const void *b) const override
    {
        int x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
        // Three-way result without a subtraction, which could overflow for keys far apart: 3
        // against 5 gives -1, 5 against 3 gives 1, equal keys give 0.
        return x < y ? -1 : x > y;
    }
    void *Copy(void *value) override
    {
        // Throws before the counters change, so live still matches the node count after a failed
        // put.
        if (failCopy)
            throw std::bad_alloc();
        ++live;
        ++copies;
        return new Item(*static_cast<Item *>(value));
    }
    void Delete(void *value) override
    {
        --live;
        delete static_cast<Item *>(value);
    }
    void Dump(const void *value, StrBuf &out) const override
    {
        const Item *v = static_cast<const Item *>(value);
        out << v->key << ':' << v->payload;
    }
    bool MayPut(Error *e) override
    {
        // The error may be null, since Put() below passes nullptr by default; the refusal itself
        // is carried by the return value.
        if (refuse && e)
            e->Set(MsgDb::RequestTooLarge);
        return !refuse;
    }

    // The probe k lives on the stack and the tree keeps what Copy() makes of it, so the returned
    // pointer stays valid after k is gone. The call is qualified because this Put hides the
    // base's.
    Item *Put(int key, int payload, int mode, Error *e = nullptr)
    {
        Item k{key, payload};
        return static_cast<Item *>(VVarTree::Put(&k, e, mode));
    }
    Item *Get(int key) const
    {
        // Compare() looks at the key alone, so the payload of a probe does not matter.
        Item k{key, 0};
        return static_cast<Item *>(VVarTree::Get(&k));
    }
    int Remove(int key)
    {
        Item k{key, 0};
        return VVarTree::Remove(&k);
    }

    // Values made by Copy() and not yet given to Delete(). It must equal the node count whenever
    // the tree is at rest.
    int live = 0;
    int copies = 0;
    bool refuse = false;
    bool failCopy = false;
};

int KeyOf(const VTreeNode *n)
{
    return static_cast<const Item *>(n->Value())->key;
}

// Checks one subtree: links, back pointers, stored heights and balances, the
// AVL bound and the order of keys within (lo, hi). Returns its height and adds
// its nodes to count.
int CheckSubtree(const VVarTree &t, const VTreeNode *n, const VTreeNode *parent, long lo, long hi,
                 int &count)
{
    if (!n)
        return 0;
    ++count;
    // EXPECT is used throughout because ASSERT cannot return from a function that has a result;
    // the walk therefore goes on and reports further faults.
    EXPECT_EQ(n->Parent(), parent) << "key " << KeyOf(n);
    EXPECT_EQ(n->Tree(), &t) << "key " << KeyOf(n);
    EXPECT_GT(KeyOf(n), lo);
    EXPECT_LT(KeyOf(n), hi);
    // The bounds narrow on the way down, which catches what comparing a child with its parent
    // would miss. With root 20 and left child 10, a 25 to the right of 10 passes against 10 but
    // fails against the upper bound 20. Both bounds are exclusive, so duplicates fail too.
    int hl = CheckSubtree(t, n->Left(), n, lo, KeyOf(n), count);
    int hr = CheckSubtree(t, n->Right(), n, KeyOf(n), hi, count);
    EXPECT_EQ(n->Height(), 1 + std::max(hl, hr)) << "key " << KeyOf(n);
    // Balance is left height minus right height, so a positive value means the left side is
    // deeper.
    EXPECT_EQ(n->Balance(), hl - hr) << "key " << KeyOf(n);
    EXPECT_LE(std::abs(hl - hr), 1) << "key " << KeyOf(n);
    // Returns the recomputed height, not the stored one, so a wrong stored height is not passed on
    // to the checks of the parent.
    return 1 + std::max(hl, hr);
}

// The whole tree is a valid AVL tree holding count nodes; returns its height.
int CheckTree(const ItemTree &t)
{
    int count = 0;
    // Bounds of 2 to the 40th lie outside the range of int, so even the smallest and largest int
    // keys fit strictly between them.
    int h = CheckSubtree(t, t.Root(), nullptr, -1L << 40, 1L << 40, count);
    EXPECT_EQ(count, t.Count());
    EXPECT_EQ(t.live, t.Count());
    return h;
}

// Keys and payloads by the in-order walk.
std::map<int, int> Walk(const ItemTree &t)
{
    std::map<int, int> out;
    int previous = 0;
    // Any int can be a key, so no starting value of previous could mean "none yet"; the flag skips
    // the comparison for the first node.
    bool first = true;
    for (VTreeNode *n = t.First(); n; n = VVarTree::Next(n)) {
        const Item *v = static_cast<const Item *>(n->Value());
        if (!first) {
            EXPECT_LT(previous, v->key);
        }
        first = false;
        previous = v->key;
        out[v->key] = v->payload;
    }
    return out;
}

// Without rotations these keys would form a chain of height 7; balanced, they fill three levels
// with 4 on top.
TEST(VVarTree, AscendingSevenKeysMakeAPerfectTree)
{
    ItemTree t;
    for (int k = 1; k <= 7; ++k)
        ASSERT_NE(t.Put(k, 0, VVarTree::VT_ADD), nullptr);
    EXPECT_EQ(CheckTree(t), 3);
    EXPECT_EQ(KeyOf(t.Root()), 4);
    EXPECT_EQ(KeyOf(t.Root()->Left()), 2);
    EXPECT_EQ(KeyOf(t.Root()->Right()), 6);
}

TEST(VVarTree, SortedRunsOfTwoToTheKMinusOneKeysStayPerfect)
{
    for (bool descending : {false, true}) {
        ItemTree t;
        // This is 16383 keys, exactly enough to fill 14 levels. The middle key, 8192, must end up
        // at the root from either direction.
        const int n = (1 << 14) - 1;
        for (int i = 1; i <= n; ++i)
            t.Put(descending ? n + 1 - i : i, i, VVarTree::VT_ADD);
        EXPECT_EQ(CheckTree(t), 14) << (descending ? "descending" : "ascending");
        EXPECT_EQ(KeyOf(t.Root()), 1 << 13);
    }
}

TEST(VVarTree, EmptyTree)
{
    ItemTree t;
    Item k{5, 0};
    EXPECT_EQ(t.FindNode(&k), nullptr);
    EXPECT_EQ(t.First(), nullptr);
    EXPECT_EQ(VVarTree::Next(nullptr), nullptr);
    EXPECT_EQ(t.Get(5), nullptr);
    EXPECT_EQ(t.Remove(5), 0);
    EXPECT_EQ(t.Count(), 0);
    // The destructor clears the tree once more, so clearing an empty tree must work repeatedly.
    t.Clear();
    EXPECT_EQ(t.Root(), nullptr);
}

TEST(VVarTree, FindNodeGivesTheMatchOrTheParentToBe)
{
    ItemTree t;
    // Putting 20 first gives the final shape without a rotation: 20 on top, 10 and 30 below. So 15
    // would hang to the right of 10, and 35 to the right of 30.
    for (int k : {20, 10, 30})
        t.Put(k, 0, VVarTree::VT_ADD);
    Item k10{10, 0}, k15{15, 0}, k35{35, 0}, k20{20, 0};
    EXPECT_EQ(KeyOf(t.FindNode(&k10)), 10);
    EXPECT_EQ(KeyOf(t.FindNode(&k20)), 20);
    EXPECT_EQ(KeyOf(t.FindNode(&k15)), 10);
    EXPECT_EQ(KeyOf(t.FindNode(&k35)), 30);
}

TEST(VVarTree, PutModes)
{
    struct Case {
        const char *what;
        bool present;       // key 5 is stored (with payload 1) beforehand
        int mode;
        bool returnsValue;
        int storedPayload;  // -1: key 5 absent afterwards
        int count;          // nodes afterwards (key 1 is always there)
    };
    const Case cases[] = {
        {"add new", false, VVarTree::VT_ADD, true, 9, 2},
        {"add existing", true, VVarTree::VT_ADD, false, 1, 2},
        {"replace missing", false, VVarTree::VT_REPLACE, false, -1, 1},
        {"replace existing", true, VVarTree::VT_REPLACE, true, 9, 2},
        {"add or replace new", false, VVarTree::VT_ADDREPLACE, true, 9, 2},
        {"add or replace existing", true, VVarTree::VT_ADDREPLACE, true, 9, 2},
        {"another mode adds or replaces", true, 7, true, 9, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ItemTree t;
        t.Put(1, 0, VVarTree::VT_ADD);
        if (c.present)
            t.Put(5, 1, VVarTree::VT_ADD);
        // Payload 9 differs from the 1 stored beforehand, so the payload found afterwards tells
        // whether the old or the new value survived.
        Item *r = t.Put(5, 9, c.mode);
        EXPECT_EQ(r != nullptr, c.returnsValue);
        Item *stored = t.Get(5);
        if (c.storedPayload < 0) {
            EXPECT_EQ(stored, nullptr);
        } else {
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->payload, c.storedPayload);
            if (r) {
                EXPECT_EQ(r, stored);
            }
        }
        EXPECT_EQ(t.Count(), c.count);
        CheckTree(t);
    }
}

TEST(VVarTree, PuttingTheStoredValueItselfKeepsIt)
{
    ItemTree t;
    Item *stored = t.Put(3, 4, VVarTree::VT_ADD);
    int copies = t.copies;
    // The value passed in and the value stored are one object here. A replace that copied it and
    // deleted the original would change the copy count, and the caller's pointer would dangle.
    EXPECT_EQ(t.VVarTree::Put(stored, nullptr, VVarTree::VT_ADDREPLACE), stored);
    EXPECT_EQ(t.copies, copies);
    EXPECT_EQ(t.Get(3)->payload, 4);
}

TEST(VVarTree, RefusedPutStoresNothing)
{
    ItemTree t;
    t.refuse = true;
    Error e;
    EXPECT_EQ(t.Put(1, 0, VVarTree::VT_ADD, &e), nullptr);
    EXPECT_EQ(t.Count(), 0);
    EXPECT_TRUE(e.CheckId(MsgDb::RequestTooLarge));
}

TEST(VVarTree, OutOfMemoryIsReportedAndLeavesTheTreeIntact)
{
    ItemTree t;
    for (int k = 0; k < 20; ++k)
        t.Put(k, k, VVarTree::VT_ADD);
    // From here on each Copy() throws. The exception must not leave Put(), which turns it into a
    // null result and a fatal error.
    t.failCopy = true;
    for (int mode : {VVarTree::VT_ADD, VVarTree::VT_ADDREPLACE}) {
        Error e;
        EXPECT_EQ(t.Put(100, 0, mode, &e), nullptr);
        EXPECT_TRUE(e.CheckId(MsgDb::RequestTooLarge));
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
    }
    Error e;
    // Replacing an existing key must not lose the old value when the copy fails: key 7 keeps
    // payload 7, not 70.
    EXPECT_EQ(t.Put(7, 70, VVarTree::VT_REPLACE, &e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgDb::RequestTooLarge));
    EXPECT_EQ(t.Get(7)->payload, 7);
    EXPECT_EQ(t.Count(), 20);
    CheckTree(t);
}

TEST(VVarTree, ClearDeletesEveryValueAndTheTreeIsReusable)
{
    ItemTree t;
    // Since 7 and 100 share no factor, k * 7 % 100 takes each value from 0 to 99 once, so 100 puts
    // make 100 nodes in a mixed order.
    for (int k = 0; k < 100; ++k)
        t.Put(k * 7 % 100, k, VVarTree::VT_ADD);
    EXPECT_EQ(t.live, 100);
    t.Clear();
    EXPECT_EQ(t.live, 0);
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.Root(), nullptr);
    t.Put(1, 1, VVarTree::VT_ADD);
    EXPECT_EQ(CheckTree(t), 1);
}

// Seeded random puts (all modes) and removals, checked after every step against
// a std::map model: return values, contents and every AVL invariant.
TEST(VVarTree, RandomOperationsAgreeWithAModel)
{
    for (unsigned seed : {1u, 2u, 3u, 42u, 1234u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        ItemTree t;
        std::map<int, int> model;
        // A small range compared with 4000 steps, so that puts often meet stored keys and removals
        // often find one.
        const int keyRange = 400;
        for (int step = 0; step < 4000; ++step) {
            int key = static_cast<int>(rng() % keyRange);
            int payload = static_cast<int>(rng() % 1000);
            unsigned op = rng() % 10;
            bool present = model.count(key) > 0;
            // Removals get heavier in the second half so that the tree shrinks too.
            if (op < (step < 2000 ? 3u : 6u)) {
                EXPECT_EQ(t.Remove(key), present ? 1 : 0);
                model.erase(key);
            } else {
                // While op 0 to 2 removes, op 3 to 9 gives all three remainders. In the second
                // half only 6 to 9 arrive here, which still gives 0, 1, 2 and 0.
                int mode = static_cast<int>(op % 3);
                Item *r = t.Put(key, payload, mode);
                bool stores = mode == VVarTree::VT_ADD ? !present
                            : mode == VVarTree::VT_REPLACE ? present : true;
                EXPECT_EQ(r != nullptr, stores);
                if (stores)
                    model[key] = payload;
            }
            // Return values are compared at each step, but the full check visits all nodes, so it
            // runs on every 50th step and on steps 3901 to 3999.
            if (step % 50 == 0 || step > 3900) {
                CheckTree(t);
                ASSERT_EQ(Walk(t), model) << "step " << step;
            }
        }
        // Empty it completely in random order.
        std::vector<int> keys;
        for (auto &kv : model)
            keys.push_back(kv.first);
        std::shuffle(keys.begin(), keys.end(), rng);
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(t.Remove(keys[i]), 1);
            if (i % 10 == 0)
                CheckTree(t);
        }
        EXPECT_EQ(t.Root(), nullptr);
        EXPECT_EQ(t.Count(), 0);
        EXPECT_EQ(t.live, 0);
    }
}

// Removal from a large balanced tree, including every shape of the two-child
// case, keeps every balance within -1 to 1 and the height logarithmic.
TEST(VVarTree, RemovingFromALargeTreeKeepsItBalanced)
{
    ItemTree t;
    std::mt19937 rng(7);
    std::vector<int> keys(20000);
    for (int i = 0; i < 20000; ++i)
        keys[i] = i;
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int k : keys)
        t.Put(k, k, VVarTree::VT_ADD);
    // An AVL tree of n nodes is below 1.45 log2(n + 2).
    EXPECT_LE(CheckTree(t), 20);
    // A new shuffle makes the order of removal independent of the order of insertion.
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int i = 0; i < 15000; ++i) {
        ASSERT_EQ(t.Remove(keys[i]), 1);
        if (i % 1000 == 0)
            CheckTree(t);
    }
    // For 20000 nodes the formula gives about 20.7, hence the 20 above. For 5000 it gives about
    // 17.8, so 15 is stricter than the AVL rule alone guarantees and leans on the random order of
    // the keys.
    EXPECT_LE(CheckTree(t), 15);
    EXPECT_EQ(t.Count(), 5000);
    // Removing the root again and again exercises the successor swap at the top.
    while (t.Root()) {
        // The key is read into an int before the call, so it does not depend on the node that is
        // being removed.
        ASSERT_EQ(t.Remove(KeyOf(t.Root())), 1);
        if (t.Count() % 97 == 0)
            CheckTree(t);
    }
    EXPECT_EQ(t.live, 0);
}

// Collects debug output in memory: text gathers in the buffer that Buffer() hands out, and
// LineComplete() stores a copy of it as one line.
class CaptureTrace : public DebugOutputHook {
public:
    void LineComplete() override
    {
        lines.emplace_back(buffer.Text(), buffer.ULength());
    }
    StrBuf &Buffer() override { return buffer; }

    StrBuf buffer;
    std::vector<std::string> lines;
};

TEST(VVarTree, PrintWritesTheDumpAndANewline)
{
    ItemTree t;
    Item *v = t.Put(12, 34, VVarTree::VT_ADD);
    CaptureTrace trace;
    DebugLog::SetHook(&trace);
    t.Print(v);
    // The hook points at a local object, so it is taken out before trace goes out of scope, and
    // before the ASSERT below could leave the test early.
    DebugLog::SetHook(nullptr);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0], "12:34\n");
}

} // namespace vvartree_test
