// Fixture of the binding tests: an engine with the client library's classes,
// and Lua-side checks. A script calls check(name, got, want) (values compared
// with ==) and fails(name, fn, pattern) (fn must raise an error whose text
// contains the plain pattern); every miss is collected and shown by the test.
#pragma once

#include "tests/lib/script/scripttesthelp.h"

#include "lib/script/ext/clientbindings.h"
#include "lib/script/zqscriptbindings.h"

#include <memory>
#include <string>

namespace scripttest {

inline const char *const kLuaCheckPrelude = R"(
misses = {}
local function show(v)
  if type(v) == 'string' then return string.format('%q', v) end
  return tostring(v)
end
function check(name, got, want)
  if got ~= want then
    misses[#misses + 1] = name .. ': got ' .. show(got) .. ', want ' .. show(want)
  end
end
function fails(name, fn, pattern)
  local ok, err = pcall(fn)
  if ok then
    misses[#misses + 1] = name .. ': no error'
  elseif pattern and not tostring(err):find(pattern, 1, true) then
    misses[#misses + 1] = name .. ': error ' .. show(tostring(err)) .. ' lacks ' .. show(pattern)
  end
end
Z = Quend.Core.ZQAPI
)";

class LuaBindingTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        InstallClientBindings();
    }
    void TearDown() override
    {
        engine_.reset();
        InstallZqscriptBindings(nullptr);
        ScriptTest::TearDown();
    }

    zqscript &Engine(int apiVersion = 20191)
    {
        if (!engine_) {
            Error e;
            engine_ = std::make_unique<zqscript>(zqscript::LANG_LUA53, apiVersion, &e);
            EXPECT_FALSE(e.Test()) << Text(e);
            EXPECT_TRUE(engine_->DoString(kLuaCheckPrelude, &e)) << Text(e);
        }
        return *engine_;
    }

    // Runs the script; the text of every miss, one per line, or the run's
    // failure.
    std::string Misses(const std::string &script)
    {
        Error e;
        if (!Engine().DoString(script.c_str(), &e))
            return "script failed: " + Text(e);
        Engine().DoString("missText = table.concat(misses, '\\n'); misses = {}", &e);
        return Global(Engine(), "missText");
    }

    std::unique_ptr<zqscript> engine_;
};

}  // namespace scripttest
