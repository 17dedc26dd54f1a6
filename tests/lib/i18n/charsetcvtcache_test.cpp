/*
 * Checks which converter class and settings Make gives for a pair of character set ids, and how
 * CharSetCvtCache hands converters out again. Describe turns a converter into a short text, and
 * the pairs table holds the expected text for both directions of ids 1 to 37, so the first test is
 * a string comparison over that table. Later tests try ids outside the table, run bytes through
 * the UTF-8 variants and compare pointers from repeated Get calls. Converters from Make, Reverse
 * and Clone go into a unique_ptr, while those from the cache stay plain pointers.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "lib/i18n/charsetcvtcache.h"
#include "lib/i18n/charsetcvtcp.h"
#include "lib/i18n/charsetcvteucjp.h"
#include "lib/i18n/charsetcvtshiftjis.h"
#include "lib/i18n/charsetcvtsimple.h"
#include "lib/i18n/charsetcvtutf16.h"
#include "lib/i18n/charsetcvtutf8utf8.h"
#include "charsettesthelp.h"

namespace charsetcvtcache_test {

using namespace charsettest;

// The class and settings of a converter, e.g. "UTF816(1,0)".
std::string Describe(CharSetCvt *cvt)
{
    // Has to come first: typeid on a dereferenced null pointer throws std::bad_typeid, while the
    // text "null" gives a readable mismatch.
    if (!cvt)
        return "null";
    auto args = [](int a, int b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; };
    // Classes with settings are found by dynamic_cast because their members are needed for the
    // text: byteOrder 0 with bom 1 gives "UTF816(0,1)".
    if (auto *c = dynamic_cast<CharSetCvtUTF816 *>(cvt))
        return "UTF816" + args(c->byteOrder, c->bom);
    if (auto *c = dynamic_cast<CharSetCvtUTF168 *>(cvt))
        return "UTF168" + args(c->byteOrder, c->bom);
    if (auto *c = dynamic_cast<CharSetCvtUTF832 *>(cvt))
        return "UTF832" + args(c->byteOrder, c->bom);
    if (auto *c = dynamic_cast<CharSetCvtUTF328 *>(cvt))
        return "UTF328" + args(c->byteOrder, c->bom);
    if (auto *c = dynamic_cast<CharSetCvtUTF8UTF8 *>(cvt))
        return "UTF8UTF8" + args(c->direction, c->flags);
    // The number is the distance of the converter's table pointer from the start of
    // SimpleCharSetTables, so it means something only while table points into that array. A
    // pointer to entry 6 gives "UTF8toSimple(6)".
    if (auto *c = dynamic_cast<CharSetCvtUTF8toSimple *>(cvt))
        return "UTF8toSimple(" + std::to_string(c->table - SimpleCharSetTables) + ")";
    if (auto *c = dynamic_cast<CharSetCvtSimpletoUTF8 *>(cvt))
        return "SimpletoUTF8(" + std::to_string(c->table - SimpleCharSetTables) + ")";
    // From here on the exact class is compared. That matters for CharSetCvt itself: a dynamic_cast
    // to the base would succeed for any converter and call it "copy".
    const std::type_info &type = typeid(*cvt);
    if (type == typeid(CharSetCvt)) return "copy";
    if (type == typeid(CharSetCvtUTF8to8859_1)) return "UTF8to8859_1";
    if (type == typeid(CharSetCvt8859_1toUTF8)) return "8859_1toUTF8";
    if (type == typeid(CharSetCvtUTF8toShiftJis)) return "UTF8toShiftJis";
    if (type == typeid(CharSetCvtShiftJistoUTF8)) return "ShiftJistoUTF8";
    if (type == typeid(CharSetCvtUTF8toEUCJP)) return "UTF8toEUCJP";
    if (type == typeid(CharSetCvtEUCJPtoUTF8)) return "EUCJPtoUTF8";
    if (type == typeid(CharSetCvtUTF8toCp949)) return "UTF8toCp949";
    if (type == typeid(CharSetCvtCp949toUTF8)) return "Cp949toUTF8";
    if (type == typeid(CharSetCvtUTF8toCp936)) return "UTF8toCp936";
    if (type == typeid(CharSetCvtCp936toUTF8)) return "Cp936toUTF8";
    if (type == typeid(CharSetCvtUTF8toCp950)) return "UTF8toCp950";
    if (type == typeid(CharSetCvtCp950toUTF8)) return "Cp950toUTF8";
    // A class without a case above still gets a name, so a failed comparison shows what came back.
    return type.name();
}

// The Describe texts expected from Make(1, id) and Make(id, 1).
struct Pair {
    int id;
    const char *fromUtf8;
    const char *toUtf8;
};

// UTF-16 and UTF-32 byte order -1 is kept as 1 (little-endian).
const Pair pairs[] = {
    {1, "UTF8UTF8(1,2)", "UTF8UTF8(1,2)"},
    {2, "UTF8to8859_1", "8859_1toUTF8"},
    {3, "UTF816(1,0)", "UTF168(1,0)"},
    {4, "UTF8toShiftJis", "ShiftJistoUTF8"},
    {5, "UTF8toEUCJP", "EUCJPtoUTF8"},
    {6, "UTF8toSimple(6)", "SimpletoUTF8(6)"},
    {7, "UTF8toSimple(0)", "SimpletoUTF8(0)"},
    {8, "UTF8toSimple(1)", "SimpletoUTF8(1)"},
    {9, "UTF8toSimple(2)", "SimpletoUTF8(2)"},
    {10, "UTF8toSimple(3)", "SimpletoUTF8(3)"},
    {11, "UTF8toSimple(4)", "SimpletoUTF8(4)"},
    {12, "UTF8toSimple(5)", "SimpletoUTF8(5)"},
    {13, "UTF816(1,0)", "UTF168(1,0)"},
    {14, "UTF816(0,0)", "UTF168(0,0)"},
    {15, "UTF816(1,1)", "UTF168(1,1)"},
    {16, "UTF816(0,1)", "UTF168(0,1)"},
    {17, "UTF816(1,1)", "UTF168(1,1)"},
    {18, "UTF8UTF8(1,3)", "UTF8UTF8(-1,3)"},
    {19, "UTF832(1,0)", "UTF328(1,0)"},
    {20, "UTF832(1,0)", "UTF328(1,0)"},
    {21, "UTF832(0,0)", "UTF328(0,0)"},
    {22, "UTF832(1,1)", "UTF328(1,1)"},
    {23, "UTF832(0,1)", "UTF328(0,1)"},
    {24, "UTF832(1,1)", "UTF328(1,1)"},
    {25, "copy", "copy"},
    {26, "UTF8UTF8(1,1)", "UTF8UTF8(-1,1)"},
    {27, "UTF8toCp949", "Cp949toUTF8"},
    {28, "UTF8toCp936", "Cp936toUTF8"},
    {29, "UTF8toCp950", "Cp950toUTF8"},
    {30, "UTF8toSimple(7)", "SimpletoUTF8(7)"},
    {31, "UTF8toSimple(8)", "SimpletoUTF8(8)"},
    {32, "UTF8toSimple(9)", "SimpletoUTF8(9)"},
    {33, "UTF8toSimple(11)", "SimpletoUTF8(11)"},
    {34, "UTF8toSimple(10)", "SimpletoUTF8(10)"},
    {35, "UTF8toSimple(12)", "SimpletoUTF8(12)"},
    {36, "UTF8toSimple(13)", "SimpletoUTF8(13)"},
    {37, "UTF8toSimple(14)", "SimpletoUTF8(14)"},
};

TEST(MakeConverter, GivesTheRightPairForEverySupportedCharSet)
{
    // Without this count a row lost from the table would only make the loop shorter, and nothing
    // would fail.
    ASSERT_EQ(sizeof pairs / sizeof pairs[0], 37u);
    for (const Pair &p : pairs) {
        SCOPED_TRACE(CharSetApi::Name(p.id));
        std::unique_ptr<CharSetCvt> from = Make(1, p.id);
        std::unique_ptr<CharSetCvt> to = Make(p.id, 1);
        EXPECT_EQ(Describe(from.get()), p.fromUtf8);
        EXPECT_EQ(Describe(to.get()), p.toUtf8);
        // Reverse of each gives the other direction with the same settings.
        if (p.id != 1) {
            // Id 1 is left out because both its columns have direction 1, whereas in row 18 the
            // reverse of direction 1 is -1. The caller owns what Reverse returns.
            std::unique_ptr<CharSetCvt> reversed(from->Reverse());
            EXPECT_EQ(Describe(reversed.get()), p.toUtf8);
        }
        // Clone must keep class and settings. It also returns a new object that the caller has to
        // free.
        std::unique_ptr<CharSetCvt> clone(to->Clone());
        EXPECT_EQ(Describe(clone.get()), p.toUtf8);
    }
}

TEST(MakeConverter, OnlyPairsWithUtf8)
{
    // The bounds run past both ends of 1 to 37, so negative ids, 0 and 38 to 40 are tried on both
    // sides.
    for (int from = -2; from <= 40; ++from) {
        for (int to = -2; to <= 40; ++to) {
            // Of the 43 * 43 = 1849 combinations 73 are supported: 37 from UTF-8 and 37 to it,
            // less the pair (1, 1) that both halves contain.
            bool supported = (from == 1 && to >= 1 && to <= 37) || (to == 1 && from >= 1 && from <= 37);
            std::unique_ptr<CharSetCvt> cvt = Make(from, to);
            EXPECT_EQ(cvt != nullptr, supported) << from << ' ' << to;
        }
    }
    EXPECT_EQ(Make(2, 5), nullptr);
    EXPECT_EQ(Make(0, 1), nullptr);
    EXPECT_EQ(Make(1, 38), nullptr);
    EXPECT_NE(Make(1, 1), nullptr);
}

TEST(MakeConverter, Utf8VariantsHandleMarksAndValidation)
{
    // utf8 to utf8 only drops a leading mark after ResetBom.
    std::unique_ptr<CharSetCvt> plain = Make(1, 1);
    plain->ResetBom();
    // The literal is in two pieces because a hex escape takes in all hex digits after it, and the
    // letter a would become part of \xBF.
    EXPECT_EQ(Whole(*plain, "\xEF\xBB\xBF" "a"), "a");
    // utf8-bom writes a mark and validates when read.
    std::unique_ptr<CharSetCvt> toBom = Make(1, CharSetApi::CS_UTF8_BOM);
    toBom->ResetBom();
    EXPECT_EQ(Whole(*toBom, "a"), "\xEF\xBB\xBF" "a");
    std::unique_ptr<CharSetCvt> fromBom = Make(CharSetApi::CS_UTF8_BOM, 1);
    fromBom->ResetBom();
    // C0 AF is an overlong form of '/', which is not valid UTF-8, so the whole text is refused.
    EXPECT_EQ(Whole(*fromBom, "\xEF\xBB\xBF" "a\xC0\xAF"), "<null>");
    // utf8unchecked-bom handles the mark without validation.
    std::unique_ptr<CharSetCvt> unchecked = Make(CharSetApi::CS_UTF8UNCHECKED_BOM, 1);
    unchecked->ResetBom();
    EXPECT_EQ(Whole(*unchecked, "\xEF\xBB\xBF" "a\xC0\xAF"), "a\xC0\xAF");
}

TEST(CharSetCvtCache, KeepsOneConverterPerPair)
{
    CharSetCvtCache cache;
    CharSetCvt *toSjis = cache.Get(1, 4);
    ASSERT_NE(toSjis, nullptr);
    EXPECT_EQ(Describe(toSjis), "UTF8toShiftJis");
    EXPECT_EQ(cache.Get(1, 4), toSjis);
    CharSetCvt *fromSjis = cache.Get(4, 1);
    ASSERT_NE(fromSjis, nullptr);
    EXPECT_NE(fromSjis, toSjis);
    EXPECT_EQ(Describe(fromSjis), "ShiftJistoUTF8");
    EXPECT_EQ(cache.Get(4, 1), fromSjis);

    // Asked twice, so that a refused pair is also seen to stay refused on a repeated request.
    EXPECT_EQ(cache.Get(2, 5), nullptr);
    EXPECT_EQ(cache.Get(2, 5), nullptr);
    EXPECT_EQ(cache.Get(0, 1), nullptr);
    EXPECT_EQ(cache.Get(1, 38), nullptr);
    EXPECT_EQ(cache.Get(-1, 1), nullptr);
    CharSetCvt *same = cache.Get(1, 1);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(cache.Get(1, 1), same);

    // A cached converter comes back with its error cleared, its counters as left.
    const char *s = "a\n\xE2\x82\xAC";
    char out[16];
    char *t = out;
    // The 16-byte target is large enough, so the stop comes from the text: a and the newline
    // convert, then the euro sign has no Shift-JIS code.
    toSjis->Convert(&s, s + 5, &t, out + sizeof out);
    EXPECT_EQ(toSjis->LastError(), CharSetCvt::NOMAPPING);
    // Getting the pair again clears the error, so LastError has to be read before the next Get.
    // The line count of 2, from the one newline, carries over into later use.
    EXPECT_EQ(cache.Get(1, 4), toSjis);
    EXPECT_EQ(toSjis->LastError(), 0);
    EXPECT_EQ(toSjis->lineCount, 2);
}

TEST(CharSetCvtCache, HoldsEveryPairAtOnce)
{
    // The cache owns them all; the sanitizer build checks that it frees them.
    CharSetCvtCache cache;
    // Starts at 1 because id 0 has no converter. For id 1 both calls ask for the pair (1, 1), so
    // out and in are the same pointer.
    for (int id = 1; id < CharSetApi::CharSetCount(); ++id) {
        CharSetCvt *out = cache.Get(1, id);
        CharSetCvt *in = cache.Get(id, 1);
        ASSERT_NE(out, nullptr) << id;
        ASSERT_NE(in, nullptr) << id;
        EXPECT_EQ(cache.Get(1, id), out);
        EXPECT_EQ(cache.Get(id, 1), in);
    }
}

} // namespace charsetcvtcache_test
