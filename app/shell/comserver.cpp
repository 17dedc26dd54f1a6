// The COM local server: one thread, one single-threaded apartment, five
// class objects, then a wait that never ends while the shell's calls run.

#include "app/shell/comserver.h"

#include <array>
#include <cstdint>

#include "app/host/log/applogger.h"
#include "app/shell/classfactory.h"
#include "app/shell/customstateprovider.h"
#include "app/shell/downloadexplorercommandhandler.h"
#include "app/shell/imagethumbnailhandler.h"
#include "app/shell/statusuisourcefactory.h"
#include "app/shell/thumbnailprovider.h"
#include "app/shell/urisource.h"
#include "platform/com.h"
#include "platform/event.h"
#include "platform/shell.h"

namespace {

struct ServedClass {
    const plat::CLSID &clsid;
    const char *name;
    plat::ComPtr<plat::IClassFactory> (*makeFactory)();
};

template <typename T>
plat::ComPtr<plat::IClassFactory> MakeServedFactory()
{
    return plat::MakeComObject<ClassFactory<T>>();
}

using winrt::Vessix::implementation::CustomStateProvider;
using winrt::Vessix::implementation::StatusUISourceFactory;
using winrt::Vessix::implementation::UriSource;

// In the order of registration: thumbnails first, so that they keep working
// when a later class cannot be registered.
const ServedClass kServedClasses[] = {
    {ThumbnailProvider::kClsid, "ThumbnailProvider", &MakeServedFactory<ThumbnailProvider>},
    {DownloadExplorerCommandHandler::kClsid, "DownloadExplorerCommandHandler",
     &MakeServedFactory<DownloadExplorerCommandHandler>},
    {CustomStateProvider::kClsid, "CustomStateProvider", &MakeServedFactory<CustomStateProvider>},
    {UriSource::kClsid, "UriSource", &MakeServedFactory<UriSource>},
    {StatusUISourceFactory::kClsid, "StatusUISourceFactory", &MakeServedFactory<StatusUISourceFactory>},
};

}  // namespace

void RunComServer()
{
    plat::HRESULT hr = plat::CoInitializeEx(nullptr, plat::COINIT_APARTMENTTHREADED);
    if (plat::Failed(hr)) {
        VXLOG(LOG_ERROR) << "The shell objects are unavailable: the COM apartment could not be entered ("
                         << plat::CodeBytes(hr) << ")";
        return;
    }
    // The shell's handler for thumbnails of files whose content is present.
    if (!plat::HasSystemThumbnailHandler())
        InstallImageThumbnailHandler();

    // The registrations last as long as the process; nothing revokes them.
    std::array<uint32_t, std::size(kServedClasses)> cookies{};
    for (size_t i = 0; i < std::size(kServedClasses); ++i) {
        const ServedClass &served = kServedClasses[i];
        plat::ComPtr<plat::IClassFactory> factory;
        try {
            factory = served.makeFactory();
        } catch (...) {
            hr = shell::CaughtHResult();
        }
        if (factory)
            hr = plat::CoRegisterClassObject(served.clsid, factory.Get(), plat::CLSCTX_LOCAL_SERVER,
                                             plat::REGCLS_MULTIPLEUSE, &cookies[i]);
        // The registration holds its own reference.
        factory.Reset();
        if (plat::Failed(hr)) {
            // The classes registered so far stay served; the rest are not.
            VXLOG(LOG_ERROR) << "The shell class " << served.name << " could not be registered ("
                             << plat::CodeBytes(hr) << "); it and the classes after it are unavailable";
            break;
        }
    }

    plat::Event *never = plat::CreateEvent(false, false);
    if (!never) {
        hr = plat::HResultFromLastError();
        VXLOG(LOG_ERROR) << "The shell objects are unavailable: the COM server's wait could not be set up ("
                         << plat::CodeBytes(hr) << ")";
        return;
    }
    // Nothing signals the event: the thread serves the shell's calls here for
    // the rest of the process's life.
    uint32_t index = 0;
    hr = plat::CoWaitForMultipleHandles(plat::COWAIT_DISPATCH_CALLS, plat::INFINITE, 1, &never, &index);
    VXLOG(LOG_INFO) << "The COM server stopped serving (" << plat::CodeBytes(hr) << ")";
    plat::CloseEvent(never);
}
