// The sync-status panel of one workspace: built anew on every request from
// the provider's state, the shell's light or dark theme and the package's
// icons, with a quota, a note about full storage and commands that are fixed
// demonstration content (the quota is a pseudo-random percentage). The
// panel's change handlers ride on the provider's status event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/storageprovider.h"

class VessixProvider;

namespace winrt::Vessix::implementation {

class StatusUISource final : public plat::ComObject<plat::IStorageProviderStatusUISource> {
public:
    // provider may be null (the sync root named no loaded workspace): the
    // panel then shows state 0 and takes no change handlers. Holding it keeps
    // the provider object alive as long as the shell holds the source.
    explicit StatusUISource(std::shared_ptr<VessixProvider> provider);
    ~StatusUISource() override;

    plat::HRESULT GetRuntimeClassName(std::u16string *name) override;
    plat::HRESULT GetStatusUI(std::shared_ptr<plat::StorageProviderStatusUI> *ui) override;
    // The handler is called with this source as sender whenever the provider
    // raises its status event, as long as this source exists; the token is
    // the event's (0, nothing registered, without a provider).
    plat::HRESULT AddStatusUIChanged(plat::IStorageProviderStatusUIChangedHandler *handler, int64_t *token) override;
    plat::HRESULT RemoveStatusUIChanged(int64_t token) override;

    // The values the quota is drawn from: 0 to 32767 (the C run-time's rand,
    // never seeded). Tests set their own; null restores rand.
    using RandomSource = std::function<int()>;
    static void SetRandomSource(RandomSource source);

    // What the event's wrappers hold instead of the source: cleared when the
    // source goes, so that a late event finds nothing.
    struct WeakLink {
        std::mutex mutex;
        StatusUISource *source = nullptr;
    };

private:
    std::shared_ptr<VessixProvider> provider_;
    std::shared_ptr<WeakLink> weak_;
};

}  // namespace winrt::Vessix::implementation
