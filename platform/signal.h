// Console control events and the interrupt (Ctrl-C) disposition.
//
// Ctrl-C, a closed terminal and a request to end the process arrive as SIGINT,
// SIGHUP and SIGTERM. They are blocked in every thread (from static
// initialisation on, so threads started later inherit that) and taken by one
// dedicated signal thread with sigwaitinfo: every handler below runs on that
// thread as ordinary code, never inside a POSIX signal handler, so it may lock,
// allocate, write with stdio and call exit(). While one event is being handled
// the next waits, except the case described at SetInterruptHandler.
//
// SIGPIPE is ignored process-wide: a write to a closed pipe or socket fails with
// EPIPE instead of ending the process.
//
// A signal sent to one thread (raise(), pthread_kill()) stays pending on that
// thread; send events to the process (kill(getpid(), ...) or RaiseInterrupt).
#pragma once

#include <cstdint>

namespace plat {

// The kinds of console control events, with their Windows numbers.
enum class ConsoleEvent : uint32_t {
    Interrupt = 0, // SIGINT (Ctrl-C)
    Break = 1,     // never raised here
    Close = 2,     // SIGHUP (the terminal went away)
    Logoff = 5,    // never raised here: a session's end arrives as Close or Shutdown
    Shutdown = 6,  // SIGTERM (the system or session manager ends the process)
};

// Console control handlers run newest first; the first that returns true ends
// the handling of the event. When none does, an interrupt goes on to the
// interrupt disposition below; any other event ends the process by its signal.
// A handler that returns true for Close or Shutdown is expected to end the
// process itself once it has shut down cleanly.
using ConsoleControlHandler = bool (*)(ConsoleEvent event);
// False when the handler is already registered or the table (32) is full.
bool AddConsoleControlHandler(ConsoleControlHandler handler);
// False when the handler is not registered.
bool RemoveConsoleControlHandler(ConsoleControlHandler handler);

// The interrupt disposition: a function called with InterruptSignal, or one of
// the two values InterruptDefault (the process ends by SIGINT, as it would
// without this layer) and InterruptIgnore. Unlike the Windows C runtime, an
// installed handler stays installed while and after it runs.
constexpr int InterruptSignal = 2;
using InterruptHandler = void (*)(int signal);
void InterruptDefault(int signal);
void InterruptIgnore(int signal);

// Installs a disposition and returns the one it replaced. When a handler that
// is running on the signal thread sets InterruptDefault, a further interrupt
// ends the process at once instead of waiting for that handler to finish.
InterruptHandler SetInterruptHandler(InterruptHandler handler);

// Sends an interrupt to this process, as Ctrl-C on its terminal would.
void RaiseInterrupt();

// True on the signal thread (where every handler above runs).
bool OnSignalThread();

// For a child process between fork and exec (async-signal-safe): unblocks the
// signals above and puts SIGPIPE back to its default, so that the program it
// runs reacts to Ctrl-C and broken pipes normally. A child started with
// posix_spawn needs the same through its attributes (an empty signal mask and
// SIGPIPE in the set of signals made default). fork() itself already unblocks
// the signals in the child, since a forked copy has no signal thread.
void ResetSignalsInChild();

} // namespace plat
