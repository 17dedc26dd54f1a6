// One pooled connection to a server address: a ClientApi that lives on a
// thread of its own, connected once and reused for many commands.
//
//   ClientApiWorker *w = ProviderCollection::Instance()->GetClientApi(port, tag);
//   if (!w) ...                                   // no connection to be had
//   w->SetVersion(GetAgentProgram());
//   w->SetUser(user);
//   w->SetArgv(args);
//   Error e;
//   w->Run("print", &ui, &e);                     // returns when the command ended
//   ProviderCollection::Instance()->ReturnClientApi(&w);
//
// The worker's thread connects as soon as the worker exists, so a borrower
// prepares its command while the connection is made. A connection that has
// seen no command for the idle time is closed (the thread ends); the next
// Run reconnects on a new thread. The command's own output, messages and
// errors reach the caller through its ClientUser, whose callbacks run on the
// worker's thread; a connection failure reaches it through the Error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/support/error.h"

class ClientApi;
class ClientUser;
class KeepAlive;

// The pool's counters, read without a lock by the download monitor; at rest
// Working + Idle + Inactive = Total, in between they may disagree for a moment.
struct ClientApiCounters {
    std::atomic<int32_t> Working{0};   // threads running a command
    std::atomic<int32_t> Idle{0};      // threads alive without a command (or still connecting)
    std::atomic<int32_t> Inactive{0};  // workers whose thread has ended
    std::atomic<int32_t> Total{0};     // workers in existence
};

// A ClientUser that needs the connection its command runs on (the buffered
// user of hydration answers login prompts with the connection's address and
// user, and lets a cancelled transfer abandon the command). The worker
// recognises it by this interface: before each command it hands the user its
// ClientApi and installs the user's keep-alive on the connection; after the
// command it takes both back.
class PooledClientUser {
public:
    virtual ~PooledClientUser() = default;
    // The connection of the command that is about to run; null once the
    // command has ended.
    virtual void SetClientApi(ClientApi *clientApi) = 0;
    // Polled by the connection while the command waits on the network; when
    // it answers 0 the command is abandoned. Null: no keep-alive.
    virtual KeepAlive *GetCommandKeepAlive() = 0;
};

class ClientApiWorker {
public:
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};

    // Creates the worker and starts connecting to port on its thread. The
    // counters (optional) are the pool's; idleTimeout is how long a connection
    // may stay unused before it is closed.
    explicit ClientApiWorker(const std::string &port, ClientApiCounters *counters = nullptr,
                             std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout);
    // Stops the thread (a running command finishes first) and joins it.
    ~ClientApiWorker();
    ClientApiWorker(const ClientApiWorker &) = delete;
    ClientApiWorker &operator=(const ClientApiWorker &) = delete;

    // The identity of the next command; kept until changed (the pool empties
    // them when the worker comes back).
    void SetVersion(const std::string &version);
    void SetUser(const std::string &user);
    void SetClient(const std::string &client);
    void SetArgv(const std::vector<std::string> &args);
    void SetArgv(int argc, const char *const *argv);

    // Runs one command on the connection and returns when it has finished.
    // An Error that already holds a failure makes it return at once. A worker
    // whose connection has ended reconnects first; a connection that cannot be
    // made leaves its failure in error and runs nothing. runTag runs the
    // command tagged.
    void Run(const char *command, ClientUser *ui, Error *error, bool runTag = false);

    // Waits until the connection attempt has an outcome; a copy of the
    // connection's failure, or an empty Error.
    Error WaitUntilReady();

    const std::string &GetPort() const { return port; }
    const std::string &GetPoolKey() const { return poolKey; }
    void SetPoolKey(const std::string &key) { poolKey = key; }
    // The connection has ended (connect failure, drop, idle time-out).
    bool HasEnded();
    // Connections this worker has opened (one per thread start), for tests
    // and the log.
    int32_t Connects() const { return connects.load(); }

private:
    enum State : int32_t { STARTING = 0, ENDED = 1, STOPPING = 2, READY = 3 };

    // The thread body; restart: a new thread of a worker whose connection ended.
    static void ThreadMain(ClientApiWorker *worker, bool restart);
    void Counter(std::atomic<int32_t> ClientApiCounters::*counter, int32_t delta);
    // Empties the identity fields (the pool, when the worker comes back).
    void ClearIdentity();
    friend class ProviderCollection;

    std::thread thread;
    std::string port;
    std::string poolKey;
    std::string version;
    std::string user;
    std::string client;
    std::vector<std::string> args;
    std::string command;
    ClientUser *ui = nullptr;
    bool runTag = false;
    std::mutex mutex;
    std::condition_variable changed;
    State state = STARTING;
    Error error;
    bool callerWaiting = false;
    ClientApiCounters *counters;
    std::chrono::milliseconds idleTimeout;
    std::atomic<int32_t> connects{0};
};
