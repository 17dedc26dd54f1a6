// The process-wide state that ties running hydrations to cloud-files
// transfers: which users print for which transfer, the placeholders whose
// read-only attribute a hydration cleared, the paths whose final transfer
// state is still owed, and the highest progress reported per path. One mutex
// guards all four; they live as long as the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cloudfiles.h"
#include "platform/error.h"

class BufferedClientUser;

// A failing cloud-files call, carried as an exception with its HRESULT.
class HResultError : public std::runtime_error {
public:
    HResultError(plat::HRESULT hr, const std::string &message) : std::runtime_error(message), hr(hr) {}
    plat::HRESULT Code() const { return hr; }

private:
    plat::HRESULT hr;
};

// Throws an HResultError for a failed result.
void ThrowIfFailed(plat::HRESULT hr);

// The HRESULT of the exception being handled (call it inside a catch block):
// an HResultError keeps its code, an allocation failure is E_OUTOFMEMORY, an
// out-of-range error E_BOUNDS, an invalid argument E_INVALIDARG, anything
// else E_FAIL.
plat::HRESULT CaughtHResult();

struct TransferRegistry {
    std::mutex mutex;
    // One entry per running hydration; equal keys keep their insertion order.
    std::multimap<int64_t, BufferedClientUser *> transfers;
    std::set<std::u16string> deferredFinalStatePaths;
    std::map<std::u16string, uint64_t> progressHighWater;
};

TransferRegistry &Transfers();

// Whether a registered transfer other than self prints the path. The caller
// holds the registry's mutex.
bool OtherTransferOnPath(const std::u16string &path, const BufferedClientUser *self);
// True when the caller is to report the path's final transfer state itself;
// false (the path is then remembered as owed) while another transfer on the
// path is registered.
bool ClaimFinalTransferState(const std::u16string &path, const BufferedClientUser *self);

// Reports a transfer's progress on a path to the system, never below what was
// reported on the path before: the writer and the keep-alive reporter report
// from two threads, so the report is made under the registry's lock, and a
// value taken earlier cannot reach the system after a larger one. A report of
// the whole file is not remembered (the next hydration of the path starts
// from zero). With `running` given, nothing is reported (S_OK) once that print
// has finished, been cancelled or its fetch answered. `*reported` receives
// the value reported.
plat::HRESULT ReportPathProgress(const std::u16string &path, const plat::CfCallbackInfo &info, uint64_t total,
                                 uint64_t completed, const BufferedClientUser *running, uint64_t *reported);

// The part of a required range not yet delivered.
struct ResidualRange {
    bool nonEmpty = false;
    uint64_t offset = 0;
    uint64_t length = 0;
};
ResidualRange ComputeResidualRange(uint64_t delivered, uint64_t offset, uint64_t length);

// Registers a running hydration for the scope's lifetime.
class TransferRegistration {
public:
    TransferRegistration(int64_t transferKey, BufferedClientUser *user);
    ~TransferRegistration();
    TransferRegistration(const TransferRegistration &) = delete;
    TransferRegistration &operator=(const TransferRegistration &) = delete;

private:
    int64_t transferKey;
    BufferedClientUser *user;
};

// One registered print of a file a cancel may be about.
struct CancelCandidate {
    bool sameRequest = false;  // its fetch has the cancel's request key
    uint64_t offset = 0;       // its required window
    uint64_t length = 0;
    bool cancelled = false;
};

// The prints a cancel of [offset, +length) picks, as indices into the
// candidates in order, and how they were picked.
struct CancelSelection {
    std::vector<size_t> selected;
    bool byRequestKey = false;
    bool byExactWindow = false;
};

// Prints of the cancel's own request when there are any; otherwise the first
// not yet cancelled print of exactly the cancelled window when some print has
// that window; otherwise every print whose window overlaps the cancelled
// range (length 0 reaches to the end of the file).
CancelSelection SelectCancelledTransfers(const std::vector<CancelCandidate> &candidates, uint64_t offset,
                                         uint64_t length);
