// Folder read-ahead. A program that reads the small placeholders of a folder
// one after another (grep -r, cat of a glob, a compiler over its sources)
// would otherwise wait for one server round trip per file. Once one process
// has begun fetches of two small placeholders of one folder in a row, the
// next placeholders of that folder that are not on disk are hydrated in the
// background, several at once, each by the ordinary fetch: the program
// finds them on disk or joins their fetch. A window of files is read ahead
// at a time; it doubles each time the program, having read through it,
// fetches again in that folder, and the next one is taken up as soon as the
// last is. Each worker takes a share of the window at a time and prints its
// small files with one print first (prefetch.h): their fetches then take
// the bytes from memory instead of a round trip each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct ReadAheadListing;

class ReadAhead {
public:
    // Only files of at most this size are read ahead.
    static constexpr uint64_t kMaxFileSize = 1 << 20;
    // Fetches of one process in one folder at most this far apart are one
    // scan of it.
    static constexpr std::chrono::milliseconds kScanGap{2000};
    // The first window and the largest, in files.
    static constexpr size_t kFirstWindow = 16;
    static constexpr size_t kMaxWindow = 256;
    // Hydrations of a window running at once.
    static constexpr int kWorkers = 8;
    // Files a worker takes at a time: printed with one print, then hydrated
    // one after another.
    static constexpr size_t kBatch = 8;

    static ReadAhead &Shared();

    // A fetch of the placeholder at path (a Windows path), of size bytes,
    // has begun for process pid. Never blocks on a hydration.
    void NoteFetch(const std::u16string &path, uint64_t size, uint32_t pid);

    // Switches reading ahead on (the default) or off; off, the windows under
    // way stop after the hydrations already begun.
    void SetEnabled(bool enabled);

    // Waits until no window is under way: true, or false after timeout.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Ends the windows under way (the hydrations begun end first) and
    // forgets every scan; reading ahead stays switched as it was. For a
    // stop of the workspaces: nothing is read ahead into one that goes.
    void Drain();

    // Placeholders hydrated ahead since the process started.
    uint64_t Hydrated() const;

private:
    ReadAhead() = default;

    struct Folder {
        uint32_t pid = 0;
        std::chrono::steady_clock::time_point last;
        int fetches = 0;            // of pid's scan, in a row
        std::u16string lastName;    // the last one fetched
        std::u16string previousName;  // the one fetched before it
        bool running = false;       // a window is under way
        bool again = false;         // fetched meanwhile: the next window follows
        size_t window = 0;          // files of the last window
        uint64_t scan = 0;          // counts the scans: a listing belongs to one
        std::vector<std::u16string> listed;  // not on disk when listed, in listing order
        size_t cursor = 0;          // the next of listed to read ahead
        bool listing = false;       // a listing is under way: more names come
        std::deque<std::u16string> queue;    // names of the window not yet begun
        int busy = 0;               // workers on the window
    };

    void StartWindowLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock);
    bool FillWindowLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock);
    void AddWorkersLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock);
    std::vector<std::u16string> TakeShareLocked(const std::u16string &folder, Folder &f,
                                                std::unique_lock<std::mutex> &lock);
    void Work(const std::u16string &folder);
    void ListRest(const std::u16string &folder, const std::shared_ptr<ReadAheadListing> &listing);
    void EndWorkerLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock);

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<std::u16string, Folder> folders_;
    bool enabled_ = true;
    int running_ = 0;  // windows under way
    uint64_t hydrated_ = 0;
};
