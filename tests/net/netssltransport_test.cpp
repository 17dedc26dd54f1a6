// The TLS transport against real peers on loopback (openssl s_server and
// s_client) and against itself: handshakes, versions and ciphers, data both
// ways, time limits, keep-alive, plain peers, close and the key log.

#include "net/netssltransport.h"

#include "lib/support/msgs/msgrpc.h"
#include "net/netsslcredentials.h"
#include "net/nettcpendpoint.h"
#include "net/opensslpeer.h"
#include "net/sslfixture.h"
#include "platform/socket.h"

#include <openssl/ssl.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace netssltransport_test {

using namespace ssltest;
using namespace sslcerts;

// Fixture that gives each test a server identity before it runs and can start an openssl s_server
// presenting that identity. StartServer has to come before Connect, because the port to connect to
// is read back from the running process.
class SslTransport : public SslTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, so that the identity is made in an environment already set
        // up.
        SslTest::SetUp();
        MakeServerIdentity();
    }

    // openssl s_server on a free loopback port with the server identity.
    std::unique_ptr<OpensslPeer> StartServer(std::vector<std::string> extra, int *port)
    {
        // Port 0 lets the system choose a free port, so runs side by side do not collide. With
        // -naccept 1 the server exits after one connection, which lets a test wait for the process
        // to end.
        std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-cert", files.File("cert.pem"),
                                         "-key", files.File("key.pem"), "-naccept", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The port is known only once the server has bound it, so this waits for it to be
        // reported. Callers check that it is above 0 before they connect.
        auto peer = std::make_unique<OpensslPeer>(args);
        *port = peer->WaitForAcceptPort(10000);
        return peer;
    }

    // The ssl: prefix selects the TLS transport. Error messages repeat this text, so tests also
    // search for it there.
    static std::string Address(int port) { return "ssl:127.0.0.1:" + std::to_string(port); }
};

// Has the openssl tool compute the expected fingerprint, so that it does not come from the code
// under test. It is the SHA-1 of the DER public key, not of the whole certificate.
std::string OpensslFingerprint(const std::string &certFile)
{
    std::string out = Run("openssl x509 -in '" + certFile + "' -noout -pubkey | openssl pkey -pubin -outform DER | "
                          "openssl dgst -sha1 -c");
    // The tool prints a label, then "= ", then the hex pairs separated by colons; adding 2 skips
    // the separator itself.
    std::string fp = out.substr(out.find("= ") + 2);
    // Cuts the line break the tool leaves at the end, which would otherwise spoil the comparison.
    fp.erase(fp.find_last_not_of("\r\n") + 1);
    // The tool prints lower case hex and the transport upper case. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    for (char &c : fp)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fp;
}

TEST_F(SslTransport, TalksToOpensslServerAndEndsOnItsCloseNotification)
{
    int port = 0;
    // With -rev the server sends back each line reversed, so an answer proves that data was
    // decrypted and encrypted again at the far end.
    auto peer = StartServer({"-rev"}, &port);
    ASSERT_GT(port, 0) << peer->Output();

    Error e;
    auto t = Connect(Address(port), &e);
    ASSERT_TRUE(t && !e.Test()) << Format(e);
    auto *ssl = static_cast<NetSslTransport *>(t.get());
    // With default settings on both sides the highest version both know is chosen.
    EXPECT_EQ(SSL_version(ssl->GetSsl()), TLS1_3_VERSION);

    StrBuf text;
    t->GetEncryption(text);
    EXPECT_STREQ(text.Text(), "encrypted");
    t->GetPeerFingerprint(text);
    EXPECT_EQ(std::string(text.Text()), OpensslFingerprint(files.File("cert.pem")));
    ASSERT_NE(t->GetPeerCredentials(), nullptr);
    EXPECT_TRUE(t->GetPeerCredentials()->IsSelfSigned());

    CountingKeepAlive keepAlive;
    t->SetKeepAlive(&keepAlive);
    // The newline is part of the exchange: the server answers by line, so without it the read
    // below would wait.
    ASSERT_TRUE(SendAll(t.get(), "hello world\n", &e)) << Format(e);
    EXPECT_EQ(ReceiveUntil(t.get(), "\n", &e), "dlrow olleh\n");
    EXPECT_FALSE(e.Test()) << Format(e);

    // The server ends TLS cleanly: the read ends with nothing and no error.
    ASSERT_TRUE(SendAll(t.get(), "CLOSE\n", &e));
    // On the line CLOSE an s_server run with -rev ends the session itself, so the close
    // notification comes from the peer.
    char buffer[16];
    NetIoPtrs io;
    io.recvPtr = buffer;
    io.recvEnd = buffer + sizeof buffer;
    // The send pointers of io stay unset, so this call can only read. A result of 0 with no error
    // is what tells an orderly end from a failure.
    EXPECT_EQ(t->SendOrReceive(io, &e, &e), 0);
    EXPECT_FALSE(e.Test()) << Format(e);
    EXPECT_EQ(io.recvPtr, buffer);
    // The flag is set only when the peer's close notification arrived; a bare TCP close would not
    // set it.
    EXPECT_TRUE(SSL_get_shutdown(ssl->GetSsl()) & SSL_RECEIVED_SHUTDOWN);
    // Close releases the session and gives up the descriptor. A later SendOrReceive must notice
    // this and return 0 instead of using the freed session.
    t->Close();
    EXPECT_EQ(ssl->GetSsl(), nullptr);
    EXPECT_EQ(t->GetFd(), -1);
    EXPECT_EQ(t->SendOrReceive(io, &e, &e), 0);
    // The process has to end before its output is searched, or the closing line might not be there
    // yet.
    EXPECT_GE(peer->Wait(5000), 0);
    EXPECT_NE(peer->Output().find("CONNECTION CLOSED"), std::string::npos) << peer->Output();
}

// Runs one handshake per row and checks the version both sides settle on, or the errors when there
// is none in common. The rows show that a client setting takes precedence over the general one:
// with a general minimum of 10 and a client minimum of 12, a server limited to TLS 1.0 is refused.
TEST_F(SslTransport, VersionLimitsFollowTheTunables)
{
    // The TLS 1.0 rows lower the server's security level to 0, since OpenSSL 3 does not permit
    // that version at its higher levels.
    struct Case {
        const char *what;
        const char *tunables;
        std::vector<std::string> serverArgs;
        int version;   // 0: the handshake fails
    } cases[] = {
        {"defaults against a TLS 1.3 server", "", {}, TLS1_3_VERSION},
        {"defaults against a TLS 1.2 server", "", {"-tls1_2"}, TLS1_2_VERSION},
        {"client limited to 1.2", "ssl.client.tls.version.max=12", {}, TLS1_2_VERSION},
        {"client 1.3 only against 1.2", "ssl.client.tls.version.min=13", {"-tls1_2"}, 0},
        {"general minimum 10 reaches TLS 1.0", "ssl.tls.version.min=10",
         {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, TLS1_VERSION},
        {"client minimum wins over the general one", "ssl.tls.version.min=10,ssl.client.tls.version.min=12",
         {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: old settings go first, then the contexts built from them, and the new
        // settings are in place before Connect builds a context again. Otherwise a row could run
        // with the limits of the one before.
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
        Tunables::Set(c.tunables);
        int port = 0;
        auto peer = StartServer(c.serverArgs, &port);
        ASSERT_GT(port, 0);
        Error e;
        auto t = Connect(Address(port), &e);
        if (c.version) {
            ASSERT_FALSE(e.Test()) << Format(e);
            EXPECT_EQ(SSL_version(static_cast<NetSslTransport *>(t.get())->GetSsl()), c.version);
        } else {
            // A failed handshake reports two things in one error: the protocol mismatch as the
            // cause, and the failed connect with the address it was meant for.
            ASSERT_TRUE(e.Test());
            EXPECT_TRUE(e.CheckIds(MsgRpc::SslProtocolError)) << Format(e);
            EXPECT_TRUE(e.CheckIds(MsgRpc::SslConnectFailed)) << Format(e);
            EXPECT_NE(Format(e).find(Address(port)), std::string::npos) << Format(e);
        }
    }
}

// Looks at the options of a freshly built context without any handshake. By default the client
// allows TLS 1.2 and 1.3, while the accepting side allows 1.2 and turns 1.3 off.
TEST_F(SslTransport, ContextOptionsPerSide)
{
    // Bits in set must all be on and bits in clear must all be off; bits in neither are not
    // judged. The row with maximum 11 and minimum 13 shows that a contradictory range follows the
    // minimum: 1.0 to 1.2 are off and 1.3 stays on.
    struct Case {
        const char *tunables;
        bool client;
        uint64_t set;
        uint64_t clear;
        int securityLevel;   // -1: not 0
    } cases[] = {
        {"", true, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1,
         SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_ENCRYPT_THEN_MAC, -1},
        {"", false, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3, SSL_OP_NO_TLSv1_2, -1},
        {"ssl.tls.version.min=10", true, 0,
         SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3, 0},
        {"ssl.client.tls.version.max=11,ssl.client.tls.version.min=13", true,
         SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2, SSL_OP_NO_TLSv1_3, -1},
        {"ssl.enable.etm=0", true, SSL_OP_NO_ENCRYPT_THEN_MAC, 0, -1},
        {"ssl.enable.etm=0", false, SSL_OP_NO_ENCRYPT_THEN_MAC, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tunables) + (c.client ? " client" : " server"));
        Tunables::ResetAll();
        Tunables::Set(c.tunables);
        // A socket that was never connected is enough, because the context is built without
        // touching the network.
        int s = plat::Socket(plat::WS_AF_INET, plat::WS_SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        NetSslCredentials creds;
        // The second argument is true for the accepting side, hence the negation. creds is
        // declared before probe and so is destroyed after it.
        NetSslTransport probe(s, !c.client, &creds);
        SSL_CTX *ctx = probe.SslInitCommon(c.client ? "Client" : "Server");
        ASSERT_NE(ctx, nullptr);
        uint64_t options = SSL_CTX_get_options(ctx);
        // Comparing with the whole mask demands every listed bit; a test for nonzero would pass
        // with just one of them. A row with set 0 passes here trivially.
        EXPECT_EQ(options & c.set, c.set);
        EXPECT_EQ(options & c.clear, 0u);
        // Level 0 is expected only where the minimum is lowered to 10; the other rows must keep a
        // level above 0.
        if (c.securityLevel == 0)
            EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
        else
            EXPECT_GT(SSL_CTX_get_security_level(ctx), 0);
        // Both of the two lowest mode bits must be on; the mask leaves the others free to differ.
        EXPECT_EQ(SSL_CTX_get_mode(ctx) & 3, 3);
        // The context returned by SslInitCommon belongs to the caller, so each pass has to free
        // it.
        SSL_CTX_free(ctx);
    }
}

// Checks which cipher the client's settings lead to. The general list applies to the client too:
// with ssl.cipher.list=AES256-SHA a TLS 1.2 server that has other suites to offer still ends up
// with AES256-SHA.
TEST_F(SslTransport, CipherListsOfTheConnectingSide)
{
    // TLS 1.3 suites are set by a tunable of their own, apart from the cipher list, so the last
    // row leaves the server at its defaults to reach 1.3.
    struct Case {
        const char *what;
        const char *tunables;
        std::vector<std::string> serverArgs;
        const char *cipher;   // null: the handshake fails
    } cases[] = {
        {"default list offers AES256-SHA", "", {"-tls1_2", "-cipher", "AES256-SHA"}, "AES256-SHA"},
        {"default list prefers the primary suite", "", {"-tls1_2"}, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"custom list without it", "ssl.client.cipher.list=ECDHE-RSA-AES128-GCM-SHA256",
         {"-tls1_2", "-cipher", "AES256-SHA"}, nullptr},
        {"general custom list", "ssl.cipher.list=AES256-SHA", {"-tls1_2"}, "AES256-SHA"},
        {"TLS 1.3 suites", "ssl.client.cipher.suites=TLS_CHACHA20_POLY1305_SHA256", {},
         "TLS_CHACHA20_POLY1305_SHA256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
        Tunables::Set(c.tunables);
        int port = 0;
        auto peer = StartServer(c.serverArgs, &port);
        ASSERT_GT(port, 0);
        Error e;
        auto t = Connect(Address(port), &e);
        if (c.cipher) {
            ASSERT_FALSE(e.Test()) << Format(e);
            // This is the cipher actually negotiated, not merely one that was offered.
            EXPECT_STREQ(SSL_get_cipher_name(static_cast<NetSslTransport *>(t.get())->GetSsl()), c.cipher);
        } else {
            // A client list that leaves out the server's single cipher gives the two nothing in
            // common, and the connect fails.
            EXPECT_TRUE(e.CheckIds(MsgRpc::SslConnectFailed)) << Format(e);
        }
    }
}

TEST_F(SslTransport, OpensslClientReachesOurServerThroughItsChain)
{
    // A chain of three: s_client trusts only the root and must be sent the
    // intermediate by the server.
    Identity root = Identity::Make(KeyKind::Ec, {"Test Root", true});
    // Each identity is signed by the one before, so they have to be made in the order root,
    // intermediate, leaf.
    Identity mid = Identity::Make(KeyKind::Ec, {"Test Intermediate", true, 2}, &root);
    CertSpec leafSpec("localhost", false, 3);
    leafSpec.dns = {"localhost"};
    Identity leaf = Identity::Make(KeyKind::Rsa, leafSpec, &mid);
    // The leaf comes first and each issuer follows what it signed, which is the order in which TLS
    // sends a chain.
    credDir.WriteCredentials(leaf.key.get(), {leaf.cert.get(), mid.cert.get(), root.cert.get()});
    WriteFile(files.File("root.pem"), PemCert(root.cert.get()));

    Tunables::Set("ssl.client.cipher.list=AES256-SHA");   // has no effect on the accepting side
    // The listener is given the credentials directory, so the chain must be written before it is
    // made.
    SslListener listener(credDir.Path());
    ASSERT_FALSE(listener.error.Test()) << Format(listener.error);

    // Declared outside the thread so that the session outlives it and can be examined after the
    // join.
    std::unique_ptr<NetTransport> accepted;
    Error se;
    std::string received;
    std::thread serverThread([&] {
        accepted = listener.Accept(&se);
        // Leaving early keeps received empty, so a failed accept shows up in the checks after the
        // join.
        if (!accepted || se.Test())
            return;
        received = ReceiveUntil(accepted.get(), "\n", &se);
        SendAll(accepted.get(), "pong\n", &se);
    });

    // -verify_return_error makes s_client give up on a failed verification instead of carrying on.
    // -brief prints the summary lines that are searched below.
    OpensslPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), "-brief", "-CAfile",
                        files.File("root.pem"), "-verify_return_error", "-servername", "localhost"});
    // The line can be written before the handshake is done; it stays in the pipe until s_client
    // reads its input.
    client.Write("ping\n");
    EXPECT_TRUE(client.WaitFor("pong", 10000)) << client.Output();
    // The thread writes se, received and accepted, so none of them is read before it has ended.
    serverThread.join();
    // End of input makes s_client finish, so the wait that follows does not run to its limit.
    client.CloseInput();
    client.Wait(5000);

    EXPECT_FALSE(se.Test()) << Format(se);
    EXPECT_EQ(received, "ping\n");
    const std::string &out = client.Output();
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
    // s_client offers TLS 1.3 as well; the result is 1.2 because the accepting side stops there by
    // default.
    EXPECT_NE(out.find("Protocol version: TLSv1.2"), std::string::npos) << out;
    // The client cipher list set above names AES256-SHA, so this suite proves that the setting did
    // not reach the accepting side.
    EXPECT_NE(out.find("Ciphersuite: ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << out;

    auto *ssl = static_cast<NetSslTransport *>(accepted.get());
    EXPECT_TRUE(ssl->GetCipherList().IsEmpty());
    // The text put in beforehand shows that the call empties the buffer when the peer sent no
    // certificate, rather than leaving it alone.
    StrBuf fingerprint("stale");
    accepted->GetPeerFingerprint(fingerprint);
    EXPECT_TRUE(fingerprint.IsEmpty());
}

TEST_F(SslTransport, DataBothWaysAtOnceWithKeepAlive)
{
    SslListener listener(credDir.Path());
    ASSERT_FALSE(listener.error.Test()) << Format(listener.error);

    // The server echoes everything while the client sends and reads at the
    // same time through one window.
    const size_t total = 4u << 20;
    std::string data(total, '\0');
    // The bytes repeat every 256 within a block, and i / 4096 shifts each following block by one:
    // byte 0 is 0, byte 1 is 131 and byte 4096 is 1. A lost, doubled or swapped neighbouring block
    // therefore shows in the comparison.
    for (size_t i = 0; i < total; ++i)
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);

    Error se;
    CountingKeepAlive serverAlive;
    std::thread serverThread([&] {
        auto t = listener.Accept(&se);
        if (!t || se.Test())
            return;
        t->SetKeepAlive(&serverAlive);
        // Holds what was received but not yet sent back. It may grow while the client sends faster
        // than it reads, so the echo never has to stop reading.
        std::string pending;
        size_t echoed = 0;
        std::vector<char> buffer(65536);
        // Counts bytes sent back, not bytes received, so the loop does not end with part of the
        // echo still pending.
        while (echoed < total && !se.Test()) {
            // The window is built anew on each pass, because changing pending can move its
            // storage. With nothing pending the send part is empty and the call only reads.
            NetIoPtrs io;
            io.recvPtr = buffer.data();
            io.recvEnd = buffer.data() + buffer.size();
            io.sendPtr = pending.data();
            io.sendEnd = pending.data() + pending.size();
            if (!t->SendOrReceive(io, &se, &se))
                break;
            // The transport moves sendPtr past what it sent. The difference has to be taken before
            // the erase, while the pointers still refer to the same contents.
            size_t sent = static_cast<size_t>(io.sendPtr - pending.data());
            echoed += sent;
            pending.erase(0, sent);
            pending.append(buffer.data(), static_cast<size_t>(io.recvPtr - buffer.data()));
        }
    });

    Error e;
    auto t = Connect(listener.Address(), &e);
    ASSERT_TRUE(t && !e.Test()) << Format(e);
    CountingKeepAlive clientAlive;
    t->SetKeepAlive(&clientAlive);
    std::string back(total, '\0');
    // One window covers the whole payload in both directions, and its pointers keep their progress
    // from call to call.
    NetIoPtrs io;
    io.sendPtr = data.data();
    io.sendEnd = data.data() + total;
    io.recvPtr = back.data();
    io.recvEnd = back.data() + total;
    // Runs until all is sent and back is full. Stopping once the data was sent would leave the
    // rest of the echo unread.
    while ((io.HasSend() || io.HasRecvRoom()) && !e.Test()) {
        if (!t->SendOrReceive(io, &e, &e))
            break;
    }
    serverThread.join();
    EXPECT_FALSE(e.Test()) << Format(e);
    EXPECT_FALSE(se.Test()) << Format(se);
    EXPECT_EQ(io.recvPtr - back.data(), static_cast<long>(total));
    // Compared as a boolean so that a failure does not print two strings of 4 MiB.
    EXPECT_TRUE(back == data);
}

TEST_F(SslTransport, KeepAliveThatSaysStopEndsAReceive)
{
    SslListener listener(credDir.Path());
    Error se;
    // Kept outside the thread so that the connection stays open. If it closed, the receive would
    // end for that reason and not because of the keep-alive.
    std::unique_ptr<NetTransport> accepted;
    std::thread serverThread([&] { accepted = listener.Accept(&se); });
    Error e;
    auto t = Connect(listener.Address(), &e);
    serverThread.join();
    ASSERT_FALSE(e.Test()) << Format(e);

    CountingKeepAlive keepAlive;
    // With alive at 0 the callback asks to stop, and the waiting receive must turn that into a
    // Break error.
    keepAlive.alive = 0;
    t->SetKeepAlive(&keepAlive);
    std::string got = ReceiveSome(t.get(), 10, &e);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(e.CheckId(MsgRpc::Break)) << Format(e);
}

TEST_F(SslTransport, SilentPeerEndsAReceiveAtTheWaitLimit)
{
    SslListener listener(credDir.Path());
    Error se;
    std::unique_ptr<NetTransport> accepted;
    std::thread serverThread([&] { accepted = listener.Accept(&se); });
    // The limit applies to waiting for data; the peer holds its end open and sends nothing, so the
    // receive has no other way to end.
    Tunables::Set("net.maxwait=1");
    Error e;
    auto t = Connect(listener.Address(), &e);
    serverThread.join();
    ASSERT_FALSE(e.Test()) << Format(e);

    auto start = std::chrono::steady_clock::now();
    Error re;
    std::string got = ReceiveSome(t.get(), 10, &re);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(Format(re), "TCP receive exceeded maximum configured duration of 1 seconds.");
    // The bound is a little under the full second to allow for timer rounding. There is no upper
    // bound, so a slow machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST_F(SslTransport, SilentServerTimesTheHandshakeOut)
{
    // A TCP listener that accepts and never answers.
    Error le;
    // No Accept call is made here: the system completes the TCP connection from the listen queue.
    // The connect thus succeeds and it is the TLS handshake that waits.
    NetTcpEndPoint plain(&le);
    plain.SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
    plain.Listen(&le);
    ASSERT_FALSE(le.Test());
    // The listening address carries no prefix, so ssl: can simply be put before it.
    std::string listening = plain.GetListenAddress(NAF_PORT)->Text();
    std::string address = "ssl:" + listening;

    // The handshake has its own time limit, separate from net.maxwait.
    Tunables::Set("ssl.client.timeout=1");
    auto start = std::chrono::steady_clock::now();
    Error e;
    auto t = Connect(address, &e);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Format(e), "SSL connect to " + address + " timed out.");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    // Connect hands back a transport even after a timeout, but the unfinished session is already
    // gone from it.
    EXPECT_EQ(static_cast<NetSslTransport *>(t.get())->GetSsl(), nullptr);
}

// The accepting side stops at TLS 1.2 by default and the client here demands 1.3, so they share no
// version. Each side must report the protocol error together with its own failed step.
TEST_F(SslTransport, NoSharedVersionFailsBothSides)
{
    SslListener listener(credDir.Path());
    Error se;
    std::thread serverThread([&] { listener.Accept(&se); });
    Tunables::Set("ssl.client.tls.version.min=13");
    Error e;
    auto t = Connect(listener.Address(), &e);
    serverThread.join();
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslProtocolError)) << Format(e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslConnectFailed)) << Format(e);
    // The client's message names the address it tried, so that the user can tell which server to
    // look at.
    EXPECT_NE(Format(e).find("SSL protocol error (fix the TLS settings): " + listener.Address()), std::string::npos)
        << Format(e);
    EXPECT_TRUE(se.CheckIds(MsgRpc::SslProtocolError)) << Format(se);
    EXPECT_TRUE(se.CheckIds(MsgRpc::SslAcceptFailed)) << Format(se);
}

TEST_F(SslTransport, PlainPeerOnATlsPortIsToldWhyAndNotServed)
{
    SslListener listener(credDir.Path());
    Error se;
    std::string serverRead = "untouched";
    // Starts at something other than the expected 0, so a thread that leaves early fails the check
    // at the end.
    int serverReadResult = -2;
    std::thread serverThread([&] {
        auto t = listener.Accept(&se);
        if (!t)
            return;
        // A separate error for the reply, because se must keep the refusal for the checks after
        // the join.
        Error reply;
        StrBuf text;
        // The refusal itself becomes the answer. After a failed accept the transport still sends,
        // and in plain text, which is why a peer without TLS can read it.
        se.Fmt(&text);
        text << "\n";
        SendAll(t.get(), text.Text(), &reply);
        // What the plain peer sends is never taken in.
        char buffer[64];
        // The request is already on its way, yet Receive must return 0 and so behave like the end
        // of the connection.
        serverReadResult = t->Receive(buffer, sizeof buffer, &reply);
        t->Close();
    });

    Error e;
    NetTcpEndPoint plain(&e);
    plain.SetPortParser(NetPortParser(StrPtr(("tcp:127.0.0.1:" + std::to_string(listener.port)).c_str())));
    std::unique_ptr<NetTransport> t(plain.Connect(&e));
    ASSERT_TRUE(t && !e.Test()) << Format(e);
    // An HTTP request does not begin like a TLS record, and that is what the accepting side has to
    // recognise.
    ASSERT_TRUE(SendAll(t.get(), "GET / HTTP/1.0\r\n\r\n", &e));
    // Reads up to the end of the message's second line. The final newline was added by the thread,
    // so it appears in the answer but not in the formatted error.
    std::string answer = ReceiveUntil(t.get(), "ZQPORT.\n", &e);
    serverThread.join();

    EXPECT_EQ(Format(se), "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to ZQPORT.");
    EXPECT_EQ(answer, "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to ZQPORT.\n");
    EXPECT_EQ(serverReadResult, 0);
}

TEST_F(SslTransport, TlsClientOnAPlainPortIsRefused)
{
    Error le;
    NetTcpEndPoint plain(&le);
    plain.SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
    plain.Listen(&le);
    ASSERT_FALSE(le.Test());
    std::string listening = plain.GetListenAddress(NAF_PORT)->Text();

    Error se;
    // The plain side accepts the connection and then checks whether the peer speaks TLS. The
    // transport is local to the thread, so the connection ends with it and the client's handshake
    // fails instead of waiting on.
    std::thread serverThread([&] {
        std::unique_ptr<NetTransport> t(plain.Accept(nullptr, &se));
        if (t)
            t->CheckTlsPeer(&se);
    });
    Error e;
    std::string address = "ssl:" + listening;
    auto t = Connect(address, &e);
    serverThread.join();
    EXPECT_TRUE(se.CheckIds(MsgRpc::TcpPeerSsl)) << Format(se);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslConnectFailed)) << Format(e);
    EXPECT_NE(Format(e).find("SSL connect to " + address + " failed"), std::string::npos) << Format(e);
}

// The name the client sends is the host part of its address. An address with a port alone has no
// host, and localhost is sent in its place.
TEST_F(SslTransport, ServerNameComesFromTheAddress)
{
    SslListener listener(credDir.Path());
    for (std::string address : {listener.Address(), "ssl:" + std::to_string(listener.port)}) {
        SCOPED_TRACE(address);
        std::string name;
        Error se;
        std::thread serverThread([&] {
            auto t = listener.Accept(&se);
            if (t && !se.Test()) {
                // The name is read on the accepting side while its session exists, and is copied
                // because the returned pointer belongs to the session.
                const char *sni =
                    SSL_get_servername(static_cast<NetSslTransport *>(t.get())->GetSsl(), TLSEXT_NAMETYPE_host_name);
                // The pointer is null when the client sent no name; the empty string then matches
                // neither expected value.
                name = sni ? sni : "";
            }
        });
        Error e;
        auto t = Connect(address, &e);
        serverThread.join();
        ASSERT_FALSE(e.Test()) << Format(e);
        EXPECT_EQ(name, address == listener.Address() ? "127.0.0.1" : "localhost");
    }
}

TEST_F(SslTransport, TrustedAuthoritiesFromTheCaPathOrTheSystemStores)
{
    Identity root = Identity::Make(KeyKind::Ec, {"Test Root", true});
    CertSpec leafSpec("localhost", false, 2);
    Identity leaf = Identity::Make(KeyKind::Rsa, leafSpec, &root);
    // Only the leaf is written, so the root is not sent and the client must find it among its own
    // authorities.
    credDir.WriteCredentials(leaf.key.get(), {leaf.cert.get()});
    WriteFile(files.File("root.pem"), PemCert(root.cert.get()));
    SslListener listener(credDir.Path());

    // A CA path that does not exist is not an error; the system stores are used as if none had
    // been given.
    struct Case {
        const char *what;
        std::string caPath;
        bool rootInSystemStore;
        bool verified;
    } cases[] = {
        {"no authority anywhere", "", false, false},
        {"the CA path", files.File("root.pem"), false, true},
        {"a missing CA path falls back to the stores", files.File("missing.pem"), true, true},
        {"the system ROOT store", "", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
        // Clears what an earlier row left in the store. Removing a file that does not exist is not
        // an error.
        std::filesystem::remove(storeDir.File("ROOT.pem"));
        if (c.rootInSystemStore)
            WriteFile(storeDir.File("ROOT.pem"), PemCert(root.cert.get()));
        if (!c.caPath.empty())
            Tunables::Set(("ssl.client.ca.path=" + c.caPath).c_str());

        Error se;
        std::thread serverThread([&] { listener.Accept(&se); });
        Error e;
        auto t = Connect(listener.Address(), &e);
        serverThread.join();
        // The connect succeeds even when no authority is found; the finding is recorded in the
        // peer's credentials for the caller to judge.
        ASSERT_FALSE(e.Test()) << Format(e);
        NetSslCredentials *creds = t->GetPeerCredentials();
        // A leaf whose issuer cannot be found counts as self-signed, although the root did sign
        // it.
        EXPECT_EQ(creds->IsSelfSigned(), !c.verified);
        EXPECT_EQ(creds->GetVerifyResult(0), c.verified ? 0 : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
}

TEST_F(SslTransport, KeyLogIsWrittenForItsOwnerOnly)
{
    SslListener listener(credDir.Path());
    std::string log = files.File("keys.log");
    // Set before Connect, since the first context built afterwards takes up the log file.
    Tunables::Set(("ssl.keylog.file=" + log).c_str());
    Error se;
    std::thread serverThread([&] { listener.Accept(&se); });
    Error e;
    auto t = Connect(listener.Address(), &e);
    serverThread.join();
    ASSERT_FALSE(e.Test()) << Format(e);

    std::string content = ReadFile(log);
    // This label belongs to the TLS 1.2 form of a key log line, and 1.2 is what the accepting side
    // negotiates by default.
    EXPECT_NE(content.find("CLIENT_RANDOM "), std::string::npos) << content;
    // A complete last line lets the next entry start on a line of its own.
    EXPECT_EQ(content.back(), '\n');
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type. Anyone able to read these
    // secrets could decrypt the recorded traffic.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A log others could read is not written to.
    std::string open = files.File("open.log");
    WriteFile(open, "", 0644);
    Tunables::Set(("ssl.keylog.file=" + open).c_str());
    // Without this the second connect could go on using the context tied to the first log.
    NetSslTransport::ResetContexts();
    std::thread again([&] { listener.Accept(&se); });
    auto t2 = Connect(listener.Address(), &e);
    again.join();
    // Refusing the log file must not cost the connection.
    ASSERT_FALSE(e.Test()) << Format(e);
    EXPECT_EQ(ReadFile(open), "");
}

TEST_F(SslTransport, VersionTextOfAnOpensslNumber)
{
    StrBuf out;
    // OpenSSL 3 keeps its patch number below the bits read as "fix".
    NetSslTransport::VersionText(out, 0x30000130UL);
    // The number splits into 3, 00, 00, 13 and 0, giving 3.0.0; the 13 is the patch number and is
    // not shown.
    EXPECT_STREQ(out.Text(), "3.0.0");
    // The same buffer is used again, so the call must replace the text and not append to it. Here
    // the digits split into 1, 01, 01, 07 and f, giving 1.1.1 without the patch letter.
    NetSslTransport::VersionText(out, 0x1010107fUL);
    EXPECT_STREQ(out.Text(), "1.1.1");
}

TEST_F(SslTransport, BytesAlreadyDecryptedAreDeliveredWithoutWaiting)
{
    SslListener listener(credDir.Path());
    Error se;
    // Keeps the accepting end open, so that the second read cannot be ended by a close.
    std::unique_ptr<NetTransport> accepted;
    std::thread serverThread([&] {
        accepted = listener.Accept(&se);
        if (accepted && !se.Test())
            SendAll(accepted.get(), "0123456789", &se);
    });
    Error e;
    auto t = Connect(listener.Address(), &e);
    // After the join all ten bytes have been sent, in one record, before the first read begins.
    serverThread.join();
    ASSERT_FALSE(e.Test()) << Format(e);
    ASSERT_FALSE(se.Test()) << Format(se);

    // The whole record is decrypted by the first read of four bytes; the
    // socket has nothing more, so a wait would last until the limit.
    Tunables::Set("net.maxwait=5");
    // Takes four of the ten bytes; the other six remain inside OpenSSL, where polling the socket
    // cannot see them.
    EXPECT_EQ(ReceiveSome(t.get(), 4, &e), "0123");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReceiveSome(t.get(), 6, &e), "456789");
    // Two seconds lies well below the limit of five, so a read that waited on the socket would be
    // caught.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(e.Test()) << Format(e);
}

TEST_F(SslTransport, StalledSendEndsAtTheWaitLimit)
{
    SslListener listener(credDir.Path());
    Error se;
    std::unique_ptr<NetTransport> accepted;
    std::thread serverThread([&] { accepted = listener.Accept(&se); });
    Error e;
    auto t = Connect(listener.Address(), &e);
    serverThread.join();
    ASSERT_FALSE(e.Test()) << Format(e);

    // The server never reads: once the socket buffers are full the send waits.
    Tunables::Set("net.maxwait=1");
    std::string block(1 << 20, 'x');
    // Separate errors show which direction failed: only the send may report one.
    Error sendError, recvError;
    // Up to 256 blocks of 1 MiB are offered, far more than the socket buffers are expected to
    // hold, and the first error ends the loop.
    for (int i = 0; i < 256 && !sendError.Test(); ++i) {
        NetIoPtrs io;
        io.sendPtr = block.data();
        io.sendEnd = block.data() + block.size();
        // A call may send part of the block and move sendPtr, so the rest is offered again. A
        // result of 0 ends the inner loop and the error then ends the outer one.
        while (io.HasSend() && t->SendOrReceive(io, &sendError, &recvError)) {
        }
    }
    EXPECT_EQ(Format(sendError), "TCP send exceeded maximum configured duration of 1 seconds.");
    EXPECT_FALSE(recvError.Test());
}

} // namespace netssltransport_test
