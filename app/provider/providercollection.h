// The process's workspaces and its pooled client connections.
//
// ProviderCollection owns one VessixProvider per registered client root, keyed
// by the root's normalised form (NormalizeClientPath); it creates, starts,
// finds, lists and destroys them and keeps them in the application's settings
// so that they come back at the next start:
//
//   providers/<client name>/clientPath           text, the normalised root
//   providers/<client name>/serverVersion        integer
//   providers/<client name>/hotfiles             array of entries with "value"
//   providers/<client name>/hydratedAreHotfiles  bool (absent: true)
//   global/clientApiMaxConnections               integer, the pool limit
//
// It also keeps a pool of client connections (ClientApiWorker) per server
// address, at most the limit per address; borrowers beyond it wait for a
// connection to come back. Any thread may call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/provider/clientapiworker.h"
#include "app/provider/vessixprovider.h"

class ProviderCollection {
public:
    // The user interface's list of workspaces: reload it and select the named
    // workspace. Called on any thread; the window queues the work.
    using WorkspacesChangedHandler = std::function<void(const std::u16string &clientName)>;
    // Starts a provider that was just created (VessixProvider::Start unless
    // tests replace it); its result is only logged by the provider.
    using ProviderStarter = std::function<bool(VessixProvider &provider)>;

    static constexpr int32_t kDefaultMaxConnections = 10;

    struct Options {
        // How long a pooled connection may stay unused before it is closed.
        std::chrono::milliseconds idleTimeout = ClientApiWorker::kDefaultIdleTimeout;
        // Null: VessixProvider::Start.
        ProviderStarter startProvider;
    };

    // The process's collection, made on first use; every caller gets the same.
    static ProviderCollection *Instance();
    // Tests: replaces the process's collection by a new one with the given
    // options and destroys the old one (its providers are dropped, its pooled
    // connections closed). No other thread may be using the old one.
    static ProviderCollection *ResetInstanceForTests(Options options);

    ProviderCollection();
    explicit ProviderCollection(Options options);
    ~ProviderCollection();
    ProviderCollection(const ProviderCollection &) = delete;
    ProviderCollection &operator=(const ProviderCollection &) = delete;

    // The callbacks given to every provider created afterwards (start-up,
    // before LoadProviders). Each may stay null.
    void SetHydrationProgressCallback(VessixProvider::HydrationProgressCallback callback);
    void SetErrorCallback(VessixProvider::ErrorCallback callback);
    void SetLoginPromptCallback(VessixProvider::LoginPromptCallback callback);
    void SetWorkspacesChangedHandler(WorkspacesChangedHandler handler);

    // Creates the providers of the saved workspaces and reads the pool limit
    // (start-up only).
    void LoadProviders();

    // The provider of the root, created and started when the root is new
    // (settings group written, server version taken from the group when it
    // holds one). A root that is registered keeps its client name and server
    // version. Empty for an empty root; for a root WorkspaceRootAcceptable
    // refuses (not absolute, not valid text, one of the program's own
    // folders), logged once and never registered; and when the provider could
    // not be created or started because of an exception. Then error (when
    // given) holds the reason. Concurrent calls for one root create one
    // provider.
    std::shared_ptr<VessixProvider> GetOrCreateProvider(const std::u16string &clientRoot,
                                                        const std::u16string &clientName, int32_t serverVersion,
                                                        std::string *error = nullptr);
    // The workspace that holds the path (the outermost of nested ones).
    std::shared_ptr<VessixProvider> GetProviderByFilepath(const std::u16string &path);
    std::shared_ptr<VessixProvider> GetProviderBySyncRootId(const std::u16string &syncRootId);
    // Every provider that has finished starting, in key order.
    std::vector<std::shared_ptr<VessixProvider>> GetProviders();
    // Removes the workspace: its settings group, then the provider (stopped
    // and unregistered).
    void Destroy(const std::u16string &clientPath, const std::u16string &clientName);

    // "/" to "\", no leading "\\?\", no trailing "\" (but "c:\" keeps its
    // own), ASCII letters lowered.
    static std::u16string NormalizeClientPath(const std::u16string &path);

    // --- Pooled client connections ---------------------------------------------------------

    // A connection to port (the server address exactly as written), or null
    // when no workspace is registered or none can be had. Blocks while the
    // address's limit is reached. tag names the caller in the log.
    ClientApiWorker *GetClientApi(const std::string &port, const std::string &tag);
    // Gives a worker back after its last Run and sets *worker to null. A
    // worker whose connection failed is replaced by a fresh one (or dropped
    // when that fails too).
    void ReturnClientApi(ClientApiWorker **worker);

    // Changes the limit of every address and saves it; false (nothing
    // changed) for a limit below 1.
    bool SetMaxConnections(int32_t limit);
    int32_t GetMaxConnections();
    // Workers of one address that exist (idle or handed out), and those idle.
    int32_t PoolCount(const std::string &port);
    int32_t PoolIdleCount(const std::string &port);
    // Workers handed out and not yet given back (every address).
    int32_t LentCount();

    // The counters the download monitor shows.
    const ClientApiCounters &Counters() const { return counters; }

private:
    struct PoolEntry {
        std::deque<ClientApiWorker *> idle;
        int32_t limit = 0;
        int32_t count = 0;
    };

    // A worker of entry key becomes free, or is dropped; poolMutex is held.
    ClientApiWorker *TakeIdle(PoolEntry &entry, const std::string &port, const std::string &tag);
    ClientApiWorker *CreateWorker(PoolEntry &entry, const std::string &key, const std::string &port,
                                  const std::string &tag);
    bool HasProviders();
    void NotifyWorkspacesChanged(const std::u16string &clientName);

    Options options;

    std::map<std::u16string, std::shared_ptr<VessixProvider>> providers;
    std::mutex providersMutex;
    std::set<std::u16string> creating;
    std::condition_variable creatingDone;
    VessixProvider::HydrationProgressCallback hydrationProgressCallback = nullptr;
    VessixProvider::ErrorCallback errorCallback = nullptr;
    VessixProvider::LoginPromptCallback loginPromptCallback = nullptr;
    std::mutex handlerMutex;
    WorkspacesChangedHandler workspacesChanged;

    std::mutex poolMutex;
    std::condition_variable poolChanged;
    int32_t maxConnections = kDefaultMaxConnections;
    std::map<std::string, PoolEntry> pools;
    std::set<ClientApiWorker *> working;
    ClientApiCounters counters;
};

// A pooled connection for the commands of one operation, given back to the
// pool when the scope ends.
class PooledConnection {
public:
    PooledConnection(const std::string &port, const std::string &tag)
        : worker(ProviderCollection::Instance()->GetClientApi(port, tag))
    {
    }
    ~PooledConnection()
    {
        if (worker)
            ProviderCollection::Instance()->ReturnClientApi(&worker);
    }
    PooledConnection(const PooledConnection &) = delete;
    PooledConnection &operator=(const PooledConnection &) = delete;

    bool Valid() const { return worker != nullptr; }
    // The connection ended with the last command (dropped by the server, or
    // a fatal error).
    bool Ended() const { return worker && worker->HasEnded(); }
    void Run(const char *command, const std::string &version, const std::string &user, const std::string &client,
             const std::vector<std::string> &args, ClientUser *ui, Error *e, bool tagged = false)
    {
        worker->SetVersion(version);
        worker->SetUser(user);
        worker->SetClient(client);
        worker->SetArgv(args);
        worker->Run(command, ui, e, tagged);
    }

private:
    ClientApiWorker *worker;
};
