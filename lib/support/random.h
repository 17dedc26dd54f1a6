// Random numbers for names that should not collide (temporary files).
#pragma once

#include <cstdint>

// A random value from low to high inclusive: low + (r >> 2) mod (high - low + 1)
// for a random 32-bit r. Bounds given the wrong way round are swapped; the
// full 32-bit range gives low + (r >> 2). Safe from any thread.
uint32_t RandomInRange(uint32_t low, uint32_t high);
