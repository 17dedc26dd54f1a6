// The shell's entry to the sync-status panel: a status source for a sync
// root, bound to the workspace that serves it.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/storageprovider.h"

namespace winrt::Vessix::implementation {

class StatusUISourceFactory final : public plat::ComObject<plat::IStorageProviderStatusUISourceFactory> {
public:
    static constexpr plat::CLSID kClsid = plat::ParseGuid("16120176-35C2-4DC2-AEA8-8F3D9CEC1912");

    plat::HRESULT GetRuntimeClassName(std::u16string *name) override;
    // A new source holding the sync root's provider; a root no loaded
    // workspace serves is logged and still gets a source (without provider).
    plat::HRESULT GetStatusUISource(const std::u16string &syncRootId,
                                    plat::IStorageProviderStatusUISource **source) override;
};

}  // namespace winrt::Vessix::implementation
