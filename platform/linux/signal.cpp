/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of registered handlers on a dedicated thread, so
 * that handlers run as ordinary code and not inside an asynchronous signal handler. The signals
 * are blocked before that thread is created, later threads inherit the mask, and the thread
 * collects them with sigwaitinfo. Each signal is offered to the control handlers, newest first,
 * until one accepts it; an unclaimed SIGINT then goes to the interrupt handler, while the other
 * two end the process. The handler table is shared under a mutex, the interrupt handler through an
 * atomic.
 */
#include "platform/signal.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr int MaxControlHandlers = 32;

// Everything here has constant initialisation and a trivial destructor, so the
// signal thread can still use it while the process runs its exit handlers.
pthread_once_t startOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t handlersLock = PTHREAD_MUTEX_INITIALIZER;
// Entries 0 to controlHandlerCount - 1 are in use, without gaps or duplicates, in order of
// registration.
ConsoleControlHandler controlHandlers[MaxControlHandlers];
int controlHandlerCount;
// Not null at any time: SetInterruptHandler stores InterruptDefault in place of null. Dispatch
// compares InterruptDefault and InterruptIgnore by address and does not call them.
constinit std::atomic<InterruptHandler> interruptHandler{&InterruptDefault};

constinit thread_local bool isSignalThread = false;
// Set on the signal thread while it runs handlers.
constinit thread_local bool dispatching = false;

sigset_t EventSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void SetDefaultAction(int sig)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Ends the process by sig with the default action, as if this layer had never
// blocked it.
[[noreturn]] void EndBySignal(int sig)
{
    // The default action must stand before the unblocking, which delivers a pending signal at
    // once. Should the process survive, _exit reports the usual shell status, such as 128 + 15 =
    // 143 for SIGTERM.
    SetDefaultAction(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_kill(pthread_self(), sig);
    _exit(128 + sig);
}

// Lets a pending or further interrupt reach the signal thread's default action
// while a handler runs there with the default disposition in force.
void UpdateDispatchMask()
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGINT);
    bool endAtOnce = interruptHandler.load() == &InterruptDefault;
    if (endAtOnce)
        SetDefaultAction(SIGINT);
    pthread_sigmask(endAtOnce ? SIG_UNBLOCK : SIG_BLOCK, &one, nullptr);
}

void Dispatch(int sig)
{
    ConsoleEvent event = sig == SIGINT ? ConsoleEvent::Interrupt
                       : sig == SIGHUP ? ConsoleEvent::Close
                       : ConsoleEvent::Shutdown;

    // Handlers run from a copy without the lock, so they may add or remove handlers. Such a change
    // takes effect from the next signal; a handler just removed can still be called in this round.
    ConsoleControlHandler handlers[MaxControlHandlers];
    pthread_mutex_lock(&handlersLock);
    int count = controlHandlerCount;
    for (int i = 0; i < count; ++i)
        handlers[i] = controlHandlers[i];
    pthread_mutex_unlock(&handlersLock);

    dispatching = true;
    bool handled = false;
    for (int i = count - 1; i >= 0 && !handled; --i)
        handled = handlers[i](event);
    if (!handled) {
        if (event != ConsoleEvent::Interrupt)
            EndBySignal(sig);
        // Read after the control handlers ran, so a handler set by one of them already applies to
        // this interrupt.
        InterruptHandler handler = interruptHandler.load();
        if (handler == &InterruptDefault)
            EndBySignal(sig);
        if (handler != &InterruptIgnore)
            handler(InterruptSignal);
    }
    dispatching = false;
    // Undoes an unblocking by UpdateDispatchMask: sigwaitinfo needs the signals blocked, or their
    // default action would strike between two waits.
    sigset_t set = EventSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void *SignalThread(void *)
{
    isSignalThread = true;
    sigset_t set = EventSignals();
    for (;;) {
        siginfo_t info;
        // A failed wait, such as one cut short by EINTR, returns -1 and is simply repeated.
        int sig = sigwaitinfo(&set, &info);
        if (sig > 0)
            Dispatch(sig);
    }
    return nullptr;
}

// A forked child has just the thread that called fork. With no signal thread there, blocked
// signals would stay pending.
void UnblockInForkedChild()
{
    sigset_t set = EventSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Start()
{
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the
    // process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    sigset_t set = EventSignals();
    // Must come before pthread_create, because the new thread inherits this mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_atfork(nullptr, nullptr, UnblockInForkedChild);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, SignalThread, nullptr);
    pthread_attr_destroy(&attr);
    // Without the thread nobody would take the signals: leave them unblocked, so
    // that their default actions still apply.
    if (rc != 0)
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void EnsureStarted()
{
    pthread_once(&startOnce, Start);
}

// Before main, while the process has one thread.
const bool startedEarly = (EnsureStarted(), true);

} // namespace

void InterruptDefault(int) {}
void InterruptIgnore(int) {}

bool AddConsoleControlHandler(ConsoleControlHandler handler)
{
    EnsureStarted();
    if (!handler)
        return false;
    pthread_mutex_lock(&handlersLock);
    // A full table or a handler that is already registered makes the answer false and leaves the
    // table as it is.
    bool added = controlHandlerCount < MaxControlHandlers;
    for (int i = 0; i < controlHandlerCount && added; ++i)
        added = controlHandlers[i] != handler;
    if (added)
        controlHandlers[controlHandlerCount++] = handler;
    pthread_mutex_unlock(&handlersLock);
    return added;
}

bool RemoveConsoleControlHandler(ConsoleControlHandler handler)
{
    pthread_mutex_lock(&handlersLock);
    bool removed = false;
    for (int i = 0; i < controlHandlerCount; ++i) {
        if (controlHandlers[i] != handler)
            continue;
        // Moves later entries down so that the order of calls is kept: A, B, C without B becomes
        // A, C.
        for (int j = i + 1; j < controlHandlerCount; ++j)
            controlHandlers[j - 1] = controlHandlers[j];
        --controlHandlerCount;
        removed = true;
        break;
    }
    pthread_mutex_unlock(&handlersLock);
    return removed;
}

InterruptHandler SetInterruptHandler(InterruptHandler handler)
{
    EnsureStarted();
    if (!handler)
        handler = &InterruptDefault;
    InterruptHandler previous = interruptHandler.exchange(handler);
    // A signal mask belongs to one thread, so only the signal thread can adjust its own, and only
    // while it runs handlers; between signals SIGINT must stay blocked.
    if (isSignalThread && dispatching)
        UpdateDispatchMask();
    return previous;
}

void RaiseInterrupt()
{
    EnsureStarted();
    // Sent to the whole process, so the signal thread takes it and this call may return before any
    // handler has run.
    kill(getpid(), SIGINT);
}

bool OnSignalThread()
{
    return isSignalThread;
}

void ResetSignalsInChild()
{
    // For a child about to run another program: a signal mask and an ignored SIGPIPE both survive
    // exec.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    SetDefaultAction(SIGPIPE);
}

} // namespace plat
