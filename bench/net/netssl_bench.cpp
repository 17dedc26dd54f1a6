// Throughput of the TLS transport over loopback (64 MiB from one transport to
// the other in chunks of the given size), at the default TLS 1.2 of the
// accepting side and at TLS 1.3; and full handshakes per second.

#include "bench/net/transportthroughput.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "net/netportparser.h"
#include "net/netsslendpoint.h"
#include "net/netssltransport.h"
#include "net/nettransport.h"
#include "net/netutils.h"
#include "tests/net/sslcerts.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

namespace {

// Has to be a multiple of each chunk size, as the loop sends whole chunks: at 1 MiB, 64 sends make
// exactly kTotal.
constexpr int64_t kTotal = 64ll << 20;

// A credentials directory with an RSA key, made once for the program.
const std::string &CredentialsDir()
{
    static sslcerts::TempDir dir;
    static sslcerts::TempDir registry;
    // The static flag makes the lambda run once; the two directories are declared first because it
    // uses both.
    static bool made = [] {
        sslcerts::CertSpec spec("localhost");
        auto id = sslcerts::Identity::Make(sslcerts::KeyKind::Rsa, spec);
        dir.WriteCredentials(id.key.get(), {id.cert.get()});
        setenv("VESSIX_REGISTRY_DIR", registry.Path().c_str(), 1);
        setenv("VESSIX_CERTSTORE_DIR", registry.Path().c_str(), 1);
        setenv("ZQSSLDIR", dir.Path().c_str(), 1);
        return true;
    }();
    (void)made;
    return dir.Path();
}

// Listen comes once, then Open as often as wanted: each success leaves a new pair in client and
// server with the handshake done. Members are destroyed in reverse order, so both transports go
// before the listener.
struct Connection {
    std::unique_ptr<NetSslEndPoint> listener;
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;

    bool Listen()
    {
        CredentialsDir();
        Error e;
        listener = std::make_unique<NetSslEndPoint>(&e);
        // Port 0 lets the system pick a free port; Open asks the listener which one it got.
        listener->SetPortParser(NetPortParser(StrPtr("ssl:127.0.0.1:0")));
        listener->Listen(&e);
        return !e.Test();
    }

    bool Open()
    {
        std::string address = std::string("ssl:") + listener->GetListenAddress(NAF_PORT)->Text();
        Error se;
        // Accepting needs a thread of its own: each side of a TLS handshake waits for messages
        // from the other, so running them in turn on one thread would block.
        std::thread acceptor([&] {
            server.reset(listener->Accept(nullptr, &se));
            if (server && !se.Test()) {
                server->CheckTlsPeer(&se);
                if (!se.Test())
                    server->DoHandshake(&se);
            }
        });
        Error e;
        NetSslEndPoint connector(&e);
        connector.SetPortParser(NetPortParser(StrPtr(address.c_str())));
        client.reset(connector.Connect(&e));
        if (client && !e.Test())
            client->DoHandshake(&e);
        // The acceptor thread writes server and se until this join; reading them earlier would be
        // a data race.
        acceptor.join();
        return client && server && !e.Test() && !se.Test();
    }
};

void Throughput(benchmark::State &state, const char *tunables)
{
    Tunables::ResetAll();
    Tunables::Set(tunables);
    // Comes before any connection is made, so that no context from an earlier benchmark's settings
    // serves this one.
    NetSslTransport::ResetContexts();
    Connection c;
    if (!c.Listen() || !c.Open()) {
        state.SkipWithError("no loopback TLS connection");
        return;
    }
    TransportThroughput(state, *c.client, *c.server, kTotal);
}

void BM_SslTransportThroughputTls12(benchmark::State &state)
{
    Throughput(state, "");
}

void BM_SslTransportThroughputTls13(benchmark::State &state)
{
    Throughput(state, "ssl.tls.version.max=13,ssl.tls.version.min=13");
}

void BM_SslHandshake(benchmark::State &state)
{
    Tunables::ResetAll();
    NetSslTransport::ResetContexts();
    Connection c;
    if (!c.Listen()) {
        state.SkipWithError("no listener");
        return;
    }
    for (auto _ : state) {
        if (!c.Open()) {
            state.SkipWithError("handshake failed");
            break;
        }
        // Both ends are released before the next Open but inside the timed loop, so teardown
        // counts toward the handshake figure.
        c.client.reset();
        c.server.reset();
    }
}

// Wall time is used because part of the work runs on a second thread, which the main thread's CPU
// time leaves out.
BENCHMARK(BM_SslTransportThroughputTls12)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SslTransportThroughputTls13)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SslHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
