/*
 * Puts one interface in front of the script interpreter and keeps the hooks and resource accounts
 * that go with it. The constructor builds the interpreter for the requested language; runs,
 * function calls and debug events are then forwarded to it. Runs and calls first pass a shared
 * guard that refuses a pending error and makes character-set changes local to the thread. Without
 * an interpreter, the forwarding methods give a fallback answer or write to the debug log. The
 * time account is a running sum that is compared with its limit on demand.
 */
#include "lib/script/zqscript.h"

#include "lib/i18n/globalcharset.h"
#include "lib/script/zqscriptimpl53.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"

#include <chrono>
#include <cstdio>
#include <typeinfo>

// The steady clock is not moved by changes to the system time. Its values mean something only as
// differences within one run of the machine.
int64_t zqscript::SteadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

zqscript::zqscript(int language, int apiVersion, Error *e) : apiVersion(apiVersion), language(language)
{
    if (language == LANG_LUA53) {
        // The interpreter receives this object while implementation is still null, so methods that
        // forward through implementation give their fallback answers until impl53's constructor
        // has returned.
        implementation = std::make_unique<impl53>(this, e);
        return;
    }
    e->Set(MsgSupp::InternalError) << "zqscript::zqscript() bad case!";
}

zqscript::~zqscript()
{
    // The interpreter goes first: closing the state may still run finalizers
    // that reach the accounts and hook lists.
    implementation.reset();
    realErrorHooks.clear();
    clientUserHooks.clear();
    clientApiHooks.clear();
}

// any_cast wants the exact type that was stored, not a convertible one: a bare lambda put into the
// std::any is rejected even if a hook could be made from it. The cast throws before push_back, so
// a rejected hook leaves the lists unchanged.
void zqscript::ConfigBinding(int kind, std::any hook, Error *e)
{
    try {
        switch (kind) {
        case HOOK_CLIENTAPI:
            clientApiHooks.push_back(std::any_cast<ClientApiHook>(hook));
            return;
        case HOOK_CLIENTUSER:
            clientUserHooks.push_back(std::any_cast<ClientUserHook>(hook));
            return;
        case HOOK_REALERROR:
            realErrorHooks.push_back(std::any_cast<RealErrorHook>(hook));
            return;
        default:
            e->Set(MsgSupp::InternalError) << "zqscript::ConfigBinding() bad case!";
            return;
        }
    } catch (const std::bad_any_cast &) {
        // The conversion's text as the system reports it on every platform.
        e->Set(MsgSupp::InternalError) << "zqscript::ConfigBinding() error! Bad any_cast";
    }
}

namespace {

// Switches the calling thread's character-set override on for one run, so that
// a script's character-set changes stay with this thread.
class ZqscriptPerThreadCharSet {
public:
    ZqscriptPerThreadCharSet() { GlobalCharSet::SetPerThread(true); }
    ~ZqscriptPerThreadCharSet() { GlobalCharSet::SetPerThread(false); }
    ZqscriptPerThreadCharSet(const ZqscriptPerThreadCharSet &) = delete;
    ZqscriptPerThreadCharSet &operator=(const ZqscriptPerThreadCharSet &) = delete;
};

// What every run does around the interpreter's own: a run asked for while an
// error is pending does not start (the error is not the script's), and the
// run keeps its character-set changes to this thread.
template <class Run>
bool ZqscriptRun(zqscript::impl *implementation, Error *e, Run run)
{
    if (e->Test()) {
        e->Set(MsgScript::DoNotBlameTheScript);
        return false;
    }
    // Nothing is added to e here, since the constructor has already reported a language it does
    // not support.
    if (!implementation)
        return false;
    ZqscriptPerThreadCharSet perThread;
    return run(*implementation);
}

}  // namespace

bool zqscript::DoFile(const char *path, Error *e)
{
    return ZqscriptRun(implementation.get(), e, [&](impl &run) { return run.DoFile(path, e); });
}

bool zqscript::DoFileContent(const char *path, const std::string &content, Error *e)
{
    return ZqscriptRun(implementation.get(), e, [&](impl &run) { return run.DoFileContent(path, content, e); });
}

bool zqscript::DoString(const char *text, Error *e)
{
    return ZqscriptRun(implementation.get(), e, [&](impl &run) { return run.DoString(text, e); });
}

// Repeats the guard of ZqscriptRun because the result is a std::any and not a bool. A refused call
// and a missing interpreter both give an empty any, so the caller has to look at e to tell them
// apart.
std::any zqscript::CallFunction(const char *name, Error *e)
{
    if (e->Test()) {
        e->Set(MsgScript::DoNotBlameTheScript);
        return std::any();
    }
    if (!implementation)
        return std::any();
    ZqscriptPerThreadCharSet perThread;
    return implementation->CallFunction(name, e);
}

bool zqscript::HasFunction(const char *name)
{
    return implementation && implementation->IsFunction(name);
}

const char *zqscript::GetLanguage()
{
    if (implementation)
        return implementation->GetLanguage();
    // The interpreter answers while it is being built too: the bindings it
    // registers then name the language in their failure reports.
    if (luaImpl)
        return luaImpl->GetLanguage();
    return "no scripting engine";
}

const char *zqscript::GetLanguageVersion()
{
    // Unlike GetLanguage, this does not consult luaImpl, so it gives the placeholder text while
    // the interpreter is being built.
    return implementation ? implementation->GetLanguageVersion() : "no scripting engine version";
}

void zqscript::StartDebug(int mode, const char **scriptName, const char *directory, Error *e)
{
    // A mode the interpreter cannot debug is passed over silently, and e stays as it was.
    if (implementation && implementation->CanDebug(mode))
        implementation->StartDebug(mode, scriptName, directory, e);
}

lua_State *zqscript::GetState()
{
    return implementation ? implementation->GetState() : nullptr;
}

void zqscript::SetRealError(const Error &e)
{
    if (language == LANG_LUA53 && implementation) {
        implementation->SetRealError(e);
        return;
    }
    // There is no Error parameter to report through, so the failure goes to the debug log.
    DebugLog::Printf("zqscript::SetRealError() bad case!\n");
}

void zqscript::debugCb(lua_Debug *record)
{
    if (language == LANG_LUA53 && implementation) {
        implementation->debugHook(this, record);
        return;
    }
    DebugLog::Printf("zqscript::debugCb() bad case!\n");
}

int zqscript::os_execute()
{
    if (language == LANG_LUA53 && implementation)
        return implementation->os_execute(this);
    DebugLog::Printf("zqscript::os_execute() bad case!\n");
    return 1;
}

void zqscript::StartTimer()
{
    start = now();
}

// Moves start forward after adding the interval, so repeated calls count no time twice. Started at
// 100 and stopped at 130 and 150, the account grows by 30 and then by 20.
void zqscript::StopTimer()
{
    int64_t t = now();
    elapsed += t - start;
    start = t;
}

// Brings the account up to date first, so it can be polled during a run, provided StartTimer was
// called before. A limit of 0 means no limit, and reaching the limit exactly already counts as
// over.
bool zqscript::OverTimeLimit()
{
    StopTimer();
    return timeLimit != 0 && elapsed >= timeLimit;
}

// Follows the same rule as the time limit: 0 switches the check off, and equality counts as over.
bool zqscript::OverMemoryLimit() const
{
    return memoryLimit != 0 && bytesInUse >= memoryLimit;
}

// Fractions of a second are dropped, and hours are not wrapped into days. 3725000000000 ns is 3725
// seconds and gives "01:02:05"; one hundred hours give "100:00:00".
std::string FormatDuration(int64_t nanoseconds)
{
    long long hours = nanoseconds / 3600000000000LL;
    long long minutes = (nanoseconds / 60000000000LL) % 60;
    long long seconds = (nanoseconds / 1000000000LL) % 60;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", hours, minutes, seconds);
    return text;
}

std::string FormatInt(uint32_t value)
{
    return std::to_string(value);
}
