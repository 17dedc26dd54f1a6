/*
 * Drives the charset converters through their two kinds of interface: Convert, which moves a
 * source and a target pointer and leaves an error code behind, and the whole-text calls, which
 * size their own buffer and return null on failure. Most tests build a converter between UTF-8, id
 * 1, and another charset, and many loop over the ids to hold all of them to the same rules.
 * Results of ConvertToOwnBuffer and ConvertWithSubstitution are not freed by the caller, while
 * those of ConvertToNewBuffer are released with delete[]. The error code stays set until
 * ResetError, and line and character counts build up inside the converter. The remaining tests
 * cover the mapping tables and the trace output.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/i18n/charsetcvt.h"
#include "lib/i18n/charsetcvtsimple.h"
#include "lib/i18n/charsetcvtutf16.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "charsettesthelp.h"

namespace charsetcvt_test {

using namespace charsettest;

TEST(CharSetCvt, PlainConverterCopiesAnyBytes)
{
    CharSetCvt copy;
    // The length is passed because the text holds a NUL; without it the string would end after
    // three bytes.
    std::string bytes("\xC0\x80\xFF\0\xED\xA0\x80z", 8);
    RangeResult r = ConvertRange(copy, bytes);
    EXPECT_EQ(r.out, bytes);
    EXPECT_EQ(r.error, 0);
    // With a limit of 3 the conversion stops early. That is no error: consumed tells the caller
    // where to go on.
    r = ConvertRange(copy, bytes, 3);
    EXPECT_EQ(r.out, bytes.substr(0, 3));
    EXPECT_EQ(r.consumed, 3u);
    EXPECT_EQ(r.error, 0);
    // The plain converter does not count: after copying 8 and then 3 bytes, both counters still
    // have their starting values.
    EXPECT_EQ(copy.lineCount, 1);
    EXPECT_EQ(copy.charCount, 0);
    EXPECT_EQ(Whole(copy, bytes), bytes);
}

TEST(CharSetCvt, MapLookupFindsKeysOfASortedTable)
{
    // The lookup depends on ascending keys. The rows include the highest 16-bit key, and the
    // missing keys tried below fall before the first row, between rows and just under the last
    // one.
    const CharSetMapEntry table[] = {{0x10, 1}, {0x20, 2}, {0x30, 3}, {0x8140, 4}, {0xFFFF, 5}};
    const int rows = 5;
    for (const CharSetMapEntry &e : table)
        EXPECT_EQ(CharSetCvt::MapLookup(e.key, table, rows, 0xFFFD), e.mapped);
    for (unsigned int missing : {0x0u, 0x11u, 0x2Fu, 0x8141u, 0xFFFEu})
        EXPECT_EQ(CharSetCvt::MapLookup(missing, table, rows, 0xFFFD), 0xFFFDu);
    // With zero rows even a key that is in the array must give the fallback, so the row count
    // bounds the search and not the array.
    EXPECT_EQ(CharSetCvt::MapLookup(0x10, table, 0, 0xFFFD), 0xFFFDu);
    EXPECT_EQ(CharSetCvt::MapLookup(0x10, table, 1, 7), 1u);
}

TEST(CharSetCvt, DirectMapAgreesWithTheSearchForEveryKey)
{
    const struct {
        const CharSetMapEntry *table;
        int rows;
    } tables[] = {
        {Cp936ToUnicodeMap, Cp936ToUnicodeCount},       {UnicodeToCp936Map, UnicodeToCp936Count},
        {Cp949ToUnicodeMap, Cp949ToUnicodeCount},       {UnicodeToCp949Map, UnicodeToCp949Count},
        {Cp950ToUnicodeMap, Cp950ToUnicodeCount},       {UnicodeToCp950Map, UnicodeToCp950Count},
        {ShiftJisToUnicodeMap, ShiftJisToUnicodeCount}, {UnicodeToShiftJisMap, UnicodeToShiftJisCount},
        {EucJpToUnicodeMap, EucJpToUnicodeCount},       {UnicodeToEucJpMap, UnicodeToEucJpCount},
    };
    for (const auto &t : tables) {
        const uint16_t *direct = CharSetCvt::DirectMap(t.table, t.rows);
        EXPECT_EQ(CharSetCvt::DirectMap(t.table, t.rows), direct);  // built once
        int wrong = 0;
        // A direct map has an entry for all 65536 keys, so keys absent from the table must hold
        // the same default that MapLookup returns. Mismatches are summed to give one failure per
        // table instead of thousands.
        for (unsigned int key = 0; key < 0x10000; ++key)
            wrong += direct[key] != CharSetCvt::MapLookup(key, t.table, t.rows);
        EXPECT_EQ(wrong, 0) << "table of " << t.rows << " rows";
    }
}

TEST(CharSetCvt, EmptyTextGivesEmptyResult)
{
    for (int id = 2; id < CharSetApi::CharSetCount(); ++id) {
        for (int direction = 0; direction < 2; ++direction) {
            std::unique_ptr<CharSetCvt> cvt = direction ? Make(1, id) : Make(id, 1);
            ASSERT_TRUE(cvt) << id;
            cvt->ResetBom();
            // Starting at -1 makes a call that never writes the length fail the check for 0.
            int length = -1;
            const char *own = cvt->ConvertToOwnBuffer("", 0, &length);
            ASSERT_NE(own, nullptr) << id;
            // The ids include the variants with a byte order mark, so this also requires that
            // empty text gets no mark.
            EXPECT_EQ(length, 0);
            EXPECT_EQ(own[0], 0);
            // Results end in two zero bytes, which also terminates text made of 16-bit units.
            EXPECT_EQ(own[1], 0);
            char *fresh = cvt->ConvertToNewBuffer("", 0, &length);
            ASSERT_NE(fresh, nullptr) << id;
            EXPECT_EQ(length, 0);
            EXPECT_EQ(fresh[0] | fresh[1], 0);
            delete[] fresh;
        }
    }
}

TEST(CharSetCvt, CountsCharactersAndLines)
{
    std::unique_ptr<CharSetCvt> cvt = Make(1, CharSetApi::CS_WINANSI);
    EXPECT_EQ(cvt->lineCount, 1);
    EXPECT_EQ(cvt->charCount, 0);
    EXPECT_EQ(Whole(*cvt, "ab\ncd\xE2\x82\xAC\nxyz"), "ab\ncd\x80\nxyz");
    // Lines count from 1, so two line feeds give 3. The character count restarts at each line feed
    // and counts characters, not bytes: only "xyz" is left, hence 3.
    EXPECT_EQ(cvt->lineCount, 3);
    EXPECT_EQ(cvt->charCount, 3);

    // A failed conversion stops counting at the character that stopped it.
    std::unique_ptr<CharSetCvt> other = Make(1, CharSetApi::CS_WINANSI);
    RangeResult r = ConvertRange(*other, "a\nb\xF0\x9F\x98\x80\nc");
    EXPECT_EQ(r.error, CharSetCvt::NOMAPPING);
    EXPECT_EQ(other->lineCount, 2);
    EXPECT_EQ(other->charCount, 1);
}

// Overlong forms, surrogates, values above U+10FFFF and malformed sequences are
// untranslatable for every converter that decodes UTF-8: none of them may turn
// into a character, least of all a path separator.
TEST(CharSetCvt, EveryUtf8DecoderRefusesMalformedInput)
{
    const std::string bad[] = {
        "\xC0\xAF",             // overlong '/'
        "\xC1\xBF",
        "\xE0\x80\xAF",         // overlong '/' in three bytes
        "\xF0\x80\x80\xAF",     // and in four
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",         // high surrogate
        "\xED\xBF\xBF",         // low surrogate
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "\xF7\xBF\xBF\xBF",
        "\xF8\x88\x80\x80\x80",
        "\xFC\x80\x80\x80\x80\xAF",
        "\xC2/",                // continuation byte of the wrong form
        "\xC3\x2F",
        "\xE2\x2F\x80",
        "\x80",                 // stray continuation bytes
        "\xAF",
        "\xBF",
        "\xFE",
        "\xFF",
    };
    // Pairs of source and target id, chosen so that the converter has to decode UTF-8.
    std::vector<std::pair<int, int>> decoders;
    for (int id = 2; id < CharSetApi::CharSetCount(); ++id) {
        // The unchecked variants copy bytes by definition.
        if (id == CharSetApi::CS_UTF8UNCHECKED || id == CharSetApi::CS_UTF8UNCHECKED_BOM)
            continue;
        // Writing this variant copies bytes without decoding them, so only the reading direction
        // can refuse bad input.
        if (id == CharSetApi::CS_UTF8_BOM)
            decoders.push_back({id, 1});     // reading the checked variant
        else
            decoders.push_back({1, id});
    }
    for (const auto &[from, to] : decoders) {
        for (const std::string &b : bad) {
            std::unique_ptr<CharSetCvt> cvt = Make(from, to);
            ASSERT_TRUE(cvt);
            SCOPED_TRACE(testing::Message() << CharSetApi::Name(from) << " -> " << CharSetApi::Name(to) << ": " << Hex(b));
            // "a" converts in every charset; the bad bytes stop the conversion.
            std::string in = "a" + b + "b";
            RangeResult r = ConvertRange(*cvt, in);
            // Only the "a" is consumed. The source pointer stays on the first byte of the bad
            // sequence, so a caller can tell where it begins.
            EXPECT_EQ(r.consumed, 1u);
            EXPECT_EQ(r.error, CharSetCvt::NOMAPPING);
            EXPECT_EQ(Whole(*cvt, in), "<null>");
            int length = 0;
            const char *sub = cvt->ConvertWithSubstitution(in.data(), static_cast<int>(in.size()), &length);
            ASSERT_NE(sub, nullptr);
            std::string substituted(sub, length);
            // Three of the inputs contain a real '/' byte, which may survive substitution. For the
            // others, a '/' in the output could only come from decoding an overlong form.
            if (b.find('/') == std::string::npos) {
                EXPECT_EQ(substituted.find('/'), std::string::npos) << Hex(substituted);
            }
        }
    }
}

TEST(CharSetCvt, SubstitutionReplacesOnlyTheBadCharacters)
{
    std::unique_ptr<CharSetCvt> ansi = Make(1, CharSetApi::CS_WINANSI);
    int length = 0;
    std::string in = "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80!";
    const char *r = ansi->ConvertWithSubstitution(in.data(), static_cast<int>(in.size()), &length);
    ASSERT_NE(r, nullptr);
    // A character without a mapping becomes one '?' however many bytes it had: three for the
    // first, four for the second.
    EXPECT_EQ(std::string(r, length), "caf\xE9 ? ?!");

    // A malformed sequence loses only its own bytes: the '/' after it survives.
    in = "a\xE2\x82/b\xC0\xAF" "c";
    // E2 82 is a cut-off three-byte form and becomes one '?', then '/' and 'b' pass through, and
    // the overlong C0 AF becomes one more.
    r = ansi->ConvertWithSubstitution(in.data(), static_cast<int>(in.size()), &length);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, length), "a?/b?c");

    // UTF-16 input stays aligned on its units after a lone surrogate.
    std::unique_ptr<CharSetCvt> utf16 = Make(CharSetApi::CS_UTF16LE, 1);
    // The units are 'A', DC00, 'B', D800 and 'C'. The high surrogate must not swallow the 'C'
    // after it. The literal is split because B and C are hex digits and would extend the escape
    // before them.
    std::string wide("A\0\x00\xDC" "B\0\x00\xD8" "C\0", 10);
    r = utf16->ConvertWithSubstitution(wide.data(), static_cast<int>(wide.size()), &length);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, length), "A?B?C");

    // Many substitutions in a text that also needs a larger buffer.
    std::unique_ptr<CharSetCvt> latin1 = Make(1, CharSetApi::CS_ISO8859_1);
    std::string many;
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        // Each round adds five bytes in and two out: the euro sign is not in ISO 8859-1 and
        // becomes '?', while the accented letter becomes the single byte E9.
        many += "\xE2\x82\xAC\xC3\xA9";
        expected += "?\xE9";
    }
    r = latin1->ConvertWithSubstitution(many.data(), static_cast<int>(many.size()), &length);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, length), expected);

    // A partial character at the end is not substituted.
    EXPECT_EQ(latin1->ConvertWithSubstitution("ab\xC3", 3), nullptr);
}

// Whole-text conversions grow their buffer and start over: on any input they
// must end, with a result or null.
TEST(CharSetCvt, RegrowingConversionsTerminateOnBadInput)
{
    // A fixed seed makes the random inputs the same on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    std::vector<std::string> inputs = {
        "abc\xE2\x82",                      // truncated UTF-8
        "\xF0",
        std::string(3000, '\xE2'),          // a long run of leads
        std::string(2, '\0') + "\x00\xD8",  // high surrogate at the end (UTF-16)
        "\x82",                             // lone lead bytes
        "\x8F\xA1",
        std::string(4096, 'x') + "\xC3",
        "\xEF\xBB",
    };
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 1 to 300 bytes, with arbitrary values including NUL, so sizes are
        // passed explicitly below.
        std::string s(1 + random() % 300, '\0');
        for (char &c : s)
            c = static_cast<char>(random());
        inputs.push_back(s);
    }
    for (int id = 1; id < CharSetApi::CharSetCount(); ++id) {
        for (int direction = 0; direction < 2; ++direction) {
            std::unique_ptr<CharSetCvt> cvt = direction ? Make(1, id) : Make(id, 1);
            ASSERT_TRUE(cvt);
            for (const std::string &in : inputs) {
                // One converter takes all the inputs in turn, so the byte order mark state is
                // reset to make each conversion start as a new text.
                cvt->ResetBom();
                int length = -1;
                const char *own = cvt->ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &length);
                // Null is a valid answer to bad input. Only a result that exists must carry its
                // two zero bytes, right behind the reported length.
                if (own) {
                    EXPECT_EQ(own[length] | own[length + 1], 0);
                }
                cvt->ResetBom();
                char *fresh = cvt->ConvertToNewBuffer(in.data(), static_cast<int>(in.size()), &length);
                if (fresh) {
                    EXPECT_EQ(fresh[length] | fresh[length + 1], 0);
                }
                delete[] fresh;
                cvt->ResetBom();
                // The result is ignored on purpose: returning at all is what counts here.
                cvt->ConvertWithSubstitution(in.data(), static_cast<int>(in.size()), &length);
            }
            // A text that ends inside a character gives null, however large
            // (the writers of UTF-8 variants copy without decoding).
            bool copies = id == CharSetApi::CS_UTF8 || id == CharSetApi::CS_UTF8_BOM ||
                          id == CharSetApi::CS_UTF8UNCHECKED || id == CharSetApi::CS_UTF8UNCHECKED_BOM;
            // Only direction 1 reads UTF-8, so only there do the two trailing bytes mean a
            // character cut short.
            if (direction && !copies) {
                // 5000 letters come before the cut, so the failure is met only after a good deal
                // of output and must still end in null rather than in ever larger buffers.
                std::string truncated = std::string(5000, 'a') + "\xE2\x82";
                EXPECT_EQ(cvt->ConvertToOwnBuffer(truncated.data(), static_cast<int>(truncated.size())), nullptr) << id;
                char *fresh = cvt->ConvertToNewBuffer(truncated.data(), static_cast<int>(truncated.size()));
                EXPECT_EQ(fresh, nullptr) << id;
                delete[] fresh;
            }
        }
    }
}

TEST(CharSetCvt, WholeTextResultsGrowAsNeeded)
{
    // UTF-8 to UTF-32 needs four times the input; EUC-JP to UTF-8 half again.
    std::unique_ptr<CharSetCvt> utf32 = Make(1, CharSetApi::CS_UTF32BE);
    std::string text(10000, 'q');
    int length = 0;
    char *out = utf32->ConvertToNewBuffer(text.data(), static_cast<int>(text.size()), &length);
    ASSERT_NE(out, nullptr);
    // 10000 characters at four bytes each make exactly 40000, so no byte order mark is added in
    // front.
    EXPECT_EQ(length, 40000);
    EXPECT_EQ(Hex(std::string(out + 39996, 4)), "00 00 00 71");
    delete[] out;

    std::unique_ptr<CharSetCvt> euc = Make(CharSetApi::CS_EUCJP, 1);
    std::string kana;
    for (int i = 0; i < 3000; ++i)
        kana += "\x8E\xB1";     // half-width katakana: two bytes in, three out
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "\xEF\xBD\xB1";
    // 6000 bytes become 9000. Comparing inside EXPECT_TRUE keeps a failure from printing both long
    // strings.
    EXPECT_TRUE(Whole(*euc, kana) == expected);
}

TEST(CharSetCvt, ResetErrorClearsOnlyTheError)
{
    std::unique_ptr<CharSetCvt> cvt = Make(1, CharSetApi::CS_ISO8859_1);
    const char *s = "\xE2\x82\xAC";
    char out[8];
    char *t = out;
    cvt->Convert(&s, s + 3, &t, out + 8);
    EXPECT_EQ(cvt->LastError(), CharSetCvt::NOMAPPING);
    // Convert never clears it.
    const char *ok = "a";
    cvt->Convert(&ok, ok + 1, &t, out + 8);
    // A good conversion after a bad one still reports the old error, so a caller that reuses a
    // converter must call ResetError before LastError says anything about the next text.
    EXPECT_EQ(cvt->LastError(), CharSetCvt::NOMAPPING);
    cvt->ResetError();
    EXPECT_EQ(cvt->LastError(), 0);
}

// Collects trace output line by line: the log writes into the buffer handed out by Buffer, and
// LineComplete moves the finished text to lines.
class CaptureHook : public DebugOutputHook {
public:
    void LineComplete() override
    {
        lines.push_back(std::string(buffer.Text(), buffer.Length()));
        // Without this the next line would still have the earlier ones in front of it.
        buffer.Clear();
    }
    StrBuf &Buffer() override { return buffer; }
    StrBuf buffer;
    std::vector<std::string> lines;
};

TEST(CharSetCvt, DumpsWriteTheirTraceLines)
{
    CaptureHook hook;
    DebugLog::SetHook(&hook);
    CharSetCvt plain;
    plain.DumpMapping(0x41, 0x42);
    plain.DumpRoundTrip(0x41, 0x42, 0x41);
    // FFFE as the way back stands for no mapping and is printed as "unknown".
    plain.DumpRoundTrip(0x41, 0x42, 0xFFFE);
    std::unique_ptr<CharSetCvt> sjis = Make(CharSetApi::CS_SHIFTJIS, 1);
    sjis->DumpMapping(0x82A0, 0x3042);
    std::unique_ptr<CharSetCvt> toSjis = Make(1, CharSetApi::CS_SHIFTJIS);
    // The Unicode side is marked with U+ whichever way the converter goes; here it is the source
    // and comes first.
    toSjis->DumpRoundTrip(0x3042, 0x82A0, 0xFFFE);
    std::unique_ptr<CharSetCvt> euc = Make(CharSetApi::CS_EUCJP, 1);
    // EUC-JP keys are printed as the bytes of the encoding, padded to six digits. B1 gets the
    // prefix 8e; 7373 has its high bits clear, so it gets 8f and 80 added to each byte, giving
    // 8ff3f3; A4A2 is printed unchanged.
    euc->DumpMapping(0xB1, 0xFF71);
    euc->DumpRoundTrip(0x7373, 0x2170, 0x7373);
    std::unique_ptr<CharSetCvt> toEuc = Make(1, CharSetApi::CS_EUCJP);
    toEuc->DumpMapping(0x3042, 0xA4A2);
    // The hook is a local object, so it must be unhooked before the test returns. An ASSERT placed
    // above this line could return early and leave the log pointing at a destroyed hook.
    DebugLog::SetHook(nullptr);

    const std::vector<std::string> expected = {
        "0041 -> 0042\n",
        "0041 -> 0042 -> 0041\n",
        "0041 -> 0042 -> unknown\n",
        "82a0 -> U+3042\n",
        "U+3042 -> 82a0 -> unknown\n",
        "  8eb1 -> U+ff71\n",
        "8ff3f3 -> U+2170 -> 8ff3f3\n",
        "U+3042 ->   a4a2\n",
    };
    EXPECT_EQ(hook.lines, expected);
}

} // namespace charsetcvt_test
