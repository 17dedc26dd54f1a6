/*
 * Tests Error, a list of up to twenty messages with one severity, one generic class and one
 * dictionary of arguments. Set adds a message and << binds a value to the next argument name of
 * its format; Fmt expands the formats from the dictionary, newest message first. Later tests cover
 * what survives Clear, copying, Snap, which gives the error its own format strings, and Merge,
 * which appends another error's messages. Several destroy the source early through a unique_ptr,
 * so that a result still leaning on it would show.
 */
#include "lib/support/error.h"

#include "lib/support/msgs/msgdb.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace error_test {

// Test messages of an otherwise unused subsystem.
constexpr int testSys = 60;
// MakeCode takes severity, generic class, subsystem, number and argument count. The name between
// percent signs is the argument that << fills.
const ErrorId warnId = { ErrorId::MakeCode(E_WARN, EV_EMPTY, testSys, 1, 1), "%file% - no such file(s)." };
const ErrorId failId = { ErrorId::MakeCode(E_FAILED, EV_UNKNOWN, testSys, 2, 1), "%path% - file(s) not on client." };
const ErrorId infoId = { ErrorId::MakeCode(E_INFO, EV_NONE, testSys, 3, 1), "%item% - refreshing" };
const ErrorId fatalId = { ErrorId::MakeCode(E_FATAL, EV_COMM, testSys, 4, 0), "Connection lost." };
// The marks %' and '% enclose literal text, so %cmd% is printed as it stands and is no argument;
// the %% after %b% gives one percent sign. That leaves two arguments, a and b.
const ErrorId twoId = { ErrorId::MakeCode(E_FAILED, EV_USAGE, testSys, 5, 2), "Use %'zq %cmd%'% with %a% and %b%%%." };
// The %!% uses up a value without storing it. The bracket prints its first half when argc is bound
// and its second half when it is not.
const ErrorId branchId = { ErrorId::MakeCode(E_WARN, EV_EMPTY, testSys, 6, 2),
                           "%!%[%argc% - no|No] target file(s) in branch view." };
const ErrorId emptyId = { ErrorId::MakeCode(E_EMPTY, EV_NONE, testSys, 7, 0), "nothing" };

std::string Text(const Error &e, int options = 0)
{
    StrBuf out;
    e.Fmt(&out, options);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

// The arguments of an error as "name=value" in store order.
std::vector<std::string> Args(const Error &e)
{
    std::vector<std::string> result;
    // A new error has no dictionary, so the loop tests the pointer before each lookup. GetVar
    // returning false ends it.
    StrDict *dict = e.GetDict();
    StrPtr var, val;
    for (int i = 0; dict && dict->GetVar(i, var, val); ++i)
        result.push_back(std::string(var.Text(), static_cast<size_t>(var.Length())) + "=" +
                         std::string(val.Text(), static_cast<size_t>(val.Length())));
    return result;
}

using Strings = std::vector<std::string>;

TEST(ErrorTest, NewErrorIsEmpty)
{
    Error e;
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(e.GetGeneric(), 0);
    EXPECT_EQ(e.GetErrorCount(), 0);
    EXPECT_EQ(e.GetId(0), nullptr);
    EXPECT_EQ(e.GetDict(), nullptr);
    EXPECT_STREQ(e.FmtSeverity(), "empty");
    EXPECT_FALSE(e.CheckIds(MsgSupp::NoParm));
    // With no message set there is no name to bind to, so the value is dropped.
    e << "dropped";
    EXPECT_EQ(e.GetErrorCount(), 0);
}

TEST(ErrorTest, SeverityAndGeneric)
{
    struct Case {
        std::vector<const ErrorId *> ids;
        int severity, generic;
        bool test, info, warning, error, fatal;
        const char *name;
    };
    const Case cases[] = {
        { { &infoId }, E_INFO, EV_NONE, false, true, false, false, false, "info" },
        { { &warnId }, E_WARN, EV_EMPTY, true, false, true, false, false, "warning" },
        { { &warnId, &failId }, E_FAILED, EV_UNKNOWN, true, false, false, true, false, "error" },
        // A less severe message does not lower the severity or change the class.
        { { &failId, &warnId, &infoId }, E_FAILED, EV_UNKNOWN, true, false, false, true, false, "error" },
        // Among equally severe messages the last one gives the class.
        { { &failId, &twoId }, E_FAILED, EV_USAGE, true, false, false, true, false, "error" },
        { { &warnId, &fatalId }, E_FATAL, EV_COMM, true, false, false, true, true, "error" },
        // An empty message on an empty error leaves it empty.
        { { &emptyId }, E_EMPTY, EV_NONE, false, false, false, false, false, "empty" },
    };
    for (const Case &c : cases) {
        Error e;
        for (const ErrorId *id : c.ids)
            e.Set(*id);
        SCOPED_TRACE(Text(e));
        EXPECT_EQ(e.GetSeverity(), c.severity);
        EXPECT_EQ(e.GetGeneric(), c.generic);
        EXPECT_EQ(e.Test(), c.test);
        EXPECT_EQ(e.IsInfo(), c.info);
        EXPECT_EQ(e.IsWarning(), c.warning);
        EXPECT_EQ(e.IsError(), c.error);
        EXPECT_EQ(e.IsFatal(), c.fatal);
        EXPECT_STREQ(e.FmtSeverity(), c.name);
        // The count includes a message of severity E_EMPTY, although Test stays false for it.
        EXPECT_EQ(e.GetErrorCount(), static_cast<int>(c.ids.size()));
    }
}

TEST(ErrorTest, FormatsNewestFirst)
{
    Error e;
    e.Set(warnId) << "a.c";
    e.Set(failId) << "b.c";
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(e.GetGeneric(), EV_UNKNOWN);
    EXPECT_EQ(Text(e), "b.c - file(s) not on client.\na.c - no such file(s).");
    EXPECT_EQ(Text(e, Error::EF_NEWLINE), "b.c - file(s) not on client.\na.c - no such file(s).\n");
    EXPECT_EQ(Text(e, Error::EF_INDENT | Error::EF_NEWLINE),
              "\tb.c - file(s) not on client.\n\ta.c - no such file(s).\n");
    // The printed code is the subsystem times 1024 plus the number: 60 * 1024 + 2 = 61442 for
    // failId. It comes before the tab when both flags are set.
    EXPECT_EQ(Text(e, Error::EF_CODE), "61442:b.c - file(s) not on client.\n61441:a.c - no such file(s).");
    EXPECT_EQ(Text(e, Error::EF_CODE | Error::EF_INDENT), "61442:\tb.c - file(s) not on client.\n"
                                                          "61441:\ta.c - no such file(s).");
}

TEST(ErrorTest, FmtAppendsOnlyForInformation)
{
    struct Case {
        const ErrorId *id;
        const char *expected;
    };
    const Case cases[] = {
        { nullptr, "before" },
        { &infoId, "beforex - refreshing" },
        { &warnId, "x - no such file(s)." },
        { &failId, "x - file(s) not on client." },
    };
    for (const Case &c : cases) {
        Error e;
        if (c.id)
            e.Set(*c.id) << "x";
        StrBuf out;
        out.Set("before");
        // Information is appended to the buffer, warnings and errors replace its content, and an
        // empty error leaves it alone.
        e.Fmt(&out);
        EXPECT_STREQ(out.Text(), c.expected);
    }

    // A cleared error writes nothing, though it still holds its message.
    Error e;
    e.Set(failId) << "x";
    e.Clear();
    StrBuf out;
    out.Set("kept");
    e.Fmt(&out);
    EXPECT_STREQ(out.Text(), "kept");
}

TEST(ErrorTest, BindsArgumentsInFormatOrder)
{
    Error e;
    e.Set(MsgSupp::NoParm) << "x";
    EXPECT_EQ(Args(e), Strings({ "arg=x" }));
    e << "y";
    EXPECT_EQ(Args(e), Strings({ "arg=x" }));
    EXPECT_EQ(Text(e), "Required parameter 'x' not set!");

    // Literals and "%%" are skipped; names inside a literal are not arguments.
    Error two;
    two.Set(twoId) << "first" << "second" << "third";
    EXPECT_EQ(Args(two), Strings({ "a=first", "b=second" }));
    EXPECT_EQ(Text(two), "Use zq %cmd% with first and second%.");

    // A '!' name takes the first value and keeps nothing.
    Error branch;
    // The first value goes to the '!' and the 3 to argc, so the bracket prints "3 - no".
    branch.Set(branchId) << "ignored" << 3;
    EXPECT_EQ(Args(branch), Strings({ "argc=3" }));
    EXPECT_EQ(Text(branch), "3 - no target file(s) in branch view.");
    Error none;
    none.Set(branchId) << "ignored";
    EXPECT_EQ(Text(none), "No target file(s) in branch view.");
}

TEST(ErrorTest, ValueForms)
{
    const ErrorId sixId = { ErrorId::MakeCode(E_FAILED, EV_NONE, testSys, 8, 6), "%a% %b% %c% %d% %e% %f%" };
    StrBuf buf;
    buf.Set("strbuf");
    const StrPtr *none = nullptr;
    const char *noText = nullptr;
    Error e;
    // The minus binds tighter than <<, so the third value is INT_MIN, written this way because
    // 2147483648 does not fit an int. Null pointers of both kinds bind as empty text, which leaves
    // the two spaces at the end of the result.
    e.Set(sixId) << "text" << buf << -2147483647 - 1 << 4294967295u << none << noText;
    EXPECT_EQ(Args(e), Strings({ "a=text", "b=strbuf", "c=-2147483648", "d=4294967295", "e=", "f=" }));
    EXPECT_EQ(Text(e), "text strbuf -2147483648 4294967295  ");
}

TEST(ErrorTest, ArgumentsOfAllMessagesShareOneDictionary)
{
    Error e;
    e.Set(warnId) << "first";
    e.Set(warnId) << "second";
    // Both bound "file"; a lookup finds the first value.
    EXPECT_EQ(Args(e), Strings({ "file=first", "file=second" }));
    // Formatting looks arguments up by name, so the older value shows up in both messages.
    EXPECT_EQ(Text(e), "first - no such file(s).\nfirst - no such file(s).");
}

TEST(ErrorTest, ClearThenSetStartsOver)
{
    Error e;
    e.Set(warnId) << "a";
    e.Set(failId) << "b";
    // Clear resets the severity but leaves the messages; the next Set drops them together with
    // their arguments.
    e.Clear();
    EXPECT_FALSE(e.Test());
    // The old messages stay readable until the next Set.
    EXPECT_EQ(e.GetErrorCount(), 2);
    EXPECT_EQ(e.GetId(1)->code, failId.code);

    e.Set(infoId) << "c";
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(e.GetId(0)->code, infoId.code);
    // Indexes outside the current count give null, also negative ones and slots that held a
    // message before.
    EXPECT_EQ(e.GetId(1), nullptr);
    EXPECT_EQ(e.GetId(-1), nullptr);
    EXPECT_EQ(Args(e), Strings({ "item=c" }));
    EXPECT_EQ(e.GetSeverity(), E_INFO);
}

TEST(ErrorTest, TwentyMessagesAtMost)
{
    std::vector<ErrorId> ids;
    for (int i = 0; i < 21; ++i)
        ids.push_back({ ErrorId::MakeCode(E_FAILED, EV_NONE, testSys, 100 + i, 0), "m" });
    Error e;
    for (const ErrorId &id : ids)
        e.Set(id);
    ASSERT_EQ(e.GetErrorCount(), Error::MaxMessages);
    EXPECT_EQ(e.GetId(18)->code, ids[18].code);
    // When the list is full a new message overwrites the last slot: the 21st, ids[20], stands at
    // index 19 and ids[19] is gone.
    EXPECT_EQ(e.GetId(19)->code, ids[20].code);
    EXPECT_EQ(e.GetId(20), nullptr);
}

TEST(ErrorTest, CheckIdComparesSubsystemAndNumber)
{
    Error e;
    e.Set(MsgSupp::NoParm) << "x";
    e.Set(warnId) << "y";

    ErrorId sameOtherSeverity = MsgSupp::NoParm;
    // Subsystem 1 and number 9 are those of NoParm; severity, argument count and text differ and
    // must not matter.
    sameOtherSeverity.code = ErrorId::MakeCode(E_INFO, EV_USAGE, 1, 9, 0);
    sameOtherSeverity.fmt = "other text";
    EXPECT_TRUE(e.CheckId(sameOtherSeverity));
    EXPECT_TRUE(e.CheckId(MsgSupp::NoParm));
    // Only the oldest message counts for CheckId, any for CheckIds.
    EXPECT_FALSE(e.CheckId(warnId));
    EXPECT_TRUE(e.CheckIds(warnId));
    EXPECT_FALSE(e.CheckIds(MsgDb::RequestTooLarge));

    e.Clear();
    // Clear keeps the messages stored, yet neither check finds them while the error is empty.
    EXPECT_FALSE(e.CheckId(MsgSupp::NoParm));
    EXPECT_FALSE(e.CheckIds(warnId));
}

TEST(ErrorTest, LocalizedFormats)
{
    Error e;
    e.Set(warnId) << "a.c";
    e.Set(failId) << "b.c";
    // A server's localized text for message 0 (the oldest).
    e.GetDict()->SetVar("lfmt0", "%file% - keine Datei.");
    // The variable name is lfmt plus the index of the message. Its text replaces only that format
    // and is expanded with the same arguments; EF_NOXLATE ignores it.
    EXPECT_EQ(Text(e), "b.c - file(s) not on client.\na.c - keine Datei.");
    EXPECT_EQ(Text(e, Error::EF_NOXLATE), "b.c - file(s) not on client.\na.c - no such file(s).");
}

TEST(ErrorTest, CopyIsIndependent)
{
    auto source = std::make_unique<Error>();
    source->Set(warnId) << "a.c";
    source->Set(twoId) << "x";

    Error copy;
    copy.Set(fatalId);
    copy = *source;
    EXPECT_EQ(copy.GetSeverity(), E_FAILED);
    EXPECT_EQ(copy.GetGeneric(), EV_USAGE);
    EXPECT_EQ(copy.GetErrorCount(), 2);
    // Static formats are shared.
    EXPECT_EQ(copy.GetId(1)->fmt, twoId.fmt);
    // Binding continues where the source stopped.
    copy << "y";
    source.reset();
    EXPECT_EQ(Text(copy), "Use zq %cmd% with x and y%.\na.c - no such file(s).");

    // Copying an empty error takes only its severity.
    Error empty;
    copy = empty;
    EXPECT_EQ(copy.GetSeverity(), E_EMPTY);
    EXPECT_EQ(copy.GetGeneric(), EV_USAGE);
    EXPECT_EQ(copy.GetErrorCount(), 2);

    Error constructed(copy);
    // Construction from an error with empty severity also takes the severity alone, so the two
    // messages still stored in the source do not come across.
    EXPECT_EQ(constructed.GetErrorCount(), 0);
}

TEST(ErrorTest, SnapOwnsFormats)
{
    Error e;
    e.Set(warnId) << "a.c";
    e.Set(twoId) << "x";
    e.Snap();
    // The text is the same but the pointer is not: Snap moved the formats into memory of the
    // error's own.
    EXPECT_NE(e.GetId(0)->fmt, warnId.fmt);
    EXPECT_STREQ(e.GetId(0)->fmt, warnId.fmt);
    EXPECT_STREQ(e.GetId(1)->fmt, twoId.fmt);
    // No more binding after a snap.
    e << "dropped";
    EXPECT_EQ(Args(e), Strings({ "file=a.c", "a=x" }));

    // A copy of a snapped error owns its own copies.
    auto source = std::make_unique<Error>(e);
    Error copy;
    copy = *source;
    EXPECT_NE(copy.GetId(1)->fmt, source->GetId(1)->fmt);
    source.reset();
    // The argument b was never bound, so it expands to nothing and only the percent sign from %%
    // remains.
    EXPECT_EQ(Text(copy), "Use zq %cmd% with x and %.\na.c - no such file(s).");

    // Snapping twice keeps the text.
    copy.Snap();
    copy.Snap();
    EXPECT_EQ(Text(copy), "Use zq %cmd% with x and %.\na.c - no such file(s).");
}

TEST(ErrorTest, MergeWithCopyOfItself)
{
    Error e;
    e.Set(warnId) << "a.c";
    e.Set(failId) << "b.c";

    Error deduped(e);
    // The flag skips messages the target already has, and their arguments with them, so nothing is
    // added.
    deduped.Merge(e, true);
    EXPECT_EQ(deduped.GetErrorCount(), 2);
    EXPECT_EQ(Args(deduped), Strings({ "file=a.c", "path=b.c" }));

    Error doubled(e);
    doubled.Merge(e);
    ASSERT_EQ(doubled.GetErrorCount(), 4);
    EXPECT_EQ(doubled.GetId(2)->code, warnId.code);
    EXPECT_EQ(doubled.GetId(3)->code, failId.code);
    EXPECT_EQ(Args(doubled), Strings({ "file=a.c", "path=b.c", "file=a.c", "path=b.c" }));

    // Merging an error into itself is the same as merging a copy.
    e.Merge(e);
    // The two messages are taken once each; reading on into the ones just appended would not stop
    // at four.
    EXPECT_EQ(e.GetErrorCount(), 4);
    EXPECT_EQ(Args(e), Args(doubled));
}

TEST(ErrorTest, MergeKeepsTwentyMessages)
{
    Error big;
    for (int i = 0; i < 15; ++i)
        big.Set(warnId) << i;
    Error other;
    for (int i = 0; i < 8; ++i)
        other.Set(failId) << 100 + i;

    // Fifteen of twenty slots are in use, so five of the eight messages fit, at indexes 15 to 19.
    big.Merge(other);
    ASSERT_EQ(big.GetErrorCount(), Error::MaxMessages);
    // The first five of the other's messages were taken.
    EXPECT_EQ(big.GetId(14)->code, warnId.code);
    EXPECT_EQ(big.GetId(15)->code, failId.code);
    EXPECT_EQ(big.GetId(19)->code, failId.code);
    EXPECT_EQ(big.GetSeverity(), E_FAILED);

    // Duplicates still count against the room: nothing is taken when the room
    // is used up by skipped messages.
    Error a;
    for (int i = 0; i < 19; ++i)
        a.Set(warnId);
    Error b;
    b.Set(warnId);
    b.Set(failId);
    // There is room for one. The duplicate warning uses it up, so the failure is not stored, but
    // the severity still rises to E_FAILED.
    a.Merge(b, true);
    EXPECT_EQ(a.GetErrorCount(), 19);
    EXPECT_EQ(a.GetSeverity(), E_FAILED);
}

TEST(ErrorTest, MergeSeverity)
{
    struct Case {
        const ErrorId *mine, *theirs;
        int severity, generic, count;
    };
    const Case cases[] = {
        { &warnId, &failId, E_FAILED, EV_UNKNOWN, 2 },
        { &failId, &warnId, E_FAILED, EV_UNKNOWN, 2 },
        { &failId, &twoId, E_FAILED, EV_USAGE, 2 },
        { nullptr, &failId, E_FAILED, EV_UNKNOWN, 1 },
        { &failId, nullptr, E_FAILED, EV_UNKNOWN, 1 },
    };
    for (const Case &c : cases) {
        Error mine, theirs;
        if (c.mine)
            mine.Set(*c.mine) << "m";
        if (c.theirs)
            theirs.Set(*c.theirs) << "t";
        // The more severe side gives the class, and at equal severity the merged error does:
        // failId with twoId ends in EV_USAGE.
        mine.Merge(theirs);
        EXPECT_EQ(mine.GetSeverity(), c.severity);
        EXPECT_EQ(mine.GetGeneric(), c.generic);
        EXPECT_EQ(mine.GetErrorCount(), c.count);
    }
}

TEST(ErrorTest, MergeIntoClearedErrorForgetsOldMessages)
{
    Error e;
    e.Set(fatalId);
    e.Set(warnId) << "old";
    e.Clear();
    Error other;
    other.Set(failId) << "new";
    // Like Set, Merge starts over on a cleared error: the two stored messages and the argument
    // "old" go before the new message is taken.
    e.Merge(other);
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(Args(e), Strings({ "path=new" }));
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(Text(e), "new - file(s) not on client.");
}

TEST(ErrorTest, MergeCopiesOwnedFormats)
{
    auto other = std::make_unique<Error>();
    other->Set(failId) << "b.c";
    other->Snap();

    Error e;
    e.Set(warnId) << "a.c";
    e.Merge(*other);
    // The formats of a snapped error belong to it, so e must hold copies of its own before other
    // goes.
    other.reset();
    EXPECT_EQ(Text(e), "b.c - file(s) not on client.\na.c - no such file(s).");
}

TEST(ErrorTest, BindingContinuesAfterMergeRenewsFormats)
{
    // An error whose last format is its own copy, with binding half way.
    Error snapped;
    snapped.Set(warnId) << "a.c";
    snapped.Snap();
    snapped.Set(twoId) << "x";
    Error e(snapped);

    Error owned;
    owned.Set(infoId) << "i";
    owned.Snap();
    e.Merge(owned);
    // The value still belongs to %b% of twoId, although infoId is now the newest message. The
    // binding position must therefore stay valid when Merge makes new copies of the formats.
    e << "y";
    EXPECT_EQ(Text(e), "i - refreshing\nUse zq %cmd% with x and y%.\na.c - no such file(s).");
}

TEST(ErrorTest, DumpListsMessagesAndArguments)
{
    Error e;
    e.Set(MsgSupp::NoParm) << "func";

    char head[64];
    // The header carries the object's address, so the expected text has to be built at run time;
    // %p requires a void pointer.
    std::snprintf(head, sizeof head, "Error test %p\n", static_cast<const void *>(&e));
    // The number 1092682761 is 0x41210409: severity 4, one argument, class 0x21 = 33 and the code
    // 0x0409 = 1033, which is subsystem 1 * 1024 + 9.
    const std::string expected = std::string(head) +
        "\tSeverity 4 (error)\n"
        "\tGeneric 33\n"
        "\tCount 1\n"
        "\t\t0: 1092682761 (sub 9 sys 1 gen 33 args 1 sev 4 code 1033)\n"
        "\t\t0: Required parameter '%arg%' not set!\n"
        "\t\targ = func\n";
    StrBuf out;
    e.DumpTo(out, "test");
    EXPECT_EQ(std::string(out.Text()), expected);

    testing::internal::CaptureStdout();
    e.Dump("test");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    Error empty;
    StrBuf emptyOut;
    empty.DumpTo(emptyOut, "none");
    std::snprintf(head, sizeof head, "Error none %p\n", static_cast<const void *>(&empty));
    EXPECT_EQ(std::string(emptyOut.Text()), std::string(head) + "\tSeverity 0 (empty)\n");
}

} // namespace error_test
