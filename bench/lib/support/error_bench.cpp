#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"

#include <benchmark/benchmark.h>

// A typical failure: an operating-system error with its three arguments, set
// and formatted into text.
static void BM_ErrorSetAndFmt(benchmark::State &state)
{
    StrBuf out;
    for (auto _ : state) {
        Error e;
        e.Set(MsgOs::Sys) << "open for read" << "C:\\ws\\depot\\main\\file.txt"
                          << "The system cannot find the file specified.";
        out.Clear();
        e.Fmt(&out);
        benchmark::DoNotOptimize(out.Text());
    }
}
BENCHMARK(BM_ErrorSetAndFmt);
