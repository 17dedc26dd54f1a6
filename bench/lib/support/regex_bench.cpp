/*
 * Times word splitting and two kinds of search with RegexMatcher. The splitting benchmark includes
 * compiling the pattern in each pass, while the two searches compile once before the loop and time
 * Match alone.
 */
#include "lib/support/error.h"
#include "lib/support/regexmatcher.h"
#include "lib/support/strbuf.h"
#include "lib/support/strutil.h"

#include <benchmark/benchmark.h>

#include <string>

// Splitting a single-sign-on command line: compile, then one match per word.
static void BM_SplitWordsRegex(benchmark::State &state)
{
    const StrBuf line("/opt/sso/login.sh \"--user=alice smith\" 'two words' plain --port=1666 -v");
    StrBuf out;
    char *words[50];
    Error e;
    for (auto _ : state) {
        int n = StrUtil::SplitWordsRegex(out, line, words, 50, &e);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SplitWordsRegex);

// Scanning text that does not match: every position is tried.
static void BM_RegexScan(benchmark::State &state)
{
    std::string text(static_cast<size_t>(state.range(0)), 'x');
    RegexMatcher m(state.range(1));
    Error e;
    // The text is all x, so no position can supply the y that the pattern starts with.
    m.Compile("\\<y[a-z]*z\\>", &e);
    for (auto _ : state)
        benchmark::DoNotOptimize(m.Match(text.c_str(), &e));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegexScan)->Args({ 4096, 0 })->Args({ 4096, REGEX_NOCASE });

// Plain-string search, with and without case.
static void BM_RegexFixed(benchmark::State &state)
{
    std::string text(static_cast<size_t>(state.range(0)), 'a');
    // The only match lies at the very end, behind 4096 letters, and needs REGEX_NOCASE because the
    // pattern is in capitals. These six bytes are not in the reported byte count.
    text += "needle";
    RegexMatcher m(REGEX_FIXED | state.range(1));
    Error e;
    m.Compile("NEEDLE", &e);
    for (auto _ : state)
        benchmark::DoNotOptimize(m.Match(text.c_str(), &e));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegexFixed)->Args({ 4096, REGEX_NOCASE });
