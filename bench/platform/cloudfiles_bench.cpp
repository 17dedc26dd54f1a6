// Reading placeholders through a connected sync root, each beside its
// reference in the same run:
//   - a hydrated placeholder read by cat, beside an ordinary file;
//   - hydrating a placeholder by cat from a provider answering from memory,
//     beside cat of an ordinary file;
//   - the first byte of a dehydrated 4 KiB placeholder, with the process's
//     own group and through the group keeper (every event that needs a fetch
//     passes the keeper), and a read of the hydrated placeholder through the
//     keeper (no event);
//   - the first byte of the dehydrated large placeholder read by a program
//     (the whole file is fetched before its open returns), beside the same
//     byte made resident by a hydrate call of its range (what a provider
//     fetches for one small range: up to 16 MiB past it).
//   - hydrating the large placeholder, and 200 placeholders of 256 KiB by one
//     cat, with fetched data made durable by a flush before it counts as
//     resident for good (/1, as the layer does) beside recording it
//     resident at once (/0, as it did before);
// VESSIX_BENCH_CF_SIZE sets the size of the large files in MiB (default 256;
// 1024 for the 1 GiB figures). Real reads hydrate only with CAP_SYS_ADMIN on a
// file system that takes fanotify pre-content marks; otherwise the
// benchmarks say so and are skipped.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/cloudfiles.h"
#include "platform/cloudfilestesting.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/text.h"

namespace {

constexpr int kManyFiles = 200;
constexpr int64_t kManySize = 256 << 10;

struct CfBenchWorld {
    std::string dir;
    std::string content;  // the large file's bytes
    plat::CfConnectionKey key = 0;
    bool ready = false;
    std::string why;
};

// Fills the fetched range widened to at most 16 MiB past its end, as the
// service's hydration does, in 1 MiB transfers.
void CfBenchFetch(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    const auto *world = static_cast<const CfBenchWorld *>(info->callbackContext);
    int64_t size = info->fileSize;
    int64_t start = params->fetchData.requiredFileOffset;
    int64_t requiredEnd = start + params->fetchData.requiredLength;
    int64_t end = std::max(requiredEnd, params->fetchData.optionalFileOffset + params->fetchData.optionalLength);
    end = std::min({end, requiredEnd + (16 << 20), size});
    end = std::min(size, (end + 4095) / 4096 * 4096);
    // The large file's bytes; the others take the first bytes of them.
    const char *data = world->content.data();
    plat::CfOperationInfo op;
    op.connectionKey = info->connectionKey;
    op.transferKey = info->transferKey;
    op.requestKey = info->requestKey;
    for (int64_t pos = start; pos < end;) {
        int64_t n = std::min<int64_t>(1 << 20, end - pos);
        plat::CfOperationParameters p;
        p.buffer = data + pos;
        p.offset = pos;
        p.length = n;
        if (plat::Failed(plat::CfExecute(&op, &p)))
            return;
        pos += n;
    }
}

std::string CfBenchPath(const std::string &name);
bool CfBenchRun(std::initializer_list<const char *> argv);

CfBenchWorld &World();

// The files are large: they go when the run ends.
void CfBenchCleanUp()
{
    CfBenchWorld &w = World();
    if (w.key)
        plat::CfDisconnectSyncRoot(w.key);
    if (w.dir.size() > 8)
        CfBenchRun({"rm", "-rf", w.dir.c_str()});
}

CfBenchWorld &World()
{
    static CfBenchWorld w;
    if (!w.dir.empty())
        return w;
    const char *tmp = std::getenv("TMPDIR");
    w.dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-cfbench-XXXXXX";
    if (!mkdtemp(w.dir.data())) {
        w.why = "no temporary directory";
        return w;
    }
    std::atexit(CfBenchCleanUp);
    setenv("VESSIX_SYNCROOT_DIR", (w.dir + "/store").c_str(), 1);
    mkdir((w.dir + "/root").c_str(), 0755);
    const char *mib = std::getenv("VESSIX_BENCH_CF_SIZE");
    int64_t size = (mib && std::atoll(mib) > 0 ? std::atoll(mib) : 256) << 20;
    w.content.resize(static_cast<size_t>(size));
    uint32_t x = 1;
    for (auto &c : w.content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    plat::SyncRootInfo info;
    info.id = u"bench!root";
    info.path = plat::Utf8ToUtf16Lenient(w.dir + "/root");
    plat::RegisterSyncRoot(info);
    std::vector<std::pair<std::u16string, int64_t>> files{{u"big.bin", size}, {u"small.bin", 4096}};
    for (int i = 0; i < kManyFiles; ++i)
        files.emplace_back(u"many" + plat::Utf8ToUtf16Lenient(std::to_string(i)) + u".bin", kManySize);
    for (auto &[name, bytes] : files) {
        plat::CfPlaceholderCreateInfo e;
        e.relativeFileName = name.c_str();
        e.fsMetadata.fileSize = bytes;
        e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        plat::CfCreatePlaceholders(plat::WinPath(info.path), &e, 1, 0, nullptr);
    }
    int fd = open((w.dir + "/ordinary.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    for (size_t done = 0; done < w.content.size();) {
        ssize_t n = write(fd, w.content.data() + done, w.content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_FETCH_DATA, &CfBenchFetch},
                                            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::WinPath rootPath(info.path);
    if (!plat::CfReadsIntercepted(&w.why, &rootPath))
        return w;
    if (plat::Failed(plat::CfConnectSyncRoot(plat::WinPath(info.path), table, &w, 0, &w.key))) {
        w.why = "cannot connect the sync root";
        return w;
    }
    w.ready = true;
    return w;
}

std::string CfBenchPath(const std::string &name) { return World().dir + "/" + name; }

// Runs a program with its output thrown away; false unless it exits with 0.
// posix_spawn, so that starting it does not copy this process's large memory;
// the child gets an empty signal mask and default SIGPIPE.
bool CfBenchRunArgs(const std::vector<const char *> &argv);

bool CfBenchRun(std::initializer_list<const char *> argv) { return CfBenchRunArgs(std::vector<const char *>(argv)); }

bool CfBenchRunArgs(const std::vector<const char *> &argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> args;
    for (const char *a : argv)
        args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CfBenchDehydrate(const std::string &path)
{
    plat::FileHandle h = plat::CreateFile(plat::WinPath(plat::Utf8ToUtf16Lenient(path)), 0, plat::FILE_SHARE_READ,
                                          plat::OPEN_EXISTING, 0);
    if (!h)
        return false;
    plat::HRESULT hr = plat::CfDehydratePlaceholder(h, 0, -1, 0);
    plat::CloseHandle(h);
    if (plat::Failed(hr))
        std::fprintf(stderr, "dehydrating %s failed: %08x\n", path.c_str(), static_cast<unsigned>(hr));
    return plat::Succeeded(hr);
}

// Between runs (untimed): what the last run fetched is flushed and written
// back, so that each run starts from a clean page cache whether fetched data
// waits for a flush or not (without one, a run's data would never reach the
// disk before the next dehydration drops it).
void CfBenchSettle()
{
    plat::CfFlushFetchedData();
    int fd = open(World().dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

bool CfBenchReady(benchmark::State &state)
{
    if (World().ready)
        return true;
    state.SkipWithError(("real reads are not intercepted: " + World().why).c_str());
    return false;
}

void BM_CatOrdinaryFile(benchmark::State &state)
{
    std::string path = CfBenchPath("ordinary.bin");
    for (auto _ : state)
        if (!CfBenchRun({"cat", path.c_str()}))
            state.SkipWithError("cat failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(World().content.size()));
}

void BM_CatHydratedPlaceholder(benchmark::State &state)
{
    if (!CfBenchReady(state))
        return;
    std::string path = CfBenchPath("root/big.bin");
    CfBenchRun({"cat", path.c_str()});  // hydrates it
    for (auto _ : state)
        if (!CfBenchRun({"cat", path.c_str()}))
            state.SkipWithError("cat failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(World().content.size()));
}

// Times read of a placeholder of the root, dehydrated (untimed) before each run.
void CfBenchEachDehydrated(benchmark::State &state, const char *name, const char *failure,
                           const std::function<bool(const std::string &)> &read)
{
    if (!CfBenchReady(state))
        return;
    std::string path = CfBenchPath(std::string("root/") + name);
    for (auto _ : state) {
        state.PauseTiming();
        CfBenchSettle();
        if (!CfBenchDehydrate(path)) {
            state.SkipWithError("cannot dehydrate");
            break;
        }
        state.ResumeTiming();
        if (!read(path))
            state.SkipWithError(failure);
    }
}

bool CfBenchHeadByte(const std::string &path) { return CfBenchRun({"head", "-c", "1", path.c_str()}); }

void BM_HydrateByCat(benchmark::State &state)
{
    CfBenchEachDehydrated(state, "big.bin", "cat failed",
                          [](const std::string &path) { return CfBenchRun({"cat", path.c_str()}); });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(World().content.size()));
}

void BM_HydrateByCatDurable(benchmark::State &state)
{
    plat::SetCfDurableFetches(state.range(0) != 0);
    CfBenchEachDehydrated(state, "big.bin", "cat failed",
                          [](const std::string &path) { return CfBenchRun({"cat", path.c_str()}); });
    plat::SetCfDurableFetches(true);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(World().content.size()));
}

// 200 placeholders of 256 KiB, dehydrated (untimed) before each run, read by
// one cat.
void BM_Hydrate200SmallFilesByCat(benchmark::State &state)
{
    if (!CfBenchReady(state))
        return;
    plat::SetCfDurableFetches(state.range(0) != 0);
    std::vector<std::string> paths;
    for (int i = 0; i < kManyFiles; ++i)
        paths.push_back(CfBenchPath("root/many" + std::to_string(i) + ".bin"));
    std::vector<const char *> argv{"cat"};
    for (const std::string &p : paths)
        argv.push_back(p.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        CfBenchSettle();
        bool ok = true;
        for (const std::string &p : paths)
            ok = ok && CfBenchDehydrate(p);
        if (!ok) {
            state.SkipWithError("cannot dehydrate");
            break;
        }
        state.ResumeTiming();
        if (!CfBenchRunArgs(argv))
            state.SkipWithError("cat failed");
    }
    plat::SetCfDurableFetches(true);
    state.SetBytesProcessed(state.iterations() * kManyFiles * kManySize);
}

void BM_FirstByteOfDehydrated4K(benchmark::State &state)
{
    CfBenchEachDehydrated(state, "small.bin", "head failed", CfBenchHeadByte);
}

// Connects the root again with the engine reading the group itself, or the
// keeper's events (a keeper of its own, started in the bench's folder).
bool CfBenchReconnect(bool throughKeeper)
{
    CfBenchWorld &w = World();
    if (w.key)
        plat::CfDisconnectSyncRoot(w.key);
    w.key = 0;
    plat::CfShutdownEngine();
    if (throughKeeper)
        plat::SetCfGroupKeeper(VX_GUARD_PROGRAM, w.dir + "/guard");
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_FETCH_DATA, &CfBenchFetch},
                                            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    bool ok = plat::Succeeded(plat::CfConnectSyncRoot(plat::WinPath(plat::Utf8ToUtf16Lenient(w.dir + "/root")), table,
                                                      &w, 0, &w.key));
    return ok && plat::CfGroupKept() == throughKeeper;
}

void BM_FirstByteOfDehydrated4KThroughKeeper(benchmark::State &state)
{
    if (!CfBenchReady(state))
        return;
    if (!CfBenchReconnect(true))
        state.SkipWithError("no keeper");
    else
        CfBenchEachDehydrated(state, "small.bin", "head failed", CfBenchHeadByte);
    CfBenchReconnect(false);
}

// A read of a hydrated placeholder raises no event: through the keeper as
// with an ordinary file.
void BM_FirstByteOfHydrated4KThroughKeeper(benchmark::State &state)
{
    if (!CfBenchReady(state))
        return;
    std::string path = CfBenchPath("root/small.bin");
    if (!CfBenchReconnect(true) || !CfBenchHeadByte(path)) {
        state.SkipWithError("no keeper");
    } else {
        for (auto _ : state)
            if (!CfBenchHeadByte(path))
                state.SkipWithError("head failed");
    }
    CfBenchReconnect(false);
}

void BM_FirstByteOfDehydratedLarge(benchmark::State &state)
{
    CfBenchEachDehydrated(state, "big.bin", "head failed", CfBenchHeadByte);
}

void BM_FirstByteOfLargeByHydrateCall(benchmark::State &state)
{
    CfBenchEachDehydrated(state, "big.bin", "the hydrate call failed", [](const std::string &path) {
        return plat::Succeeded(plat::CfTestRead(plat::WinPath(plat::Utf8ToUtf16Lenient(path)), 0, 1, 0, 0, u"head"));
    });
}

void BM_FirstByteOfOrdinaryFile(benchmark::State &state)
{
    std::string path = CfBenchPath("ordinary.bin");
    for (auto _ : state)
        if (!CfBenchRun({"head", "-c", "1", path.c_str()}))
            state.SkipWithError("head failed");
}

}  // namespace

BENCHMARK(BM_CatOrdinaryFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatHydratedPlaceholder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HydrateByCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HydrateByCatDurable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Hydrate200SmallFilesByCat)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstByteOfOrdinaryFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstByteOfDehydrated4K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstByteOfDehydrated4KThroughKeeper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstByteOfHydrated4KThroughKeeper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstByteOfDehydratedLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstByteOfLargeByHydrateCall)->Unit(benchmark::kMillisecond)->UseRealTime();
