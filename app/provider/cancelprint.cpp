// Cancellation of a fetch that is being hydrated: the prints the cancel is
// about are marked cancelled (their user drops the rest of the data and, when
// much is left, lets the client library abandon the command), the file's
// final transfer state goes to whichever transfer of it ends last, and the
// cancelled ranges are answered with a failure.

#include <cstring>
#include <mutex>
#include <vector>

#include "app/provider/bufferedclientuser.h"
#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
#include "platform/text.h"

namespace {

const char kCancelPrintLabel[] = "VessixProvider::CancelPrint";

struct CancelAcknowledgement {
    plat::CfRequestKey requestKey = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The eight bytes of a key in memory order, as the log writes codes.
std::string CancelKeyBytes(int64_t key)
{
    uint64_t value;
    std::memcpy(&value, &key, sizeof value);
    return plat::CodeBytes(static_cast<uint32_t>(value)) + " " + plat::CodeBytes(static_cast<uint32_t>(value >> 32));
}

}  // namespace

void VessixProvider::CancelPrint(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    const plat::CfTransferKey transferKey = info->transferKey;
    const plat::CfRequestKey requestKey = info->requestKey;
    const uint64_t cancelOffset = static_cast<uint64_t>(params->cancel.fileOffset);
    const uint64_t cancelLength = static_cast<uint64_t>(params->cancel.length);
    const std::u16string normalizedPath = info->normalizedPath ? info->normalizedPath : u"";

    std::vector<CancelAcknowledgement> acks;
    CancelSelection selection;
    std::u16string path;
    bool reportHere = false;
    {
        TransferRegistry &registry = Transfers();
        std::lock_guard<std::mutex> lock(registry.mutex);
        std::vector<BufferedClientUser *> users;
        std::vector<CancelCandidate> candidates;
        auto [first, last] = registry.transfers.equal_range(transferKey);
        for (auto it = first; it != last; ++it) {
            BufferedClientUser *user = it->second;
            if (!user)
                continue;
            CancelCandidate c;
            c.sameRequest = requestKey != 0 && user->CallbackInfo() && user->CallbackInfo()->requestKey == requestKey;
            c.offset = user->requiredOffset;
            c.length = user->requiredLength;
            c.cancelled = user->Cancelled();
            users.push_back(user);
            candidates.push_back(c);
        }
        selection = SelectCancelledTransfers(candidates, cancelOffset, cancelLength);
        BufferedClientUser *lastSelected = nullptr;
        for (size_t index : selection.selected) {
            BufferedClientUser *user = users[index];
            user->MarkCancelled();
            path = user->Path();
            lastSelected = user;
            if (user->CallbackInfo())
                acks.push_back({user->CallbackInfo()->requestKey, user->requiredOffset, user->requiredLength});
        }
        if (lastSelected) {
            if (OtherTransferOnPath(path, lastSelected))
                registry.deferredFinalStatePaths.insert(path);
            else
                reportHere = true;
        }
    }

    std::string how;
    if (!selection.selected.empty())
        how = selection.byRequestKey ? " by RequestKey" : selection.byExactWindow ? " by exact window" : " by range overlap";
    provider_log::Write(provider_log::kInfo, kCancelPrintLabel,
                        "CancelPrint selected " + std::to_string(selection.selected.size()) + " transfer(s) (" +
                            std::to_string(acks.size()) + " acked)" + how + " (RequestKey 0x" +
                            CancelKeyBytes(requestKey) + ") for " + plat::Utf16ToUtf8Lenient(normalizedPath));

    if (reportHere && !path.empty()) {
        const uint64_t size = static_cast<uint64_t>(info->fileSize);
        Utilities::ApplyTransferStateToFile(path.c_str(), *info, size, size, true);
    }

    if (acks.empty())
        acks.push_back({0, cancelOffset, cancelLength});
    for (const CancelAcknowledgement &ack : acks) {
        try {
            ExecuteTransferData(info->connectionKey, info->transferKey, ack.requestKey, nullptr, ack.offset,
                                ack.length, plat::CF_STATUS_UNSUCCESSFUL);
        } catch (const HResultError &failure) {
            // A cancel comes because the reader went away: its request is
            // answered already, and the acknowledgement finding it so is the
            // normal case, not a fault to warn about at every cancelled read.
            const int severity =
                failure.Code() == plat::CF_E_REQUEST_CANCELED ? provider_log::kDebug : provider_log::kWarning;
            provider_log::Write(severity, kCancelPrintLabel,
                                "CancelPrint: CfExecute ack failed for " + plat::Utf16ToUtf8Lenient(normalizedPath) +
                                    " (0x" + plat::CodeBytes(failure.Code()) + ")");
        }
    }
}
