// Throughput of the converters on 64 MiB of text.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/i18n/charsetcvt.h"

namespace {

constexpr size_t kInputSize = 64u << 20;

// Text of 64 MiB made of one repeated line.
std::string Repeat(const std::string &line)
{
    std::string s;
    s.reserve(kInputSize + line.size());
    while (s.size() + line.size() <= kInputSize)
        s += line;
    return s;
}

// Mixed text: mostly ASCII with accented Latin, CJK and the odd emoji.
const std::string &Utf8Text()
{
    static const std::string text = Repeat("The quick brown fox jumps over the lazy dog. Gr\xC3\xBC\xC3\x9F" "e, "
                                           "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 \xE6\x97\xA5\xE6\x9C\xAC "
                                           "\xF0\x9F\x98\x80\n");
    return text;
}

std::string Convert(int from, int to, const std::string &in)
{
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(from, to));
    int length = 0;
    const char *out = cvt->ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &length);
    return out ? std::string(out, length) : std::string();
}

// Converts the whole input with one range call into a buffer that is large enough.
void RunRange(benchmark::State &state, int from, int to, const std::string &in)
{
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(from, to));
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
        const char *s = in.data();
        char *t = out.data();
        cvt->ResetError();
        cvt->Convert(&s, in.data() + in.size(), &t, out.data() + out.size());
        if (s != in.data() + in.size() || cvt->LastError())
            state.SkipWithError("conversion stopped");
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_Utf8ToUtf16(benchmark::State &state)
{
    RunRange(state, CharSetApi::CS_UTF8, CharSetApi::CS_UTF16LE, Utf8Text());
}

void BM_Utf16ToUtf8(benchmark::State &state)
{
    static const std::string utf16 = Convert(CharSetApi::CS_UTF8, CharSetApi::CS_UTF16LE, Utf8Text());
    RunRange(state, CharSetApi::CS_UTF16LE, CharSetApi::CS_UTF8, utf16);
}

void BM_Cp936ToUtf8(benchmark::State &state)
{
    // Chinese text with ASCII punctuation and numbers, as GBK holds it.
    static const std::string gbk = Convert(CharSetApi::CS_UTF8, CharSetApi::CS_CP936,
        Repeat("\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xEF\xBC\x8C\xE5\xAD\x97\xE7\xAC\xA6"
               "\xE9\x9B\x86 2024, \xE5\x95\x8A\xE9\x98\xBF\xE5\x9F\x83 \xE2\x82\xAC 10.\n"));
    RunRange(state, CharSetApi::CS_CP936, CharSetApi::CS_UTF8, gbk);
}

void BM_Utf8ToUtf16WholeText(benchmark::State &state)
{
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, CharSetApi::CS_UTF16LE));
    const std::string &in = Utf8Text();
    for (auto _ : state) {
        int length = 0;
        benchmark::DoNotOptimize(cvt->ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

} // namespace

BENCHMARK(BM_Utf8ToUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp936ToUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToUtf16WholeText)->Unit(benchmark::kMillisecond);
