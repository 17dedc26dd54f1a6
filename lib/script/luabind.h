// The binding layer between C++ and the Lua 5.3 C API.
//
// Lua raises its errors with longjmp, which skips C++ destructors, and C++
// exceptions must never unwind through Lua's C frames. This layer keeps the two
// apart:
//   - every C++ function bound into Lua runs inside a thunk that catches every
//     exception; the Lua error is raised by the thunk only after the C++ frame
//     (and all its locals) is gone;
//   - C++ calls into Lua go through protected calls (PCall) and never use the
//     raising forms (lua_call, lua_gettable with metamethods, luaL_check*);
//   - bound functions have no continuation, so a coroutine that tries to yield
//     across one gets Lua's "attempt to yield across a C-call boundary" error.
//
// Usertypes: a class table (the "new" factory and the methods), an instance
// metatable whose __index looks in the class table first and then in the
// properties, read-only enumeration tables, checked userdata with base-class
// casts, and three kinds of ownership (owned by the Lua value, shared, or
// borrowed from C++).
//
//   luab::Usertype<Counter> type(L, "Counter");
//   type.Factory({luab::Overload({}, [](lua_State *L, luab::Args &) {
//       return luab::PushOwned(L, std::make_unique<Counter>()); })});
//   type.Method("Add", {luab::Overload({luab::Arg::Integer},
//       [](lua_State *L, luab::Args &a) { a.Self<Counter>()->n += a.Integer(2); return 0; })});
//   type.Property("n", getter, setter);
//   type.Store(targetTableIndex);
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace luab {

// A failure of the binding layer or of a script run, with its full text.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string &text) : std::runtime_error(text) {}
};

// A wrong argument of a bound function; its text becomes the Lua error.
class ArgFailure : public Failure {
public:
    using Failure::Failure;
};

// The name of a protected-call status: "ok", "yielded", "runtime", "memory",
// "handler", "gc", "syntax", "file".
const char *StatusName(int status);

// Texts of the layer's own errors.
extern const char *const kNoMatchingOverload;
extern const char *const kReadOnlyProperty;
extern const char *const kWriteOnlyProperty;
extern const char *const kReadOnlyEnum;

// --- Type identities -------------------------------------------------------

// A process-wide identity per C++ type, used to check and cast userdata.
using TypeKey = const void *;
template <class T>
TypeKey KeyOf()
{
    static const char key = 0;
    return &key;
}

// What a usertype's instances are, and how to reach their bases.
struct TypeDesc {
    static constexpr int MaxBases = 6;
    const char *name;  // static text
    TypeKey key;
    int baseCount;
    struct Base {
        TypeKey key;
        void *(*cast)(void *);
    } bases[MaxBases];
};

// --- Userdata boxes ---------------------------------------------------------

enum Ownership {
    OWN_UNIQUE = 1,   // the Lua value deletes the object when collected
    OWN_SHARED = 2,   // the Lua value holds one share
    OWN_BORROWED = 3  // the object belongs to C++; the value only refers to it
};

// The content of every instance userdata.
struct Box {
    void *object;                  // null once released
    const TypeDesc *type;
    int ownership;
    void (*destroy)(void *);       // OWN_UNIQUE
    std::shared_ptr<void> share;   // OWN_SHARED
};

// The box at index, or null when the value is no instance of this layer.
Box *ToBox(lua_State *L, int index);
// The object at index as a T (its own type or a registered base), or null.
void *CastBox(const Box *box, TypeKey key);
template <class T>
T *Get(lua_State *L, int index)
{
    return static_cast<T *>(CastBox(ToBox(L, index), KeyOf<T>()));
}
// The name shown for the value at index in argument errors ("number", "Error").
std::string TypeNameAt(lua_State *L, int index);

// The collector sees only the small Lua value of a bound object, not the C++
// memory behind it, and so lets unreachable objects pile up. What they cost
// is told to it instead: PushOwned and PushShared add the object's size and
// its value's once more (a value with a finalizer is freed only a cycle after
// the finalizer ran), a method that makes its object hold more adds the
// growth with AddCost, and at the end of the next bound call the collector is
// stepped by what was added (kept per thread, so a cost added for one state
// may be paid in another of the same thread).
void AddCost(size_t bytes);
template <class T>
constexpr size_t CostOf()
{
    constexpr size_t kUserdataHeader = 64;
    return sizeof(T) + sizeof(Box) + kUserdataHeader;
}

// Pushing instances. The metatable of type T must be registered in this state
// (Usertype<T>). Each returns 1 (the number of values pushed).
int PushBox(lua_State *L, TypeKey key, void *object, int ownership, void (*destroy)(void *),
            std::shared_ptr<void> share);
template <class T>
int PushOwned(lua_State *L, std::unique_ptr<T> object)
{
    T *raw = object.get();
    int n = PushBox(L, KeyOf<T>(), raw, OWN_UNIQUE, [](void *p) { delete static_cast<T *>(p); }, nullptr);
    object.release();
    AddCost(CostOf<T>());
    return n;
}
template <class T>
int PushShared(lua_State *L, std::shared_ptr<T> object)
{
    T *raw = object.get();
    int n = PushBox(L, KeyOf<T>(), raw, OWN_SHARED, nullptr, std::move(object));
    AddCost(CostOf<T>());
    return n;
}
template <class T>
int PushBorrowed(lua_State *L, T *object)
{
    return PushBox(L, KeyOf<T>(), object, OWN_BORROWED, nullptr, nullptr);
}
// Takes a uniquely owned object away from its Lua value, which is left empty.
// Null (and nothing changes) unless the value owns a T uniquely.
template <class T>
std::unique_ptr<T> Release(lua_State *L, int index)
{
    Box *box = ToBox(L, index);
    if (!box || box->ownership != OWN_UNIQUE || !box->object || box->type->key != KeyOf<T>())
        return nullptr;
    T *raw = static_cast<T *>(box->object);
    box->object = nullptr;
    box->destroy = nullptr;
    return std::unique_ptr<T>(raw);
}

// --- References to Lua values ------------------------------------------------

// A Lua value held from C++ through the registry. Copying takes a new reference;
// the reference is dropped when the object ends, which must be before its state
// closes.
class Object {
public:
    Object() = default;
    // A reference to the value at index.
    Object(lua_State *L, int index);
    Object(const Object &other);
    Object &operator=(const Object &other);
    Object(Object &&other) noexcept;
    Object &operator=(Object &&other) noexcept;
    ~Object();

    bool Valid() const { return L != nullptr && ref != LUA_NOREF && ref != LUA_REFNIL; }
    // LUA_TNIL for an empty reference.
    int Type() const;
    bool IsInteger() const;
    void Push(lua_State *to) const;
    lua_State *State() const { return L; }
    void Reset();

    // Conversions; each throws Failure when the value is not of that kind.
    bool AsBool() const;
    int64_t AsInteger() const;
    std::string AsString() const;
    // A table's entries whose keys and values are strings or numbers (numbers as
    // Lua writes them); other entries are left out.
    std::unordered_map<std::string, std::string> AsStringMap() const;

private:
    lua_State *L = nullptr;
    int ref = LUA_NOREF;
};

// --- Calling Lua from C++ ------------------------------------------------------

// Calls the function below nargs arguments on the stack in protected mode with
// the default message handler (the message followed by a traceback). Returns
// the status; on failure the error text is on the stack instead of the results.
int PCall(lua_State *L, int nargs, int nresults);
// The default message handler: the message with luaL_traceback from level 1, or
// "An unknown error has triggered the default error handler".
int DefaultHandler(lua_State *L);
// Runs fn(L) in protected mode, for C++ code that must push values (which may
// raise a memory error) without a C++ frame in between. fn must not throw.
// fn's first nresults results are left on the stack (the error text instead
// on failure).
int Protected(lua_State *L, lua_CFunction fn, void *data, int nresults = 0);

// Loads and runs a chunk in protected mode with the default handler; throws
// Failure "sol: <status> error: <message>" when loading or running fails. A
// source text's chunk is named after its first 28 characters ("..." appended
// when it is longer).
void RunText(lua_State *L, const char *text);
// A file's chunk is named "@" + path; open is the C run-time's fopen or one that
// takes the paths of the caller's platform.
using FileOpener = FILE *(*)(const char *path, const char *mode);
void RunFile(lua_State *L, const char *path, FileOpener open);
// Runs the content of the file at path, read already: as RunFile after its
// read (a byte-order mark and a first line that begins with '#' are skipped;
// errors name the path).
void RunFileContent(lua_State *L, const char *path, const std::string &content);

// --- Bound functions -----------------------------------------------------------

// The arguments of one call: checked reads that throw ArgFailure with
// "stack index N, expected T, received U".
class Args {
public:
    explicit Args(lua_State *L) : L(L), count(lua_gettop(L)) {}
    int Count() const { return count; }
    int Type(int i) const { return lua_type(L, i); }
    bool IsNoneOrNil(int i) const { return lua_type(L, i) <= LUA_TNIL; }
    int64_t Integer(int i) const;
    double Number(int i) const;
    bool Boolean(int i) const { return lua_toboolean(L, i) != 0; }
    // A string argument (numbers are refused); its bytes stay valid while the
    // argument is on the stack.
    std::string String(int i) const;
    const char *CString(int i, size_t *length = nullptr) const;
    Object Value(int i) const { return Object(L, i); }
    template <class T>
    T *Self(int i = 1) const
    {
        T *object = Get<T>(L, i);
        if (!object)
            Mismatch(i, TypeNameOf(KeyOf<T>()));
        return object;
    }
    lua_State *State() const { return L; }

private:
    [[noreturn]] void Mismatch(int i, const std::string &expected) const;
    std::string TypeNameOf(TypeKey key) const;
    lua_State *L;
    int count;
};

// Argument checks of an overload.
using ArgCheck = bool (*)(lua_State *L, int index);
namespace Arg {
bool Any(lua_State *L, int index);
bool Nil(lua_State *L, int index);
bool Boolean(lua_State *L, int index);
bool Integer(lua_State *L, int index);     // an integer, or a float with an integral value
bool Number(lua_State *L, int index);
bool String(lua_State *L, int index);      // a string (not a number)
bool Table(lua_State *L, int index);
bool Function(lua_State *L, int index);
bool FunctionOrNil(lua_State *L, int index);
template <class T>
bool Is(lua_State *L, int index)
{
    return Get<T>(L, index) != nullptr;
}
}  // namespace Arg

// The C++ body of a bound function: reads its arguments through Args, pushes
// its results and returns their number. It may throw; it must not raise Lua
// errors itself.
using Body = std::function<int(lua_State *L, Args &args)>;

// One accepted form of a function: the checks of its arguments (the object of
// a method included), and optionally any number of further arguments.
struct Overload {
    Overload(std::vector<ArgCheck> checks, Body body, bool variadic = false)
        : checks(std::move(checks)), body(std::move(body)), variadic(variadic)
    {
    }
    std::vector<ArgCheck> checks;
    Body body;
    bool variadic;
};

// Pushes a C closure that chooses the first overload whose checks pass. With a
// single overload a wrong argument type is reported by its stack index; any
// other miss raises kNoMatchingOverload.
void PushFunction(lua_State *L, std::vector<Overload> overloads);
// A single form without checks: the body reads its own arguments.
void PushFunction(lua_State *L, Body body);

// --- Usertypes and enumerations ---------------------------------------------

// A read-only enumeration table stored in the table at tableIndex under name:
// reading gives the values, pairs walks them, assigning raises kReadOnlyEnum.
void MakeEnum(lua_State *L, int tableIndex, const char *name,
              const std::vector<std::pair<const char *, lua_Integer>> &values);

using Getter = Body;  // called with the object at index 1
using Setter = Body;  // called with the object at 1 and the new value at 2

// Builds the class table and instance metatable of a C++ type. While the
// builder lives, the class table is on the stack; Store pops it into a table.
class UsertypeBase {
public:
    UsertypeBase(lua_State *L, const char *name, TypeKey key);
    ~UsertypeBase();
    UsertypeBase(const UsertypeBase &) = delete;
    UsertypeBase &operator=(const UsertypeBase &) = delete;

    // "new" in the class table.
    UsertypeBase &Factory(std::vector<Overload> overloads);
    UsertypeBase &Method(const char *name, std::vector<Overload> overloads);
    // A metamethod of the instances (__tostring, __eq, ...).
    UsertypeBase &Meta(const char *name, std::vector<Overload> overloads);
    // A property; a null getter makes it write-only, a null setter read-only.
    UsertypeBase &Property(const char *name, Getter getter, Setter setter);
    // Stores the class table in the table at tableIndex (an absolute index) under
    // the type's name and pops it.
    void Store(int tableIndex);

protected:
    void AddBase(TypeKey key, void *(*cast)(void *));

private:
    lua_State *L;
    const char *name;
    int classIndex;      // absolute index of the class table
    int metaIndex;       // instance metatable
    int gettersIndex;
    int settersIndex;
    bool stored = false;
};

template <class T>
class Usertype : public UsertypeBase {
public:
    Usertype(lua_State *L, const char *name) : UsertypeBase(L, name, KeyOf<T>()) {}
    // Declares a base class: instances are accepted where a B is expected.
    template <class B>
    Usertype &Base()
    {
        AddBase(KeyOf<B>(), [](void *p) -> void * { return static_cast<B *>(static_cast<T *>(p)); });
        return *this;
    }
};

// The name a registered type key shows in messages, or null.
const char *RegisteredName(lua_State *L, TypeKey key);

}  // namespace luab
