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

// Whether the file is fully resident as its state stands now; st its stat.
bool WholeNow(int fd, struct stat &st)
{
    cfstate::State s;
    return cfstate::Read(fd, s) && s.placeholder && fstat(fd, &st) == 0 &&
           cfstate::FullyResident(s.resident, cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size)));
}

// Marks a file for the time of its settle (see SettleWhenClosed), through a
// keeper waiting for the mark: its connection's key, 0 when nothing holds
// reads of it. fd: the settle's descriptor. Under the state's lock, as a
// dehydration marks and unmarks the file (its own descriptor is opened
// while the file is unmarked). Caller holds the mutex, let go while a
// keeper's reply is waited for.
CfConnectionKey MarkWhileSettlingLocked(CfEngine &e, int fd, const std::pair<dev_t, ino_t> &id,
                                        const std::string &path, const struct stat &st)
{
    CfConnection *c = path.empty() || !Intercepting(e) ? nullptr : ConnectionFor(e, path);
    if (!c)
        return 0;
    const CfConnectionKey key = c->key;
    e.settling.insert(id);
    if (!c->watched.count(id))
        if (const uint64_t request = SetWatchAtLocked(e, *c, fd, path, st, true))
            AwaitMarksLocked(e, request);
    return key;
}

// The end of a file's settle: it keeps its mark no longer for it, and one
// that is whole is unmarked, as a read of it would have had it. fd: the
// settle's descriptor, given to the unmark (-1) when that takes it; closed
// otherwise. Called without the mutex; under the state's lock.
void EndSettleMark(CfEngine &e, std::unique_lock<std::mutex> &lock, CfConnectionKey key,
                   const std::pair<dev_t, ino_t> &id, int fd)
{
    FdCloser closer{fd};
    if (key == 0)
        return;
    struct stat st;
    const bool whole = WholeNow(fd, st);
    CfAfterUnlock after;  // an unmark in a group of our own runs after the mutex
    lock.lock();
    e.settling.erase(id);
    CfConnection *c = ConnectionByKeyLocked(e, key);
    if (c && whole && c->watched.count(id))
        UnwatchResidentLocked(e, *c, fd, st, &fd);
    lock.unlock();
}

// Settles a flushed file only while no other process has it open: the
// store of its state moves its change time, which an archiver reading the
// file would take for a change of its content. A write lease is granted
// only while no other descriptor or mapping of the file exists and holds
// every new open back until the store is done. An open that meets the lease
// fails at once when it is nonblocking (tar's and grep's are), so the file
// is marked meanwhile: a marked file's open is held at its event first, and
// the group's read of that event waits for the lease to go; an open held
// before the lease counts as open, and the lease is refused. A file open
// elsewhere waits in unsettled (its data is durable, its ranges stay
// pending and count as resident meanwhile) and is tried again later; where
// leases are not had the state is stored at once. The state's lock is taken
// first, as a fetch's record and a dehydration take it; the mutex is not
// held while the lease is (a holder of the mutex may be waiting for a read
// of the group's events, which waits for the lease). Called without the
// mutex.
void SettleWhenClosed(CfEngine &e, std::unique_lock<std::mutex> &lock, const std::pair<dev_t, ino_t> &id,
                      CfUnflushed &done)
{
    cfstate::StateLock stateLock(done.fd);
    lock.lock();
    const cfstate::Ranges covered = CoveredLocked(e, id, done);
    lock.unlock();
    if (covered.empty())
        return;
    // Opened before the mark: its store raises no event.
    int rfd = open(FdPath(done.fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool leased = false, refused = false;
    CfConnectionKey marked = 0;
    if (rfd >= 0) {
        struct stat st;
        const std::string path = fstat(rfd, &st) == 0 ? cfengine::RealPathOfFd(rfd) : std::string();
        lock.lock();
        marked = MarkWhileSettlingLocked(e, rfd, id, path, st);
        lock.unlock();
        leased = TakeWriteLease(rfd, refused);
    }
    if (refused) {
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
        EndSettleMark(e, lock, marked, id, rfd);  // pending counts as resident
        return;
    }
    // The open descriptor has its attribute set without a lookup of its name.
    struct stat st;
    StoreSettled(rfd >= 0 ? rfd : done.fd, covered, true, st);
    if (leased && cfTestStep)
        cfTestStep("settling");
    if (leased)
        fcntl(rfd, F_SETLEASE, F_UNLCK);
    EndSettleMark(e, lock, marked, id, rfd);
}

// Tries the files that waited for their readers again; at the stop every
// one is settled as it is. Called with the lock held, released meanwhile.
void SettleWaitingLocked(CfEngine &e, std::unique_lock<std::mutex> &lock)
{
    auto waiting = std::move(e.unsettled);
    e.unsettled.clear();
    const bool stopped = e.stopped;
    lock.unlock();
    for (auto &[id, done] : waiting) {
        if (stopped)
            SettleFlushed(e, lock, id, done, true);
        else
            SettleWhenClosed(e, lock, id, done);
        close(done.fd);
    }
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
        for (auto &[id, done] : batch) {
            if (flushed[id.first] && !stopped)
                SettleWhenClosed(e, lock, id, done);
            else
                SettleFlushed(e, lock, id, done, flushed[id.first]);
            close(done.fd);
        }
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
