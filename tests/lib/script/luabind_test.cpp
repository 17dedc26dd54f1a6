// The binding layer: a small user type with methods, properties, overloads, an
// enumeration and every kind of ownership, and failures raised from C++
// bodies (run under ASan and UBSan, which see leaks and skipped destructors).
#include <gtest/gtest.h>

#include "lib/script/luabind.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// The tests bind a small C++ type to Lua and check how calls, errors and ownership cross the
// boundary. RegisterGauge installs the type with overloaded methods, properties and a factory,
// along with an enumeration and functions that hand out shared and borrowed objects. Scripts run
// through the fixture's Run, which returns the failure text, and leave their results in globals
// that Global reads as text. Live counters for Gauge and Guard are zeroed before each test and
// must be back at zero after the state is closed, so a leak or a skipped destructor fails the test
// that caused it.
int gLiveGauges = 0;
int gPeakGauges = 0;  // the most alive at once
int gLiveGuards = 0;

// The base class that bump accepts; scripts reach it only through a Gauge.
struct Meter {
    virtual ~Meter() = default;
    int level = 0;
};

// Both constructors count up and the destructor counts down. An implicit copy would be counted
// only on its way out, so instances are handled by pointer.
struct Gauge : Meter {
    Gauge() { gPeakGauges = std::max(gPeakGauges, ++gLiveGauges); }
    explicit Gauge(int start) : total(start) { gPeakGauges = std::max(gPeakGauges, ++gLiveGauges); }
    ~Gauge() override { --gLiveGauges; }
    int total = 0;
    std::string label = "gauge";
    int secret = 0;
    luab::Object callback;
};

// A C++ local whose destructor must run even when its body fails.
struct Guard {
    Guard() { ++gLiveGuards; }
    ~Guard() { --gLiveGuards; }
};

std::shared_ptr<Gauge> gShared;
// Constructed before the tests run, and so not part of the live count once SetUp has zeroed it. It
// is a static object, which Lua must never delete.
Gauge gBorrowed;

void RegisterGauge(lua_State *L)
{
    using luab::Arg::Integer;
    using luab::Arg::String;
    auto self = luab::Arg::Is<Gauge>;

    lua_pushglobaltable(L);
    // An absolute index, because the registrations below push further values and would shift a
    // relative one.
    int globals = lua_gettop(L);
    luab::MakeEnum(L, globals, "Mode", {{"OFF", 0}, {"ON", 1}, {"AUTO", 2}});

    luab::Usertype<Gauge> type(L, "Gauge");
    // Lets a Gauge pass where an argument is declared as Meter.
    type.Base<Meter>();
    // Factory arguments start at index 1, as there is no object in front; in methods the object is
    // 1 and the first argument 2.
    type.Factory({
        luab::Overload({}, [](lua_State *S, luab::Args &) { return luab::PushOwned(S, std::make_unique<Gauge>()); }),
        luab::Overload({Integer},
                       [](lua_State *S, luab::Args &a) {
                           return luab::PushOwned(S, std::make_unique<Gauge>(static_cast<int>(a.Integer(1))));
                       }),
    });
    // The overload is chosen by the number and types of the arguments: one integer is added, two
    // are multiplied first, and a string adds its length.
    type.Method("Add", {
        luab::Overload({self, Integer},
                       [](lua_State *, luab::Args &a) {
                           a.Self<Gauge>()->total += static_cast<int>(a.Integer(2));
                           return 0;
                       }),
        luab::Overload({self, Integer, Integer},
                       [](lua_State *, luab::Args &a) {
                           a.Self<Gauge>()->total += static_cast<int>(a.Integer(2) * a.Integer(3));
                           return 0;
                       }),
        luab::Overload({self, String},
                       [](lua_State *, luab::Args &a) {
                           a.Self<Gauge>()->total += static_cast<int>(a.String(2).size());
                           return 0;
                       }),
    });
    // With a single overload, a wrong argument is reported by its index and type; with several,
    // the message only says that none matched.
    type.Method("Label", {luab::Overload({self, String}, [](lua_State *S, luab::Args &a) {
                              Gauge *g = a.Self<Gauge>();
                              g->label = a.String(2);
                              lua_pushstring(S, g->label.c_str());
                              return 1;
                          })});
    // Throws with a C++ local alive; the thunk must let it end first.
    type.Method("Fail", {luab::Overload({self, String}, [](lua_State *, luab::Args &a) -> int {
                             Guard guard;
                             std::string text = "gauge failed: " + a.String(2);
                             throw std::runtime_error(text);
                         })});
    // A std::bad_alloc must reach the script as Lua's usual "not enough memory".
    type.Method("Exhaust", {luab::Overload({self}, [](lua_State *, luab::Args &) -> int {
                                Guard guard;
                                throw std::bad_alloc();
                            })});
    // Throws something not derived from std::exception, which has no text of its own to pass on.
    type.Method("Odd", {luab::Overload({self}, [](lua_State *, luab::Args &) -> int {
                            Guard guard;
                            throw 42;
                        })});
    // Calls back into Lua in protected mode and reports the callback's failure.
    type.Method("Fire", {luab::Overload({self}, [](lua_State *S, luab::Args &a) -> int {
                             Guard guard;
                             Gauge *g = a.Self<Gauge>();
                             g->callback.Push(S);
                             lua_pushinteger(S, g->total);
                             // One argument, the total, and one result. Protected mode returns a
                             // Lua error as a status, so it does not jump past the guard.
                             int status = luab::PCall(S, 1, 1);
                             if (status != LUA_OK) {
                                 // Copied before the pop, since the pointer is valid only while
                                 // the string is on the stack.
                                 std::string text = lua_tostring(S, -1);
                                 lua_pop(S, 1);
                                 // Keeps the first line of the message, which cuts off any
                                 // traceback; with no line feed, the whole text is kept.
                                 throw std::runtime_error("callback failed: " + text.substr(0, text.find('\n')));
                             }
                             return 1;
                         })});
    type.Property(
        "total", [](lua_State *S, luab::Args &a) {
            lua_pushinteger(S, a.Self<Gauge>()->total);
            return 1;
        },
        [](lua_State *, luab::Args &a) {
            a.Self<Gauge>()->total = static_cast<int>(a.Integer(2));
            return 0;
        });
    // A null setter makes the property read-only.
    type.Property("label", [](lua_State *S, luab::Args &a) {
        lua_pushstring(S, a.Self<Gauge>()->label.c_str());
        return 1;
    }, nullptr);
    // A null getter makes it write-only: reading it from Lua raises an error.
    type.Property("secret", nullptr, [](lua_State *, luab::Args &a) {
        a.Self<Gauge>()->secret = static_cast<int>(a.Integer(2));
        return 0;
    });
    type.Property(
        "callback", [](lua_State *S, luab::Args &a) {
            a.Self<Gauge>()->callback.Push(S);
            return 1;
        },
        [](lua_State *S, luab::Args &a) {
            // Refused before the assignment, so a wrong value leaves the old callback in place.
            // Nil is accepted and clears it.
            if (!luab::Arg::FunctionOrNil(S, 2))
                throw luab::ArgFailure("callback must be a function");
            a.Self<Gauge>()->callback = a.Value(2);
            return 0;
        });
    type.Meta("__tostring", {luab::Overload({self}, [](lua_State *S, luab::Args &a) {
                                 lua_pushfstring(S, "Gauge(%d)", a.Self<Gauge>()->total);
                                 return 1;
                             })});
    // Puts the finished type into the globals table, which has to stay on the stack until here.
    type.Store(globals);

    // The other ownership kinds, and a function taking any Meter.
    luab::PushFunction(L, {luab::Overload({}, [](lua_State *S, luab::Args &) {
                           return luab::PushShared(S, gShared);
                       })});
    lua_setglobal(L, "shared");
    luab::PushFunction(L, {luab::Overload({}, [](lua_State *S, luab::Args &) {
                           return luab::PushBorrowed(S, &gBorrowed);
                       })});
    lua_setglobal(L, "borrowed");
    // Works on any value whose C++ type is Meter or is registered with it as a base.
    luab::PushFunction(L, {luab::Overload({luab::Arg::Is<Meter>}, [](lua_State *S, luab::Args &a) {
                           Meter *m = a.Self<Meter>();
                           m->level += 1;
                           lua_pushinteger(S, m->level);
                           return 1;
                       })});
    lua_setglobal(L, "bump");
    lua_pop(L, 1);
}

// Gives each test a new Lua state with the bindings installed, and checks on the way out that
// nothing stayed alive.
class LuabindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed before the shared Gauge is made, so that one counts as 1 in the tests that look
        // at live objects.
        gLiveGauges = 0;
        gPeakGauges = 0;
        gLiveGuards = 0;
        gShared = std::make_shared<Gauge>();
        gBorrowed.total = 0;
        L = luaL_newstate();
        luaL_openlibs(L);
        RegisterGauge(L);
    }
    void TearDown() override
    {
        // Closing the state runs the remaining finalizers, which delete owned objects and drop
        // Lua's shares. The fixture's own share goes next, and only then can the count be 0.
        lua_close(L);
        gShared.reset();
        EXPECT_EQ(gLiveGauges, 0) << "an owned object was not deleted";
        EXPECT_EQ(gLiveGuards, 0) << "a C++ destructor was skipped";
    }

    // Runs the text; the failure text, or empty.
    std::string Run(const std::string &text)
    {
        try {
            luab::RunText(L, text.c_str());
        } catch (const luab::Failure &ex) {
            return ex.what();
        }
        return "";
    }
    std::string Global(const char *name)
    {
        lua_getglobal(L, name);
        std::string value = luaL_tolstring(L, -1, nullptr);
        // luaL_tolstring pushes the text above the original value, so both have to go.
        lua_pop(L, 2);
        return value;
    }

    lua_State *L = nullptr;
};

TEST_F(LuabindTest, MethodsOverloadsAndProperties)
{
    ASSERT_EQ(Run("g = Gauge.new(5)\n"
                  "g:Add(2); g:Add(3, 4); g:Add('abcd')\n"
                  "total = g.total\n"
                  "g.total = 100; after = g.total\n"
                  "label = g:Label('tank') .. '/' .. g.label\n"
                  "g.secret = 7\n"
                  "text = tostring(g)\n"
                  "default = Gauge.new().total\n"),
              "");
    // Starts at 5, then adds 2, 3 * 4 and the 4 characters of 'abcd': 5 + 2 + 12 + 4 = 23.
    EXPECT_EQ(Global("total"), "23");
    EXPECT_EQ(Global("after"), "100");
    EXPECT_EQ(Global("label"), "tank/tank");
    EXPECT_EQ(Global("text"), "Gauge(100)");
    EXPECT_EQ(Global("default"), "0");
}

struct LuabindErrorCase {
    const char *name;
    const char *script;
    const char *message;  // the Lua error text, after the position of the call
};

class LuabindErrorTest : public LuabindTest, public ::testing::WithParamInterface<LuabindErrorCase> {};

TEST_P(LuabindErrorTest, RaisedAsLuaErrorAfterCppLocalsEnd)
{
    const LuabindErrorCase &c = GetParam();
    // The script catches its own error and stores the outcome in globals, so Run itself must
    // succeed. A failure here would mean the error escaped pcall.
    ASSERT_EQ(Run(std::string("g = Gauge.new()\nok, message = pcall(function() ") + c.script + " end)"), "");
    EXPECT_EQ(Global("ok"), "false");
    std::string message = Global("message");
    // Argument errors carry the position of the call, as Lua's own do.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
}

// The cases cover C++ exceptions, arguments that fit no overload, and refused reads and writes.
// Gauge:new() fails because the colon passes the class table, which is neither an empty argument
// list nor an integer. The callback case compares only the prefix, as the inner message carries
// its own script position.
const LuabindErrorCase kLuabindErrors[] = {
    {"CppException", "g:Fail('pressure')", "gauge failed: pressure"},
    {"BadAlloc", "g:Exhaust()", "not enough memory"},
    {"NonStandardThrow", "g:Odd()", "unknown C++ exception"},
    {"NoOverloadByCount", "g:Add()", luab::kNoMatchingOverload},
    {"NoOverloadByType", "g:Add(true)", luab::kNoMatchingOverload},
    {"FactoryWithClassTable", "Gauge:new()", luab::kNoMatchingOverload},
    {"SingleFormWrongType", "g:Label(5)", "stack index 2, expected string, received number"},
    {"MethodWithoutObject", "Gauge.Label('x', 'y')", "stack index 1, expected userdata, received string"},
    {"WriteReadOnly", "g.label = 'x'", luab::kReadOnlyProperty},
    {"ReadWriteOnly", "local x = g.secret", luab::kWriteOnlyProperty},
    {"UnknownMember", "g.nothing = 1", "sol: cannot set member 'nothing'"},
    {"SetterRefuses", "g.callback = 5", "callback must be a function"},
    {"EnumAssignment", "Mode.ON = 5", luab::kReadOnlyEnum},
    {"FloatForInteger", "g:Add(2.5)", luab::kNoMatchingOverload},
    {"CallbackFails", "g.callback = function() error('inner') end; g:Fire()", "callback failed:"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LuabindErrorTest, ::testing::ValuesIn(kLuabindErrors),
                         [](const ::testing::TestParamInfo<LuabindErrorCase> &info) { return info.param.name; });

// The enumeration refuses writes but can still be walked with pairs: 0 + 1 + 2 gives 3.
TEST_F(LuabindTest, EnumerationReadsAndWalks)
{
    ASSERT_EQ(Run("on = Mode.ON\n"
                  "count = 0; for k, v in pairs(Mode) do count = count + v end\n"),
              "");
    EXPECT_EQ(Global("on"), "1");
    EXPECT_EQ(Global("count"), "3");
}

TEST_F(LuabindTest, OwnedValuesAreDeletedByTheCollector)
{
    // Collects twice: the first run calls the finalizers of dropped values, and the second can
    // free the values themselves.
    ASSERT_EQ(Run("for i = 1, 50 do local g = Gauge.new(i) end\n"
                  "keep = Gauge.new(1)\n"
                  "collectgarbage(); collectgarbage()\n"),
              "");
    // The shared Gauge of the fixture and the one kept by the script.
    EXPECT_EQ(gLiveGauges, 2);
    ASSERT_EQ(Run("keep = nil; collectgarbage(); collectgarbage()"), "");
    EXPECT_EQ(gLiveGauges, 1);
}

// A loop that drops every object it makes: the collector is told what they
// cost, so it frees them as the loop goes instead of letting them pile up
// (without that, hundreds of thousands were alive at the end).
TEST_F(LuabindTest, DroppedValuesDoNotPileUp)
{
    const int made = 300000;
    ASSERT_EQ(Run("for i = 1, " + std::to_string(made) + " do local g = Gauge.new(i) end\n"), "");
    // For 300000 objects the limit is 15000 alive at once. The script never calls the collector,
    // so this depends on the cost reported to it.
    EXPECT_LT(gPeakGauges, made / 20);
}

TEST_F(LuabindTest, SharedValuesHoldAShare)
{
    ASSERT_EQ(Run("s = shared(); s:Add(3)"), "");
    EXPECT_EQ(gShared->total, 3);
    // One share is the fixture's, the other belongs to the Lua value; the total above shows that
    // both reach the same object.
    EXPECT_EQ(gShared.use_count(), 2);
    ASSERT_EQ(Run("s = nil; collectgarbage(); collectgarbage()"), "");
    EXPECT_EQ(gShared.use_count(), 1);
}

// Collecting the Lua value must leave the static Gauge alone, with its new total intact.
TEST_F(LuabindTest, BorrowedValuesAreNeverDeleted)
{
    ASSERT_EQ(Run("b = borrowed(); b:Add(9); b = nil; collectgarbage()"), "");
    EXPECT_EQ(gBorrowed.total, 9);
}

// bump is declared for Meter, yet takes an owned and a borrowed Gauge alike. Each is a different
// object, so each level goes from 0 to 1.
TEST_F(LuabindTest, BaseClassIsAccepted)
{
    ASSERT_EQ(Run("a = bump(Gauge.new()); b = bump(borrowed())"), "");
    EXPECT_EQ(Global("a"), "1");
    EXPECT_EQ(Global("b"), "1");
    ASSERT_EQ(Run("ok, message = pcall(bump, {})"), "");
    EXPECT_NE(Global("message").find("stack index 1, expected userdata, received table"), std::string::npos);
}

TEST_F(LuabindTest, ReleaseTakesOwnershipAndEmptiesTheValue)
{
    ASSERT_EQ(Run("g = Gauge.new(4)"), "");
    lua_getglobal(L, "g");
    // The global g still refers to the Lua value, but the object now belongs to taken and is
    // deleted when the test body ends, before TearDown counts.
    std::unique_ptr<Gauge> taken = luab::Release<Gauge>(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->total, 4);
    ASSERT_EQ(Run("ok, message = pcall(function() return g.total end)"), "");
    EXPECT_EQ(Global("ok"), "false");
    // A borrowed value cannot be taken.
    lua_getglobal(L, "borrowed");
    lua_call(L, 0, 1);
    // Lua does not own this object, so there is no ownership to hand over and the result is null.
    EXPECT_EQ(luab::Release<Gauge>(L, -1), nullptr);
    lua_pop(L, 1);
}

// The callback runs inside a C++ function called from a coroutine. A yield there would have to
// leave the C++ frames behind, so Lua raises an error, which Fire passes on after its guard has
// ended.
TEST_F(LuabindTest, YieldAcrossABoundFunctionIsRefused)
{
    ASSERT_EQ(Run("g = Gauge.new()\n"
                  "g.callback = function(n) coroutine.yield(n) end\n"
                  "co = coroutine.create(function() return g:Fire() end)\n"
                  "ok, message = coroutine.resume(co)\n"),
              "");
    EXPECT_EQ(Global("ok"), "false");
    EXPECT_NE(Global("message").find("attempt to yield across a C-call boundary"), std::string::npos);
}

TEST_F(LuabindTest, ScriptFailuresCarryStatusAndTraceback)
{
    std::string syntax = Run("x = = 1");
    // rfind with position 0 tests for a prefix. The chunk is named after its own text, which Lua
    // shortens to the first line and cuts when long, as in the next case.
    EXPECT_EQ(syntax.rfind("sol: syntax error: [string \"x = = 1\"]:1:", 0), 0u) << syntax;
    std::string runtime = Run("local function f() error('boom') end\nf()");
    EXPECT_EQ(runtime.rfind("sol: runtime error: [string \"local function f() error('bo...\"]:1: boom", 0), 0u)
        << runtime;
    EXPECT_NE(runtime.find("stack traceback:"), std::string::npos);
    std::string table = Run("error({})");
    // An error value that is not a string has no message, so a fixed text takes its place.
    EXPECT_EQ(table, "sol: runtime error: An unknown error has triggered the default error handler");
}

TEST_F(LuabindTest, ObjectConversions)
{
    ASSERT_EQ(Run("t = {a = 'x', b = 2, [3] = 'three', skip = {}}; n = 2.5; i = 7; s = 'text'"), "");
    auto get = [&](const char *name) {
        lua_getglobal(L, name);
        // The Object keeps its own hold on the value, so it remains usable after the pop.
        luab::Object object(L, -1);
        lua_pop(L, 1);
        return object;
    };
    auto map = get("t").AsStringMap();
    // Of the four entries, skip holds a table and is left out. The number 2 and the key 3 are
    // turned into text.
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map["a"], "x");
    EXPECT_EQ(map["b"], "2");
    EXPECT_EQ(map["3"], "three");
    EXPECT_EQ(get("i").AsInteger(), 7);
    EXPECT_TRUE(get("i").IsInteger());
    EXPECT_FALSE(get("n").IsInteger());
    // Conversions are strict: 2.5 is not rounded, and a string is not taken as a boolean.
    EXPECT_THROW(get("n").AsInteger(), luab::Failure);
    EXPECT_EQ(get("s").AsString(), "text");
    EXPECT_THROW(get("s").AsBool(), luab::Failure);
    // A global that was never set gives an Object holding nil, not a failure.
    EXPECT_EQ(get("missing").Type(), LUA_TNIL);
}

}  // namespace
