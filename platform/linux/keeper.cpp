// The keeper (see keeper.h): its loop over the group's events and the
// programs' connections, its record of the registered roots, its marks and
// walks, and the two processes that hold the group.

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
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <map>
#include <set>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/fsuid.h>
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

#include "platform/linux/spinwait.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/fancore.h"
#include "platform/linux/fileobject.h"

namespace plat::keeper {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string KeeperLinkText(const std::string &link)
{
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The most users whose programs a replacing serving process keeps waiting
// for (see KeeperShared::users).
constexpr size_t kSharedUsers = 64;
constexpr uint32_t kNoUser = 0xFFFFFFFFu;

// What the two processes of a keeper share (a page mapped before they part):
// the serving one's progress and highest event descriptor, which the one
// that holds the group reads when the serving one is gone or stuck, and the
// users whose programs were connected, whose reads the next serving process
// holds for them while they connect again.
struct KeeperShared {
    std::atomic<int> highFd{0};          // the highest event descriptor the serving process was given
    std::atomic<uint64_t> progress{0};   // its reads of the group and steps of its walks
    std::atomic<uint64_t> generation{0}; // serving processes started
    std::atomic<int> ending{0};          // it ended in order: the keeper ends
    std::atomic<uint32_t> users[kSharedUsers];
};

// Whether every thread of the process runs with every user id uid: a
// reader of another user is never held for a user's program, and a process
// one of whose threads is another user's (a root process whose main thread
// took the user's ids, say) counts as another user's. One whose ids cannot
// be read counts as another user's too.
bool ThreadIsUser(const char *status, uid_t uid)
{
    FILE *f = std::fopen(status, "re");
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

bool ReaderIsUser(pid_t pid, uid_t uid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR *d = opendir(path);
    if (!d)
        return false;
    bool same = true, any = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char status[320];
        std::snprintf(status, sizeof status, "/proc/%d/task/%s/status", static_cast<int>(pid), e->d_name);
        any = true;
        if (!ThreadIsUser(status, uid)) {
            same = false;
            break;
        }
    }
    closedir(d);
    return same && any;
}

// The hex of bytes, and back: the record keeps paths as hex, so that no
// name (a newline in it, say) changes its lines.
std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Unhex(const std::string &hex, std::string &out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            v = v * 16 + (c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1000);
        }
        if (v < 0)
            return false;
        out += static_cast<char>(v);
    }
    return true;
}

// An absolute path with no empty, "." or ".." component: what a root is
// recorded by.
bool CanonicalPath(const std::string &path)
{
    if (path.size() < 2 || path[0] != '/' || path.back() == '/' || path.find('\0') != std::string::npos)
        return false;
    std::string rel;
    return fancore::StrictlyInside("/", path, rel);
}

// A sync root a user registered: kept in the keeper's record (a file in its
// state folder, root's own), so that a keeper started at boot guards it
// before any program of that user runs.
struct RootRecord {
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
};

class Keeper {
public:
    Keeper(int group, int listener, KeeperShared *shared, std::string stateFolder, size_t maxMarks)
        : group_(group), listener_(listener), shared_(shared), stateFolder_(std::move(stateFolder)),
          maxMarks_(maxMarks)
    {
        // Ids never repeat across the serving processes of one group either:
        // an answer a program sends to the one before never names an event
        // of this one.
        if (shared_) {
            nextId_ = (shared_->generation.load() << 40) + 1;
            // A serving process that replaces one that died holds the reads
            // of the users whose programs were connected, while they connect
            // again, as for a program that starts.
            if (shared_->generation.load() > 0)
                for (auto &u : shared_->users)
                    if (const uint32_t uid = u.load(); uid != kNoUser)
                        userSince_[uid] = SteadyClock::now();
        }
        LoadRecord();
    }

    // Called when the process that holds the group beside this one is gone:
    // another is started at once (in the child of a fork).
    std::function<void()> onHolderGone;
    int holderFd = -1;  // a pidfd of that process

    // Marks what the recorded roots hold that is not fully resident. What it
    // finds is kept for the first program that connects each root (kFound):
    // that program takes it instead of walking the root again.
    void GuardRecordedRoots()
    {
        for (const RootRecord &r : roots_)
            StartRecordedWalk(r.path);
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
        std::vector<struct pollfd> fds;
        std::vector<int> order;  // the client of each pair of descriptors after the first four
        for (;;) {
            fds.assign({{listener_, POLLIN, 0}, {notify, POLLIN, 0}, {group_, POLLIN, 0}, {holderFd, POLLIN, 0}});
            order.clear();
            for (auto &[id, c] : clients_) {
                fds.push_back({c.events, static_cast<short>(POLLIN | (c.outbox.empty() ? 0 : POLLOUT)), 0});
                fds.push_back({c.requests, static_cast<short>(POLLIN | (c.replies.empty() ? 0 : POLLOUT)), 0});
                order.push_back(id);
            }
            const nfds_t count = fds.size();
            // After a request the next one mostly follows at once (a sync's
            // placeholders, one after another): a short look before the
            // sleep spares a program a wake-up of the keeper each time.
            int ready = busy ? spinwait::Poll(fds.data(), count) : 0;
            // While a walk goes on, the keeper only looks: a slice of it
            // follows each round, so that events wait at most one slice.
            if (ready == 0 && poll(fds.data(), count, walks_.empty() ? TimeoutMs() : 0) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            busy = fds[2].revents != 0;
            EndHoldsPast();
            BoundPassed();
            if (fds[1].revents) {
                char drain[4096];
                while (read(notify, drain, sizeof drain) > 0) {
                }
                struct stat st;
                if (lstat(socketPath.c_str(), &st) != 0 || st.st_ino != socketStat.st_ino ||
                    st.st_dev != socketStat.st_dev)
                    return;  // the folder went or another keeper took it
            }
            for (size_t i = 0; i < order.size(); ++i) {
                const short ev = fds[4 + 2 * i].revents, req = fds[5 + 2 * i].revents;
                busy = busy || req != 0;
                Client *c = Find(order[i]);
                if (c && (ev & (POLLIN | POLLHUP | POLLERR)))
                    TakeAnswers(*c);
                if ((c = Find(order[i])) && (ev & POLLOUT))
                    Flush(*c);
                if ((c = Find(order[i])) && (req & POLLOUT))
                    FlushReplies(*c);
                if ((c = Find(order[i])) && (req & (POLLIN | POLLHUP | POLLERR)))
                    TakeRequests(*c);
            }
            if (fds[0].revents & POLLIN)
                Accept();
            if (fds[2].revents & POLLIN)
                TakeEvents(buf);
            if (holderFd >= 0 && (fds[3].revents & POLLIN) && onHolderGone)
                onHolderGone();
            WalkSome(kWalkSlice);
            AnswerFoundWaits();
            DropFindsPast();
        }
    }

private:
    // A connected program: one user's, told by SO_PEERCRED.
    struct Client {
        int events = -1;    // the connection: events and answers
        int requests = -1;  // the request channel
        uid_t uid = 0;
        gid_t gid = 0;
        pid_t pid = 0;
        SteadyClock::time_point since;     // when it connected
        bool started = false;              // it said its start is over
        std::deque<uint64_t> outbox;       // events not sent yet
        std::deque<std::string> replies;   // reply datagrams not sent yet
        std::map<std::string, int> served; // roots it serves
    };

    struct Passed {
        int fd = -1;
        Message message;
        int client = 0;                   // the program it went to
        SteadyClock::time_point movedAt;  // when its file last changed (its fetch's progress)
        uint64_t stamp = 0;               // what the file looked like then
    };

    // How long after a program of a user connects the reads of that user's
    // recorded roots that no program serves yet are held rather than
    // failed: it is starting, and connects its roots one after another.
    static constexpr std::chrono::milliseconds kStartHold{10000};
    // How long a read passed to a program waits without any progress of its
    // file before it fails with EIO, whatever the program does (stopped,
    // hung): the platform's bound on a fetch that makes no progress.
    static constexpr std::chrono::seconds kNoProgress{60};

    // An event held for a root no program serves yet.
    struct Held {
        Passed passed;
        std::string root;
        uid_t uid = 0;
    };

    Client *Find(int id)
    {
        auto it = clients_.find(id);
        return it == clients_.end() ? nullptr : &it->second;
    }

    // The poll's timeout: until the nearest end of a hold, at most a second
    // while reads are passed (their progress is looked at), else for ever.
    int TimeoutMs() const
    {
        if (!held_.empty())
            return 100;  // holds end with a start's bound, looked at often
        return passed_.empty() ? -1 : 1000;
    }

    // Whether reads of the user's roots that no program serves are held: a
    // program of the user connected a moment ago and has not said its start
    // is over, or the users' programs are to connect to this serving
    // process, which replaced one that died.
    bool Starting(uid_t uid) const
    {
        const auto now = SteadyClock::now();
        for (const auto &[id, c] : clients_)
            if (c.uid == uid && !c.started && now < c.since + kStartHold)
                return true;
        auto since = userSince_.find(uid);
        return since != userSince_.end() && now < since->second + kStartHold;
    }

    // The starts that are over: what is still held for them fails.
    void EndHoldsPast()
    {
        for (auto it = held_.begin(); it != held_.end();) {
            if (Starting(it->uid)) {
                ++it;
                continue;
            }
            Answer(it->passed.fd, false);
            it = held_.erase(it);
        }
    }

    // A read passed to a program fails once its file made no progress for
    // kNoProgress: looked at about once a second.
    void BoundPassed()
    {
        const auto now = SteadyClock::now();
        if (passed_.empty() || now < nextBound_)
            return;
        nextBound_ = now + std::chrono::seconds(1);
        for (auto it = passed_.begin(); it != passed_.end();) {
            Passed &p = it->second;
            const uint64_t stamp = Stamp(p.fd);
            if (stamp != p.stamp) {
                p.stamp = stamp;
                p.movedAt = now;
            }
            if (now - p.movedAt < kNoProgress) {
                ++it;
                continue;
            }
            Log("a read of a file made no progress for 60 s: it fails");
            Answer(p.fd, false);
            it = passed_.erase(it);  // a late answer names nothing
        }
    }

    // What changes while a fetch writes a file: its blocks, size and change time.
    static uint64_t Stamp(int fd)
    {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return 0;
        return static_cast<uint64_t>(st.st_blocks) * 1000003u ^ static_cast<uint64_t>(st.st_size) * 31u ^
               static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000007u ^ static_cast<uint64_t>(st.st_ctim.tv_nsec);
    }

    // A program serves a root now: the events held for it go to it.
    void PassHeld(Client &c, const std::string &root)
    {
        const int id = clientIdOf(c);
        const uid_t uid = c.uid;
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->root != root || it->uid != uid) {
                ++it;
                continue;
            }
            Passed p = it->passed;
            it = held_.erase(it);
            Client *still = Find(id);
            if (!still) {
                Answer(p.fd, false);  // the program went meanwhile
                continue;
            }
            Pass(*still, p);
        }
    }

    void Pass(Client &c, Passed p)
    {
        p.client = clientIdOf(c);
        p.movedAt = SteadyClock::now();
        p.stamp = Stamp(p.fd);
        c.outbox.push_back(p.message.id);
        passed_[p.message.id] = p;
        Flush(c);
    }

    int clientIdOf(const Client &c) const
    {
        for (const auto &[id, other] : clients_)
            if (&other == &c)
                return id;
        return 0;
    }

    static void Log(const std::string &line) { std::fprintf(stderr, "vessix-guard: %s\n", line.c_str()); }

    void Refuse(int sock, const std::string &why)
    {
        std::string msg = std::string(kRefusal, 4) + why;
        SendDatagram(sock, msg.data(), msg.size(), -1);
        close(sock);
    }

    // The programs that may connect: any user's when the keeper runs as
    // root (a system service), else its own user's only.
    bool Admitted(uid_t uid) const { return geteuid() == 0 || uid == geteuid(); }

    void Accept()
    {
        for (int taken = 0; taken < 64; ++taken) {
            int sock = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (sock < 0)
                return;
            struct ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !Admitted(cred.uid)) {
                Refuse(sock, "another user's program");
                continue;
            }
            if (clients_.size() >= kMaxClients) {
                Refuse(sock, "too many programs are connected");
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
            Client c;
            c.events = sock;
            c.requests = pair[0];
            c.uid = cred.uid;
            c.gid = cred.gid;
            c.pid = cred.pid;
            c.since = SteadyClock::now();
            clients_[nextClient_++] = std::move(c);
            ShareUsers();
        }
    }

    // Tells the holder which users have programs connected.
    void ShareUsers()
    {
        if (!shared_)
            return;
        std::set<uid_t> users;
        for (const auto &[id, c] : clients_)
            users.insert(c.uid);
        size_t i = 0;
        for (uid_t uid : users)
            if (i < kSharedUsers)
                shared_->users[i++].store(uid);
        for (; i < kSharedUsers; ++i)
            shared_->users[i].store(kNoUser);
    }

    // A program's connection ended: every event passed to it and not
    // answered fails, and the roots it served are no longer served by it.
    void DropClient(Client &c)
    {
        const int id = clientIdOf(c);
        for (auto it = passed_.begin(); it != passed_.end();) {
            if (it->second.client != id) {
                ++it;
                continue;
            }
            Answer(it->second.fd, false);
            it = passed_.erase(it);
        }
        // What the start walk found is the first program's alone.
        for (auto it = startFinds_.begin(); it != startFinds_.end();)
            it = it->second.taker == id ? startFinds_.erase(it) : std::next(it);
        std::erase_if(foundWaits_, [id](const FoundWait &w) { return w.client == id; });
        const uid_t uid = c.uid;
        close(c.events);
        close(c.requests);
        clients_.erase(id);
        // A program of the user came back after a replacement and went
        // again: the replacement's wait for it is over.
        bool another = false;
        for (const auto &[other, o] : clients_)
            another = another || o.uid == uid;
        if (!another)
            userSince_.erase(uid);
        // What waits for a start that no program of the user goes on with fails.
        EndHoldsPast();
        ShareUsers();
    }

    // Closes the event's descriptor, then answers: the I/O the event held
    // goes on with no descriptor of ours left open on the file (a write lease
    // taken right after is granted). The number names the event until then.
    void Answer(int fd, bool allow)
    {
        close(fd);
        fancore::WriteAnswer(group_, fd, allow);
    }

    void TakeAnswers(Client &c)
    {
        const int id = clientIdOf(c);
        for (;;) {
            char buf[sizeof(Message) + 64];
            int fd = -1;
            ssize_t n = ReceiveDatagram(c.events, buf, sizeof buf, fd);
            if (fd >= 0)
                close(fd);  // nothing a program sends carries one
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n <= 0) {
                DropClient(c);
                return;
            }
            Message m;
            if (n < static_cast<ssize_t>(sizeof m))
                continue;
            std::memcpy(&m, buf, sizeof m);
            auto it = m.kind == kAnswer ? passed_.find(m.id) : passed_.end();
            if (it == passed_.end() || it->second.client != id)
                continue;  // names no event passed to this program and not answered
            Answer(it->second.fd, m.value == 1);
            passed_.erase(it);
        }
    }

    // Sends the program's events not sent yet, as far as its connection takes them.
    void Flush(Client &c)
    {
        while (!c.outbox.empty()) {
            auto it = passed_.find(c.outbox.front());
            if (it != passed_.end()) {
                ssize_t n = SendDatagram(c.events, &it->second.message, sizeof(Message), it->second.fd);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    return;
                if (n < 0) {
                    DropClient(c);
                    return;
                }
            }
            c.outbox.pop_front();
        }
    }

    // Takes the requests that came and answers them in one datagram (more
    // when they do not fit one). A few datagrams a round: one program's
    // flood of requests never keeps the keeper from other users' events.
    void TakeRequests(Client &program)
    {
        std::vector<char> &buf = requestBuffer_;
        buf.resize(sizeof(Message) + kMaxBatch + 1);
        const int id = clientIdOf(program);
        for (int taken = 0; taken < 8; ++taken) {
            // A request may end the connection (a reply or an event that
            // cannot be sent): the program is looked up again each time.
            Client *cp = Find(id);
            if (!cp)
                return;
            Client &c = *cp;
            int fd = -1;
            ssize_t n = ReceiveDatagram(c.requests, buf.data(), buf.size(), fd);
            // Only a mark of an unnamed file carries a descriptor.
            struct Closer {
                int &fd;
                ~Closer()
                {
                    if (fd >= 0)
                        close(fd);
                }
            } closer{fd};
            if (n == 0) {
                // The channel was shut down: the connection ends with it
                // (polling an ended channel would only spin).
                DropClient(c);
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
                AnswerFound(c, m.id, text, m.value);
                continue;
            }
            std::string why;
            int err = m.kind == kMarks        ? HandleMarks(c, text, why)
                      : m.kind == kRegister   ? HandleRegister(c, text, why)
                      : m.kind == kMarkUnnamed ? MarkUnnamed(c.uid, fd, text, why)
                                              : Handle(c, m, text, why);
            if (err != 0)
                Log("refused " + KindName(m.kind) + " " + text + " of uid " + std::to_string(c.uid) + ": " + why);
            if (Client *still = Find(id))
                QueueReply(*still, m.id, err, why);
        }
        if (Client *still = Find(id))
            FlushReplies(*still);
    }

    // Adds a reply to the datagrams to send (text: its text, see kReply).
    static void QueueReply(Client &c, uint64_t id, int err, const std::string &text)
    {
        Message reply;
        reply.kind = kReply;
        reply.id = id;
        reply.value = static_cast<uint32_t>(err);
        reply.start = text.size();
        std::string packet = Pack(reply, text);
        if (c.replies.empty() || c.replies.back().size() + packet.size() > kMaxBatch + sizeof(Message))
            c.replies.push_back(std::move(packet));
        else
            c.replies.back() += packet;
    }

    // What the walk of a root at the keeper's start (or at its
    // registration) found: the placeholders not fully resident (marked,
    // when they are the root's user's) and those whose blocks disagree with
    // their state, packed as kFound gives them.
    struct StartFind {
        std::string packed;           // FoundEntry and path, one after another
        std::vector<size_t> offsets;  // where each entry starts
        bool over = false;            // the walk is over
        int taker = 0;                // the program taking it (0: none yet)
        uint64_t walkStart = 0;       // when the walk began (MonotonicNs)
        SteadyClock::time_point until;  // no longer given after
    };

    // A kFound request waiting for the walk to find more.
    struct FoundWait {
        int client = 0;
        uint64_t id = 0;
        std::string root;
        uint32_t cursor = 0;
    };

    // How long after its walk began the keeper keeps what it found for a
    // program: changes made meanwhile by anything but the program that
    // takes it are not in it, so it is no longer taken after that.
    static constexpr std::chrono::seconds kFindsKept{60};

    // Whether any program serves the root.
    bool Served(const std::string &root) const
    {
        for (const auto &[id, c] : clients_)
            if (c.served.count(root))
                return true;
        return false;
    }

    // The program that serves the root (the one that began last), or null.
    Client *ServingClient(const std::string &root)
    {
        Client *found = nullptr;
        for (auto &[id, c] : clients_)
            if (c.served.count(root))
                found = &c;
        return found;
    }

    // A kFound request: gives what the walk of the root found from entry
    // cursor on, to the first program of the root's user only (see
    // kFound), or keeps the request until the walk found more.
    void AnswerFound(Client &c, uint64_t id, const std::string &root, uint32_t cursor)
    {
        const RootRecord *r = Recorded(root);
        auto it = startFinds_.find(root);
        bool usable = it != startFinds_.end() && r && r->uid == c.uid;
        const int me = clientIdOf(c);
        if (usable && cursor == 0) {
            usable = it->second.taker == 0 && !Served(root) && SteadyClock::now() < it->second.until;
            if (usable)
                it->second.taker = me;
            else
                startFinds_.erase(it);
        } else if (usable) {
            usable = it->second.taker == me;
        }
        if (!usable) {
            QueueReply(c, id, ENOENT, "no walk of the root to give");
            return;
        }
        GiveFound(c, id, root, cursor);
    }

    // Replies to a kFound request with the entries from cursor on that fit
    // one datagram, unless the walk is still under way and has not found a
    // datagram's worth more (the request then waits).
    void GiveFound(Client &c, uint64_t id, const std::string &root, uint32_t cursor)
    {
        auto it = startFinds_.find(root);
        if (it == startFinds_.end()) {
            QueueReply(c, id, ENOENT, "no walk of the root to give");
            return;
        }
        StartFind &f = it->second;
        const size_t count = f.offsets.size();
        if (cursor > count) {
            QueueReply(c, id, EINVAL, "past the end of the walk");
            return;
        }
        constexpr size_t kBudget = kMaxBatch - sizeof(Message) - sizeof(FoundHeader);
        const size_t from = cursor < count ? f.offsets[cursor] : f.packed.size();
        if (!f.over && f.packed.size() - from < kBudget / 2) {
            foundWaits_.push_back({clientIdOf(c), id, root, cursor});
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
        header.walkStart = f.walkStart;
        const size_t to = end < count ? f.offsets[end] : f.packed.size();
        std::string text(reinterpret_cast<const char *>(&header), sizeof header);
        text.append(f.packed, from, to - from);
        if (header.last)
            startFinds_.erase(it);  // given whole: nobody takes it again
        QueueReply(c, id, 0, text);
    }

    // Answers the kFound requests that wait, now that the walks went on.
    void AnswerFoundWaits()
    {
        if (foundWaits_.empty())
            return;
        std::vector<FoundWait> waits;
        waits.swap(foundWaits_);
        std::set<int> touched;
        for (const FoundWait &w : waits)
            if (Client *c = Find(w.client)) {
                GiveFound(*c, w.id, w.root, w.cursor);
                touched.insert(w.client);
            }
        for (int id : touched)
            if (Client *c = Find(id))
                FlushReplies(*c);
    }

    // What no program took within kFindsKept goes.
    void DropFindsPast()
    {
        const auto now = SteadyClock::now();
        for (auto it = startFinds_.begin(); it != startFinds_.end();)
            it = it->second.taker == 0 && now >= it->second.until ? startFinds_.erase(it) : std::next(it);
    }

    // Records a file the walk of a root found.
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
    void FlushReplies(Client &c)
    {
        while (!c.replies.empty()) {
            ssize_t n = SendDatagram(c.requests, c.replies.front().data(), c.replies.front().size(), -1);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n < 0) {
                DropClient(c);
                return;
            }
            c.replies.pop_front();
        }
    }

    // The most files one kMarks request marks (and roots one kRegister
    // registers): their reply fits a datagram.
    static constexpr size_t kMaxMarks = 4096;
    // The most programs connected at once, of all users together.
    static constexpr size_t kMaxClients = 4096;

    // Hands each NUL-ended path of a request's text to one, and packs the
    // errno each gives, in order, as the reply's text (why); the first
    // refusal is logged for the whole request.
    int ForEachPath(std::string &paths, std::string &why, const char *what,
                    const std::function<int(const std::string &path, std::string &why)> &one)
    {
        std::string errors, refused;
        size_t count = 0, failed = 0;
        for (size_t pos = 0; pos < paths.size();) {
            size_t end = paths.find('\0', pos);
            if (end == std::string::npos)
                end = paths.size();
            std::string reason;
            const std::string path = paths.substr(pos, end - pos);
            pos = end + 1;
            uint32_t err = count < kMaxMarks ? static_cast<uint32_t>(one(path, reason)) : E2BIG;
            if (err == E2BIG)
                reason = "too many in one request";
            errors.append(reinterpret_cast<const char *>(&err), sizeof err);
            ++count;
            if (err != 0 && failed++ == 0)
                refused = path + ": " + reason;
        }
        paths = std::to_string(count);
        why = std::move(errors);
        if (failed > 0)
            Log("refused " + std::to_string(failed) + " of " + paths + " " + what + ", the first " + refused);
        return 0;
    }

    // Marks each file of a kMarks request; its reply's text is one errno for
    // each, in order.
    int HandleMarks(Client &c, std::string &paths, std::string &why)
    {
        return ForEachPath(paths, why, "files to mark",
                           [&](const std::string &path, std::string &reason) {
                               return SetMark(c.uid, true, path, reason);
                           });
    }

    // Records each root of a kRegister request for the program's user; its
    // reply's text is one errno for each, in order.
    int HandleRegister(Client &c, std::string &paths, std::string &why)
    {
        return ForEachPath(paths, why, "roots to register",
                           [&](const std::string &path, std::string &reason) {
                               return Register(c, path, true, reason);
                           });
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
        case kRegister: return "roots to register:";
        case kMarkUnnamed: return "a mark of the unnamed file for";
        case kStarted: return "the end of a start";
        default: return "request " + std::to_string(kind) + " for";
        }
    }

    int Handle(Client &c, const Message &m, const std::string &path, std::string &why)
    {
        switch (m.kind) {
        case kMark:
        case kUnmark: return SetMark(c.uid, m.kind == kMark, path, why);
        case kServe:
        case kUnserve: {
            if (m.kind == kUnserve) {
                if (c.served.count(path) && --c.served[path] == 0)
                    c.served.erase(path);
                return 0;
            }
            if (int err = Register(c, path, false, why); err != 0)
                return err;
            // Walked when the program asks: a program that walks the root
            // itself (when it connects it) asks for the marks of what it
            // finds there; one that lost its keeper has the new one walk
            // the roots it serves (what it made meanwhile is not marked).
            // What the start walk found and no program is taking is not
            // given once a program served the root.
            if (auto f = startFinds_.find(path);
                f != startFinds_.end() && (f->second.taker == 0 || m.value == 1))
                startFinds_.erase(f);
            if (m.value == 1 && !Served(path))
                WalkRoot(path);  // what is left after the first part goes in slices
            ++c.served[path];
            PassHeld(c, path);
            return 0;
        }
        case kProbe: return ProbeAs(c, path, why);
        case kStarted:
            // The roots the program serves are served now: a read of one
            // it does not serve fails at once from here on.
            c.started = true;
            userSince_.erase(c.uid);
            EndHoldsPast();
            return 0;
        case kWalks: why = std::to_string(rootWalks_); return 0;
        default: why = "no such request"; return EINVAL;
        }
    }

    // Probes a folder of the program's user with that user's rights (the
    // probe's file is made as that user, where that user may make one).
    int ProbeAs(const Client &c, const std::string &path, std::string &why)
    {
        const bool switched = geteuid() == 0 && c.uid != 0;
        if (switched) {
            setfsgid(c.gid);
            setfsuid(c.uid);
        }
        const int err = fancore::ProbeFolder(group_, path, c.uid, why);
        if (switched) {
            setfsuid(0);
            setfsgid(0);
        }
        return err;
    }

    // --- The record of registered roots -----------------------------------------------

    const RootRecord *Recorded(const std::string &path) const
    {
        for (const RootRecord &r : roots_)
            if (r.path == path)
                return &r;
        return nullptr;
    }

    std::string RecordPath() const { return stateFolder_ + "/roots"; }

    // Reads the record (a line a root: "uid gid dev ino hex-of-path").
    void LoadRecord()
    {
        roots_.clear();
        int fd = open(RecordPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0)
            return;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            Log("the record of roots is not the keeper's own file: ignored");
            return;
        }
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            unsigned long uid = 0, gid = 0;
            unsigned long long dev = 0, ino = 0;
            char hex[8192];
            RootRecord r;
            if (std::sscanf(line.c_str(), "%lu %lu %llu %llu %8191s", &uid, &gid, &dev, &ino, hex) != 5 ||
                !Unhex(hex, r.path) || !CanonicalPath(r.path))
                continue;
            r.uid = static_cast<uid_t>(uid);
            r.gid = static_cast<gid_t>(gid);
            r.dev = static_cast<dev_t>(dev);
            r.ino = static_cast<ino_t>(ino);
            if (!Recorded(r.path))
                roots_.push_back(std::move(r));
        }
    }

    // Writes the record whole (a new file renamed over the old one).
    void SaveRecord()
    {
        std::string text;
        for (const RootRecord &r : roots_)
            text += std::to_string(r.uid) + " " + std::to_string(r.gid) + " " + std::to_string(r.dev) + " " +
                    std::to_string(r.ino) + " " + Hex(r.path) + "\n";
        const std::string tmp = RecordPath() + ".new";
        unlink(tmp.c_str());
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        ok = ok && rename(tmp.c_str(), RecordPath().c_str()) == 0;
        if (!ok) {
            Log(std::string("cannot write the record of roots: ") + std::strerror(errno));
            unlink(tmp.c_str());
        }
    }

    // The folder at path, opened without a link on the way, when it is one
    // of uid's own: 0 with st set, else an errno with why.
    static int OpenRootOf(uid_t uid, const std::string &path, struct stat &st, std::string &why)
    {
        if (!CanonicalPath(path)) {
            why = "not an absolute path without . or ..";
            return EINVAL;
        }
        int dir = fancore::OpenFolderNoLinks(path, O_PATH);
        if (dir < 0) {
            const int err = errno;
            why = err == ELOOP ? "reached through a link" : std::strerror(err);
            return err;
        }
        const int rc = fstat(dir, &st);
        close(dir);
        if (rc != 0) {
            why = std::strerror(errno);
            return errno;
        }
        if (st.st_uid != uid) {
            why = "another user's folder";
            return EPERM;
        }
        return 0;
    }

    // Records path as a root of the program's user: a folder of that user,
    // reached without a link. A root new to the record is walked at once
    // (walk) and what the walk finds kept for the first program that
    // connects it, as the walk at the keeper's start is.
    int Register(Client &c, const std::string &path, bool walk, std::string &why)
    {
        struct stat st;
        if (int err = OpenRootOf(c.uid, path, st, why); err != 0)
            return err;
        for (RootRecord &r : roots_) {
            if (r.path != path)
                continue;
            if (r.uid != c.uid) {
                why = "another user's root";
                return EPERM;
            }
            if (r.dev != st.st_dev || r.ino != st.st_ino) {
                r.dev = st.st_dev;  // made again since
                r.ino = st.st_ino;
                SaveRecord();
            }
            return 0;
        }
        RootRecord r;
        r.uid = c.uid;
        r.gid = c.gid;
        r.dev = st.st_dev;
        r.ino = st.st_ino;
        r.path = path;
        roots_.push_back(r);
        SaveRecord();
        if (walk && !Served(path))
            StartRecordedWalk(path);
        return 0;
    }

    // Starts the walk of a recorded root that records what it finds.
    void StartRecordedWalk(const std::string &root)
    {
        if (startFinds_.count(root))
            return;  // under way
        StartFind &f = startFinds_[root];
        f.walkStart = MonotonicNs();
        f.until = SteadyClock::now() + kFindsKept;
        WalkRoot(root);
    }

    // The deepest root of uid's that holds path.
    std::string RootHolding(uid_t uid, const std::string &path) const
    {
        std::string best;
        for (const RootRecord &r : roots_) {
            std::string rel;
            if (r.uid == uid && fancore::StrictlyInside(r.path, path, rel) && r.path.size() >= best.size())
                best = r.path;
        }
        return best;
    }

    // Adds or removes the mark of a regular file of uid beneath one of its
    // recorded roots, reached without a link. Opened O_PATH: that raises no
    // event, so the keeper never waits on its own group.
    int SetMark(uid_t uid, bool add, const std::string &path, std::string &why)
    {
        std::string root = path.empty() || path[0] != '/' ? std::string() : RootHolding(uid, path);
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
        err = MarkOpened(add, fd, uid, root, why);
        close(fd);
        return err;
    }

    // Marks a placeholder its program makes unnamed (O_TMPFILE) and links at
    // path once it is marked, so that no program opens it unwatched: a
    // regular file of uid that has no name yet. What it is marked under is
    // the root of uid's that holds path (none: its reads that need a fetch
    // fail, as for any mark whose root is not known).
    int MarkUnnamed(uid_t uid, int fd, const std::string &path, std::string &why)
    {
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            why = "no file came with the request";
            return EINVAL;
        }
        if (!S_ISREG(st.st_mode) || st.st_nlink != 0) {
            why = "not an unnamed regular file";
            return EPERM;
        }
        if (st.st_uid != uid) {
            why = "another user's file";
            return EPERM;
        }
        if (!RoomForMark(std::make_pair(st.st_dev, st.st_ino), why))
            return ENOSPC;
        if (fancore::MarkFile(group_, true, fd) != 0) {
            why = std::string("no mark: ") + std::strerror(errno);
            return errno;
        }
        const std::string root = RootHolding(uid, path);
        if (!root.empty())
            marks_[std::make_pair(st.st_dev, st.st_ino)] = root;
        return 0;
    }

    // Whether one more mark may be placed (one that is in place already
    // may always be placed again).
    bool RoomForMark(const std::pair<dev_t, ino_t> &id, std::string &why) const
    {
        if (marks_.size() < maxMarks_ || marks_.count(id))
            return true;
        why = "the keeper's limit of " + std::to_string(maxMarks_) + " marks is reached";
        return false;
    }

    // Marks an O_PATH descriptor of a file, once it is a regular file of uid.
    int MarkOpened(bool add, int fd, uid_t uid, const std::string &root, std::string &why)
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
        if (st.st_uid != uid) {
            why = "another user's file";
            return EPERM;
        }
        auto id = std::make_pair(st.st_dev, st.st_ino);
        if (add && !RoomForMark(id, why))
            return ENOSPC;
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

    // Marks every placeholder of the root's user below root that is not
    // fully resident, by a walk that follows no link. Starts a walk of
    // root, takes its first kWalkAtOnce entries (all of a small root) and
    // leaves the rest to the slices between events.
    void WalkRoot(const std::string &root)
    {
        for (const fancore::TreeWalk &w : walks_)
            if (w.Root() == root)
                return;  // under way
        const RootRecord *r = Recorded(root);
        struct stat st;
        std::string why;
        // The folder recorded, still its user's and still the same folder.
        const bool same = r && OpenRootOf(r->uid, root, st, why) == 0 && st.st_dev == r->dev && st.st_ino == r->ino;
        fancore::TreeWalk walk(root);
        if (!same || walk.Over()) {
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
            const std::string root = w.Root();
            const RootRecord *r = Recorded(root);
            const uid_t uid = r ? r->uid : kNoUser;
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
                        if (st.st_uid == uid && MarkOpened(true, fd, uid, root, why) == 0)
                            flags |= kFoundMarked;
                    }
                    if (!cfstate::BlocksAgree(s, st))
                        flags |= kFoundMend;
                    if (recording && flags != 0 && st.st_uid == uid)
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

    // Whether pid is the keeper itself or a connected program of uid: its
    // own I/O (a fetch's writes, its own reads) is never held.
    bool OwnIo(pid_t pid, uid_t uid) const
    {
        if (pid == getpid())
            return true;
        for (const auto &[id, c] : clients_)
            if (c.pid == pid && c.uid == uid)
                return true;
        return false;
    }

    // Answers what the keeper can answer and passes the rest to the program
    // that serves the file's root.
    void TakeEvent(const struct fanotify_event_metadata *m)
    {
        struct stat st;
        if (!(m->mask & fancore::kWatchMask) || fstat(m->fd, &st) != 0) {
            Answer(m->fd, !(m->mask & fancore::kWatchMask));
            return;
        }
        const pid_t pid = static_cast<pid_t>(m->pid);
        uint64_t start = 0, end = UINT64_MAX;
        if (m->mask & fancore::kPreAccess)
            fancore::EventRange(m, start, end);
        auto mark = marks_.find(std::make_pair(st.st_dev, st.st_ino));
        if (mark == marks_.end() && S_ISREG(st.st_mode)) {
            // Marked by the serving process before this one (the group
            // outlives it): its root is found by the file's path.
            std::string root = RootHolding(st.st_uid, KeeperLinkText(FdPath(m->fd)));
            if (!root.empty())
                mark = marks_.emplace(std::make_pair(st.st_dev, st.st_ino), root).first;
        }
        const RootRecord *record = mark == marks_.end() ? nullptr : Recorded(mark->second);
        if (!record) {
            // Marked, but under which root is not known (moved out of its
            // root, or its root no longer recorded): what is not resident
            // fails rather than read as holes.
            Answer(m->fd, !S_ISREG(st.st_mode) || OwnIo(pid, st.st_uid) || !fancore::NeedsFetch(m->fd, st, start, end));
            return;
        }
        // Another owner's file now (changed after the mark), or a program's
        // own I/O: allowed at once, never passed on.
        if (!S_ISREG(st.st_mode) || st.st_uid != record->uid || OwnIo(pid, record->uid)) {
            Answer(m->fd, true);
            return;
        }
        const std::string &root = mark->second;
        Client *serving = ServingClient(root);
        // A file just fetched may read whole by its state while the program
        // still stores it (a read-only file's mode is put back after the
        // state, which moves its change time): the program answers its
        // user's readers, once its store is over.
        bool fresh = false;
        int user = -1;  // whether the reader is the root's user: looked up once, when needed
        auto readerIsUser = [&] {
            if (user < 0)
                user = ReaderIsUser(pid, record->uid) ? 1 : 0;
            return user == 1;
        };
        if (!fancore::NeedsFetch(m->fd, st, start, end, &fresh) && !(fresh && serving && readerIsUser())) {
            Answer(m->fd, true);
            return;
        }
        // A reader of another user (root's backup, say) is never held for
        // this user's program, which the user may stop or replace: what is
        // not resident fails for it at once. With no program serving the
        // root, what is not resident fails at once too, and so does an open
        // of a placeholder that is not fully resident (a program that looks
        // for holes would take an unfetched range for one), unless a
        // program of the user is starting.
        if ((!serving && !Starting(record->uid)) || !readerIsUser()) {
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
        if (!serving) {
            // The user's program is starting and may serve the root in a moment.
            held_.push_back({p, root, record->uid});
            return;
        }
        Pass(*serving, p);
    }

    int group_;
    int listener_;
    KeeperShared *shared_ = nullptr;
    std::string stateFolder_;
    size_t maxMarks_;  // the most marks placed at once (--max-marks)
    std::map<int, Client> clients_;                          // the connected programs
    int nextClient_ = 1;
    std::map<uid_t, SteadyClock::time_point> userSince_;    // users whose programs are to connect again
    std::deque<Held> held_;                                  // events of roots not served yet
    std::vector<RootRecord> roots_;                          // recorded
    std::map<std::pair<dev_t, ino_t>, std::string> marks_;   // the keeper's marks, with their roots
    std::map<uint64_t, Passed> passed_;                      // events passed, not answered
    SteadyClock::time_point nextBound_;                      // the next look at their progress
    std::vector<char> requestBuffer_;                        // a request as received
    uint64_t nextId_ = 1;
    uint64_t walked_ = 0;     // entries walked, for the progress told
    uint64_t rootWalks_ = 0;  // walks of a root started (kWalks tells)
    std::map<std::string, StartFind> startFinds_;  // by root, until given
    std::vector<FoundWait> foundWaits_;
    std::deque<fancore::TreeWalk> walks_;  // under way, taken in slices between events
};

// The capabilities the keeper keeps once its group exists: reading and
// searching the folders and files of the users it guards (their roots, the
// state of their placeholders, the read a mark needs), and taking a user's
// file-system ids for a moment to make a probe's file as that user. Nothing
// else: an inode mark on an existing group takes no capability.
constexpr uint64_t kKeptCapabilities =
    (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_SETUID) | (1ull << CAP_SETGID);

// Drops every capability but the kept ones from every set (bounding set
// included, ambient cleared), takes no new ones, and is not dumpable: no
// process may trace the keeper or take its descriptors.
bool DropCapabilities(std::string &why)
{
    for (int cap = 0; cap <= 63; ++cap)
        if (!(kKeptCapabilities & (1ull << cap)) && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    struct __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = static_cast<uint32_t>(kKeptCapabilities);
    data[1].effective = data[1].permitted = static_cast<uint32_t>(kKeptCapabilities >> 32);
    if (syscall(SYS_capset, &header, data) != 0) {
        why = std::string("cannot drop the capabilities: ") + std::strerror(errno);
        return false;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        why = std::string("cannot restrict the keeper: ") + std::strerror(errno);
        return false;
    }
    struct __user_cap_data_struct got[2] = {};
    const uint64_t kept = kKeptCapabilities;
    if (syscall(SYS_capget, &header, got) != 0 || got[0].effective != static_cast<uint32_t>(kept) ||
        got[0].permitted != static_cast<uint32_t>(kept) || got[1].effective != static_cast<uint32_t>(kept >> 32) ||
        got[1].permitted != static_cast<uint32_t>(kept >> 32) || got[0].inheritable || got[1].inheritable) {
        why = "the capabilities stayed";
        return false;
    }
    return true;
}

// Makes folder (one level) when missing and checks it is a folder of root
// that nobody else may change: mode given when made.
bool EnsureRootFolder(const std::string &folder, mode_t mode, std::string &why)
{
    if (folder.empty() || folder[0] != '/') {
        why = "the keeper's folder " + folder + " is not an absolute path";
        return false;
    }
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        why = "the keeper's folder " + folder + " is not a folder of root that only root may change";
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

struct Places {
    std::string folder;  // of the socket
    std::string state;   // of the record of roots
    size_t maxMarks = SIZE_MAX;
    struct sockaddr_un addr;
};

int HoldGroup(int group, int lock, const Places &places, KeeperShared *shared, pid_t worker);

// The serving process: marks, events, the programs' connections. The first
// one walks the recorded roots before it reports; one that replaces a
// killed one finds the marks in the group and each mark's root by its path.
int ServeGroup(int group, int lock, const Places &places, KeeperShared *shared, pid_t holder,
               const std::function<void(const std::string &)> &report)
{
    prctl(PR_SET_NAME, "vessix-guard", 0, 0, 0);  // a holder's child takes its name
    const std::string &folder = places.folder;
    struct sockaddr_un addr = places.addr;
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        report(std::string("cannot listen in ") + folder + ": " + std::strerror(errno));
        shared->ending.store(1);
        return 2;
    }
    unlink(addr.sun_path);  // the keeper before left it; the lock says none else runs
    struct stat socketStat;
    int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    Keeper keeper(group, listener, shared, places.state, places.maxMarks);
    if (shared->generation.load() == 0)
        keeper.GuardRecordedRoots();
    // Listening only once the roots are guarded: until then a program that
    // connects waits, and reads of what is marked wait in the group. Every
    // user may connect (SO_PEERCRED tells who, and the keeper acts for that
    // user alone).
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(addr.sun_path, 0666) != 0 || listen(listener, 64) != 0 || lstat(addr.sun_path, &socketStat) != 0) {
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
    report("ok");
    keeper.holderFd = static_cast<int>(syscall(SYS_pidfd_open, holder, 0));
    keeper.onHolderGone = [&] {
        // The holder was killed: another one, at once, in a child.
        close(keeper.holderFd);
        keeper.holderFd = -1;
        const pid_t self = getpid();
        pid_t child = fork();
        if (child == 0) {
            CloseAllBut(group, lock);  // the programs' connections end with this process alone
            _exit(HoldGroup(group, lock, places, shared, self));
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

// The scheduler's state of a process ('R' running or waiting for a
// processor, 'S' asleep, 'T' stopped...; '?' unknown).
char ProcessState(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char buf[512];
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return '?';
    buf[n] = '\0';
    const char *paren = std::strrchr(buf, ')');
    return paren && paren[1] == ' ' ? paren[2] : '?';
}

// The holding process: keeps the group open beside the serving one, and
// replaces it when it is killed, crashes, or is stuck: events wait in the
// group, it made no progress for kStuckSeconds, and it is not waiting for a
// processor (a starved keeper on a loaded machine is slow, not stuck).
int HoldGroup(int group, int lock, const Places &places, KeeperShared *shared, pid_t worker)
{
    constexpr int kStuckSeconds = 5;
    prctl(PR_SET_NAME, "vessix-guard-h", 0, 0, 0);
    for (;;) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
        uint64_t lastProgress = shared->progress.load();
        auto movedAt = SteadyClock::now();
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
            const auto now = SteadyClock::now();
            if (!waiting || progress != lastProgress || ProcessState(worker) == 'R')
                movedAt = now;
            lastProgress = progress;
            if (now - movedAt >= std::chrono::seconds(kStuckSeconds))
                kill(worker, SIGKILL);
        }
        if (pidfd >= 0)
            close(pidfd);
        if (shared->ending.load())
            return 0;  // it ended in order (its folder went): so does the group
        AnswerOrphans(group, shared);
        shared->generation.fetch_add(1);
        const pid_t self = getpid();
        pid_t next = fork();
        if (next == 0)
            _exit(ServeGroup(group, lock, places, shared, self, [](const std::string &) {}));
        if (next < 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;  // tried again: the group stays held meanwhile
        }
        worker = next;
    }
}

}  // namespace

int RunKeeper(const std::string &folder, const std::string &stateFolder, int readyFd, size_t maxMarks)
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
    // Nothing of the environment of whoever started it is read.
    clearenv();
    umask(022);
    signal(SIGPIPE, SIG_IGN);  // a program that went away before reading the report
    if (chdir("/") != 0) {
        // Only keeps the keeper from holding a folder busy.
    }
    if (geteuid() != 0) {
        report("the keeper is a system service: it runs as root (sudo tools/install-keeper.sh)");
        return 2;
    }
    Places places;
    places.folder = folder;
    places.state = stateFolder.empty() ? folder + "/state" : stateFolder;
    places.maxMarks = maxMarks;
    std::string why;
    if (!EnsureRootFolder(places.folder, 0755, why) || !EnsureRootFolder(places.state, 0700, why)) {
        report(why);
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
    // Without a bound on its marks or its queue: a limit would leave a
    // placeholder unwatched, and a permission event the queue cannot take
    // is let through by the kernel.
    std::string initWhy;
    const int group = fancore::OpenGroup(initWhy, FAN_UNLIMITED_MARKS | FAN_UNLIMITED_QUEUE);
    const int initErr = errno;
    if (!DropCapabilities(why)) {
        report(why);
        return 3;
    }
    if (group < 0) {
        report(initErr == EPERM ? initWhy + " (the keeper runs as root)" : initWhy);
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
    if (!SocketAddress(folder, places.addr)) {
        report("the keeper's folder name is too long: " + folder);
        return 2;
    }
    void *page = mmap(nullptr, sizeof(KeeperShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        report(std::string("cannot share the keeper's state: ") + std::strerror(errno));
        return 2;
    }
    auto *shared = new (page) KeeperShared;
    for (auto &u : shared->users)
        u.store(kNoUser);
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
        _exit(ServeGroup(group, lock, places, shared, holder, report));
    if (readyFd >= 0)
        close(readyFd);
    return HoldGroup(group, lock, places, shared, worker);
}

}  // namespace plat::keeper
