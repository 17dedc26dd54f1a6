// The process's thread pool: work items run on its threads, which are made
// when every existing one is busy and end after a while without work.
#pragma once

#include <cstdint>
#include <functional>

namespace plat {

// Runs work on a pool thread, later; false (with the last error set, work
// dropped) when no thread can be had for it.
bool TrySubmitThreadpoolCallback(std::function<void()> work);

// Ends the pool's threads at the end of an orderly stop: the queued items
// run (those they queue too), then every thread is joined. A thread whose
// item still runs after waitMs is left to end by itself after it, and items
// still queued then wait for the next submission. True when every thread
// was joined and nothing is left queued. A later submission starts the pool
// again. Not from a work item (false at once).
bool ShutdownThreadpool(uint32_t waitMs);

}  // namespace plat
