// The "Download file(s)" command.

#include "app/shell/downloadexplorercommandhandler.h"

#include <memory>

#include "app/host/log/applogger.h"
#include "app/provider/providercollection.h"
#include "app/provider/transferregistry.h"
#include "app/provider/vessixprovider.h"
#include "app/shell/shellsupport.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/threadpool.h"

namespace {

// Serves the shell's menu command that fetches the contents of the selected items. GetState works
// out from the provider lookup and the file attributes whether the command is hidden, disabled or
// enabled. Invoke hands the selection to InvokeAsync, which wraps it in an agile reference and
// queues DownloadSelection on a pool thread, where each item is matched to its provider and
// hydrated. Failures on that path go to the log alone, as Invoke answers S_OK either way. Both
// threads log under this one label.
constexpr char kInvokeAsyncLabel[] = "DownloadExplorerCommandHandler::InvokeAsync";

}  // namespace

plat::HRESULT DownloadExplorerCommandHandler::GetTitle(plat::IShellItemArray *, std::u16string *title)
{
    if (!title)
        return plat::E_POINTER;
    try {
        *title = u"Download file(s)";
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

plat::HRESULT DownloadExplorerCommandHandler::GetIcon(plat::IShellItemArray *, std::u16string *icon)
{
    if (!icon)
        return plat::E_POINTER;
    try {
        std::u16string location;
        const plat::HRESULT hr = shell::PackageInstalledLocation(&location);
        // The caller's string is assigned only once the lookup has succeeded, so a failed lookup
        // leaves it as it was.
        if (plat::Failed(hr))
            return hr;
        *icon = location + u"\\vessix\\vessix.exe,0";
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

plat::HRESULT DownloadExplorerCommandHandler::GetToolTip(plat::IShellItemArray *, std::u16string *tip)
{
    // The text is emptied although the call fails, so a caller that ignores the result reads no
    // leftover tip.
    if (tip)
        tip->clear();
    return plat::E_NOTIMPL;
}

plat::HRESULT DownloadExplorerCommandHandler::GetCanonicalName(plat::Guid *name)
{
    if (name)
        *name = plat::GUID_NULL;
    return plat::E_NOTIMPL;
}

// Starts from hidden and moves on as items are examined: an item no provider holds changes
// nothing, a held item with nothing to fetch gives disabled, and the first one with something to
// fetch gives enabled and ends the scan. For an outside file, a present file and a folder, in that
// order, the state goes hidden, disabled, enabled. A failing shell call returns its error, with
// the state left at the value reached so far.
plat::HRESULT DownloadExplorerCommandHandler::GetState(plat::IShellItemArray *items, bool, uint32_t *state)
{
    if (!state)
        return plat::E_POINTER;
    *state = plat::ECS_HIDDEN;
    if (!items)
        return plat::S_OK;
    try {
        uint32_t count = 0;
        plat::HRESULT hr = items->GetCount(&count);
        if (plat::Failed(hr))
            return hr;
        ProviderCollection *collection = ProviderCollection::Instance();
        for (uint32_t i = 0; i < count; ++i) {
            plat::ComPtr<plat::IShellItem> item;
            hr = items->GetItemAt(i, item.Put());
            if (plat::Failed(hr))
                return hr;
            std::u16string path;
            hr = item->GetDisplayName(plat::SIGDN_FILESYSPATH, &path);
            if (plat::Failed(hr))
                return hr;
            if (!collection->GetProviderByFilepath(path))
                continue;
            // A folder, or a file whose content is not on the disk, has
            // something to fetch. (An item that vanished has nothing.)
            const uint32_t attributes = plat::GetFileAttributes(plat::WinPath(path));
            // The failure value has every bit set, so without the first test a vanished item would
            // pass the mask and enable the command.
            if (attributes != plat::INVALID_FILE_ATTRIBUTES &&
                (attributes & (plat::FILE_ATTRIBUTE_OFFLINE | plat::FILE_ATTRIBUTE_DIRECTORY))) {
                *state = plat::ECS_ENABLED;
                return plat::S_OK;
            }
            *state = plat::ECS_DISABLED;
        }
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

plat::HRESULT DownloadExplorerCommandHandler::Invoke(plat::IShellItemArray *items, plat::IUnknown *)
{
    InvokeAsync(items);
    return plat::S_OK;
}

plat::HRESULT DownloadExplorerCommandHandler::GetFlags(uint32_t *flags)
{
    if (!flags)
        return plat::E_POINTER;
    *flags = plat::ECF_DEFAULT;
    return plat::S_OK;
}

plat::HRESULT DownloadExplorerCommandHandler::EnumSubCommands(plat::IUnknown **commands)
{
    if (commands)
        *commands = nullptr;
    return plat::E_NOTIMPL;
}

plat::HRESULT DownloadExplorerCommandHandler::SetSite(plat::IUnknown *site)
{
    // Setting the same site again changes nothing; a null site lets go of the kept one, after
    // which GetSite fails.
    if (site != site_.Get())
        site_ = site;
    return plat::S_OK;
}

plat::HRESULT DownloadExplorerCommandHandler::GetSite(const plat::IID &iid, void **out)
{
    if (!out)
        return plat::E_POINTER;
    *out = nullptr;
    if (!site_)
        return plat::E_FAIL;
    // The query gives the caller a reference of its own, independent of how long the site is kept
    // here.
    return site_->QueryInterface(iid, out);
}

void DownloadExplorerCommandHandler::InvokeAsync(plat::IShellItemArray *items)
{
    // The shell offers the command only with a selection (GetState hides it
    // otherwise); without one there is nothing to fetch.
    if (!items) {
        SHELL_LOG(LOG_WARNING, this, kInvokeAsyncLabel, "Download files context menu selected without a selection");
        return;
    }
    try {
        // The queued work may run after the shell has released this handler, so the callback
        // carries a counted reference to it.
        plat::ComPtr<DownloadExplorerCommandHandler> self(this);
        plat::ComPtr<plat::IAgileReference> selection;
        // The selection belongs to the apartment this call arrived in. The agile reference lets
        // the pool thread obtain an interface it may use itself; the raw pointer must not be
        // carried across.
        plat::HRESULT hr = plat::RoGetAgileReference(plat::AGILEREFERENCE_DEFAULT, plat::IShellItemArray::kIid,
                                                     items, selection.Put());
        if (plat::Failed(hr)) {
            SHELL_LOG(LOG_ERROR, this, kInvokeAsyncLabel,
                      "Download files context menu selected with " + plat::CodeBytes(hr));
            return;
        }
        if (!plat::TrySubmitThreadpoolCallback([self, selection] { self->DownloadSelection(selection.Get()); })) {
            SHELL_LOG(LOG_ERROR, this, kInvokeAsyncLabel,
                      "Download files context menu selected with " + plat::CodeBytes(plat::HResultFromLastError()));
        }
    } catch (...) {
        SHELL_LOG(LOG_ERROR, this, kInvokeAsyncLabel,
                  "Download files context menu selected with " + plat::CodeBytes(shell::CaughtHResult()));
    }
}

// Runs on a pool thread and hydrates the selection strictly in order. An exception from any step
// leaves the loop, so one failing item also ends the fetch for those behind it; it is logged here
// because nobody waits for a result.
void DownloadExplorerCommandHandler::DownloadSelection(plat::IAgileReference *selection)
{
    try {
        SHELL_LOG(LOG_INFO, this, kInvokeAsyncLabel, "Download files context menu selected");
        ProviderCollection *collection = ProviderCollection::Instance();
        plat::ComPtr<plat::IShellItemArray> items;
        // ThrowIfFailed turns each failed HRESULT into an exception, so that the single catch
        // block below reports them all.
        ThrowIfFailed(selection->Resolve(plat::IShellItemArray::kIid, items.PutVoid()));
        uint32_t count = 0;
        ThrowIfFailed(items->GetCount(&count));
        for (uint32_t i = 0; i < count; ++i) {
            ThrowIfFailed(selection->Resolve(plat::IShellItemArray::kIid, items.PutVoid()));
            plat::ComPtr<plat::IShellItem> item;
            ThrowIfFailed(items->GetItemAt(i, item.Put()));
            std::u16string path;
            ThrowIfFailed(item->GetDisplayName(plat::SIGDN_FILESYSPATH, &path));
            std::shared_ptr<VessixProvider> provider = collection->GetProviderByFilepath(path);
            // Selections can mix workspace items with others; those without a provider are passed
            // over. The shared pointer keeps the provider alive while it hydrates.
            if (provider)
                provider->HydrateFiles(path);
        }
    } catch (...) {
        SHELL_LOG(LOG_ERROR, this, kInvokeAsyncLabel,
                  "Download files context menu selected with " + plat::CodeBytes(shell::CaughtHResult()));
    }
}
