/*
 * Hands the callbacks of a running command to functions a script has assigned, one slot per
 * callback. An override first looks at its slot: when it is empty the ClientUser base does the
 * work, otherwise a LuaCallback is built and Call pushes the arguments, runs the function and
 * sorts out its errors. Callbacks that have an Error to report into use Call directly and turn
 * exceptions into that Error; the rest go through Notify, or drop failures themselves as File
 * does. The registration at the end exposes the slots as properties, so a script's assignment
 * decides which path the next callback takes.
 */
#include "lib/script/ext/clientuserlua.h"

#include "lib/script/filesyslua.h"
#include "lib/script/luacallback.h"
#include "lib/script/luaerror.h"
#include "lib/script/zqscript.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"

#include <lua.hpp>

#include <cstring>
#include <memory>
#include <string>

// The order must match the Callback enum, because registration uses one index for both the name
// and the slot. Index 3, for example, is "OutputInfo" here and CB_OUTPUTINFO there; swapping two
// names would send callbacks to the wrong function.
const char *const ClientUserLua::kCallbackNames[CB_COUNT] = {
    "InputData", "OutputText", "OutputBinary", "OutputInfo", "OutputStat", "HandleError",
    "OutputError", "Message",  "Edit",         "Prompt",     "ErrorPause", "File",
};

// Keeps the language pointer without copying the text, so the string has to outlive the object.
ClientUserLua::ClientUserLua(const char *language, int apiVersion)
    : ClientUser(0, -1), language(language), apiVersion(apiVersion)
{
}

ClientUserLua::~ClientUserLua() = default;

// The LuaCallback belongs to the caller, which lets the caller read results from it after this
// returns true. The argument order is fixed here: the object, what push adds, then the Error. A
// script function relies on these positions.
bool ClientUserLua::Call(LuaCallback &call, const char *label, Error *report, int results,
                         const std::function<void(lua_State *)> &push)
{
    lua_State *L = call.State();
    // With API version 1 an OutputInfo function receives (level, text); with another version it
    // receives (self, level, text).
    if (apiVersion != 1)
        call.PushBorrowed(this);
    push(L);
    std::shared_ptr<Error> fresh;
    if (report) {
        // Shared ownership lets the script keep the Error after the call without holding a
        // dangling pointer.
        fresh = std::make_shared<Error>();
        PushSharedError(L, fresh);
    }
    int status = call.Run(results);
    Error dropped;
    Error *target = report ? report : &dropped;
    // Merged whatever status says and before the status is checked, so what a script put into its
    // Error is kept even when the function fails afterwards.
    if (fresh && fresh->Test())
        target->Merge(*fresh);
    // CheckLuaResult needs an Error to write to; without a report it gets the local one, which is
    // discarded on return.
    return !CheckLuaResult(L, status, language, label, target);
}

// The LuaCallback is built inside the try, so an exception from its construction is swallowed like
// one from the call.
void ClientUserLua::Notify(Callback which, const char *label, const std::function<void(lua_State *)> &push)
{
    try {
        LuaCallback call(callbacks[which]);
        Call(call, label, nullptr, 0, push);
    } catch (const std::exception &) {
        // Nothing to report into: the command goes on.
    }
}

void ClientUserLua::InputData(StrBuf *input, Error *e)
{
    if (!IsSet(CB_INPUTDATA)) {
        ClientUser::InputData(input, e);
        return;
    }
    static const char label[] = "ClientUserLua::InputData";
    try {
        LuaCallback call(callbacks[CB_INPUTDATA]);
        // On failure the reason is already in e, and input keeps the content it had.
        if (!Call(call, label, e, 1, [](lua_State *) {}))
            return;
        std::string text = luab::Object(call.State(), call.Result(1)).AsString();
        input->Set(text.c_str());
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
}

void ClientUserLua::HandleError(Error *err)
{
    if (!IsSet(CB_HANDLEERROR)) {
        ClientUser::HandleError(err);
        return;
    }
    // The script is given a copy, so the function does not work on the caller's own Error.
    Notify(CB_HANDLEERROR, "ClientUserLua::HandleError", [err](lua_State *L) { PushErrorCopy(L, *err); });
}

void ClientUserLua::Message(Error *err)
{
    if (!IsSet(CB_MESSAGE)) {
        ClientUser::Message(err);
        return;
    }
    Notify(CB_MESSAGE, "ClientUserLua::Message", [err](lua_State *L) { PushErrorCopy(L, *err); });
}

void ClientUserLua::OutputError(const char *text)
{
    if (!IsSet(CB_OUTPUTERROR)) {
        ClientUser::OutputError(text);
        return;
    }
    Notify(CB_OUTPUTERROR, "ClientUserLua::OutputError", [text](lua_State *L) { lua_pushstring(L, text ? text : ""); });
}

void ClientUserLua::OutputInfo(char level, const char *text)
{
    if (!IsSet(CB_OUTPUTINFO)) {
        ClientUser::OutputInfo(level, text);
        return;
    }
    Notify(CB_OUTPUTINFO, "ClientUserLua::OutputInfo", [level, text](lua_State *L) {
        // The level travels as a string of one character: '1' arrives as "1", not as the number
        // 49.
        lua_pushlstring(L, &level, 1);
        lua_pushstring(L, text ? text : "");
    });
}

namespace {

// Output reaches the script whole: binary data may hold NUL bytes.
void ClientUserLuaPushData(lua_State *L, const char *data, int length)
{
    // Null data or a length of zero or less gives an empty string, while the length argument is
    // passed on unchanged: null with 5 arrives as "" and 5.
    size_t size = data && length > 0 ? static_cast<size_t>(length) : 0;
    lua_pushlstring(L, size ? data : "", size);
    lua_pushinteger(L, length);
}

}  // namespace

void ClientUserLua::OutputBinary(const char *bytes, int length)
{
    if (!IsSet(CB_OUTPUTBINARY)) {
        ClientUser::OutputBinary(bytes, length);
        return;
    }
    Notify(CB_OUTPUTBINARY, "ClientUserLua::OutputBinary",
           [bytes, length](lua_State *L) { ClientUserLuaPushData(L, bytes, length); });
}

void ClientUserLua::OutputText(const char *bytes, int length)
{
    if (!IsSet(CB_OUTPUTTEXT)) {
        ClientUser::OutputText(bytes, length);
        return;
    }
    Notify(CB_OUTPUTTEXT, "ClientUserLua::OutputText",
           [bytes, length](lua_State *L) { ClientUserLuaPushData(L, bytes, length); });
}

void ClientUserLua::OutputStat(StrDict *record)
{
    if (!IsSet(CB_OUTPUTSTAT)) {
        ClientUser::OutputStat(record);
        return;
    }
    Notify(CB_OUTPUTSTAT, "ClientUserLua::OutputStat", [record](lua_State *L) {
        // The record becomes a flat table of strings keyed by variable name. A null record ends
        // the loop at once and gives an empty table.
        lua_newtable(L);
        StrPtr var, val;
        for (int i = 0; record && record->GetVar(i, var, val); ++i) {
            std::string name(var.Text(), var.Length());
            // These three variables are left out of the table the script sees.
            if (name == "func" || name == "specFormatted" || name == "altArg")
                continue;
            lua_pushlstring(L, val.Length() ? val.Text() : "", static_cast<size_t>(val.Length()));
            lua_setfield(L, -2, name.c_str());
        }
    });
}

void ClientUserLua::Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e)
{
    if (!IsSet(CB_PROMPT)) {
        ClientUser::Prompt(message, answer, noEcho, e);
        return;
    }
    // A terminated copy is needed because the ErrorId takes a plain pointer. It is declared before
    // question and so outlives it.
    std::string text(message.Length() ? message.Text() : "", static_cast<size_t>(message.Length()));
    Error question;
    question.Set(ErrorId{ErrorId::MakeCode(E_INFO, 0, 0, 0, 0), text.c_str()});
    question.Snap();
    // The qualified name calls this class's overload directly, without virtual dispatch, so both
    // kinds of prompt share one path to the script.
    ClientUserLua::Prompt(question, answer, noEcho, e);
}

void ClientUserLua::Prompt(const Error &question, StrBuf &answer, int noEcho, Error *e)
{
    if (!IsSet(CB_PROMPT)) {
        ClientUser::Prompt(question, answer, noEcho, e);
        return;
    }
    static const char label[] = "ClientUserLua::Prompt";
    try {
        LuaCallback call(callbacks[CB_PROMPT]);
        // A separate shared copy, because question belongs to the caller and the script may hold
        // on to the value after the prompt is over.
        auto copy = std::make_shared<Error>(question);
        copy->Snap();
        // The function receives the question, the answer's present content, noEcho and the fresh
        // Error, in that order, after the object where one is passed. The answer is replaced below
        // when the call succeeds; after a failure it stays as it was.
        bool usable = Call(call, label, e, 1, [&](lua_State *L) {
            PushSharedError(L, copy);
            lua_pushlstring(L, answer.Length() ? answer.Text() : "", static_cast<size_t>(answer.Length()));
            lua_pushinteger(L, noEcho);
        });
        if (!usable)
            return;
        std::string text = luab::Object(call.State(), call.Result(1)).AsString();
        answer.Set(text.c_str());
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
}

void ClientUserLua::ErrorPause(const char *text, Error *e)
{
    if (!IsSet(CB_ERRORPAUSE)) {
        ClientUser::ErrorPause(text, e);
        return;
    }
    static const char label[] = "ClientUserLua::ErrorPause";
    try {
        LuaCallback call(callbacks[CB_ERRORPAUSE]);
        // No result is requested: control returns to the library when the function returns, and a
        // failure is reported in e.
        Call(call, label, e, 0, [text](lua_State *L) { lua_pushstring(L, text ? text : ""); });
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
}

void ClientUserLua::Edit(FileSys *file, Error *e)
{
    if (!IsSet(CB_EDIT)) {
        ClientUser::Edit(file, e);
        return;
    }
    static const char label[] = "ClientUserLua::Edit";
    try {
        LuaCallback call(callbacks[CB_EDIT]);
        // The script gets the path as a string, not the file object. A null file or a file without
        // a path gives an empty string.
        Call(call, label, e, 0, [file](lua_State *L) {
            StrPtr *path = file ? file->Path() : nullptr;
            lua_pushlstring(L, path && path->Length() ? path->Text() : "", path ? static_cast<size_t>(path->Length()) : 0);
        });
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
}

FileSys *ClientUserLua::File(int type)
{
    if (!IsSet(CB_FILE))
        return ClientUser::File(type);
    try {
        LuaCallback call(callbacks[CB_FILE]);
        // There is no Error parameter to report into, so null is passed and a failing function
        // shows only as a false return, which leads to the fallback at the end.
        if (Call(call, "ClientUserLua::File", nullptr, 1, [type](lua_State *L) { lua_pushinteger(L, type); })) {
            // The object passes to the caller; the script's value is left empty.
            if (std::unique_ptr<FileSysLua> file = luab::Release<FileSysLua>(call.State(), call.Result(1)))
                return file.release();
        }
    } catch (const std::exception &) {
        // Handled below, as for a result that is no file object.
    }
    // The library's callers expect a file object from every File call: a
    // script that gives none (nil, another value, a failure) leaves the file to
    // the library, as when no File function is set.
    return ClientUser::File(type);
}

namespace {

using luab::Arg::Is;

}  // namespace

// The factory captures hooks by reference and language as a pointer, so both must live as long as
// scripts can create objects.
void RegisterClientUserLua(lua_State *L, int table, std::vector<std::function<void(ClientUserLua &)>> &hooks,
                           const char *language, int apiVersion)
{
    luab::Usertype<ClientUserLua> type(L, "ClientUser");
    type.Base<ClientUser>().Base<KeepAlive>();
    for (int i = 0; i < ClientUserLua::CB_COUNT; ++i) {
        // The loop index is captured by value, which ties each getter and setter pair to its own
        // slot.
        type.Property(
            ClientUserLua::kCallbackNames[i],
            [i](lua_State *S, luab::Args &a) {
                a.Self<ClientUserLua>()->callbacks[i].Push(S);
                return 1;
            },
            [i](lua_State *S, luab::Args &a) {
                ClientUserLua *ui = a.Self<ClientUserLua>();
                // Index 1 is the object and 2 the assigned value. Checking here reports a wrong
                // type at the assignment instead of later, during a command. Assigning nil brings
                // back the library's behaviour.
                if (!luab::Arg::FunctionOrNil(S, 2)) {
                    throw luab::ArgFailure(std::string("ClientUser.") + ClientUserLua::kCallbackNames[i] +
                                           ": expected a function or nil, received " + luab::TypeNameAt(S, 2));
                }
                ui->callbacks[i] = a.Value(2);
                return 0;
            });
    }
    // A place for the script's own table; the callbacks above do not read it.
    type.Property(
        "data",
        [](lua_State *S, luab::Args &a) {
            a.Self<ClientUserLua>()->data.Push(S);
            return 1;
        },
        [](lua_State *S, luab::Args &a) {
            ClientUserLua *ui = a.Self<ClientUserLua>();
            if (!luab::Arg::Table(S, 2) && !luab::Arg::Nil(S, 2))
                throw luab::ArgFailure("ClientUser.data: expected a table or nil, received " + luab::TypeNameAt(S, 2));
            ui->data = a.Value(2);
            return 0;
        });
    type.Factory({luab::Overload({}, [&hooks, language, apiVersion](lua_State *S, luab::Args &) {
        auto ui = std::make_unique<ClientUserLua>(language, apiVersion);
        // Hooks run before the script receives the object, so functions the script assigns
        // afterwards replace those a hook has set. The unique_ptr frees the object if a hook
        // throws.
        for (const auto &hook : hooks)
            hook(*ui);
        // Clears the arguments and whatever a hook left on the stack, so the new object is the one
        // value returned.
        lua_settop(S, 0);
        return luab::PushOwned(S, std::move(ui));
    })});
    type.Store(table);
}
