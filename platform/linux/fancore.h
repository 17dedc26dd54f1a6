// The fanotify pre-content interface as both holders of a group use it (the
// keeper, and the program's own group where no keeper runs): the constants
// the 6.1 headers lack, creating a group and probing the kernel and a file
// system, marks, the answer to the kernel, reading events, whether an event
// needs a fetch, and the walk that finds the placeholders of a tree.
// Not part of the platform interface.
#pragma once

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace plat::fancore {

// What the 6.1 headers lack of the pre-content interface (Linux 6.14).
inline constexpr uint64_t kPreAccess = 0x00100000;
inline constexpr uint8_t kRangeInfo = 6;
inline constexpr uint32_t kDenyEio = FAN_DENY | (static_cast<uint32_t>(EIO) << 24);
// What a placeholder's mark asks for.
inline constexpr uint64_t kWatchMask = kPreAccess | FAN_OPEN_PERM;

// A pre-content group, not blocking on reads, with more of fanotify_init's
// flags (-1 with why: the capability missing, or no fanotify).
int OpenGroup(std::string &why, unsigned extraFlags = 0);

// Whether the kernel takes pre-content marks (one before 6.14 refuses the
// event type itself): a mark added and removed at once on an unnamed
// temporary file. True when it could not be told.
bool KernelTakesPreContent(int group);

inline constexpr uid_t kAnyUser = static_cast<uid_t>(-1);

// Whether the file system of the folder at path, a folder of user uid (any
// with kAnyUser), takes
// pre-content marks: a mark added and removed at once on a file made there
// for it, unnamed (O_TMPFILE) where the file system allows, else named for
// that moment. Never a mark on the folder: stopped in between, it would hold
// the reads of every file in it, other users' too. 0, or an errno with why.
int ProbeFolder(int group, const std::string &path, uid_t uid, std::string &why);

// Adds or removes the placeholder mark of the file of descriptor fd (an
// O_PATH one too: its link in /proc names the very inode). pathOnly says fd
// is an O_PATH descriptor. 0 or -1 (errno).
int MarkFile(int group, bool add, int fd, bool pathOnly = false);

// Answers the kernel's event of descriptor number fd (closed already, or
// never ours): allowed, or failed with EIO. A reader that is gone has
// nothing left to answer.
void WriteAnswer(int group, int fd, bool allow);

// Reads one batch of events into buf: its length, <= 0 when none came.
ssize_t ReadBatch(int group, std::vector<char> &buf);

// Hands take each event of a batch that names a file (a queue overflow names
// none).
template <typename Take>
void ForEachEvent(const std::vector<char> &buf, ssize_t len, Take &&take)
{
    auto *m = reinterpret_cast<const struct fanotify_event_metadata *>(buf.data());
    for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len))
        if (m->fd >= 0)
            take(m);
}

// The range a pre-content event's range record names: [start, end) (left
// as given when the event carries none).
void EventRange(const struct fanotify_event_metadata *m, uint64_t &start, uint64_t &end);

// Whether [start, end) of the file of fd (all of it for an open) holds
// content that is not resident; an unreadable state counts as such, a file
// with none (an ordinary file) does not. fresh, when given: whether the
// state holds ranges fetched and not yet settled (a program's store of the
// file may be under way).
bool NeedsFetch(int fd, const struct stat &st, uint64_t start, uint64_t end, bool *fresh = nullptr);

// A file's path beneath a root (both absolute and canonical): the part after
// root, when path lies strictly inside it and that part has no empty, "." or
// ".." component.
bool StrictlyInside(const std::string &root, const std::string &path, std::string &rel);

// A folder, opened by its real path without following a link on the way: a
// folder renamed away and replaced by a link is not taken for it.
int OpenFolderNoLinks(const std::string &path, int flags);

// The entry at rel below the folder of descriptor dir, opened with flags
// (O_CLOEXEC added) without following any link and without leaving that
// folder. -1 (errno: ELOOP for a link, EXDEV for a way out) when it cannot.
int OpenBeneathNoLinks(int dir, const std::string &rel, int flags);

// A walk of a tree by descriptor: each step opens one name beneath the
// folder before it and never follows a link, one open folder per level on
// the way down. It is taken a number of entries at a time.
class TreeWalk {
public:
    // The walk of the folder at root (opened by OpenFolderNoLinks), at most
    // maxDepth levels below it; Over() at once when it cannot be opened.
    TreeWalk(const std::string &root, size_t maxDepth = SIZE_MAX);
    ~TreeWalk();
    TreeWalk(TreeWalk &&other) noexcept;
    TreeWalk(const TreeWalk &) = delete;
    TreeWalk &operator=(const TreeWalk &) = delete;
    TreeWalk &operator=(TreeWalk &&) = delete;

    // Takes up to budget entries (counted down), handing visit each regular
    // file: an O_PATH descriptor of it (closed after), its stat and its
    // path. False once the walk is over.
    using Visit = std::function<void(int fd, const struct stat &st, const std::string &path)>;
    bool Take(size_t &budget, const Visit &visit);
    bool Over() const { return stack_.empty(); }
    const std::string &Root() const { return root_; }

private:
    std::string root_;
    size_t maxDepth_;
    std::vector<DIR *> stack_;            // the open folders on the way down
    std::vector<size_t> lengths_;         // the length of path_ for each
    std::string path_;                    // the folder taken now
};

}  // namespace plat::fancore
