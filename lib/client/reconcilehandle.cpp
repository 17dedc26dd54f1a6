/*
 * Keeps the state of a running reconcile in the client's handle table, so that separate server
 * requests work on one object. Get finds that object or installs it. AddKnown and IsKnown both go
 * through PathKey, so a path stored in one spelling is found in another. Progress needs
 * SetProgress first: until it has made a report, Step and EndProgress do nothing.
 */
#include "lib/client/reconcilehandle.h"

#include "lib/client/client.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientprogressreport.h"
#include "lib/client/clientuser.h"
#include "lib/diff/sequence.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"

const char *const ReconcileHandle::HandleName = "skipAdd";

ReconcileHandle::ReconcileHandle() = default;

ReconcileHandle::~ReconcileHandle()
{
    if (DebugOn(DT_PERF, 1) && (digestCount || sequenceCount || diffCount)) {
        DebugLog::Printf("Reconcile performance stats:\n");
        DebugLog::Printf("Digest/Sequence/Diff count+time(ms):\n");
        DebugLog::Printf("%lld+%lld %lld+%lld %lld+%lld\n", static_cast<long long>(digestCount),
                         static_cast<long long>(digestMs), static_cast<long long>(sequenceCount),
                         static_cast<long long>(sequenceMs), static_cast<long long>(diffCount),
                         static_cast<long long>(diffMs));
    }
    delete progress;
}

ReconcileHandle *ReconcileHandle::Get(Client *client, bool create, Error *e)
{
    HandleTable *handles = client->GetHandles();
    // The cast makes an object of another class under the same name count as not found.
    if (Handle *slot = handles->Find(StrPtr(HandleName), nullptr))
        if (auto *held = dynamic_cast<ReconcileHandle *>(slot->object))
            return held;
    if (!create)
        return nullptr;
    auto *made = new ReconcileHandle;
    handles->Install(StrPtr(HandleName), made, e);
    if (e->Test()) {
        delete made;
        return nullptr;
    }
    return made;
}

std::string ReconcileHandle::PathKey(const StrPtr &path)
{
    std::string key(path.Text(), path.ULength());
    // Under the case-insensitive mode "Src\Main.c" and "src/main.C" give one key; otherwise only
    // the separators are unified and these two stay different.
    const bool fold = StrPtr::CurrentCaseMode() == StrPtr::CaseInsensitive;
    for (char &c : key) {
        if (c == '\\')
            c = '/';
        else if (fold)
            c = static_cast<char>(StrPtr::Fold(static_cast<unsigned char>(c)));
    }
    return key;
}

void ReconcileHandle::AddKnown(const StrPtr &path)
{
    skipList.insert(PathKey(path));
}

bool ReconcileHandle::IsKnown(const StrPtr &path) const
{
    // The empty test spares building a key when no path was ever added.
    return !skipList.empty() && skipList.count(PathKey(path)) != 0;
}

void ReconcileHandle::SetProgress(Client *client, int type, const char *description, const StrPtr *count)
{
    // A repeated description keeps the current report and its position, so later requests continue
    // the same count and at most change the total.
    if (progressText != StrPtr(description) || !progress) {
        progressText.Set(description);
        delete progress;
        progress = nullptr;
        ClientUser *ui = client->GetUi();
        ClientProgress *indicator = ui ? ui->CreateProgress(type) : nullptr;
        progress = new ClientProgressReport(indicator);
        progress->Description(progressText);
        progress->Units(type == ClientProgress::CPT_COMPUTATION ? ClientProgress::CPU_ITEMS
                                                                : ClientProgress::CPU_FILES);
        progress->ConsiderReport(ProgressReport::PRK_NORMAL);
    }
    if (count)
        progress->Total(count->Atoi());
}

void ReconcileHandle::Step(int amount)
{
    if (!progress)
        return;
    progress->Increment(amount);
    // With a total of 3, the third Step() reports the end. Without a positive total, only
    // EndProgress does.
    if (progress->GetTotal() > 0 && progress->GetPosition() == progress->GetTotal())
        progress->ConsiderReport(ProgressReport::PRK_DONE);
}

void ReconcileHandle::EndProgress()
{
    if (progress)
        progress->ConsiderReport(ProgressReport::PRK_DONE);
}
