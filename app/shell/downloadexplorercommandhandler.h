// The shell's "Download file(s)" command for workspace items: hidden outside
// workspaces, enabled where a selected folder or dehydrated placeholder has
// content to fetch, disabled where every selected file is present. Choosing
// it fetches the selected placeholders (folders whole) on a pool thread, so
// the shell is never kept waiting.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/shell.h"

class DownloadExplorerCommandHandler final : public plat::ComObject<plat::IExplorerCommand, plat::IObjectWithSite> {
public:
    static constexpr plat::CLSID kClsid = plat::ParseGuid("30337D6A-6AFF-48E6-BAFE-A31A37A62A0E");

    plat::HRESULT GetTitle(plat::IShellItemArray *items, std::u16string *title) override;
    // The program file's first icon in the package's "vessix" folder; fails
    // without a package.
    plat::HRESULT GetIcon(plat::IShellItemArray *items, std::u16string *icon) override;
    plat::HRESULT GetToolTip(plat::IShellItemArray *items, std::u16string *tip) override;
    plat::HRESULT GetCanonicalName(plat::Guid *name) override;
    plat::HRESULT GetState(plat::IShellItemArray *items, bool okToBeSlow, uint32_t *state) override;
    // Starts the download of the selection and returns at once.
    plat::HRESULT Invoke(plat::IShellItemArray *items, plat::IUnknown *bindContext) override;
    plat::HRESULT GetFlags(uint32_t *flags) override;
    plat::HRESULT EnumSubCommands(plat::IUnknown **commands) override;

    plat::HRESULT SetSite(plat::IUnknown *site) override;
    // The kept site's interface; E_FAIL when no site is kept.
    plat::HRESULT GetSite(const plat::IID &iid, void **out) override;

    // The body of Invoke: keeps this handler and the selection (through an
    // agile reference) and hydrates every selected item that a workspace
    // holds, one after the other, on a pool thread.
    void InvokeAsync(plat::IShellItemArray *items);

private:
    void DownloadSelection(plat::IAgileReference *selection);

    plat::ComPtr<plat::IUnknown> site_;
};
