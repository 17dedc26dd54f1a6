// Dehydration: frees ranges of a placeholder's content (takes them out of
// its state and punches them out of the file) while no reader can see the
// holes, refusing a file that is in use.

#include "platform/linux/cfcore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/cfengine.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/fileobject.h"

namespace plat {

namespace cfcore {

namespace {

// Whether a state records all of a file's fetchable content (the file's
// size given) resident.
bool DehydratedFullyResident(const cfstate::State &s, uint64_t size)
{
    return cfstate::FullyResident(s.resident, cfstate::FetchableEnd(s, size));
}

// Forgets the transfers of ours that are done with the file.
void ForgetDoneTransfersOf(CfEngine &e, const struct stat &st)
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

// The file's gate, taken for a dehydration once no other one holds it and
// no transfer writes.
void EnterDehydrationGate(CfEngine &e, const std::pair<dev_t, ino_t> &id)
{
    std::unique_lock<std::mutex> lock(e.mu);
    e.gateChanged.wait(lock, [&] { return !e.gates[id].dehydrating && e.gates[id].writers == 0; });
    e.gates[id].dehydrating = true;
}

void LeaveDehydrationGate(CfEngine &e, const std::pair<dev_t, ino_t> &id)
{
    std::lock_guard<std::mutex> lock(e.mu);
    e.gates.erase(id);
    e.gateChanged.notify_all();
}

// Whether no other descriptor or mapping of the file exists now, as a write
// lease tells (taken on a descriptor for reading and let go at once): a
// dehydration that would be refused its lease is refused before its
// writable open, which lifts a read-only file's mode for a moment where the
// attribute writer cannot be had, and so moves its change time under the
// reader. False only when the lease is
// refused for that reason.
bool NoOtherOpen(int fd)
{
    int rfd = open(FdPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0)
        return true;  // the lease taken later tells
    bool refused = false;
    if (TakeWriteLease(rfd, refused))
        fcntl(rfd, F_SETLEASE, F_UNLCK);
    close(rfd);
    return !refused;
}

// Opens our own writable descriptor of the file, for the punch; for a lease,
// while the file is not watched (its punch then raises no event), and the
// file is watched again once it is open. A file open elsewhere is refused
// first (openErr EBUSY), while it is watched: an open during the look
// waits at its event. -1 with openErr set on failure.
int OpenForPunch(CfEngine &e, int fd, const struct stat &st, bool lease, int &openErr)
{
    if (lease) {
        std::lock_guard<std::mutex> lock(e.mu);
        WatchFileLocked(e, fd, st, true);
    }
    if (lease && !NoOtherOpen(fd)) {
        // Whole, it is not watched: its readers read on unheld.
        std::lock_guard<std::mutex> lock(e.mu);
        WatchFileLocked(e, fd, st, false);
        openErr = EBUSY;
        return -1;
    }
    if (lease) {
        std::lock_guard<std::mutex> lock(e.mu);
        WatchFileLocked(e, fd, st, false);
    }
    int wfd = cfstate::OpenWritable(FdPath(fd), lease);
    openErr = errno;
    if (lease) {
        std::lock_guard<std::mutex> lock(e.mu);
        WatchFileLocked(e, fd, st, wfd >= 0);
    }
    return wfd;
}

// Whether the file may be freed as the engine sees it: the engine not
// ending (its connections are gone, so a mark would no longer be asked
// back: a free is either over with the file watched, or not begun), the
// file still under a connected root when it was under one as the free began
// (underRoot), no fetch of it going on, and, for a lease, its mark in place.
HRESULT CheckNoFetchOf(CfEngine &e, int fd, const struct stat &st, bool lease, bool underRoot)
{
    HRESULT hr = S_OK;
    // A file moved out of its root since the free looked it up is not freed
    // there: nothing would ask its mark back at its new place.
    const std::string now = underRoot ? cfengine::RealPathOfFd(fd) : std::string();
    std::lock_guard<std::mutex> lock(e.mu);
    if (e.stopped)
        return CF_E_NOT_CONNECTED;
    if (underRoot && (now.empty() || !ConnectionFor(e, now)))
        return CF_E_NOT_UNDER_SYNC_ROOT;
    for (auto &[k, t] : e.transfers)
        if (t->dev == st.st_dev && t->ino == st.st_ino && !t->pending.empty())
            hr = CF_E_IN_USE;
    if (hr == S_OK && lease && !MarkedLocked(e, fd, st))
        hr = CF_E_UNSUCCESSFUL;
    return hr;
}

// Takes the write lease on our descriptor: refused with CF_E_IN_USE while the
// file is open or mapped elsewhere. Whether it is held.
bool TakeDehydrationLease(int wfd, HRESULT &hr)
{
    bool refused = false;
    const bool leased = TakeWriteLease(wfd, refused);
    if (refused)
        hr = CF_E_IN_USE;
    return leased;
}

// Checks the file as stored now and stores its state without the ranges
// freed. kept receives the file's stat, whose times the punch keeps.
HRESULT StoreDehydratedState(CfEngine &e, int fd, const struct stat &st, cfstate::State &state,
                             const cfstate::Ranges &cut, bool resident, bool leased, bool requireInSync,
                             struct stat &kept)
{
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    HRESULT hr = S_OK;
    cfstate::State current;
    // A file that became fully resident meanwhile may have been opened
    // unseen. Checked with no transfer writing: one between its write and
    // putting the time back would make the file look modified.
    bool busy = !cfstate::Read(fd, current) || !current.placeholder ||
                (!resident && DehydratedFullyResident(current, size));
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
    return hr;
}

// Punches the ranges out, keeping the file's times. The kernel sets the
// modification time when a punch starts, and the punch takes as long as the
// blocks take to be freed (a 256 MiB file: 60-85 ms here, most of it the
// discard of the freed blocks on a disk mounted with it), so a stat meanwhile
// sees the time of the punch until it is put back. clean: no other
// descriptor of the file exists (a lease is held) and its data is on the
// disk (nothing pending), so its pages are dropped from the cache first,
// which takes a part of that time (10-15 ms of a 256 MiB file) out of the
// punch; pages still to be written would be written for nothing.
HRESULT PunchDehydrated(int wfd, const cfstate::Ranges &cut, const struct stat &st, const struct stat &kept,
                        bool clean)
{
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    HRESULT hr = S_OK;
    // A punch frees only whole blocks: a range that ends at the end of
    // the file takes the rest of its last block with it (past the end
    // there is nothing to keep), so that the file's last partial block,
    // all of a small file, is freed too.
    const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096;
    const uint64_t blockEnd = (size + block - 1) / block * block;
    if (clean)
        for (auto [s, x] : cut)
            posix_fadvise(wfd, static_cast<off_t>(s), static_cast<off_t>(x - s), POSIX_FADV_DONTNEED);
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
    return hr;
}

// The gate opens, and the file's watch follows its state.
void EndDehydration(CfEngine &e, int fd, const struct stat &st, const std::pair<dev_t, ino_t> &id)
{
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::lock_guard<std::mutex> lock(e.mu);
    e.gates.erase(id);
    e.gateChanged.notify_all();
    cfstate::State now;
    bool placeholder = cfstate::Read(fd, now) && now.placeholder;
    WatchFileLocked(e, fd, st, placeholder && !DehydratedFullyResident(now, size));
}

}  // namespace

bool TakeWriteLease(int fd, bool &refused)
{
    fcntl(fd, F_SETSIG, SIGURG);
    const bool leased = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    refused = !leased && (errno == EAGAIN || errno == EBUSY);
    return leased;
}

}  // namespace cfcore

using namespace cfcore;

namespace cfengine {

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
    ForgetDoneTransfersOf(e, st);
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
    bool underRoot = false;
    if (const std::string at = RealPathOfFd(fd); !at.empty()) {
        std::lock_guard<std::mutex> lock(e.mu);
        underRoot = ConnectionFor(e, at) != nullptr;
    }
    EnterDehydrationGate(e, id);
    int flags = fcntl(fd, F_GETFL);
    cfstate::State current;
    bool resident = cfstate::Read(fd, current) && current.placeholder && DehydratedFullyResident(current, size);
    bool lease = resident && flags >= 0 && (flags & O_PATH);
    int openErr = 0;
    int wfd = OpenForPunch(e, fd, st, lease, openErr);
    if (wfd < 0) {
        LeaveDehydrationGate(e, id);
        return openErr == EBUSY && lease ? CF_E_IN_USE : HResultFromWin32(Win32FromErrno(openErr));
    }
    if (lease && cfTestStep)
        cfTestStep("opened");
    // A fetch going on serves a reader (or a hydrate call). A file whose
    // mark could not be placed (the keeper being replaced, the engine
    // ending) is not freed: its holes would read as zeros.
    HRESULT hr = CheckNoFetchOf(e, fd, st, lease, underRoot);
    bool leased = false;
    if (hr == S_OK && lease && cfTestStep)
        cfTestStep("checked");
    if (hr == S_OK && lease)
        leased = TakeDehydrationLease(wfd, hr);
    // While the lease is held no lock of the process is waited for: an open
    // of the file waits for the lease in the kernel, and so does the read of
    // the file's events by the engine thread or the keeper, which the
    // threads that hold the engine's mutex may be waiting for. So the checks
    // and the store below are system calls only.
    struct stat kept = st;  // the times the punch keeps: taken while no transfer writes
    if (hr == S_OK)
        hr = StoreDehydratedState(e, fd, st, state, cut, resident, leased, requireInSync, kept);
    if (hr == S_OK)
        hr = PunchDehydrated(wfd, cut, st, kept, leased && state.pending.empty());
    if (leased && cfTestStep)
        cfTestStep("punched");
    stateLock.Unlock();
    if (leased)
        fcntl(wfd, F_SETLEASE, F_UNLCK);
    // After the lease: an open that waited for it starts watched; a file
    // left fully resident loses its mark here.
    EndDehydration(e, fd, st, id);
    close(wfd);
    return hr;
}

}  // namespace cfengine

}  // namespace plat
