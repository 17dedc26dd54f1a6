// Named pipes: "\\.\pipe\<name>" is a local stream socket in the per-user pipe
// directory. Messages keep their boundaries by a length prefix, so a server that
// reads in message mode gets one message per read however the bytes arrived, and
// a client that reads bytes gets the payloads one after the other.
//
//   server:  NamedPipe *p = CreateNamedPipe("\\\\.\\pipe\\x", {.maxInstances = 4});
//            ConnectNamedPipe(p, -1); ReadNamedPipe(...); WriteNamedPipe(...);
//            DisconnectNamedPipe(p); CloseNamedPipe(p);
//   client:  NamedPipe *c = OpenNamedPipe("\\\\.\\pipe\\x");
//            WriteNamedPipe(c, ...); PeekNamedPipe(c, &n, nullptr); ReadNamedPipe(...);
//
// A server instance also takes overlapped connects, reads and writes: the call
// returns at once, and the operation's Overlapped record and its event
// (platform/event.h) report the completion, so one thread can serve many
// instances with one WaitForEvents.
//
// Every call that fails returns false (or null) with the last error set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat {

class PosixPath;
class NamedPipe;
class Event;

// The record of one overlapped operation. The caller owns it (and its event)
// and keeps it, and the buffer of a read, alive until the operation has
// completed. Starting an operation resets the event; its completion, also an
// immediate one, sets it.
struct Overlapped {
    Event *event = nullptr;
    // Written by the layer: ERROR_IO_PENDING while the operation runs, then its
    // result code, and the bytes it moved.
    uint32_t status = 0;
    size_t transferred = 0;
};

// The directory the pipe sockets live in: VESSIX_PIPE_DIR when absolute, else
// vessix-pipes in the session's runtime folder when it is private
// (SessionRuntimeDirectory), else pipes in HomeRuntimeDirectory; made private
// (0700, owned by us) on use. Never a name in the shared /tmp, where another
// user could make the folder first. False with the last error when there is
// none.
bool PipeDirectory(PosixPath &out);

// The socket of a pipe name. The name is "\\.\pipe\" (either separator, any
// case) followed by a relative name whose '\' become '/'; a name that would leave
// the pipe directory (an empty, "." or ".." component) or does not start that way
// fails with ERROR_INVALID_NAME (123).
bool NamedPipeSocketPath(std::string_view pipeName, PosixPath &out);

struct NamedPipeOptions {
    // Instances of this name in this process; the next client beyond them is
    // answered ERROR_PIPE_BUSY (231).
    int maxInstances = 1;
    // Reads return one message at a time (a short buffer gets ERROR_MORE_DATA,
    // 234, and the rest stays readable); otherwise payloads read as a stream.
    bool messageRead = true;
    // Fail with ERROR_ACCESS_DENIED (5) when the name is already served.
    bool firstInstance = false;
};

// A server instance. The first instance of a name binds its socket (a stale
// socket nobody listens on is replaced; one another process serves gives 5);
// more instances of a name in this process share it, up to maxInstances (then
// 231). A new instance accepts a client at once, as a listening instance does.
NamedPipe *CreateNamedPipe(std::string_view pipeName, const NamedPipeOptions &options);

// Waits for a client on a server instance: true once one connected during the
// wait; false with ERROR_PIPE_CONNECTED (535) when one was connected already
// (callers count both as connected), WAIT_TIMEOUT (258) after timeoutMs (< 0:
// no limit), ERROR_OPERATION_ABORTED (995) after CancelNamedPipe.
bool ConnectNamedPipe(NamedPipe *pipe, int timeoutMs);

// Drops a server instance's client; the instance takes no new client until
// ConnectNamedPipe is called again. Overlapped reads and writes still running
// complete with ERROR_PIPE_NOT_CONNECTED (233).
bool DisconnectNamedPipe(NamedPipe *pipe);

// A client end: ERROR_FILE_NOT_FOUND (2) when nobody serves the name (also for
// a stale socket), ERROR_PIPE_BUSY (231) when every instance is taken,
// ERROR_ACCESS_DENIED (5) when the server is not ours. The client reads bytes.
NamedPipe *OpenNamedPipe(std::string_view pipeName);

// Reads into buffer; *done receives the count. Blocks until data or the end.
// Message mode: one message (or what fits of it: false with ERROR_MORE_DATA and
// the rest for the next read). Byte mode: at least one byte, then whatever is
// already there. The peer gone: ERROR_BROKEN_PIPE (109); a server instance
// without a client: ERROR_PIPE_LISTENING (536).
bool ReadNamedPipe(NamedPipe *pipe, void *buffer, size_t size, size_t *done);

// Writes one message. ERROR_NO_DATA (232) when the peer has gone;
// ERROR_PIPE_LISTENING (536) without a client.
bool WriteNamedPipe(NamedPipe *pipe, const void *data, size_t size);

// The payload bytes that can be read without waiting (*available) and those
// left of the message being read (*messageLeft); either may be null. False with
// ERROR_BROKEN_PIPE when the peer has gone and nothing is left to read,
// ERROR_PIPE_LISTENING without a client, ERROR_INVALID_HANDLE for a null pipe.
bool PeekNamedPipe(NamedPipe *pipe, size_t *available, size_t *messageLeft);

// Ends a ConnectNamedPipe or a read waiting on the pipe with
// ERROR_OPERATION_ABORTED; made while nothing waits, it ends the next wait.
// Callable from another thread.
bool CancelNamedPipe(NamedPipe *pipe);

// --- Overlapped operations (server instances) ---------------------------------
//
// Each returns true when the operation completed at once (its event is set),
// false with ERROR_IO_PENDING (997) when it runs on (its completion sets the
// event), or false with another code when it failed at once. One connect, one
// read and one write may run on an instance at a time.

// Waits for a client: false with ERROR_PIPE_CONNECTED (535) when one is
// connected already (the event is then left alone), else pending until one
// connects.
bool ConnectNamedPipe(NamedPipe *pipe, Overlapped *overlapped);
// Reads the next message into buffer: completes with ERROR_MORE_DATA when it
// is longer than size (the rest stays readable) and ERROR_BROKEN_PIPE when the
// client has gone.
bool ReadNamedPipe(NamedPipe *pipe, void *buffer, size_t size, size_t *done, Overlapped *overlapped);
// Writes one message; the bytes are copied, so buffer may be reused at once.
// ERROR_NO_DATA (232) when the client has gone.
bool WriteNamedPipe(NamedPipe *pipe, const void *data, size_t size, size_t *done, Overlapped *overlapped);
// The outcome of an operation: true with the bytes moved, false with its code,
// or false with ERROR_IO_INCOMPLETE (996) while it runs and wait is false.
bool GetOverlappedResult(NamedPipe *pipe, Overlapped *overlapped, size_t *transferred, bool wait);
// Completes every overlapped operation running on the instance with
// ERROR_OPERATION_ABORTED (995).
bool CancelIo(NamedPipe *pipe);

// Waits until a client end has bytes to read or the server has gone: true then,
// false with WAIT_TIMEOUT (258) after timeoutMs (< 0: no limit).
bool WaitNamedPipeReadable(NamedPipe *pipe, int timeoutMs);

// The process id of the server of a client end (from the socket's peer
// credentials). False with ERROR_INVALID_HANDLE for anything else.
bool GetNamedPipeServerProcessId(NamedPipe *pipe, uint32_t *processId);

// Whether a server serves the name, without connecting to it: true when one
// listens; false with ERROR_FILE_NOT_FOUND (2) when none does (no socket, or a
// stale one) once timeoutMs has passed (0: at once), or with the name's error.
bool WaitNamedPipe(std::string_view pipeName, int timeoutMs);

// Closes either end. The last server instance of a name removes its socket.
// Overlapped operations still running are dropped without completing: cancel
// them first when their events are waited on.
void CloseNamedPipe(NamedPipe *pipe);

}  // namespace plat
