// The fanotify side of the cloud-files engine: the group, the marks of the
// placeholders that are not fully resident, and the engine thread that reads
// the group's events, watches the readers that wait and the fetch deadlines.

#include "platform/linux/cfcore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/linux/cfengine.h"
#include "platform/linux/fancore.h"
#include "platform/linux/keeperclient.h"
#include "platform/linux/spinwait.h"

namespace plat::cfcore {

// --- fanotify ----------------------------------------------------------------------

// Sets up the fanotify group once: through the keeper when one is wanted,
// else a group of our own. Caller holds the mutex.
void ProbeLocked(CfEngine &e)
{
    if (e.probed)
        return;
    e.probed = true;
    e.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string keeperWhy;
    if (e.keeperWanted) {
        keeper::Link link;
        if (keeper::Acquire(e.keeperProgram, e.keeperFolder, link, keeperWhy)) {
            e.kept = true;
            e.keeperSock = link.events;
            e.keeperReq = link.requests;
            if (e.startOver)
                KeeperTellLocked(e, keeper::kStarted, std::string());
            return;
        }
    }
    std::string why;
    int fd = fancore::OpenGroup(why);
    if (fd >= 0 && e.keeperWanted)
        CfLog(3, "No group keeper (" + keeperWhy + "): reads of placeholders are held only while this program runs");
    if (fd < 0) {
        e.unavailable = keeperWhy.empty() ? why : keeperWhy;
        return;
    }
    if (!fancore::KernelTakesPreContent(fd)) {
        e.unavailable = "this kernel has no fanotify pre-content events (Linux 6.14 or later needed)";
        close(fd);
        return;
    }
    e.fanFd = fd;
}

bool Intercepting(const CfEngine &e) { return e.fanFd >= 0 || e.kept; }

// --- The keeper's replies --------------------------------------------------------

namespace {

// How many requests of marks may wait for their replies at once: bounds
// what the keeper has queued, and so how long a new file's mark may take.
constexpr size_t kMarksInFlight = 64;
// Files asked for in one request of marks.
constexpr size_t kMarksPerRequest = 256;

// Keeps a reply someone wants. Caller holds replyMu.
void KeepReply(CfEngine &e, uint64_t id, int value, std::string &&text)
{
    if (e.repliesWanted.erase(id))
        e.replies[id] = {value, std::move(text)};
}

}  // namespace

// Takes the replies that have come, without waiting, unless another thread
// reads the channel now. Caller holds the mutex.
void TakeRepliesLocked(CfEngine &e)
{
    if (e.keeperReq < 0)
        return;
    std::lock_guard<std::mutex> lock(e.replyMu);
    if (e.replyReading)
        return;
    keeper::TakeReplies(e.keeperReq, [&e](uint64_t id, int value, std::string &&text) {
        KeepReply(e, id, value, std::move(text));
    });
    e.replyCv.notify_all();
}

int AwaitReplyLocked(CfEngine &e, uint64_t id, std::string &why, bool take)
{
    const int channel = e.keeperReq;
    const uint64_t epoch = e.keeperEpoch;
    if (channel < 0)
        return ECONNRESET;
    e.mu.unlock();
    int err = ETIMEDOUT;
    {
        // A walk of a large root takes a while; a keeper that is gone ends
        // the wait (its channel is shut down).
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        std::unique_lock<std::mutex> lock(e.replyMu);
        ++e.replyUsers;
        for (;;) {
            auto got = e.replies.find(id);
            if (got != e.replies.end()) {
                err = got->second.first;
                if (take) {
                    why = std::move(got->second.second);
                    e.replies.erase(got);
                }
                break;
            }
            if (!take && !e.repliesWanted.count(id)) {
                err = 0;  // came, and taken by another already
                break;
            }
            if (e.keeperEpoch != epoch) {
                err = ECONNRESET;
                why = "the keeper is gone";
                break;
            }
            if (Clock::now() >= deadline) {
                why = "the keeper did not answer";
                break;
            }
            if (e.replyReading) {
                e.replyCv.wait_for(lock, std::chrono::seconds(1));
                continue;
            }
            // This thread reads the channel for every waiter until its own
            // reply comes.
            e.replyReading = true;
            lock.unlock();
            struct pollfd p{channel, POLLIN, 0};
            // The keeper mostly answers within microseconds: a short look
            // first spares both sides a sleep and a wake-up.
            int ready = spinwait::Poll(&p, 1);
            if (ready == 0)
                ready = poll(&p, 1, 1000);
            lock.lock();
            e.replyReading = false;
            if (ready > 0 && e.keeperEpoch == epoch &&
                !keeper::TakeReplies(
                    channel, [&e](uint64_t got, int value, std::string &&text) { KeepReply(e, got, value, std::move(text)); },
                    true)) {
                // Gone: the engine thread sees it on the connection as well.
                err = ECONNRESET;
                why = "the keeper is gone";
                e.replyCv.notify_all();
                break;
            }
            e.replyCv.notify_all();
        }
        if (take)
            e.repliesWanted.erase(id);
        --e.replyUsers;
    }
    e.mu.lock();
    return err;
}

// Sends a request whose reply is kept for a wait. Caller holds the mutex.
uint64_t SendKeptLocked(CfEngine &e, uint32_t kind, const std::string &text, uint32_t value, int fd)
{
    if (e.keeperReq < 0)
        return 0;
    // The number is known only once sent: a reply that comes before it is
    // wanted would be dropped, so replies are not taken meanwhile.
    std::lock_guard<std::mutex> lock(e.replyMu);
    const uint64_t id = keeper::Send(e.keeperReq, static_cast<keeper::Kind>(kind), text, value, fd);
    if (id != 0)
        e.repliesWanted.insert(id);
    return id;
}

int KeeperRequestLocked(CfEngine &e, uint32_t kind, const std::string &path, uint32_t value, int fd)
{
    if (e.keeperReq < 0)
        return ECONNRESET;  // being replaced: the new keeper walks the roots again
    const uint64_t id = SendKeptLocked(e, kind, path, value, fd);
    std::string why = "the keeper is gone";
    const int err = id == 0 ? ECONNRESET : AwaitReplyLocked(e, id, why);
    if (err != 0 && err != ECONNRESET && kind != keeper::kProbe)
        CfLog(3, "The group keeper refused a request for " + path + ": " + why);
    return err;
}

bool KeeperTellLocked(CfEngine &e, uint32_t kind, const std::string &path, uint32_t value)
{
    return e.keeperReq >= 0 && keeper::Send(e.keeperReq, static_cast<keeper::Kind>(kind), path, value) != 0;
}

uint64_t AskMarksLocked(CfEngine &e, std::vector<CfMarkAsked> files)
{
    if (!e.kept || e.keeperReq < 0 || files.empty())
        return 0;
    // Room first: the oldest requests' replies are waited for.
    if (e.marksAsked.size() >= kMarksInFlight) {
        TakeRepliesLocked(e);
        SettleMarksLocked(e);
    }
    while (e.marksAsked.size() >= kMarksInFlight && e.keeperReq >= 0)
        AwaitMarksLocked(e, e.marksAsked.begin()->first);
    std::string paths;
    for (const CfMarkAsked &f : files) {
        paths += f.path;
        paths += '\0';
    }
    const uint64_t id = SendKeptLocked(e, keeper::kMarks, paths, 0);
    if (id == 0)
        return 0;
    for (const CfMarkAsked &f : files)
        if (auto c = e.connections.find(f.connection); f.connection != 0 && c != e.connections.end())
            c->second->watched[f.id] = f.path;
    e.marksAsked[id] = std::move(files);
    return id;
}

namespace {

// Settles the marks of one request by its reply's text (an errno for each
// file; none when the keeper went or refused the request whole).
void SettleMarksOf(CfEngine &e, uint64_t request, const std::vector<CfMarkAsked> &files, int err,
                   const std::string &text)
{
    size_t refused = 0;
    std::string first;
    for (size_t i = 0; i < files.size(); ++i) {
        uint32_t one = err != 0 ? static_cast<uint32_t>(err) : ECONNRESET;
        if (err == 0 && text.size() >= (i + 1) * sizeof one)
            std::memcpy(&one, text.data() + i * sizeof one, sizeof one);
        const CfMarkAsked &f = files[i];
        // An early mark: the store of the file's state and the end of its
        // creation find it marked, or ask again.
        auto early = e.earlyMarks.find(f.path);
        if (early != e.earlyMarks.end() && early->second == request) {
            if (one == 0)
                early->second = 0;
            else
                e.earlyMarks.erase(early);
        }
        if (one == 0)
            continue;
        auto c = e.connections.find(f.connection);
        if (c != e.connections.end()) {
            auto w = c->second->watched.find(f.id);
            if (w != c->second->watched.end() && w->second == f.path)
                c->second->watched.erase(w);
        }
        if (one != ECONNRESET && refused++ == 0)
            first = f.path + " (" + std::strerror(static_cast<int>(one)) + ")";
    }
    if (refused > 0)
        CfLog(3, "The group keeper refused to mark " + std::to_string(refused) + " files, the first " + first);
}

}  // namespace

void SettleMarksLocked(CfEngine &e)
{
    if (e.marksAsked.empty())
        return;
    std::vector<std::tuple<uint64_t, int, std::string>> came;
    {
        std::lock_guard<std::mutex> lock(e.replyMu);
        for (auto &[id, files] : e.marksAsked) {
            auto got = e.replies.find(id);
            if (got != e.replies.end()) {
                came.emplace_back(id, got->second.first, std::move(got->second.second));
                e.replies.erase(got);
            }
        }
    }
    for (auto &[id, err, text] : came) {
        auto asked = e.marksAsked.find(id);
        std::vector<CfMarkAsked> files = std::move(asked->second);
        e.marksAsked.erase(asked);
        SettleMarksOf(e, id, files, err, text);
    }
}

void AwaitMarksLocked(CfEngine &e, uint64_t id)
{
    for (;;) {
        SettleMarksLocked(e);
        auto asked = id == 0 ? e.marksAsked.begin() : e.marksAsked.find(id);
        if (asked == e.marksAsked.end())
            return;
        const uint64_t waited = asked->first;
        // The reply stays kept: whoever settles next (another waiter of the
        // same marks, say) takes it.
        std::string why;
        const int err = AwaitReplyLocked(e, waited, why, false);
        asked = e.marksAsked.find(waited);
        if (err != 0 && asked != e.marksAsked.end()) {
            // No reply (the keeper went, or is stuck): not marked.
            std::vector<CfMarkAsked> files = std::move(asked->second);
            e.marksAsked.erase(asked);
            SettleMarksOf(e, waited, files, err, why);
        }
    }
}

void MarkEarlyLocked(CfEngine &e, const std::string &path)
{
    if (!e.kept || e.keeperReq < 0)
        return;
    SettleEarlyMarkLocked(e, path);
    if (uint64_t id = AskMarksLocked(e, {CfMarkAsked{0, {}, path}}))
        e.earlyMarks[path] = id;
}

void SettleEarlyMarkLocked(CfEngine &e, const std::string &path)
{
    auto early = e.earlyMarks.find(path);
    if (early == e.earlyMarks.end())
        return;
    const uint64_t request = early->second;
    e.earlyMarks.erase(early);
    if (request != 0)
        AwaitMarksLocked(e, request);
}

void Wake(CfEngine &e)
{
    if (e.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(e.wakeFd, &one, sizeof one);
        (void)n;
    }
}

// Marks by descriptor (by name, not following a link, when there is
// none), in a group of our own.
int CfMark(CfEngine &e, unsigned flags, int fd, const std::string &path)
{
    if (e.kept)
        return -1;
    if (fd >= 0)
        return fancore::MarkFile(e.fanFd, flags == FAN_MARK_ADD, fd);
    if (path.empty())
        return -1;
    return fanotify_mark(e.fanFd, flags | FAN_MARK_DONT_FOLLOW, fancore::kWatchMask, AT_FDCWD, path.c_str());
}

namespace {

// The removal of a mark is one of the slower calls the mutex was held for:
// in a group of our own, that of a file now resident is put off until the
// mutex is let go, by a copy of the file's descriptor (which also keeps the
// inode, and so its number, from going to another file meanwhile). The file
// counts unwatched at once; its events meanwhile find it resident and read
// on. A mark or removal of the file asked for before it runs settles it
// first (see SettlePutOffUnmark), so a mark never comes before a removal
// asked earlier. False when it cannot be put off (no thread's scope to run
// it, no descriptor): the caller removes the mark itself. donor: a
// descriptor of the file its holder gives up (-1 once taken), used in place
// of a copy. Caller holds the mutex.
bool PutOffUnmark(CfEngine &e, std::pair<dev_t, ino_t> id, int fd, int *donor)
{
    if (fd < 0 || !CfAfterUnlock::Active())
        return false;
    // A descriptor its holder gives up spares the copy (a copy takes the
    // process's descriptor table, which every open and close takes too).
    const bool given = donor && *donor >= 0;
    const int copy = given ? *donor : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    if (given)
        *donor = -1;
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(e.unmarkMu);
        auto &put = e.unmarksPutOff[id];
        if (put.removing) {
            // Not without a mark asked in between, which waits for the
            // removal: the caller removes the mark itself.
            if (given)
                *donor = copy;
            else
                close(copy);
            return false;
        }
        if (put.fd >= 0)
            close(put.fd);
        number = ++e.unmarkNumber;
        put = {number, copy, false};
    }
    CfAfterUnlock::Defer([&e, id, number] {
        std::unique_lock<std::mutex> lock(e.unmarkMu);
        auto it = e.unmarksPutOff.find(id);
        if (it == e.unmarksPutOff.end() || it->second.number != number)
            return;  // cancelled by a mark
        const int group = e.fanFd, file = it->second.fd;
        if (group < 0) {
            close(file);
            e.unmarksPutOff.erase(it);
            return;
        }
        // The group stays open until no removal runs (the stop waits).
        it->second.removing = true;
        lock.unlock();
        fancore::MarkFile(group, false, file);
        close(file);
        lock.lock();
        e.unmarksPutOff.erase(id);
        e.unmarkDone.notify_all();
    });
    return true;
}

// The mark of the file is about to be added (add) or removed: an unmark of
// it put off is settled first. Before a mark it is dropped (the file stays
// marked); before a removal, which its caller wants done when this returns
// (a dehydration opens the file unmarked), it is run now. One whose removal
// runs already is waited for. Caller holds the mutex.
void SettlePutOffUnmark(CfEngine &e, std::pair<dev_t, ino_t> id, bool add)
{
    std::unique_lock<std::mutex> lock(e.unmarkMu);
    auto it = e.unmarksPutOff.find(id);
    if (it == e.unmarksPutOff.end())
        return;
    if (it->second.removing) {
        e.unmarkDone.wait(lock, [&] { return !e.unmarksPutOff.count(id); });
        return;
    }
    if (!add && e.fanFd >= 0)
        fancore::MarkFile(e.fanFd, false, it->second.fd);
    close(it->second.fd);
    e.unmarksPutOff.erase(it);
}

}  // namespace

// Adds or removes the mark of one file. Caller holds the mutex. A mark is
// added again even when the file is listed: the kernel drops the mark of a
// deleted inode, and a new file may get the same inode number.
void SetWatchLocked(CfEngine &e, CfConnection &c, int fd, const struct stat &st, bool watch)
{
    if (!Intercepting(e) || (!watch && !c.watched.count(std::make_pair(st.st_dev, st.st_ino))))
        return;
    // In a group of our own a mark goes by descriptor: an unmark needs no name.
    std::string path = !watch && !e.kept && fd >= 0 ? std::string() : cfengine::RealPathOfFd(fd);
    if (watch && path.empty())
        return;
    SetWatchAtLocked(e, c, fd, path, st, watch);
}

void UnwatchResidentLocked(CfEngine &e, CfConnection &c, int fd, const struct stat &st, int *donor)
{
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    auto gate = e.gates.find(id);
    if ((gate != e.gates.end() && gate->second.dehydrating) || e.settling.count(id))
        return;
    // The unmark of a file that became resident is put off, in a group of
    // our own, until the mutex is let go.
    if (!e.kept && Intercepting(e) && c.watched.count(id) && PutOffUnmark(e, id, fd, donor)) {
        c.watched.erase(id);
        return;
    }
    SetWatchLocked(e, c, fd, st, false);
}

uint64_t SetWatchAtLocked(CfEngine &e, CfConnection &c, int fd, const std::string &path, const struct stat &st,
                          bool watch)
{
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (!Intercepting(e))
        return 0;
    if (!e.kept) {
        SettlePutOffUnmark(e, id, watch);
        if (watch) {
            if (CfMark(e, FAN_MARK_ADD, fd, path) == 0)
                c.watched[id] = path;
        } else if (c.watched.erase(id)) {
            CfMark(e, FAN_MARK_REMOVE, fd, path);
        }
        return 0;
    }
    if (!watch) {
        // An unmark nobody waits for: the keeper lets reads of what is
        // resident go on by itself.
        if (c.watched.erase(id) && !path.empty())
            KeeperTellLocked(e, keeper::kUnmark, path);
        return 0;
    }
    if (path.empty())
        return 0;
    auto early = e.earlyMarks.find(path);
    if (early != e.earlyMarks.end()) {
        // Asked for when the file was made: marked already (0), or filed
        // under its request, whose reply the end of the creation waits for.
        const uint64_t request = early->second;
        auto asked = e.marksAsked.find(request);
        if (request == 0 || (asked != e.marksAsked.end() && asked->second.size() == 1)) {
            if (request != 0)
                asked->second[0] = CfMarkAsked{c.key, id, path};
            c.watched[id] = path;
            return 0;
        }
        e.earlyMarks.erase(early);  // refused: asked again
    }
    return AskMarksLocked(e, {CfMarkAsked{c.key, id, path}});
}

// Whether reads of the file are held: it is marked, or nothing here can be
// (no interception, or no connected root holds it). A mark still asked is
// waited for.
bool MarkedLocked(CfEngine &e, int fd, const struct stat &st)
{
    if (!Intercepting(e))
        return true;
    std::string path = cfengine::RealPathOfFd(fd);
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    for (bool waited = false;; waited = true) {
        CfConnection *c = path.empty() ? nullptr : ConnectionFor(e, path);
        if (!c)
            return true;
        uint64_t asked = 0;
        SettleMarksLocked(e);
        for (const auto &[request, files] : e.marksAsked)
            for (const CfMarkAsked &f : files)
                if (f.id == id && f.connection == c->key)
                    asked = request;
        if (asked == 0 || waited)
            return c->watched.count(id) > 0;
        AwaitMarksLocked(e, asked);
    }
}

// Marks or unmarks a file under whichever connected root holds it, and
// waits for the keeper to have done it.
void WatchFileLocked(CfEngine &e, int fd, const struct stat &st, bool watch)
{
    std::string path = cfengine::RealPathOfFd(fd);
    CfConnection *c = path.empty() ? nullptr : ConnectionFor(e, path);
    if (!c && watch)
        e.unwatchedStoreNs = keeper::MonotonicNs();
    if (!c || !Intercepting(e))
        return;
    if (watch || !e.kept) {
        if (const uint64_t request = SetWatchAtLocked(e, *c, fd, path, st, watch))
            AwaitMarksLocked(e, request);
        return;
    }
    // The descriptor the caller opens next must find the file unmarked (see
    // Dehydrate): asked even when it is not counted watched, since an
    // unmark told before may still wait in the keeper's queue, and the
    // keeper takes its requests in order.
    c->watched.erase(std::make_pair(st.st_dev, st.st_ino));
    std::string why;
    if (const uint64_t request = SendKeptLocked(e, keeper::kUnmark, path, 0))
        AwaitReplyLocked(e, request, why);
}

// A fetch cut off by the end of the program (killed, crashed) leaves bytes
// it wrote but never recorded resident; they are punched out when the root
// is connected again, so that the file holds no more than its state says.
// A state that records resident what is a hole (written back over a free by
// a program that knew no better, or forged) loses that residency, so that a
// read fetches it. Done only when the file's blocks and its ranges disagree;
// s and st are then the file's state and stat after it (left as they were
// when the file cannot be opened). True when residency was dropped.
bool MendFile(const std::string &path, cfstate::State &s, struct stat &st)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool dropped = false;
    cfstate::StateLock lock(fd);
    cfstate::State now;
    struct stat nowSt;
    if (fstat(fd, &nowSt) == 0 && cfstate::Read(fd, now) && now.placeholder) {
        cfstate::MendReport report = cfstate::Mend(fd, now, nowSt, true);
        if (report.ok && !report.dropped.empty()) {
            dropped = cfstate::Write(fd, now);
            CfLog(3, "The state of " + path + " recorded resident what is not on the disk: it is fetched again");
        }
        if (report.ok && !report.punched.empty())
            CfLog(3, "Freed the bytes a fetch cut off had left in " + path);
        s = now;
        st = nowSt;
    }
    close(fd);
    return dropped;
}

// How deep a walk of a root goes: one open folder per level.
constexpr size_t kWalkDepth = 256;

void FindUnresident(const std::string &root, std::vector<CfFound> &found)
{
    auto visit = [&](int fd, const struct stat &st, const std::string &path) {
        cfstate::State s;
        if (!cfstate::Read(fd, s) || !s.placeholder)
            return;
        struct stat now = st;
        if (!cfstate::BlocksAgree(s, st))
            MendFile(path, s, now);
        if (!cfstate::FullyResident(s.resident, cfstate::FetchableEnd(s, static_cast<uint64_t>(now.st_size))))
            found.push_back({path, st});
    };
    ++cfRootWalks;
    fancore::TreeWalk walk(root, kWalkDepth);
    size_t budget = SIZE_MAX;
    while (walk.Take(budget, visit))
        budget = SIZE_MAX;
}

void WatchFoundLocked(CfEngine &e, CfConnectionKey key, const std::vector<CfFound> &found)
{
    std::vector<uint64_t> requests;
    for (size_t at = 0; at < found.size();) {
        auto it = e.connections.find(key);
        if (it == e.connections.end() || !it->second->connected || !Intercepting(e))
            break;
        CfConnection &c = *it->second;
        const size_t end = std::min(found.size(), at + kMarksPerRequest);
        if (!e.kept) {
            for (; at < end; ++at) {
                int fd = open(found[at].path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                struct stat st;
                // Still the file the walk found.
                if (fd >= 0 && fstat(fd, &st) == 0 && st.st_ino == found[at].st.st_ino &&
                    st.st_dev == found[at].st.st_dev)
                    SetWatchAtLocked(e, c, fd, found[at].path, st, true);
                if (fd >= 0)
                    close(fd);
            }
        } else {
            std::vector<CfMarkAsked> files;
            for (; at < end; ++at)
                files.push_back({key, {found[at].st.st_dev, found[at].st.st_ino}, found[at].path});
            if (uint64_t id = AskMarksLocked(e, std::move(files)))
                requests.push_back(id);
        }
        // Others' calls and the engine thread go on between two batches.
        e.mu.unlock();
        e.mu.lock();
    }
    for (uint64_t id : requests)
        AwaitMarksLocked(e, id);
}

bool ServeFromStartWalkLocked(CfEngine &e, const std::string &root, std::vector<CfStartFound> &taken)
{
    taken.clear();
    // Asked before the keeper serves the root: it gives what it found only
    // while no program served the root since.
    uint64_t asked = SendKeptLocked(e, keeper::kFound, root, 0);
    KeeperTellLocked(e, keeper::kServe, root);
    uint32_t cursor = 0;
    while (asked != 0) {
        std::string text;
        keeper::FoundHeader header;
        if (AwaitReplyLocked(e, asked, text) != 0 || text.size() < sizeof header)
            break;  // nothing to give, or the keeper went: walked here
        std::memcpy(&header, text.data(), sizeof header);
        // A state stored unwatched after the walk began is not in it.
        if (e.unwatchedStoreNs >= header.walkStart)
            break;
        size_t pos = sizeof header;
        uint32_t got = 0;
        for (; got < header.count; ++got) {
            keeper::FoundEntry entry;
            if (text.size() - pos < sizeof entry)
                break;
            std::memcpy(&entry, text.data() + pos, sizeof entry);
            pos += sizeof entry;
            if (text.size() - pos < entry.length)
                break;
            CfStartFound f{text.substr(pos, entry.length), {}, entry.flags};
            f.st.st_dev = static_cast<dev_t>(entry.dev);
            f.st.st_ino = static_cast<ino_t>(entry.ino);
            taken.push_back(std::move(f));
            pos += entry.length;
        }
        if (got != header.count)
            break;  // cut short
        if (header.last)
            return true;
        if (got == 0)
            break;
        cursor += got;
        asked = SendKeptLocked(e, keeper::kFound, root, cursor);
    }
    taken.clear();
    return false;
}

void SortStartFound(const std::vector<CfStartFound> &taken, std::vector<CfFound> &marked,
                    std::vector<CfFound> &unmarked)
{
    for (const CfStartFound &f : taken) {
        bool unresident = (f.flags & keeper::kFoundUnresident) != 0;
        if (f.flags & keeper::kFoundMend) {
            // The mend may drop residency: what was resident may now be
            // missing, and is marked then.
            cfstate::State s;
            struct stat st = f.st;
            MendFile(f.path, s, st);
            if (s.placeholder)
                unresident = !cfstate::FullyResident(s.resident,
                                                     cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size)));
        }
        if (f.flags & keeper::kFoundMarked)
            marked.push_back({f.path, f.st});
        else if (unresident)
            unmarked.push_back({f.path, f.st});
    }
}

void WatchMarkedLocked(CfEngine &e, CfConnectionKey key, const std::vector<CfFound> &marked)
{
    constexpr size_t kBatch = 4096;
    for (size_t at = 0; at < marked.size();) {
        auto it = e.connections.find(key);
        if (it == e.connections.end() || !it->second->connected)
            return;
        CfConnection &c = *it->second;
        for (const size_t end = std::min(marked.size(), at + kBatch); at < end; ++at)
            c.watched[{marked[at].st.st_dev, marked[at].st.st_ino}] = marked[at].path;
        // Others' calls and the engine thread go on between two batches.
        e.mu.unlock();
        e.mu.lock();
    }
}

// --- The engine thread --------------------------------------------------------------------

void AnswerKernel(CfEngine &e, int eventFd, uint64_t eventId, bool allow)
{
    if (e.kept) {
        // The keeper names the event by an id of its own, and closes its
        // descriptor before it answers the kernel.
        if (eventFd >= 0)
            close(eventFd);
        if (eventId != 0 && e.keeperSock >= 0)
            keeper::SendAnswer(e.keeperSock, eventId, allow);
        return;
    }
    std::lock_guard<std::mutex> lock(e.answerMu);
    if (eventFd >= 0)
        close(eventFd);
    if (e.fanFd >= 0 && eventId != 0)
        fancore::WriteAnswer(e.fanFd, static_cast<int>(eventId - 1), allow);  // the number, plus one
}

// An event as the engine thread takes it, from its own group or the keeper.
struct EventIn {
    int fd = -1;
    uint64_t id = 0;  // what the answer names (in our own group: the number plus one)
    uint64_t mask = 0;
    uint32_t pid = 0;
    // Of an event held for the mutex, looked up before it is taken (see
    // LookUpHeld): the file's name and stat, and the process's pidfd.
    std::string path;
    struct stat st {};
    bool statOk = false;
    int pidFd = -1;
    int pidFdErr = 0;
};

// What handling an event needs to know of its file and its process is
// looked up by the engine thread before it takes the mutex: the other
// threads do not wait behind these calls. The file is the event's own
// descriptor, so nothing of it changes by the time the event is handled
// but its name, which a rename may change at any time anyway.
void LookUpHeld(EventIn &m)
{
    m.path = cfengine::RealPathOfFd(m.fd);
    m.statOk = fstat(m.fd, &m.st) == 0;
    if (!m.statOk)
        return;
    m.pidFd = static_cast<int>(syscall(SYS_pidfd_open, m.pid, 0));
    m.pidFdErr = m.pidFd < 0 ? errno : 0;
}

// Whether an event is answered at once, without the mutex: our own process's
// I/O (never held, never fetched for: the mutex may be held by the thread
// that raised it) and events of no interest.
bool AnswerAtOnce(const EventIn &m)
{
    return static_cast<pid_t>(m.pid) == getpid() || !(m.mask & fancore::kWatchMask);
}

// Our own process's open of a file a transfer asked a writer of (see
// writersAsked): a copy of the event's descriptor is kept for it. Without
// the mutex.
void KeepAskedWriter(CfEngine &e, const EventIn &m)
{
    if (e.writersAskedCount.load() == 0 || static_cast<pid_t>(m.pid) != getpid() || !(m.mask & FAN_OPEN_PERM) ||
        m.fd < 0)
        return;
    struct stat st;
    if (fstat(m.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::lock_guard<std::mutex> lock(e.writersMu);
    auto asked = e.writersAsked.find(std::make_pair(st.st_dev, st.st_ino));
    if (asked != e.writersAsked.end() && asked->second < 0)
        asked->second = fcntl(m.fd, F_DUPFD_CLOEXEC, 0);
}

// One open or pre-content event of another process. Caller holds the mutex.
// Whatever the event's range, the whole file is fetched: a program that looks
// for holes (lseek, FIEMAP, which raise no event) must find none, and a part
// of the file left unfetched would be one. So is a cut (its event names only
// the page at the new end): the bytes it keeps are all there before it.
void HandleEventLocked(CfEngine &e, EventIn &m)
{
    // The pidfd looked up goes to the reader that waits; otherwise it is
    // closed once the mutex is let go.
    struct PidFdSlot {
        int &fd;
        ~PidFdSlot()
        {
            if (fd >= 0)
                CfAfterUnlock::Defer([pidFd = fd] { close(pidFd); });
            fd = -1;
        }
    } pidFdSlot{m.pidFd};
    if (AnswerAtOnce(m)) {
        AnswerKernel(e, m.fd, m.id, true);
        return;
    }
    const uint64_t start = 0, end = UINT64_MAX;
    const struct stat &st = m.st;
    const std::string &path = m.path;
    if (!m.statOk) {
        AnswerKernel(e, m.fd, m.id, false);
        return;
    }
    std::string rel;
    CfConnection *c = e.ending ? nullptr : ConnectionFor(e, path, &rel);
    if (!c && !e.ending) {
        // Moved out of its root: served by the connection it was watched
        // under, from the identity it carries.
        for (auto &[k, other] : e.connections)
            if (other->connected && other->watched.count(std::make_pair(st.st_dev, st.st_ino)))
                c = other.get();
    }
    if (!c) {
        // Not below a connected root (moved out, or its root went): the data
        // cannot come; a file that needs none reads on.
        AnswerKernel(e, m.fd, m.id, !fancore::NeedsFetch(m.fd, st, start, end));
        return;
    }
    auto owned = std::make_unique<CfReader>();
    CfReader *reader = owned.get();
    e.eventReaders[reader] = std::move(owned);
    reader->kind = ReaderKind::Event;
    reader->eventFd = m.fd;
    reader->eventId = m.id;
    reader->pid = static_cast<uint32_t>(m.pid);
    e.readers.insert(reader);
    CfProcessInfo process;  // filled in by the worker
    process.processId = reader->pid;
    if (!StartReadLocked(e, *c, m.fd, path, st, start, end, *reader, &process, 0, 0)) {
        AnswerReaderLocked(e, *reader, Outcome::Done);
        return;
    }
    reader->pidFd = m.pidFd;
    m.pidFd = -1;
    if (reader->pidFd < 0 && m.pidFdErr == ESRCH)
        ReaderGoneLocked(e, *reader);  // gone already
    // Otherwise (no descriptor left, say) the reader is not watched: its
    // fetches end by themselves or at their deadline.
}

// The keeper ended (killed, or its session's folder went): the kernel
// allowed every event it held when the group closed, ours included, so the
// readers waiting here have nothing left to answer. A new keeper is started
// at once.
void KeeperGoneLocked(CfEngine &e)
{
    if (e.keeperSock >= 0)
        close(e.keeperSock);
    e.keeperSock = -1;
    {
        // A thread may be waiting on the request channel: it is shut down,
        // which ends every wait, and closed once nobody uses it.
        std::lock_guard<std::mutex> lock(e.replyMu);
        if (e.keeperReq >= 0) {
            shutdown(e.keeperReq, SHUT_RDWR);
            e.retiredChannels.push_back(e.keeperReq);
        }
        e.keeperReq = -1;
        ++e.keeperEpoch;
        e.replies.clear();
        e.repliesWanted.clear();
        e.replyCv.notify_all();
    }
    // The replies went with the keeper; the files stay counted watched: the
    // new keeper walks the roots served and marks them again.
    e.earlyMarks.clear();
    e.marksAsked.clear();
    for (CfReader *r : e.readers)
        if (r->kind == ReaderKind::Event)
            r->eventId = 0;
    e.keeperRetry = Clock::now();
    CfLog(2, "The group keeper ended; starting a new one");
}

// Starts (or reaches) a new keeper and tells it the roots this process
// serves: it marks them again. Caller does not hold the mutex.
void ReplaceKeeper(CfEngine &e)
{
    std::string program, folder;
    {
        std::lock_guard<std::mutex> lock(e.mu);
        program = e.keeperProgram;
        folder = e.keeperFolder;
    }
    keeper::Link link;
    std::string why;
    bool ok = keeper::Acquire(program, folder, link, why);
    std::lock_guard<std::mutex> lock(e.mu);
    if (!ok || e.stopped) {
        if (ok) {
            close(link.events);
            close(link.requests);
        } else if (e.keeperTries++ % 60 == 0) {
            CfLog(2, "No new group keeper (" + why + "); trying again");
        }
        // A replaced keeper listens again within moments: tried again soon
        // at first (a placeholder being made waits for its mark meanwhile),
        // then once a second.
        e.keeperRetry = Clock::now() + (e.keeperTries < 50 ? std::chrono::milliseconds(100) : std::chrono::seconds(1));
        return;
    }
    e.keeperTries = 0;
    {
        std::lock_guard<std::mutex> replyLock(e.replyMu);
        if (e.replyUsers == 0) {
            for (int fd : e.retiredChannels)
                close(fd);
            e.retiredChannels.clear();
        }
    }
    e.keeperSock = link.events;
    e.keeperReq = link.requests;
    // The new keeper walks the roots: what this process made meanwhile has
    // no mark. Nothing waits for its replies here, on the thread that
    // answers the events.
    for (auto &[k, c] : e.connections)
        if (c->connected)
            KeeperTellLocked(e, keeper::kServe, c->rootPosix, 1);
    if (e.startOver)
        KeeperTellLocked(e, keeper::kStarted, std::string());
    CfLog(3, "A new group keeper guards the placeholders");
}

// Whether the process of a pidfd has ended (its pidfd reads as ready).
bool ProcessEnded(int pidFd)
{
    struct pollfd p = {pidFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

namespace {

// What one round of the engine thread polls: the wake descriptor, the
// source of events (our own group, or the keeper's connection) and the
// pidfds of the readers that wait.
struct EngineRound {
    std::vector<struct pollfd> fds;
    std::vector<CfReader *> watchedReaders;  // one for each pidfd, after the source
    int timeoutMs = -1;
    Clock::time_point deadline;  // when the round's wait ends (max: never)
    int source = -1;
    bool fromKeeper = false;
    bool replaceKeeper = false;
};

// How long the poll may wait: until the nearest fetch deadline, a moment
// without a wake descriptor, a second while a keeper is to be started
// again; -1 for ever. Caller holds the mutex.
int RoundTimeoutLocked(CfEngine &e)
{
    int timeoutMs = -1;
    auto now = Clock::now();
    auto limit = std::chrono::milliseconds(cfFetchTimeoutMs.load());
    for (auto &[k, r] : e.requests) {
        if (r->outcome != Outcome::Pending)
            continue;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(r->lastActivity + limit - now).count() + 1;
        left = std::max<int64_t>(left, 0);
        if (timeoutMs < 0 || left < timeoutMs)
            timeoutMs = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    // Without a wake descriptor (none could be made) a stop is seen
    // within a moment.
    if (e.wakeFd < 0 && (timeoutMs < 0 || timeoutMs > 100))
        timeoutMs = 100;
    // A keeper that could not be started is tried again in a moment.
    if (e.kept && e.keeperSock < 0 && (timeoutMs < 0 || timeoutMs > 1000))
        timeoutMs = 1000;
    return timeoutMs;
}

// Lists what the round polls; false once the engine has stopped and its
// flusher is over. Caller holds the mutex.
bool PrepareRoundLocked(CfEngine &e, EngineRound &round)
{
    if (e.stopped && e.flusherOver)
        return false;
    round.fds.push_back({e.wakeFd, POLLIN, 0});
    round.fromKeeper = e.kept;
    round.source = round.fromKeeper ? e.keeperSock : e.fanFd;
    if (round.source >= 0)
        round.fds.push_back({round.source, POLLIN, 0});
    round.replaceKeeper = !e.stopped && e.kept && e.keeperSock < 0 && Clock::now() >= e.keeperRetry;
    for (CfReader *r : e.readers) {
        if (r->kind == ReaderKind::Event && r->pidFd >= 0) {
            round.fds.push_back({r->pidFd, POLLIN, 0});
            round.watchedReaders.push_back(r);
        }
    }
    round.timeoutMs = RoundTimeoutLocked(e);
    round.deadline = round.timeoutMs < 0 ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(round.timeoutMs);
    e.pollUntil = round.deadline;
    return true;
}

// Reads the events that came, without the mutex: those answered at once
// must not wait for a thread that holds it while it opens or reads a
// watched file itself. The others go to held; keeperGone tells that the
// keeper's connection ended.
void ReadRoundEvents(CfEngine &e, const EngineRound &round, std::vector<char> &buf, std::vector<EventIn> &held,
                     bool &keeperGone)
{
    if (round.source < 0 || !(round.fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    auto take = [&](EventIn &&m) {
        if (AnswerAtOnce(m)) {
            if (!round.fromKeeper)
                KeepAskedWriter(e, m);
            AnswerKernel(e, m.fd, m.id, true);
        } else {
            LookUpHeld(m);
            held.push_back(std::move(m));
        }
    };
    if (round.fromKeeper) {
        for (;;) {
            keeper::Message m;
            int fd = -1;
            int got = keeper::ReceiveEvent(round.source, m, fd);
            keeperGone = got < 0;
            if (got <= 0)
                break;
            EventIn in;
            in.fd = fd;
            in.id = m.id;
            in.mask = m.mask;
            in.pid = static_cast<uint32_t>(m.pid);
            take(std::move(in));
        }
        return;
    }
    for (;;) {
        ssize_t len;
        {
            std::lock_guard<std::mutex> numbers(e.answerMu);
            len = fancore::ReadBatch(round.source, buf);
        }
        if (len <= 0)
            break;
        fancore::ForEachEvent(buf, len, [&](const struct fanotify_event_metadata *m) {
            EventIn in;
            in.fd = m->fd;
            in.id = static_cast<uint64_t>(m->fd) + 1;
            in.mask = m->mask;
            in.pid = static_cast<uint32_t>(m->pid);
            take(std::move(in));
        });
    }
}

// The readers polled whose process has ended. The reader polled may have
// been answered meanwhile, its pidfd's number and its memory taken by a new
// reader: only the new reader's own pidfd says whether that process has
// ended. Caller holds the mutex.
void EndGoneReadersLocked(CfEngine &e, const EngineRound &round)
{
    size_t idx = round.source >= 0 ? 2 : 1;
    for (size_t i = 0; i < round.watchedReaders.size(); ++i, ++idx) {
        CfReader *r = round.watchedReaders[i];
        if ((round.fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) && e.readers.count(r) &&
            r->pidFd == round.fds[idx].fd && !r->answered && ProcessEnded(r->pidFd))
            ReaderGoneLocked(e, *r);
    }
}

// Times out the fetches that made no progress within the fetch timeout.
// Caller holds the mutex.
void ExpireRequestsLocked(CfEngine &e)
{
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

// What a round does with the mutex once it polled and read: the wake, the
// keeper's replies, the events held, the keeper's end, the readers gone and
// the fetches that timed out. Events read while a stop goes on are answered
// as at the end of the process (the stop marked it ending).
void FinishRoundLocked(CfEngine &e, const EngineRound &round, std::vector<EventIn> &held, bool keeperGone)
{
    if (round.fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t r = read(e.wakeFd, &v, sizeof v);
        (void)r;
    }
    if (e.kept) {
        // Replies nobody waits for (unmarks, marks of a walk): taken at
        // every round without waiting, so the channel does not stay
        // full, and the marks settled.
        TakeRepliesLocked(e);
        SettleMarksLocked(e);
    }
    for (EventIn &m : held)
        HandleEventLocked(e, m);
    if (keeperGone)
        KeeperGoneLocked(e);
    EndGoneReadersLocked(e, round);
    ExpireRequestsLocked(e);
}

// How long a poll may wait for a deadline (-1: none).
int MillisecondsUntil(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// Whether a poll brought only events of our own group that were all
// answered at once: nothing for the mutex (no wake, no reader ended, no
// event held). Events through the keeper always take the mutex, since its
// replies are taken at every round.
bool OnlyAnsweredAtOnce(const EngineRound &round, int polled, const std::vector<EventIn> &held, bool keeperGone)
{
    if (polled <= 0 || round.fromKeeper || round.source < 0 || !held.empty() || keeperGone ||
        round.fds[0].revents != 0)
        return false;
    for (size_t i = 2; i < round.fds.size(); ++i)
        if (round.fds[i].revents != 0)
            return false;
    return true;
}

}  // namespace

// The engine thread's body: it serves its engine until the engine stops.
void EngineBody(CfEngine *engine)
{
    CfEngine &e = *engine;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        EngineRound round;
        {
            std::unique_lock<std::mutex> lock(e.mu, std::defer_lock);
            spinwait::Lock(lock);
            if (!PrepareRoundLocked(e, round))
                return;
        }
        if (round.replaceKeeper) {
            ReplaceKeeper(e);
            continue;
        }
        // A round that only answered our own process's I/O polls again
        // without the mutex: those answers must not wait behind a thread
        // that holds it (a commit, say), while the other transfers' opens
        // and writes wait for them.
        std::vector<EventIn> held;
        bool keeperGone = false;
        for (;;) {
            // Our own opens and writes wait for their answers: a short look
            // before the sleep spares them the wake of this thread.
            int n = spinwait::Poll(round.fds.data(), round.fds.size());
            if (n == 0)
                n = poll(round.fds.data(), round.fds.size(), MillisecondsUntil(round.deadline));
            if (n < 0)
                break;
            ReadRoundEvents(e, round, buf, held, keeperGone);
            if (!OnlyAnsweredAtOnce(round, n, held, keeperGone) || Clock::now() >= round.deadline)
                break;
        }
        CfAfterUnlock afterUnlock;  // the workers of the fetches raised start once the mutex is let go
        std::unique_lock<std::mutex> lock(e.mu, std::defer_lock);
        spinwait::Lock(lock);
        FinishRoundLocked(e, round, held, keeperGone);
    }
}

// When the process ends, the kernel lets the reads it still holds for us
// go on, and a placeholder's missing data would read as zeros: the waiting
// readers fail instead, and so does every read that comes while it ends.
void FailReadersAtExit()
{
    std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return;
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    e.ending = true;
    std::vector<CfReader *> waiting(e.readers.begin(), e.readers.end());
    for (CfReader *reader : waiting)
        AnswerReaderLocked(e, *reader, Outcome::Disconnected);
}

bool StartEngineThread(CfEngine &e)
{
    if (e.stopped)
        return false;
    if (e.thread.joinable())
        return true;
    e.thread = std::thread(EngineBody, &e);
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(FailReadersAtExit); });
    return true;
}

void JoinEngineThread(CfEngine &e)
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(e.mu);
        Wake(e);
        thread = std::move(e.thread);
    }
    if (thread.joinable())
        thread.join();
}

}  // namespace plat::cfcore
