/*
 * Builds the ClientApi type that scripts use. Each method pairs a pattern of argument types with a
 * lambda that reads its arguments from luab::Args, calls the C++ object and returns how many
 * values it pushed for the script. New objects pass through the engine's hook list before they are
 * handed over. The type goes into the caller's table once its methods are in place.
 */
#include "lib/script/ext/clientapilua.h"

#include "lib/client/clientuser.h"
#include "lib/script/luabind.h"
#include "lib/script/luaerror.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"

#include <lua.hpp>

#include <memory>
#include <string>

namespace {

using luab::Arg::Integer;
using luab::Arg::Is;
using luab::Arg::Nil;
using luab::Arg::String;

using ClientApiLuaSetter = void (ClientApi::*)(const char *);

// A method that hands one string (up to its first NUL byte) to a setter.
luab::Overload ClientApiLuaSetText(ClientApiLuaSetter setter)
{
    // Argument 1 is the object itself, so the text is argument 2. The setter is captured by value
    // because the lambda is called long after this function has returned.
    return luab::Overload({Is<ClientApiLua>, String}, [setter](lua_State *, luab::Args &a) {
        std::string text = a.String(2);
        (a.Self<ClientApiLua>()->*setter)(text.c_str());
        return 0;
    });
}

int ClientApiLuaPushText(lua_State *L, const StrPtr &text)
{
    // The explicit length keeps NUL bytes inside the text, where a push by C string would stop at
    // the first one. Empty text pushes a literal instead, so its own pointer is not used.
    lua_pushlstring(L, text.Length() ? text.Text() : "", static_cast<size_t>(text.Length()));
    return 1;
}

}  // namespace

void RegisterClientApiLua(lua_State *L, int table, std::vector<std::function<void(ClientApi &)>> &hooks)
{
    // The factory below holds a reference to hooks, not a copy. The vector must therefore outlive
    // the Lua state's use of this type, and a hook added after registration still applies to
    // objects made later.
    luab::Usertype<ClientApiLua> type(L, "ClientApi");
    type.Base<ClientApi>();
    // Only ClientApi.new(): a hook that throws takes the new object with it
    // and reaches the script as a Lua error.
    type.Factory({luab::Overload({}, [&hooks](lua_State *S, luab::Args &) {
        auto api = std::make_unique<ClientApiLua>();
        for (const auto &hook : hooks)
            hook(*api);
        // Empties the stack, so that nothing the call or the hooks left there lies beneath the new
        // object.
        lua_settop(S, 0);
        return luab::PushOwned(S, std::move(api));
    })});
    // The details of a failure land in the script's own Error object, argument 2. The result is
    // the integer 1 or 0, and since 0 counts as true in Lua, a script has to compare it with 0.
    type.Method("Init", {luab::Overload({Is<ClientApiLua>, Is<Error>}, [](lua_State *S, luab::Args &a) {
                    Error *e = a.Self<Error>(2);
                    a.Self<ClientApiLua>()->Init(e);
                    lua_pushinteger(S, e->Test() ? 1 : 0);
                    return 1;
                })});
    // The script passes no Error here. Problems on closing are collected in a local one that ends
    // with the call, so only 1 or 0 reaches the script and the messages are dropped.
    type.Method("Final", {luab::Overload({Is<ClientApiLua>}, [](lua_State *S, luab::Args &a) {
                    Error closing;
                    a.Self<ClientApiLua>()->Final(&closing);
                    lua_pushinteger(S, closing.Test() ? 1 : 0);
                    return 1;
                })});
    // Pushes no result, so unlike Init and Final the call itself gives a script nothing to test.
    type.Method("Run", {luab::Overload({Is<ClientApiLua>, String, Is<ClientUser>}, [](lua_State *, luab::Args &a) {
                    std::string command = a.String(2);
                    a.Self<ClientApiLua>()->Run(command.c_str(), a.Self<ClientUser>(3));
                    return 0;
                })});
    type.Method("SetClient", {ClientApiLuaSetText(&ClientApi::SetClient)});
    type.Method("SetHost", {ClientApiLuaSetText(&ClientApi::SetHost)});
    type.Method("SetUser", {ClientApiLuaSetText(&ClientApi::SetUser)});
    type.Method("SetPort", {ClientApiLuaSetText(&ClientApi::SetPort)});
    type.Method("SetVersion", {ClientApiLuaSetText(&ClientApi::SetVersion)});
    type.Method("SetProg", {ClientApiLuaSetText(&ClientApi::SetProg)});
    // The type of the third argument picks the overload: a string is stored, while nil is accepted
    // and ignored, so a script can pass on an optional value without testing it first. Name and
    // value each end at their first NUL byte.
    type.Method("SetVar", {luab::Overload({Is<ClientApiLua>, String, String},
                                          [](lua_State *, luab::Args &a) {
                                              std::string name = a.String(2);
                                              std::string value = a.String(3);
                                              a.Self<ClientApiLua>()->SetVar(name.c_str(), value.c_str());
                                              return 0;
                                          }),
                           // A nil value stores nothing.
                           luab::Overload({Is<ClientApiLua>, String, Nil}, [](lua_State *, luab::Args &) { return 0; })});
    // With a name alone the one-argument SetProtocol is called. The second overload is used when a
    // value follows, and an empty string counts as a value there.
    type.Method("SetProtocol", {luab::Overload({Is<ClientApiLua>, String},
                                               [](lua_State *, luab::Args &a) {
                                                   std::string name = a.String(2);
                                                   a.Self<ClientApiLua>()->SetProtocol(name.c_str());
                                                   return 0;
                                               }),
                                luab::Overload({Is<ClientApiLua>, String, String}, [](lua_State *, luab::Args &a) {
                                    std::string name = a.String(2);
                                    std::string value = a.String(3);
                                    a.Self<ClientApiLua>()->SetProtocol(name.c_str(), value.c_str());
                                    return 0;
                                })});
    type.Method("SetPassword", {ClientApiLuaSetText(&ClientApi::SetPassword)});
    type.Method("GetPort", {luab::Overload({Is<ClientApiLua>}, [](lua_State *S, luab::Args &a) {
                    return ClientApiLuaPushText(S, a.Self<ClientApiLua>()->GetPort());
                })});
    type.Method("GetUser", {luab::Overload({Is<ClientApiLua>}, [](lua_State *S, luab::Args &a) {
                    return ClientApiLuaPushText(S, a.Self<ClientApiLua>()->GetUser());
                })});
    // Pushed as an integer rather than a boolean, so a script must compare it with 0 instead of
    // using it directly as a condition.
    type.Method("IsUnicode", {luab::Overload({Is<ClientApiLua>}, [](lua_State *S, luab::Args &a) {
                    lua_pushinteger(S, a.Self<ClientApiLua>()->IsUnicode());
                    return 1;
                })});
    // All four numbers are required by the pattern. Each is narrowed to int, so a script has to
    // keep them within that range.
    type.Method("SetTrans", {luab::Overload({Is<ClientApiLua>, Integer, Integer, Integer, Integer},
                                            [](lua_State *, luab::Args &a) {
                                                a.Self<ClientApiLua>()->SetTrans(
                                                    static_cast<int>(a.Integer(2)), static_cast<int>(a.Integer(3)),
                                                    static_cast<int>(a.Integer(4)), static_cast<int>(a.Integer(5)));
                                                return 0;
                                            })});
    // Pushes an empty string without consulting the object.
    type.Method("Null", {luab::Overload({Is<ClientApiLua>}, [](lua_State *S, luab::Args &) {
                    lua_pushliteral(S, "");
                    return 1;
                })});
    // The index has to be absolute, because one relative to the top would mean another slot as
    // soon as something is pushed.
    type.Store(table);
}
