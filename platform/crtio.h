// The C run-time's descriptor I/O (_read, _write, _close, _setmode) and the
// pipe peek (PeekNamedPipe on a descriptor's system handle) that the transport
// over a child's standard input and output uses.
#pragma once

#include <cstdint>

namespace plat {

// Reads up to count bytes: their number, 0 at the end of input, -1 with the
// last error set. An interrupted read is retried.
int CrtRead(int fd, void *buffer, uint32_t count);
// Writes all count bytes (a short write to a pipe is continued): count, or -1
// with the last error set (ERROR_NO_DATA, 232, when the reader has gone).
int CrtWrite(int fd, const void *buffer, uint32_t count);
// 0, or -1 with the last error set.
int CrtClose(int fd);
// Text and binary mode are the same here; kept so callers read as designed.
void CrtSetBinaryMode(int fd);

// The count of bytes that can be read from a pipe without waiting. False with
// the last error set: ERROR_INVALID_HANDLE (6) for a descriptor that is not
// open, ERROR_BROKEN_PIPE (109) once the writing end has closed and nothing is
// left to read, ERROR_INVALID_FUNCTION (1) for a descriptor that is not a pipe
// or socket (a console, a file). A socket counts as a pipe.
bool PeekPipe(int fd, uint32_t *available);

} // namespace plat
