// The directory watcher of a client root: the reader, the dispatcher and the
// recognition of placeholders by their attributes.

#include "app/provider/directorywatcher.h"

#include <cstring>

#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/find.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

// Watches a folder tree for name and attribute changes and hands them to a callback on a second
// thread. The reader thread turns each batch of change records into queue entries and wakes the
// dispatcher, which runs the callback until the queue is empty. When the system drops changes or
// the watched folder is made again, the reader walks the tree and queues the placeholders whose
// pin state still asks for work. Cancel stops the reader before the dispatcher, since the reader
// is what feeds it. The functions at the end tell cloud placeholders from other files by their
// attributes and reparse tag.
const char kWatcherStartLabel[] = "DirectoryWatcher::Start";
const char kWatcherReadLabel[] = "DirectoryWatcher::ReadChangesAsync";
const char kWatcherDispatchLabel[] = "DirectoryWatcher::Dispatcher";
const char kWatcherCancelLabel[] = "DirectoryWatcher::Cancel";
const char kWatcherRescanLabel[] = "DirectoryWatcher::Rescan";

// Pinning and unpinning show up as attribute changes, hence the third flag. Writes to a file's
// content are not asked for.
constexpr uint32_t kWatchFilter =
    plat::FILE_NOTIFY_CHANGE_FILE_NAME | plat::FILE_NOTIFY_CHANGE_DIR_NAME | plat::FILE_NOTIFY_CHANGE_ATTRIBUTES;

std::string WatcherHexHResult(plat::HRESULT hr)
{
    char text[16];
    // The result is at most eight digits and the NUL, without a prefix: 0x80070005 gives
    // "80070005", and the caller puts "0x" in front.
    std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(hr));
    return text;
}

// Whether a placeholder's pin state asks the consumer for work: pinned but
// not fully resident, or unpinned and (partly) resident.
bool WatcherPinNeedsWork(uint32_t attributes)
{
    // With both bits set the first test fails and the file is treated as unpinned; with neither
    // set the result is false. Pinned and offline gives true, pinned and resident gives false.
    const uint32_t pin = attributes & (plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED);
    if (pin == plat::FILE_ATTRIBUTE_PINNED)
        return (attributes & plat::FILE_ATTRIBUTE_OFFLINE) != 0;
    return (pin & plat::FILE_ATTRIBUTE_UNPINNED) && !(attributes & plat::FILE_ATTRIBUTE_OFFLINE);
}

// The folder as the user knows it: its path on this system, or as given
// when it cannot be mapped.
std::string WatcherUserPath(const std::u16string &path)
{
    plat::PosixPath posix;
    return plat::MapPath(plat::WinPath(path), posix) ? std::string(posix.Text()) : plat::Narrow(path);
}

}  // namespace

// --- ThreadSafeQueue ------------------------------------------------------------------------

void ThreadSafeQueue::Push(uint32_t action, std::u16string path)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.emplace_back(action, std::move(path));
}

// Tests and removes under one lock, so two consumers cannot take the same entry, which a call of
// Empty followed by a removal would allow. On false, out is left untouched.
bool ThreadSafeQueue::Pop(std::pair<uint32_t, std::u16string> &out)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.empty())
        return false;
    out = std::move(entries.front());
    entries.pop_front();
    return true;
}

// The answer may be outdated as soon as the lock is released; DrainQueue allows for that with its
// flag.
bool ThreadSafeQueue::Empty()
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.empty();
}

size_t ThreadSafeQueue::Size()
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

// --- DirectoryWatcher -------------------------------------------------------------------------

DirectoryWatcher::DirectoryWatcher() : callback(&VessixProvider::OnSyncRootFileChanges) {}

DirectoryWatcher::DirectoryWatcher(Callback callback_) : callback(std::move(callback_)) {}

DirectoryWatcher::~DirectoryWatcher()
{
    // Both threads have to be joined before the handles and events they use are closed.
    Cancel();
    if (directory)
        plat::CloseDirectoryForChanges(directory);
    if (ioEvent)
        plat::CloseEvent(ioEvent);
    if (cancelEvent)
        plat::CloseEvent(cancelEvent);
}

const char *DirectoryWatcher::ActionName(uint32_t action)
{
    switch (action) {
    case plat::FILE_ACTION_ADDED:
        return "Add";
    case plat::FILE_ACTION_REMOVED:
        return "Delete";
    case plat::FILE_ACTION_MODIFIED:
        return "Modify";
    case plat::FILE_ACTION_RENAMED_OLD_NAME:
        return "Rename (old)";
    case plat::FILE_ACTION_RENAMED_NEW_NAME:
        return "Rename (new)";
    default:
        return "BAD DATA";
    }
}

void DirectoryWatcher::Start(const std::u16string &path_) { Start(path_, callback); }

void DirectoryWatcher::Start(const std::u16string &path_, Callback callback_)
{
    // The path, callback, buffer and events are all set before the thread starts, because the
    // reader uses them without a lock.
    path = path_;
    callback = std::move(callback_);
    buffer = std::make_unique<uint8_t[]>(kBufferSize);
    std::memset(buffer.get(), 0, kBufferSize);
    directory = plat::OpenDirectoryForChanges(plat::WinPath(path));
    if (!directory) {
        const uint32_t code = plat::GetLastError();
        provider_log::Write(provider_log::kError, kWatcherStartLabel,
                            "Cannot watch " + plat::Narrow(path) + " (error " + std::to_string(code) + ")");
        throw HResultError(plat::HResultFromWin32(code), "cannot open the folder to watch");
    }
    // The reader's wait uses up ioEvent, so that each read signals afresh. cancelEvent stays set
    // once signalled, so that a wait begun after Cancel, in the read loop or in WatchAgain, still
    // ends at once.
    ioEvent = plat::CreateEvent(false, false);
    cancelEvent = plat::CreateEvent(true, false);
    if (!ioEvent || !cancelEvent)
        throw HResultError(plat::HResultFromLastError(), "cannot create the watcher's events");
    overlapped.event = ioEvent;
    // Set before the thread exists; set afterwards, it could overwrite the false that a reader
    // ending at once has stored.
    reading = true;
    readerThread = std::thread(&DirectoryWatcher::ReadChangesAsync, this);
}

void DirectoryWatcher::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(cancelMutex);
        // The first call does the work. A later one, such as the destructor's after an explicit
        // Cancel, returns here.
        if (cancelled)
            return;
        cancelled = true;
    }
    if (!directory)
        return;
    provider_log::Write(provider_log::kInfo, kWatcherCancelLabel, "Canceling Directory Watcher on " + plat::Narrow(path));
    stopping = true;
    if (cancelEvent)
        plat::SetEvent(cancelEvent);
    {
        // WatchAgain may be exchanging the handle on the reader thread; the lock keeps the cancel
        // from using one that is being closed.
        std::lock_guard<std::mutex> lock(directoryMutex);
        plat::CancelDirectoryChanges(directory, &overlapped);
    }
    // The reader goes first because it can still queue changes and start the dispatcher. Once it
    // is joined, no new dispatcher thread can appear after the check below.
    if (readerThread.joinable())
        readerThread.join();
    {
        std::lock_guard<std::mutex> lock(dispatchMutex);
        // Set under the mutex so that the dispatcher cannot miss it between testing its condition
        // and going to sleep.
        dispatchStop = true;
    }
    dispatchWake.notify_one();
    if (dispatcherThread.joinable())
        dispatcherThread.join();
}

void DirectoryWatcher::StopReading()
{
    stopping = true;
    // Only a request that was still pending has a result to collect. Until then the system may
    // write to buffer and overlapped.
    if (plat::CancelDirectoryChanges(directory, &overlapped)) {
        uint32_t bytes = 0;
        plat::GetDirectoryChangesResult(directory, &overlapped, &bytes, true);
    }
}

void DirectoryWatcher::ReadChangesAsync()
{
    // An exception that left the thread function would end the process, so every kind is caught
    // here. The log calls have a try of their own because building the message can throw as well.
    try {
        ReadChangesAsyncInt();
    } catch (const HResultError &e) {
        StopReading();
        try {
            provider_log::Write(provider_log::kError, kWatcherReadLabel,
                                "Directory Watcher on " + plat::Narrow(path) + " stopped by error 0x" +
                                    WatcherHexHResult(e.Code()) + ": " + plat::HResultMessage(e.Code()));
        } catch (...) {
        }
    } catch (const std::exception &e) {
        StopReading();
        try {
            provider_log::Write(provider_log::kError, kWatcherReadLabel,
                                "Directory Watcher on " + plat::Narrow(path) + " stopped by exception: " + e.what());
        } catch (...) {
        }
    } catch (...) {
        StopReading();
        try {
            provider_log::Write(provider_log::kError, kWatcherReadLabel,
                                "Directory Watcher on " + plat::Narrow(path) + " stopped by unknown exception");
        } catch (...) {
        }
    }
    // Reached on each way out, normal or by exception, since the handlers above do not rethrow.
    reading = false;
}

void DirectoryWatcher::ReadChangesAsyncInt()
{
    for (;;) {
        if (stopping)
            return;
        if (!plat::ReadDirectoryChanges(directory, buffer.get(), kBufferSize, true, kWatchFilter, &overlapped)) {
            const uint32_t code = plat::GetLastError();
            throw HResultError(plat::HResultFromWin32(code), plat::HResultMessage(plat::HResultFromWin32(code)));
        }
        plat::Event *events[2] = {ioEvent, cancelEvent};
        // Anything but ioEvent, a failed wait included, ends the reader. The result is collected
        // although its size is ignored, because the buffer belongs to the request until that has
        // completed.
        if (plat::WaitForEvents(events, 2, plat::INFINITE) != plat::WAIT_OBJECT_0) {
            plat::CancelDirectoryChanges(directory, &overlapped);
            uint32_t ignored = 0;
            plat::GetDirectoryChangesResult(directory, &overlapped, &ignored, true);
            return;
        }
        uint32_t bytes = 0;
        if (!plat::GetDirectoryChangesResult(directory, &overlapped, &bytes, false)) {
            const uint32_t code = plat::GetLastError();
            // The read was cancelled, which is a normal end and not an error to log.
            if (code == plat::ERROR_OPERATION_ABORTED)
                return;
            // The watched folder itself was removed (the system reports that
            // as access denied). A sync makes it again, maybe before this
            // was read: the folder there now is watched once it is there.
            if (code == plat::ERROR_ACCESS_DENIED) {
                if (!WatchAgain())
                    return;
                continue;
            }
            throw HResultError(plat::HResultFromWin32(code), plat::HResultMessage(plat::HResultFromWin32(code)));
        }
        // A read that succeeds with no bytes means that the changes did not fit the buffer and
        // were dropped.
        if (bytes == 0) {
            HandleOverflow();
            continue;
        }
        for (uint32_t offset = 0;;) {
            if (stopping)
                return;
            const auto *record = reinterpret_cast<const plat::FileNotifyInformation *>(buffer.get() + offset);
            // The name is not NUL-terminated and its length counts bytes: 18 bytes make 9
            // characters. It is relative to the watched folder, so path is put in front.
            std::u16string name(record->fileName, record->fileNameLength / sizeof(char16_t));
            std::u16string full = path + u"\\" + name;
            provider_log::Write(provider_log::kInfo, kWatcherReadLabel,
                                std::string("Change (") + ActionName(record->action) + ") detected on file " +
                                    plat::Narrow(full));
            queue.Push(record->action, std::move(full));
            if (record->nextEntryOffset == 0)
                break;
            // The offset is relative to the current record: steps of 40 and then 36 put the third
            // record at 76. A step of 0 marks the last one.
            offset += record->nextEntryOffset;
        }
        // Called once per batch, after all its entries are queued, so the dispatcher is not woken
        // for each record.
        StartDispatcher();
    }
}

// Runs on the reader thread after the watched folder has gone, and returns true with directory
// replaced by a handle on the new folder, or false when the watcher is being stopped. If the
// folder is already back at the first look, no warning about its removal is written.
bool DirectoryWatcher::WatchAgain()
{
    bool told = false;
    for (;;) {
        if (plat::GetFileAttributes(plat::WinPath(path)) != plat::INVALID_FILE_ATTRIBUTES) {
            plat::DirChangeHandle again = plat::OpenDirectoryForChanges(plat::WinPath(path));
            if (again) {
                plat::DirChangeHandle gone = nullptr;
                {
                    // Just the exchange is done under the lock, which Cancel takes too. The old
                    // handle is closed afterwards, when directory no longer refers to it.
                    std::lock_guard<std::mutex> lock(directoryMutex);
                    gone = directory;
                    directory = again;
                }
                plat::CloseDirectoryForChanges(gone);
                provider_log::Write(provider_log::kInfo, kWatcherReadLabel,
                                    "Workspace folder " + WatcherUserPath(path) +
                                        " was made again; its changes are watched again");
                // What changed before the new folder was watched (a pin or
                // unpin among it) is found by looking.
                Rescan();
                return true;
            }
        }
        if (!told) {
            // Said once, while the folder stays away.
            provider_log::Write(provider_log::kWarning, kWatcherReadLabel,
                                "Workspace folder " + WatcherUserPath(path) +
                                    " was removed; its changes are watched again once it is made again");
            told = true;
        }
        // The wait for cancelEvent doubles as the pause between two looks, so that Cancel does not
        // have to sit out the interval.
        if (plat::WaitForEvents(&cancelEvent, 1, kWatchAgainPollMs) == plat::WAIT_OBJECT_0 || stopping)
            return false;
    }
}

// The system dropped changes: said once, then the tree is looked at for the
// placeholders whose pin state still asks for work, so that no pin or unpin
// is lost with the dropped batch.
void DirectoryWatcher::HandleOverflow()
{
    provider_log::Write(provider_log::kWarning, kWatcherReadLabel,
                        "Directory Watcher Queue Overflowed on " + plat::Narrow(path));
    Rescan();
}

// Walks the tree with a list of folders still to visit instead of recursion, so depth costs no
// stack. It runs on the reader thread, and stopping is tested before each folder so that Cancel
// need not wait for the whole tree.
void DirectoryWatcher::Rescan()
{
    size_t found = 0;
    std::vector<std::u16string> folders{path};
    while (!folders.empty() && !stopping) {
        std::u16string folder = std::move(folders.back());
        folders.pop_back();
        plat::FindData data;
        plat::FindHandle search = plat::FindFirstFile(plat::WinPath(folder + u"\\*"), data);
        // A folder that was removed or cannot be listed since it was noted is passed over; the
        // walk goes on with the others.
        if (!search)
            continue;
        do {
            if (data.name == u"." || data.name == u"..")
                continue;
            std::u16string full = folder + u"\\" + data.name;
            // Placeholder folders are reparse points too and must be entered. Folders that are
            // another kind of reparse point, such as links, are not, as they could lead out of the
            // tree or back into it.
            if ((data.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT && !IsCloudPlaceholder(data.attributes, data.reparseTag)))
                folders.push_back(std::move(full));
            else if (IsCloudPlaceholder(data.attributes, data.reparseTag) && WatcherPinNeedsWork(data.attributes)) {
                // Queued as an ordinary modification, so the consumer handles it like a change the
                // system had reported.
                queue.Push(plat::FILE_ACTION_MODIFIED, std::move(full));
                ++found;
            }
        } while (plat::FindNextFile(search, data));
        plat::FindClose(search);
    }
    provider_log::Write(provider_log::kInfo, kWatcherRescanLabel,
                        "Rescanned " + plat::Narrow(path) + ": " + std::to_string(found) +
                            " placeholder(s) with a pending pin-state change");
    // The dropped batch may have held folder changes: the watched folder
    // itself, a folder, makes the consumer look at its folders again.
    queue.Push(plat::FILE_ACTION_MODIFIED, path);
    StartDispatcher();
}

// One dispatcher thread serves the watcher for its whole life: it sleeps
// until the reader hands it changes, rather than a thread being made for
// each batch.
void DirectoryWatcher::StartDispatcher()
{
    // The flag is taken by whoever finds it false. If it was already true, DrainQueue looks at the
    // queue again after clearing it and so finds entries pushed in the meantime.
    if (dispatcherRunning.exchange(true))
        return;  // the running dispatcher sees the new entries
    {
        std::lock_guard<std::mutex> lock(dispatchMutex);
        // Set before the thread is made, so that a new dispatcher finds its condition true at the
        // first wait even though it missed the notification.
        dispatchPending = true;
        if (!dispatcherThread.joinable())
            dispatcherThread = std::thread(&DirectoryWatcher::DispatchQueue, this);
    }
    dispatchWake.notify_one();
}

// The lock is held except while DrainQueue runs, so a slow callback does not block the reader in
// StartDispatcher.
void DirectoryWatcher::DispatchQueue()
{
    std::unique_lock<std::mutex> lock(dispatchMutex);
    // Every few seconds the unpinned files that were in use are asked for
    // again, so that one is freed soon after it was closed: on a clock of
    // their own, since changes of other files (a busy folder) may come more
    // often than that for as long as the watcher runs.
    const auto period = std::chrono::seconds(kFreeAgainSeconds);
    auto askAgainAt = std::chrono::steady_clock::now() + period;
    for (;;) {
        dispatchWake.wait_until(lock, askAgainAt, [this] { return dispatchPending || dispatchStop; });
        // A batch already announced is drained before the thread ends, even when the stop came
        // first.
        if (dispatchStop && !dispatchPending)
            return;
        if (std::chrono::steady_clock::now() >= askAgainAt) {
            askAgainAt = std::chrono::steady_clock::now() + period;
            std::vector<std::u16string> again = VessixProvider::UnpinnedFilesInUse(path);
            for (std::u16string &file : again)
                queue.Push(VessixProvider::kFreeAgain, std::move(file));
            if (!again.empty())
                dispatchPending = true;
        }
        // The wait also ends when the clock runs out; without files to ask for again there is
        // nothing to drain.
        if (!dispatchPending)
            continue;
        // Cleared before the lock is released: a batch announced during the drain sets it again
        // and is seen on the next round. Clearing it afterwards would lose that batch.
        dispatchPending = false;
        lock.unlock();
        DrainQueue();
        lock.lock();
    }
}

void DirectoryWatcher::DrainQueue()
{
    for (;;) {
        try {
            // The callback takes the entries off the queue itself. After an exception the thread
            // lives on, and entries still queued are offered again by the loop.
            callback(queue);
        } catch (...) {
            provider_log::Write(provider_log::kError, kWatcherDispatchLabel,
                                "Directory Watcher callback raised an exception on " + plat::Narrow(path));
        }
        // The order matters: the flag is cleared first and the queue tested second. An entry
        // pushed just before the clearing started no dispatcher, but is found by Empty. If the
        // reader takes the flag in between, exchange returns true and the reader's own wake-up
        // brings the thread back.
        dispatcherRunning = false;
        if (queue.Empty() || dispatcherRunning.exchange(true))
            return;
    }
}

// --- Attributes -----------------------------------------------------------------------------

bool IsCloudPlaceholder(uint32_t attributes, uint32_t reparseTag)
{
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the reparse-point test, so it is
    // ruled out first. The mask clears bits 12 to 15, in which the cloud tags differ: 0x9000301A
    // becomes 0x9000001A.
    return attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT) &&
           (reparseTag & 0xFFFF0FFFu) == plat::IO_REPARSE_TAG_CLOUD;
}

bool GetFileAttributesAndReparseTag(const std::u16string &path, FileAttributesAndReparseTag &result)
{
    result = FileAttributesAndReparseTag{};
    if (path.empty()) {
        result.error = plat::ERROR_INVALID_NAME;
        return false;
    }
    const std::u16string longPath = NormalizeLongPath(path);
    if (StripLongPathPrefix(longPath).find_first_of(u"*?") != std::u16string::npos) {
        result.error = plat::ERROR_INVALID_NAME;
        return false;
    }
    // A search for one name without wildcards: the find data of that name,
    // looked up directly rather than by listing its folder.
    plat::FindData data;
    if (plat::FindFileData(plat::WinPath(longPath), data)) {
        result.attributes = data.attributes;
        // The tag field has a meaning only for a reparse point, so for other files it is not taken
        // over.
        if (data.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT)
            result.reparseTag = data.reparseTag;
        return true;
    }
    // Kept before the second attempt: if opening or querying the file fails too, the caller gets
    // the error of the first lookup.
    result.error = plat::GetLastError();
    // The open asks for attribute access alone and shares everything, so it does not get in the
    // way of other users of the file. The backup flag is needed to open a folder, and the reparse
    // flag opens a link itself instead of its target.
    plat::FileHandle handle = plat::CreateFile(
        plat::WinPath(longPath), plat::FILE_READ_ATTRIBUTES,
        plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE, plat::OPEN_EXISTING,
        plat::FILE_FLAG_BACKUP_SEMANTICS | plat::FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle)
        return false;
    plat::FileInformation info;
    const bool ok = plat::GetFileInformationByHandle(handle, info);
    // Stays 0 for a file that is not a reparse point, or when no tag is delivered;
    // IsCloudPlaceholder then says no.
    uint32_t tag = 0;
    if (ok && (info.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT))
        plat::CloudAttributesOfFd(plat::FileDescriptor(handle), &tag);
    plat::CloseHandle(handle);
    if (!ok)
        return false;
    result.attributes = info.attributes;
    result.reparseTag = tag;
    // Clears the error noted from the first lookup, since the second way succeeded.
    result.error = 0;
    return true;
}
