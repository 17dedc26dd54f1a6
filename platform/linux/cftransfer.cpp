// Transfers: the provider's data written into a placeholder (CfExecute:
// the operation's range checked, what is not resident written inside the
// file's gate, the range recorded resident under the state's lock) and its
// progress reports.

#include "platform/cloudfiles.h"
#include "platform/linux/cfcore.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/cfstate.h"
#include "platform/linux/fileobject.h"
#include "platform/linux/spinwait.h"

namespace plat {

namespace cfcore {

namespace {

// A file now wholly resident is written by no transfer any more: the time
// kept on it is no longer held. Its attribute went before the store that
// made the file whole (see RecordResidentLocked), since the attribute's
// removal moves the change time, which readers let through by that store
// must find as it was at their open.
void ReleaseFetchTimeLocked(CfEngine &e, const struct stat &st)
{
    auto held = e.fetchTimes.find(std::make_pair(st.st_dev, st.st_ino));
    if (held == e.fetchTimes.end())
        return;
    e.fetchTimes.erase(held);
    for (auto &[k, t] : e.transfers)
        if (t->dev == st.st_dev && t->ino == st.st_ino)
            t->holdsFetchTime = false;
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

// What an operation names, checked against its file under the engine's
// mutex: the file's stat and state then, where its fetchable content ends,
// and the range.
struct CfOperationRange {
    struct stat st {};
    int64_t size = 0;
    cfstate::State known;
    bool knownRead = false;
    uint64_t start = 0, end = 0;
};

// The range of an operation lies in whole blocks inside the fetchable
// content, the last one reaching to its end.
HRESULT CheckOperationRangeLocked(const CfTransfer &t, const CfOperationParameters &params, CfOperationRange &range)
{
    struct stat &st = range.st;
    if (fstat(t.fd, &st) != 0)
        return HResultFromWin32(Win32FromErrno(errno));
    int64_t size = st.st_size;
    // Through the writer when there is one: a descriptor open for data has
    // its attribute read without a lookup of its name.
    range.knownRead = cfstate::Read(t.writeFd >= 0 ? t.writeFd : t.fd, range.known);
    if (range.knownRead && range.known.placeholder)
        size = static_cast<int64_t>(cfstate::FetchableEnd(range.known, static_cast<uint64_t>(size)));
    int64_t off = params.offset, len = params.length;
    if (off < 0 || len <= 0 || off % static_cast<int64_t>(cfstate::kBlock) != 0 || off > size ||
        len > size - off || (len % static_cast<int64_t>(cfstate::kBlock) != 0 && off + len != size))
        return E_INVALIDARG;
    range.size = size;
    range.start = static_cast<uint64_t>(off);
    range.end = static_cast<uint64_t>(off + len);
    return S_OK;
}

// The provider could not deliver: the fetches of the range fail.
void FailRangeLocked(CfEngine &e, CfTransfer &t, uint64_t ustart, uint64_t uend)
{
    std::vector<CfRequestKey> pending(t.pending.begin(), t.pending.end());
    for (CfRequestKey rk : pending) {
        CfRequest &r = *e.requests[rk];
        if (r.start < uend && ustart < r.end)
            EndRequestLocked(e, r, Outcome::Failed);
    }
    PruneRequestsLocked(e);
}

// Opens the transfer's writable descriptor, by the name of its descriptor,
// without the mutex: the open waits while a dehydration holds a lease on the
// file. The caller counted a callback on the transfer; a failure takes it
// back.
HRESULT OpenWriteFdLocked(CfEngine &e, std::unique_lock<std::mutex> &lock, CfTransfer &t)
{
    const std::string name = FdPath(t.fd);
    const bool own = !e.kept && e.fanFd >= 0;
    const auto id = std::make_pair(t.dev, t.ino);
    lock.unlock();
    bool asked = false;
    if (own) {
        // In a group of our own the open raises an event of ours: its
        // descriptor becomes the writer (see writersAsked).
        std::lock_guard<std::mutex> writers(e.writersMu);
        asked = e.writersAsked.emplace(id, -1).second;
        if (asked)
            ++e.writersAskedCount;
    }
    int opened = cfstate::OpenWritable(name);
    const int openErr = errno;
    if (asked) {
        int kept = -1;
        {
            std::lock_guard<std::mutex> writers(e.writersMu);
            kept = e.writersAsked[id];
            e.writersAsked.erase(id);
            --e.writersAskedCount;
        }
        if (kept >= 0 && opened >= 0) {
            close(opened);
            opened = kept;
        } else if (kept >= 0) {
            close(kept);
        }
    }
    spinwait::Lock(lock);
    if (opened < 0) {
        // Out of descriptors: nothing of the transfer can be written now, so
        // its fetches fail at once rather than wait for their deadline (the
        // transfer stays while this call counts on it).
        if (openErr == EMFILE || openErr == ENFILE)
            FailRangeLocked(e, t, 0, UINT64_MAX);
        --t.callbacks;
        CloseIdleTransferFdsLocked(t);
        return HResultFromWin32(Win32FromErrno(openErr));
    }
    if (t.writeFd < 0)
        t.writeFd = opened;
    else
        close(opened);
    return S_OK;
}

// Whether a fetch of the transfer waits for some of an operation's range.
// Data of a range no fetch waits for was mostly brought by another fetch of
// the file: no writer is opened for it before the check (the open of a
// read-only file lifts its mode for a moment, which moves its change time,
// and readers may have the file open by now).
bool WantedLocked(const CfEngine &e, const CfTransfer &t, const CfOperationParameters &params)
{
    const int64_t start = params.offset, end = params.offset + params.length;
    for (CfRequestKey k : t.pending) {
        auto r = e.requests.find(k);
        if (r != e.requests.end() && static_cast<int64_t>(r->second->start) < end &&
            start < static_cast<int64_t>(r->second->end))
            return true;
    }
    return false;
}

// Enters the file's gate as one of its writers, once no dehydration holds
// it, and keeps the file's time while transfers of this process write it.
// Returns the modification time every write puts back. released: whether
// the lock was let go since the range was checked (set when this waits).
struct timespec EnterWriteGateLocked(CfEngine &e, std::unique_lock<std::mutex> &lock, CfTransfer &t,
                                     const struct stat &st, bool &released)
{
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
        // Through the writer when there is one: a descriptor open for data
        // has its attributes read and set without a lookup of its name.
        const int fd = t.writeFd >= 0 ? t.writeFd : t.fd;
        int &holders = e.fetchTimes[id];
        struct timespec left;
        if (holders == 0 && cfstate::GetFetchTime(fd, left)) {
            if (gate.writers == 1)
                gate.keepMtime = left;
        } else if (holders == 0) {
            cfstate::SetFetchTime(fd, gate.keepMtime);
        }
        ++holders;
        t.holdsFetchTime = true;
    }
    return gate.keepMtime;
}

// Only what is not resident is written: bytes a program wrote, and
// ranges fetched before, are never written over.
cfstate::Ranges UnwrittenPartsLocked(const CfTransfer &t, const CfOperationRange &range, bool released)
{
    cfstate::Ranges parts{{range.start, range.end}};
    cfstate::State current;
    if (!released ? range.knownRead : cfstate::Read(t.writeFd >= 0 ? t.writeFd : t.fd, current))
        for (auto [rs, re] : (released ? current : range.known).resident)
            cfstate::Remove(parts, rs, re);
    return parts;
}

// Writes the parts of data (which starts at offset off of the file), with no
// lock held; 0 or an errno.
int WriteParts(int wfd, const char *data, uint64_t off, const cfstate::Ranges &parts,
               const struct timespec &keepMtime)
{
    int err = 0;
    for (auto [ps, pe] : parts) {
        uint64_t done = ps;
        while (err == 0 && done < pe) {
            ssize_t n = pwrite(wfd, data + (done - off), static_cast<size_t>(pe - done), static_cast<off_t>(done));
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
    return err;
}

// Writes what a transfer-data operation carries and is not resident into
// the file, inside the file's gate. The operation's result when it ends
// here (a failure, or staged data); none when the range is to be recorded
// resident next.
std::optional<HRESULT> WriteDataLocked(CfEngine &e, std::unique_lock<std::mutex> &lock, const CfConnection &c,
                                       CfTransfer &t, const CfOperationRange &range,
                                       const CfOperationParameters &params)
{
    // The caller opened the writer before the check (see CfExecute). The stat
    // and state read by the check hold as long as the lock is not released;
    // a wait at the gate makes them read again. Data of a range resident
    // already is not written, and the file's time is not kept for it: both
    // would move the change time of a file readers may have open by now. Its
    // fetches stay pending meanwhile, so no dehydration takes the range.
    int err = 0;
    if (!range.knownRead || !UnwrittenPartsLocked(t, range, false).empty()) {
        ++t.callbacks;  // keeps the transfer and its descriptors while the lock is released
        bool released = false;
        const auto id = std::make_pair(range.st.st_dev, range.st.st_ino);
        const struct timespec keepMtime = EnterWriteGateLocked(e, lock, t, range.st, released);
        const cfstate::Ranges parts = UnwrittenPartsLocked(t, range, released);
        int wfd = t.writeFd;
        lock.unlock();
        err = WriteParts(wfd, static_cast<const char *>(params.buffer), range.start, parts, keepMtime);
        spinwait::Lock(lock);
        // Not resident until recorded so: freed if the transfer ends first.
        for (auto [ps, pe] : parts)
            cfstate::Add(t.written, ps, pe);
        if (--e.gates[id].writers == 0)
            e.gates.erase(id);
        e.gateChanged.notify_all();
        --t.callbacks;
        e.drained.notify_all();
    }
    if (err != 0) {
        CloseIdleTransferFdsLocked(t);
        return HResultFromWin32(Win32FromErrno(err));
    }
    if (!c.connected)
        return CF_E_NOT_CONNECTED;
    if (t.state == TransferState::Cancelled)
        return CF_E_REQUEST_CANCELED;
    if (params.flags & CF_OPERATION_TRANSFER_DATA_FLAG_STAGE) {
        // Written, not resident: the fetches stay pending but alive.
        auto now = Clock::now();
        for (CfRequestKey rk : t.pending)
            e.requests[rk]->lastActivity = now;
        CloseIdleTransferFdsLocked(t);
        return S_OK;
    }
    return std::nullopt;
}

// The end of a store of the file's state: the readers that found the file
// whole meanwhile go on (see CfEngine::storing).
void EndStoreLocked(CfEngine &e, const std::pair<dev_t, ino_t> &id)
{
    auto storing = e.storing.find(id);
    if (storing == e.storing.end() || --storing->second.stores > 0)
        return;
    std::vector<CfReader *> waiting = std::move(storing->second.waiting);
    e.storing.erase(storing);
    for (CfReader *reader : waiting) {
        reader->parked = false;
        AnswerReaderLocked(e, *reader, Outcome::Done);
    }
}

// Records the range resident (pending until a flush made it durable), and
// ends the fetches it completes.
HRESULT RecordResidentLocked(CfEngine &e, std::unique_lock<std::mutex> &lock, CfConnection &c, CfTransfer &t,
                             const CfOperationRange &range)
{
    const struct stat &st = range.st;
    const int64_t size = range.size;
    const uint64_t ustart = range.start, uend = range.end;
    if (!c.connected)
        return CF_E_NOT_CONNECTED;
    if (t.state == TransferState::Cancelled)
        return CF_E_REQUEST_CANCELED;
    // The state is read and stored under its lock, which every process of the
    // user takes for the same (the attribute command's pin), and so does the
    // flusher: a write-back of a state read before this store would drop what
    // this transfer made resident, and its readers would wait for it until
    // their deadline. The lock is taken, and the state stored, without the
    // mutex (a dehydration holds the lock while it takes the mutex);
    // meanwhile the transfer's fetches stay pending and what it wrote stays
    // counted written, so no dehydration or freeing of an ended fetch's bytes
    // takes it away. A cancel or disconnect meanwhile comes after the store.
    // The writer, a descriptor open for data, has its attribute set without
    // a lookup of its name.
    const int stateFd = t.writeFd >= 0 ? t.writeFd : t.fd;
    ++t.callbacks;
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    ++e.storing[id].stores;
    lock.unlock();
    cfstate::StateLock stateLock(st);
    // The flusher's descriptor of the file, opened without the mutex.
    int flusherFd = cfDurableFetches ? open(FdPath(t.fd).c_str(), O_PATH | O_CLOEXEC) : -1;
    FdCloser closeUnused{flusherFd};
    HRESULT stored = S_OK;
    cfstate::State s;
    cfstate::Ranges fresh{{ustart, uend}};
    if (!cfstate::Read(stateFd, s) || !s.placeholder) {
        stored = CF_E_NOT_A_CLOUD_FILE;
    } else {
        // What becomes resident now is pending until a flush made it durable.
        for (auto [rs, re] : s.resident)
            cfstate::Remove(fresh, rs, re);
        cfstate::Add(s.resident, ustart, uend);
        if (cfDurableFetches)
            for (auto [fs, fe] : fresh)
                cfstate::Add(s.pending, fs, fe);
        const uint64_t contentBefore = s.contentEnd;
        s.contentEnd = std::min(s.contentEnd, static_cast<uint64_t>(st.st_size));
        // A store that makes the file whole lets readers through (the
        // engine's answers go by the state): the fetch time is dropped
        // before it, so that the file changes no more once a reader can
        // see it whole (an archiver compares the change time before and
        // after its read). Every write put the file's time back already.
        // A read-only file's mode is put back after the store, though:
        // readers that find the file whole before that wait for the end of
        // the store (see CfEngine::storing).
        // A range resident already changes nothing: the state is not stored
        // again (the store moves the change time).
        const bool changes = !fresh.empty() || s.contentEnd != contentBefore;
        if (changes && cfstate::FullyResident(s.resident, static_cast<uint64_t>(size)))
            cfstate::ClearFetchTime(stateFd);
        if (changes && !cfstate::Write(stateFd, s))
            stored = HResultFromWin32(Win32FromErrno(errno));
    }
    if (cfTestStep && stored == S_OK)
        cfTestStep("stored");
    spinwait::Lock(lock);
    EndStoreLocked(e, id);
    --t.callbacks;
    e.drained.notify_all();
    if (Failed(stored))
        return stored;
    cfstate::Remove(t.written, ustart, uend);
    if (cfDurableFetches)
        RecordUnflushedLocked(e, t, st, fresh, flusherFd);
    if (cfstate::FullyResident(s.resident, static_cast<uint64_t>(size)))
        ReleaseFetchTimeLocked(e, st);
    auto now = Clock::now();
    std::vector<CfRequestKey> pending(t.pending.begin(), t.pending.end());
    for (CfRequestKey rk : pending) {
        CfRequest &r = *e.requests[rk];
        r.lastActivity = now;
        if (cfstate::Missing(s.resident, r.start, r.end, static_cast<uint64_t>(size)).empty())
            EndRequestLocked(e, r, Outcome::Done);
    }
    // The writer of a file now whole is done: the unmark put off goes by it.
    if (cfstate::FullyResident(s.resident, static_cast<uint64_t>(size)))
        UnwatchResidentLocked(e, c, t.fd, st, &t.writeFd);
    CloseIdleTransferFdsLocked(t);
    PruneRequestsLocked(e);
    return S_OK;
}

}  // namespace

}  // namespace cfcore

using namespace cfcore;

HRESULT CfExecute(const CfOperationInfo *info, CfOperationParameters *params)
{
    if (!info || !params)
        return E_INVALIDARG;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    CfAfterUnlock afterUnlock;  // the readers answered are woken once the mutex is let go
    std::unique_lock<std::mutex> lock(e.mu, std::defer_lock);
    spinwait::Lock(lock);
    CfConnection *c = nullptr;
    CfTransfer *active = nullptr;
    if (HRESULT hr = ActiveTransferLocked(e, info->connectionKey, info->transferKey, c, active); Failed(hr))
        return hr;
    CfTransfer &t = *active;
    if (info->type != CF_OPERATION_TYPE_TRANSFER_DATA && info->type != CF_OPERATION_TYPE_ACK_DATA)
        return E_INVALIDARG;
    const bool writes = info->type == CF_OPERATION_TYPE_TRANSFER_DATA && params->buffer && params->completionStatus >= 0;
    bool opened = false;
    if (writes && t.writeFd < 0 && WantedLocked(e, t, *params)) {
        // The first data of a transfer: its writer is opened before the range
        // is checked, so that the check, the gate and the write's plan follow
        // in one holding of the mutex, on what the writer reads.
        ++t.callbacks;
        if (HRESULT hr = OpenWriteFdLocked(e, lock, t); Failed(hr))
            return hr;
        --t.callbacks;
        e.drained.notify_all();
        opened = true;
    }
    CfOperationRange range;
    if (HRESULT hr = CheckOperationRangeLocked(t, *params, range); Failed(hr)) {
        if (opened)
            CloseIdleTransferFdsLocked(t);
        return hr;
    }
    if (writes && t.writeFd < 0 && (!range.knownRead || !UnwrittenPartsLocked(t, range, false).empty())) {
        // Data no fetch waits for (of a range another fetch brought, or
        // ahead of the fetches), not resident after all: a writer now.
        ++t.callbacks;
        if (HRESULT hr = OpenWriteFdLocked(e, lock, t); Failed(hr))
            return hr;
        --t.callbacks;
        e.drained.notify_all();
        if (HRESULT hr = CheckOperationRangeLocked(t, *params, range); Failed(hr)) {
            CloseIdleTransferFdsLocked(t);
            return hr;
        }
    }
    if (params->completionStatus < 0) {
        FailRangeLocked(e, t, range.start, range.end);
        return S_OK;
    }
    if (info->type == CF_OPERATION_TYPE_TRANSFER_DATA) {
        if (!params->buffer)
            return E_INVALIDARG;
        if (std::optional<HRESULT> result = WriteDataLocked(e, lock, *c, t, range, *params))
            return *result;
    }
    return RecordResidentLocked(e, lock, *c, t, range);
}

HRESULT CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey, int64_t total,
                                 int64_t completed)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu, std::defer_lock);
    spinwait::Lock(lock);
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

}  // namespace plat
