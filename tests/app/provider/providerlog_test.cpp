// The provider log's limit on repeated errors and warnings.

#include "app/provider/providerlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace providerlogtest {

// The tests make Keep the log's sink, write bursts of records in a loop and then compare, label by
// label, what reached Keep with what was written. A record held back shows up as a missing text.
struct Record {
    int severity;
    std::string label, text;
};

std::mutex recordsMutex;
std::vector<Record> records;

void Keep(int severity, const std::string &label, const std::string &text)
{
    std::lock_guard<std::mutex> lock(recordsMutex);
    records.push_back({severity, label, text});
}

class ProviderLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        records.clear();
        provider_log::SetSink(&Keep);
        // Long enough for a write loop to finish inside one window, short enough for a test to
        // sleep past.
        provider_log::SetRepeatWindow(std::chrono::milliseconds(200));
    }
    void TearDown() override
    {
        provider_log::SetRepeatWindow(std::chrono::milliseconds(0));
        provider_log::SetSink(nullptr);
    }
    std::vector<std::string> TextsOf(const std::string &label)
    {
        std::vector<std::string> out;
        for (const Record &r : records)
            if (r.label == label)
                out.push_back(r.text);
        return out;
    }
};

TEST_F(ProviderLogTest, RepeatedErrorsAreCountedAndTheCountWrittenLater)
{
    for (int i = 0; i < 25; ++i)
        provider_log::Write(provider_log::kError, "A", "failure " + std::to_string(i));
    for (int i = 0; i < 3; ++i)
        provider_log::Write(provider_log::kWarning, "B", "warning " + std::to_string(i));
    // Of failures 0 to 24 the first ten get through and the other 15 are only counted.
    ASSERT_EQ(TextsOf("A").size(), 10u);
    EXPECT_EQ(TextsOf("A").back(), "failure 9");
    EXPECT_EQ(TextsOf("B").size(), 3u) << "each label has its own count";

    // 250 ms outlasts the 200 ms window, so the next error on A brings out the pending count ahead
    // of itself: 10 + 1 + 1 = 12 texts.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    provider_log::Write(provider_log::kError, "A", "failure again");
    const auto a = TextsOf("A");
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a[10], "15 more error or warning record(s) of A were left out");
    EXPECT_EQ(a[11], "failure again");
}

TEST_F(ProviderLogTest, InformationIsNeverLeftOut)
{
    // Fifty is well past the ten at which errors stop.
    for (int i = 0; i < 50; ++i)
        provider_log::Write(provider_log::kInfo, "A", "step");
    EXPECT_EQ(TextsOf("A").size(), 50u);
}

}  // namespace providerlogtest
