// Events are eventfds, with their state kept beside the counter: an event is
// signalled when its flag says so, and its counter is non-zero whenever it is
// while a wait polls it (so the poll wakes). A wait looks at the flag before
// it polls, so a set while no wait polls only raises the flag. A reset only
// clears the flag; the counter it leaves set is read back to zero by the
// next wait before it sleeps. Setting an event that no wait polls or whose
// counter is still set, resetting one and looking at one need no system
// call, which is what an overlapped operation does to its event when it
// completes at once or inside the wait that polls its descriptor.

#include "platform/event.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/linux/eventsource.h"
#include "platform/linux/spinwait.h"

namespace plat {

class Event {
public:
    int fd = -1;
    bool manualReset = true;
    std::mutex mutex;
    bool signalled = false;   // the event's state (mutex)
    bool counterSet = false;  // the eventfd's counter is non-zero (mutex); true whenever signalled and polled
    int pollers = 0;          // waits that may be polling the eventfd now (mutex)
    // The descriptor of a running operation that sets the event (mutex);
    // sourceFd -1 for none.
    int sourceFd = -1;
    short sourceEvents = 0;
    eventsource::Advance advance = nullptr;
};

namespace {

// Reads the counter to zero (the event's mutex held).
void DrainEventCounter(Event *event)
{
    uint64_t value = 0;
    for (;;) {
        ssize_t n = read(event->fd, &value, sizeof(value));
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    event->counterSet = false;
}

// Takes a signalled event as a wait does (the event's mutex held): false when
// it is not signalled, else true, and an auto-reset event is reset.
bool TakeLocked(Event *event)
{
    if (!event->signalled)
        return false;
    if (!event->manualReset)
        event->signalled = false;
    return true;
}

bool Take(Event *event)
{
    std::lock_guard<std::mutex> lock(event->mutex);
    return TakeLocked(event);
}

// The wait's look at an event: true when it is signalled, and then taken.
// Otherwise a counter left set by a reset is read back, so that a poll on the
// event sleeps until the next SetEvent, and the wait counts as polling the
// event until it calls Disarm.
bool TakeOrArm(Event *event)
{
    std::lock_guard<std::mutex> lock(event->mutex);
    if (TakeLocked(event))
        return true;
    if (event->counterSet)
        DrainEventCounter(event);
    ++event->pollers;
    return false;
}

// Ends what TakeOrArm began for each of the events.
void Disarm(Event *const *events, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> lock(events[i]->mutex);
        --events[i]->pollers;
    }
}

// Makes the counter tell a signalled event to a poll that does not look at
// the flag first (the event's mutex held); false when the write failed.
bool RaiseEventCounter(Event *event)
{
    uint64_t one = 1;
    for (;;) {
        ssize_t n = write(event->fd, &one, sizeof(one));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        event->counterSet = true;
        return true;
    }
}

}  // namespace

Event *CreateEvent(bool manualReset, bool initiallySignalled)
{
    int fd = eventfd(initiallySignalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    Event *event = new Event;
    event->fd = fd;
    event->manualReset = manualReset;
    event->signalled = event->counterSet = initiallySignalled;
    return event;
}

bool SetEvent(Event *event)
{
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = true;
    // A wait that is not polling yet looks at the flag first.
    if (event->counterSet || event->pollers == 0)
        return true;
    if (!RaiseEventCounter(event)) {
        event->signalled = false;
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool ResetEvent(Event *event)
{
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = false;
    return true;
}

bool IsEventSignalled(Event *event)
{
    if (!event)
        return false;
    int fd;
    short events;
    eventsource::Advance advance;
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        if (event->signalled || event->sourceFd < 0)
            return event->signalled;
        fd = event->sourceFd;
        events = event->sourceEvents;
        advance = event->advance;
    }
    // An operation whose descriptor is ready has completed, as far as anyone
    // looking can tell.
    struct pollfd p = {fd, events, 0};
    if (poll(&p, 1, 0) > 0 && p.revents)
        advance(event, fd, p.revents);
    std::lock_guard<std::mutex> lock(event->mutex);
    return event->signalled;
}

namespace eventsource {

void Attach(Event *event, int fd, short events, Advance advance)
{
    std::lock_guard<std::mutex> lock(event->mutex);
    event->sourceFd = fd;
    event->sourceEvents = events;
    event->advance = advance;
}

void Detach(Event *event)
{
    std::lock_guard<std::mutex> lock(event->mutex);
    event->sourceFd = -1;
    event->advance = nullptr;
}

}  // namespace eventsource

void CloseEvent(Event *event)
{
    if (!event)
        return;
    close(event->fd);
    delete event;
}

namespace {

// Polls fds for what is left of a wait of timeoutMs that ends at deadline
// (INFINITE: no end), again after a signal; wait is the time that poll was
// given (0 once the deadline has passed). -1 with the last error set when
// poll fails.
int PollUntil(struct pollfd *fds, nfds_t count, uint32_t timeoutMs,
              std::chrono::steady_clock::time_point deadline, int &wait)
{
    for (;;) {
        wait = -1;
        if (timeoutMs != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int r = poll(fds, count, wait);
        if (r >= 0 || errno != EINTR) {
            if (r < 0)
                SetLastErrorFromErrno();
            return r;
        }
    }
}

}  // namespace

uint32_t WaitForEvents(Event *const *events, size_t count, uint32_t timeoutMs)
{
    constexpr size_t kMaxWaitEvents = 64;
    if (count == 0 || count > kMaxWaitEvents) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The events' descriptors, then the descriptors of their sources.
    struct pollfd fds[2 * kMaxWaitEvents];
    struct Source {
        Event *event;
        eventsource::Advance advance;
    } sources[kMaxWaitEvents];
    for (size_t i = 0; i < count; ++i) {
        if (!events[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = {events[i]->fd, POLLIN, 0};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The lowest signalled event ends the wait without a poll; the others
        // are armed, so that the poll wakes at the next SetEvent of any, and
        // their sources are polled alongside.
        size_t polled = count;
        for (size_t i = 0; i < count; ++i) {
            if (TakeOrArm(events[i])) {
                Disarm(events, i);
                return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
            }
            std::lock_guard<std::mutex> lock(events[i]->mutex);
            if (events[i]->sourceFd >= 0) {
                sources[polled - count] = {events[i], events[i]->advance};
                fds[polled++] = {events[i]->sourceFd, events[i]->sourceEvents, 0};
            }
        }
        int wait;
        // A wait on a pending pipe operation looks a moment before it sleeps,
        // mostly at the operations' descriptors: an event set meanwhile is
        // seen at a later look, or by the look at the flags that follows.
        int r = polled > count && timeoutMs != 0
                    ? spinwait::Poll(fds, static_cast<nfds_t>(polled), static_cast<nfds_t>(count))
                    : 0;
        if (r == 0) {
            r = PollUntil(fds, static_cast<nfds_t>(polled), timeoutMs, deadline, wait);
        } else {
            wait = -1;
            if (r < 0)
                SetLastErrorFromErrno();
        }
        // Done polling: a set from here on (the sources' own, below) only
        // raises the flag, which the next look finds.
        Disarm(events, count);
        if (r < 0)
            return WAIT_FAILED;
        for (size_t k = count; r > 0 && k < polled; ++k)
            if (fds[k].revents)
                sources[k - count].advance(sources[k - count].event, fds[k].fd, fds[k].revents);
        // Another waiter may have taken an auto-reset event meanwhile, or a
        // reset may have followed the set: the next look tells.
        if (r == 0 && wait == 0)
            return WAIT_TIMEOUT;
    }
}

uint32_t WaitForProcessOrEvent(ProcessHandle &process, Event *event, uint32_t timeoutMs)
{
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const int processFd = process.WaitDescriptor();
    if (processFd < 0) {
        // A reaped child, or one without a pidfd: only the process's own wait
        // knows; look at it first, then wait for the event.
        const uint32_t state = process.Wait(0);
        if (state != WAIT_TIMEOUT)
            return state;
        Event *only[] = {event};
        const uint32_t r = WaitForEvents(only, 1, timeoutMs);
        return r == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : r;
    }
    struct pollfd fds[2] = {{processFd, POLLIN, 0}, {event->fd, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            // The poll wakes on the counter alone: a counter left set by a
            // reset must not wake it, one that a set without pollers left
            // clear must.
            std::lock_guard<std::mutex> lock(event->mutex);
            if (!event->signalled && event->counterSet)
                DrainEventCounter(event);
            else if (event->signalled && !event->counterSet && !RaiseEventCounter(event)) {
                SetLastErrorFromErrno();
                return WAIT_FAILED;
            }
            ++event->pollers;
        }
        int wait;
        const int r = PollUntil(fds, 2, timeoutMs, deadline, wait);
        Disarm(&event, 1);
        if (r < 0)
            return WAIT_FAILED;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            return WAIT_OBJECT_0;
        if ((fds[1].revents & POLLIN) && Take(event))
            return WAIT_OBJECT_0 + 1;
        if (r == 0 && wait == 0)
            return WAIT_TIMEOUT;
    }
}

}  // namespace plat
