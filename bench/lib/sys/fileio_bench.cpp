// Buffered text files with line-end translation, and gzip files: throughput of
// writing and reading 32 MiB through the file classes, in a temporary
// directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

namespace {

constexpr size_t kSize = 32u << 20;

// Lines of 20 to 100 bytes.
const std::string &Content()
{
    // Built by the first call and then shared, so the benchmarks all write the same bytes.
    static const std::string text = [] {
        std::string s;
        // The last line can start at kSize - 1 and add 100 bytes, ending at kSize + 99, so 128
        // spare bytes avoid a reallocation.
        s.reserve(kSize + 128);
        unsigned x = 12345;
        while (s.size() < kSize) {
            x = x * 1103515245u + 12345u;
            const size_t length = 20 + (x >> 16) % 80;
            // The shift stays within 0 to 23, so at least 8 bits of x remain to pick the letter
            // from.
            for (size_t i = 0; i < length; ++i)
                s += static_cast<char>('a' + (x >> (i % 24)) % 26);
            s += '\n';
        }
        // Cuts the overshoot to exactly kSize, on which the reported byte counts rely; the text
        // may therefore end in mid-line.
        s.resize(kSize);
        return s;
    }();
    return text;
}

class TempDir {
public:
    TempDir()
    {
        // A writable array, since mkdtemp puts the chosen name over the Xs.
        char templ[] = "/tmp/vx-bench-XXXXXX";
        dir = mkdtemp(templ);
    }
    ~TempDir()
    {
        // Only the file "f" is unlinked, and rmdir takes only an empty directory, so a benchmark
        // that writes under another name would leave its directory behind.
        unlink((dir + "/f").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

void WriteFile(int type, const std::string &path, size_t piece, benchmark::State &state)
{
    const std::string &content = Content();
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->SetPath(StrPtr(path.c_str()));
    Error e;
    f->Open(FOM_WRITE, &e);
    // The last write takes what is left: with piece 80, 419430 full writes cover 33554400 bytes
    // and 32 remain.
    for (size_t at = 0; at < content.size(); at += piece)
        f->Write(content.data() + at, static_cast<int>(std::min(piece, content.size() - at)), &e);
    f->Close(&e);
    // One Error passes through Open, each Write and Close, so it is tested once, after Close has
    // had its chance to report.
    if (e.Test())
        state.SkipWithError("write failed");
}

// range(0): line-end bits; range(1): the caller's write size.
void BM_BufferedWrite(benchmark::State &state)
{
    TempDir tmp;
    const std::string path = tmp.dir + "/f";
    for (auto _ : state)
        WriteFile(FST_TEXT | static_cast<int>(state.range(0)), path, static_cast<size_t>(state.range(1)), state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_BufferedWrite)
    ->Args({FST_L_LF, 65536})
    ->Args({FST_L_CRLF, 65536})
    ->Args({FST_L_CR, 65536})
    ->Args({FST_L_CRLF, 80})
    ->Unit(benchmark::kMillisecond);

void BM_BufferedRead(benchmark::State &state)
{
    TempDir tmp;
    const std::string path = tmp.dir + "/f";
    const int type = FST_TEXT | static_cast<int>(state.range(0));
    // Written once, outside the timed loop, with the same type it is read with, so the line-end
    // bits match both ways.
    WriteFile(type, path, 65536, state);
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetPath(StrPtr(path.c_str()));
        Error e;
        f->Open(FOM_READ, &e);
        int64_t total = 0;
        for (int n; (n = f->Read(buffer.data(), static_cast<int>(buffer.size()), &e)) > 0;)
            total += n;
        f->Close(&e);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_BufferedRead)->Arg(FST_L_LF)->Arg(FST_L_CRLF)->Arg(FST_L_LFCRLF)->Unit(benchmark::kMillisecond);

void BM_ReadLine(benchmark::State &state)
{
    TempDir tmp;
    const std::string path = tmp.dir + "/f";
    const int type = FST_TEXT | FST_L_CRLF;
    WriteFile(type, path, 65536, state);
    for (auto _ : state) {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetPath(StrPtr(path.c_str()));
        Error e;
        f->Open(FOM_READ, &e);
        StrBuf line;
        int64_t lines = 0;
        while (f->ReadLine(&line, &e) > 0)
            ++lines;
        f->Close(&e);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_ReadLine)->Unit(benchmark::kMillisecond);

// Gzip file writing at a few compression levels (range(0), -1 the default).
void BM_GzipWrite(benchmark::State &state)
{
    TempDir tmp;
    const std::string path = tmp.dir + "/f";
    const std::string level = "zlib.compression.level=" + std::to_string(state.range(0));
    // Tunables are shared by the whole program, so this level holds until it is put back to -1
    // below. Without that, BM_GzipRead, registered after this benchmark, would prepare its file at
    // level 9, the last argument here.
    Tunables::Set(level.c_str());
    for (auto _ : state)
        WriteFile(FST_BINARY | FST_C_GZIP, path, 65536, state);
    Tunables::Set("zlib.compression.level=-1");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_GzipWrite)->Arg(-1)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_GzipRead(benchmark::State &state)
{
    TempDir tmp;
    const std::string path = tmp.dir + "/f";
    WriteFile(FST_BINARY | FST_C_GZIP, path, 65536, state);
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY | FST_C_GZIP));
        f->SetPath(StrPtr(path.c_str()));
        Error e;
        f->Open(FOM_READ, &e);
        int64_t total = 0;
        for (int n; (n = f->Read(buffer.data(), static_cast<int>(buffer.size()), &e)) > 0;)
            total += n;
        f->Close(&e);
        benchmark::DoNotOptimize(total);
    }
    // Counts uncompressed bytes, so the rate compares directly with the buffered benchmarks,
    // whatever the size of the compressed file.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_GzipRead)->Unit(benchmark::kMillisecond);

} // namespace
