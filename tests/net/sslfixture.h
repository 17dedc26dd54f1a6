// Shared pieces of the TLS transport and endpoint tests: a fresh TLS state per
// test (tunables, contexts, certificate stores, registry), a server identity
// in a credentials directory, and helpers that move bytes through a transport.
#pragma once

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "net/keepalive.h"
#include "net/netportparser.h"
#include "net/netsslendpoint.h"
#include "net/netssltransport.h"
#include "net/nettransport.h"
#include "net/netutils.h"
#include "net/sslcerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace ssltest {

inline std::string Format(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// A keep-alive that counts its polls and can be told to stop.
class CountingKeepAlive : public KeepAlive {
public:
    int IsAlive() override
    {
        ++polls;
        return alive.load();
    }
    int PollInterval() override { return 50; }

    std::atomic<int> polls{0};
    std::atomic<int> alive{1};
};

// Sends all of text through SendOrReceive; false when the transport stopped.
inline bool SendAll(NetTransport *t, const std::string &text, Error *e)
{
    NetIoPtrs io;
    io.sendPtr = const_cast<char *>(text.data());
    io.sendEnd = io.sendPtr + text.size();
    while (io.HasSend()) {
        if (!t->SendOrReceive(io, e, e) || e->Test())
            return false;
    }
    return true;
}

// Receives until count bytes arrived or the transport stops.
inline std::string ReceiveSome(NetTransport *t, size_t count, Error *e)
{
    std::string out(count, '\0');
    NetIoPtrs io;
    io.recvPtr = out.data();
    io.recvEnd = io.recvPtr + count;
    while (io.HasRecvRoom()) {
        if (!t->SendOrReceive(io, e, e))
            break;
    }
    out.resize(static_cast<size_t>(io.recvPtr - out.data()));
    return out;
}

// Receives until the text ends with the given tail or the transport stops.
inline std::string ReceiveUntil(NetTransport *t, const std::string &tail, Error *e)
{
    std::string out;
    char buffer[4096];
    while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
        NetIoPtrs io;
        io.recvPtr = buffer;
        io.recvEnd = buffer + sizeof buffer;
        if (!t->SendOrReceive(io, e, e))
            break;
        out.append(buffer, static_cast<size_t>(io.recvPtr - buffer));
    }
    return out;
}

// The TLS state every test starts from: default tunables, no contexts, the
// certificate stores and registry in temporary directories.
class SslTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
        registryEnv = std::make_unique<sslcerts::ScopedEnv>("VESSIX_REGISTRY_DIR", registryDir.Path());
        storeEnv = std::make_unique<sslcerts::ScopedEnv>("VESSIX_CERTSTORE_DIR", storeDir.Path());
    }
    void TearDown() override
    {
        Tunables::ResetAll();
        NetSslTransport::ResetContexts();
    }

    // An RSA server identity named localhost and 127.0.0.1, self-signed, in
    // a credentials directory; cert.pem and key.pem beside it for openssl.
    // The key is made once per test program: RSA key generation is slow.
    void MakeServerIdentity()
    {
        static const sslcerts::Identity identity = [] {
            sslcerts::CertSpec spec("localhost");
            spec.dns = {"localhost"};
            spec.ips = {"127.0.0.1"};
            return sslcerts::Identity::Make(sslcerts::KeyKind::Rsa, spec);
        }();
        server = &identity;
        credDir.WriteCredentials(server->key.get(), {server->cert.get()});
        sslcerts::WriteFile(files.File("cert.pem"), sslcerts::PemCert(server->cert.get()));
        sslcerts::WriteFile(files.File("key.pem"), sslcerts::PemKey(server->key.get()));
    }

    // Connects a TLS transport to the address and runs the handshake.
    std::unique_ptr<NetTransport> Connect(const std::string &address, Error *e, bool handshake = true)
    {
        NetSslEndPoint endpoint(e);
        endpoint.SetPortParser(NetPortParser(StrPtr(address.c_str())));
        std::unique_ptr<NetTransport> t(endpoint.Connect(e));
        if (t && !e->Test() && handshake)
            t->DoHandshake(e);
        return t;
    }

    sslcerts::TempDir registryDir;
    sslcerts::TempDir storeDir;
    sslcerts::TempDir credDir;
    sslcerts::TempDir files;
    const sslcerts::Identity *server = nullptr;
    std::unique_ptr<sslcerts::ScopedEnv> registryEnv;
    std::unique_ptr<sslcerts::ScopedEnv> storeEnv;
};

// A listening TLS endpoint on 127.0.0.1 with the credentials of a directory.
class SslListener {
public:
    explicit SslListener(const std::string &sslDir, const std::string &address = "ssl:127.0.0.1:0")
    {
        sslcerts::ScopedEnv env("ZQSSLDIR", sslDir);
        endpoint = std::make_unique<NetSslEndPoint>(&error);
        endpoint->SetPortParser(NetPortParser(StrPtr(address.c_str())));
        endpoint->Listen(&error);
        std::string listening = endpoint->GetListenAddress(NAF_PORT)->Text();
        port = std::atoi(listening.c_str() + listening.rfind(':') + 1);
    }

    std::string Address() const { return "ssl:127.0.0.1:" + std::to_string(port); }

    // Accepts one connection with the TLS set-up the accepting code runs:
    // the server context, the peer check and the handshake (without
    // handshake, only the server context).
    std::unique_ptr<NetTransport> Accept(Error *e, bool handshake = true)
    {
        std::unique_ptr<NetTransport> t(endpoint->Accept(nullptr, e));
        if (!t || e->Test() || !handshake)
            return t;
        t->CheckTlsPeer(e);
        if (!e->Test())
            t->DoHandshake(e);
        return t;
    }

    std::unique_ptr<NetSslEndPoint> endpoint;
    Error error;
    int port = 0;
};

} // namespace ssltest
