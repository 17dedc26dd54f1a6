// The thread pool: a queue of work items and detached threads taking them.
// A thread waits 10 s for more work before it ends; a new one is made when an
// item is queued and no thread waits.

#include "platform/threadpool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/error.h"

namespace plat {

namespace {

struct WorkPool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    int idle = 0;
    int threads = 0;
};

// Never destroyed: pool threads may outlive static destruction.
WorkPool &Pool()
{
    static WorkPool *pool = new WorkPool;
    return *pool;
}

void PoolThreadMain()
{
    WorkPool &pool = Pool();
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        const bool got = pool.wake.wait_for(lock, std::chrono::seconds(10), [&] { return !pool.items.empty(); });
        --pool.idle;
        if (!got) {
            --pool.threads;
            return;
        }
        std::function<void()> work = std::move(pool.items.front());
        pool.items.pop_front();
        lock.unlock();
        // An exception escaping a work item would end the process on Windows
        // too; the items here catch their own.
        work();
        work = nullptr;
        lock.lock();
    }
}

}  // namespace

bool TrySubmitThreadpoolCallback(std::function<void()> work)
{
    WorkPool &pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    try {
        pool.items.push_back(std::move(work));
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (pool.idle > static_cast<int>(pool.items.size()) - 1) {
        pool.wake.notify_one();
        return true;
    }
    try {
        std::thread(PoolThreadMain).detach();
        ++pool.threads;
    } catch (const std::system_error &) {
        if (pool.threads == 0) {
            pool.items.pop_back();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
    }
    return true;
}

}  // namespace plat
