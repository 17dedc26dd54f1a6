#include "lib/support/interrupt.h"

#include "platform/signal.h"

#include <cstdlib>

namespace {

// Built before main, while the process has one thread. The registry is never
// destroyed: callbacks and destructors of other static objects may still reach
// it while the process exits.
const bool registryBuilt = (InterruptRegistry::Instance(), true);

} // namespace

InterruptRegistry &InterruptRegistry::Instance()
{
    static InterruptRegistry *registry = new InterruptRegistry;
    return *registry;
}

InterruptRegistry::InterruptRegistry()
{
    previousHandler = plat::InterruptDefault;
    Catch();
}

void InterruptRegistry::Block()
{
    plat::SetInterruptHandler(plat::InterruptIgnore);
}

void InterruptRegistry::Catch()
{
    plat::InterruptHandler replaced = plat::SetInterruptHandler(Handler);
    if (replaced == Handler || replaced == plat::InterruptIgnore)
        return; // installed again after itself or after Block: nothing new to remember
    previousHandler = replaced;
    if (replaced != plat::InterruptDefault)
        plat::SetInterruptHandler(replaced);
}

void InterruptRegistry::OnInterrupt(Callback callback, void *context)
{
    if (disabled)
        return;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Node *&newestOfContext = newest[context];
    Node *node = new Node{ callback, context, nextSerial++, head, nullptr, newestOfContext };
    if (head)
        head->prev = node;
    head = node;
    newestOfContext = node;
}

void InterruptRegistry::Unlink(Node *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    // The node is always the newest of its context when it goes: removal
    // takes the newest, and the handler takes the newest of all.
    auto it = newest.find(node->context);
    if (it != newest.end() && it->second == node) {
        if (node->olderSameContext)
            it->second = node->olderSameContext;
        else
            newest.erase(it);
    }
}

void InterruptRegistry::RemoveCallback(void *context)
{
    // Also while disabled: a callback left behind by an object that is gone
    // would run on freed memory once the registry is enabled again.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = newest.find(context);
    if (it == newest.end())
        return;
    Node *node = it->second;
    Unlink(node);
    delete node;
}

void InterruptRegistry::Hold()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ++holdCount;
}

void InterruptRegistry::Release()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // When the last hold ends, the work that saw an interrupt has ended
    // with it: later held work must not take it for its own.
    if (holdCount > 0 && --holdCount == 0)
        interruptedWhileHeld = 0;
}

void InterruptRegistry::Handler(int)
{
    InterruptRegistry &registry = Instance();
    if (registry.holdCount != 0) {
        registry.interruptedWhileHeld = 1;
        return;
    }
    registry.HandleInterrupt();
}

void InterruptRegistry::HandleInterrupt()
{
    interrupted = 1;
    if (disabled)
        std::exit(-1);

    // A further interrupt now goes where it went before the registry took over.
    plat::SetInterruptHandler(previousHandler);

    mutex.lock();
    // Each callback is taken off the list before it runs, so a callback may
    // remove others (or itself) safely; callbacks registered meanwhile do not run.
    uint64_t endSerial = nextSerial;
    while (Node *node = head) {
        Unlink(node);
        if (node->serial < endSerial)
            RunCallback(node);
        delete node;
    }
    // The lock stays held while the process ends: an owner on another thread
    // that removes its callback now waits instead of tearing down an object a
    // callback has already dealt with (or deleted).
    std::exit(-1);
}
