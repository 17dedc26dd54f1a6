// Folder change reading over inotify.
//
// inotify watches one folder at a time, so a read of a subtree puts a watch on
// every folder below the watched one, and on every folder that appears later
// (made, or moved in). Each handle has one thread that takes the inotify
// events, turns them into changes relative to the watched folder and keeps
// them until a read takes them. A folder that is made may already hold
// entries by the time its watch is in place; they are reported as added, so
// nothing made in a new folder goes unseen.

#include "platform/dirchanges.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <set>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/linux/fileobject.h"
#include "platform/path.h"
#include "platform/text.h"

namespace plat {

namespace {

// More kept changes than this count as a dropped batch, as the system's own
// queue would.
constexpr size_t kDirChangesKeptLimit = 1 << 20;
// The most attribute sets remembered; past it they are all forgotten (an
// entry forgotten only means its next change is reported).
constexpr size_t kDirChangesSeenLimit = 1 << 16;
// How long the reader lets changes gather after the first one of a burst.
constexpr int kDirChangesGatherMs = 2;
// Changes that come within this long of the last read belong to a burst.
constexpr int kDirChangesBurstMs = 10;

constexpr uint32_t kDirChangesMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::atomic<bool> dirChangesOverflowInjected{false};

}  // namespace

// One change: its action, the kind of change it is (a FILE_NOTIFY_CHANGE_*
// bit, to match a read's filter) and the relative path in Windows form.
struct DirChange {
    uint32_t action;
    uint32_t kind;
    std::u16string name;
    bool nested;  // below a subfolder
};

struct DirChangeWatch {
    std::string root;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::thread thread;

    std::mutex mu;
    std::condition_variable completed;
    std::unordered_map<int, std::string> folders;  // watch descriptor -> relative path ("" the root)
    int rootWatch = -1;
    bool subtreeWatched = false;
    // Folders made in the watched one before the first subtree read: what
    // they hold is reported when they are put under watch.
    std::set<std::string> foldersMadeEarly;
    std::deque<DirChange> kept;
    // The file attributes of each entry when its last attribute change was
    // reported (relative path). inotify says that something about an entry
    // changed (its times, any extended attribute, its mode); only a change of
    // its file attributes is an attribute change.
    std::unordered_map<std::string, uint32_t> attributesSeen;
    // Entries whose attributes were looked at while taking the events of one
    // read: every event of the read happened before that look, so a later one
    // of them finds the entry as it was looked at (a change after the look
    // has an event in a later read) and it is not looked at again. A new
    // file reports several (its times, its attributes) at once.
    std::unordered_set<std::string> lookedAtInBatch;
    bool overflowed = false;
    bool rootGone = false;
    bool closing = false;
    // A MOVED_FROM waiting for its MOVED_TO.
    bool moveFromPending = false;
    uint32_t moveCookie = 0;
    DirChange moveFrom{};

    // The running read.
    Overlapped *op = nullptr;
    uint8_t *buffer = nullptr;
    uint32_t size = 0;
    bool subtree = false;
    uint32_t filter = 0;
};

namespace {

std::string DirChangesJoin(const std::string &a, const std::string &b) { return a.empty() ? b : a + "/" + b; }

// Whether a directory entry is a folder (not a link to one).
bool DirChangesEntryIsFolder(const std::string &full, const dirent &entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat st;
    return lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DirChange MakeDirChange(uint32_t action, bool isDir, uint32_t kind, const std::string &rel)
{
    DirChange c;
    c.action = action;
    c.kind = kind ? kind : (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
    c.nested = rel.find('/') != std::string::npos;
    c.name = Utf8ToUtf16Lenient(rel);
    for (char16_t &u : c.name)
        if (u == u'/')
            u = u'\\';
    return c;
}

void KeepDirChange(DirChangeWatch &w, DirChange change)
{
    if (w.overflowed)
        return;
    if (w.kept.size() >= kDirChangesKeptLimit) {
        w.kept.clear();
        w.overflowed = true;
        return;
    }
    w.kept.push_back(std::move(change));
}

// Watches the folder rel and, recursively, every folder in it. With
// reportEntries, each entry found is kept as added (a folder just made may
// already hold entries made before its watch existed).
void WatchDirChangesTree(DirChangeWatch &w, const std::string &rel, bool reportEntries)
{
    const std::string full = rel.empty() ? w.root : w.root + "/" + rel;
    int wd = inotify_add_watch(w.inotifyFd, full.c_str(), kDirChangesMask);
    if (wd < 0)
        return;  // gone meanwhile, or out of watches: its changes are not seen
    w.folders[wd] = rel;
    DIR *dir = opendir(full.c_str());
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string child = DirChangesJoin(rel, entry->d_name);
        const bool isDir = DirChangesEntryIsFolder(full + "/" + entry->d_name, *entry);
        if (reportEntries)
            KeepDirChange(w, MakeDirChange(FILE_ACTION_ADDED, isDir, 0, child));
        if (isDir)
            WatchDirChangesTree(w, child, reportEntries);
    }
    closedir(dir);
}

// Forgets the watches of a folder that left the tree, and of those below it.
void UnwatchDirChangesTree(DirChangeWatch &w, const std::string &rel)
{
    for (auto it = w.folders.begin(); it != w.folders.end();) {
        const std::string &p = it->second;
        if (p == rel || (p.size() > rel.size() && p.compare(0, rel.size(), rel) == 0 && p[rel.size()] == '/')) {
            inotify_rm_watch(w.inotifyFd, it->first);
            it = w.folders.erase(it);
        } else {
            ++it;
        }
    }
}

// Whether an inotify attribute event of the entry changed its file
// attributes since the last one reported; remembers them when it did. The
// first event of an entry always counts.
// Whether an event's name is the kernel's name of an unnamed file: "#"
// followed by its inode number.
bool UnnamedFileName(const char *name)
{
    if (name[0] != '#' || name[1] == '\0')
        return false;
    for (const char *c = name + 1; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

bool DirChangesAttributesChanged(DirChangeWatch &w, const std::string &rel)
{
    auto seen = w.attributesSeen.find(rel);
    // An entry that was gone when looked at is looked at again: its
    // absence counts as a change every time.
    if (!w.lookedAtInBatch.insert(rel).second && seen != w.attributesSeen.end() &&
        seen->second != INVALID_FILE_ATTRIBUTES)
        return false;
    const uint32_t now = AttributesOfPosixPath(PosixPath(rel.empty() ? w.root : w.root + "/" + rel));
    if (seen != w.attributesSeen.end()) {
        if (seen->second == now && now != INVALID_FILE_ATTRIBUTES)
            return false;
        seen->second = now;
        return true;
    }
    if (w.attributesSeen.size() >= kDirChangesSeenLimit)
        w.attributesSeen.clear();
    w.attributesSeen.emplace(rel, now);
    return true;
}

// Remembers the attributes of an entry whose name just appeared: its later
// attribute events count only when they change them. The consumer of the
// change that reports the new name looks at the entry after this.
void SeeDirChangesAttributes(DirChangeWatch &w, const std::string &rel)
{
    if (w.attributesSeen.size() >= kDirChangesSeenLimit)
        w.attributesSeen.clear();
    w.attributesSeen[rel] = AttributesOfPosixPath(PosixPath(w.root + "/" + rel));
    w.lookedAtInBatch.insert(rel);
}

// Forgets the attributes of an entry whose name went away, and of everything
// below it when it was a folder.
void ForgetDirChangesAttributes(DirChangeWatch &w, const std::string &rel, bool isDir)
{
    w.attributesSeen.erase(rel);
    w.lookedAtInBatch.erase(rel);
    if (!isDir)
        return;
    w.lookedAtInBatch.clear();
    for (auto it = w.attributesSeen.begin(); it != w.attributesSeen.end();) {
        const std::string &p = it->first;
        if (p.size() > rel.size() && p.compare(0, rel.size(), rel) == 0 && p[rel.size()] == '/')
            it = w.attributesSeen.erase(it);
        else
            ++it;
    }
}

void FlushDirChangesMove(DirChangeWatch &w)
{
    if (!w.moveFromPending)
        return;
    // Moved out of the tree: gone, as far as the tree is concerned.
    w.moveFromPending = false;
    w.moveFrom.action = FILE_ACTION_REMOVED;
    KeepDirChange(w, std::move(w.moveFrom));
}

void TakeDirChangesEvent(DirChangeWatch &w, const inotify_event &ev)
{
    if (ev.mask & IN_Q_OVERFLOW) {
        FlushDirChangesMove(w);
        w.kept.clear();
        w.overflowed = true;
        return;
    }
    auto folder = w.folders.find(ev.wd);
    if (folder == w.folders.end())
        return;
    const std::string base = folder->second;
    if (ev.wd == w.rootWatch && (ev.mask & (IN_DELETE_SELF | IN_IGNORED))) {
        FlushDirChangesMove(w);
        w.rootGone = true;
        return;
    }
    if (ev.mask & IN_IGNORED) {
        w.folders.erase(folder);
        return;
    }
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    if (ev.len == 0 || ev.name[0] == '\0') {
        // The folder itself: only its attributes matter (its name changes are
        // reported by its parent).
        if ((ev.mask & IN_ATTRIB) && !base.empty() && DirChangesAttributesChanged(w, base))
            KeepDirChange(w, MakeDirChange(FILE_ACTION_MODIFIED, true, FILE_NOTIFY_CHANGE_ATTRIBUTES, base));
        return;
    }
    const std::string rel = DirChangesJoin(base, ev.name);
    // A file made unnamed in the folder (O_TMPFILE, as a placeholder is
    // before it is linked) reports its writes as "#<inode>": it is no entry
    // of the folder, and its name comes with its link.
    if ((ev.mask & (IN_MODIFY | IN_ATTRIB)) && !isDir && UnnamedFileName(ev.name) &&
        access((w.root + "/" + rel).c_str(), F_OK) != 0 && errno == ENOENT)
        return;
    if (!(ev.mask & IN_MOVED_TO) || ev.cookie != w.moveCookie)
        FlushDirChangesMove(w);
    if (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
        ForgetDirChangesAttributes(w, rel, isDir);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO))
        SeeDirChangesAttributes(w, rel);
    if (ev.mask & IN_CREATE) {
        KeepDirChange(w, MakeDirChange(FILE_ACTION_ADDED, isDir, 0, rel));
        if (isDir && w.subtreeWatched)
            WatchDirChangesTree(w, rel, true);
        else if (isDir)
            w.foldersMadeEarly.insert(rel);
    } else if (ev.mask & IN_DELETE) {
        KeepDirChange(w, MakeDirChange(FILE_ACTION_REMOVED, isDir, 0, rel));
    } else if (ev.mask & IN_MOVED_FROM) {
        if (isDir)
            UnwatchDirChangesTree(w, rel);
        w.moveFromPending = true;
        w.moveCookie = ev.cookie;
        w.moveFrom = MakeDirChange(FILE_ACTION_RENAMED_OLD_NAME, isDir, 0, rel);
    } else if (ev.mask & IN_MOVED_TO) {
        if (w.moveFromPending && ev.cookie == w.moveCookie) {
            w.moveFromPending = false;
            KeepDirChange(w, std::move(w.moveFrom));
            KeepDirChange(w, MakeDirChange(FILE_ACTION_RENAMED_NEW_NAME, isDir, 0, rel));
        } else {
            KeepDirChange(w, MakeDirChange(FILE_ACTION_ADDED, isDir, 0, rel));
        }
        if (isDir && w.subtreeWatched)
            WatchDirChangesTree(w, rel, false);
    } else if (ev.mask & IN_ATTRIB) {
        if (DirChangesAttributesChanged(w, rel))
            KeepDirChange(w, MakeDirChange(FILE_ACTION_MODIFIED, isDir, FILE_NOTIFY_CHANGE_ATTRIBUTES, rel));
    } else if (ev.mask & IN_MODIFY) {
        KeepDirChange(w, MakeDirChange(FILE_ACTION_MODIFIED, isDir,
                                       FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE, rel));
    }
}

// Takes every event the kernel holds for the handle; w.mu held.
void DrainDirChangesEvents(DirChangeWatch &w)
{
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
        ssize_t n = read(w.inotifyFd, events, sizeof events);
        if (n <= 0)
            break;
        // Every event of this read happened before any look below.
        w.lookedAtInBatch.clear();
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(events + at);
            TakeDirChangesEvent(w, *ev);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    // A rename whose second half did not come with the batch left the tree.
    FlushDirChangesMove(w);
}

void CompleteDirChangesRead(DirChangeWatch &w, uint32_t status, uint32_t bytes)
{
    Overlapped *op = w.op;
    w.op = nullptr;
    op->transferred = bytes;
    op->status = status;
    if (op->event)
        SetEvent(op->event);
    w.completed.notify_all();
}

// Completes the running read when there is something to give it; w.mu held.
void TryCompleteDirChangesRead(DirChangeWatch &w)
{
    if (!w.op)
        return;
    if (dirChangesOverflowInjected.exchange(false)) {
        DrainDirChangesEvents(w);
        w.kept.clear();
        w.overflowed = true;
    }
    if (w.overflowed) {
        w.overflowed = false;
        CompleteDirChangesRead(w, 0, 0);
        return;
    }
    uint32_t used = 0;
    uint32_t last = UINT32_MAX;
    while (!w.kept.empty()) {
        const DirChange &c = w.kept.front();
        if (!(c.kind & w.filter) || (c.nested && !w.subtree)) {
            w.kept.pop_front();
            continue;
        }
        const uint32_t nameBytes = static_cast<uint32_t>(c.name.size() * sizeof(char16_t));
        const uint32_t need = (static_cast<uint32_t>(offsetof(FileNotifyInformation, fileName)) + nameBytes + 3) & ~3u;
        if (used + need > w.size) {
            if (used == 0) {
                // Not even one record fits: what Windows reports as a dropped batch.
                w.kept.clear();
                CompleteDirChangesRead(w, 0, 0);
                return;
            }
            break;
        }
        auto *record = reinterpret_cast<FileNotifyInformation *>(w.buffer + used);
        record->nextEntryOffset = 0;
        record->action = c.action;
        record->fileNameLength = nameBytes;
        std::memcpy(record->fileName, c.name.data(), nameBytes);
        if (last != UINT32_MAX)
            reinterpret_cast<FileNotifyInformation *>(w.buffer + last)->nextEntryOffset = used - last;
        last = used;
        used += need;
        w.kept.pop_front();
    }
    if (used > 0) {
        CompleteDirChangesRead(w, 0, used);
        return;
    }
    if (w.rootGone)
        CompleteDirChangesRead(w, ERROR_ACCESS_DENIED, 0);
}

void RunDirChangesThread(DirChangeWatch *w)
{
    auto lastDrain = std::chrono::steady_clock::now() - std::chrono::hours(1);
    for (;;) {
        pollfd fds[2] = {{w->inotifyFd, POLLIN, 0}, {w->wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        const auto woken = std::chrono::steady_clock::now();
        if ((fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN) &&
            woken - lastDrain < std::chrono::milliseconds(kDirChangesBurstMs)) {
            // Changes come in bursts (a new file reports its name, times and
            // attributes one after another, and a sync makes many files):
            // while one goes on, what arrives within a moment is taken in one
            // read, and a wake (a new read or the close) ends the moment at
            // once. The first change after a quiet spell is taken at once, so
            // that a new entry's attributes are looked at as soon as it is
            // seen, before a change that soon follows.
            pollfd wake = {w->wakeFd, POLLIN, 0};
            if (poll(&wake, 1, kDirChangesGatherMs) > 0)
                fds[1].revents = wake.revents;
        }
        std::lock_guard<std::mutex> lock(w->mu);
        if (w->closing)
            return;
        if (fds[1].revents & POLLIN) {
            uint64_t value;
            (void)!read(w->wakeFd, &value, sizeof value);
        }
        DrainDirChangesEvents(*w);
        lastDrain = std::chrono::steady_clock::now();
        TryCompleteDirChangesRead(*w);
    }
}

}  // namespace

DirChangeHandle OpenDirectoryForChanges(const WinPath &path)
{
    PosixPath posix;
    if (!MapPath(path, posix))
        return nullptr;
    struct stat st;
    if (lstat(posix.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            // Windows tells a missing folder from a missing folder on the way.
            std::string parent = posix.Text();
            size_t slash = parent.rfind('/');
            parent = slash == 0 || slash == std::string::npos ? "/" : parent.substr(0, slash);
            struct stat up;
            SetLastError(stat(parent.c_str(), &up) == 0 && S_ISDIR(up.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                              : ERROR_PATH_NOT_FOUND);
        } else {
            SetLastErrorFromErrno(errno);
        }
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return nullptr;
    }
    auto *w = new DirChangeWatch;
    w->root = posix.Text();
    while (w->root.size() > 1 && w->root.back() == '/')
        w->root.pop_back();
    w->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->inotifyFd < 0 || w->wakeFd < 0) {
        SetLastErrorFromErrno(errno);
        if (w->inotifyFd >= 0)
            close(w->inotifyFd);
        if (w->wakeFd >= 0)
            close(w->wakeFd);
        delete w;
        return nullptr;
    }
    w->rootWatch = inotify_add_watch(w->inotifyFd, w->root.c_str(), kDirChangesMask);
    if (w->rootWatch < 0) {
        SetLastErrorFromErrno(errno);
        close(w->inotifyFd);
        close(w->wakeFd);
        delete w;
        return nullptr;
    }
    w->folders[w->rootWatch] = "";
    w->thread = std::thread(RunDirChangesThread, w);
    return w;
}

bool CloseDirectoryForChanges(DirChangeHandle w)
{
    if (!w) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->closing = true;
        w->op = nullptr;
    }
    uint64_t one = 1;
    (void)!write(w->wakeFd, &one, sizeof one);
    w->thread.join();
    close(w->inotifyFd);
    close(w->wakeFd);
    delete w;
    return true;
}

bool ReadDirectoryChanges(DirChangeHandle w, void *buffer, uint32_t size, bool watchSubtree, uint32_t filter,
                          Overlapped *overlapped)
{
    if (!w) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!buffer || !overlapped || size < 16 || filter == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->op) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (watchSubtree && !w->subtreeWatched) {
        w->subtreeWatched = true;
        // The folders below: watched from now on, their entries not reported
        // (they were there before the first read).
        DIR *dir = opendir(w->root.c_str());
        if (dir) {
            while (dirent *entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                    DirChangesEntryIsFolder(w->root + "/" + entry->d_name, *entry))
                    WatchDirChangesTree(*w, entry->d_name, w->foldersMadeEarly.count(entry->d_name) != 0);
            closedir(dir);
        }
        w->foldersMadeEarly.clear();
    }
    if (overlapped->event)
        ResetEvent(overlapped->event);
    overlapped->status = ERROR_IO_PENDING;
    overlapped->transferred = 0;
    w->op = overlapped;
    w->buffer = static_cast<uint8_t *>(buffer);
    w->size = size;
    w->subtree = watchSubtree;
    w->filter = filter;
    TryCompleteDirChangesRead(*w);
    return true;
}

bool GetDirectoryChangesResult(DirChangeHandle w, Overlapped *overlapped, uint32_t *bytes, bool wait)
{
    if (!w || !overlapped) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::unique_lock<std::mutex> lock(w->mu);
    if (wait)
        w->completed.wait(lock, [&] { return w->op != overlapped; });
    if (w->op == overlapped) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return false;
    }
    if (bytes)
        *bytes = static_cast<uint32_t>(overlapped->transferred);
    if (overlapped->status != 0) {
        SetLastError(overlapped->status);
        return false;
    }
    return true;
}

bool CancelDirectoryChanges(DirChangeHandle w, Overlapped *overlapped)
{
    if (!w) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(w->mu);
    if (!w->op || (overlapped && w->op != overlapped)) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    CompleteDirChangesRead(*w, ERROR_OPERATION_ABORTED, 0);
    return true;
}

void InjectDirectoryChangesOverflow() { dirChangesOverflowInjected = true; }

}  // namespace plat
