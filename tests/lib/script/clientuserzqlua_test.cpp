// The ZQ object's client user on its own: output entries, performance
// tracking, tagged records and forms, input, diff and resolves.
#include <gtest/gtest.h>

#include "lib/script/ext/clientuserzqlua.h"
#include "lib/script/ext/speccatalog.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"
#include "tests/lib/script/scripttesthelp.h"

#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

// The tests call a client user object from C++ as a server connection would, then check what it
// collected. The fixture gives the object a bare Lua state and a spec catalog, resets it, and
// points the temporary directory into the test's own root. Output and Field push the collected
// output table onto that Lua stack, read it and leave the stack as they found it or empty, so each
// check sees the current entries. The parameterized cases feed text with tracking on or off, and
// the remaining tests cover forms, queued input, diffs and resolves.
class ClientUserZQLuaTest : public scripttest::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        L = luaL_newstate();
        user = std::make_unique<ZQLua::ClientUserZQLua>(&catalog, nullptr);
        user->SetState(L);
        user->Reset();
        // Diff tests count the files left in the root, so temporary files have to be created there
        // for a leftover to show up.
        env_.Set("TEMP", root_);
        env_.Set("TMP", root_);
    }
    void TearDown() override
    {
        // The user was given L, so it goes first; otherwise it would be destroyed with the
        // fixture, after the state is closed.
        user.reset();
        lua_close(L);
        ScriptTest::TearDown();
    }

    // The output entries: strings as they are, tables as "table".
    std::vector<std::string> Output()
    {
        std::vector<std::string> entries;
        user->Results().PushOutput(L);
        // lua_rawgeti returns the type of what it pushed, so the walk ends at the first nil and a
        // gap in the table would hide later entries.
        for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
            // Strings are read up to their first zero byte, so binary entries such as "a\0b" have
            // to be checked by count.
            entries.push_back(lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1));
            lua_pop(L, 1);
        }
        // Removes the nil that ended the loop and the table below it.
        lua_pop(L, 2);
        return entries;
    }
    // Field name of output entry i (a table), or "".
    std::string Field(int entry, const char *name)
    {
        user->Results().PushOutput(L);
        lua_rawgeti(L, -1, entry);
        std::string value;
        // The field is pushed only when the entry is a table, so the stack depth differs between
        // the two outcomes.
        if (lua_type(L, -1) == LUA_TTABLE && lua_getfield(L, -1, name) == LUA_TSTRING)
            value = lua_tostring(L, -1);
        // Clears the whole stack instead of counting pops; a caller must have no values of its own
        // on it.
        lua_settop(L, 0);
        return value;
    }

    std::string WriteFile(const std::string &name, const std::string &content)
    {
        std::string path = Path(name);
        scripttest::WriteFile(path, content);
        return path;
    }

    lua_State *L = nullptr;
    ZQLua::SpecCatalog catalog;
    std::unique_ptr<ZQLua::ClientUserZQLua> user;
};

// One error of each severity goes through Message: the info lands in the output, the warning and
// the failure in lists of their own.
TEST_F(ClientUserZQLuaTest, MessagesSortBySeverity)
{
    const ErrorId info = {ErrorId::MakeCode(E_INFO, 0, 6, 1, 0), "an info"};
    const ErrorId warn = {ErrorId::MakeCode(E_WARN, 0, 6, 2, 0), "a warning"};
    const ErrorId fail = {ErrorId::MakeCode(E_FAILED, 0, 6, 3, 0), "a failure"};
    for (const ErrorId *id : {&info, &warn, &fail}) {
        Error e;
        e.Set(*id);
        user->Message(&e);
    }
    EXPECT_EQ(Output(), std::vector<std::string>{"an info"});
    EXPECT_EQ(user->Results().Warnings(), std::vector<std::string>{"a warning"});
    EXPECT_EQ(user->Results().Errors(), std::vector<std::string>{"a failure"});
    // The explicit length carries the zero byte; the binary data becomes the second output entry,
    // after the info text.
    user->OutputBinary("a\0b", 3);
    EXPECT_EQ(user->Results().OutputCount(), 2);
    user->Reset();
    EXPECT_EQ(user->Results().OutputCount(), 0);
    EXPECT_EQ(user->Results().ErrorCount(), 0);
}

// One text given to OutputText, with the output entries and tracking lines expected afterwards.
struct ZQTrackCase {
    const char *name;
    bool track;
    std::string text;
    std::vector<std::string> output;
    std::vector<std::string> tracking;
};

// GoogleTest finds this by argument lookup and prints the case name on failure instead of the raw
// bytes of the struct.
void PrintTo(const ZQTrackCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClientUserZQLuaTrack : public ClientUserZQLuaTest, public ::testing::WithParamInterface<ZQTrackCase> {};

TEST_P(ClientUserZQLuaTrack, TextOutput)
{
    const ZQTrackCase &c = GetParam();
    user->SetTrack(c.track);
    // A line already present shows whether OutputText adds to the tracking list, leaves it alone
    // or empties it.
    user->Results().AddTrackingLine("older");
    user->OutputText(c.text.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(user->Results().TrackingLines(), c.tracking);
}

// With tracking on, text longer than the "--- " prefix is split at line feeds and the prefix
// removed: "--- lapse 1\n--- usage 2\n" adds "lapse 1" and "usage 2". A line with nothing after
// the prefix turns the whole text into ordinary output and also drops the lines gathered before,
// "older" included. The bare four characters are ordinary output too, but leave "older" in place.
const ZQTrackCase kZQTrackCases[] = {
    {"TrackingOff", false, "--- lapse 1\n", {"--- lapse 1\n"}, {"older"}},
    {"TwoTrackingLines", true, "--- lapse 1\n--- usage 2\n", {}, {"older", "lapse 1", "usage 2"}},
    {"TextAfterLastLineFeedIsDropped", true, "--- one\n--- tw", {}, {"older", "one"}},
    {"EmptyLineMakesOrdinaryOutput", true, "--- \n", {"--- \n"}, {}},
    {"FourCharactersAreOrdinary", true, "--- ", {"--- "}, {"older"}},
    {"OtherTextIsOrdinary", true, "plain text\n", {"plain text\n"}, {"older"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientUserZQLuaTrack, ::testing::ValuesIn(kZQTrackCases),
                         [](const ::testing::TestParamInfo<ZQTrackCase> &info) { return info.param.name; });

// Three records share one specdef and arrive as text, as separate fields and as text that fails to
// parse; the first two become tables.
TEST_F(ClientUserZQLuaTest, SpecRecordsBecomeFormTables)
{
    // The command name is also the key under which the catalog is looked up at the end.
    user->SetCommand("job");
    const char *specdef = "Job;code:101;rq;;Status;code:102;type:select;;Description;code:105;type:text;;";

    // A form delivered as text.
    StrBufDict asText;
    asText.SetVar("specdef", specdef);
    asText.SetVar("data", "Job:\tjob1\n\nStatus:\topen\n\nDescription:\n\tfix it\n");
    user->OutputStat(&asText);
    // A form delivered as fields.
    StrBufDict asFields;
    asFields.SetVar("specdef", specdef);
    asFields.SetVar("specFormatted", "");
    asFields.SetVar("Job", "job2");
    // This variable is not a field of the specdef, so it must not turn up in the form table.
    asFields.SetVar("func", "client-FstatInfo");
    user->OutputStat(&asFields);
    // A form whose text does not parse: an error, no entry.
    StrBufDict broken;
    broken.SetVar("specdef", specdef);
    // "Nope" is not among the fields Job, Status and Description, which makes the parse fail.
    broken.SetVar("data", "Nope:\tx\n");
    user->OutputStat(&broken);

    EXPECT_EQ(Output(), (std::vector<std::string>{"table", "table"}));
    EXPECT_EQ(Field(1, "Job"), "job1");
    // The tab that indents a text field is removed, while its line feed stays.
    EXPECT_EQ(Field(1, "Description"), "fix it\n");
    EXPECT_EQ(Field(2, "Job"), "job2");
    EXPECT_EQ(Field(2, "func"), "");
    EXPECT_EQ(user->Results().ErrorCount(), 1);
    EXPECT_EQ(*catalog.Find("job"), specdef) << "the record's specdef replaces the built-in one";
}

TEST_F(ClientUserZQLuaTest, StringInputIsQueuedByLines)
{
    struct Case {
        const char *input;
        size_t lines;
    } cases[] = {{"", 0}, {"one", 1}, {"one\n", 1}, {"one\n\ntwo", 3}, {"a\r\nb\r\n", 2}};
    // A line feed ends a line and does not start another, so "one\n" queues one line, while
    // "one\n\ntwo" queues three, the middle one empty. Finished empties the queue between cases.
    for (const Case &c : cases) {
        lua_pushstring(L, c.input);
        user->SetInput(L, -1);
        // The value may leave the stack before the input is read, since the lines are already
        // queued.
        lua_pop(L, 1);
        EXPECT_EQ(user->QueuedInput(), c.lines) << c.input;
        user->Finished();
        EXPECT_EQ(user->QueuedInput(), 0u);
    }
    lua_pushstring(L, "a\r\nb");
    user->SetInput(L, -1);
    lua_pop(L, 1);
    StrBuf answer;
    Error e;
    user->InputData(&answer, &e);
    EXPECT_STREQ(answer.Text(), "a\r") << "carriage returns stay";
    user->InputData(&answer, &e);
    EXPECT_STREQ(answer.Text(), "b");
    // Two lines were queued, so the third read finds none and reports a failure.
    user->InputData(&answer, &e);
    EXPECT_EQ(scripttest::Text(e), "No user-input supplied.");
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
}

TEST_F(ClientUserZQLuaTest, DiffOfTextFilesAndBinaryFiles)
{
    std::string a = WriteFile("a.txt", "one\ntwo\nthree\n");
    std::string b = WriteFile("b.txt", "one\n2\nthree\n");
    std::unique_ptr<FileSys> left(FileSys::Create(FST_TEXT));
    std::unique_ptr<FileSys> right(FileSys::Create(FST_TEXT));
    left->SetPath(StrBuf(a.c_str()));
    right->SetPath(StrBuf(b.c_str()));
    Error e;
    user->Diff(left.get(), right.get(), 0, "", &e);
    EXPECT_FALSE(e.Test()) << scripttest::Text(e);
    // One changed line gives four entries, each without its line feed.
    EXPECT_EQ(Output(), (std::vector<std::string>{"2c2", "< two", "---", "> 2"}));

    // Binary files: only whether they differ.
    user->Reset();
    std::unique_ptr<FileSys> binLeft(FileSys::Create(FST_BINARY));
    std::unique_ptr<FileSys> binRight(FileSys::Create(FST_BINARY));
    binLeft->SetPath(StrBuf(a.c_str()));
    binRight->SetPath(StrBuf(b.c_str()));
    user->Diff(binLeft.get(), binRight.get(), 0, "", &e);
    EXPECT_EQ(Output(), std::vector<std::string>{"(... files differ ...)"});
    user->Reset();
    // Both sides now name the same file, so the comparison finds no difference and adds no entry.
    binRight->SetPath(StrBuf(a.c_str()));
    user->Diff(binLeft.get(), binRight.get(), 0, "", &e);
    EXPECT_TRUE(Output().empty());

    // No temporary output file is left behind.
    EXPECT_EQ(std::system(("test $(ls '" + root_ + "' | wc -l) -eq 2").c_str()), 0);
}

TEST_F(ClientUserZQLuaTest, ResolvesAndProgressAreDeclined)
{
    lua_pushstring(L, "at\nam\n");
    user->SetInput(L, -1);
    lua_pop(L, 1);
    Error e;
    // Null prompts do here because both overloads answer 0 without using them; the casts give each
    // null its pointer type.
    EXPECT_EQ(user->Resolve(static_cast<ActionResolvePrompt *>(nullptr), 0, &e), 0);
    EXPECT_EQ(user->Resolve(static_cast<ClientMerge *>(nullptr), &e), 0);
    EXPECT_EQ(user->CreateProgress(1), nullptr);
    EXPECT_EQ(user->ProgressIndicator(), 0);
    EXPECT_EQ(user->QueuedInput(), 2u) << "resolves take no input";
    EXPECT_EQ(user->IsAlive(), 1);
}

}  // namespace
