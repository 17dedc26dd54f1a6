// Sync-root connections and on-demand hydration.
//
// One engine thread serves every connection. It reads the fanotify
// pre-content events of watched placeholders, answers at once the events it
// can (our own process's I/O, resident ranges), turns the rest into fetches,
// watches the readers that wait (a pidfd each) and the fetch deadlines. It never
// reads or writes a watched file itself, so it cannot block on its own events.
// Callbacks run on worker threads; transfers (CfExecute) write the data, mark
// it resident and answer the readers whose ranges are complete.
//
// Watching: an inode mark (FAN_OPEN_PERM and FAN_PRE_ACCESS) on each
// placeholder under a connected root that is not fully resident; the mark goes
// when the file is (see platform/README.md for the measurements behind this
// choice). Another process's open or access of a watched file fetches the
// whole file before it goes on: no program can see an unfetched range as a
// hole (lseek and FIEMAP raise no event).

#include "platform/cloudfiles.h"
#include "platform/linux/cfcore.h"
#include "platform/linux/cfengine.h"
#include "platform/linux/cfkeeper.h"
#include "platform/linux/cfstate.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/text.h"
#include "platform/threadpool.h"
#include "platform/linux/fileobject.h"

namespace plat {

namespace cfcore {
// The text of a symbolic link ("" when it cannot be read).
std::string ReadLinkText(const std::string &link);
}  // namespace cfcore

namespace cfengine {

namespace {

// The name the descriptor's link in /proc gives, when it is an absolute path.
std::string LinkPathOfFd(int fd)
{
    std::string p = cfcore::ReadLinkText(FdPath(fd));
    if (p.empty() || p[0] != '/')
        return {};
    return p;
}

}  // namespace

std::string RealPathOfFd(int fd)
{
    std::string p = LinkPathOfFd(fd);
    struct stat st;
    if (!p.empty() && fstat(fd, &st) == 0 && st.st_nlink == 0)
        return {};  // deleted: the name is gone
    return p;
}

}  // namespace cfengine

namespace cfcore {

std::atomic<CfLogHook> cfLogHook{nullptr};

// Where the process's engine is kept. Never destroyed: callbacks may run
// after static destruction began.
struct EngineSlot {
    std::mutex mu;
    std::shared_ptr<CfEngine> engine;
};

EngineSlot &Slot()
{
    static EngineSlot *slot = new EngineSlot;
    return *slot;
}

std::shared_ptr<CfEngine> Engine()
{
    EngineSlot &slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.engine)
        slot.engine = std::make_shared<CfEngine>();
    return slot.engine;
}

std::shared_ptr<CfEngine> CurrentEngine()
{
    EngineSlot &slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    return slot.engine;
}

CfEngine::~CfEngine()
{
    // The stop joined the engine thread and answered every reader; what is
    // left are descriptors of transfers whose callbacks ended after it.
    for (auto &[k, t] : transfers) {
        if (t->fd >= 0)
            close(t->fd);
        if (t->writeFd >= 0)
            close(t->writeFd);
    }
    for (auto &[p, r] : eventReaders) {
        if (r->eventFd >= 0)
            close(r->eventFd);
        if (r->pidFd >= 0)
            close(r->pidFd);
    }
    for (int fd : {fanFd, keeperSock, keeperReq, wakeFd})
        if (fd >= 0)
            close(fd);
    for (auto &[id, u] : unflushed)
        close(u.fd);
    for (auto &[id, u] : unsettled)
        close(u.fd);
    for (auto &job : abandoned)
        close(job.fd);
    for (auto &[dev, dir] : flushDirs)
        close(dir);
}

void CfLog(int severity, const std::string &text)
{
    CfLogHook hook = cfLogHook.load();
    if (hook)
        hook(severity, text);
    else
        std::fprintf(stderr, "vessix cloud files: %s\n", text.c_str());
}

std::string ReadLinkText(const std::string &link)
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string ProcText(uint32_t pid, const char *what)
{
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%u/%s", pid, what);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < 65536)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

CfProcessInfo ProcessInfoOf(uint32_t pid)
{
    CfProcessInfo p;
    p.processId = pid;
    char exe[64];
    std::snprintf(exe, sizeof exe, "/proc/%u/exe", pid);
    p.imagePath = Utf8ToUtf16Lenient(ReadLinkText(exe));
    std::string cmd = ProcText(pid, "cmdline");
    while (!cmd.empty() && cmd.back() == '\0')
        cmd.pop_back();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    p.commandLine = Utf8ToUtf16Lenient(cmd);
    return p;
}

// Whether path lies strictly inside root (both absolute and canonical) and
// its relative part holds no "." or ".." component; rel receives that part.
bool CfStrictlyInside(const std::string &root, const std::string &path, std::string &rel)
{
    std::string prefix = root == "/" ? "/" : root + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    rel = path.substr(prefix.size());
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t next = rel.find('/', pos);
        if (next == std::string::npos)
            next = rel.size();
        std::string_view c(rel.data() + pos, next - pos);
        if (c.empty() || c == "." || c == "..")
            return false;
        pos = next + 1;
    }
    return true;
}

CfConnection *ConnectionFor(CfEngine &e, const std::string &path, std::string *rel)
{
    CfConnection *best = nullptr;
    std::string bestRel;
    for (auto &[k, c] : e.connections) {
        std::string r;
        if (c->connected && CfStrictlyInside(c->rootPosix, path, r) &&
            (!best || c->rootPosix.size() > best->rootPosix.size())) {
            best = c.get();
            bestRel = r;
        }
    }
    if (best && rel)
        *rel = bestRel;
    return best;
}

// --- Workers ------------------------------------------------------------------------

void FinishCallLocked(CfEngine &e, const CfCall &call);

// Runs the first queued callback of an engine: one work item of the
// process's thread pool per queued call.
void RunQueuedCall(CfEngine &e)
{
    std::unique_lock<std::mutex> lock(e.mu);
    if (e.queue.empty())
        return;
    std::shared_ptr<CfCall> call = e.queue.front();
    e.queue.pop_front();
    auto it = e.connections.find(call->connection);
    bool run = it != e.connections.end() && it->second->connected && call->callback;
    if (run) {
        lock.unlock();
        if (call->resolveProcess) {
            call->process = ProcessInfoOf(call->process.processId);
            call->resolveProcess = false;
        }
        cfCurrentConnection = call->connection;
        try {
            call->callback(&call->info, &call->params);
        } catch (...) {
            CfLog(2, "a cloud-files callback raised an exception");
        }
        cfCurrentConnection = 0;
        lock.lock();
    }
    FinishCallLocked(e, *call);
}

void QueueCallLocked(CfEngine &e, std::shared_ptr<CfCall> call)
{
    auto it = e.connections.find(call->connection);
    if (it == e.connections.end())
        return;
    ++it->second->inFlight;
    auto t = e.transfers.find(call->transfer);
    if (t != e.transfers.end())
        ++t->second->callbacks;
    e.queue.push_back(std::move(call));
    // The work item holds the engine: a stop frees it only after the item.
    if (!TrySubmitThreadpoolCallback([engine = e.shared_from_this()] { RunQueuedCall(*engine); }))
        throw std::system_error(ENOMEM, std::generic_category(), "no thread for a cloud-files callback");
}

void CloseIdleTransferFdsLocked(CfTransfer &t)
{
    if (t.pending.empty() && t.callbacks == 0 && t.writeFd >= 0) {
        close(t.writeFd);
        t.writeFd = -1;
    }
}

// Forgets the transfers that nothing is pending on and no callback uses any
// more, closing their descriptors; a later read of the file starts a new one.
void ReapTransfersLocked(CfEngine &e)
{
    for (auto it = e.transfers.begin(); it != e.transfers.end();) {
        CfTransfer &t = *it->second;
        if (!t.pending.empty() || t.callbacks > 0) {
            ++it;
            continue;
        }
        it = ForgetTransferLocked(e, it);
    }
}

void EnsureFlusherLocked(CfEngine &e);

// A file now wholly resident is written by no transfer any more: the time
// kept on it goes before its readers are let go, since the attribute's
// removal moves the change time, which they must find as it was at their
// open.
void ReleaseFetchTimeLocked(CfEngine &e, int fd, const struct stat &st)
{
    auto held = e.fetchTimes.find(std::make_pair(st.st_dev, st.st_ino));
    if (held == e.fetchTimes.end())
        return;
    e.fetchTimes.erase(held);
    for (auto &[k, t] : e.transfers)
        if (t->dev == st.st_dev && t->ino == st.st_ino)
            t->holdsFetchTime = false;
    cfstate::ClearFetchTime(fd);
}

std::map<CfTransferKey, std::unique_ptr<CfTransfer>>::iterator ForgetTransferLocked(
    CfEngine &e, std::map<CfTransferKey, std::unique_ptr<CfTransfer>>::iterator it)
{
    CfTransfer &t = *it->second;
    if (t.holdsFetchTime) {
        auto held = e.fetchTimes.find(std::make_pair(t.dev, t.ino));
        if (held != e.fetchTimes.end() && --held->second <= 0) {
            e.fetchTimes.erase(held);
            if (t.fd >= 0)
                cfstate::ClearFetchTime(t.fd);
        }
    }
    if (!t.written.empty() && t.fd >= 0) {
        CfAbandoned job;
        job.dev = t.dev;
        job.ino = t.ino;
        job.fd = open(FdPath(t.fd).c_str(), O_PATH | O_CLOEXEC);
        job.ranges = std::move(t.written);
        if (job.fd >= 0) {
            e.abandoned.push_back(std::move(job));
            EnsureFlusherLocked(e);
        }
    }
    if (t.fd >= 0)
        close(t.fd);
    if (t.writeFd >= 0)
        close(t.writeFd);
    return e.transfers.erase(it);
}

void FinishCallLocked(CfEngine &e, const CfCall &call)
{
    auto t = e.transfers.find(call.transfer);
    if (t != e.transfers.end()) {
        --t->second->callbacks;
        CloseIdleTransferFdsLocked(*t->second);
        ReapTransfersLocked(e);
    }
    auto it = e.connections.find(call.connection);
    if (it != e.connections.end())
        --it->second->inFlight;
    e.drained.notify_all();
}

std::shared_ptr<CfCall> MakeCallLocked(CfEngine &e, CfConnection &c, CfTransfer &t, const CfRequest &r,
                                       bool isFetch, const std::string &identity, int64_t size,
                                       const CfProcessInfo *process)
{
    auto call = std::make_shared<CfCall>();
    call->connection = c.key;
    call->transfer = t.key;
    call->isFetch = isFetch;
    call->callback = isFetch ? c.fetch : c.cancel;
    std::string rel;
    std::u16string rel16;
    std::string path = cfengine::RealPathOfFd(t.fd);
    if (path.empty())
        path = t.path;
    std::u16string full;
    WinPath outside;
    if (CfStrictlyInside(c.rootPosix, path, rel)) {
        rel16 = Utf8ToUtf16Lenient(rel);
        std::replace(rel16.begin(), rel16.end(), u'/', u'\\');
        full = c.rootWin;
        while (full.size() > 1 && (full.back() == u'\\' || full.back() == u'/'))
            full.pop_back();
        full += u'\\';
        full += rel16;
    } else if (ToWinPath(PosixPath(path), WinPath(c.rootWin), outside)) {
        full = outside.Text();  // moved out of the root: named where it is now
    } else {
        full = c.rootWin;
    }
    if (full.size() >= 2 && full[1] == u':') {
        call->volume = full.substr(0, 2);
        call->normalized = full.substr(2);
    } else {
        call->normalized = full;
    }
    call->identity = identity;
    if (process && (c.flags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO)) {
        call->process = *process;
        call->withProcess = true;
        call->resolveProcess = process->imagePath.empty() && process->commandLine.empty();
    }
    CfCallbackInfo &i = call->info;
    i.connectionKey = c.key;
    i.callbackContext = c.context;
    i.volumeDosName = call->volume.c_str();
    i.normalizedPath = call->normalized.c_str();
    i.transferKey = t.key;
    i.requestKey = r.key;
    i.fileSize = size;
    i.fileIdentity = call->identity.data();
    i.fileIdentityLength = static_cast<uint32_t>(call->identity.size());
    i.processInfo = call->withProcess ? &call->process : nullptr;
    if (isFetch) {
        call->params.fetchData.requiredFileOffset = static_cast<int64_t>(r.start);
        call->params.fetchData.requiredLength = static_cast<int64_t>(r.end - r.start);
    } else {
        call->params.cancel.fileOffset = static_cast<int64_t>(r.start);
        call->params.cancel.length = static_cast<int64_t>(r.end - r.start);
    }
    return call;
}

// --- The flusher ----------------------------------------------------------------------
//
// A fetched range is written and recorded pending at once (readers go on,
// reading it from the page cache); about a second later one syncfs of each
// file system makes the data of every file fetched meanwhile durable, and
// the ranges are then recorded resident for good. A crash or power loss
// before that finds them not resident (their epoch is over), so they are
// fetched again rather than read as whatever the disk holds. A flush that
// fails records them not resident at once.

// Records the flush's outcome for one file: the ranges the flush covered,
// less those written again since it began (a dehydration and a new fetch
// between), become durable, or not resident when the flush failed.
void SettleFlushedLocked(CfEngine &e, const std::pair<dev_t, ino_t> &id, CfUnflushed &done, bool flushed)
{
    cfstate::Ranges covered = done.ranges;
    auto later = e.unflushed.find(id);
    if (later != e.unflushed.end())
        for (auto [a, b] : later->second.ranges)
            cfstate::Remove(covered, a, b);
    cfstate::State s;
    struct stat st;
    if (covered.empty() || !cfstate::Read(done.fd, s) || !s.placeholder || s.pending.empty() ||
        fstat(done.fd, &st) != 0)
        return;
    for (auto [a, b] : covered) {
        cfstate::Remove(s.pending, a, b);
        if (!flushed)
            cfstate::Remove(s.resident, a, b);
    }
    if (!cfstate::Write(done.fd, s))
        CfLog(3, "The fetched data of " + cfengine::RealPathOfFd(done.fd) + " was flushed, but its state was not "
                 "stored: " + std::strerror(errno));
    else if (!flushed)
        WatchFileLocked(e, done.fd, st, true);
}

// Settles a flushed file only while no other process has it open: the
// store of its state moves its change time, which an archiver reading the
// file would take for a change of its content. A write lease is granted
// only while no other descriptor or mapping of the file exists and holds
// every new open back until the store is done. A file open elsewhere waits
// in unsettled (its data is durable, its ranges stay pending and count as
// resident meanwhile) and is tried again later; where leases are not had
// the state is stored at once. Called with the lock held, released meanwhile;
// false when the file waits.
bool SettleWhenClosed(CfEngine &e, std::unique_lock<std::mutex> &lock, const std::pair<dev_t, ino_t> &id,
                      CfUnflushed &done)
{
    lock.unlock();
    int rfd = open(FdPath(done.fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    bool leased = false;
    if (rfd >= 0) {
        fcntl(rfd, F_SETSIG, SIGURG);  // signals a lease break; ignored unless handled
        leased = fcntl(rfd, F_SETLEASE, F_WRLCK) == 0;
        err = errno;
    }
    // With the lease held the engine's mutex is not waited for (its holder
    // may be waiting for a read of the group's events, which waits for the
    // lease): when it is taken, the file is tried again later.
    bool contended = false;
    if (leased && !lock.try_lock()) {
        fcntl(rfd, F_SETLEASE, F_UNLCK);
        leased = false;
        contended = true;
        err = EAGAIN;
    }
    if (!lock.owns_lock())
        lock.lock();
    if (rfd >= 0 && (contended || (!leased && (err == EAGAIN || err == EBUSY)))) {
        close(rfd);
        CfUnflushed &later = e.unsettled[id];
        if (later.fd < 0)
            later.fd = dup(done.fd);
        for (auto [a, b] : done.ranges)
            cfstate::Add(later.ranges, a, b);
        if (later.fd < 0)
            e.unsettled.erase(id);  // stays pending: resident until the next boot or mount
        return false;
    }
    SettleFlushedLocked(e, id, done, true);
    if (leased)
        fcntl(rfd, F_SETLEASE, F_UNLCK);
    if (rfd >= 0)
        close(rfd);
    return true;
}

// Tries the files that waited for their readers again; at the stop every
// one is settled as it is. Called with the lock held, released meanwhile.
void SettleWaitingLocked(CfEngine &e, std::unique_lock<std::mutex> &lock)
{
    auto waiting = std::move(e.unsettled);
    e.unsettled.clear();
    for (auto &[id, done] : waiting) {
        if (e.stopped)
            SettleFlushedLocked(e, id, done, true);
        else
            SettleWhenClosed(e, lock, id, done);
        close(done.fd);
    }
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
        for (auto &[id, done] : batch) {
            if (flushed[id.first] && !e.stopped) {
                if (!SettleWhenClosed(e, lock, id, done) && e.unsettled.size() == 1)
                    e.unsettledRetry = Clock::now() + std::chrono::milliseconds(kCfSettleRetryMs);
            } else {
                SettleFlushedLocked(e, id, done, flushed[id.first]);
            }
            close(done.fd);
        }
        // Forced flushes asked for after the batch was taken wait for the next.
        e.flushDone = std::max(e.flushDone, asked);
        e.flushCv.notify_all();
    }
}

void RecordUnflushedLocked(CfEngine &e, CfTransfer &t, const struct stat &st, const cfstate::Ranges &ranges)
{
    if (ranges.empty())
        return;
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    CfUnflushed &u = e.unflushed[id];
    if (u.fd < 0)
        u.fd = open(FdPath(t.fd).c_str(), O_PATH | O_CLOEXEC);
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
    if (e.unflushed.size() == 1)
        e.firstUnflushed = Clock::now();
    EnsureFlusherLocked(e);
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

// Whether the file system of a folder takes pre-content marks: a folder
// mark added and removed at once (by the keeper, on a folder of its user).
bool TakesMarksLocked(CfEngine &e, const std::string &folder)
{
    if (e.kept)
        return KeeperRequestLocked(e, cfkeeper::kProbe, folder) == 0;
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dfd >= 0 &&
              fanotify_mark(e.fanFd, FAN_MARK_ADD, FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD, dfd, nullptr) == 0;
    if (ok)
        fanotify_mark(e.fanFd, FAN_MARK_REMOVE, FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD, dfd, nullptr);
    if (dfd >= 0)
        close(dfd);
    return ok;
}

CfConnection *ConnectionByKeyLocked(CfEngine &e, CfConnectionKey key)
{
    auto it = e.connections.find(key);
    return it == e.connections.end() ? nullptr : it->second.get();
}

// The transfer an operation or a progress report names, with its
// connection: S_OK only while the connection is connected and the transfer
// neither cancelled nor timed out.
HRESULT ActiveTransferLocked(CfEngine &e, CfConnectionKey key, CfTransferKey transferKey, CfConnection *&c,
                             CfTransfer *&t)
{
    c = ConnectionByKeyLocked(e, key);
    if (!c)
        return E_INVALIDARG;
    if (!c->connected)
        return CF_E_NOT_CONNECTED;
    auto it = e.transfers.find(transferKey);
    if (it == e.transfers.end() || it->second->connection != c->key)
        return E_INVALIDARG;
    t = it->second.get();
    if (t->state == TransferState::Cancelled)
        return CF_E_REQUEST_CANCELED;
    if (t->state == TransferState::TimedOut)
        return CF_E_REQUEST_TIMEOUT;
    return S_OK;
}

CfProcessInfo OwnProcessInfo(const std::u16string &name)
{
    CfProcessInfo p = ProcessInfoOf(static_cast<uint32_t>(getpid()));
    if (!name.empty()) {
        p.imagePath = name;
        p.commandLine = name;
    }
    return p;
}

}  // namespace cfcore

using namespace cfcore;

// --- Internal interface -------------------------------------------------------------------

namespace cfengine {

void Log(int severity, const std::string &text) { CfLog(severity, text); }

void Rewatch(int fd, const cfstate::State &state, const struct stat &st, const std::string &openedPath)
{
    // A deleted file has no name to watch.
    if (!S_ISREG(st.st_mode) || st.st_nlink == 0)
        return;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu);
    // Without a connected sync root nothing is watched: the file's path need
    // not be looked up (the usual case while placeholders are made).
    bool anyConnected = false;
    for (const auto &entry : e.connections)
        anyConnected = anyConnected || entry.second->connected;
    if (!anyConnected)
        return;
    // The path the caller opened the file by saves a lookup of its link in
    // /proc; one outside every connected root (a root reached through a
    // symbolic link, say) is looked up as the kernel names it.
    std::string path = openedPath;
    CfConnection *c = path.empty() ? nullptr : ConnectionFor(e, path);
    if (!c) {
        lock.unlock();
        path = LinkPathOfFd(fd);
        if (path.empty())
            return;
        lock.lock();
        c = ConnectionFor(e, path);
        if (!c)
            return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    bool watch = state.placeholder && !cfstate::FullyResident(state.resident, cfstate::FetchableEnd(state, size));
    // A mark asked when the file was made is not waited for (see
    // CfEngine::earlyMarks); any other is in place before this returns.
    if (const uint64_t request = SetWatchAtLocked(e, *c, fd, path, st, watch))
        AwaitMarksLocked(e, request);
}

void MarkEarly(const std::string &path)
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return;
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    if (e.kept && ConnectionFor(e, path))
        MarkEarlyLocked(e, path);
}

void SettleEarlyMark(const std::string &path)
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return;
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    if (!e.earlyMarks.empty())
        SettleEarlyMarkLocked(e, path);
}

HRESULT Dehydrate(int fd, cfstate::State &state, const cfstate::Ranges &ranges, bool requireInSync)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return HResultFromWin32(Win32FromErrno(errno));
    uint64_t size = static_cast<uint64_t>(st.st_size);
    cfstate::Ranges cut;
    for (auto [s, x] : ranges)
        if (s < std::min(x, size))
            cfstate::Add(cut, s, std::min(x, size));
    if (cut.empty())
        return S_OK;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    auto id = std::make_pair(st.st_dev, st.st_ino);
    auto fullyResident = [&](const cfstate::State &s) {
        return cfstate::FullyResident(s.resident, cfstate::FetchableEnd(s, size));
    };
    {
        // Our own transfers that are done still hold the file open; one whose
        // fetches are all answered may still be ending its callback.
        std::unique_lock<std::mutex> lock(e.mu);
        e.drained.wait_for(lock, std::chrono::seconds(2), [&] {
            for (auto &[k, t] : e.transfers)
                if (t->dev == st.st_dev && t->ino == st.st_ino && t->pending.empty() && t->callbacks > 0)
                    return false;
            return true;
        });
        for (auto it = e.transfers.begin(); it != e.transfers.end();) {
            CfTransfer &t = *it->second;
            if (t.dev == st.st_dev && t.ino == st.st_ino && t.pending.empty() && t.callbacks == 0) {
                it = ForgetTransferLocked(e, it);
            } else {
                ++it;
            }
        }
    }
    // The state's lock is held from before the state is read until the holes
    // are punched: another process's read-modify-write of it (a pin) lands
    // before or after, never between the store without the ranges and the
    // punch, where it would record them resident again over the holes.
    cfstate::StateLock stateLock(st);
    // A fully resident file may be open or mapped by another process with
    // reads that raise no event (an open decides that when it starts, by
    // whether the file is watched then), and a mapping's pages would fault in
    // the holes unseen. A write lease tells: it is granted only while no
    // other descriptor or mapping of the file exists, and while it is held
    // every new open waits. So the file is watched before the lease is taken,
    // and our own descriptor is opened just before that, while the file is
    // not watched, so that its punch raises no event (an event's descriptor
    // would wait for the lease). A caller's handle with data access would
    // count as another descriptor; with one, and where leases are not had
    // (another owner's file, a file system without them), the file is freed
    // as one that is not fully resident: its state and watch go first, so
    // that readers wait for a fetch. Such a file is open elsewhere only with
    // reads that raise events, since an open fetches a file whole.
    // The file's gate, first: no transfer of ours writes the file from here
    // on, and no other dehydration of it runs. Another one's descriptor,
    // opened while this one has the file watched, would raise events with
    // its punch, which waits for an answer that the lease holds back.
    {
        std::unique_lock<std::mutex> lock(e.mu);
        e.gateChanged.wait(lock, [&] { return !e.gates[id].dehydrating && e.gates[id].writers == 0; });
        e.gates[id].dehydrating = true;
    }
    auto openGate = [&] {
        std::lock_guard<std::mutex> lock(e.mu);
        e.gates.erase(id);
        e.gateChanged.notify_all();
    };
    int flags = fcntl(fd, F_GETFL);
    cfstate::State current;
    bool resident = cfstate::Read(fd, current) && current.placeholder && fullyResident(current);
    bool lease = resident && flags >= 0 && (flags & O_PATH);
    if (lease) {
        std::lock_guard<std::mutex> lock(e.mu);
        WatchFileLocked(e, fd, st, false);
    }
    int wfd = cfstate::OpenWritable(FdPath(fd));
    int openErr = errno;
    if (lease) {
        std::lock_guard<std::mutex> lock(e.mu);
        WatchFileLocked(e, fd, st, wfd >= 0);
    }
    if (wfd < 0) {
        openGate();
        return HResultFromWin32(Win32FromErrno(openErr));
    }
    HRESULT hr = S_OK;
    {
        // A fetch going on serves a reader (or a hydrate call). A file whose
        // mark could not be placed (the keeper being replaced) is not freed:
        // its holes would read as zeros.
        std::lock_guard<std::mutex> lock(e.mu);
        for (auto &[k, t] : e.transfers)
            if (t->dev == st.st_dev && t->ino == st.st_ino && !t->pending.empty())
                hr = CF_E_IN_USE;
        if (hr == S_OK && lease && !MarkedLocked(e, fd, st))
            hr = CF_E_UNSUCCESSFUL;
    }
    bool leased = false;
    if (hr == S_OK && lease) {
        fcntl(wfd, F_SETSIG, SIGURG);  // signals a lease break; ignored unless handled
        leased = fcntl(wfd, F_SETLEASE, F_WRLCK) == 0;
        if (!leased && (errno == EAGAIN || errno == EBUSY))
            hr = CF_E_IN_USE;
    }
    // While the lease is held no lock of the process is waited for: an open
    // of the file waits for the lease in the kernel, and so does the read of
    // the file's events by the engine thread or the keeper, which the
    // threads that hold the engine's mutex may be waiting for. So the checks
    // and the store below are system calls only.
    struct stat kept = st;  // the times the punch keeps: taken while no transfer writes
    if (hr == S_OK) {
        // A file that became fully resident meanwhile may have been opened
        // unseen. Checked with no transfer writing: one between its write and
        // putting the time back would make the file look modified.
        bool busy = !cfstate::Read(fd, current) || !current.placeholder || (!resident && fullyResident(current));
        bool stated = fstat(fd, &kept) == 0;
        bool modified = requireInSync && !busy && (!stated || !current.inSync || cfstate::Modified(current, kept));
        // The pin as stored now (another process may have set it since the
        // caller loaded the state), which is also the one written back.
        bool pinned = !busy && current.pinState == CF_PIN_STATE_PINNED;
        if (busy || modified || pinned)
            hr = busy ? CF_E_IN_USE : pinned ? CF_E_PINNED : CF_E_NOT_IN_SYNC;
        if (hr == S_OK && !leased) {
            // Without a lease the file may be open elsewhere, with reads that
            // raise events: its mark is in place before the first byte goes,
            // and before the state changes, so that a file that cannot be
            // marked is refused as it was.
            std::lock_guard<std::mutex> lock(e.mu);
            WatchFileLocked(e, fd, st, true);
            if (!MarkedLocked(e, fd, st))
                hr = CF_E_UNSUCCESSFUL;
        }
        if (hr == S_OK) {
            state.pinState = current.pinState;
            // Not resident before the first byte goes.
            state.resident = current.resident;
            state.pending = current.pending;
            for (auto [s, x] : cut)
                cfstate::Remove(state.resident, s, x);
            if (!cfstate::Write(fd, state))
                hr = HResultFromWin32(Win32FromErrno(errno));
        }
    }
    if (hr == S_OK) {
        // A punch frees only whole blocks: a range that ends at the end of
        // the file takes the rest of its last block with it (past the end
        // there is nothing to keep), so that the file's last partial block,
        // all of a small file, is freed too.
        const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096;
        const uint64_t blockEnd = (size + block - 1) / block * block;
        for (auto [s, x] : cut) {
            if (Failed(hr))
                break;
            const uint64_t end = x >= size ? blockEnd : x;
            if (fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(s),
                          static_cast<off_t>(end - s)) != 0)
                hr = HResultFromWin32(Win32FromErrno(errno));
        }
        struct timespec times[2] = {kept.st_atim, kept.st_mtim};
        futimens(wfd, times);
    }
    stateLock.Unlock();
    if (leased)
        fcntl(wfd, F_SETLEASE, F_UNLCK);
    {
        // After the lease: an open that waited for it starts watched; a file
        // left fully resident loses its mark here.
        std::lock_guard<std::mutex> lock(e.mu);
        e.gates.erase(id);
        e.gateChanged.notify_all();
        cfstate::State now;
        bool placeholder = cfstate::Read(fd, now) && now.placeholder;
        WatchFileLocked(e, fd, st, placeholder && !fullyResident(now));
    }
    close(wfd);
    return hr;
}

HRESULT HydrateFd(int fd, uint64_t start, uint64_t end)
{
    return ReadAndWait(fd, start, end, ReaderKind::Hydrate, {}, OwnProcessInfo({}), 0, 0);
}

}  // namespace cfengine

// --- Connections -------------------------------------------------------------------------

HRESULT CfConnectSyncRoot(const WinPath &root, const CfCallbackRegistration *table, void *context,
                          uint32_t flags, CfConnectionKey *key)
{
    if (!table || !key)
        return E_INVALIDARG;
    PosixPath mapped;
    if (!MapPath(root, mapped))
        return HResultFromLastError();
    char *real = realpath(mapped.c_str(), nullptr);
    if (!real)
        return HResultFromWin32(Win32FromErrno(errno));
    std::string rootPosix = real;
    free(real);
    SyncRootInfo info;
    std::string registeredRoot;
    if (!FindSyncRootForPath(rootPosix, info, &registeredRoot))
        return CF_E_NOT_A_SYNC_ROOT;
    auto c = std::make_unique<CfConnection>();
    for (const CfCallbackRegistration *r = table; r->type != CF_CALLBACK_TYPE_NONE; ++r) {
        if (r->type == CF_CALLBACK_TYPE_FETCH_DATA)
            c->fetch = r->callback;
        else if (r->type == CF_CALLBACK_TYPE_CANCEL_FETCH_DATA)
            c->cancel = r->callback;
    }
    c->rootPosix = rootPosix;
    c->rootWin = root.Text();
    c->context = context;
    c->flags = flags;

    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu);
    ProbeLocked(e);
    // The file system must take pre-content marks too (tmpfs does not).
    // Asked first: the mutex is let go while the keeper answers.
    const bool takesMarks = Intercepting(e) && !e.stopped && TakesMarksLocked(e, rootPosix);
    if (e.stopped)
        return HResultFromWin32(ERROR_OPERATION_ABORTED);  // the engine was shut down meanwhile
    for (auto &[k, other] : e.connections)
        if (other->connected && other->rootPosix == rootPosix)
            return CF_E_ALREADY_CONNECTED;
    if (Intercepting(e)) {
        if (!takesMarks && !e.loggedUnavailable) {
            e.loggedUnavailable = true;
            CfLog(3, "Reads of placeholders under " + rootPosix +
                         " are not intercepted (the file system takes no fanotify pre-content marks); "
                         "only explicit hydration is available");
        }
    } else if (!e.loggedUnavailable) {
        e.loggedUnavailable = true;
        CfLog(3, "Reads of placeholders are not intercepted (" + e.unavailable +
                     "); only explicit hydration is available");
    }
    if (!StartEngineThread(e))
        return HResultFromWin32(ERROR_OPERATION_ABORTED);
    const CfConnectionKey connection = c->key = cfNextKey++;
    *key = connection;
    e.connections[connection] = std::move(c);
    // The keeper serves the root from now on; the marks of what the root
    // holds come from the walk below, the one walk of the root.
    if (e.kept)
        KeeperTellLocked(e, cfkeeper::kServe, rootPosix);
    // The walk goes without the mutex (reads of other roots are answered
    // meanwhile); files made meanwhile are marked as they are made.
    lock.unlock();
    std::vector<CfFound> found;
    FindUnresident(rootPosix, 0, found);
    lock.lock();
    WatchFoundLocked(e, connection, found);
    return S_OK;
}

HRESULT CfDisconnectSyncRoot(CfConnectionKey key)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu);
    CfConnection *c = ConnectionByKeyLocked(e, key);
    if (!c || !c->connected)
        return E_INVALIDARG;
    c->connected = false;
    c->status = CF_PROVIDER_STATUS_DISCONNECTED;
    // Pending fetches fail; their readers get EIO.
    for (auto &[tk, t] : e.transfers) {
        if (t->connection != key)
            continue;
        std::vector<CfRequestKey> pending(t->pending.begin(), t->pending.end());
        for (CfRequestKey rk : pending)
            EndRequestLocked(e, *e.requests[rk], Outcome::Disconnected);
    }
    // A kept group keeps its marks: while no program serves the files, the
    // keeper fails reads of what is not resident.
    if (e.kept)
        KeeperTellLocked(e, cfkeeper::kUnserve, c->rootPosix);
    if (e.fanFd >= 0) {
        for (auto &[id, path] : c->watched) {
            int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == id.first && st.st_ino == id.second)
                CfMark(e, FAN_MARK_REMOVE, fd, path);
            if (fd >= 0)
                close(fd);
        }
        c->watched.clear();
    }
    // Queued callbacks are dropped by the workers; running ones are waited for
    // (not the caller's own, when a callback disconnects its connection).
    int own = cfCurrentConnection == key ? 1 : 0;
    e.drained.wait(lock, [&] { return c->inFlight <= own; });
    for (auto it = e.transfers.begin(); it != e.transfers.end();) {
        if (it->second->connection == key && it->second->callbacks == 0) {
            it = ForgetTransferLocked(e, it);
        } else {
            ++it;
        }
    }
    PruneRequestsLocked(e);
    return S_OK;
}

void CfShutdownEngine()
{
    std::shared_ptr<CfEngine> engine;
    {
        EngineSlot &slot = Slot();
        std::lock_guard<std::mutex> lock(slot.mu);
        engine = std::move(slot.engine);  // the next call makes a new one
    }
    if (!engine)
        return;
    CfEngine &e = *engine;
    auto failReadersLocked = [&e] {
        std::vector<CfReader *> waiting(e.readers.begin(), e.readers.end());
        for (CfReader *reader : waiting)
            AnswerReaderLocked(e, *reader, Outcome::Disconnected);
    };
    {
        std::lock_guard<std::mutex> lock(e.mu);
        // From now on the engine holds no read, sets up no group and takes
        // no connection.
        e.ending = true;
        e.probed = true;
        e.stopped = true;
        for (auto &[k, c] : e.connections) {
            c->connected = false;
            c->status = CF_PROVIDER_STATUS_DISCONNECTED;
        }
        for (auto &[tk, t] : e.transfers) {
            std::vector<CfRequestKey> pending(t->pending.begin(), t->pending.end());
            for (CfRequestKey rk : pending)
                EndRequestLocked(e, *e.requests[rk], Outcome::Disconnected);
        }
        failReadersLocked();
        PruneRequestsLocked(e);
    }
    // What was fetched is flushed once more: a clean stop leaves nothing to
    // fetch again after a restart of the machine. The engine's thread goes
    // on answering events meanwhile: the flusher opens files that may be
    // watched (to free what abandoned fetches wrote), and an open of this
    // process's own that nobody answers would never return.
    JoinFlusher(e);
    {
        std::lock_guard<std::mutex> lock(e.mu);
        e.flusherOver = true;
    }
    JoinEngineThread(e);
    std::lock_guard<std::mutex> lock(e.mu);
    failReadersLocked();
    // The group goes: a kept one back to its keeper, which serves it once
    // this process has ended, as after any end of the program.
    for (int *fd : {&e.fanFd, &e.keeperSock, &e.keeperReq, &e.wakeFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

HRESULT CfExecute(const CfOperationInfo *info, CfOperationParameters *params)
{
    if (!info || !params)
        return E_INVALIDARG;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu);
    CfConnection *c = nullptr;
    CfTransfer *active = nullptr;
    if (HRESULT hr = ActiveTransferLocked(e, info->connectionKey, info->transferKey, c, active); Failed(hr))
        return hr;
    CfTransfer &t = *active;
    if (info->type != CF_OPERATION_TYPE_TRANSFER_DATA && info->type != CF_OPERATION_TYPE_ACK_DATA)
        return E_INVALIDARG;
    struct stat st;
    if (fstat(t.fd, &st) != 0)
        return HResultFromWin32(Win32FromErrno(errno));
    int64_t size = st.st_size;
    cfstate::State known;
    const bool knownRead = cfstate::Read(t.fd, known);
    if (knownRead && known.placeholder)
        size = static_cast<int64_t>(cfstate::FetchableEnd(known, static_cast<uint64_t>(size)));
    int64_t off = params->offset, len = params->length;
    if (off < 0 || len <= 0 || off % static_cast<int64_t>(cfstate::kBlock) != 0 || off > size ||
        len > size - off || (len % static_cast<int64_t>(cfstate::kBlock) != 0 && off + len != size))
        return E_INVALIDARG;
    uint64_t ustart = static_cast<uint64_t>(off), uend = static_cast<uint64_t>(off + len);
    if (params->completionStatus < 0) {
        // The provider could not deliver: the fetches of the range fail.
        std::vector<CfRequestKey> pending(t.pending.begin(), t.pending.end());
        for (CfRequestKey rk : pending) {
            CfRequest &r = *e.requests[rk];
            if (r.start < uend && ustart < r.end)
                EndRequestLocked(e, r, Outcome::Failed);
        }
        PruneRequestsLocked(e);
        return S_OK;
    }
    if (info->type == CF_OPERATION_TYPE_TRANSFER_DATA) {
        if (!params->buffer)
            return E_INVALIDARG;
        ++t.callbacks;  // keeps the transfer and its descriptors while the lock is released
        // The stat and state read above hold as long as the lock is not
        // released; each stretch without it makes them read again.
        bool released = false;
        if (t.writeFd < 0) {
            released = true;
            // Opened without the mutex: the open waits while a dehydration
            // holds a lease on the file, and the dehydration needs the mutex.
            std::string name = FdPath(t.fd);
            lock.unlock();
            int opened = cfstate::OpenWritable(name);
            int openErr = errno;
            lock.lock();
            if (opened < 0) {
                --t.callbacks;
                CloseIdleTransferFdsLocked(t);
                return HResultFromWin32(Win32FromErrno(openErr));
            }
            if (t.writeFd < 0)
                t.writeFd = opened;
            else
                close(opened);
        }
        auto id = std::make_pair(st.st_dev, st.st_ino);
        if (e.gates.count(id) && e.gates[id].dehydrating) {
            released = true;
            e.gateChanged.wait(lock, [&] { return !e.gates[id].dehydrating; });
        }
        CfFileGate &gate = e.gates[id];
        if (gate.writers++ == 0) {
            // No transfer is writing: the file's time now is the one to keep
            // (a program that wrote into the file changed it).
            struct stat now;
            const struct stat &at = !released ? st : fstat(t.fd, &now) == 0 ? now : st;
            gate.keepMtime = at.st_mtim;
        }
        if (!t.holdsFetchTime) {
            // The time is kept on the file while transfers of this process
            // write it. One found there with none of ours holding it was left
            // by a fetch cut off between a write and the time put back (the
            // process killed): that time is the one to keep.
            int &holders = e.fetchTimes[id];
            struct timespec left;
            if (holders == 0 && cfstate::GetFetchTime(t.fd, left)) {
                if (gate.writers == 1)
                    gate.keepMtime = left;
            } else if (holders == 0) {
                cfstate::SetFetchTime(t.fd, gate.keepMtime);
            }
            ++holders;
            t.holdsFetchTime = true;
        }
        const struct timespec keepMtime = gate.keepMtime;
        // Only what is not resident is written: bytes a program wrote, and
        // ranges fetched before, are never written over.
        cfstate::Ranges parts{{static_cast<uint64_t>(off), static_cast<uint64_t>(off + len)}};
        cfstate::State current;
        if (!released ? knownRead : cfstate::Read(t.fd, current))
            for (auto [rs, re] : (released ? current : known).resident)
                cfstate::Remove(parts, rs, re);
        int wfd = t.writeFd;
        lock.unlock();
        const char *data = static_cast<const char *>(params->buffer);
        int err = 0;
        for (auto [ps, pe] : parts) {
            uint64_t done = ps;
            while (err == 0 && done < pe) {
                ssize_t n = pwrite(wfd, data + (done - static_cast<uint64_t>(off)), static_cast<size_t>(pe - done),
                                   static_cast<off_t>(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    err = n < 0 ? errno : EIO;
                else
                    done += static_cast<uint64_t>(n);
            }
        }
        if (!parts.empty()) {
            // The modification time stays what it was: hydrating is no change.
            struct timespec times[2] = {{0, UTIME_OMIT}, keepMtime};
            futimens(wfd, times);
        }
        lock.lock();
        // Not resident until recorded so: freed if the transfer ends first.
        for (auto [ps, pe] : parts)
            cfstate::Add(t.written, ps, pe);
        if (--e.gates[id].writers == 0)
            e.gates.erase(id);
        e.gateChanged.notify_all();
        --t.callbacks;
        e.drained.notify_all();
        if (err != 0) {
            CloseIdleTransferFdsLocked(t);
            return HResultFromWin32(Win32FromErrno(err));
        }
        if (!c->connected)
            return CF_E_NOT_CONNECTED;
        if (t.state == TransferState::Cancelled)
            return CF_E_REQUEST_CANCELED;
        if (params->flags & CF_OPERATION_TRANSFER_DATA_FLAG_STAGE) {
            // Written, not resident: the fetches stay pending but alive.
            auto now = Clock::now();
            for (CfRequestKey rk : t.pending)
                e.requests[rk]->lastActivity = now;
            CloseIdleTransferFdsLocked(t);
            return S_OK;
        }
    }
    // The state is read and stored under its lock, which every process of the
    // user takes for the same (the attribute command's pin): a write-back of
    // a state read before this store would drop what this transfer made
    // resident, and its readers would wait for it until their deadline. The
    // lock is taken without the mutex (a dehydration holds the lock while it
    // takes the mutex); meanwhile the transfer's fetches stay pending, so no
    // dehydration frees what it wrote.
    ++t.callbacks;
    lock.unlock();
    cfstate::StateLock stateLock(st);
    lock.lock();
    --t.callbacks;
    e.drained.notify_all();
    if (!c->connected)
        return CF_E_NOT_CONNECTED;
    if (t.state == TransferState::Cancelled)
        return CF_E_REQUEST_CANCELED;
    cfstate::State s;
    if (!cfstate::Read(t.fd, s) || !s.placeholder)
        return CF_E_NOT_A_CLOUD_FILE;
    // What becomes resident now is pending until a flush made it durable.
    cfstate::Ranges fresh{{ustart, uend}};
    for (auto [rs, re] : s.resident)
        cfstate::Remove(fresh, rs, re);
    cfstate::Add(s.resident, ustart, uend);
    if (cfDurableFetches)
        for (auto [fs, fe] : fresh)
            cfstate::Add(s.pending, fs, fe);
    s.contentEnd = std::min(s.contentEnd, static_cast<uint64_t>(st.st_size));
    if (!cfstate::Write(t.fd, s))
        return HResultFromWin32(Win32FromErrno(errno));
    cfstate::Remove(t.written, ustart, uend);
    if (cfDurableFetches)
        RecordUnflushedLocked(e, t, st, fresh);
    if (cfstate::FullyResident(s.resident, static_cast<uint64_t>(size)))
        ReleaseFetchTimeLocked(e, t.fd, st);
    auto now = Clock::now();
    std::vector<CfRequestKey> pending(t.pending.begin(), t.pending.end());
    for (CfRequestKey rk : pending) {
        CfRequest &r = *e.requests[rk];
        r.lastActivity = now;
        if (cfstate::Missing(s.resident, r.start, r.end, static_cast<uint64_t>(size)).empty())
            EndRequestLocked(e, r, Outcome::Done);
    }
    if (cfstate::FullyResident(s.resident, static_cast<uint64_t>(size)))
        SetWatchLocked(e, *c, t.fd, st, false);
    CloseIdleTransferFdsLocked(t);
    PruneRequestsLocked(e);
    return S_OK;
}

HRESULT CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey, int64_t total,
                                 int64_t completed)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    CfConnection *c = nullptr;
    CfTransfer *active = nullptr;
    if (HRESULT hr = ActiveTransferLocked(e, key, transferKey, c, active); Failed(hr))
        return hr;
    CfTransfer &t = *active;
    auto now = Clock::now();
    for (CfRequestKey rk : t.pending)
        e.requests[rk]->lastActivity = now;
    // Recorded within bounds: a file's latest reports, of a limited number of files.
    constexpr size_t kKeptReports = 1000, kKeptFiles = 1000;
    if (e.progress.size() >= kKeptFiles && !e.progress.count(t.path))
        e.progress.erase(e.progress.begin());
    auto &reports = e.progress[t.path];
    if (reports.size() >= kKeptReports)
        reports.erase(reports.begin());
    reports.emplace_back(completed, total);
    return S_OK;
}

HRESULT CfUpdateSyncProviderStatus(CfConnectionKey key, CfSyncProviderStatus status)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    CfConnection *c = ConnectionByKeyLocked(e, key);
    if (!c)
        return E_INVALIDARG;
    if (!c->connected)
        return CF_E_NOT_CONNECTED;
    c->status = status;
    return S_OK;
}

HRESULT CfQuerySyncProviderStatus(CfConnectionKey key, CfSyncProviderStatus *status)
{
    if (!status)
        return E_POINTER;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    CfConnection *c = ConnectionByKeyLocked(e, key);
    if (!c)
        return E_INVALIDARG;
    if (!c->connected)
        return CF_E_NOT_CONNECTED;
    *status = c->status;
    return S_OK;
}

// The provider status of the connection of a root in this process.
uint32_t CfConnectedStatusOfRoot(const std::string &rootPosix)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    for (auto &[k, c] : e.connections)
        if (c->connected && c->rootPosix == rootPosix)
            return c->status;
    return CF_PROVIDER_STATUS_DISCONNECTED;
}

HRESULT CfTestRead(const WinPath &path, int64_t requiredOffset, int64_t requiredLength,
                   int64_t optionalOffset, int64_t optionalLength, const std::u16string &processName)
{
    PosixPath p;
    if (!MapPath(path, p))
        return HResultFromLastError();
    if (requiredOffset < 0 || requiredLength < 0)
        return E_INVALIDARG;
    int fd = open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return HResultFromWin32(Win32FromErrno(errno));
    uint64_t start = static_cast<uint64_t>(requiredOffset);
    uint64_t end = requiredLength == 0 ? start : start + static_cast<uint64_t>(requiredLength);
    HRESULT hr = ReadAndWait(fd, start, end, ReaderKind::Test, p.Text(), OwnProcessInfo(processName),
                             optionalOffset, optionalLength);
    close(fd);
    return hr;
}

void CfAbortTestReads(const WinPath &path)
{
    PosixPath p;
    if (!MapPath(path, p))
        return;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    std::vector<CfReader *> gone;
    for (CfReader *r : e.readers)
        if (r->kind == ReaderKind::Test && !r->answered && r->testPath == p.Text())
            gone.push_back(r);
    for (CfReader *r : gone)
        ReaderGoneLocked(e, *r);
}

void SetCfFetchTimeoutMs(int64_t milliseconds)
{
    cfFetchTimeoutMs = milliseconds > 0 ? milliseconds : kCfDefaultTimeoutMs;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    Wake(e);
}

bool CfReadsIntercepted(std::string *reason, const WinPath *folder)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    ProbeLocked(e);
    if (reason)
        *reason = e.unavailable;
    if (!Intercepting(e) || !folder)
        return Intercepting(e);
    PosixPath p;
    char *real = MapPath(*folder, p) ? realpath(p.c_str(), nullptr) : nullptr;
    bool ok = real && TakesMarksLocked(e, real);
    free(real);
    if (!ok && reason)
        *reason = "the file system of " + p.Text() + " takes no fanotify pre-content marks";
    return ok;
}

void SetCfLogHook(CfLogHook hook) { cfLogHook = hook; }

void SetCfGroupKeeper(const std::string &program, const std::string &folder)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    e.keeperWanted = true;
    e.keeperProgram = program;
    e.keeperFolder = folder;
}

std::string CfGroupKeeperFolder() { return cfkeeper::DefaultFolder(); }

int RunCfGroupKeeper(const std::string &folder, int readyFd) { return cfkeeper::RunKeeper(folder, readyFd); }

bool CfGroupKept()
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    return e.kept && e.keeperSock >= 0;
}

std::vector<std::pair<int64_t, int64_t>> CfRecordedProgress(const std::string &posixPath)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    auto it = e.progress.find(posixPath);
    return it == e.progress.end() ? std::vector<std::pair<int64_t, int64_t>>{} : it->second;
}

void CfClearRecordedProgress()
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    e.progress.clear();
}

void CfFlushFetchedData()
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return;
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu);
    if (!e.flusher.joinable())
        return;
    const uint64_t ticket = ++e.flushAsked;
    e.flushCv.notify_all();
    e.flushCv.wait(lock, [&] { return e.flushDone >= ticket || !e.flusher.joinable(); });
}

void SetCfDurableFetches(bool durable) { cfDurableFetches = durable; }

bool CfFileWatched(const WinPath &path)
{
    PosixPath p;
    struct stat st;
    if (!MapPath(path, p) || lstat(p.c_str(), &st) != 0)
        return false;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    for (auto &[k, c] : e.connections)
        if (c->watched.count({st.st_dev, st.st_ino}))
            return true;
    return false;
}

}  // namespace plat
