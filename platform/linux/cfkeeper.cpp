// The fanotify group keeper (see cfkeeper.h): the keeper's loop and the
// program's side of its socket.

#include "platform/linux/cfkeeper.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/dirs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/linux/cfstate.h"

namespace plat::cfkeeper {

namespace {

// What the 6.1 headers lack of the pre-content interface (Linux 6.14).
constexpr uint64_t kGuardPreAccess = 0x00100000;
constexpr uint8_t kGuardRangeInfo = 6;
constexpr uint32_t kGuardDenyEio = FAN_DENY | (static_cast<uint32_t>(EIO) << 24);
constexpr int kGuardPeerPidFd = 77;  // SO_PEERPIDFD (Linux 6.5), missing from the 6.1 headers

struct GuardRangeInfo {
    struct fanotify_event_info_header hdr;
    uint32_t pad;
    uint64_t offset;
    uint64_t count;
};

bool GuardSocketAddress(const std::string &folder, struct sockaddr_un &addr)
{
    std::string path = folder + "/" + kSocketName;
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Sends bytes with at most one descriptor, without waiting.
ssize_t GuardSend(int sock, const void *data, size_t length, int fd)
{
    struct iovec io{const_cast<void *>(data), length};
    struct msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do
        n = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

// Receives one message and the descriptor it carries (-1: none; extra ones
// are closed), without waiting.
ssize_t GuardReceive(int sock, char *buf, size_t size, int &fd)
{
    fd = -1;
    struct iovec io{buf, size};
    struct msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (fd < 0)
                fd = got;
            else
                close(got);
        }
    }
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

// 1 connected and given the group, 0 nobody listens, -1 refused or failed.
int GuardConnect(const std::string &folder, Group &out, std::string &why)
{
    struct sockaddr_un addr;
    if (!GuardSocketAddress(folder, addr)) {
        why = "the keeper's folder name is too long: " + folder;
        return -1;
    }
    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        why = std::string("no socket: ") + std::strerror(errno);
        return -1;
    }
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(sock);
        if (err == ENOENT || err == ECONNREFUSED)
            return 0;
        why = "cannot reach the keeper at " + std::string(addr.sun_path) + ": " + std::strerror(err);
        return -1;
    }
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(sock);
        why = "the keeper at " + std::string(addr.sun_path) + " belongs to another user";
        return -1;
    }
    struct pollfd p{sock, POLLIN, 0};
    char buf[512];
    int fd = -1;
    ssize_t n = poll(&p, 1, 5000) == 1 ? GuardReceive(sock, buf, sizeof buf - 1, fd) : -1;
    if (n >= 4 && std::memcmp(buf, kHello, 4) == 0 && fd >= 0) {
        out.groupFd = fd;
        out.socketFd = sock;
        return 1;
    }
    if (fd >= 0)
        close(fd);
    close(sock);
    if (n >= 4 && std::memcmp(buf, kRefusal, 4) == 0)
        why = "the keeper refused: " + std::string(buf + 4, static_cast<size_t>(n - 4));
    else
        why = "the keeper at " + std::string(addr.sun_path) + " did not answer";
    return -1;
}

// Starts the keeper and waits for its report; "ok" or why not.
std::string GuardStart(const std::string &program, const std::string &folder)
{
    if (access(program.c_str(), X_OK) != 0)
        return "no keeper program at " + program;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return std::string("no pipe: ") + std::strerror(errno);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    SpawnOptions options;
    options.argv = {program, "--dir", folder, "--ready-fd", std::to_string(ready[1])};
    options.stdinFd = options.stdoutFd = options.stderrFd = devnull;
    options.inheritFds = {ready[1]};
    options.detached = true;
    ProcessHandle child;
    bool started = SpawnProcess(options, child);
    close(ready[1]);
    if (devnull >= 0)
        close(devnull);
    if (!started) {
        close(ready[0]);
        return "cannot start the keeper " + program;
    }
    // The keeper runs on in its own session; it outlives this process, which
    // leaves it to be reaped by whoever inherits it.
    std::string report;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p{ready[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[256];
        ssize_t n = read(ready[0], buf, sizeof buf);
        if (n <= 0)
            break;
        report.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    return report.empty() ? "the keeper " + program + " ended without a report" : report;
}

// --- The keeper ----------------------------------------------------------------------

class Keeper {
public:
    Keeper(int group, int listener) : group_(group), listener_(listener) {}

    // Serves until the folder's socket is no longer ours.
    void Serve(int notify, const std::string &socketPath, const struct stat &socketStat)
    {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            bool idle = client_ < 0 && peer_ < 0;
            // While a program holds the group, or its events are not answered
            // yet, the keeper reads none: one reader at a time.
            struct pollfd fds[] = {{peer_ >= 0 && client_ < 0 ? -1 : listener_, POLLIN, 0},
                                   {notify, POLLIN, 0},
                                   {idle ? group_ : -1, POLLIN, 0},
                                   {client_, POLLIN, 0},
                                   {client_ < 0 ? peer_ : -1, POLLIN, 0}};
            if (poll(fds, 5, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents) {
                char drain[4096];
                while (read(notify, drain, sizeof drain) > 0) {
                }
                struct stat st;
                if (lstat(socketPath.c_str(), &st) != 0 || st.st_ino != socketStat.st_ino ||
                    st.st_dev != socketStat.st_dev)
                    return;  // the folder went (the session ended) or another keeper took it
            }
            if (fds[3].revents)
                TakeClientInput();
            if (fds[4].revents)
                Sweep();
            if (fds[0].revents & POLLIN)
                Accept();
            if (fds[2].revents & POLLIN)
                TakeEvents(buf);
        }
    }

private:
    void Refuse(int sock, const std::string &why)
    {
        std::string msg = std::string(kRefusal, 4) + why;
        GuardSend(sock, msg.data(), msg.size(), -1);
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
            if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
                Refuse(sock, "another user's program");
                continue;
            }
            if (client_ >= 0 || peer_ >= 0) {
                Refuse(sock, "another program holds the group");
                continue;
            }
            // The program's descriptors can only take numbers below its
            // limit, which it cannot raise without a capability.
            struct rlimit files{};
            sweepLimit_ = prlimit(cred.pid, RLIMIT_NOFILE, nullptr, &files) == 0 ? files.rlim_max : 0;
            sweepLimit_ = sweepLimit_ == 0 || sweepLimit_ > MaxDescriptors() ? MaxDescriptors() : sweepLimit_;
            peer_ = PeerProcess(sock, cred.pid);
            if (peer_ < 0 || GuardSend(sock, kHello, 4, group_) != 4) {
                close(sock);
                if (peer_ >= 0)
                    close(peer_);
                peer_ = -1;
                continue;
            }
            client_ = sock;
        }
    }

    // The program sends nothing; the end of its connection is the end of
    // the process (its descriptors closing), or soon before it.
    void TakeClientInput()
    {
        char drain[256];
        ssize_t n = recv(client_, drain, sizeof drain, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
            return;
        close(client_);
        client_ = -1;
    }

    // The program has ended: every event it read and did not answer is still
    // pending, known to the group only by the number its descriptor had in the
    // program. No other reader holds events now, so every number the program
    // could have used is answered: each pending one fails with EIO.
    void Sweep()
    {
        for (rlim_t fd = 0; fd < sweepLimit_; ++fd) {
            struct fanotify_response r{};
            r.fd = static_cast<int32_t>(fd);
            r.response = kGuardDenyEio;
            ssize_t n = write(group_, &r, sizeof r);
            (void)n;  // ENOENT: no pending event has that number
        }
        close(peer_);
        peer_ = -1;
    }

    void TakeEvents(std::vector<char> &buf)
    {
        for (int rounds = 0; rounds < 16; ++rounds) {
            ssize_t len = read(group_, buf.data(), buf.size());
            if (len <= 0)
                return;
            auto *m = reinterpret_cast<const struct fanotify_event_metadata *>(buf.data());
            for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len))
                if (m->fd >= 0)  // a queue overflow names no file
                    AnswerAlone(m);
        }
    }

    // No program serves: a read of resident data goes on, any other fails.
    void AnswerAlone(const struct fanotify_event_metadata *m)
    {
        bool needs = false;
        if (m->mask & kGuardPreAccess) {
            uint64_t start = 0, end = UINT64_MAX;
            EventRange(m, start, end);
            struct stat st;
            cfstate::State s;
            if (fstat(m->fd, &st) != 0)
                needs = true;
            else if (!cfstate::Read(m->fd, s))
                needs = errno != ENODATA;  // an ordinary file reads on; an unreadable state does not
            else
                needs = s.placeholder &&
                        !cfstate::Missing(s.resident, start, end, static_cast<uint64_t>(st.st_size)).empty();
        }
        struct fanotify_response r{};
        r.fd = m->fd;
        r.response = needs ? kGuardDenyEio : FAN_ALLOW;
        ssize_t n = write(group_, &r, sizeof r);
        (void)n;  // a reader that is gone has nothing left to answer
        close(m->fd);
    }

    static rlim_t MaxDescriptors()
    {
        int fd = open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
        char text[32] = {};
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(fd);
        unsigned long long v = n > 0 ? std::strtoull(text, nullptr, 10) : 0;
        return v > 0 ? static_cast<rlim_t>(v) : 1048576;
    }

    // A pidfd of the connected program (-1 when it is gone already).
    static int PeerProcess(int sock, pid_t pid)
    {
        int fd = -1;
        socklen_t len = sizeof fd;
        if (getsockopt(sock, SOL_SOCKET, kGuardPeerPidFd, &fd, &len) == 0 && fd >= 0)
            return fd;
        return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }

    int group_;
    int listener_;
    int client_ = -1;   // the connected program
    int peer_ = -1;     // its process, until its events are answered
    rlim_t sweepLimit_ = 0;
};

}  // namespace

std::string DefaultFolder()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (runtime && runtime[0] == '/') {
        base = runtime;
        struct stat st;
        if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 077) != 0)
            base.clear();
    }
    if (base.empty()) {
        base = "/tmp/vessix-" + std::to_string(geteuid());
        if (!EnsurePrivateDirectory(PosixPath(base)))
            return {};
        return base + "/guard";
    }
    return base + "/vessix-guard";
}

bool Acquire(const std::string &program, const std::string &folder, Group &out, std::string &why)
{
    std::string dir = folder.empty() ? DefaultFolder() : folder;
    if (dir.empty()) {
        why = "no private folder for the keeper";
        return false;
    }
    int r = GuardConnect(dir, out, why);
    if (r != 0)
        return r > 0;
    if (program.empty()) {
        why = "no keeper listens in " + dir;
        return false;
    }
    std::string report = GuardStart(program, dir);
    if (report != "ok") {
        why = report;
        return false;
    }
    // A keeper that lost the race to another one reports "ok" at once: the
    // other may still be binding its socket.
    for (int i = 0; i < 100; ++i) {
        r = GuardConnect(dir, out, why);
        if (r != 0)
            return r > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "the keeper started but does not listen in " + dir;
    return false;
}

void EventRange(const struct fanotify_event_metadata *m, uint64_t &start, uint64_t &end)
{
    const char *p = reinterpret_cast<const char *>(m) + m->metadata_len;
    const char *stop = reinterpret_cast<const char *>(m) + m->event_len;
    while (p + sizeof(struct fanotify_event_info_header) <= stop) {
        auto *h = reinterpret_cast<const struct fanotify_event_info_header *>(p);
        if (h->len == 0)
            break;
        if (h->info_type == kGuardRangeInfo && h->len >= sizeof(GuardRangeInfo)) {
            GuardRangeInfo ri;
            std::memcpy(&ri, p, sizeof ri);
            start = ri.offset;
            end = ri.count ? ri.offset + ri.count : UINT64_MAX;
        }
        p += h->len;
    }
}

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
    int group = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDWR | O_LARGEFILE | O_CLOEXEC);
    if (group < 0) {
        report(errno == EPERM ? "fanotify pre-content events need CAP_SYS_ADMIN (setcap cap_sys_admin+ep on the keeper)"
                              : std::string("fanotify is unavailable: ") + std::strerror(errno));
        return 3;
    }
    struct sockaddr_un addr;
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (!GuardSocketAddress(folder, addr) || listener < 0) {
        report("the keeper's folder name is too long: " + folder);
        return 2;
    }
    unlink(addr.sun_path);  // a keeper that died left it; the lock says none runs
    struct stat socketStat;
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
        lstat(addr.sun_path, &socketStat) != 0) {
        report(std::string("cannot listen in ") + folder + ": " + std::strerror(errno));
        return 2;
    }
    int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0 || inotify_add_watch(notify, folder.c_str(),
                                        IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT) < 0) {
        report(std::string("cannot watch ") + folder + ": " + std::strerror(errno));
        return 2;
    }
    report("ok");
    Keeper(group, listener).Serve(notify, addr.sun_path, socketStat);
    return 0;
}

}  // namespace plat::cfkeeper
