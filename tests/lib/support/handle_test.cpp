/*
 * Exercises HandleTable, which keeps up to ten named handles to LastChance objects and owns the
 * objects it accepts. An object may also be deleted from outside. Its handle then stays behind
 * under the name and holds a failure count until AnyErrors reads and clears it. Probe counts
 * deletions, so the tests can tell who deleted an object and that it happened once. Heap objects
 * are installed where the table takes ownership, stack objects just where it must refuse them.
 */
#include "lib/support/handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace handle_test {

// Counts its own deletions; the flag makes its work count as failed.
class Probe : public LastChance {
public:
    // The failure is marked at construction but reaches the handle when the object is deleted.
    explicit Probe(int *deaths, bool failed = false) : deaths(deaths)
    {
        if (failed)
            SetError();
    }
    // The counter belongs to the test and must outlive the probe, so tests declare it before the
    // table whose destructor may delete probes.
    ~Probe() override { ++*deaths; }

private:
    int *deaths;
};

std::string Formatted(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.ULength());
}

TEST(HandleTableTest, InstallGetAndFind)
{
    int deaths = 0;
    HandleTable table;
    Error e;
    Probe *a = new Probe(&deaths);
    table.Install("a", a, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(table.Get("a", &e), a);
    // The object and the table lead to the same handle, one by pointer and the other by name.
    EXPECT_EQ(a->GetHandle(), table.Find("a", &e));
    EXPECT_FALSE(e.Test());

    // Names are compared byte for byte.
    EXPECT_EQ(table.Get("A", &e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgOs::NoSuchHandle));
    EXPECT_EQ(Formatted(e), "A: no such handle!");

    // Without an Error the lookups just fail.
    EXPECT_EQ(table.Get("b", nullptr), nullptr);
    EXPECT_EQ(table.Find("b", nullptr), nullptr);
    EXPECT_EQ(table.AnyErrors("b"), 0);
    EXPECT_EQ(deaths, 0);
}

TEST(HandleTableTest, EleventhLiveNameIsRefused)
{
    int deaths = 0;
    {
        HandleTable table;
        Error e;
        for (int i = 0; i < 10; ++i)
            table.Install(StrBuf("h") << i, new Probe(&deaths), &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(table.Count(), 10);

        // A refused object stays with the caller. If the table took this one, it would later
        // delete a stack object.
        Probe extra(&deaths);
        table.Install("h10", &extra, &e);
        EXPECT_TRUE(e.CheckId(MsgOs::TooManyHandles));
        EXPECT_EQ(Formatted(e), "h10: too many handles!");
        EXPECT_EQ(extra.GetHandle(), nullptr);
        EXPECT_EQ(table.Find("h10", nullptr), nullptr);

        // A name already present still takes its new object.
        e.Clear();
        table.Install("h3", new Probe(&deaths), &e);
        EXPECT_FALSE(e.Test());
        // The replaced object has died. Ten in the table and the refused one follow, which makes 1
        // + 10 + 1 = 12 at the end.
        EXPECT_EQ(deaths, 1);
    }
    // The table deleted its ten objects; the refused one went out of scope.
    EXPECT_EQ(deaths, 12);
}

TEST(HandleTableTest, SecondObjectUnderANameDeletesTheFirst)
{
    int firstDeaths = 0, secondDeaths = 0;
    HandleTable table;
    Error e;
    table.Install("f", new Probe(&firstDeaths), &e);
    Probe *second = new Probe(&secondDeaths);
    table.Install("f", second, &e);
    EXPECT_EQ(firstDeaths, 1);
    EXPECT_EQ(secondDeaths, 0);
    EXPECT_EQ(table.Get("f", &e), second);
    EXPECT_EQ(table.Count(), 1);

    // Installing the same object again keeps it.
    table.Install("f", second, &e);
    // Replacing deletes the previous object, so a repeated pointer has to be an exception or the
    // table would keep a dangling one.
    EXPECT_EQ(secondDeaths, 0);
    EXPECT_EQ(table.Get("f", &e), second);
    EXPECT_FALSE(e.Test());
}

TEST(HandleTableTest, FailedObjectIsReportedOnce)
{
    int deaths = 0;
    HandleTable table;
    Error e;
    Probe *p = new Probe(&deaths, true);
    table.Install("x", p, &e);
    // While the object lives its work is not finished, so its failure does not show yet.
    EXPECT_EQ(table.AnyErrors("x"), 0);
    delete p;
    EXPECT_NE(table.AnyErrors("x"), 0);
    // The read before this one returned the count and reset it to zero.
    EXPECT_EQ(table.AnyErrors("x"), 0);

    // A replaced object passes its failure on too.
    table.Install("y", new Probe(&deaths, true), &e);
    table.Install("y", new Probe(&deaths), &e);
    // The failure of the replaced object is kept in the handle although a new, unfailed object now
    // occupies it.
    EXPECT_NE(table.AnyErrors("y"), 0);
    EXPECT_EQ(deaths, 2);
}

TEST(HandleTableTest, GetAfterDeletionCountsAsFailure)
{
    int deaths = 0;
    HandleTable table;
    Error e;
    Probe *p = new Probe(&deaths);
    table.Install("g", p, &e);
    delete p;
    EXPECT_EQ(table.AnyErrors("g"), 0);
    // Find wants just the handle, which survives its object, whereas Get needs the object and
    // fails.
    EXPECT_NE(table.Find("g", &e), nullptr);

    EXPECT_EQ(table.Get("g", &e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgOs::DeletedHandle));
    EXPECT_EQ(Formatted(e), "g: deleted handled!");
    EXPECT_EQ(table.Get("g", nullptr), nullptr);
    // The two Get calls on the deleted object add one each, with or without an Error, and Find
    // adds nothing.
    EXPECT_EQ(table.AnyErrors("g"), 2);
    EXPECT_EQ(table.AnyErrors("g"), 0);
}

TEST(HandleTableTest, SlotsAreReusedOnlyWhenGoneAndClean)
{
    int deaths = 0;
    HandleTable table;
    Error e;
    Probe *objects[10];
    for (int i = 0; i < 10; ++i) {
        objects[i] = new Probe(&deaths, i == 4);
        table.Install(StrBuf("n") << i, objects[i], &e);
    }
    // Slot 4 has gone with a failure that nobody read yet: not free.
    delete objects[4];
    Probe refused(&deaths);
    table.Install("late", &refused, &e);
    EXPECT_TRUE(e.CheckId(MsgOs::TooManyHandles));

    // Once the failure has been read the slot takes a new name.
    e.Clear();
    // Reading the count also clears it, and that is what frees the slot for another name.
    EXPECT_EQ(table.AnyErrors("n4"), 1);
    Probe *late = new Probe(&deaths);
    table.Install("late", late, &e);
    EXPECT_FALSE(e.Test());
    // Nine live names and the new one make ten, so "late" took over the slot of "n4" instead of
    // adding one.
    EXPECT_EQ(table.Count(), 10);
    EXPECT_EQ(late->GetHandle(), table.Find("late", nullptr));
    EXPECT_EQ(table.Find("n4", nullptr), nullptr);
}

TEST(HandleTableTest, ReplacementUnderSameNameKeepsFailureCount)
{
    int deaths = 0;
    HandleTable table;
    Error e;
    Probe *p = new Probe(&deaths, true);
    table.Install("k", p, &e);
    delete p;
    table.Install("k", new Probe(&deaths), &e);
    EXPECT_EQ(table.Count(), 1);
    // The same name may be reused with its failure unread. The count of 1 from the first object
    // carries over to the second.
    EXPECT_EQ(table.AnyErrors("k"), 1);
}

TEST(HandleTableTest, ObjectMovedToAnotherNameIsDeletedOnce)
{
    int deaths = 0;
    {
        HandleTable table;
        Error e;
        Probe *p = new Probe(&deaths);
        table.Install("one", p, &e);
        // The second Install detaches the object from "one", which then acts like a handle whose
        // object was deleted. Otherwise both slots would delete it when the table goes.
        table.Install("two", p, &e);
        EXPECT_EQ(table.Get("two", &e), p);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(table.Get("one", &e), nullptr);
        EXPECT_TRUE(e.CheckId(MsgOs::DeletedHandle));
    }
    EXPECT_EQ(deaths, 1);
}

class RecordingHook : public DebugOutputHook {
public:
    // The text is copied because the same buffer serves the next line.
    void LineComplete() override { lines.emplace_back(buf.Text(), buf.ULength()); }
    StrBuf &Buffer() override { return buf; }

    std::vector<std::string> lines;

private:
    StrBuf buf;
};

TEST(HandleTableTest, TracesAtDebugLevelOne)
{
    RecordingHook hook;
    DebugLog::SetHook(&hook);
    Tunables::SetThreadLevel(DT_HANDLE, 1);
    int deaths = 0;
    {
        HandleTable table;
        Error e;
        Probe *p = new Probe(&deaths, true);
        table.Install("t", p, &e);
        table.Get("t", &e);
        delete p;
        table.AnyErrors("t");
    }
    // Both settings reach beyond this test, and the log would keep a pointer to a hook that is
    // about to go out of scope.
    Tunables::SetThreadLevel(DT_HANDLE, -1);
    DebugLog::SetHook(nullptr);

    // The table is destroyed while tracing is still on, yet adds no line. The 1 is the failure
    // that the probe passed on when it was deleted.
    std::vector<std::string> expected = {
        "set handle t\n", "get handle t\n", "finish handle t\n", "anyError handle t = 1\n",
    };
    EXPECT_EQ(hook.lines, expected);
}

} // namespace handle_test
