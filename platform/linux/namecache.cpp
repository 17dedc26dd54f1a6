// Case-insensitive lookup of directory entries, with the names of recently
// searched directories kept up to date by inotify.

#include "platform/linux/namecache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/text.h"

namespace plat {

namespace namecache {

// Directories kept at once; the least recently used one goes first.
constexpr size_t kMaxDirectories = 64;
// A directory with more entries than this is read at every lookup rather
// than kept (its names would cost too much memory).
constexpr size_t kMaxNames = 1u << 20;

constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// What a directory above a kept one is watched for. A removed directory
// reports its own removal only once nothing holds it any more (a file of it
// still open delays that), so its parent's report of the removal counts too.
constexpr uint32_t kAnchorEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_DELETE | IN_MOVED_TO | IN_ONLYDIR;
// Directories above kept ones watched at most.
constexpr size_t kMaxAnchors = 1024;

// The upper-cased UTF-16 form of a name, the key names are matched by; false
// for a name that is not valid UTF-8.
bool FoldedKey(std::string_view name, std::u16string &key)
{
    uint32_t saved = GetLastError();
    bool ok = Utf8ToUtf16(name, key);
    SetLastError(saved);
    if (!ok)
        return false;
    for (char16_t &unit : key)
        unit = UpperCaseUnit(unit);
    return true;
}

bool IsDotName(std::string_view name) { return name == "." || name == ".."; }

// File systems whose every change passes through this kernel, so that
// inotify reports it.
bool IsLocalFileSystem(int fd)
{
    struct statfs sfs;
    if (fstatfs(fd, &sfs) != 0)
        return false;
    switch (static_cast<unsigned long>(sfs.f_type)) {
    case EXT4_SUPER_MAGIC:   // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// The names of one directory by folded key; several names share a key when
// they differ only in case.
class FoldedNames {
public:
    void Add(std::string_view name)
    {
        std::u16string key;
        if (IsDotName(name) || !FoldedKey(name, key))
            return;
        std::vector<std::string> &names = byKey_[key];
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.emplace_back(name);
            ++count_;
        }
    }

    void Remove(std::string_view name)
    {
        std::u16string key;
        if (!FoldedKey(name, key))
            return;
        auto it = byKey_.find(key);
        if (it == byKey_.end())
            return;
        auto &names = it->second;
        auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end())
            return;
        names.erase(at);
        --count_;
        if (names.empty())
            byKey_.erase(it);
    }

    // name itself when it is kept, else the first kept name in byte order
    // with name's key, else empty.
    std::string Find(const std::u16string &key, std::string_view name) const
    {
        auto it = byKey_.find(key);
        if (it == byKey_.end())
            return {};
        if (std::find(it->second.begin(), it->second.end(), name) != it->second.end())
            return std::string(name);
        return *std::min_element(it->second.begin(), it->second.end());
    }

    // Whether name, whose key is key, is kept.
    bool Has(const std::u16string &key, std::string_view name) const
    {
        auto it = byKey_.find(key);
        return it != byKey_.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
    }

    size_t Count() const { return count_; }

private:
    std::unordered_map<std::u16string, std::vector<std::string>> byKey_;
    size_t count_ = 0;
};

// Reads the entries of an open directory into names (the descriptor is
// consumed); false when it cannot be read or holds more than limit entries.
bool ReadDirectory(int fd, FoldedNames &names, size_t limit)
{
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    errno = 0;
    bool ok = true;
    while (struct dirent *entry = readdir(d)) {
        names.Add(entry->d_name);
        if (names.Count() > limit) {
            ok = false;
            break;
        }
    }
    if (errno != 0)
        ok = false;
    closedir(d);
    return ok;
}

std::string FindInDirectory(const std::string &dir, const std::u16string &key, std::string_view name)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return {};
    std::string best;
    std::u16string candidate;
    while (struct dirent *entry = readdir(d)) {
        std::string_view entryName(entry->d_name);
        if (IsDotName(entryName) || !FoldedKey(entryName, candidate) || candidate != key)
            continue;
        if (entryName == name) {
            best = entryName;
            break;
        }
        if (best.empty() || entryName < best)
            best = entryName;
    }
    closedir(d);
    return best;
}

std::atomic<bool> forkedChild{false};

void MarkForkedChild() { forkedChild = true; }

// Hashing that lets a path be looked up by a view of it.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A mutex for short holds by several busy threads: a taker spins a little
// before it sleeps, since the holder is usually about to let go, and a
// sleeper costs both sides a system call.
class SpinningMutex {
public:
    void lock()
    {
        for (int i = 0; i < 200; ++i) {
            if (mutex_.try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class NameCache {
public:
    std::string Find(const std::string &dir, dev_t dev, ino_t ino, const std::u16string &key, std::string_view name)
    {
        std::lock_guard<SpinningMutex> reading(readMutex_);
        std::lock_guard<SpinningMutex> lock(mutex_);
        if (forkedChild.exchange(false))
            Restart();
        if (!Ready())
            return Read(dir, key, name);
        ApplyEvents();
        auto known = byInode_.find({ dev, ino });
        if (known != byInode_.end()) {
            const int wd = known->second;
            Watched &w = watched_.at(wd);
            w.lastUse = ++clock_;
            SetPath(wd, w, dir);
            Anchor(dir, dev, ino);
            return w.names.Find(key, name);
        }
        return Keep(dir, dev, ino, key, name);
    }

    KeptLookup Peek(std::string_view dir, std::string_view name)
    {
        // Changes made before this call must be applied before it answers
        // "absent"; a read of the queue that begins after this count was
        // taken and empties it has applied them.
        const unsigned long entered = queueReads_.load();
        thread_local std::u16string key;
        {
            std::lock_guard<SpinningMutex> lock(mutex_);
            if (forkedChild.load())
                return {};
            auto at = byPath_.find(dir);
            if (at == byPath_.end())
                return {};
            if (!FoldedKey(name, key))
                return { KeptName::Absent, {} };
            if (watched_.at(at->second).names.Has(key, name))
                return { KeptName::Present, std::string(name) };
            if (anchored_.find(dir) == anchored_.end())
                return { KeptName::Absent, {} };
            if (drainedRead_.load() > entered)
                return SureAnswer(dir, key, name);
        }
        // The path still names the directory kept for it unless a change
        // reported since says otherwise: apply those first. The queue is
        // read without holding up the lookups of other threads.
        {
            std::lock_guard<SpinningMutex> reading(readMutex_);
            CatchUp(entered);
        }
        std::lock_guard<SpinningMutex> lock(mutex_);
        if (forkedChild.load())
            return {};
        return SureAnswer(dir, key, name);
    }

    void Reset()
    {
        std::lock_guard<SpinningMutex> reading(readMutex_);
        std::lock_guard<SpinningMutex> lock(mutex_);
        DropAll();
    }

    unsigned long Reads() const { return reads_.load(); }

private:
    struct Watched {
        dev_t dev;
        ino_t ino;
        unsigned long lastUse;
        FoldedNames names;
        // The path the directory was last looked up under (byPath_ maps it
        // back to the watch).
        std::string path;
    };

    // Records that the directory of watch wd was last looked up as dir.
    void SetPath(int wd, Watched &w, const std::string &dir)
    {
        if (w.path == dir)
            return;
        auto old = byPath_.find(w.path);
        if (old != byPath_.end() && old->second == wd) {
            anchored_.erase(w.path);
            byPath_.erase(old);
        }
        w.path = dir;
        byPath_[dir] = wd;
    }

    // Makes the path dir, just found by stat to be the directory (dev, ino),
    // stand for it without a stat at later lookups: every directory above
    // it is watched for being moved or removed, and any such change (or
    // the directory's own move) ends what was learnt, until a stat at a
    // later lookup establishes it anew. A folder whose path passes through
    // a link is never anchored.
    void Anchor(const std::string &dir, dev_t dev, ino_t ino)
    {
        if (anchored_.count(dir) || dir.empty() || dir[0] != '/')
            return;
        for (size_t slash = 0; slash != std::string::npos; slash = dir.find('/', slash + 1)) {
            const std::string above = slash == 0 ? "/" : dir.substr(0, slash);
            if (anchors_.count(above))
                continue;
            if (anchors_.size() >= kMaxAnchors)
                return;
            // A link there is refused, and so is a file system whose
            // changes may come from elsewhere (they would not be reported).
            const int aboveFd = open(above.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (aboveFd < 0)
                return;
            if (!IsLocalFileSystem(aboveFd)) {
                close(aboveFd);
                return;
            }
            // Added to whatever the watch of that directory already reports.
            const std::string self = "/proc/self/fd/" + std::to_string(aboveFd);
            const int wd = inotify_add_watch(fd_, self.c_str(), kAnchorEvents | IN_MASK_ADD);
            close(aboveFd);
            if (wd < 0)
                return;
            anchors_.emplace(above, wd);
            anchorWatches_.insert(wd);
        }
        // The chain was watched after the stat that found the directory:
        // one more shows that nothing moved in between.
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev || st.st_ino != ino)
            return;
        anchored_.insert(dir);
    }

    bool Ready()
    {
        if (fd_ >= 0)
            return true;
        if (failed_)
            return false;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            failed_ = true;
            return false;
        }
        static std::once_flag atFork;
        // A forked child shares the parent's event queue: it must never read
        // from it, or the parent would miss the events it took.
        std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, MarkForkedChild); });
        return true;
    }

    void ForgetAll()
    {
        watched_.clear();
        byInode_.clear();
        byPath_.clear();
        anchors_.clear();
        anchorWatches_.clear();
        anchored_.clear();
    }

    // In a forked child: forget the parent's watches and queue (closing this
    // copy of the descriptor leaves the parent's alone).
    void Restart()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        failed_ = false;
        ForgetAll();
    }

    void RemoveAllWatches()
    {
        for (const auto &entry : watched_)
            inotify_rm_watch(fd_, entry.first);
        for (int wd : anchorWatches_)
            if (!watched_.count(wd))
                inotify_rm_watch(fd_, wd);
        ForgetAll();
    }

    void DropAll()
    {
        RemoveAllWatches();
        // Events of the removed watches may still be queued.
        ApplyEvents();
    }

    // Forgets the names of watch wd (the watch itself is the caller's).
    void Drop(int wd)
    {
        auto it = watched_.find(wd);
        if (it == watched_.end())
            return;
        byInode_.erase({ it->second.dev, it->second.ino });
        auto path = byPath_.find(it->second.path);
        if (path != byPath_.end() && path->second == wd) {
            anchored_.erase(it->second.path);
            byPath_.erase(path);
        }
        watched_.erase(it);
    }

    // A directory above a kept one, or a kept one itself, was moved or
    // removed: no path stands for its directory any longer without a stat.
    // A moved or removed directory is no longer watched as one above others
    // (its path may name another by now); the watch stays while its names
    // are kept.
    void Unanchor(int wd, bool watchGone)
    {
        anchored_.clear();
        if (!anchorWatches_.erase(wd))
            return;
        for (auto it = anchors_.begin(); it != anchors_.end();)
            it = it->second == wd ? anchors_.erase(it) : std::next(it);
        if (!watchGone && !watched_.count(wd))
            inotify_rm_watch(fd_, wd);
    }

    // Peek's answer for a name the kept names of dir do not list, once the
    // changes are applied (under the lock).
    KeptLookup SureAnswer(std::string_view dir, const std::u16string &key, std::string_view name)
    {
        auto at = byPath_.find(dir);
        if (at == byPath_.end() || anchored_.find(dir) == anchored_.end())
            return { KeptName::Absent, {} };
        Watched &w = watched_.at(at->second);
        w.lastUse = ++clock_;
        return { KeptName::Sure, w.names.Find(key, name) };
    }

    static constexpr size_t kEventBuffer = 64 * 1024;

    // Room left for another event: the read took everything queued.
    static bool Drained(ssize_t n)
    {
        return static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= kEventBuffer;
    }

    // Reads the change queue to its end and applies it, holding both locks.
    void ApplyEvents() { ReadQueue(false); }

    // ApplyEvents for a lookup that began when entered reads had begun,
    // holding the read lock only: nothing is read when a read that began
    // since has emptied the queue (the descriptor changes only under the
    // read lock).
    void CatchUp(unsigned long entered)
    {
        if (drainedRead_.load() <= entered)
            ReadQueue(true);
    }

    // Reads the queue to its end, applying each piece read before the next
    // read, so that changes are applied in their order. With lockEach (the
    // caller holding the read lock only) each piece is applied under the
    // lock, and lookups that need no read go on meanwhile.
    void ReadQueue(bool lockEach)
    {
        if (fd_ < 0)
            return;
        alignas(struct inotify_event) char buffer[kEventBuffer];
        const unsigned long first = ++queueReads_;
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            std::unique_lock<SpinningMutex> lock(mutex_, std::defer_lock);
            if (lockEach)
                lock.lock();
            if (n <= 0 || forkedChild.load()) {
                drainedRead_ = first;
                return;
            }
            Apply(buffer, n);
            if (Drained(n)) {
                drainedRead_ = first;
                return;
            }
        }
    }

    // Applies n bytes of events read from the queue (under the lock).
    void Apply(const char *buffer, ssize_t n)
    {
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: nothing kept can be trusted.
                RemoveAllWatches();
                continue;
            }
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT | IN_MOVE_SELF)) {
                const bool gone = event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT);
                if (gone && !(event->mask & IN_IGNORED))
                    inotify_rm_watch(fd_, event->wd);
                if (anchorWatches_.count(event->wd) || watched_.count(event->wd))
                    Unanchor(event->wd, gone);
                if (gone)
                    Drop(event->wd);
                continue;
            }
            // A directory removed, or replaced by one moved over it, below
            // a watched one: a path through it may name another by now.
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_DELETE | IN_MOVED_TO)))
                anchored_.clear();
            auto it = watched_.find(event->wd);
            if (it == watched_.end() || !event->len)
                continue;
            std::string_view name(event->name, strnlen(event->name, event->len));
            if (event->mask & (IN_CREATE | IN_MOVED_TO))
                it->second.names.Add(name);
            else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                it->second.names.Remove(name);
        }
    }

    // Reads the directory without keeping it.
    std::string Read(const std::string &dir, const std::u16string &key, std::string_view name)
    {
        ++reads_;
        return FindInDirectory(dir, key, name);
    }

    // Watches the directory, then reads it, so that every change after the
    // read is reported; falls back to a plain read when that cannot be done.
    std::string Keep(const std::string &dir, dev_t dev, ino_t ino, const std::u16string &key, std::string_view name)
    {
        int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return {};
        struct stat st;
        if (fstat(dirFd, &st) != 0 || st.st_dev != dev || st.st_ino != ino || !IsLocalFileSystem(dirFd)) {
            close(dirFd);
            return Read(dir, key, name);
        }
        if (watched_.size() >= kMaxDirectories)
            EvictOldest();
        // Through the open descriptor, so the watch is on the directory just
        // checked even if the path has changed since. Added to what a watch
        // of it as a directory above another already reports.
        std::string self = "/proc/self/fd/" + std::to_string(dirFd);
        int wd = inotify_add_watch(fd_, self.c_str(), kWatchedEvents | IN_MASK_ADD);
        if (wd < 0) {
            close(dirFd);
            return Read(dir, key, name);
        }
        if (watched_.count(wd)) {
            // Already watched under another path (a bind mount, say).
            close(dirFd);
            Watched &w = watched_.at(wd);
            w.lastUse = ++clock_;
            SetPath(wd, w, dir);
            Anchor(dir, dev, ino);
            return w.names.Find(key, name);
        }
        ++reads_;
        Watched w{ dev, ino, ++clock_, {}, {} };
        if (!ReadDirectory(dirFd, w.names, kMaxNames)) {
            if (!anchorWatches_.count(wd))
                inotify_rm_watch(fd_, wd);
            return Read(dir, key, name);
        }
        std::string found = w.names.Find(key, name);
        byInode_[{ dev, ino }] = wd;
        SetPath(wd, watched_.emplace(wd, std::move(w)).first->second, dir);
        Anchor(dir, dev, ino);
        return found;
    }

    void EvictOldest()
    {
        auto oldest = watched_.end();
        for (auto it = watched_.begin(); it != watched_.end(); ++it)
            if (oldest == watched_.end() || it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        if (oldest == watched_.end())
            return;
        const int wd = oldest->first;
        // A directory above another kept one stays watched for that; the
        // changes of its entries are then passed over.
        if (!anchorWatches_.count(wd))
            inotify_rm_watch(fd_, wd);
        Drop(wd);
    }

    // Taken before mutex_ by whoever reads the change queue or replaces its
    // descriptor, so that the queue is read by one thread at a time and its
    // pieces applied in order.
    SpinningMutex readMutex_;
    SpinningMutex mutex_;
    int fd_ = -1;
    bool failed_ = false;
    unsigned long clock_ = 0;
    std::atomic<unsigned long> reads_{0};
    // Reads of the change queue begun (counted as each begins), and the
    // number of the last that emptied it (set under mutex_).
    std::atomic<unsigned long> queueReads_{0};
    std::atomic<unsigned long> drainedRead_{0};
    std::unordered_map<int, Watched> watched_;
    std::map<std::pair<dev_t, ino_t>, int> byInode_;
    std::unordered_map<std::string, int, PathHash, std::equal_to<>> byPath_;
    // The watches of directories above kept ones, by path, and the paths of
    // kept directories that stand for them without a stat.
    std::unordered_map<std::string, int> anchors_;
    std::unordered_set<int> anchorWatches_;
    std::unordered_set<std::string, PathHash, std::equal_to<>> anchored_;
};

NameCache &TheNameCache()
{
    static NameCache *cache = new NameCache;  // used until the process ends
    return *cache;
}

}  // namespace namecache

std::string FindNameNoCase(const std::string &dir, dev_t dev, ino_t ino, const std::string &name)
{
    std::u16string key;
    if (!namecache::FoldedKey(name, key))
        return {};
    return namecache::TheNameCache().Find(dir, dev, ino, key, name);
}

KeptLookup PeekKeptName(std::string_view dir, std::string_view name)
{
    return namecache::TheNameCache().Peek(dir, name);
}

void ResetPathNameCache() { namecache::TheNameCache().Reset(); }

unsigned long PathNameCacheReads() { return namecache::TheNameCache().Reads(); }

}  // namespace plat
