// Event objects and waits on several of them at once.
//
// An event is signalled or not. A manual-reset event stays signalled until
// ResetEvent; an auto-reset event is reset by the wait that it ends, so one
// SetEvent releases one wait. Overlapped pipe operations (platform/pipe.h)
// signal the event of their record when they complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process.h"  // WAIT_OBJECT_0, WAIT_FAILED, INFINITE

namespace plat {

class Event;

// Null with the last error set when the system has no descriptor left.
Event *CreateEvent(bool manualReset, bool initiallySignalled);
bool SetEvent(Event *event);
bool ResetEvent(Event *event);
// Whether the event is signalled now (an auto-reset event stays so).
bool IsEventSignalled(Event *event);
void CloseEvent(Event *event);

// Waits until one of count events (at most 64) is signalled and returns
// WAIT_OBJECT_0 plus the lowest index of those signalled; WAIT_TIMEOUT after
// timeoutMs (INFINITE: no limit); WAIT_FAILED with the last error set for a
// null event or a count of 0 or above 64.
uint32_t WaitForEvents(Event *const *events, size_t count, uint32_t timeoutMs);

// Waits until the process has ended (WAIT_OBJECT_0) or the event is signalled
// (WAIT_OBJECT_0 + 1; an auto-reset event is taken), whichever comes first;
// WAIT_TIMEOUT after timeoutMs; WAIT_FAILED with the last error set for an
// invalid process or a null event. A process that ended and was reaped
// counts as ended.
uint32_t WaitForProcessOrEvent(ProcessHandle &process, Event *event, uint32_t timeoutMs);

}  // namespace plat
