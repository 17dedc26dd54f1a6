// Error, ErrorId and Message in Lua: the members against the library's own
// answers, ownership of the values a script keeps, and wrong arguments.
#include "tests/lib/script/luabindingtesthelp.h"

#include "lib/script/luaerror.h"
#include "lib/support/msgs/msgscript.h"

#include <lua.hpp>

using scripttest::LuaBindingTest;
using scripttest::Text;

namespace {

// Runs the Error, ErrorId and Message bindings from small Lua scripts and compares the answers
// with fixed values. C++ values reach a script as globals set through SetGlobal, which must happen
// before the script that reads them. Misses then runs the script and returns an empty string when
// each check held, so a failing EXPECT_EQ prints the list of misses. Engine() builds the engine on
// first use and keeps it for the rest of the test.
class LuaErrorTest : public LuaBindingTest {
protected:
    // Sets the global name to a value pushed by push.
    template <class Push>
    void SetGlobal(const char *name, Push push)
    {
        lua_State *L = Engine().GetState();
        // push must leave exactly one value on top of the stack; lua_setglobal pops it, so the
        // stack ends as it began.
        push(L);
        lua_setglobal(L, name);
    }
    // An Error holding the runtime message 17/1 (code 0x42214401).
    static Error Fatal()
    {
        Error e;
        // The two arguments fill %lang% and %error% in that order, giving "Lua runtime error:
        // boom."
        e.Set(MsgScript::ScriptRuntimeError) << "Lua" << "boom";
        return e;
    }
};

// The code packs its fields from the top: 0x42214401 is severity 4, 2 arguments, generic 0x21 =
// 33, then 0x4401 = 17409, which is 17 * 1024 + 1 for subsystem 17 and number 1. A text given to
// Set from a script has only the severity, so severity 4 gives 0x40000000.
TEST_F(LuaErrorTest, ErrorIdFields)
{
    SetGlobal("fatal", [](lua_State *L) { PushErrorCopy(L, Fatal()); });
    EXPECT_EQ(Misses(R"(
      local blank = Z.ErrorId.new()
      check('new code', blank:code(), 0)
      check('new fmt', blank:fmt(), '')
      check('colon new', Z.ErrorId:new():code(), 0)
      local id = fatal:GetId(0)
      for _, c in ipairs({
          {'code', 0x42214401}, {'Severity', 4}, {'ArgCount', 2}, {'Generic', 33},
          {'SubSystem', 17}, {'SubCode', 1}, {'UniqueCode', 17409}}) do
        check(c[1], id[c[1]](id), c[2])
      end
      check('fmt', id:fmt(), '%lang% runtime error:  %error%.')
      check('fatal code', Z.Error.new():Set(4, 'x'):GetId(0):code(), 0x40000000)
      fails('assign code', function() id.code = 5 end)
    )"),
              "");
}

// Set must hand back its own Error, since the chained calls rely on it. The severity is the
// highest one set, so 2 followed by 1 stays 2, while Fmt lists the newest message first. The Is
// members answer 0 or 1, not booleans, and in Lua 1 == true is false; Test answers a boolean and
// is false for severity 1. The id code 805306368 is 3 * 2^28.
TEST_F(LuaErrorTest, ErrorMembers)
{
    EXPECT_EQ(Misses(R"(
      local E = Z.Error
      local e = E.new()
      check('empty severity', e:FmtSeverity(), 'empty')
      check('empty test', e:Test(), false)
      check('empty fmt', e:Fmt(), '')
      check('empty count', e:GetErrorCount(), 0)
      check('empty id', e:GetId(0), nil)
      check('set returns e', e:Set(3, 'broken %x%'), e)
      check('error severity', e:FmtSeverity(), 'error')
      check('test', e:Test(), true)
      check('IsError', e:IsError(), 1)
      check('IsFatal', e:IsFatal(), 0)
      check('IsInfo', e:IsInfo(), 0)
      check('count', e:GetErrorCount(), 1)
      check('id code', e:GetId(0):code(), 805306368)
      check('placeholder kept', e:GetId(0):fmt(), 'broken %x%')
      check('no second id', e:GetId(1), nil)
      check('generic', e:GetGeneric(), 0)

      local w = E:new()
      w:Set(2, 'first'):Set(1, 'second')
      check('severity stays', w:GetSeverity(), 2)
      check('IsWarning', w:IsWarning(), 1)
      check('two messages', w:GetErrorCount(), 2)
      check('newest first', w:Fmt(), 'second\nfirst\n')
      check('tostring', tostring(w), w:Fmt())

      local c = w:clone()
      w:Clear()
      check('cleared', w:GetSeverity(), 0)
      check('clone kept', c:Fmt(), 'second\nfirst\n')
      check('clone severity', c:FmtSeverity(), 'warning')

      local i = E.new():Set(1, 'note')
      check('info', i:IsInfo(), 1)
      check('info test', i:Test(), false)
      local f = E.new():Set(4, 'end')
      check('fatal name', f:FmtSeverity(), 'error')
      check('fatal', f:IsFatal(), 1)
    )"),
              "");
}

// The id sought is 17/1, while a message set from a script has 0 for both parts and so must not
// match. The argument error names stack index 2 because the Error itself is index 1.
TEST_F(LuaErrorTest, CheckIdComparesSubsystemAndNumber)
{
    SetGlobal("fatal", [](lua_State *L) { PushErrorCopy(L, Fatal()); });
    EXPECT_EQ(Misses(R"(
      local id = fatal:GetId(0)
      local mixed = Z.Error.new():Set(2, 'plain')
      check('other first', mixed:CheckId(id), 0)
      check('none of them', mixed:CheckIds(id), 0)
      check('first', fatal:CheckId(id), 1)
      check('any', fatal:CheckIds(id), 1)
      check('empty', Z.Error.new():CheckId(id), 0)
      fails('not an id', function() fatal:CheckId(fatal) end, 'stack index 2, expected userdata, received Error')
    )"),
              "");
}

// The long text and 'built text' are made at run time, so no constant of the script keeps those
// strings alive. Two collections are run because Lua finalizes an object in one cycle and frees
// its memory in a later one.
TEST_F(LuaErrorTest, ValuesOutliveTheirError)
{
    // Run under the address sanitizer this shows any value that still points
    // into a collected Error or a collected string.
    EXPECT_EQ(Misses(R"(
      local id = Z.Error.new():Set(3, 'gone ' .. string.rep('x', 40)):GetId(0)
      local returned = Z.Error.new():Set(2, 'kept')
      local e = Z.Error.new()
      e:Set(2, table.concat({'built', 'text'}, ' '))
      collectgarbage(); collectgarbage()
      check('id after its error', id:fmt(), 'gone ' .. string.rep('x', 40))
      check('returned error', returned:Fmt(), 'kept\n')
      check('text after its string', e:Fmt(), 'built text\n')
    )"),
              "");
}

// Bad severities and argument types must raise before anything is added, which the count of 0
// confirms. A whole-numbered index outside the list gives nil instead. The indexes 2^40 and
// math.mininteger both have 32 zero low bits, so cutting them to 32 bits before the range check
// would turn them into the valid index 0.
TEST_F(LuaErrorTest, WrongArguments)
{
    EXPECT_EQ(Misses(R"(
      local e = Z.Error.new()
      for _, s in ipairs({-1, 5, 15, 16, 2^31}) do
        fails('severity ' .. s, function() e:Set(s, 'x') end, 'out of range (0 to 4)')
      end
      fails('fraction', function() e:Set(2.5, 'x') end, 'stack index 2, expected number')
      fails('text as severity', function() e:Set('2', 'x') end, 'stack index 2, expected number, received string')
      fails('one argument', function() e:Set(2) end, 'no matching function')
      fails('three arguments', function() e:Set(2, 'x', 'y') end, 'no matching function')
      fails('number as text', function() e:Set(2, 5) end, 'stack index 3, expected string, received number')
      fails('dot call', function() e.Fmt() end, 'no matching function')
      check('nothing added', e:GetErrorCount(), 0)
      e:Set(2, 'x')
      for _, i in ipairs({-1, 1, 20, 2^40, math.mininteger}) do
        check('id ' .. i, e:GetId(i), nil)
      end
      fails('fractional id', function() e:GetId(0.5) end, 'expected number')
      fails('severity enum', function() Z.ErrorSeverity.E_FATAL = 9 end, 'read-only enumeration')
      check('enum', Z.ErrorSeverity.E_FAILED, 3)
      fails('new with a number', function() Z.Error.new(5) end, 'no matching function')
    )"),
              "");
}

TEST_F(LuaErrorTest, SharedErrorIsSeenByBothSides)
{
    auto shared = std::make_shared<Error>();
    SetGlobal("fresh", [&](lua_State *L) { PushSharedError(L, shared); });
    Error e;
    // Dropping the global and collecting releases only the script's hold; the shared_ptr here
    // keeps the Error alive for the checks below.
    ASSERT_TRUE(Engine().DoString("fresh:Set(3, 'from the script'); fresh = nil; collectgarbage()", &e)) << Text(e);
    EXPECT_EQ(shared->GetSeverity(), E_FAILED);
    EXPECT_EQ(Text(*shared), "from the script");
    EXPECT_EQ(ToLuaError(Engine().GetState(), 1), nullptr);
}

TEST_F(LuaErrorTest, Message)
{
    Error warnings;
    // The first argument of MakeCode is the severity, so the pair has severities 2 and 1 and the
    // message must report 2.
    warnings.Set(ErrorId{ErrorId::MakeCode(2, 0, 0, 0, 0), "first"});
    warnings.Set(ErrorId{ErrorId::MakeCode(1, 0, 0, 0, 0), "second"});
    SetGlobal("two", [&](lua_State *L) { PushMessage(L, warnings); });
    SetGlobal("fatal", [](lua_State *L) { PushMessage(L, Fatal()); });
    SetGlobal("none", [](lua_State *L) { PushMessage(L, std::make_shared<ZQLua::ZQError>()); });
    // Unlike Error's Fmt, to_s puts no newline after the last message. The msgid is the low 16
    // bits of the code, without severity or generic.
    EXPECT_EQ(Misses(R"(
      check('to_s', two:to_s(), 'second\nfirst')
      check('severity', two:serverity(), 2)
      check('no message', none:msgid(), 0)
      check('no text', none:to_s(), '')
      check('msgid', fatal:msgid(), 17409)
      check('generic', fatal:generic(), 33)
      check('inspect', fatal:inspect(), '[Gen:33/Sev:4]: Lua runtime error:  boom.')
      check('no new', ZQ.Message.new, nil)
      fails('not an Error', function() Z.Error.Fmt(fatal) end, 'stack index 1, expected userdata, received Message')
    )"),
              "");
}

}  // namespace

namespace {

TEST_F(LuaErrorTest, DumpListsTheError)
{
    // Builds the engine before the capture starts, so that failures reported while building it are
    // not swallowed by the capture.
    Engine();
    testing::internal::CaptureStdout();
    Error e;
    bool ran = Engine().DoString("Z.Error.new():Set(3, 'listed'):Dump('mine')", &e);
    // The capture is ended before the ASSERT, which returns on failure and would otherwise leave
    // stdout redirected.
    std::string listing = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ran) << Text(e);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(listing.rfind("Error mine ", 0), 0u) << listing;
    EXPECT_NE(listing.find("Severity 3 (error)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("0: listed"), std::string::npos) << listing;
}

}  // namespace
