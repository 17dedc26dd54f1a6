// The "user.vx.cf" attribute: encoding and the resident-range arithmetic.
//
// Layout (little-endian): "VXCF", version 1, flags (1 placeholder, 2 in sync,
// 4 population disabled), pin state, one reserved byte, the baseline size and
// modification time (8 bytes each), the identity length (4) and bytes, the
// number of ranges (4) and each range's start and end (8 + 8); then the
// content end (8) and the owner's file handle: its type (4), length (4) and
// bytes. A state without the last two (written before they existed) has no
// content end and belongs to whichever file carries it. Then, only when some
// are, the pending ranges: their number (4), each range (8 + 8), and the
// epoch they belong to, its length (4) and bytes. The range list before holds
// the durable ranges only, so a reader that knows no pending ranges takes
// them for not resident.

#include "platform/linux/cfstate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/syncroot.h"
#include "platform/linux/fileobject.h"
#include "platform/linux/ownerwriter.h"

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace plat::cfstate {

namespace {

std::string EpochOf(const struct statx &sx);

constexpr char kCfMagic[4] = {'V', 'X', 'C', 'F'};

void PutLe(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool GetLe(const std::string &in, size_t &pos, int bytes, uint64_t &value)
{
    if (in.size() - pos < static_cast<size_t>(bytes) || pos > in.size())
        return false;
    value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += bytes;
    return true;
}

// The file handle of a file (dirfd + name as name_to_handle_at takes them):
// its type as four bytes, then its bytes. Empty when the file system gives
// none.
std::string OwnerHandle(int dirfd, const char *name, int flags)
{
    struct {
        struct file_handle fh;
        unsigned char bytes[MAX_HANDLE_SZ];
    } h;
    h.fh.handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(dirfd, name, &h.fh, &mountId, flags) != 0)
        return {};
    std::string out;
    PutLe(out, static_cast<uint32_t>(h.fh.handle_type), 4);
    out.append(reinterpret_cast<const char *>(h.fh.f_handle), h.fh.handle_bytes);
    return out;
}

// cut (when not null): set when the state as stored reaches past the file's
// size, so that the read clipped it.
bool DecodeFetched(ssize_t n, std::string &buf, State &out, int dirfd, const char *name, int flags,
                   bool *cut = nullptr)
{
    if (n < 0)
        return false;
    buf.resize(static_cast<size_t>(n));
    State s;
    if (!Decode(buf, s)) {
        errno = EINVAL;
        return false;
    }
    if (!s.owner.empty()) {
        std::string handle = OwnerHandle(dirfd, name, flags);
        if (!handle.empty() && handle != s.owner) {
            errno = ENODATA;  // copied from another file
            return false;
        }
    }
    // A file cut since the state was stored (a truncate raises no store)
    // reads as if stored now: nothing past its size is resident or fetched.
    struct statx sx{};
    const bool stated = statx(dirfd, name, flags, STATX_TYPE | STATX_SIZE | STATX_MNT_ID_UNIQUE, &sx) == 0;
    if (stated && S_ISREG(sx.stx_mode) && (sx.stx_mask & STATX_SIZE)) {
        const auto past = [&sx](const Ranges &ranges) {
            return !ranges.empty() && ranges.back().second > sx.stx_size;
        };
        // A content end no store has lowered yet (UINT64_MAX) is no cut.
        if (cut)
            *cut = past(s.resident) || past(s.pending) ||
                   (s.contentEnd != UINT64_MAX && s.contentEnd > sx.stx_size);
        s.contentEnd = std::min<uint64_t>(s.contentEnd, sx.stx_size);
        Clamp(s.resident, sx.stx_size);
        Clamp(s.pending, sx.stx_size);
    }
    if (!s.pending.empty() && (s.pendingEpoch.empty() || !stated || s.pendingEpoch != EpochOf(sx))) {
        // Written before a crash or a remount: maybe never on the disk.
        for (auto [a, b] : s.pending)
            Remove(s.resident, a, b);
        s.pending.clear();
        s.pendingEpoch.clear();
    }
    out = std::move(s);
    return true;
}

std::string BootId()
{
    // Never destroyed: the flusher thread may read it while the process
    // runs its exit handlers.
    static const std::string &id = *new std::string([] {
        std::string text;
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                text.assign(buf, static_cast<size_t>(n));
            close(fd);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }());
    return id;
}

}  // namespace

std::string Epoch(int dirfd, const char *name, int flags)
{
    struct statx sx{};
    if (statx(dirfd, name, flags, STATX_MNT_ID_UNIQUE, &sx) != 0)
        return {};
    return EpochOf(sx);
}

namespace {

// A mount's unique id is never given again in a boot (Linux 6.8); the plain
// id may be, once the mount is gone, so the two are told apart.
std::string EpochOf(const struct statx &sx)
{
    const std::string boot = BootId();
    if (boot.empty())
        return {};
    if (sx.stx_mask & STATX_MNT_ID_UNIQUE)
        return boot + "/u" + std::to_string(sx.stx_mnt_id);
    if (sx.stx_mask & STATX_MNT_ID)
        return boot + "/m" + std::to_string(sx.stx_mnt_id);
    return {};
}

}  // namespace

std::string Encode(const State &state)
{
    std::string out(kCfMagic, 4);
    out.push_back(1);
    out.push_back(static_cast<char>((state.placeholder ? 1 : 0) | (state.inSync ? 2 : 0) |
                                    (state.populationDisabled ? 4 : 0)));
    out.push_back(static_cast<char>(state.pinState & 0xFF));
    out.push_back(0);
    PutLe(out, static_cast<uint64_t>(state.baselineSize), 8);
    PutLe(out, static_cast<uint64_t>(state.baselineMtimeNs), 8);
    PutLe(out, state.identity.size(), 4);
    out += state.identity;
    // The durable ranges, then (trailing) the pending ones that are resident.
    Ranges durable = state.resident;
    for (auto [a, b] : state.pending)
        Remove(durable, a, b);
    Ranges pending = state.resident;
    for (auto [a, b] : durable)
        Remove(pending, a, b);
    auto putRanges = [&out](const Ranges &ranges) {
        PutLe(out, ranges.size(), 4);
        for (auto &[s, e] : ranges) {
            PutLe(out, s, 8);
            PutLe(out, e, 8);
        }
    };
    putRanges(durable);
    PutLe(out, state.contentEnd, 8);
    PutLe(out, state.owner.size(), 4);
    out += state.owner;
    if (!pending.empty()) {
        putRanges(pending);
        PutLe(out, state.pendingEpoch.size(), 4);
        out += state.pendingEpoch;
    }
    return out;
}

bool Decode(const std::string &bytes, State &out)
{
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kCfMagic, 4) != 0 || bytes[4] != 1)
        return false;
    State s;
    uint8_t flags = static_cast<uint8_t>(bytes[5]);
    s.placeholder = flags & 1;
    s.inSync = flags & 2;
    s.populationDisabled = flags & 4;
    s.pinState = static_cast<uint8_t>(bytes[6]);
    size_t pos = 8;
    uint64_t v = 0, n = 0;
    if (!GetLe(bytes, pos, 8, v))
        return false;
    s.baselineSize = static_cast<int64_t>(v);
    if (!GetLe(bytes, pos, 8, v))
        return false;
    s.baselineMtimeNs = static_cast<int64_t>(v);
    if (!GetLe(bytes, pos, 4, n) || bytes.size() - pos < n)
        return false;
    s.identity.assign(bytes, pos, n);
    pos += n;
    auto getRanges = [&bytes, &pos](Ranges &ranges) {
        uint64_t count = 0;
        if (!GetLe(bytes, pos, 4, count))
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t a = 0, b = 0;
            if (!GetLe(bytes, pos, 8, a) || !GetLe(bytes, pos, 8, b) || b <= a)
                return false;
            ranges.emplace_back(a, b);
        }
        return true;
    };
    if (!getRanges(s.resident))
        return false;
    if (pos < bytes.size()) {
        if (!GetLe(bytes, pos, 8, s.contentEnd) || !GetLe(bytes, pos, 4, n) || bytes.size() - pos < n)
            return false;
        s.owner.assign(bytes, pos, n);
        pos += n;
    }
    if (pos < bytes.size()) {
        if (!getRanges(s.pending) || !GetLe(bytes, pos, 4, n) || bytes.size() - pos < n)
            return false;
        s.pendingEpoch.assign(bytes, pos, n);
        // Resident as read; Read drops them when their epoch is not the file's.
        for (auto [a, b] : s.pending)
            Add(s.resident, a, b);
    }
    out = std::move(s);
    return true;
}

namespace {

// The attribute calls on a descriptor: straight on it, and through its link in
// /proc when it was opened for its path only (those calls refuse such a
// descriptor with EBADF), which costs a lookup of that link on each call.
ssize_t FdGetXattr(int fd, void *value, size_t size)
{
    const ssize_t n = fgetxattr(fd, kXattr, value, size);
    if (n >= 0 || errno != EBADF)
        return n;
    return getxattr(FdPath(fd).c_str(), kXattr, value, size);
}

bool FdSetXattr(int fd, const std::string &bytes)
{
    return WriteAttribute(fd, kXattr, bytes.data(), bytes.size()) == 0;
}

// Serialises the lifts of the owner's write bit in the process.
std::mutex liftMutex;

// chmod of a descriptor, also of one opened for its path only.
int FdChmod(int fd, mode_t mode)
{
    if (fchmod(fd, mode) == 0)
        return 0;
    return errno == EBADF ? chmod(FdPath(fd).c_str(), mode) : -1;
}

// Whether a lift of the owner's write bit can make the file writable for us.
bool Liftable(const struct stat &st)
{
    return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR);
}

// Runs attempt with the owner's write bit of fd's file lifted, under
// liftMutex; the mode goes back when nobody changed it meanwhile.
int Lifted(int fd, const std::function<int()> &attempt)
{
    std::lock_guard<std::mutex> lock(liftMutex);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!Liftable(st))
        return attempt();  // made writable meanwhile (or not ours to lift)
    const mode_t mode = st.st_mode & 07777;
    const mode_t lifted = mode | S_IWUSR;
    if (FdChmod(fd, lifted) != 0) {
        errno = EACCES;
        return -1;
    }
    const int rc = attempt();
    const int err = errno;
    struct stat now;
    if (fstat(fd, &now) == 0 && (now.st_mode & 07777) == lifted && FdChmod(fd, mode) != 0) {
        const int restoreErr = errno;
        if (rc == 0) {
            errno = restoreErr;  // done, but the file is left writable: say so
            return -1;
        }
    }
    errno = err;
    return rc;
}

}  // namespace

namespace {
constexpr const char *kFetchTimeXattr = "user.vx.fetchtime";
}  // namespace

bool SetFetchTime(int fd, const struct timespec &time)
{
    std::string bytes;
    PutLe(bytes, static_cast<uint64_t>(time.tv_sec), 8);
    PutLe(bytes, static_cast<uint64_t>(time.tv_nsec), 4);
    return WriteAttribute(fd, kFetchTimeXattr, bytes.data(), bytes.size()) == 0;
}

bool GetFetchTime(int fd, struct timespec &time)
{
    char buf[16];
    ssize_t n = fgetxattr(fd, kFetchTimeXattr, buf, sizeof buf);
    if (n < 0 && errno == EBADF)
        n = getxattr(FdPath(fd).c_str(), kFetchTimeXattr, buf, sizeof buf);
    if (n != 12)
        return false;
    const std::string bytes(buf, 12);
    size_t pos = 0;
    uint64_t sec = 0, nsec = 0;
    if (!GetLe(bytes, pos, 8, sec) || !GetLe(bytes, pos, 4, nsec) || nsec >= 1000000000)
        return false;
    time.tv_sec = static_cast<time_t>(sec);
    time.tv_nsec = static_cast<long>(nsec);
    return true;
}

void ClearFetchTime(int fd) { WriteAttribute(fd, kFetchTimeXattr, nullptr, 0); }

int WriteAttribute(int fd, const char *name, const void *value, size_t size)
{
    // Straight on the descriptor, and through its link in /proc when it was
    // opened for its path only.
    const auto attempt = [&] {
        if (!value) {
            if (fremovexattr(fd, name) == 0 || errno == ENODATA)
                return 0;
            if (errno != EBADF)
                return -1;
            return removexattr(FdPath(fd).c_str(), name) == 0 || errno == ENODATA ? 0 : -1;
        }
        if (fsetxattr(fd, name, value, size, 0) == 0)
            return 0;
        return errno == EBADF ? setxattr(FdPath(fd).c_str(), name, value, size, 0) : -1;
    };
    if (attempt() == 0)
        return 0;
    if (errno != EACCES)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !Liftable(st)) {
        errno = EACCES;
        return -1;
    }
    // The writer leaves the mode alone; where it cannot be had, or may not
    // write the file either, the mode is lifted for the moment.
    if (ownerwriter::Write(fd, name, value, size) == 0)
        return 0;
    if (errno != ENOSYS && errno != EACCES)
        return -1;
    return Lifted(fd, attempt);
}

int OpenWritable(const std::string &path, bool unwatched)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    // The file itself, held while its mode is lifted: a name that changes
    // meanwhile cannot make the lift land on another file.
    const int held = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (held < 0) {
        errno = EACCES;
        return -1;
    }
    struct stat st;
    if (fstat(held, &st) != 0 || !S_ISREG(st.st_mode) || !Liftable(st)) {
        close(held);
        errno = EACCES;
        return -1;
    }
    const std::string heldPath = FdPath(held);
    // A file that is not watched is opened by the attribute writer, with its
    // mode left alone (its open raises no event then). A lease is waited for
    // as below.
    while (unwatched) {
        fd = ownerwriter::OpenWritable(held);
        if (fd >= 0 || errno != EWOULDBLOCK)
            break;
        const int waited = open(heldPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (waited < 0)
            break;
        close(waited);
    }
    if (fd >= 0 || (unwatched && errno != ENOSYS && errno != EACCES)) {
        const int err = errno;
        close(held);
        errno = err;
        return fd;
    }
    for (;;) {
        // Opened without waiting for a lease while the lift's mutex is held:
        // the lease's holder may need that mutex to store the file's state.
        // A lease is waited for with nothing held, then the lift is tried again.
        if (Lifted(held, [&] {
                fd = open(heldPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 ? 0 : -1;
            }) != 0 &&
            fd >= 0) {
            const int err = errno;  // opened, but the mode could not go back
            close(fd);
            fd = -1;
            errno = err;
        }
        if (fd >= 0 || errno != EWOULDBLOCK)
            break;
        const int waited = open(heldPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (waited < 0)
            break;
        close(waited);
    }
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int err = errno;
    close(held);
    errno = err;
    return fd;
}

namespace {

bool ReadFd(int fd, State &out, bool *cut)
{
    std::string buf(512, '\0');
    for (;;) {
        ssize_t n = FdGetXattr(fd, buf.data(), buf.size());
        if (n < 0 && errno == ERANGE) {
            ssize_t want = FdGetXattr(fd, nullptr, 0);
            if (want < 0)
                return false;
            buf.resize(static_cast<size_t>(want) + 64);
            continue;
        }
        return DecodeFetched(n, buf, out, fd, "", AT_EMPTY_PATH, cut);
    }
}

// The state bound to the file's inode (its pending ranges to the file's
// mount in this boot), as its attribute holds it.
std::string Bound(int fd, const State &state)
{
    State bound = state;
    bound.owner = OwnerHandle(fd, "", AT_EMPTY_PATH);
    bound.pendingEpoch = state.pending.empty() ? std::string() : Epoch(fd, "", AT_EMPTY_PATH);
    return Encode(bound);
}

// Stores the state of a file that was cut since it was stored (a truncate
// stores none, and a cut of a fully resident file raises no event at all),
// clipped to the size as the read gave it: a state that records ranges past
// the end would make the file's bytes there, should it grow again, count as
// fetched content. Only by the file's owner, and only when it costs no wait:
// reads come from threads that must never wait (the engine's, the keeper's),
// so the state's lock is only tried (one held means a store is under way,
// and stores clip) and a read-only file's mode is not lifted (a cut needs a
// writer; the next store clips it anyway).
void StoreCut(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode))
        return;
    StateLock lock(fd, StateLock::kTry);
    if (lock.Busy())
        return;
    // Read again under the lock: what another process stored before it.
    State now;
    bool cut = false;
    if (!ReadFd(fd, now, &cut) || !cut)
        return;
    const std::string bytes = Bound(fd, now);
    if (fsetxattr(fd, kXattr, bytes.data(), bytes.size(), 0) != 0 && errno == EBADF)
        setxattr(FdPath(fd).c_str(), kXattr, bytes.data(), bytes.size(), 0);
}

}  // namespace

bool Read(int fd, State &out)
{
    bool cut = false;
    if (!ReadFd(fd, out, &cut))
        return false;
    if (cut) {
        const int err = errno;
        StoreCut(fd);
        errno = err;
    }
    return true;
}

bool ReadPath(const char *path, State &out)
{
    std::string buf(512, '\0');
    bool cut = false;
    for (;;) {
        ssize_t n = lgetxattr(path, kXattr, buf.data(), buf.size());
        if (n < 0 && errno == ERANGE) {
            ssize_t want = lgetxattr(path, kXattr, nullptr, 0);
            if (want < 0)
                return false;
            buf.resize(static_cast<size_t>(want) + 64);
            continue;
        }
        if (!DecodeFetched(n, buf, out, AT_FDCWD, path, 0, &cut))
            return false;
        break;
    }
    if (cut) {
        const int err = errno;
        const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            StoreCut(fd);
            close(fd);
        }
        errno = err;
    }
    return true;
}

bool Write(int fd, const State &state)
{
    return FdSetXattr(fd, Bound(fd, state));
}

uint64_t FetchableEnd(const State &state, uint64_t size) { return std::min(size, state.contentEnd); }

int64_t MtimeNs(const struct stat &st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool Modified(const State &state, const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return false;
    return st.st_size != state.baselineSize || MtimeNs(st) != state.baselineMtimeNs;
}

void SetBaseline(State &state, const struct stat &st)
{
    state.baselineSize = st.st_size;
    state.baselineMtimeNs = MtimeNs(st);
}

void Add(Ranges &ranges, uint64_t start, uint64_t end)
{
    if (start >= end)
        return;
    Ranges out;
    out.reserve(ranges.size() + 1);
    bool placed = false;
    for (auto r : ranges) {
        if (r.second < start) {
            out.push_back(r);
        } else if (r.first > end) {
            if (!placed) {
                out.emplace_back(start, end);
                placed = true;
            }
            out.push_back(r);
        } else {
            start = std::min(start, r.first);
            end = std::max(end, r.second);
        }
    }
    if (!placed)
        out.emplace_back(start, end);
    ranges.swap(out);
}

void Remove(Ranges &ranges, uint64_t start, uint64_t end)
{
    if (start >= end)
        return;
    Ranges out;
    for (auto r : ranges) {
        if (r.second <= start || r.first >= end) {
            out.push_back(r);
            continue;
        }
        if (r.first < start)
            out.emplace_back(r.first, start);
        if (r.second > end)
            out.emplace_back(end, r.second);
    }
    ranges.swap(out);
}

Ranges Missing(const Ranges &ranges, uint64_t start, uint64_t end, uint64_t size)
{
    Ranges out;
    end = std::min(end, size);
    if (start >= end)
        return out;
    uint64_t pos = start;
    for (auto r : ranges) {
        if (r.second <= pos)
            continue;
        if (r.first >= end)
            break;
        if (r.first > pos)
            out.emplace_back(pos, r.first);
        pos = std::max(pos, r.second);
        if (pos >= end)
            break;
    }
    if (pos < end)
        out.emplace_back(pos, end);
    // Whole blocks: the start down, the end up (capped at the size); widened
    // ranges that now touch are joined.
    Ranges aligned;
    for (auto [s, e] : out) {
        uint64_t as = s / kBlock * kBlock;
        uint64_t ae = std::min(size, (e + kBlock - 1) / kBlock * kBlock);
        if (!aligned.empty() && as <= aligned.back().second)
            aligned.back().second = std::max(aligned.back().second, ae);
        else
            aligned.emplace_back(as, ae);
    }
    return aligned;
}

uint64_t Covered(const Ranges &ranges, uint64_t size)
{
    uint64_t total = 0;
    for (auto [s, e] : ranges) {
        if (s >= size)
            break;
        total += std::min(e, size) - s;
    }
    return total;
}

bool FullyResident(const Ranges &ranges, uint64_t size)
{
    return Covered(ranges, size) >= size;
}

bool BlocksAgree(const State &state, const struct stat &st)
{
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : kBlock;
    const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    Ranges recorded = state.resident;
    for (auto [a, b] : state.pending)
        Add(recorded, a, b);
    Clamp(recorded, size);
    uint64_t recordedBytes = 0;
    Ranges touched;  // the blocks that hold a recorded byte: each is allocated whole
    for (auto [a, b] : recorded) {
        recordedBytes += b - a;
        Add(touched, a / block * block, (b + block - 1) / block * block);
    }
    uint64_t required = 0;
    for (auto [a, b] : touched)
        required += b - a;
    // More allocated than recorded: a fetch cut off left bytes.
    const uint64_t slack = 2 * block * (recorded.size() + 1);
    if (allocated > recordedBytes + slack)
        return false;
    // Less allocated than recorded, residency over holes. The count also
    // holds blocks that are no data: the attribute block that holds this
    // very state (ext4 keeps an attribute of its size outside the inode),
    // the extent tree of a large file. So an allocation within a block of
    // what the ranges need proves nothing: a 4 KiB file whose only block is
    // a hole shows the attribute's block in its place. Such a file is left
    // to the mend, which looks at the holes themselves.
    return required == 0 || allocated >= required + block;
}

void Clamp(Ranges &ranges, uint64_t size)
{
    Remove(ranges, size, UINT64_MAX);
}

// --- The lock of a state -------------------------------------------------------------

namespace {

// The byte of the lock file that stands for a file: a mix of its device and
// inode, so that files next to each other spread over the bytes.
uint64_t LockSlot(dev_t dev, ino_t ino)
{
    uint64_t x = static_cast<uint64_t>(ino) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(dev);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x & ((uint64_t{1} << 30) - 1);
}

// The bytes this thread holds, for the re-entrant nested locks.
thread_local std::vector<uint64_t> heldSlots;

}  // namespace

std::string StateLockPath() { return SyncRootStoreDirectory() + "/statelocks"; }

StateLock::StateLock(dev_t dev, ino_t ino) { Lock(dev, ino); }

StateLock::StateLock(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0)
        Lock(st.st_dev, st.st_ino);
}

StateLock::StateLock(int fd, TryTag)
{
    struct stat st;
    if (fstat(fd, &st) == 0)
        Lock(st.st_dev, st.st_ino, false);
}

void StateLock::Lock(dev_t dev, ino_t ino, bool wait)
{
    const uint64_t slot = LockSlot(dev, ino);
    if (std::find(heldSlots.begin(), heldSlots.end(), slot) != heldSlots.end()) {
        nested_ = true;
        return;
    }
    // The folder is never made here: it exists wherever a sync root is
    // registered, and a process without one has no state to share.
    const int fd = open(StateLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // A try that cannot tell whether another holds the lock (no
        // descriptor to be had, say) takes it for held; only a missing
        // registration folder means there is no lock to hold.
        busy_ = !wait && errno != ENOENT;
        return;
    }
    // Each lock opens the file anew: OFD locks of one open file description
    // do not exclude each other, those of two do, also within a process.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(slot);
    fl.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) {
            busy_ = !wait && (errno == EAGAIN || errno == EACCES);
            close(fd);
            return;
        }
    }
    fd_ = fd;
    slot_ = slot;
    heldSlots.push_back(slot);
}

void StateLock::Unlock()
{
    if (nested_) {
        nested_ = false;
        return;
    }
    if (fd_ < 0)
        return;
    auto it = std::find(heldSlots.begin(), heldSlots.end(), slot_);
    if (it != heldSlots.end())
        heldSlots.erase(it);
    close(fd_);  // lets go of the lock
    fd_ = -1;
}

// --- Mending a state against the file's allocation ------------------------------------

MendReport Mend(int fd, State &state, const struct stat &st, bool punch)
{
    MendReport report;
    if (!state.placeholder || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return report;
    const auto fail = [&report] {
        report.ok = false;
        report.error = errno;
        return report;
    };
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    Ranges data;  // allocated (written) parts of [0, size)
    for (uint64_t pos = 0; pos < size;) {
        const off_t start = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (start < 0) {
            if (errno == ENXIO)
                break;  // only a hole from pos on
            return fail();
        }
        const off_t end = lseek(fd, start, SEEK_HOLE);
        if (end < 0)
            return fail();
        Add(data, static_cast<uint64_t>(start), std::min(size, static_cast<uint64_t>(end)));
        pos = static_cast<uint64_t>(end);
    }
    if (!Modified(state, st)) {
        Ranges overHoles = state.resident;
        Clamp(overHoles, size);
        for (auto [a, b] : data)
            Remove(overHoles, a, b);
        for (auto [a, b] : overHoles) {
            Remove(state.resident, a, b);
            Remove(state.pending, a, b);
        }
        report.dropped = std::move(overHoles);
    }
    if (!punch)
        return report;
    // Whole blocks only (a punch zeroes the bytes of a block it takes in
    // part): a block that holds a resident byte, or a byte past the content
    // end, stays.
    const uint64_t end = FetchableEnd(state, size);
    const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : kBlock;
    Ranges stray = data;
    Clamp(stray, end);
    for (auto [a, b] : state.resident)
        Remove(stray, a, b);
    Ranges cut;
    for (auto [a, b] : stray) {
        const uint64_t from = (a + block - 1) / block * block;
        const uint64_t to = b >= size ? (size + block - 1) / block * block : b / block * block;
        if (from < to)
            Add(cut, from, to);
    }
    for (auto [a, b] : state.resident) {
        // A range starting or ending inside a block keeps that block.
        Remove(cut, a / block * block, (b + block - 1) / block * block);
    }
    if (cut.empty())
        return report;
    const int accessMode = fcntl(fd, F_GETFL);
    int wfd = fd;
    if (accessMode < 0 || (accessMode & O_ACCMODE) == O_RDONLY) {
        wfd = OpenWritable(FdPath(fd));
        if (wfd < 0)
            return fail();
    }
    // The time the punch keeps: the file's as it is now.
    struct stat now;
    bool ok = fstat(wfd, &now) == 0;
    for (auto [a, b] : cut) {
        if (!ok)
            break;
        if (fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(a),
                      static_cast<off_t>(b - a)) != 0) {
            ok = false;
            break;
        }
        Add(report.punched, a, std::min(b, size));
    }
    const int err = errno;
    if (!report.punched.empty()) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
        futimens(wfd, times);
    }
    if (wfd != fd)
        close(wfd);
    if (!ok) {
        errno = err;
        return fail();
    }
    return report;
}

}  // namespace plat::cfstate
