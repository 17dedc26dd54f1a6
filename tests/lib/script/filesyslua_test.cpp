// A FileSys written in Lua, driven from C++ as the client library drives a
// file: the arguments its functions get, the results taken from them, and
// failures merged into the caller's Error.
#include "tests/lib/script/luabindingtesthelp.h"

#include "lib/script/filesyslua.h"
#include "lib/support/msgs/msgscript.h"

#include <lua.hpp>

using scripttest::Global;
using scripttest::LuaBindingTest;
using scripttest::Text;

namespace {

// The tests let a Lua script build a file object and then call it through the C++ FileSys
// interface. Make runs the script in the engine, takes the object from the global fs and returns a
// plain pointer to it. Each test then calls operations such as Open, Read or Stat and compares the
// results, the caller's Error and the globals the script set on the way. Some checks run inside
// Lua through Misses, which gives an empty text when they hold.
class FileSysLuaTest : public LuaBindingTest {
protected:
    // Runs the script, which leaves its object in the global fs.
    FileSysLua *Make(const std::string &script, int apiVersion = 20191)
    {
        Engine(apiVersion);
        Error e;
        EXPECT_TRUE(Engine().DoString(script.c_str(), &e)) << Text(e);
        lua_State *L = Engine().GetState();
        lua_getglobal(L, "fs");
        // The pointer does not keep the object alive; the global fs does, so it is valid while the
        // script leaves that global in place.
        auto *file = luab::Get<FileSysLua>(L, -1);
        lua_pop(L, 1);
        EXPECT_NE(file, nullptr);
        return file;
    }
};

// An operation with no Lua function assigned does nothing and sets no error; those that return a
// value give 0.
TEST_F(FileSysLuaTest, WithoutFunctionsNothingHappens)
{
    FileSysLua *fs = Make("fs = Z.FileSys.new(2)");
    Error e;
    fs->Open(FOM_WRITE, &e);
    fs->Write("abc", 3, &e);
    fs->Close(&e);
    fs->Truncate(&e);
    char buffer[8];
    EXPECT_EQ(fs->Read(buffer, sizeof buffer, &e), 0);
    StrBuf line;
    EXPECT_EQ(fs->ReadLine(&line, &e), 0);
    EXPECT_EQ(fs->Stat(), 0);
    EXPECT_EQ(fs->StatModeTime(), 0);
    EXPECT_FALSE(e.Test()) << Text(e);
    // The 2 passed to new in the script is the file type and comes back as FST_TEXT.
    EXPECT_EQ(fs->GetType(), FST_TEXT);
}

TEST_F(FileSysLuaTest, ReadTakesTheCountItIsGiven)
{
    struct Case {
        const char *name;
        const char *results;  // what the Read function returns
        int size;
        // Used both as the expected return value and as the number of buffer bytes compared.
        int want;
        std::string bytes;
        bool failed;
    };
    // The returned count is checked against the requested size and the string. A count of 4.0 is
    // integral and accepted, while 2.5 is an error. Counts of 9 or -1 for a size of 8 give 0
    // without an error, and a count of 8 with 'abc' gives 3, the length of the string. A missing
    // count or a number in place of the string is an error.
    const Case cases[] = {
        {"part", "'0123456789', 4", 8, 4, "0123", false},
        {"whole buffer", "'0123456789', 8", 8, 8, "01234567", false},
        {"integral float", "'0123456789', 4.0", 8, 4, "0123", false},
        {"over the size", "'0123456789', 9", 8, 0, "", false},
        {"negative", "'0123456789', -1", 8, 0, "", false},
        {"fraction", "'0123456789', 2.5", 8, 0, "", true},
        {"short string", "'abc', 8", 8, 3, "abc", false},
        {"nul bytes", "'a\\0b', 3", 8, 3, std::string("a\0b", 3), false},
        {"no count", "'abc'", 8, 0, "", true},
        {"number as data", "5, 1", 8, 0, "", true},
        {"end", "'', 0", 8, 0, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileSysLua *fs = Make(std::string("fs = Z.FileSys.new(2)\n"
                                          "fs.Read = function(self, size, e) asked = size; return ") +
                              c.results + " end");
        char buffer[16] = {};
        Error e;
        EXPECT_EQ(fs->Read(buffer, c.size, &e), c.want);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.want)), c.bytes);
        // Shows that the function received the caller's size and not the length of its own data.
        EXPECT_EQ(Global(Engine(), "asked"), std::to_string(c.size));
        EXPECT_EQ(e.Test(), c.failed) << Text(e);
        // A refused result names the function it came from, under the general script runtime
        // error.
        if (c.failed) {
            EXPECT_TRUE(e.CheckId(MsgScript::ScriptRuntimeError));
            EXPECT_NE(Text(e).find("FileSysLua::Read: "), std::string::npos) << Text(e);
        }
    }
}

TEST_F(FileSysLuaTest, ErrorsAreMergedIntoTheCallers)
{
    FileSysLua *fs = Make(R"(
      fs = Z.FileSys.new(2)
      fs.Open = function(self, mode, e) e:Set(3, 'cannot open in mode ' .. mode) end
      fs.Write = function(self, data, length, e) e:Set(1, 'only a note') end
      fs.Close = function(self, e) error('close failed') end
      fs.Read = function(self, size, e) e:Set(2, 'short'); return 'abc', 3 end
    )");
    Error e;
    // The open mode reaches Lua as a number, here 2, and severity 3 comes back as E_FAILED.
    fs->Open(FOM_RW, &e);
    EXPECT_EQ(Text(e), "cannot open in mode 2");
    EXPECT_EQ(e.GetSeverity(), E_FAILED);

    Error info;
    // The script sets severity 1, which is information, and nothing of it is merged: even the
    // count of the caller's Error stays 0.
    fs->Write("x", 1, &info);
    EXPECT_FALSE(info.Test());
    EXPECT_EQ(info.GetErrorCount(), 0);

    Error closing;
    // An error raised in Lua does not pass through the C++ caller; it ends up in the Error,
    // prefixed with the operation and the script position.
    fs->Close(&closing);
    EXPECT_TRUE(closing.CheckId(MsgScript::ScriptRuntimeError));
    EXPECT_EQ(Text(closing).rfind("Lua runtime error:  FileSysLua::close: [string", 0), 0u) << Text(closing);
    EXPECT_NE(Text(closing).find("close failed"), std::string::npos);

    // A warning from the script means the result is not taken.
    Error reading;
    char buffer[8];
    EXPECT_EQ(fs->Read(buffer, sizeof buffer, &reading), 0);
    EXPECT_EQ(Text(reading), "short");
}

TEST_F(FileSysLuaTest, WriteSeesEveryByte)
{
    // The table given as the second argument of new becomes self.data, which lets the function
    // keep what it receives.
    FileSysLua *fs = Make(R"(
      fs = Z.FileSys.new(2, {})
      fs.Write = function(self, data, length, e) self.data[#self.data + 1] = data; got = #data .. '/' .. length end
    )");
    Error e;
    // The length of 4 includes both zero bytes but not the literal's own terminator; Lua must see
    // the same 4 with the # operator.
    fs->Write("a\0b\0", 4, &e);
    EXPECT_EQ(Global(Engine(), "got"), "4/4");
    // Compared inside Lua, where strings are compared by length and content, so the zero bytes
    // count.
    EXPECT_EQ(Misses("check('bytes', fs.data[1], 'a\\0b\\0')"), "");
}

TEST_F(FileSysLuaTest, ReadLineAndStat)
{
    // ReadLine returns a status and then the text. table.remove empties the list, so the third
    // call finds nil and returns 0. StatModeTime returns a float, which is accepted because its
    // value is integral.
    FileSysLua *fs = Make(R"(
      fs = Z.FileSys.new(2)
      local lines = {'one', 'two'}
      fs.ReadLine = function(self, e)
        local l = table.remove(lines, 1)
        if l then return 1, l else return 0, '' end
      end
      fs.Stat = function(self) return 0x03 end
      fs.StatModeTime = function(self) return 1700000000.0 end
    )");
    Error e;
    StrBuf line;
    EXPECT_EQ(fs->ReadLine(&line, &e), 1);
    EXPECT_STREQ(line.Text(), "one");
    EXPECT_EQ(fs->ReadLine(&line, &e), 1);
    EXPECT_STREQ(line.Text(), "two");
    EXPECT_EQ(fs->ReadLine(&line, &e), 0);
    EXPECT_EQ(fs->Stat(), 3);
    EXPECT_EQ(fs->StatModeTime(), 1700000000);
    // No StatAccessTime function was assigned, so the answer is 0.
    EXPECT_EQ(fs->StatAccessTime(), 0);
    EXPECT_FALSE(e.Test()) << Text(e);
}

// Stat has no Error parameter, so a failure is kept in the object and handed to the next operation
// that has one.
TEST_F(FileSysLuaTest, FailingStatIsReportedByTheNextOperation)
{
    struct Case {
        const char *name;
        const char *body;
        const char *text;
    };
    const Case cases[] = {
        {"string", "return 'exists'", "FileSysLua::Stat: value is not a number"},
        {"nothing", "return", "FileSysLua::Stat: value is not a number"},
        {"fraction", "return 1.5", "FileSysLua::Stat: value is not an integer"},
        {"raises", "error('no stat')", "no stat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileSysLua *fs = Make(std::string("fs = Z.FileSys.new(2)\nfs.Stat = function(self) ") + c.body + " end");
        // The caller sees 0, the same as for a file without a Stat function.
        EXPECT_EQ(fs->Stat(), 0);
        Error e;
        // The script assigns no Open function, so the error reported here can only come from the
        // earlier Stat.
        fs->Open(FOM_READ, &e);
        EXPECT_TRUE(e.CheckId(MsgScript::ScriptRuntimeError));
        EXPECT_NE(Text(e).find(c.text), std::string::npos) << Text(e);
        // A fresh Error shows that the first Open took the stored failure away.
        Error again;
        fs->Open(FOM_READ, &again);
        EXPECT_FALSE(again.Test()) << "reported once";
    }
}

TEST_F(FileSysLuaTest, TruncateCanBeSet)
{
    FileSysLua *fs = Make(R"(
      fs = Z.FileSys.new(2)
      fs.Truncate = function(self, e) whole = 'yes' end
      fs.Truncate1 = function(self, size, e) sized = size end
      check('read back', type(fs.Truncate), 'function')
    )");
    Error e;
    // Truncate and Truncate1 are separate members: the first passes no size, the second passes the
    // 10.
    fs->Truncate(&e);
    fs->Truncate1(10, &e);
    EXPECT_EQ(Global(Engine(), "whole"), "yes");
    EXPECT_EQ(Global(Engine(), "sized"), "10");
    EXPECT_FALSE(e.Test()) << Text(e);
}

// With version 1, Open is called without the object, so mode is its first parameter. Stat still
// receives the object, which the script proves by finding a function in self.Path.
TEST_F(FileSysLuaTest, ApiVersionOneLeavesTheObjectOut)
{
    FileSysLua *fs = Make(R"(
      fs = Z.FileSys.new(2)
      fs.Open = function(mode, e) opened = mode; e:Set(2, 'seen') end
      fs.Stat = function(self) statSelf = self == nil and 'nil' or type(self.Path); return 1 end
    )",
                          1);
    Error e;
    fs->Open(FOM_WRITE, &e);
    // Had the object been passed first, opened would hold it instead of the mode 1.
    EXPECT_EQ(Global(Engine(), "opened"), "1");
    EXPECT_EQ(Text(e), "seen");
    EXPECT_EQ(fs->Stat(), 1);
    EXPECT_EQ(Global(Engine(), "statSelf"), "function");
}

// The target is lent to Lua for the length of the call. The script keeps the value in a global,
// and afterwards that value must refuse use instead of reaching the object.
TEST_F(FileSysLuaTest, RenameSeesTheTargetOnlyDuringTheCall)
{
    FileSysLua *fs = Make(R"(
      fs = Z.FileSys.new(2)
      fs.Rename = function(self, target, e) kept = target; name = target:Path() end
    )");
    std::unique_ptr<FileSys> target(FileSys::Create(FST_BINARY));
    target->SetPath(StrBuf("/tmp/renamed"));
    Error e;
    fs->Rename(target.get(), &e);
    // Deleted before kept is used, so the refusal has to come from the Lua value itself.
    target.reset();
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Global(Engine(), "name"), "/tmp/renamed");
    EXPECT_EQ(Misses("fails('kept target', function() return kept:Path() end, 'received FileSys (released)')"), "");
}

TEST_F(FileSysLuaTest, NewAndItsMembers)
{
    Engine();
    // new is called with a dot, since a colon would put the class table at stack index 1, where
    // the type number belongs. Options are kept as data only when they are the single extra
    // argument; a second one leaves data nil. Function members read back as nil until set, accept
    // a function or nil, and refuse other values and unknown names.
    EXPECT_EQ(Misses(R"(
      local F = Z.FileSys
      local t, u = {}, {}
      check('no options', F.new(1).data, nil)
      check('options', F.new(1, t).data, t)
      check('too many', F.new(1, t, u).data, nil)
      fails('colon new', function() F:new(1) end, 'stack index 1, expected number, received table')
      fails('text type', function() F.new('text') end, 'expected number')
      fails('no type', function() F.new() end, 'no matching function')
      local fs = F.new(1)
      check('unset', fs.Open, nil)
      local f = function() end
      fs.Open = f
      check('set', fs.Open, f)
      fs.Open = nil
      check('cleared', fs.Open, nil)
      fails('not a function', function() fs.Read = 5 end, 'expected a function or nil, received number')
      fails('unknown member', function() fs.Flush = f end, 'cannot set member')
      check('path', fs:Path(), '')
      check('mode', Z.FileOpenMode.FOM_UWRITE, 3)
      fails('mode enum', function() Z.FileOpenMode.FOM_READ = 1 end, 'read-only enumeration')
    )"),
              "");
}

}  // namespace
