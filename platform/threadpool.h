// The process's thread pool: work items run on its threads, which are made
// when every existing one is busy and end after a while without work.
#pragma once

#include <functional>

namespace plat {

// Runs work on a pool thread, later; false (with the last error set, work
// dropped) when no thread can be had for it.
bool TrySubmitThreadpoolCallback(std::function<void()> work);

}  // namespace plat
