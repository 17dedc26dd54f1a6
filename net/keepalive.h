// The interface a long network wait polls to learn whether its caller still
// wants the result.
#pragma once

class KeepAlive {
public:
    virtual ~KeepAlive() = default;

    // Nonzero while the work should go on.
    virtual int IsAlive() = 0;
    // Milliseconds between two polls of IsAlive while a transport waits; a value
    // below 1 makes the waiter use its own interval.
    virtual int PollInterval() { return 500; }
    // The same interval, under the name callers outside the transports use.
    int GetPollInterval() { return PollInterval(); }
};
