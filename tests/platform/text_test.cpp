/*
 * Checks the conversions between UTF-8, UTF-16 and single-byte code pages, the case mapping, and
 * the choice of the active code page. Tables of edge cases state the exact result for valid and
 * malformed text, in lenient mode, which substitutes, and in strict mode, which fails and leaves
 * the output alone. Larger inputs are compared with the iconv command, through files in a TempDir
 * and the output read by RunToString. Code page overrides and environment variables last beyond
 * one test, so the CodePages fixture resets them after each.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/error.h"

namespace text_test {

using plat::Conversion;

// U+FFFD, the replacement character that lenient conversion puts in for malformed input.
constexpr char16_t R = 0xFFFD;

// Makes a failed comparison readable: U+20AC prints as "20AC ". Four digits, a space and the
// terminator take 6 of the 8 bytes in buf.
std::string Hex16(const std::u16string &s)
{
    std::string out;
    char buf[8];
    for (char16_t c : s) {
        std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// One input with its expected validity. The input is a std::string so that it can hold a NUL byte
// in the middle.
struct Utf8Case {
    const char *name;
    std::string input;
    bool valid;
    std::u16string lenient;  // also the strict result when valid
};

// Every byte that does not start a valid sequence becomes one U+FFFD.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true, u""},
    {"ascii", "Az~\x7F", true, u"Az~\x7F"},
    {"nul inside", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
    {"two bytes", "\xC3\xA9", true, u"\u00E9"},
    {"lowest two bytes", "\xC2\x80", true, u"\u0080"},
    {"three bytes", "\xE2\x82\xAC", true, u"\u20AC"},
    {"lowest three bytes", "\xE0\xA0\x80", true, u"\u0800"},
    {"last before surrogates", "\xED\x9F\xBF", true, u"\uD7FF"},
    {"first after surrogates", "\xEE\x80\x80", true, u"\uE000"},
    {"U+FFFF", "\xEF\xBF\xBF", true, u"\uFFFF"},
    {"four bytes", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
    {"lowest four bytes", "\xF0\x90\x80\x80", true, u"\U00010000"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},

    {"overlong NUL", "\xC0\x80", false, {R, R}},
    {"overlong two bytes", "\xC1\xBF", false, {R, R}},
    {"overlong three bytes", "\xE0\x80\xAF", false, {R, R, R}},
    {"overlong three bytes high", "\xE0\x9F\xBF", false, {R, R, R}},
    {"overlong four bytes", "\xF0\x80\x80\xAF", false, {R, R, R, R}},
    {"overlong four bytes high", "\xF0\x8F\xBF\xBF", false, {R, R, R, R}},

    {"high surrogate", "\xED\xA0\x80", false, {R, R, R}},
    {"low surrogate", "\xED\xBF\xBF", false, {R, R, R}},
    {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", false, {R, R, R, R, R, R}},

    {"above U+10FFFF", "\xF4\x90\x80\x80", false, {R, R, R, R}},
    {"lead F5", "\xF5\x80\x80\x80", false, {R, R, R, R}},
    {"five-byte form", "\xF8\x88\x80\x80\x80", false, {R, R, R, R, R}},
    {"byte FE", "a\xFE" "b", false, {u'a', R, u'b'}},
    {"byte FF", "\xFF", false, {R}},

    {"stray continuation", "\x80", false, {R}},
    {"two stray continuations", "x\xBF\x80y", false, {u'x', R, R, u'y'}},
    {"truncated two bytes", "\xC3", false, {R}},
    {"truncated three bytes", "\xE2\x82", false, {R, R}},
    {"truncated four bytes", "\xF0\x9F\x98", false, {R, R, R}},
    {"truncated after text", "A\xE2\x82", false, {u'A', R, R}},
    {"cut by ascii", "\xE2\x82" "A", false, {R, R, u'A'}},
    {"cut in the middle", "\xE2" "A\xAC", false, {R, u'A', R}},
    {"valid after invalid", "\xC0\xC3\xA9", false, {R, u'\u00E9'}},
};

// Runs each row through lenient and strict conversion and the validity check, which must agree
// with one another.
TEST(Utf8ToUtf16, Table)
{
    for (const auto &c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        // Old content shows whether the result replaces the output string or is appended to it.
        std::u16string lenient = u"old";
        // Lenient conversion reports success for malformed input too; the damage shows only as
        // U+FFFD in the text.
        ASSERT_TRUE(plat::Utf8ToUtf16(c.input, lenient, Conversion::Lenient));
        EXPECT_EQ(Hex16(lenient), Hex16(c.lenient));
        EXPECT_EQ(plat::Utf8ToUtf16Lenient(c.input), c.lenient);
        EXPECT_EQ(plat::IsValidUtf8(c.input), c.valid);

        // On failure the caller's string must keep its content, so a half-converted prefix must
        // not show up here.
        std::u16string strict = u"untouched";
        // Clears a code left by an earlier row, which could pass for this row's error or spoil the
        // check for 0 after a success.
        plat::SetLastError(0);
        EXPECT_EQ(plat::Utf8ToUtf16(c.input, strict, Conversion::Strict), c.valid);
        if (c.valid) {
            EXPECT_EQ(strict, c.lenient);
            EXPECT_EQ(plat::GetLastError(), 0u);
        } else {
            EXPECT_EQ(strict, u"untouched");
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_UNICODE_TRANSLATION);
        }
    }
}

// The counterpart for UTF-16 input; here lenient holds UTF-8 bytes.
struct Utf16Case {
    const char *name;
    std::u16string input;
    bool valid;
    std::string lenient;
};

// Each unpaired surrogate becomes EF BF BD, the UTF-8 form of U+FFFD. In "two highs then low" the
// first D83D has no low half after it and is replaced, while the second pairs with DE00 to give
// U+1F600, so a bad unit must not swallow the one that follows.
const Utf16Case kUtf16Cases[] = {
    {"empty", u"", true, ""},
    {"ascii", u"abc", true, "abc"},
    {"two bytes", u"\u00E9", true, "\xC3\xA9"},
    {"three bytes", u"\u20AC", true, "\xE2\x82\xAC"},
    {"pair", u"\U0001F600", true, "\xF0\x9F\x98\x80"},
    {"last code point", u"\U0010FFFF", true, "\xF4\x8F\xBF\xBF"},
    {"lone high", {0xD800}, false, "\xEF\xBF\xBD"},
    {"lone low", {0xDC00}, false, "\xEF\xBF\xBD"},
    {"high at end", {u'a', 0xD83D}, false, "a\xEF\xBF\xBD"},
    {"high before ascii", {0xD83D, u'A'}, false, "\xEF\xBF\xBD" "A"},
    {"reversed pair", {0xDE00, 0xD83D}, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"two highs then low", {0xD83D, 0xD83D, 0xDE00}, false, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

TEST(Utf16ToUtf8, Table)
{
    for (const auto &c : kUtf16Cases) {
        SCOPED_TRACE(c.name);
        std::string lenient;
        ASSERT_TRUE(plat::Utf16ToUtf8(c.input, lenient, Conversion::Lenient));
        EXPECT_EQ(lenient, c.lenient);
        EXPECT_EQ(plat::Utf16ToUtf8Lenient(c.input), c.lenient);
        EXPECT_EQ(plat::IsValidUtf16(c.input), c.valid);

        std::string strict = "untouched";
        plat::SetLastError(0);
        // The mode is left out here, which pins down that strict is the default.
        EXPECT_EQ(plat::Utf16ToUtf8(c.input, strict), c.valid);
        if (c.valid) {
            EXPECT_EQ(strict, c.lenient);
        } else {
            EXPECT_EQ(strict, "untouched");
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_UNICODE_TRANSLATION);
        }
    }
}

// A temporary directory for files handed to iconv.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char templ[] = "/tmp/vx-text-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before iconv opens it. Binary mode and the explicit size keep the bytes as they are.
void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command and replaces out with what it printed. True means that the command was
// started and also exited with status 0, so an iconv that rejects its input counts as a failure.
bool RunToString(const std::string &command, std::string &out)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return false;
    char buf[65536];
    size_t n;
    out.clear();
    // Appending by count keeps the NUL bytes that UTF-16 output is full of.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0;
}

// Low byte first and without a byte order mark, as iconv reads and writes UTF-16LE: U+20AC becomes
// AC 20. Shifting by hand makes the result independent of the machine's byte order.
std::string Utf16LeBytes(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Every 17th code point of the whole range (surrogates left out), converted both
// ways and compared with iconv.
TEST(Utf8ToUtf16, AgreesWithIconv)
{
    std::u16string text;
    for (char32_t cp = 1; cp <= 0x10FFFF; cp += 17) {
        // A surrogate on its own is not a character, and the strict conversion below would refuse
        // the whole text.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp < 0x10000) {
            text.push_back(static_cast<char16_t>(cp));
        } else {
            // Above U+FFFF the offset from 0x10000 is split into two groups of ten bits. U+1F600
            // has the offset F600: the upper bits give 3D and so D83D, the lower bits give 200 and
            // so DE00.
            text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    std::string utf8;
    ASSERT_TRUE(plat::Utf16ToUtf8(text, utf8));

    TempDir dir;
    WriteFile(dir.Path() + "/in.utf8", utf8);
    WriteFile(dir.Path() + "/in.utf16", Utf16LeBytes(text));
    std::string fromIconv;
    ASSERT_TRUE(RunToString("iconv -f UTF-8 -t UTF-16LE '" + dir.Path() + "/in.utf8'", fromIconv));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which hold some
    // 65,000 code points.
    EXPECT_TRUE(fromIconv == Utf16LeBytes(text));
    ASSERT_TRUE(RunToString("iconv -f UTF-16LE -t UTF-8 '" + dir.Path() + "/in.utf16'", fromIconv));
    EXPECT_TRUE(fromIconv == utf8);

    // The way back has to restore the same units, again in the default mode.
    std::u16string back;
    ASSERT_TRUE(plat::Utf8ToUtf16(utf8, back));
    EXPECT_TRUE(back == text);
}

TEST(CaseMapping, SimpleUpperCase)
{
    // Pairs of one unit and its upper case. The mapping works unit by unit, so a letter whose
    // upper case needs two units, or a surrogate, has to come back unchanged.
    struct {
        char16_t in, out;
    } const cases[] = {
        {u'a', u'A'},          {u'z', u'Z'},          {u'A', u'A'},          {u'1', u'1'},
        {u'\u00E9', u'\u00C9'},  // é
        {u'\u00FF', u'\u0178'},  // ÿ leaves Latin-1
        {u'\u00DF', u'\u00DF'},  // ß has no single-unit upper case
        {u'\u03C3', u'\u03A3'},  // σ
        {u'\u03C2', u'\u03A3'},  // final ς
        {u'\u0434', u'\u0414'},  // д
        {u'\u0131', u'I'},       // dotless ı
        {u'\uFF41', u'\uFF21'},  // full-width a
        {0xD801, 0xD801},        // surrogates stay
    };
    // The casts to unsigned make gtest print numbers, and the message names the unit that failed.
    for (const auto &c : cases)
        EXPECT_EQ(static_cast<unsigned>(plat::UpperCaseUnit(c.in)), static_cast<unsigned>(c.out))
            << std::hex << static_cast<unsigned>(c.in);
}

TEST(CaseMapping, CompareNoCase)
{
    EXPECT_TRUE(plat::EqualNoCase(u"ReadMe.TXT", u"readme.txt"));
    EXPECT_TRUE(plat::EqualNoCase(u"\u00C9t\u00E9", u"\u00E9T\u00C9"));
    // Both the final and the ordinary small sigma map to the one capital, so the two spellings of
    // the word are equal.
    EXPECT_TRUE(plat::EqualNoCase(u"\u03A3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2", u"\u03C3\u038A\u03A3\u03A5\u03A6\u039F\u03A3"));
    // The sharp s keeps its single unit and is not expanded to SS, so the strings differ.
    EXPECT_FALSE(plat::EqualNoCase(u"stra\u00DFe", u"STRASSE"));
    EXPECT_FALSE(plat::EqualNoCase(u"a", u"ab"));
    EXPECT_LT(plat::CompareNoCase(u"abc", u"ABD"), 0);
    EXPECT_GT(plat::CompareNoCase(u"b", u"A"), 0);
    // When one string is a prefix of the other, the shorter one sorts first.
    EXPECT_LT(plat::CompareNoCase(u"ab", u"ABC"), 0);
    EXPECT_EQ(plat::UpperCase(u"mixed \u00E9\U0001F600"), u"MIXED \u00C9\U0001F600");
}

// Undoes what a test changed: -1 drops an override made by a call, and the environment variables
// are removed. TearDown runs after a failed ASSERT as well, so later tests start from the
// defaults.
class CodePages : public ::testing::Test {
protected:
    void TearDown() override
    {
        plat::SetAnsiCodePage(-1);
        plat::SetConsoleCodePage(-1);
        unsetenv("VESSIX_ACP");
        unsetenv("VESSIX_CONSOLE_CP");
    }
};

// Shows the precedence: a code page set by a call wins over the environment variable, which wins
// over the default 65001 (UTF-8).
TEST_F(CodePages, DefaultsAreUtf8AndCanBeOverridden)
{
    unsetenv("VESSIX_ACP");
    unsetenv("VESSIX_CONSOLE_CP");
    EXPECT_EQ(plat::GetACP(), 65001u);
    EXPECT_EQ(plat::GetConsoleCP(), 65001u);
    EXPECT_EQ(plat::GetConsoleOutputCP(), 65001u);

    // The change takes effect although GetACP has already been called, so the variable must not be
    // read once and remembered.
    setenv("VESSIX_ACP", "1252", 1);
    setenv("VESSIX_CONSOLE_CP", "437", 1);
    EXPECT_EQ(plat::GetACP(), 1252u);
    EXPECT_EQ(plat::GetConsoleCP(), 437u);

    plat::SetAnsiCodePage(28591);
    plat::SetConsoleCodePage(0);  // no console
    EXPECT_EQ(plat::GetACP(), 28591u);
    EXPECT_EQ(plat::GetConsoleCP(), 0u);

    // Dropping the override brings back 1252 from the variable, which is still set; removing that
    // too leads back to 65001.
    plat::SetAnsiCodePage(-1);
    EXPECT_EQ(plat::GetACP(), 1252u);
    unsetenv("VESSIX_ACP");
    EXPECT_EQ(plat::GetACP(), 65001u);
}

TEST_F(CodePages, Utf8ByCodePage)
{
    std::u16string wide;
    // Without an override, CODEPAGE_ACP means UTF-8. The last argument asks for strict conversion.
    ASSERT_TRUE(plat::MultiByteToWide(plat::CODEPAGE_ACP, "\xE2\x82\xAC", wide, true));
    EXPECT_EQ(wide, u"\u20AC");

    plat::SetLastError(0);
    wide = u"kept";
    EXPECT_FALSE(plat::MultiByteToWide(plat::CODEPAGE_UTF8, "a\xC0\x80", wide, true));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(wide, u"kept");
    ASSERT_TRUE(plat::MultiByteToWide(plat::CODEPAGE_UTF8, "a\xC0\x80", wide, false));
    // C0 and 80 are replaced one by one, as in the UTF-8 table, so two bad bytes give two
    // replacements.
    EXPECT_EQ(wide, (std::u16string{u'a', R, R}));

    std::string bytes;
    EXPECT_FALSE(plat::WideToMultiByte(plat::CODEPAGE_UTF8, std::u16string{0xD800}, bytes, true));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_UNICODE_TRANSLATION);
    ASSERT_TRUE(plat::WideToMultiByte(plat::CODEPAGE_UTF8, std::u16string{0xD800}, bytes, false));
    EXPECT_EQ(bytes, "\xEF\xBF\xBD");
}

TEST_F(CodePages, SingleByteCodePages)
{
    // From here on CODEPAGE_ACP resolves to 1252, while the calls that pass a number do not depend
    // on this setting.
    plat::SetAnsiCodePage(1252);
    std::u16string wide;
    // In 1252 the range 80 to 9F holds printable characters: 80 is the euro sign and 9F a capital
    // Y with diaeresis. A plain Latin-1 mapping would return control characters.
    ASSERT_TRUE(plat::MultiByteToWide(plat::CODEPAGE_ACP, "\x80\x9F\xE9", wide, true));
    EXPECT_EQ(wide, u"\u20AC\u0178\u00E9");

    std::string bytes;
    ASSERT_TRUE(plat::WideToMultiByte(plat::CODEPAGE_ACP, u"\u20AC\u00E9", bytes, true));
    EXPECT_EQ(bytes, "\x80\xE9");
    EXPECT_FALSE(plat::WideToMultiByte(1252, u"\u03A9", bytes, true));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_UNICODE_TRANSLATION);
    ASSERT_TRUE(plat::WideToMultiByte(1252, u"x\u03A9\U0001F600", bytes, false));
    // Each character that does not fit becomes one question mark: one for the omega, and one, not
    // two, for the surrogate pair of U+1F600.
    EXPECT_EQ(bytes, "x??");
    // A byte 1252 leaves unassigned reads as the C1 control and writes back.
    ASSERT_TRUE(plat::MultiByteToWide(1252, "\x81", wide, true));
    EXPECT_EQ(wide, u"\u0081");
    ASSERT_TRUE(plat::WideToMultiByte(1252, wide, bytes, true));
    EXPECT_EQ(bytes, "\x81");
    // Unlike 81, byte 80 is assigned, to the euro sign, so the control character U+0080 has no
    // byte to go to.
    EXPECT_FALSE(plat::WideToMultiByte(1252, u"\u0080", bytes, true));

    // 20127 is US-ASCII, where a byte above 7F is an error in strict mode and U+FFFD in lenient
    // mode.
    EXPECT_FALSE(plat::MultiByteToWide(20127, "\xE9", wide, true));
    ASSERT_TRUE(plat::MultiByteToWide(20127, "a\xE9", wide, false));
    EXPECT_EQ(wide, (std::u16string{u'a', R}));
    // 28591 is Latin-1, where each byte stands for the code point of the same number, 80 to 9F
    // included.
    ASSERT_TRUE(plat::MultiByteToWide(28591, "\x80\xFF", wide, true));
    EXPECT_EQ(wide, u"\u0080\u00FF");

    plat::SetLastError(0);
    // An unsupported code page fails even in lenient mode and even for plain ASCII, with an error
    // code of its own to tell it from bad text.
    EXPECT_FALSE(plat::MultiByteToWide(932, "a", wide, false));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(plat::IsCodePageSupported(932));
    EXPECT_TRUE(plat::IsCodePageSupported(plat::CODEPAGE_OEMCP));
}

// The 1252 table against iconv, for every byte the code page assigns.
TEST_F(CodePages, Windows1252AgreesWithIconv)
{
    std::string all;
    // The five bytes left out have no character in 1252. iconv would stop at them with an error,
    // and RunToString would return false.
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D)
            all.push_back(static_cast<char>(b));
    TempDir dir;
    WriteFile(dir.Path() + "/in.1252", all);
    std::string fromIconv;
    ASSERT_TRUE(RunToString("iconv -f CP1252 -t UTF-16LE '" + dir.Path() + "/in.1252'", fromIconv));
    std::u16string wide;
    ASSERT_TRUE(plat::MultiByteToWide(1252, all, wide, true));
    EXPECT_TRUE(Utf16LeBytes(wide) == fromIconv);
    // Writing the text back must give the same bytes, so no two of them may share a character.
    std::string back;
    ASSERT_TRUE(plat::WideToMultiByte(1252, wide, back, true));
    EXPECT_TRUE(back == all);
}

} // namespace text_test
