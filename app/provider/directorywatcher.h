// The directory watcher of a client root and the pin handling it drives.
//
// A DirectoryWatcher reads every name and attribute change under a folder
// (its whole subtree), queues each as an (action, full path) pair and hands
// the queue to a consumer on a dispatcher thread, so that reading resumes at
// once. VessixProvider::OnSyncRootFileChanges is the consumer of the
// providers: a placeholder the user pinned is hydrated, one the user unpinned
// is dehydrated and then synced back to its revision.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/provider/vessixprovider.h"
#include "platform/dirchanges.h"

// The changes a watcher read and its consumer has not taken yet. Producers
// push at the back, consumers pop at the front, each under the mutex.
class ThreadSafeQueue {
public:
    void Push(uint32_t action, std::u16string path);
    // False when the queue is empty.
    bool Pop(std::pair<uint32_t, std::u16string> &out);
    bool Empty();
    size_t Size();

private:
    std::mutex mutex;
    std::deque<std::pair<uint32_t, std::u16string>> entries;
};

class DirectoryWatcher : public ProviderWatcher {
public:
    using Callback = std::function<void(ThreadSafeQueue &queue)>;
    static constexpr uint32_t kBufferSize = 524288;
    // How often unpinned files that were in use are asked to be freed again.
    static constexpr int kFreeAgainSeconds = 2;
    // How often a removed watched folder is looked for.
    static constexpr uint32_t kWatchAgainPollMs = 200;

    // A watcher whose consumer is VessixProvider::OnSyncRootFileChanges.
    DirectoryWatcher();
    explicit DirectoryWatcher(Callback callback);
    ~DirectoryWatcher() override;
    DirectoryWatcher(const DirectoryWatcher &) = delete;
    DirectoryWatcher &operator=(const DirectoryWatcher &) = delete;

    // Opens the folder and starts the reader; throws HResultError when the
    // folder cannot be opened. Called once per watcher.
    void Start(const std::u16string &path) override;
    void Start(const std::u16string &path, Callback callback);
    // Stops both threads and waits for them; a dispatcher that is draining
    // finishes the queue first.
    void Cancel();

    // Whether the reader thread is still reading (tests).
    bool IsReading() const { return reading.load(); }

    // The log name of a file-action code.
    static const char *ActionName(uint32_t action);

private:
    void ReadChangesAsync();
    void ReadChangesAsyncInt();
    void StopReading();
    void HandleOverflow();
    // Queues the placeholders below the folder whose pin state asks for work.
    void Rescan();
    // The watched folder was removed: waits until a folder of its name is
    // there again and watches that one (true), or until the watcher is
    // cancelled (false).
    bool WatchAgain();
    void DispatchQueue();
    void DrainQueue();
    void StartDispatcher();

    plat::DirChangeHandle directory = nullptr;
    // Guards the swap of directory (the reader's) against Cancel.
    std::mutex directoryMutex;
    std::u16string path;
    std::unique_ptr<uint8_t[]> buffer;
    ThreadSafeQueue queue;
    plat::Overlapped overlapped;
    std::atomic<bool> stopping{false};
    Callback callback;
    std::thread readerThread;
    plat::Event *ioEvent = nullptr;
    plat::Event *cancelEvent = nullptr;
    std::thread dispatcherThread;
    std::atomic<bool> dispatcherRunning{false};
    // Wakes the dispatcher: changes to drain, or the end of the watcher.
    std::mutex dispatchMutex;
    std::condition_variable dispatchWake;
    bool dispatchPending = false;
    bool dispatchStop = false;
    std::atomic<bool> reading{false};
    std::mutex cancelMutex;
    bool cancelled = false;
};

// The attributes of a path and, for a reparse point, its reparse tag.
struct FileAttributesAndReparseTag {
    uint32_t attributes = 0xFFFFFFFF;  // INVALID_FILE_ATTRIBUTES
    uint32_t reparseTag = 0;
    uint32_t error = 0;  // Win32 error code
};
// Reads them from a directory search of the path, else from the file opened
// for its attributes. False with result.error set when neither works; a path
// holding '*' or '?' fails with ERROR_INVALID_NAME (123) without touching the
// disk.
bool GetFileAttributesAndReparseTag(const std::u16string &path, FileAttributesAndReparseTag &result);

// Whether attributes and tag describe a cloud placeholder (every member of the
// cloud-files tag family counts).
bool IsCloudPlaceholder(uint32_t attributes, uint32_t reparseTag);
