// Messages of catalogue subsystem 20: help texts of the tunables.
#pragma once

#include "lib/support/errorid.h"

class MsgHelp {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msghelp.def"
#undef MSG
};
