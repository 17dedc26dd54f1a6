// The client library's failure records in Lua: the read-only enumeration
// ErrorSeverity and the usertypes ErrorId and Error (the client-library table),
// and Message, a shared read-only copy of an Error (the ZQ table).
//
// Ownership of the values a script holds:
//   - Error.new(), e:clone() and the copies pushed by PushErrorCopy belong to
//     their Lua value;
//   - PushSharedError shares an Error between C++ and Lua (the fresh Errors of
//     the callbacks: the caller reads it afterwards, the script may keep it);
//   - e:Set returns e itself, and e:GetId(i) a self-contained copy of the
//     message's id: nothing a script receives points into an Error that may go
//     away before the value does;
//   - Message values share one ZQLua::ZQError.
//
// Pushing from C++ (the state must have the types registered):
//   auto fresh = std::make_shared<Error>();
//   PushSharedError(L, fresh);            // ... call Lua, then read *fresh
//   PushMessage(L, std::make_shared<ZQLua::ZQError>(commandError));
#pragma once

#include "lib/support/error.h"

#include <memory>
#include <string>

struct lua_State;

namespace ZQLua {

// A self-contained copy of an Error (formats and arguments its own), shared by
// the Message values that show it.
class ZQError : public Error {
public:
    ZQError() = default;
    explicit ZQError(const Error &from);
};

}  // namespace ZQLua

// What an ErrorId value holds in Lua: the code and its own copy of the format
// text, so it stays valid whatever happens to the Error it was read from.
class LuaErrorId {
public:
    LuaErrorId() = default;
    explicit LuaErrorId(const ErrorId &id);

    int Code() const { return id.code; }
    // The format text; empty when there is none.
    const char *Format() const { return id.fmt ? id.fmt : ""; }
    const ErrorId &Id() const { return id; }

private:
    ErrorId id{0, nullptr};
    std::string format;
};

// Registers ErrorSeverity, ErrorId and Error into the table at the absolute
// stack index table.
void RegisterErrorLua(lua_State *L, int table);
// Registers Message into the table at the absolute stack index table.
void RegisterZQErrorLua(lua_State *L, int table);

// Each pushes one value and returns 1; each throws luab::Failure when the type
// is not registered in this state.
// A self-contained copy of e, owned by the Lua value.
int PushErrorCopy(lua_State *L, const Error &e);
// e itself, shared.
int PushSharedError(lua_State *L, std::shared_ptr<Error> e);
// A Message sharing the copy.
int PushMessage(lua_State *L, std::shared_ptr<ZQLua::ZQError> message);
// A Message holding a new self-contained copy of e.
int PushMessage(lua_State *L, const Error &e);

// The Error at index (an Error value of any ownership), or null.
Error *ToLuaError(lua_State *L, int index);
