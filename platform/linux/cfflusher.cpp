// The flusher: a thread of the engine that makes fetched data durable and
// then records it resident for good, settles files whose readers kept them
// open, and punches out what abandoned transfers wrote.
//
// A fetched range is written and recorded pending at once (readers go on,
// reading it from the page cache); about a second later one syncfs of each
// file system makes the data of every file fetched meanwhile durable, and
// the ranges are then recorded resident for good. A crash or power loss
// before that finds them not resident (their epoch is over), so they are
// fetched again rather than read as whatever the disk holds. A flush that
// fails records them not resident at once.

#include "platform/linux/cfcore.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/cfengine.h"
#include "platform/linux/fileobject.h"

namespace plat::cfcore {

namespace {

// The ranges of a flush that it settles for one file: those it covered, less
// those fetched again since it began (a dehydration and a new fetch between),
// which the next flush settles. Taken under the file's state lock, which a
// fetch's record of its ranges holds too, so that none comes between this
// and the store.
cfstate::Ranges CoveredLocked(CfEngine &e, const std::pair<dev_t, ino_t> &id, const CfUnflushed &done)
{
    cfstate::Ranges covered = done.ranges;
    auto later = e.unflushed.find(id);
    if (later != e.unflushed.end())
        for (auto [a, b] : later->second.ranges)
            cfstate::Remove(covered, a, b);
    return covered;
}

// Stores the flush's outcome for the covered ranges of one file: durable, or
// not resident when the flush failed. Under the state lock, without the
// mutex. True when stored, st then the file's stat.
bool StoreSettled(int fd, const cfstate::Ranges &covered, bool flushed, struct stat &st)
{
    cfstate::State s;
    if (covered.empty() || !cfstate::Read(fd, s) || !s.placeholder || s.pending.empty() || fstat(fd, &st) != 0)
        return false;
    for (auto [a, b] : covered) {
        cfstate::Remove(s.pending, a, b);
        if (!flushed)
            cfstate::Remove(s.resident, a, b);
    }
    if (cfstate::Write(fd, s))
        return true;
    CfLog(3, "The fetched data of " + cfengine::RealPathOfFd(fd) + " was flushed, but its state was not stored: " +
                 std::strerror(errno));
    return false;
}

// Records the flush's outcome for one file at once; a file whose flush
// failed is marked again, so that its reads fetch. Called without the mutex,
// which is taken for the ranges and the mark only: the state's lock keeps
// the fetches' records and dehydrations of the file apart meanwhile.
void SettleFlushed(CfEngine &e, std::unique_lock<std::mutex> &lock, const std::pair<dev_t, ino_t> &id,
                   CfUnflushed &done, bool flushed)
{
    cfstate::StateLock stateLock(done.fd);
    lock.lock();
    const cfstate::Ranges covered = CoveredLocked(e, id, done);
    lock.unlock();
    struct stat st;
    if (StoreSettled(done.fd, covered, flushed, st) && !flushed) {
        lock.lock();
        WatchFileLocked(e, done.fd, st, true);
        lock.unlock();
    }
}

// A flushed file settled while no other process has it open, and what its
// mark for that time needs.
struct SettleItem {
    std::pair<dev_t, ino_t> id;
    CfUnflushed *done = nullptr;
    std::string path;
    struct stat st{};
    CfConnectionKey connection = 0;  // 0: not marked for the settle
    bool whole = false;              // fully resident once settled
};

// Whether the file is fully resident as its state stands now.
bool WholeNow(int fd)
{
    cfstate::State s;
    struct stat st;
    return cfstate::Read(fd, s) && s.placeholder && fstat(fd, &st) == 0 &&
           cfstate::FullyResident(s.resident, cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size)));
}

// The end of a file's settle: it keeps its mark no longer for it, and one
// that is whole is unmarked, as a read of it would have had it. fd: a
// descriptor of the file; donor: one its holder gives up (-1 once the
// unmark took it), or null. Caller holds the mutex.
void EndSettleMarkLocked(CfEngine &e, const SettleItem &item, int fd, int *donor)
{
    e.settling.erase(item.id);
    CfConnection *c = ConnectionByKeyLocked(e, item.connection);
    if (c && item.whole && c->watched.count(item.id))
        UnwatchResidentLocked(e, *c, fd, item.st, donor);
}

// The same through a keeper, for a round: its unmarks go by name.
void EndSettleMarksLocked(CfEngine &e, std::vector<SettleItem> &round)
{
    for (SettleItem &item : round)
        if (item.connection != 0)
            EndSettleMarkLocked(e, item, item.done->fd, nullptr);
}

// The end of a file's settle in a group of our own; closes fd (the
// settle's descriptor), or gives it to the unmark, which runs once the
// mutex is let go.
void EndOwnSettleMark(CfEngine &e, std::unique_lock<std::mutex> &lock, const SettleItem &item, bool kept, int fd)
{
    FdCloser closer{fd};
    if (item.connection == 0 || kept)
        return;
    CfAfterUnlock after;
    lock.lock();
    EndSettleMarkLocked(e, item, fd, &fd);
    lock.unlock();
}

// Settles a flushed file only while no other process has it open: the
// store of its state moves its change time, which an archiver reading the
// file would take for a change of its content. A write lease is granted
// only while no other descriptor or mapping of the file exists and holds
// every new open back until the store is done. An open that meets the lease
// fails at once when it is nonblocking (tar's and grep's are), so the file
// is marked meanwhile (see MarkWhileSettling; in a group of our own here,
// by the descriptor the lease goes by): a marked file's open is held at its
// event first, and the group's read of that event waits for the lease to go;
// an open held before the lease counts as open, and the lease is refused.
// A file open elsewhere waits in unsettled (its data is durable, its ranges
// stay pending and count as resident meanwhile) and is tried again later;
// where leases are not had the state is stored at once. The state's lock is
// taken first, as a fetch's record and a dehydration take it; the mutex is
// not held while the lease is (a holder of the mutex may be waiting for a
// read of the group's events, which waits for the lease). Called without
// the mutex; kept: events come from a keeper.
void SettleWhenClosed(CfEngine &e, std::unique_lock<std::mutex> &lock, SettleItem &item, bool kept)
{
    const std::pair<dev_t, ino_t> &id = item.id;
    CfUnflushed &done = *item.done;
    cfstate::StateLock stateLock(done.fd);
    lock.lock();
    const cfstate::Ranges covered = CoveredLocked(e, id, done);
    lock.unlock();
    item.whole = covered.empty() && WholeNow(done.fd);
    if (covered.empty())
        return;
    int rfd = open(FdPath(done.fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    bool leased = false;
    if (rfd >= 0) {
        if (item.connection != 0 && !kept) {
            lock.lock();
            CfConnection *c = ConnectionByKeyLocked(e, item.connection);
            if (c && !c->watched.count(id))
                SetWatchAtLocked(e, *c, rfd, item.path, item.st, true);
            lock.unlock();
        }
        fcntl(rfd, F_SETSIG, SIGURG);  // signals a lease break; ignored unless handled
        leased = fcntl(rfd, F_SETLEASE, F_WRLCK) == 0;
        err = errno;
    }
    if (rfd >= 0 && !leased && (err == EAGAIN || err == EBUSY)) {
        lock.lock();
        CfUnflushed &later = e.unsettled[id];
        if (later.fd < 0)
            later.fd = dup(done.fd);
        for (auto [a, b] : done.ranges)
            cfstate::Add(later.ranges, a, b);
        if (later.fd < 0)
            e.unsettled.erase(id);  // stays pending: resident until the next boot or mount
        else if (e.unsettled.size() == 1)
            e.unsettledRetry = Clock::now() + std::chrono::milliseconds(kCfSettleRetryMs);
        lock.unlock();
        // Whole: pending counts as resident.
        item.whole = WholeNow(rfd);
        EndOwnSettleMark(e, lock, item, kept, rfd);
        return;
    }
    // The open descriptor has its attribute set without a lookup of its name.
    struct stat st;
    const int fd = rfd >= 0 ? rfd : done.fd;
    StoreSettled(fd, covered, true, st);
    if (leased && cfTestStep)
        cfTestStep("settling");
    if (leased)
        fcntl(rfd, F_SETLEASE, F_UNLCK);
    item.whole = WholeNow(fd);
    EndOwnSettleMark(e, lock, item, kept, rfd);
}

// The most files marked for one round of settles through a keeper: their
// mark is one request, and reads of them raise events until the round ends.
constexpr size_t kSettleRound = 64;

// Marks the files of a round for the time they are settled (see
// SettleWhenClosed): through a keeper all in one request, in a group of our
// own each one by the settle itself. Files marked already stay so until
// their settle ends, too. Caller holds the mutex, let go while a keeper's
// reply is waited for.
void MarkWhileSettling(CfEngine &e, std::vector<SettleItem> &items)
{
    if (!Intercepting(e))
        return;
    std::vector<CfMarkAsked> asked;
    for (SettleItem &item : items) {
        CfConnection *c = item.path.empty() ? nullptr : ConnectionFor(e, item.path);
        if (!c)
            continue;
        item.connection = c->key;
        e.settling.insert(item.id);
        if (e.kept && !c->watched.count(item.id))
            asked.push_back(CfMarkAsked{c->key, item.id, item.path});
    }
    if (const uint64_t request = AskMarksLocked(e, std::move(asked)))
        AwaitMarksLocked(e, request);
}

// Settles flushed files, each while no other process has it open (see
// SettleWhenClosed), in rounds whose files are marked meanwhile. Called
// without the mutex.
void SettleAllWhenClosed(CfEngine &e, std::unique_lock<std::mutex> &lock, std::vector<SettleItem> &items)
{
    for (size_t at = 0; at < items.size(); at += kSettleRound) {
        const auto from = items.begin() + static_cast<std::ptrdiff_t>(at);
        std::vector<SettleItem> round(from, from + static_cast<std::ptrdiff_t>(std::min(kSettleRound, items.size() - at)));
        for (SettleItem &item : round)
            if (fstat(item.done->fd, &item.st) == 0)
                item.path = cfengine::RealPathOfFd(item.done->fd);
        lock.lock();
        const bool kept = e.kept;
        MarkWhileSettling(e, round);
        lock.unlock();
        for (SettleItem &item : round)
            SettleWhenClosed(e, lock, item, kept);
        if (!kept)
            continue;
        lock.lock();
        EndSettleMarksLocked(e, round);
        lock.unlock();
    }
}

// Tries the files that waited for their readers again; at the stop every
// one is settled as it is. Called with the lock held, released meanwhile.
void SettleWaitingLocked(CfEngine &e, std::unique_lock<std::mutex> &lock)
{
    auto waiting = std::move(e.unsettled);
    e.unsettled.clear();
    const bool stopped = e.stopped;
    lock.unlock();
    std::vector<SettleItem> items;
    for (auto &[id, done] : waiting) {
        if (stopped)
            SettleFlushed(e, lock, id, done, true);
        else
            items.push_back(SettleItem{id, &done, {}, {}, 0, false});
    }
    SettleAllWhenClosed(e, lock, items);
    for (auto &[id, done] : waiting)
        close(done.fd);
    lock.lock();
    e.unsettledRetry = Clock::now() + std::chrono::milliseconds(kCfSettleRetryMs);
}

// Punches out what an ended transfer wrote, but not what is resident by
// now, nor what another transfer of the file wrote and may still record.
// Transfers and dehydrations of the file wait meanwhile (its gate); the
// modification time stays. Called with the lock held, released meanwhile.
void FreeAbandoned(CfEngine &e, std::unique_lock<std::mutex> &lock, CfAbandoned &job)
{
    lock.unlock();
    // Opened without the lock: the open waits while a dehydration holds a
    // lease on the file.
    int wfd = cfstate::OpenWritable(FdPath(job.fd));
    lock.lock();
    const auto id = std::make_pair(job.dev, job.ino);
    e.gateChanged.wait(lock, [&] { return !e.gates[id].dehydrating && e.gates[id].writers == 0; });
    cfstate::Ranges cut = job.ranges;
    cfstate::State s;
    struct stat st;
    bool placeholder = wfd >= 0 && cfstate::Read(job.fd, s) && s.placeholder && fstat(wfd, &st) == 0;
    if (placeholder) {
        for (auto [a, b] : s.resident)
            cfstate::Remove(cut, a, b);
        for (auto &[k, t] : e.transfers)
            if (t->dev == job.dev && t->ino == job.ino)
                for (auto [a, b] : t->written)
                    cfstate::Remove(cut, a, b);
    }
    if (!placeholder || cut.empty()) {
        e.gates.erase(id);
        if (wfd >= 0)
            close(wfd);
        return;
    }
    e.gates[id].dehydrating = true;
    lock.unlock();
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096;
    for (auto [a, b] : cut) {
        if (a >= size)
            break;
        // Past the end there is nothing to keep: the last block goes whole.
        const uint64_t end = b >= size ? (size + block - 1) / block * block : b;
        fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(a), static_cast<off_t>(end - a));
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    futimens(wfd, times);
    close(wfd);
    lock.lock();
    e.gates.erase(id);
    e.gateChanged.notify_all();
}

void FlusherBody(CfEngine *engine)
{
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu);
    for (;;) {
        if (!e.abandoned.empty()) {
            auto jobs = std::move(e.abandoned);
            e.abandoned.clear();
            for (CfAbandoned &job : jobs) {
                FreeAbandoned(e, lock, job);
                close(job.fd);
            }
            continue;
        }
        if (e.unflushed.empty()) {
            if (!e.unsettled.empty() && (e.stopped || Clock::now() >= e.unsettledRetry)) {
                SettleWaitingLocked(e, lock);
                continue;
            }
            e.flushDone = e.flushAsked;
            e.flushCv.notify_all();
            if (e.stopped)
                return;
            if (e.unsettled.empty())
                e.flushCv.wait(lock);
            else
                e.flushCv.wait_until(lock, e.unsettledRetry);
            continue;
        }
        e.flushCv.wait_until(lock, e.firstUnflushed + std::chrono::milliseconds(kCfFlushDelayMs),
                             [&] { return e.stopped || e.flushAsked > e.flushDone || !e.abandoned.empty(); });
        if (!e.abandoned.empty())
            continue;
        const uint64_t asked = e.flushAsked;
        auto batch = std::move(e.unflushed);
        auto dirs = std::move(e.flushDirs);
        e.unflushed.clear();
        e.flushDirs.clear();
        lock.unlock();
        std::map<dev_t, bool> flushed;
        for (auto [dev, dir] : dirs) {
            flushed[dev] = syncfs(dir) == 0;
            if (!flushed[dev])
                CfLog(2, std::string("Fetched data could not be flushed to the disk (") + std::strerror(errno) +
                             "); it is fetched again at its next read");
            close(dir);
        }
        lock.lock();
        const bool stopped = e.stopped;
        lock.unlock();
        // Each file is settled under its state's lock; the mutex is taken
        // only for a moment, so that the fetches going on are not held up.
        std::vector<SettleItem> items;
        for (auto &[id, done] : batch) {
            if (flushed[id.first] && !stopped)
                items.push_back(SettleItem{id, &done, {}, {}, 0, false});
            else
                SettleFlushed(e, lock, id, done, flushed[id.first]);
        }
        SettleAllWhenClosed(e, lock, items);
        for (auto &[id, done] : batch)
            close(done.fd);
        lock.lock();
        // Forced flushes asked for after the batch was taken wait for the next.
        e.flushDone = std::max(e.flushDone, asked);
        e.flushCv.notify_all();
    }
}

}  // namespace

void RecordUnflushedLocked(CfEngine &e, CfTransfer &t, const struct stat &st, const cfstate::Ranges &ranges,
                           int &opened)
{
    if (ranges.empty())
        return;
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    CfUnflushed &u = e.unflushed[id];
    if (u.fd < 0) {
        u.fd = opened >= 0 ? opened : open(FdPath(t.fd).c_str(), O_PATH | O_CLOEXEC);
        opened = -1;
    }
    if (u.fd < 0) {
        e.unflushed.erase(id);  // stays pending: resident until the next boot or mount
        return;
    }
    for (auto [a, b] : ranges)
        cfstate::Add(u.ranges, a, b);
    if (!e.flushDirs.count(st.st_dev)) {
        std::string path = cfengine::RealPathOfFd(t.fd);
        size_t slash = path.rfind('/');
        int dir = slash == std::string::npos
                      ? -1
                      : open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0)
            e.flushDirs[st.st_dev] = dir;
    }
    // The flusher waits for the first unflushed file's delay: it is woken
    // for the first one only, not by every fetch (each wake takes the mutex
    // the fetches need).
    if (e.unflushed.size() == 1) {
        e.firstUnflushed = Clock::now();
        EnsureFlusherLocked(e);
    }
}

void EnsureFlusherLocked(CfEngine &e)
{
    // A stopping engine still frees and flushes until its stop joins the flusher.
    if (!e.flusher.joinable() && !e.flusherJoined)
        e.flusher = std::thread(FlusherBody, &e);
    e.flushCv.notify_all();
}

void JoinFlusher(CfEngine &e)
{
    std::thread flusher;
    {
        std::lock_guard<std::mutex> lock(e.mu);
        e.flushCv.notify_all();
        e.flusherJoined = true;
        flusher = std::move(e.flusher);
    }
    if (flusher.joinable())
        flusher.join();
}

}  // namespace plat::cfcore
