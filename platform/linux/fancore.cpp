// The fanotify pre-content interface both holders of a group use (see
// fancore.h).

#include "platform/linux/fancore.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/cfstate.h"
#include "platform/linux/fileobject.h"

namespace plat::fancore {

namespace {

// Sets up a fanotify group, tests what the kernel and a folder's file system accept, marks files,
// and turns raw events into byte ranges and answers. The group from OpenGroup comes first, since
// probes, marks, reads and answers take its descriptor. EventRange extracts the range that
// NeedsFetch can compare with a file's cfstate, and WriteAnswer settles the event. TreeWalk hands
// out O_PATH descriptors, for which MarkFile has a detour through /proc that it remembers for the
// whole process.
struct RangeInfo {
    struct fanotify_event_info_header hdr;
    uint32_t pad;
    uint64_t offset;
    uint64_t count;
};

}  // namespace

int OpenGroup(std::string &why, unsigned extraFlags)
{
    int group = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | extraFlags,
                              O_RDWR | O_LARGEFILE | O_CLOEXEC);
    if (group < 0) {
        const int err = errno;
        why = err == EPERM ? "fanotify pre-content events need CAP_SYS_ADMIN"
                           : std::string("fanotify is unavailable: ") + std::strerror(err);
        // Building the message may have changed errno, which the caller can still read beside why.
        errno = err;
    }
    return group;
}

bool KernelTakesPreContent(int group)
{
    char probePath[] = "/tmp/vessix-probe-XXXXXX";
    int probe = mkostemp(probePath, O_CLOEXEC);
    if (probe < 0)
        return true;
    unlink(probePath);
    // Only EINVAL counts as a refusal of the event type; another failure leaves the answer true.
    const bool refused = fanotify_mark(group, FAN_MARK_ADD, kPreAccess, probe, nullptr) != 0 && errno == EINVAL;
    fanotify_mark(group, FAN_MARK_REMOVE, kPreAccess, probe, nullptr);
    close(probe);
    return !refused;
}

int ProbeFolder(int group, const std::string &path, uid_t uid, std::string &why)
{
    // An empty or relative path is refused without an open. O_PATH asks for no read permission on
    // the folder itself.
    int dir = path.empty() || path[0] != '/' ? -1 : open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0 || (uid != kAnyUser && st.st_uid != uid)) {
        why = dir < 0 ? "not a folder" : "another user's folder";
        if (dir >= 0)
            close(dir);
        return EPERM;
    }
    // The probe file is made through the descriptor just checked, so renaming or replacing the
    // path in between cannot move it to another folder.
    const std::string folder = FdPath(dir);
    int file = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file < 0) {
        // Without O_TMPFILE support a named file serves. It is unlinked at once, and its
        // descriptor still takes the mark.
        std::string name = folder + "/.vessix-probe-XXXXXX";
        file = mkostemp(name.data(), O_CLOEXEC);
        if (file >= 0)
            unlink(name.c_str());
    }
    close(dir);
    if (file < 0) {
        why = "cannot make a file in " + path + " to probe it: " + std::strerror(errno);
        return errno;
    }
    int err = 0;
    if (fanotify_mark(group, FAN_MARK_ADD, kPreAccess, file, nullptr) == 0)
        fanotify_mark(group, FAN_MARK_REMOVE, kPreAccess, file, nullptr);
    else
        err = errno;
    close(file);
    if (err != 0)
        why = "the file system of " + path + " takes no fanotify pre-content marks";
    return err;
}

int MarkFile(int group, bool add, int fd, bool pathOnly)
{
    // Whether this kernel refuses an O_PATH descriptor as the mark's object:
    // learnt at the first refusal, after which such descriptors go through
    // their link in /proc at once instead of being refused each time.
    static std::atomic<bool> pathDescriptorsRefused{false};
    const unsigned flags = add ? FAN_MARK_ADD : FAN_MARK_REMOVE;
    // Relaxed order is enough: the flag guards no other data, and a stale false costs just one
    // more refused call.
    const bool viaLink = pathOnly && pathDescriptorsRefused.load(std::memory_order_relaxed);
    bool refused = false;
    if (!viaLink) {
        if (fanotify_mark(group, flags, kWatchMask, fd, nullptr) == 0)
            return 0;
        // Any failure leads to the second attempt by path, but EBADF alone can teach the flag.
        refused = errno == EBADF;
    }
    // An O_PATH descriptor is not taken as the mark's object; its link in
    // /proc names the very inode.
    const int rc = fanotify_mark(group, flags, kWatchMask, AT_FDCWD, FdPath(fd).c_str());
    // Learnt only when the link worked where the descriptor was refused, since EBADF could also
    // come from a bad group descriptor.
    if (rc == 0 && pathOnly && refused)
        pathDescriptorsRefused.store(true, std::memory_order_relaxed);
    return rc;
}

void WriteAnswer(int group, int fd, bool allow)
{
    struct fanotify_response r{};
    r.fd = fd;
    r.response = allow ? FAN_ALLOW : kDenyEio;
    ssize_t n = write(group, &r, sizeof r);
    (void)n;  // a reader that is gone has nothing left to answer
}

// Reads up to buf.size() bytes, not its capacity, so the caller sizes buf beforehand. With the
// non-blocking group of OpenGroup an empty queue gives -1 and EAGAIN.
ssize_t ReadBatch(int group, std::vector<char> &buf) { return read(group, buf.data(), buf.size()); }

void EventRange(const struct fanotify_event_metadata *m, uint64_t &start, uint64_t &end)
{
    // The info records lie between the fixed metadata and the end of the event.
    const char *p = reinterpret_cast<const char *>(m) + m->metadata_len;
    const char *stop = reinterpret_cast<const char *>(m) + m->event_len;
    while (p + sizeof(struct fanotify_event_info_header) <= stop) {
        auto *h = reinterpret_cast<const struct fanotify_event_info_header *>(p);
        // A record of length zero would keep the loop on the same spot forever.
        if (h->len == 0)
            break;
        if (h->info_type == kRangeInfo && h->len >= sizeof(RangeInfo)) {
            RangeInfo ri;
            std::memcpy(&ri, p, sizeof ri);
            start = ri.offset;
            // Offset 4096 with count 8192 gives [4096, 12288); a count of 0 runs to the end of the
            // file.
            end = ri.count ? ri.offset + ri.count : UINT64_MAX;
        }
        p += h->len;
    }
}

bool NeedsFetch(int fd, const struct stat &st, uint64_t start, uint64_t end, bool *fresh)
{
    cfstate::State s;
    if (!cfstate::Read(fd, s))
        return errno != ENODATA;  // an ordinary file reads on
    // Written only once the state was read, so the caller must initialise fresh itself.
    if (fresh)
        *fresh = s.placeholder && !s.pending.empty();
    return s.placeholder &&
           !cfstate::Missing(s.resident, start, end, cfstate::FetchableEnd(s, static_cast<uint64_t>(st.st_size)))
                .empty();
}

bool StrictlyInside(const std::string &root, const std::string &path, std::string &rel)
{
    // The added slash keeps /data2/x from passing as beneath /data. The size test below also
    // refuses the root itself.
    std::string prefix = root == "/" ? "/" : root + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    rel = path.substr(prefix.size());
    // The bound includes rel.size(), so a trailing slash is caught: for "a/" the second round
    // starts at 2 and finds an empty component.
    for (size_t pos = 0; pos <= rel.size();) {
        size_t next = std::min(rel.find('/', pos), rel.size());
        std::string_view c(rel.data() + pos, next - pos);
        if (c.empty() || c == "." || c == "..")
            return false;
        pos = next + 1;
    }
    return true;
}

int OpenFolderNoLinks(const std::string &path, int flags)
{
    struct open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW covers just the last component; this refuses links in the whole path. The mode
    // stays 0, as openat2 demands when nothing is created.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

int OpenBeneathNoLinks(int dir, const std::string &rel, int flags)
{
    struct open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH also refuses an absolute rel. Without O_DIRECTORY here, files can be opened
    // as well as folders.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

TreeWalk::TreeWalk(const std::string &root, size_t maxDepth) : root_(root), maxDepth_(maxDepth), path_(root)
{
    int top = OpenFolderNoLinks(root, O_RDONLY);
    if (top < 0)
        return;
    // On success the DIR owns the descriptor and closedir releases it; on failure it is still ours
    // to close. stack_ and lengths_ grow and shrink together.
    if (DIR *d = fdopendir(top)) {
        stack_.push_back(d);
        lengths_.push_back(path_.size());
    } else {
        close(top);
    }
}

TreeWalk::~TreeWalk()
{
    for (DIR *d : stack_)
        closedir(d);
}

TreeWalk::TreeWalk(TreeWalk &&other) noexcept
    : root_(std::move(other.root_)), maxDepth_(other.maxDepth_), stack_(std::move(other.stack_)),
      lengths_(std::move(other.lengths_)), path_(std::move(other.path_))
{
    // Emptied explicitly, so that the other walk's destructor cannot close the folders taken over.
    other.stack_.clear();
    other.lengths_.clear();
}

// Goes depth first and can stop after any entry: the open DIR streams remember their positions, so
// the next call resumes there.
bool TreeWalk::Take(size_t &budget, const Visit &visit)
{
    while (budget > 0 && !stack_.empty()) {
        DIR *d = stack_.back();
        // Cuts off the name added by an earlier entry: after /r/a/f in folder /r/a the path
        // returns to length 4, and once that folder is done, to /r with 2.
        path_.resize(lengths_.back());
        struct dirent *ent = readdir(d);
        // The end of a folder and a read error look alike here; either way the walk goes on in the
        // parent.
        if (!ent) {
            closedir(d);
            stack_.pop_back();
            lengths_.pop_back();
            continue;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..")
            continue;
        // Folders, links and other entries count too, so the budget bounds the work and not just
        // the number of visits.
        --budget;
        if (path_ != "/")
            path_ += '/';
        path_ += name;
        // Some file systems report no type. Such an entry is tried as a folder first, and
        // O_DIRECTORY makes that fail for a file, which then goes on below.
        if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN) {
            // The stack holds 1 folder while the root is read, so maxDepth 0 opens no subfolder
            // and maxDepth 1 opens one level.
            int sub = stack_.size() > maxDepth_ ? -1
                                                : openat(dirfd(d), ent->d_name,
                                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                if (DIR *s = fdopendir(sub)) {
                    stack_.push_back(s);
                    lengths_.push_back(path_.size());
                } else {
                    close(sub);
                }
                continue;
            }
        }
        if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN)
            continue;
        int fd = openat(dirfd(d), ent->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        // The type is checked on the opened descriptor, because the name may have been replaced
        // since readdir.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            visit(fd, st, path_);
        // The descriptor ends with the visit; a visitor that needs it longer must duplicate it.
        close(fd);
    }
    // True can also follow the very last entry when the budget ran out on it; the next call then
    // finds the end.
    return !stack_.empty();
}

}  // namespace plat::fancore
