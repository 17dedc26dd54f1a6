// The Lua name space every engine starts with, and the seam through which the
// client library's classes are bound into it.
//
// The engine needs nothing of the client library; the bindings of the
// client's classes need the client, so they live in a library above both and
// install their registration here once, at start:
//
//   static const ZqscriptBindingSet set = {RegisterApiTables, RegisterZQTables};
//   InstallZqscriptBindings(&set);
//
// An engine made before anything is installed has the tables but not the
// classes.
#pragma once

struct lua_State;
class zqscript;

struct ZqscriptBindingSet {
    // Fills the table Quend.Core.ZQAPI (at the absolute stack index table):
    // ErrorSeverity, ErrorId, Error, ClientUser, FileSys, FileOpenMode,
    // ClientApi.
    void (*registerApi)(lua_State *L, int table, zqscript &engine);
    // Fills the global table ZQ: ZQ, Map, Message.
    void (*registerZQ)(lua_State *L, int table, zqscript &engine);
};

// The set stays the caller's and must live as long as engines are made.
void InstallZqscriptBindings(const ZqscriptBindingSet *set);
const ZqscriptBindingSet *InstalledZqscriptBindings();

// The searcher appended to package.searchers: serves the embedded modules
// under the chunk name "@Internal/" + name.
int EmbeddedModuleSearcher(lua_State *L);
