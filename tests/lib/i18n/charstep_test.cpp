#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charstep.h"

namespace charstep_test {

// Lengths of the steps over a NUL-terminated text.
std::vector<int> Steps(const std::string &text, int charSet)
{
    std::vector<int> lengths;
    std::unique_ptr<CharStep> step(CharStep::Create(text.c_str(), charSet));
    const char *end = text.c_str() + text.size();
    while (step->Ptr() < end) {
        const char *before = step->Ptr();
        const char *after = step->Next();
        EXPECT_EQ(after, step->cur);
        lengths.push_back(static_cast<int>(after - before));
    }
    return lengths;
}

struct StepCase {
    int charSet;
    std::string text;
    std::vector<int> lengths;
};

TEST(CharStep, StepsOverCharactersOfEachCharSet)
{
    const StepCase cases[] = {
        // a, e-acute, euro sign, U+1F600
        {CharSetApi::CS_UTF8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {1, 2, 3, 4}},
        // A, hiragana a (82A0), half-width katakana (B1), ideographic space (8140),
        // a kanji in the E0 rows, a non-lead byte A5 and an F0 lead stepped alone.
        {CharSetApi::CS_SHIFTJIS, "A\x82\xA0\xB1\x81\x40\xE0\x40\xA5\xF0\x40", {1, 2, 1, 2, 2, 1, 1, 1}},
        // a, hiragana a (A4A2), katakana after 8E, a JIS X 0212 code after 8F
        {CharSetApi::CS_EUCJP, "a\xA4\xA2\x8E\xB1\x8F\xB0\xA1z", {1, 2, 2, 3, 1}},
        // hangul (B0A1), an extended lead (8141), x, C9 is not a lead
        {CharSetApi::CS_CP949, "\xB0\xA1\x81\x41x\xC9\xA1\xA1", {2, 2, 1, 1, 2}},
        // Other charsets step one byte, cp936 and cp950 included.
        {CharSetApi::CS_CP936, "\xD2\xBB" "A", {1, 1, 1}},
        {CharSetApi::CS_WINANSI, "\xE9t\xE9", {1, 1, 1}},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(CharSetApi::Name(c.charSet));
        EXPECT_EQ(Steps(c.text, c.charSet), c.lengths);
    }
}

TEST(CharStep, ChineseStepperTakesTwoBytesForLeads)
{
    // Converters of cp936 and cp950 make this stepper themselves.
    std::string text = "\xD2\xBB" "A\x80\xA4\x40";
    CharStepCN step(text.c_str());
    EXPECT_EQ(step.Next() - text.c_str(), 2);
    EXPECT_EQ(step.Next() - text.c_str(), 3);
    EXPECT_EQ(step.Next() - text.c_str(), 4);   // 80 is not a lead
    EXPECT_EQ(step.Next() - text.c_str(), 6);
}

struct EdgeCase {
    int charSet;
    std::string bytes;   // followed by the terminating NUL
    int advance;
};

TEST(CharStep, MultiByteStepsStopOnNul)
{
    const EdgeCase cases[] = {
        {CharSetApi::CS_SHIFTJIS, "\x82\xA0", 2},
        {CharSetApi::CS_SHIFTJIS, "\x82", 1},
        {CharSetApi::CS_SHIFTJIS, "\xA5", 1},
        {CharSetApi::CS_SHIFTJIS, "\xF0\x40", 1},
        {CharSetApi::CS_EUCJP, "\x8F\xB0\xA1", 3},
        {CharSetApi::CS_EUCJP, "\x8F", 1},
        {CharSetApi::CS_EUCJP, "\x8F\xB0", 2},
        {CharSetApi::CS_EUCJP, "\xA4", 1},
        {CharSetApi::CS_CP949, "\xB0", 1},
        {CharSetApi::CS_UTF8, "\xF0\x9F\x98\x80", 4},
    };
    for (const EdgeCase &c : cases) {
        std::string text = c.bytes + std::string(4, '\0');
        std::unique_ptr<CharStep> step(CharStep::Create(text.data(), c.charSet));
        EXPECT_EQ(step->Next() - text.data(), c.advance) << CharSetApi::Name(c.charSet) << ' ' << c.bytes.size();
    }
}

TEST(CharStep, Utf8StepTrustsTheLeadByte)
{
    // A lone FC claims six bytes without looking at them: callers compare the
    // result with their own end.
    const char text[8] = "\xFC";
    CharStepUTF8 step(text);
    EXPECT_EQ(step.Next() - text, 6);
    const char bad[] = "\x80\xFF";
    CharStepUTF8 other(bad);
    EXPECT_EQ(other.Next() - bad, 1);
    EXPECT_EQ(other.Next() - bad, 2);
}

} // namespace charstep_test