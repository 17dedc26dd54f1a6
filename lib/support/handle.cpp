/*
 * Stores objects by name in a fixed array of slots and keeps a failure count beside each one. A
 * slot and its object point at each other, so whichever goes first can tell the other: deleting an
 * object clears its slot, and deleting the table clears the objects' back pointers. Install claims
 * a slot, Get reads it, and AnyErrors collects and resets the count, which is also what lets an
 * emptied slot serve a new name.
 */
#include "lib/support/handle.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/tunables.h"

LastChance::~LastChance()
{
    if (!handle)
        return;
    if (DebugOn(DT_HANDLE, 1))
        DebugLog::Printf("finish handle %s\n", handle->name.Text());
    handle->object = nullptr;
    // error is 0 or 1, so an object that succeeded leaves an earlier failure of the name in place.
    handle->anyError |= error;
}

HandleTable::~HandleTable()
{
    for (int i = 0; i < count; ++i) {
        // Taken out of the slot first, so the destructor leaves the table alone.
        LastChance *object = table[i].object;
        if (!object)
            continue;
        object->handle = nullptr;
        table[i].object = nullptr;
        delete object;
    }
}

void HandleTable::Install(const StrPtr &name, LastChance *object, Error *e)
{
    if (DebugOn(DT_HANDLE, 1))
        DebugLog::Printf("set handle %.*s\n", name.Length(), name.Text());

    Handle *slot = nullptr;
    for (int i = 0; i < count && !slot; ++i) {
        Handle &h = table[i];
        // A slot without an object stays reserved while its failure count is nonzero, so another
        // name can't wipe a failure before AnyErrors reads it.
        if (h.name == name || (!h.object && !h.anyError))
            slot = &h;
    }

    if (!slot) {
        if (count == MaxHandles) {
            if (e)
                e->Set(MsgOs::TooManyHandles) << name;
            return;
        }
        slot = &table[count++];
        slot->anyError = 0;
    }

    // The slot's present object is replaced; its destructor clears the slot and
    // passes on its failure.
    if (slot->object && slot->object != object)
        delete slot->object;

    // One object never sits in two slots: both would delete it.
    if (object && object->handle && object->handle != slot)
        object->handle->object = nullptr;

    slot->name.Set(name);
    slot->object = object;
    if (object)
        object->handle = slot;
}

LastChance *HandleTable::Get(const StrPtr &name, Error *e)
{
    if (DebugOn(DT_HANDLE, 1))
        DebugLog::Printf("get handle %.*s\n", name.Length(), name.Text());

    Handle *h = Find(name, e);
    if (!h)
        return nullptr;
    if (h->object)
        return h->object;
    if (e)
        e->Set(MsgOs::DeletedHandle) << name;
    // Counted even when e is null, so a caller that ignores the null result can still learn of it
    // from AnyErrors.
    ++h->anyError;
    return nullptr;
}

Handle *HandleTable::Find(const StrPtr &name, Error *e)
{
    for (int i = 0; i < count; ++i)
        if (table[i].name == name)
            return &table[i];
    if (e)
        e->Set(MsgOs::NoSuchHandle) << name;
    return nullptr;
}

int HandleTable::AnyErrors(const StrPtr &name)
{
    int result = 0;
    for (int i = 0; i < count; ++i) {
        if (table[i].name == name) {
            result = table[i].anyError;
            table[i].anyError = 0;
            break;
        }
    }
    if (DebugOn(DT_HANDLE, 1))
        DebugLog::Printf("anyError handle %.*s = %d\n", name.Length(), name.Text(), result);
    return result;
}
