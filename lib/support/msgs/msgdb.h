// Messages of catalogue subsystem 4: server database.
#pragma once

#include "lib/support/errorid.h"

class MsgDb {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgdb.def"
#undef MSG
};
