// Folder read-ahead: which fetches make a scan, which files a window takes,
// and the workers that hydrate them (see readahead.h).

#include "app/provider/readahead.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/provider/prefetch.h"
#include "app/provider/providerlog.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/find.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/threadpool.h"

namespace {

const char kReadAheadLabel[] = "ReadAhead";

// Folders not fetched from for this long are forgotten once there are many.
constexpr std::chrono::seconds kForgetAfter{60};
constexpr size_t kFoldersKept = 64;

constexpr uint32_t kNotAhead =
    plat::FILE_ATTRIBUTE_DIRECTORY | plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED;

// A placeholder a window may take: a file not wholly on disk whose pin
// state leaves it to the reads (a pinned one is hydrated by its pin, an
// unpinned one is to stay free), small and not empty.
bool Candidate(uint32_t attributes, uint64_t size)
{
    return attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) &&
           !(attributes & kNotAhead) && size > 0 && size <= ReadAhead::kMaxFileSize;
}

void SplitPath(const std::u16string &path, std::u16string &folder, std::u16string &name)
{
    const size_t cut = path.find_last_of(u"\\/");
    if (cut == std::u16string::npos) {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, cut);
    name = path.substr(cut + 1);
}

// The candidates of a folder, in the order the file system lists them.
std::vector<std::u16string> ListCandidates(const std::u16string &folder)
{
    std::vector<std::u16string> names;
    plat::FindData data;
    plat::FindHandle search = plat::FindFirstFile(plat::WinPath(folder + u"\\*"), data);
    if (!search)
        return names;
    do {
        if (Candidate(data.attributes, data.size))
            names.push_back(data.name);
    } while (plat::FindNextFile(search, data));
    plat::FindClose(search);
    return names;
}

// Hydrates one placeholder that is still a candidate, as a hydration asked
// for by this process: true when it is now on disk by this call.
bool HydrateAhead(const std::u16string &path)
{
    const plat::WinPath where(path);
    plat::FindData data;
    if (!plat::FindFileData(where, data) || !Candidate(data.attributes, data.size))
        return false;
    // Opened without access: no read of it is raised by the open.
    plat::FileHandle handle = plat::CreateFile(
        where, 0, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE, plat::OPEN_EXISTING, 0);
    if (!handle)
        return false;
    const plat::HRESULT hr = plat::CfHydratePlaceholder(handle, 0, -1, plat::CF_HYDRATE_FLAG_NONE);
    plat::CloseHandle(handle);
    if (plat::Failed(hr)) {
        provider_log::Write(provider_log::kDebug, kReadAheadLabel,
                            "Reading ahead " + plat::Narrow(path) + " failed (0x" +
                                plat::CodeBytes(static_cast<uint32_t>(hr)) + ")");
        return false;
    }
    return true;
}

}  // namespace

ReadAhead &ReadAhead::Shared()
{
    // Never destroyed: workers may still end their hydration while the
    // process exits.
    static ReadAhead *shared = new ReadAhead;
    return *shared;
}

void ReadAhead::SetEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}

uint64_t ReadAhead::Hydrated() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hydrated_;
}

bool ReadAhead::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

void ReadAhead::Drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const bool enabled = enabled_;
    enabled_ = false;
    idle_.wait(lock, [this] { return running_ == 0; });
    folders_.clear();
    enabled_ = enabled;
}

void ReadAhead::NoteFetch(const std::u16string &path, uint64_t size, uint32_t pid)
{
    // The hydrations of this process (the read-ahead's own among them) are
    // no program's scan.
    if (pid == 0 || pid == static_cast<uint32_t>(plat::GetCurrentProcessId()) || size == 0 || size > kMaxFileSize)
        return;
    std::u16string folder, name;
    SplitPath(path, folder, name);
    if (folder.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!enabled_)
        return;
    if (folders_.size() > kFoldersKept) {
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (!it->second.running && now - it->second.last > kForgetAfter)
                it = folders_.erase(it);
            else
                ++it;
        }
    }
    Folder &f = folders_[folder];
    if (f.pid == pid && now - f.last <= kScanGap) {
        ++f.fetches;
    } else {
        // Another process, or a pause: a new scan, whose windows start small.
        f.pid = pid;
        f.fetches = 1;
        f.window = 0;
        f.listed.clear();
        f.cursor = 0;
    }
    f.last = now;
    f.lastName = name;
    if (f.fetches < 2)
        return;
    if (f.running) {
        f.again = true;
        return;
    }
    f.running = true;
    ++running_;
    // The window is listed and begun on a worker: the fetch that noted the
    // scan goes on at once.
    if (!plat::TrySubmitThreadpoolCallback([this, folder] {
            std::unique_lock<std::mutex> started(mutex_);
            StartWindowLocked(folder, folders_[folder], started);
        })) {
        f.running = false;
        --running_;
        idle_.notify_all();
    }
}

// Fills the next window and hands it to the workers, or ends the scan's run
// when there is none.
void ReadAhead::StartWindowLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock)
{
    if (!FillWindowLocked(folder, f, lock)) {
        f.queue.clear();
        f.running = false;
        f.again = false;
        --running_;
        idle_.notify_all();
        return;
    }
    f.busy = 0;
    AddWorkersLocked(folder, f, lock);
}

// Puts the next window's names into the queue: false when there is none
// (or reading ahead was switched off). The folder is listed again (without
// the mutex; filling keeps the other workers off) when the listing is used
// up; the list then starts after the file last fetched, where a program
// reading in the listing's order goes on.
bool ReadAhead::FillWindowLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock)
{
    if (f.cursor >= f.listed.size()) {
        f.filling = true;
        lock.unlock();
        std::vector<std::u16string> listed = ListCandidates(folder);
        lock.lock();
        f.filling = false;
        auto at = std::find(listed.begin(), listed.end(), f.lastName);
        if (at != listed.end())
            std::rotate(listed.begin(), at + 1, listed.end());
        f.listed = std::move(listed);
        f.cursor = 0;
    }
    f.window = f.window == 0 ? kFirstWindow : std::min(f.window * 2, kMaxWindow);
    while (f.queue.size() < f.window && f.cursor < f.listed.size()) {
        const std::u16string &name = f.listed[f.cursor++];
        if (name != f.lastName)
            f.queue.push_back(name);
    }
    if (!enabled_ || f.queue.empty())
        return false;
    provider_log::Write(provider_log::kInfo, kReadAheadLabel,
                        "Reading ahead " + std::to_string(f.queue.size()) + " placeholder(s) of " +
                            plat::Narrow(folder) + " for process " + std::to_string(f.pid));
    return true;
}

// Starts workers on the queue up to kWorkers (fewer for a short queue).
void ReadAhead::AddWorkersLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock)
{
    const int workers = static_cast<int>(std::min<size_t>(kWorkers, f.queue.size()));
    while (f.busy < workers) {
        ++f.busy;
        if (!plat::TrySubmitThreadpoolCallback([this, folder] { Work(folder); })) {
            EndWorkerLocked(folder, f, lock);
            return;
        }
    }
}

// The next share of the window for a worker (at most kBatch names; none
// when reading ahead is off or the scan has nothing more). The worker that
// finds the window taken while the program fetched in the folder meanwhile
// fills the next one at once: the others go on with it, none waits for the
// last hydrations of the window before.
std::vector<std::u16string> ReadAhead::TakeShareLocked(const std::u16string &folder, Folder &f,
                                                      std::unique_lock<std::mutex> &lock)
{
    std::vector<std::u16string> paths;
    while (enabled_ && f.queue.empty()) {
        if (!f.again || f.filling)
            return paths;
        f.again = false;
        if (!FillWindowLocked(folder, f, lock))
            return paths;
        AddWorkersLocked(folder, f, lock);
    }
    if (!enabled_)
        return paths;
    const size_t workers = static_cast<size_t>(std::max(f.busy, 1));
    const size_t share = std::min(kBatch, (f.queue.size() + workers - 1) / workers);
    for (size_t i = 0; i < share && !f.queue.empty(); ++i) {
        paths.push_back(folder + u"\\" + f.queue.front());
        f.queue.pop_front();
    }
    return paths;
}

// One worker: hydrates its shares of the window one after another until
// none is left. Each share's small files are printed together (prefetch.h),
// the next share's print under way while this one's files are hydrated.
void ReadAhead::Work(const std::u16string &folder)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Folder &f = folders_[folder];  // kept while running
    std::vector<std::u16string> paths;
    std::unique_ptr<prefetch::Batch> batch;
    for (;;) {
        std::vector<std::u16string> nextPaths = TakeShareLocked(folder, f, lock);
        lock.unlock();
        std::unique_ptr<prefetch::Batch> nextBatch;
        if (!nextPaths.empty())
            nextBatch = std::make_unique<prefetch::Batch>(nextPaths);
        uint64_t hydrated = 0;
        for (const std::u16string &path : paths)
            hydrated += HydrateAhead(path) ? 1 : 0;
        batch.reset();
        lock.lock();
        hydrated_ += hydrated;
        if (nextPaths.empty())
            break;
        paths = std::move(nextPaths);
        batch = std::move(nextBatch);
    }
    EndWorkerLocked(folder, f, lock);
}

// The last worker of a window starts the next one when the program fetched
// in the folder meanwhile, else ends the scan's run.
void ReadAhead::EndWorkerLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock)
{
    if (--f.busy > 0)
        return;
    f.queue.clear();
    if (enabled_ && f.again) {
        f.again = false;
        StartWindowLocked(folder, f, lock);
        return;
    }
    f.running = false;
    f.again = false;
    --running_;
    idle_.notify_all();
}
