/*
 * Checks that signals sent to the process arrive as ordinary function calls on a separate signal
 * thread, and that those nobody handles still end the process. The tests expect the signal mask
 * and the SIGPIPE setting to be in place when they start. Handlers report through global atomics,
 * which the test thread polls with WaitFor; the fixture resets them and puts the previous
 * interrupt handler back. Cases that end in death or need a forked copy run in child processes,
 * judged by their exit status.
 */
#include "platform/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace signal_test {

using namespace std::chrono_literals;

// Waits (briefly, in steps) for a condition that a signal handler makes true.
template <class Pred>
bool WaitFor(Pred pred)
{
    // At most 400 steps of 5 ms, so about two seconds; a condition that is always false makes this
    // a plain pause. The final call decides the result, so the condition may be evaluated again
    // after it was true.
    for (int i = 0; i < 400 && !pred(); ++i)
        std::this_thread::sleep_for(5ms);
    return pred();
}

bool Blocked(const sigset_t &mask)
{
    return sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP);
}

TEST(SignalTest, EventSignalsAreBlockedInEveryThreadAndHaveNoPosixHandler)
{
    sigset_t mask;
    // With a null set nothing is changed and the current mask is only read.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_TRUE(Blocked(mask));
    bool blockedInNewThread = false;
    // A thread inherits the mask of its creator. The join comes before the plain bool is read, so
    // it needs no atomic.
    std::thread([&] {
        sigset_t m;
        pthread_sigmask(SIG_BLOCK, nullptr, &m);
        blockedInNewThread = Blocked(m);
    }).join();
    EXPECT_TRUE(blockedInNewThread);
    for (int sig : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(sig, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << sig;
    }
}

TEST(SignalTest, BrokenPipeIsAnErrorNotTheEnd)
{
    struct sigaction action {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the only read end closed, the write below raises SIGPIPE, which would kill the process
    // if it were not ignored.
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// Indexed by the number of the ConsoleEvent, which must be below 8. The tests rely on 0 for the
// interrupt, 2 for SIGHUP and 6 for SIGTERM.
std::atomic<int> events[8];
std::atomic<bool> eventsOnSignalThread{true};

bool RecordAndTake(plat::ConsoleEvent event)
{
    // Once false it stays false until SetUp. It is stored before the count goes up, so a test that
    // has seen the count also sees the flag.
    eventsOnSignalThread = eventsOnSignalThread && plat::OnSignalThread();
    events[static_cast<int>(event)]++;
    return true;
}

bool RecordAndPass(plat::ConsoleEvent event)
{
    events[static_cast<int>(event)]++;
    return false;
}

std::atomic<int> interrupts;
std::atomic<int> interruptArgument;
std::atomic<bool> interruptOnSignalThread;

void CountInterrupt(int sig)
{
    // The argument and the thread are stored before interrupts is raised, because the tests wait
    // for the count and then read these two.
    interruptArgument = sig;
    interruptOnSignalThread = plat::OnSignalThread();
    // Not async-signal-safe, which is the point: this is ordinary code.
    std::string *s = new std::string("interrupt");
    delete s;
    interrupts++;
}

class SignalEventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &e : events)
            e = 0;
        interrupts = 0;
        eventsOnSignalThread = true;
        previous = plat::SetInterruptHandler(CountInterrupt);
    }
    // Runs after a failed ASSERT as well, so no handler leaks into the next test. Removing one
    // that was not added merely returns false.
    void TearDown() override
    {
        plat::RemoveConsoleControlHandler(RecordAndTake);
        plat::RemoveConsoleControlHandler(RecordAndPass);
        plat::SetInterruptHandler(previous);
    }
    plat::InterruptHandler previous = nullptr;
};

TEST_F(SignalEventTest, TerminalCloseAndTerminationBecomeControlEvents)
{
    EXPECT_FALSE(plat::OnSignalThread());
    ASSERT_TRUE(plat::AddConsoleControlHandler(RecordAndTake));
    // The same handler cannot be registered twice.
    EXPECT_FALSE(plat::AddConsoleControlHandler(RecordAndTake));
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(WaitFor([] { return events[2] == 1; }));
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitFor([] { return events[6] == 1; }));
    EXPECT_TRUE(eventsOnSignalThread);
    EXPECT_EQ(events[0] + events[1] + events[5], 0);
}

TEST_F(SignalEventTest, InterruptRunsTheInstalledHandlerOnTheSignalThread)
{
    EXPECT_EQ(plat::SetInterruptHandler(CountInterrupt), CountInterrupt);
    // Holds only if every earlier test in the process put the default back, as TearDown does.
    EXPECT_EQ(previous, plat::InterruptDefault);
    plat::RaiseInterrupt();
    ASSERT_TRUE(WaitFor([] { return interrupts == 1; }));
    EXPECT_EQ(interruptArgument, plat::InterruptSignal);
    EXPECT_TRUE(interruptOnSignalThread);
    // The handler stays installed.
    plat::RaiseInterrupt();
    ASSERT_TRUE(WaitFor([] { return interrupts == 2; }));
}

TEST_F(SignalEventTest, ControlHandlersComeFirstNewestFirst)
{
    ASSERT_TRUE(plat::AddConsoleControlHandler(RecordAndTake));
    ASSERT_TRUE(plat::AddConsoleControlHandler(RecordAndPass));
    // RecordAndPass passes the event on to RecordAndTake, which takes it.
    plat::RaiseInterrupt();
    // Both handlers count in the same slot, so one interrupt gives 2. After RecordAndTake is
    // removed, the next adds 1, hence the 3 at the end.
    ASSERT_TRUE(WaitFor([] { return events[0] == 2; }));
    // Events are handled one at a time: once this one is taken, the first is done.
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(WaitFor([] { return events[2] == 2; }));
    EXPECT_EQ(interrupts, 0);

    // With only the passing handler left, the interrupt handler runs after it.
    ASSERT_TRUE(plat::RemoveConsoleControlHandler(RecordAndTake));
    EXPECT_FALSE(plat::RemoveConsoleControlHandler(RecordAndTake));
    plat::RaiseInterrupt();
    ASSERT_TRUE(WaitFor([] { return interrupts == 1; }));
    EXPECT_EQ(events[0], 3);
}

TEST_F(SignalEventTest, IgnoredInterruptLeavesTheProcessRunning)
{
    ASSERT_TRUE(plat::AddConsoleControlHandler(RecordAndPass));
    // Ignoring replaces only the interrupt handler: the control handler still sees the event, and
    // its count shows that the interrupt arrived.
    EXPECT_EQ(plat::SetInterruptHandler(plat::InterruptIgnore), CountInterrupt);
    plat::RaiseInterrupt();
    ASSERT_TRUE(WaitFor([] { return events[0] == 1; }));
    plat::SetInterruptHandler(CountInterrupt);
    plat::RaiseInterrupt();
    ASSERT_TRUE(WaitFor([] { return interrupts == 1; }));
    EXPECT_EQ(events[0], 2);
}

class SignalDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test program anew for the child. A bare fork would copy only
    // the calling thread, leaving no signal thread to act on the event.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalDeathTest, UnhandledEventsEndTheProcessByTheirSignal)
{
    // The pause gives the signal time to act. If it does not, exit(0) ends the child normally and
    // the check for SIGINT fails.
    EXPECT_EXIT({
        plat::RaiseInterrupt();
        WaitFor([] { return false; });
        std::exit(0);
    }, ::testing::KilledBySignal(SIGINT), "");
    // A handler that returns false does not count as handling, so SIGTERM still ends the process.
    EXPECT_EXIT({
        plat::AddConsoleControlHandler(RecordAndPass);
        kill(getpid(), SIGTERM);
        WaitFor([] { return false; });
        std::exit(0);
    }, ::testing::KilledBySignal(SIGTERM), "");
}

// Runs on the signal thread and keeps it busy, so the interrupt it raises itself must take effect
// without waiting for it to return.
void HandlerThatStalls(int)
{
    std::fprintf(stderr, "handler started\n");
    plat::SetInterruptHandler(plat::InterruptDefault);
    plat::RaiseInterrupt();
    WaitFor([] { return false; });
    std::fprintf(stderr, "handler finished\n");
    std::exit(0);
}

TEST_F(SignalDeathTest, SecondInterruptEndsTheProcessWhileAHandlerStalls)
{
    // The $ demands that nothing follows the first line; "handler finished" would mean that the
    // second interrupt had waited.
    EXPECT_EXIT({
        plat::SetInterruptHandler(HandlerThatStalls);
        plat::RaiseInterrupt();
        WaitFor([] { return false; });
        std::exit(0);
    }, ::testing::KilledBySignal(SIGINT), "handler started\n$");
}

// Runs the function in a forked copy and returns the raw status from waitpid. The child can answer
// only through its exit code, and _exit keeps it from running the parent's exit handlers or
// flushing copied buffers.
int ChildStatus(void (*inChild)())
{
    pid_t pid = fork();
    if (pid == 0) {
        inChild();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SignalChildTest, ForkedChildAndResetChildGetPlainSignals)
{
    // A forked copy has no signal thread, so it must not keep the signals blocked.
    int status = ChildStatus([] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        _exit(sigismember(&mask, SIGINT) || sigismember(&mask, SIGTERM) ? 1 : 0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    status = ChildStatus([] {
        sigset_t mask;
        sigemptyset(&mask);
        // SIGUSR1 is blocked on purpose so that the mask is not empty beforehand; the reset must
        // clear the whole mask, not just the event signals.
        sigaddset(&mask, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        plat::ResetSignalsInChild();
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        _exit(sigisemptyset(&mask) && action.sa_handler == SIG_DFL ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace signal_test
