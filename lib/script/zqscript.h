// zqscript: the front end for running scripts. One engine owns one interpreter,
// chosen by a language code (1: Lua 5.3, the only one), and keeps the run-time
// accounts its allocator and hooks consult (bytes in use, run time, optional
// limits, a cancelled flag) and the host hooks that the bindings apply to every
// client-library object a script creates.
//
// An engine is used by one thread at a time; everything runs on the caller's
// thread.
//
//   Error e;
//   zqscript engine(zqscript::LANG_LUA53, 20191, &e);
//   if (!e.Test() && engine.DoFile(path, &e)) {
//       std::any first = engine.CallFunction("preCommand", &e);
//   }
#pragma once

#include <any>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ClientApi;
class ClientUserLua;
class Error;
struct lua_Debug;
struct lua_State;

// Options handed to the real-error hooks; the engine only ever passes 0.
using SCR_BINDING_LUA_OPTS = int;

class zqscript {
public:
    enum Language { LANG_LUA53 = 1 };
    // Kinds of host hooks (ConfigBinding).
    enum HookKind { HOOK_CLIENTAPI = 0, HOOK_CLIENTUSER = 1, HOOK_REALERROR = 2 };

    using ClientApiHook = std::function<void(ClientApi &)>;
    using ClientUserHook = std::function<void(ClientUserLua &)>;
    using RealErrorHook = std::function<bool(SCR_BINDING_LUA_OPTS)>;

    class impl;
    class impl53;

    // Builds the engine and its interpreter with all bindings; a failure is
    // left in e. A language other than 1 leaves the engine without an
    // interpreter: it must not be run.
    zqscript(int language, int apiVersion, Error *e);
    virtual ~zqscript();
    zqscript(const zqscript &) = delete;
    zqscript &operator=(const zqscript &) = delete;

    // Adds a host hook; the hook must hold the std::function type of its kind.
    void ConfigBinding(int kind, std::any hook, Error *e);

    // Runs a script file. False when it failed (e set) or ended through
    // os.exit (e left empty).
    bool DoFile(const char *path, Error *e);
    // Runs a source text (the same rules as DoFile).
    bool DoString(const char *text, Error *e);
    // Runs the content of the script file at path, read already (the same
    // rules as DoFile, which reads it itself).
    bool DoFileContent(const char *path, const std::string &content, Error *e);
    // Calls a global function without arguments; its first result (a
    // luab::Object), or an empty value on failure.
    std::any CallFunction(const char *name, Error *e);
    bool HasFunction(const char *name);
    const char *GetLanguage();
    const char *GetLanguageVersion();

    // Starts the line trace (mode 1) into ".zq-debug-tracing.txt" of directory;
    // the trace shows the text *scriptName holds at each line.
    void StartDebug(int mode, const char **scriptName, const char *directory, Error *e);

    // Called by os.exit, the interpreter's hook and os.execute.
    void SetRealError(const Error &e);
    void debugCb(lua_Debug *record);
    int os_execute();

    // The accounts.
    void StartTimer();
    void StopTimer();
    bool OverMemoryLimit() const;
    bool OverTimeLimit();

    // Limits (0: none). The system leaves both at 0; tests and benchmarks set
    // them to exercise the interpreter's limit handling.
    void SetMemoryLimit(uint32_t bytes) { memoryLimit = bytes; }
    void SetTimeLimit(int64_t nanoseconds) { timeLimit = nanoseconds; }
    // A clock other than the steady clock (tests); null restores it.
    void SetClock(int64_t (*clock)()) { now = clock ? clock : SteadyNanos; }

    uint32_t BytesInUse() const { return bytesInUse; }
    bool Cancelled() const { return cancelled; }
    int ApiVersion() const { return apiVersion; }
    int GetLanguageCode() const { return language; }
    // The interpreter's Lua state, or null.
    lua_State *GetState();
    impl *GetImpl() { return implementation.get(); }

    static int64_t SteadyNanos();

private:
    friend class impl53;

    std::unique_ptr<impl> implementation;
    int apiVersion;

public:
    // Read and written by the interpreter.
    uint32_t bytesInUse = 0;
    uint32_t memoryLimit = 0;
    int64_t elapsed = 0;
    int64_t timeLimit = 0;
    int64_t start = 0;
    bool cancelled = false;
    int language;
    std::vector<ClientApiHook> clientApiHooks;
    std::vector<ClientUserHook> clientUserHooks;
    std::vector<RealErrorHook> realErrorHooks;
    // The Lua interpreter, set by it as soon as it exists (its allocator runs
    // before the constructor returns).
    impl53 *luaImpl = nullptr;

private:
    int64_t (*now)() = SteadyNanos;
};

// The abstract interpreter. The base answers "no scripting engine" and fails
// every run.
class zqscript::impl {
public:
    explicit impl(zqscript *engine) : engine(engine) {}
    virtual ~impl() = default;
    virtual bool CanDebug(int mode) = 0;
    virtual void StartDebug(int mode, const char **scriptName, const char *directory, Error *e) = 0;
    virtual bool DoFile(const char *path, Error *e) { return false; }
    virtual bool DoString(const char *text, Error *e) { return false; }
    virtual bool DoFileContent(const char *path, const std::string &content, Error *e) { return false; }
    virtual std::any CallFunction(const char *name, Error *e) = 0;
    virtual bool IsFunction(const char *name) = 0;
    virtual const char *GetLanguage() { return "no scripting engine"; }
    virtual const char *GetLanguageVersion() { return "no scripting engine version"; }
    virtual int os_execute(zqscript *engine) = 0;
    virtual bool IsDebugging() = 0;
    virtual void debugHook(zqscript *engine, lua_Debug *record) = 0;
    virtual void SetRealError(const Error &e) = 0;
    virtual lua_State *GetState() = 0;

protected:
    zqscript *engine;
};

// "hh:mm:ss" of a duration in nanoseconds (hours not wrapped).
std::string FormatDuration(int64_t nanoseconds);
// The unsigned decimal text.
std::string FormatInt(uint32_t value);

// Failure reports of the bindings, in the engine's runtime-error message.
// After a protected call made by a binding: for ok or yield whether e holds a
// warning or worse; otherwise e receives the runtime message with the label
// and Lua's message (on top of the stack, left there) and the answer is true.
bool CheckLuaResult(lua_State *L, int status, const char *language, const char *label, Error *e);
void ReportLuaException(const std::exception &ex, const char *language, const char *label, Error *e);
