// Pin and unpin handling: the consumer of the directory watcher's changes.

#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/provider/directorywatcher.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "app/provider/utilities.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

const char kChangesLabel[] = "VessixProvider::OnSyncRootFileChanges";

// Whether path lies in the client root as the provider stores it (lower-case
// ASCII): the path, single-byte lowered, continues the root at a separator.
// A sibling root that merely shares the prefix ("ws" and "ws2") is not inside.
bool ChangeInClientRoot(const std::u16string &path, const std::u16string &clientPath)
{
    if (clientPath.empty() || path.size() < clientPath.size())
        return false;
    for (size_t i = 0; i < clientPath.size(); ++i) {
        char16_t c = path[i];
        if (c < 256)
            c = static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c)));
        if (c != clientPath[i])
            return false;
    }
    if (path.size() == clientPath.size())
        return true;
    const char16_t last = clientPath.back();
    return last == u'\\' || last == u'/' || path[clientPath.size()] == u'\\' || path[clientPath.size()] == u'/';
}

// The watcher asks again for the file until it is freed: the text says so.
std::string InUseText(const std::u16string &path, plat::HRESULT hr)
{
    return "Could not free placeholder " + plat::Narrow(path) + ": it is in use; it is freed once it is closed (" +
           plat::CodeBytes(hr) + ")";
}

// Whether the file at path is still unpinned and resident: freeing it is
// still wanted.
bool FreeingWanted(const std::u16string &path)
{
    const uint32_t now = plat::GetFileAttributes(plat::WinPath(NormalizeLongPath(path)));
    return now != plat::INVALID_FILE_ATTRIBUTES && !(now & plat::FILE_ATTRIBUTE_PINNED) &&
           (now & plat::FILE_ATTRIBUTE_UNPINNED) && !(now & plat::FILE_ATTRIBUTE_OFFLINE);
}

// Files whose freeing was refused because they are in use, with the
// attributes they had then. A file held open changes again and again (each
// change asks to free it anew): the refusal is told once, and again only
// once the file's state has changed. The watcher asks again for each until
// it is freed, so that a file is freed soon after its last program closed it.
std::mutex inUseMutex;
std::unordered_map<std::u16string, uint32_t> inUseTold;

void ShowChangesProviderState(VessixProvider &provider, int32_t working)
{
    provider.SetProviderState(provider.IsConnectionDown() ? 3 : working);
}

// Whether the placeholder open at handle matches what its last sync gave:
// false once a program changed it (or its state says it is not in sync).
bool PlaceholderInSync(plat::FileHandle &handle)
{
    // Room for the fixed part and some identity: a longer identity is cut
    // (CF_E_MORE_DATA), the fixed part is whole all the same.
    std::vector<unsigned char> buffer(sizeof(plat::CfPlaceholderBasicInfo) + 512);
    const plat::HRESULT hr = plat::CfGetPlaceholderInfo(handle, plat::CF_PLACEHOLDER_INFO_BASIC, buffer.data(),
                                                        static_cast<uint32_t>(buffer.size()), nullptr);
    if (plat::Failed(hr) && hr != plat::CF_E_MORE_DATA)
        return true;  // the dehydration looks again and refuses what it must
    plat::CfPlaceholderBasicInfo info{};
    std::memcpy(&info, buffer.data(), offsetof(plat::CfPlaceholderBasicInfo, fileIdentity));
    return info.inSyncState == plat::CF_IN_SYNC_STATE_IN_SYNC;
}

}  // namespace

void VessixProvider::InstallDirectoryWatcher()
{
    SetWatcherFactory([] { return std::make_unique<DirectoryWatcher>(); });
}

VessixProvider::FreeResult VessixProvider::FreeUnpinnedPlaceholder(const std::shared_ptr<VessixProvider> &provider,
                                                                   const std::u16string &path,
                                                                   plat::HRESULT *failure)
{
    auto failed = [&](plat::HRESULT hr) {
        if (failure)
            *failure = hr;
        return FreeResult::Failed;
    };
    // One freeing at a time: two at once would each find the file held by
    // the other's descriptor and refuse it as in use.
    static std::mutex freeing;
    std::lock_guard<std::mutex> lock(freeing);
    // Looked at under the lock: the other caller may have freed it. Each
    // refusal below is told before anything is written.
    const uint32_t attributes = plat::GetFileAttributes(plat::WinPath(NormalizeLongPath(path)));
    if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
        const uint32_t error = plat::GetLastError();
        provider_log::Write(provider_log::kInfo, kChangesLabel,
                            "Could not look at " + plat::Narrow(path) + " to free it (maybe deleted?)");
        return failed(plat::HResultFromWin32(error ? error : plat::ERROR_FILE_NOT_FOUND));
    }
    if (attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
        return failed(plat::E_INVALIDARG);
    if (!(attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT))
        return FreeResult::NotPlaceholder;
    if ((attributes & plat::FILE_ATTRIBUTE_PINNED) || !(attributes & plat::FILE_ATTRIBUTE_UNPINNED))
        return FreeResult::NotUnpinned;
    if (attributes & plat::FILE_ATTRIBUTE_OFFLINE)
        return FreeResult::Freed;
    plat::FileHandle handle = plat::CreateFile(plat::WinPath(path), 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
    if (!handle) {
        const uint32_t error = plat::GetLastError();
        Utilities::LogPlaceholderError(path);
        provider_log::Write(provider_log::kWarning, kChangesLabel,
                            "Failed to open " + plat::Narrow(path) + " to request dehydration (maybe deleted?)");
        return failed(plat::HResultFromWin32(error ? error : plat::ERROR_FILE_NOT_FOUND));
    }
    // A changed file, also one emptied by the user, keeps its bytes; an
    // empty one as synced has nothing to free (and no sync to record).
    int64_t size = -1;
    const bool sized = plat::GetFileSizeEx(handle, &size);
    if (!PlaceholderInSync(handle)) {
        plat::CloseHandle(handle);
        return FreeResult::NotInSync;
    }
    if (sized && size == 0) {
        plat::CloseHandle(handle);
        return FreeResult::Empty;
    }
    provider_log::Write(provider_log::kInfo, kChangesLabel, "Requesting dehydration of file " + plat::Narrow(path));
    plat::HRESULT hr = plat::CfDehydratePlaceholder(handle, 0, -1, plat::CF_DEHYDRATE_FLAG_NONE);
    plat::CloseHandle(handle);
    // The sync that records the dehydration runs only after the content
    // was really freed.
    if (plat::Succeeded(hr) && provider) {
        try {
            provider->DehydratedFile(path);
        } catch (const HResultError &e) {
            hr = e.Code();
        } catch (...) {
            hr = plat::E_FAIL;
        }
    }
    if (plat::Succeeded(hr))
        return FreeResult::Freed;
    if (hr == plat::CF_E_IN_USE && !FreeingWanted(path)) {
        provider_log::Write(provider_log::kDebug, kChangesLabel,
                            "Placeholder " + plat::Narrow(path) + " was in use and is already freed or no longer unpinned");
        const uint32_t now = plat::GetFileAttributes(plat::WinPath(NormalizeLongPath(path)));
        return now != plat::INVALID_FILE_ATTRIBUTES && (now & plat::FILE_ATTRIBUTE_OFFLINE) ? FreeResult::Freed
                                                                                           : FreeResult::NotUnpinned;
    }
    // Changed or pinned between the looks above and the dehydration's own.
    if (hr == plat::CF_E_IN_USE)
        return FreeResult::InUse;
    if (hr == plat::CF_E_NOT_IN_SYNC)
        return FreeResult::NotInSync;
    if (hr == plat::CF_E_PINNED)
        return FreeResult::NotUnpinned;
    provider_log::Write(provider_log::kError, kChangesLabel,
                        "Failed to dehydrate placeholder for " + plat::Narrow(path) + " with " + plat::CodeBytes(hr));
    return failed(hr);
}

void VessixProvider::OnSyncRootFileChanges(ThreadSafeQueue &queue)
{
    std::shared_ptr<VessixProvider> provider;
    std::pair<uint32_t, std::u16string> change;
    for (;;) {
        if (!queue.Pop(change)) {
            if (provider)
                ShowChangesProviderState(*provider, 0);
            return;
        }
        const std::u16string &path = change.second;
        if (path.empty())
            continue;
        const bool again = change.first == kFreeAgain;
        if (!again)
            provider_log::Write(provider_log::kInfo, kChangesLabel, "Processing change for " + plat::Narrow(path));

        if (!provider || !ChangeInClientRoot(path, provider->GetClientPath()))
            provider = ProviderCollection::Instance()->GetProviderByFilepath(path);
        if (provider)
            ShowChangesProviderState(*provider, 1);

        FileAttributesAndReparseTag info;
        const bool tagRead = GetFileAttributesAndReparseTag(path, info);
        if (!tagRead) {
            info.attributes = plat::GetFileAttributes(plat::WinPath(NormalizeLongPath(path)));
            info.reparseTag = 0;
        }
        // The folders known to be placeholder folders are looked at again
        // after any change that may concern one: a name that went away or
        // changed, or a folder. A file that was made or changed where it is
        // leaves the folders above it as they were (each new placeholder
        // reports one, and testing its folders again for every one of them
        // would cost more than making it).
        const bool fileStays = (again || change.first == plat::FILE_ACTION_ADDED ||
                                change.first == plat::FILE_ACTION_MODIFIED ||
                                change.first == plat::FILE_ACTION_RENAMED_NEW_NAME) &&
                               info.attributes != plat::INVALID_FILE_ATTRIBUTES &&
                               !(info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY);
        if (provider && !fileStays)
            provider->ClearKnownFolders();
        if (info.attributes == plat::INVALID_FILE_ATTRIBUTES) {
            {
                std::lock_guard<std::mutex> lock(inUseMutex);
                inUseTold.erase(path);
            }
            if (!again)
                provider_log::Write(provider_log::kInfo, kChangesLabel,
                                    "Skipping change for absent path: " + plat::Narrow(path));
            continue;
        }
        if (!tagRead)
            provider_log::Write(provider_log::kWarning, kChangesLabel,
                                "Failed to read reparse tag for " + plat::Narrow(path) + " with error " +
                                    std::to_string(info.error));
        if (info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
            continue;

        const uint32_t attributes = info.attributes;
        bool told = false;
        {
            std::lock_guard<std::mutex> lock(inUseMutex);
            auto known = inUseTold.find(path);
            if (known != inUseTold.end() && known->second != attributes)
                inUseTold.erase(known);
            else
                told = known != inUseTold.end();
        }
        const bool placeholder = IsCloudPlaceholder(attributes, info.reparseTag);
        const uint32_t pin = attributes & (plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED);
        const bool pinned = pin == plat::FILE_ATTRIBUTE_PINNED;
        const bool unpinned = !pinned && (attributes & plat::FILE_ATTRIBUTE_UNPINNED) &&
                              !(attributes & plat::FILE_ATTRIBUTE_OFFLINE);
        if (placeholder && pinned) {
            plat::FileHandle handle =
                plat::CreateFile(plat::WinPath(path), 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
            if (!handle) {
                Utilities::LogPlaceholderError(path);
                provider_log::Write(provider_log::kWarning, kChangesLabel,
                                    "Failed to open " + plat::Narrow(path) + " to request hydration");
                continue;
            }
            provider_log::Write(provider_log::kInfo, kChangesLabel, "Requesting hydration of file " + plat::Narrow(path));
            const plat::HRESULT hr = plat::CfHydratePlaceholder(handle, 0, -1, plat::CF_HYDRATE_FLAG_NONE);
            if (plat::Failed(hr))
                provider_log::Write(provider_log::kError, kChangesLabel,
                                    "Failed to hydrate placeholder for " + plat::Narrow(path) + " with " +
                                        plat::CodeBytes(hr));
            plat::CloseHandle(handle);
        } else if (placeholder && unpinned) {
            const FreeResult freed = FreeUnpinnedPlaceholder(provider, path);
            std::lock_guard<std::mutex> lock(inUseMutex);
            if (freed == FreeResult::InUse) {
                // Nothing the user must act on: a program has the file open.
                // The file stays as it is until it is closed.
                provider_log::Write(told ? provider_log::kDebug : provider_log::kWarning, kChangesLabel,
                                    InUseText(path, plat::CF_E_IN_USE));
                inUseTold[path] = attributes;
            } else {
                inUseTold.erase(path);
                if (freed == FreeResult::NotInSync)  // the user's own change: kept, as it must be
                    provider_log::Write(provider_log::kInfo, kChangesLabel,
                                        "Placeholder " + plat::Narrow(path) +
                                            " was changed since its sync; it stays on disk");
            }
        } else if (again) {
            std::lock_guard<std::mutex> lock(inUseMutex);
            inUseTold.erase(path);  // pinned, freed or no longer a placeholder meanwhile
        } else if (!placeholder && pin != 0 && tagRead) {
            provider_log::Write(provider_log::kInfo, kChangesLabel,
                                "Skipping pin-state change for non-placeholder file " + plat::Narrow(path));
        }
    }
}

std::string VessixProvider::FreeOnceClosed(const std::u16string &path)
{
    const uint32_t attributes = plat::GetFileAttributes(plat::WinPath(NormalizeLongPath(path)));
    std::lock_guard<std::mutex> lock(inUseMutex);
    inUseTold[path] = attributes;
    return InUseText(path, plat::CF_E_IN_USE);
}

std::vector<std::u16string> VessixProvider::UnpinnedFilesInUse(const std::u16string &folder)
{
    std::vector<std::u16string> files;
    std::lock_guard<std::mutex> lock(inUseMutex);
    for (const auto &[path, attributes] : inUseTold)
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (path[folder.size()] == u'\\' || path[folder.size()] == u'/' || folder.back() == u'\\' ||
             folder.back() == u'/'))
            files.push_back(path);
    return files;
}
