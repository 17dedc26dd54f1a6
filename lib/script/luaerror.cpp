/*
 * Exposes Error, ErrorId and Message to Lua and turns C++ errors into Lua values. The register
 * functions describe each type as a set of small lambdas, which fetch the C++ object from the
 * call's arguments, ask it one thing and push the answer. The push functions at the end go the
 * other way, taking a snapped copy or sharing an Error the caller already holds. Registration has
 * to come first in a state, since pushing needs the type to be known there.
 */
#include "lib/script/luaerror.h"

#include "lib/script/luabind.h"
#include "lib/support/strbuf.h"

#include <lua.hpp>

#include <cstdint>
#include <string>

// The cast assigns through the Error base because the source is a plain Error. Snap then makes the
// texts this object's own, so the source may be destroyed afterwards.
ZQLua::ZQError::ZQError(const Error &from)
{
    *static_cast<Error *>(this) = from;
    Snap();
}

// The id is copied with the source's format pointer, which is then redirected to this object's own
// string. A null format stays null, and Format() shows it as empty text.
LuaErrorId::LuaErrorId(const ErrorId &from) : id(from)
{
    if (from.fmt) {
        format = from.fmt;
        id.fmt = format.c_str();
    }
}

namespace {

using luab::Arg::Integer;
using luab::Arg::Is;
using luab::Arg::String;
using luab::Arg::Table;

// Pushes the text up to its first NUL byte, as a C string reads it.
int LuaErrorPushText(lua_State *L, const StrBuf &text)
{
    lua_pushstring(L, text.Length() ? text.Text() : "");
    return 1;
}

// Pushes with an explicit length, so NUL bytes inside the text survive. For a three-byte text with
// a NUL in the middle, Lua gets all three bytes here but only the first from LuaErrorPushText.
int LuaErrorPushBytes(lua_State *L, const StrBuf &text)
{
    lua_pushlstring(L, text.Length() ? text.Text() : "", static_cast<size_t>(text.Length()));
    return 1;
}

// Pushes 1 or 0 and not a Lua boolean. In Lua the number 0 counts as true, so a script has to
// compare the result with 0 instead of using it directly as a condition.
int LuaErrorPushFlag(lua_State *L, bool value)
{
    lua_pushinteger(L, value ? 1 : 0);
    return 1;
}

// A method of ErrorId that answers an integer computed from the id.
luab::Overload LuaErrorIdField(int (*field)(const ErrorId &))
{
    // The parameter is a plain function pointer, so the lambdas handed in cannot capture anything.
    // The pointer itself is captured by value and stays usable after this function returns.
    return luab::Overload({Is<LuaErrorId>}, [field](lua_State *L, luab::Args &a) {
        lua_pushinteger(L, field(a.Self<LuaErrorId>()->Id()));
        return 1;
    });
}

// A method of Error without arguments.
luab::Overload LuaErrorMethod(int (*body)(lua_State *L, Error &e))
{
    return luab::Overload({Is<Error>}, [body](lua_State *L, luab::Args &a) { return body(L, *a.Self<Error>()); });
}

// Serves both Fmt and __tostring, so e:Fmt() and tostring(e) give the same text.
int LuaErrorFmt(lua_State *L, Error &e)
{
    StrBuf out;
    e.Fmt(&out, Error::EF_NEWLINE);
    return LuaErrorPushText(L, out);
}

// The new Error of e:clone() and of the copies given to callbacks: it owns
// every format and argument, so it outlives whatever e pointed into.
std::unique_ptr<Error> LuaErrorSnapCopy(const Error &e)
{
    auto copy = std::make_unique<Error>();
    *copy = e;
    // Snap has to follow the assignment, because it takes over the texts the copy refers to by
    // then. Without it the copy could still point to text that someone else frees.
    copy->Snap();
    return copy;
}

void LuaErrorRegisterId(lua_State *L, int table)
{
    luab::Usertype<LuaErrorId> type(L, "ErrorId");
    type.Method("code", {LuaErrorIdField([](const ErrorId &id) { return id.code; })});
    type.Method("fmt", {luab::Overload({Is<LuaErrorId>}, [](lua_State *S, luab::Args &a) {
                    // Format() replaces a missing text by an empty one, so a script gets an empty
                    // string where lua_pushstring would turn a null pointer into nil.
                    lua_pushstring(S, a.Self<LuaErrorId>()->Format());
                    return 1;
                })});
    type.Method("SubCode", {LuaErrorIdField([](const ErrorId &id) { return id.SubCode(); })});
    type.Method("SubSystem", {LuaErrorIdField([](const ErrorId &id) { return id.SubSystem(); })});
    type.Method("Generic", {LuaErrorIdField([](const ErrorId &id) { return id.Generic(); })});
    type.Method("ArgCount", {LuaErrorIdField([](const ErrorId &id) { return id.ArgCount(); })});
    type.Method("Severity", {LuaErrorIdField([](const ErrorId &id) { return id.Severity(); })});
    type.Method("UniqueCode", {LuaErrorIdField([](const ErrorId &id) { return id.UniqueCode(); })});
    // Both factory forms share one maker that ignores its arguments. A table passed by the script
    // therefore contributes nothing: the new id has code 0 and no format.
    auto make = [](lua_State *S, luab::Args &) { return luab::PushOwned(S, std::make_unique<LuaErrorId>()); };
    type.Factory({luab::Overload({}, make), luab::Overload({Table}, make)});
    type.Store(table);
}

// The lambdas work on S, the state of the current call, and not on L. The two can differ, because
// a script may call a method from a coroutine.
void LuaErrorRegisterError(lua_State *L, int table)
{
    luab::Usertype<Error> type(L, "Error");
    type.Method("clone", {LuaErrorMethod([](lua_State *S, Error &e) {
                    return luab::PushOwned(S, LuaErrorSnapCopy(e));
                })});
    type.Method("Test", {LuaErrorMethod([](lua_State *S, Error &e) {
                    // A real boolean, unlike the answers of IsInfo, IsWarning, IsError and IsFatal
                    // below.
                    lua_pushboolean(S, e.Test());
                    return 1;
                })});
    type.Method("Fmt", {LuaErrorMethod(LuaErrorFmt)});
    type.Meta("__tostring", {LuaErrorMethod(LuaErrorFmt)});
    type.Method("Clear", {LuaErrorMethod([](lua_State *, Error &e) {
                    e.Clear();
                    return 0;
                })});
    type.Method("IsInfo", {LuaErrorMethod([](lua_State *S, Error &e) { return LuaErrorPushFlag(S, e.IsInfo()); })});
    type.Method("IsWarning",
                {LuaErrorMethod([](lua_State *S, Error &e) { return LuaErrorPushFlag(S, e.IsWarning()); })});
    type.Method("IsError", {LuaErrorMethod([](lua_State *S, Error &e) { return LuaErrorPushFlag(S, e.IsError()); })});
    type.Method("IsFatal", {LuaErrorMethod([](lua_State *S, Error &e) { return LuaErrorPushFlag(S, e.IsFatal()); })});
    type.Method("GetSeverity", {LuaErrorMethod([](lua_State *S, Error &e) {
                    lua_pushinteger(S, e.GetSeverity());
                    return 1;
                })});
    type.Method("FmtSeverity", {LuaErrorMethod([](lua_State *S, Error &e) {
                    lua_pushstring(S, e.FmtSeverity());
                    return 1;
                })});
    type.Method("GetGeneric", {LuaErrorMethod([](lua_State *S, Error &e) {
                    lua_pushinteger(S, e.GetGeneric());
                    return 1;
                })});
    type.Method("Set", {luab::Overload({Is<Error>, Integer, String}, [](lua_State *S, luab::Args &a) {
                    Error *e = a.Self<Error>();
                    // The value stays 64 bits wide until its range is checked. Narrowed first,
                    // 4294967297 would become 1 and pass as a valid severity.
                    int64_t severity = a.Integer(2);
                    // The code keeps four bits of severity, and the library
                    // knows only these five: anything else would make an Error
                    // no caller can classify.
                    if (severity < E_EMPTY || severity > E_FATAL) {
                        throw luab::ArgFailure("Error:Set: severity " + std::to_string(severity) +
                                               " is out of range (0 to 4)");
                    }
                    std::string text = a.String(3);
                    // The script's text becomes the format itself, and everything in the code
                    // apart from the severity is zero. The id borrows the characters of text,
                    // which therefore has to live until Snap has run.
                    ErrorId id{ErrorId::MakeCode(static_cast<int>(severity), 0, 0, 0, 0), text.c_str()};
                    e->Set(id);
                    // The format points into text: the Error takes its own copy.
                    e->Snap();
                    // Returns the script's own value from stack slot 1 and not a new wrapper, so
                    // calls can be chained, as in e:Set(2, "late"):Fmt().
                    lua_pushvalue(S, 1);
                    return 1;
                })});
    type.Method("GetErrorCount", {LuaErrorMethod([](lua_State *S, Error &e) {
                    lua_pushinteger(S, e.GetErrorCount());
                    return 1;
                })});
    type.Method("GetId", {luab::Overload({Is<Error>, Integer}, [](lua_State *S, luab::Args &a) {
                    Error *e = a.Self<Error>();
                    int64_t index = a.Integer(2);
                    // Indexes start at 0 here, not at 1 as is usual in Lua. With two messages, 0
                    // and 1 give an id, while -1 and 2 give nil. The test runs on the 64-bit
                    // value, so the cast cannot change an accepted index.
                    const ErrorId *id =
                        index >= 0 && index < e->GetErrorCount() ? e->GetId(static_cast<int>(index)) : nullptr;
                    if (!id) {
                        lua_pushnil(S);
                        return 1;
                    }
                    return luab::PushOwned(S, std::make_unique<LuaErrorId>(*id));
                })});
    type.Method("CheckId", {luab::Overload({Is<Error>, Is<LuaErrorId>}, [](lua_State *S, luab::Args &a) {
                    // Self with an index reads a later argument as a usertype; the Is<LuaErrorId>
                    // entry in the overload's list has matched it before this body runs.
                    return LuaErrorPushFlag(S, a.Self<Error>()->CheckId(a.Self<LuaErrorId>(2)->Id()));
                })});
    type.Method("CheckIds", {luab::Overload({Is<Error>, Is<LuaErrorId>}, [](lua_State *S, luab::Args &a) {
                    return LuaErrorPushFlag(S, a.Self<Error>()->CheckIds(a.Self<LuaErrorId>(2)->Id()));
                })});
    type.Method("Snap", {LuaErrorMethod([](lua_State *, Error &e) {
                    e.Snap();
                    return 0;
                })});
    type.Method("Dump", {luab::Overload({Is<Error>, String}, [](lua_State *, luab::Args &a) {
                    std::string label = a.String(2);
                    a.Self<Error>()->Dump(label.c_str());
                    return 0;
                })});
    // As with ErrorId, a table argument is accepted but not read, and the result is a
    // default-constructed Error.
    auto make = [](lua_State *S, luab::Args &) { return luab::PushOwned(S, std::make_unique<Error>()); };
    type.Factory({luab::Overload({}, make), luab::Overload({Table}, make)});
    type.Store(table);
}

// A method of Message without arguments.
luab::Overload LuaMessageMethod(int (*body)(lua_State *L, const ZQLua::ZQError &m))
{
    // Bodies get a const reference because several Message values may share one ZQError, and a
    // change made through one would show in the others.
    return luab::Overload({Is<ZQLua::ZQError>},
                          [body](lua_State *L, luab::Args &a) { return body(L, *a.Self<ZQLua::ZQError>()); });
}

StrBuf LuaMessageText(const ZQLua::ZQError &m)
{
    StrBuf out;
    // No flags are passed, whereas LuaErrorFmt asks for EF_NEWLINE, so the text of a Message and
    // that of an Error can differ for the same failure.
    m.Fmt(&out, 0);
    return out;
}

}  // namespace

// The index has to be absolute: a relative one such as -1 would name a different value as soon as
// something else is pushed.
void RegisterErrorLua(lua_State *L, int table)
{
    luab::MakeEnum(L, table, "ErrorSeverity",
                   {{"E_EMPTY", E_EMPTY}, {"E_INFO", E_INFO}, {"E_WARN", E_WARN}, {"E_FAILED", E_FAILED},
                    {"E_FATAL", E_FATAL}});
    LuaErrorRegisterId(L, table);
    LuaErrorRegisterError(L, table);
}

void RegisterZQErrorLua(lua_State *L, int table)
{
    luab::Usertype<ZQLua::ZQError> type(L, "Message");
    type.Method("msgid", {LuaMessageMethod([](lua_State *S, const ZQLua::ZQError &m) {
                    // The first entry stands for the whole message. A message without entries
                    // answers 0, and GetId is not called for it.
                    const ErrorId *first = m.GetErrorCount() > 0 ? m.GetId(0) : nullptr;
                    lua_pushinteger(S, first ? first->UniqueCode() : 0);
                    return 1;
                })});
    type.Method("generic", {LuaMessageMethod([](lua_State *S, const ZQLua::ZQError &m) {
                    lua_pushinteger(S, m.GetGeneric());
                    return 1;
                })});
    type.Method("serverity", {LuaMessageMethod([](lua_State *S, const ZQLua::ZQError &m) {
                    lua_pushinteger(S, m.GetSeverity());
                    return 1;
                })});
    type.Method("inspect", {LuaMessageMethod([](lua_State *S, const ZQLua::ZQError &m) {
                    StrBuf text = LuaMessageText(m);
                    // Builds a one-line prefix before the text: generic 17 and severity 3 with the
                    // text "no such file" give "[Gen:17/Sev:3]: no such file". The result is
                    // pushed by length, so NUL bytes in the text are kept.
                    std::string out = "[Gen:" + std::to_string(m.GetGeneric()) +
                                      "/Sev:" + std::to_string(m.GetSeverity()) + "]: ";
                    out.append(text.Length() ? text.Text() : "", static_cast<size_t>(text.Length()));
                    lua_pushlstring(S, out.data(), out.size());
                    return 1;
                })});
    type.Method("to_s", {LuaMessageMethod([](lua_State *S, const ZQLua::ZQError &m) {
                    return LuaErrorPushBytes(S, LuaMessageText(m));
                })});
    // No factory is set for this type, so its values come from the C++ side through PushMessage.
    type.Store(table);
}

int PushErrorCopy(lua_State *L, const Error &e)
{
    return luab::PushOwned(L, LuaErrorSnapCopy(e));
}

// The caller keeps its own shared_ptr if it wants to read the Error later. Both sides then see the
// same object, so what the script sets is visible in C++.
int PushSharedError(lua_State *L, std::shared_ptr<Error> e)
{
    return luab::PushShared(L, std::move(e));
}

int PushMessage(lua_State *L, std::shared_ptr<ZQLua::ZQError> message)
{
    return luab::PushShared(L, std::move(message));
}

// Constructing the ZQError snaps e, so the caller may change or destroy e right after this
// returns.
int PushMessage(lua_State *L, const Error &e)
{
    return PushMessage(L, std::make_shared<ZQLua::ZQError>(e));
}

// The pointer does not keep the Error alive. For an Error that Lua owns, it is good only while the
// value stays reachable, for instance on the stack.
Error *ToLuaError(lua_State *L, int index)
{
    return luab::Get<Error>(L, index);
}
