/*
 * Checks the range of RandomInRange, its bounds and its use from several threads at once.
 */
#include "lib/support/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace random_test {

TEST(RandomTest, StaysInRangeAndReachesBothEnds)
{
    std::set<uint32_t> seen;
    // With 20000 draws over 100 values, the chance of missing one is negligible, so the size check
    // below is stable.
    for (int i = 0; i < 20000; ++i) {
        uint32_t v = RandomInRange(1, 100);
        ASSERT_GE(v, 1u);
        ASSERT_LE(v, 100u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, Bounds)
{
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(RandomInRange(5, 5), 5u);
        // Bounds given in the wrong order still yield a value between them.
        uint32_t swapped = RandomInRange(100, 1);
        EXPECT_GE(swapped, 1u);
        EXPECT_LE(swapped, 100u);
        EXPECT_GE(RandomInRange(0xFFFFFFF0u, 0xFFFFFFFFu), 0xFFFFFFF0u);
        // The whole 32-bit range: r >> 2 added to low.
        EXPECT_LT(RandomInRange(0, 0xFFFFFFFFu), 1u << 30);
        EXPECT_GE(RandomInRange(1, 0xFFFFFFFFu), 1u);
    }
}

TEST(RandomTest, FromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<std::set<uint32_t>> seen(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 200; ++i)
                seen[static_cast<size_t>(t)].insert(RandomInRange(0, 1000000));
        });
    for (std::thread &t : threads)
        t.join();
    for (const std::set<uint32_t> &s : seen)
        EXPECT_GT(s.size(), 150u);
}

} // namespace random_test
