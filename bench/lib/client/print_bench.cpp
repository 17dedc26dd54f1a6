// print of a large file over loopback, beside the floors it is measured
// against: the raw TCP transport moving the same number of bytes, and md5sum
// or `openssl dgst -md5` of the same bytes (the client checks the server's
// MD5 of what it receives). BM_PrintToFileBesideFloors runs print -o FILE of
// a depot file, served by the test server's own print, and both floors in
// turns and reports the ratio.
// print -o- goes into a sink; BM_PrintToFile writes a real file, with the
// server's client-WriteFile pieces of 4 KiB or 64 KiB (the benchmark's
// argument).
//
// The size defaults to 1 GiB; VX_BENCH_PRINT_MIB sets it in MiB for a quick
// run (VX_BENCH_PRINT_MIB=64 bench_client).

#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/filesys.h"
#include "net/netportparser.h"
#include "net/nettcpendpoint.h"
#include "net/nettransport.h"
#include "net/netutils.h"
#include "server/testserver.h"

#include <benchmark/benchmark.h>

#include "bench/benchfigures.h"
#include "bench/benchprocess.h"
#include "bench/countingsink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchfigures::Median;
using benchprocess::RunQuiet;

constexpr int PieceSize = 64 << 10;

int64_t TotalBytes()
{
    static const int64_t total = [] {
        const char *mib = std::getenv("VX_BENCH_PRINT_MIB");
        int64_t n = mib ? std::atoll(mib) : 1024;
        return (n > 0 ? n : 1024) << 20;
    }();
    return total;
}

// One piece of content, sent again and again.
const std::string &Piece()
{
    static const std::string piece = [] {
        std::string p(PieceSize, '\0');
        unsigned x = 12345;
        for (char &c : p) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        return p;
    }();
    return piece;
}

// The MD5 the server sends: of the piece repeated up to the total.
const std::string &ContentDigest()
{
    static const std::string digest = [] {
        MD5 md5;
        const std::string &p = Piece();
        int64_t left = TotalBytes();
        while (left > 0) {
            int n = static_cast<int>(std::min<int64_t>(left, PieceSize));
            md5.Update(p.data(), n);
            left -= n;
        }
        StrBuf out;
        md5.Final(out);
        return std::string(out.Text());
    }();
    return digest;
}

class SinkUser : public ClientUser {
public:
    explicit SinkUser(FileSysBuffer *sink) : sink(sink) {}
    FileSys *File(int type) override { return FileSys::Create(type, sink); }
    void HandleError(Error *err) override { ++errors; }
    void Message(Error *err) override
    {
        if (err->Test())
            ++errors;
    }

    FileSysBuffer *sink;
    int errors = 0;
};

// The server's client-WriteFile piece size and the path it names.
std::atomic<int> servedPiece{ PieceSize };
std::string servedPath = "-";

// A user whose files are real files (the base class's File).
class FileUser : public ClientUser {
public:
    void HandleError(Error *err) override { ++errors; }
    void Message(Error *err) override
    {
        if (err->Test())
            ++errors;
    }
    int errors = 0;
};

// The server streams the content under one handle in pieces, with its
// digest, then asks for the acknowledgement.
void ServeLargePrint(vxtest::TestServerConnection &c, const vxtest::CommandRecord &)
{
    const int64_t total = TotalBytes();
    const int pieceSize = servedPiece.load();
    c.Call("client-OpenFile", { { "handle", "print" },
                                { "path", servedPath },
                                { "type", "1" },
                                { "fileSize", std::to_string(total) },
                                { "digest", ContentDigest() } });
    const std::string &p = Piece();
    for (int64_t sent = 0; sent < total && !c.GetSendError()->Test();) {
        // Pieces of any size cut from the repeated piece keep the content.
        const int64_t at = sent % PieceSize;
        int n = static_cast<int>(std::min<int64_t>({ total - sent, pieceSize, PieceSize - at }));
        c.SetVar(StrPtr("handle"), StrPtr("print"));
        c.SetVar(StrPtr("data"), StrPtr(p.data() + at, n));
        c.Invoke("client-WriteFile");
        sent += n;
    }
    c.Call("client-CloseFile", { { "handle", "print" }, { "commit", "" } });
    c.Call("client-Ack", { { "handle", "print" }, { "confirm", "dm-PrintAck" }, { "decline", "dm-PrintNack" } });
    c.Release();
}

// Connects api to the server as the benchmark's user, without character-set
// translation.
void ConnectPrintApi(ClientApi &api, vxtest::TestServer &server, Error *e)
{
    api.SetPort(server.Address().c_str());
    api.SetUser("bench");
    api.SetCharset("none");
    api.Init(e);
}

void BM_PrintToSink(benchmark::State &state)
{
    ContentDigest();
    servedPiece = PieceSize;
    servedPath = "-";
    vxtest::TestServer server;
    server.SetCommand("print", ServeLargePrint);
    std::string error;
    if (!server.Start("tcp:127.0.0.1:0", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        BenchCountingSink sink;
        SinkUser ui(&sink);
        ClientApi api;
        Error e;
        ConnectPrintApi(api, server, &e);
        const char *argv[] = { "-o-", "//depot/big#1" };
        api.SetArgv(2, argv);
        api.Run("print", &ui);
        api.Final(&e);
        if (e.Test() || ui.errors || sink.bytes != TotalBytes()) {
            state.SkipWithError("print failed");
            break;
        }
    }
    server.Stop();
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

// The floor: the same bytes through a plain TCP transport pair.
class RawTcpPair {
public:
    RawTcpPair() : listener(&e)
    {
        listener.SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
        listener.Listen(&e);
        if (e.Test())
            return;
        std::string address = std::string("tcp:") + listener.GetListenAddress(NAF_PORT)->Text();
        NetTcpEndPoint connector(&e);
        connector.SetPortParser(NetPortParser(StrPtr(address.c_str())));
        client.reset(connector.Connect(&e));
        if (client)
            server.reset(listener.Accept(nullptr, &e));
    }
    bool Ready() const { return client && server; }

    // Moves the total once; false when a send failed.
    bool Transfer()
    {
        const int64_t total = TotalBytes();
        const std::string &out = Piece();
        std::vector<char> in(PieceSize);
        std::thread reader([&] {
            Error re;
            for (int64_t got = 0; got < total;) {
                int n = server->Receive(in.data(), PieceSize, &re);
                if (n <= 0)
                    break;
                got += n;
            }
        });
        Error se;
        for (int64_t sent = 0; sent < total && !se.Test(); sent += PieceSize)
            client->Send(out.data(), static_cast<int>(std::min<int64_t>(total - sent, PieceSize)), &se);
        reader.join();
        return !se.Test();
    }

private:
    Error e;
    NetTcpEndPoint listener;
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;
};

void BM_RawTcpTransport(benchmark::State &state)
{
    RawTcpPair pair;
    if (!pair.Ready()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    for (auto _ : state) {
        if (!pair.Transfer()) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

std::string BenchTempPath(const char *name)
{
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-printbench-" + std::to_string(getpid()) + "-" + name;
}

// print -o FILE: the file is written, its digest checked, then committed.
bool PrintToFileOnce(vxtest::TestServer &server, const std::string &out)
{
    FileUser ui;
    ClientApi api;
    Error e;
    ConnectPrintApi(api, server, &e);
    const char *argv[] = { "-o", out.c_str(), "//depot/big#1" };
    api.SetArgv(3, argv);
    api.Run("print", &ui);
    api.Final(&e);
    return !e.Test() && !ui.errors;
}

void BM_PrintToFile(benchmark::State &state)
{
    ContentDigest();
    servedPiece = static_cast<int>(state.range(0));
    const std::string out = BenchTempPath("print.bin");
    servedPath = out;
    vxtest::TestServer server;
    server.SetCommand("print", ServeLargePrint);
    std::string error;
    if (!server.Start("tcp:127.0.0.1:0", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(out.c_str());
        state.ResumeTiming();
        if (!PrintToFileOnce(server, out)) {
            state.SkipWithError("print failed");
            break;
        }
    }
    server.Stop();
    std::remove(out.c_str());
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

// The same bytes in a file (in the page cache once written); empty when it
// cannot be made.
std::string WriteContentFile(const char *name)
{
    const std::string path = BenchTempPath(name);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return std::string();
    const std::string &p = Piece();
    for (int64_t left = TotalBytes(); left > 0; left -= PieceSize)
        std::fwrite(p.data(), 1, static_cast<size_t>(std::min<int64_t>(left, PieceSize)), f);
    std::fclose(f);
    return path;
}

// The digest floor: md5sum of the same bytes, from a file in the page cache.
void BM_Md5sumOfTheBytes(benchmark::State &state)
{
    const std::string path = WriteContentFile("md5.bin");
    if (path.empty()) {
        state.SkipWithError("no temporary file");
        return;
    }
    for (auto _ : state) {
        if (RunQuiet({ "md5sum", path.c_str(), nullptr }) != 0) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

// The depot file //depot/big#1 holding the same bytes, for the server's own
// print: what `vx-client print -o FILE //depot/big#1` receives, in the test
// server's pieces.
vxtest::TestFixture BigFileFixture()
{
    vxtest::DepotFile file;
    file.path = "//depot/big";
    file.rev = 1;
    file.type = "binary";
    const std::string &p = Piece();
    file.content.reserve(static_cast<size_t>(TotalBytes()));
    for (int64_t left = TotalBytes(); left > 0; left -= PieceSize)
        file.content.append(p.data(), static_cast<size_t>(std::min<int64_t>(left, PieceSize)));
    vxtest::TestFixture fixture;
    fixture.AddFile(std::move(file));
    return fixture;
}

// print -o FILE of a depot file beside its floors, in turns in the same run:
// the raw TCP transfer of the same number of bytes and `openssl dgst -md5` of
// the same bytes from the page cache. The figures are the medians
// (milliseconds) and print over the larger floor (goal: at most 1.1). `dd` of
// those bytes into a new file in the same folder, in pieces of 1 MiB, shows
// what writing the file costs on this machine, which print cannot do
// without: print is also given over the largest of all three. Each output
// file is removed just before it is written again, so that print and dd
// find the same kind of free memory for the file's pages.
void BM_PrintToFileBesideFloors(benchmark::State &state)
{
    ContentDigest();
    const std::string out = BenchTempPath("floors-print.bin");
    const std::string copy = BenchTempPath("floors-copy.bin");
    const std::string md5File = WriteContentFile("floors-md5.bin");
    vxtest::TestServer server(BigFileFixture());
    std::string error;
    RawTcpPair pair;
    if (md5File.empty() || !pair.Ready() || !server.Start("tcp:127.0.0.1:0", &error)) {
        std::remove(md5File.c_str());
        state.SkipWithError("no temporary file, loopback connection or server");
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> print, tcp, md5, write;
    bool ok = true;
    for (auto _ : state) {
        std::remove(out.c_str());
        auto start = Clock::now();
        ok = PrintToFileOnce(server, out);
        print.push_back(ms(start));
        start = Clock::now();
        ok = ok && pair.Transfer();
        tcp.push_back(ms(start));
        start = Clock::now();
        ok = ok && RunQuiet({ "openssl", "dgst", "-md5", md5File.c_str(), nullptr }) == 0;
        md5.push_back(ms(start));
        std::remove(copy.c_str());
        start = Clock::now();
        const std::string from = "if=" + md5File, to = "of=" + copy;
        ok = ok && RunQuiet({ "dd", from.c_str(), to.c_str(), "bs=1M", "status=none", nullptr }) == 0;
        write.push_back(ms(start));
        if (!ok) {
            state.SkipWithError("print, transfer, openssl or dd failed");
            break;
        }
    }
    server.Stop();
    std::remove(out.c_str());
    std::remove(copy.c_str());
    std::remove(md5File.c_str());
    if (!ok)
        return;
    const double printMs = Median(print), tcpMs = Median(tcp), md5Ms = Median(md5), writeMs = Median(write);
    const double floor = std::max(tcpMs, md5Ms);
    const double floorWithWrite = std::max(floor, writeMs);
    state.counters["print_ms"] = printMs;
    state.counters["raw_tcp_ms"] = tcpMs;
    state.counters["openssl_md5_ms"] = md5Ms;
    state.counters["dd_write_ms"] = writeMs;
    state.counters["print/floor"] = floor > 0 ? printMs / floor : 0;
    state.counters["print/floor_with_write"] = floorWithWrite > 0 ? printMs / floorWithWrite : 0;
    state.counters["goal_met"] = floor > 0 && printMs <= 1.1 * floor ? 1 : 0;
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

} // namespace

BENCHMARK(BM_Md5sumOfTheBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PrintToFile)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RawTcpTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PrintToSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PrintToFileBesideFloors)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
