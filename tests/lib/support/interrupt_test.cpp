#include "lib/support/echoctl.h"
#include "lib/support/interrupt.h"

#include "platform/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace interrupt_test {

using namespace std::chrono_literals;

// Waits (briefly, in steps) for something the signal thread does.
template <class Pred>
bool WaitFor(Pred pred)
{
    for (int i = 0; i < 400 && !pred(); ++i)
        std::this_thread::sleep_for(5ms);
    return pred();
}

// For a child that must be ended by an interrupt: waits, then fails the exit
// status check by returning 0.
[[noreturn]] void AwaitTheEnd()
{
    WaitFor([] { return false; });
    std::exit(0);
}

// A callback that names itself (its context) and where it runs. It allocates
// and writes with stdio, which only ordinary code may do; it also checks that
// no POSIX handler is installed for SIGINT.
void Report(void *context)
{
    struct sigaction action {};
    sigaction(SIGINT, nullptr, &action);
    std::string line = static_cast<const char *>(context);
    line += plat::OnSignalThread() ? " on signal thread" : " elsewhere";
    if (action.sa_handler != SIG_DFL)
        line += " with a signal handler";
    std::fprintf(stderr, "%s\n", line.c_str());
}

// A callback that must not run: the exit status then tells.
void ExitThree(void *) { _exit(3); }

InterruptRegistry &Registry() { return InterruptRegistry::Instance(); }

// The installed interrupt disposition.
plat::InterruptHandler Installed()
{
    plat::InterruptHandler current = plat::SetInterruptHandler(plat::InterruptDefault);
    plat::SetInterruptHandler(current);
    return current;
}

// Taking SIGHUP (the close event) gives a point after every event sent before it
// has been handled, since the signal thread handles events one at a time.
std::atomic<int> closeEvents;
bool CountClose(plat::ConsoleEvent event)
{
    if (event != plat::ConsoleEvent::Close)
        return false;
    ++closeEvents;
    return true;
}
void DrainEvents()
{
    plat::AddConsoleControlHandler(CountClose);
    int before = closeEvents;
    kill(getpid(), SIGHUP);
    WaitFor([&] { return closeEvents > before; });
}

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptTest, CallbacksRunNewestFirstOnTheSignalThreadThenTheProcessEnds)
{
    EXPECT_EXIT({
        Registry().OnInterrupt(Report, const_cast<char *>("first"));
        Registry().OnInterrupt(Report, const_cast<char *>("second"));
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(255), "second on signal thread\nfirst on signal thread\n");
}

TEST_F(InterruptTest, InterruptWhileHeldIsOnlyRecorded)
{
    EXPECT_EXIT({
        InterruptRegistry &r = Registry();
        r.OnInterrupt(ExitThree, nullptr);
        r.Hold();
        r.Hold();
        r.Release(); // still held once
        plat::RaiseInterrupt();
        bool recorded = WaitFor([&] { return r.IsInterruptedWhileHeld(); });
        r.Release();
        // The last hold is gone: the work that saw the interrupt has ended,
        // and work held later starts without it.
        bool kept = r.IsInterruptedWhileHeld();
        r.Release(); // one too many: the count stays at zero
        r.Hold();
        bool heldAgain = r.IsInterruptedWhileHeld();
        plat::RaiseInterrupt();
        DrainEvents();
        std::fprintf(stderr, "recorded %d kept %d held again %d again %d interrupted %d\n", recorded, kept,
                     heldAgain, r.IsInterruptedWhileHeld(), r.IsInterrupted());
        std::exit(0);
    }, ::testing::ExitedWithCode(0), "recorded 1 kept 0 held again 0 again 1 interrupted 0\n");
}

TEST_F(InterruptTest, DisabledRegistryEndsTheProcessWithoutCallbacks)
{
    EXPECT_EXIT({
        InterruptRegistry &r = Registry();
        r.OnInterrupt(ExitThree, nullptr);
        r.Disable();
        if (!r.IsDisabled())
            _exit(4);
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(255), "");
}

TEST_F(InterruptTest, RemovedAndDisabledRegistrationsDoNotRun)
{
    static int a, c, d;
    EXPECT_EXIT({
        InterruptRegistry &r = Registry();
        r.OnInterrupt(ExitThree, &a);
        r.OnInterrupt(Report, const_cast<char *>("b"));
        r.OnInterrupt(ExitThree, &c);
        r.RemoveCallback(&a);
        r.Disable();
        r.OnInterrupt(ExitThree, &d); // not registered while disabled
        r.RemoveCallback(&c);         // but removal still counts
        r.Enable();
        r.RemoveCallback(&d);
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(255), "^b on signal thread\n$");
}

int victim, late;

void ChangeRegistry(void *)
{
    // On the signal thread, with the registry's lock held by the handler.
    Registry().RemoveCallback(&victim);
    Registry().OnInterrupt(ExitThree, &late);
    std::fprintf(stderr, "changed\n");
}

TEST_F(InterruptTest, CallbacksMayChangeTheRegistryWhileItRuns)
{
    EXPECT_EXIT({
        alarm(10); // a deadlock ends with SIGALRM instead of hanging
        Registry().OnInterrupt(Report, const_cast<char *>("survivor"));
        Registry().OnInterrupt(ExitThree, &victim);
        Registry().OnInterrupt(ChangeRegistry, nullptr);
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(255), "changed\nsurvivor on signal thread\n");
}

void InterruptAgain(void *)
{
    plat::RaiseInterrupt();
    WaitFor([] { return false; });
}

TEST_F(InterruptTest, InterruptDuringTheCallbacksGoesToThePreviousDisposition)
{
    EXPECT_EXIT({
        Registry().OnInterrupt(InterruptAgain, nullptr);
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(InterruptTest, BlockIgnoresAndCatchHandlesAgain)
{
    EXPECT_EXIT({
        InterruptRegistry &r = Registry();
        r.OnInterrupt(Report, const_cast<char *>("caught"));
        r.Block();
        plat::RaiseInterrupt();
        DrainEvents();
        std::fprintf(stderr, "blocked\n");
        r.Catch();
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(255), "^blocked\ncaught on signal thread\n$");
}

void ApplicationHandler(int) {}

TEST(InterruptDispositionTest, CatchKeepsAnApplicationHandler)
{
    InterruptRegistry &r = Registry();
    // Installed before main.
    ASSERT_EQ(Installed(), &InterruptRegistry::Handler);
    r.Block();
    EXPECT_EQ(Installed(), plat::InterruptIgnore);
    r.Catch();
    EXPECT_EQ(Installed(), &InterruptRegistry::Handler);
    r.Catch();
    EXPECT_EQ(Installed(), &InterruptRegistry::Handler);

    plat::SetInterruptHandler(ApplicationHandler);
    r.Catch();
    EXPECT_EQ(Installed(), ApplicationHandler);
    plat::SetInterruptHandler(&InterruptRegistry::Handler);
}

// A pseudo-terminal put on standard input for the life of the object.
class TerminalStdin {
public:
    TerminalStdin()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) || unlockpt(master))
            return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return;
        termios attrs{};
        tcgetattr(slave, &attrs);
        attrs.c_lflag |= ECHO | ICANON | ISIG;
        tcsetattr(slave, TCSANOW, &attrs);
        saved = dup(STDIN_FILENO);
        dup2(slave, STDIN_FILENO);
    }
    ~TerminalStdin()
    {
        if (saved >= 0) {
            dup2(saved, STDIN_FILENO);
            close(saved);
        }
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    bool Ok() const { return saved >= 0; }
    bool Echoes() const
    {
        termios attrs{};
        return tcgetattr(slave, &attrs) == 0 && (attrs.c_lflag & ECHO);
    }

private:
    int master = -1;
    int slave = -1;
    int saved = -1;
};

TEST(ConsoleEchoOffTest, EchoIsOffWhileTheObjectLives)
{
    TerminalStdin terminal;
    if (!terminal.Ok())
        GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_TRUE(terminal.Echoes());
    testing::internal::CaptureStdout();
    ConsoleEchoOff *echoOff = new ConsoleEchoOff;
    EXPECT_FALSE(terminal.Echoes());
    delete echoOff;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    EXPECT_TRUE(terminal.Echoes());
}

TEST(ConsoleEchoOffTest, RedirectedInputOnlyGetsTheNewline)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    testing::internal::CaptureStdout();
    delete new ConsoleEchoOff;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

TerminalStdin *terminalOfChild;

void CheckEcho(void *)
{
    std::fprintf(stderr, "echo %s\n", terminalOfChild->Echoes() ? "back" : "still off");
}

TEST_F(InterruptTest, InterruptAtAHiddenPromptGivesTheEchoBack)
{
    TerminalStdin terminal;
    if (!terminal.Ok())
        GTEST_SKIP() << "no pseudo-terminals here";
    EXPECT_EXIT({
        terminalOfChild = &terminal;
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO); // the newline shows in the output checked
        Registry().OnInterrupt(CheckEcho, nullptr); // runs after the guard's callback
        new ConsoleEchoOff; // deleted by its interrupt callback
        std::fprintf(stderr, "echo %s\n", terminal.Echoes() ? "on" : "off");
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(255), "^echo off\n\necho back\n$");
}

} // namespace interrupt_test