// Events: the state a set, a reset and a wait leave, the lowest signalled
// event of a wait, and waits that sleep until another thread sets an event
// (also after a reset that followed a set, as an overlapped operation that
// completes at once leaves its event). The wait on a process together with
// an event is tested with the named events.

#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>


namespace event_test {

enum class Step { Set, Reset, WaitOnce };

struct StateCase {
    const char *what;
    bool manualReset;
    bool initially;
    std::vector<Step> steps;
    bool signalledAfter;  // IsEventSignalled, and whether a wait of 0 ms ends
};

class EventState : public ::testing::TestWithParam<StateCase> {};

TEST_P(EventState, LeavesTheEventAsWindowsDoes)
{
    const StateCase &c = GetParam();
    plat::Event *event = plat::CreateEvent(c.manualReset, c.initially);
    ASSERT_NE(event, nullptr);
    for (Step step : c.steps) {
        if (step == Step::Set)
            ASSERT_TRUE(plat::SetEvent(event));
        else if (step == Step::Reset)
            ASSERT_TRUE(plat::ResetEvent(event));
        else
            ASSERT_EQ(plat::WaitForEvents(&event, 1, 0), plat::WAIT_OBJECT_0);
    }
    EXPECT_EQ(plat::IsEventSignalled(event), c.signalledAfter);
    EXPECT_EQ(plat::WaitForEvents(&event, 1, 0), c.signalledAfter ? plat::WAIT_OBJECT_0 : plat::WAIT_TIMEOUT);
    // A wait that may sleep a little ends the same way, unless the wait
    // before took the event.
    const bool stillSet = c.signalledAfter && c.manualReset;
    EXPECT_EQ(plat::WaitForEvents(&event, 1, 20), stillSet ? plat::WAIT_OBJECT_0 : plat::WAIT_TIMEOUT);
    plat::CloseEvent(event);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EventState,
    ::testing::Values(StateCase{"created set, manual", true, true, {}, true},
                      StateCase{"created clear", true, false, {}, false},
                      StateCase{"set then reset", true, false, {Step::Set, Step::Reset}, false},
                      StateCase{"created set then reset", false, true, {Step::Reset}, false},
                      StateCase{"reset, set, reset, set", true, false,
                                {Step::Reset, Step::Set, Step::Reset, Step::Set}, true},
                      StateCase{"set twice, auto, one wait takes it", false, false,
                                {Step::Set, Step::Set, Step::WaitOnce}, false},
                      StateCase{"set, auto, taken, set again", false, false,
                                {Step::Set, Step::WaitOnce, Step::Set}, true},
                      StateCase{"manual stays set after a wait", true, false, {Step::Set, Step::WaitOnce}, true}),
    [](const ::testing::TestParamInfo<StateCase> &info) { return "Case" + std::to_string(info.index); });

TEST(Event, AWaitEndsWithTheLowestSignalledEvent)
{
    std::vector<plat::Event *> events;
    for (int i = 0; i < 5; ++i)
        events.push_back(plat::CreateEvent(i % 2 == 0, false));
    plat::SetEvent(events[3]);
    plat::SetEvent(events[1]);
    plat::SetEvent(events[4]);
    plat::ResetEvent(events[1]);
    EXPECT_EQ(plat::WaitForEvents(events.data(), events.size(), 0), plat::WAIT_OBJECT_0 + 3);
    // The auto-reset event 3 was taken; the manual one 4 stays.
    EXPECT_EQ(plat::WaitForEvents(events.data(), events.size(), 0), plat::WAIT_OBJECT_0 + 4);
    EXPECT_EQ(plat::WaitForEvents(events.data(), events.size(), 0), plat::WAIT_OBJECT_0 + 4);
    for (plat::Event *event : events)
        plat::CloseEvent(event);
}

TEST(Event, ASleepingWaitEndsAtTheSetOfAnotherThreadAfterAResetLeftItsCounter)
{
    plat::Event *events[2] = {plat::CreateEvent(true, true), plat::CreateEvent(true, false)};
    // A reset right after a set: nothing may end the wait before the next set.
    plat::ResetEvent(events[0]);
    plat::SetEvent(events[1]);
    plat::ResetEvent(events[1]);
    std::atomic<uint32_t> result{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = plat::WaitForEvents(events, 2, 5000);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    plat::SetEvent(events[1]);
    waiter.join();
    EXPECT_EQ(result.load(), plat::WAIT_OBJECT_0 + 1);
    plat::CloseEvent(events[0]);
    plat::CloseEvent(events[1]);
}

TEST(Event, OneSetOfAnAutoResetEventReleasesOneOfTwoWaiters)
{
    plat::Event *event = plat::CreateEvent(false, true);
    plat::ResetEvent(event);
    std::atomic<int> released{0}, timedOut{0};
    auto wait = [&] {
        const uint32_t r = plat::WaitForEvents(&event, 1, 300);
        (r == plat::WAIT_OBJECT_0 ? released : timedOut)++;
    };
    std::thread a(wait), b(wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plat::SetEvent(event);
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_FALSE(plat::IsEventSignalled(event));
    plat::CloseEvent(event);
}

}  // namespace event_test
