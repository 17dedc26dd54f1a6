// Messages of catalogue subsystem 6: server commands and identifiers.
#pragma once

#include "lib/support/errorid.h"

class MsgCmd {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgcmd.def"
#undef MSG
};
