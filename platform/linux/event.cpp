// Events are eventfds: a counter above zero is "signalled". Resetting reads
// the counter back to zero; an auto-reset event is taken by the one wait
// whose read finds it non-zero.

#include "platform/event.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

class Event {
public:
    int fd = -1;
    bool manualReset = true;
};

namespace {

// Reads the counter to zero; true when it was signalled.
bool TakeEventCounter(Event *event)
{
    uint64_t value = 0;
    for (;;) {
        ssize_t n = read(event->fd, &value, sizeof(value));
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(sizeof(value));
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
    return event;
}

bool SetEvent(Event *event)
{
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Only zero or non-zero counts: a counter already set stays set.
    if (IsEventSignalled(event))
        return true;
    uint64_t one = 1;
    for (;;) {
        ssize_t n = write(event->fd, &one, sizeof(one));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            SetLastErrorFromErrno();
            return false;
        }
        return true;
    }
}

bool ResetEvent(Event *event)
{
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    TakeEventCounter(event);
    return true;
}

bool IsEventSignalled(Event *event)
{
    if (!event)
        return false;
    struct pollfd p = {event->fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLIN);
}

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
    struct pollfd fds[kMaxWaitEvents];
    for (size_t i = 0; i < count; ++i) {
        if (!events[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = {events[i]->fd, POLLIN, 0};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait;
        const int r = PollUntil(fds, static_cast<nfds_t>(count), timeoutMs, deadline, wait);
        if (r < 0)
            return WAIT_FAILED;
        for (size_t i = 0; r > 0 && i < count; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            // Another waiter may have taken an auto-reset event meanwhile.
            if (events[i]->manualReset || TakeEventCounter(events[i]))
                return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        }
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
        int wait;
        const int r = PollUntil(fds, 2, timeoutMs, deadline, wait);
        if (r < 0)
            return WAIT_FAILED;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            return WAIT_OBJECT_0;
        if ((fds[1].revents & POLLIN) && (event->manualReset || TakeEventCounter(event)))
            return WAIT_OBJECT_0 + 1;
        if (r == 0 && wait == 0)
            return WAIT_TIMEOUT;
    }
}

}  // namespace plat
