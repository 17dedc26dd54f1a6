// Comparing large files: a 200,000-line pair with 1 % of its lines edited and
// a 50,000-line pair with nothing in common, through FileDiff (compare and
// write the normal and unified forms), beside the system's diff on the same
// files in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <random>
#include <string>
#include <system_error>
#include <unistd.h>

#include "lib/diff/diffflags.h"
#include "lib/diff/filediff.h"
#include "lib/support/error.h"
#include "lib/sys/filesys.h"
#include "platform/process.h"

namespace {

void WriteText(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    // A failed open or a short write ends the program here, so no benchmark can time a truncated
    // input.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    close(fd);
}

// A line of source-like text, 20 to 80 bytes, distinct per seed value.
std::string SourceLine(std::mt19937_64 &rng, const char *tag)
{
    static const char *words[] = {"int", "return", "value", "count", "if", "(", ")", "{", "}", ";", "=", "+",
                                  "buffer", "size", "next", "error", "->", "for", "while", "const"};
    // The tag opens the line, so lines made with different tags can never be equal, whatever
    // number and words follow. The pairs rely on this: a "b" line matches nothing in the first
    // edited file, and the "x" and "y" files share no line.
    std::string line = tag + std::to_string(rng() % 1000000) + " ";
    // rng() % 10 is 0 to 9, so a line gets 3 to 12 words.
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
        // The 20 must stay equal to the number of entries in words: a larger value would read past
        // the array, a smaller one would leave words unused.
        line += words[rng() % 20];
        line += ' ';
    }
    return line + "\n";
}

// The two pairs, written once to a private directory removed at exit.
class Pairs {
public:
    // The first call writes all four files. The benchmarks call it while preparing the arguments
    // of OurDiff or SystemDiff, so that work is done before the timed loop starts.
    static const Pairs &Get()
    {
        static Pairs pairs;
        return pairs;
    }
    std::string dir;
    std::string editedA, editedB, disjointA, disjointB;

private:
    Pairs()
    {
        // mkdtemp fills in the X's in place, so this has to be a writable array; afterwards it
        // holds the real name.
        char templ[] = "/tmp/vx-bench-diff-XXXXXX";
        if (!mkdtemp(templ))
            std::abort();
        dir = templ;
        editedA = dir + "/edited-a";
        editedB = dir + "/edited-b";
        disjointA = dir + "/disjoint-a";
        disjointB = dir + "/disjoint-b";

        // 200,000 lines; in the second file 1 % of them changed, deleted or
        // preceded by an inserted line, spread at random.
        std::mt19937_64 rng(42);
        // The seed is fixed and the standard defines the generator's sequence, so each run
        // compares the same text. Adding or moving a call to rng changes everything generated
        // after it.
        std::string a, b;
        for (int i = 0; i < 200000; ++i) {
            const std::string line = SourceLine(rng, "a");
            a += line;
            // About 99 lines in 100 are copied unchanged, which leaves some 2,000 of the 200,000
            // to be edited below, about a third of them in each way.
            if (rng() % 100 != 0) {
                b += line;
                continue;
            }
            switch (rng() % 3) {
            case 0:
                b += SourceLine(rng, "b");
                break;
            // Nothing is appended to b, so the line is deleted there.
            case 1:
                break;
            default:
                b += SourceLine(rng, "b") + line;
            }
        }
        WriteText(editedA, a);
        WriteText(editedB, b);

        // 50,000 lines each, no line shared.
        a.clear();
        b.clear();
        for (int i = 0; i < 50000; ++i) {
            a += SourceLine(rng, "x");
            b += SourceLine(rng, "y");
        }
        WriteText(disjointA, a);
        WriteText(disjointB, b);
    }
    ~Pairs()
    {
        // With an error code remove_all reports a failure instead of throwing one out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

void OurDiff(benchmark::State &state, const std::string &a, const std::string &b, const char *flagText)
{
    // Parsed once, outside the timing; the same flags serve both Open and Write.
    const DiffFlags flags(flagText);
    for (auto _ : state) {
        // New file objects and a new FileDiff in each pass make opening the files part of the
        // measured time, as it is for the system's diff.
        std::unique_ptr<FileSys> fa(FileSys::Create(FST_BINARY));
        std::unique_ptr<FileSys> fb(FileSys::Create(FST_BINARY));
        fa->SetPath(StrPtr(a.c_str()));
        fb->SetPath(StrPtr(b.c_str()));
        Error e;
        // Declared after fa and fb, so it is destroyed before the objects whose bare pointers it
        // receives.
        FileDiff diff;
        diff.Open(fa.get(), fb.get(), &flags, &e);
        diff.OpenOutput("/dev/null", &e);
        if (e.Test())
            std::abort();
        diff.Write(&flags);
        diff.CloseOutput(&e);
    }
}

// The system's diff, started without a shell, its output thrown away.
void SystemDiff(benchmark::State &state, const std::string &a, const std::string &b, const char *option)
{
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        plat::SpawnOptions options;
        options.argv = {"diff"};
        // An empty option must be left out, since diff would take an empty argument as a file
        // name.
        if (*option)
            options.argv.push_back(option);
        options.argv.push_back(a);
        options.argv.push_back(b);
        options.stdoutFd = devNull;
        plat::ProcessHandle child;
        // The wait keeps the child's whole run inside the pass, process start included.
        if (!plat::SpawnProcess(options, child) || child.Wait(plat::INFINITE) != plat::WAIT_OBJECT_0)
            std::abort();
        uint32_t code = 0;
        // diff exits with 0 for equal files, 1 for differing ones and 2 for trouble. Both pairs
        // differ, so 1 is the only valid result.
        if (!child.GetExitCode(&code) || code != 1)
            std::abort();
        child.Close();
    }
    close(devNull);
}

void BM_Edited200kOurs(benchmark::State &state)
{
    OurDiff(state, Pairs::Get().editedA, Pairs::Get().editedB, "");
}
void BM_Edited200kOursUnified(benchmark::State &state)
{
    OurDiff(state, Pairs::Get().editedA, Pairs::Get().editedB, "u");
}
void BM_Edited200kSystem(benchmark::State &state)
{
    SystemDiff(state, Pairs::Get().editedA, Pairs::Get().editedB, "");
}
void BM_Edited200kSystemUnified(benchmark::State &state)
{
    SystemDiff(state, Pairs::Get().editedA, Pairs::Get().editedB, "-u");
}
void BM_Disjoint50kOurs(benchmark::State &state)
{
    OurDiff(state, Pairs::Get().disjointA, Pairs::Get().disjointB, "");
}
void BM_Disjoint50kSystem(benchmark::State &state)
{
    SystemDiff(state, Pairs::Get().disjointA, Pairs::Get().disjointB, "");
}

} // namespace

// Real time is needed for the comparison: the system's diff works in a child process, whose CPU
// time does not count as this process's own.
BENCHMARK(BM_Edited200kOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Edited200kSystem)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Edited200kOursUnified)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Edited200kSystemUnified)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Disjoint50kOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Disjoint50kSystem)->Unit(benchmark::kMillisecond)->UseRealTime();
