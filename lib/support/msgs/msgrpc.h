// Messages of catalogue subsystem 3: RPC and network.
#pragma once

#include "lib/support/errorid.h"

class MsgRpc {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgrpc.def"
#undef MSG
};
