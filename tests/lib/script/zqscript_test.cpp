// The script engine and its Lua interpreter: snippets, the os library as
// changed, the real error, limits and accounts.
#include "tests/lib/script/scripttesthelp.h"

#include "lib/script/zqscriptimpl53.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/msgs/msgsupp.h"

#include <atomic>
#include <functional>
#include <unistd.h>

using scripttest::Global;
using scripttest::ReadFile;
using scripttest::ScriptTest;
using scripttest::Text;

namespace {

class EngineTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        engine_ = std::make_unique<zqscript>(zqscript::LANG_LUA53, 20191, &e_);
        // A fatal failure here keeps the test body from running with an engine whose constructor
        // reported an error.
        ASSERT_FALSE(e_.Test()) << Text(e_);
    }
    void TearDown() override
    {
        // The engine goes before the base fixture is torn down, the reverse of the order in SetUp.
        engine_.reset();
        ScriptTest::TearDown();
    }

    Error e_;
    std::unique_ptr<zqscript> engine_;
};

// --- Snippets ------------------------------------------------------------------------

struct SnippetCase {
    // Becomes part of the test's name, so it must be unique and hold letters, digits or
    // underscores.
    const char *name;
    const char *source;
    bool ok;             // what DoString returns
    const char *error;   // the start of the Error's text ("" for an empty Error)
    const char *global;  // a global to read afterwards, or null
    const char *value;   // its value as tostring shows it
};

class SnippetTest : public EngineTest, public ::testing::WithParamInterface<SnippetCase> {};

TEST_P(SnippetTest, Runs)
{
    const SnippetCase &c = GetParam();
    EXPECT_EQ(engine_->DoString(c.source, &e_), c.ok);
    std::string text = Text(e_);
    // Any string starts with the empty string, so the prefix test below would prove nothing for an
    // empty expectation; the severity is checked instead.
    if (*c.error == '\0') {
        EXPECT_EQ(e_.GetSeverity(), E_EMPTY) << text;
    } else {
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // test. Whatever follows, such as the lines of a traceback, may vary.
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    }
    if (c.global) {
        EXPECT_EQ(Global(*engine_, c.global), c.value);
    }
}

// A top-level os.exit makes DoString return false yet leaves the Error empty, unlike the other
// failures here. It works by raising a Lua error, so pcall can catch it and the chunk then
// succeeds. In ExecuteWithoutCommand, os.execute() gives false and os.execute(nil) returns one
// value, so the joined text is "false1".
const SnippetCase kSnippets[] = {
    {"ExitAtTopLevelIsQuiet", "os.exit(0)", false, "", nullptr, nullptr},
    {"ExitWithTrueIsQuiet", "os.exit(true)", false, "", nullptr, nullptr},
    {"ExitCaughtByPcall", "ok, m = pcall(os.exit, 3); m = tostring(ok) .. ' ' .. m", true, "", "m",
     "false The os_exit() function is unavailable."},
    {"SetLocaleRefuses", "os.setlocale('C')", false,
     "Lua runtime error:  sol: runtime error: [string \"os.setlocale('C')\"]:1: "
     "The os_setlocale() function is unavailable.",
     nullptr, nullptr},
    {"SyntaxError", "x = = 1", false,
     "Lua runtime error:  sol: syntax error: [string \"x = = 1\"]:1: unexpected symbol near '='.", nullptr,
     nullptr},
    {"RuntimeErrorHasTraceback", "local t = nil; t.x = 1", false,
     "Lua runtime error:  sol: runtime error: [string \"local t = nil; t.x = 1\"]:1: attempt to index a nil "
     "value (local 't')\nstack traceback:",
     nullptr, nullptr},
    {"LibrariesOpened",
     "r = io ~= nil and os ~= nil and package ~= nil and coroutine ~= nil and string ~= nil and "
     "math ~= nil and table ~= nil and base == _G",
     true, "", "r", "true"},
    {"LibrariesClosed", "r = debug == nil and utf8 == nil and bit32 == nil", true, "", "r", "true"},
    {"ExecuteWithoutCommand", "r = tostring(os.execute()) .. select('#', os.execute(nil))", true, "", "r",
     "false1"},
    {"ExecuteRefusesATable", "os.execute({})", false,
     "Lua runtime error:  sol: runtime error: [string \"os.execute({})\"]:1: bad argument #1 to 'execute' "
     "(string expected, got table)",
     nullptr, nullptr},
    {"OtherOsFunctionsStay", "r = type(os.time()) .. type(os.getenv('PATH')) .. type(os.clock())", true, "", "r",
     "numberstringnumber"},
};

INSTANTIATE_TEST_SUITE_P(Engine, SnippetTest, ::testing::ValuesIn(kSnippets),
                         [](const ::testing::TestParamInfo<SnippetCase> &info) { return info.param.name; });

// --- Calls and the first-result rule ---------------------------------------------------

TEST_F(EngineTest, CallGivesTheFirstResultOnly)
{
    ASSERT_TRUE(engine_->DoString("function two() return true, 2 end\n"
                                  "function none() end\n"
                                  "function text() return 'x', 'y' end\n",
                                  &e_));
    std::any two = engine_->CallFunction("two", &e_);
    ASSERT_TRUE(two.has_value());
    // The reference points into the std::any, so it is valid only as long as two lives.
    const auto &object = std::any_cast<const luab::Object &>(two);
    EXPECT_EQ(object.Type(), LUA_TBOOLEAN);
    EXPECT_TRUE(object.AsBool());
    // A function that returns nothing still yields a value, an Object of type nil. An empty
    // std::any is kept for calls that failed.
    std::any none = engine_->CallFunction("none", &e_);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(std::any_cast<const luab::Object &>(none).Type(), LUA_TNIL);
    // The temporary std::any lives to the end of the full statement, long enough for AsString to
    // read from it. The second result, 'y', is dropped.
    EXPECT_EQ(std::any_cast<const luab::Object &>(engine_->CallFunction("text", &e_)).AsString(), "x");
    EXPECT_FALSE(e_.Test());
}

TEST_F(EngineTest, CallOfAFailingFunctionReportsTheLuaMessage)
{
    ASSERT_TRUE(engine_->DoString("function bad() error('broken') end\nvalue = 5", &e_));
    EXPECT_FALSE(engine_->CallFunction("bad", &e_).has_value());
    // The name in brackets is the chunk's own source cut short and closed with "...", so changing
    // the Lua text above changes this expectation too.
    EXPECT_EQ(Text(e_).rfind("Lua runtime error:  [string \"function bad() error('broken...\"]:1: broken\n"
                             "stack traceback:",
                             0),
              0u)
        << Text(e_);
    // A fresh Error is needed because e_ now holds the first failure, and an error already set
    // stops a call before it runs.
    Error second;
    EXPECT_FALSE(engine_->CallFunction("value", &second).has_value());
    EXPECT_NE(Text(second).find("attempt to call a number value"), std::string::npos) << Text(second);
}

TEST_F(EngineTest, IsFunction)
{
    ASSERT_TRUE(engine_->DoString("function f() end\nn = 3\n"
                                  "callable = setmetatable({}, {__call = function() end})",
                                  &e_));
    EXPECT_TRUE(engine_->HasFunction("f"));
    EXPECT_TRUE(engine_->HasFunction("print"));
    EXPECT_FALSE(engine_->HasFunction("n"));
    EXPECT_FALSE(engine_->HasFunction("unbound"));
    // A table with a __call metamethod can be called from Lua, but HasFunction looks for a real
    // function and says no.
    EXPECT_FALSE(engine_->HasFunction("callable"));
}

TEST_F(EngineTest, ExitInACallbackLeavesTheMarker)
{
    ASSERT_TRUE(engine_->DoString("function hook() os.exit(1) end", &e_));
    EXPECT_FALSE(engine_->CallFunction("hook", &e_).has_value());
    // Inside a called function the exit is reported through the Error, whereas DoString leaves the
    // Error empty for an exit at top level.
    EXPECT_TRUE(e_.CheckId(MsgScript::OsExitRealError));
    EXPECT_EQ(Text(e_), "The Lua os.execute() function was called.");
}

TEST_F(EngineTest, CaughtExitIsReportedByTheNextFailedCallAndDroppedByAChunk)
{
    ASSERT_TRUE(engine_->DoString("function quiet() pcall(os.exit) return 1 end\n"
                                  "function bad() error('later') end\n",
                                  &e_));
    // pcall swallows the exit, so this call succeeds and e_ stays empty, but the engine still
    // remembers the marker.
    engine_->CallFunction("quiet", &e_);
    EXPECT_FALSE(e_.Test());
    EXPECT_FALSE(engine_->CallFunction("bad", &e_).has_value());
    // The remembered marker takes the place of the function's own message, 'later'.
    EXPECT_EQ(Text(e_), "The Lua os.execute() function was called.");

    Error chunk;
    ASSERT_TRUE(engine_->DoString("pcall(os.exit)", &chunk));
    // A failing chunk uses up the marker left by the line before and reports nothing, neither the
    // exit nor 'again'. The Error stays empty, so it can be passed to the next run.
    EXPECT_FALSE(engine_->DoString("error('again')", &chunk));
    EXPECT_EQ(chunk.GetSeverity(), E_EMPTY) << Text(chunk);
    // The marker is gone: the next failure reports Lua's own message.
    EXPECT_FALSE(engine_->DoString("error('third')", &chunk));
    EXPECT_NE(Text(chunk).find("third"), std::string::npos);
}

TEST_F(EngineTest, RealErrorHookCanKeepTheMarker)
{
    int calls = 0;
    // The hook decides whether the exit marker is stored; returning false refuses it. It captures
    // calls by reference, so it may run only while this test body is active.
    engine_->ConfigBinding(zqscript::HOOK_REALERROR,
                           zqscript::RealErrorHook([&](SCR_BINDING_LUA_OPTS opts) {
                               EXPECT_EQ(opts, 0);
                               ++calls;
                               return false;
                           }),
                           &e_);
    ASSERT_FALSE(e_.Test());
    ASSERT_TRUE(engine_->DoString("function hook() os.exit(1) end", &e_));
    engine_->CallFunction("hook", &e_);
    EXPECT_EQ(calls, 1);
    // The hook refused to store the marker: Lua's own message is reported.
    EXPECT_NE(Text(e_).find("The os_exit() function is unavailable."), std::string::npos) << Text(e_);
}

// --- Construction, hooks and the Error rule ----------------------------------------------------

TEST(ZqscriptTest, UnknownLanguageHasNoInterpreter)
{
    Error e;
    // The constructor reports the unknown language through the Error and still finishes, leaving
    // an object without a Lua state whose GetLanguage can be called.
    zqscript engine(2, 20191, &e);
    EXPECT_EQ(engine.GetState(), nullptr);
    EXPECT_EQ(Text(e), "Internal error: zqscript::zqscript() bad case!");
    EXPECT_STREQ(engine.GetLanguage(), "no scripting engine");
}

TEST_F(EngineTest, LanguageNames)
{
    EXPECT_STREQ(engine_->GetLanguage(), "Lua");
    EXPECT_STREQ(engine_->GetLanguageVersion(), "5.3.6");
}

TEST_F(EngineTest, ConfigBindingChecksKindAndType)
{
    Error bad;
    // The kind is tested first: 3 matches no hook kind, so the call ends in "bad case".
    engine_->ConfigBinding(3, zqscript::ClientApiHook([](ClientApi &) {}), &bad);
    EXPECT_EQ(Text(bad), "Internal error: zqscript::ConfigBinding() bad case!");
    Error cast;
    // Here the kind is known but the wrapped callable has the type of the other hook, so the
    // any_cast fails.
    engine_->ConfigBinding(zqscript::HOOK_CLIENTAPI, zqscript::ClientUserHook([](ClientUserLua &) {}), &cast);
    EXPECT_EQ(Text(cast), "Internal error: zqscript::ConfigBinding() error! Bad any_cast");
    // A refused hook must leave both lists as they were.
    EXPECT_TRUE(engine_->clientApiHooks.empty());
    EXPECT_TRUE(engine_->clientUserHooks.empty());

    Error good;
    // The lambda is wrapped in the named hook type because the cast needs an exact type match, not
    // merely something callable.
    engine_->ConfigBinding(zqscript::HOOK_CLIENTAPI, zqscript::ClientApiHook([](ClientApi &) {}), &good);
    engine_->ConfigBinding(zqscript::HOOK_CLIENTUSER, zqscript::ClientUserHook([](ClientUserLua &) {}), &good);
    EXPECT_FALSE(good.Test());
    EXPECT_EQ(engine_->clientApiHooks.size(), 1u);
    EXPECT_EQ(engine_->clientUserHooks.size(), 1u);
}

TEST_F(EngineTest, AnErrorAlreadySetStopsTheRun)
{
    std::string path = Path("set.lua");
    scripttest::WriteFile(path, "ran = 'yes'\n");

    Error warned;
    warned.Set(MsgSupp::InternalError) << "earlier";
    // An error set earlier makes DoFile return false without running the file, and adds a message
    // saying the script is not to blame.
    EXPECT_FALSE(engine_->DoFile(path.c_str(), &warned));
    EXPECT_TRUE(warned.CheckIds(MsgScript::DoNotBlameTheScript));
    EXPECT_FALSE(engine_->CallFunction("print", &warned).has_value());
    // The file would have set ran, so nil proves that it never started.
    EXPECT_EQ(Global(*engine_, "ran"), "nil");

    Error info;
    // E_INFO ranks below a warning and does not count as an error for this rule, so the same file
    // now runs.
    ErrorId note = {ErrorId::MakeCode(E_INFO, 0, 1, 999, 0), "just a note"};
    info.Set(note);
    EXPECT_TRUE(engine_->DoFile(path.c_str(), &info));
    EXPECT_EQ(Global(*engine_, "ran"), "yes");

    Error warnedAtBirth;
    warnedAtBirth.Set(MsgSupp::InternalError) << "earlier";
    // The constructor adds the same message for an earlier error but, unlike DoFile, goes on and
    // creates the interpreter.
    zqscript engine(zqscript::LANG_LUA53, 20191, &warnedAtBirth);
    EXPECT_TRUE(warnedAtBirth.CheckIds(MsgScript::DoNotBlameTheScript));
    EXPECT_NE(engine.GetState(), nullptr);
}

TEST_F(EngineTest, MissingFileIsAFileError)
{
    EXPECT_FALSE(engine_->DoFile(Path("absent.lua").c_str(), &e_));
    EXPECT_EQ(Text(e_).rfind("Lua runtime error:  sol: file error: cannot open ", 0), 0u) << Text(e_);
}

TEST_F(EngineTest, GlobalsPersistBetweenRuns)
{
    ASSERT_TRUE(engine_->DoString("count = 0\nfunction tick() count = count + 1 return count end", &e_));
    engine_->CallFunction("tick", &e_);
    // The comma operator runs both calls and keeps the second result. With the call above, count
    // goes 1, 2, 3.
    std::any third = (engine_->CallFunction("tick", &e_), engine_->CallFunction("tick", &e_));
    EXPECT_EQ(std::any_cast<const luab::Object &>(third).AsInteger(), 3);
}

// --- os.execute through a recorded command -------------------------------------------------------

class ExecuteTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        record_ = Path("record.txt");
        env_.Set("VX_RECORD_FILE", record_);
        // ComSpec names the interpreter that os.execute starts. The command put here writes its
        // arguments to the record file, one per line, so a test can see exactly what was passed.
        env_.Set("ComSpec", VX_RECORD_CMD);
    }
    std::string record_;
};

TEST_F(ExecuteTest, RunsTheTrimmedCommandAndReportsItsExitStatus)
{
    ASSERT_TRUE(engine_->DoString("a, b, c = os.execute('  exit 3  ')\n"
                                  "r = tostring(a) .. ' ' .. b .. ' ' .. math.type(c) .. ' ' .. c",
                                  &e_))
        << Text(e_);
    // On failure os.execute gives nil, the word "exit" and the status. math.type shows that the
    // status is a Lua integer, not a float.
    EXPECT_EQ(Global(*engine_, "r"), "nil exit integer 3");
    // The spaces around '  exit 3  ' are gone by the time the interpreter gets the text.
    EXPECT_EQ(ReadFile(record_), "/C\nexit 3\n");

    ASSERT_TRUE(engine_->DoString("a, b, c = os.execute('exit 0'); r = tostring(a) .. ' ' .. b .. ' ' .. c", &e_));
    EXPECT_EQ(Global(*engine_, "r"), "true exit 0");
}

TEST_F(ExecuteTest, CommandTextStaysOneArgument)
{
    // Whatever the text holds reaches the interpreter as one argument.
    ASSERT_TRUE(engine_->DoString("os.execute('echo a; touch \"x y\" && exit 1')", &e_)) << Text(e_);
    EXPECT_EQ(ReadFile(record_), "/C\necho a; touch \"x y\" && exit 1\n");
}

TEST_F(ExecuteTest, ComSpecIsSplitAsACommandLine)
{
    env_.Set("ComSpec", std::string(VX_RECORD_CMD) + " -q");
    ASSERT_TRUE(engine_->DoString("os.execute('exit 0')", &e_)) << Text(e_);
    // Extra words in ComSpec become arguments of their own and come before /C and the command
    // text.
    EXPECT_EQ(ReadFile(record_), "-q\n/C\nexit 0\n");
}

TEST_F(ExecuteTest, WithoutComSpecTheInterpreterIsCmd)
{
    env_.Unset("ComSpec");
    std::string bin = Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    // The link gives the recording command the name "cmd", the name that is looked up when ComSpec
    // is missing.
    ASSERT_EQ(symlink(VX_RECORD_CMD, (bin + "/cmd").c_str()), 0);
    // PATH holds this one directory, so no other cmd can be found.
    env_.Set("PATH", bin);
    ASSERT_TRUE(engine_->DoString("a = os.execute('exit 0')", &e_)) << Text(e_);
    EXPECT_EQ(Global(*engine_, "a"), "true");
    EXPECT_EQ(ReadFile(record_), "/C\nexit 0\n");
}

TEST_F(ExecuteTest, AnInterpreterThatCannotStartIsALuaError)
{
    env_.Set("ComSpec", Path("no-such-interpreter"));
    // A failed start raises a Lua error instead of returning nil, so pcall is needed to read the
    // message in m.
    ASSERT_TRUE(engine_->DoString("ok, m = pcall(os.execute, 'exit 0')", &e_));
    EXPECT_EQ(Global(*engine_, "ok"), "false");
    std::string message = Global(*engine_, "m");
    EXPECT_EQ(message.rfind("zq/os_execute: Execution Failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("no-such-interpreter"), std::string::npos) << message;
}

TEST_F(ExecuteTest, TimeLimitEndsTheCommand)
{
    // The limit is in nanoseconds, so this is 100 milliseconds. The message shows whole seconds,
    // which is why it reads 00:00:00.
    engine_->SetTimeLimit(100 * 1000 * 1000LL);
    EXPECT_FALSE(engine_->DoString("os.execute('sleep 5000')", &e_));
    EXPECT_EQ(Text(e_), "Script ran over time limit of 00:00:00.");
    EXPECT_TRUE(engine_->Cancelled());
}

// --- Limits and accounts -----------------------------------------------------------------------

std::atomic<int64_t> gFakeNanos{0};
// fetch_add returns the old value, so the step is added again to return the new one: 1 second,
// then 2, then 3. The counter is shared by the tests and not reset, so only the difference between
// two readings has meaning.
int64_t FakeClock()
{
    // Every reading is one second later.
    return gFakeNanos.fetch_add(1000000000LL) + 1000000000LL;
}

TEST_F(EngineTest, MemoryLimitStopsTheScript)
{
    // The limit is set relative to current use, 512 KiB above it, so the size of the opened
    // libraries does not matter. The loop below would need over 64 MB for its strings.
    engine_->SetMemoryLimit(engine_->BytesInUse() + 512 * 1024);
    EXPECT_FALSE(engine_->DoString("t = {}\nfor i = 1, 1000000 do t[i] = string.rep('x', 64) .. i end", &e_));
    EXPECT_EQ(Text(e_), "Script ran over memory limit of " + FormatInt(engine_->memoryLimit) + " bytes.");
    EXPECT_TRUE(engine_->Cancelled());
    // Once cancelled, no limit is tested again: the engine still runs.
    Error later;
    EXPECT_TRUE(engine_->DoString("t = nil; collectgarbage(); y = 1", &later)) << Text(later);
}

TEST_F(EngineTest, TimeLimitStopsALoopThatAllocatesNothing)
{
    engine_->SetClock(FakeClock);
    // With one second per reading the limit is passed after a handful of readings, without real
    // waiting.
    engine_->SetTimeLimit(5 * 1000000000LL);
    // The loop uses only a local number, so a limit tested solely on allocation would never stop
    // it.
    EXPECT_FALSE(engine_->DoString("local n = 0 while true do n = n + 1 end", &e_));
    EXPECT_EQ(Text(e_), "Script ran over time limit of 00:00:05.");
    EXPECT_TRUE(engine_->Cancelled());
    engine_->SetClock(nullptr);
}

// Global because the function registered as startclock must convert to a plain C function pointer
// and so cannot capture anything.
std::atomic<bool> gHeldClockRuns{false};
int64_t HeldClock()
{
    // Stands still until the script starts it, then one second per reading.
    static std::atomic<int64_t> nanos{0};
    // While the flag is false the value is read without being moved, so no time passes for the
    // engine.
    return gHeldClockRuns ? nanos.fetch_add(1000000000LL) + 1000000000LL : nanos.load();
}

TEST_F(EngineTest, ACaughtTimeLimitIsReportedByTheNextFailure)
{
    // Puts the clock back to standing still in case the test runs more than once in one process.
    gHeldClockRuns = false;
    engine_->SetClock(HeldClock);
    engine_->SetTimeLimit(5 * 1000000000LL);
    lua_register(engine_->GetState(), "startclock", [](lua_State *) {
        gHeldClockRuns = true;
        // The return value is the number of Lua results, here none.
        return 0;
    });
    // The script catches the stop and runs to its end.
    EXPECT_TRUE(engine_->DoString("ok, m = pcall(function() startclock() while true do end end)", &e_))
        << Text(e_);
    EXPECT_EQ(Global(*engine_, "ok"), "false");
    EXPECT_NE(Global(*engine_, "m").find("debugHook"), std::string::npos);
    Error next;
    // The chunk fails with 'x', but the time limit caught earlier is still pending and is reported
    // in its place.
    EXPECT_FALSE(engine_->DoString("error('x')", &next));
    EXPECT_EQ(Text(next), "Script ran over time limit of 00:00:05.");
    engine_->SetClock(nullptr);
}

TEST_F(EngineTest, AccountsWithoutLimits)
{
    engine_->SetClock(FakeClock);
    engine_->elapsed = 0;
    engine_->StartTimer();
    EXPECT_FALSE(engine_->OverTimeLimit());
    // StartTimer and OverTimeLimit take one reading each, and the fake clock puts one second
    // between them. The time is counted even though no limit is set.
    EXPECT_EQ(engine_->elapsed, 1000000000LL);
    // The largest 32-bit value is still not over the limit, because a memoryLimit of 0 means no
    // limit.
    engine_->bytesInUse = 0xFFFFFFFFu;
    EXPECT_FALSE(engine_->OverMemoryLimit());
    engine_->memoryLimit = 10;
    EXPECT_TRUE(engine_->OverMemoryLimit());
    engine_->memoryLimit = 0;
    engine_->SetClock(nullptr);
}

TEST_F(EngineTest, BytesInUseFollowTheInterpreter)
{
    uint32_t before = engine_->BytesInUse();
    EXPECT_GT(before, 0u);
    ASSERT_TRUE(engine_->DoString("big = string.rep('x', 1000000)", &e_));
    // The string alone takes 1,000,000 bytes, so the count must rise by at least that much.
    EXPECT_GE(engine_->BytesInUse(), before + 1000000);
    ASSERT_TRUE(engine_->DoString("big = nil; collectgarbage(); collectgarbage()", &e_));
    EXPECT_LT(engine_->BytesInUse(), before + 100000);
    lua_State *L = engine_->GetState();
    // Lua reports its use in two parts, whole KiB and the remaining bytes: 30 and 100 would mean
    // 30 * 1024 + 100 = 30820. The engine's own count must match exactly.
    EXPECT_EQ(static_cast<uint32_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0),
              engine_->BytesInUse());
}

struct DurationCase {
    int64_t nanos;
    const char *text;
};

TEST(ZqscriptTest, FormatDuration)
{
    // Part seconds are cut off, not rounded, so 999999999 gives zero. 3723 seconds are 1 hour, 2
    // minutes and 3 seconds. Hours do not wrap into days and may take more than two digits, as
    // 360000 seconds show.
    const DurationCase cases[] = {
        {0, "00:00:00"},
        {999999999, "00:00:00"},
        {3723000000000LL, "01:02:03"},
        {360000000000000LL, "100:00:00"},
        {59LL * 60 * 1000000000LL + 59 * 1000000000LL, "00:59:59"},
    };
    for (const DurationCase &c : cases)
        EXPECT_EQ(FormatDuration(c.nanos), c.text) << c.nanos;
    EXPECT_EQ(FormatInt(0), "0");
    // The largest unsigned 32-bit value must not come out as a negative number.
    EXPECT_EQ(FormatInt(4294967295u), "4294967295");
}

}  // namespace
