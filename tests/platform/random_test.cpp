#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace random_test {

TEST(PlatformRandomTest, FillsLargeAndSmallBuffers)
{
    // Large requests are served in several reads.
    std::vector<unsigned char> big(4u << 20, 0);
    ASSERT_TRUE(plat::RandomBytes(big.data(), big.size()));
    size_t zeros = static_cast<size_t>(std::count(big.begin(), big.end(), 0));
    // About 1/256 of the bytes are zero; far more means the buffer was not filled.
    EXPECT_LT(zeros, big.size() / 128);

    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(plat::RandomBytes(a, sizeof a));
    ASSERT_TRUE(plat::RandomBytes(b, sizeof b));
    EXPECT_FALSE(std::equal(a, a + 16, b));
    EXPECT_TRUE(plat::RandomBytes(a, 0));
}

} // namespace random_test