// Content URIs for the shell: a local file's content address and ID, and the
// file a content address names. The addresses are fixed sample ones on one
// host; a content address resolves to a file of the sample folder (relative
// to the current folder) only, never to one outside it.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/storageprovider.h"

namespace winrt::Vessix::implementation {

class UriSource final : public plat::ComObject<plat::IStorageProviderUriSource> {
public:
    static constexpr plat::CLSID kClsid = plat::ParseGuid("44183040-4729-45A8-AAFE-D4108F6A3EA8");

    static constexpr char16_t kContentUriPrefix[] = u"http://vessix.example/contentUri/";
    static constexpr char16_t kContentIdPrefix[] = u"http://vessix.example/contentId/";
    static constexpr char16_t kSampleFolder[] = u"samples";

    plat::HRESULT GetRuntimeClassName(std::u16string *name) override;
    // Success with the file's path (sample folder, "\", the URI's part after
    // the prefix up to any "?") when that file exists; FileNotFound otherwise,
    // also for a part that would leave the sample folder.
    plat::HRESULT GetPathForContentUri(const std::u16string &contentUri,
                                       plat::StorageProviderGetPathForContentUriResult *result) override;
    // The content ID and URI of the path's file name; always Success.
    plat::HRESULT GetContentInfoForPath(const std::u16string &path,
                                        plat::StorageProviderGetContentInfoForPathResult *result) override;
};

}  // namespace winrt::Vessix::implementation
