// Ends a keeper from outside, as a test or a benchmark needs: its count of
// root walks is asked for, its folder removed, and both of its processes
// (the one serving and the one holding the group beside it, its parent)
// are waited for, and with them its group and marks.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include "platform/linux/keeperclient.h"
#include "tempfolder.h"

namespace vxtest {

// The keeper listening in folder: its walks of a root (-1: none answers).
// outlived, when given, is set when one of its processes was still there
// 10 s after its folder went.
inline int64_t EndKeeperCountingWalks(const std::string &folder, bool *outlived = nullptr)
{
    plat::keeper::Link link;
    std::string why;
    int64_t walks = -1;
    std::vector<int> pidfds;
    if (plat::keeper::Acquire("", folder, link, why)) {
        std::string text;
        if (plat::keeper::Request(link.requests, plat::keeper::kWalks, "", &text) == 0)
            walks = std::atoll(text.c_str());
        struct ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(link.events, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            pidfds.push_back(static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0)));
            // The one that holds the group beside it is its parent.
            std::string status;
            char buf[4096];
            int fd = open(("/proc/" + std::to_string(cred.pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
            if (fd >= 0)
                close(fd);
            status.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            const size_t at = status.find("PPid:\t");
            const int parent = at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 6);
            if (parent > 1)
                pidfds.push_back(static_cast<int>(syscall(SYS_pidfd_open, parent, 0)));
        }
        close(link.events);
        close(link.requests);
    }
    vxtemp::RemoveTree(folder);
    if (outlived)
        *outlived = false;
    for (int fd : pidfds) {
        if (fd < 0)
            continue;
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 && outlived)
            *outlived = true;
        close(fd);
    }
    return walks;
}

}  // namespace vxtest
