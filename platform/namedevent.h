// Named events shared between processes.
//
// A named event is a small POSIX shared-memory object holding a marker and a
// signalled flag. Its handle is a descriptor number, so a child started with
// that descriptor among its inherited ones (SpawnOptions::inheritFds) gets the
// same event at the same handle value, as an inherited Windows handle is.
// Every descriptor this layer opens is close-on-exec; only a spawn that lists
// it passes it on.
//
// Names are the system's ("Local\Vessix-CleanShutdown-1234-5678"); the object
// behind one is per user. The creator removes the name when it closes its
// handle; a process that still holds a handle keeps the event, so a waiter
// that received the handle can read the state after its creator has gone, as
// with a kernel object that lives while any handle to it is open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

using NamedEventHandle = int;
inline constexpr NamedEventHandle kInvalidNamedEvent = -1;

// Creates the event, or opens it when the name exists (then *existed is true
// when given). Manual reset. kInvalidNamedEvent with the last error set:
// ERROR_INVALID_NAME (123) for an empty name or one over 200 characters.
NamedEventHandle CreateNamedEvent(std::string_view name, bool initiallySignalled, bool *existed = nullptr);
// Opens an existing event; ERROR_FILE_NOT_FOUND (2) when there is none.
NamedEventHandle OpenNamedEvent(std::string_view name);

bool SetNamedEvent(NamedEventHandle handle);
bool ResetNamedEvent(NamedEventHandle handle);
// WAIT_OBJECT_0 when the event is signalled, WAIT_TIMEOUT when it is not after
// timeoutMs (0 tests it at once; INFINITE waits without limit), WAIT_FAILED
// with ERROR_INVALID_HANDLE (6) when the handle is not an open named event of
// this process.
uint32_t WaitForNamedEvent(NamedEventHandle handle, uint32_t timeoutMs);
// Closes the handle; the creator's close also removes the name.
void CloseNamedEvent(NamedEventHandle handle);

// Removes a name whose creator ended without closing it (a crash), so that
// it does not outlive every process that used it; handles still open keep
// their event.
void DeleteNamedEventName(std::string_view name);

// The shared-memory object name an event name maps to (for tests).
std::string NamedEventObjectName(std::string_view name);

}  // namespace plat
