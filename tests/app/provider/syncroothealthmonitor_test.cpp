// The sync-root health monitor: the back-off of a workspace whose connect
// attempts fail, driven pass by pass with an injected clock; a sync root
// whose registration was removed behind the provider's back, restored; and
// the monitor thread with its watchdog hooks, started once and stopped.

#include "app/provider/syncroothealthmonitor.h"

#include <atomic>
#include <sys/stat.h>
#include <thread>

#include "app/provider/providercollection.h"
#include "platform/cloudfiles.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "providerfixture.h"

namespace syncroothealthmonitortest {

std::atomic<int64_t> fakeNow{0};

class HealthMonitorTest : public providertest::ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        env_.Set("VESSIX_DRIVE_X", base_);
        env_.Set("VESSIX_REGISTRY_DIR", base_ + "/registry");
        env_.Set("HOME", base_);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
        fakeNow = 0;
        SyncRootHealthMonitor::SetClock([] { return fakeNow.load(); });
    }
    void TearDown() override
    {
        SyncRootHealthMonitor::ResetForTests();
        SyncRootHealthMonitor::SetClock(nullptr);
        SyncRootHealthMonitor::SetWatchdogHooks(nullptr, nullptr);
        SyncRootHealthMonitor::SetCheckInterval(std::chrono::seconds(SyncRootHealthMonitor::kCheckIntervalSeconds));
        if (holder_)
            plat::CfDisconnectSyncRoot(holderKey_);
        provider_.reset();
        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        ProviderWorld::TearDown();
    }

    // The workspace X:\ws in a fresh collection; with connect false it is
    // registered but left unconnected.
    void Workspace(bool connect)
    {
        ProviderCollection::Options options;
        if (!connect)
            options.startProvider = [](VessixProvider &p) { return p.RegisterWithShell(); };
        ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(options);
        std::string error;
        provider_ = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", 56, &error);
        ASSERT_TRUE(provider_) << error;
    }

    // Another connection takes the root, so the workspace's connects fail.
    void HoldRoot()
    {
        static const plat::CfCallbackRegistration none[] = {{plat::CF_CALLBACK_TYPE_NONE, nullptr}};
        ASSERT_EQ(plat::CfConnectSyncRoot(plat::WinPath(u"X:\\ws"), none, nullptr, 0, &holderKey_), plat::S_OK);
        holder_ = true;
    }
    void ReleaseRoot()
    {
        plat::CfDisconnectSyncRoot(holderKey_);
        holder_ = false;
    }

    size_t ConnectAttemptsFailed() { return LinesWith("Could not connect to sync root").size(); }

    std::shared_ptr<VessixProvider> provider_;
    bool holder_ = false;
    plat::CfConnectionKey holderKey_ = 0;
};

TEST(HealthMonitorBackoff, DelaysDoubleFromThirtyUpToThreeHundredSeconds)
{
    const int64_t want[] = {30, 60, 120, 240, 300, 300, 300};
    for (int32_t failures = 1; failures <= 7; ++failures)
        EXPECT_EQ(SyncRootHealthMonitor::BackoffDelaySeconds(failures), want[failures - 1]) << failures;
    EXPECT_EQ(SyncRootHealthMonitor::BackoffDelaySeconds(1000), 300);
}

// Passes every 30 seconds: a workspace whose connects fail is tried after 30,
// 60, 120, 240 and then every 300 seconds; once it connects its back-off is
// gone and it is checked at every pass again.
TEST_F(HealthMonitorTest, FailingConnectsBackOffAndOneSuccessClearsIt)
{
    Workspace(false);
    HoldRoot();
    SyncRootHealthMonitor::BackoffTable table;
    std::vector<int64_t> attempts;
    for (int64_t t = 0; t <= 1050; t += 30) {
        fakeNow = t;
        const size_t before = ConnectAttemptsFailed();
        SyncRootHealthMonitor::CheckAllProviders(table);
        if (ConnectAttemptsFailed() > before)
            attempts.push_back(t);
    }
    EXPECT_EQ(attempts, (std::vector<int64_t>{0, 30, 90, 210, 450, 750, 1050}));
    ASSERT_EQ(table.size(), 1u);
    const SyncRootHealthMonitor::SyncRootBackoff &entry = table.begin()->second;
    EXPECT_EQ(table.begin()->first, provider_->GetClientPath());
    EXPECT_EQ(entry.failures, 7);
    EXPECT_EQ(entry.notBefore, 1350);
    EXPECT_FALSE(provider_->IsConnected());

    ReleaseRoot();
    fakeNow = 1320;  // still waiting
    SyncRootHealthMonitor::CheckAllProviders(table);
    EXPECT_FALSE(provider_->IsConnected());
    fakeNow = 1350;
    SyncRootHealthMonitor::CheckAllProviders(table);
    EXPECT_TRUE(provider_->IsConnected());
    EXPECT_EQ(table.begin()->second.failures, 0);
    EXPECT_EQ(table.begin()->second.notBefore, 0);
    EXPECT_EQ(provider_->GetProviderState(), 0);
}

TEST_F(HealthMonitorTest, RemovedWorkspaceLeavesNoTrace)
{
    Workspace(true);
    SyncRootHealthMonitor::BackoffTable table;
    table[u"x:\\removed"] = {3, 999};
    SyncRootHealthMonitor::CheckAllProviders(table);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, provider_->GetClientPath());
    ProviderCollection::Instance()->Destroy(provider_->GetClientPath(), u"ws1");
    provider_.reset();
    SyncRootHealthMonitor::CheckAllProviders(table);
    EXPECT_TRUE(table.empty());
}

// The registration removed while the workspace is connected: the next pass
// reads the root dead, the one after confirms it, registers the root again
// and reconnects; the user is told nothing, as nothing stayed broken.
TEST_F(HealthMonitorTest, RootWhoseRegistrationVanishedIsRestored)
{
    std::vector<std::u16string> notices;
    static std::vector<std::u16string> *sink;
    sink = &notices;
    ProviderCollection::ResetInstanceForTests(ProviderCollection::Options())
        ->SetErrorCallback([](std::u16string, std::u16string message) { sink->push_back(message); });
    {
        std::string error;
        provider_ = ProviderCollection::Instance()->GetOrCreateProvider(u"X:\\ws", u"ws1", 56, &error);
        ASSERT_TRUE(provider_) << error;
    }
    ASSERT_TRUE(provider_->IsConnected());
    const std::u16string id = provider_->GetSyncRootId();
    ASSERT_EQ(plat::UnregisterSyncRoot(id), plat::S_OK);
    ASSERT_TRUE(provider_->SyncRootRegistrationMissing());

    SyncRootHealthMonitor::BackoffTable table;
    SyncRootHealthMonitor::CheckAllProviders(table);
    EXPECT_EQ(LinesWith("read dead once").size(), 1u);
    EXPECT_TRUE(provider_->SyncRootRegistrationMissing());
    fakeNow = 30;
    SyncRootHealthMonitor::CheckAllProviders(table);
    EXPECT_EQ(LinesWith("is missing; registering it again").size(), 1u);
    EXPECT_FALSE(provider_->SyncRootRegistrationMissing());
    EXPECT_TRUE(provider_->IsConnected());
    bool found = false;
    for (const plat::SyncRootInfo &info : plat::GetSyncRoots())
        found = found || info.id == id;
    EXPECT_TRUE(found);
    EXPECT_EQ(table.begin()->second.failures, 0);
    EXPECT_TRUE(notices.empty());
    // The connection is this provider's again.
    alignas(8) unsigned char buffer[1576] = {};
    ASSERT_EQ(plat::CfGetSyncRootInfoByPath(plat::WinPath(u"X:\\ws"), plat::CF_SYNC_ROOT_INFO_STANDARD, buffer,
                                            sizeof buffer, nullptr),
              plat::S_OK);
    EXPECT_NE(reinterpret_cast<const plat::CfSyncRootStandardInfo *>(buffer)->providerStatus,
              static_cast<uint32_t>(plat::CF_PROVIDER_STATUS_DISCONNECTED));
}

// --- The thread -------------------------------------------------------------------------------

struct WatchdogCase {
    const char *name;
    bool enabled;
};

void PrintTo(const WatchdogCase &c, std::ostream *os) { *os << c.name; }

class HealthMonitorThread : public HealthMonitorTest, public ::testing::WithParamInterface<WatchdogCase> {};

// Started once however often asked; every pass asks whether the watchdog is
// enabled and keeps it alive only then; Stop ends the thread.
TEST_P(HealthMonitorThread, PassesAndTheWatchdog)
{
    static std::atomic<int> asked{0}, kept{0};
    asked = 0;
    kept = 0;
    const bool enabled = GetParam().enabled;
    SyncRootHealthMonitor::SetWatchdogHooks(
        [enabled] {
            ++asked;
            return enabled;
        },
        [] { ++kept; });
    SyncRootHealthMonitor::SetCheckInterval(std::chrono::milliseconds(5));
    SyncRootHealthMonitor::EnsureStarted();
    SyncRootHealthMonitor::EnsureStarted();
    EXPECT_TRUE(SyncRootHealthMonitor::IsRunning());
    for (int waited = 0; asked.load() < 3 && waited < 5000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SyncRootHealthMonitor::Stop();
    EXPECT_FALSE(SyncRootHealthMonitor::IsRunning());
    EXPECT_GE(asked.load(), 3);
    EXPECT_EQ(kept.load(), enabled ? asked.load() : 0);
    EXPECT_EQ(LinesWith("Sync root health monitor started").size(), 1u);
    // Stopped for good: asking again starts nothing.
    SyncRootHealthMonitor::EnsureStarted();
    EXPECT_FALSE(SyncRootHealthMonitor::IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Watchdog, HealthMonitorThread,
                         ::testing::Values(WatchdogCase{"Enabled", true}, WatchdogCase{"Disabled", false}),
                         [](const ::testing::TestParamInfo<WatchdogCase> &info) { return std::string(info.param.name); });

// Stop while the thread waits out its 30 seconds ends it at once.
TEST_F(HealthMonitorTest, StopDuringTheWaitEndsTheThread)
{
    SyncRootHealthMonitor::EnsureStarted();
    EXPECT_TRUE(SyncRootHealthMonitor::IsRunning());
    SyncRootHealthMonitor::Stop();
    EXPECT_FALSE(SyncRootHealthMonitor::IsRunning());
}

}  // namespace syncroothealthmonitortest
