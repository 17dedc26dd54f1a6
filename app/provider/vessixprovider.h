// One workspace's cloud-files sync provider: its client root and client name,
// the server's protocol level, the sync-root connection and its state, the
// callbacks in flight, the folders already made placeholders, the directory
// watcher of its client root, the state the shell's status panel shows, and
// the three callbacks into the user interface.
//
// The collection creates a provider, starts it (registration with the shell,
// search scope, connection, watcher), stops it (disconnect, wait for running
// callbacks, watcher gone) and, when the workspace is removed, unregisters
// it. At process exit providers stay registered for the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/cloudfiles.h"
#include "platform/error.h"

class Error;
class ThreadSafeQueue;
// The watcher of a client root, as the provider sees it: started once on the
// root; destroying it cancels it and joins its threads.
class ProviderWatcher {
public:
    virtual ~ProviderWatcher() = default;
    // Throws when the root cannot be watched.
    virtual void Start(const std::u16string &clientRoot) = 0;
};

class VessixProvider {
public:
    using HydrationProgressCallback = void (*)(std::u16string path, int64_t fileSize, int64_t requiredLength,
                                               int64_t delivered, bool done, std::u16string error);
    using ErrorCallback = void (*)(std::u16string severity, std::u16string message);
    using LoginPromptCallback = std::u16string (*)(std::u16string port, std::u16string user,
                                                   std::u16string message);
    // A handler of the status UI event; called with a null sender and null
    // arguments. A handler whose object is gone answers a disconnected-object
    // failure and is dropped.
    using StatusHandler = std::function<plat::HRESULT(void *sender, void *args)>;

    // The work a fetch or cancel callback hands on (hydration by print and its
    // cancellation); until set, a fetch is answered with a failure of its
    // required range and a cancel does nothing.
    using FetchHandler = void (*)(VessixProvider *provider, const plat::CfCallbackInfo *info,
                                  const plat::CfCallbackParameters *params);
    using CancelHandler = void (*)(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params);
    static void SetCallbackHandlers(FetchHandler fetch, CancelHandler cancel);

    // Makes the watcher of a started provider; null (the default) starts none.
    using WatcherFactory = std::function<std::unique_ptr<ProviderWatcher>()>;
    static void SetWatcherFactory(WatcherFactory factory);

    // The folder the program is installed in (Windows form), for the icon
    // resource; by default the parent of the executable's folder.
    using InstalledLocationSource = std::function<std::u16string()>;
    static void SetInstalledLocationSource(InstalledLocationSource source);
    // That folder (empty when it cannot be found): the package's installed
    // location, which the shell objects also take their icons from.
    static std::u16string InstalledLocation();

    // How long a new or changed registration is left to settle before its
    // hydration policy is checked (1000 ms; tests change it). The wait and
    // the check run beside the provider, never on the thread that starts it;
    // a registration already in place as the last run left it is checked
    // without a wait.
    static void SetRegistrationSettleDelay(std::chrono::milliseconds delay);

    VessixProvider(std::u16string clientPath, std::u16string clientName,
                   HydrationProgressCallback hydrationProgressCallback, ErrorCallback errorCallback,
                   LoginPromptCallback loginPromptCallback);
    ~VessixProvider();
    VessixProvider(const VessixProvider &) = delete;
    VessixProvider &operator=(const VessixProvider &) = delete;

    bool Start();
    bool Stop();  // always true; a second call returns at once

    std::u16string GetClientName() const { return clientName; }
    std::u16string GetClientPath() const { return clientPath; }
    // "Vantorix.Quend.Core.Vessix.Provider!<user SID>!<client name>"; throws
    // std::runtime_error when the user's identity cannot be read.
    std::u16string GetSyncRootId() const;

    // Registers the sync root and checks its hydration policy on the
    // provider's own thread (joined by Stop): at once when the same
    // registration was in place already, else after the settle.
    bool RegisterWithShell();
    void EnsureSyncRootHydrationPolicy();
    void Unregister();
    void AddFolderToSearchIndexer();

    // One reading of a connected sync root's health: the status query on the
    // connection and the root's information looked up by its path.
    struct ProbeReading {
        plat::HRESULT queryResult = 0;
        uint32_t queriedStatus = 0;
        plat::HRESULT pathResult = 0;
        uint32_t pathStatus = 0;
    };
    // Where probe readings come from (tests inject them); null restores the
    // cloud-files layer.
    using ProbeSource = std::function<ProbeReading(plat::CfConnectionKey key, const std::u16string &clientPath)>;
    static void SetProbeSource(ProbeSource source);

    // The connection: probes a connected root (two dead readings in a row
    // reconnect it) and connects when not connected. True unless a connect
    // attempt of this call failed.
    bool EnsureSyncRootConnection();
    bool IsProbingSuspended();
    bool ConnectSyncRootTransferCallbacks();
    // Whether the client root has no sync-root registration (any more).
    bool SyncRootRegistrationMissing();
    void DisconnectSyncRootTransferCallbacks();
    void LogCallback(const char *name, const plat::CfCallbackInfo *info);

    int32_t GetServerVersion() const { return serverVersion.load(); }
    // Stores the server's protocol level and writes it to the workspace's
    // settings group when that group still belongs to this provider.
    void SetServerVersion(int32_t version);
    // The workspace's hot-file rules from its settings group, in order; empty
    // for servers below level 59 and for a group that holds another path.
    std::vector<std::u16string> GetHotfiles() const;
    // Whether hydrated files count as hot files (absent: true); false for a
    // group that holds another path.
    bool GetHydratedAreHotfiles() const;

    // The client library's start and stop for the whole process: once before
    // the first connection, once at the end. InitZQ is false (and logged) when
    // the library cannot start.
    static bool InitZQ();
    static void ShutdownZQ();
    HydrationProgressCallback GetHydrationProgressCallback() const { return hydrationProgressCallback; }
    LoginPromptCallback GetLoginPromptCallback() const { return loginPromptCallback; }
    ErrorCallback GetErrorCallback() const { return errorCallback; }

    bool IsConnected();
    int32_t GetProviderState() const { return providerState.load(); }
    bool IsConnectionDown() const { return connectionDown.load(); }
    bool HasWatcher();
    int32_t CallbacksInFlight();

    // The status UI event.
    uint64_t AddStatusHandler(StatusHandler handler);
    void RemoveStatusHandler(uint64_t token);
    // Writes the state shown by the status panel and raises the event.
    void SetProviderState(int32_t state);
    void RaiseStatusUIChanged();

    // The members of a check, add, revert or added request, by name in byte
    // order; numbers and booleans in their JSON text form.
    using RequestFields = std::map<std::string, std::string>;

    // Makes the file at path (normalised request form) a placeholder of the
    // declared size with the request's members as its identity attributes,
    // making every folder between the root and it a placeholder folder first.
    // False with errorText set when the request fails.
    bool CreatePlaceholder(std::string &errorText, const std::u16string &path, int64_t declaredSize,
                           RequestFields fields, bool revert, bool added);
    // The answer to a check of a file: 0 exists, 1 missing, 2 same (the
    // placeholder holds the request's digest), 3 virtual.
    int32_t CheckPlaceholder(const std::u16string &path, RequestFields fields);

    // The folders known to be placeholders (lower-cased long paths).
    bool IsKnownFolder(const std::u16string &key);
    void AddKnownFolder(const std::u16string &key);
    void ClearKnownFolders();

    // Hydration by print: the fetch-data handler that prints the window of the
    // placeholder a read needs from its server. Installs itself with
    // InstallHydration.
    static void PrintToFile(VessixProvider *provider, const plat::CfCallbackInfo *info,
                            const plat::CfCallbackParameters *params);
    static void InstallHydration();

    // The consumer of a client root's directory watcher: a placeholder the user
    // pinned is hydrated, one the user unpinned is dehydrated and synced back
    // to its revision (DehydratedFile); everything else is skipped. Shows
    // syncing on the status panel while it works and in sync (or error when
    // the connection is down) once the queue is empty.
    static void OnSyncRootFileChanges(ThreadSafeQueue &queue);
    // The action of a change that only asks again to free an unpinned file
    // that was in use (no file action is 0).
    static constexpr uint32_t kFreeAgain = 0;
    // The unpinned files below folder whose freeing was refused because a
    // program had them open: the watcher asks again for each, every few
    // seconds, until the file is freed or no longer unpinned.
    static std::vector<std::u16string> UnpinnedFilesInUse(const std::u16string &folder);
    // Adds an unpinned file refused as in use to those (a free the
    // attribute command asked for), and gives the text that tells the refusal.
    static std::string FreeOnceClosed(const std::u16string &path);
    // What the freeing of an unpinned placeholder came to.
    enum class FreeResult {
        Freed,           // freed now and recorded (DehydratedFile), or freed before
        Empty,           // a file of no bytes: nothing to free
        InUse,           // another program has it open (or a fetch is going on)
        NotInSync,       // changed since its sync: its bytes are the user's
        NotUnpinned,     // its unpinned mark is gone (pinned, say)
        NotPlaceholder,  // an ordinary file (a folder is refused as Failed)
        Failed,          // anything else; logged, the code in *failure
    };
    // Frees an unpinned placeholder that is still resident and records it
    // (DehydratedFile). A refusal leaves the file and its state as they were.
    // The watcher's consumer and the pipe's "free" request (the attribute
    // command's unpin) call it, one at a time, so that the two never refuse
    // each other.
    static FreeResult FreeUnpinnedPlaceholder(const std::shared_ptr<VessixProvider> &provider,
                                              const std::u16string &path, plat::HRESULT *failure = nullptr);
    // Makes every provider started afterwards watch its client root with a
    // DirectoryWatcher feeding OnSyncRootFileChanges (start-up).
    static void InstallDirectoryWatcher();

    // Hydrates the placeholder at path, or every placeholder in the folder tree
    // at path (hidden folders included, 255 levels below it at most); ordinary
    // files are left alone. Blocks until each file is hydrated or failed and
    // returns how many were hydrated. Uses no provider state: the caller has
    // made sure that the path lies in a workspace.
    static uint32_t HydrateFiles(const std::u16string &path);
    // The walker of HydrateFiles: the count hydrated under path, depth levels
    // below the selection; adds 1 to skippedSubtrees for each item found at
    // the depth limit.
    static uint32_t HydrateFilesDepth(const std::u16string &path, int32_t depth, int32_t &skippedSubtrees);
    static constexpr int32_t kHydrateMaxDepth = 256;

    // After the content of a placeholder was freed: a sync of its revision
    // that keeps the local file ("-f -k -q"), which forgets the sync time the
    // hydration recorded. From server level 60; failures are only logged.
    void DehydratedFile(const std::u16string &path);
    // The placeholder's thumbnail as fstat reports it, under "thumb" (absent
    // when the file has none; empty for a path without a UTF-8 form). Throws
    // HResultError for unreadable or incomplete attributes, no connection or
    // a failed fstat.
    std::map<std::string, std::string> GetThumbnails(const std::u16string &path);
    // The cancel-fetch-data handler: marks the prints the cancel is about as
    // cancelled and answers the cancelled ranges with a failure.
    static void CancelPrint(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params);

    // Delivers transfer data (or, with a failure status and no buffer, fails
    // the range); throws HResultError when the cloud-files layer refuses.
    // kStageTransferData writes the bytes without making them resident yet;
    // CommitTransferData makes a written range resident.
    static constexpr uint32_t kStageTransferData = plat::CF_OPERATION_TRANSFER_DATA_FLAG_STAGE;
    static void ExecuteTransferData(plat::CfConnectionKey connectionKey, plat::CfTransferKey transferKey,
                                    plat::CfRequestKey requestKey, const void *buffer, uint64_t offset,
                                    uint64_t length, int32_t completionStatus, uint32_t flags = 0);
    static void CommitTransferData(plat::CfConnectionKey connectionKey, plat::CfTransferKey transferKey,
                                   plat::CfRequestKey requestKey, uint64_t offset, uint64_t length);

    // The password for a login to port as user, from the login callback
    // (empty without one); message says why it is asked for.
    std::u16string RequestLoginPassword(const std::string &port, const std::string &user, const Error &message);

    // The cloud-files callbacks of every provider.
    static void OnFetchData(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params);
    static void OnCancelFetchData(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params);

private:
    // Runs a callback's work unless Stop has begun, counting it in flight.
    template <typename Work>
    void GuardedCallback(const char *name, const plat::CfCallbackInfo *info, Work work);

    plat::CfConnectionKey connectionKey = 0;
    bool connected = false;
    std::mutex connectionMutex;
    std::atomic<bool> connectionDown{false};
    bool everConnected = false;
    int32_t deadReadings = 0;
    bool statusReported = false;
    bool verifyAfterReconnect = false;
    int32_t contradictions = 0;
    bool probingSuspended = false;
    std::mutex callbackMutex;
    std::condition_variable callbacksDrained;
    int32_t callbacksInFlight = 0;
    bool shuttingDown = false;
    std::u16string clientPath;
    std::u16string clientName;
    bool stopped = false;
    std::atomic<int32_t> serverVersion{56};
    std::unordered_set<std::u16string> knownFolders;
    std::mutex knownFoldersMutex;
    std::unique_ptr<ProviderWatcher> watcher;
    std::mutex watcherMutex;
    // The policy check of a registration after its settle; Stop ends the
    // settle early and joins the thread.
    void StartPolicyCheck(std::chrono::milliseconds settle);
    void EndPolicyCheck();
    std::thread policyCheck;
    std::mutex policyCheckMutex;
    std::condition_variable policyCheckWake;
    bool policyCheckCancelled = false;
    std::atomic<int32_t> providerState{0};
    struct StatusDelegate {
        uint64_t token;
        StatusHandler handler;
    };
    std::shared_ptr<std::vector<StatusDelegate>> statusUIChanged;
    std::shared_mutex statusUIChangedLock;
    uint64_t nextStatusToken = 1;
    HydrationProgressCallback hydrationProgressCallback;
    ErrorCallback errorCallback;
    LoginPromptCallback loginPromptCallback;
};
