// Named handles: objects that live from one server message to a later one (an
// open file, a merge, a progress indicator) are kept in a small table of each
// connection under the name the server sends, and looked up by it.
//
//   handles.Install(name, new ClientFile(...), e);
//   ClientFile *f = dynamic_cast<ClientFile *>(handles.Get(name, e));
//   ...
//   if (handles.AnyErrors(name)) ...   // did the object's work fail?
#pragma once

#include "lib/support/strbuf.h"

class Error;
class LastChance;

// One slot of a HandleTable.
struct Handle {
    StrBuf name;
    int anyError = 0;                // failures recorded for this name
    LastChance *object = nullptr;    // owned; null once the object has gone
};

// The base of every object kept in a HandleTable. Its destructor takes the
// object out of its slot and passes on whether its work failed; the slot stays
// in use, so a later AnyErrors or Get of the name can still tell.
class LastChance {
public:
    LastChance() = default;
    virtual ~LastChance();
    LastChance(const LastChance &) = delete;
    LastChance &operator=(const LastChance &) = delete;

    // The subclass records that its work failed.
    void SetError() { error = 1; }
    int IsError() const { return error; }
    // The slot the object is stored in, null when it is not stored.
    Handle *GetHandle() const { return handle; }

private:
    friend class HandleTable;

    Handle *handle = nullptr;
    int error = 0;
};

class HandleTable {
public:
    static constexpr int MaxHandles = 10;

    HandleTable() = default;
    // Deletes every object still held.
    ~HandleTable();
    HandleTable(const HandleTable &) = delete;
    HandleTable &operator=(const HandleTable &) = delete;

    // Stores object under name; the table owns it from then on. An object held
    // under the same name before is deleted first. With all slots in use by
    // other names, e receives "too many handles!" and the object is not stored
    // (the caller still owns it). An object already stored in another slot of
    // this table leaves that slot first.
    void Install(const StrPtr &name, LastChance *object, Error *e);

    // The object held under name, or null: an unknown name gives "no such
    // handle!", an object that has gone gives "deleted handled!" and counts as a
    // failure of the name. e may be null.
    LastChance *Get(const StrPtr &name, Error *e);

    // The first slot in use with that name, or null ("no such handle!" into e
    // when e is given).
    Handle *Find(const StrPtr &name, Error *e);

    // The failures recorded for name since the last call (0 for an unknown
    // name); the count is reset.
    int AnyErrors(const StrPtr &name);

    int Count() const { return count; }

    // Deletes every object held for which drop(object) is true, as if each
    // had been deleted by its owner: its slot passes on its failure.
    template <class Predicate>
    void DeleteIf(Predicate drop)
    {
        for (int i = 0; i < count; ++i)
            if (LastChance *object = table[i].object; object && drop(object))
                delete object;
    }

private:
    int count = 0;
    Handle table[MaxHandles];
};
