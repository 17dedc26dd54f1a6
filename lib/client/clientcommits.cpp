// ReceivedFileCommits: the queue of commits and answers of one client, and
// the threads the process commits received files on.
#include "lib/client/clientcommits.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/client/client.h"
#include "lib/client/clienthandlers.h"
#include "lib/support/handle.h"
#include "lib/sys/filesys.h"
#include "platform/process.h"

namespace {

// Entries a client queues before it finishes from the front, and the
// content they may hold: the acknowledgements of a long run of small files
// then leave in steady pieces, and memory stays bounded.
constexpr size_t kCommitsQueued = 512;
constexpr int64_t kCommitBytesQueued = 16 << 20;
// Commits handed to the threads at a time.
constexpr size_t kCommitBatch = 16;

std::atomic<int> configuredThreads{ -1 };

// Every pool tells of finished commits here, so that a waiter need not know
// which pool runs the commit it waits for. A committing thread locks and
// notifies only for a commit someone waits for, so that the commits nobody
// waits for (while a client waits for the oldest, most of them) cost no
// system call and wake nobody. Never destroyed: committing threads outlive
// the static objects at exit.
struct DoneSignal {
    std::mutex mutex;
    std::condition_variable changed;
};
DoneSignal &commitsDone = *new DoneSignal;

void WaitDone(ReceivedFileCommit &commit)
{
    int running = ReceivedFileCommit::RUNNING;
    if (!commit.state.compare_exchange_strong(running, ReceivedFileCommit::WAITED_FOR) &&
        running == ReceivedFileCommit::DONE)
        return;
    std::unique_lock<std::mutex> lock(commitsDone.mutex);
    commitsDone.changed.wait(lock, [&] { return commit.Done(); });
}

void MarkDone(ReceivedFileCommit &commit)
{
    // The last touch of the commit: its client may free it at once. A waiter
    // that marked it before this exchange is woken, the lock making sure it
    // is waiting by then; one that comes later finds it done.
    if (commit.state.exchange(ReceivedFileCommit::DONE) != ReceivedFileCommit::WAITED_FOR)
        return;
    { std::lock_guard<std::mutex> lock(commitsDone.mutex); }
    commitsDone.changed.notify_all();
}

std::atomic<void (*)(const StrPtr &)> commitHook{ nullptr };

// The threads that run the commits of every client of the process. They
// live as long as the process; a forked child makes its own.
class CommitPool {
public:
    explicit CommitPool(int threads)
    {
        for (int i = 0; i < threads; ++i)
            std::thread([this] { Loop(); }).detach();
    }

    // The commits stay their client's: the client frees each, and all it
    // holds, once it is done, so that memory goes back where it came from
    // and the file objects leave the interrupt registry on their own thread.
    // They come in batches, which wake the idle threads once.
    void Start(const std::vector<ReceivedFileCommit *> &commits)
    {
        bool anyIdle;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.insert(queue.end(), commits.begin(), commits.end());
            anyIdle = idle > 0;
        }
        if (anyIdle)
            wake.notify_all();
    }

private:
    void Loop()
    {
        for (;;) {
            ReceivedFileCommit *commit;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++idle;
                wake.wait(lock, [this] { return !queue.empty(); });
                --idle;
                commit = queue.front();
                queue.pop_front();
            }
            if (auto hook = commitHook.load())
                hook(*commit->target->Path());
            CommitReceivedFile(*commit);
            MarkDone(*commit);
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ReceivedFileCommit *> queue;
    int idle = 0;
};

std::mutex poolMutex;
CommitPool *pool = nullptr;  // used until the process ends
int poolPid = 0;
int poolThreads = 0;

CommitPool &Pool()
{
    std::lock_guard<std::mutex> lock(poolMutex);
    const int pid = plat::GetCurrentProcessId();
    const int threads = ReceivedFileCommits::Threads();
    // A forked child has none of its parent's threads: it starts its own.
    if (!pool || poolPid != pid || poolThreads < threads) {
        pool = new CommitPool(std::max(threads, 1));
        poolPid = pid;
        poolThreads = threads;
    }
    return *pool;
}

} // namespace

int ReceivedFileCommits::Threads()
{
    int threads = configuredThreads.load();
    if (threads >= 0)
        return threads;
    // One thread takes the file system's share of the work off the receiving
    // thread; a second helps only where processors are plenty (the commits
    // of one folder meet in the file system, and more threads cost the
    // receiving thread more than they save).
    // Asked once: the count is read from the system's files every time.
    static const int byProcessors = std::thread::hardware_concurrency() >= 6 ? 2 : 1;
    return byProcessors;
}

void ReceivedFileCommits::SetThreads(int threads)
{
    configuredThreads.store(threads);
}

void ReceivedFileCommits::SetCommitHook(void (*hook)(const StrPtr &target))
{
    commitHook.store(hook);
}

bool ReceivedFileCommits::KeyOf(const StrPtr &path, std::string &key)
{
    key.clear();
    key.reserve(path.Length());
    const char *p = path.Text();
    const int n = path.Length();
    // Only a full path names one file whatever the current folder.
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    const bool drive = n >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                       separator(p[2]);
    if (!drive && !(n >= 1 && separator(p[0])))
        return false;
    int componentStart = 0;
    for (int i = 0; i <= n; ++i) {
        const char c = i < n ? p[i] : '/';
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0')
            return false;
        if (c == '/' || c == '\\') {
            const int length = i - componentStart;
            if (length == 0 && i > 0)
                return false;  // a doubled or trailing separator
            if (length > 0) {
                const char *name = p + componentStart;
                const char last = name[length - 1];
                if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
                    return false;
                if ((last == '.' || last == ' ') && !(length == 2 && name[1] == ':'))
                    return false;
            }
            componentStart = i + 1;
            if (i < n)
                key.push_back('\\');
            continue;
        }
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return true;
}

ReceivedFileCommits::~ReceivedFileCommits()
{
    StartQueued();
    for (Entry &entry : entries)
        if (entry.commit)
            WaitDone(*entry.commit);
}

void ReceivedFileCommits::Commit(Client *client, std::unique_ptr<ReceivedFileCommit> commit)
{
    while (!entries.empty() && (entries.size() >= kCommitsQueued || queuedBytes >= kCommitBytesQueued))
        FinishFront(client, true);
    ++keys[commit->key];
    queuedBytes += commit->data.Length();
    Entry entry;
    entry.commit = std::move(commit);
    unstarted.push_back(entry.commit.get());
    entries.push_back(std::move(entry));
    if (unstarted.size() >= kCommitBatch)
        StartQueued();
}

void ReceivedFileCommits::StartQueued()
{
    if (unstarted.empty())
        return;
    Pool().Start(unstarted);
    unstarted.clear();
}

void ReceivedFileCommits::Answer(const StrPtr *handle, bool failed, const StrPtr *confirm, const StrPtr *decline,
                                 int64_t syncTime, StrBuf &&vars)
{
    Entry entry;
    entry.hasHandle = handle != nullptr;
    if (handle)
        entry.handle.Set(*handle);
    entry.failed = failed;
    if (confirm)
        entry.confirm.Set(*confirm);
    if (decline)
        entry.decline.Set(*decline);
    entry.syncTime = syncTime;
    entry.vars = std::move(vars);
    entries.push_back(std::move(entry));
}

void ReceivedFileCommits::FinishDone(Client *client)
{
    while (!entries.empty() && FinishFront(client, false)) {
    }
}

void ReceivedFileCommits::FinishAll(Client *client)
{
    while (!entries.empty())
        FinishFront(client, true);
}

bool ReceivedFileCommits::FinishFront(Client *client, bool wait)
{
    Entry &front = entries.front();
    if (!front.commit) {
        // Taken off first: what the answer sends cannot come back here, but
        // the queue is left whole whatever it does.
        Entry answer = std::move(front);
        entries.pop_front();
        SendAnswer(client, answer);
        return true;
    }
    if (!front.commit->Done()) {
        if (!wait)
            return false;
        StartQueued();
        WaitDone(*front.commit);
    }
    // Freed here, on the thread that made it (a failed temporary file is
    // removed with its object).
    std::unique_ptr<ReceivedFileCommit> commit = std::move(front.commit);
    entries.pop_front();
    queuedBytes -= commit->data.Length();
    if (auto it = keys.find(commit->key); it != keys.end() && --it->second == 0)
        keys.erase(it);
    FinishCommit(client, *commit);
    return true;
}

void ReceivedFileCommits::FinishCommit(Client *client, ReceivedFileCommit &commit)
{
    if (!commit.error.Test())
        return;
    // The next answer for the same handle declines the file; without one
    // queued, the handle keeps the failure for the answer still to come.
    bool answered = false;
    for (Entry &entry : entries) {
        if (!entry.commit && entry.hasHandle && entry.handle == commit.handle) {
            entry.failed = true;
            answered = true;
            break;
        }
    }
    if (!answered) {
        if (Handle *slot = client->GetHandles()->Find(commit.handle, nullptr))
            slot->anyError |= 1;
    }
    client->ReportHandlerError(&commit.error);
}

void ReceivedFileCommits::SendAnswer(Client *client, Entry &answer)
{
    if (answer.failed) {
        if (answer.decline.Length())
            client->ConfirmLater(answer.decline, 0, answer.vars);
        return;
    }
    if (answer.confirm.Length())
        client->ConfirmLater(answer.confirm, answer.syncTime, answer.vars);
}
