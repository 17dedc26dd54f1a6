// The test server's parallel delivery: sync --parallel on the parent
// connection, transmit on the child connections (see testtransmit.h).
#include "server/testcommands.h"
#include "server/faulttransport.h"

#include "lib/support/error.h"

#include <cstdlib>

namespace vxtest {

namespace {

// Splits the files of one sync over several connections. SyncParallel turns the adds of a pending
// command into a job with a token, stores the job in the server's list and announces the token to
// the client. Transmit, on another connection, finds the job by that token and sends the part that
// falls to it, while TransmitReply takes the client's answers. The job list and the knobs are
// shared between connections and are touched only under the server's mutex.
const ErrorId &UnknownToken()
{
    static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_UNKNOWN, 6, 1101, 1),
                                "Unknown transfer token %token%." };
    return id;
}

// The value of a joined option ("-tTOKEN"), or "" when args has none.
std::string TransmitOption(const std::vector<std::string> &args, const char *option)
{
    // The first match wins, and a bare "-t" gives the same empty result as no option at all.
    for (const std::string &a : args)
        if (a.size() >= 2 && a.compare(0, 2, option) == 0)
            return a.substr(2);
    return "";
}

} // namespace

// The two knobs are read at different times: receiveVars when a sync starts, failChild when a
// transmit arrives. A change in between therefore still affects a job already announced.
void TestServer::SetTransmitKnobs(const TransmitKnobs &k)
{
    std::lock_guard<std::mutex> lock(mutex);
    transmitKnobs = k;
}

// Returns a copy made under the lock, so the caller can read it while connections go on changing
// the jobs.
std::vector<TransmitJob> TestServer::Transmits() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return transmitJobs;
}

void Builtins::SyncParallel(TestServerConnection &c, std::unique_ptr<PendingCommand> p, const std::string &threads)
{
    TestServer &s = c.Server();
    TransmitJob job;
    job.connection = c.Id();
    job.client = p->client.name;
    // "threads=N": N goes to the client as it is, so tests can offer any
    // count.
    job.peer = threads.compare(0, 8, "threads=") == 0 ? threads.substr(8) : threads;
    long long totalSize = 0;
    VarList extra;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The number is the list's length before the push below, so connection 3 with two earlier
        // jobs gets "T3-2". Both steps stay under one lock to keep that number equal to the job's
        // index.
        job.token = "T" + std::to_string(c.Id()) + "-" + std::to_string(s.transmitJobs.size());
        for (const auto &op : p->ops) {
            if (op.action != "add")
                continue;
            job.files.push_back({ op.depotFile, op.rev, op.localPath });
            // A file the fixture doesn't have stays in the job but adds nothing to fileSize.
            if (const DepotFile *f = s.fixture.FindFile(op.depotFile, op.rev))
                totalSize += static_cast<long long>(f->content.size());
        }
        extra = s.transmitKnobs.receiveVars;
        s.transmitJobs.push_back(job);
    }

    // Deletes stay on this connection.
    for (const auto &op : p->ops)
        if (op.action == "delete")
            SendPlain(c, op, p->client);

    VarList vars = { { "token", job.token },
                     { "peer", job.peer },
                     { "fileCount", std::to_string(job.files.size()) },
                     { "fileSize", std::to_string(totalSize) },
                     { "confirm", "dm-TransmitFailed" } };
    vars.insert(vars.end(), extra.begin(), extra.end());
    c.Call("client-ReceiveFiles", vars);
    // TransmitReply looks for this kind before it finishes the command. It has to be set before
    // the move, which leaves p empty.
    p->kind = "parallel";
    c.pending = std::move(p);
    c.Call("client-Ack", { { "confirm", "dm-TransmitDone" }, { "token", job.token } });
    c.Flush();
}

void Builtins::Transmit(TestServerConnection &c, const CommandRecord &cmd)
{
    TestServer &s = c.Server();
    const std::string token = TransmitOption(cmd.args, "-t");
    // Stays -1 when no job has the token, which leads to the error after the loop.
    int index = -1;
    int peers = 1;
    bool fail = false;
    std::vector<TransmitFile> share;
    FixtureClient client;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (TransmitJob &job : s.transmitJobs) {
            if (job.token != token || token.empty())
                continue;
            // The child's index is the number of children that came before it. Reading and
            // extending the list under one lock keeps two children from getting the same index.
            index = static_cast<int>(job.children.size());
            job.children.push_back(c.Id());
            std::string count = TransmitOption(cmd.args, "-n");
            // atoi gives 0 for text without a number. Raising that to 1 keeps the modulo below
            // from dividing by zero, and the first child then gets every file.
            peers = std::atoi((count.empty() ? job.peer : count).c_str());
            if (peers < 1)
                peers = 1;
            // With five files and two peers, child 0 takes files 0, 2 and 4 and child 1 takes 1
            // and 3. A third child has index 2, which no remainder reaches, so it gets nothing and
            // is simply released.
            for (size_t i = 0; i < job.files.size(); ++i)
                if (static_cast<int>(i % static_cast<size_t>(peers)) == index)
                    share.push_back(job.files[i]);
            auto it = s.fixture.clients.find(job.client);
            if (it != s.fixture.clients.end())
                client = it->second;
            fail = s.transmitKnobs.failChild == index;
            break;
        }
    }
    if (index < 0) {
        Error e;
        e.Set(UnknownToken()) << StrPtr(token.c_str(), static_cast<int>(token.size()));
        c.SendMessage(e);
        c.Release();
        return;
    }

    for (const TransmitFile &file : share) {
        if (fail) {
            // Half of the first file, then the end of the connection: the
            // client is left with a file it must not keep.
            DepotFile f;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                f = *s.fixture.FindFile(file.depotFile, file.rev);
            }
            // The half is rounded down, so 5 bytes of content send 2, while fileSize still
            // announces 5.
            const std::string half = f.content.substr(0, f.content.size() / 2);
            c.Call("client-OpenFile", { { "handle", "sync" },
                                        { "path", file.localPath },
                                        { "type", f.TypeCode() },
                                        { "time", std::to_string(f.ModTime()) },
                                        { "digest", f.digest },
                                        { "fileSize", std::to_string(f.content.size()) } });
            c.Call("client-WriteFile", { { "handle", "sync" }, { "data", half } });
            c.Flush();
            if (FaultTransport *fault = c.Fault())
                fault->ShutdownWrite();
            return;
        }
        PendingCommand::Op op;
        op.depotFile = file.depotFile;
        op.rev = file.rev;
        op.localPath = file.localPath;
        op.action = "add";
        c.SendInfo(file.depotFile + "#" + std::to_string(file.rev) + " - transmitted as " + file.localPath);
        SendPlain(c, op, client);
    }
    c.Release();
}

// Returns true when the message was one of the two handled here, even if no job or pending command
// matched it. A failure is only recorded; the command stays pending until dm-TransmitDone.
bool Builtins::TransmitReply(TestServerConnection &c, const ReceivedMessage &m)
{
    if (m.function == "dm-TransmitFailed") {
        TestServer &s = c.Server();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (TransmitJob &job : s.transmitJobs)
            if (job.token == m.Get("token"))
                job.failureReported = true;
        return true;
    }
    if (m.function == "dm-TransmitDone") {
        if (c.pending && c.pending->kind == "parallel")
            Finish(c);
        return true;
    }
    return false;
}

} // namespace vxtest
