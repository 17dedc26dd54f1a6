// Messages of catalogue subsystem 1: support services: argument and range checks,
// option help texts, extension manifests.
#pragma once

#include "lib/support/errorid.h"

class MsgSupp {
public:
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) static const ErrorId name;
#include "lib/support/msgs/msgsupp.def"
#undef MSG
};
