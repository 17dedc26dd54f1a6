// ClientApi in Lua: a connection of the script's own (the usertype
// ClientApi). The engine's ClientApi hooks run on every new object before the
// script sees it, which is how an extension's connections take the settings
// of the connection that loaded it.
//
//   local api = ClientApi.new()
//   local e = Error.new()
//   if api:Init(e) == 0 then api:Run('help', ClientUser.new()) end
//   api:Final()
#pragma once

#include "lib/client/clientapi.h"

#include <functional>
#include <vector>

struct lua_State;

class ClientApiLua : public ClientApi {
public:
    ClientApiLua() = default;
};

// Registers ClientApi into the table at the absolute stack index table. The
// hook list is the engine's, read each time a script makes an object.
void RegisterClientApiLua(lua_State *L, int table, std::vector<std::function<void(ClientApi &)>> &hooks);
