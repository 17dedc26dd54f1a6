// Hydration by print: the window of a placeholder a fetch prints, the
// arguments of that print, and the thread that keeps the fetch alive while it
// runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BufferedClientUser;
class Error;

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
// cloud-files layer every interval while the print advances, and stops
// reporting when the print stalls (8 ticks once bytes have flowed, 40 before
// the first byte), so that the fetch's own deadline decides.
class KeepAliveReporter {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{15000};
    // The interval of reporters started later (tests shorten it; 0 restores
    // the default).
    static void SetInterval(std::chrono::milliseconds interval);

    // Starts the thread; throws std::system_error when it cannot.
    explicit KeepAliveReporter(BufferedClientUser *user);
    ~KeepAliveReporter();
    KeepAliveReporter(const KeepAliveReporter &) = delete;
    KeepAliveReporter &operator=(const KeepAliveReporter &) = delete;

    void Run();
    void Tick();

private:
    BufferedClientUser *user;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    uint64_t lastHighWater = 0;
    int32_t stallTicks = 0;
    std::chrono::milliseconds interval;
    std::thread thread;
};
