// A pooled connection: its thread connects, waits for posted commands, runs
// them, and closes the connection after the idle time or when it dropped.
//
// The worker's mutex guards its fields only; the thread does not hold it
// while it connects or runs a command, so a caller that checks the worker
// (WaitUntilReady) or destroys it is never held up by a slow server beyond
// what it waits for itself.

#include "app/provider/clientapiworker.h"

#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/libinit.h"
#include "lib/support/strbuf.h"

// Runs one server connection on a thread of its own and hands it commands through a single slot.
// ThreadMain connects, reports READY, then sleeps on the condition variable until Run fills in the
// command, and empties the slot when the command is done, which is what releases Run. State, error
// and the slot are shared under the mutex, and both sides signal through the same condition
// variable. The identity setters must be called before Run, since the thread copies those fields
// when it picks the command up.
ClientApiWorker::ClientApiWorker(const std::string &port_, ClientApiCounters *counters_,
                                 std::chrono::milliseconds idleTimeout_)
    : port(port_), counters(counters_), idleTimeout(idleTimeout_)
{
    Counter(&ClientApiCounters::Total, 1);
    // Counted as idle here and not in ThreadMain, which adjusts the counters at its start only for
    // a restart.
    Counter(&ClientApiCounters::Idle, 1);
    // Started in the body, not in the initializer list: thread is the first member declared, so
    // the mutex and state the new thread uses would not exist yet.
    thread = std::thread(&ClientApiWorker::ThreadMain, this, false);
}

ClientApiWorker::~ClientApiWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The thread looks at the state only after connecting and between commands, so the join
        // below lasts until the current connect or command is over.
        state = STOPPING;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
    Counter(&ClientApiCounters::Total, -1);
    // The thread moved itself from Idle to Inactive when it ended, so Inactive is where this
    // worker is now counted.
    Counter(&ClientApiCounters::Inactive, -1);
}

void ClientApiWorker::Counter(std::atomic<int32_t> ClientApiCounters::*counter, int32_t delta)
{
    if (counters)
        (counters->*counter) += delta;
}

void ClientApiWorker::SetVersion(const std::string &v)
{
    std::lock_guard<std::mutex> lock(mutex);
    version = v;
}

void ClientApiWorker::SetUser(const std::string &v)
{
    std::lock_guard<std::mutex> lock(mutex);
    user = v;
}

void ClientApiWorker::SetClient(const std::string &v)
{
    std::lock_guard<std::mutex> lock(mutex);
    client = v;
}

void ClientApiWorker::SetArgv(const std::vector<std::string> &v)
{
    std::lock_guard<std::mutex> lock(mutex);
    args = v;
}

void ClientApiWorker::SetArgv(int argc, const char *const *argv)
{
    std::vector<std::string> copy;
    // A null argv gives an empty list and a null element an empty string, so the number of
    // arguments stays as given.
    for (int i = 0; i < argc && argv; ++i)
        copy.emplace_back(argv[i] ? argv[i] : "");
    // The mutex is left to the other overload: it is not recursive, so taking it here as well
    // would deadlock.
    SetArgv(copy);
}

void ClientApiWorker::ClearIdentity()
{
    std::lock_guard<std::mutex> lock(mutex);
    version.clear();
    user.clear();
    client.clear();
    args.clear();
}

bool ClientApiWorker::HasEnded()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state == ENDED;
}

void ClientApiWorker::ThreadMain(ClientApiWorker *w, bool restart)
{
    if (restart) {
        // Reverses the move from Idle to Inactive that the previous thread made in end.
        w->Counter(&ClientApiCounters::Idle, 1);
        w->Counter(&ClientApiCounters::Inactive, -1);
    }
    std::string address;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        address = w->port;
    }
    // Counted before the attempt, so a connection that fails is included.
    w->connects++;

    auto api = std::make_unique<ClientApi>();
    api->SetPort(address.c_str());
    Error initError;
    api->Init(&initError);

    std::unique_lock<std::mutex> lock(w->mutex);
    // The last step of each way out of the thread. It must be entered with the lock held and
    // leaves it released, so the caller has to return straight after. The connection is destroyed
    // before the crypto library's per-thread shutdown.
    auto end = [&](const Error &failure) {
        if (failure.Test()) {
            w->error = failure;
            w->error.Snap();
        }
        if (w->state != STOPPING)
            w->state = ENDED;
        w->Counter(&ClientApiCounters::Idle, -1);
        w->Counter(&ClientApiCounters::Inactive, 1);
        w->command.clear();
        lock.unlock();
        w->changed.notify_all();
        api.reset();
        ThreadShutdownLibrary(LIBINIT_CRYPTO);
    };
    if (initError.Test()) {
        end(initError);  // no Final for a connection that was never made
        return;
    }
    // The worker was destroyed while Init ran. Final is called without the lock, which is taken
    // again because end expects it.
    if (w->state == STOPPING) {
        lock.unlock();
        Error finalError;
        api->Final(&finalError);
        lock.lock();
        end(finalError);
        return;
    }
    // The lock is kept until the wait in the loop below, so a Run woken here cannot post a command
    // before the character translation is set.
    w->state = READY;
    w->changed.notify_all();
    if (api->IsUnicode())
        api->SetTrans(CharSetApi::CS_UTF8, CharSetApi::Lookup(api->GetCharset().Text()), CharSetApi::CS_UTF8,
                      CharSetApi::CS_UTF8);

    for (;;) {
        bool idleExit = false;
        while (w->command.empty() && w->state != STOPPING) {
            // Each wait allows a fresh idle time; a caller inside Run keeps
            // the connection open.
            if (w->changed.wait_for(lock, w->idleTimeout) == std::cv_status::timeout && !w->callerWaiting &&
                w->command.empty()) {
                idleExit = true;
                break;
            }
        }
        if (idleExit || w->state == STOPPING || w->command.empty()) {
            // Run must not post to a connection that is closing: the state
            // leaves READY before the lock is let go.
            if (w->state != STOPPING)
                w->state = ENDED;
            w->command.clear();
            break;
        }

        // Copied under the lock so that the setters can change the fields while the command runs.
        // The argv pointers built below point into the copied args, which therefore have to
        // outlive the call.
        const std::string command = w->command;
        ClientUser *ui = w->ui;
        const bool tagged = w->runTag;
        const std::string version = w->version, user = w->user, client = w->client;
        const std::vector<std::string> args = w->args;
        lock.unlock();

        // Null for a ClientUser that does not implement PooledClientUser; such a command runs
        // without a keep-alive.
        auto *pooled = dynamic_cast<PooledClientUser *>(ui);
        if (pooled) {
            pooled->SetClientApi(api.get());
            api->SetKeepAlive(pooled->GetCommandKeepAlive());
        }
        api->SetVersion(version.c_str());
        api->SetUser(user.c_str());
        api->SetClient(client.c_str());
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        api->SetArgv(static_cast<int>(argv.size()), argv.data());

        w->Counter(&ClientApiCounters::Idle, -1);
        w->Counter(&ClientApiCounters::Working, 1);
        if (tagged)
            api->RunTag(command.c_str(), ui);
        else
            api->Run(command.c_str(), ui);
        // Taken back before the caller is released, because the ui and its keep-alive belong to
        // the caller and may be gone once Run returns.
        api->SetKeepAlive(nullptr);
        if (pooled)
            pooled->SetClientApi(nullptr);
        w->Counter(&ClientApiCounters::Idle, 1);
        w->Counter(&ClientApiCounters::Working, -1);

        if (api->GetFatals() || api->ConnectionDropped()) {
            // The caller is released only once the connection is closed, so
            // that its give-back sees how it ended.
            Error finalError;
            api->Final(&finalError);
            lock.lock();
            end(finalError);
            return;
        }
        lock.lock();
        // An empty command is the sign of completion that Run waits for.
        w->command.clear();
        w->changed.notify_all();
    }

    lock.unlock();
    Error finalError;
    api->Final(&finalError);
    lock.lock();
    end(finalError);
}

// A connection that ended without a failure, by idle time for example, also gives an empty Error.
// An empty result therefore does not mean READY, and Run checks the state as well.
Error ClientApiWorker::WaitUntilReady()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return state != STARTING || error.Test(); });
    return error.Test() ? error : Error();
}

// There is one command slot, so a worker may serve only one Run at a time; the pool ensures this
// by lending it to one borrower.
void ClientApiWorker::Run(const char *command_, ClientUser *ui_, Error *error_, bool runTag_)
{
    if (error_ && error_->Test())
        return;
    bool restart = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before the connection is waited for, so that the idle time cannot close it between
        // becoming ready and receiving the command.
        callerWaiting = true;
        if (state == ENDED) {
            state = STARTING;
            error.Clear();
            restart = true;
        }
    }
    if (restart) {
        // Assigning to a std::thread that is still joinable terminates the program. The join
        // happens without the mutex, which the old thread may need in order to finish.
        if (thread.joinable())
            thread.join();
        thread = std::thread(&ClientApiWorker::ThreadMain, this, true);
    }

    Error ready = WaitUntilReady();
    std::unique_lock<std::mutex> lock(mutex);
    if (ready.Test() || state != READY || !command_ || !*command_) {
        if (error_ && ready.Test())
            *error_ = ready;
        callerWaiting = false;
        return;
    }
    runTag = runTag_;
    command = command_;
    ui = ui_;
    changed.notify_all();
    changed.wait(lock, [this] { return !(state == READY && !command.empty() && !error.Test()); });
    ui = nullptr;
    callerWaiting = false;
}
