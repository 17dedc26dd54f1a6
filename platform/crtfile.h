// The C run-time's file calls on Windows-form paths (UTF-8): fopen, and the
// owner-only append that a file of secrets needs. Paths are mapped as
// platform/path.h describes.
#pragma once

#include <cstdint>
#include <cstdio>

namespace plat {

// fopen of a Windows-form path, close-on-exec. Null with errno and the last
// error set (a path that does not map sets errno ENOENT).
FILE *CrtFopen(const char *path, const char *mode);

// Appends the bytes to a file that only its owner may read: a new file is
// created with owner read and write alone, a symbolic link at the path is
// refused, and an existing file that another user owns or that the group or
// others may read is refused (ERROR_ACCESS_DENIED) rather than written.
bool AppendOwnerOnly(const char *path, const void *data, uint32_t size);

} // namespace plat
