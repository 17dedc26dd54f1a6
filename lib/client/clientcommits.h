// ReceivedFileCommits: received files committed on other threads while the
// client goes on receiving, with everything the client sends or reports about
// them kept in the order the server sent its messages.
//
// A small file arrives whole before its close; once its content has passed
// its checks, making the temporary file, writing it, setting its time and
// renaming it onto the workspace file are what is left, and that work runs on
// one of a few threads shared by the process. The client thread queues the
// commit and, in order behind it, the acknowledgement that answers it. Queued
// entries are finished from the front only: a commit's failure is reported
// and turns the acknowledgement that follows it for the same handle into a
// decline, and each acknowledgement is sent once everything before it is
// finished. The client finishes the whole queue before anything whose order
// with them matters: a message other than the file messages and the flow
// acknowledgements, a file that is not committed this way, a second file at
// a path still being committed, and a receive that could wait for the peer
// (which may be waiting for the acknowledgements).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"

class Client;
class FileSys;

// One received file waiting to be written and renamed onto its target.
struct ReceivedFileCommit {
    std::unique_ptr<FileSys> file;    // the temporary file beside the target, not yet made
    std::unique_ptr<FileSys> target;  // the workspace file
    StrBuf data;                      // the content, as received
    StrBuf expectedDigest;            // the server's MD5 of the content; empty: none checked
    StrBuf handle;                    // the handle the file came under
    StrBuf path;                      // the path the server gave (its folders are made from it)
    std::string key;                  // the target's key in the set of paths in commit
    int64_t declaredSize = 0;
    int nameTries = 1;                // names the temporary file may try
    bool foldersAssumed = false;      // the target's folders were taken to exist
    bool targetNew = false;           // nothing was at the target when it was looked at
    Error error;                      // the commit's failure, read once it is done
    // Set to DONE by the committing thread when it is done; a client that
    // waits for it marks it WAITED_FOR first.
    enum State { RUNNING, WAITED_FOR, DONE };
    std::atomic<int> state{ RUNNING };
    bool Done() const { return state.load() == DONE; }
};

// Checks the content against its digest, makes the temporary file, writes
// the content, closes it (which sets its
// time and permissions) and renames it onto the target; any failure is left
// in commit.error (the temporary file goes with its object, which the client
// deletes). Runs on a committing thread.
void CommitReceivedFile(ReceivedFileCommit &commit);

class ReceivedFileCommits {
public:
    ReceivedFileCommits() = default;
    // Waits for the commits still running (nothing is sent or reported).
    ~ReceivedFileCommits();
    ReceivedFileCommits(const ReceivedFileCommits &) = delete;
    ReceivedFileCommits &operator=(const ReceivedFileCommits &) = delete;

    // Threads that commit files for the process; 0 commits every file on the
    // thread that receives it. The default depends on the processors.
    static int Threads();
    static void SetThreads(int threads);
    // Called on the committing thread before each commit, with its target
    // (for tests that change the disk under a commit); null for none.
    static void SetCommitHook(void (*hook)(const StrPtr &target));

    // The key under which a workspace path is known while its commit runs, in
    // key: the path with its separators and letter case made one. False for a
    // path whose forms cannot all be told by that key (a relative path,
    // non-ASCII bytes, "." or ".." components, names ending in a dot or a
    // space, doubled separators): such a file is never committed apart.
    static bool KeyOf(const StrPtr &path, std::string &key);

    bool Empty() const { return entries.empty(); }
    // Whether a commit of the path with this key is queued.
    bool InCommit(const std::string &key) const { return keys.count(key) != 0; }

    // Queues a commit and starts it; when the queue has grown too long, first
    // finishes entries from its front.
    void Commit(Client *client, std::unique_ptr<ReceivedFileCommit> commit);
    // Queues the answer to a client-Ack behind the commits before it: handle
    // is the acknowledgement's handle (empty for none), failed whether the
    // handle had failures already, confirm and decline the functions it
    // names (absent: nothing is sent for that answer), syncTime the time the
    // confirmation carries (0 for none), vars the received variables the
    // answer copies (Client::KeepVarsForLater).
    void Answer(const StrPtr *handle, bool failed, const StrPtr *confirm, const StrPtr *decline,
                int64_t syncTime, StrBuf &&vars);

    // Finishes the entries at the front whose commits are done, without
    // waiting.
    void FinishDone(Client *client);
    // Finishes every entry, waiting for the commits still running.
    void FinishAll(Client *client);

private:
    struct Entry {
        std::unique_ptr<ReceivedFileCommit> commit;  // a commit, or null for an answer
        // An answer.
        StrBuf handle;
        bool hasHandle = false;
        bool failed = false;
        StrBuf confirm;                // empty: nothing is sent for a confirmation
        StrBuf decline;                // empty: nothing is sent for a decline
        int64_t syncTime = 0;
        StrBuf vars;
    };

    // Finishes the front entry (waiting for its commit when wait is set);
    // false when it is a commit still running and wait is not set.
    bool FinishFront(Client *client, bool wait);
    // Hands the commits queued since the last batch to the threads.
    void StartQueued();
    void FinishCommit(Client *client, ReceivedFileCommit &commit);
    static void SendAnswer(Client *client, Entry &answer);

    std::deque<Entry> entries;
    std::unordered_map<std::string, int> keys;  // keys of the queued commits
    std::vector<ReceivedFileCommit *> unstarted;  // queued, not yet handed to the threads
    int64_t queuedBytes = 0;
};
