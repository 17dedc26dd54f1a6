// Round trips of a small Invoke/Dispatch over loopback TCP: the client calls a
// function and dispatches until the peer releases it; the peer (our own Rpc in
// listen mode on its own thread) answers with a message and "release".
#include "lib/rpc/rpc.h"
#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "net/netendpoint.h"
#include "net/netutils.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

namespace {

void ServerPing(Rpc *rpc, Error *)
{
    StrPtr *arg = rpc->GetVar("arg");
    if (arg)
        rpc->SetVar("arg", *arg);
    rpc->Invoke("client-Pong");
    rpc->Invoke("release");
}

void ClientPong(Rpc *, Error *) {}

const RpcDispatch serverTable[] = { { "user-ping", ServerPing }, { nullptr, nullptr } };
const RpcDispatch clientTable[] = { { "client-Pong", ClientPong }, { nullptr, nullptr } };

void RoundTrips(benchmark::State &state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');

    RpcService serverService;
    serverService.AddTable(serverTable);
    Error e;
    serverService.SetEndpoint("tcp:127.0.0.1:0", &e);
    serverService.Listen(&e);
    if (e.Test()) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    std::string listening = serverService.GetListenAddress(NAF_PORT)->Text();
    std::string address = "tcp:127.0.0.1:" + listening.substr(listening.rfind(':') + 1);

    std::thread server([&serverService] {
        Rpc rpc(&serverService);
        Error ae;
        rpc.Connect(&ae);
        // Serves until the end of the connection (after the client's release2).
        while (!ae.Test() && !rpc.GetRecvError()->Test())
            rpc.Dispatch();
    });

    RpcService clientService;
    clientService.AddTable(clientTable);
    clientService.SetEndpoint(address.c_str(), &e);
    Rpc client(&clientService);
    client.Connect(&e);
    if (e.Test()) {
        state.SkipWithError("cannot connect");
        server.join();
        return;
    }

    for (auto _ : state) {
        client.SetVar("arg", payload.c_str());
        client.Invoke("user-ping");
        client.Dispatch();
    }
    state.SetItemsProcessed(state.iterations());

    client.InvokeRelease2();
    client.Disconnect();
    server.join();
}

BENCHMARK(RoundTrips)->Arg(16)->Arg(1024)->UseRealTime();

} // namespace
