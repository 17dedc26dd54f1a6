/*
 * Checks the fixture parser, the life cycle of the test server and the bytes it puts on the wire.
 * The parser tests feed directive text to Parse and read back the resulting maps, while a table of
 * bad lines pins the exact error text with its line number. The server tests listen on loopback,
 * connect a bare socket or a RawClient, and watch connection records and thread counts from
 * outside. The server changes these from threads of its own, so a state that settles after a call
 * has returned is awaited with Eventually or WaitIdle.
 */
#include "server/test/rawclient.h"
#include "server/testfixture.h"
#include "server/testserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testfixture_test {

using vxtest::TestFixture;

TEST(TestFixtureTest, ParsesEveryDirective)
{
    TestFixture f;
    std::string error;
    ASSERT_TRUE(f.Parse("# a comment\n"
                        "\n"
                        "server2 53\n"
                        "protocol unicode\n"
                        "protocol security=3\n"
                        "help \"Two words\\nand a line.\"\n"
                        "unknown discover\n"
                        "user alice password=secret ticket=T1 loggedin\n"
                        "client ws1 root=/tmp/ws user=alice\n"
                        "file //depot/a.txt#3 type=text text=abc attr-thumb=\\x89PNG\n"
                        "file //depot/a.txt#1 text=\"old one\"\r\n"
                        "file //depot/b.bin#1 type=binary hex=00ff10 digest=0123\n"
                        "file //depot/c#2 fill=30\n",
                        &error))
        << error;
    // Parsing again adds to the same fixture: alice and ws1 from the first text are still checked
    // below, next to bob and ws2 from this one.
    ASSERT_TRUE(f.Parse("login mangle\ncrypto\nserveraddress ssl:central:1666\n"
                        "user bob password=pw expired loggedout\n"
                        "client ws2 root=/w2 rmdir allwrite noclobber devedoz\n"
                        "file //depot/d/x.bin#2 type=xbinary text=x modtime=1234\n"
                        "file //depot/d/x.bin#3 deleted\n"
                        "have ws2 //depot/d/x.bin#2 synctime=99\n",
                        &error))
        << error;
    EXPECT_EQ(f.loginMode, "mangle");
    EXPECT_TRUE(f.crypto);
    EXPECT_EQ(f.ticketAddress, "ssl:central:1666");
    EXPECT_TRUE(f.users["bob"].expired);
    EXPECT_TRUE(f.users["bob"].loggedOut);
    EXPECT_FALSE(f.users["bob"].loggedIn);
    const vxtest::FixtureClient &ws2 = f.clients["ws2"];
    EXPECT_TRUE(ws2.rmDir && ws2.allWrite && ws2.noClobber && ws2.devEdoz);
    EXPECT_FALSE(f.clients["ws1"].devEdoz);
    EXPECT_EQ(ws2.LocalPath("//depot/d/x.bin"), "/w2/d/x.bin");
    EXPECT_EQ(f.FindFile("//depot/d/x.bin", 2)->ModTime(), 1234);
    EXPECT_EQ(f.FindFile("//depot/d/x.bin", 2)->TypeCode(), "3");
    // A deleted head revision is still found. Deletion is a flag on the revision, so callers have
    // to test it and can't rely on a null result.
    EXPECT_TRUE(f.FindFile("//depot/d/x.bin")->deleted);
    // Without a modtime attribute the revision still gets a fixed time, here 1700000001 for
    // revision 1, so results don't depend on the clock.
    EXPECT_EQ(f.FindFile("//depot/a.txt", 1)->ModTime(), 1700000001);
    EXPECT_EQ(f.have["ws2"]["//depot/d/x.bin"].rev, 2);
    EXPECT_EQ(f.have["ws2"]["//depot/d/x.bin"].syncTime, 99);
    EXPECT_EQ(f.serverLevel, 53);
    EXPECT_EQ(f.protocol, (vxtest::VarList{ { "unicode", "" }, { "security", "3" } }));
    EXPECT_EQ(f.helpText, "Two words\nand a line.");
    EXPECT_EQ(f.unknownCommands.count("discover"), 1u);
    ASSERT_EQ(f.users.count("alice"), 1u);
    EXPECT_EQ(f.users["alice"].password, "secret");
    EXPECT_EQ(f.users["alice"].ticket, "T1");
    EXPECT_TRUE(f.users["alice"].loggedIn);
    EXPECT_EQ(f.clients["ws1"].root, "/tmp/ws");
    EXPECT_EQ(f.clients["ws1"].user, "alice");

    // Without a revision the highest one is returned, whatever the order in the text: #3 was
    // declared before #1 here.
    const vxtest::DepotFile *head = f.FindFile("//depot/a.txt");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->rev, 3);
    EXPECT_EQ(head->content, "abc");
    // This is the MD5 of "abc" in upper-case hex, worked out by the parser. The digest=0123 of
    // b.bin further down is kept as given instead.
    EXPECT_EQ(head->digest, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(head->attrs, (vxtest::VarList{ { "thumb", "\x89PNG" } }));
    ASSERT_NE(f.FindFile("//depot/a.txt", 1), nullptr);
    EXPECT_EQ(f.FindFile("//depot/a.txt", 1)->content, "old one");
    // Revisions may have gaps. Asking for the undeclared #2 gives null, not the nearest neighbour.
    EXPECT_EQ(f.FindFile("//depot/a.txt", 2), nullptr);
    // The content starts with a zero byte, so the expected string needs its length of 3; without
    // it the string would be empty.
    EXPECT_EQ(f.FindFile("//depot/b.bin")->content, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(f.FindFile("//depot/b.bin")->digest, "0123");
    // fill=30 repeats the alphabet: 26 letters, then the first 4 again.
    EXPECT_EQ(f.FindFile("//depot/c")->content, "abcdefghijklmnopqrstuvwxyzabcd");
    EXPECT_EQ(f.FindFile("//depot/none"), nullptr);
}

TEST(TestFixtureTest, BadLinesAreNamed)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        { "server2 x\n", "line 1: server2 takes one number" },
        { "\nfrob\n", "line 2: unknown directive frob" },
        { "help \"open\n", "line 1: unterminated quote" },
        { "file depot/a#1\n", "line 1: file needs //depot/path#rev" },
        { "file //depot/a#0\n", "line 1: file needs //depot/path#rev" },
        { "file //depot/a#1 hex=0g\n", "line 1: hex needs hexadecimal digits" },
        { "file //depot/a#1 colour=red\n", "line 1: unknown file attribute colour" },
        { "user bob admin\n", "line 1: unknown user attribute admin" },
        { "help a\\x4\n", "line 1: \\x needs two hexadecimal digits" },
        { "login plain\n", "line 1: login takes digest, mangle or clear" },
        { "crypto on\n", "line 1: crypto takes nothing" },
        { "have ws1 //depot/a\n", "line 1: have needs a client and //depot/path#rev" },
        { "have ws1 //depot/a#1 when=now\n", "line 1: unknown have attribute when" },
        { "file //depot/a#1 modtime=soon\n", "line 1: modtime takes seconds" },
        { "client ws1 frob\n", "line 1: unknown client attribute frob" },
    };
    for (const Case &c : cases) {
        // Each case gets a new fixture and error string, so nothing left by an earlier case can
        // satisfy the checks.
        TestFixture f;
        std::string error;
        EXPECT_FALSE(f.Parse(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
    TestFixture f;
    std::string error;
    EXPECT_FALSE(f.Load("/nonexistent/fixture.txt", &error));
    EXPECT_EQ(error, "cannot open /nonexistent/fixture.txt");
}

TEST(TestServerTest, StartsAndStopsWithoutConnections)
{
    vxtest::TestServer server;
    ASSERT_TRUE(server.Start());
    EXPECT_GT(server.Port(), 0);
    EXPECT_EQ(server.Address(), "tcp:127.0.0.1:" + std::to_string(server.Port()));
    std::string error;
    // A second start of a running server is refused with an error, and the server keeps running
    // until Stop.
    EXPECT_FALSE(server.Start("tcp:127.0.0.1:0", &error));
    EXPECT_EQ(error, "already started");
    EXPECT_FALSE(server.WaitIdle(10));   // nothing accepted yet
    // Stop may be called twice; the second call finds nothing left to do.
    server.Stop();
    server.Stop();
}

// Polls a condition for up to five seconds.
template <typename Condition>
bool Eventually(Condition condition)
{
    // 500 rounds of 10 ms make the five seconds. The condition is tested once more after the last
    // sleep, so a change during that sleep still counts.
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A connection that never sends a byte must not keep the server from
// stopping (SIGTERM of the program ends in Stop).
TEST(TestServerTest, StopsPromptlyWhileASilentConnectionIsOpen)
{
    vxtest::TestServer server;
    ASSERT_TRUE(server.Start());
    // A bare socket is used because this connection has to stay silent.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.Port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Wait until the server has accepted the connection. Stopping earlier could miss it, and the
    // test would then prove nothing about open connections.
    EXPECT_TRUE(Eventually([&] { return server.Connections().size() == 1; }));

    // Stop runs in a second thread so that a hang shows up as a timeout here instead of blocking
    // the test.
    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    bool prompt = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(s);   // lets a stuck Stop end, so the test itself ends
    stopped.wait();
    EXPECT_TRUE(prompt);
    // Connection records outlive Stop, so the end of the connection can still be read here.
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].ended);
}

// Each connection's thread is joined when the connection ends, not when the
// server stops: a long-running server keeps no thread per past connection.
TEST(TestServerTest, JoinsEachConnectionThreadWhenItEnds)
{
    vxtest::TestServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 1; i <= 5; ++i) {
        std::string error;
        auto client = vxtest::RawClient::Connect(server.Address(), &error);
        ASSERT_TRUE(client) << error;
        client->Run("help");
        client->Final();
        // The second argument is the number of connections made so far: i within the loop, and 6
        // for the extra connection after it.
        ASSERT_TRUE(server.WaitIdle(5000, i));
        // The thread may be joined slightly after the server counts as idle, so the thread count
        // is polled.
        EXPECT_TRUE(Eventually([&] { return server.ConnectionThreads() == 0; })) << "connection " << i;
    }
    // One open connection has its thread.
    std::string error;
    auto open = vxtest::RawClient::Connect(server.Address(), &error);
    ASSERT_TRUE(open) << error;
    open->Run("help");
    EXPECT_EQ(server.ConnectionThreads(), 1u);
    open->Final();
    ASSERT_TRUE(server.WaitIdle(5000, 6));
    EXPECT_TRUE(Eventually([&] { return server.ConnectionThreads() == 0; }));
}

TEST(TestServerTest, ListensOnIpv6Loopback)
{
    vxtest::TestServer server;
    std::string error;
    // A machine without an IPv6 loopback can't run this test, so a failed start skips it.
    if (!server.Start("tcp6:[::1]:0", &error))
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    EXPECT_EQ(server.Address(), "tcp6:[::1]:" + std::to_string(server.Port()));
}

TEST(TestServerTest, RawFramePieces)
{
    // A variable is its name, a zero byte, a four-byte length with the low byte first, the value
    // and a closing zero byte: 2 + 1 + 4 + 3 + 1 = 11 bytes. The explicit 11 keeps the zero bytes
    // in the expected string.
    EXPECT_EQ(vxtest::TestServer::Var("ab", "xyz"), std::string("ab\0\3\0\0\0xyz\0", 11));
    std::string frame = vxtest::TestServer::Frame(std::string(300, 'p'));
    // Five header bytes precede the 300 of payload. The length 300 is stored low byte first as 44
    // and 1 (44 + 256), and the first header byte is the XOR of the four length bytes, here 45.
    ASSERT_EQ(frame.size(), 305u);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), 300 & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(frame[2]), 1);
    EXPECT_EQ(frame[0], static_cast<char>(frame[1] ^ frame[2] ^ frame[3] ^ frame[4]));
}

TEST(TestFixtureTest, TypeCodesAClientDecodes)
{
    // Old and new spellings must agree: "xtext" and "text+x" both give "2". Keyword expansion has
    // no effect on the code, so "ktext" and "text+k" stay "0".
    const std::pair<const char *, const char *> cases[] = {
        { "text", "0" },     { "binary", "1" },   { "xtext", "2" },     { "text+x", "2" },  { "binary+x", "3" },
        { "symlink", "4" },  { "unicode", "8" },  { "xunicode", "A" },  { "utf8", "K" },    { "xutf8", "M" },
        { "utf16", "O" },    { "xutf16", "Q" },   { "ktext", "0" },     { "text+k", "0" },  { "ubinary", "1" },
    };
    for (const auto &c : cases) {
        vxtest::DepotFile f;
        f.type = c.first;
        EXPECT_EQ(f.TypeCode(), c.second) << c.first;
    }
}

} // namespace testfixture_test
