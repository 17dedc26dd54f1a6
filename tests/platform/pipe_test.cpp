#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/error.h"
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
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);
}

} // namespace pipe_test