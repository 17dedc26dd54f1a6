// Reconcile over a large workspace beside `find` over the same tree (names
// only, and with sizes and times; BM_ReconcileBesideFind runs them in turns
// and reports the ratios): the ratio shows what the walk costs per file beyond listing it (status, the
// mapping table, the ignore rules and the messages to the server). The
// reconcile that sends each file's size and time stands beside the find that
// prints them. Content
// matching of one file against many candidates, with comparisons in the
// handler's thread and on 32 worker threads.
//
// The tree holds 100,000 empty files in 100 folders by default;
// VX_BENCH_RECONCILE_FILES sets the count. It is made once, before timing.

#include "bench/quietclientuser.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "server/testserver.h"
#include "tempfolder.h"

#include <benchmark/benchmark.h>

#include "bench/benchfigures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using benchfigures::Median;

int ReconcileFileCount()
{
    static const int count = [] {
        const char *n = std::getenv("VX_BENCH_RECONCILE_FILES");
        int value = n ? std::atoi(n) : 100000;
        return value > 0 ? value : 100000;
    }();
    return count;
}

// A workspace made once per process and removed at exit.
class ReconcileTree {
public:
    static ReconcileTree &Big()
    {
        static ReconcileTree tree(ReconcileFileCount());
        return tree;
    }

    explicit ReconcileTree(int files)
    {
        char templ[] = "/tmp/vx-reconcilebench-XXXXXX";
        const char *made = mkdtemp(templ);
        dir = made ? made : "";
        root = dir + "/ws";
        mkdir(root.c_str(), 0700);
        for (int i = 0; i < 100; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/d%03d", i);
            mkdir((root + name).c_str(), 0700);
        }
        for (int i = 0; i < files; ++i) {
            char name[48];
            std::snprintf(name, sizeof name, "/d%03d/f%06d.txt", i % 100, i);
            int fd = open((root + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
    }
    ~ReconcileTree()
    {
        if (!dir.empty())
            vxtemp::RemoveTree(dir);
    }

    std::string dir;
    std::string root;
};

bool ReconcileRun(vxtest::TestServer &server, const std::vector<const char *> &args)
{
    benchfigures::QuietClientUser ui;
    ClientApi api;
    api.SetPort(server.Address().c_str());
    api.SetUser("bench");
    api.SetClient("ws1");
    api.SetCharset("none");
    Error e;
    api.Init(&e);
    api.SetArgv(static_cast<int>(args.size()), args.data());
    api.Run("reconcile", &ui);
    api.Final(&e);
    return !e.Test() && !ui.errors;
}

// The server's side of the tree: the workspace ws1 rooted at it.
vxtest::TestFixture ReconcileFixture(const ReconcileTree &tree)
{
    vxtest::TestFixture fixture;
    vxtest::FixtureClient client;
    client.name = "ws1";
    client.root = tree.root;
    fixture.clients["ws1"] = client;
    return fixture;
}

// Starts the server on loopback; false, the benchmark skipped with the
// reason, when it cannot.
bool StartReconcileServer(benchmark::State &state, vxtest::TestServer &server)
{
    std::string error;
    if (server.Start("tcp:127.0.0.1:0", &error))
        return true;
    state.SkipWithError(error.c_str());
    return false;
}

void BM_ReconcileAddTree(benchmark::State &state)
{
    ReconcileTree &tree = ReconcileTree::Big();
    vxtest::TestServer server(ReconcileFixture(tree));
    if (!StartReconcileServer(state, server))
        return;
    const bool summary = state.range(0) != 0;
    std::vector<const char *> args = { "-a" };
    if (summary)
        args.push_back("--summary");
    size_t reported = 0;
    for (auto _ : state) {
        server.ClearRecords();
        if (!ReconcileRun(server, args)) {
            state.SkipWithError("reconcile failed");
            break;
        }
        server.WaitIdle(60000);
        auto records = server.Reconciles();
        reported = records.empty() ? 0 : records.back().Added().size();
    }
    server.Stop();
    // The plain walk reports every file; the summary one each folder.
    if (reported != static_cast<size_t>(summary ? 100 : ReconcileFileCount()))
        state.SkipWithError("not every file was reported");
    state.SetItemsProcessed(state.iterations() * ReconcileFileCount());
}

// find over the tree with more arguments, its output thrown away; true when
// it exits with 0.
bool RunFind(const std::string &root, std::vector<const char *> more)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv{ const_cast<char *>("find"), const_cast<char *>(root.c_str()) };
    for (const char *a : more)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 1;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status == 0;
}

// The reference: find lists the same tree (its output thrown away).
void BM_FindTree(benchmark::State &state)
{
    ReconcileTree &tree = ReconcileTree::Big();
    for (auto _ : state) {
        if (!RunFind(tree.root, { "-type", "f" })) {
            state.SkipWithError("find failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * ReconcileFileCount());
}

// reconcile -a of the tree beside find -type f (names only) and find with
// sizes and times (-printf '%s %T@'), and reconcile -a sending sizes and
// times beside the latter, in turns in the same run. The figures are the
// medians (milliseconds) and the ratios (goals: the plain reconcile at most
// 5 times find -type f and 3 times find -printf, the one with sizes and
// times at most 3 times find -printf).
void BM_ReconcileBesideFind(benchmark::State &state)
{
    ReconcileTree &tree = ReconcileTree::Big();
    vxtest::TestServer server(ReconcileFixture(tree));
    if (!StartReconcileServer(state, server))
        return;
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> reconcile, sized, names, stats;
    size_t reported = 0, reportedSized = 0;
    // One reconcile: its time, and how many files it reported.
    auto run = [&](const std::vector<const char *> &args, std::vector<double> &times, size_t &count) {
        server.ClearRecords();
        const auto start = Clock::now();
        const bool ok = ReconcileRun(server, args);
        server.WaitIdle(60000);
        times.push_back(ms(start));
        auto records = server.Reconciles();
        count = records.empty() ? 0 : records.back().Added().size();
        return ok;
    };
    for (auto _ : state) {
        bool ok = run({ "-a" }, reconcile, reported);
        ok = run({ "-a", "--send=fileSize,time" }, sized, reportedSized) && ok;
        auto start = Clock::now();
        ok = ok && RunFind(tree.root, { "-type", "f" });
        names.push_back(ms(start));
        start = Clock::now();
        ok = ok && RunFind(tree.root, { "-type", "f", "-printf", "%s %T@\\n" });
        stats.push_back(ms(start));
        if (!ok) {
            state.SkipWithError("reconcile or find failed");
            break;
        }
    }
    server.Stop();
    if (reported != static_cast<size_t>(ReconcileFileCount()) ||
        reportedSized != static_cast<size_t>(ReconcileFileCount()))
        state.SkipWithError("not every file was reported");
    const double r = Median(reconcile), z = Median(sized), n = Median(names), t = Median(stats);
    state.counters["reconcile_ms"] = r;
    state.counters["reconcile_sized_ms"] = z;
    state.counters["find_ms"] = n;
    state.counters["find_printf_ms"] = t;
    state.counters["reconcile/find"] = n > 0 ? r / n : 0;
    state.counters["reconcile/find_printf"] = t > 0 ? r / t : 0;
    state.counters["reconcile_sized/find_printf"] = t > 0 ? z / t : 0;
    state.counters["goal_met"] = n > 0 && t > 0 && r <= 5 * n && r <= 3 * t && z <= 3 * t ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * ReconcileFileCount());
}

// One file the workspace lost, matched by content against 128 new files of
// 2,000 lines each; state.range(0) comparison threads (1: the handler's).
void BM_ContentMatch(benchmark::State &state)
{
    ReconcileTree tree(0);
    vxtest::TestFixture fixture;
    vxtest::FixtureClient client;
    client.name = "ws1";
    client.root = tree.root;
    fixture.clients["ws1"] = client;
    auto lines = [](const std::string &prefix, int first, int n) {
        std::string out;
        for (int i = first; i < first + n; ++i)
            out += prefix + " " + std::to_string(i) + "\n";
        return out;
    };
    vxtest::DepotFile lost;
    lost.path = "//depot/lost.txt";
    lost.content = lines("line", 0, 2000);
    fixture.AddFile(lost);
    fixture.have["ws1"][lost.path] = vxtest::HaveEntry{ 1, 0 };
    mkdir((tree.root + "/new").c_str(), 0700);
    for (int i = 0; i < 128; ++i) {
        const int shared = 1000 + (i * 37) % 900;
        std::ofstream(tree.root + "/new/c" + std::to_string(i) + ".txt")
            << lines("line", 0, shared) << lines("other" + std::to_string(i), 0, 2000 - shared);
    }
    vxtest::TestServer server(fixture);
    std::string error;
    if (!server.Start("tcp:127.0.0.1:0", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string threads = "--threads=" + std::to_string(state.range(0));
    std::vector<const char *> args = { "-m", threads.c_str() };
    for (auto _ : state) {
        server.ClearRecords();
        if (!ReconcileRun(server, args)) {
            state.SkipWithError("reconcile failed");
            break;
        }
        server.WaitIdle(60000);
    }
    server.Stop();
    state.SetItemsProcessed(state.iterations() * 128);
}

} // namespace

BENCHMARK(BM_ReconcileAddTree)->Arg(0)->Arg(1)->ArgNames({ "summary" })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReconcileBesideFind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ContentMatch)->Arg(1)->Arg(32)->ArgNames({ "threads" })->Unit(benchmark::kMillisecond)->UseRealTime();
