// A command of the sync-status panel: its label, description, icon and state
// are fixed when it is made; choosing it only writes a log record.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/storageprovider.h"

namespace winrt::Vessix::implementation {

class StorageProviderUICommand final : public plat::ComObject<plat::IStorageProviderUICommand> {
public:
    StorageProviderUICommand(std::u16string label, std::u16string description, plat::Uri icon,
                             plat::StorageProviderUICommandState state = plat::StorageProviderUICommandState_Enabled)
        : label_(std::move(label)), description_(std::move(description)), icon_(std::move(icon)), state_(state)
    {
    }

    plat::HRESULT GetRuntimeClassName(std::u16string *name) override;
    plat::HRESULT Label(std::u16string *value) override;
    plat::HRESULT Description(std::u16string *value) override;
    plat::HRESULT Icon(plat::Uri *value) override;
    plat::HRESULT State(plat::StorageProviderUICommandState *value) override;
    // Logs "Execute the command <label>" at debug; nothing else happens.
    plat::HRESULT Invoke() override;

private:
    std::u16string label_;
    std::u16string description_;
    plat::Uri icon_;
    plat::StorageProviderUICommandState state_;
};

}  // namespace winrt::Vessix::implementation
