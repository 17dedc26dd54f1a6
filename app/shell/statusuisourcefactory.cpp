// The status-source factory.

#include "app/shell/statusuisourcefactory.h"

#include "app/host/log/applogger.h"
#include "app/provider/providercollection.h"
#include "app/shell/shellsupport.h"
#include "app/shell/statusuisource.h"

namespace winrt::Vessix::implementation {

// Looks up the provider for a sync root id and hands it, found or not, to a new status source
// whose reference passes to the caller.
plat::HRESULT StatusUISourceFactory::GetRuntimeClassName(std::u16string *name)
{
    if (!name)
        return plat::E_POINTER;
    *name = u"Vessix.StatusUISourceFactory";
    return plat::S_OK;
}

// The out pointer is cleared before the lookup, so an exception there leaves the caller with null
// beside the returned code.
plat::HRESULT StatusUISourceFactory::GetStatusUISource(const std::u16string &syncRootId,
                                                       plat::IStorageProviderStatusUISource **source)
{
    if (!source)
        return plat::E_POINTER;
    *source = nullptr;
    try {
        std::shared_ptr<VessixProvider> provider = ProviderCollection::Instance()->GetProviderBySyncRootId(syncRootId);
        if (!provider)
            SHELL_LOG(LOG_WARNING, this, "winrt::Vessix::implementation::StatusUISourceFactory::GetStatusUISource",
                      u"No loaded provider for sync root id " + syncRootId);
        *source = plat::MakeComObject<StatusUISource>(std::move(provider)).Detach();
        return plat::S_OK;
    } catch (...) {
        // A C++ exception must not cross the COM boundary, so one from the lookup or the
        // allocation becomes an HRESULT.
        return shell::CaughtHResult();
    }
}

}  // namespace winrt::Vessix::implementation
