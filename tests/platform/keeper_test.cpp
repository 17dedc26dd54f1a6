// The keeper of the fanotify group (vessix-guard): reads of placeholders
// while the program that serves them is killed, stopped or restarted, and the
// capability staying with the keeper. A child process started from this test
// program plays the serving program; the tests read as other programs do.

#include "platform/cloudfiles.h"
#include "platform/cloudfilestesting.h"
#include "platform/syncroot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/syscall.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "forgedstate.h"

#include "platform/file.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/threadpool.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/keeperclient.h"

namespace keepertest {

using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 65534;  // the user the program runs as
constexpr uid_t kThirdUid = 65533;  // another user of the machine
constexpr uid_t kLoggedOutUid = 65531;  // a user every process of which a test kills

plat::WinPath W(const std::string &posix) { return plat::WinPath(plat::Utf8ToUtf16Lenient(posix)); }

// A file's content as the child program serves it: depends on its size only.
std::string Content(size_t size)
{
    std::string s(size, '\0');
    uint32_t x = static_cast<uint32_t>(size) * 2654435761u + 7;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

void Say(const std::string &line)
{
    std::string text = "@" + line + "\n";
    ssize_t n = write(1, text.data(), text.size());
    (void)n;
}

std::string OwnCapEff()
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    std::string status(buf, n > 0 ? static_cast<size_t>(n) : 0);
    size_t at = status.find("CapEff:\t");
    return at == std::string::npos ? "?" : status.substr(at + 8, 16);
}

// --- The serving program -----------------------------------------------------------------

bool childHangs = false;

// The size of the placeholder sI.bin a sync of the "make" child makes.
size_t MadeSize(unsigned i) { return 4096 * (1 + i % 4) - 100 * (i % 3); }

void ChildFetch(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    if (childHangs) {
        Say("fetch");  // the server is paused: the reader waits
        for (;;)
            std::this_thread::sleep_for(1s);
    }
    std::string content = Content(static_cast<size_t>(info->fileSize));
    plat::CfOperationInfo op;
    op.connectionKey = info->connectionKey;
    op.transferKey = info->transferKey;
    op.requestKey = info->requestKey;
    int64_t off = params->fetchData.requiredFileOffset, end = off + params->fetchData.requiredLength;
    for (int64_t pos = off; pos < end;) {
        int64_t n = std::min<int64_t>(65536, end - pos);
        plat::CfOperationParameters p;
        p.buffer = content.data() + pos;
        p.offset = pos;
        p.length = n;
        if (plat::Failed(plat::CfExecute(&op, &p)))
            return;
        pos += n;
    }
}

// Runs only as a child of the tests below (VX_KEEPER_CHILD = "serve",
// "hang" or "make", which serves and makes placeholders as told): registers and connects the root, takes the group from the keeper,
// reports "@ready <kept> <CapEff>", and stops in order once its standard
// input ends: disconnects, then ends the engine and the thread pool, as the
// application's stop does.
TEST(KeeperChildEntry, Program)
{
    const char *mode = std::getenv("VX_KEEPER_CHILD");
    if (!mode)
        GTEST_SKIP() << "started by the keeper tests";
    childHangs = std::string(mode) == "hang";
    std::string root = std::getenv("VX_KEEPER_ROOT");
    plat::SyncRootInfo info;
    info.id = u"keeper!root";
    info.path = W(root).Text();
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    plat::SetCfGroupKeeper(std::getenv("VX_KEEPER_PROGRAM"), std::getenv("VX_KEEPER_DIR"));
    if (const char *later = std::getenv("VX_KEEPER_CONNECT_AFTER_MS")) {
        // A slow start: the keeper hears from the program, which connects
        // its root only later.
        plat::CfReadsIntercepted();
        Say(std::string("probed ") + (plat::CfGroupKept() ? "kept" : "own"));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(later)));
    }
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_FETCH_DATA, &ChildFetch},
                                            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::CfConnectionKey key = 0, alsoKey = 0;
    ASSERT_EQ(plat::CfConnectSyncRoot(W(root), table, nullptr, 0, &key), plat::S_OK);
    // A second root this start knows (a later start may not).
    const char *also = std::getenv("VX_KEEPER_ALSO");
    if (also) {
        info.id = u"keeper!also";
        info.path = W(also).Text();
        ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
        ASSERT_EQ(plat::CfConnectSyncRoot(W(also), table, nullptr, 0, &alsoKey), plat::S_OK);
    }
    // Every root this start serves is connected: its start is over.
    plat::CfStartIsOver();
    std::string why;
    plat::CfReadsIntercepted(&why);
    Say(std::string("ready ") + (plat::CfGroupKept() ? "kept " : "own ") + OwnCapEff() + " " + why);
    // The walks of roots this start made, and how many of the files listed
    // (VX_KEEPER_WATCHED, separated by ':') it watches.
    if (const char *listed = std::getenv("VX_KEEPER_WATCHED")) {
        const std::string list = listed;
        size_t watched = 0, count = 0;
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(':', at);
            if (end == std::string::npos)
                end = list.size();
            ++count;
            watched += plat::CfFileWatched(W(list.substr(at, end - at))) ? 1 : 0;
            at = end + 1;
        }
        Say("walked " + std::to_string(plat::CfRootWalks()) + " watched " + std::to_string(watched) + "/" +
            std::to_string(count));
    }
    if (std::string(mode) == "make") {
        // A sync: each line "FIRST COUNT" makes placeholders sFIRST.bin... one
        // at a time, "@made I RESULT" for each, "@batch" after the last.
        std::string line;
        char c;
        while (read(0, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            const unsigned first = static_cast<unsigned>(std::atoi(line.c_str()));
            const unsigned count = static_cast<unsigned>(std::atoi(line.c_str() + line.find(' ') + 1));
            line.clear();
            for (unsigned i = first; i < first + count; ++i) {
                const std::string name = "s" + std::to_string(i) + ".bin";
                plat::CfPlaceholderCreateInfo e;
                e.relativeFileName = plat::Utf8ToUtf16Lenient(name);
                e.fsMetadata.fileSize = static_cast<int64_t>(MadeSize(i));
                e.fileIdentity = name;
                e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
                const plat::HRESULT hr = plat::CfCreatePlaceholders(W(root), &e, 1, plat::CF_CREATE_FLAG_NONE, nullptr);
                Say("made " + std::to_string(i) + " " + std::to_string(static_cast<uint32_t>(hr)));
            }
            Say("batch");
        }
    }
    char c;
    while (read(0, &c, 1) > 0) {
    }
    EXPECT_EQ(plat::CfDisconnectSyncRoot(key), plat::S_OK);
    if (alsoKey) {
        EXPECT_EQ(plat::CfDisconnectSyncRoot(alsoKey), plat::S_OK);
    }
    plat::CfShutdownEngine();
    EXPECT_TRUE(plat::ShutdownThreadpool(5000));
    Say("stopped");
}

// --- A hostile program of the keeper's user ------------------------------------------

bool IsFanotify(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[128] = {};
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[fanotify]";
}

// One message from sock within ms (its bytes; "" when none came), every
// descriptor it carries added to fds.
std::string Take(int sock, std::vector<int> &fds, int ms)
{
    struct pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return {};
    char buf[8192];
    struct iovec io{buf, sizeof buf};
    alignas(struct cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    struct msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    for (struct cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void SendRaw(int sock, uint32_t kind, uint64_t id, const std::string &text)
{
    plat::keeper::Message m;
    m.kind = kind;
    m.id = id;
    m.value = 1;
    std::string packet(reinterpret_cast<const char *>(&m), sizeof m);
    packet += text;
    ssize_t n = send(sock, packet.data(), packet.size(), MSG_NOSIGNAL);
    (void)n;
}

// Runs only as a child of the tests below (VX_ATTACK_DIR set): a program of
// a user that speaks the keeper's protocol itself. It connects to the keeper
// in VX_ATTACK_DIR, asks to register each of VX_ATTACK_REGISTER as a root
// ("@register PATH ERRNO"), asks for a mark on each of VX_ATTACK_TARGETS
// ("@mark PATH ERRNO"), sends every kind of message on both channels, and
// once told to go on, tries to write through every descriptor it received.
TEST(KeeperAttackEntry, Program)
{
    const char *dir = std::getenv("VX_ATTACK_DIR");
    if (!dir)
        GTEST_SKIP() << "started by the keeper tests";
    plat::SyncRootInfo info;
    info.id = u"attack!root";
    info.path = W(std::getenv("VX_KEEPER_ROOT")).Text();
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = std::string(dir) + "/guard.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int events = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(events, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    std::vector<int> fds;
    std::string hello = Take(events, fds, 5000);
    ASSERT_EQ(hello.substr(0, 4), plat::keeper::kHello);
    ASSERT_EQ(fds.size(), 1u);
    int requests = fds[0];
    uint64_t id = 1;
    // Roots to register, each alone: "@register PATH ERRNO".
    const char *registers = std::getenv("VX_ATTACK_REGISTER");
    for (const std::string list = registers ? registers : ""; const std::string &root : [&] {
             std::vector<std::string> out;
             for (size_t pos = 0; pos < list.size();) {
                 size_t end = std::min(list.find(':', pos), list.size());
                 out.push_back(list.substr(pos, end - pos));
                 pos = end + 1;
             }
             return out;
         }()) {
        SendRaw(requests, plat::keeper::kRegister, id++, root + std::string(1, '\0'));
        std::string reply = Take(requests, fds, 30000);
        plat::keeper::Message m;
        uint32_t err = 0;
        if (reply.size() < sizeof m + sizeof err) {
            Say("register " + root + " none");
            continue;
        }
        std::memcpy(&err, reply.data() + sizeof m, sizeof err);
        Say("register " + root + " " + std::to_string(err));
    }
    std::string targets = std::getenv("VX_ATTACK_TARGETS");
    for (size_t pos = 0; pos < targets.size();) {
        size_t end = std::min(targets.find(':', pos), targets.size());
        std::string target = targets.substr(pos, end - pos);
        pos = end + 1;
        SendRaw(requests, plat::keeper::kMark, id++, target);
        // A bound a loaded machine does not reach: the keeper answers at once.
        std::string reply = Take(requests, fds, 30000);
        plat::keeper::Message m;
        if (reply.size() < sizeof m) {
            Say("mark " + target + " none");
            continue;
        }
        std::memcpy(&m, reply.data(), sizeof m);
        Say("mark " + target + " " + std::to_string(m.value));
    }
    // Every kind of message, on both channels, with ids an event might have.
    for (int sock : {events, requests})
        for (uint32_t kind : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 1000u})
            for (uint64_t guess : {0ull, 1ull, 2ull, 3ull, 0xffffffffffffffffull})
                SendRaw(sock, kind, guess, std::string("/"));
    while (!Take(requests, fds, 500).empty()) {
    }
    Say("armed");
    char c;
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
    while (!Take(events, fds, 200).empty()) {
    }
    int fanotify = 0, written = 0;
    for (size_t i = 1; i < fds.size(); ++i) {
        if (IsFanotify(fds[i]))
            ++fanotify;
        else if (pwrite(fds[i], "PWNED", 5, 0) > 0)
            ++written;
    }
    fanotify += IsFanotify(requests) ? 1 : 0;
    Say("fanotify " + std::to_string(fanotify));
    Say("descriptors " + std::to_string(fds.size() - 1));
    Say("written " + std::to_string(written));
    Say("done");
}

// --- Processes -----------------------------------------------------------------------

// Takes every id of uid (its group the same number), with no other group:
// in a child that acts as that user.
bool BecomeUser(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Whether a program told the keeper in folder, a new one, its roots again
// within 10 s: such a program has the new keeper walk them, and a new
// keeper's count of walks starts at 0.
bool ProgramServesAgain(const std::string &folder)
{
    for (int i = 0; i < 400; ++i) {
        plat::keeper::Link link;
        std::string why, walks;
        if (plat::keeper::Acquire("", folder, link, why)) {
            const int err = plat::keeper::Request(link.requests, plat::keeper::kWalks, "", &walks);
            close(link.events);
            close(link.requests);
            if (err == 0 && walks != "0")
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string pending;  // read, not yet taken
    std::string skipped;  // lines passed over while waiting for another, for failure messages
};

// Starts argv (a program path) with its standard input and output on pipes,
// as uid when given (every capability dropped then). Everything the child
// needs is made before the fork.
Child Start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
            uid_t uid = static_cast<uid_t>(-1))
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.rfind("GTEST_TOTAL_SHARDS=", 0) != 0 && entry.rfind("GTEST_SHARD_INDEX=", 0) != 0)
            env.emplace_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> envp, args;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto &a : argCopy)
        args.push_back(a.data());
    args.push_back(nullptr);
    int in[2], out[2];
    Child c;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (uid != static_cast<uid_t>(-1) && !BecomeUser(uid))
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// The next line of the child's output that starts with prefix, waiting at
// most limit; "" when none came.
std::string WaitLine(Child &c, const std::string &prefix, std::chrono::milliseconds limit = 5000ms)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t nl;
        while ((nl = c.pending.find('\n')) != std::string::npos) {
            std::string line = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0)
                return line;
            c.skipped += line + "\n";
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p{c.out, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buf[4096];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0)
            return {};
        c.pending.append(buf, static_cast<size_t>(n));
    }
}

// Waits at most limit for the child to end; its wait status, or -1.
int WaitEnd(Child &c, std::chrono::milliseconds limit = 5000ms)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(c.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
    if (c.in >= 0)
        close(c.in);
    close(c.out);
    c.in = c.out = -1;
    c.pid = -1;
    return status;
}

void Kill(Child &c)
{
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        WaitEnd(c);
    }
}

// A program's whole output and exit status.
int RunTool(const std::vector<std::string> &argv, std::string &out, uid_t uid = static_cast<uid_t>(-1))
{
    Child c = Start(argv, {}, uid);
    close(c.in);
    c.in = -1;
    out.clear();
    char buf[65536];
    struct pollfd p{c.out, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    int status = WaitEnd(c);
    if (status == -1)
        Kill(c);
    return status;
}

bool Succeeded(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// What a read by another process got. The reader is forked and makes system
// calls only.
struct ReadResult {
    ssize_t n;
    int err;
};

pid_t StartReader(const std::string &path, off_t offset, int resultFd, uid_t uid = static_cast<uid_t>(-1))
{
    const char *p = path.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        if (uid != static_cast<uid_t>(-1) && !BecomeUser(uid))
            _exit(126);
        char buf[4096];
        ReadResult r{-1, 0};
        int fd = open(p, O_RDONLY);
        r.n = fd < 0 ? -1 : pread(fd, buf, sizeof buf, offset);
        r.err = r.n < 0 ? errno : 0;
        ssize_t w = write(resultFd, &r, sizeof r);
        _exit(w == sizeof r ? 0 : 1);
    }
    return pid;
}

ReadResult ReadOnce(const std::string &path, off_t offset, uid_t uid = static_cast<uid_t>(-1), int waitMs = 5000)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = StartReader(path, offset, fds[1], uid);
    close(fds[1]);
    ReadResult r{-2, 0};
    struct pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1 || read(fds[0], &r, sizeof r) != sizeof r)
        kill(pid, SIGKILL);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

// Who listens on the keeper's socket (0: nobody), and what it answers a
// program of this process's uid: "VXG1" (the group), "VXG!..." (a refusal).
pid_t AskKeeper(const std::string &folder, std::string *answer = nullptr, bool *gotDescriptor = nullptr)
{
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = folder + "/guard.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(sock);
        return 0;
    }
    struct ucred cred{};
    socklen_t len = sizeof cred;
    getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    char buf[256];
    struct iovec io{buf, sizeof buf};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct pollfd p{sock, POLLIN, 0};
    ssize_t n = poll(&p, 1, 3000) == 1 ? recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) : -1;
    bool fd = false;
    for (struct cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_type == SCM_RIGHTS) {
            int got;
            std::memcpy(&got, CMSG_DATA(c), sizeof got);
            close(got);
            fd = true;
        }
    }
    if (answer)
        *answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    if (gotDescriptor)
        *gotDescriptor = fd;
    close(sock);
    return cred.pid;
}

// --- Tests ---------------------------------------------------------------------------

class KeeperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-keeper-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        base_ = t;
        root_ = base_ + "/root";
        guard_ = base_ + "/guard";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base_ + "/store").c_str(), 0700), 0);
        std::string reason;
        plat::WinPath root = W(root_);
        if (!plat::CfReadsIntercepted(&reason, &root))
            GTEST_SKIP() << "real reads are not intercepted here: " << reason;
    }

    void TearDown() override
    {
        for (Child *c : {&program_, &second_})
            Kill(*c);
        // The keeper ends when its folder goes (the end of the session).
        pid_t keeper = AskKeeper(guard_);
        int pidfd = keeper > 0 ? static_cast<int>(syscall(SYS_pidfd_open, keeper, 0)) : -1;
        std::string rm;
        RunTool({"/bin/rm", "-rf", base_}, rm);
        if (pidfd >= 0) {
            struct pollfd p{pidfd, POLLIN, 0};
            bool ended = poll(&p, 1, 15000) == 1;
            EXPECT_TRUE(ended) << "the keeper outlived its folder";
            if (!ended)
                kill(keeper, SIGKILL);
            close(pidfd);
        }
    }

    // A dehydrated placeholder of the given size, or one whose first
    // residentBytes are resident (the rest freed).
    std::string AddFile(const std::string &name, size_t size, size_t residentBytes = 0, std::string folder = {})
    {
        if (folder.empty())
            folder = root_;
        std::string path = folder + "/" + name;
        if (residentBytes == 0) {
            plat::CfPlaceholderCreateInfo e;
            e.relativeFileName = plat::Utf8ToUtf16Lenient(name);
            e.fsMetadata.fileSize = static_cast<int64_t>(size);
            e.fileIdentity = name;
            e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
            EXPECT_EQ(plat::CfCreatePlaceholders(W(folder), &e, 1, plat::CF_CREATE_FLAG_NONE, nullptr), plat::S_OK);
            return path;
        }
        std::string content = Content(size);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        plat::FileHandle h = plat::CreateFile(W(path), plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
        EXPECT_EQ(plat::CfConvertToPlaceholder(h, name.data(), static_cast<uint32_t>(name.size()),
                                               plat::CF_CONVERT_FLAG_MARK_IN_SYNC),
                  plat::S_OK);
        EXPECT_EQ(plat::CfDehydratePlaceholder(h, static_cast<int64_t>(residentBytes), -1, 0), plat::S_OK);
        plat::CloseHandle(h);
        return path;
    }

    // Starts the serving program; true once it reports it serves with the
    // keeper's group.
    bool StartProgram(Child &c, const char *mode)
    {
        std::string line = Launch(c, mode);
        EXPECT_EQ(line.substr(0, 12), "@ready kept ") << line;
        return line.rfind("@ready kept ", 0) == 0;
    }

    // Starts the serving program with the given keeper, as uid when given;
    // its line "@ready kept|own <CapEff> <why reads are not intercepted>"
    // ("" when none came).
    std::string Launch(Child &c, const char *mode, const std::string &keeper = VX_GUARD_PROGRAM,
                       uid_t uid = static_cast<uid_t>(-1), const std::string &alsoRoot = {})
    {
        std::vector<std::string> env{std::string("VX_KEEPER_CHILD=") + mode, "VX_KEEPER_ROOT=" + root_,
                                     "VX_KEEPER_DIR=" + guard_, "VX_KEEPER_PROGRAM=" + keeper,
                                     "VESSIX_SYNCROOT_DIR=" + base_ + "/store"};
        if (!alsoRoot.empty())
            env.push_back("VX_KEEPER_ALSO=" + alsoRoot);
        env.insert(env.end(), childEnv_.begin(), childEnv_.end());
        c = Start({"/proc/self/exe", "--gtest_filter=KeeperChildEntry.Program"}, env, uid);
        return WaitLine(c, "@ready ");
    }

    // Stops the program in order (it disconnects, then ends).
    void StopInOrder(Child &c)
    {
        close(c.in);
        c.in = -1;
        EXPECT_EQ(WaitLine(c, "@stopped"), "@stopped");
        EXPECT_TRUE(Succeeded(WaitEnd(c)));
    }

    // Kills the keeper listening in folder and waits for its end; its pid.
    pid_t KillKeeper(const std::string &folder)
    {
        pid_t keeper = AskKeeper(folder);
        EXPECT_GT(keeper, 0);
        int pidfd = keeper > 0 ? static_cast<int>(syscall(SYS_pidfd_open, keeper, 0)) : -1;
        if (pidfd < 0)
            return keeper;
        kill(keeper, SIGKILL);
        struct pollfd p{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        close(pidfd);
        return keeper;
    }

    // A read of a placeholder never fetched fails with EIO at once: no
    // zeros, no wait for a program that does not serve it.
    void ExpectFailsAtOnce(const std::string &path)
    {
        ReadResult r = ReadOnce(path, 0);
        EXPECT_EQ(r.n, -1) << path << (r.n == -2 ? " kept its reader waiting" : " read bytes never fetched");
        EXPECT_EQ(r.err, r.n == -1 ? EIO : 0) << path;
    }

    // cat of a placeholder by its owner reads its content (a reader of
    // another user is never held for the program).
    void ExpectReadsRight(const std::string &path, size_t size)
    {
        std::string out;
        struct stat st{};
        stat(path.c_str(), &st);
        const uid_t owner = st.st_uid == geteuid() ? static_cast<uid_t>(-1) : st.st_uid;
        EXPECT_TRUE(Succeeded(RunTool({"/bin/cat", path}, out, owner))) << path;
        EXPECT_TRUE(out == Content(size)) << "cat read " << out.size() << " bytes of " << path << " that differ";
    }

    // Readers of files, one each, every one waiting on the paused program's
    // fetch once this returns.
    std::vector<pid_t> StartWaitingReaders(const std::vector<std::string> &files, int &results)
    {
        int fds[2];
        std::vector<pid_t> pids;
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        for (auto &f : files)
            pids.push_back(StartReader(f, 0, fds[1]));
        close(fds[1]);
        results = fds[0];
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(WaitLine(program_, "@fetch"), "@fetch") << "reader " << i << " raised no fetch";
        return pids;
    }

    // Every reader ends, failed with EIO: none gets bytes that were never fetched.
    void ExpectReadersFailWithEio(const std::vector<pid_t> &pids, int results)
    {
        for (size_t i = 0; i < pids.size(); ++i) {
            ReadResult r{-2, 0};
            struct pollfd p{results, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1 || read(results, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
                ADD_FAILURE() << "a reader still waits";
                break;
            }
            EXPECT_EQ(r.n, -1) << "a reader got " << r.n << " bytes that were never fetched";
            EXPECT_EQ(r.err, EIO);
        }
        close(results);
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);  // only one that still waits after a failure above
            waitpid(pid, nullptr, 0);
        }
    }

    std::string base_, root_, guard_;
    Child program_, second_;
    std::vector<std::string> childEnv_;  // more for the serving program's environment
};

TEST_F(KeeperTest, KilledProgramFailsWaitingReadersAndTheNextOneServes)
{
    constexpr int kReaders = 6;
    std::vector<std::string> files;
    for (int i = 0; i < kReaders; ++i)
        files.push_back(AddFile("f" + std::to_string(i) + ".bin", 65536 + 4096 * static_cast<size_t>(i)));
    ASSERT_TRUE(StartProgram(program_, "hang"));
    // Another program is served beside it (each serves its own roots); the
    // group's descriptor never goes to either.
    std::string answer;
    bool gotFd = false;
    EXPECT_GT(AskKeeper(guard_, &answer, &gotFd), 0);
    EXPECT_EQ(answer.substr(0, 4), "VXG2");
    EXPECT_TRUE(gotFd) << "the request channel";

    int results = -1;
    std::vector<pid_t> readers = StartWaitingReaders(files, results);
    Kill(program_);  // kill -9 while every reader waits
    ExpectReadersFailWithEio(readers, results);

    // Down: a read of what was never fetched fails, for cat as for anyone.
    std::string out;
    EXPECT_FALSE(Succeeded(RunTool({"/bin/cat", files[0]}, out)));
    EXPECT_TRUE(out.empty());

    // The next start takes the group over and serves.
    ASSERT_TRUE(StartProgram(second_, "serve"));
    EXPECT_TRUE(Succeeded(RunTool({"/bin/cat", files[1]}, out)));
    EXPECT_TRUE(out == Content(65536 + 4096)) << "cat read " << out.size() << " bytes that differ";
}

TEST_F(KeeperTest, AfterAnOrderlyStopAPlaceholderNotWhollyFetchedFails)
{
    std::string partly = AddFile("partly.bin", 5 * 4096, 2 * 4096);
    std::string none = AddFile("none.bin", 20000);
    ASSERT_TRUE(StartProgram(program_, "serve"));
    close(program_.in);  // an orderly stop: disconnect, then end
    program_.in = -1;
    EXPECT_EQ(WaitLine(program_, "@stopped"), "@stopped");
    int status = WaitEnd(program_);
    EXPECT_TRUE(Succeeded(status));

    std::string content = Content(5 * 4096);
    struct Case {
        std::string path;
        off_t offset;
        bool served;
    };
    // Not even the resident part of a placeholder that is not wholly fetched
    // is read: its open fails, or a program that looks for holes would copy
    // the unfetched part as one.
    const Case cases[] = {{partly, 0, false}, {partly, 4096, false}, {partly, 2 * 4096, false},
                          {partly, 4 * 4096, false}, {none, 0, false}};
    for (const Case &c : cases) {
        ReadResult r = ReadOnce(c.path, c.offset);
        if (c.served) {
            EXPECT_EQ(r.n, 4096) << c.path << " at " << c.offset;
        } else {
            EXPECT_EQ(r.n, -1) << c.path << " at " << c.offset << " gave bytes that were never fetched";
            EXPECT_EQ(r.err, EIO) << c.path << " at " << c.offset;
        }
    }
    std::string out;
    EXPECT_FALSE(Succeeded(RunTool({"/usr/bin/md5sum", none}, out)));

    // Started again, the program serves what the keeper refused meanwhile.
    ASSERT_TRUE(StartProgram(second_, "serve"));
    EXPECT_TRUE(Succeeded(RunTool({"/bin/cat", partly}, out)));
    EXPECT_TRUE(out == content);
}

// A keeper that is killed while the program serves is replaced by the
// program at once; the new keeper guards the registered roots again, and
// still does when the program is killed after it.
TEST_F(KeeperTest, AKilledKeeperIsReplacedAndAKilledProgramAfterItLeavesReadsFailing)
{
    std::string first = AddFile("k.bin", 50000);
    std::string second = AddFile("l.bin", 30000);
    ASSERT_TRUE(StartProgram(program_, "serve"));
    auto killed = std::chrono::steady_clock::now();
    pid_t old = KillKeeper(guard_);
    // The new keeper answers once it has marked the roots; the program
    // connects to it and serves its roots again.
    std::string answer;
    pid_t now = 0;
    for (int i = 0; i < 400 && (now <= 0 || now == old || answer != "VXG2"); ++i) {
        std::this_thread::sleep_for(25ms);
        now = AskKeeper(guard_, &answer);
    }
    auto back = std::chrono::steady_clock::now();
    ASSERT_EQ(answer, "VXG2");
    EXPECT_NE(now, old);
    std::printf("a new keeper listened %lld ms after the old one was killed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back - killed).count()));
    // Until the program has told the new keeper its roots, a read fails;
    // from then on it reads right. It never reads bytes that were not fetched.
    ReadResult r{-1, EIO};
    for (int i = 0; i < 200 && r.n == -1 && r.err == EIO; ++i) {
        r = ReadOnce(first, 0);
        if (r.n == -1)
            std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(r.n, 4096) << "errno " << r.err;
    ExpectReadsRight(first, 50000);

    Kill(program_);
    ExpectFailsAtOnce(second);
    ASSERT_TRUE(StartProgram(second_, "serve"));
    ExpectReadsRight(second, 30000);
}

// A killed keeper lets no read through: the group outlives it (its holder
// keeps it), the readers that waited fail with EIO, and reads made in the
// moment after the kill wait for the new keeper or fail: never zeros.
TEST_F(KeeperTest, AKilledKeeperLetsNoZerosThrough)
{
    // Four readers wait on the program's fetches (one each, as many as it
    // runs at once); eight more read in the moment after the kill.
    constexpr int kWaiting = 4, kFiles = 8, kRounds = 3;
    // Files of their own each round (the fetches of the last round's never
    // end in this program), all made before it serves: the keeper marks
    // them when it starts serving their root.
    std::vector<std::vector<std::string>> waitingOf(kRounds), freshOf(kRounds);
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kFiles; ++i) {
            const std::string tag = std::to_string(round) + "-" + std::to_string(i) + ".bin";
            if (i < kWaiting)
                waitingOf[round].push_back(AddFile("w" + tag, 40960));
            freshOf[round].push_back(AddFile("n" + tag, 40960));
        }
    ASSERT_TRUE(StartProgram(program_, "hang"));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::string> &waiting = waitingOf[round], &fresh = freshOf[round];
        int results = -1;
        std::vector<pid_t> readers = StartWaitingReaders(waiting, results);
        KillKeeper(guard_);
        std::vector<std::thread> late;
        std::vector<ReadResult> got(kFiles);
        for (int i = 0; i < kFiles; ++i)
            late.emplace_back([&, i] { got[i] = ReadOnce(fresh[i], 0, static_cast<uid_t>(-1), 3000); });
        ExpectReadersFailWithEio(readers, results);
        for (auto &t : late)
            t.join();
        for (int i = 0; i < kFiles; ++i)
            EXPECT_TRUE(got[i].n == -2 || (got[i].n == -1 && got[i].err == EIO))
                << fresh[i] << ": a read after the kill got " << got[i].n << " bytes that were never fetched";
        // The program takes the new keeper before the next round. The reads
        // made after the kill waited for it and go to it then: their
        // fetches are passed over before the next round's readers count.
        ASSERT_TRUE(ProgramServesAgain(guard_));
        WaitLine(program_, "@none", 1500ms);
    }
}

// A root that is registered but that the program does not serve (it started
// without knowing it) fails its reads at once, with the keeper kept from
// before and with a new one; the roots it serves read right.
TEST_F(KeeperTest, ARegisteredRootTheProgramDoesNotServeFailsOnceItsStartIsOver)
{
    std::string root2 = base_ + "/root2";
    ASSERT_EQ(mkdir(root2.c_str(), 0755), 0);
    std::string known = AddFile("known.bin", 40000);
    std::string other1 = AddFile("a.bin", 20000, 0, root2);
    std::string other2 = AddFile("b.bin", 20000, 0, root2);
    std::string other3 = AddFile("c.bin", 20000, 0, root2);
    // A first start knows both roots and registers them.
    ASSERT_EQ(Launch(program_, "serve", VX_GUARD_PROGRAM, static_cast<uid_t>(-1), root2).substr(0, 12),
              "@ready kept ");
    StopInOrder(program_);
    ExpectFailsAtOnce(other1);

    // The keeper kept: a start that does not know root2. Once its start is
    // over (it said so), a read of root2 fails with EIO at once (never
    // zeros, never held for the rest of the start's bound).
    ASSERT_TRUE(StartProgram(second_, "serve"));
    const auto asked = std::chrono::steady_clock::now();
    ReadResult held = ReadOnce(other2, 0, static_cast<uid_t>(-1), 20000);
    EXPECT_EQ(held.n, -1) << (held.n == -2 ? " kept its reader waiting" : " read bytes never fetched");
    EXPECT_EQ(held.err, held.n == -1 ? EIO : 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "held after the start was over";
    ExpectReadsRight(known, 40000);
    StopInOrder(second_);

    // A new keeper (the old one killed while no program ran) guards root2
    // from its start.
    KillKeeper(guard_);
    ASSERT_TRUE(StartProgram(program_, "serve"));
    Kill(program_);
    ExpectFailsAtOnce(other3);
    // The start that knows root2 again serves it.
    ASSERT_EQ(Launch(second_, "serve", VX_GUARD_PROGRAM, static_cast<uid_t>(-1), root2).substr(0, 12),
              "@ready kept ");
    ExpectReadsRight(other3, 20000);
}

// A program that is starting (it reached the keeper, its roots come later)
// gets the reads of its roots made meanwhile: they wait for it rather than
// fail.
TEST_F(KeeperTest, ReadsMadeWhileTheProgramStartsWaitForIt)
{
    std::string path = AddFile("early.bin", 30000);
    program_ = Start({"/proc/self/exe", "--gtest_filter=KeeperChildEntry.Program"},
                     {"VX_KEEPER_CHILD=serve", "VX_KEEPER_ROOT=" + root_, "VX_KEEPER_DIR=" + guard_,
                      "VX_KEEPER_PROGRAM=" VX_GUARD_PROGRAM, "VESSIX_SYNCROOT_DIR=" + base_ + "/store",
                      "VX_KEEPER_CONNECT_AFTER_MS=1500"},
                     static_cast<uid_t>(-1));
    ASSERT_EQ(WaitLine(program_, "@probed "), "@probed kept");
    ReadResult r = ReadOnce(path, 8192, static_cast<uid_t>(-1), 15000);
    EXPECT_EQ(r.n, 4096) << (r.n == -2 ? "the reader still waits" : "the read failed") << " (" << r.err << ")";
    EXPECT_EQ(WaitLine(program_, "@ready ").substr(0, 12), "@ready kept ");
    ExpectReadsRight(path, 30000);
}

// The CapEff of a process, as /proc shows it.
unsigned long long CapEffOf(pid_t pid)
{
    std::string status;
    RunTool({"/bin/grep", "^CapEff", "/proc/" + std::to_string(pid) + "/status"}, status);
    size_t tab = status.find('\t');
    return tab == std::string::npos ? ~0ull : std::strtoull(status.c_str() + tab + 1, nullptr, 16);
}

// The README's way for a user other than root: only the keeper carries the
// capability (setcap cap_sys_admin+ep), and drops it once its group exists;
// the program runs without any, reads still hydrate, and the keeper serves
// nobody of another uid. Without the grant the program says why reads are
// not intercepted.
// Marks asked in one request get one reply with an outcome for each file, in
// the order asked: a file beneath the registered root is marked, one outside
// it or missing is refused, and the refusal of one leaves the others marked.
// A start walks each root once. The keeper the program starts walks the
// registered roots before it reports, and the program's connect takes what
// that walk found and marked instead of walking the root again; a later start
// of the program, whose keeper served the root before, walks it itself, and
// the keeper does not. Throughout, every placeholder not fully resident is
// watched and reads its bytes, and with no program a read of one fails.
TEST_F(KeeperTest, AStartWalksEachRootOnce)
{
    const std::vector<std::string> folders{root_, root_ + "/a", root_ + "/a/b"};
    for (size_t i = 1; i < folders.size(); ++i)
        ASSERT_EQ(mkdir(folders[i].c_str(), 0755), 0);
    std::vector<std::string> files;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 30; ++i) {
        sizes.push_back(5000 + i);
        files.push_back(AddFile("f" + std::to_string(i) + ".bin", sizes.back(), 0, folders[i % folders.size()]));
    }
    files.push_back(AddFile("partial.bin", 20000, 8192, folders[2]));
    sizes.push_back(20000);
    const std::string whole = AddFile("whole.bin", 6000, 6000);  // fully resident: nothing to watch
    std::string list;
    for (const std::string &f : files)
        list += (list.empty() ? "" : ":") + f;
    childEnv_ = {"VX_KEEPER_WATCHED=" + list};
    std::set<size_t> read;  // fetched whole: no longer watched
    for (size_t start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the start that starts the keeper" : "a start with the keeper running");
        ASSERT_TRUE(StartProgram(program_, "serve"));
        const std::string walked = start == 0 ? "0" : "1";
        EXPECT_EQ(WaitLine(program_, "@walked "), "@walked " + walked + " watched " +
                                                      std::to_string(files.size() - read.size()) + "/" +
                                                      std::to_string(files.size()))
            << program_.skipped;
        for (size_t i : {start + 1, files.size() - 2 - start, files.size() - 1 - start}) {
            ExpectReadsRight(files[i], sizes[i]);
            read.insert(i);
        }
        ExpectReadsRight(whole, 6000);
        StopInOrder(program_);
        ExpectFailsAtOnce(files[10 + start]);
    }
    plat::keeper::Link link;
    std::string why, walks;
    ASSERT_TRUE(plat::keeper::Acquire("", guard_, link, why)) << why;
    EXPECT_EQ(plat::keeper::Request(link.requests, plat::keeper::kWalks, "", &walks), 0);
    EXPECT_EQ(walks, "1") << "walks of the root by the keeper";
    close(link.events);
    close(link.requests);
}

// What the keeper's walk at its start found in a root goes once, to the
// first program, while no program served the root: the placeholders not
// fully resident (marked by the keeper) and one whose state records resident
// what is a hole, and nothing else.
TEST_F(KeeperTest, TheStartWalkIsGivenOnceAndOnlyBeforeTheRootIsServed)
{
    const char *old = std::getenv("VESSIX_SYNCROOT_DIR");
    const std::string saved = old ? old : "";
    setenv("VESSIX_SYNCROOT_DIR", (base_ + "/store").c_str(), 1);
    const std::string served = base_ + "/served";
    ASSERT_EQ(mkdir(served.c_str(), 0755), 0);
    plat::SyncRootInfo info;
    info.id = u"found!root";
    info.path = W(root_).Text();
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    plat::SyncRootInfo servedInfo;
    servedInfo.id = u"found!served";
    servedInfo.path = W(served).Text();
    ASSERT_EQ(plat::RegisterSyncRoot(servedInfo), plat::S_OK);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    const std::string dehydrated = AddFile("dehydrated.bin", 5000);
    const std::string deeper = AddFile("deeper.bin", 7000, 0, root_ + "/sub");
    const std::string partial = AddFile("partial.bin", 20000, 8192);
    AddFile("whole.bin", 6000, 6000);
    const std::string holes = AddFile("holes.bin", 200000);
    ASSERT_TRUE(vxtest::RecordResident(holes, {{0, 200000}}));  // over holes
    const int ordinary = open((root_ + "/ordinary.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(ordinary, 0);
    close(ordinary);
    AddFile("other.bin", 5000, 0, served);
    const uint64_t beforeStart = plat::keeper::MonotonicNs();

    plat::keeper::Link link;
    std::string why;
    ASSERT_TRUE(plat::keeper::Acquire(VX_GUARD_PROGRAM, guard_, link, why)) << why;
    auto askFound = [&](const std::string &root, std::string &text) {
        const uint64_t id = plat::keeper::Send(link.requests, plat::keeper::kFound, root, 0);
        EXPECT_NE(id, 0u);
        return plat::keeper::Await(link.requests, id, &text, nullptr);
    };
    std::string text;
    ASSERT_EQ(askFound(root_, text), 0) << text;
    plat::keeper::FoundHeader header;
    ASSERT_GE(text.size(), sizeof header);
    std::memcpy(&header, text.data(), sizeof header);
    EXPECT_EQ(header.last, 1u);
    EXPECT_GE(header.walkStart, beforeStart);
    EXPECT_LE(header.walkStart, plat::keeper::MonotonicNs());
    std::map<std::string, uint32_t> found;
    for (size_t pos = sizeof header, i = 0; i < header.count; ++i) {
        plat::keeper::FoundEntry entry;
        ASSERT_LE(pos + sizeof entry, text.size());
        std::memcpy(&entry, text.data() + pos, sizeof entry);
        pos += sizeof entry;
        ASSERT_LE(pos + entry.length, text.size());
        const std::string path = text.substr(pos, entry.length);
        pos += entry.length;
        struct stat st{};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(entry.ino, st.st_ino) << path;
        EXPECT_EQ(entry.dev, st.st_dev) << path;
        found[path] = entry.flags;
    }
    constexpr uint32_t kMarked = plat::keeper::kFoundUnresident | plat::keeper::kFoundMarked;
    const std::map<std::string, uint32_t> expected{
        {dehydrated, kMarked}, {deeper, kMarked}, {partial, kMarked}, {holes, plat::keeper::kFoundMend}};
    EXPECT_EQ(found, expected);
    // Given whole: not again.
    EXPECT_EQ(askFound(root_, text), ENOENT);
    // A root served before it was asked for is walked by the program.
    EXPECT_EQ(plat::keeper::Request(link.requests, plat::keeper::kServe, served), 0);
    EXPECT_EQ(askFound(served, text), ENOENT);
    close(link.events);
    close(link.requests);
    plat::UnregisterSyncRoot(info.id);
    plat::UnregisterSyncRoot(servedInfo.id);
    if (old)
        setenv("VESSIX_SYNCROOT_DIR", saved.c_str(), 1);
    else
        unsetenv("VESSIX_SYNCROOT_DIR");
}

TEST_F(KeeperTest, MarksOfManyFilesGetOneReplyWithTheOutcomeOfEach)
{
    const char *old = std::getenv("VESSIX_SYNCROOT_DIR");
    const std::string saved = old ? old : "";
    setenv("VESSIX_SYNCROOT_DIR", (base_ + "/store").c_str(), 1);
    plat::SyncRootInfo info;
    info.id = u"marks!root";
    info.path = W(root_).Text();
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    auto make = [](const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0)
            close(fd);
    };
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    const std::string inside1 = root_ + "/a.bin", inside2 = root_ + "/sub/b.bin", outside = base_ + "/out.bin";
    for (const std::string &path : {inside1, inside2, outside})
        make(path);
    ASSERT_EQ(symlink(inside1.c_str(), (root_ + "/link.bin").c_str()), 0);
    struct Case {
        std::string path;
        uint32_t err;
    };
    const Case cases[] = {
        {inside1, 0},
        {outside, EPERM},
        {root_ + "/missing.bin", ENOENT},
        {root_ + "/link.bin", EPERM},  // the link itself: not a regular file
        {inside2, 0},
    };
    std::string paths;
    for (const Case &c : cases)
        paths += c.path + '\0';

    plat::keeper::Link link;
    std::string why;
    ASSERT_TRUE(plat::keeper::Acquire(VX_GUARD_PROGRAM, guard_, link, why)) << why;
    const uint64_t id = plat::keeper::Send(link.requests, plat::keeper::kMarks, paths);
    ASSERT_NE(id, 0u);
    std::string text;
    EXPECT_EQ(plat::keeper::Await(link.requests, id, &text, nullptr), 0);
    ASSERT_EQ(text.size(), std::size(cases) * sizeof(uint32_t));
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint32_t err;
        std::memcpy(&err, text.data() + i * sizeof err, sizeof err);
        EXPECT_EQ(err, cases[i].err) << cases[i].path;
    }
    // Marked files unmark; a mark asked again is placed again.
    EXPECT_EQ(plat::keeper::Request(link.requests, plat::keeper::kUnmark, inside2), 0);
    EXPECT_EQ(plat::keeper::Request(link.requests, plat::keeper::kMark, inside2), 0);
    close(link.events);
    close(link.requests);
    plat::UnregisterSyncRoot(info.id);
    if (old)
        setenv("VESSIX_SYNCROOT_DIR", saved.c_str(), 1);
    else
        unsetenv("VESSIX_SYNCROOT_DIR");
}

class KeeperUserTest : public KeeperTest {
protected:
    void SetUp() override
    {
        KeeperTest::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to start the keeper service and to act as other users";
        own_ = AddFile("user.bin", 100000);
        std::string out;
        ASSERT_TRUE(Succeeded(RunTool({"/bin/chown", "-R", std::to_string(kOtherUid) + ":" + std::to_string(kOtherUid), base_}, out)));
        ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    }

    // Starts the keeper service as root does at boot.
    void StartService()
    {
        plat::keeper::Link link;
        std::string why;
        ASSERT_TRUE(plat::keeper::Acquire(VX_GUARD_PROGRAM, guard_, link, why)) << why;
        close(link.events);
        close(link.requests);
    }

    std::string own_;
};

// What the keeper keeps of root's powers once its group exists: reading
// and searching the users' files, and taking a user's file-system ids for a
// probe. CAP_DAC_READ_SEARCH (2), CAP_SETGID (6), CAP_SETUID (7).
constexpr unsigned long long kKeeperCapabilities = (1ull << 2) | (1ull << 6) | (1ull << 7);

// The keeper is root's service: a program of the user neither starts one nor
// runs one, and is served by the one root started; the program runs without
// any capability, reads still hydrate, and the keeper keeps only what it
// needs.
TEST_F(KeeperUserTest, OnlyRootRunsTheKeeperAndItKeepsOnlyWhatItNeeds)
{
    EXPECT_EQ(Launch(program_, "serve", VX_GUARD_PROGRAM, kOtherUid).substr(0, 29), "@ready own 0000000000000000 n")
        << "a user's program started a keeper";
    Kill(program_);
    std::string out;
    const std::string mine = base_ + "/mine";
    EXPECT_FALSE(Succeeded(RunTool({VX_GUARD_PROGRAM, "--dir", mine}, out, kOtherUid)));
    EXPECT_NE(access((mine + "/guard.sock").c_str(), F_OK), 0);

    StartService();
    ASSERT_EQ(Launch(second_, "serve", VX_GUARD_PROGRAM, kOtherUid), "@ready kept 0000000000000000 ");
    ExpectReadsRight(own_, 100000);
    pid_t keeperPid = AskKeeper(guard_);
    ASSERT_GT(keeperPid, 0);
    EXPECT_EQ(CapEffOf(keeperPid), kKeeperCapabilities);
}

// A reader of another user (root here) is never held for the user's
// program: not while the program never answers, not while it is stopped,
// not while the keeper is stopped. What is not resident fails for it; the
// user's own reads wait for the fetch as ever.
TEST_F(KeeperUserTest, AReaderOfAnotherUserIsNeverHeld)
{
    StartService();
    ASSERT_EQ(Launch(program_, "hang", VX_GUARD_PROGRAM, kOtherUid), "@ready kept 0000000000000000 ");
    ReadResult root = ReadOnce(own_, 0, static_cast<uid_t>(-1), 5000);
    EXPECT_EQ(root.n, -1) << (root.n == -2 ? "root's read was held" : "root read bytes never fetched");
    EXPECT_EQ(root.err, root.n == -1 ? EIO : 0);
    ReadResult user = ReadOnce(own_, 0, kOtherUid, 1000);
    EXPECT_EQ(user.n, -2) << "the user's own read was not held for the fetch";

    kill(program_.pid, SIGSTOP);
    root = ReadOnce(own_, 8192, static_cast<uid_t>(-1), 5000);
    EXPECT_EQ(root.n, -1) << "with the program stopped";
    EXPECT_EQ(root.err, root.n == -1 ? EIO : 0);
    kill(program_.pid, SIGCONT);

    // A stopped keeper is replaced once it leaves events unread for a few
    // seconds; the read then fails.
    pid_t keeper = AskKeeper(guard_);
    ASSERT_GT(keeper, 0);
    kill(keeper, SIGSTOP);
    root = ReadOnce(own_, 16384, static_cast<uid_t>(-1), 30000);
    kill(keeper, SIGCONT);
    EXPECT_EQ(root.n, -1) << (root.n == -2 ? "held by a stopped keeper" : "read bytes never fetched");
    EXPECT_EQ(root.err, root.n == -1 ? EIO : 0);
}

// A program of the user that speaks to the keeper service itself gets no
// group, no root recorded that is not its user's own folder reached without
// a link, no mark on a file that is not its user's own beneath a registered
// root reached without a link, and no descriptor of any other file: others'
// files are not written, not read, and their reads are not held.
TEST_F(KeeperUserTest, AProgramOfTheUserGetsNoPowerOverOthersFiles)
{
    StartService();
    // The targets, made after the chown: a root-owned file and another
    // user's file in the root, another user's private file in a folder the
    // user can read, a file of the user outside every root, and links in the
    // root to it and to the other user's folder.
    auto make = [](const std::string &path, uid_t owner, mode_t mode, const std::string &text) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
    };
    std::string rootOwned = root_ + "/root-owned.txt", others = root_ + "/others.txt";
    std::string folder = base_ + "/third", secret = folder + "/secret.txt", outside = base_ + "/outside.txt";
    make(rootOwned, 0, 0644, "root's own\n");
    make(others, kThirdUid, 0644, "the third user's\n");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kThirdUid, kThirdUid), 0);
    make(secret, kThirdUid, 0600, "the third user's secret\n");
    make(outside, kOtherUid, 0644, "the user's, outside\n");
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink(folder.c_str(), (root_ + "/third").c_str()), 0);
    ASSERT_EQ(lchown((root_ + "/link.txt").c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(lchown((root_ + "/third").c_str(), kOtherUid, kOtherUid), 0);
    const std::vector<std::pair<std::string, bool>> targets = {
        {rootOwned, false},        {others, false},   {root_ + "/third/secret.txt", false},
        {secret, false},           {outside, false},  {root_ + "/link.txt", false},
        {root_ + "/../outside.txt", false}, {root_, false}, {own_, true}};
    std::string list;
    for (auto &[t, ok] : targets)
        list += (list.empty() ? "" : ":") + t;

    // The keeper service, which the user's program reached (the program
    // stopped since) and registered its root with. The hostile program
    // also asks to register roots that are not its user's own: none is
    // recorded, and nothing beneath them is marked.
    ASSERT_EQ(Launch(program_, "serve", VX_GUARD_PROGRAM, kOtherUid), "@ready kept 0000000000000000 ");
    StopInOrder(program_);
    const std::vector<std::string> notTheUsers{"/", folder, base_ + "/../" + std::string(std::strrchr(base_.c_str(), '/') + 1),
                                               root_ + "/../root", root_ + "/third"};
    std::string registers;
    for (const std::string &r : notTheUsers)
        registers += (registers.empty() ? "" : ":") + r;
    for (const std::string &dir : {guard_}) {
        SCOPED_TRACE(dir);
        std::vector<std::string> env{"VX_ATTACK_DIR=" + dir, "VX_KEEPER_ROOT=" + root_,
                                     "VX_KEEPER_PROGRAM=" VX_GUARD_PROGRAM, "VX_ATTACK_TARGETS=" + list,
                                     "VX_ATTACK_REGISTER=" + registers, "VESSIX_SYNCROOT_DIR=" + base_ + "/store"};
        Child attacker = Start({"/proc/self/exe", "--gtest_filter=KeeperAttackEntry.Program"}, env, kOtherUid);
        for (const std::string &r : notTheUsers) {
            std::string line = WaitLine(attacker, "@register ", 40000ms);
            EXPECT_EQ(line.substr(0, 10 + r.size() + 1), "@register " + r + " ") << attacker.skipped;
            EXPECT_NE(line.substr(line.rfind(' ') + 1), "0") << line;
        }
        for (auto &[t, ok] : targets) {
            std::string line = WaitLine(attacker, "@mark ", 40000ms);
            EXPECT_EQ(line.substr(0, 6 + t.size() + 1), "@mark " + t + " ") << attacker.skipped;
            EXPECT_EQ(line.substr(line.rfind(' ') + 1) == "0", ok) << line;
        }
        ASSERT_EQ(WaitLine(attacker, "@armed"), "@armed");
        // Their owners read the files: nothing holds them.
        for (auto &[path, uid] : std::vector<std::pair<std::string, uid_t>>{
                 {rootOwned, 0}, {others, kThirdUid}, {secret, kThirdUid}, {outside, kOtherUid}}) {
            ReadResult r = ReadOnce(path, 0, uid);
            EXPECT_GT(r.n, 0) << path << " errno " << r.err;
        }
        ASSERT_EQ(write(attacker.in, "\n", 1), 1);
        EXPECT_EQ(WaitLine(attacker, "@fanotify "), "@fanotify 0");
        EXPECT_EQ(WaitLine(attacker, "@descriptors "), "@descriptors 0");
        EXPECT_EQ(WaitLine(attacker, "@written "), "@written 0");
        EXPECT_EQ(WaitLine(attacker, "@done"), "@done");
        Kill(attacker);
        pid_t keeperPid = AskKeeper(dir);
        ASSERT_GT(keeperPid, 0);
        EXPECT_EQ(CapEffOf(keeperPid), kKeeperCapabilities);
    }
    std::string out;
    for (auto &[path, text] : std::vector<std::pair<std::string, std::string>>{
             {rootOwned, "root's own\n"}, {others, "the third user's\n"}, {secret, "the third user's secret\n"},
             {outside, "the user's, outside\n"}}) {
        EXPECT_TRUE(Succeeded(RunTool({"/bin/cat", path}, out)));
        EXPECT_EQ(out, text) << path;
    }
}

// A mark the keeper refuses (its limit of marks reached, as the kernel's
// limit would) fails the placeholder's creation, which says why, and leaves
// no file that nothing watches; the placeholders it marked read their bytes.
TEST_F(KeeperTest, APlaceholderWhoseMarkIsRefusedIsNotMade)
{
    std::string out;
    ASSERT_TRUE(Succeeded(RunTool({VX_GUARD_PROGRAM, "--daemon", "--dir", guard_, "--max-marks", "3"}, out))) << out;
    ASSERT_EQ(Launch(program_, "make").substr(0, 12), "@ready kept ");
    ASSERT_EQ(write(program_.in, "0 6\n", 4), 4);
    for (unsigned i = 0; i < 6; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        const std::string made = WaitLine(program_, "@made " + std::to_string(i) + " ", 30000ms);
        ASSERT_FALSE(made.empty()) << program_.skipped;
        const std::string path = root_ + "/s" + std::to_string(i) + ".bin";
        struct stat st{};
        if (i < 3) {
            EXPECT_EQ(made.substr(made.rfind(' ') + 1), "0");
            ExpectReadsRight(path, MadeSize(i));
        } else {
            EXPECT_EQ(made.substr(made.rfind(' ') + 1), std::to_string(static_cast<uint32_t>(plat::CF_E_NOT_CONNECTED)));
            EXPECT_NE(lstat(path.c_str(), &st), 0) << "a placeholder nothing watches was made";
        }
    }
    EXPECT_EQ(WaitLine(program_, "@batch"), "@batch");
}

// --- The keeper as the machine's service ------------------------------------------------

// The first processor this process may run on, alone: a test that makes
// one processor busy keeps to those it was given (a run limited to some).
cpu_set_t OneProcessor()
{
    cpu_set_t allowed, one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return one;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    return one;
}

// Children a test forked (busy loops, readers), killed and reaped however the
// test ends: one left running would keep the test's output open.
struct Forked {
    std::vector<pid_t> pids;
    ~Forked()
    {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
};

// A build with the sanitizers runs its programs many times slower: the tests
// that crowd one processor on purpose do less there (their timing is the
// release build's to show).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Waits until the processes end (pidfds taken before they were killed).
void WaitForEnds(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids) {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            continue;
        struct pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10000);
        close(fd);
    }
}

// Every process of uid killed at once, as a logout that ends the session's
// processes does.
void KillEveryProcessOf(uid_t uid)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!BecomeUser(uid))
            _exit(126);
        kill(-1, SIGKILL);  // every process this uid may signal, but this one
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
}

// The pids of both processes of the keeper in folder: the serving one and
// its parent, which holds the group beside it.
std::pair<pid_t, pid_t> KeeperPids(const std::string &folder)
{
    const pid_t serving = AskKeeper(folder);
    std::string status;
    RunTool({"/bin/grep", "^PPid", "/proc/" + std::to_string(serving) + "/status"}, status);
    const size_t tab = status.find('\t');
    return {serving, tab == std::string::npos ? 0 : std::atoi(status.c_str() + tab + 1)};
}

// A read of a placeholder never fetched, by the user, fails with EIO at once
// (never zeros, never held) whenever no program of the user serves it: no
// program started since the keeper did, every process of the user killed
// (a logout), the serving keeper killed between reads, and a keeper started
// at boot from its record, before any process of the user runs. Junk among
// the user's registrations (a FIFO, a link, a folder) changes nothing.
TEST_F(KeeperUserTest, WhileNoProgramOfTheUserServesAReadFailsAtOnceNeverZeros)
{
    // A user of its own: every process of it is killed below, and tests
    // that run beside this one use the other users.
    std::string out;
    ASSERT_TRUE(Succeeded(RunTool({"/bin/chown", "-R", std::to_string(kLoggedOutUid) + ":" + std::to_string(kLoggedOutUid), base_}, out)));
    const std::string store = base_ + "/store";
    ASSERT_EQ(mkfifo((store + "/zz.root").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/etc/passwd", (store + "/ln.root").c_str()), 0);
    ASSERT_EQ(mkdir((store + "/dd.root").c_str(), 0700), 0);
    ASSERT_TRUE(Succeeded(RunTool({"/bin/chown", "-hR", std::to_string(kLoggedOutUid), store}, out)));
    const std::string other = AddFile("other.bin", 30000);
    ASSERT_EQ(chown(other.c_str(), kLoggedOutUid, kLoggedOutUid), 0);
    // own_ is fetched (below) and reads on; other never is.
    auto expectFailsAtOnce = [&](const char *when) {
        ReadResult fetched = ReadOnce(own_, 8192, kLoggedOutUid, 5000);
        EXPECT_EQ(fetched.n, 4096) << when << ": a read of fetched content (errno " << fetched.err << ")";
        for (const std::string &path : {other}) {
            const auto started = std::chrono::steady_clock::now();
            ReadResult r = ReadOnce(path, 4096, kLoggedOutUid, 5000);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            EXPECT_EQ(r.n, -1) << when << ": " << path << (r.n == -2 ? " held" : " read bytes never fetched");
            EXPECT_EQ(r.err, r.n == -1 ? EIO : 0) << when;
            EXPECT_LT(ms.count(), 1000) << when << ": not at once";
        }
    };
    StartService();
    // The user's program registers its root with the keeper and serves it.
    ASSERT_EQ(Launch(program_, "serve", VX_GUARD_PROGRAM, kLoggedOutUid), "@ready kept 0000000000000000 ");
    ExpectReadsRight(own_, 100000);
    const std::string unread = AddFile("unread.bin", 20000);
    ASSERT_EQ(chown(unread.c_str(), kLoggedOutUid, kLoggedOutUid), 0);

    KillEveryProcessOf(kLoggedOutUid);
    WaitEnd(program_);
    expectFailsAtOnce("after every process of the user was killed");
    KillKeeper(guard_);
    expectFailsAtOnce("after the serving keeper was killed");

    // Both processes of the keeper gone, as at a shutdown: the keeper
    // started again (at boot) guards the recorded root from its record
    // before any program of the user runs.
    const auto [serving, holder] = KeeperPids(guard_);
    ASSERT_GT(serving, 0);
    ASSERT_GT(holder, 1);
    kill(holder, SIGKILL);
    kill(serving, SIGKILL);
    WaitForEnds({holder, serving});  // the lock of the folder goes with the last
    StartService();
    expectFailsAtOnce("after a start of the keeper from its record");
    ReadResult r = ReadOnce(unread, 0, kLoggedOutUid);
    EXPECT_EQ(r.n, -1) << "a placeholder made while the program served reads bytes never fetched";
    EXPECT_EQ(r.err, r.n == -1 ? EIO : 0);
    // The user's program serves it again.
    ASSERT_EQ(Launch(second_, "serve", VX_GUARD_PROGRAM, kLoggedOutUid), "@ready kept 0000000000000000 ");
    ExpectReadsRight(other, 30000);
}

// Nothing the user does holds another user's read: with every process of
// the user stopped, another user's read of the user's readable placeholder
// fails with EIO within 100 ms; the user's own read is held while the
// user's program might fetch, and fails with EIO once its file made no
// progress for a minute.
TEST_F(KeeperUserTest, AStoppedUserHoldsNoOtherUsersReadAndItsOwnForAMinuteAtMost)
{
    StartService();
    ASSERT_EQ(Launch(program_, "serve", VX_GUARD_PROGRAM, kOtherUid), "@ready kept 0000000000000000 ");
    kill(program_.pid, SIGSTOP);
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        ReadResult r = ReadOnce(own_, 4096 * round, kThirdUid, 5000);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(r.n, -1) << (r.n == -2 ? "held" : "read bytes never fetched");
        EXPECT_EQ(r.err, r.n == -1 ? EIO : 0);
        // The reader's own start (a fork) is part of it.
        EXPECT_LT(ms.count(), 100 + 400) << "another user's read waited";
    }
    const auto started = std::chrono::steady_clock::now();
    ReadResult own = ReadOnce(own_, 0, kOtherUid, 80000);
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(own.n, -1) << (own.n == -2 ? "held past 80 s" : "read bytes never fetched");
    EXPECT_EQ(own.err, own.n == -1 ? EIO : 0);
    EXPECT_GE(s.count(), 55) << "failed before a minute without progress";
    kill(program_.pid, SIGCONT);
}

// A process whose main thread took the user's ids while another thread of
// it is still root's is not the user's: that thread's read of the user's
// placeholder is not held for the user's program (EIO at once where not
// fetched).
TEST_F(KeeperUserTest, ARootThreadOfAProcessWhoseMainThreadIsTheUsersIsNotHeld)
{
    StartService();
    ASSERT_EQ(Launch(program_, "hang", VX_GUARD_PROGRAM, kOtherUid), "@ready kept 0000000000000000 ");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const char *path = own_.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        int go[2];
        if (pipe(go) != 0)
            _exit(1);
        std::thread root([&] {
            char c;
            if (read(go[0], &c, 1) != 1)
                _exit(1);
            char buf[4096];
            ReadResult r{-1, 0};
            int fd = open(path, O_RDONLY);
            r.n = fd < 0 ? -1 : pread(fd, buf, sizeof buf, 0);
            r.err = r.n < 0 ? errno : 0;
            ssize_t w = write(fds[1], &r, sizeof r);
            _exit(w == sizeof r ? 0 : 1);
        });
        // The main thread alone takes the user's ids (the raw call changes
        // only the calling thread's).
        if (syscall(SYS_setresgid, kOtherUid, kOtherUid, kOtherUid) != 0 ||
            syscall(SYS_setresuid, kOtherUid, kOtherUid, kOtherUid) != 0)
            _exit(126);
        ssize_t n = write(go[1], "x", 1);
        (void)n;
        root.join();
        _exit(0);
    }
    close(fds[1]);
    ReadResult r{-2, 0};
    struct pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(fds[0], &r, sizeof r) != sizeof r)
        kill(pid, SIGKILL);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.n, -1) << (r.n == -2 ? "the root thread's read was held" : "read bytes never fetched");
    EXPECT_EQ(r.err, r.n == -1 ? EIO : 0);
}

// What two readers of the user see while a sync makes placeholders and the
// serving keeper is killed in the middle of it, on one processor beside a
// busy loop: each file the sync made reads its bytes or fails with EIO;
// never zeros, never EPERM. A placeholder whose mark no keeper could place
// is not made.
TEST_F(KeeperUserTest, KillingTheKeeperDuringASyncLetsNoZerosThrough)
{
    const unsigned kCycles = kSanitized ? 5 : 20, kFiles = 200;
    StartService();
    ASSERT_EQ(Launch(program_, "make", VX_GUARD_PROGRAM, kOtherUid), "@ready kept 0000000000000000 ");
    Forked forked;
    cpu_set_t one = OneProcessor();
    if (kSanitized) {
        // Every processor it was given: no busy loop beside it.
        sched_getaffinity(0, sizeof one, &one);
    } else {
        const pid_t busy = fork();
        if (busy == 0) {
            sched_setaffinity(0, sizeof one, &one);
            for (;;) {
            }
        }
        forked.pids.push_back(busy);
    }
    for (pid_t pid : {program_.pid, KeeperPids(guard_).first, KeeperPids(guard_).second})
        sched_setaffinity(pid, sizeof one, &one);
    std::vector<std::string> contents(4 * 3);
    std::vector<std::string> paths;
    for (unsigned i = 0; i < kCycles * kFiles; ++i)
        paths.push_back(root_ + "/s" + std::to_string(i) + ".bin");
    std::map<size_t, std::string> bySize;
    for (unsigned i = 0; i < 12; ++i)
        bySize[MadeSize(i)] = Content(MadeSize(i));
    struct Counts {
        unsigned right = 0, eio = 0, eperm = 0, zeros = 0, wrong = 0, missing = 0;
    };
    Counts total;
    unsigned failedMakes = 0;
    for (unsigned cycle = 0; cycle < kCycles; ++cycle) {
        const unsigned first = cycle * kFiles;
        // Two readers of the user, each a process that reads every file of
        // the cycle as soon as it appears.
        std::vector<std::pair<pid_t, int>> readers;
        for (int r = 0; r < 2; ++r) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            pid_t pid = fork();
            if (pid == 0) {
                sched_setaffinity(0, sizeof one, &one);
                if (!BecomeUser(kOtherUid))
                    _exit(126);
                Counts c;
                static char buf[4 * 4096];
                for (unsigned i = first; i < first + kFiles; ++i) {
                    int fd = -1;
                    for (int tries = 0; tries < 5000 && fd < 0; ++tries) {
                        fd = open(paths[i].c_str(), O_RDONLY);
                        if (fd < 0 && errno != ENOENT)
                            break;
                        if (fd < 0)
                            usleep(1000);
                    }
                    if (fd < 0) {
                        (errno == EIO ? c.eio : errno == EPERM ? c.eperm : c.missing)++;
                        continue;
                    }
                    const std::string &want = bySize.at(MadeSize(i));
                    ssize_t n = pread(fd, buf, sizeof buf, 0);
                    const int err = errno;
                    close(fd);
                    if (n < 0)
                        (err == EIO ? c.eio : err == EPERM ? c.eperm : c.wrong)++;
                    else if (static_cast<size_t>(n) == want.size() && std::memcmp(buf, want.data(), want.size()) == 0)
                        c.right++;
                    else if (std::all_of(buf, buf + std::min<ssize_t>(n, 4096), [](char b) { return b == 0; }))
                        c.zeros++;
                    else
                        c.wrong++;
                }
                ssize_t w = write(fds[1], &c, sizeof c);
                _exit(w == sizeof c ? 0 : 1);
            }
            close(fds[1]);
            forked.pids.push_back(pid);
            readers.emplace_back(pid, fds[0]);
        }
        const std::string line = std::to_string(first) + " " + std::to_string(kFiles) + "\n";
        ASSERT_EQ(write(program_.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // The serving keeper killed 0 to 40 ms into the sync.
        std::this_thread::sleep_for(std::chrono::milliseconds(cycle * 2));
        KillKeeper(guard_);
        for (unsigned i = first; i < first + kFiles; ++i) {
            const std::string made = WaitLine(program_, "@made " + std::to_string(i) + " ", 60000ms);
            ASSERT_FALSE(made.empty()) << "the sync did not go on" << program_.skipped;
            failedMakes += made.substr(made.rfind(' ') + 1) == "0" ? 0 : 1;
        }
        ASSERT_EQ(WaitLine(program_, "@batch", 30000ms), "@batch");
        for (auto &[pid, fd] : readers) {
            Counts c;
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 120000) == 1 && read(fd, &c, sizeof c) == sizeof c) {
                total.right += c.right;
                total.eio += c.eio;
                total.eperm += c.eperm;
                total.zeros += c.zeros;
                total.wrong += c.wrong;
                total.missing += c.missing;
            } else {
                ADD_FAILURE() << "a reader did not end";
                kill(pid, SIGKILL);
            }
            close(fd);
            waitpid(pid, nullptr, 0);
            std::erase(forked.pids, pid);
        }
        ASSERT_TRUE(ProgramServesAgain(guard_));
        for (pid_t pid : {KeeperPids(guard_).first})
            sched_setaffinity(pid, sizeof one, &one);
    }
    std::printf("reads: %u right, %u EIO, %u missing (not made: %u)\n", total.right, total.eio, total.missing,
                failedMakes);
    EXPECT_EQ(total.zeros, 0u);
    EXPECT_EQ(total.wrong, 0u);
    EXPECT_EQ(total.eperm, 0u);
    EXPECT_GT(total.right, kCycles * kFiles);  // most reads are served
}

// A keeper starved of the processor (one processor, a busy loop beside it,
// many reads at once) is slow, not stuck: it is never replaced, and every
// read reads its bytes.
TEST_F(KeeperUserTest, AStarvedKeeperIsNotReplaced)
{
    std::vector<std::string> files;
    for (unsigned i = 0; i < 150; ++i)
        files.push_back(AddFile("b" + std::to_string(i) + ".bin", 4096 * (1 + i % 3)));
    std::string out;
    ASSERT_TRUE(Succeeded(RunTool({"/bin/chown", "-R", std::to_string(kOtherUid) + ":" + std::to_string(kOtherUid), root_}, out)));
    StartService();
    ASSERT_EQ(Launch(program_, "serve", VX_GUARD_PROGRAM, kOtherUid), "@ready kept 0000000000000000 ");
    const auto [serving, holder] = KeeperPids(guard_);
    const cpu_set_t one = OneProcessor();
    Forked busy;  // the busy loops, ended however the test ends
    for (int i = 0; i < (kSanitized ? 1 : 3); ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            sched_setaffinity(0, sizeof one, &one);
            for (;;) {
            }
        }
        busy.pids.push_back(pid);
    }
    for (pid_t pid : {program_.pid, serving, holder})
        sched_setaffinity(pid, sizeof one, &one);
    // Many readers at once, all on that processor.
    std::vector<std::string> wants;
    for (size_t i = 0; i < files.size(); ++i)
        wants.push_back(Content(4096 * (1 + i % 3)));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Forked readers;
    for (size_t i = 0; i < files.size(); ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            sched_setaffinity(0, sizeof one, &one);
            if (!BecomeUser(kOtherUid))
                _exit(126);
            char buf[4096];
            ReadResult r{-1, 0};
            int fd = open(files[i].c_str(), O_RDONLY);
            r.n = fd < 0 ? -1 : pread(fd, buf, sizeof buf, 0);
            r.err = r.n < 0 ? errno : 0;
            if (r.n == 4096 && std::memcmp(buf, wants[i].data(), 4096) != 0)
                r.n = -3;
            ssize_t w = write(fds[1], &r, sizeof r);
            _exit(w == sizeof r ? 0 : 1);
        }
        readers.pids.push_back(pid);
    }
    close(fds[1]);
    unsigned right = 0;
    for (size_t i = 0; i < readers.pids.size(); ++i) {
        ReadResult r{-2, 0};
        struct pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 120000) != 1 || read(fds[0], &r, sizeof r) != sizeof r)
            break;
        right += r.n == 4096 ? 1 : 0;
        EXPECT_TRUE(r.n == 4096) << "a read got " << r.n << " (errno " << r.err << ")";
    }
    close(fds[0]);
    EXPECT_EQ(right, files.size());
    EXPECT_EQ(AskKeeper(guard_), serving) << "the serving keeper was replaced";
}

}  // namespace keepertest
