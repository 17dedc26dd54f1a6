// The provider object: start, stop, registration, search scope, connection.

#include "app/provider/vessixprovider.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "platform/cloudfilestesting.h"
#include "platform/environment.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "providerfixture.h"

namespace vessixprovidertest {

using namespace std::chrono_literals;
using providertest::ProviderWorld;

// Guards notices. It isn't recursive, and the provider calls RecordNotice from inside its own
// methods, so a test locks it after its last provider call; holding it across a call that raises a
// notice would deadlock.
std::mutex noticeMutex;
std::vector<std::pair<std::u16string, std::u16string>> notices;

void RecordNotice(std::u16string severity, std::u16string message)
{
    std::lock_guard<std::mutex> lock(noticeMutex);
    notices.emplace_back(std::move(severity), std::move(message));
}

class VessixProviderTest : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        VessixProvider::SetRegistrationSettleDelay(0ms);
        VessixProvider::SetInstalledLocationSource([] { return std::u16string(u"C:\\Program Files\\Vessix"); });
        {
            std::lock_guard<std::mutex> lock(noticeMutex);
            notices.clear();
        }
        // The directory isn't made here: Start creates it, and EmptyPathOrNameTouchesNothing
        // checks that it stays absent when a start is refused.
        root_ = base_ + "/ws1";
    }
    void TearDown() override
    {
        // These settings are static and would carry over into the next test.
        // StopDestroysTheWatcher, for one, sets a factory that captures a local of its body by
        // reference, and that local no longer exists here.
        VessixProvider::SetWatcherFactory(nullptr);
        VessixProvider::SetCallbackHandlers(nullptr, nullptr);
        VessixProvider::SetInstalledLocationSource(nullptr);
        VessixProvider::SetRegistrationSettleDelay(1000ms);
        VessixProvider::SetProbeSource(nullptr);
        plat::InjectScopeRuleFailure(plat::S_OK);
        ProviderWorld::TearDown();
    }
    // Builds a provider but doesn't start it. Destroying it leaves the registration in the store,
    // so several providers of one workspace can follow one another within a test.
    std::unique_ptr<VessixProvider> Make(const std::string &root, const std::u16string &name = u"ws1")
    {
        return std::make_unique<VessixProvider>(Wide(root), name, nullptr, &RecordNotice, nullptr);
    }
    // Built here independently of the provider, so the store can be searched or emptied before a
    // provider exists. The root's path is not part of it.
    std::u16string ExpectedId(const std::u16string &name)
    {
        return u"Vantorix.Quend.Core.Vessix.Provider!" + plat::GetUserSidString() + u"!" + name;
    }

    // Polls until count lines contain part (true) or 5 s have passed.
    bool WaitForLines(const std::string &part, size_t count)
    {
        // The count must match exactly. Lines logged earlier count too, so a caller that may
        // already have some asks for that number plus one; a line too many makes this wait out its
        // time and return false.
        for (int waited = 0; waited < 5000; waited += 5) {
            if (LinesWith(part).size() == count)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return LinesWith(part).size() == count;
    }

    std::string root_;
};

// The settle before a registration's policy check never holds up a start: a
// workspace whose registration the last run left in place is checked without
// a settle; a new registration, or one that differs from what the last run
// left, is connected at once and checked after its settle, beside the start;
// a stop ends a settle still running, and its check is not made.
TEST_F(VessixProviderTest, OnlyANewRegistrationSettlesAndNeverOnTheStartsThread)
{
    const std::string checked = "Sync root " + root_ + " effective hydration policy: primary=0 modifier=0";
    struct Case {
        const char *what;
        // What the store holds before the start: nothing, what the last run
        // registered, or that with another hydration policy.
        enum { kNone, kSame, kChanged } before;
        bool checkedAtOnce;
    };
    const Case cases[] = {
        {"new", Case::kNone, false},
        {"in place from the last run", Case::kSame, true},
        {"changed since the last run", Case::kChanged, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VessixProvider::SetRegistrationSettleDelay(0ms);
        // The registration outlives its provider and the case before. The result is ignored, since
        // at the first case there may be none to remove.
        plat::UnregisterSyncRoot(ExpectedId(u"ws1"));
        if (c.before != Case::kNone) {
            // The last run's registration, as its start left it.
            auto last = Make(root_);
            ASSERT_TRUE(last->Start());
            last->Stop();
            if (c.before == Case::kChanged) {
                plat::SyncRootInfo info;
                ASSERT_TRUE(plat::GetSyncRootById(ExpectedId(u"ws1"), info));
                // Start registers a partial policy, so a full one under the same id is what makes
                // this registration differ.
                info.hydrationPolicy = plat::SYNC_HYDRATION_POLICY_FULL;
                ASSERT_TRUE(plat::Succeeded(plat::RegisterSyncRoot(info)));
            }
        }
        // A settle longer than any test: only a stop ends it.
        VessixProvider::SetRegistrationSettleDelay(std::chrono::hours(1));
        // Counted after the last run has stopped, so the check line its own start may have logged
        // isn't taken for this start's.
        const size_t before = LinesWith(checked).size();
        auto p = Make(root_);
        ASSERT_TRUE(p->Start());
        EXPECT_TRUE(p->IsConnected()) << "connected without waiting for the settle";
        if (c.checkedAtOnce) {
            EXPECT_TRUE(WaitForLines(checked, before + 1));
        }
        // Must end the hour's settle at once rather than wait for it. The lines are counted after
        // it returns, so a check made during the stop would show up as one line too many.
        p->Stop();
        EXPECT_EQ(LinesWith(checked).size(), before + (c.checkedAtOnce ? 1u : 0u))
            << "a settle the stop ended is not checked";
        plat::SyncRootInfo info;
        ASSERT_TRUE(plat::GetSyncRootById(ExpectedId(u"ws1"), info));
        // For the changed case this shows that the start wrote its own policy back over the full
        // one.
        EXPECT_EQ(info.hydrationPolicy, plat::SYNC_HYDRATION_POLICY_PARTIAL);
    }

    // A new registration's check comes once its settle has passed.
    VessixProvider::SetRegistrationSettleDelay(50ms);
    // The last case left the same registration in place; kept, it would be checked without a
    // settle and the 50 ms never used.
    plat::UnregisterSyncRoot(ExpectedId(u"ws1"));
    const size_t before = LinesWith(checked).size();
    auto p = Make(root_);
    ASSERT_TRUE(p->Start());
    EXPECT_TRUE(WaitForLines(checked, before + 1));
    p->Stop();
}

TEST_F(VessixProviderTest, StartRegistersIndexesAndConnects)
{
    auto p = Make(root_);
    ASSERT_TRUE(p->Start());
    struct stat st;
    EXPECT_EQ(stat(root_.c_str(), &st), 0);
    plat::SyncRootInfo info;
    ASSERT_TRUE(plat::GetSyncRootById(ExpectedId(u"ws1"), info));
    EXPECT_EQ(info.id, ExpectedId(u"ws1"));
    EXPECT_EQ(info.path, Wide(root_));
    EXPECT_EQ(info.displayNameResource, u"Vessix Workspace - ws1");
    EXPECT_EQ(info.iconResource, u"C:\\Program Files\\Vessix\\vessix\\vessix.exe,0");
    EXPECT_EQ(info.hydrationPolicy, 0u);
    EXPECT_EQ(info.hydrationPolicyModifier, 0u);
    EXPECT_EQ(info.populationPolicy, 2u);
    EXPECT_EQ(info.inSyncPolicy, 17u);
    EXPECT_EQ(info.version, u"2026.1.3073909");
    EXPECT_FALSE(info.showSiblingsAsGroup);
    EXPECT_EQ(info.hardlinkPolicy, 1u);
    EXPECT_EQ(info.context, root_ + "->ws1");
    EXPECT_TRUE(info.itemPropertyDefinitions.empty());

    auto scopes = plat::GetCrawlScopeRules();
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0].url, u"file:///" + Wide(root_));
    EXPECT_TRUE(scopes[0].include);
    EXPECT_EQ(scopes[0].followFlags, 1u);
    EXPECT_EQ(LinesWith("Succesfully called AddFolderToSearchIndexer on file:///" + root_).size(), 1u);
    // A new registration's policy is read once it has settled (at once here).
    EXPECT_TRUE(WaitForLines("Sync root " + root_ + " effective hydration policy: primary=0 modifier=0", 1));

    EXPECT_TRUE(p->IsConnected());
    EXPECT_EQ(p->GetProviderState(), 0);
    EXPECT_FALSE(p->IsConnectionDown());
    EXPECT_TRUE(p->Stop());
    EXPECT_FALSE(p->IsConnected());
}

TEST_F(VessixProviderTest, SyncRootIdDependsOnUserAndNameOnly)
{
    // Neither provider is started: the id is worked out without a registration. As the paths
    // differ and the ids match, two workspaces of the same name under one user would share one
    // registration.
    auto a = Make(root_, u"ws");
    auto b = Make(base_ + "/elsewhere", u"ws");
    EXPECT_EQ(a->GetSyncRootId(), ExpectedId(u"ws"));
    EXPECT_EQ(a->GetSyncRootId(), b->GetSyncRootId());
}

TEST_F(VessixProviderTest, EmptyPathOrNameTouchesNothing)
{
    // One of the two is empty in each round. The second round has a usable path, so the missing
    // directory afterwards shows that the name is checked before anything is created.
    for (auto [path, name] : {std::pair<std::u16string, std::u16string>{u"", u"ws"}, {Wide(root_), u""}}) {
        VessixProvider p(path, name, nullptr, &RecordNotice, nullptr);
        EXPECT_FALSE(p.Start());
    }
    struct stat st;
    EXPECT_NE(stat(root_.c_str(), &st), 0);
    EXPECT_TRUE(plat::GetSyncRoots().empty());
    EXPECT_TRUE(plat::GetCrawlScopeRules().empty());
}

TEST_F(VessixProviderTest, ExistingRootIsAcceptedAndUncreatableRootFailsRegistration)
{
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    // The provider is a temporary and gone after this line, but ws1 stays registered. The failing
    // one below is therefore named ws2, so the search for its id can't find this registration.
    EXPECT_TRUE(Make(root_)->Start());

    std::string file = base_ + "/plainfile";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    auto bad = Make(file + "/ws2", u"ws2");
    EXPECT_FALSE(bad->Start());
    EXPECT_EQ(LinesWith("Could not register to sync root " + file + "/ws2 with (0x").size(), 1u);
    EXPECT_FALSE(plat::GetSyncRootById(ExpectedId(u"ws2"), *std::make_unique<plat::SyncRootInfo>()));
}

TEST_F(VessixProviderTest, StopTwiceUnregisterAndStartAgain)
{
    auto p = Make(root_);
    ASSERT_TRUE(p->Start());
    EXPECT_TRUE(p->Stop());
    EXPECT_TRUE(p->Stop());
    EXPECT_EQ(LinesWith("Shutting down").size(), 1u);
    plat::SyncRootInfo info;
    EXPECT_TRUE(plat::GetSyncRootById(ExpectedId(u"ws1"), info));  // stopping keeps the registration

    // A new provider of the workspace starts where the stopped one was.
    auto again = Make(root_);
    ASSERT_TRUE(again->Start());
    EXPECT_TRUE(again->IsConnected());
    again->Stop();
    again->Unregister();
    EXPECT_FALSE(plat::GetSyncRootById(ExpectedId(u"ws1"), info));
    // Nothing is left to remove, so this one fails and is logged. 90 04 07 80 is the HRESULT
    // 0x80070490, element not found, low byte first.
    again->Unregister();
    EXPECT_EQ(LinesWith("Could not unregister to sync root " + root_ + " with 90 04 07 80 due to ").size(), 1u);
}

TEST_F(VessixProviderTest, SearchScopeFailureIsLoggedAndStartGoesOn)
{
    // The failure is injected before Start and stays until TearDown sets S_OK. E_ACCESSDENIED,
    // 0x80070005, shows up in the log as 05 00 07 80.
    plat::InjectScopeRuleFailure(plat::E_ACCESSDENIED);
    auto p = Make(root_);
    EXPECT_TRUE(p->Start());
    EXPECT_EQ(LinesWith("Failed on call to AddFolderToSearchIndexer for file:///" + root_ + " with 05 00 07 80").size(),
              1u);
    EXPECT_TRUE(p->IsConnected());
}

// Made without trouble but fails when started, so the provider has a watcher in hand when the
// exception comes. It must catch it, log it and let the watcher go.
class ThrowingWatcher : public ProviderWatcher {
public:
    void Start(const std::u16string &) override { throw std::runtime_error("cannot watch"); }
};

// Counts its living instances. It keeps a reference to the counter, so the counter has to outlive
// the provider that owns the watcher.
class CountingWatcher : public ProviderWatcher {
public:
    explicit CountingWatcher(std::atomic<int> &alive) : alive_(alive) { ++alive_; }
    ~CountingWatcher() override { --alive_; }
    void Start(const std::u16string &) override {}

private:
    std::atomic<int> &alive_;
};

TEST_F(VessixProviderTest, WatcherStartFailureDoesNotFailStart)
{
    VessixProvider::SetWatcherFactory([] { return std::make_unique<ThrowingWatcher>(); });
    auto p = Make(root_);
    EXPECT_TRUE(p->Start());
    EXPECT_FALSE(p->HasWatcher());
    auto lines = LinesWith("Failed to start the directory watcher!");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].label, "VessixProvider::Start");
}

TEST_F(VessixProviderTest, StopDestroysTheWatcher)
{
    std::atomic<int> alive{0};
    VessixProvider::SetWatcherFactory([&] { return std::make_unique<CountingWatcher>(alive); });
    auto p = Make(root_);
    ASSERT_TRUE(p->Start());
    EXPECT_TRUE(p->HasWatcher());
    EXPECT_EQ(alive.load(), 1);
    p->Stop();
    // Read while p still exists, so it is the stop and not the provider's destructor that ended
    // the watcher.
    EXPECT_EQ(alive.load(), 0);
}

TEST_F(VessixProviderTest, FirstConnectFailureAndLaterSuccessNotifyOnce)
{
    // Another connection holds the root, so the provider's first connect fails.
    auto first = Make(root_);
    ASSERT_TRUE(first->Start());
    auto second = Make(root_);
    // True although the connect fails: the connection is left to later EnsureSyncRootConnection
    // calls, and IsConnected is what tells whether there is one.
    EXPECT_TRUE(second->Start());
    EXPECT_FALSE(second->IsConnected());
    EXPECT_EQ(second->GetProviderState(), 3);
    EXPECT_TRUE(second->IsConnectionDown());
    EXPECT_FALSE(second->EnsureSyncRootConnection());  // no second notice
    first->Stop();
    EXPECT_TRUE(second->EnsureSyncRootConnection());
    EXPECT_EQ(second->GetProviderState(), 0);
    std::lock_guard<std::mutex> lock(noticeMutex);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].first, u"error");
    EXPECT_EQ(notices[0].second, u"Vessix could not establish a Cloud Files connection for workspace ws1; virtual "
                                 u"files cannot open yet. Retrying automatically.");
    EXPECT_EQ(notices[1].first, u"info");
    EXPECT_EQ(notices[1].second, u"Vessix established the Cloud Files connection for workspace ws1.");
}

// --- Probing a connected root with injected readings --------------------------------------

std::mutex probeMutex;
std::deque<bool> probeDead;  // the readings still to give, true for dead
int probesTaken = 0;

// Hands out one queued reading per probe, and alive ones once the queue is empty. A dead reading
// differs just in queryResult; both statuses stay idle, so the tests show that a failed query
// alone counts as dead.
VessixProvider::ProbeReading InjectedProbe(plat::CfConnectionKey, const std::u16string &)
{
    std::lock_guard<std::mutex> lock(probeMutex);
    ++probesTaken;
    VessixProvider::ProbeReading r;
    r.queriedStatus = plat::CF_PROVIDER_STATUS_IDLE;
    r.pathStatus = plat::CF_PROVIDER_STATUS_IDLE;
    bool dead = false;
    if (!probeDead.empty()) {
        dead = probeDead.front();
        probeDead.pop_front();
    }
    if (dead)
        r.queryResult = plat::E_FAIL;
    return r;
}

class ProbeTest : public VessixProviderTest {
protected:
    void SetUp() override
    {
        VessixProviderTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(probeMutex);
            // Cleared before the provider starts, so probesTaken would include a probe made by
            // Start. The expected counts of 7 and 0 below show that it makes none.
            probeDead.clear();
            probesTaken = 0;
        }
        VessixProvider::SetProbeSource(&InjectedProbe);
        provider_ = Make(root_);
        ASSERT_TRUE(provider_->Start());
        ASSERT_TRUE(provider_->IsConnected());
    }
    void TearDown() override
    {
        // Gone before the base class clears the probe source and the other static settings the
        // provider runs with.
        provider_.reset();
        VessixProviderTest::TearDown();
    }
    void Readings(std::initializer_list<bool> dead)
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        probeDead.assign(dead);
    }
    size_t Lines(const std::string &part) { return LinesWith(part).size(); }

    std::unique_ptr<VessixProvider> provider_;
};

TEST_F(ProbeTest, DeadThenAliveOnlyWarns)
{
    Readings({true, false});
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    auto warnings = LinesWith("read dead once (query ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].severity, provider_log::kWarning);
    // The bytes run low byte first: E_FAIL, 0x80004005, is logged as 05 40 00 80, and the idle
    // status 1 as 01 00 00 00.
    EXPECT_NE(warnings[0].text.find("(query 05 40 00 80, status 01 00 00 00); awaiting confirmation"),
              std::string::npos)
        << warnings[0].text;
    EXPECT_EQ(Lines("reconnecting"), 0u);
    EXPECT_TRUE(provider_->IsConnected());
    // The dead count was cleared by the alive reading: one more dead one only warns.
    Readings({true});
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    EXPECT_EQ(Lines("read dead once"), 2u);
    EXPECT_EQ(Lines("reconnecting"), 0u);
}

TEST_F(ProbeTest, TwoDeadReadingsReconnectWithoutANotice)
{
    Readings({true, true});
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    auto dead = LinesWith("is dead (query ");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].severity, provider_log::kError);
    EXPECT_NE(dead[0].text.find("); reconnecting"), std::string::npos);
    EXPECT_EQ(Lines("Sync root connection established for "), 2u);  // Start, then the reconnect
    EXPECT_TRUE(provider_->IsConnected());
    EXPECT_EQ(provider_->GetProviderState(), 0);
    std::lock_guard<std::mutex> lock(noticeMutex);
    EXPECT_TRUE(notices.empty());
}

TEST_F(ProbeTest, ThreeContradictionsSuspendProbing)
{
    // Each round: dead, dead (reconnect); the verification probe after each
    // reconnect reads dead too, which is a contradiction.
    Readings({true, true, true, true, true, true, true});
    // Call 1 warns and call 2 reconnects. Call 3 is the verification: it reads dead, the first
    // contradiction, and also counts as the first dead reading of the next round, so call 4
    // reconnects. Calls 5 and 7 bring contradictions two and three, with the third reconnect at
    // call 6, and the third contradiction suspends probing.
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    EXPECT_TRUE(provider_->IsProbingSuspended());
    auto suspended = LinesWith("Probe readings contradict reconnect success for ");
    ASSERT_EQ(suspended.size(), 1u);
    EXPECT_NE(suspended[0].text.find("; suspending connection health probing for this root"), std::string::npos);
    EXPECT_EQ(Lines("reconnecting"), 3u);
    // Suspended: no more readings are taken, the connection is left alone.
    Readings({true, true});
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    std::lock_guard<std::mutex> lock(probeMutex);
    EXPECT_EQ(probesTaken, 7);
    EXPECT_TRUE(provider_->IsConnected());
}

TEST_F(ProbeTest, AliveVerificationClearsTheContradictions)
{
    // One contradiction, an alive verification after the next reconnect, then
    // two more contradictions: the count started over, so probing goes on.
    Readings({true, true, true, true, false, true, true, true, true, true, true});
    // Calls 2 and 4 reconnect, with a contradiction at 3 between them; the alive reading at 5
    // clears it. Calls 7, 9 and 11 reconnect and 8 and 10 contradict, which makes two. Had call 5
    // not cleared the count, call 10 would be the third and suspend probing.
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    EXPECT_FALSE(provider_->IsProbingSuspended());
    EXPECT_EQ(Lines("Probe readings contradict"), 0u);
}

TEST_F(ProbeTest, StoppedProviderIsNeitherProbedNorReconnected)
{
    provider_->Stop();
    Readings({true, true});
    // True here means that there is nothing to repair, not that the root is connected; the last
    // check shows it is not.
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    EXPECT_TRUE(provider_->EnsureSyncRootConnection());
    std::lock_guard<std::mutex> lock(probeMutex);
    EXPECT_EQ(probesTaken, 0);
    EXPECT_FALSE(provider_->IsConnected());
}

// A fetch handler that holds the fetch until released.
std::mutex holdMutex;
std::condition_variable holdCv;
bool holdReleased = false;
int holdEntered = 0;

void HoldingFetch(VessixProvider *, const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    std::unique_lock<std::mutex> lock(holdMutex);
    ++holdEntered;
    holdCv.notify_all();
    // The wait gives up holdMutex, so the test can read holdEntered and set holdReleased
    // meanwhile. The predicate keeps a spurious wake-up from ending the hold.
    holdCv.wait(lock, [] { return holdReleased; });
}

TEST_F(VessixProviderTest, StopWaitsForCallbacksInFlight)
{
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        holdReleased = false;
        holdEntered = 0;
    }
    VessixProvider::SetCallbackHandlers(&HoldingFetch, nullptr);
    auto p = Make(root_);
    ASSERT_TRUE(p->Start());
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"a.bin";
    e.fsMetadata.fileSize = 4096;
    ASSERT_EQ(plat::CfCreatePlaceholders(plat::WinPath(Wide(root_)), &e, 1, 0, nullptr), plat::S_OK);
    // On its own thread, as the read waits while the fetch is held. HoldingFetch transfers no
    // data, so the read's result is not looked at.
    std::thread reader([&] { plat::CfTestRead(plat::WinPath(Wide(root_ + "/a.bin")), 0, 4096, 0, 0, u"t"); });
    {
        std::unique_lock<std::mutex> lock(holdMutex);
        ASSERT_TRUE(holdCv.wait_for(lock, 3s, [] { return holdEntered == 1; }));
    }
    EXPECT_EQ(p->CallbacksInFlight(), 1);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        p->Stop();
        stopped = true;
    });
    // Time for a stop that doesn't wait to return and be caught. A slow machine can't fail the
    // test here: a stopper that has not run yet also leaves stopped false.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stopped.load());
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        holdReleased = true;
        holdCv.notify_all();
    }
    stopper.join();
    reader.join();
    EXPECT_EQ(p->CallbacksInFlight(), 0);
    EXPECT_EQ(LinesWith("CFP callback 'OnFetchData' invoked for file ").size(), 1u);
}

TEST_F(VessixProviderTest, CallbackAfterShutdownDoesNothing)
{
    auto p = Make(root_);
    ASSERT_TRUE(p->Start());
    p->Stop();
    plat::CfCallbackInfo info;
    // The context is a bare pointer to the provider, which is stopped but still alive here. The
    // callbacks are called directly, as no connection is left to deliver them.
    info.callbackContext = p.get();
    plat::CfCallbackParameters params;
    VessixProvider::OnFetchData(&info, &params);
    VessixProvider::OnCancelFetchData(&info, &params);
    EXPECT_TRUE(LinesWith("CFP callback").empty());
    EXPECT_EQ(p->CallbacksInFlight(), 0);
}

TEST_F(VessixProviderTest, CallbackTraceWithoutProcessInformation)
{
    auto p = Make(root_);
    plat::CfCallbackInfo info;
    info.normalizedPath = u"\\ws\\a.txt";
    p->LogCallback("OnFetchData", &info);
    auto lines = LinesWith("CFP callback 'OnFetchData' invoked for file \\ws\\a.txt (trigged by unknown)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, provider_log::kVerbose);
}

TEST_F(VessixProviderTest, StatusHandlersAreRaisedAndGoneOnesDropped)
{
    auto p = Make(root_);
    int good = 0, gone = 0;
    p->AddStatusHandler([&](void *sender, void *args) {
        EXPECT_EQ(sender, nullptr);
        EXPECT_EQ(args, nullptr);
        ++good;
        return plat::S_OK;
    });
    p->AddStatusHandler([&](void *, void *) {
        ++gone;
        return plat::RPC_E_DISCONNECTED;
    });
    // Raises both handlers; the second answers RPC_E_DISCONNECTED and is dropped, so the next
    // change reaches the first alone. That gives 2 and 1.
    p->SetProviderState(1);
    p->SetProviderState(0);
    EXPECT_EQ(good, 2);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(p->GetProviderState(), 0);
}

}  // namespace vessixprovidertest
