/*
 * Runs one command over several connections at once, each with its own thread and ClientApi, and
 * funnels their output into the caller's ClientUser. Transfer gathers the common input in a Job,
 * starts the threads, joins them and returns the number of failures. RunChild sets up a connection
 * from the calling client's settings and runs the command with this object as its user interface.
 * One mutex covers both that setup and the forwarding, so the threads reach parent one at a time.
 */
#include "lib/client/threadedtransfer.h"

#include "lib/client/clientapi.h"
#include "lib/support/error.h"
#include "lib/support/interrupt.h"
#include "lib/support/libinit.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"
#include "platform/error.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

int ThreadedKeepAlive::IsAlive()
{
    // Interrupts are held during a transfer, so a Ctrl-C is only recorded:
    // the child connections learn of it here and abandon their commands.
    InterruptRegistry &interrupts = InterruptRegistry::Instance();
    return interrupts.IsInterrupted() || interrupts.IsInterruptedWhileHeld() ? 0 : 1;
}

// What the threads of one transfer share.
struct ThreadedTransfer::Job {
    ClientApi *calling = nullptr;
    const char *command = nullptr;
    // These point into the caller's StrArray, which must stay unchanged until the threads are
    // joined.
    std::vector<const char *> argv;
    StrDict *protocolVars = nullptr;
    // Atomic because the threads add their results without taking the mutex.
    std::atomic<int> failed{0};
    // The environment copies of the children. They stay until every thread
    // has ended: a child's settings may still be read through this shared
    // ClientUser while another child is already done.
    std::vector<std::unique_ptr<EnvironmentStore>> enviros;
};

ThreadedTransfer::ThreadedTransfer() : ClientUser(0, -1), parent(nullptr) {}

ThreadedTransfer::~ThreadedTransfer() = default;

int ThreadedTransfer::Transfer(ClientApi *client, ClientUser *ui, const char *command, StrArray &args,
                               StrDict &protocolVars, int threads, Error *e)
{
    // Set before a thread starts, since every forwarded call goes through it.
    parent = ui;

    Job job;
    job.calling = client;
    job.command = command;
    job.protocolVars = &protocolVars;
    for (int i = 0; i < args.Count(); ++i)
        job.argv.push_back(args.Get(i)->Text());
    // Zero or a negative number passes through: the loop below then starts nothing and the result
    // is 0.
    if (threads > MaxThreads)
        threads = MaxThreads;

    std::vector<std::thread> workers;
    workers.reserve(threads > 0 ? threads + 1 : 1);
    job.enviros.reserve(threads > 0 ? threads : 0);

    InterruptRegistry &interrupts = InterruptRegistry::Instance();
    // Read before Hold, so that the end of the transfer enables interrupts only if they were not
    // disabled on entry.
    const bool interruptsDisabled = interrupts.IsDisabled();
    interrupts.Hold();

    const bool extensions = client->ExtensionsEnabled() != 0;
    client->DisableExtensions();

    for (int i = 0; i < threads; ++i) {
        try {
            workers.emplace_back([this, &job] { job.failed.fetch_add(RunChild(job)); });
        } catch (const std::system_error &failure) {
            // No thread starts after one could not: every thread not
            // started counts as failed.
            Error te;
            plat::SetLastError(static_cast<uint32_t>(failure.code().value()));
            te.SysError("thread", command);
            {
                std::lock_guard<std::mutex> hold(mutex);
                parent->HandleError(&te);
            }
            // If 4 threads were wanted and the third (i = 2) cannot start, 2 are added here, and
            // the two already running still finish and add their own results.
            job.failed.fetch_add(threads - i);
            break;
        }
    }
    // The threads use job, a local of this function, so none may outlive it.
    for (std::thread &worker : workers)
        worker.join();

    interrupts.Release();
    if (!interruptsDisabled)
        interrupts.Enable();
    if (extensions)
        client->EnableExtensions(e);

    // Counts failed connections, not files: a child adds 0 or 1 however many errors it met.
    return job.failed.load();
}

int ThreadedTransfer::RunChild(Job &job)
{
    ClientApi *calling = job.calling;
    std::unique_ptr<ClientApi> child;
    Error e;
    {
        // The lock covers the growth of the shared vector and the reads of the calling client. It
        // must end before Run, because the output methods the child calls lock the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> hold(mutex);
        job.enviros.push_back(std::make_unique<EnvironmentStore>(*calling->GetEnviro()));
        child = std::make_unique<ClientApi>(job.enviros.back().get());

        StrPtr var, val;
        for (int i = 0; job.protocolVars->GetVar(i, var, val); ++i)
            child->SetProtocol(StrBuf(var).Text(), StrBuf(val).Text());
        child->SetProtocol("api", "99999");
        child->SetProtocol("enableStreams");
        child->SetProtocol("enableGraph");
        child->SetProtocol("expandAndmaps");
        if (int trans = calling->GetTrans())
            child->SetTrans(trans, -2, -2, -2);
        child->SetPort(calling->GetPort());
        child->SetUser(calling->GetUser());
        child->SetClient(calling->GetClient());
        if (calling->GetPassword2().Length())
            child->SetPassword(calling->GetPassword2());
        child->SetProtocolNameValue("tag");
        child->SetProg(calling->GetProg());
        child->Init(&e);
        child->SetVersion(calling->GetVersion());
        // The calling client's own KeepAlive takes precedence; the member is used only when there
        // is none.
        KeepAlive *alive = calling->GetKeepAlive();
        child->SetKeepAlive(alive ? alive : &keepAlive);
    }

    int failed = 0;
    // Tested only after the lock is gone, since HandleError takes the mutex itself.
    if (e.Test()) {
        HandleError(&e);
        failed = 1;
    } else {
        child->SetArgv(static_cast<int>(job.argv.size()), job.argv.data());
        InterruptRegistry &interrupts = InterruptRegistry::Instance();
        const bool transmit = StrPtr(job.command) == "transmit";
        if (transmit)
            interrupts.Hold();
        child->Run(job.command, this);
        if (transmit)
            interrupts.Release();
        // Final comes before the verdict: an error it leaves in e is reported and counted, and
        // only without one does the child's own error count decide.
        child->Final(&e);
        if (e.Test()) {
            HandleError(&e);
            failed = 1;
        } else if (child->GetErrors() > 0) {
            failed = 1;
        }
    }

    // The connection is destroyed first, so that its destructor does not run after this thread's
    // library shutdown.
    child.reset();
    ThreadShutdownLibrary(LIBINIT_CORE);
    return failed;
}

// --- The ClientUser face -------------------------------------------------------

void ThreadedTransfer::HandleError(Error *err)
{
    // Must not be called with the mutex held, which would deadlock; Transfer, already holding it,
    // calls parent directly.
    std::lock_guard<std::mutex> hold(mutex);
    parent->HandleError(err);
}

void ThreadedTransfer::Message(Error *err)
{
    std::lock_guard<std::mutex> hold(mutex);
    parent->Message(err);
}

void ThreadedTransfer::OutputError(const char *text)
{
    std::lock_guard<std::mutex> hold(mutex);
    parent->OutputError(text);
}

void ThreadedTransfer::OutputInfo(char level, const char *text)
{
    std::lock_guard<std::mutex> hold(mutex);
    parent->OutputInfo(level, text);
}

void ThreadedTransfer::OutputBinary(const char *data, int length)
{
    std::lock_guard<std::mutex> hold(mutex);
    parent->OutputBinary(data, length);
}

void ThreadedTransfer::OutputText(const char *data, int length)
{
    std::lock_guard<std::mutex> hold(mutex);
    parent->OutputText(data, length);
}

void ThreadedTransfer::OutputStat(StrDict *record)
{
    std::lock_guard<std::mutex> hold(mutex);
    parent->OutputStat(record);
}

int ThreadedTransfer::OutputStatPartial(StrDict *record)
{
    std::lock_guard<std::mutex> hold(mutex);
    return parent->OutputStatPartial(record);
}

ClientProgress *ThreadedTransfer::CreateProgress(int type)
{
    std::lock_guard<std::mutex> hold(mutex);
    // The parent decides whether a thread may show progress; a refusal gives the child null. This
    // form has no size to offer and asks with 0.
    return parent->AllowThreadedProgress(type, 0) ? parent->CreateProgress(type) : nullptr;
}

ClientProgress *ThreadedTransfer::CreateProgress(int type, long long size)
{
    std::lock_guard<std::mutex> hold(mutex);
    return parent->AllowThreadedProgress(type, size) ? parent->CreateProgress(type, size) : nullptr;
}

void ThreadedTransfer::SetOutputCharset(int charset)
{
    // Every child sets it before its command; they all pass the same value.
    std::lock_guard<std::mutex> hold(mutex);
    // Sets the value on this object through the base class; parent is not told.
    ClientUser::SetOutputCharset(charset);
}
