// Readers and the requests they wait for: what a read needs fetched, the
// answers when the fetches end, and the cancel callbacks of fetches nobody
// waits for any more.

#include "platform/linux/cfcore.h"
#include "platform/linux/spinwait.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "platform/linux/cfengine.h"

namespace plat::cfcore {

// --- Readers and requests -----------------------------------------------------------------

void AnswerReaderLocked(CfEngine &e, CfReader &reader, Outcome outcome)
{
    if (reader.answered)
        return;
    reader.answered = true;
    reader.outcome = outcome;
    if (reader.parked) {
        reader.parked = false;
        auto storing = e.storing.find(reader.parkedOn);
        if (storing != e.storing.end())
            std::erase(storing->second.waiting, &reader);
    }
    if (reader.kind == ReaderKind::Event) {
        if (outcome == Outcome::Done && !e.kept && CfAfterUnlock::Active()) {
            // A reader let through is answered once the mutex is let go: the
            // answer's calls (the close, and the write that wakes the
            // reader) need none of it. A refusal is answered at once: were
            // the process to end in between, the kernel would let the read
            // through.
            CfAfterUnlock::Defer([&e, fd = reader.eventFd, id = reader.eventId] { AnswerKernel(e, fd, id, true); });
        } else {
            AnswerKernel(e, reader.eventFd, reader.eventId, outcome == Outcome::Done);
        }
        if (reader.pidFd >= 0)
            close(reader.pidFd);
        reader.eventFd = reader.pidFd = -1;
        for (CfRequestKey k : reader.requests) {
            auto r = e.requests.find(k);
            if (r != e.requests.end())
                r->second->readers.erase(&reader);
        }
        e.readers.erase(&reader);
        e.eventReaders.erase(&reader);  // frees the reader
        return;
    }
    for (CfRequestKey k : reader.requests) {
        auto r = e.requests.find(k);
        if (r != e.requests.end())
            r->second->readers.erase(&reader);
    }
    CfAfterUnlock::Defer([cv = reader.cv] { cv->notify_all(); });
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
                              const std::string &path, bool &created, int *spare)
{
    created = false;
    for (auto &[k, t] : e.transfers) {
        if (t->connection == c.key && t->dev == st.st_dev && t->ino == st.st_ino &&
            t->state == TransferState::Active)
            return *t;
    }
    created = true;
    auto t = std::make_unique<CfTransfer>();
    t->key = cfNextKey++;
    t->connection = c.key;
    t->dev = st.st_dev;
    t->ino = st.st_ino;
    if (spare && *spare >= 0) {
        t->fd = *spare;
        *spare = -1;
    } else {
        t->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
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
                     int64_t optionalOffset, int64_t optionalLength, int *spare)
{
    cfstate::State s;
    if (!cfstate::Read(fd, s) || !s.placeholder)
        return false;
    uint64_t size = cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size));
    cfstate::Ranges missing = cfstate::Missing(s.resident, start, end, size);
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    if (auto storing = e.storing.find(id); missing.empty() && storing != e.storing.end()) {
        storing->second.waiting.push_back(&reader);
        reader.parked = true;
        reader.parkedOn = id;
        return true;
    }
    if (missing.empty()) {
        if (cfstate::FullyResident(s.resident, size))
            UnwatchResidentLocked(e, c, fd, st);
        return false;
    }
    bool created = false;
    CfTransfer &t = TransferForLocked(e, c, fd, st, path, created, spare);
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
        r->key = cfNextKey++;
        r->transfer = t.key;
        r->start = as;
        r->end = ae;
        r->lastActivity = Clock::now();
        r->readers.insert(&reader);
        reader.requests.insert(r->key);
        t.pending.insert(r->key);
        // A transfer made here holds a copy of fd, whose name the caller
        // has just looked up: the call is named by it, without a lookup of
        // its own under the mutex.
        auto call = MakeCallLocked(e, c, t, *r, true, s.identity, static_cast<int64_t>(size), process,
                                   created && !path.empty() ? &path : nullptr);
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
    // The engine thread sees the new deadlines at its next round; it is
    // woken only when it would wait past them.
    if (Clock::now() + std::chrono::milliseconds(cfFetchTimeoutMs.load()) < e.pollUntil)
        Wake(e);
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

// The reader's wait for the hydrate call and test reads.
HRESULT WaitReader(CfEngine &e, std::unique_lock<std::mutex> &lock, CfReader &reader)
{
    reader.cv->wait(lock, [&] { return reader.answered; });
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
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return HResultFromWin32(Win32FromErrno(errno));
    std::string path = cfengine::RealPathOfFd(fd);
    cfstate::State s;
    if (!cfstate::Read(fd, s) || !s.placeholder)
        return CF_E_NOT_A_CLOUD_FILE;
    // A hydration of this process runs its callbacks on this thread, which
    // would only wait for them; a test's read stands for another program's
    // and has them run by workers.
    std::optional<CfCallsHere> callsHere;
    if (kind == ReaderKind::Hydrate)
        callsHere.emplace();
    if (cfstate::Missing(s.resident, start, end, static_cast<uint64_t>(st.st_size)).empty())
        return S_OK;
    // The transfer's own descriptor of the file, should this read start
    // one: copied before the mutex is taken (a copy takes the process's
    // descriptor table, which every open and close takes too).
    int spare = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FdCloser closeSpare{spare};
    CfAfterUnlock afterUnlock;
    std::unique_lock<std::mutex> lock(e.mu, std::defer_lock);
    spinwait::Lock(lock);
    CfConnection *c = ConnectionFor(e, path);
    if (!c)
        return CF_E_NOT_CONNECTED;
    CfReader reader;
    reader.kind = kind;
    reader.testPath = testPath;
    e.readers.insert(&reader);
    if (!StartReadLocked(e, *c, fd, path, st, start, end, reader, &process, optionalOffset, optionalLength,
                         &spare)) {
        e.readers.erase(&reader);
        return S_OK;
    }
    // The callbacks queued go to their workers, or run here, before the wait.
    lock.unlock();
    afterUnlock.Run();
    if (callsHere)
        callsHere->Run(e);
    spinwait::Lock(lock);
    return WaitReader(e, lock, reader);
}

}  // namespace plat::cfcore
