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
    head = new Node{ callback, context, nextSerial++, head };
}

void InterruptRegistry::RemoveCallback(void *context)
{
    // Also while disabled: a callback left behind by an object that is gone
    // would run on freed memory once the registry is enabled again.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (Node **link = &head; *link; link = &(*link)->next) {
        if ((*link)->context == context) {
            Node *node = *link;
            *link = node->next;
            delete node;
            return;
        }
    }
}

void InterruptRegistry::Hold()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ++holdCount;
}

void InterruptRegistry::Release()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (holdCount > 0)
        --holdCount;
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
        head = node->next;
        if (node->serial < endSerial)
            RunCallback(node);
        delete node;
    }
    // The lock stays held while the process ends: an owner on another thread
    // that removes its callback now waits instead of tearing down an object a
    // callback has already dealt with (or deleted).
    std::exit(-1);
}
