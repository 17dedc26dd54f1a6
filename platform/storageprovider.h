// The storage-provider runtime types the shell asks a cloud provider for:
// the sync-status panel's content (StorageProviderStatusUI and its parts),
// the command objects it shows, custom item states and the URI source.
//
// The panel's parts are plain values the provider fills and the shell reads;
// the objects the shell calls (sources, commands, handlers) are COM objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"

namespace plat {

// A URI as it was made (from a file path, an icon's full path).
struct Uri {
    std::u16string raw;
    bool operator==(const Uri &other) const = default;
};

// A colour as ARGB; Colors::Red is the named colour Red.
struct Color {
    uint8_t a = 0, r = 0, g = 0, b = 0;
    bool operator==(const Color &other) const = default;
};
namespace Colors {
inline constexpr Color Red{0xFF, 0xFF, 0x00, 0x00};
}

enum StorageProviderState : int32_t {
    StorageProviderState_InSync = 0,
    StorageProviderState_Syncing = 1,
    StorageProviderState_Paused = 2,
    StorageProviderState_Error = 3,
    StorageProviderState_Warning = 4,
    StorageProviderState_Offline = 5,
};

enum StorageProviderUICommandState : int32_t {
    StorageProviderUICommandState_Enabled = 0,
    StorageProviderUICommandState_Disabled = 1,
    StorageProviderUICommandState_Hidden = 2,
};

struct IStorageProviderUICommand : IInspectable {
    using Base = IInspectable;
    static constexpr IID kIid = ParseGuid("0C3F3F6F-1F9B-4C6B-8E5A-6D1C2B7A4E01");
    virtual HRESULT Label(std::u16string *value) = 0;
    virtual HRESULT Description(std::u16string *value) = 0;
    virtual HRESULT Icon(Uri *value) = 0;
    virtual HRESULT State(StorageProviderUICommandState *value) = 0;
    virtual HRESULT Invoke() = 0;
};

struct StorageProviderQuotaUI {
    uint64_t quotaTotalInBytes = 0;
    uint64_t quotaUsedInBytes = 0;
    std::u16string quotaUsedLabel;
    std::optional<Color> quotaUsedColor;
};

struct StorageProviderMoreInfoUI {
    std::u16string message;
    ComPtr<IStorageProviderUICommand> command;
};

struct StorageProviderStatusUI {
    StorageProviderState providerState = StorageProviderState_InSync;
    std::u16string providerStateLabel;
    Uri providerStateIcon;
    ComPtr<IStorageProviderUICommand> syncStatusCommand;
    std::shared_ptr<StorageProviderQuotaUI> quotaUI;
    std::shared_ptr<StorageProviderMoreInfoUI> moreInfoUI;
    ComPtr<IStorageProviderUICommand> providerPrimaryCommand;
    std::vector<ComPtr<IStorageProviderUICommand>> providerSecondaryCommands;
};

struct IStorageProviderStatusUISource;

// The handler of a source's StatusUIChanged event: called with the source as
// sender and no arguments.
struct IStorageProviderStatusUIChangedHandler : IUnknown {
    static constexpr IID kIid = ParseGuid("0C3F3F6F-1F9B-4C6B-8E5A-6D1C2B7A4E02");
    virtual HRESULT Invoke(IStorageProviderStatusUISource *sender, IInspectable *args) = 0;
};

struct IStorageProviderStatusUISource : IInspectable {
    using Base = IInspectable;
    static constexpr IID kIid = ParseGuid("0C3F3F6F-1F9B-4C6B-8E5A-6D1C2B7A4E03");
    virtual HRESULT GetStatusUI(std::shared_ptr<StorageProviderStatusUI> *ui) = 0;
    virtual HRESULT AddStatusUIChanged(IStorageProviderStatusUIChangedHandler *handler, int64_t *token) = 0;
    virtual HRESULT RemoveStatusUIChanged(int64_t token) = 0;
};

struct IStorageProviderStatusUISourceFactory : IInspectable {
    using Base = IInspectable;
    static constexpr IID kIid = ParseGuid("0C3F3F6F-1F9B-4C6B-8E5A-6D1C2B7A4E04");
    virtual HRESULT GetStatusUISource(const std::u16string &syncRootId, IStorageProviderStatusUISource **source) = 0;
};

// One custom state of an item, shown in the shell's state columns.
struct StorageProviderItemProperty {
    int32_t id = 0;
    std::u16string value;
    std::u16string iconResource;
};

struct IStorageProviderItemPropertySource : IInspectable {
    using Base = IInspectable;
    static constexpr IID kIid = ParseGuid("0C3F3F6F-1F9B-4C6B-8E5A-6D1C2B7A4E05");
    virtual HRESULT GetItemProperties(const std::u16string &itemPath,
                                      std::vector<StorageProviderItemProperty> *properties) = 0;
};

enum StorageProviderUriSourceStatus : int32_t {
    StorageProviderUriSourceStatus_Success = 0,
    StorageProviderUriSourceStatus_NoSyncRoot = 1,
    StorageProviderUriSourceStatus_FileNotFound = 2,
};

struct StorageProviderGetPathForContentUriResult {
    StorageProviderUriSourceStatus status = StorageProviderUriSourceStatus_Success;
    std::u16string path;
};

struct StorageProviderGetContentInfoForPathResult {
    StorageProviderUriSourceStatus status = StorageProviderUriSourceStatus_Success;
    std::u16string contentUri;
    std::u16string contentId;
};

struct IStorageProviderUriSource : IInspectable {
    using Base = IInspectable;
    static constexpr IID kIid = ParseGuid("0C3F3F6F-1F9B-4C6B-8E5A-6D1C2B7A4E06");
    virtual HRESULT GetPathForContentUri(const std::u16string &contentUri,
                                         StorageProviderGetPathForContentUriResult *result) = 0;
    virtual HRESULT GetContentInfoForPath(const std::u16string &path,
                                          StorageProviderGetContentInfoForPathResult *result) = 0;
};

}  // namespace plat
