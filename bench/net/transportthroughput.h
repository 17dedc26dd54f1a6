// The throughput loop of the transport benchmarks: each iteration sends total
// bytes from one connected transport to the other, in chunks of the size the
// benchmark's argument gives, while a second thread receives them.
//
//   if (c.Open())
//       TransportThroughput(state, *c.client, *c.server, int64_t(256) << 20);
#pragma once

#include "lib/support/error.h"
#include "net/nettransport.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

inline void TransportThroughput(benchmark::State &state, NetTransport &client, NetTransport &server, int64_t total)
{
    const int chunk = static_cast<int>(state.range(0));
    std::vector<char> out(chunk, 'v');
    std::vector<char> in(chunk);

    for (auto _ : state) {
        std::thread reader([&] {
            Error e;
            int64_t got = 0;
            while (got < total) {
                int n = server.Receive(in.data(), chunk, &e);
                if (n <= 0)
                    break;
                got += n;
            }
        });
        Error e;
        for (int64_t sent = 0; sent < total && !e.Test(); sent += chunk)
            client.Send(out.data(), chunk, &e);
        reader.join();
        if (e.Test()) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
}
