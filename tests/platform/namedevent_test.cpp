// Named events: state, names, the creator's removal of the name, descriptors
// that are no event, a child that inherits the handle and is woken across the
// process boundary; and the wait on a process together with an event.

#include "platform/namedevent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "envguard.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/process.h"

namespace namedevent_test {

// The process id keeps test processes running side by side apart, and the counter does the same
// for calls within one process, as in Local\Vessix-Test-state-1234-1. A shared name would let one
// test see another's event.
std::string UniqueEventName(const char *what)
{
    static int counter = 0;
    return std::string("Local\\Vessix-Test-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
}

// Started by the inheritance test: waits for the event it was handed.
TEST(NamedEventChildEntry, WaitForInheritedEvent)
{
    // The variable holds the descriptor number as text. It is set only by the parent test, so an
    // ordinary run of the whole program skips this entry.
    const char *fd = std::getenv("VX_NAMED_EVENT_FD");
    if (!fd)
        GTEST_SKIP() << "started by the named event tests";
    // The limit lets the child end by itself if the event is never set. The failed expectation
    // then turns into a non-zero exit code, which the parent checks.
    EXPECT_EQ(plat::WaitForNamedEvent(std::atoi(fd), 10000), plat::WAIT_OBJECT_0);
}

TEST(NamedEvent, ManualResetStateIsSharedByName)
{
    const std::string name = UniqueEventName("state");
    // Starts as true so that the first create has to write false; an untouched variable would fail
    // the check.
    bool existed = true;
    plat::NamedEventHandle a = plat::CreateNamedEvent(name, false, &existed);
    ASSERT_NE(a, plat::kInvalidNamedEvent) << plat::GetLastError();
    EXPECT_FALSE(existed);
    EXPECT_EQ(plat::WaitForNamedEvent(a, 0), plat::WAIT_TIMEOUT);
    plat::NamedEventHandle b = plat::CreateNamedEvent(name, false, &existed);
    ASSERT_NE(b, plat::kInvalidNamedEvent);
    EXPECT_TRUE(existed);
    plat::NamedEventHandle c = plat::OpenNamedEvent(name);
    ASSERT_NE(c, plat::kInvalidNamedEvent);

    // Set through b, seen through a and c, then reset through c and seen through a: the state
    // belongs to the name, not to a handle.
    EXPECT_TRUE(plat::SetNamedEvent(b));
    // Manual reset: every handle sees it, and a wait does not take it.
    EXPECT_EQ(plat::WaitForNamedEvent(a, 0), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::WaitForNamedEvent(c, 0), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::WaitForNamedEvent(a, 0), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(plat::ResetNamedEvent(c));
    EXPECT_EQ(plat::WaitForNamedEvent(a, 0), plat::WAIT_TIMEOUT);
    // The creator's handle a is closed last, because closing it takes the name away.
    plat::CloseNamedEvent(c);
    plat::CloseNamedEvent(b);
    plat::CloseNamedEvent(a);
}

TEST(NamedEvent, TheCreatorsCloseRemovesTheNameButNotTheEvent)
{
    const std::string name = UniqueEventName("close");
    plat::NamedEventHandle creator = plat::CreateNamedEvent(name, false);
    ASSERT_NE(creator, plat::kInvalidNamedEvent);
    plat::NamedEventHandle holder = plat::OpenNamedEvent(name);
    ASSERT_NE(holder, plat::kInvalidNamedEvent);
    // The event is set before the creator closes, so the holder's later wait shows that the state
    // outlives both the creator and the name.
    EXPECT_TRUE(plat::SetNamedEvent(creator));
    plat::CloseNamedEvent(creator);

    EXPECT_EQ(plat::OpenNamedEvent(name), plat::kInvalidNamedEvent);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::WaitForNamedEvent(holder, 0), plat::WAIT_OBJECT_0);
    plat::CloseNamedEvent(holder);
    // The handle is a plain descriptor number, which refers to nothing once closed. The check
    // relies on no other thread opening a descriptor in between and getting the same number.
    EXPECT_EQ(plat::WaitForNamedEvent(holder, 0), plat::WAIT_FAILED);
}

TEST(NamedEvent, ANameLeftByACrashCanBeDeleted)
{
    const std::string name = UniqueEventName("left");
    plat::NamedEventHandle creator = plat::CreateNamedEvent(name, false);
    ASSERT_NE(creator, plat::kInvalidNamedEvent);
    plat::DeleteNamedEventName(name);
    EXPECT_EQ(plat::OpenNamedEvent(name), plat::kInvalidNamedEvent);
    // A timeout rather than WAIT_FAILED: deleting the name leaves the open handle usable and its
    // state unsignalled.
    EXPECT_EQ(plat::WaitForNamedEvent(creator, 0), plat::WAIT_TIMEOUT);
    plat::CloseNamedEvent(creator);
}

// Another user can make an object under this user's event name first (the
// shared-memory folder is everyone's), as a signalled event or an open one: it
// is refused, never taken for the event.
TEST(NamedEvent, AnObjectOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    // Two separate grounds for refusal: an object that belongs to someone else, and one of this
    // user's that others may write.
    for (const bool foreignOwner : { true, false }) {
        const std::string name = UniqueEventName("planted");
        const std::string object = plat::NamedEventObjectName(name);
        // O_EXCL makes sure that the object is new, so its owner, mode and content are exactly
        // what this test gives it.
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // The content is that of a signalled event, so owner or mode is what must cause the
        // refusal. If the object were accepted, the wait below would succeed at once.
        const uint32_t record[2] = { 0x56784576, 1 };  // marker, signalled
        ASSERT_EQ(write(fd, record, sizeof record), static_cast<ssize_t>(sizeof record));
        if (foreignOwner) {
            ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        } else {
            ASSERT_EQ(fchmod(fd, 0666), 0);  // this user's, but anyone may write it
        }

        bool existed = false;
        EXPECT_EQ(plat::CreateNamedEvent(name, false, &existed), plat::kInvalidNamedEvent) << foreignOwner;
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        EXPECT_EQ(plat::OpenNamedEvent(name), plat::kInvalidNamedEvent);
        // A descriptor handed in directly is checked as well, not only one reached through the
        // name.
        EXPECT_EQ(plat::WaitForNamedEvent(fd, 0), plat::WAIT_FAILED);
        close(fd);
        // A shared-memory object outlives its descriptors and the process, so its name has to be
        // removed explicitly. The second round uses a new name anyway.
        shm_unlink(object.c_str());
    }
}

TEST(NamedEvent, BadNamesAndDescriptorsThatAreNoEvent)
{
    EXPECT_EQ(plat::CreateNamedEvent("", false), plat::kInvalidNamedEvent);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_NAME);
    EXPECT_EQ(plat::CreateNamedEvent(std::string(201, 'x'), false), plat::kInvalidNamedEvent);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_NAME);

    // A pipe, and an 8-byte file that holds something else.
    int fds[2];
    // The pipe is open and valid, so the error has to come from looking at what the descriptor
    // refers to, not from a failed system call on a closed number.
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(plat::WaitForNamedEvent(fds[0], 0), plat::WAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    close(fds[0]);
    close(fds[1]);
    char path[] = "/tmp/vx-namedevent-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Eight bytes is also the size of the event record written in the test above, so the length
    // alone cannot rule this file out; the content must.
    ASSERT_EQ(write(file, "12345678", 8), 8);
    EXPECT_EQ(plat::WaitForNamedEvent(file, 0), plat::WAIT_FAILED);
    EXPECT_FALSE(plat::SetNamedEvent(file));
    close(file);
    unlink(path);
    EXPECT_EQ(plat::WaitForNamedEvent(-1, 0), plat::WAIT_FAILED);
}

TEST(NamedEvent, AWaitEndsWhenAnotherThreadSetsIt)
{
    const std::string name = UniqueEventName("wait");
    plat::NamedEventHandle h = plat::CreateNamedEvent(name, false);
    ASSERT_NE(h, plat::kInvalidNamedEvent);
    // Shows that the event starts unsignalled, so the success below can only come from the other
    // thread.
    EXPECT_EQ(plat::WaitForNamedEvent(h, 20), plat::WAIT_TIMEOUT);
    // The thread opens a handle of its own by name and shares nothing else with the waiter. The
    // sleep gives the main thread time to start waiting; should the set come first, the
    // manual-reset state stays and the wait still ends.
    std::thread setter([name] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plat::NamedEventHandle mine = plat::OpenNamedEvent(name);
        plat::SetNamedEvent(mine);
        plat::CloseNamedEvent(mine);
    });
    // Without a time limit, a lost wake-up shows as a hanging test rather than as a timeout.
    EXPECT_EQ(plat::WaitForNamedEvent(h, plat::INFINITE), plat::WAIT_OBJECT_0);
    setter.join();
    plat::CloseNamedEvent(h);
}

TEST(NamedEvent, AChildGetsTheHandleAtTheSameValueAndIsWokenByTheParent)
{
    vxtest::EnvGuard env;
    // GoogleTest reads these variables in the child too. Left set, they could assign the one
    // selected test to another shard, and the child would end with success without having waited.
    env.Unset("GTEST_TOTAL_SHARDS");
    env.Unset("GTEST_SHARD_INDEX");
    const std::string name = UniqueEventName("child");
    plat::NamedEventHandle h = plat::CreateNamedEvent(name, false);
    ASSERT_NE(h, plat::kInvalidNamedEvent);
    // The number means something in the child only because inheritFds passes the descriptor on at
    // the same value.
    env.Set("VX_NAMED_EVENT_FD", std::to_string(h));
    std::string self;
    ASSERT_TRUE(plat::GetModuleFileName(self));
    plat::SpawnOptions options;
    options.argv = {self, "--gtest_filter=NamedEventChildEntry.WaitForInheritedEvent"};
    options.inheritFds = {h};
    // Keeps the child's own test report out of this program's output. The parent's copy is closed
    // once the child has been started.
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.stdoutFd = devNull;
    plat::ProcessHandle child;
    ASSERT_TRUE(plat::SpawnProcess(options, child));
    close(devNull);
    // It waits until told.
    EXPECT_EQ(child.Wait(100), plat::WAIT_TIMEOUT);
    EXPECT_TRUE(plat::SetNamedEvent(h));
    // Longer than the child's own limit of 10 seconds, so a child that was never woken is seen to
    // end with a failure code instead of timing out here.
    ASSERT_EQ(child.Wait(20000), plat::WAIT_OBJECT_0);
    // 99 cannot be mistaken for success if the code is never written. A skipped test exits with 0
    // too, so the timeout above is what shows that the child was really waiting.
    uint32_t code = 99;
    ASSERT_TRUE(child.GetExitCode(&code));
    EXPECT_EQ(code, 0u);
    plat::CloseNamedEvent(h);
}

// --- A process and an event ------------------------------------------------------------------

TEST(WaitForProcessOrEvent, TellsWhichCameFirst)
{
    // The first argument selects manual reset and the second the initial state, so this is an
    // auto-reset event that starts unsignalled.
    plat::Event *event = plat::CreateEvent(false, false);
    ASSERT_NE(event, nullptr);
    plat::SpawnOptions sleeper;
    sleeper.argv = {"/bin/sleep", "30"};
    plat::ProcessHandle running;
    ASSERT_TRUE(plat::SpawnProcess(sleeper, running));
    EXPECT_EQ(plat::WaitForProcessOrEvent(running, event, 20), plat::WAIT_TIMEOUT);
    plat::SetEvent(event);
    // WAIT_OBJECT_0 stands for the process and WAIT_OBJECT_0 + 1 for the event. The sleeper is
    // still running, so only the event can end this wait.
    EXPECT_EQ(plat::WaitForProcessOrEvent(running, event, 5000), plat::WAIT_OBJECT_0 + 1);
    // The auto-reset event was taken.
    EXPECT_EQ(plat::WaitForProcessOrEvent(running, event, 0), plat::WAIT_TIMEOUT);
    // A manual-reset event reset right after its set does not end the wait;
    // set, it ends every wait until reset.
    plat::Event *manual = plat::CreateEvent(true, false);
    ASSERT_NE(manual, nullptr);
    plat::SetEvent(manual);
    plat::ResetEvent(manual);
    EXPECT_EQ(plat::WaitForProcessOrEvent(running, manual, 30), plat::WAIT_TIMEOUT);
    plat::SetEvent(manual);
    EXPECT_EQ(plat::WaitForProcessOrEvent(running, manual, 5000), plat::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(plat::WaitForProcessOrEvent(running, manual, 0), plat::WAIT_OBJECT_0 + 1);
    plat::CloseEvent(manual);
    running.Terminate(1);
    // The auto-reset event was used up by the earlier wait, so the answer must come from the
    // process.
    EXPECT_EQ(plat::WaitForProcessOrEvent(running, event, 5000), plat::WAIT_OBJECT_0);

    // A process opened for waiting only, and one already reaped.
    plat::SpawnOptions quick;
    quick.argv = {"/bin/true"};
    plat::ProcessHandle ended;
    ASSERT_TRUE(plat::SpawnProcess(quick, ended));
    plat::ProcessHandle watcher;
    // Opened before the handle that started the process waits for it: until then the id stays
    // reserved even if the process has ended. The check is left out where opening fails.
    if (plat::OpenProcessForWait(ended.Pid(), watcher)) {
        EXPECT_EQ(plat::WaitForProcessOrEvent(watcher, event, 5000), plat::WAIT_OBJECT_0);
    }
    ended.Wait(plat::INFINITE);
    ended.Close();
    // The end of the process is remembered, so the handle still answers after Wait and Close.
    EXPECT_EQ(plat::WaitForProcessOrEvent(ended, event, 0), plat::WAIT_OBJECT_0);
    // A missing event is an error even though the process has already ended and could have
    // answered the wait.
    EXPECT_EQ(plat::WaitForProcessOrEvent(ended, nullptr, 0), plat::WAIT_FAILED);
    plat::CloseEvent(event);
}

}  // namespace namedevent_test
