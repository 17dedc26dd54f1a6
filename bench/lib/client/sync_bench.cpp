// A sync of many small files from the test server into an empty workspace,
// beside a plain program of our own writing the same files with
// open/write/close: the ratio shows what the client and the path mapping
// cost per received file. A second plain program commits each file as the
// client does (temporary name, time, rename): the floor of that way of
// writing; a third as it commits a new file (made without a name, time, linked
// at its name). Each runs with the files spread over folders and
// with all of them in one folder, so a cost that grows with the size of a
// folder shows as a gap between the two.
//
// 10,000 files of 2 KiB by default; VX_BENCH_SYNC_FILES sets the count
// (VX_BENCH_SYNC_FILES=2000 bench_client --benchmark_filter=Sync).

#include "bench/benchserver.h"
#include "bench/quietclientuser.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientcommits.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "server/testserver.h"
#include "tempfolder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kSyncFileSize = 2048;

int SyncFileCount()
{
    static const int count = [] {
        const char *n = std::getenv("VX_BENCH_SYNC_FILES");
        int value = n ? std::atoi(n) : 10000;
        return value > 0 ? value : 10000;
    }();
    return count;
}

// The workspace-relative path of file i: in one of 100 folders, or all in one.
std::string SyncRelativePath(int i, int folders)
{
    char name[64];
    std::snprintf(name, sizeof name, "d%03d/f%05d.bin", i % folders, i);
    return name;
}

std::string SyncContent(int i)
{
    std::string content(kSyncFileSize, '\0');
    unsigned x = 2654435761u * static_cast<unsigned>(i + 1);
    for (char &c : content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return content;
}

class SyncBenchDir {
public:
    SyncBenchDir() : dir(vxtemp::MakeTempFolder("vx-syncbench")) {}
    ~SyncBenchDir()
    {
        if (!dir.empty())
            vxtemp::RemoveTree(dir);
    }
    std::string dir;
};

void BM_SyncSmallFiles(benchmark::State &state)
{
    const int folders = static_cast<int>(state.range(0));
    // Without the disk the file handlers write nothing: what is left is the
    // protocol and the server.
    const bool toDisk = state.range(1) != 0;
    // Threads that commit the received files (-1: the default for this
    // machine, 0: every file committed on the receiving thread).
    ReceivedFileCommits::SetThreads(static_cast<int>(state.range(2)));
    const int count = SyncFileCount();
    SyncBenchDir temp;
    const std::string ws = temp.dir + "/ws";

    vxtest::TestFixture fixture;
    vxtest::FixtureClient client;
    client.name = "ws1";
    client.root = ws;
    fixture.clients["ws1"] = client;
    for (int i = 0; i < count; ++i) {
        vxtest::DepotFile f;
        f.path = "//depot/" + SyncRelativePath(i, folders);
        f.type = "binary";
        f.content = SyncContent(i);
        fixture.AddFile(std::move(f));
    }
    vxtest::TestServer server(fixture);
    if (!benchfigures::StartBenchServer(server, state))
        return;
    Tunables::Set(toDisk ? "filesys.client.nullsync=0" : "filesys.client.nullsync=1");
    for (auto _ : state) {
        state.PauseTiming();
        vxtemp::RemoveTree(ws);
        state.ResumeTiming();
        benchfigures::QuietClientUser ui;
        ClientApi api;
        api.SetPort(server.Address().c_str());
        api.SetUser("bench");
        api.SetClient("ws1");
        api.SetCharset("none");
        Error e;
        api.Init(&e);
        const char *argv[] = { "-f", "-q" };
        api.SetArgv(2, argv);
        api.Run("sync", &ui);
        api.Final(&e);
        if (e.Test() || ui.errors) {
            state.SkipWithError("sync failed");
            break;
        }
    }
    server.Stop();
    Tunables::Set("filesys.client.nullsync=0");
    ReceivedFileCommits::SetThreads(-1);
    struct stat st {};
    if (toDisk &&
        (stat((ws + "/" + SyncRelativePath(count - 1, folders)).c_str(), &st) != 0 || st.st_size != kSyncFileSize))
        state.SkipWithError("the last file did not arrive");
    state.SetItemsProcessed(state.iterations() * count);
}

// One file written by a plain program: straight under its name, or (committed)
// as the client commits it, under a temporary name beside it that is written,
// given its time, closed and renamed onto the target. Read-only, as a sync
// leaves them.
enum class Writing { Plain, Committed, Linked };

bool WritePlainFile(const std::string &path, const std::string &content, int i, Writing how)
{
    const struct timespec times[2] = { { 0, UTIME_OMIT }, { 1700000000, 0 } };
    if (how == Writing::Linked) {
        int fd = open(path.substr(0, path.rfind('/')).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0444);
        bool ok = fd >= 0 && write(fd, content.data(), content.size()) == kSyncFileSize;
        ok = ok && futimens(fd, times) == 0;
        ok = ok && linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, path.c_str(),
                          AT_SYMLINK_FOLLOW) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    if (how == Writing::Plain) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
        bool ok = fd >= 0 && write(fd, content.data(), content.size()) == kSyncFileSize;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    const std::string tempPath = path.substr(0, path.rfind('/')) + "/t" + std::to_string(i) + ".tmp";
    int fd = open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    bool ok = fd >= 0 && write(fd, content.data(), content.size()) == kSyncFileSize;
    ok = ok && futimens(fd, times) == 0;
    if (fd >= 0)
        close(fd);
    return ok && rename(tempPath.c_str(), path.c_str()) == 0;
}

// The same files written by a plain program, each folder made when its first
// file comes.
void WriteSmallFiles(benchmark::State &state, Writing how)
{
    const int folders = static_cast<int>(state.range(0));
    const int count = SyncFileCount();
    SyncBenchDir temp;
    const std::string ws = temp.dir + "/ws";
    std::vector<std::string> contents;
    contents.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        contents.push_back(SyncContent(i));
    for (auto _ : state) {
        state.PauseTiming();
        vxtemp::RemoveTree(ws);
        state.ResumeTiming();
        mkdir(ws.c_str(), 0777);
        std::set<int> made;
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            const std::string path = ws + "/" + SyncRelativePath(i, folders);
            if (made.insert(i % folders).second)
                mkdir(path.substr(0, path.rfind('/')).c_str(), 0777);
            ok = WritePlainFile(path, contents[i], i, how);
        }
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The reference.
void BM_WriteSmallFilesPlain(benchmark::State &state)
{
    WriteSmallFiles(state, Writing::Plain);
}

// The floor under a file committed under a temporary name.
void BM_WriteSmallFilesCommitted(benchmark::State &state)
{
    WriteSmallFiles(state, Writing::Committed);
}

// The floor under a new file committed as the client commits it.
void BM_WriteSmallFilesLinked(benchmark::State &state)
{
    WriteSmallFiles(state, Writing::Linked);
}

} // namespace

// Arguments: the number of folders the files are spread over.
BENCHMARK(BM_WriteSmallFilesPlain)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteSmallFilesCommitted)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteSmallFilesLinked)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Arguments of the sync: folders, and 1 to write the files (0: the protocol
// alone).
BENCHMARK(BM_SyncSmallFiles)
    ->Args({ 100, 1, -1 })
    ->Args({ 1, 1, -1 })
    ->Args({ 100, 1, 0 })
    ->Args({ 100, 1, 1 })
    ->Args({ 100, 1, 2 })
    ->Args({ 100, 0, -1 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
