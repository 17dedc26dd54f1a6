/*
 * Runs scripts on one Lua 5.3 state and turns whatever stops them into an Error for the caller.
 * The constructor creates the state and fills it inside a protected call; later RunChunk and
 * CallFunction start the engine's timer, run the code and translate a failure. The allocator, the
 * count hook and the wait in os.execute watch the limits: each stores its message as the real
 * error, marks the engine cancelled and makes the script fail. ReportRealError then prefers that
 * message to Lua's own text. Functions that raise a Lua error keep C++ objects out of their
 * frames, because the jump may skip destructors.
 */
#include "lib/script/zqscriptimpl53.h"

#include "lib/script/luabind.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/tunables.h"
#include "lib/sys/childprocess.h"
#include "lib/sys/environmentstore.h"
#include "platform/crtfile.h"
#include "platform/process.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// The engine a Lua state belongs to: its allocator's user data.
zqscript *Impl53EngineOf(lua_State *L)
{
    void *ud = nullptr;
    // lua_newstate was given the engine as allocator data, and coroutines share it with the main
    // thread, so the lookup works from either.
    lua_getallocf(L, &ud);
    return static_cast<zqscript *>(ud);
}

int Impl53OsExecute(lua_State *L)
{
    zqscript *engine = Impl53EngineOf(L);
    engine->luaImpl->hookState = L;
    return engine->os_execute();
}

int Impl53OsSetlocale(lua_State *L)
{
    return luaL_error(L, "The os_setlocale() function is unavailable.");
}

// os.exit stores the os.exit marker as the real error and refuses: a script
// never ends the process.
void Impl53StoreExitMarker(zqscript *engine)
{
    Error marker;
    marker.Set(MsgScript::OsExitRealError);
    engine->SetRealError(marker);
}

int Impl53OsExit(lua_State *L)
{
    // The marker is built and destroyed inside the helper, so no Error is alive in this frame when
    // luaL_error jumps. It must be stored first: RunChunk recognises it later and leaves the
    // caller's Error empty.
    Impl53StoreExitMarker(Impl53EngineOf(L));
    return luaL_error(L, "The os_exit() function is unavailable.");
}

struct Impl53Library {
    const char *name;
    lua_CFunction open;
};

// The standard libraries, each also a global of its own name ("base" is the
// global table); debug, utf8 and bit32 stay closed.
int Impl53OpenLibraries(lua_State *L)
{
    static const Impl53Library libraries[] = {
        {"base", luaopen_base},      {"package", luaopen_package}, {"coroutine", luaopen_coroutine},
        {"string", luaopen_string},  {"os", luaopen_os},           {"math", luaopen_math},
        {"table", luaopen_table},    {"io", luaopen_io},
    };
    for (const Impl53Library &library : libraries) {
        // The last argument makes the module a global as well as a package.loaded entry. The call
        // leaves the module on the stack, hence the pop.
        luaL_requiref(L, library.name, library.open, 1);
        lua_pop(L, 1);
    }
    // The replacements go in after luaopen_os has filled the table, otherwise the standard
    // functions would overwrite them.
    lua_getglobal(L, "os");
    lua_pushcfunction(L, Impl53OsExecute);
    lua_setfield(L, -2, "execute");
    lua_pushcfunction(L, Impl53OsSetlocale);
    lua_setfield(L, -2, "setlocale");
    lua_pushcfunction(L, Impl53OsExit);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
    return 0;
}

// The C++ bindings, run inside a protected call; exceptions stop here.
thread_local std::string impl53InitFailure;

int Impl53InitBindingsCpp(zqscript::impl53 *self) noexcept
{
    try {
        self->InitBindings();
        return 0;
    } catch (const std::exception &ex) {
        // The text goes into a thread-local string instead of a local one, so Impl53InitThunk can
        // raise it without a destructor pending in its frame.
        impl53InitFailure = ex.what();
    } catch (...) {
        impl53InitFailure = "unknown C++ exception";
    }
    return -1;
}

int Impl53InitThunk(lua_State *L)
{
    auto *self = static_cast<zqscript::impl53 *>(lua_touserdata(L, 1));
    // The pointer has been read, so the stack is emptied and the bindings start from index 1.
    lua_settop(L, 0);
    Impl53OpenLibraries(L);
    if (Impl53InitBindingsCpp(self) < 0) {
        lua_pushlstring(L, impl53InitFailure.data(), impl53InitFailure.size());
        return lua_error(L);
    }
    return 0;
}

// Fetches a global and calls it without arguments (one result), inside the
// caller's protected call.
int Impl53CallGlobal(lua_State *L)
{
    // The name arrives as a light userdata because pushing a string may allocate and raise an
    // error, and the caller pushes it outside the protected call.
    const char *name = static_cast<const char *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_getglobal(L, name);
    // A missing global is nil, and calling it raises Lua's error here, which the caller sees as a
    // failed status.
    lua_call(L, 0, 1);
    return 1;
}

int Impl53GlobalType(lua_State *L)
{
    const char *name = static_cast<const char *>(lua_touserdata(L, 1));
    // The answer goes straight into the caller's variable, so the protected call needs no result.
    int *type = static_cast<int *>(lua_touserdata(L, 2));
    *type = lua_getglobal(L, name);
    return 0;
}

void Impl53Debug(const char *text)
{
    if (DebugOn(DT_SCRIPT, 4))
        DebugLog::Printf("%s", text);
}

}  // namespace

zqscript::impl53::impl53(zqscript *engine, Error *e) : impl(engine)
{
    // Must come before lua_newstate: the allocator reads luaImpl on its very first request.
    engine->luaImpl = this;
    // An earlier error only gains a message here and construction goes on, whereas RunChunk and
    // CallFunction return at this point.
    if (e->Test())
        e->Set(MsgScript::DoNotBlameTheScript);
    engine->StartTimer();
    state = lua_newstate(allocator, engine);
    if (!state) {
        e->Set(MsgScript::ScriptRuntimeError) << languageName << "Couldn't create interpreter - Out of memory?";
        return;
    }
    // The hook fires every 0x8000 = 32768 virtual machine instructions, which bounds how much Lua
    // code runs between two looks at the clock.
    lua_sethook(state, HookThunk, LUA_MASKCOUNT, countInterval);
    lua_atpanic(state, AtPanic);

    lua_pushcfunction(state, Impl53InitThunk);
    lua_pushlightuserdata(state, this);
    int status = luab::PCall(state, 1, 0);
    if (status != LUA_OK) {
        std::string text = "sol: ";
        text += luab::StatusName(status);
        text += " error: ";
        if (lua_type(state, -1) == LUA_TSTRING)
            text += lua_tostring(state, -1);
        lua_settop(state, 0);
        e->Set(MsgScript::ScriptRuntimeError) << languageName << text.c_str();
    }
}

zqscript::impl53::~impl53()
{
    if (state) {
        // Closing runs finalizers and frees every block through the allocator, so luaImpl may be
        // cleared only afterwards.
        lua_close(state);
        state = nullptr;
    }
    engine->luaImpl = nullptr;
}

// --- Allocator, hook and panic ------------------------------------------------------

void *zqscript::impl53::allocator(void *ud, void *block, size_t oldSize, size_t newSize)
{
    auto *engine = static_cast<zqscript *>(ud);
    impl53 *self = engine->luaImpl;
    if (!block)
        oldSize = 0;  // Lua passes the kind of object for a new block

    if (!engine->cancelled && engine->OverTimeLimit()) {
        self->realError.Set(MsgScript::ScriptMaxRunErr) << "time" << FormatDuration(engine->timeLimit).c_str();
        self->realError.Snap();
        Impl53Debug("SCRIPT zqscript::impl53::allocator scriptCancel block\n");
        engine->cancelled = true;
        self->RequestStop();
        // A free is carried out even while requests are refused, since Lua drops the block
        // whatever is returned. For a resize, null means the old block stays valid, so the count
        // is left alone.
        if (newSize == 0 && block) {
            engine->bytesInUse -= static_cast<uint32_t>(oldSize);
            std::free(block);
        }
        return nullptr;
    }

    // The difference is taken modulo 2^32, so shrinking works too: from 100 to 40 bytes gives
    // 4294967236, and adding that lowers the count by 60.
    uint32_t change = static_cast<uint32_t>(newSize) - static_cast<uint32_t>(oldSize);
    engine->bytesInUse += change;

    if (newSize == 0) {
        std::free(block);
        return nullptr;
    }

    // The count already includes this request, so the test is on the total it would lead to. A
    // real error stored earlier is kept: the request is then served instead of replacing it.
    if (!engine->cancelled && engine->OverMemoryLimit() && !self->realError.Test()) {
        // The request is refused and not counted; Lua collects garbage and
        // asks again, and the cancelled engine serves that.
        engine->bytesInUse -= change;
        self->realError.Set(MsgScript::ScriptMaxRunErr)
            << "memory" << FormatInt(engine->memoryLimit).c_str() << "bytes";
        self->realError.Snap();
        engine->cancelled = true;
        Impl53Debug("SCRIPT zqscript::impl53::allocator checkMem block\n");
        self->RequestStop();
        return nullptr;
    }

    void *moved = std::realloc(block, newSize);
    // A failed realloc leaves the old block untouched, so the count returns to its former value.
    if (!moved)
        engine->bytesInUse -= change;
    return moved;
}

void zqscript::impl53::RequestStop()
{
    // While lua_newstate is still running, state is null and only this flag records the request.
    stopPending = true;
    // The next instruction of the main thread reaches the hook.
    if (state)
        lua_sethook(state, HookThunk, lua_gethookmask(state) | LUA_MASKCOUNT, 1);
}

void zqscript::impl53::HookThunk(lua_State *L, lua_Debug *record)
{
    zqscript *engine = Impl53EngineOf(L);
    // debugHook receives only the engine and the record, so it picks up the Lua thread from here.
    engine->luaImpl->hookState = L;
    engine->debugCb(record);
}

bool zqscript::impl53::HookStep(lua_State *L, lua_Debug *record)
{
    // Uses up the request from RequestStop: the interval goes from 1 back to countInterval, the
    // event mask stays, and false makes debugHook raise the error.
    if (stopPending) {
        stopPending = false;
        lua_sethook(state, HookThunk, lua_gethookmask(state), countInterval);
        return false;
    }
    // Count events skip the trace and fall through to the clock, so the time limit holds while
    // tracing too.
    if (trace.mode == 1 && record->event != LUA_HOOKCOUNT) {
        if (!trace.TraceCB(L, record, &realError)) {
            engine->cancelled = true;
            return false;
        }
        return true;
    }
    if (record->event == LUA_HOOKCOUNT && !engine->cancelled && engine->OverTimeLimit()) {
        realError.Set(MsgScript::ScriptMaxRunErr) << "time" << FormatDuration(engine->timeLimit).c_str();
        realError.Snap();
        Impl53Debug("SCRIPT zqscript::impl53::debugHook scriptCancelMsg block\n");
        engine->cancelled = true;
        return false;
    }
    return true;
}

void zqscript::impl53::debugHook(zqscript *, lua_Debug *record)
{
    // Nothing with a destructor lives in this frame: the error below jumps
    // straight back into Lua.
    lua_State *L = hookState;
    // The text is only a placeholder; the reason is in realError, which ReportRealError puts in
    // its place.
    if (!HookStep(L, record))
        luaL_error(L, "debugHook");
}

int zqscript::impl53::AtPanic(lua_State *L)
{
    std::string text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1)
                                                       : "An unexpected error occurred and panic has been invoked";
    lua_settop(L, 0);
    // Lua aborts the process when a panic function returns, so this one leaves by an exception.
    throw luab::Failure("lua: error: " + text);
}

// --- Runs -------------------------------------------------------------------------

bool zqscript::impl53::ReportRealError(Error *e, bool skipMarker)
{
    if (!realError.Test())
        return false;
    // A skipped marker leaves e alone but still counts as reported. The true answer keeps RunChunk
    // from adding Lua's text, which is how os.exit gives a false result with no error.
    if (!(skipMarker && realError.CheckId(MsgScript::OsExitRealError))) {
        *e = realError;
        e->Snap();
    }
    realError.Clear();
    return true;
}

bool zqscript::impl53::RunChunk(const char *pathOrText, bool isFile, Error *e, const std::string *content)
{
    if (e->Test()) {
        e->Set(MsgScript::DoNotBlameTheScript);
        return false;
    }
    if (!state)
        return false;
    // A stop requested near the end of an earlier run may still be waiting; left in place, it
    // would end this run at its first hook event.
    if (stopPending) {
        stopPending = false;
        lua_sethook(state, HookThunk, lua_gethookmask(state), countInterval);
    }
    engine->StartTimer();
    bool ok = true;
    try {
        if (isFile && content)
            luab::RunFileContent(state, pathOrText, *content);
        else if (isFile)
            luab::RunFile(state, pathOrText, plat::CrtFopen);
        else
            luab::RunText(state, pathOrText);
    } catch (const std::exception &ex) {
        ok = false;
        // The real error is tried first, because after a limit ex carries only a secondary text
        // such as "debugHook".
        if (!ReportRealError(e, true))
            e->Set(MsgScript::ScriptRuntimeError) << languageName << ex.what();
    }
    engine->StopTimer();
    return ok;
}

bool zqscript::impl53::DoFile(const char *path, Error *e)
{
    return RunChunk(path, true, e);
}

bool zqscript::impl53::DoString(const char *text, Error *e)
{
    return RunChunk(text, false, e);
}

bool zqscript::impl53::DoFileContent(const char *path, const std::string &content, Error *e)
{
    return RunChunk(path, true, e, &content);
}

std::any zqscript::impl53::CallFunction(const char *name, Error *e)
{
    if (DebugOn(DT_EXTS, 3))
        DebugLog::Printf("Executing script function '%s'.\n", name);
    if (e->Test()) {
        e->Set(MsgScript::DoNotBlameTheScript);
        return std::any();
    }
    if (!state)
        return std::any();
    if (stopPending) {
        stopPending = false;
        lua_sethook(state, HookThunk, lua_gethookmask(state), countInterval);
    }
    engine->StartTimer();
    int top = lua_gettop(state);
    lua_pushcfunction(state, Impl53CallGlobal);
    lua_pushlightuserdata(state, const_cast<char *>(name));
    int status = luab::PCall(state, 1, 1);
    std::any result;
    if (status == LUA_OK) {
        // The result is wrapped while it is still on the stack; lua_settop below removes it.
        result = luab::Object(state, -1);
    } else if (!ReportRealError(e, false)) {
        // The os.exit marker is not skipped for function calls, so here it does reach e. The
        // message points into a Lua string and must be used before lua_settop.
        const char *message = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "";
        e->Set(MsgScript::ScriptRuntimeError) << languageName << message;
    }
    lua_settop(state, top);
    engine->StopTimer();
    return result;
}

bool zqscript::impl53::IsFunction(const char *name)
{
    if (!state)
        return false;
    int type = LUA_TNIL;
    int top = lua_gettop(state);
    lua_pushcfunction(state, Impl53GlobalType);
    lua_pushlightuserdata(state, const_cast<char *>(name));
    lua_pushlightuserdata(state, &type);
    int status = lua_pcall(state, 2, 0, 0);
    lua_settop(state, top);
    // Only a real function counts: a table with a __call metamethod answers false, as does a
    // lookup that raises an error.
    return status == LUA_OK && type == LUA_TFUNCTION;
}

void zqscript::impl53::SetRealError(const Error &given)
{
    bool marker = given.GetSeverity() != E_EMPTY && given.CheckId(MsgScript::OsExitRealError);
    if (marker) {
        // The first hook to answer false vetoes the marker: later hooks are not asked and
        // realError keeps what it had. os.exit still raises its error, so the run then fails with
        // the "unavailable" text.
        for (RealErrorHook &hook : engine->realErrorHooks) {
            if (!hook(0))
                return;
        }
    }
    realError.Clear();
    realError = given;
    realError.Snap();
}

// --- os.execute ----------------------------------------------------------------------

int zqscript::impl53::os_execute(zqscript *)
{
    // Nothing with a destructor lives in this frame: the error below jumps
    // straight back into Lua.
    lua_State *L = hookState;
    int results = ExecuteCommand(L, executeFailure);
    if (results >= 0)
        return results;
    // Level 1 is the function that called os.execute, so the message starts with the script's
    // position. Pushing the text instead of formatting it leaves any '%' in it as it is.
    luaL_where(L, 1);
    lua_pushlstring(L, executeFailure.data(), executeFailure.size());
    lua_concat(L, 2);
    return lua_error(L);
}

int zqscript::impl53::ExecuteCommand(lua_State *L, std::string &failure)
{
    int argType = lua_type(L, 1);
    // Covers a missing argument (LUA_TNONE, -1) and nil (0). In Lua such a call asks whether a
    // shell is available, and the answer here is false.
    if (argType <= LUA_TNIL) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (argType != LUA_TSTRING && argType != LUA_TNUMBER) {
        failure = "bad argument #1 to 'execute' (string expected, got ";
        failure += lua_typename(L, argType);
        failure += ")";
        return -1;
    }
    size_t length = 0;
    // A number is converted to text in place, so os.execute(5) runs the command "5".
    const char *text = lua_tolstring(L, 1, &length);
    StrBuf command;
    command.Set(StrPtr(text, static_cast<int>(length)));
    command.TrimBlanks();

    // The command goes to the command interpreter as one argument: running it
    // is what os.execute is for.
    ArgumentList args;
    EnvironmentStore enviro;
    const char *shell = enviro.Get("ComSpec");
    if (shell && *shell)
        args.AddCmd(shell);
    else
        args.AddArg("cmd");
    args.AddArg("/C");
    args.AddArg(command.Text());

    Error local;
    ChildProcess child;
    int fds[2] = {-1, -1};
    child.StartArgs(args, ChildProcess::CPF_HIDE | ChildProcess::CPF_NOOUTPUT, fds, &local);

    bool stopped = false;
    if (!local.Test()) {
        // The count hook cannot fire while this C++ code waits, so the loop checks the time limit
        // itself. An engine already cancelled is not checked again and waits for the command to
        // end.
        while (!child.PollExit(100)) {
            if (!engine->cancelled && engine->OverTimeLimit()) {
                realError.Set(MsgScript::ScriptMaxRunErr) << "time" << FormatDuration(engine->timeLimit).c_str();
                realError.Snap();
                Impl53Debug("SCRIPT zq/os_execute scriptCancelMsg block\n");
                engine->cancelled = true;
                child.Terminate();
                stopped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Runs before the outcomes are told apart, so the pipe ends are closed on each path; -1 marks
    // one that was not opened.
    for (int fd : fds) {
        if (fd >= 0)
            plat::ClosePipe(fd);
    }
    if (stopped) {
        // Only a short label is needed, as the full time limit message is already in realError.
        failure = "zq/os_execute";
        return -1;
    }
    if (local.Test()) {
        StrBuf text;
        local.Fmt(&text, Error::EF_NEWLINE);
        failure = "zq/os_execute: ";
        failure += text.Text();
        return -1;
    }

    // The command's own exit status, as Lua's os.execute reports it.
    int code = child.Wait();
    // Exit status 0 gives true, "exit", 0; status 3 gives nil, "exit", 3.
    if (code == 0)
        lua_pushboolean(L, 1);
    else
        lua_pushnil(L);
    lua_pushstring(L, "exit");
    lua_pushinteger(L, code);
    return 3;
}

// --- Reports of the bindings ------------------------------------------------------------

bool CheckLuaResult(lua_State *L, int status, const char *language, const char *label, Error *e)
{
    if (status == LUA_OK || status == LUA_YIELD)
        return e->Test();
    std::string text = label;
    text += ": ";
    // An error value that is not a string adds nothing, leaving just the label and colon. With
    // label "load" and message "a.lua:1: oops" the text is "load: a.lua:1: oops".
    if (lua_type(L, -1) == LUA_TSTRING)
        text += lua_tostring(L, -1);
    e->Set(MsgScript::ScriptRuntimeError) << language << text.c_str();
    return true;
}

void ReportLuaException(const std::exception &ex, const char *language, const char *label, Error *e)
{
    // Builds the same "label: message" form as CheckLuaResult, so both kinds of failure read
    // alike.
    std::string text = label;
    text += ": ";
    text += ex.what();
    e->Set(MsgScript::ScriptRuntimeError) << language << text.c_str();
}
