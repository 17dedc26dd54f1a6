// The cloud state of one file, kept in the extended attribute "user.vx.cf",
// and the range arithmetic of resident data. Shared by the cloud-files
// sources of the Linux side; not part of the platform interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace plat::cfstate {

inline constexpr const char *kXattr = "user.vx.cf";
inline constexpr uint64_t kBlock = 4096;

// Resident byte ranges [start, end), sorted, disjoint, not touching.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

struct State {
    bool placeholder = false;
    bool inSync = false;
    bool populationDisabled = false;  // folders
    uint32_t pinState = 0;
    int64_t baselineSize = 0;     // size and modification time when marked in sync
    int64_t baselineMtimeNs = 0;
    std::string identity;
    // Resident ranges, those in pending included.
    Ranges resident;
    // The part of resident that was fetched but may not be on the disk yet
    // (written, no flush since): it counts as resident only on the mount it
    // was written on, in the boot it was written in (pendingEpoch), and is
    // read from the page cache meanwhile. After a crash or a power loss (a
    // new boot, or the file system mounted again) it is not resident and is
    // fetched again; a flush of the file system makes it resident for good.
    Ranges pending;
    std::string pendingEpoch;
    // Content at or past this offset is never fetched: a cut of the file
    // dropped it, and bytes past the end of the content once served are
    // zeros (lowered to the size at every store).
    uint64_t contentEnd = UINT64_MAX;
    // The file handle (type and bytes) of the inode the state was written
    // for: a copy of the attribute on another file is no state of that file.
    std::string owner;
};

// Reads the state of an open file (any descriptor, also O_PATH) or a path
// (not following a final link). False with errno ENODATA when the file
// carries none or one written for another inode (a copy of the attribute),
// EINVAL when it is unreadable. Pending ranges of another boot or mount are
// dropped (not resident). A file cut since its state was stored reads with
// nothing resident or fetchable past its size, and the state so clipped is
// stored then (by the file's owner, when its lock is free at once and the
// file is writable: never a wait), so that every read after a cut mends it.
bool Read(int fd, State &out);
bool ReadPath(const char *path, State &out);
// Writes the state, bound to the file's inode (its pending ranges to the
// file's mount in this boot); false with errno set.
bool Write(int fd, const State &state);

// Holds the lock of one file's state for a read-modify-write of it, against
// every process of this user that writes states (Vessix, the attribute
// command): a state read before another process stored its own and written
// back after it would undo that store (ranges a dehydration freed recorded
// resident again, over holes). An OFD lock on one byte of a lock file in the
// user's sync-root registration folder, at an offset derived from the file's
// device and inode, so that unrelated files rarely wait for each other; the
// placeholder itself is never opened for it (an open of a watched file raises
// events). Re-entrant in a thread: a nested lock of the same file (or of one
// that shares its byte) holds nothing more. A thread never holds the locks of
// two files at once, which keeps the locks free of deadlocks. Where the lock
// file cannot be had (no registration folder: no sync root registered), the
// lock holds nothing (Held() false) and the caller goes on as before.
class StateLock {
public:
    StateLock(dev_t dev, ino_t ino);
    explicit StateLock(const struct stat &st) : StateLock(st.st_dev, st.st_ino) {}
    // The file of a descriptor (any kind, also O_PATH).
    explicit StateLock(int fd);
    // Takes the lock only when it is free now: Busy() when another holds it
    // (or when that cannot be told: the lock file could not be opened).
    struct TryTag {};
    static constexpr TryTag kTry{};
    StateLock(int fd, TryTag);
    ~StateLock() { Unlock(); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
    bool Held() const { return fd_ >= 0 || nested_; }
    bool Busy() const { return busy_; }
    // Lets go before the end of the scope.
    void Unlock();

private:
    void Lock(dev_t dev, ino_t ino, bool wait = true);
    int fd_ = -1;
    uint64_t slot_ = 0;
    bool nested_ = false;
    bool busy_ = false;
};
// The lock file's path (tests look at it).
std::string StateLockPath();

// What Mend found and changed.
struct MendReport {
    bool ok = true;  // false with error set when the file could not be looked at or punched
    int error = 0;
    Ranges dropped;  // recorded resident, holes on the disk: no longer resident
    Ranges punched;  // allocated, neither resident nor pending: punched out
    bool Changed() const { return !dropped.empty() || !punched.empty(); }
};
// Mends a placeholder's state against its allocation, as found through fd
// (a descriptor that can seek: SEEK_DATA / SEEK_HOLE, so not O_PATH), for a
// file whose stat is st. Resident ranges that lie over holes lose their
// residency (in state: the caller stores it, before any reader is let
// through); ext4 allocates a written range of zeros, so a range that was
// fetched is never a hole. Such drops are made only while the file is as this
// layer left it (size and modification time at the baseline): the holes of a
// file a program changed are its own content, never to be fetched over.
// With punch, bytes below the content end that are allocated but neither
// resident nor pending (left by a fetch cut off by a crash) are punched out,
// whole blocks only (the last one where it ends the file), the modification
// time kept; a descriptor opened for reading only is opened again for writing
// through its link for that. Call it under the file's StateLock, while no
// transfer of this process writes the file (a transfer's bytes are allocated
// before they are recorded resident).
MendReport Mend(int fd, State &state, const struct stat &st, bool punch = true);

// Sets (value non-null) or removes (value null; a missing one is no failure)
// a user attribute of fd's file (any descriptor, also O_PATH), also on a file
// its owner may not write. Linux lets only a writer change user attributes,
// also its owner (EACCES), where Windows keeps a read-only file's attributes
// changeable. So when the write fails with EACCES on a regular file or
// folder that this user owns and may not write, the process's attribute
// writer (ownerwriter.h), which holds the right to write this user's files
// in a user namespace of its own, makes it with the file's mode left as it
// is: a program that looks at the file (a `cp` takes the mode before it
// opens the file) never sees another mode. Only where the writer cannot be
// had (user namespaces refused) or may not write the file either (a group
// that is not this user's) is the owner's write bit lifted for the moment
// and put back at once (unless someone changed the mode meanwhile); the lifts
// of the process are serialised, so that none takes another's lifted mode for
// the file's own, and a lift that fails leaves the file as it was and fails
// with EACCES. 0, or -1 with errno.
int WriteAttribute(int fd, const char *name, const void *value, size_t size);
// The modification time fetches put back after their writes, kept on the
// file (its own attribute) while fetches of this process write it: a fetch
// cut off between a write and the time put back (the process killed) leaves
// it, and the next fetch puts back that time rather than the write's.
bool SetFetchTime(int fd, const struct timespec &time);
bool GetFetchTime(int fd, struct timespec &time);
void ClearFetchTime(int fd);
// Opens a file for reading and writing (path: usually a descriptor's link in
// /proc). A regular file this user owns and may not write has the owner's
// write bit lifted for the open alone; the descriptor keeps its write access.
// unwatched: the caller unwatched the file for the open, which the attribute
// writer then makes with the mode left alone (its open is another process's,
// whose event a watched file would take for a reader's). -1 with errno when
// it cannot be opened.
int OpenWritable(const std::string &path, bool unwatched = false);
// The boot and mount a pending range belongs to, for a file as
// statx(dirfd, name, flags) names it ("" when it cannot be told).
std::string Epoch(int dirfd, const char *name, int flags);

std::string Encode(const State &state);
bool Decode(const std::string &bytes, State &out);

// The end of what may be fetched of a file of the given size.
uint64_t FetchableEnd(const State &state, uint64_t size);

int64_t MtimeNs(const struct stat &st);
// Whether the file no longer matches the baseline it was marked in sync with.
bool Modified(const State &state, const struct stat &st);
// Takes the file's current size and time as the baseline.
void SetBaseline(State &state, const struct stat &st);

void Add(Ranges &ranges, uint64_t start, uint64_t end);
void Remove(Ranges &ranges, uint64_t start, uint64_t end);
// The parts of [start, end) (clamped to size) not covered by ranges, each
// widened to whole 4 KiB blocks (the last one ends at size at most).
Ranges Missing(const Ranges &ranges, uint64_t start, uint64_t end, uint64_t size);
uint64_t Covered(const Ranges &ranges, uint64_t size);
bool FullyResident(const Ranges &ranges, uint64_t size);
// Whether the blocks the file holds (st_blocks: no descriptor is opened, so
// the keeper's walk may ask too) agree with the ranges its state records
// (resident and pending). False when more is allocated than recorded, give
// or take a block's slack at each range's ends (a fetch cut off left bytes),
// and whenever the count cannot show every recorded block on the disk: it
// also counts blocks that are no data (the state's own attribute block), so a
// file needs a block more than its recorded blocks to pass. False calls for
// Mend, which judges by the file's holes.
bool BlocksAgree(const State &state, const struct stat &st);
// Drops what lies past size (a file that was cut).
void Clamp(Ranges &ranges, uint64_t size);

}  // namespace plat::cfstate
