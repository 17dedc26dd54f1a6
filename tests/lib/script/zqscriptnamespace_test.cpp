// The name space of a Lua engine (compiled and embedded modules, the tables of
// the client library's classes) and the line trace.
#include "tests/lib/script/scripttesthelp.h"

#include "lib/script/embeddedmodules.h"
#include "lib/script/zqscriptbindings.h"
#include "lib/support/msgs/msgscript.h"

#include <unistd.h>

using scripttest::Global;
using scripttest::ReadFile;
using scripttest::ScriptTest;
using scripttest::Text;
using scripttest::WriteFile;

namespace {

// Checks which modules and tables a new engine offers to Lua code, and what the line trace writes
// to disk. A typical test builds an engine with Make, runs a chunk that stores its findings in
// globals and reads them back with Global. The trace tests work on a file in the test's own
// directory. Destroying the engine ends the trace, so those tests keep the engine in an inner
// block and read the finished file after it.
class NamespaceTest : public ScriptTest {
protected:
    std::unique_ptr<zqscript> Make(int apiVersion = 20191)
    {
        Error e;
        auto engine = std::make_unique<zqscript>(zqscript::LANG_LUA53, apiVersion, &e);
        // EXPECT is used because the ASSERT macros need a function that returns void.
        EXPECT_FALSE(e.Test()) << Text(e);
        return engine;
    }
    // Runs with Lua's own module paths emptied, so that only preload and the
    // embedded searcher can answer.
    bool RunWithoutPaths(zqscript &engine, const std::string &text, Error *e)
    {
        return engine.DoString(("package.path = ''; package.cpath = ''\n" + text).c_str(), e);
    }
};

TEST_F(NamespaceTest, CjsonIsLinkedIn)
{
    auto engine = Make();
    Error e;
    ASSERT_TRUE(RunWithoutPaths(*engine,
                                "local c = require 'cjson'\n"
                                "same = c == cjson and require('cjson.safe') == _G['cjson.safe']\n"
                                "text = c.encode({1, 'two'})\n"
                                "safe = tostring(_G['cjson.safe'].decode('{'))\n",
                                &e))
        << Text(e);
    // Covers both modules: require must return the very table that is also a global, not a second
    // copy.
    EXPECT_EQ(Global(*engine, "same"), "true");
    EXPECT_EQ(Global(*engine, "text"), "[1,\"two\"]");
    // The safe variant returns nil for the broken text '{' instead of raising an error, so the
    // chunk runs to its end.
    EXPECT_EQ(Global(*engine, "safe"), "nil");
}

TEST_F(NamespaceTest, ArgparseComesFromTheProgram)
{
    auto engine = Make();
    Error e;
    ASSERT_TRUE(RunWithoutPaths(*engine,
                                "local argparse = require 'argparse'\n"
                                "local parser = argparse('tool', 'A tool.')\n"
                                "parser:option('-n --count', 'How many.', '1')\n"
                                "count = parser:parse({'-n', '7'}).count\n"
                                "module = argparse\n",
                                &e))
        << Text(e);
    // The value given on the command line replaces the default '1', and it stays a string.
    EXPECT_EQ(Global(*engine, "count"), "7");

    // Its functions carry the embedded chunk name.
    lua_State *L = engine->GetState();
    lua_getglobal(L, "module");
    lua_getmetatable(L, -1);
    // argparse is a table that can be called, so a function of the module is reached through the
    // __call field of its metatable.
    lua_getfield(L, -1, "__call");
    lua_Debug record;
    // The ">" option takes the function from the top of the stack and pops it. The module and its
    // metatable remain, hence the pop of 2 below.
    ASSERT_TRUE(lua_getinfo(L, ">S", &record));
    // By Lua's convention a leading "@" marks the source as a file name, so messages show the name
    // instead of program text.
    EXPECT_STREQ(record.source, "@Internal/argparse");
    lua_pop(L, 2);
}

TEST_F(NamespaceTest, AModuleOnTheLuaPathWinsOverTheEmbeddedText)
{
    WriteFile(Path("argparse.lua"), "return 'from the path'\n");
    auto engine = Make();
    Error e;
    // The path has one pattern, so 'argparse' can resolve only to the file written above. A module
    // may return any value, and require hands on the string.
    ASSERT_TRUE(engine->DoString(("package.path = '" + root_ + "/?.lua'\nr = require 'argparse'").c_str(), &e))
        << Text(e);
    EXPECT_EQ(Global(*engine, "r"), "from the path");
}

struct AbsentCase {
    const char *module;
};

class AbsentModuleTest : public NamespaceTest, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentModuleTest, ReportedWithLuasOwnMessage)
{
    const char *module = GetParam().module;
    auto engine = Make();
    lua_State *L = engine->GetState();
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    // lua_getfield returns the type of the value it pushes, so one call both looks the module up
    // and tests it.
    bool builtIn = lua_getfield(L, -1, module) != LUA_TNIL;
    // Removes package, loaded and the value looked up, leaving the stack as it was found.
    lua_pop(L, 3);
    // Optional modules may be linked in or embedded, depending on the build. The message for an
    // absent module can be checked only when neither is the case.
    if (builtIn || FindEmbeddedModule(module))
        GTEST_SKIP() << module << " is part of this build";

    Error e;
    ASSERT_TRUE(RunWithoutPaths(*engine, std::string("ok, m = pcall(require, '") + module + "')", &e));
    EXPECT_EQ(Global(*engine, "ok"), "false");
    std::string message = Global(*engine, "m");
    std::string head = std::string("module '") + module + "' not found:";
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    // The embedded searcher adds the bare name right after the last searcher's
    // message.
    std::string tail = std::string("']") + module;
    // Must hold before the subtraction below, which would wrap around for a message shorter than
    // the tail. For nosuchmodule the tail is "']nosuchmodule".
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

INSTANTIATE_TEST_SUITE_P(Modules, AbsentModuleTest,
                         ::testing::Values(AbsentCase{"lsqlite3"}, AbsentCase{"lcurl"}, AbsentCase{"lcurl.safe"},
                                           AbsentCase{"cURL"}, AbsentCase{"cURL.safe"}, AbsentCase{"cURL.utils"},
                                           AbsentCase{"nosuchmodule"}),
                         [](const ::testing::TestParamInfo<AbsentCase> &info) {
                             // Test names may not contain dots, so "cURL.safe" becomes
                             // "cURL_safe".
                             std::string name = info.param.module;
                             for (char &c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

TEST_F(NamespaceTest, ClientLibraryTables)
{
    auto engine = Make();
    Error e;
    ASSERT_TRUE(engine->DoString("r = type(Quend.Core.ZQAPI) .. type(ZQ) .. tostring(Vantorix)", &e));
    // Both client tables exist even with no bindings installed, while Vantorix is nil for this API
    // version.
    EXPECT_EQ(Global(*engine, "r"), "tabletablenil");
}

// A stand-in for the client library's bindings.
void NamespaceRegisterApi(lua_State *L, int table, zqscript &engine)
{
    // The new table lies under the pushed version number. The first lua_setfield pops the number
    // and the second pops the table, so the stack ends level. The index in table must be absolute,
    // since pushes would shift a negative one.
    lua_newtable(L);
    lua_pushinteger(L, engine.ApiVersion());
    lua_setfield(L, -2, "version");
    lua_setfield(L, table, "ClientApi");
    lua_newtable(L);
    lua_setfield(L, table, "Error");
}

void NamespaceRegisterZQ(lua_State *L, int table, zqscript &)
{
    // Three separate empty tables are enough, as the test looks only at their types.
    for (const char *name : {"ZQ", "Map", "Message"}) {
        lua_newtable(L);
        lua_setfield(L, table, name);
    }
}

TEST_F(NamespaceTest, InstalledBindingsFillTheTables)
{
    // Static because the engine code is handed a pointer to the set, not the set itself.
    static const ZqscriptBindingSet set = {NamespaceRegisterApi, NamespaceRegisterZQ};
    // The set must be in place before Make, because the tables are filled while an engine is
    // built.
    InstallZqscriptBindings(&set);
    auto legacy = Make(1);
    auto current = Make(20191);
    // Takes the set out again so that later tests see engines without bindings. The two engines
    // already built keep their tables.
    InstallZqscriptBindings(nullptr);

    Error e;
    // API version 1 also gets the Vantorix table. It leads to the same objects as
    // Quend.Core.ZQAPI, with ClientApi appearing there as ClientApiLua.
    ASSERT_TRUE(legacy->DoString("same = Vantorix.ClientApiLua == Quend.Core.ZQAPI.ClientApi\n"
                                 "version = Vantorix.ClientApiLua.version\n"
                                 "errors = Vantorix.Error == Quend.Core.ZQAPI.Error\n"
                                 "zq = type(ZQ.ZQ) .. type(ZQ.Map) .. type(ZQ.Message)\n",
                                 &e))
        << Text(e);
    EXPECT_EQ(Global(*legacy, "same"), "true");
    EXPECT_EQ(Global(*legacy, "version"), "1");
    EXPECT_EQ(Global(*legacy, "errors"), "true");
    EXPECT_EQ(Global(*legacy, "zq"), "tabletabletable");
    // The newer API version has no Vantorix table but does have the ZQ tables.
    ASSERT_TRUE(current->DoString("r = tostring(Vantorix) .. type(ZQ.Message)", &e));
    EXPECT_EQ(Global(*current, "r"), "niltable");
}

// --- The line trace ------------------------------------------------------------------------------

class TraceTest : public NamespaceTest {
protected:
    // The trace file is a text file: its lines end in CR LF on disk.
    std::string TraceText() const
    {
        std::string text = ReadFile(TraceFile());
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            // Drops a carriage return only when a line feed follows directly: "a\r\nb\rc" becomes
            // "a\nb\rc".
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                plain += text[i];
        }
        return plain;
    }
    std::string TraceFile() const { return Path(".zq-debug-tracing.txt"); }
    // The trace lines without their prefix (time, thread, script name).
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        std::string text = TraceText();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            size_t marker = line.find(" " + name_ + " ");
            // Skips the name and the space on either side of it, which is where the 2 comes from.
            // A line without the name, such as an empty one, is kept whole.
            lines.push_back(marker == std::string::npos ? line : line.substr(marker + name_.size() + 2));
            start = end + 1;
        }
        return lines;
    }
    std::string name_ = "team.lua";
    // StartDebug takes a count and an array of C strings, so the name is also kept as a pointer
    // whose address can be passed. It must hold the same text as name_, which Lines searches for.
    const char *namePtr_ = "team.lua";
};

TEST_F(TraceTest, CallsLinesAndReturnsWithDepth)
{
    std::string script = Path("team.lua");
    WriteFile(script,
              "local function inner(x)\n"
              "  return x + 1\n"
              "end\n"
              "function outer(x)\n"
              "  return inner(x) * 2\n"
              "end\n"
              "result = outer(1)\n"
              "second = outer(2)\n");
    {
        auto engine = Make();
        Error e;
        engine->StartDebug(1, &namePtr_, root_.c_str(), &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        ASSERT_TRUE(engine->DoFile(script.c_str(), &e)) << Text(e);
        // outer(1) is (1 + 1) * 2 = 4 and outer(2) is (2 + 1) * 2 = 6, so tracing did not change
        // the results.
        EXPECT_EQ(Global(*engine, "result"), "4");
        EXPECT_EQ(Global(*engine, "second"), "6");
    }
    // The second top-level call is traced at the same depths as the first.
    std::vector<std::string> expected = {
        "Start of script",
        script,
        "    4 >>>  function outer(x)",
        "    5 >>>    return inner(x) * 2",
        "    1 >>> >>>  local function inner(x)",
        "    2 >>> >>>    return x + 1",
        "    3 >>>  end",
        "    6 >>>  end",
        "    4 >>>  function outer(x)",
        "    5 >>>    return inner(x) * 2",
        "    1 >>> >>>  local function inner(x)",
        "    2 >>> >>>    return x + 1",
        "    3 >>>  end",
        "    6 >>>  end",
        "End of script",
        "",
    };
    // Top-level code of the chunk writes nothing; the prefix of every line
    // carries the time, the thread and the script name.
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines, expected);
    EXPECT_NE(TraceText().find(" team.lua Start of script\n"), std::string::npos);
}

TEST_F(TraceTest, StringChunksShowUnknownAndEmbeddedModulesAreSkipped)
{
    {
        auto engine = Make();
        Error e;
        // Defined from a string, so no source file exists from which the trace could copy lines.
        ASSERT_TRUE(engine->DoString("function s()\n  return 1\nend", &e));
        engine->StartDebug(1, &namePtr_, root_.c_str(), &e);
        engine->CallFunction("s", &e);
        ASSERT_TRUE(engine->DoString("package.path = ''; local a = require 'argparse'; a('x')", &e)) << Text(e);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
    std::string text = TraceText();
    // The line numbers are still known; only the source text is replaced by "unknown".
    EXPECT_NE(text.find("    1 >>>  unknown\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    2 >>>  unknown\n"), std::string::npos) << text;
    // argparse did run while the trace was on, so the missing name shows that embedded modules are
    // left out.
    EXPECT_EQ(text.find("Internal/"), std::string::npos) << text;
}

TEST_F(TraceTest, TracesAppendAndAMissingSourceStopsTheScript)
{
    std::string script = Path("gone.lua");
    WriteFile(script, "function f()\n  return 1\nend\n");
    {
        auto engine = Make();
        Error e;
        ASSERT_TRUE(engine->DoFile(script.c_str(), &e));
        // The file goes after it was compiled but before tracing starts. The function could still
        // run, but the trace can no longer read its text.
        unlink(script.c_str());
        engine->StartDebug(1, &namePtr_, root_.c_str(), &e);
        EXPECT_FALSE(engine->CallFunction("f", &e).has_value());
        EXPECT_TRUE(e.CheckId(MsgScript::GenericFatal));
        EXPECT_EQ(Text(e), "Script error:  zqscript::impl53::Debug::TraceCB() could not open source file '" + script +
                               "': No such file or directory.");
        // The trace failure does more than fail the one call; it marks the whole engine as
        // cancelled.
        EXPECT_TRUE(engine->Cancelled());
    }
    {
        auto engine = Make();
        Error e;
        // Starting and ending a trace is enough to write its opening line, so no script has to
        // run.
        engine->StartDebug(1, &namePtr_, root_.c_str(), &e);
    }
    std::string text = TraceText();
    size_t first = text.find("Start of script");
    ASSERT_NE(first, std::string::npos);
    // A second opening line after the first shows that the new trace was added to the end of the
    // file.
    EXPECT_NE(text.find("Start of script", first + 1), std::string::npos) << "the second trace replaced the first";
}

}  // namespace
