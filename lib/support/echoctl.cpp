#include "lib/support/echoctl.h"

#include "lib/support/interrupt.h"
#include "platform/console.h"

#include <cstdint>
#include <cstdio>

struct ConsoleEchoOff::Modes {
    uint32_t current;
    uint32_t saved;
    bool known; // false when the mode could not be read: nothing to put back
};

ConsoleEchoOff::ConsoleEchoOff() : modes(new Modes{ 0, 0, false })
{
    if (plat::GetConsoleInputMode(&modes->saved)) {
        modes->known = true;
        modes->current = modes->saved & ~plat::ENABLE_ECHO_INPUT;
        plat::SetConsoleInputMode(modes->current);
    }
    InterruptRegistry::Instance().OnInterrupt(OnInterrupt, this);
}

ConsoleEchoOff::~ConsoleEchoOff()
{
    // Before anything else: the registry's lock is held while interrupt
    // callbacks run, so an interrupt being handled on the signal thread is done
    // with this object (or the process has ended) before it is taken apart.
    InterruptRegistry::Instance().RemoveCallback(this);
    Restore();
}

void ConsoleEchoOff::OnInterrupt(void *context)
{
    ConsoleEchoOff *self = static_cast<ConsoleEchoOff *>(context);
    self->Restore();
    delete self; // restored already: the destructor only finds nothing to remove
}

void ConsoleEchoOff::Restore()
{
    if (!modes)
        return;
    if (modes->known)
        plat::SetConsoleInputMode(modes->saved);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    delete modes;
    modes = nullptr;
}
