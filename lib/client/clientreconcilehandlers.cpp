// Reconcile: client-ReconcileEdit tells the server whether a file it knows
// still exists and whether it changed; client-ReconcileAdd walks a workspace
// directory and lists the files the server does not know, one by one or
// summarised per top-level directory; client-ReconcileFlush ends the
// reconcile. What the requests share lives in the ReconcileHandle.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientsupport.h"
#include "lib/client/devedozhandler.h"
#include "lib/client/filetype.h"
#include "lib/client/reconcilehandle.h"
#include "lib/map/viewmap.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"
#include "lib/sys/ignore.h"
#include "lib/sys/pathsys.h"

namespace {

// Reports go out in messages of this many paths.
constexpr int ReconcileBatch = 1000;

// A flag variable: present and not "false".
bool ReconcileFlag(Client *client, const char *name)
{
    StrPtr *value = client->GetVar(name);
    return value && *value != "false";
}

// A fatal error stays in e and ends the command; any other is reported and
// cleared.
void ReconcileReport(Client *client, Error *e)
{
    if (!e->IsFatal())
        client->ReportHandlerError(e);
}

// The size of what a file holds as the depot sees it: a link holds its
// target as read (the walk reports the same), anything else its size on disk.
int64_t ReconcileContentSize(FileSys *file, bool isLink)
{
    if (!isLink)
        return file->GetSize();
    Error readError;
    const int64_t size = file->ReadAllDigest(nullptr, &readError);
    return readError.Test() ? -1 : size;
}

// What the messages carry of one path the walk found beside the path.
struct ReconcileFound {
    bool known = false;  // in the skip list: counted, never reported
    bool sized = false;  // size holds the size to send (else it is sent empty)
    int64_t size = 0;
    int64_t time = 0;
    StrBuf digest;
    StrBuf type;
};

// One entry of a directory listing of the summary walk.
struct ReconcileListed {
    StrBuf name;
    StrBuf key;   // the name with its kind marker, the sort order
    int kind = 0; // 0 a file or other link, 1 a directory, 2 a link to a directory
};

// What the walks of one client-ReconcileAdd share.
class ReconcileWalk {
public:
    ReconcileWalk(Client *client, ReconcileHandle *handle) : client(client), handle(handle) {}

    Client *client;
    ReconcileHandle *handle;
    Error *e = nullptr;
    StrBuf dir;
    StrBuf confirm;
    bool traverse = false;
    bool skipIgnore = false;
    bool skipCurrent = false;
    bool wantDigest = false;
    bool wantType = false;
    // What the messages carry of each file beside its path.
    bool sendSize = false;
    bool sendDigest = false;
    bool sendType = false;
    bool sendTime = false;
    // The messages carry each file's time or size, or the record reads the
    // file for its digest or type: every candidate is looked at.
    bool statRecords = true;
    ViewMap map;
    StrBuf configName;
    // The messages of the plain walk: each path found is counted (the known
    // ones too, so the first message covers one path fewer than the rest)
    // and added to the message being filled, which goes out at every
    // ReconcileBatch-th path while the walk goes on.
    int counter = 1;
    int filled = 0;
    ReconcileFound record;
    StrBuf suffixed;
    StrBuf number;
    std::vector<ListedKind> listed;
    std::vector<std::pair<const StrBuf *, ListedKind>> byAddress;
    StrBuf slashed, out;  // the mapping test's buffers

    // Summary walk.
    std::set<std::string> knownFiles;   // PathKey of depotFiles and the skip list
    std::set<std::string> depotDirs;    // PathKey of depotDirs joined to dir
    std::vector<StrBuf> topDirs;
    size_t topCursor = 0;
    int sent = 0;                       // entries in the current message

    // The mapping table decides which paths are candidates. The test runs
    // under the server's case folding on this thread only, so the rest of
    // the process keeps its case mode.
    bool Maps(const StrPtr &path, bool linkedDir)
    {
        slashed.Set(path);
        for (char *p = slashed.Text(); *p; ++p)
            if (*p == '\\')
                *p = '/';
        if (linkedDir)
            slashed.Append("/");
        const int level = client->GetServerCaseFolding() ? StrPtr::CaseInsensitive : StrPtr::CaseSensitive;
        if (StrPtr::CurrentCaseMode() == level)
            return map.Translate(slashed, out, 0) != 0;
        CaseModeScope scope(level);
        return map.Translate(slashed, out, 0) != 0;
    }

    bool Ignored(const StrPtr &path, bool directory)
    {
        if (skipIgnore)
            return false;
        Ignore *rules = client->GetIgnore();
        if (!rules)
            return false;
        return directory ? rules->IsIgnoredDir(path, client->GetIgnoreFile(), &configName)
                         : rules->IsIgnored(path, client->GetIgnoreFile(), &configName);
    }

    // A file object for status: its Stat also keeps the time and size the
    // report needs, so each entry is looked up once.
    std::unique_ptr<FileSys> Binary(const StrPtr &path)
    {
        std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
        file->contentCharSet = client->ContentCharset();
        file->statCache = 1;
        file->SetPath(path);
        return file;
    }

    // Names of a directory, sorted by the case mode, and at the same index
    // what the listing says of each; null when it cannot be listed
    // (reported).
    std::unique_ptr<StrArray> List(FileSys *directory, std::vector<ListedKind> &kinds)
    {
        Error listError;
        std::unique_ptr<StrArray> names(directory->ScanDirKinds(listed, &listError));
        if (listError.Test() || !names) {
            client->ReportHandlerError(&listError);
            return nullptr;
        }
        // The sort moves the strings' places in the array, not the strings:
        // each kind is found again by its string's address.
        const int count = names->Count();
        byAddress.clear();
        for (int i = 0; i < count; ++i)
            byAddress.emplace_back(names->Get(i), listed[static_cast<size_t>(i)]);
        std::sort(byAddress.begin(), byAddress.end(), [](const auto &a, const auto &b) {
            return std::less<const StrBuf *>()(a.first, b.first);
        });
        names->Sort(StrPtr::CurrentCaseMode() == StrPtr::CaseSensitive);
        kinds.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const StrBuf *name = names->Get(i);
            auto at = std::lower_bound(byAddress.begin(), byAddress.end(), name, [](const auto &a, const StrBuf *b) {
                return std::less<const StrBuf *>()(a.first, b);
            });
            kinds[static_cast<size_t>(i)] = at != byAddress.end() && at->first == name ? at->second : ListedKind::Unknown;
        }
        return names;
    }

    // Stat's bits of the file object at a listed entry: all of them when the
    // record needs the entry's size or time, else only what the walk decides
    // by (directory, link, there at all), from the listing where it says.
    int StatEntry(FileSys *file, ListedKind kind) { return statRecords ? file->Stat() : file->StatListed(kind); }

    // Records the file at the path file (stat is its file object, looked at
    // already), reported as that path followed by suffix when one is given,
    // and passes it to Send.
    void Record(const StrPtr &file, FileSys *stat, bool known, const char *suffix = nullptr);
    // Counts a found path and, unless it is known, adds it to the message
    // being filled; sends the message when it is full.
    void Send(const StrPtr &path, const ReconcileFound &r);
    void Walk(const StrPtr &path);

    void Report(const StrPtr &path);
    bool SummaryWalk(const StrPtr &path, int level, bool inNew);
    void Summary(const StrPtr &path, StrBuf &out);
};

void ReconcileWalk::Send(const StrPtr &path, const ReconcileFound &r)
{
    if (e->Test())
        return;
    ++counter;
    if (!r.known) {
        client->GetFileNameDict()->SetVar(StrPtr("file"), filled, path);
        if (sendSize) {
            number.Reset();
            if (r.sized)
                number << static_cast<long long>(r.size);
            client->SetVar(StrPtr("fileSize"), filled, number);
        }
        if (sendDigest)
            client->SetVar(StrPtr("digest"), filled, r.digest);
        if (sendType)
            client->SetVar(StrPtr("type"), filled, r.type);
        if (sendTime) {
            number.Reset();
            number << static_cast<long long>(r.time);
            client->SetVar(StrPtr("time"), filled, number);
        }
        ++filled;
    }
    if (counter % ReconcileBatch == 0) {
        client->Confirm(confirm);
        filled = 0;
    }
}

void ReconcileWalk::Record(const StrPtr &file, FileSys *stat, bool known, const char *suffix)
{
    const StrPtr *reported = &file;
    if (suffix) {
        suffixed.Set(file);
        suffixed.Append(suffix);
        reported = &suffixed;
    }
    ReconcileFound &r = record;
    r.known = known;
    r.sized = false;
    r.digest.Clear();
    r.type.Clear();
    if (known || !statRecords) {
        Send(*reported, r);
        return;
    }
    r.time = stat->StatModeTime();
    if (!wantDigest && !wantType) {
        const int64_t size = stat->GetSize();
        r.size = size < 0 ? 0 : size;
        r.sized = true;
        Send(*reported, r);
        return;
    }

    const int detected = FileType::DetectType(stat, -1);
    std::unique_ptr<FileSys> typed(FileSys::Create(detected));
    Error readError;
    int64_t size = 0;
    StrBuf digest;
    // Missing, special and unreadable files have no content to read.
    bool failed = !typed;
    if (typed) {
        typed->contentCharSet = client->ContentCharset();
        typed->SetPath(file);
        CharSetCvt *cvt = client->ContentTranslator(1);
        const int kind = detected & 0xF;
        if (kind != FST_UTF16 && kind != FST_UTF8)
            typed->SetTranslator(cvt);
        if (wantDigest) {
            size = typed->ReadAllDigest(&digest, &readError);
        } else if ((detected & 0xF) != FST_SYMLINK && StoredSizeIsContentSize(detected, cvt)) {
            size = stat->GetSize();
        } else {
            size = typed->ReadAllDigest(nullptr, &readError);
        }
    }
    if (failed || readError.Test()) {
        // The lists stay aligned: this file's entries are empty.
        Send(*reported, r);
        return;
    }
    r.size = size < 0 ? 0 : size;
    r.sized = true;
    r.digest.Set(digest);
    StrBuf name;
    Error advice;
    if (FileTypeAdvice(stat, detected, client->GetXfilesLevel(), false, FileType::ScanSize(-1), nullptr, nullptr,
                       nullptr, name, &advice))
        r.type.Set(name);
    else
        client->CountError();
    Send(*reported, r);
}

void ReconcileWalk::Walk(const StrPtr &path)
{
    handle->Step();
    std::unique_ptr<FileSys> self = Binary(path);
    const int status = self->Stat();
    if ((status & FSF_SYMLINK) || !(status & FSF_DIRECTORY)) {
        if (!(status & (FSF_EXISTS | FSF_SYMLINK)))
            return;
        if (!Ignored(path, false))
            Record(path, self.get(), handle->IsKnown(path));
        return;
    }
    if (Ignored(path, true))
        return;
    std::vector<ListedKind> kinds;
    std::unique_ptr<StrArray> names = List(self.get(), kinds);
    if (!names)
        return;

    PathNT entry;
    entry.SetCharSet(self->pathCharSet);
    std::unique_ptr<FileSys> file = Binary(path);
    for (int i = 0; i < names->Count() && !e->Test(); ++i) {
        entry.SetFromRoot(path, *names->Get(i));
        file->SetPath(entry);
        const int bits = StatEntry(file.get(), kinds[static_cast<size_t>(i)]);
        const bool link = bits & FSF_SYMLINK;
        if ((bits & FSF_DIRECTORY) && !link) {
            if (traverse)
                Walk(entry);
            continue;
        }
        if (!(bits & (FSF_EXISTS | FSF_SYMLINK)))
            continue;
        // A known file is counted (it takes its place in the messages) but
        // neither mapped nor read.
        if (handle->IsKnown(entry)) {
            Record(entry, file.get(), true);
            continue;
        }
        const bool linkedDir = link && (bits & FSF_DIRECTORY);
        if (!Maps(entry, linkedDir))
            continue;
        if (Ignored(entry, false))
            continue;
        // A link to a folder is reported as the folder's path.
        Record(entry, file.get(), false, linkedDir ? "/" : nullptr);
    }
}

void ReconcileWalk::Report(const StrPtr &path)
{
    client->GetFileNameDict()->SetVar(StrPtr("file"), sent, path);
    if (++sent == ReconcileBatch) {
        client->Confirm(confirm);
        sent = 0;
    }
}

void ReconcileWalk::Summary(const StrPtr &path, StrBuf &out)
{
    out.Clear();
    if (skipCurrent) {
        out << dir << "/...";
        return;
    }
    PathNT parent;
    parent.Set(path);
    parent.ToParent();
    if (ReconcileHandle::PathKey(parent) == ReconcileHandle::PathKey(dir))
        return;
    // Top-level directories in walk order: the one found last is the likeliest.
    for (size_t n = 0; n < topDirs.size(); ++n) {
        size_t i = (topCursor + n) % topDirs.size();
        if (parent.IsUnder(topDirs[i]) ||
            ReconcileHandle::PathKey(parent) == ReconcileHandle::PathKey(topDirs[i])) {
            topCursor = i;
            out << topDirs[i] << "/...";
            return;
        }
    }
}

bool ReconcileWalk::SummaryWalk(const StrPtr &path, int level, bool inNew)
{
    handle->Step();
    std::unique_ptr<FileSys> self = Binary(path);
    const int status = self->Stat();
    if ((status & FSF_SYMLINK) || !(status & FSF_DIRECTORY)) {
        if (!(status & (FSF_EXISTS | FSF_SYMLINK)) || Ignored(path, false))
            return false;
        Report(path);
        return true;
    }

    std::vector<ListedKind> kinds;
    std::unique_ptr<StrArray> names = List(self.get(), kinds);
    if (!names)
        return false;
    std::vector<ReconcileListed> entries;
    PathNT entry;
    entry.SetCharSet(self->pathCharSet);
    std::unique_ptr<FileSys> file = Binary(path);
    for (int i = 0; i < names->Count(); ++i) {
        entry.SetFromRoot(path, *names->Get(i));
        file->SetPath(entry);
        const int bits = file->StatListed(kinds[static_cast<size_t>(i)]);
        ReconcileListed listed;
        listed.name.Set(*names->Get(i));
        listed.key.Set(listed.name);
        if ((bits & FSF_DIRECTORY) && !(bits & FSF_SYMLINK)) {
            listed.kind = 1;
            listed.key.Append("\\");
        } else if ((bits & FSF_DIRECTORY) && (bits & FSF_SYMLINK)) {
            listed.kind = 2;
            listed.key.Append("\\\\");
        } else if (!(bits & (FSF_EXISTS | FSF_SYMLINK))) {
            continue;
        }
        entries.push_back(std::move(listed));
    }
    const bool exact = StrPtr::CurrentCaseMode() == StrPtr::CaseSensitive;
    std::sort(entries.begin(), entries.end(), [exact](const ReconcileListed &a, const ReconcileListed &b) {
        return (exact ? std::strcmp(a.key.Text(), b.key.Text()) : StrPtr::CompareNoCase(a.key.Text(), b.key.Text())) <
               0;
    });

    for (const ReconcileListed &listed : entries) {
        if (e->Test())
            break;
        entry.SetFromRoot(path, listed.name);
        if (listed.kind == 1) {
            if (!traverse)
                continue;
            bool childNew = inNew;
            if (level == 0) {
                topDirs.push_back(entry);
                childNew = depotDirs.count(ReconcileHandle::PathKey(entry)) == 0;
            }
            const bool reported = SummaryWalk(entry, level + 1, childNew);
            if (reported && (level > 0 || skipCurrent))
                return true;
            continue;
        }
        if (!Maps(entry, listed.kind == 2) || Ignored(entry, false))
            continue;
        StrBuf summary;
        // A link to a folder is reported as the folder's path.
        StrBuf candidate(entry);
        if (listed.kind == 2)
            candidate.Append("/");
        if (inNew) {
            Summary(entry, summary);
            Report(summary.Length() ? StrPtr(summary) : StrPtr(candidate));
            return true;
        }
        if (knownFiles.count(ReconcileHandle::PathKey(entry)) || handle->IsKnown(entry))
            continue;
        if (level == 0 && skipCurrent) {
            summary << dir << "/...";
            Report(summary);
            return true;
        }
        Summary(entry, summary);
        Report(summary.Length() ? StrPtr(summary) : StrPtr(candidate));
        if (level > 0 || skipCurrent)
            return true;
    }
    return false;
}

// The indexed variables name0, name1, ... up to the first missing one.
std::vector<StrBuf> ReconcileList(StrDict *vars, const char *name)
{
    std::vector<StrBuf> list;
    for (int i = 0;; ++i) {
        StrPtr *value = vars->GetVar(StrPtr(name), i);
        if (!value)
            break;
        list.emplace_back(*value);
    }
    return list;
}

} // namespace

void clientReconcileAdd(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *dirVar = client->GetFileNameDict()->GetVar("dir", e);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test()) {
        ReconcileReport(client, e);
        return;
    }
    const StrBuf confirm(*confirmVar);

    ReconcileHandle *handle = ReconcileHandle::Get(client, true, e);
    if (!handle) {
        ReconcileReport(client, e);
        return;
    }

    ReconcileWalk walk(client, handle);
    walk.e = e;
    walk.dir.Set(*dirVar);
    walk.confirm.Set(confirm);
    walk.traverse = ReconcileFlag(client, "traverse");
    walk.skipIgnore = ReconcileFlag(client, "skipIgnore");
    walk.skipCurrent = ReconcileFlag(client, "skipCurrent");
    const bool summary = ReconcileFlag(client, "summary");
    const bool sendFileSize = ReconcileFlag(client, "sendFileSize");
    const bool sendDigest = ReconcileFlag(client, "sendDigest");
    const bool sendType = ReconcileFlag(client, "sendType");
    const bool sendTime = ReconcileFlag(client, "sendTime");
    walk.wantDigest = sendDigest && !summary;
    walk.wantType = sendType && !summary;
    const char *config = client->GetEnviro() ? client->GetEnviro()->Get("ZQCONFIG") : nullptr;
    walk.configName.Set(config ? config : "");

    for (const StrBuf &line : ReconcileList(client, "mapTable")) {
        StrBuf text(line);
        for (char *p = text.Text(); *p; ++p)
            if (*p == '\\')
                *p = '/';
        int type = 0;
        const char *start = text.Text();
        if (*start == '-')
            type = 1, ++start;
        else if (*start == '+')
            type = 2, ++start;
        else if (*start == '&')
            ++start;
        const StrBuf side(start);
        walk.map.Insert(side, side, type);
    }

    handle->SetProgress(client, ClientProgress::CPT_COMPUTATION, "Reconcile Add", nullptr);

    if (summary) {
        PathNT joined;
        for (const StrBuf &file : ReconcileList(client->GetFileNameDict(), "depotFiles")) {
            joined.Join(walk.dir, file);
            walk.knownFiles.insert(ReconcileHandle::PathKey(joined));
        }
        for (const StrBuf &dir : ReconcileList(client->GetFileNameDict(), "depotDirs")) {
            joined.Join(walk.dir, dir);
            walk.depotDirs.insert(ReconcileHandle::PathKey(joined));
        }
        walk.SummaryWalk(walk.dir, 0, false);
        handle->EndProgress();
        if (!e->Test())
            client->Confirm(confirm);
        ReconcileReport(client, e);
        return;
    }

    walk.sendSize = sendFileSize || (!sendDigest && handle->missing);
    walk.sendDigest = sendDigest;
    walk.sendType = sendType;
    walk.sendTime = sendTime;
    walk.statRecords = walk.sendSize || sendTime || walk.wantDigest || walk.wantType;
    walk.Walk(walk.dir);
    handle->EndProgress();
    if (!e->Test())
        client->Confirm(confirm);
    ReconcileReport(client, e);
}

void clientReconcileEdit(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *typeVar = client->GetVar("type");
    StrPtr *digestVar = client->GetVar("digest");
    StrPtr *digestTypeVar = client->GetVar("digestType");
    StrPtr *confirmVar = client->GetVar("confirm", e);
    StrPtr *fileSizeVar = client->GetVar("fileSize");
    StrPtr *timeVar = client->GetVar("time");
    StrPtr *countVar = client->GetVar("count");
    if (e->Test()) {
        ReconcileReport(client, e);
        return;
    }
    const StrBuf typeName(typeVar ? *typeVar : StrPtr("text"));
    const StrBuf confirm(*confirmVar);
    const bool haveDigest = digestVar != nullptr;
    const StrBuf digest(digestVar ? *digestVar : StrPtr());
    const int digestKind = digestTypeVar ? DigestKindFromName(*digestTypeVar) : -1;
    const int64_t declaredSize = fileSizeVar ? fileSizeVar->Atoi64() : 0;
    const bool haveTime = timeVar != nullptr;
    const int64_t serverTime = timeVar ? timeVar->Atoi64() : 0;
    const StrBuf count(countVar ? *countVar : StrPtr());

    std::unique_ptr<FileSys> file(client->OpenLocalFile(e));
    if (!file) {
        ReconcileReport(client, e);
        return;
    }
    const StrBuf path(*file->Path());
    const int status = file->Stat();
    ReconcileHandle *handle = ReconcileHandle::Get(client, true, e);
    if (!handle) {
        ReconcileReport(client, e);
        return;
    }
    handle->SetProgress(client, ClientProgress::CPT_FILESXFER, "Reconcile Edit", countVar ? &count : nullptr);

    if (clientReconcileEditDevEdoz(client, confirm, typeName, e)) {
        handle->AddKnown(path);
        ReconcileReport(client, e);
        return;
    }

    const char *answer = "missing";
    if (status & (FSF_EXISTS | FSF_SYMLINK)) {
        answer = "exists";
        const bool isLink = (status & FSF_SYMLINK) != 0;
        const bool typeIsLink = (file->GetType() & 0xF) == FST_SYMLINK;
        if (isLink != typeIsLink) {
            handle->AddKnown(path);
        } else if (haveDigest) {
            handle->AddKnown(path);
            Error digestError;
            StrBuf local;
            if (digestKind >= 0) {
                file->Digest(digestKind, local, &digestError);
                if (!digestError.Test() && local.Length() && !StrPtr::CompareNoCase(local.Text(), digest.Text()))
                    answer = "same";
            } else if (declaredSize && declaredSize != ReconcileContentSize(file.get(), isLink)) {
                answer = "exists";
            } else if (haveTime && file->StatModeTime() == serverTime) {
                answer = "same";
            } else {
                file->SetTranslator(client->ContentTranslator(1));
                file->ReadAllDigest(&local, &digestError);
                if (!digestError.Test() && !StrPtr::CompareNoCase(local.Text(), digest.Text())) {
                    answer = "same";
                    client->SetVar("time", static_cast<long long>(file->StatModeTime()));
                }
            }
        }
    } else {
        ++handle->missing;
    }

    handle->Step();
    client->SetVar("type", typeName);
    client->SetVar("status", answer);
    client->Confirm(confirm);
    ReconcileReport(client, e);
}

void clientReconcileFlush(Client *client, Error *e)
{
    Error ignored;
    delete ReconcileHandle::Get(client, false, &ignored);
}
