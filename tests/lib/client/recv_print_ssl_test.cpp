// print -o- over TLS: the client refuses the server until its key is in the
// trust file, then receives the content exactly as over TCP.
#include "recvtesthelp.h"

#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "lib/sys/ticketfile.h"
#include "net/netssltransport.h"
#include "net/sslcerts.h"

namespace recv_print_ssl_test {

using recvtest::CollectingSink;
using recvtest::SinkUser;

// Sets up a server identity and a depot file for TLS runs. The tunables and TLS contexts are
// static state shared by the whole process, so they are reset on both sides of each test.
class RecvPrintSsl : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
        env.Set("VESSIX_CERTSTORE_DIR", storeDir.Path());
        env.Set("ZQSSLDIR", credDir.Path());
        // Static, so the RSA key is generated once, in the first SetUp, and reused by later ones,
        // while the credentials are written anew into each test's own directory.
        static const sslcerts::Identity identity = [] {
            sslcerts::CertSpec spec("localhost");
            spec.dns = { "localhost" };
            spec.ips = { "127.0.0.1" };
            return sslcerts::Identity::Make(sslcerts::KeyKind::Rsa, spec);
        }();
        credDir.WriteCredentials(identity.key.get(), { identity.cert.get() });

        vxtest::DepotFile f;
        f.path = "//depot/f";
        f.rev = 3;
        f.type = "binary";
        f.content = recvtest::Pattern(200003);
        fixture.AddFile(f);
    }
    void TearDown() override
    {
        recvtest::ServerTest::TearDown();
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
    }

    // Members rather than locals of SetUp, so both directories last through the test body and
    // TearDown.
    sslcerts::TempDir storeDir;
    sslcerts::TempDir credDir;
};

TEST_F(RecvPrintSsl, PrintOverTlsOnceTheServerIsTrusted)
{
    // Port 0 lets the system pick a free port.
    StartServer("ssl:127.0.0.1:0");
    ASSERT_EQ(server->Address().compare(0, 4, "ssl:"), 0);

    // Unknown key: the command is not sent, and the message names the key.
    CollectingSink sink;
    SinkUser first(&sink);
    Error e;
    EXPECT_NE(Run("print", { "-o-", "//depot/f#3" }, &first, &e), 0);
    EXPECT_TRUE(first.Saw(MsgRpc::HostKeyUnknown)) << first.All();
    EXPECT_TRUE(sink.bytes.empty());
    // The refused run must have handed over a key, since its first entry is read below.
    ASSERT_FALSE(first.keys.empty());

    Error te;
    StrBuf key(first.keys[0].second.c_str());
    // The name and key reported by the refused run become the trust entry. The path's temporary
    // string lives only until the end of this statement, so the call has to stay in one piece.
    TicketFile(StrPtr((root + "/trust.txt").c_str()))
        .ReplaceValue(StrPtr(first.keys[0].first.c_str()), StrPtr("**++**"), &key, false, &te);
    ASSERT_FALSE(te.Test()) << clienttest::Text(te);

    // The same sink serves again: it was checked to be empty after the refusal, so what it holds
    // now came from this run alone.
    SinkUser trusted(&sink);
    Error e2;
    EXPECT_EQ(Run("print", { "-o-", "//depot/f#3" }, &trusted, &e2), 0) << clienttest::Text(e2) << trusted.All();
    EXPECT_TRUE(sink.bytes == recvtest::Pattern(200003));
    ASSERT_TRUE(server->WaitIdle(5000, 2));
    // One acknowledgement for two runs: the refused one never got as far as a print.
    EXPECT_EQ(server->Messages("dm-PrintAck").size(), 1u);
}

} // namespace recv_print_ssl_test
