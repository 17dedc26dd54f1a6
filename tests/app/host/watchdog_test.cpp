// The watchdog run inside the test process: its decision after the service
// has ended (clean exit, restart budget, pipe already served, session end,
// activation failures, a lost event handle), its argument checks, the
// registry switch, and the service side's spawn and re-spawn back-off. Clocks,
// waits and the activation are injected; the service is a real process.

#include "app/host/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/host/log/applogger.h"
#include "envguard.h"
#include "logtestfiles.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/namedevent.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace watchdog_test {

// The tests read and write restartWindowStart, restartCount and enabled under this key with the
// plain registry calls, so a value stored under another name or type by the watchdog makes them
// fail.
constexpr char16_t kKey[] = u"Software\\Vantorix Software\\Vessix\\watchdog";
// Whole seconds, whereas a process creation time counts units of 100 ns; a test that mixes the two
// has to divide by 10000000 first.
constexpr uint64_t kNow = 13400000000ull;  // seconds since 1601, some day in 2025

// A real process that has ended and been reaped: its id and creation time.
struct GoneService {
    uint32_t pid = 0;
    uint64_t creationTime = 0;
};

// The id alone may be handed to a new process after the reaping, so the creation time goes with
// it; together they name this one process.
GoneService MakeGoneService()
{
    plat::SpawnOptions options;
    options.argv = {"/bin/true"};
    plat::ProcessHandle child;
    EXPECT_TRUE(plat::SpawnProcess(options, child));
    GoneService out;
    out.pid = static_cast<uint32_t>(child.Pid());
    // Has to come before Wait: a child that has ended but is not yet reaped still has its id and
    // creation time, a reaped one does not.
    EXPECT_TRUE(plat::GetProcessCreationTime(child.Pid(), &out.creationTime));
    child.Wait(plat::INFINITE);
    child.Close();
    return out;
}

// The injected functions read the fixture's fields when they are called, not when they are
// installed. A test can therefore set now, appId, pipeServed and the like at any point before Run,
// and read what happened from pumps, activations and the captured log.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The three variables point into the test's own temporary directory, so log file, registry
        // values and pipes neither come from the user's account nor pass from one test to the
        // next.
        env.Set("HOME", dir.Path());
        env.Set("VESSIX_REGISTRY_DIR", dir / "registry");
        env.Set("VESSIX_PIPE_DIR", dir / "pipes");
        capture = std::make_shared<logtest::CaptureSink>();
        AppLog().AddAppender(capture);
        // Other tests of this executable may have left another level.
        savedSeverity = AppLog().MaxSeverity();
        AppLog().SetMaxSeverity(LOG_DEBUG);
        // The flag is static and outlives a fixture; left set by an earlier test, it would end the
        // watchdog before its decision.
        Watchdog::SetSessionEnding(false);
        Watchdog::Environment e;
        e.nowSeconds = [this] { return now; };
        // Records the requested pause and returns at once, so no test sits through a grace period.
        // A result of true tells the watchdog that the session ended during the pause.
        e.pumpMessagesFor = [this](uint32_t ms) {
            pumps.push_back(ms);
            return sessionEndsInPump;
        };
        e.appUserModelId = [this] { return appId; };
        e.packageFamilyName = [this] { return family; };
        // Identifier and argument are stored as one string with a blank between them, which lets a
        // test compare both at once. The call is recorded before the result is chosen, so failed
        // attempts count too.
        e.activateApplication = [this](const std::u16string &id, const std::u16string &argument, uint32_t *pid) {
            activations.push_back(id + u" " + argument);
            *pid = 4242;
            return activationsFailing ? plat::HRESULT(plat::E_ACCESSDENIED) : plat::S_OK;
        };
        e.pipeExists = [this](const std::string &) { return pipeServed; };
        Watchdog::SetEnvironmentForTests(e);
    }
    void TearDown() override
    {
        // The installed functions hold a pointer to this fixture, so they must be replaced before
        // it is destroyed.
        Watchdog::SetEnvironmentForTests({});
        Watchdog::SetSessionEnding(false);
        AppLog().RemoveAppender(capture.get());
        AppLog().SetMaxSeverity(savedSeverity);
        for (plat::NamedEventHandle h : events)
            plat::CloseNamedEvent(h);
    }

    // The clean-shutdown event of a service, made as the service makes it.
    plat::NamedEventHandle MakeEvent(const GoneService &service)
    {
        // The name is built from both id and creation time, so a later process with the same id
        // gets another event. The handle stays open until TearDown; while it is open the event can
        // also be found by its name.
        plat::NamedEventHandle h =
            plat::CreateNamedEvent(Watchdog::MakeCleanShutdownEventName(service.pid, service.creationTime), false);
        EXPECT_NE(h, plat::kInvalidNamedEvent);
        events.push_back(h);
        return h;
    }

    // Hands over the values as decimal text, as they would stand on a command line. The watchdog
    // runs in this same process, so the handle's number is valid here without any inheritance.
    int Run(const GoneService &service, plat::NamedEventHandle event)
    {
        return Watchdog::RunWatchdogProcess(std::to_string(service.pid).c_str(),
                                            std::to_string(service.creationTime).c_str(),
                                            std::to_string(event).c_str());
    }

    // Searches for a part of the message in all entries the current sink has taken since it was
    // attached. A match may therefore come from an earlier Run in the same test unless the sink
    // was replaced.
    bool Logged(const std::string &text)
    {
        for (const auto &e : capture->Entries())
            if (e.message.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::string Messages()
    {
        std::string out;
        for (const auto &e : capture->Entries())
            out += e.message + "\n";
        return out;
    }

    // ASSERT_TRUE leaves only this helper, not the calling test: after a failed write the test is
    // marked as failed but goes on.
    void SetWindow(uint64_t start, uint32_t count)
    {
        ASSERT_TRUE(Watchdog::WriteRestartWindow(start, count));
    }

    // Goes to the registry itself rather than through Watchdog, so the stored form is checked as
    // well. If the key does not exist, the result is {0, 0}.
    std::pair<uint64_t, uint32_t> Window()
    {
        plat::RegKey key;
        uint64_t start = 0;
        uint32_t count = 0;
        if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, kKey, plat::KEY_READ, key) == 0) {
            plat::RegGetQword(key, u"restartWindowStart", start);
            plat::RegGetDword(key, u"restartCount", count);
        }
        return {start, count};
    }

    // Takes the type and the raw bytes separately, which makes it possible to store data that does
    // not fit its type, such as a REG_DWORD of two bytes.
    void SetEnabled(uint32_t type, const std::string &data)
    {
        plat::RegKey key;
        ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, kKey, plat::KEY_ALL_ACCESS, key), 0u);
        ASSERT_EQ(plat::RegSetValue(key, u"enabled", type, data), 0u);
    }

    logtest::TempDir dir;
    vxtest::EnvGuard env;
    std::shared_ptr<logtest::CaptureSink> capture;
    int savedSeverity = LOG_DEBUG;
    std::vector<plat::NamedEventHandle> events;
    uint64_t now = kNow;
    std::vector<uint32_t> pumps;
    bool sessionEndsInPump = false;
    std::u16string appId = u"Vessix_abc123!App";
    std::u16string family;
    std::vector<std::u16string> activations;
    bool activationsFailing = false;
    bool pipeServed = false;
};

// --- Decision after the service has ended ------------------------------------------------------

TEST_F(WatchdogTest, ACleanExitEndsTheWatchdogWithoutRelaunch)
{
    const GoneService service = MakeGoneService();
    plat::NamedEventHandle event = MakeEvent(service);
    // The process is gone in this test just as in the unclean one; the signalled event is the only
    // difference, and it alone decides against a relaunch.
    ASSERT_TRUE(plat::SetNamedEvent(event));
    EXPECT_EQ(Run(service, event), 0);
    EXPECT_TRUE(Logged("Service exited cleanly; watchdog done")) << Messages();
    EXPECT_TRUE(activations.empty());
    EXPECT_EQ(Window().second, 0u);
}

TEST_F(WatchdogTest, AnUncleanEndRelaunchesWithTheRestartArgumentAndCountsIt)
{
    const GoneService service = MakeGoneService();
    EXPECT_EQ(Run(service, MakeEvent(service)), 0);
    const std::string pid = std::to_string(service.pid);
    EXPECT_TRUE(Logged("Service pid " + pid + " was already gone when the watchdog started")) << Messages();
    EXPECT_TRUE(Logged("Service pid " + pid + " exited without a clean shutdown"));
    EXPECT_TRUE(Logged("Relaunching service for pid " + pid));
    EXPECT_TRUE(Logged("Watchdog relaunched Vessix_abc123!App as pid 4242"));
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0], u"Vessix_abc123!App watchdog-restart");
    // With nothing stored, the window begins at the current time and this relaunch is its first.
    EXPECT_EQ(Window(), std::make_pair(kNow, 1u));
    ASSERT_FALSE(pumps.empty());
    // The grace has to be the first pause: a session end seen in it must still be able to prevent
    // the relaunch.
    EXPECT_EQ(pumps[0], Watchdog::kUncleanGraceMs);
}

struct BudgetCase {
    // Also used as the suffix of the test's name, so it must be unique within the suite and
    // consist of letters and digits.
    const char *name;
    uint64_t storedStart;  // 0: nothing stored
    uint32_t storedCount;
    bool relaunches;
    uint64_t expectedStart;
    uint32_t expectedCount;
};

// GoogleTest finds this by its name and argument types and prints the case's name; without it a
// failure would show the bytes of the struct.
void PrintTo(const BudgetCase &c, std::ostream *os) { *os << c.name; }

class WatchdogBudgetTest : public WatchdogTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(WatchdogBudgetTest, TheRestartWindowAllowsFivePerHour)
{
    const BudgetCase &c = GetParam();
    if (c.storedStart)
        SetWindow(c.storedStart, c.storedCount);
    const GoneService service = MakeGoneService();
    Run(service, MakeEvent(service));
    EXPECT_EQ(activations.size(), c.relaunches ? 1u : 0u) << Messages();
    // Compared with the negated flag, so the message must appear when the budget is spent and must
    // be absent when it is not.
    EXPECT_EQ(Logged("Service died but restart limit (5 per 3600s) is exhausted; giving up"), !c.relaunches);
    EXPECT_EQ(Window(), std::make_pair(c.expectedStart, c.expectedCount));
}

// FourUsed is 100 s into its window with 4 of 5 spent: it relaunches, keeps the start and stores
// 5. FiveUsed is refused and leaves the window as it was. At an age of exactly 3600 s the window
// has run out, so a new one starts at kNow with count 1. A start 10 s ahead of the clock, as after
// the clock was set back, is treated the same way instead of blocking until that time has passed.
INSTANTIATE_TEST_SUITE_P(
    Window, WatchdogBudgetTest,
    ::testing::Values(BudgetCase{"Empty", 0, 0, true, kNow, 1},
                      BudgetCase{"FourUsed", kNow - 100, 4, true, kNow - 100, 5},
                      BudgetCase{"FiveUsed", kNow - 100, 5, false, kNow - 100, 5},
                      BudgetCase{"FiveUsedAnHourAgo", kNow - 3600, 5, true, kNow, 1},
                      BudgetCase{"StartInTheFuture", kNow + 10, 5, true, kNow, 1}),
    [](const ::testing::TestParamInfo<BudgetCase> &info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, OnlyValuesOfTheRightTypeAndSizeCount)
{
    plat::RegKey key;
    ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, kKey, plat::KEY_ALL_ACCESS, key), 0u);
    // A count stored as a QWORD reads as 0, so the budget is not spent.
    ASSERT_EQ(plat::RegSetQword(key, u"restartWindowStart", kNow - 10), 0u);
    // Read as a number, 9 would be above the limit of 5 and forbid the relaunch. Taken as 0, it
    // allows one and is replaced by 1, while the start, which has the right type, stays at kNow -
    // 10.
    ASSERT_EQ(plat::RegSetQword(key, u"restartCount", 9), 0u);
    const GoneService service = MakeGoneService();
    Run(service, MakeEvent(service));
    EXPECT_EQ(activations.size(), 1u);
    EXPECT_EQ(Window(), std::make_pair(kNow - 10, 1u));
}

TEST_F(WatchdogTest, ARunningInstanceOnThePipeMeansNoRelaunch)
{
    pipeServed = true;
    const GoneService service = MakeGoneService();
    EXPECT_EQ(Run(service, MakeEvent(service)), 0);
    EXPECT_TRUE(Logged("A service instance is already serving the named pipe; skipping relaunch")) << Messages();
    EXPECT_TRUE(activations.empty());
    // The whole list is compared: after the grace there is exactly one more pause, the pipe
    // recheck, and then the watchdog gives up without an activation pause.
    EXPECT_EQ(pumps, (std::vector<uint32_t>{Watchdog::kUncleanGraceMs, Watchdog::kPipeRecheckMs}));
}

TEST_F(WatchdogTest, ASessionEndingDuringTheGraceMeansNoRelaunch)
{
    // Only the pause's return value reports the session end here; the flag behind SetSessionEnding
    // stays false. This checks the second way by which the news can reach the watchdog.
    sessionEndsInPump = true;
    const GoneService service = MakeGoneService();
    EXPECT_EQ(Run(service, MakeEvent(service)), 0);
    EXPECT_TRUE(Logged("Session ending; watchdog exiting without restart")) << Messages();
    EXPECT_TRUE(activations.empty());
}

TEST_F(WatchdogTest, DisabledAfterTheStartMeansNoRelaunch)
{
    SetEnabled(plat::REG_SZ, plat::RegStringData(u"False"));
    const GoneService service = MakeGoneService();
    EXPECT_EQ(Run(service, MakeEvent(service)), 0);
    EXPECT_TRUE(Logged("Service died but watchdog is disabled; not restarting")) << Messages();
    EXPECT_TRUE(activations.empty());
}

TEST_F(WatchdogTest, FailedActivationsAreRetriedAndDoNotSpendTheBudget)
{
    activationsFailing = true;
    // A successful relaunch would raise the count to 3. After five failures it must still be 2,
    // with the same start, so that a passing activation problem does not use up later restarts.
    SetWindow(kNow - 60, 2);
    const GoneService service = MakeGoneService();
    EXPECT_EQ(Run(service, MakeEvent(service)), 1);
    EXPECT_EQ(activations.size(), Watchdog::kActivationAttempts);
    // The code is logged as its four bytes, lowest first: E_ACCESSDENIED is 0x80070005 and so
    // reads 05 00 07 80.
    EXPECT_TRUE(Logged("Watchdog activation attempt 1 failed with 05 00 07 80")) << Messages();
    EXPECT_TRUE(Logged("Watchdog activation attempt 5 failed with 05 00 07 80"));
    // The grace, then a pause after each of the first four attempts.
    EXPECT_EQ(std::count(pumps.begin(), pumps.end(), Watchdog::kActivationRetryMs), 4);
    EXPECT_EQ(Window(), std::make_pair(kNow - 60, 2u));
}

TEST_F(WatchdogTest, WithoutAnApplicationIdTheFamilyNameIsUsed)
{
    appId.clear();
    // The watchdog appends "!App" to the family name, which gives the same identifier as the
    // fixture's default appId.
    family = u"Vessix_abc123";
    const GoneService service = MakeGoneService();
    EXPECT_EQ(Run(service, MakeEvent(service)), 0);
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0], u"Vessix_abc123!App watchdog-restart");
}

TEST_F(WatchdogTest, WithoutPackageIdentityNothingIsRelaunched)
{
    // family is empty by default, so clearing appId takes away both sources of an identifier.
    appId.clear();
    SetWindow(kNow - 60, 1);
    const GoneService service = MakeGoneService();
    EXPECT_EQ(Run(service, MakeEvent(service)), 1);
    EXPECT_TRUE(Logged("Watchdog has no package identity; cannot relaunch the packaged app")) << Messages();
    EXPECT_TRUE(activations.empty());
    EXPECT_EQ(Window(), std::make_pair(kNow - 60, 1u));
}

TEST_F(WatchdogTest, AnInvalidInheritedHandleIsReplacedByTheEventOfTheName)
{
    const GoneService service = MakeGoneService();
    plat::NamedEventHandle event = MakeEvent(service);
    // The signal is set on the event that has to be found by name. A clean exit in the log then
    // proves that the reopened handle leads to this event and not to a new, unsignalled one.
    ASSERT_TRUE(plat::SetNamedEvent(event));
    // Descriptor 0 is no event.
    EXPECT_EQ(Run(service, 0), 0);
    EXPECT_TRUE(Logged("Inherited clean-shutdown handle was invalid; reopened the event by name")) << Messages();
    EXPECT_TRUE(Logged("Service exited cleanly; watchdog done"));
}

TEST_F(WatchdogTest, WithoutAnyEventTheWatchdogDeclines)
{
    const GoneService service = MakeGoneService();
    // No MakeEvent was called, so the lookup by name fails as well. Without an event a crash
    // cannot be told from a clean exit; the watchdog then returns 1 rather than risk starting a
    // service that was meant to stop.
    EXPECT_EQ(Run(service, 0), 1);
    EXPECT_TRUE(Logged("Inherited clean-shutdown handle was invalid; name-based open failed too")) << Messages();
    EXPECT_TRUE(Logged("No usable clean-shutdown event; declining to relaunch"));
    EXPECT_TRUE(activations.empty());
}

TEST_F(WatchdogTest, ARestartWindowThatCannotBeWrittenGatesOnTheServiceLifetime)
{
    // The registry directory is a file: nothing can be written.
    ASSERT_EQ(std::system(("touch '" + dir / "registry" + "'").c_str()), 0);
    const GoneService service = MakeGoneService();
    // The service started 30 s before now.
    now = (service.creationTime + 9999999ull) / 10000000ull + 30;
    EXPECT_EQ(Run(service, MakeEvent(service)), 0);
    EXPECT_TRUE(Logged("Restart window is not persistable and the service lived only 30s; not restarting"))
        << Messages();
    EXPECT_TRUE(activations.empty());

    // A fresh sink, so that the checks below cannot be met by messages of the first run.
    capture = std::make_shared<logtest::CaptureSink>();
    AppLog().AddAppender(capture);
    // The creation time is rounded up to whole seconds, so the service's age is at least 61 s and
    // below 62 s. Created at 12.5 s, for example, it gives 13 + 61 = 74, an age of 61.5 s.
    // Rounding down would give 73 and an age of only 60.5 s.
    now = (service.creationTime + 9999999ull) / 10000000ull + 61;
    EXPECT_EQ(Run(service, MakeEvent(service)), 0);
    EXPECT_TRUE(Logged("Restart window could not be persisted; continuing on the lifetime gate")) << Messages();
    // activations is not cleared between the two runs; the total of 1 holds because the first run
    // added none.
    EXPECT_EQ(activations.size(), 1u);
}

// --- While the service runs -------------------------------------------------------------------

class RunningService {
public:
    RunningService()
    {
        plat::SpawnOptions options;
        options.argv = {"/bin/sleep", "30"};
        EXPECT_TRUE(plat::SpawnProcess(options, child));
        EXPECT_TRUE(plat::GetProcessCreationTime(child.Pid(), &creationTime));
    }
    // The kill comes before the wait, which would otherwise last until the sleep's 30 seconds are
    // over. The wait then reaps the child.
    ~RunningService()
    {
        child.Terminate(1);
        child.Wait(plat::INFINITE);
    }
    // Returns the same pair that a gone service has, so MakeEvent and Run also work for a live
    // process.
    GoneService Ids() const { return GoneService{static_cast<uint32_t>(child.Pid()), creationTime}; }
    plat::ProcessHandle child;
    uint64_t creationTime = 0;
};

TEST_F(WatchdogTest, TheWatchdogWaitsForTheServiceAndTakesItsEnd)
{
    RunningService service;
    plat::NamedEventHandle event = MakeEvent(service.Ids());
    // Written by the watchdog thread and read by the test. The start value of -1 is neither of the
    // results 0 and 1 expected in these tests, so it shows that Run has not returned.
    std::atomic<int> code{-1};
    std::thread watchdog([&] { code = Run(service.Ids(), event); });
    // It waits while the service runs.
    for (int i = 0; i < 200 && !Logged("Watchdog running for service pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(Logged("Watchdog running for service pid " + std::to_string(service.child.Pid())));
    EXPECT_EQ(code.load(), -1);
    // The event was not signalled, so this end counts as a crash and must lead to one activation.
    service.child.Terminate(9);
    watchdog.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(activations.size(), 1u) << Messages();
}

TEST_F(WatchdogTest, ASessionEndWhileWaitingEndsTheWatchdog)
{
    RunningService service;
    plat::NamedEventHandle event = MakeEvent(service.Ids());
    std::atomic<int> code{-1};
    std::thread watchdog([&] { code = Run(service.Ids(), event); });
    // Waits at most about a second (200 times 5 ms) for the log line, so that the flag below is
    // set after the watchdog has started its work and not before.
    for (int i = 0; i < 200 && !Logged("Watchdog running for service pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The service is still running, so the watchdog has to notice the flag during its wait;
    // otherwise join would last until the sleep ends by itself.
    Watchdog::SetSessionEnding(true);
    watchdog.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_TRUE(Logged("Session ending; watchdog exiting without restart")) << Messages();
    EXPECT_TRUE(activations.empty());
}

TEST_F(WatchdogTest, AReusedProcessIdCountsAsAGoneService)
{
    RunningService service;
    GoneService ids = service.Ids();
    ids.creationTime += 1;  // another process had this id
    // The process with this id is still alive. A check of the id alone would make Run wait for it,
    // and the message about a service already gone would not appear.
    EXPECT_EQ(Run(ids, MakeEvent(ids)), 0);
    EXPECT_TRUE(Logged("was already gone when the watchdog started")) << Messages();
}

// --- Arguments and the registry switch ---------------------------------------------------------

struct ArgumentCase {
    const char *name;
    const char *pid;
    const char *creation;
    const char *event;
};

void PrintTo(const ArgumentCase &c, std::ostream *os) { *os << c.name; }

class WatchdogArgumentTest : public WatchdogTest, public ::testing::WithParamInterface<ArgumentCase> {};

// Returning 1 is not enough, because later failures return 1 too. The empty capture and the absent
// log file show that the arguments are checked before any logging is set up.
TEST_P(WatchdogArgumentTest, ABadArgumentEndsWithOneAndNoLog)
{
    const ArgumentCase &c = GetParam();
    EXPECT_EQ(Watchdog::RunWatchdogProcess(c.pid, c.creation, c.event), 1);
    EXPECT_TRUE(capture->Entries().empty()) << Messages();
    EXPECT_FALSE(logtest::Exists(dir / ".vessix/vessix-watchdog.csv"));
}

// Each case spoils one argument and leaves the other two well formed. 4294967296 is 2^32 and
// 18446744073709551616 is 2^64, each one more than its type can hold, so a parser that wraps
// around would take them as 0. The others show that only digits are accepted: no sign, letter or
// leading blank, and not an empty text.
INSTANTIATE_TEST_SUITE_P(
    Arguments, WatchdogArgumentTest,
    ::testing::Values(ArgumentCase{"PidZero", "0", "1", "3"}, ArgumentCase{"PidBeyond32Bits", "4294967296", "1", "3"},
                      ArgumentCase{"PidWithSign", "+12", "1", "3"}, ArgumentCase{"EmptyPid", "", "1", "3"},
                      ArgumentCase{"LetterInCreation", "12", "1x", "3"},
                      ArgumentCase{"CreationBeyond64Bits", "12", "18446744073709551616", "3"},
                      ArgumentCase{"NegativeEvent", "12", "1", "-3"}, ArgumentCase{"BlankEvent", "12", "1", " 3"}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, TheLargestValuesAreAccepted)
{
    // 4294967295 is a valid id that nobody has: the service is gone, and the
    // role runs to its decision with its own log file.
    EXPECT_EQ(Watchdog::RunWatchdogProcess("4294967295", "18446744073709551615", "0"), 1);
    EXPECT_TRUE(Logged("Service pid 4294967295 was already gone when the watchdog started")) << Messages();
    EXPECT_TRUE(logtest::Exists(dir / ".vessix/vessix-watchdog.csv"));
}

struct EnabledCase {
    const char *name;
    uint32_t type;  // REG_NONE: no value at all
    // The raw bytes as stored, so a case can have a length that does not match its type.
    std::string data;
    bool enabled;
};

void PrintTo(const EnabledCase &c, std::ostream *os) { *os << c.name; }

class WatchdogEnabledTest : public WatchdogTest, public ::testing::WithParamInterface<EnabledCase> {};

TEST_P(WatchdogEnabledTest, TheSwitchReadsAsTheUserWroteIt)
{
    const EnabledCase &c = GetParam();
    if (c.type != plat::REG_NONE)
        SetEnabled(c.type, c.data);
    EXPECT_EQ(Watchdog::IsEnabled(), c.enabled);
}

// The switch is on unless the user clearly turned it off: a REG_DWORD of full size holding 0, or
// "0" or "false" in any letter case as REG_SZ or REG_EXPAND_SZ. Everything else leaves it on,
// including a missing value, a DWORD of two bytes, a QWORD, a multi-string, "no", and "false" with
// a blank after it.
INSTANTIATE_TEST_SUITE_P(
    Values, WatchdogEnabledTest,
    ::testing::Values(EnabledCase{"Missing", plat::REG_NONE, "", true},
                      EnabledCase{"DwordZero", plat::REG_DWORD, plat::RegDwordData(0), false},
                      EnabledCase{"DwordOne", plat::REG_DWORD, plat::RegDwordData(1), true},
                      EnabledCase{"DwordTwo", plat::REG_DWORD, plat::RegDwordData(2), true},
                      EnabledCase{"ShortDwordZero", plat::REG_DWORD, std::string(2, '\0'), true},
                      EnabledCase{"QwordZero", plat::REG_QWORD, plat::RegQwordData(0), true},
                      EnabledCase{"TextFALSE", plat::REG_SZ, plat::RegStringData(u"FALSE"), false},
                      EnabledCase{"TextZero", plat::REG_SZ, plat::RegStringData(u"0"), false},
                      EnabledCase{"TextNo", plat::REG_SZ, plat::RegStringData(u"no"), true},
                      EnabledCase{"TextFalseBlank", plat::REG_SZ, plat::RegStringData(u"false "), true},
                      EnabledCase{"ExpandFalse", plat::REG_EXPAND_SZ, plat::RegStringData(u"false"), false},
                      EnabledCase{"MultiFalse", plat::REG_MULTI_SZ, plat::RegMultiStringData({u"false"}), true}),
    [](const ::testing::TestParamInfo<EnabledCase> &info) { return std::string(info.param.name); });

// --- Service side ----------------------------------------------------------------------------

class WatchdogServiceTest : public WatchdogTest {
protected:
    void SetUp() override
    {
        WatchdogTest::SetUp();
        // The service side keeps its state in statics, so a watchdog armed by an earlier test
        // would still count as armed.
        Watchdog::ResetServiceStateForTests();
        Watchdog::Environment e;
        e.spawnChild = [this](const plat::SpawnOptions &options, plat::ProcessHandle &out) {
            // Recorded before the failure branch, so the size of spawned counts attempts and not
            // successes; the back-off test relies on this.
            spawned.push_back(options);
            if (spawnFailing) {
                // The watchdog logs the last error as bytes, lowest first, so 5 appears as 05 00
                // 00 00.
                plat::SetLastError(5);
                return false;
            }
            // Something short-lived stands in for the watchdog.
            plat::SpawnOptions sleeper;
            sleeper.argv = {"/bin/sleep", "30"};
            return plat::SpawnProcess(sleeper, out);
        };
        Watchdog::SetEnvironmentForTests(e);
        // The tick source is a plain function without a fixture pointer, which is why Ticks and
        // the counter are static. SetUp sets the counter anew, as it would otherwise keep the
        // value of the previous test.
        plat::SetTickSource(&WatchdogServiceTest::Ticks);
        ticks = 1000000;
    }
    void TearDown() override
    {
        if (int pid = Watchdog::WatchdogProcessId())
            ::kill(pid, 9);
        Watchdog::ResetServiceStateForTests();
        plat::SetTickSource(nullptr);
        WatchdogTest::TearDown();
    }
    static uint64_t Ticks() { return ticks.load(); }
    // Returns once the end is visible, since EnsureWatchdogAlive would otherwise still find the
    // process alive and not spawn. The polling gives up after about a second without reporting a
    // failure.
    void KillWatchdog()
    {
        const int pid = Watchdog::WatchdogProcessId();
        ASSERT_GT(pid, 0);
        ::kill(pid, 9);
        // Until the end can be seen on its handle.
        for (int i = 0; i < 200; ++i) {
            plat::ProcessHandle probe;
            if (!plat::OpenProcessForWait(pid, probe) || probe.Wait(0) == plat::WAIT_OBJECT_0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static inline std::atomic<uint64_t> ticks{0};
    std::vector<plat::SpawnOptions> spawned;
    bool spawnFailing = false;
};

TEST_F(WatchdogServiceTest, SpawningPassesTheServiceAndOnlyItsEvent)
{
    Watchdog::SpawnWatchdogProcess();
    ASSERT_TRUE(Watchdog::IsArmed()) << Messages();
    ASSERT_EQ(spawned.size(), 1u);
    const plat::SpawnOptions &o = spawned[0];
    std::string self;
    ASSERT_TRUE(plat::GetModuleFileName(self));
    uint64_t creation = 0;
    ASSERT_TRUE(plat::GetProcessCreationTime(plat::GetCurrentProcessId(), &creation));
    const plat::NamedEventHandle event = Watchdog::CleanShutdownEvent();
    // After the role's name come process id, creation time and event handle, the order in which
    // RunWatchdogProcess takes them.
    EXPECT_EQ(o.argv, (std::vector<std::string>{self, "watchdog", std::to_string(plat::GetCurrentProcessId()),
                                                 std::to_string(creation), std::to_string(event)}));
    EXPECT_EQ(o.inheritFds, std::vector<int>{event});
    EXPECT_TRUE(o.detached);
    EXPECT_TRUE(Logged("Watchdog process spawned as pid " + std::to_string(Watchdog::WatchdogProcessId())));

    // The event is the one of the service's name; signalling it at exit is
    // seen through a handle of one's own.
    plat::NamedEventHandle mine = plat::OpenNamedEvent(
        Watchdog::MakeCleanShutdownEventName(static_cast<uint32_t>(plat::GetCurrentProcessId()), creation));
    ASSERT_NE(mine, plat::kInvalidNamedEvent);
    // Checked before the signal as well, so that the later WAIT_OBJECT_0 can only come from
    // SignalCleanShutdown.
    EXPECT_EQ(plat::WaitForNamedEvent(mine, 0), plat::WAIT_TIMEOUT);
    EXPECT_TRUE(Watchdog::SignalCleanShutdown());
    EXPECT_EQ(plat::WaitForNamedEvent(mine, 0), plat::WAIT_OBJECT_0);
    plat::CloseNamedEvent(mine);
}

TEST_F(WatchdogServiceTest, ADisabledWatchdogIsNeverArmed)
{
    SetEnabled(plat::REG_DWORD, plat::RegDwordData(0));
    Watchdog::SpawnWatchdogProcess();
    EXPECT_FALSE(Watchdog::IsArmed());
    EXPECT_TRUE(Logged("Watchdog disabled by registry setting"));
    EXPECT_TRUE(spawned.empty());
    EXPECT_FALSE(Watchdog::SignalCleanShutdown());
    // The periodic check must not arm a watchdog that was never started.
    Watchdog::EnsureWatchdogAlive();
    EXPECT_TRUE(spawned.empty());
}

TEST_F(WatchdogServiceTest, AFailedFirstSpawnLeavesItUnarmedForTheRun)
{
    spawnFailing = true;
    Watchdog::SpawnWatchdogProcess();
    EXPECT_FALSE(Watchdog::IsArmed());
    EXPECT_TRUE(Logged("Failed to spawn watchdog process with 05 00 00 00")) << Messages();
    spawnFailing = false;
    Watchdog::EnsureWatchdogAlive();
    // A spawn would succeed by now, but the count stays at the one failed attempt:
    // EnsureWatchdogAlive replaces a lost watchdog and does not make up for a first spawn that
    // failed.
    EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(WatchdogServiceTest, AVanishedWatchdogIsRespawnedWithBackOff)
{
    Watchdog::SpawnWatchdogProcess();
    ASSERT_TRUE(Watchdog::IsArmed());
    // Alive: nothing happens.
    Watchdog::EnsureWatchdogAlive();
    EXPECT_EQ(spawned.size(), 1u);

    KillWatchdog();
    spawnFailing = true;
    // The first attempt after a loss is made at once, without any tick passing. It fails here, and
    // that starts the back-off of 30 s.
    Watchdog::EnsureWatchdogAlive();
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_TRUE(Logged("Watchdog child is gone (killed by name or crashed); re-arming"));
    // 30, 60, 120, 240, 300, 300 seconds between the attempts.
    for (uint64_t delay : {30, 60, 120, 240, 300, 300}) {
        const size_t before = spawned.size();
        // Ticks are milliseconds. For 30 s the clock moves 29000 and nothing may happen; a further
        // 1000 makes the attempt due. That attempt fails too and doubles the next delay, up to the
        // limit: after 240 comes 300 and not 480.
        ticks += (delay - 1) * 1000;
        Watchdog::EnsureWatchdogAlive();
        EXPECT_EQ(spawned.size(), before) << "after " << delay - 1 << " s";
        ticks += 1000;
        Watchdog::EnsureWatchdogAlive();
        EXPECT_EQ(spawned.size(), before + 1) << "after " << delay << " s";
    }
    // Success resets the back-off; the next loss tries at once.
    spawnFailing = false;
    // The last attempt in the loop failed as well, so its 300 s have to pass before this one is
    // due.
    ticks += 300000;
    Watchdog::EnsureWatchdogAlive();
    const size_t afterSuccess = spawned.size();
    KillWatchdog();
    // The clock has not moved since the successful spawn, so an attempt here is possible only if
    // the back-off was reset.
    Watchdog::EnsureWatchdogAlive();
    EXPECT_EQ(spawned.size(), afterSuccess + 1);
}

}  // namespace watchdog_test
