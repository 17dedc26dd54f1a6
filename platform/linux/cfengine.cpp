// The cloud-files engine of the process and its connections: the slot that
// holds the engine, sync-root connections and the provider's status, and the
// entry points of the placeholder calls (watching, hydrating).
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
//
// The engine's other parts: the fanotify group, its marks and events
// (cfevents.cpp); readers and the requests they wait for (cfreaders.cpp);
// callbacks on the workers and the transfers' life (cfcalls.cpp); the
// provider's transfers (cftransfer.cpp); the flusher (cfflusher.cpp);
// dehydration (cfdehydrate.cpp); what is read of /proc (cfproc.cpp); the
// hooks for tests (cftesting.cpp).

#include "platform/cloudfiles.h"
#include "platform/linux/cfcore.h"
#include "platform/linux/cfengine.h"
#include "platform/linux/fancore.h"
#include "platform/linux/keeperclient.h"
#include "platform/linux/cfproc.h"
#include "platform/linux/fileobject.h"
#include "platform/linux/cfstate.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "platform/syncroot.h"

namespace plat {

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
    for (auto &[id, put] : unmarksPutOff)
        close(put.fd);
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

CfConnection *ConnectionFor(CfEngine &e, const std::string &path, std::string *rel)
{
    CfConnection *best = nullptr;
    std::string bestRel;
    for (auto &[k, c] : e.connections) {
        std::string r;
        if (c->connected && fancore::StrictlyInside(c->rootPosix, path, r) &&
            (!best || c->rootPosix.size() > best->rootPosix.size())) {
            best = c.get();
            bestRel = r;
        }
    }
    if (best && rel)
        *rel = bestRel;
    return best;
}

// Whether the file system of a folder takes pre-content marks: a folder
// mark added and removed at once (by the keeper, on a folder of its user).
bool TakesMarksLocked(CfEngine &e, const std::string &folder)
{
    if (e.kept)
        return KeeperRequestLocked(e, keeper::kProbe, folder) == 0;
    std::string why;
    return fancore::ProbeFolder(e.fanFd, folder, fancore::kAnyUser, why) == 0;
}

CfConnection *ConnectionByKeyLocked(CfEngine &e, CfConnectionKey key)
{
    auto it = e.connections.find(key);
    return it == e.connections.end() ? nullptr : it->second.get();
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
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    bool watch = state.placeholder && !cfstate::FullyResident(state.resident, cfstate::FetchableEnd(state, size));
    // Without a connected sync root nothing is watched: the file's path need
    // not be looked up (the usual case while placeholders are made). What is
    // stored unwatched is noted: a connect walks its root then.
    bool anyConnected = false;
    for (const auto &entry : e.connections)
        anyConnected = anyConnected || entry.second->connected;
    if (!anyConnected) {
        if (watch)
            e.unwatchedStoreNs = keeper::MonotonicNs();
        return;
    }
    // The path the caller opened the file by saves a lookup of its link in
    // /proc; one outside every connected root (a root reached through a
    // symbolic link, say) is looked up as the kernel names it.
    std::string path = openedPath;
    CfConnection *c = path.empty() ? nullptr : ConnectionFor(e, path);
    if (!c) {
        lock.unlock();
        path = LinkPathOfFd(fd);
        lock.lock();
        c = path.empty() ? nullptr : ConnectionFor(e, path);
        if (!c) {
            if (watch)
                e.unwatchedStoreNs = keeper::MonotonicNs();
            return;
        }
    }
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

namespace {

// The name a file made unnamed will have as the kernel names it: its
// folder's real path (a root reached through a link, say, names it
// otherwise). The kernel names the unnamed file itself "<folder>/#<inode>
// (deleted)": one call tells the folder.
std::string UnnamedFilePath(int fd, const std::string &givenPath)
{
    const size_t slash = givenPath.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return givenPath;
    const std::string link = cfcore::ReadLinkText(FdPath(fd));
    const size_t at = link.rfind('/');
    if (at != std::string::npos && link[0] == '/' && link.compare(at, 2, "/#") == 0 &&
        link.size() > 10 && link.compare(link.size() - 10, 10, " (deleted)") == 0)
        return (at == 0 ? std::string() : link.substr(0, at)) + givenPath.substr(slash);
    char *real = realpath(givenPath.substr(0, slash).c_str(), nullptr);
    if (!real)
        return givenPath;
    std::string path = std::string(real) + givenPath.substr(slash);
    free(real);
    return path;
}

}  // namespace

uint64_t AskUnnamedMark(int fd, const std::string &givenPath)
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return 0;
    CfEngine &e = *engine;
    const std::string path = UnnamedFilePath(fd, givenPath);
    std::lock_guard<std::mutex> lock(e.mu);
    if (!e.kept || e.keeperReq < 0 || !ConnectionFor(e, path))
        return 0;
    return SendKeptLocked(e, keeper::kMarkUnnamed, path, 0, fd);
}

bool WatchUnnamed(int fd, const std::string &givenPath, uint64_t asked)
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return true;
    CfEngine &e = *engine;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const std::string path = UnnamedFilePath(fd, givenPath);
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    std::unique_lock<std::mutex> lock(e.mu);
    if (asked != 0) {
        std::string why;
        const int err = AwaitReplyLocked(e, asked, why);
        if (err == 0) {
            if (CfConnection *c = ConnectionFor(e, path))
                c->watched[id] = path;
            return true;
        }
        if (err != ECONNRESET) {
            CfLog(3, "The group keeper refused to mark " + path + ": " + why);
            return false;
        }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        CfConnection *c = ConnectionFor(e, path);
        if (!Intercepting(e))
            return true;
        if (!c) {
            // Made where no connected root holds it: a connect walks its
            // root then, rather than take a walk that began before.
            e.unwatchedStoreNs = keeper::MonotonicNs();
            return true;
        }
        if (!e.kept) {
            if (CfMark(e, FAN_MARK_ADD, fd, path) != 0)
                return false;
            c->watched[id] = path;
            return true;
        }
        if (e.keeperReq >= 0) {
            const int err = KeeperRequestLocked(e, keeper::kMarkUnnamed, path, 0, fd);
            if (err == 0) {
                if ((c = ConnectionFor(e, path)))
                    c->watched[id] = path;
                return true;
            }
            if (err != ECONNRESET)
                return false;  // refused by a keeper that runs
        }
        // The keeper went: its successor is reached within moments.
        if (e.stopped || Clock::now() >= deadline)
            return false;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
    }
}

uint64_t KeeperEpoch()
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return 0;
    std::lock_guard<std::mutex> lock(engine->mu);
    return engine->keeperEpoch;
}

bool EnsureWatched(int fd, uint64_t epoch)
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return true;
    CfEngine &e = *engine;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    std::unique_lock<std::mutex> lock(e.mu);
    // A new keeper is reached by the engine thread within a second or so of
    // the old one's end; a few seconds cover a keeper replaced under load.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        const bool went = e.kept && (e.keeperSock < 0 || e.keeperEpoch != epoch);
        if (!went)
            return MarkedLocked(e, fd, st);
        if (e.stopped || Clock::now() >= deadline)
            return false;
        if (e.keeperSock >= 0 && e.keeperReq >= 0) {
            // Asked of the keeper there is now, and waited for.
            epoch = e.keeperEpoch;
            WatchFileLocked(e, fd, st, true);
            continue;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
    }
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
    // The keeper serves the root from now on. The root is walked once: a
    // keeper that walked it at its start, just now, gives what it found
    // and marked (taken here instead of a walk); else the walk below finds
    // it, and the keeper marks it then.
    std::vector<CfStartFound> taken;
    const bool fromKeeper = e.kept && ServeFromStartWalkLocked(e, rootPosix, taken);
    // The walk, or the mending of what the keeper found, goes without the
    // mutex (reads of other roots are answered meanwhile); files made
    // meanwhile are marked as they are made.
    lock.unlock();
    std::vector<CfFound> found, marked;
    if (fromKeeper)
        SortStartFound(taken, marked, found);
    else
        FindUnresident(rootPosix, found);
    taken.clear();
    lock.lock();
    WatchMarkedLocked(e, connection, marked);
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
        KeeperTellLocked(e, keeper::kUnserve, c->rootPosix);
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

void CfStartIsOver()
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    e.startOver = true;
    KeeperTellLocked(e, keeper::kStarted, std::string());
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
    {
        // A thread may still write an answer or remove a mark put off until
        // it let the mutex go: it finds the group closed, never another file
        // by its number.
        std::lock_guard<std::mutex> answers(e.answerMu);
        std::unique_lock<std::mutex> unmarks(e.unmarkMu);
        e.unmarkDone.wait(unmarks, [&] {
            for (const auto &[id, put] : e.unmarksPutOff)
                if (put.removing)
                    return false;
            return true;
        });
        if (e.fanFd >= 0)
            close(e.fanFd);
        e.fanFd = -1;
    }
    for (int *fd : {&e.keeperSock, &e.keeperReq, &e.wakeFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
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

bool CfGroupKept()
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    return e.kept && e.keeperSock >= 0;
}

}  // namespace plat
