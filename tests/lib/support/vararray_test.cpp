/*
 * Checks the growable pointer array VarArray, the sort of VVarArray and the string list StrArray.
 * The sort tests work through ItemArray, whose Compare counts its calls and can log one argument,
 * so they can check the results against std::sort and also pin down which pivot is taken and how
 * much work is done. Their helpers form a chain: Pattern produces keys, MakeItems wraps them in
 * numbered records, and SortedKeys stores pointers to the records, sorts a range and reads the
 * keys back. The arrays hold bare pointers, so the records have to stay in place while an array is
 * in use.
 */
#include "lib/support/vararray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace vararray_test {

// A full array grows to its capacity times 3 / 2, rounded down, plus 75. From 0 that gives 75,
// then 112 + 75 = 187, 280 + 75 = 355 and 532 + 75 = 607, which is enough for the 400 elements.
TEST(VarArrayTest, GrowsByHalfAgainPlus75)
{
    VarArray a;
    EXPECT_EQ(a.Capacity(), 0);
    EXPECT_EQ(a.Get(0), nullptr);

    // Sized up front so that the element addresses stay fixed; only the addresses matter, not the
    // values.
    std::vector<int> values(400);
    std::vector<int> capacities;
    for (int i = 0; i < 400; ++i) {
        a.Put(&values[i]);
        if (capacities.empty() || capacities.back() != a.Capacity())
            capacities.push_back(a.Capacity());
        // The 75th Put fills the array exactly and must not grow it yet; the 76th does.
        if (i == 74) {
            EXPECT_EQ(a.Capacity(), 75);
        }
        if (i == 75) {
            EXPECT_EQ(a.Capacity(), 187);
        }
    }
    EXPECT_EQ(capacities, (std::vector<int>{ 75, 187, 355, 607 }));
    ASSERT_EQ(a.Count(), 400);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(a.Get(i), &values[i]);
    EXPECT_EQ(a.Get(400), nullptr);
    EXPECT_EQ(a.Get(-1), nullptr);
}

TEST(VarArrayTest, NewGrowOnlyGrowsWithoutAppending)
{
    VarArray a;
    int x = 1;
    EXPECT_EQ(a.New(true), nullptr);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Capacity(), 75);
    a.Put(&x);
    // Grows although only one of the 75 slots is taken: with true, the call enlarges the array
    // whether or not it is full, and keeps the pointers already there.
    EXPECT_EQ(a.New(true), nullptr);
    EXPECT_EQ(a.Capacity(), 187);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(a.Get(0), &x);

    // Without the flag the new slot is counted at once and its address returned, so the caller has
    // to store a pointer in it before the element is read.
    void **slot = a.New();
    ASSERT_NE(slot, nullptr);
    *slot = &x;
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(a.Get(1), &x);
}

TEST(VarArrayTest, RemoveAndReplace)
{
    int v[3] = { 0, 1, 2 };
    struct Case {
        const char *what;
        int removeAt;
        std::vector<int> expected;
    } cases[] = {
        { "first", 0, { 1, 2 } },
        { "middle", 1, { 0, 2 } },
        { "last", 2, { 0, 1 } },
        { "past the end", 3, { 0, 1, 2 } },
        { "negative", -1, { 0, 1, 2 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VarArray a;
        for (int &x : v)
            a.Put(&x);
        // Later elements move down one place and keep their order. An index outside 0 to Count() -
        // 1 leaves the array alone.
        a.Remove(c.removeAt);
        ASSERT_EQ(a.Count(), static_cast<int>(c.expected.size()));
        for (int i = 0; i < a.Count(); ++i)
            EXPECT_EQ(*static_cast<int *>(a.Get(i)), c.expected[i]);
    }

    VarArray a;
    for (int &x : v)
        a.Put(&x);
    int other = 9;
    // Index 3 equals the count, and Replace does not append there. It returns the pointer it
    // displaced, or null when there was none to displace.
    EXPECT_EQ(a.Replace(3, &other), nullptr);
    EXPECT_EQ(a.Replace(-1, &other), nullptr);
    EXPECT_EQ(a.Get(2), &v[2]);
    EXPECT_EQ(a.Replace(1, &other), &v[1]);
    EXPECT_EQ(a.Get(1), &other);
    EXPECT_EQ(a.Count(), 3);
}

TEST(VarArrayTest, RecordsTracesGrowthAndDestruction)
{
    // There is no fixture here to restore the tunables, so the test sets the level back to 0
    // itself once the output is captured.
    Tunables::Set("records=5");
    testing::internal::CaptureStdout();
    {
        // Lives in an inner scope so that the destructor's trace is written before the captured
        // output is read.
        VarArray a;
        int x;
        // One more than the first capacity, so both growth steps are traced and the destructor
        // reports 76 of 187.
        for (int i = 0; i < 76; ++i)
            a.Put(&x);
    }
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    Tunables::Set("records=0");
    EXPECT_NE(out.find("VarArray extend 75\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VarArray extend 187\n"), std::string::npos) << out;
    EXPECT_NE(out.find("~VarArray 76/187\n"), std::string::npos) << out;

    // One level lower, growth is silent and only the destructor still reports.
    Tunables::Set("records=4");
    testing::internal::CaptureStdout();
    {
        VarArray a;
        int x;
        a.Put(&x);
    }
    std::fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    Tunables::Set("records=0");
    EXPECT_EQ(out.find("extend"), std::string::npos) << out;
    EXPECT_NE(out.find("~VarArray 1/75\n"), std::string::npos) << out;
}

// Sorts pointers to int records by key and records every comparison.
struct Item {
    int key;
    // The position in the input, which tells records with equal keys apart.
    int serial;
};

// Compare is const, so the counters it updates are mutable. The items belong to the test's vector,
// which is why Destroy frees nothing.
class ItemArray : public VVarArray {
public:
    int Compare(const void *a, const void *b) const override
    {
        const Item *x = static_cast<const Item *>(a);
        const Item *y = static_cast<const Item *>(b);
        ++compares;
        // Only the second argument is logged. FirstPivot depends on the sort passing the pivot in
        // that position.
        if (recordPivots)
            seconds.push_back(y->serial);
        return x->key < y->key ? -1 : x->key > y->key ? 1 : 0;
    }
    void Destroy(void *) const override {}

    mutable long compares = 0;
    mutable bool recordPivots = false;
    mutable std::vector<int> seconds;
};

// The serial is the index into keys, so keys[serial] gives back the key a record started with.
std::vector<Item> MakeItems(const std::vector<int> &keys)
{
    std::vector<Item> items;
    for (size_t i = 0; i < keys.size(); ++i)
        items.push_back({ keys[i], static_cast<int>(i) });
    return items;
}

// Stores pointers into items, which must not be resized or destroyed while the array is in use.
// The records are appended, so a second call on the same array adds them again.
std::vector<int> SortedKeys(ItemArray &a, std::vector<Item> &items, int start, int n)
{
    for (Item &it : items)
        a.Put(&it);
    a.Sort(start, n);
    std::vector<int> keys;
    for (int i = 0; i < a.Count(); ++i)
        keys.push_back(static_cast<Item *>(a.Get(i))->key);
    return keys;
}

// Checks the sorted keys against std::sort and that every element is still there
// exactly once.
void ExpectSortsLikeStd(const std::vector<int> &keys)
{
    std::vector<Item> items = MakeItems(keys);
    ItemArray a;
    std::vector<int> got = SortedKeys(a, items, 0, static_cast<int>(keys.size()));
    std::vector<int> expected = keys;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got, expected);

    std::vector<int> serials;
    for (int i = 0; i < a.Count(); ++i) {
        const Item *it = static_cast<Item *>(a.Get(i));
        // Each record must still carry its original key. The sorted serials must then be exactly
        // 0, 1, 2 and so on, which exposes a pointer that was lost or stored twice even among
        // equal keys.
        ASSERT_EQ(it->key, keys[it->serial]);
        serials.push_back(it->serial);
    }
    std::sort(serials.begin(), serials.end());
    for (size_t i = 0; i < serials.size(); ++i)
        ASSERT_EQ(serials[i], static_cast<int>(i));
}

// Returns n keys of the named shape. A kind that matches no branch leaves them all 0.
std::vector<int> Pattern(const std::string &kind, int n, std::mt19937 &rng)
{
    std::vector<int> k(n);
    if (kind == "random") {
        std::uniform_int_distribution<int> d(-1000000, 1000000);
        for (int &x : k)
            x = d(rng);
    } else if (kind == "few distinct") {
        std::uniform_int_distribution<int> d(0, 3);
        for (int &x : k)
            x = d(rng);
    } else if (kind == "sorted") {
        for (int i = 0; i < n; ++i)
            k[i] = i;
    } else if (kind == "reversed") {
        for (int i = 0; i < n; ++i)
            k[i] = n - i;
    } else if (kind == "equal") {
        std::fill(k.begin(), k.end(), 42);
    } else if (kind == "nearly sorted") {
        for (int i = 0; i < n; ++i)
            k[i] = i;
        // The upper bound may not be below the lower one, so n = 0 needs its own case instead of
        // -1. The loop makes n / 20 + 1 swaps, for example 6 for n = 100, and none when there are
        // fewer than two keys.
        std::uniform_int_distribution<int> d(0, n > 0 ? n - 1 : 0);
        for (int s = 0; s < n / 20 + 1 && n > 1; ++s)
            std::swap(k[d(rng)], k[d(rng)]);
    } else if (kind == "organ pipe") {
        // Rises and then falls: n = 6 gives 0, 1, 2, 3, 2, 1.
        for (int i = 0; i < n; ++i)
            k[i] = i < n / 2 ? i : n - i;
    } else if (kind == "sorted with duplicates") {
        // Runs of three equal keys: n = 7 gives 0, 0, 0, 1, 1, 1, 2.
        for (int i = 0; i < n; ++i)
            k[i] = i / 3;
    }
    return k;
}

TEST(VVarArraySortTest, AgreesWithStdSort)
{
    const char *kinds[] = { "random", "few distinct", "sorted", "reversed", "equal",
                            "nearly sorted", "organ pipe", "sorted with duplicates" };
    // Around the switch to insertion sort (7), to the ninther (41), and larger.
    const int sizes[] = { 0, 1, 2, 3, 5, 6, 7, 8, 9, 15, 20, 39, 40, 41, 42, 48,
                          100, 257, 1000, 4000, 20000 };
    // A fixed seed, so a failing run can be repeated with the same keys.
    std::mt19937 rng(20240611);
    for (const char *kind : kinds) {
        for (int n : sizes) {
            for (int round = 0; round < (n < 100 ? 20 : 2); ++round) {
                SCOPED_TRACE(std::string(kind) + " n=" + std::to_string(n));
                ExpectSortsLikeStd(Pattern(kind, n, rng));
                // A failed ASSERT in the helper only leaves the helper. Stopping here keeps one
                // broken case from being followed by hundreds of others.
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST(VVarArraySortTest, SortsOnlyTheGivenRange)
{
    // Strictly descending, so sorting any range of two or more moves something, and an element
    // touched outside the range shows up.
    std::vector<int> keys = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6,
                              -7, -8, -9, -10, -11, -12, -13, -14, -15, -16, -17, -18 };
    struct Case {
        // Covers an empty range, a range inside the array, the whole array of 28 and only its last
        // element.
        int start, n;
    } cases[] = { { 0, 0 }, { 2, 5 }, { 3, 7 }, { 1, 20 }, { 0, 28 }, { 27, 1 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.n));
        std::vector<Item> items = MakeItems(keys);
        ItemArray a;
        std::vector<int> got = SortedKeys(a, items, c.start, c.n);
        std::vector<int> expected = keys;
        std::sort(expected.begin() + c.start, expected.begin() + c.start + c.n);
        EXPECT_EQ(got, expected);
    }

    // A range outside the array changes nothing.
    std::vector<Item> items = MakeItems(keys);
    ItemArray a;
    // 20 + 9 = 29 is one past the 28 elements, so the whole request is refused rather than
    // shortened. The next call appends the records again before its refused sort, hence twice the
    // size.
    EXPECT_EQ(SortedKeys(a, items, 20, 9), keys);
    EXPECT_EQ(SortedKeys(a, items, -1, 3).size(), 2 * keys.size());
}

// The pivot of the first partition: each of the n - 1 other elements is compared
// with it, one after another.
int FirstPivot(const std::vector<int> &keys)
{
    std::vector<Item> items = MakeItems(keys);
    ItemArray a;
    a.recordPivots = true;
    SortedKeys(a, items, 0, static_cast<int>(keys.size()));
    const std::vector<int> &s = a.seconds;
    // Looks for the first run of n - 1 comparisons in a row with the same second argument. The few
    // comparisons that choose the pivot come earlier and are passed over, as they form no such
    // run. The keys must not be empty, and -1 means that no run was found.
    size_t need = keys.size() - 1;
    for (size_t i = 0; i + need <= s.size(); ++i)
        if (std::all_of(s.begin() + i, s.begin() + i + need, [&](int v) { return v == s[i]; }))
            return keys[s[i]];
    return -1;
}

// In the first case index 3 holds 5, while the median of 0, 5 and 3 would be 3, so the two rules
// give different answers. In the second, the samples are 7, 0 and 6, with median 6.
TEST(VVarArraySortTest, PivotChoiceBySize)
{
    // 7 elements: the middle one, whatever the ends hold.
    EXPECT_EQ(FirstPivot({ 0, 6, 1, 5, 2, 4, 3 }), 5);
    // 8 elements: median of first, middle and last.
    EXPECT_EQ(FirstPivot({ 7, 1, 2, 3, 0, 4, 5, 6 }), 6);

    // 41 elements, d = 5: the samples at 0,5,10 | 15,20,25 | 30,35,40 give the
    // medians 30, 40 and 60, so the median of medians (40) differs from the
    // middle element (10) and from the median of first, middle and last (20).
    std::vector<int> keys(41);
    // All keys outside the nine samples are 100 or more, above every sample, so a pivot read from
    // a wrong index cannot pass for the right one.
    for (int i = 0; i < 41; ++i)
        keys[i] = 100 + i;
    // Pairs of index and key. By groups of three, 20, 31, 30 give 30; 50, 10, 40 give 40; and 1,
    // 60, 70 give 60.
    int samples[9][2] = { { 0, 20 }, { 5, 31 }, { 10, 30 }, { 15, 50 }, { 20, 10 },
                          { 25, 40 }, { 30, 1 }, { 35, 60 }, { 40, 70 } };
    for (auto &s : samples)
        keys[s[0]] = s[1];
    EXPECT_EQ(FirstPivot(keys), 40);
}

TEST(VVarArraySortTest, SmallRangesUseInsertionSortOnly)
{
    // Six reversed elements: the 15 comparisons of an insertion sort, no pivot.
    std::vector<Item> items = MakeItems({ 6, 5, 4, 3, 2, 1 });
    ItemArray a;
    EXPECT_EQ(SortedKeys(a, items, 0, 6), (std::vector<int>{ 1, 2, 3, 4, 5, 6 }));
    // Each element is smaller than all those before it and is compared with each of them: 1 + 2 +
    // 3 + 4 + 5 = 15.
    EXPECT_EQ(a.compares, 15);
}

TEST(VVarArraySortTest, NearlySortedAndEqualRangesFinishEarly)
{
    // Only the last two out of order: one partition (19 comparisons after the
    // median of three) and one insertion pass of about n comparisons.
    std::vector<int> keys;
    for (int i = 0; i < 18; ++i)
        keys.push_back(i);
    keys.push_back(19);
    keys.push_back(18);
    std::vector<Item> items = MakeItems(keys);
    ItemArray a;
    std::vector<int> got = SortedKeys(a, items, 0, 20);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // At most 3 comparisons for the median, 19 for the partition and 21 for the insertion pass.
    EXPECT_LE(a.compares, 3 + 19 + 21);

    // All equal: a single partition pass settles everything.
    std::vector<Item> same = MakeItems(std::vector<int>(1000, 7));
    ItemArray b;
    SortedKeys(b, same, 0, 1000);
    // The ninther takes four medians of three at no more than 3 comparisons each, which makes 12;
    // the partition compares the other 999 elements once.
    EXPECT_LE(b.compares, 12 + 999);
}

TEST(VVarArraySortTest, InsertionPassGivesUpAfterTooManyMoves)
{
    // The lower half descending, the upper half ascending: the first partition
    // moves nothing, yet the insertion pass would need a quadratic number of
    // moves. It must give up and let the partitioning continue.
    const int n = 3000;
    std::vector<int> keys(n);
    // For n = 3000 the keys run from 1499 down to 0 and then from 1500 up to 2999. The lower half
    // alone has 1500 * 1499 / 2 = 1124250 pairs out of order, each costing an insertion sort one
    // move.
    for (int i = 0; i < n / 2; ++i)
        keys[i] = n / 2 - 1 - i;
    for (int i = n / 2; i < n; ++i)
        keys[i] = i;
    std::vector<Item> items = MakeItems(keys);
    ItemArray a;
    std::vector<int> got = SortedKeys(a, items, 0, n);
    std::vector<int> expected = keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // A full insertion sort of the lower half alone would compare over a million
    // times.
    EXPECT_LT(a.compares, 200000);
}

TEST(StrArrayTest, PutGetClearAndCopy)
{
    StrArray a;
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Get(0), nullptr);
    // Put appends a string and returns it, and the caller fills it in through the pointer.
    a.Put()->Set("one");
    a.Put()->Set("two");
    *a.Put() << "three";
    ASSERT_EQ(a.Count(), 3);
    EXPECT_STREQ(a.Get(0)->Text(), "one");
    EXPECT_STREQ(a.Get(2)->Text(), "three");
    EXPECT_EQ(a.Get(3), nullptr);
    EXPECT_EQ(a.Get(-1), nullptr);

    StrArray b;
    b.Put()->Set("zero");
    // Appends to what is there instead of replacing it: one string plus three makes four.
    b.CopyFrom(a);
    ASSERT_EQ(b.Count(), 4);
    EXPECT_STREQ(b.Get(0)->Text(), "zero");
    EXPECT_STREQ(b.Get(3)->Text(), "three");
    // Copies, not shared strings.
    a.Get(0)->Set("changed");
    EXPECT_STREQ(b.Get(1)->Text(), "one");

    // Copying onto itself doubles the list once.
    b.CopyFrom(b);
    // The number of strings to copy has to be fixed before the first append, since a loop bounded
    // by the growing count would never end. Index 7 is thus the copy of index 3.
    ASSERT_EQ(b.Count(), 8);
    EXPECT_STREQ(b.Get(7)->Text(), "three");

    a.Clear();
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Get(0), nullptr);
    a.Put()->Set("again");
    EXPECT_EQ(a.Count(), 1);
    EXPECT_STREQ(a.Get(0)->Text(), "again");
}

// The exact order goes by unsigned bytes, so "\xe9" comes after the letters, where a signed char
// would put it first. In the folded order "_" comes before "ab", which holds only when letters are
// folded to lower case: '_' lies between 'Z' and 'a'.
TEST(StrArrayTest, SortExactOrFolded)
{
    struct Case {
        bool exact;
        std::vector<std::string> in, out;
    } cases[] = {
        { true, { "a", "B" }, { "B", "a" } },
        { false, { "B", "a" }, { "a", "B" } },
        { true, { "b", "ab", "a", "", "B", "\xe9", "A" }, { "", "A", "B", "a", "ab", "b", "\xe9" } },
        { false, { "b", "ab", "Ab", "", "_", "\xe9" }, { "", "_", "ab", "Ab", "b", "\xe9" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exact ? "exact" : "folded");
        StrArray a;
        // Remembers which text was put at which address, so the check after the sort can tell
        // moved pointers from rewritten strings.
        std::map<const StrBuf *, std::string> byAddress;
        for (const std::string &s : c.in) {
            StrBuf *put = a.Put();
            put->Set(s.c_str());
            byAddress[put] = s;
        }
        a.Sort(c.exact);
        std::vector<std::string> got;
        for (int i = 0; i < a.Count(); ++i) {
            got.push_back(a.Get(i)->Text());
            // Each string keeps its address: only the slots are reordered.
            ASSERT_TRUE(byAddress.count(a.Get(i))) << i;
            EXPECT_EQ(byAddress[a.Get(i)], got.back()) << i;
        }
        if (c.exact) {
            EXPECT_EQ(got, c.out);
        } else {
            // Equal under folding may come in either order: compare folded.
            ASSERT_EQ(got.size(), c.out.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(StrPtr::CompareNoCase(got[i].c_str(), c.out[i].c_str()), 0) << i;
        }
    }
}

TEST(StrArrayTest, SortAgreesWithStdSortOnManyStrings)
{
    std::mt19937 rng(7);
    // Short lengths from 0 to 6 bring in empty strings, duplicates and prefixes of one another.
    // The range 'A' to 'z' also includes the punctuation between the two alphabets.
    std::uniform_int_distribution<int> len(0, 6), ch('A', 'z');
    StrArray a;
    std::vector<std::string> expected;
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (int n = len(rng); n > 0; --n)
            s += static_cast<char>(ch(rng));
        a.Put()->Set(s.c_str());
        expected.push_back(s);
    }
    a.Sort(true);
    // std::string orders by unsigned bytes as well, so it can serve as the reference for the exact
    // sort.
    std::sort(expected.begin(), expected.end());
    for (int i = 0; i < a.Count(); ++i)
        ASSERT_EQ(a.Get(i)->Text(), expected[i]) << i;
}

} // namespace vararray_test
