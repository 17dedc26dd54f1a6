// Named events are POSIX shared-memory objects of one small record: a marker
// that tells an event from any other descriptor and the signalled flag, which
// waiters sleep on with a shared futex.

#include "platform/namedevent.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/process.h"

namespace plat {

namespace {

// Gives processes of one user a named flag to wait on: the name becomes a shared-memory object,
// and setting, resetting and waiting act on the record mapped from it. The handle is the object's
// descriptor, and a per-process table leads from it to the record. Creating and opening fill the
// table, a descriptor inherited from a parent is added on its first use, and closing takes the
// entry out. The flag stays set until it is reset, so one set releases current and later waiters
// alike.
constexpr uint32_t kNamedEventMarker = 0x56784576;  // "vExV"
// With a ten-digit uid the prefix added by NamedEventObjectName is 19 bytes, so the longest object
// name is 219 bytes, below the 255 Linux allows.
constexpr size_t kNamedEventMaxName = 200;

struct NamedEventRecord {
    std::atomic<uint32_t> marker;
    std::atomic<uint32_t> signalled;
};
static_assert(sizeof(NamedEventRecord) == 8);

// The creator flag decides who removes the name on close; an entry for an inherited descriptor has
// it false and an empty objectName.
struct OpenNamedEventEntry {
    NamedEventRecord *record = nullptr;
    bool creator = false;
    std::string objectName;
};

std::mutex &NamedEventTableMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<int, OpenNamedEventEntry> &NamedEventTable()
{
    static std::map<int, OpenNamedEventEntry> table;
    return table;
}

// Whether the object behind a descriptor belongs to this user and no one
// else may open it for writing.
bool NamedEventObjectIsOwn(int fd)
{
    struct stat st;
    // Group and other bits must all be zero: 0600 passes, 0620 leaves 020 and is refused.
    return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The record of a descriptor: from the table, or, for a descriptor this
// process received from its parent, mapped now when it is an event at all.
NamedEventRecord *NamedEventLookup(NamedEventHandle handle)
{
    if (handle < 0)
        return nullptr;
    // Held through the mapping as well, so two threads using an inherited handle for the first
    // time cannot both map it.
    std::lock_guard<std::mutex> lock(NamedEventTableMutex());
    auto &table = NamedEventTable();
    auto found = table.find(handle);
    if (found != table.end())
        return found->second.record;
    struct stat st;
    // The size is checked before the mapping is read, as touching a page beyond the end of a file
    // raises SIGBUS.
    if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(NamedEventRecord)) ||
        !NamedEventObjectIsOwn(handle))
        return nullptr;
    void *mapped = mmap(nullptr, sizeof(NamedEventRecord), PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    auto *record = static_cast<NamedEventRecord *>(mapped);
    if (record->marker.load() != kNamedEventMarker) {
        munmap(mapped, sizeof(NamedEventRecord));
        return nullptr;
    }
    // Kept until CloseNamedEvent; closing the descriptor any other way would leave an entry for a
    // reused descriptor number to find.
    table[handle] = OpenNamedEventEntry{record, false, std::string()};
    return record;
}

long NamedEventFutex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

NamedEventHandle NamedEventOpenObject(std::string_view name, bool create, bool initiallySignalled, bool *existed)
{
    if (name.empty() || name.size() > kNamedEventMaxName) {
        SetLastError(ERROR_INVALID_NAME);
        return kInvalidNamedEvent;
    }
    const std::string objectName = NamedEventObjectName(name);
    bool made = false;
    int fd = -1;
    // O_EXCL tells whether this call made the object, as only the maker sizes and initialises it.
    // EEXIST falls through to a plain open, where initiallySignalled has no effect.
    if (create) {
        fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        made = fd >= 0;
        if (fd < 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return kInvalidNamedEvent;
        }
    }
    if (fd < 0)
        fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return kInvalidNamedEvent;
    }
    // The shared-memory folder is everyone's: an object another user made
    // under this user's name (to fake the event's state) is refused.
    if (!made && !NamedEventObjectIsOwn(fd)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return kInvalidNamedEvent;
    }
    if (made && ftruncate(fd, sizeof(NamedEventRecord)) != 0) {
        const int err = errno;
        shm_unlink(objectName.c_str());
        close(fd);
        SetLastErrorFromErrno(err);
        return kInvalidNamedEvent;
    }
    void *mapped = mmap(nullptr, sizeof(NamedEventRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        const int err = errno;
        if (made)
            shm_unlink(objectName.c_str());
        close(fd);
        SetLastErrorFromErrno(err);
        return kInvalidNamedEvent;
    }
    auto *record = static_cast<NamedEventRecord *>(mapped);
    if (made) {
        // The marker goes last: a new object is zero-filled, so an opener that sees the marker
        // also sees the initial state.
        record->signalled.store(initiallySignalled ? 1 : 0);
        record->marker.store(kNamedEventMarker);
    } else if (record->marker.load() != kNamedEventMarker) {
        // Not (yet) an event: someone else's object, or one being made.
        munmap(mapped, sizeof(NamedEventRecord));
        close(fd);
        SetLastError(ERROR_INVALID_HANDLE);
        return kInvalidNamedEvent;
    }
    if (existed)
        *existed = !made;
    std::lock_guard<std::mutex> lock(NamedEventTableMutex());
    NamedEventTable()[fd] = OpenNamedEventEntry{record, made, objectName};
    return fd;
}

}  // namespace

// Separators become dashes because a shared-memory name may hold no slash but the first: for uid
// 1000, Local\Ready becomes /vessix-1000-Local-Ready. Names that differ only in separators and
// dashes therefore share one object.
std::string NamedEventObjectName(std::string_view name)
{
    std::string out = "/vessix-" + std::to_string(getuid()) + "-";
    for (char c : name)
        out.push_back(c == '\\' || c == '/' ? '-' : c);
    return out;
}

// Removes only the name; handles already open keep their object, and a later create makes a new
// one.
void DeleteNamedEventName(std::string_view name)
{
    if (!name.empty() && name.size() <= kNamedEventMaxName)
        shm_unlink(NamedEventObjectName(name).c_str());
}

NamedEventHandle CreateNamedEvent(std::string_view name, bool initiallySignalled, bool *existed)
{
    return NamedEventOpenObject(name, true, initiallySignalled, existed);
}

NamedEventHandle OpenNamedEvent(std::string_view name)
{
    return NamedEventOpenObject(name, false, false, nullptr);
}

bool SetNamedEvent(NamedEventHandle handle)
{
    NamedEventRecord *record = NamedEventLookup(handle);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Stored before the wake, so that a waiter about to sleep is turned back by the kernel's own
    // comparison of the flag with 0.
    record->signalled.store(1);
    NamedEventFutex(&record->signalled, FUTEX_WAKE, INT_MAX, nullptr);
    return true;
}

bool ResetNamedEvent(NamedEventHandle handle)
{
    NamedEventRecord *record = NamedEventLookup(handle);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    record->signalled.store(0);
    return true;
}

// Does not consume the signal. The flag is tested before the timeout, so 0 polls once and a set
// event wins over an expired deadline.
uint32_t WaitForNamedEvent(NamedEventHandle handle, uint32_t timeoutMs)
{
    NamedEventRecord *record = NamedEventLookup(handle);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (record->signalled.load() != 0)
            return WAIT_OBJECT_0;
        if (timeoutMs == 0)
            return WAIT_TIMEOUT;
        timespec wait{};
        const timespec *waitPointer = nullptr;
        if (timeoutMs != INFINITE) {
            // FUTEX_WAIT takes a relative time, so what is left is worked out anew on each round;
            // 1.5 s left gives tv_sec 1 and tv_nsec 500000000.
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0))
                return WAIT_TIMEOUT;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            waitPointer = &wait;
        }
        // The result is not needed: a wake, a timeout, a signal or a flag already changed all lead
        // back to the tests above.
        NamedEventFutex(&record->signalled, FUTEX_WAIT, 0, waitPointer);
    }
}

// No thread may still be using the handle, as its record is unmapped here. The entry leaves the
// table before the descriptor is closed, so a reused number cannot find it.
void CloseNamedEvent(NamedEventHandle handle)
{
    if (handle < 0)
        return;
    OpenNamedEventEntry entry;
    {
        std::lock_guard<std::mutex> lock(NamedEventTableMutex());
        auto &table = NamedEventTable();
        auto found = table.find(handle);
        if (found == table.end())
            return;
        entry = found->second;
        table.erase(found);
    }
    if (entry.creator)
        shm_unlink(entry.objectName.c_str());
    munmap(entry.record, sizeof(NamedEventRecord));
    close(handle);
}

}  // namespace plat
