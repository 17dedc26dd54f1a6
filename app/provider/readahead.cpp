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

}  // namespace

// A listing of a folder under way: its search, and the place the program had
// reached when it began.
struct ReadAheadListing {
    plat::FindHandle search = nullptr;
    bool begun = false;
    std::u16string after;     // the file last fetched: the names after it come first
    std::u16string previous;  // the one fetched before it
    bool passed = false;      // after was met (or is empty)
    bool seenPrevious = false;  // previous was met before it
    bool skipped = false;       // a candidate lies between previous and after
    bool byName = false;        // the program reads in the order of the names
    std::vector<std::u16string> before;  // candidates met before it
    uint64_t scan = 0;        // the scan it lists for
    ~ReadAheadListing()
    {
        if (search)
            plat::FindClose(search);
    }
};

namespace {

// Names a listing adds at a time once the first window has begun.
constexpr size_t kListChunk = 64;

// Lists on until `want` more candidates after the listing's starting place
// are in out or the folder ends: true when it ended (out then also holds the
// candidates before the starting place, which come last; when that place was
// not met, they are the whole listing in its order).
//
// A program reads a folder in the order the file system lists it (grep -r,
// tar, find) or in the order of the names (a shell's glob, as `cat *`;
// ls), which differ here. The listing tells them apart at the starting
// place: a program in listing order fetched the file before it with no
// file to fetch in between. Otherwise, when the program's last two fetches
// rose by name, it reads by name: the whole folder is then listed at once,
// and the names after the starting place come in name order, those before
// it last.
bool ListCandidates(const std::u16string &folder, ReadAheadListing &l, size_t want, std::vector<std::u16string> &out)
{
    plat::FindData data;
    bool more;
    if (!l.begun) {
        l.begun = true;
        l.passed = l.after.empty();
        l.search = plat::FindFirstFile(plat::WinPath(folder + u"\\*"), data);
        more = l.search != nullptr;
    } else {
        more = l.search && plat::FindNextFile(l.search, data);
    }
    for (; more; more = plat::FindNextFile(l.search, data)) {
        const bool candidate = Candidate(data.attributes, data.size);
        if (!l.passed) {
            if (data.name == l.after) {
                l.passed = true;
                l.byName = !l.previous.empty() && l.previous < l.after && !(l.seenPrevious && !l.skipped);
                continue;
            }
            if (data.name == l.previous) {
                l.seenPrevious = true;
                l.skipped = false;
            } else if (l.seenPrevious && candidate) {
                l.skipped = true;
            }
        }
        if (!candidate)
            continue;
        (l.passed ? out : l.before).push_back(data.name);
        if (out.size() >= want && !l.byName)
            return false;
    }
    out.insert(out.end(), l.before.begin(), l.before.end());
    l.before.clear();
    if (l.byName) {
        std::sort(out.begin(), out.end());
        std::rotate(out.begin(), std::upper_bound(out.begin(), out.end(), l.after), out.end());
    }
    return true;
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
        f.previousName = f.lastName;
    } else {
        // Another process, or a pause: a new scan, whose windows start small.
        f.pid = pid;
        f.fetches = 1;
        f.window = 0;
        f.listed.clear();
        f.cursor = 0;
        f.previousName.clear();
        ++f.scan;  // a listing under way for the last one stops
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
// when there is none (unless a listing under way brings more names: it goes
// on with the run).
void ReadAhead::StartWindowLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock)
{
    if (FillWindowLocked(folder, f, lock)) {
        AddWorkersLocked(folder, f, lock);
        return;
    }
    if (f.listing)
        return;
    f.queue.clear();
    f.running = false;
    f.again = false;
    --running_;
    idle_.notify_all();
}

// Puts the next window's names into the queue: false when there is none
// now (or reading ahead was switched off). When the listing is used up, the
// folder is listed again (without the mutex; the listing flag keeps the
// other workers off), starting after the file last fetched, where a program
// reading in the listing's order goes on. Only a first window's worth is
// listed here: a worker of its own lists the rest while the window is
// hydrated, and fills the next window itself when the workers ran out of
// names before it brought more. So the first files are read ahead at once
// instead of after a listing of the whole folder, which takes a few
// milliseconds a thousand files.
bool ReadAhead::FillWindowLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock)
{
    if (f.cursor >= f.listed.size()) {
        if (f.listing) {
            f.again = true;
            return false;
        }
        auto listing = std::make_shared<ReadAheadListing>();
        listing->after = f.lastName;
        listing->previous = f.previousName;
        listing->scan = f.scan;
        f.listing = true;
        lock.unlock();
        std::vector<std::u16string> first;
        const bool ended = ListCandidates(folder, *listing, kFirstWindow, first);
        lock.lock();
        f.listing = false;
        if (listing->scan == f.scan) {
            f.listed = std::move(first);
            f.cursor = 0;
            if (!ended && enabled_) {
                f.listing = true;
                ++f.busy;
                if (!plat::TrySubmitThreadpoolCallback([this, folder, listing] { ListRest(folder, listing); })) {
                    --f.busy;
                    f.listing = false;
                }
            }
        }
    }
    f.window = f.window == 0 ? kFirstWindow : std::min(f.window * 2, kMaxWindow);
    while (f.queue.size() < f.window && f.cursor < f.listed.size()) {
        const std::u16string &name = f.listed[f.cursor++];
        if (name != f.lastName)
            f.queue.push_back(name);
    }
    if (!enabled_)
        return false;
    if (f.queue.empty()) {
        if (f.listing)
            f.again = true;  // the listing fills it when more names come
        return false;
    }
    provider_log::Write(provider_log::kInfo, kReadAheadLabel,
                        "Reading ahead " + std::to_string(f.queue.size()) + " placeholder(s) of " +
                            plat::Narrow(folder) + " for process " + std::to_string(f.pid));
    return true;
}

// The worker of a listing: lists the rest of the folder in chunks, each
// added to the listed names at once, and begins the next window when the
// workers found none to take meanwhile. It counts as one of the window's
// workers, so the scan's run lasts while it lists.
void ReadAhead::ListRest(const std::u16string &folder, const std::shared_ptr<ReadAheadListing> &listing)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Folder &f = folders_[folder];  // kept while running
    bool ended = false;
    while (!ended && enabled_ && listing->scan == f.scan) {
        lock.unlock();
        std::vector<std::u16string> names;
        ended = ListCandidates(folder, *listing, kListChunk, names);
        lock.lock();
        if (listing->scan != f.scan)
            break;
        f.listed.insert(f.listed.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
        if (f.queue.empty() && f.again && enabled_) {
            f.again = false;
            if (FillWindowLocked(folder, f, lock))
                AddWorkersLocked(folder, f, lock);
        }
    }
    // The flag is this listing's even when a new scan began meanwhile: no
    // other listing starts while it is set.
    f.listing = false;
    EndWorkerLocked(folder, f, lock);
}

// Starts workers on the queue up to kWorkers (fewer for a short queue).
void ReadAhead::AddWorkersLocked(const std::u16string &folder, Folder &f, std::unique_lock<std::mutex> &lock)
{
    // A listing under way counts as one of them.
    const int workers = static_cast<int>(std::min<size_t>(kWorkers, f.queue.size())) + (f.listing ? 1 : 0);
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
        if (!f.again)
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
