// What the parts of the cloud-files connection engine share: its records
// (connections, transfers, requests, readers), the one engine that holds them
// under its mutex, and the calls each part makes on the others. Not part of
// the platform interface.
#pragma once

#include <atomic>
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
#include <sys/fanotify.h>
#include <thread>
#include <unordered_map>
#include <sys/stat.h>
#include <vector>

#include "platform/cloudfiles.h"
#include "platform/linux/cfstate.h"

namespace plat::cfcore {

using Clock = std::chrono::steady_clock;

constexpr int64_t kCfDefaultTimeoutMs = 60000;
inline std::atomic<int64_t> cfFetchTimeoutMs{kCfDefaultTimeoutMs};

// How long fetched data waits for the flush that makes it durable: the
// fetches of that time share one flush of their file system.
constexpr int64_t kCfFlushDelayMs = 1000;
// How often a file whose durable state waits for other processes to close
// it is tried again.
constexpr int64_t kCfSettleRetryMs = 2000;
inline std::atomic<bool> cfDurableFetches{true};
// Walks of a root this process made to connect it (tests and benchmarks
// count them).
inline std::atomic<uint64_t> cfRootWalks{0};
// Called at steps of the data path that tests act in between (see
// SetCfTestStep). Set only while nothing runs through those steps.
inline std::function<void(const char *step)> cfTestStep;

enum class ReaderKind { Event, Hydrate, Test };
enum class Outcome { Pending, Done, Failed, Cancelled, TimedOut, Disconnected };

struct CfReader {
    ReaderKind kind;
    int eventFd = -1;  // the event's descriptor (events)
    // What the answer names the event by: the keeper's id, or the
    // descriptor's number plus one in a group of our own (0: nothing to answer, the
    // keeper that passed it is gone).
    uint64_t eventId = 0;
    int pidFd = -1;    // the reading process (events)
    uint32_t pid = 0;
    std::string testPath;  // test reads: what CfAbortTestReads names
    std::set<CfRequestKey> requests;
    Outcome outcome = Outcome::Pending;
    bool answered = false;
    // Waits for a store of the file under way (see CfEngine::storing).
    bool parked = false;
    std::pair<dev_t, ino_t> parkedOn{};
    // What the reader's thread waits on; shared, so that a wake put off
    // until the mutex is let go (CfAfterUnlock) outlives a reader that
    // found its answer and went meanwhile.
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
};

struct CfRequest {
    CfRequestKey key = 0;
    CfTransferKey transfer = 0;
    uint64_t start = 0, end = 0;
    Outcome outcome = Outcome::Pending;
    Clock::time_point lastActivity;
    std::set<CfReader *> readers;
};

enum class TransferState { Active, Cancelled, TimedOut };

struct CfTransfer {
    CfTransferKey key = 0;
    CfConnectionKey connection = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;       // any descriptor of the file (keeps it reachable across renames)
    int writeFd = -1;  // a writable one, opened on the first transfer (or an event's)
    std::string path;  // POSIX, at the start
    TransferState state = TransferState::Active;
    std::set<CfRequestKey> pending;
    int callbacks = 0;  // callbacks of this transfer queued or running, and writes in progress
    // What its writes put into the file and was not recorded resident yet
    // (staged, or written before a failure): freed when the transfer ends.
    cfstate::Ranges written;
    bool holdsFetchTime = false;  // counted in the engine's fetchTimes
};

// Transfers writing into a file and a dehydration of it exclude each other.
struct CfFileGate {
    int writers = 0;          // transfers writing now
    bool dehydrating = false;
    // What every write puts back: the time before the first of the writes
    // going on (concurrent writes must not keep each other's).
    struct timespec keepMtime{};
};

// What an ended transfer wrote and no one recorded resident: the flusher
// frees it (punches it out), so that an abandoned fetch leaves no bytes.
struct CfAbandoned {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;  // O_PATH
    cfstate::Ranges ranges;
};

// A file with fetched ranges recorded pending since the last flush began.
struct CfUnflushed {
    int fd = -1;  // O_PATH: holds no lease back, raises no event
    cfstate::Ranges ranges;
};

// A file whose mark was asked of the keeper.
struct CfMarkAsked {
    CfConnectionKey connection = 0;
    std::pair<dev_t, ino_t> id{};
    std::string path;
};

struct FileIdHash {
    size_t operator()(const std::pair<dev_t, ino_t> &id) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.second) * 0x9E3779B97F4A7C15ull ^
                                     static_cast<uint64_t>(id.first));
    }
};

struct CfConnection {
    CfConnectionKey key = 0;
    std::string rootPosix;
    std::u16string rootWin;  // as registered (Windows form)
    CfCallback fetch = nullptr;
    CfCallback cancel = nullptr;
    void *context = nullptr;
    uint32_t flags = 0;
    bool connected = true;
    CfSyncProviderStatus status = CF_PROVIDER_STATUS_IDLE;
    int inFlight = 0;  // callbacks queued or running
    // The watched placeholders by device and inode, with the path each was
    // marked by; one is added with every new placeholder, so it is hashed.
    std::unordered_map<std::pair<dev_t, ino_t>, std::string, FileIdHash> watched;
};

// One callback to run on a worker.
struct CfCall {
    CfConnectionKey connection = 0;
    CfTransferKey transfer = 0;
    bool isFetch = true;
    CfCallback callback = nullptr;
    std::u16string volume, normalized;
    std::string identity;
    CfProcessInfo process;
    bool withProcess = false;
    bool resolveProcess = false;  // read /proc on the worker: the reader may hold locks /proc needs
    CfCallbackInfo info;
    CfCallbackParameters params;
};

inline thread_local CfConnectionKey cfCurrentConnection = 0;

// Closes the descriptor held in a variable when the scope ends, unless it
// was given away meanwhile (the variable set to -1).
struct FdCloser {
    int &fd;
    ~FdCloser();
};

// Wakes of other threads (a waiting hydration's reader, a worker for a
// queued callback) that a thread puts off until it has let go of the
// engine's mutex: the thread woken would otherwise wait for the mutex at
// once, and the wake's cost would be paid under it. One is declared before
// the lock it is to outlive; what is put off runs when it ends (or at
// Run). Without one on the thread, a wake runs at once.
class CfAfterUnlock {
public:
    CfAfterUnlock();
    ~CfAfterUnlock();
    CfAfterUnlock(const CfAfterUnlock &) = delete;
    CfAfterUnlock &operator=(const CfAfterUnlock &) = delete;
    // Runs what was put off so far. Caller does not hold the mutex.
    void Run();
    // Puts work off until the innermost one of this thread ends, or runs it
    // now when the thread has none.
    static void Defer(std::function<void()> work);
    // Whether the thread has one.
    static bool Active();

private:
    CfAfterUnlock *outer_;
    std::vector<std::function<void()>> work_;
};

struct CfEngine;

// The callbacks a thread that is about to wait for them queues while one of
// these is declared: they get no worker of the pool, the thread runs them
// itself (Run) and waits only for what others still bring. A hydration
// asked for by this process (the read-ahead's, a pin's) would otherwise
// pay a worker's wake for its callback and its own wake when the data is
// in, and one thread waits in place of two.
class CfCallsHere {
public:
    CfCallsHere();
    ~CfCallsHere();
    CfCallsHere(const CfCallsHere &) = delete;
    CfCallsHere &operator=(const CfCallsHere &) = delete;
    // Runs each call queued under this one, or, when a worker has taken it
    // first, the call at the head of the queue in its place: every queued
    // call still has one thread to run it. Caller does not hold the mutex.
    void Run(CfEngine &e);
    // The one of this thread, if any.
    static CfCallsHere *Active();
    void Add(std::shared_ptr<CfCall> call) { calls_.push_back(std::move(call)); }

private:
    CfCallsHere *outer_;
    std::vector<std::shared_ptr<CfCall>> calls_;
};

// Keys of connections, transfers and requests, never given twice in the
// process: a callback of a stopped engine that ends late must not name
// anything of the engine started after it.
inline std::atomic<int64_t> cfNextKey{1};

// The engine: what it holds belongs to it and goes with it (its destructor
// closes every descriptor it still holds). It is shared by the calls that use
// it, the callbacks queued or running included, so a stop that lets go of it
// frees it only once the last of them has ended.
struct CfEngine : std::enable_shared_from_this<CfEngine> {
    CfEngine() = default;
    CfEngine(const CfEngine &) = delete;
    CfEngine &operator=(const CfEngine &) = delete;
    ~CfEngine();

    // The engine's mutex. What waits on it: drained (a callback ended),
    // gateChanged (a file's gate opened), flushCv (work for the flusher, a
    // flush done); each reader waits on its own.
    std::mutex mu;

    // The records: connections, the transfers of their files, the fetches
    // (requests) of the transfers, and the readers that wait for them.
    std::map<CfConnectionKey, std::unique_ptr<CfConnection>> connections;
    std::map<CfTransferKey, std::unique_ptr<CfTransfer>> transfers;
    std::map<CfRequestKey, std::unique_ptr<CfRequest>> requests;
    std::set<CfReader *> readers;
    // The event readers, owned here until answered (the others live on the
    // stack of the thread that waits for them).
    std::map<const CfReader *, std::unique_ptr<CfReader>> eventReaders;

    // Callbacks (cfcalls.cpp): those waiting for a thread of the pool.
    std::deque<std::shared_ptr<CfCall>> queue;
    std::condition_variable drained;  // a callback ended

    // Transfers (cftransfer.cpp): the progress reports of each file, and the
    // gates that keep transfers' writes and dehydrations of a file apart.
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> progress;
    std::map<std::pair<dev_t, ino_t>, CfFileGate> gates;
    std::condition_variable gateChanged;
    // Files whose state a transfer of this process stores now, with the
    // readers that found them whole meanwhile. The state reads whole once
    // its attribute is set, and a read-only file's mode is put back after
    // that, which moves its change time (an archiver reading the file would
    // take that for a change of its content): those readers go on once the
    // store is over.
    struct Storing {
        int stores = 0;
        std::vector<CfReader *> waiting;
    };
    std::map<std::pair<dev_t, ino_t>, Storing> storing;
    // Files whose fetch time (cfstate::SetFetchTime) transfers of this
    // process stored, and how many of them hold it.
    std::map<std::pair<dev_t, ino_t>, int> fetchTimes;

    // The fanotify group, its keeper and the engine thread (cfevents.cpp,
    // keeper.cpp).
    bool probed = false;
    int fanFd = -1;  // a group of our own (none with a keeper)
    // A group's descriptor number names an event from its read to its
    // answer: a descriptor closed before its answer is written, while the
    // engine thread reads the group, could give the number to a new event.
    // The group's reads and each close-then-answer exclude each other.
    std::mutex answerMu;
    // In a group of our own, the unmarks of files that became resident are
    // put off until the mutex is let go (see PutOffUnmark in cfevents.cpp):
    // by file, the unmark's number and a copy of the file's descriptor it
    // goes by. A mark of the file asked for meanwhile cancels it, or waits
    // for its removal under way. Lock order: mu, answerMu, unmarkMu.
    struct PutOffUnmark {
        uint64_t number = 0;
        int fd = -1;
        bool removing = false;  // the removal runs (without unmarkMu)
    };
    std::mutex unmarkMu;
    std::condition_variable unmarkDone;  // a removal ran
    std::map<std::pair<dev_t, ino_t>, PutOffUnmark> unmarksPutOff;
    uint64_t unmarkNumber = 0;
    // The group's keeper (see keeper.h): it reads the group and passes the
    // events we answer; its connection stays open while this process runs
    // (its end fails the events passed and not answered), and a keeper that
    // goes is replaced at once by the engine thread.
    bool keeperWanted = false;
    std::string keeperProgram, keeperFolder;
    bool kept = false;     // the events come from a keeper
    int keeperSock = -1;   // its connection (-1 while it is being replaced)
    int keeperReq = -1;    // its request channel
    // Marks asked of the keeper and not answered yet, by request: the files
    // in the order asked (a file's connection is 0 until its state is
    // stored). Their files count as watched meanwhile; a refused one is
    // taken out when the reply comes, and what must know that a file is
    // marked (a dehydration) waits for its reply first.
    std::map<uint64_t, std::vector<CfMarkAsked>> marksAsked;
    // Marks asked for as soon as a placeholder's file exists, before its
    // size, attributes and state are written (the keeper places the mark
    // meanwhile): the request's number by path, 0 once the keeper marked it.
    // The store of the state files the placeholder under its request, and
    // the creation waits for its reply before it returns (SettleEarlyMark),
    // so that no reader finds a new placeholder unmarked after that.
    std::map<std::string, uint64_t> earlyMarks;
    // The keeper's replies. A thread that waits for one reads the request
    // channel itself when no other does (and keeps the others' replies
    // here), so no wait for the keeper holds the engine's mutex; the engine
    // thread takes what comes while nobody waits. Lock order: mu, then
    // replyMu.
    std::mutex replyMu;
    std::condition_variable replyCv;
    bool replyReading = false;                                  // a thread reads the channel now
    int replyUsers = 0;                                         // threads waiting for a reply
    uint64_t keeperEpoch = 0;                                   // keepers gone so far
    unsigned keeperTries = 0;                                   // failed tries to reach a new one
    bool startOver = false;                                     // CfStartIsOver was called
    std::set<uint64_t> repliesWanted;                           // requests whose reply is kept
    std::map<uint64_t, std::pair<int, std::string>> replies;    // kept replies, not taken yet
    std::vector<int> retiredChannels;                           // of keepers gone, closed once unused
    Clock::time_point keeperRetry;  // when to start a new keeper again
    // When this process last stored a state no connection watched (the
    // file in no connected root; keeper::MonotonicNs, 0: never): a walk
    // the keeper began before may have missed it, so a connect then walks
    // the root itself.
    uint64_t unwatchedStoreNs = 0;
    // Writable opens of this process's transfers, in a group of our own,
    // by file: the descriptor of the open's own event (-1 until it came) is
    // kept for the transfer, since writes through it raise no events, where
    // writes through the descriptor opened would each wait for an answer of
    // the engine thread. Guarded by writersMu (the engine thread takes the
    // event without the mutex); writersAsked counts the entries.
    std::mutex writersMu;
    std::map<std::pair<dev_t, ino_t>, int> writersAsked;
    std::atomic<int> writersAskedCount{0};
    std::string unavailable;  // why reads are not intercepted
    bool loggedUnavailable = false;
    int wakeFd = -1;
    // Until when the engine thread's poll waits (max: for ever): a new
    // fetch whose deadline comes later needs no wake.
    Clock::time_point pollUntil = Clock::time_point::max();
    std::thread thread;    // the engine thread, joined by the stop

    // The engine's life (CfShutdownEngine).
    bool ending = false;   // the process is ending: no read is held any more
    bool stopped = false;  // stopped: it takes no connection and starts no thread any more

    // The flusher (cfflusher.cpp): a thread that makes fetched data durable
    // (one syncfs of each file system for every file fetched since the last
    // flush began) and then records it resident for good.
    std::map<std::pair<dev_t, ino_t>, CfUnflushed> unflushed;
    // Flushed files open in another process: storing their state moves the
    // change time under the reader, so it waits until they are closed.
    std::map<std::pair<dev_t, ino_t>, CfUnflushed> unsettled;
    Clock::time_point unsettledRetry;
    // Files the flusher marked (or found marked) for the time it settles
    // them: their mark stays until it is done (see SettleWhenClosed in
    // cfflusher.cpp).
    std::set<std::pair<dev_t, ino_t>> settling;
    std::vector<CfAbandoned> abandoned;
    // A folder of each file system in unflushed, opened when its first file
    // came: syncfs on it reports the write errors of the file system since.
    std::map<dev_t, int> flushDirs;
    Clock::time_point firstUnflushed;
    std::thread flusher;
    bool flusherJoined = false;  // by the stop: no flusher starts any more
    // The stop's last flush is over: until then the engine's thread answers
    // events, also those of the flusher's own opens of watched files.
    bool flusherOver = false;
    std::condition_variable flushCv;
    uint64_t flushAsked = 0, flushDone = 0;  // forced flushes asked for, and served
};

// The engine of the process, made on first use (again after a stop).
std::shared_ptr<CfEngine> Engine();
// The engine of the process, if there is one; never makes one.
std::shared_ptr<CfEngine> CurrentEngine();

void CfLog(int severity, const std::string &text);

// The connection whose root holds path (the deepest); null when none.
CfConnection *ConnectionFor(CfEngine &e, const std::string &path, std::string *rel = nullptr);
// The connection of a key; null when none.
CfConnection *ConnectionByKeyLocked(CfEngine &e, CfConnectionKey key);

// --- Callbacks on the workers, and the transfers' life (cfcalls.cpp) ---

void QueueCallLocked(CfEngine &e, std::shared_ptr<CfCall> call);
void CloseIdleTransferFdsLocked(CfTransfer &t);
void ReapTransfersLocked(CfEngine &e);
// Forgets a transfer: closes its descriptors, and has what it wrote and no
// one recorded resident freed. Returns the next transfer.
std::map<CfTransferKey, std::unique_ptr<CfTransfer>>::iterator ForgetTransferLocked(
    CfEngine &e, std::map<CfTransferKey, std::unique_ptr<CfTransfer>>::iterator it);
std::shared_ptr<CfCall> MakeCallLocked(CfEngine &e, CfConnection &c, CfTransfer &t, const CfRequest &r,
                                       bool isFetch, const std::string &identity, int64_t size,
                                       const CfProcessInfo *process, const std::string *knownPath = nullptr);

// Takes a write lease on fd, granted only while no other descriptor or
// mapping of the file exists: whether it is held; refused is set when
// another open or mapping held it back (not when leases are not had). A
// break signals SIGURG, ignored unless handled. (cfdehydrate.cpp)
bool TakeWriteLease(int fd, bool &refused);

// --- The flusher (cfflusher.cpp) ---

// Records fetched ranges of a transfer's file as pending: the flusher makes
// them durable. opened: a path descriptor of the file the caller opened
// without the mutex, taken (set to -1) when the file is new to the flusher,
// or -1. Caller holds the mutex.
void RecordUnflushedLocked(CfEngine &e, CfTransfer &t, const struct stat &st, const cfstate::Ranges &ranges,
                           int &opened);
// Starts the flusher, unless it runs or was joined, and wakes it (new work).
// Caller holds the mutex.
void EnsureFlusherLocked(CfEngine &e);
// Stops the flusher of a stopped engine after a last flush, and joins it.
// Caller does not hold the mutex.
void JoinFlusher(CfEngine &e);

// --- The fanotify group, its marks and its events (cfevents.cpp) ---

// Sets up the fanotify group once. Caller holds the mutex.
void ProbeLocked(CfEngine &e);
// Wakes the engine thread (new deadlines).
void Wake(CfEngine &e);
// Whether reads are held: by a group of our own or through a keeper.
bool Intercepting(const CfEngine &e);
// A request to the keeper (keeper::Kind); 0 or an errno. A refusal is
// logged. Caller holds the mutex, which is let go while the reply is waited
// for: nothing the caller looked at before stays certain.
int KeeperRequestLocked(CfEngine &e, uint32_t kind, const std::string &path, uint32_t value = 0, int fd = -1);
// Sends a request whose reply is kept for AwaitReplyLocked (fd: a descriptor
// passed along, -1: none); 0 when the keeper is gone.
uint64_t SendKeptLocked(CfEngine &e, uint32_t kind, const std::string &text, uint32_t value, int fd = -1);
// Sends a request whose reply nobody waits for; false when the keeper is gone.
bool KeeperTellLocked(CfEngine &e, uint32_t kind, const std::string &path, uint32_t value = 0);
// Asks the keeper for the marks of files in one request and counts them
// watched by their connection meanwhile (see marksAsked); the request's
// number, 0 when the keeper is gone. Caller holds the mutex.
uint64_t AskMarksLocked(CfEngine &e, std::vector<CfMarkAsked> files);
// Waits for the replies to the marks asked by a request (all of them when
// id is 0) and settles them; the mutex is let go meanwhile.
void AwaitMarksLocked(CfEngine &e, uint64_t id);
// Settles the replies to asked marks that have come, without waiting.
void SettleMarksLocked(CfEngine &e);
// Takes the keeper's replies that have come, without waiting.
void TakeRepliesLocked(CfEngine &e);
// The one answer to an event: closes its descriptor, then answers (allowed,
// or failed with EIO), so that the I/O the event held goes on with no
// descriptor of ours left open on the file: our transfer's last write, and
// a dehydration's write lease taken right after it (granted only while no
// other descriptor of the file is open), never find it open.
void AnswerKernel(CfEngine &e, int eventFd, uint64_t eventId, bool allow);
int CfMark(CfEngine &e, unsigned flags, int fd, const std::string &path);
// Asks the keeper for the mark of a placeholder just made, without waiting
// (see earlyMarks).
void MarkEarlyLocked(CfEngine &e, const std::string &path);
// Waits for the reply of an early mark (the mutex let go meanwhile) and
// forgets it.
void SettleEarlyMarkLocked(CfEngine &e, const std::string &path);
// Marks or unmarks a file without waiting for the keeper (see marksAsked).
void SetWatchLocked(CfEngine &e, CfConnection &c, int fd, const struct stat &st, bool watch);
// Unmarks a file its caller found fully resident, unless a dehydration of
// it is under way: that one marked it for the holes it makes, from a state
// it stores after the caller read its own, and sets the mark by the state
// when it ends; nor while the flusher settles it (it unmarks it after).
void UnwatchResidentLocked(CfEngine &e, CfConnection &c, int fd, const struct stat &st, int *donor = nullptr);
// SetWatchLocked for a caller that has the file's name (path) already; the
// number of the keeper's request it made (0: none, or the mark was asked
// early), for AwaitMarksLocked or AwaitReplyLocked.
uint64_t SetWatchAtLocked(CfEngine &e, CfConnection &c, int fd, const std::string &path, const struct stat &st,
                          bool watch);
// Marks or unmarks a file under whichever connected root holds it, and
// waits for the keeper's reply (the mutex let go meanwhile).
void WatchFileLocked(CfEngine &e, int fd, const struct stat &st, bool watch);
// Whether the file's reads are held; waits for the reply to its mark when
// that is still asked (the mutex let go meanwhile).
bool MarkedLocked(CfEngine &e, int fd, const struct stat &st);
// Waits for the keeper's reply to request id, the mutex let go meanwhile:
// 0 or an errno (ECONNRESET: the keeper is gone), why its text. Without
// take, the reply is left kept for another to take (why is not set).
int AwaitReplyLocked(CfEngine &e, uint64_t id, std::string &why, bool take = true);
// A placeholder below a root that is not fully resident, as a walk found it.
struct CfFound {
    std::string path;
    struct stat st;
};
// Walks a root without the mutex: mends what disagrees with its state, and
// gives every placeholder that is not fully resident.
void FindUnresident(const std::string &root, std::vector<CfFound> &found);
// Marks what a walk found, in batches; the mutex is let go between them and
// while the last replies are waited for.
void WatchFoundLocked(CfEngine &e, CfConnectionKey key, const std::vector<CfFound> &found);
// A file the keeper's walk at its start found in a root (keeper::kFound).
struct CfStartFound {
    std::string path;
    struct stat st;
    uint32_t flags;  // keeper::kFound...
};
// Has the keeper serve root, and takes what its walk at its start found
// there when that stands for a walk now: the keeper gives it (only to the
// first program, before it serves the root) and this process stored no
// state unwatched since that walk began. False: the root is to be walked.
// The mutex is let go while the replies are waited for.
bool ServeFromStartWalkLocked(CfEngine &e, const std::string &root, std::vector<CfStartFound> &taken);
// Without the mutex: mends what the keeper found disagreeing with its
// state, and sorts the rest into what the keeper marked and what is still
// to be marked.
void SortStartFound(const std::vector<CfStartFound> &taken, std::vector<CfFound> &marked,
                    std::vector<CfFound> &unmarked);
// Records as watched what the keeper marked, in batches; the mutex is let
// go between them.
void WatchMarkedLocked(CfEngine &e, CfConnectionKey key, const std::vector<CfFound> &marked);
// Starts the engine thread once; false on a stopped engine. Caller holds the
// mutex.
bool StartEngineThread(CfEngine &e);
// Wakes the engine thread of a stopped engine and joins it. Caller does not
// hold the mutex.
void JoinEngineThread(CfEngine &e);

// --- Readers and requests (cfreaders.cpp) ---

void AnswerReaderLocked(CfEngine &e, CfReader &reader, Outcome outcome);
void EndRequestLocked(CfEngine &e, CfRequest &r, Outcome outcome);
void PruneRequestsLocked(CfEngine &e);
// spare: a copy of fd the caller made without the mutex, which a transfer
// made here takes as its own (-1 once taken; the caller closes one left).
bool StartReadLocked(CfEngine &e, CfConnection &c, int fd, const std::string &path, const struct stat &st,
                     uint64_t start, uint64_t end, CfReader &reader, const CfProcessInfo *process,
                     int64_t optionalOffset, int64_t optionalLength, int *spare = nullptr);
void ReaderGoneLocked(CfEngine &e, CfReader &reader);
void TimeOutLocked(CfEngine &e, CfRequest &r);
// Reads [start, end) of a file for the hydrate call or a test read: raises
// the fetches needed and waits for them.
HRESULT ReadAndWait(int fd, uint64_t start, uint64_t end, ReaderKind kind, const std::string &testPath,
                    const CfProcessInfo &process, int64_t optionalOffset, int64_t optionalLength);

}  // namespace plat::cfcore
