// A command of the sync-status panel.

#include "app/shell/storageprovideruicommand.h"

#include "app/host/log/applogger.h"
#include "app/shell/shellsupport.h"

namespace winrt::Vessix::implementation {

// Serves the values stored at construction through getters of one pattern: a null out pointer
// gives E_POINTER, otherwise the value is assigned and S_OK returned. No method here changes a
// field, so the calls need no order.
plat::HRESULT StorageProviderUICommand::GetRuntimeClassName(std::u16string *name)
{
    if (!name)
        return plat::E_POINTER;
    *name = u"Windows.Storage.Provider.IStorageProviderUICommand";
    return plat::S_OK;
}

plat::HRESULT StorageProviderUICommand::Label(std::u16string *value)
{
    if (!value)
        return plat::E_POINTER;
    *value = label_;
    return plat::S_OK;
}

plat::HRESULT StorageProviderUICommand::Description(std::u16string *value)
{
    if (!value)
        return plat::E_POINTER;
    *value = description_;
    return plat::S_OK;
}

plat::HRESULT StorageProviderUICommand::Icon(plat::Uri *value)
{
    if (!value)
        return plat::E_POINTER;
    *value = icon_;
    return plat::S_OK;
}

plat::HRESULT StorageProviderUICommand::State(plat::StorageProviderUICommandState *value)
{
    if (!value)
        return plat::E_POINTER;
    *value = state_;
    return plat::S_OK;
}

plat::HRESULT StorageProviderUICommand::Invoke()
{
    // Joining the label into the message allocates and may throw; the catch keeps that from
    // leaving the COM call.
    try {
        // state_ is not consulted, so a call is logged whatever state the command was made with.
        SHELL_LOG(LOG_DEBUG, this, "winrt::Vessix::implementation::StorageProviderUICommand::Invoke",
                  u"Execute the command " + label_);
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

}  // namespace winrt::Vessix::implementation
