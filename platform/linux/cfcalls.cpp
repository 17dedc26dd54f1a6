// Callbacks on the workers, and the transfers they serve: a call is made for
// a transfer's request, queued as one work item of the process's thread
// pool, run there without the engine's mutex and finished; a transfer lives
// while fetches are pending on it or calls use it, and is forgotten after.

#include "platform/linux/cfcore.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "platform/path.h"
#include "platform/text.h"
#include "platform/threadpool.h"
#include "platform/linux/cfengine.h"
#include "platform/linux/cfproc.h"
#include "platform/linux/fancore.h"
#include "platform/linux/fileobject.h"
#include "platform/linux/spinwait.h"

namespace plat::cfcore {

namespace {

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

// Runs a queued callback of an engine: the one given when it is still
// queued, else the first queued. One work item of the process's thread pool
// per queued call (or a thread that runs its own, CfCallsHere).
void RunQueuedCall(CfEngine &e, const std::shared_ptr<CfCall> &own = nullptr)
{
    std::unique_lock<std::mutex> lock(e.mu, std::defer_lock);
    spinwait::Lock(lock);
    if (e.queue.empty())
        return;
    auto at = own ? std::find(e.queue.begin(), e.queue.end(), own) : e.queue.end();
    if (at == e.queue.end())
        at = e.queue.begin();
    std::shared_ptr<CfCall> call = *at;
    e.queue.erase(at);
    auto it = e.connections.find(call->connection);
    bool run = it != e.connections.end() && it->second->connected && call->callback;
    auto t = e.transfers.find(call->transfer);
    if (run && call->isFetch && t != e.transfers.end() && t->second->fd < 0) {
        // The transfer holds no descriptor of its file: none could be had
        // (the process at its limit of open files), and its data could never
        // be written. The fetch fails at once, its readers with EIO, rather
        // than wait for its deadline; the provider is not asked.
        auto r = e.requests.find(call->info.requestKey);
        if (r != e.requests.end())
            EndRequestLocked(e, *r->second, Outcome::Failed);
        CfLog(2, "A fetch of " + t->second->path + " failed: no descriptor of the file could be had");
        run = false;
    }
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
        spinwait::Lock(lock);
    }
    FinishCallLocked(e, *call);
}

}  // namespace

void QueueCallLocked(CfEngine &e, std::shared_ptr<CfCall> call)
{
    auto it = e.connections.find(call->connection);
    if (it == e.connections.end())
        return;
    ++it->second->inFlight;
    auto t = e.transfers.find(call->transfer);
    if (t != e.transfers.end())
        ++t->second->callbacks;
    if (CfCallsHere *here = CfCallsHere::Active()) {
        here->Add(call);
        e.queue.push_back(std::move(call));
        return;
    }
    e.queue.push_back(std::move(call));
    // The work item holds the engine: a stop frees it only after the item.
    std::function<void()> run = [engine = e.shared_from_this()] { RunQueuedCall(*engine); };
    if (CfAfterUnlock::Active()) {
        CfAfterUnlock::Defer([run] {
            // No thread could be had: the call runs here, the mutex let go.
            if (!TrySubmitThreadpoolCallback(run))
                run();
        });
        return;
    }
    if (!TrySubmitThreadpoolCallback(std::move(run)))
        throw std::system_error(ENOMEM, std::generic_category(), "no thread for a cloud-files callback");
}

namespace {

thread_local CfAfterUnlock *cfAfterUnlock = nullptr;
thread_local CfCallsHere *cfCallsHere = nullptr;

}  // namespace

CfCallsHere::CfCallsHere() : outer_(cfCallsHere) { cfCallsHere = this; }

CfCallsHere::~CfCallsHere() { cfCallsHere = outer_; }

CfCallsHere *CfCallsHere::Active() { return cfCallsHere; }

void CfCallsHere::Run(CfEngine &e)
{
    // The callbacks queue and defer as on any worker: nothing of theirs
    // waits for this thread's own scopes.
    CfCallsHere *here = cfCallsHere;
    CfAfterUnlock *after = cfAfterUnlock;
    cfCallsHere = nullptr;
    cfAfterUnlock = nullptr;
    std::vector<std::shared_ptr<CfCall>> calls;
    calls.swap(calls_);
    for (const auto &call : calls)
        RunQueuedCall(e, call);
    cfCallsHere = here;
    cfAfterUnlock = after;
}

FdCloser::~FdCloser()
{
    if (fd >= 0)
        close(fd);
}

CfAfterUnlock::CfAfterUnlock() : outer_(cfAfterUnlock) { cfAfterUnlock = this; }

CfAfterUnlock::~CfAfterUnlock()
{
    cfAfterUnlock = outer_;
    Run();
}

void CfAfterUnlock::Run()
{
    while (!work_.empty()) {
        std::vector<std::function<void()>> now;
        now.swap(work_);
        for (auto &w : now)
            w();
    }
}

bool CfAfterUnlock::Active() { return cfAfterUnlock != nullptr; }

void CfAfterUnlock::Defer(std::function<void()> work)
{
    if (cfAfterUnlock)
        cfAfterUnlock->work_.push_back(std::move(work));
    else
        work();
}

void CloseIdleTransferFdsLocked(CfTransfer &t)
{
    if (!t.pending.empty() || t.callbacks > 0)
        return;
    if (t.writeFd >= 0) {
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

std::shared_ptr<CfCall> MakeCallLocked(CfEngine &e, CfConnection &c, CfTransfer &t, const CfRequest &r,
                                       bool isFetch, const std::string &identity, int64_t size,
                                       const CfProcessInfo *process, const std::string *knownPath)
{
    auto call = std::make_shared<CfCall>();
    call->connection = c.key;
    call->transfer = t.key;
    call->isFetch = isFetch;
    call->callback = isFetch ? c.fetch : c.cancel;
    std::string rel;
    std::u16string rel16;
    std::string path = knownPath ? *knownPath : cfengine::RealPathOfFd(t.fd);
    if (path.empty())
        path = t.path;
    std::u16string full;
    WinPath outside;
    if (fancore::StrictlyInside(c.rootPosix, path, rel)) {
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

}  // namespace plat::cfcore
