// The keeper (see keeper.h): its loop over the group's events and the
// program's connection, its marks and walks, and the two processes that hold
// the group.

#include "platform/linux/keeper.h"
#include "platform/linux/keeperprotocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <map>
#include <set>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/dirs.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/linux/spinwait.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/fancore.h"
#include "platform/linux/fileobject.h"

namespace plat::keeper {

namespace {

std::string KeeperLinkText(const std::string &link)
{
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// What the two processes of a keeper share (a page mapped before they part):
// the serving one's progress and highest event descriptor, which the one
// that holds the group reads when the serving one is gone or stuck.
struct KeeperShared {
    std::atomic<int> highFd{0};          // the highest event descriptor the serving process was given
    std::atomic<uint64_t> progress{0};   // its reads of the group and steps of its walks
    std::atomic<uint64_t> generation{0}; // serving processes started
    std::atomic<int> ending{0};          // it ended in order: the keeper ends
};

// Whether every user id of the process is uid: a reader of another user is
// never held for this user's program. One whose ids cannot be read counts as
// another user's.
bool ReaderIsUser(pid_t pid, uid_t uid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = std::fopen(path, "re");
    if (!f)
        return false;
    char line[256];
    bool same = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long ids[4];
        if (std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
            same = ids[0] == uid && ids[1] == uid && ids[2] == uid && ids[3] == uid;
            break;
        }
    }
    std::fclose(f);
    return same;
}

class Keeper {
public:
    Keeper(int group, int listener, KeeperShared *shared)
        : group_(group), listener_(listener), uid_(getuid()), shared_(shared)
    {
        // Ids never repeat across the serving processes of one group either:
        // an answer the program sends to the one before never names an event
        // of this one.
        if (shared_)
            nextId_ = (shared_->generation.load() << 40) + 1;
    }

    // Called when the process that holds the group beside this one is gone:
    // another is started at once (in the child of a fork).
    std::function<void()> onHolderGone;
    int holderFd = -1;  // a pidfd of that process

    // Marks what the registered roots hold that is not fully resident.
    // What it finds is kept for the first program that connects each root
    // (kFound): that program takes it instead of walking the root again.
    void GuardRegisteredRoots()
    {
        LoadRoots();
        findsUntil_ = std::chrono::steady_clock::now() + kFindsKept;
        walkStart_ = MonotonicNs();
        for (const std::string &root : roots_) {
            if (startFinds_.count(root))
                continue;  // registered twice
            startFinds_[root];
            WalkRoot(root);
        }
    }

    // Entries a walk takes before the keeper looks at its events again, and
    // those it takes at once when it starts (all of a small root's).
    static constexpr size_t kWalkSlice = 512;
    static constexpr size_t kWalkAtOnce = 20000;

    // Serves until the folder's socket is no longer ours.
    void Serve(int notify, const std::string &socketPath, const struct stat &socketStat)
    {
        std::vector<char> buf(64 * 1024);
        bool busy = false;
        for (;;) {
            struct pollfd fds[] = {{listener_, POLLIN, 0},
                                   {notify, POLLIN, 0},
                                   {group_, POLLIN, 0},
                                   {client_, static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT)), 0},
                                   {requests_, static_cast<short>(POLLIN | (replies_.empty() ? 0 : POLLOUT)), 0},
                                   {holderFd, POLLIN, 0}};
            // After a request the next one mostly follows at once (a sync's
            // placeholders, one after another): a short look before the
            // sleep spares the program a wake-up of the keeper each time.
            int ready = busy ? spinwait::Poll(fds, 6) : 0;
            // While a walk goes on, the keeper only looks: a slice of it
            // follows each round, so that events wait at most one slice.
            if (ready == 0 && poll(fds, 6, walks_.empty() ? HoldTimeoutMs() : 0) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // So does a batch of events: the program's own opens and writes
            // wait for their answers here.
            busy = fds[4].revents != 0 || fds[2].revents != 0;
            EndHoldsPast();
            if (fds[1].revents) {
                char drain[4096];
                while (read(notify, drain, sizeof drain) > 0) {
                }
                struct stat st;
                if (lstat(socketPath.c_str(), &st) != 0 || st.st_ino != socketStat.st_ino ||
                    st.st_dev != socketStat.st_dev)
                    return;  // the folder went (the session ended) or another keeper took it
            }
            if (fds[3].revents & (POLLIN | POLLHUP | POLLERR))
                TakeAnswers();
            if (client_ >= 0 && (fds[3].revents & POLLOUT))
                Flush();
            if (requests_ >= 0 && (fds[4].revents & POLLOUT))
                FlushReplies();
            if (requests_ >= 0 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR)))
                TakeRequests();
            if (fds[0].revents & POLLIN)
                Accept();
            if (fds[2].revents & POLLIN)
                TakeEvents(buf);
            if (holderFd >= 0 && (fds[5].revents & POLLIN) && onHolderGone)
                onHolderGone();
            WalkSome(kWalkSlice);
            AnswerFoundWaits();
            DropFindsPast();
        }
    }

private:
    struct Passed {
        int fd = -1;
        Message message;
    };

    // How long after a program connects the reads of a registered root it
    // does not serve yet are held rather than failed: it is starting, and
    // connects its roots one after another.
    static constexpr std::chrono::milliseconds kStartHold{10000};

    // An event held for a root the starting program does not serve yet.
    struct Held {
        Passed passed;
        std::string root;
    };

    // The poll's timeout: until the program's start is over, while events are held.
    int HoldTimeoutMs() const
    {
        if (held_.empty())
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(clientSince_ + kStartHold -
                                                                          std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0) + 1);
    }

    // The program's start is over: what is still held fails.
    void EndHoldsPast()
    {
        if (!held_.empty() && std::chrono::steady_clock::now() >= clientSince_ + kStartHold)
            FailHeld();
    }

    void FailHeld()
    {
        for (Held &h : held_)
            Answer(h.passed.fd, false);
        held_.clear();
    }

    // The program serves a root now: the events held for it go to it.
    void PassHeld(const std::string &root)
    {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->root != root) {
                ++it;
                continue;
            }
            outbox_.push_back(it->passed.message.id);
            passed_[it->passed.message.id] = it->passed;
            it = held_.erase(it);
        }
        Flush();
    }

    static void Log(const std::string &line) { std::fprintf(stderr, "vessix-guard: %s\n", line.c_str()); }

    void Refuse(int sock, const std::string &why)
    {
        std::string msg = std::string(kRefusal, 4) + why;
        SendDatagram(sock, msg.data(), msg.size(), -1);
        close(sock);
    }

    void Accept()
    {
        for (;;) {
            int sock = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (sock < 0)
                return;
            struct ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid_) {
                Refuse(sock, "another user's program");
                continue;
            }
            // The program before may have closed its end since the last look
            // (a program that restarts at once): its end is taken first.
            if (client_ >= 0)
                TakeAnswers();
            if (client_ >= 0) {
                Refuse(sock, "another program is connected");
                continue;
            }
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
                Refuse(sock, std::string("no request channel: ") + std::strerror(errno));
                continue;
            }
            bool sent = SendDatagram(sock, kHello, 4, pair[1]) == 4;
            close(pair[1]);
            if (!sent) {
                close(pair[0]);
                close(sock);
                continue;
            }
            client_ = sock;
            requests_ = pair[0];
            clientPid_ = cred.pid;
            clientSince_ = std::chrono::steady_clock::now();
        }
    }

    // The program's connection ended: every event passed to it and not
    // answered fails, and no root is served any more.
    void DropClient()
    {
        for (auto &[id, p] : passed_)
            Answer(p.fd, false);
        passed_.clear();
        outbox_.clear();
        replies_.clear();
        served_.clear();
        // What the start walk found is the first program's alone.
        startFinds_.clear();
        foundWaits_.clear();
        FailHeld();
        for (int *fd : {&client_, &requests_}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        clientPid_ = 0;
    }

    // Closes the event's descriptor, then answers: the I/O the event held
    // goes on with no descriptor of ours left open on the file (a write lease
    // taken right after is granted). The number names the event until then.
    void Answer(int fd, bool allow)
    {
        close(fd);
        fancore::WriteAnswer(group_, fd, allow);
    }

    void TakeAnswers()
    {
        for (;;) {
            char buf[sizeof(Message) + 64];
            int fd = -1;
            ssize_t n = ReceiveDatagram(client_, buf, sizeof buf, fd);
            if (fd >= 0)
                close(fd);  // nothing the program sends carries one
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n <= 0) {
                DropClient();
                return;
            }
            Message m;
            if (n < static_cast<ssize_t>(sizeof m))
                continue;
            std::memcpy(&m, buf, sizeof m);
            auto it = m.kind == kAnswer ? passed_.find(m.id) : passed_.end();
            if (it == passed_.end())
                continue;  // names no event passed and not answered
            Answer(it->second.fd, m.value == 1);
            passed_.erase(it);
        }
    }

    // Sends the events not sent yet, as far as the connection takes them.
    void Flush()
    {
        while (!outbox_.empty()) {
            auto it = passed_.find(outbox_.front());
            if (it != passed_.end()) {
                ssize_t n = SendDatagram(client_, &it->second.message, sizeof(Message), it->second.fd);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    return;
                if (n < 0) {
                    DropClient();
                    return;
                }
            }
            outbox_.pop_front();
        }
    }

    // Takes every request that came and answers them all in one datagram
    // (more when they do not fit one).
    void TakeRequests()
    {
        std::vector<char> &buf = requestBuffer_;
        buf.resize(sizeof(Message) + kMaxBatch + 1);
        for (int taken = 0; taken < 256; ++taken) {
            int fd = -1;
            ssize_t n = requests_ < 0 ? -1 : ReceiveDatagram(requests_, buf.data(), buf.size(), fd);
            if (fd >= 0)
                close(fd);
            if (n == 0) {
                // The channel was shut down: the connection ends with it
                // (polling an ended channel would only spin).
                DropClient();
                return;
            }
            if (n < 0)
                break;
            Message m;
            if (n < static_cast<ssize_t>(sizeof m))
                continue;
            std::memcpy(&m, buf.data(), sizeof m);
            std::string text(buf.data() + sizeof m, static_cast<size_t>(n) - sizeof m);
            if (m.kind == kFound) {
                AnswerFound(m.id, text, m.value);
                continue;
            }
            std::string why;
            int err = m.kind == kMarks ? HandleMarks(text, why) : Handle(m, text, why);
            if (err != 0)
                Log("refused " + KindName(m.kind) + " " + text + ": " + why);
            QueueReply(m.id, err, why);
        }
        FlushReplies();
    }

    // Adds a reply to the datagrams to send (text: its text, see kReply).
    void QueueReply(uint64_t id, int err, const std::string &text)
    {
        Message reply;
        reply.kind = kReply;
        reply.id = id;
        reply.value = static_cast<uint32_t>(err);
        reply.start = text.size();
        std::string packet = Pack(reply, text);
        if (replies_.empty() || replies_.back().size() + packet.size() > kMaxBatch + sizeof(Message))
            replies_.push_back(std::move(packet));
        else
            replies_.back() += packet;
    }

    // What the walk of a root at the keeper's start found: the placeholders
    // not fully resident (marked, when they are this user's) and those
    // whose blocks disagree with their state, packed as kFound gives them.
    struct StartFind {
        std::string packed;           // FoundEntry and path, one after another
        std::vector<size_t> offsets;  // where each entry starts
        bool over = false;            // the walk is over
        bool taken = false;           // a program is taking it
    };

    // A kFound request waiting for the walk to find more.
    struct FoundWait {
        uint64_t id = 0;
        std::string root;
        uint32_t cursor = 0;
    };

    // How long after its start the keeper keeps what its walk found for a
    // program: changes made meanwhile by anything but the program that
    // takes it are not in it, so it is no longer taken after that.
    static constexpr std::chrono::seconds kFindsKept{60};

    // A kFound request: gives what the start walk of the root found from
    // entry cursor on, to the first program only (see kFound), or keeps the
    // request until the walk found more.
    void AnswerFound(uint64_t id, const std::string &root, uint32_t cursor)
    {
        auto it = startFinds_.find(root);
        bool usable = it != startFinds_.end();
        if (usable && cursor == 0) {
            usable = !it->second.taken && !served_.count(root) &&
                     std::chrono::steady_clock::now() < findsUntil_;
            if (usable)
                it->second.taken = true;
            else
                startFinds_.erase(it);
        } else if (usable) {
            usable = it->second.taken;
        }
        if (!usable) {
            QueueReply(id, ENOENT, "no walk of the root to give");
            return;
        }
        GiveFound(id, root, cursor);
    }

    // Replies to a kFound request with the entries from cursor on that fit
    // one datagram, unless the walk is still under way and has not found a
    // datagram's worth more (the request then waits).
    void GiveFound(uint64_t id, const std::string &root, uint32_t cursor)
    {
        auto it = startFinds_.find(root);
        if (it == startFinds_.end()) {
            QueueReply(id, ENOENT, "no walk of the root to give");
            return;
        }
        StartFind &f = it->second;
        const size_t count = f.offsets.size();
        if (cursor > count) {
            QueueReply(id, EINVAL, "past the end of the walk");
            return;
        }
        constexpr size_t kBudget = kMaxBatch - sizeof(Message) - sizeof(FoundHeader);
        const size_t from = cursor < count ? f.offsets[cursor] : f.packed.size();
        if (!f.over && f.packed.size() - from < kBudget / 2) {
            foundWaits_.push_back({id, root, cursor});
            return;
        }
        size_t end = cursor;
        while (end < count) {
            const size_t next = end + 1 < count ? f.offsets[end + 1] : f.packed.size();
            if (next - from > kBudget)
                break;
            ++end;
        }
        FoundHeader header;
        header.count = static_cast<uint32_t>(end - cursor);
        header.last = f.over && end == count ? 1 : 0;
        header.walkStart = walkStart_;
        const size_t to = end < count ? f.offsets[end] : f.packed.size();
        std::string text(reinterpret_cast<const char *>(&header), sizeof header);
        text.append(f.packed, from, to - from);
        if (header.last)
            startFinds_.erase(it);  // given whole: nobody takes it again
        QueueReply(id, 0, text);
    }

    // Answers the kFound requests that wait, now that the walks went on.
    void AnswerFoundWaits()
    {
        if (foundWaits_.empty())
            return;
        std::vector<FoundWait> waits;
        waits.swap(foundWaits_);
        for (const FoundWait &w : waits)
            GiveFound(w.id, w.root, w.cursor);
        if (requests_ >= 0)
            FlushReplies();
    }

    // What no program took within kFindsKept goes.
    void DropFindsPast()
    {
        if (startFinds_.empty() || std::chrono::steady_clock::now() < findsUntil_)
            return;
        for (auto it = startFinds_.begin(); it != startFinds_.end();)
            it = it->second.taken ? std::next(it) : startFinds_.erase(it);
    }

    // Records a file the start walk of a root found.
    static void AddFound(StartFind &f, const struct stat &st, uint32_t flags, const std::string &path)
    {
        FoundEntry entry;
        entry.dev = st.st_dev;
        entry.ino = st.st_ino;
        entry.flags = flags;
        entry.length = static_cast<uint32_t>(path.size());
        f.offsets.push_back(f.packed.size());
        f.packed.append(reinterpret_cast<const char *>(&entry), sizeof entry);
        f.packed += path;
    }

    // Sends the replies not sent yet, as far as the channel takes them: the
    // program takes them when it needs them, and a full channel only waits.
    void FlushReplies()
    {
        while (!replies_.empty() && requests_ >= 0) {
            ssize_t n = SendDatagram(requests_, replies_.front().data(), replies_.front().size(), -1);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n < 0) {
                DropClient();
                return;
            }
            replies_.pop_front();
        }
    }

    // The most files one kMarks request marks: their reply fits a datagram.
    static constexpr size_t kMaxMarks = 4096;

    // Marks each file of a kMarks request; its reply's text is one errno for
    // each, in order (refusals are logged here, one line for the request).
    int HandleMarks(std::string &paths, std::string &why)
    {
        std::string errors, refused;
        size_t count = 0, failed = 0;
        for (size_t pos = 0; pos < paths.size();) {
            size_t end = paths.find('\0', pos);
            if (end == std::string::npos)
                end = paths.size();
            std::string one;
            const std::string path = paths.substr(pos, end - pos);
            pos = end + 1;
            uint32_t err = count < kMaxMarks ? static_cast<uint32_t>(SetMark(true, path, one)) : E2BIG;
            if (err == E2BIG)
                one = "too many files in one request";
            errors.append(reinterpret_cast<const char *>(&err), sizeof err);
            ++count;
            if (err != 0 && failed++ == 0)
                refused = path + ": " + one;
        }
        paths = std::to_string(count) + " files";
        why = std::move(errors);
        if (failed > 0)
            Log("refused " + std::to_string(failed) + " of " + paths + " to mark, the first " + refused);
        return 0;
    }

    static std::string KindName(uint32_t kind)
    {
        switch (kind) {
        case kMark: return "a mark of";
        case kUnmark: return "an unmark of";
        case kServe: return "serving";
        case kUnserve: return "no longer serving";
        case kMarks: return "marks of";
        case kProbe: return "a probe of";
        case kWalks: return "the count of walks";
        case kFound: return "what the start walk found in";
        default: return "request " + std::to_string(kind) + " for";
        }
    }

    int Handle(const Message &m, const std::string &path, std::string &why)
    {
        switch (m.kind) {
        case kMark:
        case kUnmark: return SetMark(m.kind == kMark, path, why);
        case kServe:
        case kUnserve: {
            std::string root = RootHolding(path, true);
            if (root.empty()) {
                why = "not in a registered sync root";
                return EPERM;
            }
            if (m.kind == kUnserve) {
                if (served_.count(root) && --served_[root] == 0)
                    served_.erase(root);
                return 0;
            }
            // Walked when the program asks: a program that walks the root
            // itself (when it connects it) asks for the marks of what it
            // finds there; one that lost its keeper has the new one walk
            // the roots it serves (what it made meanwhile is not marked).
            // What the start walk found and no program is taking is not
            // given once a program served the root.
            if (auto f = startFinds_.find(root); f != startFinds_.end() && (!f->second.taken || m.value == 1))
                startFinds_.erase(f);
            if (m.value == 1 && !served_.count(root))
                WalkRoot(root);  // what is left after the first part goes in slices
            ++served_[root];
            PassHeld(root);
            return 0;
        }
        case kProbe: return fancore::ProbeFolder(group_, path, uid_, why);
        case kWalks: why = std::to_string(rootWalks_); return 0;
        default: why = "no such request"; return EINVAL;
        }
    }

    // Reads the registrations again (they do not depend on the settings store).
    void LoadRoots()
    {
        roots_.clear();
        for (const SyncRootInfo &info : GetSyncRoots()) {
            PosixPath p;
            if (!MapPath(WinPath(info.path), p))
                continue;
            char *real = realpath(p.c_str(), nullptr);
            if (real && real[0] == '/')
                roots_.push_back(real);
            free(real);
        }
    }

    // The deepest registered root that holds path (or is it, when asked),
    // read again from the registrations when none of the known ones does.
    std::string RootHolding(const std::string &path, bool orItself)
    {
        for (int round = 0; round < 2; ++round) {
            std::string best;
            for (const std::string &root : roots_) {
                std::string rel;
                if ((fancore::StrictlyInside(root, path, rel) || (orItself && root == path)) && root.size() >= best.size())
                    best = root;
            }
            if (!best.empty() || round == 1)
                return best;
            LoadRoots();
        }
        return {};
    }

    // Adds or removes the mark of a regular file of this user beneath a
    // registered root, reached without a link. Opened O_PATH: that raises no
    // event, so the keeper never waits on its own group.
    int SetMark(bool add, const std::string &path, std::string &why)
    {
        std::string root = path.empty() || path[0] != '/' ? std::string() : RootHolding(path, false);
        std::string rel;
        if (root.empty() || !fancore::StrictlyInside(root, path, rel)) {
            why = "not in a registered sync root";
            return EPERM;
        }
        int dir = fancore::OpenFolderNoLinks(root, O_PATH);
        if (dir < 0) {
            why = std::string("the root cannot be opened: ") + std::strerror(errno);
            return errno;
        }
        int fd = fancore::OpenBeneathNoLinks(dir, rel, O_PATH | O_NOFOLLOW);
        int err = errno;
        close(dir);
        if (fd < 0) {
            why = err == ELOOP || err == EXDEV ? "reached through a link" : std::strerror(err);
            return err;
        }
        err = MarkOpened(add, fd, root, why);
        close(fd);
        return err;
    }

    // Marks an O_PATH descriptor of a file, once it is a regular file of this user.
    int MarkOpened(bool add, int fd, const std::string &root, std::string &why)
    {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            why = std::strerror(errno);
            return errno;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "not a regular file";
            return EPERM;
        }
        if (st.st_uid != uid_) {
            why = "another user's file";
            return EPERM;
        }
        auto id = std::make_pair(st.st_dev, st.st_ino);
        if (fancore::MarkFile(group_, add, fd, true) != 0 && (add || errno != ENOENT)) {
            why = std::string("no mark: ") + std::strerror(errno);
            return errno;
        }
        if (add)
            marks_[id] = root;
        else
            marks_.erase(id);
        return 0;
    }

    // Marks every placeholder of this user below root that is not fully
    // resident, by a walk that follows no link. Starts a walk of root, takes
    // its first kWalkAtOnce entries (all of a small root) and leaves the
    // rest to the slices between events.
    void WalkRoot(const std::string &root)
    {
        for (const fancore::TreeWalk &w : walks_)
            if (w.Root() == root)
                return;  // under way
        fancore::TreeWalk walk(root);
        if (walk.Over()) {
            if (auto f = startFinds_.find(root); f != startFinds_.end())
                f->second.over = true;  // found nothing
            return;
        }
        ++rootWalks_;
        walks_.push_back(std::move(walk));
        WalkSome(kWalkAtOnce);
    }

    // Takes up to budget entries of the walks under way.
    void WalkSome(size_t budget)
    {
        const size_t given = budget;
        while (budget > 0 && !walks_.empty()) {
            fancore::TreeWalk &w = walks_.front();
            const std::string &root = w.Root();
            // The start walk of the root records what it finds (a walk a
            // program asked for does not).
            auto find = startFinds_.find(root);
            StartFind *recording = find != startFinds_.end() && !find->second.over ? &find->second : nullptr;
            if (!w.Take(budget, [&](int fd, const struct stat &st, const std::string &path) {
                    cfstate::State s;
                    if (!cfstate::Read(fd, s) || !s.placeholder)
                        return;
                    uint32_t flags = 0;
                    if (!cfstate::FullyResident(s.resident,
                                                cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size)))) {
                        flags |= kFoundUnresident;
                        std::string why;
                        if (st.st_uid == uid_ && MarkOpened(true, fd, root, why) == 0)
                            flags |= kFoundMarked;
                    }
                    if (!cfstate::BlocksAgree(s, st))
                        flags |= kFoundMend;
                    if (recording && flags != 0)
                        AddFound(*recording, st, flags, path);
                })) {
                if (recording)
                    recording->over = true;
                walks_.pop_front();
            }
        }
        // A long walk is progress, not a stuck keeper.
        const uint64_t before = walked_;
        walked_ += given - budget;
        if (shared_ && walked_ / 256 != before / 256)
            shared_->progress.fetch_add(1);
    }

    void TakeEvents(std::vector<char> &buf)
    {
        for (int rounds = 0; rounds < 16; ++rounds) {
            const ssize_t len = fancore::ReadBatch(group_, buf);
            if (len <= 0)
                return;
            if (shared_) {
                // Told before any of them is answered: should this process
                // die now, the holder answers every number up to this.
                int high = 0;
                fancore::ForEachEvent(buf, len, [&](const struct fanotify_event_metadata *e) {
                    high = std::max(high, e->fd);
                });
                if (high > shared_->highFd.load())
                    shared_->highFd.store(high);
                shared_->progress.fetch_add(1);
            }
            fancore::ForEachEvent(buf, len, [this](const struct fanotify_event_metadata *m) { TakeEvent(m); });
        }
    }

    // Answers what the keeper can answer and passes the rest to the program.
    void TakeEvent(const struct fanotify_event_metadata *m)
    {
        struct stat st;
        if (!(m->mask & fancore::kWatchMask) || fstat(m->fd, &st) != 0) {
            Answer(m->fd, !(m->mask & fancore::kWatchMask));
            return;
        }
        auto mark = marks_.find(std::make_pair(st.st_dev, st.st_ino));
        if (mark == marks_.end() && S_ISREG(st.st_mode) && st.st_uid == uid_) {
            // Marked by the serving process before this one (the group
            // outlives it): its root is found by the file's path.
            std::string root = RootHolding(KeeperLinkText(FdPath(m->fd)), false);
            if (!root.empty())
                mark = marks_.emplace(std::make_pair(st.st_dev, st.st_ino), root).first;
        }
        const pid_t pid = static_cast<pid_t>(m->pid);
        if (mark == marks_.end() && S_ISREG(st.st_mode) && st.st_uid == uid_ && pid != getpid() &&
            (client_ < 0 || pid != clientPid_)) {
            // Marked, but by whom and under which root is not known (moved
            // out of its root before this process served the group): what
            // is not resident fails rather than read as holes.
            uint64_t start = 0, end = UINT64_MAX;
            if (m->mask & fancore::kPreAccess)
                fancore::EventRange(m, start, end);
            Answer(m->fd, !fancore::NeedsFetch(m->fd, st, start, end));
            return;
        }
        // Not this user's file, the keeper's or the serving program's own
        // I/O: allowed at once, never passed on.
        if (mark == marks_.end() || !S_ISREG(st.st_mode) || st.st_uid != uid_ || pid == getpid() ||
            (client_ >= 0 && pid == clientPid_)) {
            Answer(m->fd, true);
            return;
        }
        uint64_t start = 0, end = UINT64_MAX;
        if (m->mask & fancore::kPreAccess)
            fancore::EventRange(m, start, end);
        // A file just fetched may read whole by its state while the program
        // still stores it (a read-only file's mode is put back after the
        // state, which moves its change time): the program answers its
        // user's readers, once its store is over.
        bool fresh = false;
        if (!fancore::NeedsFetch(m->fd, st, start, end, &fresh) &&
            !(fresh && client_ >= 0 && served_.count(mark->second) && ReaderIsUser(pid, uid_))) {
            Answer(m->fd, true);
            return;
        }
        const bool starting = client_ >= 0 && std::chrono::steady_clock::now() < clientSince_ + kStartHold;
        // A reader of another user (root's backup, say) is never held for
        // this user's program, which the user may stop or replace: what is
        // not resident fails for it at once.
        if (client_ < 0 || (!served_.count(mark->second) && !starting) || !ReaderIsUser(pid, uid_)) {
            // No program serves the file's root: what is not resident fails
            // at once, and so does an open of a placeholder that is not fully
            // resident (a program that looks for holes would take an
            // unfetched range for one).
            Answer(m->fd, false);
            return;
        }
        Passed p;
        p.fd = m->fd;
        p.message.kind = kEvent;
        p.message.id = nextId_++;
        p.message.mask = m->mask;
        p.message.start = start;
        p.message.end = end;
        p.message.pid = m->pid;
        if (!served_.count(mark->second)) {
            // The program is starting and may serve the root in a moment.
            held_.push_back({p, mark->second});
            return;
        }
        outbox_.push_back(p.message.id);
        passed_[p.message.id] = p;
        Flush();
    }

    int group_;
    int listener_;
    uid_t uid_;
    int client_ = -1;    // the connected program
    int requests_ = -1;  // its request channel
    pid_t clientPid_ = 0;
    std::chrono::steady_clock::time_point clientSince_;      // when the program connected
    std::deque<Held> held_;                                  // events of roots not served yet
    std::vector<std::string> roots_;                          // registered, real paths
    std::map<std::string, int> served_;                       // roots the program serves
    std::map<std::pair<dev_t, ino_t>, std::string> marks_;    // the keeper's marks, with their roots
    std::map<uint64_t, Passed> passed_;                       // events passed, not answered
    std::deque<uint64_t> outbox_;                             // events not sent yet
    std::deque<std::string> replies_;                         // reply datagrams not sent yet
    std::vector<char> requestBuffer_;                         // a request as received
    uint64_t nextId_ = 1;
    KeeperShared *shared_ = nullptr;
    uint64_t walked_ = 0;  // entries walked, for the progress told
    uint64_t rootWalks_ = 0;  // walks of a root started (kWalks tells)
    std::map<std::string, StartFind> startFinds_;  // by root, until given
    std::chrono::steady_clock::time_point findsUntil_;
    uint64_t walkStart_ = 0;  // when the start walk began (MonotonicNs)
    std::vector<FoundWait> foundWaits_;
    std::deque<fancore::TreeWalk> walks_;  // under way, taken in slices between events
};

// What the keeper takes from its environment: where the registrations are
// and the drive roots their paths name. Everything else goes, so that no
// later lookup reads a variable the user set for it.
void KeepOnlyWhatTheKeeperReads()
{
    std::vector<std::pair<std::string, std::string>> kept{{"VESSIX_SYNCROOT_DIR", SyncRootStoreDirectory()}};
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string name = std::string("VESSIX_DRIVE_") + letter;
        if (const char *v = std::getenv(name.c_str()); v && v[0] == '/')
            kept.emplace_back(name, v);
    }
    clearenv();
    for (auto &[name, value] : kept)
        setenv(name.c_str(), value.c_str(), 1);
}

// Drops every capability (nothing after the group's creation needs one: an
// inode mark on an existing group takes none) and takes no new ones.
bool DropCapabilities(std::string &why)
{
    struct __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0) {
        why = std::string("cannot drop the capabilities: ") + std::strerror(errno);
        return false;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Not dumpable: no process of the user may trace the keeper or take its
    // descriptors.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        why = std::string("cannot restrict the keeper: ") + std::strerror(errno);
        return false;
    }
    if (syscall(SYS_capget, &header, data) != 0 || data[0].effective || data[0].permitted || data[1].effective ||
        data[1].permitted) {
        why = "the capabilities stayed";
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Closes every descriptor above the standard ones but a and b.
void CloseAllBut(int a, int b)
{
    const unsigned lo = static_cast<unsigned>(std::min(a, b)), hi = static_cast<unsigned>(std::max(a, b));
    auto closeRange = [](unsigned first, unsigned last) {
        if (first <= last)
            syscall(SYS_close_range, first, last, 0);
    };
    closeRange(3, lo - 1);
    closeRange(lo + 1, hi - 1);
    closeRange(hi + 1, ~0U);
}

int HoldGroup(int group, int lock, const std::string &folder, const struct sockaddr_un &addr, KeeperShared *shared,
              pid_t worker);

// The serving process: marks, events, the program's connection. The first
// one walks the registered roots before it reports; one that replaces a
// killed one finds the marks in the group and each mark's root by its path.
int ServeGroup(int group, int lock, const std::string &folder, struct sockaddr_un addr, KeeperShared *shared,
               pid_t holder, int readyFd, const std::function<void(const std::string &)> &report)
{
    prctl(PR_SET_NAME, "vessix-guard", 0, 0, 0);  // a holder's child takes its name
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        report(std::string("cannot listen in ") + folder + ": " + std::strerror(errno));
        shared->ending.store(1);
        return 2;
    }
    unlink(addr.sun_path);  // the keeper before left it; the lock says none else runs
    struct stat socketStat;
    int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    Keeper keeper(group, listener, shared);
    if (shared->generation.load() == 0)
        keeper.GuardRegisteredRoots();
    // Listening only once the roots are guarded: until then a program that
    // connects waits, and reads of what is marked wait in the group.
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
        lstat(addr.sun_path, &socketStat) != 0) {
        report(std::string("cannot listen in ") + folder + ": " + std::strerror(errno));
        shared->ending.store(1);
        return 2;
    }
    if (notify < 0 || inotify_add_watch(notify, folder.c_str(),
                                        IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT) < 0) {
        report(std::string("cannot watch ") + folder + ": " + std::strerror(errno));
        shared->ending.store(1);
        return 2;
    }
    (void)readyFd;
    report("ok");
    keeper.holderFd = static_cast<int>(syscall(SYS_pidfd_open, holder, 0));
    keeper.onHolderGone = [&] {
        // The holder was killed: another one, at once, in a child.
        close(keeper.holderFd);
        keeper.holderFd = -1;
        const pid_t self = getpid();
        pid_t child = fork();
        if (child == 0) {
            CloseAllBut(group, lock);  // the program's connection ends with this process alone
            _exit(HoldGroup(group, lock, folder, addr, shared, self));
        }
        if (child > 0)
            keeper.holderFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    };
    keeper.Serve(notify, addr.sun_path, socketStat);
    shared->ending.store(1);
    return 0;
}

// Answers, with EIO, every event a serving process that is gone had taken
// and not answered: the kernel names them by the numbers of its
// descriptors, all at most the highest it was told of, give or take one
// read of the group.
void AnswerOrphans(int group, KeeperShared *shared)
{
    const int high = shared->highFd.load() + 4096;
    for (int fd = 0; fd <= high; ++fd) {
        fancore::WriteAnswer(group, fd, false);  // most numbers name nothing
    }
    shared->highFd.store(0);
}

// The holding process: keeps the group open beside the serving one, and
// replaces it when it is killed, crashes, or leaves events unread for
// kStuckSeconds (stopped: a stopped keeper would hold every reader).
int HoldGroup(int group, int lock, const std::string &folder, const struct sockaddr_un &addr, KeeperShared *shared,
              pid_t worker)
{
    constexpr int kStuckSeconds = 5;
    prctl(PR_SET_NAME, "vessix-guard-h", 0, 0, 0);
    for (;;) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
        uint64_t lastProgress = shared->progress.load();
        auto movedAt = std::chrono::steady_clock::now();
        while (pidfd >= 0) {
            // Once a second: whether it ended, and whether events wait in the
            // group while it has made no progress since the last look.
            struct pollfd end{pidfd, POLLIN, 0};
            int ready = poll(&end, 1, 1000);
            if (ready < 0 && errno != EINTR)
                break;
            if (end.revents)
                break;
            struct pollfd events{group, POLLIN, 0};
            const bool waiting = poll(&events, 1, 0) == 1 && (events.revents & POLLIN);
            const uint64_t progress = shared->progress.load();
            const auto now = std::chrono::steady_clock::now();
            if (!waiting || progress != lastProgress)
                movedAt = now;
            lastProgress = progress;
            if (now - movedAt >= std::chrono::seconds(kStuckSeconds))
                kill(worker, SIGKILL);
        }
        if (pidfd >= 0)
            close(pidfd);
        if (shared->ending.load())
            return 0;  // it ended in order (the session's folder went): so does the group
        AnswerOrphans(group, shared);
        shared->generation.fetch_add(1);
        const pid_t self = getpid();
        pid_t next = fork();
        if (next == 0)
            _exit(ServeGroup(group, lock, folder, addr, shared, self, -1, [](const std::string &) {}));
        if (next < 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;  // tried again: the group stays held meanwhile
        }
        worker = next;
    }
}

}  // namespace

int RunKeeper(const std::string &folder, int readyFd)
{
    auto report = [&](const std::string &text) {
        if (readyFd >= 0) {
            std::string line = text + "\n";
            ssize_t n = write(readyFd, line.data(), line.size());
            (void)n;
            close(readyFd);
            readyFd = -1;
        }
    };
    KeepOnlyWhatTheKeeperReads();
    umask(077);
    signal(SIGPIPE, SIG_IGN);  // a program that went away before reading the report
    if (chdir("/") != 0) {
        // Only keeps the keeper from holding a folder busy.
    }
    if (folder.empty() || folder[0] != '/' || !EnsurePrivateDirectory(PosixPath(folder))) {
        report("the keeper's folder " + folder + " is not a private folder of this user");
        return 2;
    }
    // One keeper per folder: the lock is held for the keeper's life.
    std::string lockPath = folder + "/guard.lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        report("cannot open " + lockPath + ": " + std::strerror(errno));
        return 2;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        report("ok");  // another keeper serves the folder
        return 0;
    }
    std::string initWhy;
    const int group = fancore::OpenGroup(initWhy);
    const int initErr = errno;
    std::string why;
    if (!DropCapabilities(why)) {
        report(why);
        return 3;
    }
    if (group < 0) {
        report(initErr == EPERM ? initWhy + " (setcap cap_sys_admin+ep on the keeper)" : initWhy);
        return 3;
    }
    if (!fancore::KernelTakesPreContent(group)) {
        report("this kernel has no fanotify pre-content events (Linux 6.14 or later needed)");
        return 3;
    }
    // Each passed event holds a descriptor until it is answered.
    struct rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    struct sockaddr_un addr;
    if (!SocketAddress(folder, addr)) {
        report("the keeper's folder name is too long: " + folder);
        return 2;
    }
    void *page = mmap(nullptr, sizeof(KeeperShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        report(std::string("cannot share the keeper's state: ") + std::strerror(errno));
        return 2;
    }
    auto *shared = new (page) KeeperShared;
    // Two processes hold the group: one serves it, the other only holds it.
    // A group closes, allowing every read it holds, only when both are gone;
    // a killed or stuck serving process is replaced at once, with no read
    // let through meanwhile.
    signal(SIGCHLD, SIG_IGN);  // no zombies: each watches the other through a pidfd
    const pid_t holder = getpid();
    pid_t worker = fork();
    if (worker < 0) {
        report(std::string("cannot start the keeper: ") + std::strerror(errno));
        return 2;
    }
    if (worker == 0)
        _exit(ServeGroup(group, lock, folder, addr, shared, holder, readyFd, report));
    if (readyFd >= 0)
        close(readyFd);
    return HoldGroup(group, lock, folder, addr, shared, worker);
}

}  // namespace plat::keeper
