// The test server's reconcile command and its content matching (see
// testreconcile.h).
#include "server/testcommands.h"

#include "lib/support/error.h"

#include <cctype>
#include <map>
#include <set>

namespace vxtest {

namespace {

// The id is a function-local static, so it is built once, on first use, and the returned reference
// stays valid for as long as an Error may refer to it. The caller fills %client% with a single <<
// argument.
const ErrorId &ReconcileNoClient()
{
    static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_UNKNOWN, 6, 1201, 1),
                                "Client '%client%' unknown - use 'client' command to create it." };
    return id;
}

const ErrorId &ReconcileBadOption()
{
    static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_USAGE, 6, 1202, 1), "Invalid option: %option%." };
    return id;
}

// The last value of a variable: an answer may carry an earlier request's
// value before its own.
std::string ReconcileLast(const ReceivedMessage &m, const std::string &name)
{
    // The scan runs to the end instead of stopping at the first hit, so a later value overwrites
    // an earlier one: status=same, then status=missing gives "missing". A variable that does not
    // occur gives an empty string.
    std::string value;
    for (const auto &v : m.vars)
        if (v.first == name)
            value = v.second;
    return value;
}

bool ReconcileHas(const ReceivedMessage &m, const std::string &name)
{
    return m.Has(name);
}

// Ends a phase. The client returns the confirm after its answers to the calls queued before it,
// and ReconcileReply takes that as the signal to start the next phase. Sent without a phase's
// calls before it, it still moves the command on.
void ReconcileBarrier(TestServerConnection &c, int phase)
{
    c.Call("client-Ack", { { "confirm", "dm-ReconcileBarrier" }, { "phase", std::to_string(phase) } });
    c.Flush();
}

// The reconcile of the pending command, or null.
PendingCommand *ReconcilePending(TestServerConnection &c)
{
    // Null both when nothing is pending and when another kind of command is, so a caller can use
    // the reconcile job without checking the kind again.
    return c.pending && c.pending->kind == "reconcile" ? c.pending.get() : nullptr;
}

} // namespace

// Flattens the lists in the order the messages arrived. Phases 3 and 4 number their candidates by
// position in this result, so the order has to stay stable between them.
std::vector<std::string> ReconcileRecord::Added() const
{
    std::vector<std::string> all;
    for (const auto &message : addMessages)
        all.insert(all.end(), message.begin(), message.end());
    return all;
}

// Returns a copy taken under the lock, since connections go on appending to the records and
// changing them while a test looks at the result.
std::vector<ReconcileRecord> TestServer::Reconciles() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return reconcileRecords;
}

// Parses the options into a job, opens a record for the run and starts the first phase. The job
// lives in the pending command because the work continues over several client replies, long after
// this call has returned.
void Builtins::Reconcile(TestServerConnection &c, const CommandRecord &cmd)
{
    TestServer &s = c.Server();
    auto p = std::make_unique<PendingCommand>();
    p->kind = "reconcile";
    p->command = cmd;
    ReconcileJob &job = p->reconcile;
    for (const std::string &a : cmd.args) {
        // Cuts off as many characters as the option has, so it is only right once the rfind test
        // has matched the same prefix: "--threads=4" gives "4".
        auto value = [&a](const char *option) { return a.substr(std::string(option).size()); };
        if (a == "-e")
            job.edit = true;
        else if (a == "-a")
            job.add = true;
        else if (a == "-m")
            job.match = true;
        else if (a == "--summary")
            job.summary = true;
        else if (a == "--skip-ignore")
            job.skipIgnore = true;
        else if (a == "--skip-current")
            job.skipCurrent = true;
        else if (a == "--no-traverse")
            job.traverse = false;
        else if (a.rfind("--send=", 0) == 0) {
            std::string list = value("--send=");
            size_t start = 0;
            // Splits at commas and drops empty pieces: "digest,,time" gives "digest" and "time".
            // Setting comma to the list's size handles the last piece, and start then passes the
            // size, which ends the loop. Phase 2 relies on no piece being empty.
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos)
                    comma = list.size();
                if (comma > start)
                    job.send.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a.rfind("--digest-type=", 0) == 0)
            job.digestType = value("--digest-type=");
        else if (a.rfind("--threads=", 0) == 0)
            job.threads = value("--threads=");
        else if (a.rfind("--matchlines=", 0) == 0)
            job.matchLines = value("--matchlines=");
        else if (a.rfind("--diff-flags=", 0) == 0)
            job.diffFlags = value("--diff-flags=");
        else if (a.rfind("--map=", 0) == 0)
            job.maps.push_back(value("--map="));
        else if (!a.empty() && a[0] == '-') {
            // A word with a leading dash that matched nothing above ends the command here, before
            // a record or a pending command exists. Other words set the directory, and the last
            // one wins.
            Error e;
            e.Set(ReconcileBadOption()) << StrPtr(a.c_str(), static_cast<int>(a.size()));
            c.SendMessage(e);
            c.Release();
            return;
        } else
            job.dir = a;
    }
    // Matching pairs files the edit phase reports missing with files the add phase finds, so it
    // needs both phases. With none of -e, -a and -m given, both run as well.
    if (job.match)
        job.edit = job.add = true;
    if (!job.edit && !job.add)
        job.edit = job.add = true;

    {
        // Covers the client lookup and the new record together. The block must end before
        // ReconcilePhase is called, because that takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.fixture.clients.find(cmd.client);
        if (it == s.fixture.clients.end()) {
            Error e;
            e.Set(ReconcileNoClient()) << StrPtr(cmd.client.c_str(), static_cast<int>(cmd.client.size()));
            c.SendMessage(e);
            c.Release();
            return;
        }
        p->client = it->second;
        if (job.dir.empty())
            job.dir = p->client.root;
        ReconcileRecord record;
        record.connection = c.Id();
        record.client = cmd.client;
        record.dir = job.dir;
        // The job keeps an index, not a pointer, because a later push_back may move the records.
        // Taken before the push, the size is the new record's index: 0 for the first run.
        job.record = s.reconcileRecords.size();
        s.reconcileRecords.push_back(record);
    }
    // Has to come before ReconcilePhase, which finds its job through c.pending.
    c.pending = std::move(p);
    ReconcilePhase(c);
}

// Runs the next phase that applies, then returns to wait for its barrier; ReconcileReply calls it
// again when that comes back. Phase 1 checks known files, 2 looks for new ones, 3 matches by
// digest and 4 by content. With -a alone, phase 1 is passed over, 2 sends its calls, and the next
// entry runs through 3 and 4 to the flush.
void Builtins::ReconcilePhase(TestServerConnection &c)
{
    TestServer &s = c.Server();
    PendingCommand &p = *c.pending;
    ReconcileJob &job = p.reconcile;

    while (++p.phase <= 4) {
        if (p.phase == 1 && job.edit) {
            // Collected first so that the calls go out without the lock held and each can carry
            // the total as "count". Have entries whose revision the fixture does not hold are left
            // out.
            std::vector<std::pair<std::string, DepotFile>> known;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                for (const auto &[path, have] : s.fixture.have[p.client.name])
                    if (const DepotFile *f = s.fixture.FindFile(path, have.rev))
                        known.emplace_back(p.client.LocalPath(path), *f);
            }
            for (const auto &[local, f] : known) {
                VarList vars = { { "path", local },
                                 { "type", f.TypeCode() },
                                 { "digest", TestFixture::Md5Hex(f.content) },
                                 { "fileSize", std::to_string(f.content.size()) },
                                 { "count", std::to_string(known.size()) },
                                 { "confirm", "dm-ReconcileEdit" },
                                 { "depotFile", f.path },
                                 { "rev", std::to_string(f.rev) } };
                if (!job.digestType.empty())
                    vars.push_back({ "digestType", job.digestType });
                if (p.client.devEdoz)
                    vars.push_back({ "devEdoz", "checkFile" });
                c.Call("client-ReconcileEdit", vars);
            }
            // Sent even when no file was known; without it no reply would come to start the next
            // phase.
            ReconcileBarrier(c, 1);
            return;
        }
        if (p.phase == 2 && job.add) {
            // The switches below are sent as variables with empty values: being present is what
            // turns them on.
            VarList vars = { { "dir", job.dir }, { "confirm", "dm-ReconcileAdd" } };
            if (job.traverse)
                vars.push_back({ "traverse", "" });
            if (job.summary)
                vars.push_back({ "summary", "" });
            if (job.skipIgnore)
                vars.push_back({ "skipIgnore", "" });
            if (job.skipCurrent)
                vars.push_back({ "skipCurrent", "" });
            for (const std::string &what : job.send) {
                std::string name = "send" + what;
                // Raises the letter after "send", so "digest" becomes "sendDigest". Index 4 is a
                // real letter because the parser dropped empty names.
                name[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[4])));
                vars.push_back({ name, "" });
            }
            // The client's whole root is always mapTable0; the --map lines follow from mapTable1
            // in the order given, so they come after the general mapping.
            std::vector<std::string> lines = { p.client.root + "/..." };
            lines.insert(lines.end(), job.maps.begin(), job.maps.end());
            for (size_t i = 0; i < lines.size(); ++i)
                vars.push_back({ "mapTable" + std::to_string(i), lines[i] });
            if (job.summary) {
                // For a summary the client also gets the have list as local paths, plus the
                // top-level directories that hold such files. The set names each directory once,
                // however many files are below it.
                std::set<std::string> dirs;
                size_t i = 0;
                std::lock_guard<std::mutex> lock(s.mutex);
                for (const auto &entry : s.fixture.have[p.client.name]) {
                    const std::string local = p.client.LocalPath(entry.first);
                    vars.push_back({ "depotFiles" + std::to_string(i++), local });
                    const std::string under = local.substr(p.client.root.size() + 1);
                    const size_t slash = under.find('/');
                    if (slash != std::string::npos)
                        dirs.insert(under.substr(0, slash));
                }
                i = 0;
                for (const std::string &dir : dirs)
                    vars.push_back({ "depotDirs" + std::to_string(i++), dir });
            }
            c.Call("client-ReconcileAdd", vars);
            ReconcileBarrier(c, 2);
            return;
        }
        if ((p.phase == 3 || p.phase == 4) && job.match) {
            // Everything needed from the record and the fixture is copied out under the lock. The
            // record reference must not be used after the block, since another connection may add
            // a record and move them all.
            std::vector<ReconcileEditRecord> missing;
            std::vector<std::string> candidates;
            std::set<std::string> exact;
            std::map<std::string, DepotFile> files;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                const ReconcileRecord &record = s.reconcileRecords[job.record];
                candidates = record.Added();
                for (const auto &edit : record.edits) {
                    if (edit.status != "missing")
                        continue;
                    missing.push_back(edit);
                    auto have = s.fixture.have[p.client.name].find(edit.depotFile);
                    // Takes the revision the client has, because that content is what a moved file
                    // would still resemble. Without a have entry, 0 selects the highest revision.
                    if (const DepotFile *f = s.fixture.FindFile(edit.depotFile,
                                                                have == s.fixture.have[p.client.name].end()
                                                                    ? 0
                                                                    : have->second.rev))
                        files[edit.depotFile] = *f;
                }
                // Only answers that name a target count as matched. Phase 4 skips these files, so
                // the content comparison is spent on what the digests left open.
                for (const auto &m : record.matches)
                    if (!m.toFile.empty())
                        exact.insert(m.depotFile);
            }
            int key = 0;
            for (const ReconcileEditRecord &edit : missing) {
                auto f = files.find(edit.depotFile);
                if (f == files.end())
                    continue;
                VarList list;
                // Each candidate goes out with its position, which the answer can return as
                // "index". Two candidates give toFile0, index0, toFile1 and index1.
                for (size_t i = 0; i < candidates.size(); ++i) {
                    list.push_back({ "toFile" + std::to_string(i), candidates[i] });
                    list.push_back({ "index" + std::to_string(i), std::to_string(i) });
                }
                if (p.phase == 3) {
                    VarList vars = { { "digest", TestFixture::Md5Hex(f->second.content) },
                                     { "confirm", "dm-ExactMatch" },
                                     { "depotFile", edit.depotFile },
                                     { "count", std::to_string(candidates.size()) } };
                    vars.insert(vars.end(), list.begin(), list.end());
                    c.Call("client-ExactMatch", vars);
                    continue;
                }
                if (exact.count(edit.depotFile))
                    continue;
                // Ties the four calls for one file together. The key grows only for files actually
                // sent, so the handles run match0, match1 without gaps.
                const std::string handle = "match" + std::to_string(key);
                VarList open = { { "handle", handle },
                                 { "path", edit.localPath },
                                 { "type", f->second.TypeCode() },
                                 { "fromFile", edit.depotFile },
                                 { "key", std::to_string(key) },
                                 { "count", std::to_string(candidates.size()) } };
                if (!job.matchLines.empty())
                    open.push_back({ "matchlines", job.matchLines });
                if (!job.threads.empty())
                    open.push_back({ "threads", job.threads });
                if (!job.diffFlags.empty())
                    open.push_back({ "diffFlags", job.diffFlags });
                open.insert(open.end(), list.begin(), list.end());
                // The order matters: the handle is opened, filled with the depot content and
                // closed before client-AckMatch asks for the result. The depot file is passed
                // along so that the answer can be filed under it.
                c.Call("client-OpenMatch", open);
                c.Call("client-WriteMatch", { { "handle", handle }, { "data", f->second.content } });
                c.Call("client-CloseMatch", { { "handle", handle } });
                c.Call("client-AckMatch",
                       { { "handle", handle }, { "confirm", "dm-AckMatch" }, { "depotFile", edit.depotFile } });
                ++key;
            }
            ReconcileBarrier(c, p.phase);
            return;
        }
    }

    // Reached once no phase is left. The call asks for no confirm, so "flushed" records that the
    // server got this far, not that the client has answered.
    c.Call("client-ReconcileFlush");
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.reconcileRecords[job.record].flushed = true;
    }
    Finish(c);
}

// Returns false only for functions that are not reconcile's. A reconcile answer that arrives while
// no reconcile is pending is still claimed, but dropped.
bool Builtins::ReconcileReply(TestServerConnection &c, const ReceivedMessage &m)
{
    const std::string &f = m.function;
    if (f != "dm-ReconcileBarrier" && f != "dm-ReconcileEdit" && f != "dm-ReconcileAdd" && f != "dm-ExactMatch" &&
        f != "dm-AckMatch")
        return false;
    PendingCommand *p = ReconcilePending(c);
    if (!p)
        return true;
    // Handled before the lock below is taken, because ReconcilePhase locks the same mutex itself.
    if (f == "dm-ReconcileBarrier") {
        ReconcilePhase(c);
        return true;
    }

    TestServer &s = c.Server();
    std::lock_guard<std::mutex> lock(s.mutex);
    ReconcileRecord &record = s.reconcileRecords[p->reconcile.record];
    if (f == "dm-ReconcileEdit") {
        ReconcileEditRecord edit;
        edit.depotFile = m.Get("depotFile");
        edit.localPath = m.Get("path");
        edit.status = ReconcileLast(m, "status");
        edit.time = ReconcileHas(m, "time") ? ReconcileLast(m, "time") : "";
        // Phases 3 and 4 later pick the entries with status "missing" from this list.
        record.edits.push_back(edit);
    } else if (f == "dm-ReconcileAdd") {
        // file0, file1, ... up to the first missing index, in one pass over
        // the message (a message holds about a thousand of them).
        std::map<size_t, std::string> indexed;
        // Accepts "file" followed by digits only, so "fileSize" is passed over. Keys are numbers,
        // which puts file10 after file9, and emplace keeps the first value of a repeated name.
        for (const auto &v : m.vars)
            if (v.first.size() > 4 && v.first.compare(0, 4, "file") == 0 &&
                v.first.find_first_not_of("0123456789", 4) == std::string::npos)
                indexed.emplace(std::stoul(v.first.substr(4)), v.second);
        std::vector<std::string> files;
        // The next index must equal the number of files taken so far: file0, file1 and file3 give
        // two files.
        for (auto it = indexed.begin(); it != indexed.end() && it->first == files.size(); ++it)
            files.push_back(it->second);
        // Stored even when the list is empty, so addMessages and addVars keep one entry per
        // message at the same positions.
        record.addMessages.push_back(files);
        record.addVars.push_back(m.vars);
    } else {
        ReconcileMatchRecord match;
        match.depotFile = m.Get("depotFile");
        // Both kinds of match share one list, and this tells them apart. An entry with an empty
        // toFile means no partner was found.
        match.how = f == "dm-ExactMatch" ? "exact" : "content";
        match.toFile = m.Get("toFile");
        match.index = m.Get("index");
        match.lower = m.Get("lower");
        match.upper = m.Get("upper");
        record.matches.push_back(match);
    }
    return true;
}

} // namespace vxtest
