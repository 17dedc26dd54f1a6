// The custom-state provider.

#include "app/shell/customstateprovider.h"

#include "app/host/log/applogger.h"
#include "app/shell/shellsupport.h"

namespace winrt::Vessix::implementation {

// Answers the shell's requests for custom item states with an empty list, and gives the class name
// the runtime asks for. Both methods check the output pointer first and keep no state between
// calls.
plat::HRESULT CustomStateProvider::GetRuntimeClassName(std::u16string *name)
{
    if (!name)
        return plat::E_POINTER;
    *name = u"Vessix.CustomStateProvider";
    return plat::S_OK;
}

plat::HRESULT CustomStateProvider::GetItemProperties(const std::u16string &itemPath,
                                                     std::vector<plat::StorageProviderItemProperty> *properties)
{
    if (!properties)
        return plat::E_POINTER;
    try {
        SHELL_LOG(LOG_VERBOSE, this, "winrt::Vessix::implementation::CustomStateProvider::GetItemProperties",
                  u"State requested for " + itemPath);
        // Old entries in the caller's vector must go, since success with an empty vector is what
        // says the item has no state.
        properties->clear();
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

}  // namespace winrt::Vessix::implementation
