/*
 * Connects the client library's classes to the script engines. Two functions each fill one table,
 * and InstallClientBindings hands both over as a set that the engine code calls back with the
 * table's stack index and the engine.
 */
#include "lib/script/ext/clientbindings.h"

#include "lib/script/ext/clientapilua.h"
#include "lib/script/ext/clientuserlua.h"
#include "lib/script/ext/mapmakerlua.h"
#include "lib/script/ext/zqlua.h"
#include "lib/script/filesyslua.h"
#include "lib/script/luaerror.h"
#include "lib/script/zqscript.h"
#include "lib/script/zqscriptbindings.h"

void RegisterApiTables(lua_State *L, int table, zqscript &engine)
{
    const char *language = engine.GetLanguage();
    RegisterErrorLua(L, table);
    RegisterClientUserLua(L, table, engine.clientUserHooks, language, engine.ApiVersion());
    RegisterFileSysLua(L, table, language, engine.ApiVersion());
    // Passes the engine's own hook list by reference, so the engine must outlive these bindings.
    RegisterClientApiLua(L, table, engine.clientApiHooks);
}

void RegisterZQTables(lua_State *L, int table, zqscript &engine)
{
    RegisterZQMapMakerLua(L, table);
    RegisterZQErrorLua(L, table);
    ZQLua::RegisterZQLua(L, table, engine);
}

void InstallClientBindings()
{
    // Static, because its address is handed over and has to stay valid after this function
    // returns.
    static const ZqscriptBindingSet set = {RegisterApiTables, RegisterZQTables};
    InstallZqscriptBindings(&set);
}
