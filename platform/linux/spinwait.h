// A short look before a sleep (Linux side only). A pipe's peer mostly answers
// within a fraction of a millisecond; a thread that sleeps in poll until then
// must be woken by the peer, which on another processor costs both sides more
// than the answer itself. So a wait for a pipe first looks at its
// descriptors without sleeping for a short while, and sleeps only when
// nothing came. With fewer than four processors to run on, the look would
// take a processor from the threads that do the work (the peer among them),
// and the wait sleeps at once.
#pragma once

#include <mutex>
#include <poll.h>

namespace plat {

namespace spinwait {

// How long a wait looks before it sleeps, in microseconds.
inline constexpr int kSpinMicroseconds = 500;

// Polls fds without sleeping until one is ready or the spin has ended: what
// poll returned, 0 when nothing became ready (at once with fewer than four
// processors), -1 with errno set when poll failed. The descriptors from
// `often` on are looked at each time, the others (whose readiness may wait a
// little, such as a wait's own events beside the pipes it waits for) at every
// eighth look only; a look at part of them leaves the others' revents as the
// last look at all left them.
int Poll(struct pollfd *fds, nfds_t count, nfds_t often = 0);

// How long a lock is tried without sleeping, in microseconds, and by how
// many threads at once: the others sleep at once. More spinners would take
// the processors that the mutex's holder and the threads it wakes need
// (measured: two spin best, one is worse than any number).
inline constexpr int kLockSpinMicroseconds = 100;
inline constexpr int kLockSpinners = 2;

// Locks the mutex of an unlocked unique_lock, trying it without sleeping for
// a short while first (not with fewer than four processors). A mutex that
// many threads take for short spells is mostly let go within that while; a
// thread that sleeps for it must be woken, which costs more than the spell,
// and the mutex stays unused until the woken thread runs.
void Lock(std::unique_lock<std::mutex> &lock);

}  // namespace spinwait

}  // namespace plat
