// The sync-status panel as the shell asks for it: a source per sync root,
// the panel's rows by provider state, its quota by the drawn percentage, its
// icons by the shell's theme, its commands, and the change handlers the
// provider raises.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <atomic>
#include <string>

#include "app/service/registrysettings.h"
#include "app/shell/statusuisource.h"
#include "app/shell/statusuisourcefactory.h"
#include "platform/storageprovider.h"
#include "shellworld.h"

namespace statusui_test {

using shelltest::ShellWorld;
using winrt::Vessix::implementation::StatusUISource;
using winrt::Vessix::implementation::StatusUISourceFactory;

// Asked directly on the test's thread, without going through OnPanel. A failing call is recorded
// and does not end the test.
std::u16string LabelOf(const plat::ComPtr<plat::IStorageProviderUICommand> &command)
{
    std::u16string text;
    EXPECT_EQ(command->Label(&text), plat::S_OK);
    return text;
}

std::u16string DescriptionOf(const plat::ComPtr<plat::IStorageProviderUICommand> &command)
{
    std::u16string text;
    EXPECT_EQ(command->Description(&text), plat::S_OK);
    return text;
}

// Hands back the text of the address, so the tests compare plain strings and a mismatch prints
// readably.
std::u16string IconOf(const plat::ComPtr<plat::IStorageProviderUICommand> &command)
{
    plat::Uri icon;
    EXPECT_EQ(command->Icon(&icon), plat::S_OK);
    return icon.raw;
}

// A change handler that counts its calls and keeps the last sender.
class CountingHandler final : public plat::ComObject<plat::IStorageProviderStatusUIChangedHandler> {
public:
    // The answer is fixed for the handler's life. Passing RPC_E_DISCONNECTED lets a test play a
    // caller that is no longer there.
    explicit CountingHandler(plat::HRESULT answer = plat::S_OK) : answer_(answer) {}
    plat::HRESULT Invoke(plat::IStorageProviderStatusUISource *sender, plat::IInspectable *args) override
    {
        // The counter is atomic, but the two fields after it are plain and are written after the
        // count has gone up. The tests read all three right after SetProviderState without
        // waiting, so they rely on the handler having returned by then.
        ++calls;
        lastSender = sender;
        lastArgsNull = args == nullptr;
        return answer_;
    }
    std::atomic<int> calls{0};
    // Kept without a reference and used only for comparison. It does not keep the source alive, so
    // it must not be followed.
    plat::IStorageProviderStatusUISource *lastSender = nullptr;
    bool lastArgsNull = false;

private:
    plat::HRESULT answer_;
};

// The workspace X:\ws (not started) and the server; the system theme light.
class StatusPanelWorld : public ShellWorld {
protected:
    void SetUp() override
    {
        // Comes first because it sets up the temporary stores; the theme value written below then
        // lands in the test's registry.
        ShellWorld::SetUp();
        // Stored in ShellWorld's own field, so the base TearDown lets the provider go before it
        // resets the collection.
        provider_ = BareWorkspace("ws", u"ws1");
        ASSERT_TRUE(provider_);
        SetSystemLight(true);
        ASSERT_NO_FATAL_FAILURE(StartServer());
        factory_ = Activate<plat::IStorageProviderStatusUISourceFactory>(StatusUISourceFactory::kClsid);
        ASSERT_TRUE(factory_);
    }
    void TearDown() override
    {
        // The random source belongs to the class, not to one panel, so a fixed draw would
        // otherwise carry over into the next test.
        StatusUISource::SetRandomSource(nullptr);
        // The factory came from the COM server and has to be released before the base class stops
        // it.
        factory_.Reset();
        ShellWorld::TearDown();
    }

    static void SetSystemLight(bool light)
    {
        auto s = RegistrySettings(QStringLiteral("Microsoft"), QStringLiteral("Windows"));
        s->setValue(QStringLiteral("CurrentVersion/Themes/Personalize/SystemUsesLightTheme"), light ? 1 : 0);
        // Writes the value out at once, so that a settings object opened later by the panel's code
        // reads the new theme.
        s->sync();
    }

    void OnPanel(const std::function<void()> &call) { OnServer(StatusUISourceFactory::kClsid, call); }

    // The factory is asked anew on each call. S_OK is expected for an unknown sync root as well,
    // so such a test can use this helper too.
    plat::ComPtr<plat::IStorageProviderStatusUISource> SourceFor(const std::u16string &syncRootId)
    {
        plat::ComPtr<plat::IStorageProviderStatusUISource> source;
        OnPanel([&] { EXPECT_EQ(factory_->GetStatusUISource(syncRootId, source.Put()), plat::S_OK); });
        return source;
    }

    // Each call makes a new request, so a test calls it again after changing the state, the theme
    // or the draw. The result is null if the request failed, which is why callers check it before
    // use.
    std::shared_ptr<plat::StorageProviderStatusUI> PanelOf(const plat::ComPtr<plat::IStorageProviderStatusUISource> &source)
    {
        std::shared_ptr<plat::StorageProviderStatusUI> ui;
        OnPanel([&] { EXPECT_EQ(source->GetStatusUI(&ui), plat::S_OK); });
        return ui;
    }

    plat::ComPtr<plat::IStorageProviderStatusUISourceFactory> factory_;
};

// The icon is only the file name; the test puts the theme's folder in front. The same icon is
// expected for the panel and for its status command.
struct StateRow {
    int32_t state;
    const char16_t *label;
    const char16_t *icon;
    const char16_t *commandLabel;
    const char16_t *commandDescription;
};

void PrintTo(const StateRow &row, std::ostream *os) { *os << "state " << row.state; }

// The two literals join into one string, so the space after "Reconnecting" is needed to keep the
// words apart.
const char16_t kNotConnectedText[] =
    u"Vessix is not serving this folder; files cannot be opened until the connection is restored. Reconnecting "
    u"automatically.";

// Only 0 and 3 have texts of their own; 1, 2, 4 and 5 all show as syncing. A state that gets its
// own wording has to change here as well as in the panel.
const StateRow kStateRows[] = {
    {0, u"Synced", u"CloudIconSynced.svg", u"Your files are in sync", u"Your files are in sync."},
    {1, u"Syncing", u"CloudIconSyncing.svg", u"Your files are syncing", u"Your files are syncing."},
    {2, u"Syncing", u"CloudIconSyncing.svg", u"Your files are syncing", u"Your files are syncing."},
    {3, u"Not connected", u"CloudIconError.svg", u"Vessix is not connected", kNotConnectedText},
    {4, u"Syncing", u"CloudIconSyncing.svg", u"Your files are syncing", u"Your files are syncing."},
    {5, u"Syncing", u"CloudIconSyncing.svg", u"Your files are syncing", u"Your files are syncing."},
};

class StatusPanelState : public StatusPanelWorld, public ::testing::WithParamInterface<StateRow> {};

TEST_P(StatusPanelState, ShowsTheProvidersState)
{
    const StateRow &row = GetParam();
    // The workspace was never started, so the value set here stays in place until the panel is
    // asked for.
    provider_->SetProviderState(row.state);
    auto ui = PanelOf(SourceFor(provider_->GetSyncRootId()));
    ASSERT_TRUE(ui);
    // Built from the package location X:\pkg set by ShellWorld and the light theme set in SetUp; a
    // change to either moves every expected icon.
    const std::u16string folder = u"X:\\pkg\\Images\\lightTheme\\";
    EXPECT_EQ(ui->providerState, row.state);
    EXPECT_EQ(ui->providerStateLabel, row.label);
    EXPECT_EQ(ui->providerStateIcon.raw, folder + row.icon);
    ASSERT_TRUE(ui->syncStatusCommand);
    EXPECT_EQ(LabelOf(ui->syncStatusCommand), row.commandLabel);
    EXPECT_EQ(DescriptionOf(ui->syncStatusCommand), row.commandDescription);
    EXPECT_EQ(IconOf(ui->syncStatusCommand), folder + row.icon);
    // Starts as Hidden, so Enabled can only come from the call.
    plat::StorageProviderUICommandState commandState = plat::StorageProviderUICommandState_Hidden;
    EXPECT_EQ(ui->syncStatusCommand->State(&commandState), plat::S_OK);
    EXPECT_EQ(commandState, plat::StorageProviderUICommandState_Enabled);
}

// The state number makes the name, giving State0 to State5; two rows with the same state would
// clash.
INSTANTIATE_TEST_SUITE_P(States, StatusPanelState, ::testing::ValuesIn(kStateRows),
                         [](const ::testing::TestParamInfo<StateRow> &info) {
                             return "State" + std::to_string(info.param.state);
                         });

struct QuotaRow {
    const char *name;
    // Stands for a share of 32767: 29491 is just over 90 percent of it and counts as 90.
    int drawn;  // the generator's value, 0 to 32767
    uint64_t used;
    const char16_t *label;
    // Expected above 90 percent: 91 is red and 90 is not.
    bool red;
    // Expected above 80 percent: 81 brings the storage message and 80 does not.
    bool moreInfo;
};

void PrintTo(const QuotaRow &c, std::ostream *os) { *os << c.name; }

// The constant is widened before the shift, because 1 << 40 does not fit in a 32-bit int.
constexpr uint64_t kTerabyte = uint64_t{1} << 40;

// The rows sit on both sides of each limit. Percentages and sizes drop their fractions: a draw of
// 26542 gives 81 percent, and 81 percent of 1024 GB is 829.44, shown as 829 GB. A full terabyte
// still reads "1024 GB of 1 TB", as the used part stays in GB.
const QuotaRow kQuotaRows[] = {
    {"Full", 32767, kTerabyte, u"1024 GB of 1 TB", true, true},
    {"Percent91", 29819, 91 * kTerabyte / 100, u"931 GB of 1 TB", true, true},
    {"Percent90", 29491, 90 * kTerabyte / 100, u"921 GB of 1 TB", false, true},
    {"Percent81", 26542, 81 * kTerabyte / 100, u"829 GB of 1 TB", false, true},
    {"Percent80", 26214, 80 * kTerabyte / 100, u"819 GB of 1 TB", false, false},
    {"Empty", 0, 0, u"0 GB of 1 TB", false, false},
};

class StatusPanelQuota : public StatusPanelWorld, public ::testing::WithParamInterface<QuotaRow> {};

TEST_P(StatusPanelQuota, FollowsTheDrawnPercentage)
{
    const QuotaRow &row = GetParam();
    // Set before the panel is requested, so that request uses this draw. The lambda holds its own
    // copy of the number and stays in force until TearDown clears it.
    StatusUISource::SetRandomSource([drawn = row.drawn] { return drawn; });
    auto ui = PanelOf(SourceFor(provider_->GetSyncRootId()));
    ASSERT_TRUE(ui);
    ASSERT_TRUE(ui->quotaUI);
    EXPECT_EQ(ui->quotaUI->quotaTotalInBytes, kTerabyte);
    EXPECT_EQ(ui->quotaUI->quotaUsedInBytes, row.used);
    EXPECT_EQ(ui->quotaUI->quotaUsedLabel, row.label);
    // The colour is optional: at 90 percent or less the panel leaves it unset instead of naming a
    // normal colour.
    EXPECT_EQ(ui->quotaUI->quotaUsedColor.has_value(), row.red);
    if (row.red) {
        EXPECT_EQ(*ui->quotaUI->quotaUsedColor, plat::Colors::Red);
    }
    // An ASSERT, because the block below follows the pointer. It also checks the opposite case,
    // that no message is present at 80 percent or less.
    ASSERT_EQ(static_cast<bool>(ui->moreInfoUI), row.moreInfo);
    if (row.moreInfo) {
        EXPECT_EQ(ui->moreInfoUI->message, u"Your storage is getting full. Get more storage so you won't run out.");
        ASSERT_TRUE(ui->moreInfoUI->command);
        EXPECT_EQ(LabelOf(ui->moreInfoUI->command), u"Explore storage plans");
        EXPECT_EQ(DescriptionOf(ui->moreInfoUI->command), u"Explore storage plans.");
        EXPECT_EQ(IconOf(ui->moreInfoUI->command), u"X:\\pkg\\Images\\lightTheme\\CloudIconSynced.svg");
    }
}

INSTANTIATE_TEST_SUITE_P(Quotas, StatusPanelQuota, ::testing::ValuesIn(kQuotaRows),
                         [](const ::testing::TestParamInfo<QuotaRow> &info) { return std::string(info.param.name); });

// Without a test source the run-time's generator draws: any panel then has
// a percentage from 0 to 100 and a label that matches its used size.
TEST_F(StatusPanelWorld, TheGeneratorDrawsAPercentageOfTheTerabyte)
{
    auto source = SourceFor(provider_->GetSyncRootId());
    // The draws are random, so the checks are ones that every percentage must meet; repeating them
    // covers more values without making the result depend on luck.
    for (int i = 0; i < 20; ++i) {
        auto ui = PanelOf(source);
        ASSERT_TRUE(ui && ui->quotaUI);
        EXPECT_LE(ui->quotaUI->quotaUsedInBytes, kTerabyte);
        // Shifting by 30 turns bytes into whole GB and drops the fraction, so 90 percent gives 921
        // and not 922. The result is plain digits, so it can be widened character by character for
        // the comparison.
        const std::string gb = std::to_string(ui->quotaUI->quotaUsedInBytes >> 30);
        EXPECT_EQ(ui->quotaUI->quotaUsedLabel, std::u16string(gb.begin(), gb.end()) + u" GB of 1 TB");
    }
}

TEST_F(StatusPanelWorld, FixedCommandsAndTheirLogLine)
{
    auto ui = PanelOf(SourceFor(provider_->GetSyncRootId()));
    ASSERT_TRUE(ui);
    const std::u16string folder = u"X:\\pkg\\Images\\lightTheme\\";
    ASSERT_TRUE(ui->providerPrimaryCommand);
    EXPECT_EQ(LabelOf(ui->providerPrimaryCommand), u"View online");
    EXPECT_EQ(DescriptionOf(ui->providerPrimaryCommand), u"View online.");
    EXPECT_EQ(IconOf(ui->providerPrimaryCommand), folder + u"CloudIconSynced.svg");
    // Stops the test on a wrong count, as the lines below index both entries.
    ASSERT_EQ(ui->providerSecondaryCommands.size(), 2u);
    EXPECT_EQ(LabelOf(ui->providerSecondaryCommands[0]), u"View profile");
    EXPECT_EQ(DescriptionOf(ui->providerSecondaryCommands[0]), u"View your user profile");
    EXPECT_EQ(IconOf(ui->providerSecondaryCommands[0]), folder + u"ProfileIcon.svg");
    EXPECT_EQ(LabelOf(ui->providerSecondaryCommands[1]), u"Settings");
    EXPECT_EQ(DescriptionOf(ui->providerSecondaryCommands[1]), u"View your settings");
    EXPECT_EQ(IconOf(ui->providerSecondaryCommands[1]), folder + u"SettingsIcon.svg");

    std::u16string className;
    // The name reported is that of the interface, not of the class that implements the command.
    EXPECT_EQ(ui->providerPrimaryCommand->GetRuntimeClassName(&className), plat::S_OK);
    EXPECT_EQ(className, u"Windows.Storage.Provider.IStorageProviderUICommand");

    // Choosing a command changes nothing and writes one debug line.
    const int32_t state = provider_->GetProviderState();
    OnPanel([&] { EXPECT_EQ(ui->providerSecondaryCommands[0]->Invoke(), plat::S_OK); });
    // The line is a debug one and is captured only because ShellWorld raises the logger's limit to
    // LOG_VERBOSE.
    const auto records = sink_->With("Execute the command");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Execute the command View profile");
    EXPECT_EQ(records[0].severity, LOG_DEBUG);
    EXPECT_EQ(records[0].function, "winrt::Vessix::implementation::StorageProviderUICommand::Invoke");
    EXPECT_EQ(provider_->GetProviderState(), state);
}

// The theme is read again on every request.
TEST_F(StatusPanelWorld, IconsFollowTheSystemThemeAtEachRequest)
{
    // One source serves all three requests, so a theme remembered when the source was made would
    // fail the second check, and one remembered at the first change would fail the third.
    auto source = SourceFor(provider_->GetSyncRootId());
    EXPECT_EQ(PanelOf(source)->providerStateIcon.raw, u"X:\\pkg\\Images\\lightTheme\\CloudIconSynced.svg");
    SetSystemLight(false);
    EXPECT_EQ(PanelOf(source)->providerStateIcon.raw, u"X:\\pkg\\Images\\darkTheme\\CloudIconSynced.svg");
    SetSystemLight(true);
    EXPECT_EQ(PanelOf(source)->providerStateIcon.raw, u"X:\\pkg\\Images\\lightTheme\\CloudIconSynced.svg");
}

TEST_F(StatusPanelWorld, WithoutAPackageThePanelFails)
{
    // Made while the package location is still known, so the failure comes from GetStatusUI itself
    // and not from creating the source. The panel pointer stays null.
    auto source = SourceFor(provider_->GetSyncRootId());
    VessixProvider::SetInstalledLocationSource([] { return std::u16string(); });
    std::shared_ptr<plat::StorageProviderStatusUI> ui;
    OnPanel([&] { EXPECT_EQ(static_cast<uint32_t>(source->GetStatusUI(&ui)), 0x80073D54u); });
    EXPECT_FALSE(ui);
}

// A sync root no loaded workspace serves: logged, and the source shows
// "Synced" and takes no handler.
TEST_F(StatusPanelWorld, AnUnknownSyncRootGetsASourceWithoutProvider)
{
    // The only loaded workspace is put in state 3, so the 0 expected below shows that the new
    // source did not borrow that workspace's state.
    provider_->SetProviderState(3);
    auto source = SourceFor(u"Vantorix.Quend.Core.Vessix.Provider!S-1-22-1-0!nobody");
    ASSERT_TRUE(source);
    const auto records = sink_->With("No loaded provider");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "No loaded provider for sync root id Vantorix.Quend.Core.Vessix.Provider!S-1-22-1-0!nobody");
    EXPECT_EQ(records[0].severity, LOG_WARNING);
    EXPECT_EQ(records[0].function, "winrt::Vessix::implementation::StatusUISourceFactory::GetStatusUISource");
    // The factory call ran through OnPanel, so the warning comes from the server's thread.
    EXPECT_EQ(records[0].thread, serverThreadId_.load());

    auto ui = PanelOf(source);
    ASSERT_TRUE(ui);
    EXPECT_EQ(ui->providerState, 0);
    EXPECT_EQ(ui->providerStateLabel, u"Synced");
    auto handler = plat::MakeComObject<CountingHandler>();
    // Starts at -1 to show that the call writes the token. A token of 0 means nothing was
    // registered, and removing it still succeeds.
    int64_t token = -1;
    OnPanel([&] {
        EXPECT_EQ(source->AddStatusUIChanged(handler.Get(), &token), plat::S_OK);
        EXPECT_EQ(source->RemoveStatusUIChanged(token), plat::S_OK);
    });
    EXPECT_EQ(token, 0);
    // A change of the loaded workspace must not reach a handler added to a source without a
    // provider.
    provider_->SetProviderState(1);
    EXPECT_EQ(handler->calls.load(), 0);

    std::u16string className;
    EXPECT_EQ(source->GetRuntimeClassName(&className), plat::S_OK);
    EXPECT_EQ(className, u"Windows.Storage.Provider.IStorageProviderStatusUISource");
}

// The provider raises the panel's handler (from its own thread) with the
// source as sender, until the handler is removed.
TEST_F(StatusPanelWorld, TheProviderRaisesTheHandlerUntilItIsRemoved)
{
    auto source = SourceFor(provider_->GetSyncRootId());
    auto handler = plat::MakeComObject<CountingHandler>();
    int64_t token = 0;
    OnPanel([&] { EXPECT_EQ(source->AddStatusUIChanged(handler.Get(), &token), plat::S_OK); });
    // A real registration gets a token other than 0, which keeps it apart from the answer of a
    // source without a provider.
    EXPECT_NE(token, 0);

    provider_->SetProviderState(1);
    EXPECT_EQ(handler->calls.load(), 1);
    EXPECT_EQ(handler->lastSender, source.Get());
    EXPECT_TRUE(handler->lastArgsNull);
    // The handler gets null arguments and learns only that something changed; the new state has to
    // be fetched with another panel request.
    EXPECT_EQ(PanelOf(source)->providerStateLabel, u"Syncing");

    OnPanel([&] { EXPECT_EQ(source->RemoveStatusUIChanged(token), plat::S_OK); });
    // The state really changes from 1 to 0 here, so the unchanged count is due to the removal.
    provider_->SetProviderState(0);
    EXPECT_EQ(handler->calls.load(), 1);
}

// A handler whose caller is gone answers a disconnection and is dropped; a
// handler of a released source is not called.
TEST_F(StatusPanelWorld, GoneHandlersAndGoneSourcesAreNotCalled)
{
    auto source = SourceFor(provider_->GetSyncRootId());
    auto gone = plat::MakeComObject<CountingHandler>(plat::RPC_E_DISCONNECTED);
    int64_t token = 0;
    OnPanel([&] { EXPECT_EQ(source->AddStatusUIChanged(gone.Get(), &token), plat::S_OK); });
    // The first change calls the handler and receives the disconnection; the second must find it
    // dropped. A count of 1 therefore shows both that it was tried and that it was not tried
    // again.
    provider_->SetProviderState(1);
    provider_->SetProviderState(0);
    EXPECT_EQ(gone->calls.load(), 1);

    // A second source for the same provider. The test keeps the handler but lets go of the source,
    // so the count can still be read and a call could only come from a registration that outlived
    // its source.
    auto other = SourceFor(provider_->GetSyncRootId());
    auto handler = plat::MakeComObject<CountingHandler>();
    OnPanel([&] { EXPECT_EQ(other->AddStatusUIChanged(handler.Get(), &token), plat::S_OK); });
    other.Reset();
    provider_->SetProviderState(1);
    EXPECT_EQ(handler->calls.load(), 0);
}

// The source keeps its provider object: the workspace leaving the
// collection does not take the panel's state away.
TEST_F(StatusPanelWorld, TheSourceKeepsItsProvider)
{
    auto source = SourceFor(provider_->GetSyncRootId());
    provider_->SetProviderState(3);
    std::weak_ptr<VessixProvider> weak = provider_;
    // Both other owners have to go, the test's pointer here and the collection's on the next line,
    // before the weak pointer can show that the source alone keeps the provider alive.
    provider_.reset();
    ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(PanelOf(source)->providerStateLabel, u"Not connected");
    // Releasing the source destroys the provider at once, which shows that nothing else still
    // holds it.
    source.Reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace statusui_test
