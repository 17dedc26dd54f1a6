// Content matching during a reconcile: which of the candidate workspace files
// the server names (toFile<i>, each with its index<i>) is the file it has in
// mind. client-ExactMatch looks for an equal digest; for a similar content the
// server sends the file (client-OpenMatch ... client-CloseMatch), the close
// compares it line by line with every candidate, and client-AckMatch returns
// the best one. Digests and line sequences of candidates are cached for the
// whole reconcile, and a matched candidate is not offered again.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/clientfile.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientprogress.h"
#include "lib/client/reconcilehandle.h"
#include "lib/diff/diffanalysis.h"
#include "lib/diff/diffflags.h"
#include "lib/diff/sequence.h"
#include "lib/support/error.h"
#include "lib/support/libinit.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/timer.h"
#include "lib/sys/filesys.h"

namespace {

// Number of MatchWorkerCount objects alive now, across all threads. matchPeak is its high-water
// mark, which lasts until ClientMatchPeakWorkers is called with reset.
std::atomic<int> matchRunning{0};
std::atomic<int> matchPeak{0};
std::atomic<ClientMatchWorkerHook> matchHook{nullptr};

// Counts a worker in while it compares, for the peak figure.
class MatchWorkerCount {
public:
    MatchWorkerCount()
    {
        // The value returned by the increment is kept, because another worker may change the
        // counter before the peak is compared.
        const int now = ++matchRunning;
        int peak = matchPeak.load();
        // A failed exchange reloads peak, so the loop ends once this thread has stored its count
        // or another has stored one at least as high. With now 3 and peak 2, a rival storing 4
        // makes the exchange fail, peak becomes 4 and nothing is written.
        while (now > peak && !matchPeak.compare_exchange_weak(peak, now)) {
        }
        // The hook is loaded once into a local, so clearing it from another thread between the
        // test and the call cannot lead to a null call. It runs on the comparing thread, possibly
        // on several at once.
        if (ClientMatchWorkerHook hook = matchHook.load())
            hook(now);
    }
    ~MatchWorkerCount() { --matchRunning; }
};

// Lines of the new file found in the candidate: the sum of the common runs.
int MatchCommonLines(Sequence *fresh, Sequence *candidate)
{
    DiffAnalysis diff(fresh, candidate, 0);
    int lines = 0;
    // Each snake is a run of equal lines, and x0 to x1 is its range in the first sequence. Runs
    // 0-4 and 6-9 add up to 4 + 3 = 7 lines.
    for (Snake *s = diff.GetSnake(); s; s = s->next)
        lines += s->x1 - s->x0;
    return lines;
}

// One candidate being compared on a thread of its own. The worker reads the
// new file through its own file object and sequence; the candidate's sequence
// and file object are used by it alone until it is joined.
struct MatchJob {
    int candidate = 0;   // position in the request's lists
    // Borrowed from the cache in the ReconcileHandle, which keeps it after the job is gone.
    Sequence *sequence = nullptr;
    FileSys *file = nullptr;    // the candidate's file object, deleted by the worker
    // Stays 0 when the worker cannot create or read the new file; a result of 0 is never chosen as
    // best.
    int result = 0;
    std::thread thread;
};

// The pointer arguments refer to locals of clientCloseMatch and to a job it owns, so that function
// must join the thread before it returns.
void MatchWorkerRun(MatchJob *job, const StrBuf *freshPath, int freshType, int freshCharSet, const DiffFlags *flags)
{
    MatchWorkerCount counted;
    std::unique_ptr<FileSys> fresh(FileSys::Create(freshType));
    if (fresh) {
        fresh->contentCharSet = freshCharSet;
        fresh->SetPath(*freshPath);
        Error e;
        // Declared after the file object it reads, so it is destroyed before that object.
        Sequence own(fresh.get(), flags, &e);
        if (!e.Test())
            job->result = MatchCommonLines(&own, job->sequence);
    }
    // The cached sequence outlives this candidate's file object, so it lets go of the file before
    // the file is deleted.
    job->sequence->Detach();
    delete job->file;
    job->file = nullptr;
    ThreadShutdownLibrary(LIBINIT_CORE);
}

// Returns null with e unset when the handle names an object of another class, so callers test both
// the result and the error.
ClientFile *MatchClientFile(Client *client, const StrPtr &handle, Error *e)
{
    LastChance *object = client->GetHandles()->Get(handle, e);
    if (e->Test() || !object)
        return nullptr;
    return dynamic_cast<ClientFile *>(object);
}

} // namespace

int ClientMatchPeakWorkers(bool reset)
{
    // The exchange reads and clears the peak in one step, so a value stored by a worker in between
    // is not lost.
    return reset ? matchPeak.exchange(0) : matchPeak.load();
}

void SetClientMatchWorkerHook(ClientMatchWorkerHook hook)
{
    matchHook.store(hook);
}

void clientExactMatch(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *digestVar = client->GetVar("digest");
    StrPtr *confirmVar = client->GetVar("confirm", e);
    StrPtr *countVar = client->GetVar("count");
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }
    const StrBuf confirm(*confirmVar);
    const StrBuf digest(digestVar ? *digestVar : StrPtr());
    const StrBuf count(countVar ? *countVar : StrPtr());

    ReconcileHandle *handle = ReconcileHandle::Get(client, true, e);
    if (!handle) {
        client->ReportHandlerError(e);
        return;
    }
    handle->SetProgress(client, ClientProgress::CPT_FILESXFER, "Matching digest", countVar ? &count : nullptr);

    StrBufDict reply;
    for (int i = 0;; ++i) {
        StrPtr *toFileVar = client->GetFileNameDict()->GetVar(StrPtr("toFile"), i);
        StrPtr *indexVar = client->GetVar(StrPtr("index"), i);
        // The first number lacking either variable ends the list: with toFile0 and toFile2 but no
        // toFile1, only the first is looked at.
        if (!toFileVar || !indexVar)
            break;
        const StrBuf toFile(*toFileVar);
        const StrBuf index(*indexVar);
        // Candidates are remembered by their index number, not by path, and clientCloseMatch makes
        // the same test.
        if (handle->matched.count(index.Atoi64()))
            continue;

        StrBuf pathVar;
        pathVar << "toFile" << i;
        // Errors of a single candidate stay local: a file that cannot be opened is passed over and
        // the search goes on.
        Error openError;
        std::unique_ptr<FileSys> file(client->OpenLocalFileNamed(pathVar.Text(), "type", &openError));
        if (!file || openError.Test())
            continue;
        const int status = file->Stat();
        const bool isLink = (status & FSF_SYMLINK) != 0;
        // What is on disk must agree with the type asked for: a symlink is skipped when a regular
        // file is expected, and the reverse. Without a digest from the server every candidate is
        // skipped, and the reply goes out with no match.
        if (!(status & (FSF_EXISTS | FSF_SYMLINK)) || isLink != ((file->GetType() & 0xF) == FST_SYMLINK) ||
            !digestVar)
            continue;

        const std::string key(file->Path()->Text(), file->Path()->ULength());
        auto cached = handle->digests.find(key);
        if (cached == handle->digests.end()) {
            Timer timer;
            timer.Start();
            StrBuf local;
            Error digestError;
            file->SetTranslator(client->ContentTranslator(1));
            file->ReadAllDigest(&local, &digestError);
            ++handle->digestCount;
            handle->digestMs += timer.Time();
            // A failed read is counted but not cached, so a later request tries the file again.
            if (digestError.Test())
                continue;
            cached = handle->digests.emplace(key, std::string(local.Text(), local.ULength())).first;
        }
        // Case is ignored, so hex digests written in upper and lower case still compare equal.
        if (StrPtr::CompareNoCase(cached->second.c_str(), digest.Text()) == 0) {
            reply.SetVar("toFile", toFile);
            reply.SetVar("index", index);
            handle->matched.insert(index.Atoi64());
            handle->Step();
            break;
        }
    }

    if (StrPtr *toFile = reply.GetVar("toFile")) {
        client->GetFileNameDict()->SetVar("toFile", *toFile);
        client->SetVar("index", *reply.GetVar("index"));
    }
    // The confirm is sent whether or not a candidate matched; toFile and index are set only for a
    // match.
    client->Confirm(confirm);
}

// Sends no reply itself. The winner is written into cf->matchVars, where clientAckMatch picks it
// up; when nothing has a line in common, those variables are not added.
void clientCloseMatch(Client *client, ClientFile *cf, Error *e)
{
    StrBufDict *vars = cf->matchVars;
    FileSys *fresh = cf->file;
    if (!vars || !fresh) {
        e->Set(MsgSupp::NoParm) << "clientCloseMatch";
        return;
    }

    DiffFlags flags;
    if (StrPtr *text = vars->GetVar("diffFlags"))
        flags.ParseText(*text);
    const int64_t matchLines = vars->GetVar("matchlines") ? vars->GetVar("matchlines")->Atoi64() : 0;
    const StrBuf count(vars->GetVar("count") ? *vars->GetVar("count") : StrPtr());

    ReconcileHandle *handle = ReconcileHandle::Get(client, true, e);
    if (!handle)
        return;
    handle->SetProgress(client, ClientProgress::CPT_FILESXFER, "Matching content",
                        vars->GetVar("count") ? &count : nullptr);

    // The new file's own sequence: its line count sets the bounds, and
    // comparisons in this thread use it.
    Timer timer;
    timer.Start();
    Error sequenceError;
    std::unique_ptr<Sequence> freshSequence(new Sequence(fresh, &flags, &sequenceError));
    ++handle->sequenceCount;
    handle->sequenceMs += timer.Time();
    if (sequenceError.Test()) {
        e->Merge(sequenceError);
        return;
    }
    const int64_t n = freshSequence->Count();
    // With 200 lines and matchlines 50 the bounds are 100 and 400. A candidate of 90 lines can
    // share at most 90, and in one of 500 even all 200 are under half of it. Without matchlines
    // both are 0, which turns the check below off, as does a lower bound rounded down to 0.
    const int64_t lower = matchLines * n / 100;
    const int64_t upper = matchLines ? n * 100 / matchLines : 0;

    int threads = vars->GetVar("threads") ? vars->GetVar("threads")->Atoi() : 1;
    if (threads > ClientMatchMaxWorkers)
        threads = ClientMatchMaxWorkers;
    if (threads < 1)
        threads = 1;

    // The two lists run in parallel; a position in them is what MatchJob::candidate and bestIndex
    // hold.
    std::vector<StrBuf> toFiles;
    std::vector<StrBuf> indexes;
    for (int i = 0;; ++i) {
        StrPtr *toFile = vars->GetVar(StrPtr("toFile"), i);
        StrPtr *index = vars->GetVar(StrPtr("index"), i);
        if (!toFile || !index)
            break;
        toFiles.emplace_back(*toFile);
        indexes.emplace_back(*index);
    }

    // Copied out so that workers can open the new file for themselves without touching the file
    // object used by this thread.
    const StrBuf freshPath(*fresh->Path());
    const int freshType = fresh->GetType();
    const int freshCharSet = fresh->contentCharSet;

    int best = 0;
    int bestIndex = -1;
    // Called only on this thread, after a join or a local comparison, so best and the handle's
    // counters need no lock. The strict comparison leaves a tie with the candidate considered
    // first.
    auto consider = [&](int result, int candidate) {
        ++handle->diffCount;
        if (result > best) {
            best = result;
            bestIndex = candidate;
        }
    };

    std::deque<std::unique_ptr<MatchJob>> running;
    Timer diffTimer;
    diffTimer.Start();
    // Waits for the job started first even if a later one is done, so among joined jobs a tie does
    // not depend on thread timing.
    auto joinOldest = [&]() {
        std::unique_ptr<MatchJob> job = std::move(running.front());
        running.pop_front();
        job->thread.join();
        consider(job->result, job->candidate);
    };

    std::set<std::string> seen;
    for (size_t i = 0; i < toFiles.size(); ++i) {
        const std::string key = ReconcileHandle::PathKey(toFiles[i]);
        // A path listed twice is compared once. This also keeps two workers from sharing one
        // cached sequence, which can be attached to only one candidate file at a time.
        if (handle->matched.count(indexes[i].Atoi64()) || !seen.insert(key).second)
            continue;
        handle->Step();

        Error candidateError;
        std::unique_ptr<FileSys> file(client->MakeLocalFile(toFiles[i], freshType, nullptr, &candidateError));
        if (!file || candidateError.Test())
            continue;
        // The candidate is read with the new file's type and character set, so that lines are
        // compared like for like.
        file->contentCharSet = freshCharSet;
        const std::string pathKey(toFiles[i].Text(), toFiles[i].ULength());
        Sequence *sequence = nullptr;
        auto cached = handle->sequences.find(pathKey);
        if (cached != handle->sequences.end()) {
            sequence = cached->second.get();
            // A cached sequence was detached after its last use and needs this round's file object
            // before it can be compared.
            sequence->Attach(file.get(), &candidateError);
        } else {
            Timer built;
            built.Start();
            auto made = std::make_unique<Sequence>(file.get(), &flags, &candidateError);
            ++handle->sequenceCount;
            handle->sequenceMs += built.Time();
            // Only a sequence built without error enters the cache; otherwise the pointer stays
            // null and the candidate is skipped.
            if (!candidateError.Test()) {
                sequence = made.get();
                handle->sequences.emplace(pathKey, std::move(made));
            }
        }
        if (!sequence || candidateError.Test()) {
            if (sequence)
                sequence->Detach();
            continue;
        }

        // Line counts out of the bounds cannot reach the match percentage.
        if (lower && upper && (sequence->Count() < lower || sequence->Count() > upper)) {
            sequence->Detach();
            continue;
        }

        if (threads == 1) {
            const int result = MatchCommonLines(freshSequence.get(), sequence);
            sequence->Detach();
            consider(result, static_cast<int>(i));
            continue;
        }

        // At the limit, one job is joined before the next starts: with 4 threads, the fifth
        // comparison waits for the first.
        if (static_cast<int>(running.size()) >= threads)
            joinOldest();
        auto job = std::make_unique<MatchJob>();
        job->candidate = static_cast<int>(i);
        job->sequence = sequence;
        // Ownership passes to the job, whose worker deletes the file. MatchJob has no destructor
        // for it, so the path where no thread starts must delete it itself.
        job->file = file.release();
        try {
            job->thread = std::thread(MatchWorkerRun, job.get(), &freshPath, freshType, freshCharSet, &flags);
        } catch (const std::system_error &) {
            // No thread to be had: this comparison runs here.
            MatchWorkerCount counted;
            consider(MatchCommonLines(freshSequence.get(), sequence), static_cast<int>(i));
            sequence->Detach();
            delete job->file;
            continue;
        }
        running.push_back(std::move(job));
    }
    // Must finish before leaving: workers still use the path, the flags and the cached sequences,
    // and destroying a thread that was not joined ends the program.
    while (!running.empty())
        joinOldest();
    // Elapsed time of the whole candidate loop, including the building of sequences that
    // sequenceMs also counts.
    handle->diffMs += diffTimer.Time();

    // The new file closes with its sequence; it stays on disk until
    // client-AckMatch deletes the ClientFile.
    freshSequence.reset();
    handle->EndProgress();

    if (best > 0) {
        vars->SetVar("index", indexes[static_cast<size_t>(bestIndex)]);
        vars->SetVar("toFile", toFiles[static_cast<size_t>(bestIndex)]);
        // Unlike the local bounds of the same names, these are the common lines and the line count
        // of the new file: 150 of 200 lines gives lower 150 and upper 200.
        vars->SetVar("lower", best);
        vars->SetVar("upper", static_cast<int>(n));
    }
}

void clientAckMatch(Client *client, Error *e)
{
    StrPtr *handleVar = client->GetVar("handle", e);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test())
        return;
    const StrBuf handleName(*handleVar);
    const StrBuf confirm(*confirmVar);
    ClientFile *cf = MatchClientFile(client, handleName, e);
    if (e->Test() || !cf)
        return;

    StrBufDict *vars = cf->matchVars;
    StrPtr *fromFile = vars ? vars->GetVar("fromFile") : nullptr;
    StrPtr *key = vars ? vars->GetVar("key") : nullptr;
    if (!fromFile || !key) {
        e->Set(MsgSupp::NoParm) << "fromFile/key";
        delete cf;
        return;
    }
    client->SetVar("fromFile", *fromFile);
    client->SetVar("key", *key);

    StrPtr *toFile = vars->GetVar("toFile");
    StrPtr *index = vars->GetVar("index");
    StrPtr *lower = vars->GetVar("lower");
    StrPtr *upper = vars->GetVar("upper");
    // clientCloseMatch sets these four together, so without a best candidate the reply names only
    // fromFile and key.
    if (toFile && index && lower && upper) {
        client->SetVar("toFile", *toFile);
        client->SetVar("index", *index);
        client->SetVar("lower", *lower);
        client->SetVar("upper", *upper);
        Error ignored;
        ReconcileHandle *handle = ReconcileHandle::Get(client, false, &ignored);
        StrPtr *matchLines = vars->GetVar("matchlines");
        const int64_t whole = upper->Atoi64();
        // Only a match that reaches the percentage is withdrawn from later requests. With
        // matchlines 50, 150 of 200 gives 75 and is recorded; 80 of 200 gives 40, so it is
        // reported but stays available.
        if (handle && matchLines && whole > 0 && lower->Atoi64() * 100 / whole >= matchLines->Atoi64())
            handle->matched.insert(index->Atoi64());
    }
    client->Confirm(confirm);
    // Comes last because the values sent above are read through cf->matchVars.
    delete cf;
}
