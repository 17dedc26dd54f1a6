/*
 * Gives a client-side Lua script its functions for talking to the user and reading the running
 * command, and lets the host call the script's loginSSO. The constructor swaps the base behaviour
 * for the client one, whose RegisterApi fills the Lua tables and stores a runner in the caller
 * data. The Lua functions look the caller data up at each call, so they see the command and user
 * of the moment. The message and prompt functions need a current user, while GetVar does not.
 * Removing the extension switches has to follow registration, which would put them back.
 */
#include "lib/script/ext/extensionclient.h"

#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/script/luabind.h"
#include "lib/script/zqscript.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/msgs/msgsupp.h"

namespace {

// Pushes Quend.Core.ZQAPI.ClientApi; nil when there is no such table.
void ExtClientPushClientApiTable(lua_State *L)
{
    // Exactly one value is left above the old top, whatever was found. With top at 3, a full walk
    // fills slots 4 to 7; the replace moves slot 7 into slot 4 and the settop drops 5 and 6.
    int top = lua_gettop(L);
    // The chain stops at the first value that is not a table, so lua_getfield never indexes one.
    // That leaves one to four values on the stack, which is why the clean-up counts from top.
    bool found = lua_getglobal(L, "Quend") == LUA_TTABLE && lua_getfield(L, -1, "Core") == LUA_TTABLE &&
                 lua_getfield(L, -1, "ZQAPI") == LUA_TTABLE && lua_getfield(L, -1, "ClientApi") == LUA_TTABLE;
    if (!found)
        lua_pushnil(L);
    lua_replace(L, top + 1);
    lua_settop(L, top + 1);
}

}  // namespace

ExtensionClient::ExtensionClient(int language, int apiVersion, CallerDataSlot data, Error *e)
    : Extension(language, apiVersion, std::move(data), e)
{
    // The base constructor has already set the error for another language, and behaviour stays
    // null.
    if (language != LANG_LUA53)
        return;
    auto client = std::make_unique<extImpl53client>(*this);
    // The registered functions capture this object's address. Moving the unique_ptr afterwards
    // does not move the object, so they stay valid. The behaviour is installed even when
    // registration left an error in e.
    client->RegisterApi(e);
    behaviour = std::move(client);
}

// A second call builds a new Client table and puts the two ClientApi switches back.
void ExtensionClient::RegisterApi(Error *e)
{
    if (behaviour)
        behaviour->RegisterApi(e);
}

void ExtensionClient::DisableExtensionSwitches()
{
    // A null behaviour also gives a null cast, so the call then does nothing.
    if (auto *client = dynamic_cast<extImpl53client *>(behaviour.get()))
        client->DisableExtensionSwitches();
}

ExtensionCallerDataC *ExtensionClient::extImpl53client::Data() const
{
    // The casts are unchecked: the owner must be an ExtensionClient, and its caller data, when
    // there is any, must have been created as an ExtensionCallerDataC.
    return static_cast<ExtensionClient &>(owner).CallerData();
}

// Never returns null: it throws when there is no caller data or no hook is running, for instance
// while the script's top-level code runs. The function name only goes into the message.
ClientUser *ExtensionClient::extImpl53client::CurrentUser(const char *function) const
{
    ExtensionCallerDataC *data = Data();
    if (!data || !data->currentUser)
        throw luab::Failure(std::string(function) + ": no command is running (only a hook can use it)");
    return data->currentUser;
}

void ExtensionClient::extImpl53client::RegisterApi(Error *e)
{
    lua_State *L = owner.GetState();
    if (!L)
        return;
    // The steps below leave a varying number of values behind, and an exception can leave at any
    // of them, so the stack is cut back to this height at the end.
    int top = lua_gettop(L);
    try {
        lua_getglobal(L, "Quend");
        // Quend.Core has to exist before registration; only its Client entry is created here.
        if (lua_type(L, -1) != LUA_TTABLE || lua_getfield(L, -1, "Core") != LUA_TTABLE)
            throw luab::Failure("the table Quend.Core is missing");
        lua_newtable(L);
        // lua_setfield pops the value it stores, so a second reference keeps the new table on the
        // stack to be filled.
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, "Client");
        int table = lua_gettop(L);
        luab::MakeEnum(L, table, "Action",
                       {{"FAIL", 1}, {"PASS", 2}, {"REPLACE", 3}, {"PRE_DEBUG", 4}, {"ABORT", 5}, {"EARLY_RETURN", 6}});
        RegisterFunctions(L, table);

        // The switches of a ClientApi object, for scripts other than client
        // extensions (LoadScripts removes them again).
        ExtClientPushClientApiTable(L);
        // A state without the ClientApi table is no error; the switches are then left out.
        if (lua_type(L, -1) == LUA_TTABLE) {
            int apiTable = lua_gettop(L);
            luab::PushFunction(L, {luab::Overload({luab::Arg::Is<ClientApi>}, [](lua_State *S, luab::Args &a) {
                                   Error local;
                                   a.Self<ClientApi>()->EnableExtensions(&local);
                                   lua_pushboolean(S, local.Test());
                                   return 1;
                               })});
            lua_setfield(L, apiTable, "EnableExtensions");
            luab::PushFunction(L, {luab::Overload({luab::Arg::Is<ClientApi>}, [](lua_State *, luab::Args &a) {
                                   a.Self<ClientApi>()->DisableExtensions();
                                   return 0;
                               })});
            lua_setfield(L, apiTable, "DisableExtensions");
        }
    } catch (const std::exception &ex) {
        std::string text = "ExtensionClient::RegisterApi: ";
        text += ex.what();
        e->Set(MsgSupp::InternalError) << text.c_str();
    }
    lua_settop(L, top);

    // This also runs after a failed table set-up, whose error is in e. Only a missing Lua state or
    // missing caller data leaves loginSSO unset.
    if (ExtensionCallerDataC *data = Data()) {
        // The runner captures this behaviour. It must not be called after the extension is gone;
        // the extension's destructor drops the caller data before the behaviour.
        data->loginSSO = [this](StrBuf &data, StrBuf &result, int wordCount, std::vector<std::string> words,
                                std::unordered_map<std::string, std::string> variables, Error *err) {
            return RunLoginSSO(data, result, wordCount, std::move(words), std::move(variables), err);
        };
    }
}

// Each function is pushed and then popped into the table by lua_setfield. The table index must be
// absolute, because a relative one would shift with every push.
void ExtensionClient::extImpl53client::RegisterFunctions(lua_State *L, int table)
{
    using luab::Arg::String;
    luab::PushFunction(L, {luab::Overload({String}, [this](lua_State *, luab::Args &a) {
                           // Asking for the user first also proves that Data() is not null, which
                           // the use of scriptPath below relies on.
                           ClientUser *ui = CurrentUser("ClientMsg");
                           std::string text = a.String(1);
                           Error message;
                           message.Set(MsgScript::ExtClientMsg) << Data()->scriptPath.c_str() << text.c_str();
                           ui->Message(&message);
                           return 0;
                       })});
    lua_setfield(L, table, "ClientMsg");

    luab::PushFunction(L, {luab::Overload({String}, [this](lua_State *, luab::Args &a) {
                           ClientUser *ui = CurrentUser("ClientError");
                           std::string text = a.String(1);
                           Error message;
                           message.Set(MsgScript::ExtClientError) << Data()->scriptPath.c_str() << text.c_str();
                           ui->HandleError(&message);
                           return 0;
                       })});
    lua_setfield(L, table, "ClientError");

    luab::PushFunction(L, [this](lua_State *S, luab::Args &a) {
        // This function is pushed without an overload list, so it checks its first argument
        // itself. Numbers are let through as well: lua_tolstring turns 5 into "5" in its stack
        // slot.
        if (a.Type(1) != LUA_TSTRING && a.Type(1) != LUA_TNUMBER)
            throw luab::ArgFailure("stack index 1, expected string, received " + luab::TypeNameAt(S, 1));
        ClientUser *ui = CurrentUser("ClientPrompt");
        size_t length = 0;
        const char *text = lua_tolstring(S, 1, &length);
        std::string question(text, length);
        // The second argument is read only when given; without it the answer is echoed.
        bool noEcho = a.Count() >= 2 && a.Boolean(2);
        Error message;
        message.Set(MsgScript::ExtClientPrompt) << Data()->scriptPath.c_str() << question.c_str();
        StrBuf answer;
        // A prompt error is not passed on to the script, which gets whatever the answer buffer
        // holds.
        Error dropped;
        ui->Prompt(message, answer, noEcho ? 1 : 0, &dropped);
        lua_pushlstring(S, answer.Text(), answer.Length());
        return 1;
    });
    lua_setfield(L, table, "ClientPrompt");

    luab::PushFunction(L, {luab::Overload({String}, [this](lua_State *S, luab::Args &a) {
                           std::string name = a.String(1);
                           ExtensionCallerDataC *data = Data();
                           Client *client = data ? data->client : nullptr;
                           auto pushText = [S](const StrPtr &value) { lua_pushlstring(S, value.Text(), value.Length()); };
                           // sourcePath and func come from the caller data and are tested first,
                           // so they work without a Client. Every other name gives nil when there
                           // is none.
                           if (name == "sourcePath" && data) {
                               lua_pushstring(S, data->scriptPath.c_str());
                           } else if (name == "func" && data) {
                               lua_pushstring(S, data->command.c_str());
                           } else if (!client) {
                               lua_pushnil(S);
                           } else if (name == "client") {
                               pushText(client->GetClient());
                           } else if (name == "cwd") {
                               pushText(client->GetCwd());
                           } else if (name == "port") {
                               pushText(client->GetPort());
                           } else if (name == "user") {
                               pushText(client->GetUser());
                           } else if (name == "argc") {
                               lua_pushinteger(S, client->GetArgc());
                           } else if (name == "argv") {
                               lua_newtable(S);
                               // GetArgv ends the loop by returning null. Lua lists start at 1, so
                               // argument 0 becomes argv[1].
                               for (int i = 0; StrBuf *arg = client->GetArgv(i); ++i) {
                                   pushText(*arg);
                                   lua_rawseti(S, -2, i + 1);
                               }
                           } else if (name == "ticket") {
                               pushText(client->GetPassword());
                           } else if (name == "zerosync") {
                               // An unset variable gives nil, the same answer as an unknown name.
                               if (StrPtr *value = client->GetVar("zerosync"))
                                   pushText(*value);
                               else
                                   lua_pushnil(S);
                           } else {
                               lua_pushnil(S);
                           }
                           return 1;
                       })});
    lua_setfield(L, table, "GetVar");
}

void ExtensionClient::extImpl53client::DisableExtensionSwitches()
{
    lua_State *L = owner.GetState();
    if (!L)
        return;
    int top = lua_gettop(L);
    ExtClientPushClientApiTable(L);
    if (lua_type(L, -1) == LUA_TTABLE) {
        // Assigning nil deletes a key from a Lua table.
        lua_pushnil(L);
        lua_setfield(L, -2, "EnableExtensions");
        lua_pushnil(L);
        lua_setfield(L, -2, "DisableExtensions");
    }
    lua_settop(L, top);
}

// Calls loginSSO(wordCount, words, variables, data) in the script. Returns 1 with result filled
// when the script answers with a string, otherwise 0. A 0 without a new error in e means that the
// function ran but gave some other type.
int ExtensionClient::extImpl53client::RunLoginSSO(StrBuf &data, StrBuf &result, int wordCount,
                                                  std::vector<std::string> words,
                                                  std::unordered_map<std::string, std::string> variables, Error *e)
{
    lua_State *L = owner.GetState();
    if (!L)
        return 0;
    int top = lua_gettop(L);
    int answer = 0;
    try {
        // When the script defines no loginSSO this pushes nil, and the call below fails as a
        // script runtime error.
        lua_getglobal(L, "loginSSO");
        lua_pushinteger(L, wordCount);
        lua_createtable(L, static_cast<int>(words.size()), 0);
        for (size_t i = 0; i < words.size(); ++i) {
            lua_pushlstring(L, words[i].data(), words[i].size());
            // words[0] becomes entry 1 of the Lua list. wordCount is passed as given and is not
            // compared with the list's size.
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_createtable(L, 0, static_cast<int>(variables.size()));
        for (const auto &[name, value] : variables) {
            lua_pushlstring(L, value.data(), value.size());
            lua_setfield(L, -2, name.c_str());
        }
        lua_pushlstring(L, data.Text(), data.Length());
        int status = luab::PCall(L, 4, 1);
        if (status != LUA_OK) {
            std::string text = "loginSSO: ";
            // Lua code can raise any value as an error, so text is added only when it is a string.
            if (lua_type(L, -1) == LUA_TSTRING)
                text += lua_tostring(L, -1);
            e->Set(MsgScript::ScriptRuntimeError) << owner.GetLanguage() << text.c_str();
        } else if (lua_type(L, -1) == LUA_TSTRING) {
            size_t length = 0;
            const char *text = lua_tolstring(L, -1, &length);
            result.Set(text, static_cast<int>(length));
            answer = 1;
        }
    } catch (const std::exception &ex) {
        ReportLuaException(ex, owner.GetLanguage(), "loginSSO", e);
    }
    lua_settop(L, top);
    return answer;
}
