// The test server as benchmarks start it: on a free loopback port, each file
// written in one piece (the tests' default pieces exercise reassembly, which
// is not what a benchmark measures).
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "server/testserver.h"

namespace benchfigures {

// Starts the server; false, with the benchmark skipped with the reason, when
// it cannot.
inline bool StartBenchServer(vxtest::TestServer &server, benchmark::State &state)
{
    vxtest::FaultKnobs knobs;
    knobs.writePieces.clear();
    server.SetKnobs(knobs);
    std::string error;
    if (server.Start("tcp:127.0.0.1:0", &error))
        return true;
    state.SkipWithError(error.c_str());
    return false;
}

}  // namespace benchfigures
