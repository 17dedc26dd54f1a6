/*
 * Runs the same checks on three dictionary classes behind the StrDict interface, then tests what
 * differs between them, and a growable array of text views. The kinds table makes a fresh
 * dictionary for each case, and helpers read the contents back by index, by iterator or by name
 * into plain strings. BufferDict and StrBufDict keep copies, while StrPtrDict borrows its caller's
 * texts, so sources used in the shared tests must stay alive until the last check. One test
 * switches on a process-wide tunable and has to switch it off again.
 */
#include "lib/support/strdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace strdict_test {

using Vars = std::vector<std::pair<std::string, std::string>>;

std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.ULength());
}

// Every variable through DoGetVarAt, in order.
Vars VarsAt(StrDict &d)
{
    Vars out;
    StrPtr var, val;
    for (int i = 0; d.DoGetVarAt(i, var, val); ++i)
        out.emplace_back(Str(var), Str(val));
    return out;
}

// Every variable through the dictionary's iterator.
Vars VarsIterated(StrDict &d)
{
    Vars out;
    StrDictIterator *it = d.GetIterator();
    StrPtr var, val;
    for (; it->Get(var, val); it->Next())
        out.emplace_back(Str(var), Str(val));
    return out;
}

std::string Lookup(StrDict &d, const char *name)
{
    StrPtr *v = d.GetVar(name);
    return v ? Str(*v) : "<none>";
}

// Fills the stack with other bytes, so that a view left pointing into a returned
// frame shows up as a changed value.
[[gnu::noinline]] void ClobberStack()
{
    // volatile keeps the compiler from dropping writes that nobody reads, and noinline above gives
    // them a frame of their own in the stack space the setter has just left.
    volatile char junk[4096];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 'Z';
}

struct Kind {
    const char *name;
    std::function<std::unique_ptr<StrDict>()> make;
};

// The order matters: the removal tests below pick classes by position, 0, 1 and 2.
const Kind kinds[] = {
    { "BufferDict", [] { return std::unique_ptr<StrDict>(new BufferDict); } },
    { "StrPtrDict", [] { return std::unique_ptr<StrDict>(new StrPtrDict); } },
    { "StrBufDict", [] { return std::unique_ptr<StrDict>(new StrBufDict); } },
};

// With the index "12" the first two make names of 63 and 64 bytes; name70 with "1,2" makes 73.
// They must stay above setterCases, whose static initializers read them.
const std::string name61(61, 'n');
const std::string name62(62, 'n');
const std::string name70(70, 'n');
const StrPtr someValue("value");

// Each setter form stores exactly one variable: the expected name and value.
struct SetterCase {
    const char *what;
    std::function<void(StrDict &)> set;
    std::string name, value;
};

// One index is appended to the name in decimal and two are joined by a comma, so rev with 0 and 1
// becomes "rev0,1". An unsigned char counts as a number: 200 is stored as "200", not as a
// character. The long and 64-bit forms must not pass through a 32-bit int, which 5000000000 does
// not fit.
const SetterCase setterCases[] = {
    { "indexed", [](StrDict &d) { d.SetVar(StrPtr("depotFile"), 3, StrPtr("//a/b")); }, "depotFile3", "//a/b" },
    { "doubly indexed", [](StrDict &d) { d.SetVar(StrPtr("rev"), 0, 1, StrPtr("7")); }, "rev0,1", "7" },
    { "negative index", [](StrDict &d) { d.SetVar(StrPtr("f"), -1, 3); }, "f-1", "3" },
    { "indexed int", [](StrDict &d) { d.SetVar(StrPtr("size"), 12, 4096); }, "size12", "4096" },
    { "indexed byte", [](StrDict &d) { d.SetVar(StrPtr("b"), 2, static_cast<unsigned char>(200)); }, "b2", "200" },
    { "indexed 64-bit", [](StrDict &d) { d.SetVar(StrPtr("t"), 5, static_cast<long long>(-5000000000LL)); }, "t5", "-5000000000" },
    { "indexed long", [](StrDict &d) { d.SetVar(StrPtr("l"), 0, 42L); }, "l0", "42" },
    { "doubly indexed int", [](StrDict &d) { d.SetVar(StrPtr("r"), 10, 20, -3); }, "r10,20", "-3" },
    { "doubly indexed byte", [](StrDict &d) { d.SetVar(StrPtr("r"), 1, 2, static_cast<unsigned char>(0)); }, "r1,2", "0" },
    { "doubly indexed 64-bit", [](StrDict &d) { d.SetVar(StrPtr("r"), 3, 4, static_cast<long long>(INT64_MAX)); }, "r3,4", "9223372036854775807" },
    { "doubly indexed long", [](StrDict &d) { d.SetVar(StrPtr("r"), 0, 0, 8L); }, "r0,0", "8" },
    { "byte 255", [](StrDict &d) { d.SetVar(StrPtr("n"), static_cast<unsigned char>(255)); }, "n", "255" },
    { "64-bit minus one", [](StrDict &d) { d.SetVar(StrPtr("n"), static_cast<int64_t>(-1)); }, "n", "-1" },
    { "64-bit minimum", [](StrDict &d) { d.SetVar(StrPtr("n"), static_cast<long long>(INT64_MIN)); }, "n", "-9223372036854775808" },
    { "int zero", [](StrDict &d) { d.SetVar("n", 0); }, "n", "0" },
    { "int maximum", [](StrDict &d) { d.SetVar(StrPtr("n"), 2147483647); }, "n", "2147483647" },
    { "long keeps 64 bits", [](StrDict &d) { d.SetVar(StrPtr("n"), 5000000000L); }, "n", "5000000000" },
    { "name only", [](StrDict &d) { d.SetVar("flag"); }, "flag", "" },
    { "C strings", [](StrDict &d) { d.SetVar("a", "b"); }, "a", "b" },
    { "C name, view", [](StrDict &d) { d.SetVar("a", someValue); }, "a", "value" },
    { "C name, pointer", [](StrDict &d) { d.SetVar("a", &someValue); }, "a", "value" },
    { "empty name and value", [](StrDict &d) { d.SetVar("", ""); }, "", "" },
    { "composed name of 63 bytes", [](StrDict &d) { d.SetVar(StrPtr(name61.c_str()), 12, someValue); }, name61 + "12", "value" },
    { "composed name of 64 bytes", [](StrDict &d) { d.SetVar(StrPtr(name62.c_str()), 12, someValue); }, name62 + "12", "value" },
    { "long composed name", [](StrDict &d) { d.SetVar(StrPtr(name70.c_str()), 1, 2, someValue); }, name70 + "1,2", "value" },
};

TEST(StrDictTest, SetterFormsStoreOneVariable)
{
    for (const Kind &k : kinds) {
        for (const SetterCase &c : setterCases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.what);
            std::unique_ptr<StrDict> d = k.make();
            c.set(*d);
            // Has to run after the setter has returned and before the first read; anywhere else it
            // would show nothing about composed texts.
            ClobberStack();
            EXPECT_EQ(VarsAt(*d), (Vars{ { c.name, c.value } }));
            EXPECT_EQ(d->GetCount(), 1);
            StrPtr *v = d->GetVar(StrPtr(c.name.c_str(), static_cast<int>(c.name.size())));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(Str(*v), c.value);
        }
    }
}

TEST(StrDictTest, NullValuesStoreNothing)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<StrDict> d = k.make();
        // The casts choose between the two pointer overloads. A null value stores no variable at
        // all, unlike the name-only setter, which stores an empty value.
        d->SetVar("a", static_cast<const char *>(nullptr));
        d->SetVar("a", static_cast<const StrPtr *>(nullptr));
        d->ReplaceVar("a", nullptr);
        EXPECT_EQ(d->GetCount(), 0);
        EXPECT_EQ(d->GetVar("a"), nullptr);
    }
}

TEST(StrDictTest, DuplicatesReplaceAndIndexedLookups)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<StrDict> d = k.make();
        d->SetVar("a", "1");
        d->SetVar("a", "2");
        EXPECT_EQ(VarsAt(*d), (Vars{ { "a", "1" }, { "a", "2" } }));
        EXPECT_EQ(Lookup(*d, "a"), "1");

        std::unique_ptr<StrDict> r = k.make();
        r->SetVar("a", "1");
        // The variable replaced is also the last one, since BufferDict ignores the removal of any
        // other. A name that is not there yet is simply added.
        r->ReplaceVar("a", "2");
        r->ReplaceVar("b", "3");
        EXPECT_EQ(VarsAt(*r), (Vars{ { "a", "2" }, { "b", "3" } }));

        d->SetVar(StrPtr("file"), 4, StrPtr("x"));
        d->SetVar(StrPtr("rev"), 4, 1, StrPtr("y"));
        ASSERT_NE(d->GetVar(StrPtr("file"), 4), nullptr);
        EXPECT_EQ(Str(*d->GetVar(StrPtr("file"), 4)), "x");
        ASSERT_NE(d->GetVar(StrPtr("rev"), 4, 1), nullptr);
        EXPECT_EQ(Str(*d->GetVar(StrPtr("rev"), 4, 1)), "y");
        EXPECT_EQ(d->GetVar(StrPtr("file"), 5), nullptr);
        // The order of the indexes is part of the name: this asks for "rev1,4" while "rev4,1" is
        // stored.
        EXPECT_EQ(d->GetVar(StrPtr("rev"), 1, 4), nullptr);

        // Names match on their whole bytes: a view that is a prefix of a longer
        // text finds only the short name.
        d->SetVar("abc", "short");
        d->SetVar("abcdef", "long");
        const char *text = "abcdefgh";
        // The views share one text and differ in length alone, so a match that relied on a
        // terminator would look for "abcdefgh".
        EXPECT_EQ(Str(*d->GetVar(StrPtr(text, 3))), "short");
        EXPECT_EQ(Str(*d->GetVar(StrPtr(text, 6))), "long");
        EXPECT_EQ(d->GetVar(StrPtr(text, 2)), nullptr);
        EXPECT_EQ(d->GetVar("ABC"), nullptr);
    }
}

TEST(StrDictTest, PositionalArgumentsShareTheEmptyName)
{
    const char *argv[] = { "//depot/a", "-f" };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<StrDict> d = k.make();
        d->SetVar("func", "files");
        d->SetArgv(2, argv);
        // A count of 0 adds nothing, so no array is needed with it.
        d->SetArgv(0, nullptr);
        EXPECT_EQ(VarsAt(*d), (Vars{ { "func", "files" }, { "", "//depot/a" }, { "", "-f" } }));
        EXPECT_EQ(Lookup(*d, ""), "//depot/a");
        StrPtr var, val;
        ASSERT_TRUE(d->DoGetVarAt(2, var, val));
        EXPECT_TRUE(var.IsEmpty());
        EXPECT_FALSE(d->DoGetVarAt(3, var, val));
        EXPECT_FALSE(d->DoGetVarAt(-1, var, val));
    }
}

TEST(StrDictTest, OneIteratorPerDictionary)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<StrDict> d = k.make();
        // The iterator is first asked for while the dictionary is empty, and must still see the
        // variables added afterwards.
        EXPECT_EQ(VarsIterated(*d), Vars{});
        d->SetVar("x", "1");
        d->SetVar("y", "2");
        StrDictIterator *first = d->GetIterator();
        first->Next();
        first->Next();
        StrDictIterator *again = d->GetIterator();
        EXPECT_EQ(first, again);
        EXPECT_EQ(VarsIterated(*d), (Vars{ { "x", "1" }, { "y", "2" } }));
        EXPECT_EQ(VarsIterated(*d), (Vars{ { "x", "1" }, { "y", "2" } }));
    }
}

TEST(StrDictTest, CopyVarsClearsThenCopiesInOrder)
{
    for (const Kind &to : kinds) {
        for (const Kind &from : kinds) {
            SCOPED_TRACE(std::string(from.name) + " to " + to.name);
            std::unique_ptr<StrDict> src = from.make();
            std::unique_ptr<StrDict> dst = to.make();
            dst->SetVar("old", "gone");
            dst->CopyVars(*src);
            EXPECT_EQ(dst->GetCount(), 0);

            src->SetVar("a", "1");
            src->SetVar("b", "");
            src->SetVar("a", "3");
            dst->SetVar("old", "gone");
            dst->CopyVars(*src);
            EXPECT_EQ(VarsAt(*dst), (Vars{ { "a", "1" }, { "b", "" }, { "a", "3" } }));
        }
    }
}

TEST(StrDictTest, RequiredVariableSetsTheError)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<StrDict> d = k.make();
        d->SetVar("present", "yes");

        Error ok;
        StrPtr *v = d->GetVar("present", &ok);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(Str(*v), "yes");
        EXPECT_EQ(ok.GetSeverity(), E_EMPTY);

        Error e;
        // The name that was not found is kept in the error's own dictionary as "arg", and Fmt puts
        // it into the message.
        EXPECT_EQ(d->GetVar("x", &e), nullptr);
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
        EXPECT_EQ(e.GetGeneric(), EV_FAULT);
        ASSERT_EQ(e.GetErrorCount(), 1);
        EXPECT_EQ(e.GetId(0)->SubSystem(), 1);
        EXPECT_EQ(e.GetId(0)->SubCode(), 9);
        StrBuf text;
        e.Fmt(&text);
        EXPECT_STREQ(text.Text(), "Required parameter 'x' not set!");
        ASSERT_NE(e.GetDict()->GetVar("arg"), nullptr);
        EXPECT_EQ(Str(*e.GetDict()->GetVar("arg")), "x");

        // Without an Error the lookup only fails.
        EXPECT_EQ(d->GetVar("x", static_cast<Error *>(nullptr)), nullptr);
    }
}

TEST(StrDictTest, ClearKeepsTheDictionaryUsable)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<StrDict> d = k.make();
        for (int round = 0; round < 3; ++round) {
            // The values are 300, 200 and 100 bytes long, shorter in each round, so bytes left
            // from an earlier round would show. longValue must outlive the Clear below, because
            // StrPtrDict holds no copy of it.
            std::string longValue(100 * (3 - round), 'v');
            d->SetVar("first", longValue.c_str());
            d->SetVar("second", "2");
            EXPECT_EQ(VarsAt(*d), (Vars{ { "first", longValue }, { "second", "2" } }));
            d->Clear();
            EXPECT_EQ(d->GetCount(), 0);
            EXPECT_EQ(d->GetVar("first"), nullptr);
            EXPECT_EQ(VarsIterated(*d), Vars{});
        }
    }
}

// Removal and capacity differ by class: one table each.

struct RemoveCase {
    const char *what;
    // Names alone are listed, since each variable is stored with its name as its value; the
    // removals run in the order given.
    std::vector<const char *> stored;
    std::vector<const char *> removed;
    std::vector<const char *> expected;
};

std::vector<std::string> Names(StrDict &d)
{
    std::vector<std::string> out;
    for (auto &v : VarsAt(d))
        out.push_back(v.first);
    return out;
}

void RunRemoveCases(const char *kind, const std::function<std::unique_ptr<StrDict>()> &make,
                    const std::vector<RemoveCase> &cases)
{
    for (const RemoveCase &c : cases) {
        SCOPED_TRACE(std::string(kind) + ": " + c.what);
        std::unique_ptr<StrDict> d = make();
        for (const char *n : c.stored)
            d->SetVar(n, n);
        for (const char *n : c.removed)
            d->RemoveVar(n);
        std::vector<std::string> expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(Names(*d), expected);
        EXPECT_EQ(d->GetCount(), static_cast<int>(expected.size()));
    }
}

TEST(BufferDictTest, RemovesOnlyTheLastVariable)
{
    // A removal counts only when the name is that of the last variable; otherwise it is ignored
    // without a sign. Once b is gone, a is the last and can go too. With a, b, a it is the second
    // a that goes.
    RunRemoveCases("BufferDict", kinds[0].make, {
        { "first of two ignored", { "a", "b" }, { "a" }, { "a", "b" } },
        { "last of two honoured", { "a", "b" }, { "b" }, { "a" } },
        { "last then the new last", { "a", "b" }, { "b", "a" }, {} },
        { "missing name", { "a", "b" }, { "c" }, { "a", "b" } },
        { "empty dictionary", {}, { "a" }, {} },
        { "duplicate at the end", { "a", "b", "a" }, { "a" }, { "a", "b" } },
    });
}

TEST(BufferDictTest, TwentyFirstVariableOverwritesTheTwentieth)
{
    BufferDict d;
    // v0 to v19 fill the 20 places; v20 then takes place 19, so v19 is lost and the rest stay. The
    // text from to_string ends with the statement, so the dictionary must have copied it by then.
    for (int i = 0; i < 21; ++i)
        d.SetVar(StrPtr("v"), i, StrPtr(std::to_string(i * 10).c_str()));
    EXPECT_EQ(d.GetCount(), 20);
    StrPtr var, val;
    ASSERT_TRUE(d.DoGetVarAt(19, var, val));
    EXPECT_EQ(Str(var), "v20");
    EXPECT_EQ(Str(val), "200");
    EXPECT_FALSE(d.DoGetVarAt(20, var, val));
    EXPECT_EQ(d.GetVar(StrPtr("v"), 19), nullptr);
    EXPECT_EQ(Lookup(d, "v18"), "180");
    EXPECT_EQ(Lookup(d, "v0"), "0");

    // Still 20 after many more.
    for (int i = 21; i < 100; ++i)
        d.SetVar(StrPtr("w"), i);
    EXPECT_EQ(d.GetCount(), 20);
    ASSERT_TRUE(d.DoGetVarAt(19, var, val));
    EXPECT_EQ(Str(var), "w");
    EXPECT_EQ(Str(val), "99");
}

TEST(BufferDictTest, StoresAValueFoundInItself)
{
    // The found value points into the dictionary's own text, which grows (and
    // moves) while it is being stored.
    BufferDict d;
    std::string big(300, 'b');
    d.SetVar("big", big.c_str());
    // One store and five repeats give 6 variables with 303 bytes of name and value each. Both
    // views must be read before the old memory is given up.
    for (int i = 0; i < 5; ++i) {
        StrPtr *found = d.GetVar("big");
        ASSERT_NE(found, nullptr);
        StrPtr name;
        StrPtr value;
        ASSERT_TRUE(d.DoGetVarAt(0, name, value));
        d.SetVar(name, *found);
    }
    Vars all = VarsAt(d);
    ASSERT_EQ(all.size(), 6u);
    for (auto &v : all)
        EXPECT_EQ(v, (std::pair<std::string, std::string>("big", big)));

    // ReplaceVar of the last variable with its own value.
    d.Clear();
    d.SetVar("k", "v1");
    // The value comes from the variable being replaced, so its text must survive until the new one
    // is stored.
    d.ReplaceVar(StrPtr("k"), *d.GetVar("k"));
    EXPECT_EQ(VarsAt(d), (Vars{ { "k", "v1" } }));
}

TEST(BufferDictTest, CopiesAreIndependent)
{
    BufferDict a;
    a.SetVar("x", "1");
    a.SetVar("y", "2");
    BufferDict b(a);
    BufferDict c;
    c.SetVar("z", "9");
    // Gives c its iterator before the assignment; afterwards that iterator must walk c's new
    // variables and not those of a.
    VarsIterated(c);
    c = a;
    // a already holds an x, so this adds a third variable. Clearing and refilling then changes a's
    // own text, which b and c must not share.
    a.SetVar("x", "changed");
    a.Clear();
    a.SetVar("q", "r");
    EXPECT_EQ(VarsAt(b), (Vars{ { "x", "1" }, { "y", "2" } }));
    EXPECT_EQ(VarsIterated(c), (Vars{ { "x", "1" }, { "y", "2" } }));
    EXPECT_EQ(VarsIterated(b), (Vars{ { "x", "1" }, { "y", "2" } }));
    const BufferDict &same = c;
    c = same;  // assigned to itself
    EXPECT_EQ(VarsAt(c), (Vars{ { "x", "1" }, { "y", "2" } }));
}

TEST(StrBufDictTest, RemovalMovesTheLastIntoTheGap)
{
    // The last record fills the gap, so the order is not kept: a, b, c without a becomes c, b.
    // With a, b, a the first a is removed and the last moves to its place, which reads a, b.
    RunRemoveCases("StrBufDict", kinds[2].make, {
        { "first of three", { "a", "b", "c" }, { "a" }, { "c", "b" } },
        { "middle", { "a", "b", "c" }, { "b" }, { "a", "c" } },
        { "last", { "a", "b", "c" }, { "c" }, { "a", "b" } },
        { "missing", { "a", "b" }, { "x" }, { "a", "b" } },
        { "first of duplicates", { "a", "b", "a" }, { "a" }, { "a", "b" } },
        { "all", { "a", "b", "c" }, { "b", "a", "c" }, {} },
    });
    RunRemoveCases("StrPtrDict", kinds[1].make, {
        { "first of three", { "a", "b", "c" }, { "a" }, { "c", "b" } },
        { "all", { "a", "b", "c" }, { "c", "a", "b" }, {} },
    });
}

TEST(StrBufDictTest, RemovedRecordIsReusedAndValuesAreCopies)
{
    StrBufDict d;
    StrBuf source("alpha");
    d.SetVar("a", source);
    d.SetVar("b", "beta");
    d.SetVar("c", "gamma");
    source.Set("changed");
    // c moves into place 0, leaving c, b. The next variable takes the third place again, where an
    // earlier text was held, so the longer value must replace it in full.
    d.RemoveVar("a");
    d.SetVar("d", "a much longer value than before");
    EXPECT_EQ(VarsAt(d), (Vars{ { "c", "gamma" }, { "b", "beta" }, { "d", "a much longer value than before" } }));

    d.Clear();
    d.SetVar("a", source);
    EXPECT_EQ(VarsAt(d), (Vars{ { "a", "changed" } }));
}

TEST(StrPtrDictTest, BorrowsCallerTexts)
{
    StrPtrDict d;
    char name[] = "var";
    char value[] = "one";
    d.SetVar(StrPtr(name), StrPtr(value));
    // Writing to the caller's array changes the dictionary's value, because it holds a view and no
    // copy.
    value[0] = 'O';
    EXPECT_EQ(Lookup(d, "var"), "One");

    d.Clear();
    StrBuf keep("kept");
    d.SetVar("k", keep);
    // A composed name and a number have no text of the caller's to borrow, so the dictionary must
    // keep these itself: "n7,8", "9" and "12345".
    d.SetVar(StrPtr("n"), 7, 8, 9);
    d.SetVar(StrPtr("m"), 12345);
    ClobberStack();
    EXPECT_EQ(VarsAt(d), (Vars{ { "k", "kept" }, { "n7,8", "9" }, { "m", "12345" } }));
    EXPECT_EQ(d.GetVar("k")->Text(), keep.Text());

    // A record that held a composed text can be reused for a borrowed one.
    d.Clear();
    d.SetVar("k", keep);
    EXPECT_EQ(d.GetVar("k")->Text(), keep.Text());
}

TEST(StrPtrArrayTest, GrowsAndIndexes)
{
    StrPtrArray a;
    Error e;
    EXPECT_EQ(a.Capacity(), 0);
    EXPECT_EQ(a.Get(0), nullptr);

    // All the strings are made before a view is taken. A growing vector moves its strings, and
    // short ones may hold their characters inside the object, so earlier views would be left
    // dangling.
    std::vector<std::string> texts;
    for (int i = 0; i < 76; ++i)
        texts.push_back("arg" + std::to_string(i));
    // The first Put allocates 75 places, and the 76th view forces the next growth, to 187.
    for (int i = 0; i < 76; ++i) {
        ASSERT_TRUE(a.Put(StrPtr(texts[i].c_str()), &e));
        if (i == 0) {
            EXPECT_EQ(a.Capacity(), 75);
        }
    }
    EXPECT_EQ(a.Capacity(), 187);
    EXPECT_EQ(a.Count(), 76);
    EXPECT_EQ(a.Get(75)->Text(), texts[75].c_str());
    EXPECT_EQ(Str(*a.Get(0)), "arg0");
    // Place 76 is allocated, since the capacity is 187, but Get stops at the count.
    EXPECT_EQ(a.Get(76), nullptr);
    EXPECT_EQ(a.Get(-1), nullptr);

    // A request below the capacity changes nothing; a larger one is met exactly, without slack.
    EXPECT_TRUE(a.Grow(10, &e));
    EXPECT_EQ(a.Capacity(), 187);
    EXPECT_TRUE(a.Grow(200, &e));
    EXPECT_EQ(a.Capacity(), 200);
    EXPECT_EQ(Str(*a.Get(75)), "arg75");
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);

    a.Clear();
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Get(0), nullptr);
}

TEST(StrPtrArrayTest, RefusedGrowthReportsAndKeepsTheArray)
{
    StrPtrArray a;
    Error e;
    ASSERT_TRUE(a.Put(StrPtr("x"), &e));
    // One above the limit. A refusal must leave the capacity, the count and the views as they
    // were, and report through the Error.
    EXPECT_FALSE(a.Grow(StrPtrArray::MaxCapacity + 1, &e));
    EXPECT_EQ(a.Capacity(), 75);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(Str(*a.Get(0)), "x");
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), EV_TOOBIG);
    StrBuf text;
    e.Fmt(&text);
    EXPECT_STREQ(text.Text(), "Request too large for server memory (try later?).");
}

TEST(StrPtrArrayTest, RecordsTracesGrowth)
{
    // The setting is process-wide, so it is put back to 0 below; otherwise later growth in other
    // tests could print as well.
    Tunables::Set("records=5");
    testing::internal::CaptureStdout();
    {
        StrPtrArray a;
        Error e;
        a.Put(StrPtr("x"), &e);
    }
    // stdout may be buffered, so the trace is pushed out before the captured text is read.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    Tunables::Set("records=0");
    EXPECT_NE(out.find("StrPtrArray extend 75\n"), std::string::npos) << out;
}

} // namespace strdict_test
