// Rpc over TLS against the test server listening on ssl:127.0.0.1:0: a
// command after the trust check, and the peers that speak the wrong protocol
// for the port.

#include "lib/rpc/rpc.h"
#include "lib/rpc/rpcservice.h"
#include "lib/rpc/rpctrustfile.h"

#include "lib/support/msgs/msgrpc.h"
#include "net/sslfixture.h"
#include "server/testserver.h"

#include <map>
#include <string>
#include <vector>

namespace rpcsslserver_test {

using namespace ssltest;

// ClientMessage appends to messages from inside Dispatch, so a test can read the replies as soon
// as Dispatch returns.
class TlsClientRpc : public Rpc {
public:
    explicit TlsClientRpc(RpcService *service) : Rpc(service) {}
    std::vector<std::string> messages;
};

void ClientMessage(Rpc *rpc, Error *)
{
    Error e;
    // The message travels as variables in the Rpc, and this rebuilds an Error from them so that
    // the test can compare formatted text.
    e.UnmarshalFromDict(rpc);
    e.Snap();
    // The cast is unchecked. It holds because Connect installs clientTable and creates nothing but
    // TlsClientRpc objects on that service.
    static_cast<TlsClientRpc *>(rpc)->messages.push_back(Format(e));
}

// The null entry marks the end of the table and must stay last.
const RpcDispatch clientTable[] = {
    {"client-Message", ClientMessage},
    {nullptr, nullptr},
};

// A trust file that knows one fingerprint.
class OneKeyTrustFile : public RpcTrustFile {
public:
    // Path and address are ignored, so the one key answers for every address. With an empty key or
    // another user the result is false and value is left untouched.
    bool GetValue(const StrPtr &, const StrPtr &address, const StrPtr &user, StrBuf &value) override
    {
        if (user != StrPtr(TrustedUser) || key.empty())
            return false;
        value.Set(key.c_str());
        return true;
    }
    void ReplaceValue(const StrPtr &, const StrPtr &, const StrPtr &, const StrPtr &, bool, Error *) override {}

    // Empty stands for a trust file that knows nothing, which is the state the first trust check
    // runs in.
    std::string key;
};

class RpcSslServer : public SslTest {
protected:
    void SetUp() override
    {
        SslTest::SetUp();
        MakeServerIdentity();
        // The guard is a member so that the setting lasts beyond SetUp, while the server started
        // by the test is running.
        sslDir = std::make_unique<sslcerts::ScopedEnv>("ZQSSLDIR", credDir.Path());
    }
    void TearDown() override
    {
        // The server stops before the base fixture goes, because it runs on the identity that
        // fixture made.
        server.Stop();
        SslTest::TearDown();
    }

    // The Rpc is built on a raw pointer to service. Destroy the returned Rpc before calling
    // Connect again, since that call replaces service. Failures of both SetEndpoint and Connect
    // are gathered in e.
    std::unique_ptr<TlsClientRpc> Connect(const std::string &address, Error *e)
    {
        service = std::make_unique<RpcService>();
        service->AddTable(clientTable);
        service->SetProtocol("client", "100");
        service->SetEndpoint(address.c_str(), e);
        service->SetMode(RpcService::RPC_CONNECT);
        auto rpc = std::make_unique<TlsClientRpc>(service.get());
        rpc->Connect(e);
        return rpc;
    }

    std::unique_ptr<sslcerts::ScopedEnv> sslDir;
    std::unique_ptr<RpcService> service;
    vxtest::TestServer server;
};

TEST_F(RpcSslServer, CommandRunsOverTlsOnceTheServerIsTrusted)
{
    std::string error;
    ASSERT_TRUE(server.Start("ssl:127.0.0.1:0", &error)) << error;
    // Port 0 lets the system choose a free port, so Address must report the port really bound
    // rather than the one asked for.
    EXPECT_EQ(server.Address(), "ssl:127.0.0.1:" + std::to_string(server.Port()));
    server.Fixture().helpText = "help over TLS";

    Error e;
    auto rpc = Connect(server.Address(), &e);
    ASSERT_FALSE(e.Test()) << Format(e);
    rpc->DoHandshake(&e);
    ASSERT_FALSE(e.Test()) << Format(e);

    // Unknown to the trust file: refused; known: accepted.
    OneKeyTrustFile trust;
    // The expected refusal gets its own Error, so that e is still empty for the second check.
    Error untrusted;
    rpc->CheckServerTrust(&untrusted, StrPtr("trust"), &trust);
    EXPECT_TRUE(untrusted.CheckId(MsgRpc::HostKeyUnknown));
    StrBuf fingerprint;
    rpc->GetPeerFingerprint(fingerprint);
    // Storing the fingerprint the server just presented makes the second check on the same
    // connection find a match.
    trust.key = fingerprint.Text();
    rpc->CheckServerTrust(&e, StrPtr("trust"), &trust);
    ASSERT_FALSE(e.Test()) << Format(e);

    rpc->Invoke("user-help");
    rpc->Dispatch();
    EXPECT_FALSE(rpc->GetRecvError()->Test()) << Format(*rpc->GetRecvError());
    ASSERT_EQ(rpc->messages.size(), 1u);
    EXPECT_EQ(rpc->messages[0], "help over TLS");
    rpc->InvokeRelease2();
    rpc->Disconnect();

    ASSERT_TRUE(server.WaitIdle(5000));
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    // The server saw the InvokeRelease2 sent before Disconnect, and the connection ended with no
    // error text.
    EXPECT_TRUE(connections[0].released2);
    EXPECT_EQ(connections[0].endError, "");
    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 1u);
    // The server records the function without its prefix: "user-help" becomes "help".
    EXPECT_EQ(commands[0].command, "help");
}

TEST_F(RpcSslServer, PlainClientOnTheTlsPortReadsWhyItIsRefused)
{
    std::string error;
    ASSERT_TRUE(server.Start("ssl:127.0.0.1:0", &error)) << error;
    Error e;
    auto rpc = Connect("tcp:127.0.0.1:" + std::to_string(server.Port()), &e);
    // Connecting succeeds despite the wrong prefix; the mismatch shows only once data is
    // exchanged.
    ASSERT_FALSE(e.Test()) << Format(e);
    rpc->Invoke("user-help");
    rpc->Dispatch();

    const std::string refusal = "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to ZQPORT.";
    ASSERT_EQ(rpc->messages.size(), 1u);
    // The refusal comes back as an ordinary client-Message, so it passes through ClientMessage
    // like the help text does.
    EXPECT_EQ(rpc->messages[0], refusal);
    rpc->Disconnect();

    ASSERT_TRUE(server.WaitIdle(5000));
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].endError, refusal);
    EXPECT_TRUE(server.Commands().empty());
}

TEST_F(RpcSslServer, TlsClientOnAPlainPortIsRefusedOnBothSides)
{
    std::string error;
    ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", &error)) << error;
    Error e;
    auto rpc = Connect("ssl:127.0.0.1:" + std::to_string(server.Port()), &e);
    // Only the TCP connection is made here. The TLS failure appears in DoHandshake, when the plain
    // server cannot answer it.
    ASSERT_FALSE(e.Test()) << Format(e);
    rpc->DoHandshake(&e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslConnectFailed)) << Format(e);

    ASSERT_TRUE(server.WaitIdle(5000));
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_NE(connections[0].endError.find("Failed client SSL connection setup, server not using SSL."),
              std::string::npos)
        << connections[0].endError;
    EXPECT_TRUE(server.Commands().empty());
}

} // namespace rpcsslserver_test
