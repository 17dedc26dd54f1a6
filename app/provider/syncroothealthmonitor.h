// The process's sync-root health monitor: one background thread that every 30
// seconds checks the cloud-files connection of every loaded workspace
// (VessixProvider::EnsureSyncRootConnection), so that dead connections are
// re-established and failed first connections retried, and that keeps the
// watchdog alive when the watchdog is enabled. A workspace whose connect
// attempts fail is checked again only after 30, 60, 120, 240 and then every
// 300 seconds; one success clears its back-off.
//
// The application host starts it once after loading the saved workspaces and
// stops it at exit. The watchdog belongs to the host, which hands it in as two
// hooks, so that this module does not depend on the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class SyncRootHealthMonitor {
public:
    // The back-off of one client path: consecutive failed connect attempts and
    // the earliest time of the next check (seconds since system start).
    struct SyncRootBackoff {
        int32_t failures = 0;
        int64_t notBefore = 0;
    };
    // Keyed by the client path exactly as the provider stores it.
    using BackoffTable = std::map<std::u16string, SyncRootBackoff>;

    static constexpr int64_t kCheckIntervalSeconds = 30;
    static constexpr int64_t kMaxBackoffSeconds = 300;

    // Starts the monitor thread on the first successful call; later calls do
    // nothing. A failure to start is logged, never thrown.
    static void EnsureStarted();
    // Asks the thread to end and joins it; a pass in progress finishes first.
    // Never call it from the monitor thread.
    static void Stop();
    static bool IsRunning();

    // The watchdog of the application host: whether it is enabled, and the
    // call that keeps it alive. Either may be null (no watchdog).
    static void SetWatchdogHooks(std::function<bool()> isEnabled, std::function<void()> ensureAlive);

    // The clock of the back-off, in whole seconds since system start; null
    // restores the tick counter (tests inject their own).
    using Clock = std::function<int64_t()>;
    static void SetClock(Clock clock);
    // The wait between passes (30 s; tests shorten it).
    static void SetCheckInterval(std::chrono::milliseconds interval);
    // Tests: after Stop, lets EnsureStarted start a new thread.
    static void ResetForTests();

    // One pass over every provider of the collection, with the back-off of the
    // calling thread. Public so that tests can drive passes one by one.
    static void CheckAllProviders(BackoffTable &table);
    // The wait after the failures-th failed connect attempt (failures >= 1).
    static int64_t BackoffDelaySeconds(int32_t failures);

private:
    static void WorkerLoop();
};
