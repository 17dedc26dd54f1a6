// The lock that spins before it sleeps: however many threads contend for a
// mutex, each that returns holds it, and the ones past the spinners' count
// sleep for it rather than never get it.

#include "platform/linux/spinwait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SpinWaitLock, EveryThreadThatReturnsHoldsTheMutex)
{
    constexpr int kThreads = 12;
    constexpr int kRounds = 20000;
    std::mutex mu;
    long counter = 0;
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock<std::mutex> lock(mu, std::defer_lock);
                plat::spinwait::Lock(lock);
                ASSERT_TRUE(lock.owns_lock());
                overlapped = overlapped || ++inside != 1;
                ++counter;
                --inside;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
