// The transfer registry and its companions.

#include "app/provider/transferregistry.h"

#include <algorithm>
#include <new>

#include "app/provider/bufferedclientuser.h"

// Holds the bookkeeping shared by concurrent hydrations, together with the conversion between
// HRESULTs and exceptions. A hydration enters itself in the registry through a scoped
// TransferRegistration; progress reports and the claim on a path's final state then work on that
// registry under its single mutex. Registered users are raw pointers that get dereferenced during
// lookups, so a user must outlive its registration. The residual-range and cancel-selection
// functions are pure calculations on their arguments and take no lock.
void ThrowIfFailed(plat::HRESULT hr)
{
    if (plat::Failed(hr))
        throw HResultError(hr, plat::HResultMessage(hr));
}

plat::HRESULT CaughtHResult()
{
    try {
        // Rethrows the current exception to sort it by type; with no exception being handled, this
        // calls std::terminate.
        throw;
    } catch (const HResultError &e) {
        return e.Code();
    } catch (const std::bad_alloc &) {
        return plat::E_OUTOFMEMORY;
    } catch (const std::out_of_range &) {
        return plat::E_BOUNDS;
    } catch (const std::invalid_argument &) {
        return plat::E_INVALIDARG;
    } catch (...) {
        return plat::E_FAIL;
    }
}

TransferRegistry &Transfers()
{
    static TransferRegistry *registry = new TransferRegistry;  // outlives every fetch, also at exit
    return *registry;
}

plat::HRESULT ReportPathProgress(const std::u16string &path, const plat::CfCallbackInfo &info, uint64_t total,
                                 uint64_t completed, const BufferedClientUser *running, uint64_t *reported)
{
    TransferRegistry &registry = Transfers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Returns without writing *reported, so a caller that passes `running` needs a value in it
    // beforehand.
    if (running && (!running->Alive() || running->Cancelled() || running->IsFinished()))
        return plat::S_OK;
    // Caps an overshoot at total. Below total the path's high-water mark applies: after 40 of 100,
    // a late report of 30 is sent as 40.
    uint64_t value = std::min(completed, total);
    if (value < total) {
        uint64_t &high = registry.progressHighWater[path];
        high = std::max(high, value);
        value = high;
    }
    if (reported)
        *reported = value;
    return plat::CfReportProviderProgress(info.connectionKey, info.transferKey, static_cast<int64_t>(total),
                                          static_cast<int64_t>(value));
}

bool OtherTransferOnPath(const std::u16string &path, const BufferedClientUser *self)
{
    // Must not lock here: ClaimFinalTransferState calls this with the non-recursive mutex already
    // held. Paths are compared exactly, letter case included.
    for (const auto &[key, user] : Transfers().transfers)
        if (user != self && user && user->Path() == path)
            return true;
    return false;
}

bool ClaimFinalTransferState(const std::u16string &path, const BufferedClientUser *self)
{
    TransferRegistry &registry = Transfers();
    // One lock covers both the search and the insert, so no transfer can register or leave between
    // them.
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (OtherTransferOnPath(path, self)) {
        registry.deferredFinalStatePaths.insert(path);
        return false;
    }
    return true;
}

ResidualRange ComputeResidualRange(uint64_t delivered, uint64_t offset, uint64_t length)
{
    // `delivered` is a file position, not a count. For offset 100 and length 100, delivered 150
    // leaves 50 bytes from 150, delivered 50 leaves the whole range, and delivered 200 leaves
    // nothing.
    uint64_t start = std::max(delivered, offset);
    uint64_t end = offset + length;
    if (start < end)
        return {true, start, end - start};
    return {false, end, 0};
}

TransferRegistration::TransferRegistration(int64_t transferKey_, BufferedClientUser *user_)
    : transferKey(transferKey_), user(user_)
{
    TransferRegistry &registry = Transfers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.transfers.emplace(transferKey, user);
}

TransferRegistration::~TransferRegistration()
{
    TransferRegistry &registry = Transfers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Several users can share one transfer key, so only this user's entry is erased, not the whole
    // key.
    auto [first, last] = registry.transfers.equal_range(transferKey);
    for (auto it = first; it != last; ++it)
        if (it->second == user) {
            registry.transfers.erase(it);
            break;
        }
}

namespace {
uint64_t CancelWindowEnd(uint64_t offset, uint64_t length)
{
    // Saturates instead of wrapping, since a wrapped end would be small and make the overlap test
    // miss.
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}
}  // namespace

CancelSelection SelectCancelledTransfers(const std::vector<CancelCandidate> &candidates, uint64_t offset,
                                         uint64_t length)
{
    CancelSelection selection;
    // The rule is settled over all candidates before any is picked, so a request-key match late in
    // the list still overrules earlier window matches.
    for (const CancelCandidate &c : candidates) {
        selection.byRequestKey = selection.byRequestKey || c.sameRequest;
        selection.byExactWindow = selection.byExactWindow || (c.offset == offset && c.length == length);
    }
    const uint64_t cancelEnd = length == 0 ? UINT64_MAX : CancelWindowEnd(offset, length);
    for (size_t i = 0; i < candidates.size(); ++i) {
        const CancelCandidate &c = candidates[i];
        if (selection.byRequestKey) {
            if (c.sameRequest)
                selection.selected.push_back(i);
        } else if (selection.byExactWindow) {
            // When each print with this window is already cancelled, nothing is selected; there is
            // no fall back to the overlap rule.
            if (c.offset == offset && c.length == length && !c.cancelled) {
                selection.selected.push_back(i);
                break;
            }
        } else if (c.offset < cancelEnd && offset < CancelWindowEnd(c.offset, c.length)) {
            selection.selected.push_back(i);
        }
    }
    return selection;
}
