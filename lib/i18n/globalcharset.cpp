#include "lib/i18n/globalcharset.h"

namespace {

// Written while configuration loads and read by every new file object; a plain
// integer, as the library's other process-wide settings.
int processCharSet = 0;

thread_local bool threadOverride = false;
thread_local int threadCharSet = 0;

} // namespace

int GlobalCharSet::Get()
{
    return threadOverride ? threadCharSet : processCharSet;
}

void GlobalCharSet::Set(int id)
{
    if (threadOverride)
        threadCharSet = id;
    else
        processCharSet = id;
}

void GlobalCharSet::SetPerThread(bool on)
{
    threadOverride = on;
    threadCharSet = processCharSet;
}
