// The attribute writer: a child of the process in a user namespace of its
// own (see ownerwriter.h). It is made on the first write that needs it and
// lives as long as the process: it ends when its socket reads the end, which
// the end of the process closes. Requests are one at a time, each a message
// with the descriptor of the file (SCM_RIGHTS) and the answer an errno (with
// the descriptor it opened, for an open).

#include "platform/linux/ownerwriter.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace plat::ownerwriter {

namespace {

enum : uint32_t { kSet, kRemove, kOpen };

struct Request {
    uint32_t op;        // kSet, kRemove, kOpen (no name)
    uint32_t nameSize;  // with its NUL
    uint32_t valueSize;
};
// Room for the largest attribute written (an EA list of 64 KiB), its name
// and the header; a larger request takes the lift's way.
constexpr size_t kMaxRequest = 72 * 1024;

// The child's buffer, in the process's zeroed data: the child allocates
// nothing (a fork of a multithreaded process may not).
alignas(8) char childBuffer[kMaxRequest];

// Writes the decimal digits of v at out; the end.
char *PutNumber(char *out, unsigned long v)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = digits[--n];
    return out;
}

bool WriteProcFile(const char *path, const char *text, size_t size)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

// The child, right after the fork: system calls only. Its ids mapped to
// themselves in a namespace of its own, it may write the attributes of this
// user's files whatever their mode.
[[noreturn]] void Serve(int sock, uid_t uid, gid_t gid)
{
    // Keeps none of the process's descriptors (a lease or the fanotify group
    // would live on in a copy, a pipe's reader would wait for its end): the
    // socket moves to 3, the standard ones read and write nothing, the rest
    // closes.
    if (sock != 3 && dup2(sock, 3) != 3)
        _exit(1);
    sock = 3;
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        struct rlimit limit;
        const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? limit.rlim_cur
                               : 65536;
        for (rlim_t fd = 4; fd < top; ++fd)
            close(static_cast<int>(fd));
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int std = 0; std < 3; ++std)
        if (null >= 0)
            dup2(null, std);
    if (null > 3)
        close(null);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
        signal(sig, SIG_IGN);
    int status = 0;
    char map[64];
    if (unshare(CLONE_NEWUSER) != 0) {
        status = errno;
    } else {
        char *end = PutNumber(map, uid);
        *end++ = ' ';
        end = PutNumber(end, uid);
        *end++ = ' ';
        *end++ = '1';
        if (!WriteProcFile("/proc/self/uid_map", map, static_cast<size_t>(end - map)))
            status = errno ? errno : EPERM;
        end = PutNumber(map, gid);
        *end++ = ' ';
        end = PutNumber(end, gid);
        *end++ = ' ';
        *end++ = '1';
        if (status == 0 && (!WriteProcFile("/proc/self/setgroups", "deny", 4) ||
                            !WriteProcFile("/proc/self/gid_map", map, static_cast<size_t>(end - map))))
            status = errno ? errno : EPERM;
    }
    if (send(sock, &status, sizeof status, MSG_NOSIGNAL) != sizeof status || status != 0)
        _exit(1);
    for (;;) {
        char control[CMSG_SPACE(sizeof(int))];
        struct iovec iov = {childBuffer, sizeof childBuffer};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (n == 0 || (n < 0 && errno != EINTR))
            _exit(0);  // the process ended
        if (n < 0)
            continue;
        int fd = -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        Request r;
        int err = EINVAL;
        int opened = -1;
        // A descriptor opened for its path only is reached through its link
        // in /proc.
        char link[32] = "/proc/self/fd/";
        *PutNumber(link + 14, static_cast<unsigned long>(fd)) = '\0';
        if (fd >= 0 && static_cast<size_t>(n) == sizeof r) {
            std::memcpy(&r, childBuffer, sizeof r);
            if (r.op == kOpen) {
                opened = open(link, O_RDWR | O_NONBLOCK | O_CLOEXEC);
                err = opened >= 0 ? 0 : errno;
            }
        } else if (fd >= 0 && static_cast<size_t>(n) > sizeof r) {
            std::memcpy(&r, childBuffer, sizeof r);
            const char *name = childBuffer + sizeof r;
            const char *value = name + r.nameSize;
            if (r.op != kOpen && r.nameSize > 0 && sizeof r + r.nameSize + r.valueSize == static_cast<size_t>(n) &&
                name[r.nameSize - 1] == '\0') {
                int rc;
                if (r.op == kRemove) {
                    rc = fremovexattr(fd, name);
                    if (rc != 0 && errno == EBADF)
                        rc = removexattr(link, name);
                    if (rc != 0 && errno == ENODATA)
                        rc = 0;
                } else {
                    rc = fsetxattr(fd, name, value, r.valueSize, 0);
                    if (rc != 0 && errno == EBADF)
                        rc = setxattr(link, name, value, r.valueSize, 0);
                }
                err = rc == 0 ? 0 : errno;
            }
        }
        if (fd >= 0)
            close(fd);
        // The answer, with the descriptor opened for an open.
        struct iovec answer = {&err, sizeof err};
        struct msghdr reply {};
        reply.msg_iov = &answer;
        reply.msg_iovlen = 1;
        char replyControl[CMSG_SPACE(sizeof(int))] = {};
        if (opened >= 0) {
            reply.msg_control = replyControl;
            reply.msg_controllen = sizeof replyControl;
            struct cmsghdr *c = CMSG_FIRSTHDR(&reply);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &opened, sizeof opened);
        }
        const ssize_t sent = sendmsg(sock, &reply, MSG_NOSIGNAL);
        if (opened >= 0)
            close(opened);
        if (sent != sizeof err)
            _exit(0);
    }
}

std::mutex writerMutex;
enum class Writer { Unknown, Ready, Unavailable };
Writer writer = Writer::Unknown;
int writerSock = -1;
pid_t writerPid = -1;

void DropLocked()
{
    if (writerSock >= 0)
        close(writerSock);
    writerSock = -1;
    if (writerPid > 0)
        waitpid(writerPid, nullptr, 0);
    writerPid = -1;
    writer = Writer::Unavailable;
}

void StartLocked()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        writer = Writer::Unavailable;
        return;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t pid = fork();
    if (pid == 0)
        Serve(sv[1], uid, gid);
    close(sv[1]);
    writerSock = sv[0];
    writerPid = pid;
    int status = -1;
    ssize_t n;
    do
        n = recv(writerSock, &status, sizeof status, 0);
    while (n < 0 && errno == EINTR);
    if (pid < 0 || n != sizeof status || status != 0) {
        DropLocked();
        return;
    }
    writer = Writer::Ready;
}

}  // namespace

// Sends one request (name null: an open) and takes its answer; opened
// receives the descriptor an open gave.
int Ask(int fd, uint32_t op, const char *name, const void *value, size_t size, int *opened)
{
    const size_t nameSize = name ? std::strlen(name) + 1 : 0;
    if (sizeof(Request) + nameSize + size > kMaxRequest) {
        errno = ENOSYS;
        return -1;
    }
    std::lock_guard<std::mutex> lock(writerMutex);
    if (writer == Writer::Unknown)
        StartLocked();
    if (writer != Writer::Ready) {
        errno = ENOSYS;
        return -1;
    }
    Request r{op, static_cast<uint32_t>(nameSize), value ? static_cast<uint32_t>(size) : 0u};
    struct iovec iov[3] = {{&r, sizeof r}, {const_cast<char *>(name), nameSize}, {const_cast<void *>(value), r.valueSize}};
    char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = !name ? 1 : value ? 3 : 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do
        n = sendmsg(writerSock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    int err = -1;
    int received = -1;
    if (n >= 0) {
        struct iovec answer = {&err, sizeof err};
        char replyControl[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr reply {};
        reply.msg_iov = &answer;
        reply.msg_iovlen = 1;
        reply.msg_control = replyControl;
        reply.msg_controllen = sizeof replyControl;
        do
            n = recvmsg(writerSock, &reply, MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        for (struct cmsghdr *rc = n > 0 ? CMSG_FIRSTHDR(&reply) : nullptr; rc; rc = CMSG_NXTHDR(&reply, rc))
            if (rc->cmsg_level == SOL_SOCKET && rc->cmsg_type == SCM_RIGHTS)
                std::memcpy(&received, CMSG_DATA(rc), sizeof received);
    }
    if (opened)
        *opened = received;
    else if (received >= 0)
        close(received);
    if (n != sizeof err) {
        if (received >= 0 && opened) {
            close(received);
            *opened = -1;
        }
        // The writer is gone (killed): the lift's way from now on.
        DropLocked();
        errno = ENOSYS;
        return -1;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int Write(int fd, const char *name, const void *value, size_t size)
{
    return Ask(fd, value ? kSet : kRemove, name, value, size, nullptr);
}

int OpenWritable(int fd)
{
    int opened = -1;
    if (Ask(fd, kOpen, nullptr, nullptr, 0, &opened) != 0)
        return -1;
    if (opened < 0) {
        errno = ENOSYS;
        return -1;
    }
    fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    return opened;
}

}  // namespace plat::ownerwriter
