// The name space of every Lua engine: the compiled modules, the embedded
// module searcher, Quend.Core.ZQAPI, the legacy alias table and ZQ.
#include "lib/script/zqscriptbindings.h"

#include "lib/script/embeddedmodules.h"
#include "lib/script/zqscriptimpl53.h"

#include <lua.hpp>

#include <atomic>
#include <cstring>

extern "C" {
int luaopen_cjson(lua_State *L);
int luaopen_cjson_safe(lua_State *L);
#ifdef VX_HAVE_LSQLITE3
int luaopen_lsqlite3(lua_State *L);
#endif
#ifdef VX_HAVE_LCURL
int luaopen_lcurl(lua_State *L);
int luaopen_lcurl_safe(lua_State *L);
#endif
}

namespace {

std::atomic<const ZqscriptBindingSet *> zqscriptBindings{nullptr};

struct BindingsCompiledModule {
    const char *name;
    lua_CFunction open;
};

// A new table stored under name in the table at index, left on the stack.
void BindingsNewTable(lua_State *L, int index, const char *name)
{
    index = lua_absindex(L, index);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, index, name);
}

}  // namespace

void InstallZqscriptBindings(const ZqscriptBindingSet *set)
{
    zqscriptBindings.store(set);
}

const ZqscriptBindingSet *InstalledZqscriptBindings()
{
    return zqscriptBindings.load();
}

const EmbeddedModule *FindEmbeddedModule(const char *name)
{
    for (int i = 0; i < kEmbeddedModuleCount; ++i) {
        if (std::strcmp(kEmbeddedModules[i].name, name) == 0)
            return &kEmbeddedModules[i];
    }
    return nullptr;
}

namespace {

// Loads one module text as a chunk; raises Lua's error on a fault in the text.
int LoadEmbeddedModule(lua_State *L, const EmbeddedModule *module, const char *chunkName)
{
    int status = luaL_loadbufferx(L, reinterpret_cast<const char *>(module->text), module->size, chunkName, "bt");
    if (status != LUA_OK) {
        return luaL_error(L, "module loading error '%s' from file '%s':\n\t%s", module->name, chunkName,
                          lua_tostring(L, -1));
    }
    return 1;
}

}  // namespace

int EmbeddedModuleSearcher(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const EmbeddedModule *module = FindEmbeddedModule(name);
    if (!module) {
        // No loader: require appends this text to its "module not found" message.
        lua_pushstring(L, name);
        return 1;
    }
    const char *chunkName = lua_pushfstring(L, "@Internal/%s", name);
    LoadEmbeddedModule(L, module, chunkName);
    lua_pushstring(L, chunkName);
    return 2;
}

void zqscript::impl53::InitBindings()
{
    lua_State *L = state;

    // Compiled modules: globals and package.loaded entries of their own names.
    static const BindingsCompiledModule compiled[] = {
        {"cjson", luaopen_cjson},
        {"cjson.safe", luaopen_cjson_safe},
#ifdef VX_HAVE_LSQLITE3
        {"lsqlite3", luaopen_lsqlite3},
#endif
#ifdef VX_HAVE_LCURL
        {"lcurl", luaopen_lcurl},
        {"lcurl.safe", luaopen_lcurl_safe},
#endif
    };
    for (const BindingsCompiledModule &module : compiled) {
        luaL_requiref(L, module.name, module.open, 1);
        lua_pop(L, 1);
    }

    // The embedded searcher goes last: preload, the Lua path, the C path and
    // the all-in-one searcher are asked first.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "searchers");
    lua_pushcfunction(L, EmbeddedModuleSearcher);
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
    lua_pop(L, 2);

    const ZqscriptBindingSet *bindings = InstalledZqscriptBindings();

    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "Quend");
    BindingsNewTable(L, -1, "Core");
    BindingsNewTable(L, -1, "ZQAPI");
    int zqapi = lua_gettop(L);
    if (bindings && bindings->registerApi)
        bindings->registerApi(L, zqapi, *engine);

    if (engine->ApiVersion() == 1) {
        static const char *const aliases[][2] = {
            {"Error", "Error"},         {"ErrorSeverity", "ErrorSeverity"}, {"ClientApiLua", "ClientApi"},
            {"ClientUserLua", "ClientUser"}, {"FileSysLua", "FileSys"},
        };
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setglobal(L, "Vantorix");
        for (const auto &alias : aliases) {
            lua_getfield(L, zqapi, alias[1]);
            lua_setfield(L, -2, alias[0]);
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 3);

    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "ZQ");
    if (bindings && bindings->registerZQ)
        bindings->registerZQ(L, lua_gettop(L), *engine);
    lua_pop(L, 1);
}
