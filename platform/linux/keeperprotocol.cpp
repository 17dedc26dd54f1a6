// The keeper's protocol (see keeperprotocol.h): the folder and address of
// its socket, and the sending and receiving of one datagram with a
// descriptor.

#include "platform/linux/keeperprotocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>


namespace plat::keeper {

std::string DefaultFolder()
{
    const char *dir = std::getenv("VESSIX_GUARD_DIR");
    return dir && dir[0] == '/' ? std::string(dir) : std::string("/run/vessix-guard");
}

bool SocketAddress(const std::string &folder, struct sockaddr_un &addr)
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
ssize_t SendDatagram(int sock, const void *data, size_t length, int fd)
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
ssize_t ReceiveDatagram(int sock, char *buf, size_t size, int &fd)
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
    if (msg.msg_flags & MSG_TRUNC) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        errno = EMSGSIZE;
        return -1;
    }
    // A descriptor that could not be taken (this process at its limit of
    // open files) is gone; the bytes came whole, and the receiver sees that
    // none came with them.
    if (msg.msg_flags & MSG_CTRUNC) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    return n;
}

uint64_t MonotonicNs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::string Pack(const Message &m, const std::string &text)
{
    std::string out(sizeof m, '\0');
    std::memcpy(out.data(), &m, sizeof m);
    return out + text;
}

}  // namespace plat::keeper
