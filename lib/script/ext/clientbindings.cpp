#include "lib/script/ext/clientbindings.h"

#include "lib/script/ext/zqlua.h"

#include "lib/script/luaerror.h"
#include "lib/script/zqscript.h"
#include "lib/script/zqscriptbindings.h"

void RegisterApiTables(lua_State *L, int table, zqscript &engine)
{
    RegisterErrorLua(L, table);
}

void RegisterZQTables(lua_State *L, int table, zqscript &engine)
{
    RegisterZQErrorLua(L, table);
    ZQLua::RegisterZQLua(L, table, engine);
}

void InstallClientBindings()
{
    static const ZqscriptBindingSet set = {RegisterApiTables, RegisterZQTables};
    InstallZqscriptBindings(&set);
}
