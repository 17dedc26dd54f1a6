// Hydration by print: the window of a placeholder a fetch prints, the
// arguments of that print, the thread that keeps the fetch alive while it
// runs, and the steps of VessixProvider::PrintToFile, each on its own so that
// it can be called (and tested) alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/provider/bufferedclientuser.h"
#include "lib/support/error.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"

class PooledConnection;
class TransferRegistration;
class VessixProvider;

// The part of a file a fetch prints.
struct PrintWindow {
    uint64_t start = 0;       // first byte the fetch needs (clipped to the file)
    uint64_t end = 0;         // end of the window, 4 KiB-rounded from start or the file size
    bool transforming = false;  // the client changes the content on the way (charset, line ends, ...)
    bool ranged = false;      // the server prints a range
    uint64_t printStart = 0;  // file offset of the first printed byte
    bool sized = false;       // the print is cut before the file's end
    uint64_t streamEnd = 0;   // file offset at which the printed stream ends
    bool wholeFile = false;
};

// The identity attributes of a placeholder by their names ("USER.ZQ.REV").
using PlaceholderAttributes = std::map<std::string, std::string>;

// Reads the extended attributes of the file at utf8Path into out (a failure
// goes to error); with a log label, each is logged at debug under it.
void ReadPlaceholderAttributes(const std::string &utf8Path, PlaceholderAttributes &out, Error *error,
                               const char *logLabel);

// Whether the placeholder's bytes on disk are the bytes its server stores:
// no attribute makes the client change them and its type lands as sent. The
// digest its sync recorded is then the digest of the file.
bool LandsAsStored(const PlaceholderAttributes &attributes);

// The window of a fetch of [requiredOffset, +requiredLength) with its optional
// range from a file of fileSize bytes: the required range and the optional
// one, at most 16 MiB past the required end, rounded up to 4 KiB from the
// start. Printed as a range only from server level 54 and only when no
// attribute makes the client change the content.
PrintWindow ComputePrintWindow(uint64_t fileSize, uint64_t requiredOffset, uint64_t requiredLength,
                               uint64_t optionalOffset, uint64_t optionalLength,
                               const PlaceholderAttributes &attributes, int32_t serverVersion);

// The arguments of the print of a window (the depot file and revision last).
std::vector<std::string> PrintArguments(const PrintWindow &window, const PlaceholderAttributes &attributes,
                                        const std::string &fileSpec);

// Keeps a running hydration's fetch alive: reports progress to the
// cloud-files layer every interval while the fetch waits for a connection
// and whenever bytes of the file have arrived since the last report. Once
// the print has been sent, a print that receives no byte for the stall
// timeout is given up: its user is marked dead, so the client library
// abandons the command and closes the connection, and the fetch fails. A
// stalled print reports nothing meanwhile, so the fetch's own deadline in
// the cloud-files layer runs as well.
//
// The reporters of all running fetches are ticked by one thread the process
// shares, started with the first reporter: a fetch starts no thread of its
// own, so hydrating many small files costs no thread start and end each.
class KeepAliveReporter {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{15000};
    static constexpr std::chrono::milliseconds kDefaultStallTimeout{60000};
    // The interval of reporters started later (tests shorten it; 0 restores
    // the default).
    static void SetInterval(std::chrono::milliseconds interval);
    // How long a print may receive nothing before it is given up, for
    // reporters started later (tests shorten it; 0 restores the default).
    static void SetStallTimeout(std::chrono::milliseconds timeout);

    // Registers the reporter with the shared thread, which its first
    // reporter starts; throws std::system_error when it cannot.
    explicit KeepAliveReporter(BufferedClientUser *user);
    // Unregisters it; a tick of it that runs meanwhile ends first.
    ~KeepAliveReporter();
    KeepAliveReporter(const KeepAliveReporter &) = delete;
    KeepAliveReporter &operator=(const KeepAliveReporter &) = delete;

    // A print is about to be sent (true; each one starts the time without a
    // byte afresh) or has ended (false: waiting again, for a login say).
    void SetPrinting(bool printing);
    // Whether this reporter gave the print up for a stall.
    bool GaveUp() const { return gaveUp.load(); }

    // One look at the print, as of now.
    void Tick() { Tick(std::chrono::steady_clock::now()); }
    void Tick(std::chrono::steady_clock::time_point now);

private:
    friend class KeepAliveTimer;
    // A tick by the shared thread: a failed report is logged, not thrown.
    void TickAndLog();
    // When the shared thread looks next after a tick at now: an interval on,
    // or sooner the moment a running print would have gone the stall timeout
    // without a byte.
    std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point now) const;

    BufferedClientUser *user;
    // The ticking thread's own.
    uint64_t lastHighWater = 0;
    std::chrono::steady_clock::time_point lastProgress;
    // When the running print was sent (steady-clock ticks), 0 while none
    // runs; set by SetPrinting, read by the ticks.
    std::atomic<int64_t> printingSince{0};
    int64_t seenPrintingSince = 0;
    std::atomic<bool> gaveUp{false};
    const std::chrono::milliseconds interval;
    const std::chrono::milliseconds stallTimeout;
};

namespace print_to_file {

// What a failed fetch answers besides a failure the client reported.
inline constexpr plat::HRESULT kNoUtf8Path = plat::MakeHResult(0x80070459);
inline constexpr plat::HRESULT kInvalidData = plat::MakeHResult(0x8007000D);
inline constexpr plat::HRESULT kShortHydration = plat::MakeHResult(0x80070026);

// A fetch that failed with an HRESULT of its own (thrown by the steps).
struct FetchFailure {
    plat::HRESULT hr;
};

// One fetch: the placeholder, the range it needs, and what its print has
// found and delivered so far.
struct PrintJob {
    PrintJob(VessixProvider *provider, const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params);
    ~PrintJob();

    VessixProvider *provider;
    const plat::CfCallbackInfo *info;
    const plat::CfCallbackParameters *params;
    const std::u16string path;
    const std::u16string longPath;
    const std::string pathText;
    const uint64_t size;
    const uint64_t requiredOffset;
    const uint64_t requiredLength;
    BufferedClientUser user;
    std::unique_ptr<PooledConnection> connection;
    // The reporter of the running fetch, while there is one.
    KeepAliveReporter *reporter = nullptr;
    Error error;
    uint64_t committedOffset;

    // Found while preparing.
    std::string utf8Path;
    int64_t gateDeadline = 0;
    PlaceholderAttributes attributes;
    std::string fileSpec;
    std::string userName;
    std::string port;
    // The file the fetch is for, opened for reading only when its content
    // is read back (null otherwise, or when it could not be), and its volume
    // and file index when known, taken while preparing: a sync may delete or
    // replace the path meanwhile.
    plat::FileHandle file = nullptr;
    bool identityKnown = false;
    uint32_t volume = 0;
    uint64_t fileIndex = 0;
    // The print.
    PrintWindow window;
    std::vector<std::string> args;
    std::string version;
};

// The steps in their order; each throws FetchFailure when the fetch fails.
// The fetch is logged, its path made UTF-8, and a dehydrating update of the
// same file is waited for.
void BeginFetch(PrintJob &job);
// The placeholder's identity: the depot file, the revision to pin to, the
// user and the server address.
void ReadIdentity(PrintJob &job);
// Binds the user to the transfer and registers it; a read-only placeholder
// is made writable for the hydration.
std::unique_ptr<TransferRegistration> RegisterTransfer(PrintJob &job);
// The print window and the print's arguments.
void PlanPrint(PrintJob &job);
// Runs the print on a pooled connection (again on a freshly made connection
// when the pooled one turns out closed, or after a login when the first try
// asks for it).
void RunPrint(PrintJob &job);
// The outcome of the print: a short delivery, a failed print or a transfer
// that could not take the data fails the fetch; a cancelled one never does.
void CheckOutcome(PrintJob &job);
// A file delivered whole is checked against the digest its sync recorded
// on it; other content fails the fetch.
void VerifyDigest(PrintJob &job);
// What was delivered becomes resident.
void CommitDelivered(PrintJob &job);
// Whether the path still holds the placeholder the fetch was for: the same
// file, of the same depot file and revision (a sync may have deleted or
// replaced it while it was fetched).
bool StillFetchedPlaceholder(PrintJob &job);
// A file now wholly on disk, and still the placeholder fetched, is recorded
// on the server.
void RecordHydration(PrintJob &job);
// Everything from reading the identity to recording the hydration.
void FetchAndDeliver(PrintJob &job);
// After a failure: the required range from the last committed offset on is
// answered unsuccessful.
void FailRemainder(PrintJob &job);
// The common end of every fetch.
void FinishTransfer(PrintJob &job);

}  // namespace print_to_file
