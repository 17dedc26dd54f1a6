// The URI source.

#include "app/shell/urisource.h"

#include "app/shell/shellsupport.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace winrt::Vessix::implementation {

namespace {

// Whether a relative name stays inside the folder it is joined to: no
// root, no drive or stream part (":"), and no empty, "." or ".." component.
bool StaysInsideSampleFolder(std::u16string_view relative)
{
    if (relative.empty() || relative.find(u':') != std::u16string_view::npos)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = relative.find_first_of(u"\\/", start);
        const std::u16string_view part = relative.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty() || part == u"." || part == u"..")
            return false;
        if (end == std::u16string_view::npos)
            return true;
        start = end + 1;
    }
}

}  // namespace

plat::HRESULT UriSource::GetRuntimeClassName(std::u16string *name)
{
    if (!name)
        return plat::E_POINTER;
    *name = u"Vessix.UriSource";
    return plat::S_OK;
}

plat::HRESULT UriSource::GetPathForContentUri(const std::u16string &contentUri,
                                              plat::StorageProviderGetPathForContentUriResult *result)
{
    if (!result)
        return plat::E_POINTER;
    try {
        result->status = plat::StorageProviderUriSourceStatus_FileNotFound;
        const std::u16string_view prefix(kContentUriPrefix);
        if (!std::u16string_view(contentUri).starts_with(prefix))
            return plat::S_OK;
        std::u16string_view part = std::u16string_view(contentUri).substr(prefix.size());
        part = part.substr(0, part.find(u'?'));
        // The URI comes from outside: it may name files of the sample folder
        // only, never climb out of it or name another root.
        if (!StaysInsideSampleFolder(part))
            return plat::S_OK;
        std::u16string path = std::u16string(kSampleFolder) + u"\\" + std::u16string(part);
        if (plat::GetFileAttributes(plat::WinPath(path)) == plat::INVALID_FILE_ATTRIBUTES)
            return plat::S_OK;
        result->path = std::move(path);
        result->status = plat::StorageProviderUriSourceStatus_Success;
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

plat::HRESULT UriSource::GetContentInfoForPath(const std::u16string &path,
                                               plat::StorageProviderGetContentInfoForPathResult *result)
{
    if (!result)
        return plat::E_POINTER;
    try {
        result->status = plat::StorageProviderUriSourceStatus_FileNotFound;
        // The file name: what follows the last separator or drive colon.
        const size_t cut = path.find_last_of(u"\\/:");
        const std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
        result->contentId = kContentIdPrefix + name;
        result->contentUri = kContentUriPrefix + name + u"?StorageProviderId=TestStorageProvider";
        result->status = plat::StorageProviderUriSourceStatus_Success;
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

}  // namespace winrt::Vessix::implementation
