// Hooks of the cloud-files layer that only tests and benchmarks call
// (platform/cloudfilestesting.h): in-process reads, the fetch timeout, the
// recorded progress, whether a file is watched, the flush on demand.

#include "platform/cloudfilestesting.h"
#include "platform/linux/cfcore.h"

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/path.h"
#include "platform/linux/cfproc.h"

namespace plat {

using namespace cfcore;

// The mapped path's text goes along as the reader's path, which is what CfAbortTestReads later
// matches on. The descriptor stays open for the whole call and is closed here whatever the result.
HRESULT CfTestRead(const WinPath &path, int64_t requiredOffset, int64_t requiredLength,
                   int64_t optionalOffset, int64_t optionalLength, const std::u16string &processName)
{
    PosixPath p;
    if (!MapPath(path, p))
        return HResultFromLastError();
    if (requiredOffset < 0 || requiredLength < 0)
        return E_INVALIDARG;
    // With O_PATH a final link is opened itself rather than followed, and no data access is asked
    // for.
    int fd = open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return HResultFromWin32(Win32FromErrno(errno));
    uint64_t start = static_cast<uint64_t>(requiredOffset);
    // Both values are non-negative int64_t, so the unsigned sum cannot wrap: offset 4096 and
    // length 8192 give [4096, 12288), length 0 an empty range.
    uint64_t end = requiredLength == 0 ? start : start + static_cast<uint64_t>(requiredLength);
    HRESULT hr = ReadAndWait(fd, start, end, ReaderKind::Test, p.Text(), OwnProcessInfo(processName),
                             optionalOffset, optionalLength);
    close(fd);
    return hr;
}

void CfAbortTestReads(const WinPath &path)
{
    PosixPath p;
    if (!MapPath(path, p))
        return;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    // Collected first, so that the walk over e.readers does not depend on what ReaderGoneLocked
    // does to that container.
    std::vector<CfReader *> gone;
    for (CfReader *r : e.readers)
        if (r->kind == ReaderKind::Test && !r->answered && r->testPath == p.Text())
            gone.push_back(r);
    for (CfReader *r : gone)
        ReaderGoneLocked(e, *r);
}

void SetCfFetchTimeoutMs(int64_t milliseconds)
{
    // Zero or a negative value restores the default. Set before the wake below, so that whoever it
    // rouses finds the new timeout.
    cfFetchTimeoutMs = milliseconds > 0 ? milliseconds : kCfDefaultTimeoutMs;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    Wake(e);
}

// Returns a copy of (completed, total) pairs, oldest first, as CfReportProviderProgress kept them;
// empty for a path without reports.
std::vector<std::pair<int64_t, int64_t>> CfRecordedProgress(const std::string &posixPath)
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    auto it = e.progress.find(posixPath);
    return it == e.progress.end() ? std::vector<std::pair<int64_t, int64_t>>{} : it->second;
}

void CfClearRecordedProgress()
{
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    e.progress.clear();
}

void CfFlushFetchedData()
{
    const std::shared_ptr<CfEngine> engine = CurrentEngine();
    if (!engine)
        return;
    CfEngine &e = *engine;
    std::unique_lock<std::mutex> lock(e.mu);
    if (!e.flusher.joinable())
        return;
    // The ticket names this request: if flushAsked was 4, the wait ends once flushDone reaches 5
    // or more, so a flush for a later caller serves too. The wait lets go of the mutex, and also
    // ends when the flusher is no longer joinable.
    const uint64_t ticket = ++e.flushAsked;
    e.flushCv.notify_all();
    e.flushCv.wait(lock, [&] { return e.flushDone >= ticket || !e.flusher.joinable(); });
}

// While on, RecordResidentLocked records newly fetched ranges as pending as well as resident.
void SetCfDurableFetches(bool durable) { cfDurableFetches = durable; }

// Matches by device and inode, so every hard link of a file gets the same answer; a final link is
// not followed.
bool CfFileWatched(const WinPath &path)
{
    PosixPath p;
    struct stat st;
    if (!MapPath(path, p) || lstat(p.c_str(), &st) != 0)
        return false;
    const std::shared_ptr<CfEngine> engine = Engine();
    CfEngine &e = *engine;
    std::lock_guard<std::mutex> lock(e.mu);
    for (auto &[k, c] : e.connections)
        if (c->watched.count({st.st_dev, st.st_ino}))
            return true;
    return false;
}

uint64_t CfRootWalks() { return cfRootWalks.load(); }

// RecordResidentLocked calls the step with "stored" after a successful store, without the engine's
// mutex but still under the file's StateLock. An empty function turns it off.
void SetCfTestStep(std::function<void(const char *step)> step) { cfTestStep = std::move(step); }

}  // namespace plat
