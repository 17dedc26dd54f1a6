/*
 * Turns one list of MSG rows into both the message constants and a searchable table of them.
 * msgall.def is included twice, each time with MSG defined differently: first to define the
 * ErrorId objects, then to list their addresses with their class and member names. Both come from
 * the same rows in the same order, so the table can't miss a message, and the lookups below only
 * read it.
 */
#include "lib/support/msgcatalogue.h"

#include "lib/support/errorid.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/support/msgs/msgcmd2.h"
#include "lib/support/msgs/msgdb.h"
#include "lib/support/msgs/msghelp.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/msgs/msgserver.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/msgs/msgtrust.h"

// Definitions: the codes are computed at compile time, so every id is constant
// initialised and usable during static initialisation elsewhere.
#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt)              \
    static_assert((severity) >= E_EMPTY && (severity) <= E_FATAL, #cls "::" #name);     \
    static_assert((generic) >= 0 && (generic) <= 0xFF, #cls "::" #name);                 \
    static_assert((subsystem) >= 0 && (subsystem) <= 0x3F, #cls "::" #name);             \
    static_assert((number) >= 0 && (number) <= 0x3FF, #cls "::" #name);                  \
    static_assert((argcount) >= 0 && (argcount) <= 0xF, #cls "::" #name);                \
    constinit const ErrorId cls::name = {                                                  \
        ErrorId::MakeCode(severity, generic, subsystem, number, argcount), fmt };
#include "lib/support/msgs/msgall.def"
#undef MSG

namespace {

#define MSG(cls, name, severity, generic, subsystem, number, argcount, fmt) { &cls::name, #cls, #name },
constinit const MsgCatalogueEntry entries[] = {
#include "lib/support/msgs/msgall.def"
};
#undef MSG

// Follows the rows by itself: the table's size divided by the size of one entry.
constexpr int entryCount = static_cast<int>(sizeof entries / sizeof entries[0]);

} // namespace

int MsgCatalogue::Count()
{
    return entryCount;
}

const MsgCatalogueEntry *MsgCatalogue::Entry(int i)
{
    return i >= 0 && i < entryCount ? &entries[i] : nullptr;
}

// Walks the table in row order, so if two rows shared a unique code the earlier one would be
// returned.
const ErrorId *MsgCatalogue::Find(int uniqueCode)
{
    for (const MsgCatalogueEntry &e : entries)
        if (e.id->UniqueCode() == uniqueCode)
            return e.id;
    return nullptr;
}
