// A placeholder's state made to record ranges resident whatever the disk
// holds, as a state left by a crash or another program can: tests of the
// mending of such states start from one.
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/linux/cfstate.h"

namespace vxtest {

// Stores the placeholder's state with exactly these ranges resident; false
// when it could not be opened, read or stored.
inline bool RecordResident(const std::string &path, const plat::cfstate::Ranges &resident)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    plat::cfstate::State s;
    bool stored = plat::cfstate::Read(fd, s);
    if (stored) {
        s.resident = resident;
        stored = plat::cfstate::Write(fd, s);
    }
    close(fd);
    return stored;
}

}  // namespace vxtest
