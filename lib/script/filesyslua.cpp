/*
 * Runs each file operation by calling a Lua function that a script has stored on the object, so a
 * script can stand in for a file implementation. RegisterFileSysLua exposes one property per
 * operation, and assigning a function fills the slot that the matching method later calls. Most
 * operations go through CallSimple or CallReporting, which pass the arguments and an Error and
 * merge what went wrong into the caller's Error. The stat calls have no Error parameter, so their
 * failures wait in statFailure until the next operation that has one. Operations with no function
 * set do nothing or answer 0.
 */
#include "lib/script/filesyslua.h"

#include "lib/script/luacallback.h"
#include "lib/script/luaerror.h"
#include "lib/script/zqscript.h"
#include "lib/support/strbuf.h"

#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

// Position i names functions[i], because registration pairs the two by index. The order must
// therefore match the Function values, or a script's function would be stored under another
// operation.
const char *const FileSysLua::kFunctionNames[FN_COUNT] = {
    "Open", "Write", "Read", "ReadLine", "Close", "Stat", "StatModeTime", "Truncate", "Truncate1", "Unlink",
    "Rename", "Chmod", "ChmodTime",
};

FileSysLua::FileSysLua(const char *language, int apiVersion) : language(language), apiVersion(apiVersion) {}

FileSysLua::~FileSysLua() = default;

// Hands over a failure kept by CallStat and clears it, so that it is reported once. Operations
// call this before checking whether their own function is set, so an unset one still delivers it.
void FileSysLua::ReportStatFailure(Error *e)
{
    if (statFailure.Test()) {
        e->Merge(statFailure);
        statFailure.Clear();
    }
}

// Arguments reach the script as the object, then whatever push adds, then the Error. Write, for
// example, is called with (object, bytes, length, error), or (bytes, length, error) when
// apiVersion is 1. A false return means the call failed and its results must not be read.
bool FileSysLua::CallReporting(LuaCallback &call, const char *label, Error *e, int results,
                               const std::function<void(lua_State *)> &push)
{
    lua_State *L = call.State();
    // The script gets a separate, shared Error and not e itself, which belongs to the caller. What
    // the script records there is merged once the call returns, even if the call ended in a Lua
    // error.
    auto fresh = std::make_shared<Error>();
    if (apiVersion != 1)
        call.PushBorrowed(this);
    push(L);
    PushSharedError(L, fresh);
    int status = call.Run(results);
    if (fresh->Test())
        e->Merge(*fresh);
    return !CheckLuaResult(L, status, language, label, e);
}

// Shared path for operations whose script results are ignored. Exceptions derived from
// std::exception are turned into an entry in e here, so they don't reach the caller.
void FileSysLua::CallSimple(Function which, const char *label, Error *e, const std::function<void(lua_State *)> &push)
{
    ReportStatFailure(e);
    if (!IsSet(which))
        return;
    try {
        LuaCallback call(functions[which]);
        CallReporting(call, label, e, 0, push);
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
}

void FileSysLua::Open(FileOpenMode openMode, Error *e)
{
    CallSimple(FN_OPEN, "FileSysLua::Open", e, [openMode](lua_State *L) { lua_pushinteger(L, openMode); });
}

void FileSysLua::Write(const char *bytes, int length, Error *e)
{
    CallSimple(FN_WRITE, "FileSysLua::Write", e, [bytes, length](lua_State *L) {
        // With a length of zero or less, bytes is not read and the script gets an empty string,
        // while the second argument still carries the length as given.
        lua_pushlstring(L, length > 0 ? bytes : "", length > 0 ? static_cast<size_t>(length) : 0);
        lua_pushinteger(L, length);
    });
}

int FileSysLua::Read(char *buffer, int size, Error *e)
{
    static const char label[] = "FileSysLua::Read";
    ReportStatFailure(e);
    if (!IsSet(FN_READ))
        return 0;
    try {
        LuaCallback call(functions[FN_READ]);
        // The script answers with two values: the bytes, then how many of them count.
        if (!CallReporting(call, label, e, 2, [size](lua_State *L) { lua_pushinteger(L, size); }))
            return 0;
        lua_State *L = call.State();
        std::string bytes = luab::Object(L, call.Result(1)).AsString();
        int64_t count = luab::Object(L, call.Result(2)).AsInteger();
        // A count the buffer cannot take is no read at all.
        if (count < 0 || count > size)
            return 0;
        // Copies no more than the string really holds. With size 4096, a count of 10 and a 6-byte
        // string give 6, while a count of 3 gives 3.
        size_t copied = std::min(static_cast<size_t>(count), bytes.size());
        std::memcpy(buffer, bytes.data(), copied);
        return static_cast<int>(copied);
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
    return 0;
}

int FileSysLua::ReadLine(StrBuf *line, Error *e)
{
    static const char label[] = "FileSysLua::ReadLine";
    ReportStatFailure(e);
    if (!IsSet(FN_READLINE))
        return 0;
    try {
        LuaCallback call(functions[FN_READLINE]);
        if (!CallReporting(call, label, e, 2, [](lua_State *) {}))
            return 0;
        lua_State *L = call.State();
        int64_t status = luab::Object(L, call.Result(1)).AsInteger();
        std::string text = luab::Object(L, call.Result(2)).AsString();
        line->Set(text.c_str());
        // Any status is narrowed to -1, 0 or 1, so a script returning 5 gives 1 and -7 gives -1.
        return static_cast<int>(std::clamp<int64_t>(status, -1, 1));
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
    return 0;
}

void FileSysLua::Close(Error *e)
{
    CallSimple(FN_CLOSE, "FileSysLua::close", e, [](lua_State *) {});
}

int64_t FileSysLua::CallStat(Function which, const char *label)
{
    if (!IsSet(which))
        return 0;
    // No Error to report into: a failure answers 0 ("does not exist") and is
    // kept for the next operation that has one, so it never escapes as an
    // exception through the caller.
    try {
        LuaCallback call(functions[which]);
        // The object is the sole argument, whatever apiVersion is, and no Error is passed.
        call.PushBorrowed(this);
        int status = call.Run(1);
        if (status != LUA_OK) {
            CheckLuaResult(call.State(), status, language, label, &statFailure);
            return 0;
        }
        return luab::Object(call.State(), call.Result(1)).AsInteger();
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, &statFailure);
    }
    return 0;
}

int FileSysLua::Stat()
{
    return static_cast<int>(CallStat(FN_STAT, "FileSysLua::Stat"));
}

int64_t FileSysLua::StatModeTime()
{
    return CallStat(FN_STATMODETIME, "FileSysLua::StatModeTime");
}

void FileSysLua::Truncate1(int64_t size, Error *e)
{
    CallSimple(FN_TRUNCATE1, "FileSysLua::Truncate1", e, [size](lua_State *L) { lua_pushinteger(L, size); });
}

void FileSysLua::Truncate(Error *e)
{
    CallSimple(FN_TRUNCATE, "FileSysLua::Truncate", e, [](lua_State *) {});
}

void FileSysLua::Unlink(Error *e)
{
    CallSimple(FN_UNLINK, "FileSysLua::Unlink", e, [](lua_State *) {});
}

// Follows the steps of CallSimple but keeps its own LuaCallback, because the push function needs
// that object to lend the target to the script.
void FileSysLua::Rename(FileSys *target, Error *e)
{
    // The target stays the caller's: the script sees it for this call only.
    ReportStatFailure(e);
    if (!IsSet(FN_RENAME))
        return;
    static const char label[] = "FileSysLua::Rename";
    try {
        LuaCallback call(functions[FN_RENAME]);
        CallReporting(call, label, e, 0, [&call, target](lua_State *L) {
            // A scripted target is tried first so that it arrives with its operations and data,
            // while other targets offer just Path. A null target fails both tests and becomes nil.
            if (auto *scripted = dynamic_cast<FileSysLua *>(target))
                call.PushBorrowed(scripted);
            else if (target)
                call.PushBorrowed(target);
            else
                lua_pushnil(L);
        });
    } catch (const std::exception &ex) {
        ReportLuaException(ex, language, label, e);
    }
}

void FileSysLua::Chmod(int permissions, Error *e)
{
    CallSimple(FN_CHMOD, "FileSysLua::Chmod", e, [permissions](lua_State *L) { lua_pushinteger(L, permissions); });
}

void FileSysLua::ChmodTime(Error *e)
{
    CallSimple(FN_CHMODTIME, "FileSysLua::ChmodTime", e, [](lua_State *) {});
}

namespace {

using luab::Arg::Is;

// A missing or empty path is pushed as an empty string, not nil.
int FileSysLuaPushPath(lua_State *L, FileSys *file)
{
    StrPtr *path = file->Path();
    lua_pushlstring(L, path && path->Length() ? path->Text() : "", path ? static_cast<size_t>(path->Length()) : 0);
    return 1;
}

}  // namespace

// The factory captures language as a bare pointer, so the string must stay alive for as long as
// scripts can call FileSys.new.
void RegisterFileSysLua(lua_State *L, int table, const char *language, int apiVersion)
{
    luab::MakeEnum(L, table, "FileOpenMode",
                   {{"FOM_READ", FOM_READ}, {"FOM_WRITE", FOM_WRITE}, {"FOM_RW", FOM_RW}, {"FOM_UWRITE", FOM_UWRITE}});

    // Other file objects reach scripts only as the target of Rename: they
    // answer Path and nothing else. The type is registered but not published.
    {
        luab::Usertype<FileSys> plain(L, "FileSys");
        plain.Method("Path", {luab::Overload({Is<FileSys>}, [](lua_State *S, luab::Args &a) {
                         return FileSysLuaPushPath(S, a.Self<FileSys>());
                     })});
    }

    luab::Usertype<FileSysLua> type(L, "FileSys");
    type.Base<FileSys>();
    // The index is captured by value because the accessors run long after this loop has ended.
    for (int i = 0; i < FileSysLua::FN_COUNT; ++i) {
        type.Property(
            FileSysLua::kFunctionNames[i],
            [i](lua_State *S, luab::Args &a) {
                a.Self<FileSysLua>()->functions[i].Push(S);
                return 1;
            },
            [i](lua_State *S, luab::Args &a) {
                FileSysLua *file = a.Self<FileSysLua>();
                // Checked before the assignment, so a rejected value leaves the earlier function
                // in place.
                if (!luab::Arg::FunctionOrNil(S, 2)) {
                    throw luab::ArgFailure(std::string("FileSys.") + FileSysLua::kFunctionNames[i] +
                                           ": expected a function or nil, received " + luab::TypeNameAt(S, 2));
                }
                file->functions[i] = a.Value(2);
                return 0;
            });
    }
    // Holds a value of the script's own choosing; unlike the operation properties, it is stored
    // without a type check.
    type.Property(
        "data",
        [](lua_State *S, luab::Args &a) {
            a.Self<FileSysLua>()->data.Push(S);
            return 1;
        },
        [](lua_State *, luab::Args &a) {
            a.Self<FileSysLua>()->data = a.Value(2);
            return 0;
        });
    type.Method("Path", {luab::Overload({Is<FileSys>}, [](lua_State *S, luab::Args &a) {
                    return FileSysLuaPushPath(S, a.Self<FileSys>());
                })});
    // FileSys.new(type[, options]): the type must be a number; it is not kept,
    // since the object's operations are the script's whatever the type.
    type.Factory({luab::Overload(
        {luab::Arg::Number},
        [language, apiVersion](lua_State *S, luab::Args &a) {
            auto file = std::make_unique<FileSysLua>(language, apiVersion);
            if (a.Count() == 2)
                file->data = a.Value(2);
            // The options value has already been taken from the stack, so clearing it loses
            // nothing and leaves the new object alone there.
            lua_settop(S, 0);
            return luab::PushOwned(S, std::move(file));
        },
        true)});
    type.Store(table);
}
