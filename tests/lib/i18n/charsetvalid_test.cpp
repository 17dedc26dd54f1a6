#include <gtest/gtest.h>

#include <string>

#include "lib/i18n/charsetvalid.h"

namespace charsetvalid_test {

struct ValidCase {
    std::string bytes;
    int result;
    int position;   // out position after the call, as an offset
};

TEST(CharSetUTF8Valid, AcceptsExactlyWellFormedUtf8)
{
    const ValidCase cases[] = {
        {"abc", 1, 3},
        {"", 1, 0},
        {"\xC2\x80\xDF\xBF", 1, 4},
        {"\xE0\xA0\x80\xEF\xBF\xBF", 1, 6},
        {"\xED\x9F\xBF", 1, 3},                 // U+D7FF
        {"\xEE\x80\x80", 1, 3},                 // U+E000
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 1, 8},
        {"\xC0\x80", 0, 0},                     // overlong NUL
        {"a\xC0\xAF", 0, 1},                    // overlong '/'
        {"\xC1\xBF", 0, 0},
        {"\xE0\x80\xAF", 0, 0},                 // overlong three-byte form
        {"\xE0\x9F\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},                 // surrogate
        {"\xED\xBF\xBF", 0, 0},
        {"\xF0\x80\x80\xAF", 0, 0},             // overlong four-byte form
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},             // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xF8\x88\x80\x80\x80", 0, 0},
        {"\xFF", 0, 0},
        {"ab\x80", 0, 2},                       // stray continuation byte
        {"\xC3(", 0, 0},                        // missing continuation
        {"x\xE2\x82", 3, 1},                    // ends inside a character
        {"\xF0\x9F\x98", 3, 0},
    };
    for (const ValidCase &c : cases) {
        CharSetUTF8Valid valid;
        const char *position = nullptr;
        EXPECT_EQ(valid.Check(c.bytes.data(), static_cast<int>(c.bytes.size()), &position), c.result)
            << testing::PrintToString(c.bytes);
        ASSERT_NE(position, nullptr);
        EXPECT_EQ(position - c.bytes.data(), c.position) << testing::PrintToString(c.bytes);
    }
}

TEST(CharSetUTF8Valid, CharacterSplitBetweenCallsIsAccepted)
{
    CharSetUTF8Valid valid;
    EXPECT_EQ(valid.Check("\xE2\x82", 2), 3);
    EXPECT_EQ(valid.pending, 1);
    EXPECT_EQ(valid.Check("\xAC", 1), 1);

    // Every split of a text with characters of every length gives the same answer.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xED\x9F\xBF";
    for (size_t split = 0; split <= text.size(); ++split) {
        valid.Reset();
        int first = valid.Check(text.data(), static_cast<int>(split));
        EXPECT_NE(first, 0) << split;
        EXPECT_EQ(valid.Check(text.data() + split, static_cast<int>(text.size() - split)), 1) << split;
    }
}

TEST(CharSetUTF8Valid, RestrictionCarriesAcrossCalls)
{
    // The range rule of the first continuation byte holds when the lead came in
    // the previous piece.
    const char *badSeconds[] = {"\xED|\xA0\x80", "\xE0|\x80\x80", "\xF0|\x80\x80\x80", "\xF4|\x90\x80\x80"};
    for (const char *text : badSeconds) {
        std::string s(text);
        size_t bar = s.find('|');
        CharSetUTF8Valid valid;
        EXPECT_EQ(valid.Check(s.data(), static_cast<int>(bar)), 3) << text;
        EXPECT_EQ(valid.Check(s.data() + bar + 1, static_cast<int>(s.size() - bar - 1)), 0) << text;
    }
}

TEST(CharSetUTF8Valid, ResetClearsAnOpenCharacter)
{
    CharSetUTF8Valid valid;
    EXPECT_EQ(valid.Check("\xF0\x9F", 2), 3);
    valid.Reset();
    EXPECT_EQ(valid.pending, 0);
    EXPECT_EQ(valid.restrict, 0);
    EXPECT_EQ(valid.Check("A", 1), 1);
}

} // namespace charsetvalid_test