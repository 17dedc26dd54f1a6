// The watchdog: a second process of the same program that waits for the
// service (the running application) to end and, when it ended without having
// said goodbye, relaunches the packaged application, at most five times an
// hour.
//
// The service arms it at start (SpawnWatchdogProcess): it creates the named
// clean-shutdown event, which the child inherits, and starts
//
//     "<program>" watchdog <service pid> <service creation time> <event handle>
//
// At the very end of its orderly exit the service signals the event
// (SignalCleanShutdown); a crash or a kill leaves it unsignalled. The health
// monitor calls EnsureWatchdogAlive every 30 seconds, which starts a new
// watchdog when the old one has gone, backing off after failures.
//
// The restart budget lives in the registry, under the current user's key
// "Software\Vantorix Software\Vessix\watchdog": "restartWindowStart"
// (REG_QWORD, seconds since 1601) and "restartCount" (REG_DWORD). The user
// switches the watchdog off with "enabled" = 0 (REG_DWORD) or "false" / "0"
// (REG_SZ, REG_EXPAND_SZ).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/namedevent.h"
#include "platform/process.h"

namespace Watchdog {

inline constexpr uint32_t kRestartLimit = 5;
inline constexpr uint64_t kRestartWindowSeconds = 3600;
// The service must have lived this long before a relaunch that cannot be
// counted in the registry.
inline constexpr uint64_t kMinimumUncountedLifetime = 600000000;  // 60 s in 100 ns
inline constexpr uint32_t kUncleanGraceMs = 2000;
inline constexpr uint32_t kPipeRecheckMs = 3000;
inline constexpr uint32_t kActivationAttempts = 5;
inline constexpr uint32_t kActivationRetryMs = 10000;
inline constexpr uint64_t kRespawnFirstDelay = 30;
inline constexpr uint64_t kRespawnMaxDelay = 300;
// The whole child command line, terminator included, must fit this.
inline constexpr size_t kCommandLineCapacity = 388;
inline constexpr char kRegistryKey[] = "Software\\Vantorix Software\\Vessix\\watchdog";
inline constexpr char kLogFileName[] = "vessix-watchdog.csv";
inline constexpr uint64_t kLogMaxFileSize = 1048576;
inline constexpr int kLogMaxFiles = 3;

// Whether the watchdog is on; read anew at every call.
bool IsEnabled();

// "Local\Vessix-CleanShutdown-<pid>-<creation time>".
std::string MakeCleanShutdownEventName(uint32_t pid, uint64_t creationTime);

// --- Service side ------------------------------------------------------------------------

// Arms the watchdog at start, or logs why not; never fails the start.
void SpawnWatchdogProcess();
// Re-spawns a vanished watchdog, with back-off (30 s doubling to 300 s).
void EnsureWatchdogAlive();
// Starts one watchdog from the stored state; true when it runs.
bool SpawnWatchdogChild();
// Exit step of the service: signals the clean-shutdown event when it exists.
// True when it was signalled.
bool SignalCleanShutdown();
// The event's handle (kInvalidNamedEvent while not armed).
plat::NamedEventHandle CleanShutdownEvent();
bool IsArmed();
// The running watchdog's process id, 0 when none was started.
int WatchdogProcessId();

// --- Watchdog side -----------------------------------------------------------------------

// The whole watchdog role (the three texts after "watchdog"); the exit code.
int RunWatchdogProcess(const char *pidText, const char *creationTimeText, const char *eventText);
// Relaunches the packaged application with "watchdog-restart".
bool ActivatePackagedApp();
// Waits up to the time for a session end: true (at once) when the session is
// ending, false when the time has passed.
bool PumpMessagesFor(uint32_t milliseconds);
// Writes the restart window; true when both values were written.
bool WriteRestartWindow(uint64_t start, uint32_t count);

// What the watchdog asks of the system, replaceable by tests. An empty member
// uses the real one.
struct Environment {
    // Seconds since 1601 (UTC), now.
    std::function<uint64_t()> nowSeconds;
    // The wait of PumpMessagesFor.
    std::function<bool(uint32_t milliseconds)> pumpMessagesFor;
    // This process's application user model id ("" when it has none) and
    // package family name ("" when none).
    std::function<std::u16string()> appUserModelId;
    std::function<std::u16string()> packageFamilyName;
    // Activates the application with the argument; S_OK and the new process's
    // id, or the failure.
    std::function<plat::HRESULT(const std::u16string &appUserModelId, const std::u16string &argument,
                                uint32_t *processId)>
        activateApplication;
    // Whether a named pipe is served (the devEdoz pipe's presence check).
    std::function<bool(const std::string &pipeName)> pipeExists;
    // Service side: starts the watchdog child (default: plat::SpawnProcess).
    std::function<bool(const plat::SpawnOptions &options, plat::ProcessHandle &out)> spawnChild;
};
void SetEnvironmentForTests(Environment environment);
// Forgets the service-side state (tests): closes the event and the stored
// watchdog handle, clears the armed flag and the back-off.
void ResetServiceStateForTests();
// Sets the session-ending flag as the end of the user's session does (tests,
// and the console control events of the watchdog process).
void SetSessionEnding(bool ending);

}  // namespace Watchdog
