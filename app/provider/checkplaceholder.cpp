// The answer to a sync's check of one file: exists, missing, same or virtual.

#include <memory>
#include <vector>

#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

// Narrows the answer down in steps: file attributes first, then the placeholder information and
// length read through one handle, and last the digest kept in the file's extended attributes.
// CheckPlaceholder closes its handle before the last step, and StoredDigest reaches the file again
// by its path. A file whose content is all on disk is answered EXISTS before any digest is read,
// so digests decide only for files with content missing. Whatever prevents a digest from being
// read counts as no digest, never as a match.
const char kCheckPlaceholderLabel[] = "VessixProvider::CheckPlaceholder";
constexpr uint32_t kCheckInfoBufferSize = 64064;

enum CheckAnswer : int32_t { CHECK_EXISTS = 0, CHECK_MISSING = 1, CHECK_SAME = 2, CHECK_VIRTUAL = 3 };

void LogCheck(int severity, const std::string &text) { provider_log::Write(severity, kCheckPlaceholderLabel, text); }

// The digest stored on the file, empty when absent or unreadable.
std::string StoredDigest(const std::u16string &receivedPath, const std::string &pathText)
{
    // FileSys is given the path without its long-path prefix and in UTF-8, the same form
    // WriteIdentity uses when it stores the attributes.
    std::u16string stripped = StripLongPathPrefix(receivedPath);
    std::string utf8;
    if (!plat::WinPath(stripped).ToUtf8(utf8)) {
        LogCheck(provider_log::kWarning,
                 "CheckPlaceholder: path is not convertible to UTF-8; treating the stored digest as absent for " +
                     pathText);
        return {};
    }
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->pathCharSet = CharSetApi::CS_UTF8;
    file->SetPath(StrPtr(utf8.data(), static_cast<int>(utf8.size())));
    StrBufDict attributes;
    Error e;
    file->GetExtendedAttributes(&attributes, &e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text, 0);
        LogCheck(provider_log::kWarning, "CheckPlaceholder: failed to read extended attributes for " + pathText +
                                             ": " + std::string(text.Text(), static_cast<size_t>(text.Length())) +
                                             "; treating the stored digest as absent");
        return {};
    }
    // CreatePlaceholder stores the request's "digest" member under this name:
    // IdentityAttributeName puts the prefix in front and turns the letters to upper case. The text
    // is copied out because the dictionary holding it ends with this function.
    StrPtr *digest = attributes.GetVar(StrPtr("USER.ZQ.DIGEST"));
    return digest ? std::string(digest->Text(), static_cast<size_t>(digest->Length())) : std::string();
}

}  // namespace

int32_t VessixProvider::CheckPlaceholder(const std::u16string &receivedPath, RequestFields fields)
{
    auto found = fields.find("digest");
    // A request without a digest member and one with an empty digest are treated alike: neither
    // can lead to SAME.
    const std::string requestDigest = found == fields.end() ? std::string() : found->second;
    LogCheck(provider_log::kInfo, "Check placeholder for file: " + plat::Narrow(receivedPath) + " (digest [" +
                                      requestDigest + "])");
    const std::u16string path = NormalizeLongPath(receivedPath);
    const std::string pathText = plat::Narrow(path);
    const plat::WinPath widePath(path);

    const uint32_t attributes = plat::GetFileAttributes(widePath);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES)
        return CHECK_MISSING;
    if (attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
        return CHECK_EXISTS;

    plat::FileHandle h = plat::CreateFile(widePath, plat::FILE_READ_ATTRIBUTES, plat::FILE_SHARE_READ,
                                          plat::OPEN_EXISTING, 0);
    // Only metadata is wanted from the handle, so a refused FILE_READ_ATTRIBUTES is retried with
    // no access right requested; ExamineFile opens files the same way.
    if (!h && plat::GetLastError() == plat::ERROR_ACCESS_DENIED)
        h = plat::CreateFile(widePath, 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
    if (!h) {
        Utilities::LogPlaceholderError(path);
        LogCheck(provider_log::kError, "Failed to open " + pathText + " to check for placeholder");
        return CHECK_MISSING;
    }
    // Elements of uint64_t align the buffer for the structure it is later read as: 64064 bytes
    // make 8008 elements.
    std::vector<uint64_t> buffer(kCheckInfoBufferSize / sizeof(uint64_t), 0);
    plat::HRESULT hr = plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                                                  kCheckInfoBufferSize, nullptr);
    // CF_E_MORE_DATA still fills the fixed fields, which are all that is used here. With any other
    // failure the file is taken as an ordinary one that simply exists.
    if (plat::Failed(hr) && hr != plat::CF_E_MORE_DATA) {
        plat::CloseHandle(h);
        return CHECK_EXISTS;
    }
    const auto *info = reinterpret_cast<const plat::CfPlaceholderStandardInfo *>(buffer.data());
    const int64_t resident = info->onDiskDataSize;
    const bool clean = info->inSyncState == plat::CF_IN_SYNC_STATE_IN_SYNC && info->modifiedDataSize == 0;
    int64_t length = -1;
    bool lengthKnown = plat::GetFileSizeEx(h, &length);
    if (!lengthKnown) {
        // Set again because the failed call may have written to it; -1 then shows up in the log as
        // an unknown length.
        length = -1;
        if (resident > 0)
            LogCheck(provider_log::kWarning, "CheckPlaceholder: GetFileSizeEx failed for " + pathText + " (error " +
                                                 std::to_string(plat::GetLastError()) +
                                                 "); length unknown, partly-resident digest divert unavailable for "
                                                 "this file");
    }
    plat::CloseHandle(h);

    bool partlyResident = false;
    if (resident < 0)
        return CHECK_EXISTS;
    // With nothing resident, only a file known to be empty is complete. An unknown length goes on
    // to the digest.
    if (resident == 0) {
        if (lengthKnown && length == 0)
            return CHECK_EXISTS;
    } else {
        // Some content is resident, so the file goes on only if it is in sync, unmodified and
        // known to be longer than its resident part. With 4096 of 10000 bytes resident it goes on;
        // with 10000 of 10000 it is answered EXISTS.
        if (!(clean && lengthKnown && length >= 0 && length > resident))
            return CHECK_EXISTS;
        partlyResident = true;
    }
    LogCheck(provider_log::kInfo, "CheckPlaceholder: answering " + pathText + " from the stored digest (residency " +
                                      std::to_string(resident) + ", length " + std::to_string(length) +
                                      ", clean=" + (clean ? "1" : "0") + ")");

    const std::string stored = StoredDigest(receivedPath, pathText);
    if (!stored.empty() && !requestDigest.empty() && stored == requestDigest)
        return CHECK_SAME;
    // A file with nothing resident is VIRTUAL whenever the digests did not match. A partly
    // resident one needs two digests that differ: stored "A1" against requested "B2" gives
    // VIRTUAL, while "A1" against an empty request falls through to EXISTS.
    if (!partlyResident || (!stored.empty() && !requestDigest.empty())) {
        const char *reason = requestDigest.empty() ? "not asked for" : !stored.empty() ? "mismatched" : "absent";
        LogCheck(provider_log::kInfo, "CheckPlaceholder: answering VIRTUAL for " + pathText + " (digest " + reason +
                                          "); note zq reconcile (all) opens VIRTUAL files for edit");
        return CHECK_VIRTUAL;
    }
    LogCheck(provider_log::kInfo,
             "CheckPlaceholder: no digest comparison was possible for partly resident " + pathText + " (" +
                 (requestDigest.empty() ? "zq sent no digest" : "stored digest absent") +
                 "); answering EXISTS (read) rather than a speculative VIRTUAL, so reconcile does not open an "
                 "unmodified file for edit");
    return CHECK_EXISTS;
}
