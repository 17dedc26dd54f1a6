// Framed RPC messages over a real TCP connection on loopback.

#include "lib/rpc/rpctransport.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "net/nettcpendpoint.h"
#include "net/netutils.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace rpcovertcp_test {

// Echoes messages between a client on the test's thread and a server thread, first plain and then
// compressed. Each message is answered before the next is sent, so both loops are at the same
// index when they switch compression on. The client's close ends the exchange, and the server
// expects its extra receive to return 0 without an error.
std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out, Error::EF_NEWLINE);
    return out.Text();
}

class Alive : public KeepAlive {
public:
    int IsAlive() override { return 1; }
};

TEST(RpcOverTcp, MessagesEchoBothWaysPlainAndCompressed)
{
    Tunables::Set("net.maxclosewait=100");
    Error e;
    NetTcpEndPoint listener(&e);
    // Port 0 lets the system pick a free port; the real one is read back after Listen to build the
    // client's address.
    listener.SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
    listener.Listen(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    std::string address = std::string("tcp:") + listener.GetListenAddress(NAF_PORT)->Text();

    NetTcpEndPoint connector(&e);
    connector.SetPortParser(NetPortParser(StrPtr(address.c_str())));
    NetTransport *raw = connector.Connect(&e);
    ASSERT_NE(raw, nullptr) << Fmt(e);
    RpcTransport client(raw);
    Alive alive;
    client.SetKeepAlive(&alive);

    // Text-like payloads: words, numbers and now and then a raw byte.
    static const char *const words[] = {"depotFile", " ", "//depot/main/", "rev", "=", "clientRoot", "\n",
                                        "0123456789", "func", "\0", "user-sync", "digest"};
    std::vector<std::string> messages;
    // A fixed seed gives the same payloads on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // The sizes sit on and just above 65536 and 1 << 20. With eight messages the switch comes at
    // index 4: 11 to 65537 bytes travel plain, the other four compressed.
    for (size_t size : {11u, 100u, 65536u, 65537u, (1u << 20) + 3, 20u, 1u << 20, 300000u}) {
        std::string m;
        while (m.size() < size)
            m += rng() % 16 ? std::string(words[rng() % 12]) : std::string(1, static_cast<char>(rng()));
        // The last word may run past the wanted size; this cuts the message to exactly that
        // length.
        m.resize(size);
        messages.push_back(m);
    }

    std::thread server([&] {
        Error ae;
        NetTransport *accepted = listener.Accept(nullptr, &ae);
        ASSERT_NE(accepted, nullptr) << Fmt(ae);
        RpcTransport s(accepted);
        Error re, se;
        for (size_t i = 0; i < messages.size(); ++i) {
            // Mirrors the client: what one side sends compressed the other must receive
            // compressed. At this point the previous echo has been read in full, so no plain
            // message is still under way.
            if (i == messages.size() / 2) {
                s.StartRecvCompression(&re);
                s.StartSendCompression(&se);
            }
            StrBuf m;
            ASSERT_EQ(s.ReceiveMessage(&m, &re, &se), 1) << Fmt(re);
            s.SendMessage(m, &re, &se);
            s.Flush(&re, &se);
        }
        StrBuf end;
        EXPECT_EQ(s.ReceiveMessage(&end, &re, &se), 0);
        EXPECT_FALSE(re.Test()) << Fmt(re);
        EXPECT_FALSE(se.Test()) << Fmt(se);
        s.Close();
    });

    Error re, se;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i == messages.size() / 2) {
            client.StartSendCompression(&se);
            client.StartRecvCompression(&re);
        }
        // The length is passed explicitly because a payload may contain zero bytes.
        client.SendMessage(StrPtr(messages[i].data(), static_cast<int>(messages[i].size())), &re, &se);
        client.Flush(&re, &se);
        StrBuf back;
        ASSERT_EQ(client.ReceiveMessage(&back, &re, &se), 1) << Fmt(re);
        EXPECT_TRUE(std::string(back.Text(), back.Length()) == messages[i]) << i;
    }
    client.Close();
    // The thread uses messages and listener by reference, so it must end before they go out of
    // scope.
    server.join();
    EXPECT_FALSE(re.Test()) << Fmt(re);
    EXPECT_FALSE(se.Test()) << Fmt(se);
    Tunables::ResetAll();
}

} // namespace rpcovertcp_test
