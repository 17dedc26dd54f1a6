// The provider object: construction, start and stop, registration of the
// sync root with the shell, its search scope and its connection.

#include "app/provider/vessixprovider.h"

#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/syncroot.h"
#include "platform/text.h"

namespace {

const char kStartLabel[] = "VessixProvider::Start";
const char kRegisterLabel[] = "VessixProvider::RegisterWithShell";
const char kPolicyLabel[] = "VessixProvider::EnsureSyncRootHydrationPolicy";
const char kUnregisterLabel[] = "VessixProvider::Unregister";
const char kIndexerLabel[] = "VessixProvider::AddFolderToSearchIndexer";
const char kConnectLabel[] = "VessixProvider::ConnectSyncRootTransferCallbacks";
const char kDisconnectLabel[] = "VessixProvider::DisconnectSyncRootTransferCallbacks";
const char kCallbackLabel[] = "VessixProvider::LogCallback";
const char kEnsureLabel[] = "VessixProvider::EnsureSyncRootConnection";

// GetSyncRootId joins this with the user's SID and the workspace name. The id is the key for both
// lookup and removal, so a changed prefix leaves earlier registrations where neither
// RegisterWithShell nor Unregister finds them.
constexpr char16_t kSyncRootIdPrefix[] = u"Vantorix.Quend.Core.Vessix.Provider";
constexpr char16_t kDisplayNamePrefix[] = u"Vessix Workspace - ";
constexpr char16_t kIconSuffix[] = u"\\vessix\\vessix.exe,0";
// SameRegistration compares this too, so a new version makes the next registration count as
// changed and gives it the settle delay before its policy is read.
constexpr char16_t kVersion[] = u"2026.1.3073909";

// Failures of the status UI's handlers that mean the handler's object is gone.
constexpr plat::HRESULT kServerUnavailable = plat::MakeHResult(0x800706BA);
constexpr plat::HRESULT kScriptCannotExecute = plat::MakeHResult(0x89020001);

// Guards the handlers, factory and sources below, which all providers of the process share. Users
// copy a hook under the lock and call it after release. EnsureSyncRootConnection takes this mutex
// while it holds connectionMutex, so code holding this one must not take connectionMutex.
std::mutex providerHooksMutex;
VessixProvider::FetchHandler fetchHandler = nullptr;
VessixProvider::CancelHandler cancelHandler = nullptr;
VessixProvider::WatcherFactory watcherFactory;
VessixProvider::InstalledLocationSource installedLocationSource;
// Atomic rather than guarded by the hooks mutex; RegisterWithShell reads it once for each check it
// starts.
std::atomic<int64_t> registrationSettleMs{1000};
VessixProvider::ProbeSource probeSource;

// Takes two views of the connection: the status behind the connection key, and the status recorded
// for the sync root at the path. They can disagree, so each result is returned with its own
// HRESULT and EnsureSyncRootConnection weighs them.
VessixProvider::ProbeReading ReadProbeFromCloudFiles(plat::CfConnectionKey key, const std::u16string &clientPath)
{
    VessixProvider::ProbeReading reading;
    // Preset so that a failed query still leaves a defined status, one that reads as disconnected.
    plat::CfSyncProviderStatus status = plat::CF_PROVIDER_STATUS_DISCONNECTED;
    reading.queryResult = plat::CfQuerySyncProviderStatus(key, &status);
    reading.queriedStatus = status;
    // Words of 8 bytes give the storage the alignment that the cast to the info structure needs:
    // 1576 / 8 = 197 words, exactly the 1576 bytes passed as the size.
    std::vector<uint64_t> buffer(1576 / 8, 0);
    reading.pathResult = plat::CfGetSyncRootInfoByPath(plat::WinPath(clientPath), plat::CF_SYNC_ROOT_INFO_STANDARD,
                                                       buffer.data(), 1576, nullptr);
    // The buffer holds a valid structure only after success; otherwise pathStatus keeps its
    // initial value and pathResult tells the caller not to use it.
    if (plat::Succeeded(reading.pathResult))
        reading.pathStatus = reinterpret_cast<const plat::CfSyncRootStandardInfo *>(buffer.data())->providerStatus;
    return reading;
}

// A failure of a registration step, with its HRESULT and message.
struct RegistrationFailure {
    plat::HRESULT hr;
    std::string message;
};

// Turns a failed HRESULT into a RegistrationFailure, so that the steps of RegisterWithShell can
// run in sequence and share one place for logging. A success code passes through.
void CheckRegistration(plat::HRESULT hr)
{
    if (plat::Failed(hr))
        throw RegistrationFailure{hr, plat::HResultMessage(hr)};
}

// Derives the install folder from the running executable by cutting two path components, the file
// name and its folder: /opt/suite/bin/tool becomes /opt/suite. The result is empty when the module
// name or its Windows form cannot be had.
std::u16string DefaultInstalledLocation()
{
    std::string exe;
    if (!plat::GetModuleFileName(exe) || exe.empty())
        return {};
    for (int i = 0; i < 2; ++i) {
        size_t slash = exe.rfind('/');
        // A path without a further slash, or with only the leading one, is cut to its first
        // character, so /tool becomes / and a second pass leaves it there instead of emptying it.
        exe.erase(slash == std::string::npos || slash == 0 ? 1 : slash);
    }
    plat::WinPath win;
    if (!plat::ToWinPath(plat::PosixPath(exe), plat::DefaultStyle(), win))
        return {};
    return win.Text();
}

// Fails a fetch that no handler takes: the reader gets an error instead of
// waiting for the fetch timeout.
void FailFetch(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    // The three keys are copied from the request so that the failure reaches the fetch that is
    // waiting and no other.
    plat::CfOperationInfo op;
    op.connectionKey = info->connectionKey;
    op.transferKey = info->transferKey;
    op.requestKey = info->requestKey;
    plat::CfOperationParameters p;
    p.completionStatus = plat::CF_STATUS_UNSUCCESSFUL;
    // The failure covers exactly the required range: a read that needs 4096 bytes from offset 8192
    // has those 4096 bytes failed.
    p.offset = params->fetchData.requiredFileOffset;
    p.length = params->fetchData.requiredLength;
    plat::CfExecute(&op, &p);
}

// Whether an earlier registration is the one about to be made: registering
// it again changes nothing the shell applies.
bool SameRegistration(const plat::SyncRootInfo &a, const plat::SyncRootInfo &b)
{
    // RegisterWithShell skips the settle delay when this holds. A field that it starts to fill in
    // must be compared here as well, or a change to that field would pass for an unchanged
    // registration and the policy would be read too early.
    return a.id == b.id && a.path == b.path && a.displayNameResource == b.displayNameResource &&
           a.iconResource == b.iconResource && a.hydrationPolicy == b.hydrationPolicy &&
           a.hydrationPolicyModifier == b.hydrationPolicyModifier && a.populationPolicy == b.populationPolicy &&
           a.inSyncPolicy == b.inSyncPolicy && a.version == b.version &&
           a.showSiblingsAsGroup == b.showSiblingsAsGroup && a.hardlinkPolicy == b.hardlinkPolicy &&
           a.protectionMode == b.protectionMode && a.allowPinning == b.allowPinning &&
           a.recycleBinUri == b.recycleBinUri && a.context == b.context &&
           a.itemPropertyDefinitions == b.itemPropertyDefinitions;
}

}  // namespace

// Sets both handlers for all providers in the process. With a null fetch handler OnFetchData fails
// each fetch at once; with a null cancel handler cancellations are ignored.
void VessixProvider::SetCallbackHandlers(FetchHandler fetch, CancelHandler cancel)
{
    std::lock_guard<std::mutex> lock(providerHooksMutex);
    fetchHandler = fetch;
    cancelHandler = cancel;
}

void VessixProvider::SetWatcherFactory(WatcherFactory factory)
{
    std::lock_guard<std::mutex> lock(providerHooksMutex);
    watcherFactory = std::move(factory);
}

void VessixProvider::SetInstalledLocationSource(InstalledLocationSource source)
{
    std::lock_guard<std::mutex> lock(providerHooksMutex);
    installedLocationSource = std::move(source);
}

// Asks the installed source if there is one, else derives the folder from the executable. The
// source runs outside the hooks lock, so it may itself call the setters.
std::u16string VessixProvider::InstalledLocation()
{
    InstalledLocationSource source;
    {
        std::lock_guard<std::mutex> lock(providerHooksMutex);
        source = installedLocationSource;
    }
    return source ? source() : DefaultInstalledLocation();
}

void VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds delay)
{
    registrationSettleMs = delay.count();
}

VessixProvider::VessixProvider(std::u16string clientPath_, std::u16string clientName_,
                               HydrationProgressCallback hydrationProgress, ErrorCallback error,
                               LoginPromptCallback loginPrompt)
    : clientPath(std::move(clientPath_)),
      clientName(std::move(clientName_)),
      statusUIChanged(std::make_shared<std::vector<StatusDelegate>>()),
      hydrationProgressCallback(hydrationProgress),
      errorCallback(error),
      loginPromptCallback(loginPrompt)
{
    knownFolders.max_load_factor(1.0f);
}

// Stop comes first because the cloud-files layer holds a raw pointer to this object as its
// callback context; the connection must be gone and running callbacks finished before the members
// die.
VessixProvider::~VessixProvider()
{
    Stop();
    // Ended a second time because a re-registration from EnsureSyncRootConnection can start a new
    // check after Stop has ended the earlier one, and destroying a std::thread that is still
    // joinable terminates the process.
    EndPolicyCheck();
    std::unique_lock<std::shared_mutex> lock(statusUIChangedLock);
    statusUIChanged.reset();
}

// --- Start and stop -------------------------------------------------------------------------

bool VessixProvider::Start()
{
    // Both parts are needed for the sync root id and its context, so nothing is created or
    // registered when either is empty.
    if (clientPath.empty() || clientName.empty())
        return false;
    plat::CreateDirectory(plat::WinPath(clientPath));  // an existing folder is fine
    // Advisory: a failure is logged there and the start goes on.
    AddFolderToSearchIndexer();
    // Must come before the connection, which needs a registered root. This is the last step whose
    // failure makes Start return false; a missing connection or watcher still counts as started.
    if (!RegisterWithShell())
        return false;
    EnsureSyncRootConnection();  // a failed first connection is retried by the health monitor

    WatcherFactory factory;
    {
        std::lock_guard<std::mutex> lock(providerHooksMutex);
        factory = watcherFactory;
    }
    // No factory, or one that returns null, means that the provider runs without a watcher.
    std::unique_ptr<ProviderWatcher> made = factory ? factory() : nullptr;
    if (made) {
        std::lock_guard<std::mutex> lock(watcherMutex);
        watcher = std::move(made);
        try {
            watcher->Start(clientPath);
        } catch (...) {
            provider_log::Write(provider_log::kError, kStartLabel, "Failed to start the directory watcher!");
            // A watcher that could not start is dropped, so HasWatcher then reports false and Stop
            // has nothing to join.
            watcher.reset();
        }
    }
    return true;
}

bool VessixProvider::Stop()
{
    // Comes before the early return, so even a repeated Stop ends a check that was started in the
    // meantime.
    EndPolicyCheck();
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        if (stopped)
            return true;
    }
    // Disconnecting first cuts off new callbacks and sets stopped, after which
    // EnsureSyncRootConnection returns without reconnecting. Only then does it make sense to wait
    // for the callbacks still running.
    DisconnectSyncRootTransferCallbacks();
    {
        std::unique_lock<std::mutex> lock(callbackMutex);
        shuttingDown = true;
        // Waits without a time limit until each running callback has left GuardedCallback. Stop
        // must therefore not be called from a fetch or cancel handler, whose own entry would keep
        // the count above zero.
        callbacksDrained.wait(lock, [this] { return callbacksInFlight == 0; });
    }
    std::unique_ptr<ProviderWatcher> gone;
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        // The watcher is moved out so that its threads are joined without watcherMutex held; a
        // watcher thread blocked on that mutex, for example in HasWatcher, would otherwise never
        // end.
        gone = std::move(watcher);
    }
    gone.reset();  // cancels the watcher and joins its threads
    return true;
}

// --- Registration -------------------------------------------------------------------------------

std::u16string VessixProvider::GetSyncRootId() const
{
    // Builds prefix!SID!name, so two users, or two workspaces of one user, get different ids.
    // Throws when the SID cannot be read; RegisterWithShell and Unregister both catch that.
    std::u16string sid = plat::GetUserSidString();
    if (sid.empty())
        throw std::runtime_error("ConvertSidToStringSid failed");
    return std::u16string(kSyncRootIdPrefix) + u"!" + sid + u"!" + clientName;
}

bool VessixProvider::RegisterWithShell()
{
    // Set when the shell already holds an identical registration; it decides only how long the
    // policy check waits, as the root is registered again either way.
    bool inPlace = false;
    try {
        plat::SyncRootInfo info;
        info.id = GetSyncRootId();
        // The folder must exist, as the shell's folder lookup demands.
        plat::PosixPath mapped;
        if (!plat::MapPath(plat::WinPath(clientPath), mapped))
            CheckRegistration(plat::HResultFromLastError());
        uint32_t attributes = plat::GetFileAttributes(plat::WinPath(clientPath));
        if (attributes == plat::INVALID_FILE_ATTRIBUTES)
            CheckRegistration(plat::HResultFromLastError());
        // A plain file at the workspace path has attributes too, so it must be refused separately,
        // with the error for an invalid directory.
        if (!(attributes & plat::FILE_ATTRIBUTE_DIRECTORY))
            CheckRegistration(plat::HResultFromWin32(plat::ERROR_DIRECTORY));
        info.path = clientPath;
        info.displayNameResource = kDisplayNamePrefix + clientName;
        info.iconResource = InstalledLocation() + kIconSuffix;
        info.hydrationPolicy = plat::SYNC_HYDRATION_POLICY_PARTIAL;
        info.hydrationPolicyModifier = 0;
        info.populationPolicy = plat::SYNC_POPULATION_POLICY_ALWAYS_FULL;
        info.inSyncPolicy =
            plat::SYNC_IN_SYNC_POLICY_FILE_CREATION_TIME | plat::SYNC_IN_SYNC_POLICY_DIRECTORY_CREATION_TIME;
        info.version = kVersion;
        info.showSiblingsAsGroup = false;
        info.hardlinkPolicy = plat::SYNC_HARDLINK_POLICY_ALLOWED;
        if (clientPath.empty() || clientName.empty())
            throw std::invalid_argument("Client folder or name is empty");
        // Stores the path and name as one UTF-8 text: the folder C:\work\main with the name main
        // gives C:\work\main->main.
        info.context = WideToUtf8(clientPath + u"->" + clientName);
        // The sync root declares no custom item properties.
        info.itemPropertyDefinitions.clear();
        plat::SyncRootInfo earlier;
        // The lookup must run before RegisterSyncRoot; afterwards it would find the new entry and
        // each registration would look unchanged.
        inPlace = plat::GetSyncRootById(info.id, earlier) && SameRegistration(earlier, info);
        CheckRegistration(plat::RegisterSyncRoot(info));
    } catch (const RegistrationFailure &failure) {
        provider_log::Write(provider_log::kError, kRegisterLabel,
                            "Could not register to sync root " + plat::Narrow(clientPath) + " with (0x" +
                                plat::CodeBytes(failure.hr) + ") due to: " + failure.message);
        return false;
    } catch (const std::exception &ex) {
        provider_log::Write(provider_log::kError, kRegisterLabel,
                            "Could not register to sync root " + plat::Narrow(clientPath) + " due to " + ex.what());
        return false;
    }
    // A registration that changes nothing needs no time to take effect: its
    // policy reads as registered at once. A new or changed one is left to
    // settle before its policy is read. Either check runs beside the
    // provider, so that neither this workspace's connection nor the start of
    // the others waits for it.
    StartPolicyCheck(inPlace ? std::chrono::milliseconds(0) : std::chrono::milliseconds(registrationSettleMs.load()));
    return true;
}

// Replaces the pending check, if there is one, with a new check on its own thread that first waits
// for settle. The members hold one check at a time.
void VessixProvider::StartPolicyCheck(std::chrono::milliseconds settle)
{
    // The old thread must be joined before the flag is cleared, or it could miss its cancellation
    // and go on waiting. Assigning to a std::thread that is still joinable would also terminate
    // the process.
    EndPolicyCheck();
    {
        std::lock_guard<std::mutex> lock(policyCheckMutex);
        policyCheckCancelled = false;
    }
    policyCheck = std::thread([this, settle] {
        {
            std::unique_lock<std::mutex> lock(policyCheckMutex);
            // The predicate is tested before waiting and again at the time limit. A settle of 0
            // therefore goes straight on to the check, while a cancellation during the default
            // 1000 ms wakes the thread at once and skips it.
            if (policyCheckWake.wait_for(lock, settle, [this] { return policyCheckCancelled; }))
                return;
        }
        try {
            EnsureSyncRootHydrationPolicy();
        } catch (const std::exception &) {
            // Only a log line could fail here; the check is advisory.
        }
    });
}

// Cancels the check and waits for its thread. A check still in its delay ends without reading the
// policy; one already reading is waited for. Calling this with no check running does no harm to a
// later one, since StartPolicyCheck clears the flag again.
void VessixProvider::EndPolicyCheck()
{
    {
        std::lock_guard<std::mutex> lock(policyCheckMutex);
        // Set under the mutex so that the change cannot fall between the waiting thread's test of
        // the flag and its sleep, where the wake-up would be lost.
        policyCheckCancelled = true;
    }
    policyCheckWake.notify_all();
    // A thread cannot join itself, so a call from the check's own thread only sets the flag.
    if (policyCheck.joinable() && policyCheck.get_id() != std::this_thread::get_id())
        policyCheck.join();
}

// Reads back the policy that is in effect for the root and logs it, with an error line when it is
// not the expected 0 and 0. It only reports: neither the registration nor the connection changes,
// and an unreadable policy ends the check with a warning.
void VessixProvider::EnsureSyncRootHydrationPolicy()
{
    // Aligned to 8 bytes because the bytes are read below as an info structure.
    alignas(8) unsigned char buffer[5160] = {};
    plat::HRESULT hr = plat::CfGetSyncRootInfoByPath(plat::WinPath(clientPath), plat::CF_SYNC_ROOT_INFO_STANDARD,
                                                     buffer, sizeof buffer, nullptr);
    if (plat::Failed(hr)) {
        provider_log::Write(provider_log::kWarning, kPolicyLabel,
                            "Could not read sync root policy for " + plat::Narrow(clientPath) + " (0x" +
                                plat::CodeBytes(hr) + "); skipping the drift check");
        return;
    }
    const auto *info = reinterpret_cast<const plat::CfSyncRootStandardInfo *>(buffer);
    std::string primary = std::to_string(info->hydrationPolicyPrimary);
    std::string modifier = std::to_string(info->hydrationPolicyModifier);
    provider_log::Write(provider_log::kInfo, kPolicyLabel,
                        "Sync root " + plat::Narrow(clientPath) + " effective hydration policy: primary=" + primary +
                            " modifier=" + modifier);
    if (info->hydrationPolicyPrimary != 0 || info->hydrationPolicyModifier != 0)
        provider_log::Write(provider_log::kError, kPolicyLabel,
                            "Sync root " + plat::Narrow(clientPath) +
                                " still carries a drifted hydration policy after re-registration (primary=" + primary +
                                " modifier=" + modifier + "); opens on this root will keep blocking for full hydration");
}

// Removes the shell's registration by its id. It leaves the connection, the callbacks and the
// watcher alone; those belong to Stop.
void VessixProvider::Unregister()
{
    plat::HRESULT hr;
    try {
        hr = plat::UnregisterSyncRoot(GetSyncRootId());
    } catch (const std::exception &) {
        // An id that cannot be built is treated as a failed removal, so both cases end in the same
        // log line and no exception reaches the caller.
        hr = plat::E_FAIL;
    }
    if (plat::Failed(hr))
        provider_log::Write(provider_log::kError, kUnregisterLabel,
                            "Could not unregister to sync root " + plat::Narrow(clientPath) + " with " +
                                plat::CodeBytes(hr) + " due to " + plat::HResultMessage(hr));
}

void VessixProvider::AddFolderToSearchIndexer()
{
    std::u16string url = u"file:///" + clientPath;
    plat::HRESULT hr = plat::AddDefaultScopeRule(url, true, 1);
    if (plat::Failed(hr)) {
        provider_log::Write(provider_log::kError, kIndexerLabel,
                            "Failed on call to AddFolderToSearchIndexer for " + plat::Narrow(url) + " with " +
                                plat::CodeBytes(hr));
        return;
    }
    provider_log::Write(provider_log::kInfo, kIndexerLabel, "Succesfully called AddFolderToSearchIndexer on " + plat::Narrow(url));
}

// --- The connection ------------------------------------------------------------------------------

void VessixProvider::SetProbeSource(ProbeSource source)
{
    std::lock_guard<std::mutex> lock(providerHooksMutex);
    probeSource = std::move(source);
}

bool VessixProvider::IsProbingSuspended()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    return probingSuspended;
}

// Makes one health pass: probes a live connection, reconnects a dead one, and connects where there
// is none. Start uses it for the first connection. True means connected as far as known, and also
// covers a stopped provider, suspended probing and a first dead reading that awaits confirmation.
// State changes are made under connectionMutex, while the user is notified after its release.
bool VessixProvider::EnsureSyncRootConnection()
{
    bool result = true;
    bool wentDown = false, cameUp = false, wasEverConnected = false;
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        if (stopped)
            return true;
        bool reconnecting = false;
        if (connected) {
            // Once probing is suspended, a connected root is taken as good without a reading, and
            // nothing below clears the flag.
            if (probingSuspended)
                return true;
            if (!statusReported) {
                // The status report made on connecting may have failed. It is tried again on each
                // pass until it succeeds, because the status readings count only after that.
                statusReported = plat::Succeeded(plat::CfUpdateSyncProviderStatus(connectionKey, plat::CF_PROVIDER_STATUS_IDLE));
                if (statusReported)
                    provider_log::Write(provider_log::kInfo, kEnsureLabel,
                                        "Provider status report recovered for " + plat::Narrow(clientPath));
            }
            ProbeSource source;
            {
                std::lock_guard<std::mutex> hooks(providerHooksMutex);
                source = probeSource;
            }
            const ProbeReading reading =
                source ? source(connectionKey, clientPath) : ReadProbeFromCloudFiles(connectionKey, clientPath);
            const bool badStatus = reading.queriedStatus == plat::CF_PROVIDER_STATUS_DISCONNECTED ||
                                   reading.queriedStatus == plat::CF_PROVIDER_STATUS_TERMINATED ||
                                   reading.queriedStatus == plat::CF_PROVIDER_STATUS_ERROR;
            const bool pathDead =
                plat::Succeeded(reading.pathResult) && reading.pathStatus == plat::CF_PROVIDER_STATUS_DISCONNECTED;
            // A root whose registration was removed behind the provider's back
            // is as good as dead: the shell no longer sends its reads here.
            const bool registrationGone = reading.pathResult == plat::CF_E_NOT_UNDER_SYNC_ROOT;
            // A failed query or a missing registration counts as dead by itself. A bad status
            // counts only after this provider has reported its own, since before that the status
            // says nothing about the connection.
            const bool dead = plat::Failed(reading.queryResult) || registrationGone ||
                              (statusReported && (badStatus || pathDead));
            // The first reading after a reconnect tests whether the reconnect helped. A good one
            // clears both counters; a dead one contradicts the successful connect.
            if (verifyAfterReconnect) {
                verifyAfterReconnect = false;
                if (!dead) {
                    contradictions = 0;
                    deadReadings = 0;
                    return true;
                }
                // Stops an endless cycle of reconnects on a root that always reads dead. Readings
                // 1 and 2 cause a reconnect, reading 3 is contradiction 1, 4 reconnects, 5 is
                // contradiction 2, 6 reconnects, and 7 is contradiction 3, which suspends probing.
                if (++contradictions >= 3) {
                    probingSuspended = true;
                    provider_log::Write(provider_log::kError, kEnsureLabel,
                                        "Probe readings contradict reconnect success for " + plat::Narrow(clientPath) +
                                            "; suspending connection health probing for this root");
                    return true;
                }
            } else if (!dead) {
                deadReadings = 0;
                return true;
            }
            // Two dead readings in a row are needed for a reconnect, so a single bad reading does
            // not cut off transfers. A dead reading just after a reconnect also counts as the
            // first of the two.
            if (++deadReadings == 1) {
                provider_log::Write(provider_log::kWarning, kEnsureLabel,
                                    "Sync root connection for " + plat::Narrow(clientPath) + " read dead once (query " +
                                        plat::CodeBytes(reading.queryResult) + ", status " +
                                        plat::CodeBytes(reading.queriedStatus) + "); awaiting confirmation");
                return true;
            }
            deadReadings = 0;
            provider_log::Write(provider_log::kError, kEnsureLabel,
                                "Sync root connection for " + plat::Narrow(clientPath) + " is dead (query " +
                                    plat::CodeBytes(reading.queryResult) + ", path " +
                                    plat::CodeBytes(reading.pathResult) + "); reconnecting");
            // The result is not used: the connection already reads dead, and a new one is made
            // below in either case.
            plat::CfDisconnectSyncRoot(connectionKey);
            connected = false;
            reconnecting = true;
        }
        // Taken before connecting, which sets everConnected; the message below must tell a
        // restored connection from a first one.
        wasEverConnected = everConnected;
        result = ConnectSyncRootTransferCallbacks();
        if (!result && SyncRootRegistrationMissing()) {
            // Connecting needs the registration: put it back, then try again.
            provider_log::Write(provider_log::kWarning, kEnsureLabel,
                                "Sync root registration for " + plat::Narrow(clientPath) +
                                    " is missing; registering it again");
            // Runs with connectionMutex held, so RegisterWithShell and the policy check it waits
            // for must not take that mutex.
            if (RegisterWithShell())
                result = ConnectSyncRootTransferCallbacks();
        }
        if (result) {
            provider_log::Write(provider_log::kInfo, kEnsureLabel,
                                "Sync root connection established for " + plat::Narrow(clientPath));
            // Set only when a dead connection was replaced in this same pass. A first connection,
            // or one made after an earlier pass failed, gets no such test.
            if (reconnecting)
                verifyAfterReconnect = true;
        }
        // Only a change of state is announced. Starting from an up state, the results failed,
        // failed, connected give one error message, then silence, then one info message.
        bool was = connectionDown.exchange(!result);
        wentDown = !result && !was;
        cameUp = result && was;
    }
    if (!wentDown && !cameUp)
        return result;
    {
        // Stop may have run since the lock was released; a stopped provider announces nothing
        // more. The lock is dropped again before the callbacks, so they may call methods that take
        // it.
        std::lock_guard<std::mutex> lock(connectionMutex);
        if (stopped)
            return result;
    }
    if (wentDown) {
        std::u16string message =
            wasEverConnected
                ? u"Vessix lost its Cloud Files connection for workspace " + clientName +
                      u"; virtual files cannot open until it is restored. Reconnecting automatically."
                : u"Vessix could not establish a Cloud Files connection for workspace " + clientName +
                      u"; virtual files cannot open yet. Retrying automatically.";
        SetProviderState(3);
        if (errorCallback)
            errorCallback(u"error", message);
    } else {
        SetProviderState(0);
        if (errorCallback)
            errorCallback(u"info", (wasEverConnected ? u"Vessix restored the Cloud Files connection for workspace "
                                                     : u"Vessix established the Cloud Files connection for workspace ") +
                                       clientName + u".");
    }
    return result;
}

// True only for the one error that says the path is under no sync root. Other failures count as
// registered, so a passing error does not cause a new registration.
bool VessixProvider::SyncRootRegistrationMissing()
{
    alignas(8) unsigned char buffer[1576] = {};
    return plat::CfGetSyncRootInfoByPath(plat::WinPath(clientPath), plat::CF_SYNC_ROOT_INFO_STANDARD, buffer,
                                         sizeof buffer, nullptr) == plat::CF_E_NOT_UNDER_SYNC_ROOT;
}

// Connects the root and records the outcome in connected, everConnected and statusReported. The
// caller must hold connectionMutex, as EnsureSyncRootConnection does.
bool VessixProvider::ConnectSyncRootTransferCallbacks()
{
    // The entry of type NONE ends the table; a new callback must be added before it.
    static const plat::CfCallbackRegistration table[] = {
        {plat::CF_CALLBACK_TYPE_FETCH_DATA, &VessixProvider::OnFetchData},
        {plat::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &VessixProvider::OnCancelFetchData},
        {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    // Passing this as the context is what lets the static callbacks find their provider again. The
    // process information asked for here supplies the command line that LogCallback writes.
    plat::HRESULT hr = plat::CfConnectSyncRoot(
        plat::WinPath(clientPath), table, this,
        plat::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | plat::CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &connectionKey);
    if (plat::Failed(hr)) {
        provider_log::Write(provider_log::kError, kConnectLabel,
                            "Could not connect to sync root " + plat::Narrow(clientPath) + " with " + plat::CodeBytes(hr));
        return false;
    }
    connected = true;
    everConnected = true;
    hr = plat::CfUpdateSyncProviderStatus(connectionKey, plat::CF_PROVIDER_STATUS_IDLE);
    // A failed report does not fail the connection. It is remembered, so that the next health pass
    // tries again and disregards status readings until then.
    statusReported = plat::Succeeded(hr);
    if (!statusReported)
        provider_log::Write(provider_log::kWarning, kConnectLabel,
                            "Could not report provider status for " + plat::Narrow(clientPath) + " with " +
                                plat::CodeBytes(hr));
    return true;
}

void VessixProvider::DisconnectSyncRootTransferCallbacks()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    provider_log::Write(provider_log::kInfo, kDisconnectLabel, std::string("Shutting down"));
    if (connected) {
        plat::HRESULT hr = plat::CfDisconnectSyncRoot(connectionKey);
        if (plat::Failed(hr))
            provider_log::Write(provider_log::kError, kDisconnectLabel,
                                "Could not disconnect to sync root " + plat::Narrow(clientPath) + " with " +
                                    plat::CodeBytes(hr) + " due to " + plat::HResultMessage(hr));
        // Cleared even when disconnecting failed; the provider treats the connection as gone and
        // does not try a second time.
        connected = false;
    }
    // Set under the same lock as the disconnect, and also when there was no connection, so a
    // health pass waiting for the lock finds the provider stopped and cannot connect it again.
    stopped = true;
}

// Writes a verbose line for a callback. A missing info, path or process is replaced by a
// placeholder text, so logging does not depend on what the platform filled in.
void VessixProvider::LogCallback(const char *name, const plat::CfCallbackInfo *info)
{
    std::string path = "(null)";
    if (info && info->normalizedPath)
        path = plat::Narrow(info->normalizedPath);
    std::string origin = info && info->processInfo ? plat::Narrow(info->processInfo->commandLine) : "unknown";
    provider_log::Write(provider_log::kVerbose, kCallbackLabel,
                        std::string("CFP callback '") + name + "' invoked for file " + path + " (trigged by " +
                            origin + ")");
}

// Runs the work of a callback between an entry and an exit count, which Stop uses to wait for
// running callbacks. Once shutdown has begun, the work is not run at all.
template <typename Work>
void VessixProvider::GuardedCallback(const char *name, const plat::CfCallbackInfo *info, Work work)
{
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        // Flag and count share one mutex, so a callback is either counted before Stop begins to
        // wait or sees the flag and leaves.
        if (shuttingDown)
            return;
        ++callbacksInFlight;
    }
    // The destructor lowers the count on each way out, exceptions included; a missed decrement
    // would leave Stop waiting forever.
    struct Leave {
        VessixProvider *self;
        ~Leave()
        {
            {
                std::lock_guard<std::mutex> lock(self->callbackMutex);
                --self->callbacksInFlight;
            }
            self->callbacksDrained.notify_all();
        }
    } leave{this};
    LogCallback(name, info);
    try {
        work();
    } catch (...) {
        provider_log::Write(provider_log::kError, kCallbackLabel, std::string(name) + " failed");
    }
}

void VessixProvider::OnFetchData(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    // The context is the provider pointer given to CfConnectSyncRoot.
    auto *self = static_cast<VessixProvider *>(info->callbackContext);
    self->GuardedCallback("OnFetchData", info, [&] {
        FetchHandler handler;
        {
            std::lock_guard<std::mutex> lock(providerHooksMutex);
            // Copied so that the lock is not held during a transfer, which would make other
            // fetches and the setters wait for it.
            handler = fetchHandler;
        }
        if (handler)
            handler(self, info, params);
        else
            FailFetch(info, params);
    });
}

void VessixProvider::OnCancelFetchData(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    auto *self = static_cast<VessixProvider *>(info->callbackContext);
    self->GuardedCallback("OnCancelFetchData", info, [&] {
        CancelHandler handler;
        {
            std::lock_guard<std::mutex> lock(providerHooksMutex);
            handler = cancelHandler;
        }
        // Without a handler there is nothing to cancel, as OnFetchData has then failed the fetch
        // already or will do so.
        if (handler)
            handler(info, params);
    });
}

// Returns the state last recorded, without a probe. It can wait while a health pass probes or
// reconnects under the same lock.
bool VessixProvider::IsConnected()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    return connected;
}

bool VessixProvider::HasWatcher()
{
    std::lock_guard<std::mutex> lock(watcherMutex);
    return watcher != nullptr;
}

int32_t VessixProvider::CallbacksInFlight()
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    return callbacksInFlight;
}

// --- Status UI event and known folders ---------------------------------------------------------

uint64_t VessixProvider::AddStatusHandler(StatusHandler handler)
{
    std::unique_lock<std::shared_mutex> lock(statusUIChangedLock);
    // The list is copied, extended and swapped in, never changed in place, so a round of
    // RaiseStatusUIChanged that holds the old list goes on undisturbed.
    auto next = std::make_shared<std::vector<StatusDelegate>>(*statusUIChanged);
    uint64_t token = nextStatusToken++;
    next->push_back({token, std::move(handler)});
    statusUIChanged = next;
    return token;
}

// Swaps in a copy without the token's handler; an unknown token leaves the same handlers in place.
// A round already under way with the old list may still call the removed handler once.
void VessixProvider::RemoveStatusHandler(uint64_t token)
{
    std::unique_lock<std::shared_mutex> lock(statusUIChangedLock);
    auto next = std::make_shared<std::vector<StatusDelegate>>();
    for (auto &d : *statusUIChanged)
        if (d.token != token)
            next->push_back(d);
    statusUIChanged = next;
}

// Stores the state and raises the event even when the value is unchanged.
void VessixProvider::SetProviderState(int32_t state)
{
    providerState.exchange(state);
    RaiseStatusUIChanged();
}

// Calls the handlers from a snapshot of the list with no lock held, so a handler may add or remove
// handlers. One added during a round is first called in the next.
void VessixProvider::RaiseStatusUIChanged()
{
    std::shared_ptr<std::vector<StatusDelegate>> delegates;
    {
        std::shared_lock<std::shared_mutex> lock(statusUIChangedLock);
        delegates = statusUIChanged;
    }
    // The list is null once the destructor has released it.
    if (!delegates)
        return;
    for (auto &d : *delegates) {
        plat::HRESULT hr = d.handler ? d.handler(nullptr, nullptr) : plat::S_OK;
        // These results mean that the handler's object is gone, so it is dropped and not called in
        // later rounds. Other failures are ignored and the handler stays.
        if (hr == plat::RPC_E_DISCONNECTED || hr == kServerUnavailable || hr == kScriptCannotExecute)
            RemoveStatusHandler(d.token);
    }
}

// Matches the key exactly as given; callers must use the same spelling that was passed to
// AddKnownFolder.
bool VessixProvider::IsKnownFolder(const std::u16string &key)
{
    std::lock_guard<std::mutex> lock(knownFoldersMutex);
    return knownFolders.count(key) != 0;
}

void VessixProvider::AddKnownFolder(const std::u16string &key)
{
    std::lock_guard<std::mutex> lock(knownFoldersMutex);
    // Adding a key that is already present changes nothing.
    knownFolders.insert(key);
}

void VessixProvider::ClearKnownFolders()
{
    std::lock_guard<std::mutex> lock(knownFoldersMutex);
    knownFolders.clear();
}
