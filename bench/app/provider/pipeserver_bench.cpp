// The devEdoz pipe server under load: checkFile requests from four clients at
// once, and add requests through the pipe reported as placeholders per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/provider/namedpipeserver.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "tempfolder.h"

namespace {

// Times requests sent over a named pipe to a server running on a thread of this same process. Each
// benchmark builds its own world, whose constructor points the stores at a fresh folder and starts
// the server, and whose destructor undoes this in reverse. Requests are JSON lines that go out and
// come back one at a time, each ended by a zero byte. A workspace is announced with a check
// request before files are added to it. A failure ends up as an error on the benchmark state.
constexpr char kBenchPipe[] = "\\\\.\\pipe\\local\\VessixBench";

void QuietSink(int, const std::string &, const std::string &) {}

// A pipe server with its own stores in a temporary folder, drive X: there.
class BenchServer {
public:
    BenchServer()
    {
        provider_log::SetSink(&QuietSink);
        base = vxtemp::MakeTempFolder("vx-pipebench");
        // Leaves server null and the thread unstarted, so the benchmarks test base and the
        // destructor tests server.
        if (base.empty())
            return;
        // The variables are set before the server thread starts, because changing the environment
        // while another thread reads it is a data race.
        setenv("VESSIX_DRIVE_X", base.c_str(), 1);
        setenv("VESSIX_PIPE_DIR", (base + "/pipes").c_str(), 1);
        setenv("VESSIX_REGISTRY_DIR", (base + "/registry").c_str(), 1);
        setenv("VESSIX_SYNCROOT_DIR", (base + "/store").c_str(), 1);
        collection = std::make_unique<ProviderCollection>();
        server = std::make_unique<NamedPipeServer>(collection.get(), kBenchPipe);
        thread = std::thread([this] { server->WatchAndWait(); });
    }
    ~BenchServer()
    {
        if (server) {
            // The thread runs inside the server object, so it must be stopped and joined before
            // the server is freed. The collection goes after the server, which was given a bare
            // pointer to it, and the folder last.
            server->Stop();
            thread.join();
        }
        server.reset();
        collection.reset();
        if (!base.empty())
            vxtemp::RemoveTree(base);
        provider_log::SetSink(nullptr);
    }

    plat::NamedPipe *Connect()
    {
        // The server thread may not have opened the pipe yet, so this retries every 10 ms, for
        // about 5 seconds in all, before giving up with null.
        for (int i = 0; i < 500; ++i) {
            if (plat::NamedPipe *client = plat::OpenNamedPipe(kBenchPipe))
                return client;
            usleep(10000);
        }
        return nullptr;
    }

    std::string base;
    std::unique_ptr<ProviderCollection> collection;
    std::unique_ptr<NamedPipeServer> server;
    std::thread thread;
};

// One request and its reply; false when the server dropped the client.
bool BenchAsk(plat::NamedPipe *client, const std::string &request, std::string &reply)
{
    std::string message = request;
    message += '\0';
    if (!plat::WriteNamedPipe(client, message.data(), message.size()))
        return false;
    reply.clear();
    char buffer[8192];
    // A reply may arrive in pieces, so reading goes on until the last byte is the terminator,
    // which stays in reply. This relies on one request being outstanding per client.
    while (reply.empty() || reply.back() != '\0') {
        size_t got = 0;
        // A failed read that still delivered bytes counts as a piece of the reply; only one that
        // brought nothing ends the exchange.
        if (!plat::ReadNamedPipe(client, buffer, sizeof buffer, &got) && got == 0)
            return false;
        reply.append(buffer, got);
    }
    return true;
}

std::string BenchAdd(const std::string &workspace, int i)
{
    // Spreads files 100 to a folder and ten such folders to a parent: i = 1234 gives
    // d1/e2/f34.txt.
    const std::string relative = "d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100 % 10) + "/f" +
                                 std::to_string(i % 100) + ".txt";
    return "{\"devEdoz\":\"add\",\"path\":\"X:/" + workspace + "/" + relative +
           "\",\"port\":\"ssl:1666\",\"user\":\"ann\",\"client\":\"" + workspace + "\",\"depotFile\":\"//depot/" +
           relative + "\",\"rev\":7,\"digest\":\"0123456789ABCDEF0123456789ABCDEF\",\"fileSize\":4096}";
}

std::string BenchCheck(const std::string &workspace)
{
    // Four backslashes here become two in the JSON text, which stand for one in the path, as in
    // X:\ws.
    return "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\" + workspace + "\",\"client\":\"" + workspace +
           "\",\"server\":59}";
}

void BM_CheckFileFromFourClients(benchmark::State &state)
{
    BenchServer world;
    if (world.base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    mkdir((world.base + "/ws").c_str(), 0755);
    plat::NamedPipe *setup = world.Connect();
    std::string reply;
    // The check must precede the add, and the add of index 0 makes d0/e0/f0.txt, the file that all
    // the clients ask about.
    if (!setup || !BenchAsk(setup, BenchCheck("ws"), reply) || !BenchAsk(setup, BenchAdd("ws", 0), reply) ||
        reply != "{\"result\":true}\n" + std::string(1, '\0')) {
        state.SkipWithError("the server did not take the workspace");
        return;
    }
    plat::CloseNamedPipe(setup);
    // Digest and size match those BenchAdd sends, so the expected answer is "same".
    const std::string check = "{\"devEdoz\":\"checkFile\",\"path\":\"X:\\\\ws\\\\d0\\\\e0\\\\f0.txt\",\"digest\":"
                              "\"0123456789ABCDEF0123456789ABCDEF\",\"fileSize\":4096}";
    constexpr int kClients = 4;
    constexpr int kRequests = 10000;
    for (auto _ : state) {
        // Threads are started and connected inside the timed loop, so that cost is part of the
        // figure, spread over 2,500 requests per client.
        std::vector<std::thread> clients;
        std::atomic<int> failures{0};
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&world, &check, &failures] {
                plat::NamedPipe *client = world.Connect();
                std::string answer;
                for (int i = 0; client && i < kRequests / kClients; ++i)
                    if (!BenchAsk(client, check, answer) || answer.find("\"same\"") == std::string::npos)
                        ++failures;
                plat::CloseNamedPipe(client);
            });
        // The threads hold references to failures, so they must all end before it is read and goes
        // out of scope.
        for (auto &t : clients)
            t.join();
        if (failures)
            state.SkipWithError("a checkFile failed");
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}
// Real time is used because the work happens on other threads, which the main thread's CPU time
// would not show.
BENCHMARK(BM_CheckFileFromFourClients)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transport alone: a request the server answers without touching a
// workspace.
void BM_PassRequestsOneClient(benchmark::State &state)
{
    BenchServer world;
    // Without a folder there is no server, so Connect is skipped rather than left to wait out its
    // retries.
    plat::NamedPipe *client = world.base.empty() ? nullptr : world.Connect();
    if (!client) {
        state.SkipWithError("no server");
        return;
    }
    std::string reply;
    for (auto _ : state)
        if (!BenchAsk(client, "{\"devEdoz\":\"move\"}", reply))
            state.SkipWithError("move failed");
    plat::CloseNamedPipe(client);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassRequestsOneClient)->UseRealTime();

void BM_AddsThroughThePipe(benchmark::State &state)
{
    BenchServer world;
    if (world.base.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    plat::NamedPipe *client = world.Connect();
    if (!client) {
        state.SkipWithError("no server");
        return;
    }
    constexpr int kAdds = 10000;
    int round = 0;
    std::string reply;
    for (auto _ : state) {
        state.PauseTiming();
        // A new workspace each iteration means every add names a file not added before. Creating
        // and announcing it is kept out of the timing.
        const std::string ws = "ws" + std::to_string(round++);
        mkdir((world.base + "/" + ws).c_str(), 0755);
        if (!BenchAsk(client, BenchCheck(ws), reply)) {
            state.SkipWithError("check failed");
            break;
        }
        state.ResumeTiming();
        for (int i = 0; i < kAdds; ++i) {
            // The 15 characters compared are the whole result object, leaving out the newline and
            // terminator after it.
            if (!BenchAsk(client, BenchAdd(ws, i), reply) || reply.compare(0, 15, "{\"result\":true}") != 0) {
                state.SkipWithError(("add failed: " + reply).c_str());
                break;
            }
        }
    }
    plat::CloseNamedPipe(client);
    state.SetItemsProcessed(state.iterations() * kAdds);
    state.SetLabel("items/s = placeholders per second");
}
// Three iterations are fixed, so a full run makes 30,000 placeholders in ws0 to ws2.
BENCHMARK(BM_AddsThroughThePipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
