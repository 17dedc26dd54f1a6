// The sync-status panel.

#include "app/shell/statusuisource.h"

#include <cstdlib>
#include <string>

#include "app/provider/vessixprovider.h"
#include "app/shell/shellsupport.h"
#include "app/shell/storageprovideruicommand.h"
#include "app/ui/theme.h"

namespace winrt::Vessix::implementation {

namespace {

// Builds the sync-status panel the shell shows for a workspace and passes the provider's status
// changes on to the shell. GetStatusUI assembles a fresh panel per call from the provider's state,
// the theme's icons and a quota taken from a generated number. AddStatusUIChanged registers a
// callback that reaches the source through a shared weak link, so a registration does not keep the
// source alive. The number source is shared by all instances and guarded by this mutex.
std::mutex statusRandomMutex;
StatusUISource::RandomSource statusRandomSource;

// The next value of the run-time's generator, 0 to 32767.
int NextQuotaRandom()
{
    {
        // The installed source runs with the lock held, so it must not call SetRandomSource. It
        // must also stay within 0 to 32767, or the percentage worked out from it leaves 0 to 100.
        std::lock_guard<std::mutex> lock(statusRandomMutex);
        if (statusRandomSource)
            return statusRandomSource();
    }
    // Scales whatever range the library has down to 15 bits: with RAND_MAX 2147483647, a value of
    // 1073741824 gives 16384. The wide type keeps both the product and RAND_MAX + 1 from
    // overflowing.
    return static_cast<int>(static_cast<long long>(std::rand()) * 32768 / (static_cast<long long>(RAND_MAX) + 1));
}

constexpr uint64_t kQuotaTotal = uint64_t{1} << 40;  // 1 TB
constexpr uint64_t kGigabyte = uint64_t{1} << 30;

plat::ComPtr<plat::IStorageProviderUICommand> MakePanelCommand(std::u16string label, std::u16string description,
                                                               plat::Uri icon)
{
    return plat::MakeComObject<StorageProviderUICommand>(std::move(label), std::move(description), std::move(icon));
}

}  // namespace

StatusUISource::StatusUISource(std::shared_ptr<VessixProvider> provider)
    : provider_(std::move(provider)), weak_(std::make_shared<WeakLink>())
{
    weak_->source = this;
}

StatusUISource::~StatusUISource()
{
    // Clearing the link under its mutex means a callback on another thread either took its
    // reference before this point or finds null.
    std::lock_guard<std::mutex> lock(weak_->mutex);
    weak_->source = nullptr;
}

void StatusUISource::SetRandomSource(RandomSource source)
{
    std::lock_guard<std::mutex> lock(statusRandomMutex);
    statusRandomSource = std::move(source);
}

plat::HRESULT StatusUISource::GetRuntimeClassName(std::u16string *name)
{
    if (!name)
        return plat::E_POINTER;
    *name = u"Windows.Storage.Provider.IStorageProviderStatusUISource";
    return plat::S_OK;
}

// Fills a new panel object and stores it in the result only at the end, so a failure leaves the
// caller's pointer unchanged. The package folder comes first because each command and state needs
// an icon from it; without a package there is no panel.
plat::HRESULT StatusUISource::GetStatusUI(std::shared_ptr<plat::StorageProviderStatusUI> *result)
{
    if (!result)
        return plat::E_POINTER;
    try {
        auto ui = std::make_shared<plat::StorageProviderStatusUI>();
        std::u16string location;
        plat::HRESULT hr = shell::PackageInstalledLocation(&location);
        if (plat::Failed(hr))
            return hr;
        const std::u16string folder = location + u"\\Images" + (IsSystemThemeDark() ? u"\\darkTheme" : u"\\lightTheme");
        auto icon = [&folder](const char16_t *file) { return plat::Uri{folder + file}; };

        const int32_t state = provider_ ? provider_->GetProviderState() : 0;
        // The raw state is passed on unchanged, while the texts know three cases: any state other
        // than in sync or error is labelled as syncing.
        ui->providerState = static_cast<plat::StorageProviderState>(state);
        if (state == plat::StorageProviderState_InSync) {
            ui->providerStateLabel = u"Synced";
            ui->providerStateIcon = icon(u"\\CloudIconSynced.svg");
            ui->syncStatusCommand =
                MakePanelCommand(u"Your files are in sync", u"Your files are in sync.", icon(u"\\CloudIconSynced.svg"));
        } else if (state == plat::StorageProviderState_Error) {
            ui->providerStateLabel = u"Not connected";
            ui->providerStateIcon = icon(u"\\CloudIconError.svg");
            ui->syncStatusCommand = MakePanelCommand(
                u"Vessix is not connected",
                u"Vessix is not serving this folder; files cannot be opened until the connection is restored. "
                u"Reconnecting automatically.",
                icon(u"\\CloudIconError.svg"));
        } else {
            ui->providerStateLabel = u"Syncing";
            ui->providerStateIcon = icon(u"\\CloudIconSyncing.svg");
            ui->syncStatusCommand = MakePanelCommand(u"Your files are syncing", u"Your files are syncing.",
                                                     icon(u"\\CloudIconSyncing.svg"));
        }

        // Integer division rounds down throughout. A value of 27000 gives 82 percent, which is 839
        // whole gigabytes of 1024 and the label "839 GB of 1 TB".
        const int64_t percent = static_cast<int64_t>(NextQuotaRandom()) * 100 / 32767;
        auto quota = std::make_shared<plat::StorageProviderQuotaUI>();
        quota->quotaTotalInBytes = kQuotaTotal;
        quota->quotaUsedInBytes = static_cast<uint64_t>(percent) * kQuotaTotal / 100;
        const std::string gigabytes = std::to_string(quota->quotaUsedInBytes / kGigabyte);
        // Widening character by character is enough here, as the text holds only digits.
        quota->quotaUsedLabel = std::u16string(gigabytes.begin(), gigabytes.end()) + u" GB of 1 TB";
        if (percent > 90)
            quota->quotaUsedColor = plat::Colors::Red;
        ui->quotaUI = std::move(quota);

        // The two thresholds overlap: 81 to 90 percent shows the storage offer alone, and from 91
        // the red colour comes with it.
        if (percent > 80) {
            auto moreInfo = std::make_shared<plat::StorageProviderMoreInfoUI>();
            moreInfo->message = u"Your storage is getting full. Get more storage so you won't run out.";
            moreInfo->command =
                MakePanelCommand(u"Explore storage plans", u"Explore storage plans.", icon(u"\\CloudIconSynced.svg"));
            ui->moreInfoUI = std::move(moreInfo);
        }

        ui->providerPrimaryCommand = MakePanelCommand(u"View online", u"View online.", icon(u"\\CloudIconSynced.svg"));
        ui->providerSecondaryCommands = {
            MakePanelCommand(u"View profile", u"View your user profile", icon(u"\\ProfileIcon.svg")),
            MakePanelCommand(u"Settings", u"View your settings", icon(u"\\SettingsIcon.svg"))};
        *result = std::move(ui);
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

plat::HRESULT StatusUISource::AddStatusUIChanged(plat::IStorageProviderStatusUIChangedHandler *handler,
                                                 int64_t *token)
{
    if (!handler || !token)
        return plat::E_INVALIDARG;
    *token = 0;
    // Without a provider no change can be raised, so the call succeeds with token 0 and registers
    // nothing.
    if (!provider_)
        return plat::S_OK;
    try {
        // The handler is reached through an agile reference, as the event is
        // raised on the provider's threads.
        plat::ComPtr<plat::IAgileReference> agileHandler;
        plat::HRESULT hr = plat::RoGetAgileReference(plat::AGILEREFERENCE_DEFAULT,
                                                     plat::IStorageProviderStatusUIChangedHandler::kIid, handler,
                                                     agileHandler.Put());
        if (plat::Failed(hr))
            return hr;
        // The callback captures the link rather than this object; capturing a counted reference
        // would keep the source alive for as long as it stays registered.
        std::shared_ptr<WeakLink> weak = weak_;
        const uint64_t added = provider_->AddStatusHandler([weak, agileHandler](void *, void *) -> plat::HRESULT {
            plat::ComPtr<StatusUISource> source;
            {
                std::lock_guard<std::mutex> lock(weak->mutex);
                // The link can still name a source whose last reference is already gone but whose
                // destructor has not cleared it yet, hence the check of TryAddRef. Attach takes
                // over the reference just added without adding another.
                if (weak->source && weak->source->TryAddRef())
                    source.Attach(weak->source);
            }
            // The mutex is released by now, and has to be: if this callback ends up dropping the
            // last reference, the destructor locks the same mutex. A source that is gone counts as
            // success.
            if (!source)
                return plat::S_OK;
            plat::ComPtr<plat::IStorageProviderStatusUIChangedHandler> target;
            plat::HRESULT resolved = agileHandler->Resolve(plat::IStorageProviderStatusUIChangedHandler::kIid,
                                                           target.PutVoid());
            if (plat::Failed(resolved))
                return resolved;
            return target->Invoke(source.Get(), nullptr);
        });
        *token = static_cast<int64_t>(added);
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

plat::HRESULT StatusUISource::RemoveStatusUIChanged(int64_t token)
{
    try {
        // The token is the provider's own handler number, cast back; with no provider nothing was
        // registered and the call simply succeeds.
        if (provider_)
            provider_->RemoveStatusHandler(static_cast<uint64_t>(token));
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

}  // namespace winrt::Vessix::implementation
