// The current character-set id of the process, with a per-thread override that
// keeps one thread's changes (a running script's) away from the others.
#pragma once

class GlobalCharSet {
public:
    // The calling thread's own id when its override is on, else the process value.
    static int Get();
    // Stores into the thread's own id when its override is on, else into the
    // process value.
    static void Set(int id);
    // Turns the calling thread's override on or off; in both cases the thread's
    // own id starts from the process value.
    static void SetPerThread(bool on);
};
