// Messages of catalogue subsystem 17: scripting and extensions.
#pragma once

#include "lib/support/errorid.h"

class MsgScript {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgscript.def"
#undef MSG
};
