// The collection's pools of client connections: lending, giving back,
// replacing failed connections, and the limit per server address.
//
// poolMutex guards the pools and is taken before providersMutex. It is never
// held while a worker connects or is destroyed (which waits for its thread):
// a slow server would otherwise stall every borrower of every address.

#include "app/provider/providercollection.h"

#include <QSettings>
#include <QString>

#include "app/provider/providerlog.h"
#include "app/service/registrysettings.h"
#include "lib/support/strbuf.h"

namespace {

// Lends connections per server address and takes them back, never keeping a borrower waiting while
// a place is free. GetClientApi gives out an idle worker, creates one below the limit, or sleeps
// on poolChanged; ReturnClientApi checks the worker, then makes it idle, replaces it or drops it,
// and wakes the sleepers. An entry's count covers its idle and lent workers and those being
// checked, while the working set holds just the lent ones. Both are changed under poolMutex, and
// workers are deleted only after it is released.
const char kGetClientApiLabel[] = "ProviderCollection::GetClientApi";
const char kGotClientApiLabel[] = "ProviderCollection::GetClientApi::<lambda_1>::operator ()";
const char kReturnClientApiLabel[] = "ProviderCollection::ReturnClientApi";

std::string PoolErrorText(const Error &e)
{
    StrBuf text;
    e.Fmt(&text, 0);
    std::string out(text.Text(), text.Length());
    // Trailing line ends are cut because the text is logged inside quotes with more words after
    // it.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace

// Call with poolMutex held and at least one idle worker: front on an empty list is undefined.
// Workers are taken from the front and returned to the back, so if A came back before B, A is lent
// first.
ClientApiWorker *ProviderCollection::TakeIdle(PoolEntry &entry, const std::string &port, const std::string &tag)
{
    ClientApiWorker *w = entry.idle.front();
    entry.idle.pop_front();
    working.insert(w);
    provider_log::Write(provider_log::kInfo, kGotClientApiLabel,
                        "got clientApi object for port: " + port + " (" + tag + ")");
    return w;
}

ClientApiWorker *ProviderCollection::CreateWorker(PoolEntry &entry, const std::string &key, const std::string &port,
                                                  const std::string &tag)
{
    // The worker connects on its own thread: the caller prepares its command
    // meanwhile and Run waits for the connection.
    auto *w = new ClientApiWorker(port, &counters, options.idleTimeout);
    w->SetPoolKey(key);
    working.insert(w);
    // Raised while poolMutex is held, before the connection exists, so that the next borrower
    // already sees the place as taken.
    ++entry.count;
    provider_log::Write(provider_log::kInfo, kGetClientApiLabel,
                        "creating clientApi object for port: " + port + " (" + tag + ")");
    return w;
}

ClientApiWorker *ProviderCollection::GetClientApi(const std::string &port, const std::string &tag)
{
    std::unique_lock<std::mutex> lock(poolMutex);
    if (!HasProviders()) {
        provider_log::Write(provider_log::kError, kGetClientApiLabel,
                            "no clientApi object for port: " + port + " (" + tag + "): no workspace is registered");
        return nullptr;
    }
    auto [it, made] = pools.try_emplace(port);
    PoolEntry &entry = it->second;
    // SetMaxConnections updates only the entries that exist, so a new one takes the current limit
    // here.
    if (made)
        entry.limit = maxConnections;
    if (!entry.idle.empty())
        return TakeIdle(entry, port, tag);
    if (entry.count < entry.limit)
        return CreateWorker(entry, it->first, port, tag);

    provider_log::Write(provider_log::kInfo, kGetClientApiLabel,
                        "waiting for clientApi object for port: " + port + " (" + tag + ")");
    // Reached with every place taken and none idle, for example limit 2 and count 2. A returned
    // worker, a freed place or a raised limit ends the wait.
    poolChanged.wait(lock, [&] { return !entry.idle.empty() || entry.count == 0 || entry.count < entry.limit; });
    // The last worker was dropped while this borrower waited. With limit 1, if the only worker
    // comes back failed and its replacement fails too, the count goes from 1 to 0 and the waiter
    // gets null instead of starting another attempt.
    if (entry.count == 0) {
        provider_log::Write(provider_log::kError, kGetClientApiLabel,
                            "no clientApi object for port: " + port + " (" + tag + ")");
        return nullptr;
    }
    if (!entry.idle.empty())
        return TakeIdle(entry, port, tag);
    return CreateWorker(entry, it->first, port, tag);
}

void ProviderCollection::ReturnClientApi(ClientApiWorker **worker)
{
    if (!worker || !*worker) {
        provider_log::Write(provider_log::kError, kReturnClientApiLabel,
                            std::string("ReturnClientApi called with a null client"));
        return;
    }
    ClientApiWorker *w = *worker;
    *worker = nullptr;
    std::unique_lock<std::mutex> lock(poolMutex);
    // Copied because both are still needed for messages and for the replacement after the worker
    // has been deleted.
    const std::string port = w->GetPort();
    const std::string key = w->GetPoolKey().empty() ? port : w->GetPoolKey();

    // Drops a worker that belongs to no entry.
    auto discard = [&](const std::string &message) {
        provider_log::Write(provider_log::kError, kReturnClientApiLabel, message);
        working.erase(w);
        // Deleting a worker joins its thread, which can take as long as a connect, so the lock is
        // released first.
        lock.unlock();
        delete w;
        poolChanged.notify_all();
    };
    if (key.empty()) {
        discard("ReturnClientApi called with no pool key or port");
        return;
    }
    auto it = pools.find(key);
    if (it == pools.end()) {
        discard("ReturnClientApi: no pool entry for key " + key);
        return;
    }
    PoolEntry &entry = it->second;
    working.erase(w);
    // Done under poolMutex, which is fine because a worker never holds its own mutex while it
    // connects or runs a command. The next borrower then starts without the previous one's user,
    // client or arguments.
    w->ClearIdentity();

    // Drops the worker and frees its place.
    auto shrink = [&](ClientApiWorker *gone) {
        // The count falls under the lock and the waiters are notified after the delete, so a
        // borrower woken here finds the place free.
        --entry.count;
        lock.unlock();
        delete gone;
        poolChanged.notify_all();
    };
    // This is how a lowered limit takes effect. With 4 workers lent and the limit cut to 2, the
    // first two returns drop their workers (4 to 3, 3 to 2) and the third is kept.
    if (!HasProviders() || entry.limit < entry.count) {
        shrink(w);
        return;
    }

    // The worker still counts towards the limit while it is checked, but it
    // is neither lent nor idle, so nobody else touches it.
    lock.unlock();
    // Waits for the connection if the borrower gave the worker back before it was made. A worker
    // whose connection closed without a failure passes and becomes idle; the next Run deals with
    // the reconnect.
    Error failure = w->WaitUntilReady();
    if (!failure.Test()) {
        lock.lock();
        // Asked again because providers and limit may have changed while the lock was released.
        if (!HasProviders() || entry.limit < entry.count) {
            shrink(w);
            return;
        }
        provider_log::Write(provider_log::kInfo, kReturnClientApiLabel, "return clientApi object for port: " + port);
        entry.idle.push_back(w);
        lock.unlock();
        poolChanged.notify_all();
        return;
    }

    provider_log::Write(provider_log::kError, kReturnClientApiLabel,
                        "return clientApi error (try replace): \"" + PoolErrorText(failure) + "\"; for port: " + port);
    // The replacement takes over the old worker's place, so the count stays the same. Its
    // connection is awaited without the lock, and the old worker is deleted whatever the outcome.
    auto *fresh = new ClientApiWorker(port, &counters, options.idleTimeout);
    fresh->SetPoolKey(key);
    Error freshFailure = fresh->WaitUntilReady();
    delete w;
    if (freshFailure.Test()) {
        provider_log::Write(provider_log::kError, kReturnClientApiLabel,
                            "return clientApi replace error: \"" + PoolErrorText(freshFailure) + "\"; for port: " +
                                port);
        lock.lock();
        // The replacement failed as well, so the place itself is given up and the address can drop
        // to no workers at all.
        shrink(fresh);
        return;
    }
    provider_log::Write(provider_log::kInfo, kReturnClientApiLabel, "return clientApi replace for port: " + port);
    lock.lock();
    entry.idle.push_back(fresh);
    lock.unlock();
    poolChanged.notify_all();
}

bool ProviderCollection::SetMaxConnections(int32_t limit)
{
    // A limit of 0 would leave borrowers waiting for a place that could never be created.
    if (limit < 1)
        return false;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        maxConnections = limit;
        // Workers above a lowered limit are not closed here; ReturnClientApi drops them as they
        // come back.
        for (auto &[key, entry] : pools)
            entry.limit = limit;
    }
    // After a raise, waiting borrowers can create workers at once. The setting is stored after the
    // lock is released, so writing it delays no borrower.
    poolChanged.notify_all();
    auto settings = AppSettings();
    settings->beginGroup(QStringLiteral("global"));
    settings->setValue(QStringLiteral("clientApiMaxConnections"), limit);
    settings->endGroup();
    settings->sync();
    return true;
}

int32_t ProviderCollection::GetMaxConnections()
{
    std::lock_guard<std::mutex> lock(poolMutex);
    return maxConnections;
}

int32_t ProviderCollection::PoolCount(const std::string &port)
{
    std::lock_guard<std::mutex> lock(poolMutex);
    // Looked up with find so that a query does not add an entry for an unknown address.
    auto it = pools.find(port);
    return it == pools.end() ? 0 : it->second.count;
}

int32_t ProviderCollection::PoolIdleCount(const std::string &port)
{
    std::lock_guard<std::mutex> lock(poolMutex);
    auto it = pools.find(port);
    return it == pools.end() ? 0 : static_cast<int32_t>(it->second.idle.size());
}

int32_t ProviderCollection::LentCount()
{
    std::lock_guard<std::mutex> lock(poolMutex);
    // Counts lent workers over all addresses. A worker being checked in ReturnClientApi is missing
    // here but included in PoolCount, so lent and idle together can be less than the count.
    return static_cast<int32_t>(working.size());
}
