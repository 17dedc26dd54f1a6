/*
 * Frames one script call on the Lua stack: the constructor places the function, Run counts the
 * arguments above it, and the destructor empties lent objects before resetting the stack.
 */
#include "lib/script/luacallback.h"

LuaCallback::LuaCallback(const luab::Object &function) : L(function.State()), top(lua_gettop(L))
{
    function.Push(L);
    base = lua_gettop(L);
}

LuaCallback::~LuaCallback()
{
    for (luab::Object &value : borrowed) {
        value.Push(L);
        // Clearing the box leaves a script's kept value in place but without an object.
        if (luab::Box *box = luab::ToBox(L, -1))
            box->object = nullptr;
        lua_pop(L, 1);
    }
    borrowed.clear();
    lua_settop(L, top);
}

int LuaCallback::Run(int resultCount)
{
    int arguments = lua_gettop(L) - base;
    return luab::PCall(L, arguments, resultCount);
}
