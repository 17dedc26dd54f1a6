// The program's side of the keeper (see keeperclient.h): the connection and
// the start of a keeper, requests and replies, events and answers.

#include "platform/linux/keeperclient.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/dirs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/syncroot.h"

namespace plat::keeper {

namespace {

// 1 connected (out set), 0 nobody listens, -1 refused or failed.
int Connect(const std::string &folder, Link &out, std::string &why)
{
    struct sockaddr_un addr;
    if (!SocketAddress(folder, addr)) {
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
    // The keeper is a service of root's: a socket of anyone else's is not it.
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
        close(sock);
        why = "the keeper at " + std::string(addr.sun_path) + " does not run as root";
        return -1;
    }
    struct pollfd p{sock, POLLIN, 0};
    char buf[512];
    int fd = -1;
    ssize_t n = poll(&p, 1, 5000) == 1 ? ReceiveDatagram(sock, buf, sizeof buf - 1, fd) : -1;
    if (n >= 4 && std::memcmp(buf, kHello, 4) == 0 && fd >= 0) {
        out.events = sock;
        out.requests = fd;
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
std::string StartKeeper(const std::string &program, const std::string &folder)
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

}  // namespace

// Tells the keeper the roots this user registered (by their real paths):
// it records them, and guards them from then on, also while no program of
// the user runs. A root it refuses (not the user's, reached through a link)
// is left out; false when the keeper is gone.
static bool RegisterRoots(const Link &link, std::string &why)
{
    std::string paths;
    for (const SyncRootInfo &info : GetSyncRoots()) {
        PosixPath p;
        if (!MapPath(WinPath(info.path), p))
            continue;
        char *real = realpath(p.c_str(), nullptr);
        if (real && real[0] == '/') {
            paths += real;
            paths += '\0';
        }
        free(real);
    }
    if (paths.empty())
        return true;
    std::string errors;
    const int err = Request(link.requests, kRegister, paths, &errors);
    if (err == ECONNRESET) {
        why = "the keeper went while the roots were registered";
        return false;
    }
    return true;
}

bool Acquire(const std::string &program, const std::string &folder, Link &out, std::string &why)
{
    std::string dir = folder.empty() ? DefaultFolder() : folder;
    int r = Connect(dir, out, why);
    if (r > 0 && !RegisterRoots(out, why)) {
        close(out.events);
        close(out.requests);
        out = {};
        return false;
    }
    if (r != 0)
        return r > 0;
    // The keeper is root's service, started at boot: a program starts one
    // only in a folder its caller names, and only when run by root (tests, a
    // keeper of their own); the machine's own is never started here.
    if (program.empty() || folder.empty() || geteuid() != 0) {
        why = "no keeper service answers in " + dir + " (as root: tools/install-keeper.sh)";
        return false;
    }
    std::string report = StartKeeper(program, dir);
    if (report != "ok") {
        why = report;
        return false;
    }
    // A keeper that lost the race to another one reports "ok" at once: the
    // other may still be binding its socket.
    for (int i = 0; i < 100; ++i) {
        r = Connect(dir, out, why);
        if (r > 0 && !RegisterRoots(out, why)) {
            close(out.events);
            close(out.requests);
            out = {};
            return false;
        }
        if (r != 0)
            return r > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "the keeper started but does not listen in " + dir;
    return false;
}

uint64_t Send(int requests, Kind kind, const std::string &path, uint32_t value, int fd)
{
    static std::atomic<uint64_t> sequence{1};
    Message m;
    m.kind = kind;
    m.value = value;
    m.id = sequence++;
    std::string packet = Pack(m, path);
    // The channel does not block: while it is full (the keeper busy with a
    // walk, say) the request waits for room; a keeper that is gone ends it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        ssize_t sent = SendDatagram(requests, packet.data(), packet.size(), fd);
        if (sent == static_cast<ssize_t>(packet.size()))
            return m.id;
        if (sent >= 0 || (errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return 0;
        struct pollfd p{requests, POLLOUT, 0};
        poll(&p, 1, 1000);
    }
}

namespace {

// Hands each reply a datagram holds to take; false when it holds none.
// A buffer that holds the largest reply datagram, one for each thread (made
// once: a reply is mostly a few bytes, and the buffer is not cleared).
std::vector<char> &ReplyBuffer()
{
    thread_local std::vector<char> buf(sizeof(Message) + kMaxBatch + 4096);
    return buf;
}

bool SplitReplies(const char *buf, size_t n, const std::function<void(uint64_t, int, std::string &&)> &take)
{
    bool any = false;
    for (size_t pos = 0; pos + sizeof(Message) <= n;) {
        Message reply;
        std::memcpy(&reply, buf + pos, sizeof reply);
        pos += sizeof reply;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(reply.start, n - pos));
        std::string text(buf + pos, length);
        pos += length;
        if (reply.kind != kReply)
            continue;
        any = true;
        take(reply.id, static_cast<int>(reply.value), std::move(text));
    }
    return any;
}

}  // namespace

bool TakeReplies(int requests, const std::function<void(uint64_t id, int value, std::string &&text)> &take,
                 bool once)
{
    std::vector<char> &buf = ReplyBuffer();
    for (bool first = true; first || !once; first = false) {
        int fd = -1;
        ssize_t n = ReceiveDatagram(requests, buf.data(), buf.size(), fd);
        if (fd >= 0)
            close(fd);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        if (n == 0)
            return false;
        SplitReplies(buf.data(), static_cast<size_t>(n), take);
    }
    return true;
}

int Await(int requests, uint64_t id, std::string *why,
          const std::function<void(uint64_t id, int value, std::string &&why)> &other)
{
    // A walk of a large root takes a while; a keeper that is gone ends the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<char> &buf = ReplyBuffer();
    bool found = false;
    int value = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p{requests, POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        int fd = -1;
        ssize_t n = ready == 1 ? ReceiveDatagram(requests, buf.data(), buf.size(), fd) : -1;
        if (fd >= 0)
            close(fd);
        if (n < 0 && ready == 1 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < static_cast<ssize_t>(sizeof(Message))) {
            if (why)
                *why = "the keeper is gone";
            return ECONNRESET;
        }
        SplitReplies(buf.data(), static_cast<size_t>(n), [&](uint64_t got, int result, std::string &&text) {
            if (got == id) {
                found = true;
                value = result;
                if (why)
                    *why = std::move(text);
            } else if (other) {
                other(got, result, std::move(text));
            }
        });
        if (found)
            return value;
    }
}

int Request(int requests, Kind kind, const std::string &path, std::string *why)
{
    const uint64_t id = Send(requests, kind, path);
    if (id == 0) {
        if (why)
            *why = "the keeper is gone";
        return ECONNRESET;
    }
    return Await(requests, id, why, nullptr);  // another reply: of a request that gave up waiting
}

int ReceiveEvent(int events, Message &m, int &fd)
{
    char buf[sizeof(Message) + 64];
    ssize_t n = ReceiveDatagram(events, buf, sizeof buf, fd);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0)
        return -1;
    if (n < static_cast<ssize_t>(sizeof m)) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        return 0;  // nothing an engine reads
    }
    std::memcpy(&m, buf, sizeof m);
    if (fd < 0) {
        // An event whose descriptor this process could not take (at its
        // limit of open files): it cannot be served, so it fails at once
        // rather than wait for the keeper's bound.
        if (m.kind == kEvent)
            SendAnswer(events, m.id, false);
        return 0;
    }
    if (m.kind != kEvent) {
        close(fd);
        fd = -1;
        return 0;
    }
    return 1;
}

void SendAnswer(int events, uint64_t id, bool allow)
{
    Message m;
    m.kind = kAnswer;
    m.id = id;
    m.value = allow ? 1 : 0;
    ssize_t n;
    do
        n = send(events, &m, sizeof m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // A keeper that is gone has no event left to answer (the kernel allowed
    // them when the group closed).
}

}  // namespace plat::keeper
