// Messages of catalogue subsystem 0: operating system and low-level services (system
// calls, compression, zip files).
#pragma once

#include "lib/support/errorid.h"

class MsgOs {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgos.def"
#undef MSG
};
