// The trust check of a TLS connection: Init tolerates an unknown server key
// (discovery says nothing), the first command reports it with the trust
// command as the remedy and is not sent; a trusted key lets commands run.
#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/support/tunables.h"
#include "net/netssltransport.h"
#include "net/sslcerts.h"
#include "server/testserver.h"

#include "client_testenv.h"

namespace client_trust_test {

using clienttest::ClientTest;
using clienttest::RecordingUser;
using clienttest::Text;

class ClientTrustTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
        env.Set("VESSIX_CERTSTORE_DIR", root + "/certstore");
        env.Set("ZQSSLDIR", root + "/ssl");
        ASSERT_EQ(std::system(("mkdir -p '" + root + "/ssl' '" + root + "/certstore'").c_str()), 0);
        static const sslcerts::Identity identity = [] {
            sslcerts::CertSpec spec("localhost");
            spec.dns = { "localhost" };
            spec.ips = { "127.0.0.1" };
            return sslcerts::Identity::Make(sslcerts::KeyKind::Rsa, spec);
        }();
        sslcerts::WriteFile(root + "/ssl/privatekey.txt", sslcerts::PemKey(identity.key.get()));
        sslcerts::WriteFile(root + "/ssl/certificate.txt", sslcerts::PemCert(identity.cert.get()));
        ASSERT_TRUE(server.Start("ssl:127.0.0.1:0"));
        env.Set("ZQPORT", server.Address());
    }

    void TearDown() override
    {
        server.Stop();
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
        ClientTest::TearDown();
    }

    vxtest::TestServer server;
};

TEST_F(ClientTrustTest, UnknownKeyStopsTheFirstCommandNotInit)
{
    ClientApi api;
    Error e;
    api.Init(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(api.GetErrors(), 0);

    RecordingUser ui;
    api.Run("help", &ui);
    ASSERT_EQ(ui.reports.size(), 1u) << ui.All();
    EXPECT_EQ(ui.reports[0].kind, "message");
    EXPECT_NE(ui.reports[0].text.find("The authenticity of"), std::string::npos) << ui.reports[0].text;
    EXPECT_NE(ui.reports[0].text.find("To allow connection use the 'zq trust' command."), std::string::npos)
        << ui.reports[0].text;
    EXPECT_EQ(api.GetErrors(), 1);
    EXPECT_EQ(api.Final(&e), 1);
    ASSERT_TRUE(server.WaitIdle(5000));
    for (const auto &c : server.Commands())
        EXPECT_NE(c.command, "help");
}

TEST_F(ClientTrustTest, TrustedKeyLetsCommandsRun)
{
    std::string fingerprint;
    {
        ClientApi probe;
        probe.SetCharset("none");
        Error e;
        probe.Init(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        StrBuf fp;
        probe.GetClientObject()->GetPeerFingerprint(fp);
        fingerprint.assign(fp.Text(), fp.Length());
        probe.Final(&e);
    }
    ASSERT_FALSE(fingerprint.empty());
    WriteFile(root + "/trust.txt", "127.0.0.1:" + std::to_string(server.Port()) + "=**++**:" + fingerprint + "\n");

    ClientApi api;
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    RecordingUser ui;
    api.Run("help", &ui);
    EXPECT_NE(ui.All().find("Vessix test server"), std::string::npos) << ui.All();
    EXPECT_EQ(api.Final(&e), 0) << Text(e);
}

} // namespace client_trust_test