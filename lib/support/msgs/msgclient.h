// Messages of catalogue subsystem 8: client.
#pragma once

#include "lib/support/errorid.h"

class MsgClient {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgclient.def"
#undef MSG
};
