// The state of one reconcile, kept in the client's handle table under
// "skipAdd" from the first reconcile or content-matching request of a command
// until client-ReconcileFlush (or the end of the handle table):
//
//   - the skip list: workspace paths the server asked about in
//     client-ReconcileEdit, which client-ReconcileAdd never reports as new;
//   - the count of known files found missing;
//   - the progress report of the request running;
//   - the caches of content matching: digests and line sequences of
//     candidate files by path, so a candidate offered for several new files
//     is read once, and the set of candidate indexes already matched;
//   - timing statistics, printed at the end with the "perf" debug level.
//
//   ReconcileHandle *h = ReconcileHandle::Get(client, true, e);
//   h->SetProgress(client, ClientProgress::CPT_FILESXFER, "Reconcile Edit", count);
//   h->Step();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/support/handle.h"
#include "lib/support/strbuf.h"

class Client;
class ClientFile;
class ClientProgressReport;
class Error;
class Sequence;

class ReconcileHandle : public LastChance {
public:
    static const char *const HandleName;  // "skipAdd"

    ReconcileHandle();
    // Prints the statistics when the "perf" debug level is set and any work
    // was timed, then frees the caches (every cached sequence with them).
    ~ReconcileHandle() override;

    // The handle of the client's reconcile; made and installed when there is
    // none and create is set (an install failure sets e and gives null).
    static ReconcileHandle *Get(Client *client, bool create, Error *e);

    // A path the server knows. Paths are compared with '/' and '\' taken as
    // the same separator and letter case by the thread's case mode.
    void AddKnown(const StrPtr &path);
    bool IsKnown(const StrPtr &path) const;
    int KnownCount() const { return static_cast<int>(skipList.size()); }

    // Starts reporting progress under description: a new report through the
    // command's ClientUser when the description differs from the current one
    // (type 3 counts files, type 6 items). A count, when given, is the total.
    void SetProgress(Client *client, int type, const char *description, const StrPtr *count);
    // Moves the progress on; the end is reported when it reaches the total.
    void Step(int amount = 1);
    // Reports the end of the current progress.
    void EndProgress();

    // The key paths are compared under (see AddKnown).
    static std::string PathKey(const StrPtr &path);

    int missing = 0;  // known files client-ReconcileEdit found missing

    // Statistics: counts and milliseconds of digests, sequences and
    // comparisons.
    int64_t digestCount = 0, digestMs = 0;
    int64_t sequenceCount = 0, sequenceMs = 0;
    int64_t diffCount = 0, diffMs = 0;

    // Content-matching caches by exact path text, and the matched indexes.
    std::map<std::string, std::string> digests;
    std::map<std::string, std::unique_ptr<Sequence>> sequences;
    std::set<int64_t> matched;

private:
    std::set<std::string> skipList;  // PathKey of each known path
    ClientProgressReport *progress = nullptr;
    StrBuf progressText;
};

// The match variant of a file's close (client-CloseMatch), after the new
// file's content has been written and closed: compares it line by line with
// every candidate the server named in client-OpenMatch and records the best
// in the file's match variables ("index", "toFile", "lower", "upper"). The
// ClientFile stays under its handle for client-AckMatch.
void clientCloseMatch(Client *client, ClientFile *cf, Error *e);

// Comparisons of one client-CloseMatch run on at most this many threads.
constexpr int ClientMatchMaxWorkers = 32;

// The most comparison threads that ran at once in this process since the
// last reset (diagnostics); reset sets it back to 0 after reading it.
int ClientMatchPeakWorkers(bool reset);

// Called by every comparison thread as it starts, with the number running
// (itself included); null: none. Lets a test hold workers back to see how
// many the handler lets run at once.
using ClientMatchWorkerHook = void (*)(int running);
void SetClientMatchWorkerHook(ClientMatchWorkerHook hook);
