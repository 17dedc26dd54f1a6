/*
 * Tests conversion between UTF-8 and UTF-16 or UTF-32, and the checking UTF-8 to UTF-8 converter.
 * Expected bytes for the exhaustive round trip come from Encoded and Put, which do their own
 * arithmetic so that a converter is not judged by its own output. A table of short inputs then
 * fixes where a conversion stops, how much it has consumed and which error it leaves. The
 * remaining tests cover state that outlives a call: the pending byte order mark, the line and
 * character counts, and what Clone and Reverse carry over. ResetBom marks the start of a text and
 * must come before the conversion whose mark is to be written or dropped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/i18n/charsetcvtutf16.h"
#include "lib/i18n/charsetcvtutf8utf8.h"
#include "charsettesthelp.h"

namespace charsetcvtutf16_test {

using namespace charsettest;

// Covers the block U+FDD0 to U+FDEF only. U+FFFE and U+FFFF return false, so they stay in the
// round-trip text and must convert.
bool IsNonCharacter(unsigned int cp)
{
    return cp >= 0xFDD0 && cp <= 0xFDEF;
}

// Every Unicode scalar value once, as UTF-8, starting with 'A' so that U+FEFF is
// not at the start. The noncharacters U+FDD0-U+FDEF, which UTF-16 and UTF-32
// input may not carry, are left out.
const std::vector<unsigned int> &AllScalars()
{
    // Built on the first call and kept, so the returned reference stays valid and later calls
    // avoid the loop over more than a million code points.
    static std::vector<unsigned int> scalars = [] {
        std::vector<unsigned int> v{'A'};
        for (unsigned int cp = 0; cp <= 0x10FFFF; ++cp) {
            // Surrogates are not scalar values: UTF-8 may not encode them, and UTF-16 uses them
            // only in pairs.
            if ((cp >= 0xD800 && cp <= 0xDFFF) || IsNonCharacter(cp))
                continue;
            v.push_back(cp);
        }
        return v;
    }();
    return scalars;
}

std::string AllScalarsUtf8()
{
    std::string s;
    for (unsigned int cp : AllScalars())
        s += Utf8(cp);
    return s;
}

// Appends the low bytes of unit in the chosen order. For 0x20AC in two bytes, little-endian shifts
// by 0 then 8 and gives AC 20; big-endian shifts by 8 then 0 and gives 20 AC.
void Put(std::string &out, unsigned int unit, int bytes, bool littleEndian)
{
    for (int i = 0; i < bytes; ++i) {
        int shift = littleEndian ? 8 * i : 8 * (bytes - 1 - i);
        out += static_cast<char>(unit >> shift & 0xFF);
    }
}

// The expected UTF-16 or UTF-32 bytes, computed here independently.
std::string Encoded(const std::vector<unsigned int> &scalars, bool utf32, bool littleEndian, bool mark)
{
    std::string out;
    int unitBytes = utf32 ? 4 : 2;
    if (mark)
        Put(out, 0xFEFF, unitBytes, littleEndian);
    for (unsigned int cp : scalars) {
        // Above U+FFFF, UTF-16 needs a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
        // bits give 0x3D and so D83D, its lower ten bits give 0x200 and so DE00.
        if (!utf32 && cp > 0xFFFF) {
            Put(out, 0xD800 + ((cp - 0x10000) >> 10), 2, littleEndian);
            Put(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 2, littleEndian);
        } else {
            Put(out, cp, unitBytes, littleEndian);
        }
    }
    return out;
}

TEST(CharSetCvtUTF16, EveryScalarRoundTripsInEachByteOrderAndMarkSetting)
{
    const std::string utf8 = AllScalarsUtf8();
    for (int utf32 = 0; utf32 <= 1; ++utf32) {
        // Orders -1 and 1 are both expected to produce little-endian output; only 0 is big-endian,
        // as the order != 0 argument below shows.
        for (int order : {-1, 1, 0}) {
            for (int mark : {0, 1}) {
                SCOPED_TRACE(testing::Message() << (utf32 ? "utf32" : "utf16") << " order " << order << " mark " << mark);
                std::unique_ptr<CharSetCvt> to, from;
                if (utf32) {
                    to.reset(new CharSetCvtUTF832(order, mark));
                    from.reset(new CharSetCvtUTF328(order, mark));
                } else {
                    to.reset(new CharSetCvtUTF816(order, mark));
                    from.reset(new CharSetCvtUTF168(order, mark));
                }
                // Without this the converter would not write the mark that Encoded puts in front
                // when mark is 1.
                to->ResetBom();
                int length = 0;
                // The result lives in the converter's own buffer, so this converter must not be
                // used again until the bytes have been compared and converted back.
                const char *encoded = to->ConvertToOwnBuffer(utf8.data(), static_cast<int>(utf8.size()), &length);
                ASSERT_NE(encoded, nullptr);
                const std::string expected = Encoded(AllScalars(), utf32, order != 0, mark);
                ASSERT_EQ(static_cast<size_t>(length), expected.size());
                EXPECT_TRUE(std::string(encoded, length) == expected);
                EXPECT_EQ(to->lineCount, 2);    // the one U+000A

                // Lets the reader drop the leading mark. Otherwise it would come back as EF BB BF
                // and the text would no longer equal the original.
                from->ResetBom();
                int backLength = 0;
                char *back = from->ConvertToNewBuffer(encoded, length, &backLength);
                ASSERT_NE(back, nullptr);
                EXPECT_TRUE(std::string(back, backLength) == utf8);
                // ConvertToNewBuffer hands the array to the caller, unlike ConvertToOwnBuffer
                // above.
                delete[] back;
            }
        }
    }
}

// The UTF-8 side accepts these code points and encodes them, while the reverse converter stops at
// them. An 'a' in front shows that the text before the refused character is still consumed.
TEST(CharSetCvtUTF16, NoncharactersAreRefusedOnInputOnly)
{
    for (unsigned int cp : {0xFDD0u, 0xFDE5u, 0xFDEFu}) {
        for (int utf32 = 0; utf32 <= 1; ++utf32) {
            // The cast gives both branches of the conditional a common type; pointers to two
            // sibling classes would not compile.
            std::unique_ptr<CharSetCvt> to(utf32 ? static_cast<CharSetCvt *>(new CharSetCvtUTF832(1, 0))
                                                 : new CharSetCvtUTF816(1, 0));
            std::unique_ptr<CharSetCvt> from(to->Reverse());
            std::string encoded = Whole(*to, Utf8(cp));
            ASSERT_EQ(encoded, Encoded({cp}, utf32, true, false));
            RangeResult r = ConvertRange(*from, Encoded({'a'}, utf32, true, false) + encoded);
            EXPECT_EQ(r.error, CharSetCvt::NOMAPPING) << std::hex << cp;
            EXPECT_EQ(r.consumed, utf32 ? 4u : 2u);
        }
    }
    CharSetCvtUTF168 utf16(1, 0);
    // The direct neighbours on either side of the block must still pass, which pins both ends of
    // the refused range.
    EXPECT_EQ(Whole(utf16, Encoded({0xFDF0, 0xFDCF}, false, true, false)), Utf8(0xFDF0) + Utf8(0xFDCF));
}

struct RangeCase {
    const char *label;
    // Owned by the row as a raw pointer until the test loop moves it into a unique_ptr.
    CharSetCvt *cvt;
    // Whether the input counts as the start of a text, where a mark is dropped or written.
    bool resetBom;
    std::string in;
    // Bytes available in the target; ConvertRange also checks that the byte just after them stays
    // untouched.
    size_t room;
    std::string out;     // hexadecimal pairs
    size_t consumed;
    // In the rows, 0 is success, 1 is input that is malformed or refused, and 2 is input that ends
    // too early or a target too small for the next character.
    int error;
};

// A conversion stops in front of the character it cannot finish, and earlier output stands. In
// "pair, no room" the target has 4 bytes: 'A' takes one, the pair needs four, so 2 input bytes are
// consumed and the error is 2.
TEST(CharSetCvtUTF16, StopsAtTheRightPosition)
{
    // Inputs with embedded NULs carry an explicit length, since a plain literal would end at the
    // first one. Literals are split before a letter such as "A" because a hexadecimal escape would
    // otherwise swallow it as another digit. In "reversed mark flips", FE FF read as little-endian
    // is 0xFFFE, which makes the converter switch to big-endian for the rest.
    const RangeCase cases[] = {
        // UTF-16 input
        {"le", new CharSetCvtUTF168(-1, 0), false, std::string("A\0B\0", 4), 100, "41 42", 4, 0},
        {"odd length", new CharSetCvtUTF168(-1, 0), false, std::string("A\0B", 3), 100, "41", 2, 2},
        {"high then A", new CharSetCvtUTF168(1, 0), false, std::string("A\0\x00\xD8" "A\0", 6), 100, "41", 2, 1},
        {"high at end", new CharSetCvtUTF168(1, 0), false, std::string("A\0\x00\xD8", 4), 100, "41", 2, 2},
        {"high, half of low", new CharSetCvtUTF168(1, 0), false, std::string("\x3D\xD8\x00", 3), 100, "", 0, 2},
        {"lone low", new CharSetCvtUTF168(1, 0), false, std::string("A\0\x00\xDC", 4), 100, "41", 2, 1},
        {"pair", new CharSetCvtUTF168(1, 0), false, std::string("\x3D\xD8\x00\xDE", 4), 100, "f0 9f 98 80", 4, 0},
        {"pair, no room", new CharSetCvtUTF168(1, 0), false, std::string("A\0\x3D\xD8\x00\xDE", 6), 4, "41", 2, 2},
        {"big-endian", new CharSetCvtUTF168(0, 0), false, std::string("\0A\x20\xAC", 4), 100, "41 e2 82 ac", 4, 0},
        {"le mark dropped", new CharSetCvtUTF168(-1, 0), true, std::string("\xFF\xFE" "A\0", 4), 100, "41", 4, 0},
        {"reversed mark flips", new CharSetCvtUTF168(-1, 0), true, std::string("\xFE\xFF\0A\0B", 6), 100, "41 42", 6, 0},
        {"mark kept without reset", new CharSetCvtUTF168(1, 0), false, std::string("\xFF\xFE", 2), 100, "ef bb bf", 2, 0},
        // UTF-8 to UTF-16
        {"to le", new CharSetCvtUTF816(1, 0), false, "A\xE2\x82\xAC", 100, "41 00 ac 20", 4, 0},
        {"to be, mark", new CharSetCvtUTF816(0, 1), true, "A", 100, "fe ff 00 41", 1, 0},
        {"input mark dropped", new CharSetCvtUTF816(0, 1), true, "\xEF\xBB\xBF" "A", 100, "fe ff 00 41", 4, 0},
        {"no room for mark", new CharSetCvtUTF816(1, 1), true, "A", 2, "", 0, 2},
        {"pair needs four", new CharSetCvtUTF816(1, 0), false, "A\xF0\x9F\x98\x80", 5, "41 00", 1, 2},
        {"astral", new CharSetCvtUTF816(0, 0), false, "\xF0\x9F\x98\x80", 100, "d8 3d de 00", 4, 0},
        {"truncated", new CharSetCvtUTF816(1, 0), false, "A\xE2\x82", 100, "41 00", 1, 2},
        {"overlong", new CharSetCvtUTF816(1, 0), false, "A\xC0\xAF", 100, "41 00", 1, 1},
        {"surrogate", new CharSetCvtUTF816(1, 0), false, "A\xED\xA0\x80", 100, "41 00", 1, 1},
        {"above U+10FFFF", new CharSetCvtUTF816(1, 0), false, "A\xF4\x90\x80\x80", 100, "41 00", 1, 1},
        {"bad continuation", new CharSetCvtUTF816(1, 0), false, "A\xE2(\xAC", 100, "41 00", 1, 1},
        {"five-byte form", new CharSetCvtUTF816(1, 0), false, "\xF8\x88\x80\x80\x80", 100, "", 0, 1},
        // UTF-32
        {"to utf32 le, mark", new CharSetCvtUTF832(1, 1), true, "A", 100, "ff fe 00 00 41 00 00 00", 1, 0},
        {"to utf32 be", new CharSetCvtUTF832(0, 0), false, "\xF0\x9F\x98\x80", 100, "00 01 f6 00", 4, 0},
        {"utf32 no room", new CharSetCvtUTF832(0, 0), false, "AB", 7, "00 00 00 41", 1, 2},
        {"from utf32 le", new CharSetCvtUTF328(1, 0), false, std::string("\0\xF6\x01\0", 4), 100, "f0 9f 98 80", 4, 0},
        {"utf32 surrogate", new CharSetCvtUTF328(1, 0), false, std::string("A\0\0\0\x00\xD8\0\0", 8), 100, "41", 4, 1},
        {"utf32 above max", new CharSetCvtUTF328(0, 0), false, std::string("\0\0\0A\0\x11\0\0", 8), 100, "41", 4, 1},
        {"utf32 trailing bytes", new CharSetCvtUTF328(1, 0), false, std::string("A\0\0\0B\0", 6), 100, "41", 4, 2},
        {"utf32 reversed mark", new CharSetCvtUTF328(1, 0), true, std::string("\0\0\xFE\xFF\0\0\0A", 8), 100, "41", 8, 0},
        // UTF-8 to UTF-8
        {"utf8 mark dropped", new CharSetCvtUTF8UTF8(-1, 3), true, "\xEF\xBB\xBF" "a\nb", 100, "61 0a 62", 6, 0},
        {"utf8 invalid", new CharSetCvtUTF8UTF8(-1, 3), true, "a\xC0\x80", 100, "61", 1, 1},
        {"utf8 truncated", new CharSetCvtUTF8UTF8(-1, 2), false, "a\xE2\x82", 100, "61", 1, 2},
        {"utf8 split by room", new CharSetCvtUTF8UTF8(-1, 2), false, "a\xE2\x82\xAC", 2, "61", 1, 2},
        {"utf8 writes mark", new CharSetCvtUTF8UTF8(1, 3), true, "\xEF\xBB\xBF" "a", 100, "ef bb bf 61", 4, 0},
        {"utf8 unchecked", new CharSetCvtUTF8UTF8(-1, 1), true, "a\xC0\x80", 100, "61 c0 80", 3, 0},
        {"utf8 mark prefix", new CharSetCvtUTF8UTF8(-1, 1), true, "\xEF\xBB", 100, "", 0, 2},
        {"utf8 not a mark", new CharSetCvtUTF8UTF8(-1, 1), true, "\xEFx", 100, "ef 78", 2, 0},
    };
    for (const RangeCase &c : cases) {
        // Frees the converter at the end of each round. The checks below are EXPECT and not
        // ASSERT, so a failing row does not end the loop and leave later converters unfreed.
        std::unique_ptr<CharSetCvt> cvt(c.cvt);
        if (c.resetBom)
            cvt->ResetBom();
        RangeResult r = ConvertRange(*cvt, c.in, c.room);
        EXPECT_EQ(Hex(r.out), c.out) << c.label;
        EXPECT_EQ(r.consumed, c.consumed) << c.label;
        EXPECT_EQ(r.error, c.error) << c.label;
    }
}

TEST(CharSetCvtUTF16, WideStringConversionsOfWindowsCalls)
{
    // The form callers use for the wide strings of Windows calls.
    CharSetCvtUTF168 cvt(-1, 0);
    // Starts at -1 so that a length the call failed to set would show.
    int length = -1;
    const char *r = cvt.ConvertToOwnBuffer("A\0B\0", 4, &length);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(length, 2);
    // Reads two bytes past the reported length, to check that two NULs follow the text and are not
    // counted in it.
    EXPECT_EQ(std::string(r, 4), std::string("AB\0\0", 4));
    // Three bytes hold one and a half UTF-16 units, so the whole conversion fails.
    EXPECT_EQ(cvt.ConvertToOwnBuffer("A\0B", 3), nullptr);

    cvt.ResetBom();
    EXPECT_EQ(Whole(cvt, std::string("\xFF\xFE" "A\0", 4)), "A");
    cvt.ResetBom();
    // Same converter, now with a big-endian text: the reversed mark switches the byte order and is
    // itself dropped.
    EXPECT_EQ(Whole(cvt, std::string("\xFE\xFF\0A", 4)), "A");

    // The UTF-16 result ends in two NULs: a NUL-terminated wide string.
    CharSetCvtUTF816 wide(-1, 0);
    // Five UTF-8 bytes hold three characters, which become three units or 6 bytes; the two NULs
    // after them make up the 8 bytes compared below.
    char *w = wide.ConvertToNewBuffer("\xC3\xA9t\xC3\xA9", 5, &length);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(std::string(w, 8), std::string("\xE9\0t\0\xE9\0\0\0", 8));
    delete[] w;
}

TEST(CharSetCvtUTF16, MarkIsWrittenOncePerText)
{
    CharSetCvtUTF816 cvt(0, 1);
    cvt.ResetBom();
    EXPECT_EQ(Hex(ConvertRange(cvt, "A").out), "fe ff 00 41");
    // No ResetBom in between, so this call continues the same text and gets no second mark.
    EXPECT_EQ(Hex(ConvertRange(cvt, "A").out), "00 41");

    // A first character split between two calls gets one mark, not two.
    cvt.ResetBom();
    RangeResult first = ConvertRange(cvt, "\xE2\x82");
    EXPECT_EQ(first.error, CharSetCvt::PARTIALCHAR);
    // The caller passes the character again from its first byte. Only the joined output is
    // compared, so the test leaves open which of the two calls writes the mark.
    RangeResult second = ConvertRange(cvt, "\xE2\x82\xAC");
    EXPECT_EQ(Hex(first.out + second.out), "fe ff 20 ac");

    // The mark survives the regrowing of a whole-text conversion, whose first
    // buffer is always too small for ASCII turned into UTF-16 with a mark.
    for (int utf32 = 0; utf32 <= 1; ++utf32) {
        std::unique_ptr<CharSetCvt> marked(utf32 ? static_cast<CharSetCvt *>(new CharSetCvtUTF832(1, 1))
                                                 : new CharSetCvtUTF816(1, 1));
        std::string text(1000, 'x');
        text[500] = '\n';
        marked->ResetBom();
        std::string out = Whole(*marked, text);
        // 1000 characters and the mark make 1001 units: 2002 bytes in UTF-16 and 4004 in UTF-32.
        ASSERT_EQ(out.size(), (utf32 ? 4u : 2u) * 1001);
        EXPECT_EQ(Hex(out.substr(0, 4)), utf32 ? "ff fe 00 00" : "ff fe 78 00");
        EXPECT_EQ(marked->lineCount, 2);
        // Counts the characters since the last newline. It sits at index 500, leaving indexes 501
        // to 999, and regrowing the buffer must not count any of them twice.
        EXPECT_EQ(marked->charCount, 499);

        marked->ResetBom();
        int length = 0;
        char *fresh = marked->ConvertToNewBuffer("x", 1, &length);
        ASSERT_NE(fresh, nullptr);
        // The mark and one character, two units in all.
        EXPECT_EQ(length, utf32 ? 8 : 4);
        delete[] fresh;
    }
}

TEST(CharSetCvtUTF16, CloneAndReverseKeepSettings)
{
    CharSetCvtUTF816 cvt(0, 1);
    cvt.ResetBom();
    // Uses up the pending mark and moves the original past its starting state, so the checks below
    // can tell kept settings from copied progress.
    ConvertRange(cvt, "abc");
    std::unique_ptr<CharSetCvt> clone(cvt.Clone());
    auto *c = dynamic_cast<CharSetCvtUTF816 *>(clone.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->byteOrder, 0);
    EXPECT_EQ(c->bom, 1);
    EXPECT_EQ(c->checkBom, 0);
    EXPECT_EQ(c->lineCount, 1);
    EXPECT_EQ(c->charCount, 0);
    std::unique_ptr<CharSetCvt> reverse(cvt.Reverse());
    auto *r = dynamic_cast<CharSetCvtUTF168 *>(reverse.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->byteOrder, 0);
    EXPECT_EQ(r->bom, 1);

    // Reverse is called on a temporary that is gone after this statement, so the result must be a
    // separate object that does not depend on it.
    std::unique_ptr<CharSetCvt> back32(CharSetCvtUTF832(1, 0).Reverse());
    EXPECT_NE(dynamic_cast<CharSetCvtUTF328 *>(back32.get()), nullptr);
    std::unique_ptr<CharSetCvt> back8(CharSetCvtUTF8UTF8(1, 3).Reverse());
    auto *u = dynamic_cast<CharSetCvtUTF8UTF8 *>(back8.get());
    ASSERT_NE(u, nullptr);
    // Reversing negates the direction: in the table above, 1 writes a mark and -1 drops it. The
    // flags stay as they are, and the reverse needs a validator of its own to go on refusing
    // malformed input.
    EXPECT_EQ(u->direction, -1);
    EXPECT_EQ(u->flags, 3);
    EXPECT_NE(u->validator, nullptr);
}

TEST(CharSetCvtUTF8UTF8, CountsLinesAndValidatesAcrossCalls)
{
    CharSetCvtUTF8UTF8 cvt(-1, 3);
    cvt.ResetBom();
    EXPECT_EQ(Whole(cvt, "\xEF\xBB\xBF" "a\nb"), "a\nb");
    // Counting starts at 1, so one newline gives 2.
    EXPECT_EQ(cvt.lineCount, 2);

    // A character split between two calls: the first stops before it, the second
    // takes it whole.
    CharSetCvtUTF8UTF8 stream(-1, 2);
    std::string text = "x\xE2\x82\xAC";
    // Cuts after E2 82, two of the three bytes of the euro sign.
    RangeResult first = ConvertRange(stream, text.substr(0, 3));
    EXPECT_EQ(first.consumed, 1u);
    EXPECT_EQ(first.error, CharSetCvt::PARTIALCHAR);
    // Resumes at offset 1, the consumed count of the first call. The validator must not remember
    // the two bytes it has already seen, or E2 would look like a bad continuation.
    RangeResult second = ConvertRange(stream, text.substr(1));
    EXPECT_EQ(second.out, "\xE2\x82\xAC");
    EXPECT_EQ(second.error, 0);
}

} // namespace charsetcvtutf16_test
