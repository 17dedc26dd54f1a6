// The single-instance guard and the start-up decision.
//
// Only one copy of Vessix serves a user: the pipe, the sync roots and the
// shell classes exist once per user. The guard is the user's instance lock
// (plat::InstanceLock): a lock on a file in a folder of the user's own, the
// same for every copy of the user on this machine however it was started,
// which the running copy holds until it releases it or ends. No other user
// can make, hold or remove it, and a copy that dies lets it go with it.
//
// When another copy holds the guard, the start-up decision tells the user
// why this one ends (nothing for a start by the system), or, when an older
// copy of the package runs, offers to remove it and then takes the guard over.
//
//   std::unique_ptr<InstanceGuard> guard;
//   if (!DecideStartup(guard, startedBySystem))
//       return 1;                 // the guard has been released already
//   ... run ...
//   ReleaseInstanceGuard(guard);
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/instancelock.h"

struct ForeignPackage;

// The SHA-1 of the UTF-8 bytes of key followed by those of salt, as 40
// lower-case hexadecimal digits.
QString MakeInstanceKey(const QString &key, const QString &salt);

class InstanceGuard {
public:
    // Opens the lock of that key (its name is the key's hash). A copy that
    // died holding it has let it go already.
    explicit InstanceGuard(const QString &baseKey = QStringLiteral("Vessix"));
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    // Whether another process holds the guard; false once this one does.
    // Only looks: it never keeps another copy from taking the guard.
    bool IsAnotherRunning();
    // Takes the guard when nobody holds it: true when this process now owns it
    // (and holds it until Release).
    bool TryToRun();
    // Gives the guard up. Idempotent.
    void Release();

    bool IsOwner() const;
    // False when the lock could not be had in a folder of the user's own:
    // the guard then never runs and tells of no other copy.
    bool IsUsable() const { return lock_.IsOpen(); }
    // The name of the lock: the key's hash.
    const QString &LockName() const { return lockName_; }
    // The lock's file; empty when the guard is not usable.
    QString LockFile() const { return QString::fromStdString(lock_.File().Text()); }

private:
    QString baseKey_;
    QString lockName_;
    plat::InstanceLock lock_;
};

// Releases the guard and destroys it (the pointer becomes null); nothing when
// it is null already.
void ReleaseInstanceGuard(std::unique_ptr<InstanceGuard> &guard);

// Whether the arguments mark a start by the system: any argument after the
// program path equal to "-Embedding", "/Embedding" or "watchdog-restart",
// without regard to case.
bool IsStartedBySystem(int argc, char **argv);

// The rows of the start-up decision, in the order they are tried.
enum class StartupRow {
    Start = 1,            // this process owns the guard
    SilentExit = 2,       // started by the system while another copy runs
    AlreadyRunning = 3,   // the same package runs (or nothing tells otherwise)
    NewerCopyRunning = 4, // another family runs that is not an older copy
    OfferRemoval = 5,     // an older copy runs: offer to remove it
};

// The decision proper: the first row whose condition holds.
StartupRow ChooseStartupRow(bool owner, bool startedBySystem, const std::vector<ForeignPackage> &foreign,
                            const std::u16string &runningFamily, const std::u16string &ownFamily);

// The pauses of the decision's retry loops. Tests shorten them; the defaults
// are the program's.
struct StartupTimings {
    int pipeAttempts = 4;
    uint32_t pipeConnectMs = 1000;
    uint32_t pipeRetryMs = 250;
    int guardAttempts = 20;
    uint32_t guardRetryMs = 500;
};
StartupTimings GetStartupTimings();
void SetStartupTimings(const StartupTimings &timings);

// Whether the decision's messages are shown as message boxes. A platform
// that draws offscreen (no display) shows nobody a box, and nobody could
// close one: there each message goes to standard error instead, and a
// question gets its cautious answer (keep the other copy). Tests that answer
// the boxes themselves force them on.
bool StartupBoxesVisible();
void ForceStartupBoxesVisible(bool force);

// The start-up decision, run once by main after the application object
// exists: builds the guard into `guard` and answers true when this process may
// start (it then owns the guard). False after the records and message boxes
// of the outcome; the guard has then been released and main returns 1.
bool DecideStartup(std::unique_ptr<InstanceGuard> &guard, bool startedBySystem);
