// Random bytes from the system's cryptographic source (where Windows code calls
// rand_s).
#pragma once

#include <cstddef>

namespace plat {

// Fills n bytes at buffer. False, with the last error set, when the source
// cannot be read; the buffer's content is then undefined.
bool RandomBytes(void *buffer, size_t n);

} // namespace plat
