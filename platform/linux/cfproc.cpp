// What the cloud-files engine reads of /proc: the names of open files (the
// link of a descriptor) and who a process is (its image and command line).

#include "platform/linux/cfproc.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.h"
#include "platform/linux/cfengine.h"
#include "platform/linux/fileobject.h"

namespace plat {

namespace cfcore {

namespace {

// The text of a file of a process's folder in /proc (the first 64 KiB).
std::string CfProcText(uint32_t pid, const char *what)
{
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%u/%s", pid, what);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < 65536)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

}  // namespace

std::string ReadLinkText(const std::string &link)
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string LinkPathOfFd(int fd)
{
    std::string p = ReadLinkText(FdPath(fd));
    if (p.empty() || p[0] != '/')
        return {};
    return p;
}

CfProcessInfo ProcessInfoOf(uint32_t pid)
{
    CfProcessInfo p;
    p.processId = pid;
    char exe[64];
    std::snprintf(exe, sizeof exe, "/proc/%u/exe", pid);
    p.imagePath = Utf8ToUtf16Lenient(ReadLinkText(exe));
    std::string cmd = CfProcText(pid, "cmdline");
    while (!cmd.empty() && cmd.back() == '\0')
        cmd.pop_back();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    p.commandLine = Utf8ToUtf16Lenient(cmd);
    return p;
}

CfProcessInfo OwnProcessInfo(const std::u16string &name)
{
    // Read once for each process: every read ahead of a folder names this
    // process, and its image and command line stay as they are. A child
    // forked after the read has a pid of its own and reads its own. Never
    // destroyed: a fetch ahead may still run while the process runs its exit
    // handlers.
    static std::mutex mutex;
    static CfProcessInfo &own = *new CfProcessInfo;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    CfProcessInfo p;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (own.processId != pid)
            own = ProcessInfoOf(pid);
        p = own;
    }
    if (!name.empty()) {
        p.imagePath = name;
        p.commandLine = name;
    }
    return p;
}

}  // namespace cfcore

namespace cfengine {

std::string RealPathOfFd(int fd)
{
    std::string p = cfcore::LinkPathOfFd(fd);
    struct stat st;
    if (!p.empty() && fstat(fd, &st) == 0 && st.st_nlink == 0)
        return {};  // deleted: the name is gone
    return p;
}

}  // namespace cfengine

}  // namespace plat
