// Identities of the calling thread and process, as small integers that debug
// lines and temporary names show.
#pragma once

#include <cstdint>

namespace plat {

// The kernel's id of the calling thread (unique in the system while it runs).
uint32_t CurrentThreadId();

uint32_t CurrentProcessId();

} // namespace plat
