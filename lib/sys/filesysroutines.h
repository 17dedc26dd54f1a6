// Helpers of the file routines that are not members of FileSys: temporary
// names, the permission text test, and the clock of the lock-file wait.
#pragma once

#include <cstdint>

// Writes one temporary name "t<pid>t<thread id>t<n>.tmp" (no directory) into
// buffer, which holds at least TempNameSize bytes; returns its length. n is a
// per-thread counter that grows by a random 1 to 100 per name and wraps at
// the tunable filesys.maxtmp.
constexpr int TempNameSize = 38;
int MakeTempName(char *buffer);

// True only for the text "rw" exactly.
bool IsWritablePermission(const char *text);

// The time and the pause of FileSys::CreateLock. Tests install their own so
// that a wait for another process's lock takes no real second per round.
class FileLockClock {
public:
    virtual ~FileLockClock() = default;
    // Seconds since 1970 (UTC).
    virtual int64_t Now();
    virtual void Pause(int milliseconds);

    // The clock in force; Set(nullptr) restores the real one. The clock stays
    // the caller's.
    static FileLockClock *Get();
    static void Set(FileLockClock *clock);
};
