// Throughput of the converters on 64 MiB of text. The double-byte decoders
// run beside glibc's iconv(3) (what the iconv program uses) decoding the same
// bytes in the same run.
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/i18n/charsetcvt.h"

namespace {

// 67,108,864 bytes. It must stay within the range of int, because the whole-text conversions pass
// the input size as one.
constexpr size_t kInputSize = 64u << 20;

// Text of 64 MiB made of one repeated line.
std::string Repeat(const std::string &line)
{
    // The line must not be empty, or the loop below would never end.
    std::string s;
    s.reserve(kInputSize + line.size());
    // Only whole lines are added, so no multi-byte character is cut at the end and the text may
    // fall short of the limit. A line of 100 bytes fits 671,088 times and gives 67,108,800 bytes,
    // 64 below it.
    while (s.size() + line.size() <= kInputSize)
        s += line;
    return s;
}

// Mixed text: mostly ASCII with accented Latin, CJK and the odd emoji.
const std::string &Utf8Text()
{
    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // and would otherwise swallow that letter.
    static const std::string text = Repeat("The quick brown fox jumps over the lazy dog. Gr\xC3\xBC\xC3\x9F" "e, "
                                           "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 \xE6\x97\xA5\xE6\x9C\xAC "
                                           "\xF0\x9F\x98\x80\n");
    return text;
}

// Converts a whole text for use as benchmark input. A failed conversion gives an empty string,
// which the double-byte benchmarks take as a sign to skip.
std::string Convert(int from, int to, const std::string &in)
{
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(from, to));
    int length = 0;
    const char *out = cvt->ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &length);
    // The result is copied before cvt and its buffer go away. The explicit length keeps the zero
    // bytes that UTF-16 text contains.
    return out ? std::string(out, length) : std::string();
}

// Converts the whole input with one range call into a buffer that is large enough.
void RunRange(benchmark::State &state, int from, int to, const std::string &in)
{
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(from, to));
    // Twice the input covers the widest growth here, ASCII to UTF-16, where one byte becomes two.
    // Two-byte characters that become three bytes of UTF-8 need less.
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
        // Convert moves both pointers forward, so each pass has to set them back to the start.
        const char *s = in.data();
        char *t = out.data();
        // Clears what an earlier pass may have left, so that the check below concerns this pass
        // alone.
        cvt->ResetError();
        cvt->Convert(&s, in.data() + in.size(), &t, out.data() + out.size());
        // The rate counts the full input, so a pass that stopped early must not be reported as a
        // result.
        if (s != in.data() + in.size() || cvt->LastError())
            state.SkipWithError("conversion stopped");
        benchmark::DoNotOptimize(t);
    }
    // The rate is in bytes of input. Rates from different source charsets therefore count
    // different units: an ASCII letter is one byte in UTF-8 but two in UTF-16.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_Utf8ToUtf16(benchmark::State &state)
{
    RunRange(state, CharSetApi::CS_UTF8, CharSetApi::CS_UTF16LE, Utf8Text());
}

void BM_Utf16ToUtf8(benchmark::State &state)
{
    // Static, because the library may call the function several times while it settles the number
    // of iterations; the input is converted only once.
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

// A double-byte charset: its id, its name for iconv, and a line of text it
// holds (in UTF-8), repeated to 64 MiB and converted into the charset once.
struct DoubleByteSample {
    const char *label;
    int charset;
    // Handed to iconv_open, so it must be a name that iconv knows.
    const char *iconvName;
    const char *line;
};

// The benchmark argument is an index into this table, so the order fixes which number means which
// sample, and the DenseRange(0, 4) of both registrations must grow with it. The last two entries
// hold the same line, so they compare two encodings of one text.
const DoubleByteSample kDoubleByteSamples[] = {
    { "cp936", CharSetApi::CS_CP936, "CP936",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xEF\xBC\x8C\xE5\xAD\x97\xE7\xAC\xA6"
      "\xE9\x9B\x86 2024, \xE5\x95\x8A\xE9\x98\xBF\xE5\x9F\x83 10.\n" },
    { "cp950", CharSetApi::CS_CP950, "CP950",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB8\xAC\xE8\xA9\xA6\xEF\xBC\x8C\xE5\xAD\x97\xE5\x85\x83"
      "\xE9\x9B\x86 2024, \xE7\xB9\x81\xE9\xAB\x94 10.\n" },
    { "cp949", CharSetApi::CS_CP949, "CP949",
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x85\x8C\xEC\x8A\xA4\xED\x8A\xB8, "
      "\xEB\xAC\xB8\xEC\x9E\x90 2024 10.\n" },
    { "shiftjis", CharSetApi::CS_SHIFTJIS, "SHIFT_JIS",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
      "\xE3\x83\x88\xE3\x80\x81\xE6\x96\x87\xE5\xAD\x97 2024 10.\n" },
    { "eucjp", CharSetApi::CS_EUCJP, "EUC-JP",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
      "\xE3\x83\x88\xE3\x80\x81\xE6\x96\x87\xE5\xAD\x97 2024 10.\n" },
};

const std::string &DoubleByteText(int which)
{
    // One slot per sample, filled on first use and kept until exit, so our decoder and iconv read
    // the very same bytes.
    static std::string texts[std::size(kDoubleByteSamples)];
    std::string &text = texts[which];
    // Empty also means that the conversion failed, in which case the next call tries again and the
    // caller gets an empty text.
    if (text.empty()) {
        const DoubleByteSample &sample = kDoubleByteSamples[which];
        text = Convert(CharSetApi::CS_UTF8, sample.charset, Repeat(sample.line));
    }
    return text;
}

void BM_DoubleByteToUtf8(benchmark::State &state)
{
    const int which = static_cast<int>(state.range(0));
    state.SetLabel(kDoubleByteSamples[which].label);
    const std::string &in = DoubleByteText(which);
    if (in.empty()) {
        state.SkipWithError("sample not representable");
        return;
    }
    RunRange(state, kDoubleByteSamples[which].charset, CharSetApi::CS_UTF8, in);
}

// The reference: iconv(3) over the same bytes into a buffer that is large
// enough.
void BM_DoubleByteToUtf8Iconv(benchmark::State &state)
{
    const int which = static_cast<int>(state.range(0));
    state.SetLabel(kDoubleByteSamples[which].label);
    const std::string &in = DoubleByteText(which);
    iconv_t cd = iconv_open("UTF-8", kDoubleByteSamples[which].iconvName);
    if (in.empty() || cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("no iconv converter or sample");
        return;
    }
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
        // iconv wants a non-const pointer but does not write to the input.
        char *s = const_cast<char *>(in.data());
        size_t left = in.size();
        char *t = out.data();
        size_t room = out.size();
        // A call without input puts the descriptor back into its initial state, so no pass depends
        // on the one before.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Besides -1 for an error, iconv returns the number of characters it converted
        // irreversibly, so other non-zero values are no failure.
        if (iconv(cd, &s, &left, &t, &room) == static_cast<size_t>(-1) || left != 0)
            state.SkipWithError("iconv stopped");
        benchmark::DoNotOptimize(t);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_Utf8ToUtf16WholeText(benchmark::State &state)
{
    // One converter serves all passes. Unlike RunRange, this measures the call that puts its
    // output in the converter's own buffer.
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, CharSetApi::CS_UTF16LE));
    const std::string &in = Utf8Text();
    for (auto _ : state) {
        int length = 0;
        benchmark::DoNotOptimize(cvt->ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

} // namespace

// Without UseRealTime the rates are based on CPU time, which also covers iconv because it runs
// inside this process.
BENCHMARK(BM_Utf8ToUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp936ToUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToUtf16WholeText)->Unit(benchmark::kMillisecond);
// Arguments: the sample (cp936, cp950, cp949, shiftjis, eucjp).
BENCHMARK(BM_DoubleByteToUtf8)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
// The range matches that of BM_DoubleByteToUtf8, so each sample has its reference.
BENCHMARK(BM_DoubleByteToUtf8Iconv)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
