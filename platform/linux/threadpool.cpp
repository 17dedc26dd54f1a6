// The thread pool: a queue of work items and the threads taking them. A
// thread waits 10 s for more work before it ends; a new one is made when an
// item is queued and no thread waits. The pool owns its threads: one that
// ended is joined by the next submission or by the shutdown, which lets the
// queued items run, then joins every thread.

#include "platform/threadpool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace plat {

namespace {

struct PoolThread {
    std::thread thread;
    bool ended = false;     // its body returns: only the join is left
    bool released = false;  // detached by a shutdown that stopped waiting for its item
};

struct WorkPool {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable threadEnded;
    std::deque<std::function<void()>> items;
    std::list<PoolThread> threads;  // a thread's record stays where it is while the thread runs
    int idle = 0;
    bool stopping = false;
};

// Never destroyed: a thread released by a shutdown, or one still running
// when the process ends without a shutdown, may use it after static
// destruction.
WorkPool &Pool()
{
    static WorkPool *pool = new WorkPool;
    return *pool;
}

thread_local bool onPoolThread = false;

void PoolThreadMain(std::list<PoolThread>::iterator self)
{
    onPoolThread = true;
    WorkPool &pool = Pool();
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        const bool got = pool.wake.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return !pool.items.empty() || pool.stopping; });
        --pool.idle;
        if (!got || pool.items.empty()) {
            // Idle for a while, or a shutdown with nothing left to run.
            self->ended = true;
            pool.threadEnded.notify_all();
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
        if (self->released) {
            // Nobody joins it any more: its record goes with it.
            pool.threads.erase(self);
            return;
        }
    }
}

// Takes the threads that ended out of the pool, to be joined without the
// pool's mutex. Caller holds it.
std::vector<std::thread> TakeEndedThreadsLocked(WorkPool &pool)
{
    std::vector<std::thread> ended;
    for (auto it = pool.threads.begin(); it != pool.threads.end();) {
        if (it->ended && !it->released) {
            ended.push_back(std::move(it->thread));
            it = pool.threads.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void JoinAll(std::vector<std::thread> &threads)
{
    for (std::thread &t : threads)
        t.join();
}

}  // namespace

bool TrySubmitThreadpoolCallback(std::function<void()> work)
{
    WorkPool &pool = Pool();
    std::vector<std::thread> ended;
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        ended = TakeEndedThreadsLocked(pool);
        try {
            pool.items.push_back(std::move(work));
            queued = true;
        } catch (const std::bad_alloc &) {
        }
        if (queued && pool.idle <= static_cast<int>(pool.items.size()) - 1) {
            // No thread waits for this item: a new one takes it.
            try {
                auto self = pool.threads.emplace(pool.threads.end());
                try {
                    self->thread = std::thread(PoolThreadMain, self);
                } catch (...) {
                    pool.threads.erase(self);
                    throw;
                }
            } catch (const std::exception &) {
                int running = 0;
                for (const PoolThread &t : pool.threads)
                    running += t.ended || t.released ? 0 : 1;
                if (running == 0) {
                    pool.items.pop_back();
                    queued = false;
                }
            }
        } else if (queued) {
            wake = true;
        }
    }
    // Woken once the mutex is let go, which the thread woken takes at once.
    // The pool is never destroyed.
    if (wake)
        pool.wake.notify_one();
    JoinAll(ended);
    if (!queued)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return queued;
}

bool ShutdownThreadpool(uint32_t waitMs)
{
    if (onPoolThread)
        return false;  // a work item cannot wait for its own thread
    WorkPool &pool = Pool();
    std::vector<std::thread> ended;
    bool all = true;
    {
        std::unique_lock<std::mutex> lock(pool.mutex);
        pool.stopping = true;
        pool.wake.notify_all();
        // Items queued meanwhile, by the items themselves too, run as well.
        pool.threadEnded.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
            for (const PoolThread &t : pool.threads)
                if (!t.ended && !t.released)
                    return false;
            return true;
        });
        ended = TakeEndedThreadsLocked(pool);
        for (PoolThread &t : pool.threads) {
            if (!t.released) {
                // Still at its item after the wait: it ends after the item.
                t.released = true;
                t.thread.detach();
                all = false;
            }
        }
        // What is still queued stays: the next submission makes a thread
        // that runs it.
        all = all && pool.items.empty();
        pool.stopping = false;
    }
    JoinAll(ended);
    return all;
}

}  // namespace plat
