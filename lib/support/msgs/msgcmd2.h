// Messages of catalogue subsystem 19: server, further commands.
#pragma once

#include "lib/support/errorid.h"

class MsgCmd2 {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgcmd2.def"
#undef MSG
};
