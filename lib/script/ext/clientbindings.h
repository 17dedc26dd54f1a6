// The client library's classes in every Lua engine: the registration that
// zqscript::impl53::InitBindings runs for the table Quend.Core.ZQAPI and the
// global table ZQ. InstallClientBindings makes every engine created from then
// on get them.
#pragma once

struct lua_State;
class zqscript;

// Quend.Core.ZQAPI: ErrorSeverity, ErrorId, Error, ClientUser, FileSys,
// FileOpenMode, ClientApi.
void RegisterApiTables(lua_State *L, int table, zqscript &engine);
// ZQ: the ZQ object, Map, Message.
void RegisterZQTables(lua_State *L, int table, zqscript &engine);

void InstallClientBindings();
