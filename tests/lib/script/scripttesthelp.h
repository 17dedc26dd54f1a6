// Fixture pieces of the script tests: a temporary directory, environment
// variables restored afterwards, and readers of an engine's results.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/script/luabind.h"
#include "lib/script/zqscript.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "tests/envguard.h"

namespace scripttest {

inline std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// A global of the engine's state as Lua's tostring shows it.
inline std::string Global(zqscript &engine, const char *name)
{
    lua_State *L = engine.GetState();
    lua_getglobal(L, name);
    std::string value = luaL_tolstring(L, -1, nullptr);
    lua_pop(L, 2);
    return value;
}

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-script-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        env_.Set("VESSIX_REGISTRY_DIR", root_ + "/registry");
    }
    // Removed in this process: a test may have left PATH without rm.
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string Path(const std::string &name) const { return root_ + "/" + name; }

    std::string root_;
    vxtest::EnvGuard env_;
};

}  // namespace scripttest
