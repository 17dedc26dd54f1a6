#include "app/host/instanceguard.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSharedMemory>
#include <QSystemSemaphore>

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
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "platform/text.h"

namespace {

std::mutex gStartupTimingsMutex;
StartupTimings gStartupTimings;

// The toolkit derives each kernel object's name from its key. The keys are
// the same for every user, so the user's identity is added to make the
// objects per user, as the user's logon session makes them elsewhere.
QString GuardPerUserKey(const QString &key)
{
    return key + QLatin1Char('.') + QString::fromStdU16String(plat::GetUserSidString());
}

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
    for (int attempt = 0; attempt < timings.pipeAttempts; ++attempt) {
        if (plat::NamedPipe *pipe = ConnectToServicePipe(timings.pipeConnectMs, NamedPipeServer::kPipeName)) {
            uint32_t processId = 0;
            const bool known = plat::GetNamedPipeServerProcessId(pipe, &processId);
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
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key.toUtf8());
    hash.addData(salt.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

InstanceGuard::InstanceGuard(const QString &baseKey)
    : baseKey_(baseKey),
      memLockKey_(MakeInstanceKey(baseKey, QStringLiteral("_memLockKey"))),
      sharedmemKey_(MakeInstanceKey(baseKey, QStringLiteral("_sharedmemKey")))
{
    // The toolkit keys its kernel objects by files in its temporary folder
    // (TMPDIR, else /tmp), where any user could make them first and so hold
    // the guard or fake it. They are made in a folder only this user can
    // write instead, and a kernel object of another user at their keys is
    // refused. The folder is the toolkit's temporary folder only while the
    // objects take their names: this runs on the GUI thread before any
    // worker thread exists.
    //
    // The segment is then addressed by its key file's path itself, fixed
    // here: by a plain key the toolkit would name the file anew, in whatever
    // TMPDIR is by then, at each attach and create, and would put a lock of
    // its own beside it. That lock would lie in the shared /tmp when TMPDIR is
    // unset, and a copy looking for a crashed owner's segment after TMPDIR is
    // restored would look there too, find nothing, and leave the segment to
    // say that the dead owner still runs. The guard's own semaphore already
    // serialises every step on the segment, so the toolkit's lock is not
    // needed.
    plat::PosixPath folder;
    QString semaphoreFile;
    if (!plat::PrivateObjectDirectory(folder)) {
        VXLOG(LOG_ERROR) << "No private folder for the single-instance guard: " << plat::CodeBytes(plat::GetLastError());
        return;
    }
    {
        const QByteArray savedTmpdir = qgetenv("TMPDIR");
        const bool hadTmpdir = qEnvironmentVariableIsSet("TMPDIR");
        qputenv("TMPDIR", QByteArray::fromStdString(folder.Text()));
        segment_ = std::make_unique<QSharedMemory>();
        segment_->setNativeKey(QSharedMemory(GuardPerUserKey(sharedmemKey_)).nativeKey());
        lock_ = std::make_unique<QSystemSemaphore>(GuardPerUserKey(memLockKey_), 1, QSystemSemaphore::Open);
        // The toolkit names a semaphore's key file as it names a segment's,
        // with its own prefix in place of the segment's.
        semaphoreFile = QSharedMemory(GuardPerUserKey(memLockKey_)).nativeKey();
        const QString segmentPrefix = QStringLiteral("qipc_sharedmemory_");
        const qsizetype at = semaphoreFile.lastIndexOf(QLatin1Char('/')) + 1;
        if (semaphoreFile.mid(at).startsWith(segmentPrefix))
            semaphoreFile.replace(at, segmentPrefix.size(), QStringLiteral("qipc_systemsem_"));
        if (hadTmpdir)
            qputenv("TMPDIR", savedTmpdir);
        else
            qunsetenv("TMPDIR");
    }
    // The segment's key file is made at its first attach; it is made now so
    // that its key can be looked at before anything is attached.
    static_cast<void>(QFile(segment_->nativeKey()).open(QIODevice::WriteOnly | QIODevice::NewOnly));
    // Only the guard's own two key files are looked at, each for the kind of
    // object it keys: another file in the folder, or an object of the other
    // kind, may share a key with anything, as a key is 16 bits of an inode.
    // The semaphore's file exists once the semaphore is open; if the name
    // worked out above is not there, the guard is refused rather than left
    // unchecked.
    if (!QFileInfo::exists(semaphoreFile) ||
        !plat::SharedObjectsAreOwn({plat::PosixPath(semaphoreFile.toStdString())}, 'Q', plat::kSemaphoreObjects) ||
        !plat::SharedObjectsAreOwn({plat::PosixPath(segment_->nativeKey().toStdString())}, 'Q',
                                   plat::kSharedMemoryObjects)) {
        VXLOG(LOG_ERROR) << "The single-instance guard's kernel objects belong to another user: refused";
        lock_.reset();
        segment_.reset();
        return;
    }

    // A segment outlives a process that died holding it. Attaching and
    // detaching once removes it when nobody else holds it, and leaves the
    // segment of a live owner alone.
    lock_->acquire();
    {
        QSharedMemory leftover;
        leftover.setNativeKey(segment_->nativeKey());
        leftover.attach(QSharedMemory::ReadWrite);
    }
    lock_->release();
}

InstanceGuard::~InstanceGuard()
{
    Release();
}

bool InstanceGuard::IsAnotherRunning()
{
    if (!IsUsable() || segment_->isAttached())
        return false;
    lock_->acquire();
    const bool attached = segment_->attach(QSharedMemory::ReadWrite);
    if (attached)
        segment_->detach();
    lock_->release();
    return attached;
}

bool InstanceGuard::TryToRun()
{
    if (!IsUsable() || IsAnotherRunning())
        return false;
    lock_->acquire();
    const bool created = segment_->create(8, QSharedMemory::ReadWrite);
    lock_->release();
    if (created)
        return true;
    lock_->acquire();
    if (segment_->isAttached())
        segment_->detach();
    lock_->release();
    return false;
}

void InstanceGuard::Release()
{
    if (!segment_ || !lock_)
        return;
    lock_->acquire();
    if (segment_->isAttached())
        segment_->detach();
    lock_->release();
}

bool InstanceGuard::IsOwner() const
{
    return segment_ && segment_->isAttached();
}

void ReleaseInstanceGuard(std::unique_ptr<InstanceGuard> &guard)
{
    if (!guard)
        return;
    guard->Release();
    guard.reset();
}

bool IsStartedBySystem(int argc, char **argv)
{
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
    const bool familiesDiffer = !runningFamily.empty() && !ownFamily.empty() && runningFamily != ownFamily;
    if (foreign.empty() || !familiesDiffer)
        return StartupRow::AlreadyRunning;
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
    if (!guard->IsUsable()) {
        // Nothing can tell whether another copy runs: none is started.
        VXLOG(LOG_ERROR) << "Vessix cannot start: the single-instance guard is not usable";
        ReleaseInstanceGuard(guard);
        return false;
    }
    const bool owner = guard->TryToRun();

    std::vector<ForeignPackage> foreign;
    if (!owner && !startedBySystem) {
        foreign = PackageConflict::FindForeignInstalls();
        const std::u16string ownVersion = GetCurrentPackageVersion();
        for (const ForeignPackage &package : foreign)
            VXLOG(LOG_WARNING) << ForeignCopyWarning(package, ownVersion);
    }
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
    ReleaseInstanceGuard(guard);
    return false;
}
