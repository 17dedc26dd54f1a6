// A start of the program through the group keeper: a keeper started fresh
// and a sync root connected, to the first answered read of a dehydrated
// placeholder there, with many placeholders in the root (the argument; made
// untimed, 4 KiB each, 1,000 a folder) beside the same start with a root
// holding that one placeholder only, in turns. It prints the medians, their
// ratio and the walks of the root a start made, by the program and by the
// keeper (the goal: one walk of each root per start).
//
// Each side has a registration store of its own, so that its keeper walks
// its root only. The benchmark sets VESSIX_SYNCROOT_DIR while it runs and
// shuts the process's cloud-files engine down after each start: run it
// alone (--benchmark_filter=BM_StartToFirstRead). It needs what real reads
// need (CAP_SYS_ADMIN for the keeper, a file system that takes fanotify
// pre-content marks); otherwise it says so and is skipped.
// VESSIX_BENCH_START_ROUNDS sets the rounds (default 5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/benchfigures.h"
#include "platform/cloudfiles.h"
#include "platform/cloudfilestesting.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/text.h"
#include "platform/linux/keeperclient.h"
#include "keeperend.h"

extern char **environ;

namespace keeperstartbench {

constexpr int64_t kFileSize = 4096;
constexpr int kPerFolder = 1000;

plat::WinPath W(const std::string &posix) { return plat::WinPath(plat::Utf8ToUtf16Lenient(posix)); }

void Fetch(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    static const std::string content(kFileSize, 'x');
    plat::CfOperationInfo op;
    op.connectionKey = info->connectionKey;
    op.transferKey = info->transferKey;
    op.requestKey = info->requestKey;
    plat::CfOperationParameters p;
    p.buffer = content.data();
    p.offset = params->fetchData.requiredFileOffset;
    p.length = std::min<int64_t>(kFileSize - p.offset, static_cast<int64_t>(content.size()));
    plat::CfExecute(&op, &p);
}

// Runs a program with its output thrown away; false unless it exits with 0.
bool Run(std::vector<const char *> argv)
{
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    return err == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Placeholders of kFileSize in folder, named by number.
bool MakePlaceholders(const std::string &folder, int first, int count)
{
    std::vector<std::u16string> names;
    std::vector<plat::CfPlaceholderCreateInfo> infos(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        names.push_back(u"f" + plat::Utf8ToUtf16Lenient(std::to_string(first + i)) + u".bin");
    for (int i = 0; i < count; ++i) {
        infos[static_cast<size_t>(i)].relativeFileName = names[static_cast<size_t>(i)].c_str();
        infos[static_cast<size_t>(i)].fsMetadata.fileSize = kFileSize;
        infos[static_cast<size_t>(i)].flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    }
    return plat::Succeeded(
        plat::CfCreatePlaceholders(W(folder), infos.data(), static_cast<uint32_t>(count), 0, nullptr));
}

// The placeholder the start reads, dehydrated again.
bool RenewTarget(const std::string &root)
{
    unlink((root + "/first.bin").c_str());
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"first.bin";
    e.fsMetadata.fileSize = kFileSize;
    e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    return plat::Succeeded(plat::CfCreatePlaceholders(W(root), &e, 1, 0, nullptr));
}

// A side: a root and the store that registers it alone.
struct Side {
    std::string root, store;
};

bool MakeSide(Side &side, const std::string &base, const char *name, int placeholders)
{
    side.root = base + "/" + name;
    side.store = base + "/" + name + "-store";
    mkdir(side.root.c_str(), 0755);
    setenv("VESSIX_SYNCROOT_DIR", side.store.c_str(), 1);
    plat::SyncRootInfo info;
    info.id = plat::Utf8ToUtf16Lenient(std::string("start!") + name);
    info.path = W(side.root).Text();
    if (plat::Failed(plat::RegisterSyncRoot(info)))
        return false;
    for (int made = 0; made < placeholders; made += kPerFolder) {
        const std::string folder = side.root + "/d" + std::to_string(made / kPerFolder);
        mkdir(folder.c_str(), 0755);
        if (!MakePlaceholders(folder, made, std::min(kPerFolder, placeholders - made)))
            return false;
    }
    return RenewTarget(side.root);
}

struct StartFigures {
    double seconds = -1;
    int64_t programWalks = 0, keeperWalks = 0;
};

// One start: a fresh keeper, the root connected, the first byte read.
StartFigures Start(const Side &side, const std::string &keeperFolder, std::string &why)
{
    StartFigures f;
    setenv("VESSIX_SYNCROOT_DIR", side.store.c_str(), 1);
    if (!RenewTarget(side.root)) {
        why = "cannot make the placeholder read";
        return f;
    }
    const uint64_t walksBefore = plat::CfRootWalks();
    const std::string target = side.root + "/first.bin";
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_FETCH_DATA, &Fetch},
                                            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::CfConnectionKey key = 0;
    const auto begin = std::chrono::steady_clock::now();
    plat::SetCfGroupKeeper(VX_GUARD_PROGRAM, keeperFolder);
    const bool connected = plat::Succeeded(plat::CfConnectSyncRoot(W(side.root), table, nullptr, 0, &key));
    const bool read = connected && plat::CfGroupKept() && Run({"head", "-c", "1", target.c_str()});
    const auto end = std::chrono::steady_clock::now();
    f.programWalks = static_cast<int64_t>(plat::CfRootWalks() - walksBefore);
    if (connected)
        plat::CfDisconnectSyncRoot(key);
    const bool kept = plat::CfGroupKept();
    plat::CfShutdownEngine();
    f.keeperWalks = vxtest::EndKeeperCountingWalks(keeperFolder);
    if (!read)
        why = !connected ? "cannot connect the root" : !kept ? "no keeper" : "the read failed";
    else
        f.seconds = std::chrono::duration<double>(end - begin).count();
    return f;
}

void BM_StartToFirstRead(benchmark::State &state)
{
    const int placeholders = static_cast<int>(state.range(0));
    const char *roundsText = std::getenv("VESSIX_BENCH_START_ROUNDS");
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
    const char *tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-startbench-XXXXXX";
    if (!mkdtemp(base.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const char *oldStore = std::getenv("VESSIX_SYNCROOT_DIR");
    const std::string savedStore = oldStore ? oldStore : "";
    plat::CfShutdownEngine();
    Side full, empty;
    std::string why;
    if (!MakeSide(full, base, "full", placeholders) || !MakeSide(empty, base, "empty", 0))
        why = "cannot make the placeholders";
    plat::WinPath rootPath = W(full.root);
    if (why.empty() && !plat::CfReadsIntercepted(&why, &rootPath) && why.empty())
        why = "real reads are not intercepted";
    plat::CfShutdownEngine();
    std::vector<double> fullTimes, emptyTimes;
    int64_t programWalks = 0, keeperWalks = 0;
    int starts = 0;
    for (auto _ : state) {
        for (int r = 0; r < rounds && why.empty(); ++r) {
            // The two sides take turns going first.
            for (int turn = 0; turn < 2 && why.empty(); ++turn) {
                const bool withFull = (turn + r) % 2 == 0;
                const std::string folder = base + "/guard" + std::to_string(r) + (withFull ? "f" : "e");
                StartFigures f = Start(withFull ? full : empty, folder, why);
                if (f.seconds < 0)
                    break;
                (withFull ? fullTimes : emptyTimes).push_back(f.seconds);
                if (withFull) {
                    programWalks += f.programWalks;
                    keeperWalks += f.keeperWalks;
                    ++starts;
                }
            }
        }
        if (!why.empty())
            state.SkipWithError(why.c_str());
    }
    if (oldStore)
        setenv("VESSIX_SYNCROOT_DIR", savedStore.c_str(), 1);
    else
        unsetenv("VESSIX_SYNCROOT_DIR");
    Run({"rm", "-rf", base.c_str()});
    const double fullMedian = benchfigures::Median(fullTimes), emptyMedian = benchfigures::Median(emptyTimes);
    if (fullMedian > 0 && emptyMedian > 0 && starts > 0) {
        state.counters["full ms"] = fullMedian * 1e3;
        state.counters["empty ms"] = emptyMedian * 1e3;
        state.counters["ratio"] = fullMedian / emptyMedian;
        state.counters["program walks"] = static_cast<double>(programWalks) / starts;
        state.counters["keeper walks"] = static_cast<double>(keeperWalks) / starts;
        std::printf("start to the first answered read, %d placeholders: %.1f ms median beside %.1f ms with an empty "
                    "root (%.2fx); walks of the root per start: %.2f by the program, %.2f by the keeper\n",
                    placeholders, fullMedian * 1e3, emptyMedian * 1e3, fullMedian / emptyMedian,
                    static_cast<double>(programWalks) / starts, static_cast<double>(keeperWalks) / starts);
    }
}

}  // namespace keeperstartbench

BENCHMARK(keeperstartbench::BM_StartToFirstRead)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
