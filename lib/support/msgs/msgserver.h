// Messages of catalogue subsystem 7: server: usage texts and command messages.
#pragma once

#include "lib/support/errorid.h"

class MsgServer {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgserver.def"
#undef MSG
};
