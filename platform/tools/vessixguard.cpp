// vessix-guard: the system service that keeps the fanotify group holding
// reads of placeholders for every user of the machine, from boot to
// shutdown, so that a read of content that was never fetched fails instead
// of seeing zeros while the user's Vessix is not running (never started,
// killed, crashed, quitting, or the user logged out). It runs as root and is
// the only piece that needs CAP_SYS_ADMIN; each user's Vessix connects to it.
//
//   vessix-guard [--dir FOLDER] [--state FOLDER] [--ready-fd N] [--max-marks N] [--daemon [--log FILE]]
//   vessix-guard --status [--dir FOLDER]
//
// FOLDER is the folder of its socket (/run/vessix-guard, or
// $VESSIX_GUARD_DIR); its record of the registered roots is kept in the
// state folder (/var/lib/vessix-guard with the default folder, else
// FOLDER/state). "ok" or the reason it cannot serve is written to descriptor
// N. --daemon detaches (a machine without systemd), prints that report and
// exits with 0 once the keeper serves; its messages go to FILE. It ends when
// its folder or socket goes. --status tells whether a keeper answers in the
// folder (exit 0) or not (exit 1). --max-marks bounds the marks it places at
// once (and with them the kernel memory its marks hold); beyond it a mark is
// refused, and the placeholder that needed it is not made. Unbounded by
// default.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/keeper.h"
#include "platform/linux/keeperprotocol.h"

namespace {

// Whether a keeper answers in folder with its hello (or a refusal: it runs).
int Status(const std::string &folder)
{
    struct sockaddr_un addr;
    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (!plat::keeper::SocketAddress(folder, addr) || sock < 0 ||
        connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        std::printf("no keeper answers in %s\n", folder.c_str());
        return 1;
    }
    struct ucred cred{};
    socklen_t len = sizeof cred;
    struct pollfd p{sock, POLLIN, 0};
    char buf[512];
    int fd = -1;
    ssize_t n = poll(&p, 1, 5000) == 1 ? plat::keeper::ReceiveDatagram(sock, buf, sizeof buf, fd) : -1;
    if (fd >= 0)
        close(fd);
    const bool root = getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
    close(sock);
    if (n < 4 || !root) {
        std::printf("the keeper in %s does not answer as the service\n", folder.c_str());
        return 1;
    }
    std::printf("the keeper answers in %s (process %d)\n", folder.c_str(), static_cast<int>(cred.pid));
    return 0;
}

// Detaches: the keeper runs on in a session of its own; this process
// prints its report and ends.
int Daemon(const std::string &folder, const std::string &state, const std::string &log, size_t maxMarks)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("vessix-guard: pipe");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        std::perror("vessix-guard: fork");
        return 2;
    }
    if (child == 0) {
        close(ready[0]);
        setsid();
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = log.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                              : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        _exit(plat::keeper::RunKeeper(folder, state, ready[1], maxMarks));
    }
    close(ready[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(ready[0]);
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    if (report.empty())
        report = "the keeper ended without a report";
    std::printf("vessix-guard: %s\n", report.c_str());
    return report == "ok" ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string folder, state, log;
    int readyFd = -1;
    bool daemon = false, status = false;
    size_t maxMarks = SIZE_MAX;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--state" && i + 1 < argc) {
            state = argv[++i];
        } else if (arg == "--ready-fd" && i + 1 < argc) {
            readyFd = std::atoi(argv[++i]);
        } else if (arg == "--log" && i + 1 < argc) {
            log = argv[++i];
        } else if (arg == "--max-marks" && i + 1 < argc) {
            maxMarks = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--daemon") {
            daemon = true;
        } else if (arg == "--status") {
            status = true;
        } else {
            std::fputs("usage: vessix-guard [--dir FOLDER] [--state FOLDER] [--ready-fd N] [--max-marks N]\n"
                       "                    [--daemon [--log FILE]]\n"
                       "       vessix-guard --status [--dir FOLDER]\n",
                       stderr);
            return 2;
        }
    }
    if (folder.empty()) {
        folder = plat::keeper::DefaultFolder();
        if (state.empty() && folder == "/run/vessix-guard")
            state = plat::keeper::kDefaultStateFolder;
    }
    if (status)
        return Status(folder);
    if (daemon)
        return Daemon(folder, state, log, maxMarks);
    return plat::keeper::RunKeeper(folder, state, readyFd, maxMarks);
}
