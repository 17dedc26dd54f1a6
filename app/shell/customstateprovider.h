// The custom states of workspace items in the shell's state columns: each
// request is logged, and no item has a state.
#pragma once

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/storageprovider.h"

namespace winrt::Vessix::implementation {

class CustomStateProvider final : public plat::ComObject<plat::IStorageProviderItemPropertySource> {
public:
    static constexpr plat::CLSID kClsid = plat::ParseGuid("714BC9D0-B482-4591-9996-747409FFBB77");

    plat::HRESULT GetRuntimeClassName(std::u16string *name) override;
    plat::HRESULT GetItemProperties(const std::u16string &itemPath,
                                    std::vector<plat::StorageProviderItemProperty> *properties) override;
};

}  // namespace winrt::Vessix::implementation
