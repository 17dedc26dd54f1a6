// Messages of catalogue subsystem 10: the trust command's help.
#pragma once

#include "lib/support/errorid.h"

class MsgTrust {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgtrust.def"
#undef MSG
};
