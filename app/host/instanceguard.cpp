/*
 * Settles at start whether this process may run, and tells the user why when it may not.
 * DecideStartup builds the guard and tries to take it; only when that fails for a start by the
 * user does it look for foreign packages and ask over the pipe which family is running.
 * ChooseStartupRow turns those facts into one row without side effects, and DecideStartup then
 * acts on the row with log records, boxes or a removal followed by new tries for the guard. On
 * true the caller holds an owned guard; on false the pointer is null again.
 */
#include "app/host/instanceguard.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QMessageBox>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/host/log/applogger.h"
#include "app/host/packageconflict.h"
#include "app/provider/devedozclient.h"
#include "app/provider/namedpipeserver.h"
#include "app/ui/framelesshelper.h"
#include "app/ui/theme.h"
#include "platform/error.h"
#include "platform/pipe.h"

namespace {

// Held only while the timings are copied in or out, so a decision under way keeps the copy it
// began with even if SetStartupTimings is called meanwhile.
std::mutex gStartupTimingsMutex;
StartupTimings gStartupTimings;

void GuardSleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::atomic<bool> gForceStartupBoxes{false};

// A start-up message box: nothing else of the program exists yet, so it has no
// parent; the toolkit gives it its single OK button. Where it could not be
// seen, the console gets the message.
void GuardShowBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    // exec() returns only when the box is closed, so a box nobody can see would hold the process
    // here for good.
    if (!StartupBoxesVisible()) {
        std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::NoButton, nullptr,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    InstallTitleBar(&box, CAPTION_CLOSE);
    box.exec();
}

// The package family of the process that serves the pipe: asked a few times,
// as a copy that is starting may not serve it yet. Empty when no attempt gave
// an answer.
std::u16string GuardRunningFamily(const StartupTimings &timings)
{
    // With the defaults the pauses alone add up to 4 x 250 = 1000 ms, as a failed last attempt
    // sleeps too; the time spent connecting comes on top.
    for (int attempt = 0; attempt < timings.pipeAttempts; ++attempt) {
        if (plat::NamedPipe *pipe = ConnectToServicePipe(timings.pipeConnectMs, NamedPipeServer::kPipeName)) {
            uint32_t processId = 0;
            const bool known = plat::GetNamedPipeServerProcessId(pipe, &processId);
            // Closed before the result is looked at, so that both the return and the retry leave
            // no pipe open. A known process ends the loop even if its family name comes back
            // empty.
            plat::CloseNamedPipe(pipe);
            if (known)
                return GetProcessPackageFamilyName(processId);
        }
        QCoreApplication::processEvents();
        GuardSleep(timings.pipeRetryMs);
    }
    return {};
}

}  // namespace

QString MakeInstanceKey(const QString &key, const QString &salt)
{
    // The two parts are joined without a separator: "ab" with "c" hashes like "a" with "bc". The
    // default guard's name is the hash of "Vessix_instanceLock"; a copy that used another key or
    // salt would take a different lock and run alongside.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key.toUtf8());
    hash.addData(salt.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

InstanceGuard::InstanceGuard(const QString &baseKey)
    : baseKey_(baseKey), lockName_(MakeInstanceKey(baseKey, QStringLiteral("_instanceLock")))
{
    // The lock lies in a folder of the user's own, never in the shared /tmp
    // nor in a namespace every user shares (System V keys), where another
    // user could take the guard's name first and so hold it or fake it.
    if (!lock_.Open(lockName_.toStdString()))
        VXLOG(LOG_ERROR) << "No private folder for the single-instance guard: " << plat::CodeBytes(plat::GetLastError());
}

InstanceGuard::~InstanceGuard()
{
    Release();
}

bool InstanceGuard::IsAnotherRunning()
{
    return lock_.IsHeldElsewhere();
}

bool InstanceGuard::TryToRun()
{
    if (!IsUsable())
        return false;
    if (lock_.TryAcquire())
        return true;
    // ERROR_ALREADY_EXISTS is the ordinary case of another copy holding the lock and is left to
    // the caller to report; other errors are logged here, since the caller sees the same false for
    // both.
    if (plat::GetLastError() != plat::ERROR_ALREADY_EXISTS)
        VXLOG(LOG_ERROR) << "The single-instance guard could not be taken: " << plat::CodeBytes(plat::GetLastError());
    return false;
}

void InstanceGuard::Release()
{
    lock_.Release();
}

bool InstanceGuard::IsOwner() const
{
    return lock_.IsHeld();
}

void ReleaseInstanceGuard(std::unique_ptr<InstanceGuard> &guard)
{
    // VessixMain calls this again after a refused start, when DecideStartup has already emptied
    // the pointer.
    if (!guard)
        return;
    guard->Release();
    guard.reset();
}

bool IsStartedBySystem(int argc, char **argv)
{
    // The whole argument must match: "-embedding" counts, "--embedding" does not.
    // ParseHostArguments keeps its own list of the same three markers, so a change here needs the
    // same change there.
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        for (const char *marker : {"-Embedding", "/Embedding", "watchdog-restart"}) {
            if (argument.compare(QLatin1String(marker), Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

StartupRow ChooseStartupRow(bool owner, bool startedBySystem, const std::vector<ForeignPackage> &foreign,
                            const std::u16string &runningFamily, const std::u16string &ownFamily)
{
    if (owner)
        return StartupRow::Start;
    if (startedBySystem)
        return StartupRow::SilentExit;
    // An empty name means the family is unknown and counts as no difference, so an unanswered pipe
    // leads to AlreadyRunning and never to an offer of removal.
    const bool familiesDiffer = !runningFamily.empty() && !ownFamily.empty() && runningFamily != ownFamily;
    if (foreign.empty() || !familiesDiffer)
        return StartupRow::AlreadyRunning;
    // An older copy that is merely installed is not enough; it must be the one running. If the
    // older copies are A and B, running A gives OfferRemoval, while running C gives
    // NewerCopyRunning.
    bool runningIsOlder = false;
    for (const ForeignPackage &older : FilterOlderForeignCopies(foreign)) {
        if (older.familyName == runningFamily)
            runningIsOlder = true;
    }
    return runningIsOlder ? StartupRow::OfferRemoval : StartupRow::NewerCopyRunning;
}

StartupTimings GetStartupTimings()
{
    std::lock_guard<std::mutex> lock(gStartupTimingsMutex);
    return gStartupTimings;
}

void SetStartupTimings(const StartupTimings &timings)
{
    std::lock_guard<std::mutex> lock(gStartupTimingsMutex);
    gStartupTimings = timings;
}

bool StartupBoxesVisible()
{
    if (gForceStartupBoxes.load())
        return true;
    // The platform name is meaningful only with a GUI application; the cast also yields null when
    // no application object exists.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void ForceStartupBoxesVisible(bool force)
{
    gForceStartupBoxes = force;
}

bool DecideStartup(std::unique_ptr<InstanceGuard> &guard, bool startedBySystem)
{
    const StartupTimings timings = GetStartupTimings();
    guard = std::make_unique<InstanceGuard>();
    // Checked before TryToRun, whose false would otherwise be taken for another copy running.
    if (!guard->IsUsable()) {
        // Nothing can tell whether another copy runs: none is started.
        VXLOG(LOG_ERROR) << "Vessix cannot start: the single-instance guard is not usable";
        ReleaseInstanceGuard(guard);
        return false;
    }
    const bool owner = guard->TryToRun();

    std::vector<ForeignPackage> foreign;
    // An owner or a start by the system is decided before the foreign list is read, so the search
    // is spared there.
    if (!owner && !startedBySystem) {
        foreign = PackageConflict::FindForeignInstalls();
        const std::u16string ownVersion = GetCurrentPackageVersion();
        for (const ForeignPackage &package : foreign)
            VXLOG(LOG_WARNING) << ForeignCopyWarning(package, ownVersion);
    }
    // Without foreign packages the row is AlreadyRunning whatever family runs, so the pipe's waits
    // are skipped.
    const std::u16string runningFamily = foreign.empty() ? std::u16string() : GuardRunningFamily(timings);
    const std::u16string ownFamily = GetOwnPackageFamilyName();

    switch (ChooseStartupRow(owner, startedBySystem, foreign, runningFamily, ownFamily)) {
    case StartupRow::Start:
        return true;
    case StartupRow::SilentExit:
        VXLOG(LOG_ERROR) << "Vessix is already running!";
        break;
    case StartupRow::AlreadyRunning:
        VXLOG(LOG_ERROR) << "Vessix is already running!";
        // The theme is otherwise applied in ApplicationHost::Run, which a refused start never
        // reaches.
        ApplySavedTheme();
        GuardShowBox(QMessageBox::Warning, QStringLiteral("Vessix"), QStringLiteral("Vessix is already running!"));
        break;
    case StartupRow::NewerCopyRunning:
        VXLOG(LOG_ERROR) << "Vessix is already running (newer foreign copy holds the lock)";
        ApplySavedTheme();
        GuardShowBox(QMessageBox::Information, QStringLiteral("Vessix - Newer Copy Installed"),
                     QStringLiteral("A newer copy of Vessix is installed and running, so this copy will close.\n\n"
                                    "To remove either copy, use Windows Settings > Apps > Installed apps."));
        break;
    case StartupRow::OfferRemoval:
        ApplySavedTheme();
        if (!StartupBoxesVisible()) {
            VXLOG(LOG_ERROR) << "Vessix is already running!";
            GuardShowBox(QMessageBox::Warning, QStringLiteral("Vessix"), QStringLiteral("Vessix is already running!"));
        } else if (promptRemoveForeignPackages(foreign)) {
            // The other copy may need time to let the lock go, so each try follows a pause: 20 x
            // 500 ms, about ten seconds by default. Success returns at once, past the release
            // below, with the guard owned.
            for (int attempt = 0; attempt < timings.guardAttempts; ++attempt) {
                QCoreApplication::processEvents();
                GuardSleep(timings.guardRetryMs);
                if (guard->TryToRun())
                    return true;
            }
            VXLOG(LOG_ERROR) << "Vessix is already running!";
            GuardShowBox(QMessageBox::Warning, QStringLiteral("Vessix - Restart Required"),
                         QStringLiteral("The previous copy was removed, but Vessix could not finish starting.\n\n"
                                        "Please start Vessix again from the Start menu."));
        } else {
            VXLOG(LOG_ERROR) << "Vessix is already running!";
        }
        break;
    }
    // Each refused row breaks out to here.
    ReleaseInstanceGuard(guard);
    return false;
}
