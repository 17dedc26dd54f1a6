// What the cloud-files engine reads of /proc: the names of open files and
// who a process is. Not part of the platform interface.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cloudfiles.h"

namespace plat::cfcore {

// The text of a symbolic link ("" when it cannot be read).
std::string ReadLinkText(const std::string &link);

// The name the descriptor's link in /proc gives, when it is an absolute path
// ("" otherwise).
std::string LinkPathOfFd(int fd);

// The process information a callback gets of a process: its image and its
// command line.
CfProcessInfo ProcessInfoOf(uint32_t pid);

// This process's own information; a name given stands for both its image
// and its command line (test reads name a program of their own).
CfProcessInfo OwnProcessInfo(const std::u16string &name);

}  // namespace plat::cfcore
