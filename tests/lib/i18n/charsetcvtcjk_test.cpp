/*
 * Tests the converters between UTF-8 and five East Asian character sets, from single telling codes
 * up to whole mapping tables. Make builds a converter for one direction, then Whole converts a
 * complete text or gives "<null>", while ConvertRange also reports how far it got and why it
 * stopped. The tests rely on that difference: a stop must leave the source at the lead byte of the
 * character that failed. Round trips compare characters rather than bytes, since several native
 * codes can read as one character but only one of them is written.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/i18n/charsetcvtcp.h"
#include "lib/i18n/charsetcvteucjp.h"
#include "lib/i18n/charsetcvtshiftjis.h"
#include "lib/i18n/charstep.h"
#include "charsettesthelp.h"

namespace charsetcvtcjk_test {

using namespace charsettest;

// The tests that loop over this list hold for all five sets alike, so they use only characters
// that behave the same in each, such as U+4E00.
const int cjkCharSets[] = {CharSetApi::CS_SHIFTJIS, CharSetApi::CS_EUCJP, CharSetApi::CS_CP949,
                           CharSetApi::CS_CP936, CharSetApi::CS_CP950};

// One native code and its character, with the directions in which the mapping holds.
struct Row {
    int id;
    std::string bytes;
    unsigned int cp;
    // READ marks a duplicate code that is read but not written: EE EF reads as U+2170, which is
    // written as FA 40. WRITE marks a character folded into another's code: U+00A5 is written as
    // 5C, which reads back as U+005C.
    enum { BOTH, READ, WRITE } direction;
};

TEST(CharSetCvtCJK, TellingRows)
{
    // The user-defined Shift-JIS rows follow from 188 trail bytes per lead, 40-7E and 80-FC, with
    // 7F skipped. F0 7E is number 62 (U+E03E) and F0 80 number 63 (U+E03F). F1 40 starts the next
    // lead at 188 (U+E0BC), and F9 FC is 9 * 188 + 187 = 1879, which is U+E757.
    const Row rows[] = {
        {CharSetApi::CS_SHIFTJIS, "\x82\xA0", 0x3042, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\xFA\x40", 0x2170, Row::BOTH},       // IBM extension, written
        {CharSetApi::CS_SHIFTJIS, "\xEE\xEF", 0x2170, Row::READ},       // NEC-selected duplicate
        {CharSetApi::CS_SHIFTJIS, "\x87\x54", 0x2160, Row::BOTH},       // NEC row 13 wins over FA4A
        {CharSetApi::CS_SHIFTJIS, "\xFA\x4A", 0x2160, Row::READ},
        {CharSetApi::CS_SHIFTJIS, "\x81\xE0", 0x2252, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\x87\x90", 0x2252, Row::READ},
        {CharSetApi::CS_SHIFTJIS, "\x5C", 0x5C, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\x7E", 0x7E, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\x7F", 0x7F, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\x5C", 0xA5, Row::WRITE},
        {CharSetApi::CS_SHIFTJIS, "\x7E", 0x203E, Row::WRITE},
        {CharSetApi::CS_SHIFTJIS, "\xB1", 0xFF71, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\xA0", 0xF8F0, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\xFF", 0xF8F3, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\xF0\x40", 0xE000, Row::BOTH},       // user-defined
        {CharSetApi::CS_SHIFTJIS, "\xF0\x7E", 0xE03E, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\xF0\x80", 0xE03F, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\xF1\x40", 0xE0BC, Row::BOTH},
        {CharSetApi::CS_SHIFTJIS, "\xF9\xFC", 0xE757, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\xA4\xA2", 0x3042, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\x8F\xF3\xF3", 0x2170, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\xFC\xF1", 0x2170, Row::READ},          // NEC-selected IBM extension
        {CharSetApi::CS_EUCJP, "\xFC\xFE", 0xFF02, Row::READ},
        {CharSetApi::CS_EUCJP, "\x8F\xF4\xAA", 0xFF02, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\xAD\xA1", 0x2460, Row::BOTH},          // NEC row 13
        {CharSetApi::CS_EUCJP, "\x8E\xB1", 0xFF71, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\x8E\xA0", 0xF8F0, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\x8E\xFD", 0xF8F1, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\x5C", 0xA5, Row::WRITE},
        {CharSetApi::CS_EUCJP, "\x7E", 0x203E, Row::WRITE},
        {CharSetApi::CS_EUCJP, "\x8F\xA2\xC3", 0xA6, Row::WRITE},
        {CharSetApi::CS_EUCJP, "\x8F\xA2\xC3", 0xFFE4, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\x7F", 0x7F, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\xF5\xA1", 0xE000, Row::BOTH},          // user-defined
        {CharSetApi::CS_EUCJP, "\xFE\xFE", 0xE3AB, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\x8F\xF5\xA1", 0xE3AC, Row::BOTH},
        {CharSetApi::CS_EUCJP, "\x8F\xFE\xFE", 0xE757, Row::BOTH},
        {CharSetApi::CS_CP936, "\x80", 0x20AC, Row::BOTH},
        {CharSetApi::CS_CP936, "\xB0\xA1", 0x554A, Row::BOTH},
        {CharSetApi::CS_CP936, "\xD2\xBB", 0x4E00, Row::BOTH},
        {CharSetApi::CS_CP949, "\xB0\xA1", 0xAC00, Row::BOTH},
        {CharSetApi::CS_CP949, "\x81\x41", 0xAC02, Row::BOTH},
        {CharSetApi::CS_CP950, "\xA4\x40", 0x4E00, Row::BOTH},
        {CharSetApi::CS_CP950, "\xA1\x40", 0x3000, Row::BOTH},
        {CharSetApi::CS_CP950, "\xF9\xF9", 0x2550, Row::BOTH},
        {CharSetApi::CS_CP950, "\xA2\xA4", 0x2550, Row::READ},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << CharSetApi::Name(r.id) << ' ' << Hex(r.bytes) << " U+" << std::hex << r.cp);
        // The ASCII around the character shows whether a converter takes too many or too few
        // bytes. For U+3042 in Shift-JIS the texts are A E3 81 82 z and A 82 A0 z, each with a
        // newline.
        const std::string utf8 = "A" + Utf8(r.cp) + "z\n";
        const std::string native = "A" + r.bytes + "z\n";
        if (r.direction != Row::WRITE) {
            std::unique_ptr<CharSetCvt> in = Make(r.id, 1);
            // Compared as hex so that a failure prints readable bytes instead of broken
            // characters.
            EXPECT_EQ(Hex(Whole(*in, native)), Hex(utf8));
        }
        if (r.direction != Row::READ) {
            std::unique_ptr<CharSetCvt> out = Make(1, r.id);
            EXPECT_EQ(Hex(Whole(*out, utf8)), Hex(native));
        }
    }
}

// A conversion that must stop, with the number of source bytes used up before the stop and the
// error that tells why.
struct StopCase {
    int from;
    int to;
    std::string in;
    size_t consumed;
    int error;
};

TEST(CharSetCvtCJK, UntranslatableAndPartialCharactersStopAtTheLead)
{
    // PARTIALCHAR means that the text ended inside a character and more bytes could complete it;
    // NOMAPPING means that more bytes would not help. So A4 alone is partial in EUC-JP, while A4
    // 41 has no mapping because 41 cannot follow that lead. The inputs begin with one good byte,
    // which is why consumed is 1 throughout.
    const StopCase cases[] = {
        // A lone lead byte at the end.
        {CharSetApi::CS_SHIFTJIS, 1, "a\x82", 1, CharSetCvt::PARTIALCHAR},
        {CharSetApi::CS_SHIFTJIS, 1, "a\xF0", 1, CharSetCvt::PARTIALCHAR},
        {CharSetApi::CS_EUCJP, 1, "a\xA4", 1, CharSetCvt::PARTIALCHAR},
        {CharSetApi::CS_EUCJP, 1, "a\x8E", 1, CharSetCvt::PARTIALCHAR},
        {CharSetApi::CS_EUCJP, 1, "a\x8F\xF3", 1, CharSetCvt::PARTIALCHAR},
        {CharSetApi::CS_CP949, 1, "a\xB0", 1, CharSetCvt::PARTIALCHAR},
        {CharSetApi::CS_CP936, 1, "a\xD2", 1, CharSetCvt::PARTIALCHAR},
        {CharSetApi::CS_CP950, 1, "a\xA4", 1, CharSetCvt::PARTIALCHAR},
        // Codes without a character.
        {CharSetApi::CS_SHIFTJIS, 1, "a\xF0\x7F", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_SHIFTJIS, 1, "a\x82\x20", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_SHIFTJIS, 1, "a\x80\x41", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_EUCJP, 1, "a\xA4\x41", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_EUCJP, 1, "a\x8F\xA1\xA1", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_EUCJP, 1, "a\x80\xA1", 1, CharSetCvt::NOMAPPING},
        // A byte after 8E or 8F that is not a high byte never reads as ASCII.
        {CharSetApi::CS_EUCJP, 1, "a\x8E/", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_EUCJP, 1, "a\x8E\x41", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_EUCJP, 1, "a\x8F\x80\xAF", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_EUCJP, 1, "a\x8F\xA1/", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_CP949, 1, "a\xC9\xA1", 1, CharSetCvt::NOMAPPING},   // C9 is no lead
        {CharSetApi::CS_CP949, 1, "a\x80", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_CP950, 1, "a\x80", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_CP950, 1, "a\xC6\xA1", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_CP936, 1, "a\xFF", 1, CharSetCvt::NOMAPPING},
        {CharSetApi::CS_CP936, 1, "a\xAA\xA1", 1, CharSetCvt::NOMAPPING},  // user-defined area
        // Writing.
        {1, CharSetApi::CS_SHIFTJIS, "a\xE2\x82", 1, CharSetCvt::PARTIALCHAR},
        {1, CharSetApi::CS_SHIFTJIS, "a\xEE\x9D\x98", 1, CharSetCvt::NOMAPPING},  // U+E758
        {1, CharSetApi::CS_EUCJP, "a\xEE\x9D\x98", 1, CharSetCvt::NOMAPPING},
        {1, CharSetApi::CS_EUCJP, "a\xC2\x80", 1, CharSetCvt::NOMAPPING},         // C1 control
        {1, CharSetApi::CS_CP949, "a\xE4\xB8", 1, CharSetCvt::PARTIALCHAR},
        {1, CharSetApi::CS_CP936, "a\xE0\xB8\x81", 1, CharSetCvt::NOMAPPING},     // Thai
        {1, CharSetApi::CS_CP950, "a\xEA\xB0\x80", 1, CharSetCvt::NOMAPPING},     // hangul
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(testing::Message() << CharSetApi::Name(c.from) << " -> " << CharSetApi::Name(c.to) << ' ' << Hex(c.in));
        std::unique_ptr<CharSetCvt> cvt = Make(c.from, c.to);
        // ConvertRange keeps the part converted before the stop, so a caller can go on from
        // consumed. Whole, run on the same converter below, gives up the entire text for the same
        // input.
        RangeResult r = ConvertRange(*cvt, c.in);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.out, "a");
        EXPECT_EQ(Whole(*cvt, c.in), "<null>");
    }
}

TEST(CharSetCvtCJK, FullTargetStopsBeforeTheCharacter)
{
    for (int id : cjkCharSets) {
        SCOPED_TRACE(CharSetApi::Name(id));
        std::unique_ptr<CharSetCvt> out = Make(1, id);
        // U+4E00 is two bytes in every one of them.
        RangeResult r = ConvertRange(*out, "a\xE4\xB8\x80", 2);
        EXPECT_EQ(r.out, "a");
        EXPECT_EQ(r.consumed, 1u);
        // A full target reports the same error as a source that ends early, so a caller has to
        // look at the space left to tell the two apart.
        EXPECT_EQ(r.error, CharSetCvt::PARTIALCHAR);

        std::unique_ptr<CharSetCvt> in = Make(id, 1);
        // The native code differs between the sets, so it is made with the converter just tested
        // instead of being listed.
        std::string native = Whole(*out, "\xE4\xB8\x80");
        // Three bytes of room: a takes one, and the two left are too few for the three bytes of E4
        // B8 80.
        r = ConvertRange(*in, "a" + native, 3);
        EXPECT_EQ(r.out, "a");
        EXPECT_EQ(r.consumed, 1u);
        EXPECT_EQ(r.error, CharSetCvt::PARTIALCHAR);
    }
}

TEST(CharSetCvtCJK, FourByteCharactersAndMarks)
{
    for (int id : cjkCharSets) {
        SCOPED_TRACE(CharSetApi::Name(id));
        std::unique_ptr<CharSetCvt> out = Make(1, id);
        // F0 9F 98 80 is U+1F600, beyond the 16-bit range. Only a and b are consumed.
        RangeResult r = ConvertRange(*out, "ab\xF0\x9F\x98\x80");
        EXPECT_EQ(r.error, CharSetCvt::NOMAPPING);
        EXPECT_EQ(r.consumed, 2u);
        // The converter has already been used and not reset, so the mark counts as an ordinary
        // character without a native code. After ResetBom the same bytes are dropped as a leading
        // mark.
        EXPECT_EQ(ConvertRange(*out, "\xEF\xBB\xBF" "A").error, CharSetCvt::NOMAPPING);
        out->ResetBom();
        EXPECT_EQ(Whole(*out, "\xEF\xBB\xBF" "A"), "A");
        // The four bytes of the character give a single question mark, not one for each byte. The
        // length 6 is x, those four bytes and y.
        EXPECT_STREQ(out->ConvertWithSubstitution("x\xF0\x9F\x98\x80y", 6), "x?y");
    }
}

// Every row of each reading table converts to its character, and the character
// converts back to a code that reads as the same character.
TEST(CharSetCvtCJK, EveryTableRowConvertsBothWays)
{
    // A reading table with its row count. eucForms is set where the keys are not simply the bytes
    // of the code and need the 8E or 8F prefix restored.
    struct Table {
        int id;
        const CharSetMapEntry *map;
        int rows;
        bool eucForms;
    };
    const Table tables[] = {
        {CharSetApi::CS_SHIFTJIS, ShiftJisToUnicodeMap, ShiftJisToUnicodeCount, false},
        {CharSetApi::CS_EUCJP, EucJpToUnicodeMap, EucJpToUnicodeCount, true},
        {CharSetApi::CS_CP949, Cp949ToUnicodeMap, Cp949ToUnicodeCount, false},
        {CharSetApi::CS_CP936, Cp936ToUnicodeMap, Cp936ToUnicodeCount, false},
        {CharSetApi::CS_CP950, Cp950ToUnicodeMap, Cp950ToUnicodeCount, false},
    };
    for (const Table &t : tables) {
        SCOPED_TRACE(CharSetApi::Name(t.id));
        std::unique_ptr<CharSetCvt> in = Make(t.id, 1);
        std::unique_ptr<CharSetCvt> out = Make(1, t.id);
        int failures = 0;
        // Stops after ten failures, so that a broken table does not flood the log with thousands
        // of lines.
        for (int i = 0; i < t.rows && failures < 10; ++i) {
            unsigned int code = t.map[i].key;
            std::string bytes;
            // Keys 80-FF stand for the two-byte form after 8E: key B1 gives 8E B1.
            if (t.eucForms && code >= 0x80 && code < 0x100) {
                bytes = std::string("\x8E") + static_cast<char>(code);
            } else if (t.eucForms && code >= 0x100 && code < 0x8000) {
                // Keys 100-7FFF stand for the three-byte form after 8F and are stored without
                // their high bits. Adding 8080 restores these: key 7373 gives F3F3, hence 8F F3
                // F3. The cast to char keeps only the low byte.
                bytes = "\x8F";
                bytes += static_cast<char>((code + 0x8080) >> 8);
                bytes += static_cast<char>(code + 0x8080);
            } else if (code > 0xFF) {
                // Other keys above FF are the two bytes themselves, lead first: 82A0 gives 82 A0.
                bytes += static_cast<char>(code >> 8);
                bytes += static_cast<char>(code);
            } else {
                bytes += static_cast<char>(code);
            }
            std::string utf8 = Whole(*in, bytes);
            std::string back = Whole(*out, utf8);
            std::string again = Whole(*in, back);
            // back is not compared with bytes, because a duplicate code is written differently.
            // Shift-JIS EE EF reads as U+2170, is written as FA 40 and reads as U+2170 again,
            // which passes.
            if (utf8 != Utf8(t.map[i].mapped) || again != utf8) {
                ADD_FAILURE() << Hex(bytes) << " -> " << Hex(utf8) << " -> " << Hex(back);
                ++failures;
            }
        }
    }
}

TEST(CharSetCvtCJK, UserDefinedAreasRoundTrip)
{
    // Shift-JIS F040-F9FC covers U+E000-U+E757.
    std::unique_ptr<CharSetCvt> sjisIn = Make(CharSetApi::CS_SHIFTJIS, 1);
    std::unique_ptr<CharSetCvt> sjisOut = Make(1, CharSetApi::CS_SHIFTJIS);
    std::string all;
    // Built as one long text, so the characters are also converted next to each other and not only
    // singly.
    for (unsigned int cp = 0xE000; cp <= 0xE757; ++cp)
        all += Utf8(cp);
    std::string native = Whole(*sjisOut, all);
    // U+E000 to U+E757 is 0x758 = 1880 code points, which are ten leads of 188 codes at two bytes
    // each. A size check first makes sure that no character fell back to another length.
    ASSERT_EQ(native.size(), 2u * 1880);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 5640 bytes.
    EXPECT_TRUE(Whole(*sjisIn, native) == all);

    // EUC-JP F5A1-FEFE and 8F F5A1-FEFE cover the same range, except where the
    // rows F9-FC hold the NEC-selected IBM extensions: those code points are
    // refused rather than written as codes that read back as kanji.
    std::unique_ptr<CharSetCvt> eucIn = Make(CharSetApi::CS_EUCJP, 1);
    std::unique_ptr<CharSetCvt> eucOut = Make(1, CharSetApi::CS_EUCJP);
    int refused = 0;
    for (unsigned int cp = 0xE000; cp <= 0xE757; ++cp) {
        std::string utf8 = Utf8(cp);
        std::string code = Whole(*eucOut, utf8);
        // Converted one at a time here, since a single refused character would turn a longer text
        // into "<null>" as a whole.
        if (code == "<null>") {
            ++refused;
            // A row has 94 codes and F5 is row 0, so F9-FC are rows 4 to 7: offsets 376 to 751, or
            // U+E178 to U+E2EF. A refusal anywhere else is an error.
            EXPECT_TRUE(cp >= 0xE000 + 4 * 94 && cp < 0xE000 + 8 * 94) << std::hex << cp;
            continue;
        }
        // The ten rows F5-FE hold 10 * 94 = 940 characters in two bytes. From U+E3AC on, the 8F
        // prefix makes it three.
        EXPECT_EQ(code.size(), cp < 0xE000 + 940 ? 2u : 3u);
        EXPECT_EQ(Whole(*eucIn, code), utf8) << std::hex << cp;
    }
    // At most 4 * 94 = 376 can be refused. The looser bound allows for codes in those rows that
    // still round-trip, yet fails if the refusal is lost.
    EXPECT_GT(refused, 300);
}

TEST(CharSetCvtCJK, StepperAndSubstitutionFollowTheCharSet)
{
    // A character in its native bytes and the number of bytes that one step over it must take.
    struct Stepper {
        int id;
        const char *bytes;
        int step;
    };
    const Stepper steppers[] = {
        {CharSetApi::CS_SHIFTJIS, "\x82\xA0", 2}, {CharSetApi::CS_EUCJP, "\x8F\xB0\xA1", 3},
        {CharSetApi::CS_CP949, "\xB0\xA1", 2},    {CharSetApi::CS_CP936, "\xB0\xA1", 2},
        {CharSetApi::CS_CP950, "\xA4\x40", 2},
    };
    for (const Stepper &s : steppers) {
        std::unique_ptr<CharSetCvt> in = Make(s.id, 1);
        std::unique_ptr<CharStep> step(in->MakeCharStep(s.bytes));
        // Next returns the position after the character, so the difference is its length. Without
        // the right stepper the three bytes of EUC-JP 8F B0 A1 would be split.
        EXPECT_EQ(step->Next() - s.bytes, s.step) << CharSetApi::Name(s.id);
        std::unique_ptr<CharSetCvt> out = Make(1, s.id);
        std::unique_ptr<CharStep> utf8(out->MakeCharStep("\xE4\xB8\x80"));
        // A stepper walks the source text, and the source of a converter from UTF-8 is UTF-8
        // whatever the target set is.
        EXPECT_NE(dynamic_cast<CharStepUTF8 *>(utf8.get()), nullptr);
    }

    // A bad code is replaced without swallowing the ASCII byte after its lead.
    std::unique_ptr<CharSetCvt> cp950 = Make(CharSetApi::CS_CP950, 1);
    // 80 is no code in this set and becomes a question mark on its own; A is kept, and A4 40
    // becomes U+4E00.
    EXPECT_STREQ(cp950->ConvertWithSubstitution("\x80" "A\xA4\x40", 4), "?A\xE4\xB8\x80");
    std::unique_ptr<CharSetCvt> euc = Make(CharSetApi::CS_EUCJP, 1);
    // Only 8E and A4 are replaced. The '/' and the A behind them survive, although each stands
    // where a trail byte would.
    EXPECT_STREQ(euc->ConvertWithSubstitution("\x8E/x\xA4\x41y", 6), "?/x?Ay");
    std::unique_ptr<CharSetCvt> sjis = Make(CharSetApi::CS_SHIFTJIS, 1);
    // F0 is a valid lead but 7F is no trail byte, so 7F is converted again as a character of its
    // own.
    EXPECT_STREQ(sjis->ConvertWithSubstitution("\xF0\x7F" "b\x82\xA0", 5), "?\x7F" "b\xE3\x81\x82");
}

TEST(CharSetCvtCJK, CloneAndReverse)
{
    for (int id : cjkCharSets) {
        std::unique_ptr<CharSetCvt> in = Make(id, 1);
        std::unique_ptr<CharSetCvt> out = Make(1, id);
        std::unique_ptr<CharSetCvt> inClone(in->Clone());
        std::unique_ptr<CharSetCvt> outReverse(out->Reverse());
        std::unique_ptr<CharSetCvt> inReverse(in->Reverse());
        // typeid on a reference to the base gives the class of the object behind it, which is what
        // has to match. On the smart pointers it would give the pointer type, equal for all of
        // them.
        const CharSetCvt &inRef = *in, &outRef = *out;
        const CharSetCvt &inCloneRef = *inClone, &outReverseRef = *outReverse, &inReverseRef = *inReverse;
        EXPECT_EQ(typeid(inCloneRef), typeid(inRef));
        EXPECT_EQ(typeid(outReverseRef), typeid(inRef));
        EXPECT_EQ(typeid(inReverseRef), typeid(outRef));
    }
    // Lead ranges decide how a byte at the end of the text is reported: a lead gives PARTIALCHAR,
    // while a byte that is no lead gives NOMAPPING, as 80 does in the stop cases for this set.
    CharSetCvtCp949toUTF8 korean;
    EXPECT_TRUE(korean.IsLeadByte(0x81));
    EXPECT_FALSE(korean.IsLeadByte(0xC9));
    EXPECT_FALSE(korean.IsLeadByte(0xFE));
    CharSetCvtCp950toUTF8 big5;
    // C6 counts as a lead although C6 A1 has no character, so being a lead does not promise a
    // mapping for every trail byte.
    EXPECT_TRUE(big5.IsLeadByte(0xC6));
    EXPECT_FALSE(big5.IsLeadByte(0xC7));
    EXPECT_FALSE(big5.IsLeadByte(0xFA));
    CharSetCvtCp936toUTF8 gbk;
    // 80 is the euro sign as a single byte here. Taken as a lead, it would swallow the byte after
    // it.
    EXPECT_FALSE(gbk.IsLeadByte(0x80));
    EXPECT_TRUE(gbk.IsLeadByte(0xFE));
}

} // namespace charsetcvtcjk_test
