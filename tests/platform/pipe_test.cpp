#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "envguard.h"
#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/path.h"

namespace pipe_test {

using plat::NamedPipe;

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vx-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("VESSIX_PIPE_DIR", (dir + "/pipes").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VESSIX_PIPE_DIR");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string dir;
};

std::string ReadAll(NamedPipe *p, size_t size)
{
    std::string out(size, '\0');
    size_t done = 0;
    plat::ReadNamedPipe(p, out.data(), size, &done);
    out.resize(done);
    return out;
}

TEST_F(PipeTest, NamesMapIntoThePrivateDirectory)
{
    plat::PosixPath path;
    ASSERT_TRUE(plat::NamedPipeSocketPath("\\\\.\\pipe\\vessix", path));
    EXPECT_EQ(path.Text(), dir + "/pipes/vessix");
    struct stat st;
    ASSERT_EQ(stat((dir + "/pipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(plat::NamedPipeSocketPath("//./PIPE/a\\b", path));
    EXPECT_EQ(path.Text(), dir + "/pipes/a/b");

    for (const char *bad : {"vessix", "\\\\.\\pipe\\", "\\\\.\\pipe\\..\\x", "\\\\.\\pipe\\a\\\\b",
                            "\\\\.\\pipes\\x", "C:\\pipe\\x"}) {
        EXPECT_FALSE(plat::NamedPipeSocketPath(bad, path)) << bad;
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_NAME) << bad;
    }
}

// The pipe folder for each environment: VESSIX_PIPE_DIR, else vessix-pipes
// in a runtime folder only the user may write, else pipes in the private
// folder in the home; without any there is none, and never one in /tmp. A
// pipe is served and reached in the folder chosen.
TEST_F(PipeTest, FolderByEnvironment)
{
    for (const char *d : {"/home", "/run", "/open"})
        ASSERT_EQ(mkdir((dir + d).c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/open").c_str(), 01777), 0);
    const std::string shared = "/tmp/vessix-" + std::to_string(geteuid());
    struct stat st {};
    const bool sharedWas = lstat(shared.c_str(), &st) == 0;
    const std::string homeRun = "/home/.vessix/run-" + plat::MachineName() + "/pipes";
    struct Case {
        const char *name;
        const char *pipeDir;  // under the test's folder; null: unset
        const char *runtime;  // the same
        const char *home;     // the same
        std::string folder;   // empty: none
    };
    const Case cases[] = {
        {"VESSIX_PIPE_DIR", "/own/", "/run", "/home", "/own"},
        {"private runtime folder", nullptr, "/run", "/home", "/run/vessix-pipes"},
        {"runtime folder others may write", nullptr, "/open", "/home", homeRun},
        {"no runtime folder", nullptr, nullptr, "/home", homeRun},
        {"no runtime folder and no home", nullptr, nullptr, "/missing", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::EnvGuard env;
        env.SetOrUnset("VESSIX_PIPE_DIR", c.pipeDir ? (dir + c.pipeDir).c_str() : nullptr);
        env.SetOrUnset("XDG_RUNTIME_DIR", c.runtime ? (dir + c.runtime).c_str() : nullptr);
        env.Set("HOME", dir + c.home);
        plat::PosixPath folder;
        const bool found = plat::PipeDirectory(folder);
        NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\local\\where", {});
        const uint32_t serverError = plat::GetLastError();
        NamedPipe *client = server ? plat::OpenNamedPipe("\\\\.\\pipe\\local\\where") : nullptr;
        if (c.folder.empty()) {
            EXPECT_FALSE(found) << folder.Text();
            EXPECT_EQ(server, nullptr);
            EXPECT_EQ(serverError, plat::ERROR_PATH_NOT_FOUND);
        } else {
            EXPECT_TRUE(found);
            EXPECT_EQ(folder.Text(), dir + c.folder);
            EXPECT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_NE(client, nullptr);
            EXPECT_EQ(lstat((dir + c.folder + "/local/where").c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
        }
        if (client)
            plat::CloseNamedPipe(client);
        if (server)
            plat::CloseNamedPipe(server);
    }
    EXPECT_EQ(lstat(shared.c_str(), &st) == 0, sharedWas);
}

TEST_F(PipeTest, MessagesBothWays)
{
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\t1", {});
    ASSERT_NE(server, nullptr);
    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\t1");
    ASSERT_NE(client, nullptr);
    // The client connected before the server waited: counted as connected.
    EXPECT_FALSE(plat::ConnectNamedPipe(server, 1000));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);

    ASSERT_TRUE(plat::WriteNamedPipe(client, "hello", 5));
    ASSERT_TRUE(plat::WriteNamedPipe(client, "", 0));
    ASSERT_TRUE(plat::WriteNamedPipe(client, "world!", 6));
    // Message mode: one message a read; a short buffer gets the rest later.
    EXPECT_EQ(ReadAll(server, 100), "hello");
    size_t done = 99;
    char buf[4];
    EXPECT_TRUE(plat::ReadNamedPipe(server, buf, sizeof(buf), &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(plat::ReadNamedPipe(server, buf, sizeof(buf), &done));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, done), "worl");
    EXPECT_TRUE(plat::ReadNamedPipe(server, buf, sizeof(buf), &done));
    EXPECT_EQ(std::string(buf, done), "d!");

    // Byte mode on the client: payloads run together.
    ASSERT_TRUE(plat::WriteNamedPipe(server, "{\"a\":1}", 7));
    ASSERT_TRUE(plat::WriteNamedPipe(server, "\n\0", 2));
    size_t available = 0, left = 0;
    for (int i = 0; i < 100 && available < 9; ++i) {
        ASSERT_TRUE(plat::PeekNamedPipe(client, &available, &left));
        if (available < 9)
            usleep(1000);
    }
    EXPECT_EQ(available, 9u);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(ReadAll(client, 100), std::string("{\"a\":1}\n\0", 9));

    // The client goes: the server sees the end.
    plat::CloseNamedPipe(client);
    EXPECT_FALSE(plat::ReadNamedPipe(server, buf, sizeof(buf), &done));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_BROKEN_PIPE);
    EXPECT_FALSE(plat::PeekNamedPipe(server, &available, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_BROKEN_PIPE);
    EXPECT_FALSE(plat::WriteNamedPipe(server, "x", 1));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_DATA);

    // Disconnected, the instance waits for the next client.
    ASSERT_TRUE(plat::DisconnectNamedPipe(server));
    EXPECT_FALSE(plat::WriteNamedPipe(server, "x", 1));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_LISTENING);
    std::thread later([] {
        // Until the server waits again, clients are turned away as busy.
        NamedPipe *c = nullptr;
        for (int i = 0; i < 500 && !c; ++i) {
            c = plat::OpenNamedPipe("\\\\.\\pipe\\t1");
            if (!c && plat::GetLastError() == plat::ERROR_PIPE_BUSY)
                usleep(2000);
        }
        ASSERT_NE(c, nullptr);
        plat::WriteNamedPipe(c, "again", 5);
        plat::CloseNamedPipe(c);
    });
    EXPECT_TRUE(plat::ConnectNamedPipe(server, 5000));
    EXPECT_EQ(ReadAll(server, 100), "again");
    later.join();
    plat::CloseNamedPipe(server);

    plat::PosixPath path;
    ASSERT_TRUE(plat::NamedPipeSocketPath("\\\\.\\pipe\\t1", path));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the last instance removes the socket";
}

TEST_F(PipeTest, NoServerBusyAndStaleSockets)
{
    EXPECT_EQ(plat::OpenNamedPipe("\\\\.\\pipe\\none"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);

    // A socket file nobody listens on counts as no server and is replaced.
    plat::PosixPath path;
    ASSERT_TRUE(plat::NamedPipeSocketPath("\\\\.\\pipe\\stale", path));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    close(fd);
    EXPECT_EQ(plat::OpenNamedPipe("\\\\.\\pipe\\stale"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);

    plat::NamedPipeOptions two;
    two.maxInstances = 2;
    NamedPipe *s1 = plat::CreateNamedPipe("\\\\.\\pipe\\stale", two);
    ASSERT_NE(s1, nullptr);
    NamedPipe *s2 = plat::CreateNamedPipe("\\\\.\\pipe\\stale", two);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(plat::CreateNamedPipe("\\\\.\\pipe\\stale", two), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    plat::NamedPipeOptions first;
    first.firstInstance = true;
    EXPECT_EQ(plat::CreateNamedPipe("\\\\.\\pipe\\stale", first), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);

    NamedPipe *c1 = plat::OpenNamedPipe("\\\\.\\pipe\\stale");
    NamedPipe *c2 = plat::OpenNamedPipe("\\\\.\\pipe\\stale");
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(plat::OpenNamedPipe("\\\\.\\pipe\\stale"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);

    plat::CloseNamedPipe(c1);
    plat::CloseNamedPipe(c2);
    plat::CloseNamedPipe(s1);
    plat::CloseNamedPipe(s2);
}

TEST_F(PipeTest, WaitsEndByTimeoutAndCancel)
{
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\w", {});
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(plat::ConnectNamedPipe(server, 20));
    EXPECT_EQ(plat::GetLastError(), plat::WAIT_TIMEOUT);
    std::thread canceller([server] {
        usleep(20000);
        plat::CancelNamedPipe(server);
    });
    EXPECT_FALSE(plat::ConnectNamedPipe(server, -1));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_OPERATION_ABORTED);
    canceller.join();

    // A read waiting for a message ends by cancellation too.
    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\w");
    ASSERT_NE(client, nullptr);
    std::thread canceller2([client] {
        usleep(20000);
        plat::CancelNamedPipe(client);
    });
    char buf[8];
    size_t done = 0;
    EXPECT_FALSE(plat::ReadNamedPipe(client, buf, sizeof(buf), &done));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_OPERATION_ABORTED);
    canceller2.join();

    // A read that waits looks a moment before it sleeps: it gets the message
    // whether it is there at once, comes while it looks or long after, and
    // a cancellation while it looks ends it.
    for (int delayUs : {0, 100, 20000}) {
        SCOPED_TRACE("message after " + std::to_string(delayUs) + " us");
        std::thread writer([server, delayUs] {
            usleep(static_cast<useconds_t>(delayUs));
            plat::WriteNamedPipe(server, "late", 4);
        });
        EXPECT_TRUE(plat::ReadNamedPipe(client, buf, sizeof(buf), &done));
        EXPECT_EQ(std::string(buf, done), "late");
        writer.join();
    }
    std::thread canceller3([client] {
        usleep(100);
        plat::CancelNamedPipe(client);
    });
    EXPECT_FALSE(plat::ReadNamedPipe(client, buf, sizeof(buf), &done));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_OPERATION_ABORTED);
    canceller3.join();
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);
}

TEST(EventTest, WaitsReturnTheLowestSignalledAndAutoResetIsTaken)
{
    plat::Event *manual = plat::CreateEvent(true, false);
    plat::Event *automatic = plat::CreateEvent(false, false);
    plat::Event *on = plat::CreateEvent(true, true);
    ASSERT_TRUE(manual && automatic && on);
    plat::Event *all[] = {manual, automatic, on};
    EXPECT_EQ(plat::WaitForEvents(all, 3, 0), plat::WAIT_OBJECT_0 + 2);
    ASSERT_TRUE(plat::ResetEvent(on));
    EXPECT_EQ(plat::WaitForEvents(all, 3, 10), plat::WAIT_TIMEOUT);

    ASSERT_TRUE(plat::SetEvent(automatic));
    ASSERT_TRUE(plat::SetEvent(automatic));  // still one release
    ASSERT_TRUE(plat::SetEvent(on));
    EXPECT_EQ(plat::WaitForEvents(all, 3, 0), plat::WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(plat::IsEventSignalled(automatic)) << "the wait took it";
    EXPECT_EQ(plat::WaitForEvents(all, 3, 0), plat::WAIT_OBJECT_0 + 2);
    EXPECT_TRUE(plat::IsEventSignalled(on)) << "a manual-reset event stays set";

    // A set from another thread ends a wait without limit.
    std::thread setter([manual] {
        usleep(20000);
        plat::SetEvent(manual);
    });
    plat::ResetEvent(on);
    EXPECT_EQ(plat::WaitForEvents(all, 3, plat::INFINITE), plat::WAIT_OBJECT_0);
    setter.join();

    EXPECT_EQ(plat::WaitForEvents(all, 0, 0), plat::WAIT_FAILED);
    for (plat::Event *e : all)
        plat::CloseEvent(e);
}

// An instance served through overlapped operations, as a server thread that
// waits on many instances does.
class OverlappedPipeTest : public PipeTest {
protected:
    void SetUp() override
    {
        PipeTest::SetUp();
        ov.event = plat::CreateEvent(true, true);
        ASSERT_NE(ov.event, nullptr);
    }
    void TearDown() override
    {
        plat::CloseEvent(ov.event);
        PipeTest::TearDown();
    }
    // Waits for the record's completion; the outcome's code (0 success).
    uint32_t Finish(NamedPipe *pipe, size_t *n)
    {
        EXPECT_EQ(plat::WaitForEvents(&ov.event, 1, 5000), plat::WAIT_OBJECT_0);
        return plat::GetOverlappedResult(pipe, &ov, n, false) ? 0 : plat::GetLastError();
    }
    plat::Overlapped ov;
};

TEST_F(OverlappedPipeTest, ConnectReadAndWriteComplete)
{
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\ov", {});
    ASSERT_NE(server, nullptr);
    // Nobody connected: a new instance already listens, so the wait must be
    // started after a disconnect to be pending.
    ASSERT_TRUE(plat::DisconnectNamedPipe(server));
    EXPECT_FALSE(plat::ConnectNamedPipe(server, &ov));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
    EXPECT_FALSE(plat::IsEventSignalled(ov.event)) << "starting resets the event";
    size_t n = 99;
    EXPECT_FALSE(plat::GetOverlappedResult(server, &ov, &n, false));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_INCOMPLETE);

    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\ov");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Finish(server, &n), 0u);

    // A read with nothing there is pending until the message arrives whole.
    char buffer[16] = {};
    EXPECT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
    ASSERT_TRUE(plat::WriteNamedPipe(client, "ping\0", 5));
    EXPECT_EQ(Finish(server, &n), 0u);
    EXPECT_EQ(std::string(buffer, n), std::string("ping\0", 5));

    // Already there: completes at once and sets the event.
    ASSERT_TRUE(plat::WriteNamedPipe(client, "0123456789abcdefXYZ", 19));
    EXPECT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_MORE_DATA) << "a message longer than the buffer";
    EXPECT_EQ(n, 16u);
    EXPECT_TRUE(plat::IsEventSignalled(ov.event));
    EXPECT_TRUE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
    EXPECT_EQ(std::string(buffer, n), "XYZ");

    // Writes complete at once while the socket takes them; the reply arrives
    // as one message each.
    EXPECT_TRUE(plat::WriteNamedPipe(server, "pong", 4, &n, &ov));
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(plat::IsEventSignalled(ov.event));
    EXPECT_EQ(ReadAll(client, 16), "pong");

    // A pending read ends by cancellation, and by a disconnect.
    EXPECT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
    ASSERT_TRUE(plat::CancelIo(server));
    EXPECT_EQ(Finish(server, &n), plat::ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
    ASSERT_TRUE(plat::DisconnectNamedPipe(server));
    EXPECT_EQ(Finish(server, &n), plat::ERROR_PIPE_NOT_CONNECTED);
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);
}

TEST_F(OverlappedPipeTest, ClientGoneEndsTheReadAndFailsTheWrite)
{
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\gone", {});
    ASSERT_NE(server, nullptr);
    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\gone");
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(plat::ConnectNamedPipe(server, &ov));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
    char buffer[16];
    size_t n = 0;
    EXPECT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
    plat::CloseNamedPipe(client);
    EXPECT_EQ(Finish(server, &n), plat::ERROR_BROKEN_PIPE);
    EXPECT_FALSE(plat::WriteNamedPipe(server, "x", 1, &n, &ov));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_DATA);
    plat::CloseNamedPipe(server);
}

TEST_F(OverlappedPipeTest, LargeWriteToASlowReaderCompletesLater)
{
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\slow", {});
    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\slow");
    ASSERT_TRUE(server && client);
    std::string big(8 << 20, 'b');
    size_t n = 0;
    EXPECT_FALSE(plat::WriteNamedPipe(server, big.data(), big.size(), &n, &ov));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING) << "more than a socket buffer";
    big.assign(big.size(), 'x');  // the layer copied the bytes
    std::string got;
    while (got.size() < big.size()) {
        std::string part = ReadAll(client, 1 << 20);
        ASSERT_FALSE(part.empty());
        got += part;
    }
    EXPECT_EQ(Finish(server, &n), 0u);
    EXPECT_EQ(n, big.size());
    EXPECT_EQ(got, std::string(big.size(), 'b'));
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);
}

// A pending read is finished by whoever looks at it: a wait on its event,
// a look at the event, or a result asked for without waiting.
TEST_F(OverlappedPipeTest, APendingReadCompletesForEveryWayOfLookingAtIt)
{
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\look", {});
    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\look");
    ASSERT_TRUE(server && client);
    enum Look { Result, Signalled };
    for (Look look : {Result, Signalled}) {
        SCOPED_TRACE(look == Result ? "GetOverlappedResult" : "IsEventSignalled");
        char buffer[16] = {};
        size_t n = 0;
        EXPECT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
        ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
        EXPECT_FALSE(plat::GetOverlappedResult(server, &ov, &n, false));
        EXPECT_FALSE(plat::IsEventSignalled(ov.event));
        ASSERT_TRUE(plat::WriteNamedPipe(client, "ping", 4));
        bool done = false;
        for (int i = 0; i < 200 && !done; ++i) {
            done = look == Result ? plat::GetOverlappedResult(server, &ov, &n, false)
                                  : plat::IsEventSignalled(ov.event);
            if (!done)
                usleep(5000);
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(plat::GetOverlappedResult(server, &ov, &n, false));
        EXPECT_EQ(std::string(buffer, n), "ping");
    }
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);
}

// Two instances' pending reads in one wait: each message ends the wait with
// its own instance's event, and an event whose pipe went is waited on again
// without its old socket.
TEST_F(OverlappedPipeTest, AWaitOnSeveralPendingReadsEndsWithTheInstanceThatGotItsMessage)
{
    plat::NamedPipeOptions options;
    options.maxInstances = 2;
    NamedPipe *servers[2] = {plat::CreateNamedPipe("\\\\.\\pipe\\two", options),
                             plat::CreateNamedPipe("\\\\.\\pipe\\two", options)};
    NamedPipe *clients[2] = {plat::OpenNamedPipe("\\\\.\\pipe\\two"),
                             plat::OpenNamedPipe("\\\\.\\pipe\\two")};
    ASSERT_TRUE(servers[0] && servers[1] && clients[0] && clients[1]);
    plat::Overlapped ovs[2];
    plat::Event *events[2];
    char buffers[2][16] = {};
    for (int i = 0; i < 2; ++i) {
        ovs[i].event = events[i] = plat::CreateEvent(true, true);
        size_t n = 0;
        ASSERT_FALSE(plat::ReadNamedPipe(servers[i], buffers[i], sizeof(buffers[i]), &n, &ovs[i]));
        ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
    }
    // Which instance a client took is the layer's choice: find out by answer.
    ASSERT_TRUE(plat::WriteNamedPipe(clients[1], "second", 6));
    const uint32_t first = plat::WaitForEvents(events, 2, 5000);
    ASSERT_LT(first - plat::WAIT_OBJECT_0, 2u);
    const int a = static_cast<int>(first - plat::WAIT_OBJECT_0);
    size_t n = 0;
    ASSERT_TRUE(plat::GetOverlappedResult(servers[a], &ovs[a], &n, false));
    EXPECT_EQ(std::string(buffers[a], n), "second");
    EXPECT_FALSE(plat::IsEventSignalled(events[1 - a])) << "the other read still runs";
    ASSERT_TRUE(plat::WriteNamedPipe(clients[0], "first", 5));
    ASSERT_TRUE(plat::ResetEvent(events[a]));
    EXPECT_EQ(plat::WaitForEvents(events, 2, 5000), plat::WAIT_OBJECT_0 + (1 - a));
    ASSERT_TRUE(plat::GetOverlappedResult(servers[1 - a], &ovs[1 - a], &n, false));
    EXPECT_EQ(std::string(buffers[1 - a], n), "first");

    // A read pending when its instance is closed leaves nothing behind in
    // its event: the next wait on it sleeps its time and no longer.
    ASSERT_FALSE(plat::ReadNamedPipe(servers[0], buffers[0], sizeof(buffers[0]), &n, &ovs[0]));
    plat::CloseNamedPipe(servers[0]);
    plat::CloseNamedPipe(clients[0]);
    plat::ResetEvent(events[0]);
    EXPECT_EQ(plat::WaitForEvents(events, 1, 30), plat::WAIT_TIMEOUT);
    plat::CloseNamedPipe(clients[1]);
    plat::CloseNamedPipe(servers[1]);
    for (plat::Event *event : events)
        plat::CloseEvent(event);
}

// A wait on a pending read looks a moment before it sleeps: it ends with the
// read's event whether the message comes at once, while it looks or long
// after, and with another event set meanwhile by another thread.
TEST_F(OverlappedPipeTest, AWaitOnAPendingReadEndsWheneverItsMessageOrAnotherEventComes)
{
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\spin", {});
    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\spin");
    ASSERT_TRUE(server && client);
    plat::Event *other = plat::CreateEvent(true, false);
    plat::Event *events[] = {ov.event, other};
    for (int delayUs : {0, 100, 20000}) {
        SCOPED_TRACE("message after " + std::to_string(delayUs) + " us");
        char buffer[16] = {};
        size_t n = 0;
        ASSERT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
        ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
        std::thread writer([&] {
            usleep(static_cast<useconds_t>(delayUs));
            plat::WriteNamedPipe(client, "late", 4);
        });
        EXPECT_EQ(plat::WaitForEvents(events, 2, 5000), plat::WAIT_OBJECT_0);
        writer.join();
        ASSERT_TRUE(plat::GetOverlappedResult(server, &ov, &n, false));
        EXPECT_EQ(std::string(buffer, n), "late");
    }
    // Nothing comes: the wait ends at its time-out, and at another event.
    char buffer[16] = {};
    size_t n = 0;
    ASSERT_FALSE(plat::ReadNamedPipe(server, buffer, sizeof(buffer), &n, &ov));
    EXPECT_EQ(plat::WaitForEvents(events, 2, 1), plat::WAIT_TIMEOUT);
    for (int delayUs : {100, 20000}) {
        SCOPED_TRACE("other event after " + std::to_string(delayUs) + " us");
        std::thread setter([&] {
            usleep(static_cast<useconds_t>(delayUs));
            plat::SetEvent(other);
        });
        EXPECT_EQ(plat::WaitForEvents(events, 2, 5000), plat::WAIT_OBJECT_0 + 1);
        setter.join();
        plat::ResetEvent(other);
    }
    EXPECT_FALSE(plat::GetOverlappedResult(server, &ov, &n, false)) << "the read still runs";
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);
    plat::CloseEvent(other);
}

TEST_F(PipeTest, APeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    NamedPipe *server = plat::CreateNamedPipe("\\\\.\\pipe\\peer", {});
    ASSERT_NE(server, nullptr);
    plat::PosixPath path;
    ASSERT_TRUE(plat::NamedPipeSocketPath("\\\\.\\pipe\\peer", path));
    // Let the other user reach the socket at all, so the server's own check
    // is what refuses it.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod((dir + "/pipes").c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            _exit(11);
        unsigned char code[4] = {};
        if (recv(fd, code, 4, MSG_WAITALL) != 4)
            _exit(12);
        _exit(code[0] == plat::ERROR_ACCESS_DENIED && code[1] == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 connect, 12 no code, 13 not refused";
    // The instance is still free for its owner.
    NamedPipe *client = plat::OpenNamedPipe("\\\\.\\pipe\\peer");
    EXPECT_NE(client, nullptr);
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);
}

} // namespace pipe_test