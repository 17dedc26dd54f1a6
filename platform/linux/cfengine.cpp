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
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/text.h"
#include "platform/linux/fileobject.h"

// What the 6.1 headers lack of the pre-content interface (Linux 6.14).
#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
#ifndef FAN_ERRNO_BITS
#define FAN_ERRNO_BITS 8
#endif
#ifndef FAN_ERRNO_SHIFT
#define FAN_ERRNO_SHIFT (32 - FAN_ERRNO_BITS)
#endif
#ifndef FAN_ERRNO_MASK
#define FAN_ERRNO_MASK ((1 << FAN_ERRNO_BITS) - 1)
#endif
#ifndef FAN_DENY_ERRNO
#define FAN_DENY_ERRNO(err) (FAN_DENY | ((((__u32)(err)) & FAN_ERRNO_MASK) << FAN_ERRNO_SHIFT))
#endif

namespace plat {

namespace cfengine {

std::string RealPathOfFd(int fd)
{
    std::string p(256, '\0');
    std::string link = FdPath(fd);
    for (;;) {
        ssize_t n = readlink(link.c_str(), p.data(), p.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < p.size()) {
            p.resize(static_cast<size_t>(n));
            break;
        }
        p.resize(p.size() * 2);
    }
    if (p.empty() || p[0] != '/')
        return {};
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink == 0)
        return {};  // deleted: the name is gone
    return p;
}

}  // namespace cfengine

namespace {

using Clock = std::chrono::steady_clock;

// What a placeholder's mark asks for.
constexpr uint64_t kCfWatchMask = FAN_PRE_ACCESS | FAN_OPEN_PERM;

constexpr int64_t kCfDefaultTimeoutMs = 60000;
std::atomic<int64_t> cfFetchTimeoutMs{kCfDefaultTimeoutMs};
std::atomic<CfLogHook> cfLogHook{nullptr};

enum class ReaderKind { Event, Hydrate, Test };
enum class Outcome { Pending, Done, Failed, Cancelled, TimedOut, Disconnected };

struct CfReader {
    ReaderKind kind;
    int eventFd = -1;  // the event's descriptor (events)
    int pidFd = -1;    // the reading process (events)
    uint32_t pid = 0;
    std::string testPath;  // test reads: what CfAbortTestReads names
    std::set<CfRequestKey> requests;
    Outcome outcome = Outcome::Pending;
    bool answered = false;
    std::condition_variable cv;
};

struct CfRequest {
    CfRequestKey key = 0;
    CfTransferKey transfer = 0;
    uint64_t start = 0, end = 0;
    Outcome outcome = Outcome::Pending;
    Clock::time_point lastActivity;
    std::set<CfReader *> readers;
};

enum class TransferState { Active, Cancelled, TimedOut };

struct CfTransfer {
    CfTransferKey key = 0;
    CfConnectionKey connection = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;       // any descriptor of the file (keeps it reachable across renames)
    int writeFd = -1;  // a writable one, opened on the first transfer (or an event's)
    std::string path;  // POSIX, at the start
    TransferState state = TransferState::Active;
    std::set<CfRequestKey> pending;
    int callbacks = 0;  // callbacks of this transfer queued or running, and writes in progress
};

// Transfers writing into a file and a dehydration of it exclude each other.
struct CfFileGate {
    int writers = 0;          // transfers writing now
    bool dehydrating = false;
    // What every write puts back: the time before the first of the writes
    // going on (concurrent writes must not keep each other's).
    struct timespec keepMtime{};
};

struct CfConnection {
    CfConnectionKey key = 0;
    std::string rootPosix;
    std::u16string rootWin;  // as registered (Windows form)
    CfCallback fetch = nullptr;
    CfCallback cancel = nullptr;
    void *context = nullptr;
    uint32_t flags = 0;
    bool connected = true;
    CfSyncProviderStatus status = CF_PROVIDER_STATUS_IDLE;
    int inFlight = 0;  // callbacks queued or running
    std::map<std::pair<dev_t, ino_t>, std::string> watched;
};

// One callback to run on a worker.
struct CfCall {
    CfConnectionKey connection = 0;
    CfTransferKey transfer = 0;
    bool isFetch = true;
    CfCallback callback = nullptr;
    std::u16string volume, normalized;
    std::string identity;
    CfProcessInfo process;
    bool withProcess = false;
    bool resolveProcess = false;  // read /proc on the worker: the reader may hold locks /proc needs
    CfCallbackInfo info;
    CfCallbackParameters params;
};

thread_local CfConnectionKey cfCurrentConnection = 0;

struct CfEngine {
    std::mutex mu;
    std::condition_variable drained;  // a callback ended
    std::map<CfConnectionKey, std::unique_ptr<CfConnection>> connections;
    std::map<CfTransferKey, std::unique_ptr<CfTransfer>> transfers;
    std::map<CfRequestKey, std::unique_ptr<CfRequest>> requests;
    std::set<CfReader *> readers;
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> progress;
    int64_t nextKey = 1;
    std::map<std::pair<dev_t, ino_t>, CfFileGate> gates;
    std::condition_variable gateChanged;

    // fanotify
    bool probed = false;
    int fanFd = -1;
    // The group's keeper (see cfkeeper.h); its socket stays open while this
    // process runs: its end tells the keeper to take the group back.
    bool keeperWanted = false;
    std::string keeperProgram, keeperFolder;
    int keeperSock = -1;
    std::string unavailable;  // why reads are not intercepted
    bool loggedUnavailable = false;
    int wakeFd = -1;
    bool threadStarted = false;
    bool ending = false;  // the process is ending: no read is held any more

    // workers
    std::deque<std::shared_ptr<CfCall>> queue;
    std::condition_variable work;
    int idleWorkers = 0;
};

CfEngine &Engine()
{
    static CfEngine *engine = new CfEngine;  // lives for the process: workers may outlive statics
    return *engine;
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

// The connection whose root holds path (the deepest); null when none.
CfConnection *ConnectionFor(CfEngine &e, const std::string &path, std::string *rel = nullptr)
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

// --- fanotify ----------------------------------------------------------------------

void StartEngineThread(CfEngine &e);

// Sets up the fanotify group once. Caller holds the mutex.
void ProbeLocked(CfEngine &e)
{
    if (e.probed)
        return;
    e.probed = true;
    e.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd = -1;
    std::string keeperWhy;
    if (e.keeperWanted) {
        cfkeeper::Group group;
        if (cfkeeper::Acquire(e.keeperProgram, e.keeperFolder, group, keeperWhy)) {
            fd = group.groupFd;
            e.keeperSock = group.socketFd;
        }
    }
    if (fd < 0) {
        fd = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDWR | O_LARGEFILE | O_CLOEXEC);
        if (fd >= 0 && e.keeperWanted)
            CfLog(3, "No group keeper (" + keeperWhy +
                         "): reads of placeholders are held only while this program runs");
    }
    if (fd < 0) {
        e.unavailable = errno == EPERM ? "fanotify pre-content events need CAP_SYS_ADMIN"
                                       : std::string("fanotify is unavailable: ") + std::strerror(errno);
        if (!keeperWhy.empty())
            e.unavailable = keeperWhy;
        return;
    }
    // A kernel before 6.14 refuses the event type itself.
    char tmpl[] = "/tmp/vessix-cf-probe-XXXXXX";
    int probe = mkstemp(tmpl);
    if (probe >= 0) {
        unlink(tmpl);
        if (fanotify_mark(fd, FAN_MARK_ADD, FAN_PRE_ACCESS, probe, nullptr) != 0 && errno == EINVAL) {
            e.unavailable = "this kernel has no fanotify pre-content events (Linux 6.14 or later needed)";
            close(probe);
            close(fd);
            return;
        }
        fanotify_mark(fd, FAN_MARK_REMOVE, FAN_PRE_ACCESS, probe, nullptr);
        close(probe);
    }
    e.fanFd = fd;
}

void Wake(CfEngine &e)
{
    if (e.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(e.wakeFd, &one, sizeof one);
        (void)n;
    }
}

// Marks by descriptor where the descriptor allows it (O_PATH ones do not),
// else by name.
int CfMark(CfEngine &e, unsigned flags, int fd, const std::string &path)
{
    if (fanotify_mark(e.fanFd, flags, kCfWatchMask, fd, nullptr) == 0)
        return 0;
    if (path.empty())
        return -1;
    return fanotify_mark(e.fanFd, flags | FAN_MARK_DONT_FOLLOW, kCfWatchMask, AT_FDCWD, path.c_str());
}

// Adds or removes the mark of one file. Caller holds the mutex. A mark is
// added again even when the file is listed: the kernel drops the mark of a
// deleted inode, and a new file may get the same inode number.
void SetWatchLocked(CfEngine &e, CfConnection &c, int fd, const struct stat &st, bool watch)
{
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (e.fanFd < 0)
        return;
    if (watch) {
        std::string path = cfengine::RealPathOfFd(fd);
        if (!path.empty() && CfMark(e, FAN_MARK_ADD, fd, path) == 0)
            c.watched[id] = path;
    } else if (c.watched.erase(id)) {
        CfMark(e, FAN_MARK_REMOVE, fd, cfengine::RealPathOfFd(fd));
    }
}

// Marks or unmarks a file under whichever connected root holds it.
void WatchFileLocked(CfEngine &e, int fd, const struct stat &st, bool watch)
{
    std::string path = cfengine::RealPathOfFd(fd);
    CfConnection *c = path.empty() ? nullptr : ConnectionFor(e, path);
    if (c)
        SetWatchLocked(e, *c, fd, st, watch);
}

// Marks every placeholder below the root that is not fully resident.
void WatchTreeLocked(CfEngine &e, CfConnection &c, const std::string &dir, int depth)
{
    if (depth > 256)
        return;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            WatchTreeLocked(e, c, path, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            cfstate::State s;
            if (!cfstate::ReadPath(path.c_str(), s) || !s.placeholder ||
                cfstate::FullyResident(s.resident, cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size))))
                continue;
            int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                SetWatchLocked(e, c, fd, st, true);
                close(fd);
            }
        }
    }
    closedir(d);
}

// --- Workers ------------------------------------------------------------------------

void FinishCallLocked(CfEngine &e, const CfCall &call);

void WorkerBody()
{
    CfEngine &e = Engine();
    std::unique_lock<std::mutex> lock(e.mu);
    for (;;) {
        if (e.queue.empty()) {
            ++e.idleWorkers;
            bool woke = e.work.wait_for(lock, std::chrono::seconds(10), [&] { return !e.queue.empty(); });
            --e.idleWorkers;
            if (!woke)
                return;  // idle for long: the pool shrinks
            continue;
        }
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
    if (e.idleWorkers > 0) {
        e.work.notify_one();
    } else {
        std::thread(WorkerBody).detach();  // the pool grows; idle workers end by themselves
    }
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
        if (t.fd >= 0)
            close(t.fd);
        if (t.writeFd >= 0)
            close(t.writeFd);
        it = e.transfers.erase(it);
    }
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
    CfStrictlyInside(c.rootPosix, path, rel);
    rel16 = Utf8ToUtf16Lenient(rel);
    std::replace(rel16.begin(), rel16.end(), u'/', u'\\');
    std::u16string full = c.rootWin;
    while (full.size() > 1 && (full.back() == u'\\' || full.back() == u'/'))
        full.pop_back();
    full += u'\\';
    full += rel16;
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

// --- Readers and requests -----------------------------------------------------------------

void AnswerReaderLocked(CfEngine &e, CfReader &reader, Outcome outcome)
{
    if (reader.answered)
        return;
    reader.answered = true;
    reader.outcome = outcome;
    if (reader.kind == ReaderKind::Event) {
        if (e.fanFd >= 0 && reader.eventFd >= 0) {
            struct fanotify_response resp{};
            resp.fd = reader.eventFd;
            resp.response = outcome == Outcome::Done ? FAN_ALLOW : FAN_DENY_ERRNO(EIO);
            ssize_t n = write(e.fanFd, &resp, sizeof resp);
            (void)n;  // a reader that is gone has no event left to answer
        }
        if (reader.eventFd >= 0)
            close(reader.eventFd);
        if (reader.pidFd >= 0)
            close(reader.pidFd);
        reader.eventFd = reader.pidFd = -1;
        for (CfRequestKey k : reader.requests) {
            auto r = e.requests.find(k);
            if (r != e.requests.end())
                r->second->readers.erase(&reader);
        }
        e.readers.erase(&reader);
        delete &reader;
        return;
    }
    for (CfRequestKey k : reader.requests) {
        auto r = e.requests.find(k);
        if (r != e.requests.end())
            r->second->readers.erase(&reader);
    }
    reader.cv.notify_all();
}

// A reader is answered when all its requests are done, or with the first
// failure.
void UpdateReaderLocked(CfEngine &e, CfReader &reader)
{
    bool allDone = true;
    for (CfRequestKey k : reader.requests) {
        auto r = e.requests.find(k);
        Outcome o = r == e.requests.end() ? Outcome::Done : r->second->outcome;
        if (o == Outcome::Pending)
            allDone = false;
        else if (o != Outcome::Done) {
            AnswerReaderLocked(e, reader, o);
            return;
        }
    }
    if (allDone)
        AnswerReaderLocked(e, reader, Outcome::Done);
}

void EndRequestLocked(CfEngine &e, CfRequest &r, Outcome outcome)
{
    if (r.outcome != Outcome::Pending)
        return;
    r.outcome = outcome;
    auto t = e.transfers.find(r.transfer);
    if (t != e.transfers.end()) {
        t->second->pending.erase(r.key);
        if (outcome == Outcome::Cancelled && t->second->pending.empty())
            t->second->state = TransferState::Cancelled;
        if (outcome == Outcome::TimedOut)
            t->second->state = TransferState::TimedOut;
        CloseIdleTransferFdsLocked(*t->second);
    }
    std::vector<CfReader *> readers(r.readers.begin(), r.readers.end());
    for (CfReader *reader : readers)
        UpdateReaderLocked(e, *reader);
}

// Drops finished requests nobody waits for.
void PruneRequestsLocked(CfEngine &e)
{
    for (auto it = e.requests.begin(); it != e.requests.end();) {
        if (it->second->outcome != Outcome::Pending && it->second->readers.empty())
            it = e.requests.erase(it);
        else
            ++it;
    }
    ReapTransfersLocked(e);
}

CfTransfer &TransferForLocked(CfEngine &e, CfConnection &c, int fd, const struct stat &st,
                              const std::string &path)
{
    for (auto &[k, t] : e.transfers) {
        if (t->connection == c.key && t->dev == st.st_dev && t->ino == st.st_ino &&
            t->state == TransferState::Active)
            return *t;
    }
    auto t = std::make_unique<CfTransfer>();
    t->key = e.nextKey++;
    t->connection = c.key;
    t->dev = st.st_dev;
    t->ino = st.st_ino;
    t->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    t->path = path;
    CfTransfer &ref = *t;
    e.transfers[t->key] = std::move(t);
    return ref;
}

// Starts what a read of [start, end) needs: joins the pending requests that
// overlap it and raises fetches for the rest. False when nothing is missing.
// fd: a descriptor of the file (an event's may become the transfer's writer).
bool StartReadLocked(CfEngine &e, CfConnection &c, int fd, const std::string &path, const struct stat &st,
                     uint64_t start, uint64_t end, CfReader &reader, const CfProcessInfo *process,
                     int64_t optionalOffset, int64_t optionalLength)
{
    cfstate::State s;
    if (!cfstate::Read(fd, s) || !s.placeholder)
        return false;
    uint64_t size = cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size));
    cfstate::Ranges missing = cfstate::Missing(s.resident, start, end, size);
    if (missing.empty()) {
        if (cfstate::FullyResident(s.resident, size))
            SetWatchLocked(e, c, fd, st, false);
        return false;
    }
    CfTransfer &t = TransferForLocked(e, c, fd, st, path);
    if (reader.kind == ReaderKind::Event && t.writeFd < 0)
        t.writeFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // writes through it raise no events
    // Pending requests of the file already cover part of it.
    cfstate::Ranges rest = missing;
    for (CfRequestKey k : t.pending) {
        CfRequest &r = *e.requests[k];
        bool overlaps = false;
        for (auto [ms, me] : missing)
            overlaps = overlaps || (r.start < me && ms < r.end);
        if (!overlaps)
            continue;
        r.readers.insert(&reader);
        reader.requests.insert(r.key);
        cfstate::Remove(rest, r.start, r.end);
    }
    // Where a fetch's optional range must stop: at the first byte after its
    // required range that is resident or that another fetch brings, so that
    // a provider filling ahead of the reader never fetches those again.
    auto optionalEndAfter = [&](uint64_t from) {
        uint64_t stop = size;
        for (auto [rs, re] : s.resident)
            if (re > from)
                stop = std::min(stop, std::max(rs, from));
        for (CfRequestKey k : t.pending) {
            const CfRequest &r = *e.requests[k];
            if (r.end > from)
                stop = std::min(stop, std::max(r.start, from));
        }
        return stop;
    };
    for (auto [ms, me] : rest) {
        // Removing pending ranges may leave unaligned pieces: widen them again.
        uint64_t as = ms / cfstate::kBlock * cfstate::kBlock;
        uint64_t ae = std::min(size, (me + cfstate::kBlock - 1) / cfstate::kBlock * cfstate::kBlock);
        const uint64_t optionalEnd = std::max(optionalEndAfter(ae), ae);
        auto r = std::make_unique<CfRequest>();
        r->key = e.nextKey++;
        r->transfer = t.key;
        r->start = as;
        r->end = ae;
        r->lastActivity = Clock::now();
        r->readers.insert(&reader);
        reader.requests.insert(r->key);
        t.pending.insert(r->key);
        auto call = MakeCallLocked(e, c, t, *r, true, s.identity, static_cast<int64_t>(size), process);
        if (optionalLength > 0) {
            call->params.fetchData.optionalFileOffset = optionalOffset;
            call->params.fetchData.optionalLength = optionalLength;
        } else {
            // What follows that is missing and not being fetched: a provider
            // may fill ahead of the reader.
            call->params.fetchData.optionalFileOffset = static_cast<int64_t>(as);
            call->params.fetchData.optionalLength = static_cast<int64_t>(optionalEnd - as);
        }
        e.requests[r->key] = std::move(r);
        QueueCallLocked(e, call);
    }
    Wake(e);  // new deadlines
    return !reader.requests.empty();
}

// Tells the provider that a request it was fetching for has ended before its
// data came (flags: why): a cancel-fetch-data callback, when the request's
// connection is still connected and has one.
void QueueCancelLocked(CfEngine &e, const CfRequest &r, uint32_t flags)
{
    auto t = e.transfers.find(r.transfer);
    if (t == e.transfers.end())
        return;
    auto c = e.connections.find(t->second->connection);
    if (c == e.connections.end() || !c->second->connected || !c->second->cancel)
        return;
    struct stat st;
    int64_t size = fstat(t->second->fd, &st) == 0 ? st.st_size : 0;
    cfstate::State s;
    cfstate::Read(t->second->fd, s);
    auto call = MakeCallLocked(e, *c->second, *t->second, r, false, s.identity, size, nullptr);
    call->params.cancel.flags = flags;
    QueueCallLocked(e, call);
}

// A reader that went away: requests only it waited for are cancelled, with a
// cancel-fetch-data callback each.
void ReaderGoneLocked(CfEngine &e, CfReader &reader)
{
    std::vector<CfRequestKey> keys(reader.requests.begin(), reader.requests.end());
    for (CfRequestKey k : keys) {
        auto it = e.requests.find(k);
        if (it == e.requests.end())
            continue;
        CfRequest &r = *it->second;
        r.readers.erase(&reader);
        if (r.outcome != Outcome::Pending || !r.readers.empty())
            continue;
        EndRequestLocked(e, r, Outcome::Cancelled);
        QueueCancelLocked(e, r, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
    }
    AnswerReaderLocked(e, reader, Outcome::Cancelled);
}

void TimeOutLocked(CfEngine &e, CfRequest &r)
{
    EndRequestLocked(e, r, Outcome::TimedOut);
    QueueCancelLocked(e, r, CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
}

// --- The engine thread --------------------------------------------------------------------

void AnswerEvent(CfEngine &e, int eventFd, bool allow)
{
    struct fanotify_response resp{};
    resp.fd = eventFd;
    resp.response = allow ? FAN_ALLOW : FAN_DENY_ERRNO(EIO);
    ssize_t n = write(e.fanFd, &resp, sizeof resp);
    (void)n;
    close(eventFd);
}

// Whether an event is answered at once, without the mutex: our own process's
// I/O (never held, never fetched for: the mutex may be held by the thread
// that raised it) and events of no interest.
bool AnswerAtOnce(const struct fanotify_event_metadata *m)
{
    return static_cast<pid_t>(m->pid) == getpid() || !(m->mask & kCfWatchMask);
}

// One open or pre-content event of another process. Caller holds the mutex.
// Whatever the event's range, the whole file is fetched: a program that looks
// for holes (lseek, FIEMAP, which raise no event) must find none, and a part
// of the file left unfetched would be one. So is a cut (its event names only
// the page at the new end): the bytes it keeps are all there before it.
void HandleEventLocked(CfEngine &e, const struct fanotify_event_metadata *m)
{
    if (m->fd < 0)
        return;  // a queue overflow carries no file
    if (AnswerAtOnce(m)) {
        AnswerEvent(e, m->fd, true);
        return;
    }
    const uint64_t start = 0, end = UINT64_MAX;
    struct stat st;
    std::string path = cfengine::RealPathOfFd(m->fd);
    if (fstat(m->fd, &st) != 0) {
        AnswerEvent(e, m->fd, false);
        return;
    }
    std::string rel;
    CfConnection *c = e.ending ? nullptr : ConnectionFor(e, path, &rel);
    if (!c) {
        // Not below a connected root (moved out, or its root went): the data
        // cannot come; a file that needs none reads on.
        cfstate::State s;
        bool needs = cfstate::Read(m->fd, s) && s.placeholder &&
                     !cfstate::Missing(s.resident, start, end,
                                       cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size))).empty();
        AnswerEvent(e, m->fd, !needs);
        return;
    }
    auto *reader = new CfReader;
    reader->kind = ReaderKind::Event;
    reader->eventFd = m->fd;
    reader->pid = static_cast<uint32_t>(m->pid);
    e.readers.insert(reader);
    CfProcessInfo process;  // filled in by the worker
    process.processId = reader->pid;
    if (!StartReadLocked(e, *c, m->fd, path, st, start, end, *reader, &process, 0, 0)) {
        AnswerReaderLocked(e, *reader, Outcome::Done);
        return;
    }
    reader->pidFd = static_cast<int>(syscall(SYS_pidfd_open, m->pid, 0));
    if (reader->pidFd < 0 && errno == ESRCH)
        ReaderGoneLocked(e, *reader);  // gone already
    // Otherwise (no descriptor left, say) the reader is not watched: its
    // fetches end by themselves or at their deadline.
}

// Whether the process of a pidfd has ended (its pidfd reads as ready).
bool ProcessEnded(int pidFd)
{
    struct pollfd p = {pidFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

void EngineBody()
{
    CfEngine &e = Engine();
    std::vector<char> buf(64 * 1024);
    for (;;) {
        std::vector<struct pollfd> fds;
        std::vector<CfReader *> watchedReaders;
        int timeoutMs = -1;
        int fanFd = -1;
        {
            std::lock_guard<std::mutex> lock(e.mu);
            fds.push_back({e.wakeFd, POLLIN, 0});
            fanFd = e.fanFd;
            if (fanFd >= 0)
                fds.push_back({fanFd, POLLIN, 0});
            for (CfReader *r : e.readers) {
                if (r->kind == ReaderKind::Event && r->pidFd >= 0) {
                    fds.push_back({r->pidFd, POLLIN, 0});
                    watchedReaders.push_back(r);
                }
            }
            auto now = Clock::now();
            auto limit = std::chrono::milliseconds(cfFetchTimeoutMs.load());
            for (auto &[k, r] : e.requests) {
                if (r->outcome != Outcome::Pending)
                    continue;
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->lastActivity + limit - now)
                                .count() + 1;
                left = std::max<int64_t>(left, 0);
                if (timeoutMs < 0 || left < timeoutMs)
                    timeoutMs = static_cast<int>(std::min<int64_t>(left, 60000));
            }
        }
        int n = poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR)
            continue;
        // Events are read before the mutex is taken: those answered at once
        // must not wait for a thread that holds it while it opens or reads a
        // watched file itself.
        std::vector<char> held;
        if (fanFd >= 0 && (fds[1].revents & POLLIN)) {
            for (;;) {
                ssize_t len = read(fanFd, buf.data(), buf.size());
                if (len <= 0)
                    break;
                auto *m = reinterpret_cast<const struct fanotify_event_metadata *>(buf.data());
                for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                    if (m->fd >= 0 && AnswerAtOnce(m))
                        AnswerEvent(e, m->fd, true);
                    else
                        held.insert(held.end(), reinterpret_cast<const char *>(m),
                                    reinterpret_cast<const char *>(m) + m->event_len);
                }
            }
        }
        std::lock_guard<std::mutex> lock(e.mu);
        size_t idx = 0;
        if (fds[idx++].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(e.wakeFd, &v, sizeof v);
            (void)r;
        }
        if (fanFd >= 0)
            ++idx;
        for (size_t pos = 0; pos + sizeof(struct fanotify_event_metadata) <= held.size();) {
            struct fanotify_event_metadata m;
            std::memcpy(&m, held.data() + pos, sizeof m);
            HandleEventLocked(e, &m);
            pos += m.event_len;
        }
        for (size_t i = 0; i < watchedReaders.size(); ++i, ++idx) {
            // The reader polled may have been answered meanwhile, its pidfd's
            // number and its memory taken by a new reader: only the new
            // reader's own pidfd says whether that process has ended.
            if ((fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) && e.readers.count(watchedReaders[i]) &&
                watchedReaders[i]->pidFd == fds[idx].fd && !watchedReaders[i]->answered &&
                ProcessEnded(watchedReaders[i]->pidFd))
                ReaderGoneLocked(e, *watchedReaders[i]);
        }
        auto now = Clock::now();
        auto limit = std::chrono::milliseconds(cfFetchTimeoutMs.load());
        std::vector<CfRequest *> expired;
        for (auto &[k, r] : e.requests)
            if (r->outcome == Outcome::Pending && now - r->lastActivity >= limit)
                expired.push_back(r.get());
        for (CfRequest *r : expired)
            TimeOutLocked(e, *r);
        PruneRequestsLocked(e);
    }
}

// When the process ends, the kernel lets the reads it still holds for us
// go on, and a placeholder's missing data would read as zeros: the waiting
// readers fail instead, and so does every read that comes while it ends.
void FailReadersAtExit()
{
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    e.ending = true;
    std::vector<CfReader *> waiting(e.readers.begin(), e.readers.end());
    for (CfReader *reader : waiting)
        AnswerReaderLocked(e, *reader, Outcome::Disconnected);
}

void StartEngineThread(CfEngine &e)
{
    if (e.threadStarted)
        return;
    e.threadStarted = true;
    std::thread(EngineBody).detach();  // serves the process until it ends
    std::atexit(FailReadersAtExit);
}

CfConnection *ConnectionByKeyLocked(CfEngine &e, CfConnectionKey key)
{
    auto it = e.connections.find(key);
    return it == e.connections.end() ? nullptr : it->second.get();
}

// The reader's wait for the hydrate call and test reads.
HRESULT WaitReader(CfEngine &e, std::unique_lock<std::mutex> &lock, CfReader &reader)
{
    reader.cv.wait(lock, [&] { return reader.answered; });
    e.readers.erase(&reader);
    PruneRequestsLocked(e);
    switch (reader.outcome) {
    case Outcome::Done: return S_OK;
    case Outcome::Cancelled: return CF_E_REQUEST_CANCELED;
    case Outcome::TimedOut: return CF_E_REQUEST_TIMEOUT;
    case Outcome::Disconnected: return CF_E_NOT_CONNECTED;
    default: return CF_E_UNSUCCESSFUL;
    }
}

HRESULT ReadAndWait(int fd, uint64_t start, uint64_t end, ReaderKind kind, const std::string &testPath,
                    const CfProcessInfo &process, int64_t optionalOffset, int64_t optionalLength)
{
    CfEngine &e = Engine();
    struct stat st;
    if (fstat(fd, &st) != 0)
        return HResultFromWin32(Win32FromErrno(errno));
    std::string path = cfengine::RealPathOfFd(fd);
    cfstate::State s;
    if (!cfstate::Read(fd, s) || !s.placeholder)
        return CF_E_NOT_A_CLOUD_FILE;
    std::unique_lock<std::mutex> lock(e.mu);
    if (cfstate::Missing(s.resident, start, end, static_cast<uint64_t>(st.st_size)).empty())
        return S_OK;
    CfConnection *c = ConnectionFor(e, path);
    if (!c)
        return CF_E_NOT_CONNECTED;
    CfReader reader;
    reader.kind = kind;
    reader.testPath = testPath;
    e.readers.insert(&reader);
    if (!StartReadLocked(e, *c, fd, path, st, start, end, reader, &process, optionalOffset, optionalLength)) {
        e.readers.erase(&reader);
        return S_OK;
    }
    return WaitReader(e, lock, reader);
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

}  // namespace

// --- Internal interface -------------------------------------------------------------------

namespace cfengine {

void Log(int severity, const std::string &text) { CfLog(severity, text); }

void Rewatch(int fd, const cfstate::State &state, uint64_t size)
{
    CfEngine &e = Engine();
    {
        // Without a connected sync root nothing is watched: the file's path
        // need not be looked up (the usual case while placeholders are made).
        std::lock_guard<std::mutex> lock(e.mu);
        bool anyConnected = false;
        for (const auto &entry : e.connections)
            anyConnected = anyConnected || entry.second->connected;
        if (!anyConnected)
            return;
    }
    std::string path = RealPathOfFd(fd);
    struct stat st;
    if (path.empty() || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::lock_guard<std::mutex> lock(e.mu);
    CfConnection *c = ConnectionFor(e, path);
    if (!c)
        return;
    bool watch = state.placeholder && !cfstate::FullyResident(state.resident, cfstate::FetchableEnd(state, size));
    SetWatchLocked(e, *c, fd, st, watch);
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
    CfEngine &e = Engine();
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
                if (t.fd >= 0)
                    close(t.fd);
                if (t.writeFd >= 0)
                    close(t.writeFd);
                it = e.transfers.erase(it);
            } else {
                ++it;
            }
        }
    }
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
    int flags = fcntl(fd, F_GETFL);
    cfstate::State current;
    bool resident = cfstate::Read(fd, current) && current.placeholder && fullyResident(current);
    bool lease = resident && flags >= 0 && (flags & O_PATH);
    if (lease) {
        std::lock_guard<std::mutex> lock(e.mu);
        WatchFileLocked(e, fd, st, false);
    }
    int wfd = open(FdPath(fd).c_str(), O_RDWR | O_CLOEXEC);
    int openErr = errno;
    bool leased = false;
    if (lease) {
        {
            std::lock_guard<std::mutex> lock(e.mu);
            WatchFileLocked(e, fd, st, true);
        }
        if (wfd >= 0) {
            fcntl(wfd, F_SETSIG, SIGURG);  // signals a lease break; ignored unless handled
            leased = fcntl(wfd, F_SETLEASE, F_WRLCK) == 0;
        }
        if (wfd < 0 || (!leased && (errno == EAGAIN || errno == EBUSY))) {
            std::lock_guard<std::mutex> lock(e.mu);
            WatchFileLocked(e, fd, st, false);
            if (wfd < 0)
                return HResultFromWin32(Win32FromErrno(openErr));
            close(wfd);
            return CF_E_IN_USE;
        }
    }
    if (wfd < 0)
        return HResultFromWin32(Win32FromErrno(openErr));
    HRESULT hr = S_OK;
    struct stat kept = st;  // the times the punch keeps: taken while no transfer writes
    {
        std::unique_lock<std::mutex> lock(e.mu);
        e.gateChanged.wait(lock, [&] { return !e.gates[id].dehydrating && e.gates[id].writers == 0; });
        // A fetch going on serves a reader (or a hydrate call); a file that
        // became fully resident meanwhile may have been opened unseen.
        bool busy = !cfstate::Read(fd, current) || !current.placeholder || (!resident && fullyResident(current));
        for (auto &[k, t] : e.transfers)
            busy = busy || (t->dev == st.st_dev && t->ino == st.st_ino && !t->pending.empty());
        // Checked here, with no transfer writing: one between its write and
        // putting the time back would make the file look modified.
        bool stated = fstat(fd, &kept) == 0;
        bool modified = requireInSync && !busy && (!stated || !current.inSync || cfstate::Modified(current, kept));
        if (busy || modified) {
            e.gates.erase(id);
            hr = busy ? CF_E_IN_USE : CF_E_NOT_IN_SYNC;
        } else {
            e.gates[id].dehydrating = true;
            // Not resident before the first byte goes.
            state.resident = current.resident;
            for (auto [s, x] : cut)
                cfstate::Remove(state.resident, s, x);
            if (!cfstate::Write(fd, state))
                hr = HResultFromWin32(Win32FromErrno(errno));
            else
                WatchFileLocked(e, fd, st, true);
        }
    }
    if (hr != CF_E_IN_USE && hr != CF_E_NOT_IN_SYNC) {
        for (auto [s, x] : cut) {
            if (Failed(hr))
                break;
            if (fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(s),
                          static_cast<off_t>(x - s)) != 0)
                hr = HResultFromWin32(Win32FromErrno(errno));
        }
        struct timespec times[2] = {kept.st_atim, kept.st_mtim};
        futimens(wfd, times);
        std::lock_guard<std::mutex> lock(e.mu);
        e.gates.erase(id);
        e.gateChanged.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(e.mu);
        cfstate::State now;
        bool placeholder = cfstate::Read(fd, now) && now.placeholder;
        WatchFileLocked(e, fd, st, placeholder && !fullyResident(now));
    }
    if (leased)
        fcntl(wfd, F_SETLEASE, F_UNLCK);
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

    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    for (auto &[k, other] : e.connections)
        if (other->connected && other->rootPosix == rootPosix)
            return CF_E_ALREADY_CONNECTED;
    ProbeLocked(e);
    if (e.fanFd >= 0) {
        // The file system must take pre-content marks too (tmpfs does not).
        int dfd = open(rootPosix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0 && fanotify_mark(e.fanFd, FAN_MARK_ADD, FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD, dfd, nullptr) == 0) {
            fanotify_mark(e.fanFd, FAN_MARK_REMOVE, FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD, dfd, nullptr);
        } else if (!e.loggedUnavailable) {
            e.loggedUnavailable = true;
            CfLog(3, "Reads of placeholders under " + rootPosix +
                         " are not intercepted (the file system takes no fanotify pre-content marks); "
                         "only explicit hydration is available");
        }
        if (dfd >= 0)
            close(dfd);
    } else if (!e.loggedUnavailable) {
        e.loggedUnavailable = true;
        CfLog(3, "Reads of placeholders are not intercepted (" + e.unavailable +
                     "); only explicit hydration is available");
    }
    StartEngineThread(e);
    c->key = e.nextKey++;
    *key = c->key;
    CfConnection &ref = *c;
    e.connections[c->key] = std::move(c);
    WatchTreeLocked(e, ref, rootPosix, 0);
    return S_OK;
}

HRESULT CfDisconnectSyncRoot(CfConnectionKey key)
{
    CfEngine &e = Engine();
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
    if (e.fanFd >= 0 && e.keeperSock < 0) {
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
            if (it->second->fd >= 0)
                close(it->second->fd);
            if (it->second->writeFd >= 0)
                close(it->second->writeFd);
            it = e.transfers.erase(it);
        } else {
            ++it;
        }
    }
    PruneRequestsLocked(e);
    return S_OK;
}

HRESULT CfExecute(const CfOperationInfo *info, CfOperationParameters *params)
{
    if (!info || !params)
        return E_INVALIDARG;
    CfEngine &e = Engine();
    std::unique_lock<std::mutex> lock(e.mu);
    CfConnection *c = ConnectionByKeyLocked(e, info->connectionKey);
    if (!c)
        return E_INVALIDARG;
    if (!c->connected)
        return CF_E_NOT_CONNECTED;
    auto it = e.transfers.find(info->transferKey);
    if (it == e.transfers.end() || it->second->connection != c->key)
        return E_INVALIDARG;
    CfTransfer &t = *it->second;
    if (t.state == TransferState::Cancelled)
        return CF_E_REQUEST_CANCELED;
    if (t.state == TransferState::TimedOut)
        return CF_E_REQUEST_TIMEOUT;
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
            int opened = open(name.c_str(), O_RDWR | O_CLOEXEC);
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
            gate.keepMtime = !released ? st.st_mtim : fstat(t.fd, &now) == 0 ? now.st_mtim : st.st_mtim;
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
    cfstate::State s;
    if (!cfstate::Read(t.fd, s) || !s.placeholder)
        return CF_E_NOT_A_CLOUD_FILE;
    cfstate::Add(s.resident, ustart, uend);
    s.contentEnd = std::min(s.contentEnd, static_cast<uint64_t>(st.st_size));
    if (!cfstate::Write(t.fd, s))
        return HResultFromWin32(Win32FromErrno(errno));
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
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    CfConnection *c = ConnectionByKeyLocked(e, key);
    if (!c)
        return E_INVALIDARG;
    if (!c->connected)
        return CF_E_NOT_CONNECTED;
    auto it = e.transfers.find(transferKey);
    if (it == e.transfers.end() || it->second->connection != key)
        return E_INVALIDARG;
    CfTransfer &t = *it->second;
    if (t.state == TransferState::Cancelled)
        return CF_E_REQUEST_CANCELED;
    if (t.state == TransferState::TimedOut)
        return CF_E_REQUEST_TIMEOUT;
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
    CfEngine &e = Engine();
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
    CfEngine &e = Engine();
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
    CfEngine &e = Engine();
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
    CfEngine &e = Engine();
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
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    Wake(e);
}

bool CfReadsIntercepted(std::string *reason, const WinPath *folder)
{
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    ProbeLocked(e);
    if (reason)
        *reason = e.unavailable;
    if (e.fanFd < 0 || !folder)
        return e.fanFd >= 0;
    PosixPath p;
    int dfd = MapPath(*folder, p) ? open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    bool ok = dfd >= 0 &&
              fanotify_mark(e.fanFd, FAN_MARK_ADD, FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD, dfd, nullptr) == 0;
    if (ok)
        fanotify_mark(e.fanFd, FAN_MARK_REMOVE, FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD, dfd, nullptr);
    else if (reason)
        *reason = "the file system of " + p.Text() + " takes no fanotify pre-content marks";
    if (dfd >= 0)
        close(dfd);
    return ok;
}

void SetCfLogHook(CfLogHook hook) { cfLogHook = hook; }

void SetCfGroupKeeper(const std::string &program, const std::string &folder)
{
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    e.keeperWanted = true;
    e.keeperProgram = program;
    e.keeperFolder = folder;
}

std::string CfGroupKeeperFolder() { return cfkeeper::DefaultFolder(); }

int RunCfGroupKeeper(const std::string &folder, int readyFd) { return cfkeeper::RunKeeper(folder, readyFd); }

bool CfGroupKept()
{
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    return e.keeperSock >= 0;
}

std::vector<std::pair<int64_t, int64_t>> CfRecordedProgress(const std::string &posixPath)
{
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    auto it = e.progress.find(posixPath);
    return it == e.progress.end() ? std::vector<std::pair<int64_t, int64_t>>{} : it->second;
}

void CfClearRecordedProgress()
{
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    e.progress.clear();
}

bool CfFileWatched(const WinPath &path)
{
    PosixPath p;
    struct stat st;
    if (!MapPath(path, p) || lstat(p.c_str(), &st) != 0)
        return false;
    CfEngine &e = Engine();
    std::lock_guard<std::mutex> lock(e.mu);
    for (auto &[k, c] : e.connections)
        if (c->watched.count({st.st_dev, st.st_ino}))
            return true;
    return false;
}

}  // namespace plat

#undef FAN_DENY_ERRNO
