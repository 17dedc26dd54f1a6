// The TLS endpoint: listening with the credentials directory, the refused
// operations, socket options, connect and accept failures, reloading.

#include "net/netsslendpoint.h"

#include "lib/support/msgs/msgrpc.h"
#include "net/netsslcredentials.h"
#include "net/nettcpendpoint.h"
#include "net/sslfixture.h"
#include "platform/socket.h"

#include <thread>

namespace netsslendpoint_test {

using namespace ssltest;
using namespace sslcerts;

class SslEndPoint : public SslTest {
protected:
    // The base class prepares the fixture first. The identity made after it is what the listeners
    // below load from credDir, and its certificate is also in cert.pem.
    void SetUp() override
    {
        SslTest::SetUp();
        MakeServerIdentity();
    }
};

int NoDelay(int socket)
{
    // Starts at -1, so a failed query cannot pass for either answer, 0 or 1.
    int value = -1;
    int length = sizeof value;
    plat::GetSockOpt(socket, plat::WS_IPPROTO_TCP, plat::WS_TCP_NODELAY, reinterpret_cast<char *>(&value), &length);
    return value;
}

// A loopback port that nothing listens on.
int ClosedPort()
{
    // Port 0 lets the system pick a free port, which is read back from the listening address. The
    // probe goes out of scope on return, so nothing listens on that port when the caller uses it.
    Error e;
    NetTcpEndPoint probe(&e);
    probe.SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
    probe.Listen(&e);
    std::string listening = probe.GetListenAddress(NAF_PORT)->Text();
    return std::atoi(listening.c_str() + listening.rfind(':') + 1);
}

TEST_F(SslEndPoint, CheckListenIsRefusedWithoutOpeningAnything)
{
    Error e;
    NetSslEndPoint endpoint(&e);
    endpoint.SetPortParser(NetPortParser(StrPtr("ssl:127.0.0.1:0")));
    EXPECT_LT(endpoint.CheckListen(&e), 0);
    EXPECT_EQ(Format(e), "Invalid operation for SSL on ssl:127.0.0.1:0.");
    // The refusal must come before any socket is opened, so the descriptor is still at its initial
    // -1.
    EXPECT_EQ(endpoint.GetSocket(), -1);
}

TEST_F(SslEndPoint, ListenNeedsTheCredentialsDirectory)
{
    // Runs after the fixture's SetUp, so it takes away the directory that the other tests rely on.
    unsetenv("ZQSSLDIR");
    Error e;
    NetSslEndPoint endpoint(&e);
    endpoint.SetPortParser(NetPortParser(StrPtr("ssl:127.0.0.1:0")));
    endpoint.Listen(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::SslBadDir));
    EXPECT_FALSE(endpoint.IsListening());
    // The credentials are checked before the endpoint is left listening: after the failure there
    // is neither a socket nor a credentials object, and asking for the fingerprint only empties
    // the buffer.
    EXPECT_EQ(endpoint.GetSocket(), -1);
    EXPECT_EQ(endpoint.GetCredentials(), nullptr);
    StrBuf text("stale");
    endpoint.GetFingerprint(text);
    EXPECT_TRUE(text.IsEmpty());
}

TEST_F(SslEndPoint, ListeningEndpointShowsItsFingerprintAndExpiry)
{
    SslListener listener(credDir.Path());
    ASSERT_FALSE(listener.error.Test()) << Format(listener.error);
    EXPECT_TRUE(listener.endpoint->IsListening());
    EXPECT_TRUE(listener.endpoint->IsSsl());

    StrBuf fingerprint, expiry;
    listener.endpoint->GetFingerprint(fingerprint);
    listener.endpoint->GetExpiration(expiry);
    std::string enddate = sslcerts::Run("openssl x509 -in '" + files.File("cert.pem") + "' -noout -enddate");
    EXPECT_EQ("notAfter=" + std::string(expiry.Text()) + "\n", enddate);

    // The client sees the same fingerprint.
    std::thread serverThread([&] {
        Error se;
        listener.Accept(&se);
    });
    Error e;
    auto t = Connect(listener.Address(), &e);
    // Joined before the ASSERT, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the whole program.
    serverThread.join();
    ASSERT_FALSE(e.Test()) << Format(e);
    StrBuf peer;
    t->GetPeerFingerprint(peer);
    EXPECT_EQ(std::string(peer.Text()), fingerprint.Text());
}

TEST_F(SslEndPoint, ChainOutOfOrderIsReportedAndListenedOnAllTheSame)
{
    Identity root = Identity::Make(KeyKind::Ec, {"Test Root", true});
    Identity mid = Identity::Make(KeyKind::Ec, {"Test Intermediate", true, 2}, &root);
    CertSpec leafSpec("localhost", false, 3);
    Identity leaf = Identity::Make(KeyKind::Rsa, leafSpec, &mid);
    // The root stands before the intermediate, so the certificate after the server's own is not
    // its issuer.
    credDir.WriteCredentials(leaf.key.get(), {leaf.cert.get(), root.cert.get(), mid.cert.get()});

    SslListener listener(credDir.Path());
    // The error is set and yet the endpoint listens, so a caller cannot take a set Error from
    // Listen to mean that listening failed.
    EXPECT_TRUE(listener.error.CheckIds(MsgRpc::SslCertBadChain)) << Format(listener.error);
    EXPECT_TRUE(listener.endpoint->IsListening());
    ASSERT_GT(listener.port, 0);

    std::thread serverThread([&] {
        Error se;
        listener.Accept(&se);
    });
    Error e;
    auto t = Connect(listener.Address(), &e);
    serverThread.join();
    EXPECT_FALSE(e.Test()) << Format(e);
}

TEST_F(SslEndPoint, NagleIsOffOnTlsSocketsByDefault)
{
    struct Case {
        const char *tunables;
        // The inverse of the tunable: net.nagle=1 leaves Nagle's algorithm on, so TCP_NODELAY
        // reads 0.
        int tls;   // TCP_NODELAY on the TLS sockets
    } cases[] = {{"", 1}, {"net.nagle=1", 0}, {"net.nagle=0", 1}};
    SslListener listener(credDir.Path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tunables);
        Tunables::ResetAll();
        // Set before both sides open their connection but after the listener was created, so the
        // accepted socket must follow the setting in force at that moment.
        Tunables::Set(c.tunables);
        // Declared outside the thread so that the accepted socket is still open when its option is
        // read after the join.
        std::unique_ptr<NetTransport> accepted;
        std::thread serverThread([&] {
            Error se;
            accepted = listener.Accept(&se, false);
        });
        Error e;
        auto t = Connect(listener.Address(), &e, false);
        serverThread.join();
        ASSERT_TRUE(t && accepted);
        EXPECT_EQ(NoDelay(t->GetFd()), c.tls);
        EXPECT_EQ(NoDelay(accepted->GetFd()), c.tls);
    }

    // A plain TCP connection keeps Nagle's algorithm with the default.
    Tunables::ResetAll();
    Error e;
    NetTcpEndPoint plain(&e);
    plain.SetPortParser(NetPortParser(StrPtr(("tcp:127.0.0.1:" + std::to_string(listener.port)).c_str())));
    std::unique_ptr<NetTransport> t(plain.Connect(&e));
    ASSERT_TRUE(t);
    EXPECT_EQ(NoDelay(t->GetFd()), 0);
    // The kernel completes the plain connection from the listen queue, so the client did not need
    // a thread for the server. This takes it off the queue, and no TLS handshake is attempted.
    std::unique_ptr<NetTransport> drop(listener.endpoint->Accept(nullptr, &e));
}

TEST_F(SslEndPoint, FailedConnectAddsNoMessageOfItsOwn)
{
    // Both endpoints try the same closed port, so the difference between their errors comes from
    // the endpoint class alone.
    std::string hostPort = "127.0.0.1:" + std::to_string(ClosedPort());

    Error e;
    NetSslEndPoint tls(&e);
    tls.SetPortParser(NetPortParser(StrPtr(("ssl:" + hostPort).c_str())));
    EXPECT_EQ(tls.Connect(&e), nullptr);
    ASSERT_TRUE(e.Test());
    EXPECT_NE(Format(e).find("connect"), std::string::npos) << Format(e);
    // The TLS endpoint passes on only the network layer's text, which mentions "connect". The TCP
    // endpoint below adds MsgRpc::TcpConnect.
    EXPECT_FALSE(e.CheckIds(MsgRpc::TcpConnect)) << Format(e);

    Error te;
    NetTcpEndPoint tcp(&te);
    tcp.SetPortParser(NetPortParser(StrPtr(("tcp:" + hostPort).c_str())));
    EXPECT_EQ(tcp.Connect(&te), nullptr);
    EXPECT_TRUE(te.CheckIds(MsgRpc::TcpConnect));
}

TEST_F(SslEndPoint, AcceptOnAClosedListenerGivesTheNetworkMessageOnly)
{
    SslListener listener(credDir.Path());
    listener.endpoint->CloseListen();
    Error e;
    EXPECT_EQ(listener.endpoint->Accept(nullptr, &e), nullptr);
    ASSERT_TRUE(e.Test());
    // One error means that the socket failure is reported once, without an SslAccept message on
    // top.
    EXPECT_EQ(e.GetErrorCount(), 1) << Format(e);
    EXPECT_FALSE(e.CheckIds(MsgRpc::SslAccept));
    EXPECT_NE(Format(e).find("accept: socket"), std::string::npos) << Format(e);
}

TEST_F(SslEndPoint, ReloadReadsTheCredentialsForTheNextConnection)
{
    SslListener listener(credDir.Path());
    StrBuf before;
    listener.endpoint->GetFingerprint(before);

    // An ASSERT inside a lambda leaves only the lambda. After a failure there, peer stays empty
    // and the comparisons in the test fail as well.
    auto connectOnce = [&](StrBuf &peer) {
        std::thread serverThread([&] {
            Error se;
            listener.Accept(&se);
        });
        Error e;
        auto t = Connect(listener.Address(), &e);
        serverThread.join();
        ASSERT_FALSE(e.Test()) << Format(e);
        t->GetPeerFingerprint(peer);
    };
    StrBuf first;
    connectOnce(first);
    EXPECT_EQ(std::string(first.Text()), before.Text());

    Identity other = Identity::Make(KeyKind::Rsa, CertSpec("localhost"));
    // New files alone change nothing: the next connection still shows the old fingerprint, because
    // the server goes on using what it has loaded until it is told to reload.
    credDir.WriteCredentials(other.key.get(), {other.cert.get()});
    StrBuf unchanged;
    connectOnce(unchanged);
    EXPECT_EQ(std::string(unchanged.Text()), before.Text());

    listener.endpoint->ReloadCredentials();
    StrBuf second;
    connectOnce(second);
    EXPECT_NE(std::string(second.Text()), before.Text());
    StrBuf after;
    // After the reload the endpoint's own fingerprint must match the one the client saw, so the
    // two cannot drift apart.
    listener.endpoint->GetFingerprint(after);
    EXPECT_EQ(std::string(after.Text()), second.Text());
}

TEST_F(SslEndPoint, ServerContextFailureIsReportedOnAccept)
{
    SslListener listener(credDir.Path());
    ASSERT_FALSE(listener.error.Test());
    // The files go away before the first connection makes the context.
    std::filesystem::remove(credDir.File("privatekey.txt"));
    Error se;
    // The thread writes se, so it is looked at only after the join.
    std::thread serverThread([&] { listener.Accept(&se); });
    Error e;
    auto t = Connect(listener.Address(), &e);
    serverThread.join();
    // Two messages are expected together: the cause, a missing key file, and the statement that
    // the accepting server could not create its context.
    EXPECT_TRUE(se.CheckIds(MsgRpc::SslBadKeyFile)) << Format(se);
    EXPECT_TRUE(se.CheckIds(MsgRpc::SslCtx)) << Format(se);
    EXPECT_NE(Format(se).find("Fail create ctx on the accepting server."), std::string::npos) << Format(se);
    EXPECT_TRUE(e.Test());
    // The context is reached through the class and not through one transport, so a failed attempt
    // must leave it null and not half set up.
    EXPECT_EQ(NetSslTransport::ServerContext(), nullptr);
}

TEST_F(SslEndPoint, Ssl6ListenerIsIpv6Only)
{
    SslListener listener(credDir.Path(), "ssl6:[::1]:0");
    ASSERT_FALSE(listener.error.Test()) << Format(listener.error);
    // Starts at -1 so that the 1 expected below can only have come from the socket itself.
    int value = -1;
    int length = sizeof value;
    ASSERT_EQ(plat::GetSockOpt(listener.endpoint->GetSocket(), plat::WS_IPPROTO_IPV6, plat::WS_IPV6_V6ONLY,
                               reinterpret_cast<char *>(&value), &length),
              0);
    EXPECT_EQ(value, 1);
}

} // namespace netsslendpoint_test
