// The server trust check over real TLS connections, with a trust file held
// in memory: known, changed, pending and unknown keys, and certificate chains
// that establish trust by themselves.

#include "lib/rpc/rpc.h"

#include "lib/rpc/rpcservice.h"
#include "lib/rpc/rpctrustfile.h"
#include "lib/support/msgs/msgrpc.h"
#include "net/netsslcredentials.h"
#include "net/nettcpendpoint.h"
#include "net/sslfixture.h"

#include <map>
#include <thread>
#include <utility>

namespace servertrust_test {

using namespace ssltest;
using namespace sslcerts;

// The trust file in memory, with a record of the changes made to it.
class MemoryTrustFile : public RpcTrustFile {
public:
    // Each call is counted, including those that find nothing, so a test can prove that no lookup
    // took place. Entries are matched on address and user together; the path is only recorded.
    bool GetValue(const StrPtr &path, const StrPtr &address, const StrPtr &user, StrBuf &value) override
    {
        ++lookups;
        lastPath = path.Text();
        auto it = entries.find({address.Text(), user.Text()});
        if (it == entries.end())
            return false;
        value.Set(it->second.c_str());
        return true;
    }

    void ReplaceValue(const StrPtr &path, const StrPtr &address, const StrPtr &user, const StrPtr &value,
                      bool remove, Error *e) override
    {
        // Counted before the failure switch is read, so a refused write is still a change
        // attempted, while entries stays as it was.
        ++changes;
        if (failWrites) {
            e->Set(MsgRpc::Operat) << "trust file";
            return;
        }
        if (remove)
            entries.erase({address.Text(), user.Text()});
        else
            entries[{address.Text(), user.Text()}] = value.Text();
    }

    std::map<std::pair<std::string, std::string>, std::string> entries;
    int lookups = 0;
    int changes = 0;
    bool failWrites = false;
    std::string lastPath;
};

// Tests first write any special credentials, then call ConnectRpc, then Check. A test that needs
// the server's fingerprint in the trust file beforehand runs DoHandshake between the two.
class ServerTrust : public SslTest {
protected:
    void SetUp() override
    {
        SslTest::SetUp();
        MakeServerIdentity();
    }

    // Connects an Rpc to a TLS listener on the credentials directory; the
    // handshake is left to the trust check.
    void ConnectRpc(const std::string &host = "127.0.0.1")
    {
        // The listener is given the credentials directory here, so a test's own identity has to be
        // written before ConnectRpc.
        listener = std::make_unique<SslListener>(credDir.Path());
        ASSERT_FALSE(listener->error.Test()) << Format(listener->error);
        address = "ssl:" + host + ":" + std::to_string(listener->port);
        numeric = "127.0.0.1:" + std::to_string(listener->port);
        // The handshake needs both sides active at once, so the server side gets a thread. Its
        // error is dropped because the tests judge the client's verdict. An earlier thread must be
        // joined first: assigning to a joinable std::thread ends the process.
        serverThread = std::thread([this] {
            Error se;
            listener->Accept(&se);
        });
        Error e;
        service.SetEndpoint(address.c_str(), &e);
        service.SetMode(RpcService::RPC_CONNECT);
        rpc = std::make_unique<Rpc>(&service);
        rpc->Connect(&e);
        ASSERT_FALSE(e.Test()) << Format(e);
    }

    void Check(Error *e)
    {
        rpc->CheckServerTrust(e, StrPtr("/trust/file"), &trust);
        // The server thread is joined after the check, since the check is what drives the client
        // side of the handshake. Joining earlier could wait forever.
        if (serverThread.joinable())
            serverThread.join();
    }

    // The peer's key is known only after a handshake, so call this after DoHandshake or Check.
    std::string Fingerprint()
    {
        StrBuf out;
        rpc->GetPeerFingerprint(out);
        return out.Text();
    }

    void TearDown() override
    {
        // Covers tests that bypass Check or leave early on a failed assertion; destroying a
        // joinable std::thread would end the process.
        if (serverThread.joinable())
            serverThread.join();
        // The Rpc goes while the service it points to still exists.
        rpc.reset();
        SslTest::TearDown();
    }

    // A leaf signed by a root that the ROOT store trusts (or not).
    void ChainIdentity(bool trustRoot, const char *leafName = "localhost")
    {
        root = Identity::Make(KeyKind::Ec, {"Test Root", true});
        CertSpec spec(leafName, false, 2);
        spec.dns = {leafName};
        spec.ips = {"127.0.0.1"};
        leaf = Identity::Make(KeyKind::Rsa, spec, &root);
        // Only the leaf is given to the server. The client can learn of the root solely through
        // ROOT.pem, which makes trustRoot decide whether the chain verifies.
        credDir.WriteCredentials(leaf.key.get(), {leaf.cert.get()});
        if (trustRoot)
            WriteFile(storeDir.File("ROOT.pem"), PemCert(root.cert.get()));
    }

    MemoryTrustFile trust;
    // Declared before rpc so that it is destroyed after it.
    RpcService service;
    std::unique_ptr<Rpc> rpc;
    std::unique_ptr<SslListener> listener;
    std::thread serverThread;
    std::string address;
    std::string numeric;
    Identity root;
    Identity leaf;
};

std::string Unknown(const std::string &host, const std::string &key)
{
    return "The authenticity of '" + host +
           "' can't be established,\nthis may be your first attempt to connect to this ZQPORT.\nThe fingerprint "
           "for the key sent to your client is\n" +
           key;
}

TEST_F(ServerTrust, PlainConnectionPassesWithoutLookingAnythingUp)
{
    Error le;
    NetTcpEndPoint plain(&le);
    plain.SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
    plain.Listen(&le);
    std::string port = plain.GetListenAddress(NAF_PORT)->Text();
    port = port.substr(port.rfind(':') + 1);
    // The accepted transport is released as soon as the thread ends, which is enough because a
    // plain connection is checked without any exchange with the server.
    std::thread acceptor([&] {
        Error se;
        std::unique_ptr<NetTransport> t(plain.Accept(nullptr, &se));
    });
    Error e;
    service.SetEndpoint(("tcp:127.0.0.1:" + port).c_str(), &e);
    service.SetMode(RpcService::RPC_CONNECT);
    rpc = std::make_unique<Rpc>(&service);
    rpc->Connect(&e);
    acceptor.join();
    ASSERT_FALSE(e.Test());
    rpc->CheckServerTrust(&e, StrPtr("/trust/file"), &trust);
    EXPECT_FALSE(e.Test());
    // Zero lookups shows that the check returned before reaching the trust file, not that it
    // looked and found nothing.
    EXPECT_EQ(trust.lookups, 0);

    // Nor does an Rpc that is not connected.
    Rpc idle(&service);
    idle.CheckServerTrust(&e, StrPtr("/trust/file"), &trust);
    EXPECT_FALSE(e.Test());
}

TEST_F(ServerTrust, UnknownSelfSignedKeyIsNotTrusted)
{
    ConnectRpc();
    Error e;
    Check(&e);
    std::string key = Fingerprint();
    // Twenty bytes as two hex digits each, with 19 colons between them: 40 + 19 = 59.
    ASSERT_EQ(key.size(), 59u);
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_TRUE(e.CheckId(MsgRpc::HostKeyUnknown));
    EXPECT_EQ(Format(e), Unknown(numeric, key));
    // Meeting an unknown key reports it but does not record it.
    EXPECT_EQ(trust.changes, 0);
    EXPECT_EQ(trust.lastPath, "/trust/file");
}

TEST_F(ServerTrust, TrustedKeyUnderTheNumericAddressIsAccepted)
{
    ConnectRpc();
    Error probe;
    // The handshake is run early to obtain the fingerprint that seeds the trust file. Check then
    // works on the connection already set up.
    rpc->DoHandshake(&probe);
    trust.entries[{numeric, "**++**"}] = Fingerprint();
    Error e;
    Check(&e);
    EXPECT_FALSE(e.Test()) << Format(e);
    EXPECT_EQ(trust.changes, 0);
}

TEST_F(ServerTrust, TrustedKeyUnderTheAddressAsGivenIsAccepted)
{
    ConnectRpc("localhost");
    Error probe;
    rpc->DoHandshake(&probe);
    ASSERT_FALSE(probe.Test()) << Format(probe);
    // Only the name form is stored, so acceptance proves that the check also tries the address as
    // given, without its "ssl:" prefix.
    trust.entries[{"localhost:" + std::to_string(listener->port), "**++**"}] = Fingerprint();
    Error e;
    Check(&e);
    EXPECT_FALSE(e.Test()) << Format(e);
}

TEST_F(ServerTrust, PendingKeyIsPromotedWhenTheServerPresentsIt)
{
    ConnectRpc();
    Error probe;
    rpc->DoHandshake(&probe);
    std::string key = Fingerprint();
    // The user "++++++" marks a key that is expected but not yet seen from the server.
    trust.entries[{numeric, "++++++"}] = key;
    Error e;
    Check(&e);
    EXPECT_FALSE(e.Test()) << Format(e);
    // One entry in total means the key was moved to the trusted user, not copied.
    EXPECT_EQ(trust.entries.size(), 1u);
    EXPECT_EQ((trust.entries[{numeric, "**++**"}]), key);
    EXPECT_EQ(trust.entries.count({numeric, "++++++"}), 0u);
}

TEST_F(ServerTrust, FailedPromotionStopsTheCheckAndKeepsThePendingEntry)
{
    ConnectRpc();
    Error probe;
    rpc->DoHandshake(&probe);
    trust.entries[{numeric, "++++++"}] = Fingerprint();
    // The entry above went straight into the map, so only the writes made by the check fail.
    trust.failWrites = true;
    Error e;
    Check(&e);
    // The write error itself is reported; the matching pending key does not let the connection
    // through.
    EXPECT_TRUE(e.CheckId(MsgRpc::Operat)) << Format(e);
    EXPECT_EQ(trust.entries.count({numeric, "++++++"}), 1u);
}

TEST_F(ServerTrust, ChangedKeyIsReportedUnderTheNumericAddress)
{
    ConnectRpc();
    // Well formed and of the usual 20 bytes, so it is refused for its value and not for its shape.
    trust.entries[{numeric, "**++**"}] = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
    Error e;
    Check(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::HostKeyMismatch));
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(Format(e), "******* WARNING ZQPORT IDENTIFICATION HAS CHANGED! *******\nIt is possible that someone is "
                         "intercepting your connection\nto the Vantorix ZQPORT '" +
                             numeric +
                             "'\nIf this is not a scheduled key change, then you should contact\nyour Vantorix "
                             "administrator.\nThe fingerprint for the mismatched key sent to your client is\n" +
                             Fingerprint());
    // The stored key is not overwritten by the mismatched one.
    EXPECT_EQ(trust.changes, 0);
}

TEST_F(ServerTrust, ChainThatVerifiesAndNamesTheServerIsTrustedWithoutRecording)
{
    // The trust file stays empty, so acceptance can come only from the chain.
    ChainIdentity(true);
    ConnectRpc();
    Error e;
    Check(&e);
    EXPECT_FALSE(e.Test()) << Format(e);
    EXPECT_EQ(trust.changes, 0);
    EXPECT_TRUE(trust.entries.empty());
}

TEST_F(ServerTrust, ChainForAnotherNameFallsBackToTheFingerprint)
{
    root = Identity::Make(KeyKind::Ec, {"Test Root", true});
    leaf = Identity::Make(KeyKind::Rsa, CertSpec("elsewhere.example.com", false, 2), &root);
    credDir.WriteCredentials(leaf.key.get(), {leaf.cert.get()});
    WriteFile(storeDir.File("ROOT.pem"), PemCert(root.cert.get()));
    ConnectRpc();
    Error e;
    Check(&e);
    // The same Error holds both results: why the chain was not enough, and that the fingerprint
    // lookup after it found nothing.
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadSubject)) << Format(e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::HostKeyUnknown)) << Format(e);
}

TEST_F(ServerTrust, ValidationOffNeverConsultsTheChain)
{
    // This identity is accepted when validation is on, so the refusal below is due to the setting
    // alone.
    ChainIdentity(true);
    Tunables::Set("ssl.client.cert.validate=0");
    ConnectRpc();
    Error e;
    Check(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::HostKeyUnknown)) << Format(e);
    // A single error shows that no chain complaint was added beside the unknown key.
    EXPECT_EQ(e.GetErrorCount(), 1);
}

TEST_F(ServerTrust, UntrustedRootIsToleratedOnlyWhenAsked)
{
    // The server sends its root along; the client's stores do not trust it.
    root = Identity::Make(KeyKind::Ec, {"Test Root", true});
    CertSpec spec("127.0.0.1", false, 2);
    leaf = Identity::Make(KeyKind::Rsa, spec, &root);
    credDir.WriteCredentials(leaf.key.get(), {leaf.cert.get(), root.cert.get()});

    struct Case {
        const char *validate;
        bool trusted;
    } cases[] = {{"ssl.client.cert.validate=1", false}, {"ssl.client.cert.validate=2", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.validate);
        Tunables::Set(c.validate);
        // Each round makes a new listener and thread on the same credentials. Check has joined the
        // previous thread by then, as ConnectRpc requires.
        ConnectRpc();
        Error e;
        Check(&e);
        if (c.trusted) {
            EXPECT_FALSE(e.Test()) << Format(e);
        } else {
            EXPECT_EQ(e.GetSeverity(), E_FAILED);
            EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadChain)) << Format(e);
            EXPECT_TRUE(e.CheckIds(MsgRpc::HostKeyUnknown)) << Format(e);
        }
        rpc.reset();
        // Contexts are dropped so that the next round does not run on one made under the previous
        // setting.
        NetSslTransport::ResetContexts();
    }
}

TEST_F(ServerTrust, ExpiredIntermediateEndsTheCheckWithTheFatalError)
{
    root = Identity::Make(KeyKind::Ec, {"Test Root", true});
    CertSpec oldSpec("Old Intermediate", true, 2);
    // Offsets in seconds from now: valid from 864000 seconds (ten days) ago until one hour ago.
    // Only the intermediate is given such dates.
    oldSpec.notBefore = -10L * 24 * 3600;
    oldSpec.notAfter = -3600;
    Identity mid = Identity::Make(KeyKind::Ec, oldSpec, &root);
    leaf = Identity::Make(KeyKind::Rsa, CertSpec("127.0.0.1", false, 3), &mid);
    // The server's own reading refuses an expired chain certificate, so the
    // expired intermediate reaches the verification through the client's CA
    // store instead.
    credDir.WriteCredentials(leaf.key.get(), {leaf.cert.get()});
    WriteFile(storeDir.File("ROOT.pem"), PemCert(root.cert.get()));
    WriteFile(storeDir.File("CA.pem"), PemCert(mid.cert.get()));
    ConnectRpc();
    Error e;
    Check(&e);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBad)) << Format(e);
    // The fatal error stops the check before the fingerprint fallback, unlike a bad name or an
    // untrusted root, which also end up reporting an unknown key.
    EXPECT_FALSE(e.CheckIds(MsgRpc::HostKeyUnknown)) << Format(e);
}

TEST_F(ServerTrust, DefaultTrustFileIsUsedWhenNoneIsGiven)
{
    ConnectRpc();
    Error probe;
    rpc->DoHandshake(&probe);
    trust.entries[{numeric, "**++**"}] = Fingerprint();
    RpcTrustFile::SetDefault(&trust);
    Error e;
    // Calls the Rpc directly because Check would pass a trust file. The server thread is therefore
    // joined in TearDown.
    rpc->CheckServerTrust(&e, StrPtr("/trust/file"));
    // The default is shared by the whole process, so it is cleared before the assertions and
    // before the fixture holding trust is destroyed.
    RpcTrustFile::SetDefault(nullptr);
    EXPECT_FALSE(e.Test()) << Format(e);

    // Without any trust file nothing is known.
    Error none;
    // The same connection and key were accepted a moment ago, so the different outcome comes from
    // the default alone.
    rpc->CheckServerTrust(&none, StrPtr("/trust/file"));
    EXPECT_TRUE(none.CheckId(MsgRpc::HostKeyUnknown));
}

} // namespace servertrust_test
