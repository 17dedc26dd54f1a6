#include "platform/thread.h"

#include <sys/types.h>
#include <unistd.h>

namespace plat {

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(gettid());
}

uint32_t CurrentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

} // namespace plat
