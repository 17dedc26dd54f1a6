// print of a large file over loopback, beside the floors it is measured
// against: the raw TCP transport moving the same number of bytes, and md5sum
// of the same bytes (the client checks the server's MD5 of what it receives).
// print -o- goes into a sink; print -o FILE writes a real file, with the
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

class CountingSink : public FileSysBuffer {
public:
    void Detach() override {}
    void Open(const StrPtr *, int, Error *) override {}
    void Write(const char *data, int length, Error *) override
    {
        bytes += length;
        benchmark::DoNotOptimize(data);
    }
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override {}

    int64_t bytes = 0;
};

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
        CountingSink sink;
        SinkUser ui(&sink);
        ClientApi api;
        api.SetPort(server.Address().c_str());
        api.SetUser("bench");
        api.SetCharset("none");
        Error e;
        api.Init(&e);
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
void BM_RawTcpTransport(benchmark::State &state)
{
    Error e;
    NetTcpEndPoint listener(&e);
    listener.SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
    listener.Listen(&e);
    if (e.Test()) {
        state.SkipWithError("no listener");
        return;
    }
    std::string address = std::string("tcp:") + listener.GetListenAddress(NAF_PORT)->Text();
    NetTcpEndPoint connector(&e);
    connector.SetPortParser(NetPortParser(StrPtr(address.c_str())));
    std::unique_ptr<NetTransport> client(connector.Connect(&e));
    std::unique_ptr<NetTransport> server(client ? listener.Accept(nullptr, &e) : nullptr);
    if (!client || !server) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const int64_t total = TotalBytes();
    const std::string &out = Piece();
    std::vector<char> in(PieceSize);
    for (auto _ : state) {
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
        if (se.Test()) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
}

std::string BenchTempPath(const char *name)
{
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-printbench-" + std::to_string(getpid()) + "-" + name;
}

// print -o FILE: the file is written, its digest checked, then committed.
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
        FileUser ui;
        ClientApi api;
        api.SetPort(server.Address().c_str());
        api.SetUser("bench");
        api.SetCharset("none");
        Error e;
        api.Init(&e);
        const char *argv[] = { "-o", out.c_str(), "//depot/big#1" };
        api.SetArgv(3, argv);
        api.Run("print", &ui);
        api.Final(&e);
        if (e.Test() || ui.errors) {
            state.SkipWithError("print failed");
            break;
        }
    }
    server.Stop();
    std::remove(out.c_str());
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

// The digest floor: md5sum of the same bytes, from a file in the page cache.
void BM_Md5sumOfTheBytes(benchmark::State &state)
{
    const std::string path = BenchTempPath("md5.bin");
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) {
            state.SkipWithError("no temporary file");
            return;
        }
        const std::string &p = Piece();
        for (int64_t left = TotalBytes(); left > 0; left -= PieceSize)
            std::fwrite(p.data(), 1, static_cast<size_t>(std::min<int64_t>(left, PieceSize)), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            execlp("md5sum", "md5sum", path.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

} // namespace

BENCHMARK(BM_Md5sumOfTheBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PrintToFile)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RawTcpTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PrintToSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
