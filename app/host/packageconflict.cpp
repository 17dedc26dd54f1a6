/*
 * Finds packages that share this package's name but belong to another family, and gets the older
 * ones removed. The scan yields one record per family, flagged when its version is newer; the
 * prompt filters out the flagged ones, asks a foreign copy that serves the pipe to stop, then
 * removes the rest one by one, blocking its thread throughout. A separate background scan only
 * logs and warns, and keeps in the settings which set it last warned about. The wait limits are
 * the shared state here, copied in and out under a mutex.
 */
#include "app/host/packageconflict.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/host/log/applogger.h"
#include "app/host/vessixapplication.h"
#include "app/provider/devedozclient.h"
#include "app/provider/namedpipeserver.h"
#include "app/service/registrysettings.h"
#include "app/ui/framelesshelper.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/package.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

std::mutex gConflictTimingsMutex;
PackageConflict::Timings gConflictTimings;

// Holds the names last warned about; under another key the same copies would be announced once
// more.
constexpr char kDormantNoticeKey[] = "dormantConflictNotified";

uint64_t ConflictPacked(const plat::PackageVersion &v)
{
    return PackedPackageVersion(v.major, v.minor, v.build, v.revision);
}

std::u16string ConflictVersionText(const plat::PackageVersion &v)
{
    return FormatPackageVersion(v.major, v.minor, v.build, v.revision);
}

// The failure of a platform call as the scan reports it.
std::string ConflictLastErrorText()
{
    // Read before anything else, since a later platform call may replace the thread's last error.
    const uint32_t code = plat::GetLastError();
    std::string text;
    if (!plat::FormatSystemMessage(code, true, text))
        text = "error " + std::to_string(code);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The cast keeps the bits, so -2147467259 prints as 0x80004005; ten characters and the terminator
// fit the buffer.
std::u16string ConflictHex(int32_t code)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<uint32_t>(code));
    return plat::Utf8ToUtf16Lenient(buffer);
}

void ConflictSleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::u16string FormatPackageVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision)
{
    return plat::Utf8ToUtf16Lenient(std::to_string(major) + "." + std::to_string(minor) + "." +
                                    std::to_string(build) + "." + std::to_string(revision));
}

uint64_t PackedPackageVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision)
{
    return (static_cast<uint64_t>(major) << 48) | (static_cast<uint64_t>(minor) << 32) |
           (static_cast<uint64_t>(build) << 16) | revision;
}

std::u16string GetCurrentPackageVersion()
{
    plat::Package self;
    if (!plat::GetCurrentPackage(self))
        return {};
    return ConflictVersionText(self.version);
}

// Empty stands for unknown: a failed query and an over-long name look the same to the caller,
// which must not treat two empty names as a match.
std::u16string GetProcessPackageFamilyName(uint32_t processId)
{
    std::u16string family;
    if (!plat::GetPackageFamilyNameOfProcess(static_cast<int>(processId), family) ||
        family.size() > plat::PACKAGE_FAMILY_NAME_MAX_LENGTH)
        return {};
    return family;
}

std::u16string GetOwnPackageFamilyName()
{
    std::u16string family;
    if (!plat::GetCurrentPackageFamilyName(family) || family.size() > plat::PACKAGE_FAMILY_NAME_MAX_LENGTH)
        return {};
    return family;
}

std::vector<ForeignPackage> FilterOlderForeignCopies(const std::vector<ForeignPackage> &foreign)
{
    std::vector<ForeignPackage> older;
    std::copy_if(foreign.begin(), foreign.end(), std::back_inserter(older),
                 [](const ForeignPackage &p) { return !p.isNewer; });
    return older;
}

std::string ForeignCopyWarning(const ForeignPackage &package, const std::u16string &ownVersion)
{
    return "Conflicting Vessix package installed: " + plat::Narrow(package.fullName) +
           " version: " + plat::Narrow(package.versionText) + " publisher: " + plat::Narrow(package.publisher) +
           " (this copy: " + plat::Narrow(ownVersion) + ")";
}

// An empty result means either that no foreign copy was found or that the scan failed; only the
// log tells the two apart.
std::vector<ForeignPackage> PackageConflict::FindForeignInstalls()
{
    plat::Package self;
    std::vector<plat::Package> listed;
    if (!plat::GetCurrentPackage(self) ||
        !plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN | plat::PACKAGE_TYPES_BUNDLE, listed)) {
        AppLog().Write(LOG_ERROR, nullptr, "PackageConflict::FindForeignInstalls", __LINE__,
                       "Foreign package scan failed: " + ConflictLastErrorText());
        return {};
    }
    const uint64_t ownVersion = ConflictPacked(self.version);
    std::vector<ForeignPackage> kept;
    // Maps a family to its position in kept. Positions survive the vector's growth, where pointers
    // would not, but not the sort below, so the map must not be used after the loop.
    std::map<std::u16string, size_t> byFamily;
    for (const plat::Package &p : listed) {
        if (p.name != self.name || p.familyName == self.familyName)
            continue;
        ForeignPackage record{p.fullName, p.familyName, p.publisher, ConflictVersionText(p.version), p.isBundle,
                              ConflictPacked(p.version) > ownVersion};
        // Only a bundle may replace a kept record, and only one that is not a bundle: main then
        // bundle, or bundle then main, leaves the bundle; two mains leave the first listed.
        auto found = byFamily.find(p.familyName);
        if (found == byFamily.end()) {
            byFamily.emplace(p.familyName, kept.size());
            kept.push_back(std::move(record));
        } else if (record.isBundle && !kept[found->second].isBundle) {
            // The bundle stands for its family: removing it removes its parts.
            kept[found->second] = std::move(record);
        }
    }
    // std::u16string compares its UTF-16 units: an ordinal order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ForeignPackage &a, const ForeignPackage &b) { return a.familyName < b.familyName; });
    return kept;
}

// Two passes, because a bundle may follow a main package of its own family in the list. Main A,
// main B, bundle B gives bundle B, main A; main B is left out because it goes with its bundle.
std::vector<std::u16string> PackageConflict::RemovalOrder(const std::vector<ForeignPackage> &packages)
{
    std::vector<std::u16string> order;
    std::set<std::u16string> bundleFamilies;
    for (const ForeignPackage &p : packages) {
        if (p.isBundle) {
            order.push_back(p.fullName);
            bundleFamilies.insert(p.familyName);
        }
    }
    for (const ForeignPackage &p : packages) {
        if (!p.isBundle && !bundleFamilies.count(p.familyName))
            order.push_back(p.fullName);
    }
    return order;
}

// Turns the asynchronous removal into a blocking call: the completion handler records the status
// and wakes the wait, which otherwise ends after timeoutMs.
bool removeOne(const std::u16string &fullName, std::u16string &error, uint32_t timeoutMs)
{
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        plat::AsyncStatus status = plat::AsyncStatus::Started;
    };
    // Shared with the handler, which may run after this function gave up.
    auto completion = std::make_shared<Completion>();
    std::shared_ptr<plat::PackageRemoval> operation = plat::RemovePackageAsync(fullName);
    operation->SetCompleted([completion](plat::AsyncStatus status) {
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->status = status;
        completion->finished = true;
        completion->done.notify_all();
    });
    plat::AsyncStatus status;
    {
        std::unique_lock<std::mutex> lock(completion->mutex);
        // The predicate covers spurious wake-ups and a handler that ran before the wait began.
        // After a timeout the status is still Started, which leads to the cancel branch.
        completion->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return completion->finished; });
        status = completion->status;
    }
    if (status == plat::AsyncStatus::Error) {
        // A removal that failed says why; only one that did not end in time
        // (or was cancelled) is reported as timed out.
        const plat::DeploymentResult result = operation->Result();
        error = fullName + u": " + result.errorText + u" (" + ConflictHex(result.extendedErrorCode) + u")";
        return false;
    }
    if (status != plat::AsyncStatus::Completed) {
        // The cancel is requested but not waited for, so the caller learns that the removal did
        // not finish, not whether the package is still there.
        operation->Cancel();
        error = fullName + u": removal timed out";
        return false;
    }
    const plat::DeploymentResult result = operation->Result();
    // A completed operation can still carry a failure code. Failure HRESULTs have the top bit set
    // and are therefore negative; zero and positive values count as success.
    if (result.extendedErrorCode < 0) {
        error = fullName + u": " + result.errorText + u" (" + ConflictHex(result.extendedErrorCode) + u")";
        return false;
    }
    AppLog().Write(LOG_INFO, nullptr, "removeOne", __LINE__, "Removed conflicting package " + plat::Narrow(fullName));
    return true;
}

// Each package gets the full time limit, so two that hang can take 2 x 120000 ms, four minutes,
// with the defaults. An empty list returns true. Failures are appended to error, which is not
// cleared first.
bool PackageConflict::RemoveForeignInstalls(const std::vector<ForeignPackage> &packages, std::u16string &error)
{
    const uint32_t timeoutMs = GetTimings().removalTimeoutMs;
    bool allRemoved = true;
    for (const std::u16string &fullName : RemovalOrder(packages)) {
        std::u16string failure;
        if (removeOne(fullName, failure, timeoutMs))
            continue;
        allRemoved = false;
        if (!error.empty())
            error += u"\n";
        error += failure;
    }
    return allRemoved;
}

// Returns a copy, so work under way keeps the limits it read even if SetTimings changes them.
PackageConflict::Timings PackageConflict::GetTimings()
{
    std::lock_guard<std::mutex> lock(gConflictTimingsMutex);
    return gConflictTimings;
}

void PackageConflict::SetTimings(const Timings &timings)
{
    std::lock_guard<std::mutex> lock(gConflictTimingsMutex);
    gConflictTimings = timings;
}

// The first connection serves only to learn the server's process id; it is closed before the
// request goes out by pipe name. process can be valid on a false return too, when the request
// failed or was refused, and the prompt uses it then to wait after the removal.
bool ShutdownPreviousCopy(plat::ProcessHandle &process)
{
    process = plat::ProcessHandle();
    plat::NamedPipe *pipe = ConnectToServicePipe(1000, NamedPipeServer::kPipeName);
    if (!pipe)
        return false;
    uint32_t processId = 0;
    const bool known = plat::GetNamedPipeServerProcessId(pipe, &processId);
    plat::CloseNamedPipe(pipe);
    if (!known)
        return false;
    const std::u16string theirs = GetProcessPackageFamilyName(processId);
    const std::u16string ours = GetOwnPackageFamilyName();
    // The same package serves the pipe, or either family is unknown: not
    // ours to shut down.
    if (theirs.empty() || ours.empty() || theirs == ours)
        return false;
    // Opened before the request, while the copy still serves the pipe; afterwards it may have
    // exited and its id may be reused. A failed open is left to the caller, which then watches the
    // pipe instead.
    plat::OpenProcessForWait(static_cast<int>(processId), process);
    std::string reply;
    if (!RequestServiceShutdown(reply, NamedPipeServer::kPipeName))
        return false;
    // Matches this exact text, without spaces; any other reply counts as a refusal.
    return reply.find("\"result\":true") != std::string::npos;
}

// Needs the unfiltered list, because a newer copy is noticed by the filtered list being shorter.
// With three copies, one of them newer, the text mentions the newer one, the details list two and
// the button label is plural.
RemovalPromptTexts MakeRemovalPromptTexts(const std::vector<ForeignPackage> &foreign)
{
    const std::vector<ForeignPackage> older = FilterOlderForeignCopies(foreign);
    RemovalPromptTexts texts;
    texts.text = QStringLiteral(
        "A previous copy of Vessix is still installed. Removing it is an expected step of the Vessix update.\n\n");
    if (older.size() < foreign.size())
        texts.text += QStringLiteral("A newer copy of Vessix is also installed; it will not be removed.\n\n");
    texts.text += QStringLiteral(
        "The previous copy is currently running and will be closed.\n\n"
        "Files on disk in your workspaces are not affected, but workspaces will need to be added again in Vessix "
        "after the removal.\n\nRemove the previous copy now?");
    for (const ForeignPackage &p : older) {
        // One arg call with three values fills the markers in a single pass, so a percent sign in
        // a name or publisher is not taken for a marker.
        texts.details += QStringLiteral("%1 (version %2)\npublisher: %3\n\n")
                             .arg(QString::fromStdU16String(p.fullName), QString::fromStdU16String(p.versionText),
                                  QString::fromStdU16String(p.publisher));
    }
    texts.details = texts.details.trimmed();
    texts.removeLabel = older.size() > 1 ? QStringLiteral("Remove previous copies")
                                         : QStringLiteral("Remove previous copy");
    return texts;
}

namespace {

void ConflictLog(int severity, const std::string &message)
{
    AppLog().Write(severity, nullptr, "promptRemoveForeignPackages", __LINE__, message);
}

// Waits until no server is left on the pipe, or gives up after the limit.
void ConflictWaitPipeGone(const PackageConflict::Timings &timings)
{
    const uint64_t start = plat::TickCount64();
    for (;;) {
        // Only file-not-found shows that no pipe instance is left; a busy pipe also fails the
        // wait, with another error, and must keep the loop going. Probing before the time check
        // gives at least one probe even with a limit of zero.
        if (!plat::WaitNamedPipe(NamedPipeServer::kPipeName, 0) &&
            plat::GetLastError() == plat::ERROR_FILE_NOT_FOUND)
            return;
        if (plat::TickCount64() - start >= timings.pipeGoneTimeoutMs) {
            ConflictLog(LOG_WARNING, "Foreign copy accepted shutdown but its pipe was still up after 10s; "
                                     "removing anyway");
            return;
        }
        ConflictSleep(timings.pipePollMs);
    }
}

void ConflictShowRemovalFailed(const std::u16string &error)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Vessix - Removal Failed"),
                    QStringLiteral("Failed to remove the previous copy:\n%1\n\nYou can remove any remaining copy "
                                   "from Windows Settings > Apps > Installed apps.")
                        .arg(QString::fromStdU16String(error)),
                    QMessageBox::NoButton);
    QPushButton *openSettings = box.addButton(QStringLiteral("Open Settings"), QMessageBox::AcceptRole);
    QPushButton *close = box.addButton(QStringLiteral("Close"), QMessageBox::RejectRole);
    // Close is the default so that pressing Enter on the error does not open Settings.
    box.setDefaultButton(close);
    InstallTitleBar(&box, CAPTION_CLOSE);
    box.exec();
    if (box.clickedButton() == openSettings)
        plat::ShellOpen("ms-settings:appsfeatures");
}

}  // namespace

bool promptRemoveForeignPackages(const std::vector<ForeignPackage> &foreign)
{
    const std::vector<ForeignPackage> older = FilterOlderForeignCopies(foreign);
    const RemovalPromptTexts texts = MakeRemovalPromptTexts(foreign);
    {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Vessix - Previous Copy Detected"), texts.text,
                        QMessageBox::NoButton);
        box.setDetailedText(texts.details);
        QPushButton *remove = box.addButton(texts.removeLabel, QMessageBox::AcceptRole);
        QPushButton *quit = box.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
        // Quit is both the default and the escape button, so neither Enter nor Escape can start a
        // removal by accident.
        box.setDefaultButton(quit);
        box.setEscapeButton(quit);
        InstallTitleBar(&box, CAPTION_CLOSE);
        box.exec();
        if (box.clickedButton() != remove)
            return false;
    }

    const PackageConflict::Timings timings = PackageConflict::GetTimings();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    plat::ProcessHandle process;
    // If accepted with a handle, the exit is awaited; if accepted without one, the pipe is
    // watched; if refused, the removal starts at once. A wait that runs out only logs a warning
    // and does not stop the removal.
    const bool accepted = ShutdownPreviousCopy(process);
    if (!accepted) {
        ConflictLog(LOG_INFO,
                    "Foreign copy did not accept the shutdown request (older build); the removal will terminate it");
    } else if (!process.IsValid()) {
        ConflictWaitPipeGone(timings);
    } else if (process.Wait(timings.exitWaitMs) != plat::WAIT_OBJECT_0) {
        ConflictLog(LOG_WARNING, "Foreign copy accepted shutdown but had not exited within 15s; removing anyway");
    }

    std::u16string error;
    const bool removed = PackageConflict::RemoveForeignInstalls(older, error);

    // A refusing copy had no reason to exit earlier, so its exit is awaited only after the
    // removal.
    if (!accepted && process.IsValid() && process.Wait(timings.exitWaitMs) != plat::WAIT_OBJECT_0)
        ConflictLog(LOG_WARNING, "Terminated foreign copy still running 15s after removal");
    process.Close();
    // Restored before the failure box opens, which would otherwise show the wait cursor.
    QApplication::restoreOverrideCursor();
    if (removed)
        return true;

    ConflictLog(LOG_ERROR, "Failed to remove conflicting package: " + plat::Narrow(error));
    ConflictShowRemovalFailed(error);
    return false;
}

// Catches everything because an exception leaving a thread's body would end the process. app may
// be gone by the time of the notice; EmitRaiseError compares the pointer with the current
// application before using it.
void RunDormantPackageScan(VessixApplication *app)
{
    try {
        const std::vector<ForeignPackage> foreign = PackageConflict::FindForeignInstalls();
        const std::u16string ownVersion = GetCurrentPackageVersion();
        QString noticeKey;
        for (const ForeignPackage &p : foreign) {
            VXLOG(LOG_WARNING) << ForeignCopyWarning(p, ownVersion);
            // Names are joined in the scan's family order, as in "A;B;", so the same set gives the
            // same key on each run. Full names include the version, so an updated foreign copy
            // brings a new notice.
            noticeKey += QString::fromStdU16String(p.fullName) + QLatin1Char(';');
        }
        VXLOG(LOG_INFO) << "Dormant package-conflict scan complete: " << static_cast<unsigned long long>(foreign.size())
                        << " foreign package(s)";
        // A failed scan also arrives here as an empty list; the stored key stays as it is.
        if (foreign.empty())
            return;
        std::unique_ptr<QSettings> settings = AppSettings();
        if (settings->value(QLatin1String(kDormantNoticeKey)).toString() == noticeKey &&
            settings->contains(QLatin1String(kDormantNoticeKey)))
            return;
        VXLOG(LOG_WARNING) << "Raising dormant package-conflict notice for: " << noticeKey.toStdU16String();
        EmitRaiseError(app, u"warning",
                       u"Another copy of Vessix is installed. Remove it from Windows Settings > Apps > Installed apps.");
        // Stored after the notice is raised, so an exception on the way leaves the old key and the
        // next scan warns again.
        settings->setValue(QLatin1String(kDormantNoticeKey), noticeKey);
        settings->sync();
    } catch (...) {
        VXLOG(LOG_ERROR) << "Dormant package-conflict scan failed unexpectedly";
    }
}
