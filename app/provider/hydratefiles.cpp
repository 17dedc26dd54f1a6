// Download ahead of use: hydrating a selected placeholder, or every
// placeholder of a selected folder tree.

#include <cstdio>

#include "app/provider/directorywatcher.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/find.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

const char kHydrateFilesLabel[] = "VessixProvider::HydrateFiles";
const char kHydrateDepthLabel[] = "HydrateFilesDepth";

bool HydrateEndsWithSeparator(const std::u16string &path)
{
    return !path.empty() && (path.back() == u'\\' || path.back() == u'/');
}

}  // namespace

// Normalizes the path once, so that every path built during the descent starts from the long form.
// The skipped counter is shared by the whole recursion and reported in one warning at the end, and
// the count returned is of files only.
uint32_t VessixProvider::HydrateFiles(const std::u16string &path)
{
    const std::u16string longPath = NormalizeLongPath(path);
    int32_t skipped = 0;
    const uint32_t count = HydrateFilesDepth(longPath, 0, skipped);
    if (skipped > 0)
        provider_log::Write(provider_log::kWarning, kHydrateFilesLabel,
                            "HydrateFiles: " + std::to_string(skipped) + " subtree(s) under " + plat::Narrow(path) +
                                " were skipped at max recursion depth; the hydrated count under-reports");
    return count;
}

// Calls itself for each entry of a folder and adds up the results; a file gives 1 when its
// hydration succeeded. Failures are logged and give 0 instead of ending the walk, so one
// unreadable file does not keep its siblings from being hydrated.
uint32_t VessixProvider::HydrateFilesDepth(const std::u16string &path, int32_t depth, int32_t &skippedSubtrees)
{
    // The selected path has depth 0. This test comes before the attributes are read, so a plain
    // file at the limit is counted as skipped too. It also bounds the recursion if a folder leads
    // back to one above it.
    if (depth >= kHydrateMaxDepth) {
        provider_log::Write(provider_log::kError, kHydrateDepthLabel,
                            "HydrateFiles: directory nesting exceeds " + std::to_string(kHydrateMaxDepth) +
                                " levels, stopping at " + plat::Narrow(path));
        ++skippedSubtrees;
        return 0;
    }
    const uint32_t attributes = plat::GetFileAttributes(plat::WinPath(path));
    if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
        provider_log::Write(provider_log::kWarning, kHydrateDepthLabel,
                            "HydrateFiles: GetFileAttributes failed for " + plat::Narrow(path) + " (error " +
                                std::to_string(plat::GetLastError()) + ")");
        return 0;
    }

    if (attributes & plat::FILE_ATTRIBUTE_DIRECTORY) {
        // A drive root already ends in a separator: "C:\" is searched as "C:\*" without doubling
        // it.
        const std::u16string prefix = HydrateEndsWithSeparator(path) ? path : path + u"\\";
        plat::FindData data;
        plat::FindHandle search = plat::FindFirstFile(plat::WinPath(prefix + u"*"), data);
        if (!search) {
            provider_log::Write(provider_log::kError, kHydrateDepthLabel, "File could not be found: " + plat::Narrow(path));
            return 0;
        }
        uint32_t count = 0;
        // FindFirstFile has already filled data with the first entry, so the body must run before
        // FindNextFile is asked for another.
        do {
            // Descending into "." would list the same folder again at each level until the depth
            // limit, and ".." would leave the selected tree.
            if (data.name == u"." || data.name == u"..")
                continue;
            // The search stays open during the descent, so a deep tree holds one open search for
            // each level above the current one.
            count += HydrateFilesDepth(prefix + data.name, depth + 1, skippedSubtrees);
        } while (plat::FindNextFile(search, data));
        plat::FindClose(search);
        return count;
    }

    FileAttributesAndReparseTag info;
    // Files that are not cloud placeholders have nothing to download and are not counted. When the
    // tag cannot be read, the code only warns and goes on, leaving it to the open and hydrate
    // calls below to succeed or fail.
    if (GetFileAttributesAndReparseTag(path, info)) {
        if ((info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) || !IsCloudPlaceholder(info.attributes, info.reparseTag)) {
            provider_log::Write(provider_log::kInfo, kHydrateDepthLabel,
                                "HydrateFiles: skipping non-placeholder file " + plat::Narrow(path));
            return 0;
        }
    } else {
        provider_log::Write(provider_log::kWarning, kHydrateDepthLabel,
                            "HydrateFiles: failed to read reparse tag for " + plat::Narrow(path) + " with error " +
                                std::to_string(info.error));
    }

    // Access 0 asks for neither read nor write rights; the handle only names the file for
    // CfHydratePlaceholder, and no content is read through it.
    plat::FileHandle handle = plat::CreateFile(plat::WinPath(path), 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
    if (!handle) {
        Utilities::LogPlaceholderError(path);
        provider_log::Write(provider_log::kError, kHydrateDepthLabel,
                            "Failed to open " + plat::Narrow(path) + " to trigger hydration");
        return 0;
    }
    provider_log::Write(provider_log::kInfo, kHydrateDepthLabel, "Hydrating file " + plat::Narrow(path));
    // Offset 0 with the largest signed 64-bit length covers the whole file, so its size need not
    // be looked up first.
    const plat::HRESULT hr = plat::CfHydratePlaceholder(handle, 0, 0x7FFFFFFFFFFFFFFFLL, plat::CF_HYDRATE_FLAG_NONE);
    // Closed before the result is examined, so the failure return below does not leak the handle.
    plat::CloseHandle(handle);
    if (plat::Failed(hr)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(hr));
        provider_log::Write(provider_log::kError, kHydrateDepthLabel,
                            "CfHydratePlaceholder failed for " + plat::Narrow(path) + " (0x" + hex + ")");
        return 0;
    }
    return 1;
}
