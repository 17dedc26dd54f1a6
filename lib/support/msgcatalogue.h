// The static message catalogue.
//
// Messages are data: lib/support/msgs/<subsystem>.def holds one row per message,
//   MSG(MsgSupp, NoParm, E_FATAL, EV_FAULT, 1, 9, 1, "Required parameter '%arg%' not set!")
// (class, name, severity, generic class, catalogue subsystem, number, argument
// count, format text). Each row becomes a `static const ErrorId` member of its
// class, declared in the subsystem's header (lib/support/msgs/msgsupp.h) and
// defined, with compile-time range checks, in msgcatalogue.cpp; the same rows
// fill the table below. Code raises a message with
//   e->Set(MsgSupp::NoParm) << name;
// To add a message, append its row to the file of its subsystem; to add a
// subsystem, copy an existing .def/.h pair and list it in msgs/msgall.def and
// msgcatalogue.cpp.
#pragma once

struct ErrorId;

struct MsgCatalogueEntry {
    const ErrorId *id;
    const char *group;  // class of the message (MsgSupp)
    const char *name;   // its name within the class (NoParm)
};

class MsgCatalogue {
public:
    // Every message, in subsystem order.
    static int Count();
    // Entry i, or null outside 0 to Count() - 1.
    static const MsgCatalogueEntry *Entry(int i);
    // The message with this unique code (subsystem and number), or null.
    static const ErrorId *Find(int uniqueCode);
};
