/*
 * Tests the converters between single-byte character sets and UTF-8: the table-driven pair, and
 * the ISO 8859-1 pair, which is constructed without a table number. The rows of simpleCharSets
 * drive the broad tests, naming a set, the index of its table and its high bytes without a
 * character. Make builds a converter for each direction, with 1 as the UTF-8 side. Input then goes
 * through ConvertRange, which reports output, bytes consumed and error, or through Whole, which
 * yields the complete text or "<null>". Converters carry state about a leading mark, so ResetBom
 * has to precede a text whose mark should be dropped.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/i18n/charsetcvtsimple.h"
#include "charsettesthelp.h"

namespace charsetcvtsimple_test {

using namespace charsettest;

struct SimpleCharSet {
    int id;
    // Index into SimpleCharSetTables. The round-trip test compares table addresses, so reordering
    // that array means changing these numbers too.
    int table;
    // Lowest high byte the table covers. Bytes from 0x80 up to this one are expected to fail, in
    // addition to those listed in unassigned.
    int first;
    std::set<int> unassigned;   // high bytes without a character
};

const SimpleCharSet simpleCharSets[] = {
    {CharSetApi::CS_WINOEM, 0, 0x80, {}},
    {CharSetApi::CS_MACOSROMAN, 1, 0x80, {}},
    {CharSetApi::CS_ISO8859_15, 2, 0xA0, {}},
    {CharSetApi::CS_ISO8859_5, 3, 0xA0, {}},
    {CharSetApi::CS_KOI8_R, 4, 0x80, {}},
    {CharSetApi::CS_CP1251, 5, 0x80, {0x98}},
    {CharSetApi::CS_WINANSI, 6, 0x80, {0x81, 0x8D, 0x8F, 0x90, 0x9D}},
    {CharSetApi::CS_CP850, 7, 0x80, {}},
    {CharSetApi::CS_CP858, 8, 0x80, {}},
    {CharSetApi::CS_CP1253, 9, 0x80,
     {0x81, 0x88, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x98, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F, 0xAA, 0xD2, 0xFF}},
    {CharSetApi::CS_ISO8859_7, 10, 0xA0, {0xAE, 0xD2, 0xFF}},
    {CharSetApi::CS_CP737, 11, 0x80, {}},
    {CharSetApi::CS_CP1250, 12, 0x80, {0x81, 0x83, 0x88, 0x90, 0x98}},
    {CharSetApi::CS_CP852, 13, 0x80, {}},
    {CharSetApi::CS_ISO8859_2, 14, 0xA0, {}},
};

// Feeds all 256 byte values singly through the reading converter, collects the ones that fail, and
// sends each result back through the writing converter. Comparing the collected set for equality
// catches both a missing character and one that should not be there.
TEST(CharSetCvtSimple, EveryAssignedByteRoundTripsAndUnassignedBytesAreExact)
{
    for (const SimpleCharSet &cs : simpleCharSets) {
        SCOPED_TRACE(CharSetApi::Name(cs.id));
        std::unique_ptr<CharSetCvt> in = Make(cs.id, 1);
        std::unique_ptr<CharSetCvt> out = Make(1, cs.id);
        // The static_cast on the next line relies on this check, and ASSERT ends the test before a
        // null pointer could be used.
        ASSERT_NE(dynamic_cast<CharSetCvtSimpletoUTF8 *>(in.get()), nullptr);
        ASSERT_EQ(static_cast<CharSetCvtSimpletoUTF8 *>(in.get())->table, &SimpleCharSetTables[cs.table]);
        ASSERT_EQ(static_cast<CharSetCvtUTF8toSimple *>(out.get())->table, &SimpleCharSetTables[cs.table]);

        std::set<int> unassigned;
        std::set<std::string> characters;
        for (int b = 0; b < 0x100; ++b) {
            std::string byte(1, static_cast<char>(b));
            RangeResult r = ConvertRange(*in, byte);
            if (r.error) {
                // A byte without a character must be left unread, so that the caller can tell
                // where the conversion stopped.
                EXPECT_EQ(r.error, CharSetCvt::NOMAPPING) << b;
                EXPECT_EQ(r.consumed, 0u);
                unassigned.insert(b);
                continue;
            }
            EXPECT_EQ(r.consumed, 1u);
            if (b < 0x80) {
                EXPECT_EQ(r.out, byte);
            } else {
                // Characters from U+0080 up take at least two bytes in UTF-8, so a single byte
                // here would mean a high byte had been mapped to ASCII.
                EXPECT_GE(r.out.size(), 2u) << b;
            }
            // insert reports false for a repeated string. Two bytes sharing one character could
            // not both survive the way back, as the writer can return only one of them.
            EXPECT_TRUE(characters.insert(r.out).second) << "two bytes give " << Hex(r.out);
            RangeResult back = ConvertRange(*out, r.out);
            EXPECT_EQ(back.error, 0) << b;
            EXPECT_EQ(back.out, byte) << Hex(r.out);
        }
        std::set<int> expected = cs.unassigned;
        // With first at 0xA0 this adds the 32 bytes 0x80 to 0x9F; with first at 0x80 the loop adds
        // nothing.
        for (int b = 0x80; b < cs.first; ++b)
            expected.insert(b);     // the C1 controls are outside the ISO tables
        EXPECT_EQ(unassigned, expected);

        // A code point next to the table's characters but not in it.
        EXPECT_EQ(ConvertRange(*out, Utf8(0xFFFC)).error, CharSetCvt::NOMAPPING);
    }
}

struct Row {
    int id;
    std::string bytes;
    std::string utf8;
};

TEST(CharSetCvtSimple, TellingRows)
{
    // Hand-written pairs catch a table that is consistent in both directions but holds the wrong
    // characters. CP850 and CP858, for example, are told apart by 0xD5, which is U+0131 in the
    // first and the euro sign in the second.
    const Row rows[] = {
        {CharSetApi::CS_WINANSI, "\x80", "\xE2\x82\xAC"},
        {CharSetApi::CS_WINANSI, "\xE9", "\xC3\xA9"},
        {CharSetApi::CS_ISO8859_7, "\xD1", "\xCE\xA1"},
        {CharSetApi::CS_ISO8859_7, "\xA4", "\xE2\x82\xAC"},
        {CharSetApi::CS_ISO8859_7, "\xA5", "\xE2\x82\xAF"},
        {CharSetApi::CS_ISO8859_7, "\xAA", "\xCD\xBA"},
        {CharSetApi::CS_KOI8_R, "\xC1", "\xD0\xB0"},
        {CharSetApi::CS_ISO8859_15, "\xA4", "\xE2\x82\xAC"},
        {CharSetApi::CS_CP858, "\xD5", "\xE2\x82\xAC"},
        {CharSetApi::CS_CP850, "\xD5", "\xC4\xB1"},
        {CharSetApi::CS_WINOEM, "\xB0", "\xE2\x96\x91"},
        {CharSetApi::CS_CP1251, "\xC0", "\xD0\x90"},
        {CharSetApi::CS_MACOSROMAN, "\xA5", "\xE2\x80\xA2"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << CharSetApi::Name(r.id) << ' ' << Hex(r.bytes));
        std::unique_ptr<CharSetCvt> in = Make(r.id, 1);
        std::unique_ptr<CharSetCvt> out = Make(1, r.id);
        // The ASCII on both sides shows that the converter passes smoothly into and out of a
        // mapped character.
        EXPECT_EQ(Whole(*in, "x" + r.bytes + "\n"), "x" + r.utf8 + "\n");
        EXPECT_EQ(Whole(*out, "x" + r.utf8 + "\n"), "x" + r.bytes + "\n");
    }
    // Unassigned in both directions.
    std::unique_ptr<CharSetCvt> ansiOut = Make(1, CharSetApi::CS_WINANSI);
    // U+0081 is the code point with the same number as an unassigned byte; it must not slip
    // through as byte 0x81.
    EXPECT_EQ(ConvertRange(*ansiOut, "a" + Utf8(0x81)).error, CharSetCvt::NOMAPPING);
    std::unique_ptr<CharSetCvt> greek = Make(CharSetApi::CS_ISO8859_7, 1);
    EXPECT_EQ(ConvertRange(*greek, "\xD2").error, CharSetCvt::NOMAPPING);
    // Below 0xA0, hence outside the range this table covers.
    EXPECT_EQ(ConvertRange(*greek, "\x80").error, CharSetCvt::NOMAPPING);
}

TEST(CharSetCvtSimple, FourByteCharactersAndMarks)
{
    for (const SimpleCharSet &cs : simpleCharSets) {
        std::unique_ptr<CharSetCvt> out = Make(1, cs.id);
        // The four-byte sequence is U+1F600. Only "ab" is consumed, so the position stays at the
        // start of the refused character.
        RangeResult r = ConvertRange(*out, "ab\xF0\x9F\x98\x80");
        EXPECT_EQ(r.error, CharSetCvt::NOMAPPING) << cs.id;
        EXPECT_EQ(r.consumed, 2u);
        // The mark is dropped only at the start of a text after ResetBom.
        EXPECT_EQ(ConvertRange(*out, "\xEF\xBB\xBF" "A").error, CharSetCvt::NOMAPPING);
        out->ResetBom();
        EXPECT_EQ(Whole(*out, "\xEF\xBB\xBF" "A"), "A");
        out->ResetBom();
        // Away from the start, EF BB BF is the ordinary character U+FEFF, which these sets lack,
        // so the whole conversion fails.
        EXPECT_EQ(Whole(*out, "A\xEF\xBB\xBF"), "<null>");
        // A partial sequence at the end.
        RangeResult partial = ConvertRange(*out, "A\xE2\x82");
        EXPECT_EQ(partial.error, CharSetCvt::PARTIALCHAR);
        EXPECT_EQ(partial.consumed, 1u);
    }
}

TEST(CharSetCvtSimple, ReadingStopsWhenTheTargetIsFull)
{
    std::unique_ptr<CharSetCvt> in = Make(CharSetApi::CS_CP1251, 1);
    // 0xC0 becomes the two bytes D0 90. After 'a' only one byte of room is left, so nothing of the
    // second character may be written or consumed.
    RangeResult r = ConvertRange(*in, "a\xC0", 2);
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_EQ(r.error, CharSetCvt::PARTIALCHAR);
    // The euro sign needs three bytes.
    std::unique_ptr<CharSetCvt> ansi = Make(CharSetApi::CS_WINANSI, 1);
    r = ConvertRange(*ansi, "\x80", 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error, CharSetCvt::PARTIALCHAR);
}

TEST(CharSetCvt8859_1, AllBytesByArithmetic)
{
    CharSetCvt8859_1toUTF8 in;
    CharSetCvtUTF8to8859_1 out;
    std::string all;
    for (int b = 0; b < 0x100; ++b)
        all += static_cast<char>(b);
    // The input includes NUL, so the explicit length matters. The 128 ASCII bytes stay single and
    // the other 128 double, giving 384 bytes.
    std::string utf8 = Whole(in, all);
    std::string expected;
    for (int b = 0; b < 0x100; ++b)
        expected += Utf8(b);
    EXPECT_TRUE(utf8 == expected);
    EXPECT_TRUE(Whole(out, utf8) == all);

    EXPECT_EQ(Hex(Whole(in, "\xE9")), "c3 a9");
    EXPECT_EQ(Hex(Whole(in, "\x80")), "c2 80");
    EXPECT_EQ(Hex(Whole(in, "\xA0")), "c2 a0");
    EXPECT_EQ(Whole(out, "\xC3\xA9"), "\xE9");

    RangeResult euro = ConvertRange(out, "a\xE2\x82\xAC");
    EXPECT_EQ(euro.error, CharSetCvt::NOMAPPING);
    EXPECT_EQ(euro.consumed, 1u);
    // The three bytes of the euro sign are replaced by one question mark, not one per byte.
    EXPECT_STREQ(out.ConvertWithSubstitution("a\xE2\x82\xAC", 4), "a?");

    RangeResult lone = ConvertRange(out, "a\xC3");
    EXPECT_EQ(lone.error, CharSetCvt::PARTIALCHAR);
    EXPECT_EQ(lone.consumed, 1u);
    // A whole-text conversion has no later call to complete the character, so a cut-off tail
    // yields null instead of a shortened result.
    EXPECT_EQ(out.ConvertToOwnBuffer("a\xC3", 2), nullptr);

    // No room for the second byte.
    RangeResult full = ConvertRange(in, "a\xE9", 2);
    EXPECT_EQ(full.out, "a");
    EXPECT_EQ(full.error, CharSetCvt::PARTIALCHAR);

    out.ResetBom();
    EXPECT_EQ(Whole(out, "\xEF\xBB\xBF" "A"), "A");
}

TEST(CharSetCvtSimple, CloneAndReverseKeepTheTable)
{
    // Table 10 is the one simpleCharSets pairs with CS_ISO8859_7; a nonzero index shows that the
    // table is carried over and not reset to the first.
    CharSetCvtUTF8toSimple out(10);
    out.ResetBom();
    std::unique_ptr<CharSetCvt> clone(out.Clone());
    auto *c = dynamic_cast<CharSetCvtUTF8toSimple *>(clone.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->table, &SimpleCharSetTables[10]);
    // The clone must have checkBom at 0 even though ResetBom was just called on the original.
    EXPECT_EQ(c->checkBom, 0);
    std::unique_ptr<CharSetCvt> reverse(out.Reverse());
    auto *r = dynamic_cast<CharSetCvtSimpletoUTF8 *>(reverse.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->table, &SimpleCharSetTables[10]);
    std::unique_ptr<CharSetCvt> again(r->Reverse());
    EXPECT_EQ(dynamic_cast<CharSetCvtUTF8toSimple *>(again.get())->table, &SimpleCharSetTables[10]);
}

} // namespace charsetcvtsimple_test
