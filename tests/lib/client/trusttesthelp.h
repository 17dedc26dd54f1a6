// A client test against the test server listening with TLS: a self-signed
// RSA certificate for localhost and 127.0.0.1 (made once per process) in a
// temporary ZQSSLDIR, fresh TLS state per test, and ZQPORT set to the server.
#pragma once

#include "client_testenv.h"
#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/support/tunables.h"
#include "net/netssltransport.h"
#include "net/sslcerts.h"
#include "server/testserver.h"

#include <string>

namespace clienttest {

class TlsServerTest : public ClientTest {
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

    // The fingerprint of the key the server presents.
    std::string Fingerprint()
    {
        ClientApi probe;
        probe.SetCharset("none");
        Error e;
        probe.Init(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        StrBuf fp;
        probe.GetClientObject()->GetPeerFingerprint(fp);
        probe.Final(&e);
        return std::string(fp.Text(), fp.Length());
    }

    // The server's numeric address and port, the key of its trust entries.
    std::string AddressKey() { return "127.0.0.1:" + std::to_string(server.Port()); }

    vxtest::TestServer server;
};

} // namespace clienttest
