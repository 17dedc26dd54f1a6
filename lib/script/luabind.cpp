/*
 * Carries calls and values between Lua and C++. A call from a script enters LuabCallableThunk,
 * which has LuabRunCallable pick an overload from the list in its upvalue and run the body; a
 * count of results comes back, or -1 with the error text in thread-local state. Objects enter Lua
 * through PushBox, which finds the metatable in the registry by TypeKey, and come back out through
 * ToBox and CastBox. The UsertypeBase constructor makes that registry entry, so it has to run on a
 * state before an instance of the type is pushed there. Chunks run from C++ go through PCall, and
 * their failures become Failure exceptions.
 */
#include "lib/script/luabind.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace luab {

const char *const kNoMatchingOverload =
    "sol: no matching function call takes this number of arguments and the specified types";
const char *const kReadOnlyProperty = "sol: cannot write to a readonly property";
const char *const kWriteOnlyProperty = "sol: cannot read from a writeonly property";
const char *const kReadOnlyEnum = "sol: cannot modify the values of a read-only enumeration table";

namespace {

// Registry keys of this layer (their addresses are the keys).
const char kBoxMarker = 0;

// The message of the C++ failure a thunk is about to raise. Thread-local and
// never destroyed while a thunk uses it, so the thunk can push it after the
// failing C++ frame is gone.
thread_local std::string luabPendingError;
// Argument errors carry the caller's position, as Lua's own do.
thread_local bool luabPendingWhere = false;
// Bytes of bound objects not yet told to a collector.
thread_local size_t luabPendingCost = 0;

// Lives inside a full userdata that is the thunk's one upvalue: LuabPushCallable constructs it
// there and LuabCallableGc destroys it. The order of the overloads matters, because the first
// match wins.
struct LuabCallable {
    std::vector<Overload> overloads;
};

// Compares function pointers, so a check not listed here, such as an instance of Arg::Is, reads as
// "userdata". Integer and Number share one name: 1.5 given to an Integer check is reported as
// expected number, received number.
const char *LuabCheckName(ArgCheck check)
{
    if (check == Arg::Nil)
        return "nil";
    if (check == Arg::Boolean)
        return "boolean";
    if (check == Arg::Integer || check == Arg::Number)
        return "number";
    if (check == Arg::String)
        return "string";
    if (check == Arg::Table)
        return "table";
    if (check == Arg::Function || check == Arg::FunctionOrNil)
        return "function";
    if (check == Arg::Any)
        return "any";
    return "userdata";
}

// Without variadic the count must be exact; with it, the number of checks is a minimum and further
// arguments go unchecked. With two checks, a plain overload takes 2 arguments and a variadic one
// takes 2 or more. A nil passed explicitly counts as an argument.
bool LuabMatches(lua_State *L, const Overload &overload, int count)
{
    int wanted = static_cast<int>(overload.checks.size());
    if (overload.variadic ? count < wanted : count != wanted)
        return false;
    for (int i = 0; i < wanted; ++i) {
        if (!overload.checks[i](L, i + 1))
            return false;
    }
    return true;
}

// The C++ part of a call: chooses the overload and runs its body. Never throws
// and never raises: a failure leaves its text in luabPendingError and gives -1.
int LuabRunCallable(lua_State *L) noexcept
{
    try {
        auto *callable = static_cast<LuabCallable *>(lua_touserdata(L, lua_upvalueindex(1)));
        int count = lua_gettop(L);
        const Overload *chosen = nullptr;
        for (const Overload &overload : callable->overloads) {
            if (LuabMatches(L, overload, count)) {
                chosen = &overload;
                break;
            }
        }
        if (!chosen) {
            // With one overload and an acceptable count, the miss must come from a check, so the
            // first failing one can be named: a single Integer check given "x" yields "stack index
            // 1, expected number, received string". A wrong count, or several overloads, gets the
            // general text below.
            if (callable->overloads.size() == 1) {
                const Overload &only = callable->overloads[0];
                int wanted = static_cast<int>(only.checks.size());
                if (only.variadic ? count >= wanted : count == wanted) {
                    for (int i = 0; i < wanted; ++i) {
                        if (!only.checks[i](L, i + 1)) {
                            throw ArgFailure("stack index " + std::to_string(i + 1) + ", expected " +
                                             LuabCheckName(only.checks[i]) + ", received " +
                                             TypeNameAt(L, i + 1));
                        }
                    }
                }
            }
            throw ArgFailure(kNoMatchingOverload);
        }
        Args args(L);
        int results = chosen->body(L, args);
        // A negative count from a body becomes 0, because the thunk takes a negative value as the
        // sign of a failure.
        return results < 0 ? 0 : results;
    } catch (const ArgFailure &ex) {
        // This handler has to stand before the one for std::exception, from which ArgFailure also
        // derives; otherwise the position flag would not be set.
        luabPendingError.assign(ex.what());
        luabPendingWhere = true;
        return -1;
    } catch (const std::bad_alloc &) {
        luabPendingError.assign("not enough memory");
    } catch (const std::exception &ex) {
        luabPendingError.assign(ex.what());
    } catch (...) {
        luabPendingError.assign("unknown C++ exception");
    }
    // The other three handlers end here. The flag must be cleared, since an earlier argument error
    // on this thread may have left it true.
    luabPendingWhere = false;
    return -1;
}

// Steps the collector by the cost of the objects made since the last step,
// in whole kilobytes. Only from a frame without destructors: the step runs
// finalizers, whose errors are raised.
void LuabPayCost(lua_State *L)
{
    constexpr size_t kb = 1024;
    if (luabPendingCost < kb)
        return;
    // Whole kilobytes are paid and the rest is kept: of 2600 pending bytes, 2 KB go to the step
    // and 552 bytes wait for a later call. The cap is there because lua_gc takes an int.
    const size_t whole = std::min<size_t>(luabPendingCost / kb, INT_MAX);
    // Subtracted before the step, because a finalizer run by it may raise, leaving this frame
    // early, or call bound functions that come through here again.
    luabPendingCost -= whole * kb;
    lua_gc(L, LUA_GCSTEP, static_cast<int>(whole));
}

// The Lua side of every bound function. Its own frame holds nothing with a
// destructor, so raising here skips no C++ clean-up.
int LuabCallableThunk(lua_State *L)
{
    int results = LuabRunCallable(L);
    if (results >= 0) {
        LuabPayCost(L);
        return results;
    }
    // Both branches push exactly one string, so the concatenation below has its two operands
    // whether or not a position is wanted.
    if (luabPendingWhere)
        luaL_where(L, 1);
    else
        lua_pushliteral(L, "");
    lua_pushlstring(L, luabPendingError.data(), luabPendingError.size());
    lua_concat(L, 2);
    return lua_error(L);
}

int LuabCallableGc(lua_State *L)
{
    auto *callable = static_cast<LuabCallable *>(lua_touserdata(L, 1));
    // Lua frees just the raw block of the userdata, so the vector and the bodies it holds need
    // this explicit destructor call.
    callable->~LuabCallable();
    return 0;
}

// Deletes the object only for OWN_UNIQUE; a box emptied by Release has a null object and is passed
// over. Clearing the fields makes a second run harmless and lets CastBox answer null afterwards.
// Resetting share drops this value's part in a shared object.
int LuabBoxGc(lua_State *L)
{
    Box *box = ToBox(L, 1);
    if (!box)
        return 0;
    if (box->ownership == OWN_UNIQUE && box->object && box->destroy)
        box->destroy(box->object);
    box->object = nullptr;
    box->destroy = nullptr;
    box->share.reset();
    return 0;
}

// __index of instances: the class table first (methods), then the getters.
int LuabInstanceIndex(lua_State *L)
{
    // Upvalue 1 is the class table and upvalue 2 the getters. lua_rawget replaces the key with
    // what it finds, so the key is pushed anew for each lookup.
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL)
        return 1;
    lua_pop(L, 1);
    lua_pushvalue(L, 2);
    // An unknown member reads as nil, whereas assigning to one raises an error in
    // LuabInstanceNewIndex.
    if (lua_rawget(L, lua_upvalueindex(2)) == LUA_TNIL)
        return 1;
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

// __newindex of instances: the setters; a read-only property or an unknown
// member is an error.
int LuabInstanceNewIndex(lua_State *L)
{
    // The upvalues differ from those of __index: 1 holds the setters, 2 the getters.
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 3);
        lua_call(L, 2, 0);
        return 0;
    }
    lua_pushvalue(L, 2);
    // A getter without a setter marks the member as read-only, so the getters table is consulted
    // just to choose the message.
    if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL)
        return luaL_error(L, "%s", kReadOnlyProperty);
    // The type is tested first because lua_tostring would convert a number key in place; keys that
    // are not strings show as "?".
    const char *key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "?";
    return luaL_error(L, "sol: cannot set member '%s' of this object", key);
}

// Fills the getter slot of a property that has none, so reading it raises instead of giving nil.
// Writing still works, since LuabInstanceNewIndex looks at the setters first.
int LuabWriteOnlyGetter(lua_State *L)
{
    return luaL_error(L, "%s", kWriteOnlyProperty);
}

int LuabEnumNewIndex(lua_State *L)
{
    return luaL_error(L, "%s", kReadOnlyEnum);
}

// The proxy itself is empty, so the walk has to go over the values table behind __index. Returns
// the usual three values of __pairs: an iterator, that table and a nil start key.
int LuabEnumPairs(lua_State *L)
{
    lua_pushcfunction(L, [](lua_State *S) -> int {
        lua_settop(S, 2);
        return lua_next(S, 1) ? 2 : 0;
    });
    // The C API gives the real metatable; the __metatable field hides it from Lua's own
    // getmetatable, not from here.
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "__index");
    lua_remove(L, -2);
    lua_pushnil(L);
    return 3;
}

void LuabPushCallable(lua_State *L, std::vector<Overload> overloads)
{
    void *memory = lua_newuserdata(L, sizeof(LuabCallable));
    new (memory) LuabCallable{std::move(overloads)};
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, LuabCallableGc);
    // __gc must be in the metatable before lua_setmetatable, because Lua marks a value for
    // finalization at the moment the metatable is set.
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, LuabCallableThunk, 1);
}

// Counts bytes: a text of 28 stays whole, one of 30 becomes its first 28 followed by "...".
std::string LuabChunkName(const char *text)
{
    size_t length = std::strlen(text);
    std::string name(text, length < 28 ? length : 28);
    if (length > 28)
        name += "...";
    return name;
}

// Expects the error value on top of the stack and restores the stack to top before throwing. An
// error value that is not a string is left out, which gives for example just "sol: runtime error".
[[noreturn]] void LuabThrowStatus(lua_State *L, int status, int top)
{
    std::string text = "sol: ";
    text += StatusName(status);
    text += " error";
    if (lua_type(L, -1) == LUA_TSTRING) {
        size_t length = 0;
        const char *message = lua_tolstring(L, -1, &length);
        text += ": ";
        text.append(message, length);
    }
    // The message has been copied into text by now; once popped, the Lua string may be collected
    // and its pointer is no longer valid.
    lua_settop(L, top);
    throw Failure(text);
}

}  // namespace

const char *StatusName(int status)
{
    switch (status) {
    case LUA_OK:
        return "ok";
    case LUA_YIELD:
        return "yielded";
    case LUA_ERRRUN:
        return "runtime";
    case LUA_ERRMEM:
        return "memory";
    case LUA_ERRERR:
        return "handler";
    case LUA_ERRGCMM:
        return "gc";
    case LUA_ERRSYNTAX:
        return "syntax";
    case LUA_ERRFILE:
        return "file";
    default:
        return "unknown";
    }
}

// --- Boxes ----------------------------------------------------------------------

Box *ToBox(lua_State *L, int index)
{
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    // The marker tells this layer's metatables from those of other libraries, whose userdata must
    // not be read as a Box.
    lua_rawgetp(L, -1, &kBoxMarker);
    bool ours = lua_toboolean(L, -1) != 0;
    // Pops the marker and the metatable, so that a negative index again refers to the caller's
    // value in the line below.
    lua_pop(L, 2);
    return ours ? static_cast<Box *>(lua_touserdata(L, index)) : nullptr;
}

// Looks at the exact type, then at the bases declared on that type itself; bases of bases are not
// followed, so a more distant ancestor needs its own Base call. The stored cast is needed because
// a base part may lie at another address than the whole object.
void *CastBox(const Box *box, TypeKey key)
{
    if (!box || !box->object)
        return nullptr;
    if (box->type->key == key)
        return box->object;
    for (int i = 0; i < box->type->baseCount; ++i) {
        if (box->type->bases[i].key == key)
            return box->type->bases[i].cast(box->object);
    }
    return nullptr;
}

std::string TypeNameAt(lua_State *L, int index)
{
    if (Box *box = ToBox(L, index))
        return box->object ? box->type->name : std::string(box->type->name) + " (released)";
    return lua_typename(L, lua_type(L, index));
}

const char *RegisteredName(lua_State *L, TypeKey key)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
        lua_pop(L, 1);
        return nullptr;
    }
    // Slot 1 of the instance metatable holds the TypeDesc. The pointer outlives the pop because
    // the metatable, kept by the registry, still refers to it.
    lua_rawgeti(L, -1, 1);
    auto *desc = static_cast<TypeDesc *>(lua_touserdata(L, -1));
    lua_pop(L, 2);
    return desc ? desc->name : nullptr;
}

void AddCost(size_t bytes)
{
    luabPendingCost += bytes;
}

int PushBox(lua_State *L, TypeKey key, void *object, int ownership, void (*destroy)(void *),
            std::shared_ptr<void> share)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
        lua_pop(L, 1);
        // A type without a registration: the owned object cannot be handed to Lua.
        if (ownership == OWN_UNIQUE && destroy)
            destroy(object);
        throw Failure("sol: type is not registered as a usertype");
    }
    lua_rawgeti(L, -1, 1);
    auto *desc = static_cast<const TypeDesc *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    void *memory = lua_newuserdata(L, sizeof(Box));
    // The Box is complete before the metatable is attached, so LuabBoxGc does not meet raw memory.
    new (memory) Box{object, desc, ownership, destroy, std::move(share)};
    // Puts the userdata under the metatable: lua_setmetatable then pops the metatable and leaves
    // the new value on top as the one result.
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return 1;
}

// --- Object ----------------------------------------------------------------------

Object::Object(lua_State *from, int index)
{
    // None and nil take no registry slot; the reference stays empty and Type reports LUA_TNIL for
    // it.
    if (lua_type(from, index) == LUA_TNONE || lua_type(from, index) == LUA_TNIL)
        return;
    // The main thread is kept rather than the calling one, because a coroutine may be collected
    // while this reference still lives.
    lua_rawgeti(from, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    L = lua_tothread(from, -1);
    lua_pop(from, 1);
    lua_pushvalue(from, index);
    if (from != L)
        lua_xmove(from, L, 1);
    ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

Object::Object(const Object &other)
{
    // Each copy gets its own registry slot, so every Object can release its reference without
    // regard to the others.
    if (other.Valid()) {
        L = other.L;
        lua_rawgeti(L, LUA_REGISTRYINDEX, other.ref);
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
}

Object &Object::operator=(const Object &other)
{
    if (this != &other) {
        // The new reference is taken first; the move assignment then drops the old one and takes
        // over the slot.
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Object::Object(Object &&other) noexcept : L(other.L), ref(other.ref)
{
    // The source must be emptied, or its destructor would free a slot that this object now owns.
    other.L = nullptr;
    other.ref = LUA_NOREF;
}

Object &Object::operator=(Object &&other) noexcept
{
    // Without this test, moving an object onto itself would release its reference in Reset and
    // lose the value.
    if (this != &other) {
        Reset();
        L = other.L;
        ref = other.ref;
        other.L = nullptr;
        other.ref = LUA_NOREF;
    }
    return *this;
}

Object::~Object()
{
    Reset();
}

// May be called repeatedly: after the first call Valid is false and there is nothing left to
// release.
void Object::Reset()
{
    if (Valid())
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
    L = nullptr;
    ref = LUA_NOREF;
}

int Object::Type() const
{
    if (!Valid())
        return LUA_TNIL;
    int type = lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pop(L, 1);
    return type;
}

// Asks for Lua's integer representation: 3 gives true and 3.0 false, although AsInteger accepts
// both.
bool Object::IsInteger() const
{
    if (!Valid())
        return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    bool integer = lua_isinteger(L, -1) != 0;
    lua_pop(L, 1);
    return integer;
}

// Pushes exactly one value in either case. The registry is shared by all threads of a state, so to
// may be a coroutine of it.
void Object::Push(lua_State *to) const
{
    if (!Valid()) {
        lua_pushnil(to);
        return;
    }
    lua_rawgeti(to, LUA_REGISTRYINDEX, ref);
}

bool Object::AsBool() const
{
    // Lua's truth rules are not applied: nil or a number throws instead of counting as false or
    // true.
    if (Type() != LUA_TBOOLEAN)
        throw Failure("value is not a boolean");
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    bool value = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return value;
}

int64_t Object::AsInteger() const
{
    // The type test refuses strings such as "3", which lua_tointegerx would convert. Of the
    // numbers, 3.0 gives 3 and 3.5 throws below, after the stack has been restored.
    if (Type() != LUA_TNUMBER)
        throw Failure("value is not a number");
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    int isInteger = 0;
    lua_Integer value = lua_tointegerx(L, -1, &isInteger);
    lua_pop(L, 1);
    if (!isInteger)
        throw Failure("value is not an integer");
    return value;
}

std::string Object::AsString() const
{
    if (Type() != LUA_TSTRING)
        throw Failure("value is not a string");
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    size_t length = 0;
    const char *text = lua_tolstring(L, -1, &length);
    // Copied by length and before the pop, so embedded zero bytes survive and the text does not
    // depend on the collector.
    std::string value(text, length);
    lua_pop(L, 1);
    return value;
}

std::unordered_map<std::string, std::string> Object::AsStringMap() const
{
    if (Type() != LUA_TTABLE)
        throw Failure("value is not a table");
    std::unordered_map<std::string, std::string> map;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table)) {
        int keyType = lua_type(L, -2);
        int valueType = lua_type(L, -1);
        // For { 10, x = true, y = 2.5 } the map holds "1" = "10" and "y" = "2.5"; x is left out
        // for its boolean. The keys 1 and "1" fall together, and the one visited later wins.
        if ((keyType == LUA_TSTRING || keyType == LUA_TNUMBER) &&
            (valueType == LUA_TSTRING || valueType == LUA_TNUMBER)) {
            // Converted on copies: lua_next needs the key unchanged.
            lua_pushvalue(L, -2);
            // The same offset now copies the value, because the key's copy above has moved
            // everything down by one.
            lua_pushvalue(L, -2);
            size_t keyLength = 0, valueLength = 0;
            const char *key = lua_tolstring(L, -2, &keyLength);
            const char *value = lua_tolstring(L, -1, &valueLength);
            map[std::string(key, keyLength)] = std::string(value, valueLength);
            lua_pop(L, 2);
        }
        // Drops the value and leaves the key, from which lua_next continues.
        lua_pop(L, 1);
    }
    lua_settop(L, table - 1);
    return map;
}

// --- Calls --------------------------------------------------------------------------

int DefaultHandler(lua_State *L)
{
    // Numbers and tables used as error values are replaced by the fixed text too, and then get no
    // traceback.
    const char *message = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    if (!message) {
        lua_pushstring(L, "An unknown error has triggered the default error handler");
        return 1;
    }
    luaL_traceback(L, L, message, 1);
    return 1;
}

int PCall(lua_State *L, int nargs, int nresults)
{
    // The slot of the function, which the handler takes over. With 5 values on the stack and 2
    // arguments the function is at 3; the handler goes in at 3 and the function moves to 4.
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, DefaultHandler);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, nresults, base);
    // Takes the handler out from under the results or the error text, which then start where the
    // function was.
    lua_remove(L, base);
    return status;
}

int Protected(lua_State *L, lua_CFunction fn, void *data, int nresults)
{
    // fn finds data as a light userdata at index 1. Neither push allocates memory, so setting up
    // the call cannot raise a memory error outside protection.
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, data);
    return PCall(L, 1, nresults);
}

void RunText(lua_State *L, const char *text)
{
    int top = lua_gettop(L);
    std::string name = LuabChunkName(text);
    int status = luaL_loadbufferx(L, text, std::strlen(text), name.c_str(), "bt");
    if (status == LUA_OK)
        status = PCall(L, 0, LUA_MULTRET);
    if (status != LUA_OK)
        LuabThrowStatus(L, status, top);
    // The chunk's results are dropped, leaving the stack as it was on entry.
    lua_settop(L, top);
}

void RunFile(lua_State *L, const char *path, FileOpener open)
{
    int top = lua_gettop(L);
    std::FILE *file = open(path, "rb");
    if (!file) {
        // Saved at once, because the calls that build the message may change errno.
        int error = errno;
        // LuabThrowStatus takes its message from the top of the stack, so the text is pushed
        // rather than passed.
        lua_pushfstring(L, "cannot open %s: %s", path, std::strerror(error));
        LuabThrowStatus(L, LUA_ERRFILE, top);
    }
    std::string content;
    char buffer[8192];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    // fread gives 0 both at the end and on an error; ferror tells them apart. It is read along
    // with errno before fclose, which closes the stream and may change errno.
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (failed) {
        lua_pushfstring(L, "cannot read %s: %s", path, std::strerror(error));
        LuabThrowStatus(L, LUA_ERRFILE, top);
    }
    RunFileContent(L, path, content);
}

void RunFileContent(lua_State *L, const char *path, const std::string &content)
{
    int top = lua_gettop(L);
    // As Lua's own file loader: a byte-order mark is skipped, and a first line
    // that begins with '#' is dropped (its line end kept, so lines count right).
    size_t start = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (start < content.size() && content[start] == '#') {
        size_t end = content.find('\n', start);
        start = end == std::string::npos ? content.size() : end;
    }
    // The leading "@" makes Lua treat the rest as a file name in its messages.
    std::string name = std::string("@") + path;
    int status = luaL_loadbufferx(L, content.data() + start, content.size() - start, name.c_str(), "bt");
    if (status == LUA_OK)
        status = PCall(L, 0, LUA_MULTRET);
    if (status != LUA_OK)
        LuabThrowStatus(L, status, top);
    lua_settop(L, top);
}

// --- Args ---------------------------------------------------------------------------

void Args::Mismatch(int i, const std::string &expected) const
{
    // The index counts the object of a method as 1, so the first argument after the colon form's
    // object is reported as stack index 2.
    throw ArgFailure("stack index " + std::to_string(i) + ", expected " + expected + ", received " +
                     TypeNameAt(L, i));
}

std::string Args::TypeNameOf(TypeKey key) const
{
    const char *name = RegisteredName(L, key);
    return name ? name : "userdata";
}

int64_t Args::Integer(int i) const
{
    int isInteger = 0;
    // A string such as "10" is refused by the type test, since lua_tointegerx would convert it.
    // isInteger stays 0 in that case, so a wrong type and a number like 2.5 both end in Mismatch.
    lua_Integer value = lua_type(L, i) == LUA_TNUMBER ? lua_tointegerx(L, i, &isInteger) : 0;
    if (!isInteger)
        Mismatch(i, "number");
    return value;
}

double Args::Number(int i) const
{
    if (lua_type(L, i) != LUA_TNUMBER)
        Mismatch(i, "number");
    return lua_tonumber(L, i);
}

const char *Args::CString(int i, size_t *length) const
{
    // Besides refusing other types, this keeps lua_tolstring from turning a number into a string
    // in the argument's own slot.
    if (lua_type(L, i) != LUA_TSTRING)
        Mismatch(i, "string");
    return lua_tolstring(L, i, length);
}

std::string Args::String(int i) const
{
    size_t length = 0;
    const char *text = CString(i, &length);
    return std::string(text, length);
}

namespace Arg {
// An explicit nil passes; an absent argument does not.
bool Any(lua_State *L, int index)
{
    return lua_type(L, index) != LUA_TNONE;
}
bool Nil(lua_State *L, int index)
{
    // LUA_TNONE is -1 and LUA_TNIL is 0, so this takes both. LuabMatches compares the count
    // beforehand, however, so an overload with a Nil check still needs the argument to be passed.
    return lua_type(L, index) <= LUA_TNIL;
}
bool Boolean(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TBOOLEAN;
}
bool Integer(lua_State *L, int index)
{
    // Keeps out numeric strings, which the conversion below would accept.
    if (lua_type(L, index) != LUA_TNUMBER)
        return false;
    int isInteger = 0;
    lua_tointegerx(L, index, &isInteger);
    return isInteger != 0;
}
bool Number(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TNUMBER;
}
bool String(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TSTRING;
}
bool Table(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TTABLE;
}
bool Function(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TFUNCTION;
}
bool FunctionOrNil(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TFUNCTION || lua_type(L, index) <= LUA_TNIL;
}
}  // namespace Arg

void PushFunction(lua_State *L, std::vector<Overload> overloads)
{
    LuabPushCallable(L, std::move(overloads));
}

void PushFunction(lua_State *L, Body body)
{
    std::vector<Overload> overloads;
    // No checks together with variadic matches any number of arguments; without the flag, only
    // calls with none would match.
    overloads.emplace_back(std::vector<ArgCheck>{}, std::move(body), true);
    LuabPushCallable(L, std::move(overloads));
}

// --- Enumerations and usertypes --------------------------------------------------------

void MakeEnum(lua_State *L, int tableIndex, const char *name,
              const std::vector<std::pair<const char *, lua_Integer>> &values)
{
    // Made absolute because the tables pushed next would shift a negative index.
    tableIndex = lua_absindex(L, tableIndex);
    lua_createtable(L, 0, 0);                                    // proxy
    lua_createtable(L, 0, 4);                                    // metatable
    lua_createtable(L, 0, static_cast<int>(values.size()));     // values
    for (const auto &[key, value] : values) {
        lua_pushinteger(L, value);
        lua_setfield(L, -2, key);
    }
    // The values sit behind __index and the proxy stays empty, so assigning even to an existing
    // name reaches __newindex.
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, LuabEnumNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, LuabEnumPairs);
    lua_setfield(L, -2, "__pairs");
    // With this field set, getmetatable in a script gives false and setmetatable on the
    // enumeration raises an error.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_setfield(L, tableIndex, name);
}

// Leaves four tables on the stack and remembers their absolute positions, which the member
// functions use until Store. Code in between must leave these slots in place. The name is kept as
// a pointer, so its text has to outlive the registration.
UsertypeBase::UsertypeBase(lua_State *L, const char *name, TypeKey key) : L(L), name(name)
{
    lua_createtable(L, 0, 8);
    classIndex = lua_gettop(L);
    lua_createtable(L, 1, 8);
    metaIndex = lua_gettop(L);
    lua_createtable(L, 0, 8);
    gettersIndex = lua_gettop(L);
    lua_createtable(L, 0, 8);
    settersIndex = lua_gettop(L);

    // A userdata held in slot 1 of the metatable, so the descriptor lives as long as the metatable
    // does. AddBase and PushBox find it there.
    auto *desc = static_cast<TypeDesc *>(lua_newuserdata(L, sizeof(TypeDesc)));
    desc->name = name;
    desc->key = key;
    desc->baseCount = 0;
    lua_rawseti(L, metaIndex, 1);
    lua_pushboolean(L, 1);
    lua_rawsetp(L, metaIndex, &kBoxMarker);
    lua_pushstring(L, name);
    lua_setfield(L, metaIndex, "__name");
    lua_pushcfunction(L, LuabBoxGc);
    lua_setfield(L, metaIndex, "__gc");
    lua_pushvalue(L, classIndex);
    lua_pushvalue(L, gettersIndex);
    lua_pushcclosure(L, LuabInstanceIndex, 2);
    lua_setfield(L, metaIndex, "__index");
    lua_pushvalue(L, settersIndex);
    lua_pushvalue(L, gettersIndex);
    lua_pushcclosure(L, LuabInstanceNewIndex, 2);
    lua_setfield(L, metaIndex, "__newindex");
    // From here on PushBox can make instances, even before Store. Registering the same key again
    // in this state replaces the metatable for later pushes, while existing values keep theirs.
    lua_pushvalue(L, metaIndex);
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

UsertypeBase::~UsertypeBase()
{
    // Store pops everything; a builder that was not stored leaves the stack as
    // it found it.
    if (!stored)
        lua_settop(L, classIndex - 1);
}

UsertypeBase &UsertypeBase::Factory(std::vector<Overload> overloads)
{
    return Method("new", std::move(overloads));
}

UsertypeBase &UsertypeBase::Method(const char *member, std::vector<Overload> overloads)
{
    PushFunction(L, std::move(overloads));
    lua_setfield(L, classIndex, member);
    return *this;
}

// Writes straight into the instance metatable, so a member named __index, __newindex or __gc would
// replace the layer's own handler.
UsertypeBase &UsertypeBase::Meta(const char *member, std::vector<Overload> overloads)
{
    PushFunction(L, std::move(overloads));
    lua_setfield(L, metaIndex, member);
    return *this;
}

UsertypeBase &UsertypeBase::Property(const char *member, Getter getter, Setter setter)
{
    if (getter)
        PushFunction(L, std::move(getter));
    else
        lua_pushcfunction(L, LuabWriteOnlyGetter);
    lua_setfield(L, gettersIndex, member);
    // Without a setter nothing is entered here; LuabInstanceNewIndex then finds the getter alone
    // and raises kReadOnlyProperty.
    if (setter) {
        PushFunction(L, std::move(setter));
        lua_setfield(L, settersIndex, member);
    }
    return *this;
}

// Changes the descriptor that the boxes point to, so the base also counts for instances made
// earlier with this metatable. The bound keeps writes inside the array of MaxBases entries.
void UsertypeBase::AddBase(TypeKey key, void *(*cast)(void *))
{
    lua_rawgeti(L, metaIndex, 1);
    auto *desc = static_cast<TypeDesc *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (desc->baseCount < TypeDesc::MaxBases)
        desc->bases[desc->baseCount++] = TypeDesc::Base{key, cast};
}

void UsertypeBase::Store(int tableIndex)
{
    // A second reference to the class table is stored, then settop drops all four tables. The
    // metatable lives on in the registry, and the getters and setters as upvalues of its closures.
    lua_pushvalue(L, classIndex);
    lua_setfield(L, tableIndex, name);
    lua_settop(L, classIndex - 1);
    // Keeps the destructor from cutting the stack again, which would remove values pushed after
    // Store.
    stored = true;
}

}  // namespace luab
