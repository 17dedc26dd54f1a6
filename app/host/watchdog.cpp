/*
 * Restarts a packaged application that ended without an orderly exit, half of the work running in
 * the service and half in a child process. The service half keeps its event, child handle and
 * back-off in one mutex-guarded state, which SpawnWatchdogProcess must fill before
 * EnsureWatchdogAlive can replace a lost child. SignalCleanShutdown marks an orderly end. The
 * child half, RunWatchdogProcess, waits for the service to end, then DecideAfterServiceEnd checks
 * event, session, settings, pipe and restart budget before ActivatePackagedApp runs. A
 * session-ending flag cuts the child's waits short, and the Environment hooks let tests replace
 * system calls.
 */
#include "app/host/watchdog.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/host/log/applogger.h"
#include "app/host/log/logsetup.h"
#include "app/host/log/rollingfilesink.h"
#include "app/provider/namedpipeserver.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/package.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/signal.h"
#include "platform/text.h"

namespace Watchdog {

namespace {

constexpr char16_t kWatchdogKey[] = u"Software\\Vantorix Software\\Vessix\\watchdog";
// Compared with >= in SpawnWatchdogProcess, so a path of 259 characters passes and one of 260 is
// refused.
constexpr size_t kModulePathLimit = 260;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochSeconds1601 = 11644473600ull;

// --- Shared -------------------------------------------------------------------------------

std::mutex &EnvironmentMutex()
{
    static std::mutex mutex;
    return mutex;
}

Environment &EnvironmentSlot()
{
    static Environment environment;
    return environment;
}

// Returns a copy, so the hooks run without EnvironmentMutex held. A hook may therefore take long,
// or call SetEnvironmentForTests itself, without blocking or deadlocking others.
Environment CurrentEnvironment()
{
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    return EnvironmentSlot();
}

// Whole seconds since 1601, the milliseconds cut off. The registry window start and the process
// creation time count from the same epoch, which is why the Unix time is shifted: Unix second 0
// becomes 11644473600.
uint64_t WatchdogNowSeconds()
{
    Environment env = CurrentEnvironment();
    if (env.nowSeconds)
        return env.nowSeconds();
    int64_t seconds = 0;
    int milliseconds = 0;
    plat::SystemTimeNow(&seconds, &milliseconds);
    return static_cast<uint64_t>(seconds) + kUnixEpochSeconds1601;
}

// A packaged process here has no application id of its own; the family
// name gives it ("<family>!App").
std::u16string DefaultAppUserModelId()
{
    return std::u16string();
}

std::u16string DefaultPackageFamilyName()
{
    std::u16string family;
    return plat::GetCurrentPackageFamilyName(family) ? family : std::u16string();
}

// The activation manager: the installed package of the id's family is
// started with the argument.
plat::HRESULT DefaultActivateApplication(const std::u16string &appId, const std::u16string &argument,
                                         uint32_t *processId)
{
    // With "Family!App" this gives "Family". An id without "!" is taken whole, as find then
    // returns npos and substr runs to the end.
    const std::u16string family = appId.substr(0, appId.find(u'!'));
    std::vector<plat::Package> packages;
    if (!plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN, packages))
        return plat::HResultFromLastError();
    // The first package of the family decides the result: when its activation fails, the error is
    // returned and no further package is tried.
    for (const plat::Package &package : packages) {
        if (package.familyName != family)
            continue;
        int pid = 0;
        if (!plat::ActivatePackage(package.fullName, {plat::Utf16ToUtf8Lenient(argument)}, &pid))
            return plat::HResultFromLastError();
        *processId = static_cast<uint32_t>(pid);
        return plat::S_OK;
    }
    return plat::HResultFromWin32(plat::ERROR_NOT_FOUND);
}

// The pipe exists when asking for it without waiting succeeds or fails for
// any reason other than "not found".
bool DefaultPipeExists(const std::string &pipeName)
{
    // A pipe whose instances are all busy makes the wait fail with another error than "not found",
    // so it still counts as served.
    if (plat::WaitNamedPipe(pipeName, 0))
        return true;
    return plat::GetLastError() != plat::ERROR_FILE_NOT_FOUND;
}

// --- Service side state -------------------------------------------------------------------

struct ServiceState {
    // Guards the fields below. It is not recursive, so code that already holds it must call
    // SpawnWatchdogChildLocked and not SpawnWatchdogChild.
    std::mutex mutex;
    uint32_t pid = 0;
    uint64_t creationTime = 0;
    plat::NamedEventHandle event = plat::kInvalidNamedEvent;
    std::string modulePath;
    plat::ProcessHandle child;
    // Set once the first child has been spawned. While it is false, EnsureWatchdogAlive does
    // nothing, so a start that could not arm the watchdog is not retried by it.
    bool armed = false;
    // Failed re-spawns in a row; it selects the next delay and is cleared by a success.
    uint32_t failures = 0;
    // In seconds of the tick count, not of the wall clock, so a changed system time does not move
    // the next attempt.
    uint64_t nextAttempt = 0;
};

ServiceState &Service()
{
    static ServiceState state;
    return state;
}

// The caller holds the state's mutex.
bool SpawnWatchdogChildLocked(ServiceState &state)
{
    char commandLine[kCommandLineCapacity];
    const int length = std::snprintf(commandLine, sizeof commandLine, "\"%s\" watchdog %" PRIu32 " %" PRIu64 " %" PRIu64,
                                     state.modulePath.c_str(), state.pid, state.creationTime,
                                     static_cast<uint64_t>(state.event));
    // snprintf returns the length it needed without the terminator, so a result equal to the
    // capacity already means a cut line: of 388 bytes, 387 can be text. A cut line would hand the
    // child a wrong number, so nothing is spawned.
    if (length < 0 || static_cast<size_t>(length) >= sizeof commandLine) {
        VXLOG(LOG_ERROR) << "Watchdog not armed: command line construction failed";
        return false;
    }
    // The child inherits the clean-shutdown event and nothing else, at the
    // same handle value. It gets its own session, so that a Ctrl-C meant for
    // the service's terminal does not end the watchdog with it.
    plat::SpawnOptions options;
    options.argv = plat::SplitCommandLine(commandLine);
    // The program path is put back exactly as stored, whatever splitting the quoted text made of
    // it.
    if (!options.argv.empty())
        options.argv[0] = state.modulePath;
    options.inheritFds.push_back(state.event);
    options.detached = true;
    plat::ProcessHandle child;
    Environment env = CurrentEnvironment();
    const bool spawned = env.spawnChild ? env.spawnChild(options, child) : plat::SpawnProcess(options, child);
    if (!spawned) {
        VXLOG(LOG_ERROR) << "Failed to spawn watchdog process with " << plat::CodeBytes(plat::GetLastError());
        return false;
    }
    VXLOG(LOG_INFO) << "Watchdog process spawned as pid " << child.Pid();
    // Stored only after a successful spawn; on failure the state keeps its old handle, and
    // EnsureWatchdogAlive sees the child as gone again at its next attempt.
    state.child = std::move(child);
    return true;
}

// --- Watchdog side state ------------------------------------------------------------------

std::atomic<bool> &SessionEndingFlag()
{
    // Atomic because the session watch sets it while the watchdog's main flow reads it without a
    // lock.
    static std::atomic<bool> flag{false};
    return flag;
}

// The watchdog's message queue: woken whenever a session message arrives.
plat::Event *SessionMessages()
{
    // Created on first use and kept until the process ends, so the session watch can signal it at
    // any time. It may be null, and its users test for that.
    static plat::Event *event = plat::CreateEvent(false, false);
    return event;
}

// The session watch: the end of the user's session reaches a process here
// as a hang-up or a termination request.
bool WatchdogSessionWatch(plat::ConsoleEvent event)
{
    // Other console events, such as Ctrl-C, return false and are left to whatever else handles
    // them.
    if (event != plat::ConsoleEvent::Close && event != plat::ConsoleEvent::Shutdown &&
        event != plat::ConsoleEvent::Logoff)
        return false;
    SetSessionEnding(true);
    return true;
}

// Accepts plain decimal digits only: no sign, space or empty text. On failure out stays untouched.
bool ParseWatchdogNumber(const char *text, uint64_t &out)
{
    if (!text || !*text)
        return false;
    uint64_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap. For 18446744073709551615
        // the last step has value 1844674407370955161 and digit 5, which just passes; a last digit
        // of 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// A registry value of exactly the type and size, else 0.
uint64_t ReadRestartValue(const plat::RegKey &key, std::u16string_view name, uint32_t type, size_t size)
{
    plat::RegValue value;
    if (plat::RegQueryValue(key, name, value) != 0 || value.type != type || value.data.size() != size)
        return 0;
    uint64_t v = 0;
    // Assembles the bytes from the last to the first, as the registry stores numbers
    // little-endian: 05 00 00 00 gives 5.
    for (size_t i = size; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(value.data[i]);
    return v;
}

// The watchdog's own log, removed again when the role ends (tests run the
// role inside their own process).
class WatchdogLogScope {
public:
    WatchdogLogScope()
    {
        plat::WinPath profile;
        std::u16string file = u"vessix-watchdog.csv";
        profileFound_ = plat::GetProfileDirectory(profile);
        if (profileFound_) {
            std::u16string folder = profile.Text();
            if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/')
                folder += u'\\';
            folder += u".vessix";
            CreateLogFolder(plat::WinPath(folder));
            file = folder + u"\\vessix-watchdog.csv";
        }
        sink_ = std::make_shared<RollingFileSink>(plat::WinPath(file), kLogMaxFileSize, kLogMaxFiles);
        // Read before it is overwritten, so that the destructor can restore the level the process
        // had.
        previousSeverity_ = AppLog().MaxSeverity();
        AppLog().SetMaxSeverity(LOG_INFO);
        AppLog().AddAppender(sink_);
        // Logged after the appender was added, so the warning reaches the fallback file itself.
        if (!profileFound_)
            VXLOG(LOG_WARNING) << "Profile path unavailable; watchdog log fell back to the working directory";
    }
    ~WatchdogLogScope()
    {
        // Flushed while the sink is still attached, so that pending lines reach the file before it
        // is removed.
        AppLog().Flush();
        AppLog().RemoveAppender(sink_.get());
        AppLog().SetMaxSeverity(previousSeverity_);
    }
    WatchdogLogScope(const WatchdogLogScope &) = delete;
    WatchdogLogScope &operator=(const WatchdogLogScope &) = delete;

private:
    std::shared_ptr<RollingFileSink> sink_;
    bool profileFound_ = false;
    int previousSeverity_ = LOG_DEBUG;
};

// Keeps the session watch registered for the lifetime of the object and removes it only if
// registering worked.
class SessionWatchScope {
public:
    SessionWatchScope() : registered_(plat::AddConsoleControlHandler(WatchdogSessionWatch)) {}
    ~SessionWatchScope()
    {
        if (registered_)
            plat::RemoveConsoleControlHandler(WatchdogSessionWatch);
    }
    SessionWatchScope(const SessionWatchScope &) = delete;
    SessionWatchScope &operator=(const SessionWatchScope &) = delete;

private:
    bool registered_;
};

void LogSessionEnding()
{
    VXLOG(LOG_INFO) << "Session ending; watchdog exiting without restart";
}

// Returns the child's exit code: 0 when the matter is settled (clean exit, session end, disabled,
// already served, relaunched), 1 when it gives up. The checks run from the cheapest and most
// certain to the ones that wait, and the restart budget is touched last, so a case settled earlier
// costs no restart.
int DecideAfterServiceEnd(uint64_t pid, uint64_t creationTime, bool haveEvent, plat::NamedEventHandle event)
{
    // Without the event a crash cannot be told from an orderly exit, and a relaunch could bring
    // back an application the user has closed.
    if (!haveEvent) {
        VXLOG(LOG_ERROR) << "No usable clean-shutdown event; declining to relaunch";
        return 1;
    }
    // A timeout of 0 only polls: the service has already ended, so a signal it meant to give has
    // been given.
    if (plat::WaitForNamedEvent(event, 0) == plat::WAIT_OBJECT_0) {
        VXLOG(LOG_INFO) << "Service exited cleanly; watchdog done";
        return 0;
    }
    if (SessionEndingFlag().load()) {
        LogSessionEnding();
        return 0;
    }
    if (!IsEnabled()) {
        VXLOG(LOG_INFO) << "Service died but watchdog is disabled; not restarting";
        return 0;
    }
    VXLOG(LOG_WARNING) << "Service pid " << static_cast<unsigned long long>(pid)
                       << " exited without a clean shutdown";
    // A session end can stop the service before this process hears of it; the two seconds give
    // that notice time to arrive.
    if (PumpMessagesFor(kUncleanGraceMs)) {
        LogSessionEnding();
        return 0;
    }
    Environment env = CurrentEnvironment();
    auto pipeExists = env.pipeExists ? env.pipeExists : DefaultPipeExists;
    if (pipeExists(NamedPipeServer::kPipeName)) {
        // A pipe seen once may belong to an instance that is just going away. Only one that is
        // still there after three more seconds stops the relaunch.
        if (PumpMessagesFor(kPipeRecheckMs)) {
            LogSessionEnding();
            return 0;
        }
        if (pipeExists(NamedPipeServer::kPipeName)) {
            VXLOG(LOG_INFO) << "A service instance is already serving the named pipe; skipping relaunch";
            return 0;
        }
    }

    uint64_t start = 0;
    uint32_t count = 0;
    plat::RegKey key;
    if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, kWatchdogKey, plat::KEY_READ, key) == 0) {
        // Missing or malformed values read as 0, and a start of 0 means that there is no window
        // yet.
        start = ReadRestartValue(key, u"restartWindowStart", plat::REG_QWORD, 8);
        count = static_cast<uint32_t>(ReadRestartValue(key, u"restartCount", plat::REG_DWORD, 4));
    }
    const uint64_t now = WatchdogNowSeconds();
    // The window is fixed, not sliding: with a start of 1000, second 4599 still belongs to it and
    // second 4600 opens a new one. A start in the future, as after the clock was set back, also
    // opens a new one, and testing it first keeps now - start from wrapping.
    if (!(start != 0 && start <= now && now - start < kRestartWindowSeconds)) {
        start = now;
        count = 0;
    }
    // A stored count of 4 still allows the fifth restart; a stored 5 ends here.
    if (count >= kRestartLimit) {
        VXLOG(LOG_ERROR) << "Service died but restart limit (" << kRestartLimit << " per "
                         << static_cast<unsigned long long>(kRestartWindowSeconds)
                         << "s) is exhausted; giving up";
        WriteRestartWindow(start, count);
        return 1;
    }
    // Counted and written before the activation, because the relaunched service may die and have
    // its own watchdog read the budget while this process is still finishing.
    ++count;
    if (!WriteRestartWindow(start, count)) {
        const uint64_t nowFileTime = now * 10000000ull;
        // In 100 ns units. The current time was cut to whole seconds and can lie before the
        // creation time; that gives 0 here and not a huge unsigned number.
        const uint64_t lifetime = nowFileTime > creationTime ? nowFileTime - creationTime : 0;
        // With no persistent count, the lifetime is what breaks a crash loop: a service that died
        // after 45 s stays down, one that ran for 60 s or more is relaunched.
        if (lifetime < kMinimumUncountedLifetime) {
            VXLOG(LOG_ERROR) << "Restart window is not persistable and the service lived only "
                             << static_cast<unsigned long long>(lifetime / 10000000ull) << "s; not restarting";
            return 0;
        }
        VXLOG(LOG_WARNING) << "Restart window could not be persisted; continuing on the lifetime gate";
    }
    VXLOG(LOG_WARNING) << "Relaunching service for pid " << static_cast<unsigned long long>(pid);
    if (ActivatePackagedApp())
        return 0;
    // No application was started, so the restart just counted is given back; the window keeps its
    // start.
    count = count > 0 ? count - 1 : 0;
    WriteRestartWindow(start, count);
    return 1;
}

}  // namespace

// On unless switched off clearly: a missing key or value, an unreadable string or another type all
// leave the watchdog enabled.
bool IsEnabled()
{
    plat::RegKey key;
    if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, kWatchdogKey, plat::KEY_READ, key) != 0)
        return true;
    plat::RegValue value;
    if (plat::RegQueryValue(key, u"enabled", value) != 0)
        return true;
    // Only exactly four zero bytes switch it off; a DWORD of another size counts as enabled.
    if (value.type == plat::REG_DWORD)
        return !(value.data.size() == 4 && value.data == std::string(4, '\0'));
    if (value.type == plat::REG_SZ || value.type == plat::REG_EXPAND_SZ) {
        std::u16string text;
        if (plat::RegGetString(key, u"enabled", text) != 0)
            return true;
        // Folds ASCII capitals, so "FALSE" and "False" switch off too. The comparison is exact
        // otherwise: "no" or " 0" leaves the watchdog on.
        for (char16_t &c : text)
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
        return !(text == u"false" || text == u"0");
    }
    return true;
}

// Service and watchdog each build the name from the same two numbers, so a change of format must
// reach both. The creation time separates two processes that get the same id one after the other.
std::string MakeCleanShutdownEventName(uint32_t pid, uint64_t creationTime)
{
    return "Local\\Vessix-CleanShutdown-" + std::to_string(pid) + "-" + std::to_string(creationTime);
}

void SetEnvironmentForTests(Environment environment)
{
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    EnvironmentSlot() = std::move(environment);
}

// --- Service side ------------------------------------------------------------------------

void SpawnWatchdogProcess()
{
    if (!IsEnabled()) {
        VXLOG(LOG_INFO) << "Watchdog disabled by registry setting";
        return;
    }
    if (plat::IsDebuggerPresent()) {
        VXLOG(LOG_INFO) << "Watchdog not spawned under a debugger";
        return;
    }
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pid = static_cast<uint32_t>(plat::GetCurrentProcessId());
    if (!plat::GetProcessCreationTime(static_cast<int>(state.pid), &state.creationTime)) {
        VXLOG(LOG_ERROR) << "Watchdog not armed: GetProcessTimes failed with " << plat::CodeBytes(plat::GetLastError());
        return;
    }
    const std::string name = MakeCleanShutdownEventName(state.pid, state.creationTime);
    // Created before the child, whose command line carries the handle. If a later step fails, the
    // event stays in the state, and SignalCleanShutdown still signals and closes it.
    state.event = plat::CreateNamedEvent(name, false);
    if (state.event == plat::kInvalidNamedEvent) {
        VXLOG(LOG_ERROR) << "Watchdog not armed: failed to create clean-shutdown event with "
                         << plat::CodeBytes(plat::GetLastError());
        return;
    }
    std::string path;
    // The path is checked here, so that a later re-spawn can use the stored one without resolving
    // it again.
    if (!plat::GetModuleFileName(path) || path.size() >= kModulePathLimit) {
        const uint32_t code = path.size() >= kModulePathLimit ? plat::ERROR_INSUFFICIENT_BUFFER : plat::GetLastError();
        VXLOG(LOG_ERROR) << "Watchdog not armed: failed to resolve own module path with " << plat::CodeBytes(code);
        return;
    }
    state.modulePath = path;
    if (SpawnWatchdogChildLocked(state))
        state.armed = true;
}

// Needs the pid, creation time, event and path that SpawnWatchdogProcess stored. It leaves the
// armed flag and the back-off as they are.
bool SpawnWatchdogChild()
{
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    return SpawnWatchdogChildLocked(state);
}

void EnsureWatchdogAlive()
{
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.armed || !IsEnabled())
        return;
    // A wait of 0 that times out means that the child still runs. An ended child or an invalid
    // handle falls through to the re-spawn.
    if (state.child.IsValid() && state.child.Wait(0) == plat::WAIT_TIMEOUT)
        return;
    const uint64_t now = plat::TickCount64() / 1000;
    if (now < state.nextAttempt)
        return;
    // Logged for the first attempt only; while attempts keep failing, the counter is above 0 and
    // the line is not repeated.
    if (state.failures == 0)
        VXLOG(LOG_WARNING) << "Watchdog child is gone (killed by name or crashed); re-arming";
    if (SpawnWatchdogChildLocked(state)) {
        state.failures = 0;
        state.nextAttempt = 0;
        return;
    }
    // Failures in a row give 30, 60, 120, 240 and then 300 seconds, as 480 is capped. The shift
    // stops at 8, so a long run of failures cannot shift the bits out and bring the delay back to
    // 0.
    const uint64_t delay =
        std::min<uint64_t>(kRespawnMaxDelay, kRespawnFirstDelay << std::min<uint32_t>(state.failures, 8));
    ++state.failures;
    state.nextAttempt = now + delay;
}

bool SignalCleanShutdown()
{
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.event == plat::kInvalidNamedEvent)
        return false;
    const bool signalled = plat::SetNamedEvent(state.event);
    // The watchdog holds its own handle; the name goes with ours.
    plat::CloseNamedEvent(state.event);
    // Marks the event as gone, so a second call returns false and does not close the handle twice.
    state.event = plat::kInvalidNamedEvent;
    return signalled;
}

// The state keeps ownership; the handle is no longer usable after SignalCleanShutdown.
plat::NamedEventHandle CleanShutdownEvent()
{
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.event;
}

bool IsArmed()
{
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.armed;
}

// Reports the child started last and does not check whether it still runs.
int WatchdogProcessId()
{
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.child.IsValid() ? state.child.Pid() : 0;
}

void ResetServiceStateForTests()
{
    ServiceState &state = Service();
    std::lock_guard<std::mutex> lock(state.mutex);
    plat::CloseNamedEvent(state.event);
    state.event = plat::kInvalidNamedEvent;
    state.child = plat::ProcessHandle();
    state.armed = false;
    state.failures = 0;
    state.nextAttempt = 0;
    state.pid = 0;
    state.creationTime = 0;
    state.modulePath.clear();
}

// --- Watchdog side -----------------------------------------------------------------------

void SetSessionEnding(bool ending)
{
    // The flag is set before the event: a waiter woken by the event reads the flag at once and
    // would go back to waiting if the order were reversed.
    SessionEndingFlag().store(ending);
    if (plat::Event *messages = SessionMessages())
        plat::SetEvent(messages);
}

bool PumpMessagesFor(uint32_t milliseconds)
{
    Environment env = CurrentEnvironment();
    if (env.pumpMessagesFor)
        return env.pumpMessagesFor(milliseconds);
    const uint64_t start = plat::TickCount64();
    plat::Event *messages = SessionMessages();
    // The flag decides and the event only wakes. A wake without the flag starts another round with
    // the time that is left: after 500 of 2000 ms the next wait is 1500 ms.
    for (;;) {
        if (SessionEndingFlag().load())
            return true;
        const uint64_t elapsed = plat::TickCount64() - start;
        // Reads the flag once more, so a session end that arrives just as the time runs out is
        // still reported. Without an event there is nothing to wait on, and the answer comes at
        // once.
        if (elapsed >= milliseconds || !messages)
            return SessionEndingFlag().load();
        plat::Event *waits[] = {messages};
        plat::WaitForEvents(waits, 1, static_cast<uint32_t>(milliseconds - elapsed));
    }
}

bool WriteRestartWindow(uint64_t start, uint32_t count)
{
    plat::RegKey key;
    if (plat::RegCreateKey(plat::RegistryHive::CurrentUser, kWatchdogKey, plat::KEY_SET_VALUE, key) != 0)
        return false;
    // Both values are attempted even if the first fails; the result is true only when both were
    // stored.
    const bool startWritten = plat::RegSetQword(key, u"restartWindowStart", start) == 0;
    const bool countWritten = plat::RegSetDword(key, u"restartCount", count) == 0;
    return startWritten && countWritten;
}

bool ActivatePackagedApp()
{
    Environment env = CurrentEnvironment();
    std::u16string appId = env.appUserModelId ? env.appUserModelId() : DefaultAppUserModelId();
    if (appId.empty()) {
        const std::u16string family = env.packageFamilyName ? env.packageFamilyName() : DefaultPackageFamilyName();
        if (family.empty()) {
            VXLOG(LOG_ERROR) << "Watchdog has no package identity; cannot relaunch the packaged app";
            return false;
        }
        appId = family + u"!App";
    }
    auto activate = env.activateApplication ? env.activateApplication : DefaultActivateApplication;
    // Five attempts with ten seconds between them and none after the last, so at most about 40
    // seconds are spent waiting. A session end stops it before an attempt or during a wait.
    for (uint32_t attempt = 1; attempt <= kActivationAttempts; ++attempt) {
        if (SessionEndingFlag().load()) {
            VXLOG(LOG_INFO) << "Session ending; abandoning relaunch";
            return false;
        }
        uint32_t processId = 0;
        const plat::HRESULT hr = activate(appId, u"watchdog-restart", &processId);
        if (plat::Succeeded(hr)) {
            VXLOG(LOG_INFO) << "Watchdog relaunched " << plat::Narrow(appId) << " as pid " << processId;
            return true;
        }
        VXLOG(LOG_WARNING) << "Watchdog activation attempt " << attempt << " failed with " << plat::CodeBytes(hr);
        if (attempt < kActivationAttempts && PumpMessagesFor(kActivationRetryMs)) {
            VXLOG(LOG_INFO) << "Session ending; abandoning relaunch";
            return false;
        }
    }
    return false;
}

// Exit code 1 for unusable arguments comes before the log is opened and therefore leaves no trace
// in it.
int RunWatchdogProcess(const char *pidText, const char *creationTimeText, const char *eventText)
{
    uint64_t pid = 0;
    uint64_t creationTime = 0;
    uint64_t eventValue = 0;
    if (!ParseWatchdogNumber(pidText, pid) || !ParseWatchdogNumber(creationTimeText, creationTime) ||
        !ParseWatchdogNumber(eventText, eventValue) || pid < 1 || pid > 4294967295ull)
        return 1;

    plat::ProcessHandle service;
    bool serviceGone = !plat::OpenProcessForWait(static_cast<int>(pid), service);
    if (!serviceGone) {
        uint64_t actualCreation = 0;
        // Process ids are reused, so the creation time must match as well. If it cannot be read,
        // the process is taken as the right one and waited for.
        if (plat::GetProcessCreationTime(static_cast<int>(pid), &actualCreation) && actualCreation != creationTime) {
            // The id belongs to another process now.
            service = plat::ProcessHandle();
            serviceGone = true;
        }
    }

    WatchdogLogScope log;

    const std::string eventName = MakeCleanShutdownEventName(static_cast<uint32_t>(pid), creationTime);
    // A handle must fit an int. A larger number, such as a negative handle turned unsigned by the
    // service, becomes the invalid handle and leads to the opening by name below.
    plat::NamedEventHandle event =
        eventValue <= static_cast<uint64_t>(INT_MAX) ? static_cast<plat::NamedEventHandle>(eventValue)
                                                     : plat::kInvalidNamedEvent;
    bool haveEvent = true;
    // Only a handle opened here by name is closed here. An inherited one is left alone, as it may
    // be the service's own when the role runs inside one process.
    bool ownsEvent = false;
    // An event that is merely unsignalled times out; WAIT_FAILED means that the handle itself is
    // unusable.
    if (plat::WaitForNamedEvent(event, 0) == plat::WAIT_FAILED) {
        event = plat::OpenNamedEvent(eventName);
        haveEvent = event != plat::kInvalidNamedEvent;
        ownsEvent = haveEvent;
        VXLOG(LOG_WARNING) << "Inherited clean-shutdown handle was invalid; "
                           << (haveEvent ? "reopened the event by name" : "name-based open failed too");
    }

    // Declared after the log, so it is destroyed first and the session watch is gone before the
    // log's appender is removed.
    SessionWatchScope sessionWatch;

    if (!serviceGone) {
        VXLOG(LOG_INFO) << "Watchdog running for service pid " << static_cast<unsigned long long>(pid);
        plat::Event *messages = SessionMessages();
        for (;;) {
            const uint32_t woke = messages ? plat::WaitForProcessOrEvent(service, messages, plat::INFINITE)
                                           : service.Wait(plat::INFINITE);
            // Index 0 is the process and index 1 the message event. A message without the
            // session-ending flag just resumes the wait; an end of the process leaves the loop.
            if (messages && woke == plat::WAIT_OBJECT_0 + 1) {
                if (SessionEndingFlag().load()) {
                    // The service may still be running here, so the child leaves without judging
                    // the event or deleting its name.
                    service = plat::ProcessHandle();
                    LogSessionEnding();
                    if (ownsEvent)
                        plat::CloseNamedEvent(event);
                    return 0;
                }
                continue;
            }
            break;
        }
        service = plat::ProcessHandle();
    } else {
        VXLOG(LOG_WARNING) << "Service pid " << static_cast<unsigned long long>(pid)
                           << " was already gone when the watchdog started";
    }

    const int code = DecideAfterServiceEnd(pid, creationTime, haveEvent, event);
    // The service has ended: an event it could not remove itself (it crashed)
    // goes with the last holder.
    plat::DeleteNamedEventName(eventName);
    if (ownsEvent)
        plat::CloseNamedEvent(event);
    return code;
}

}  // namespace Watchdog
