// One call from C++ into a function a script supplied (a callback of a
// FileSys or ClientUser object), made in protected mode on the function's own
// state. The stack is restored when the call object ends.
//
//   LuaCallback call(function);
//   call.PushBorrowed(this);                 // the object, for this call only
//   lua_pushinteger(call.State(), size);
//   int status = call.Run(2);                // two results
//   if (status == LUA_OK) ... call.Result(1) ...
#pragma once

#include "lib/script/luabind.h"

#include <vector>

class LuaCallback {
public:
    explicit LuaCallback(const luab::Object &function);
    ~LuaCallback();
    LuaCallback(const LuaCallback &) = delete;
    LuaCallback &operator=(const LuaCallback &) = delete;

    lua_State *State() const { return L; }

    // Pushes an object that stays C++'s as an argument. When the call ends the
    // value refers to nothing any more: a script that kept it gets an argument
    // error, never an object that may be gone.
    template <class T>
    void PushBorrowed(T *object)
    {
        luab::PushBorrowed(L, object);
        borrowed.emplace_back(L, -1);
    }

    // Calls the function with everything pushed after it; results beyond those
    // returned are nil. The protected call's status; on failure the error text
    // is on top of the stack.
    int Run(int resultCount);
    // The absolute stack index of result i (from 1).
    int Result(int i) const { return base + i - 1; }

private:
    lua_State *L;
    int top;
    int base;
    std::vector<luab::Object> borrowed;
};
