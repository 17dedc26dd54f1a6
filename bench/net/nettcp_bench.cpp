// Throughput of the raw TCP transport: 256 MiB from one transport to the other
// over loopback, in chunks of the given size.

#include "bench/net/transportthroughput.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "net/netportparser.h"
#include "net/nettcpendpoint.h"
#include "net/nettransport.h"
#include "net/netutils.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// With 16 KiB chunks this is 16384 sends an iteration. It divides evenly by each chunk size below,
// so the sender sends exactly what the receiver waits for.
constexpr int64_t kTotal = 256ll << 20;

// The endpoints are declared before the transports and so outlive them on destruction.
struct Connection {
    std::unique_ptr<NetTcpEndPoint> listener;
    std::unique_ptr<NetTcpEndPoint> connector;
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;

    bool Open()
    {
        Error e;
        listener = std::make_unique<NetTcpEndPoint>(&e);
        // Port 0 takes any free port, read back below for the connector.
        listener->SetPortParser(NetPortParser(StrPtr("tcp:127.0.0.1:0")));
        listener->Listen(&e);
        if (e.Test())
            return false;
        std::string address = listener->GetListenAddress(NAF_PORT)->Text();
        connector = std::make_unique<NetTcpEndPoint>(&e);
        connector->SetPortParser(NetPortParser(StrPtr(("tcp:" + address).c_str())));
        // One thread is enough here: the kernel completes the TCP connection through the listen
        // queue, so connecting does not have to wait for Accept.
        client.reset(connector->Connect(&e));
        if (!client)
            return false;
        server.reset(listener->Accept(nullptr, &e));
        return server != nullptr;
    }
};

void BM_TcpTransportThroughput(benchmark::State &state)
{
    Connection c;
    if (!c.Open()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    TransportThroughput(state, *c.client, *c.server, kTotal);
}

BENCHMARK(BM_TcpTransportThroughput)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
