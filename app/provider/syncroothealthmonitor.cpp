// The sync-root health monitor: its thread, the pass over the providers and
// the per-workspace back-off.

#include "app/provider/syncroothealthmonitor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "platform/clock.h"

namespace {

// Runs one background thread that sleeps for the check interval, calls the host's watchdog hooks
// and then checks the sync-root connection of the loaded providers. Starting and joining are
// guarded by monitorStartMutex, the stop flag by monitorMutex, and the hooks and clock by
// monitorHooksMutex, so a slow pass does not hold up a change of hooks. The back-off table is a
// local of the worker loop: a pass reads it to skip paths still waiting and writes the outcome
// back. Hooks are read afresh in each round, so they may be set before or after the start.
const char kMonitorStartLabel[] = "SyncRootHealthMonitor::EnsureStarted";
const char kMonitorLoopLabel[] = "SyncRootHealthMonitor::WorkerLoop";
const char kMonitorCheckLabel[] = "SyncRootHealthMonitor::CheckAllProviders";

// Start and stop: whether the thread was started, and the thread.
std::mutex monitorStartMutex;
// Stays true after Stop, so EnsureStarted does nothing from then on until ResetForTests clears it.
bool monitorStarted = false;
// Has to be joined through Stop before static destruction, because destroying a joinable
// std::thread calls std::terminate.
std::thread monitorThread;

// The stop request; the condition variable is notified only by Stop.
std::mutex monitorMutex;
std::condition_variable monitorWake;
bool stopRequested = false;

std::mutex monitorHooksMutex;
std::function<bool()> watchdogIsEnabled;
std::function<void()> watchdogEnsureAlive;
SyncRootHealthMonitor::Clock monitorClock;
// Starts at 30 * 1000 = 30000 ms. The loop reads it when a wait begins, so a new value counts from
// the next wait on; the back-off delays do not follow it.
std::atomic<int64_t> checkIntervalMs{SyncRootHealthMonitor::kCheckIntervalSeconds * 1000};

int64_t MonitorNowSeconds()
{
    SyncRootHealthMonitor::Clock clock;
    {
        std::lock_guard<std::mutex> lock(monitorHooksMutex);
        // Copied under the lock and called outside it, so an injected clock may itself use the
        // setters without deadlock.
        clock = monitorClock;
    }
    return clock ? clock() : static_cast<int64_t>(plat::TickCount64() / 1000);
}

}  // namespace

void SyncRootHealthMonitor::EnsureStarted()
{
    std::lock_guard<std::mutex> lock(monitorStartMutex);
    if (monitorStarted)
        return;
    try {
        {
            std::lock_guard<std::mutex> stopLock(monitorMutex);
            // Must be cleared before the thread exists: a flag left over from an earlier Stop
            // would end the new loop at its first wait.
            stopRequested = false;
        }
        monitorThread = std::thread(&SyncRootHealthMonitor::WorkerLoop);
        monitorStarted = true;
        provider_log::Write(provider_log::kInfo, kMonitorStartLabel, std::string("Sync root health monitor started"));
    } catch (...) {
        // Left not started, so that a later call tries again.
        provider_log::Write(provider_log::kError, kMonitorStartLabel,
                            std::string("Sync root health monitor failed to start"));
    }
}

void SyncRootHealthMonitor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(monitorMutex);
        // Set under the mutex the loop waits with; otherwise the notification could fall between
        // the loop's test of the flag and its sleep, and be lost.
        stopRequested = true;
    }
    monitorWake.notify_all();
    // Taken only after monitorMutex is released. EnsureStarted nests the two the other way round,
    // so holding both here could deadlock.
    std::lock_guard<std::mutex> lock(monitorStartMutex);
    if (!monitorThread.joinable())
        return;
    if (monitorThread.get_id() == std::this_thread::get_id()) {
        // Joining itself would deadlock; the loop ends at its next wait.
        provider_log::Write(provider_log::kError, kMonitorLoopLabel,
                            std::string("Sync root health monitor cannot be stopped from its own thread"));
        return;
    }
    // Joins with monitorStartMutex held, so EnsureStarted and IsRunning block until the pass in
    // progress has ended.
    monitorThread.join();
}

bool SyncRootHealthMonitor::IsRunning()
{
    std::lock_guard<std::mutex> lock(monitorStartMutex);
    return monitorThread.joinable();
}

void SyncRootHealthMonitor::SetWatchdogHooks(std::function<bool()> isEnabled, std::function<void()> ensureAlive)
{
    std::lock_guard<std::mutex> lock(monitorHooksMutex);
    watchdogIsEnabled = std::move(isEnabled);
    watchdogEnsureAlive = std::move(ensureAlive);
}

void SyncRootHealthMonitor::SetClock(Clock clock)
{
    std::lock_guard<std::mutex> lock(monitorHooksMutex);
    monitorClock = std::move(clock);
}

void SyncRootHealthMonitor::SetCheckInterval(std::chrono::milliseconds interval)
{
    checkIntervalMs = interval.count();
}

void SyncRootHealthMonitor::ResetForTests()
{
    Stop();
    std::lock_guard<std::mutex> lock(monitorStartMutex);
    monitorStarted = false;
}

int64_t SyncRootHealthMonitor::BackoffDelaySeconds(int32_t failures)
{
    // 30 s after the first failure, then doubled per further failure, at most 300 s.
    int64_t delay = kCheckIntervalSeconds;
    // Four failures give 30, 60, 120, 240; a fifth doubles to 480, which ends the loop and is cut
    // to 300. The bound on delay also keeps a large failure count from overflowing it.
    for (int32_t i = 1; i < failures && delay < kMaxBackoffSeconds; ++i)
        delay *= 2;
    return std::min(delay, kMaxBackoffSeconds);
}

void SyncRootHealthMonitor::WorkerLoop()
{
    BackoffTable table;
    for (;;) {
        {
            // The predicate is tested before sleeping, so a stop requested during a pass ends the
            // loop without another full interval.
            std::unique_lock<std::mutex> lock(monitorMutex);
            // The predicate makes a spurious wake-up wait again for the rest.
            monitorWake.wait_for(lock, std::chrono::milliseconds(checkIntervalMs.load()),
                                 [] { return stopRequested; });
            if (stopRequested)
                return;
        }
        std::function<bool()> isEnabled;
        std::function<void()> ensureAlive;
        {
            std::lock_guard<std::mutex> lock(monitorHooksMutex);
            isEnabled = watchdogIsEnabled;
            ensureAlive = watchdogEnsureAlive;
        }
        // The watchdog and the check have a try block each, so a failure in one does not skip the
        // other, and an exception leaving the thread function would terminate the process.
        try {
            if (isEnabled && ensureAlive && isEnabled())
                ensureAlive();
        } catch (...) {
            provider_log::Write(provider_log::kError, kMonitorLoopLabel, std::string("Watchdog check failed"));
        }
        try {
            CheckAllProviders(table);
        } catch (...) {
            provider_log::Write(provider_log::kError, kMonitorLoopLabel, std::string("Sync root health check pass failed"));
        }
    }
}

void SyncRootHealthMonitor::CheckAllProviders(BackoffTable &table)
{
    // The snapshot keeps every provider alive until the pass is over, even
    // when the collection drops it meanwhile.
    std::vector<std::shared_ptr<VessixProvider>> providers = ProviderCollection::Instance()->GetProviders();
    // Read once, so back-offs set in this pass count from its start, however long the individual
    // checks take.
    const int64_t now = MonitorNowSeconds();
    std::set<std::u16string> seen;
    for (const std::shared_ptr<VessixProvider> &provider : providers) {
        if (!provider)
            continue;
        const std::u16string path = provider->GetClientPath();
        // Recorded before the back-off test, so a path that is skipped still counts as present and
        // keeps its entry in the clean-up below.
        seen.insert(path);
        SyncRootBackoff &entry = table[path];
        if (now < entry.notBefore)
            continue;
        bool connected;
        try {
            connected = provider->EnsureSyncRootConnection();
        } catch (...) {
            provider_log::Write(provider_log::kError, kMonitorCheckLabel,
                                std::string("Health check failed for a provider; continuing with the rest"));
            // The entry stays as it was: an exception neither counts as a failed attempt nor
            // clears earlier ones.
            continue;
        }
        if (connected) {
            entry = SyncRootBackoff{};
        } else {
            entry.failures += 1;
            // With now = 100, a first failure gives 130 and a third gives 100 + 120 = 220. The
            // test above is strict, so a pass at exactly 130 checks again.
            entry.notBefore = now + BackoffDelaySeconds(entry.failures);
        }
    }
    // Removed workspaces leave no trace.
    for (auto it = table.begin(); it != table.end();)
        it = seen.count(it->first) ? std::next(it) : table.erase(it);
}
