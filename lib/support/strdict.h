// Name-to-value dictionaries of byte strings. StrDict is the abstract interface:
// subclasses implement the Do operations (and may replace the iterator); every
// typed convenience (numbers, indexed names, C strings, required lookups,
// copying) is built on those once, here.
#pragma once

#include <cstdint>

#include "lib/support/strbuf.h"

class Error;
class StrDict;
class VarArray;

// Walks the variables of a dictionary: Get, then Next, until Get is false.
class StrDictIterator {
public:
    virtual ~StrDictIterator();
    // True while positioned on a variable.
    virtual bool Get(StrPtr &var, StrPtr &val) = 0;
    virtual void Next() = 0;
    virtual void Reset() = 0;
};

// The default iterator: walks DoGetVarAt from index 0.
class StrDictBasicIterator : public StrDictIterator {
public:
    explicit StrDictBasicIterator(StrDict *dict) : index(0), dict(dict) {}

    bool Get(StrPtr &var, StrPtr &val) override;
    void Next() override { ++index; }
    void Reset() override { index = 0; }

private:
    int index;
    StrDict *dict;
};

// Scratch for an indexed variable name (depotFile3, rev0,1). Names that fit in 64
// bytes with their NUL are composed on the stack; longer ones go to the heap.
class StrVarName {
public:
    StrVarName() = default;
    StrVarName(const StrVarName &) = delete;
    StrVarName &operator=(const StrVarName &) = delete;

    const StrPtr &Make(const StrPtr &name, int x);
    const StrPtr &Make(const StrPtr &name, int x, int y);

private:
    const StrPtr &Compose(const StrPtr &name, const char *digits, int ndigits);

    char scratch[64];
    StrPtr result;
    StrBuf overflow;
};

class StrDict {
public:
    StrDict() : iterator(nullptr) {}
    virtual ~StrDict();

    // The dictionary's own iterator, reset to the first variable. There is one per
    // dictionary: two walks over the same dictionary cannot be nested.
    virtual StrDictIterator *GetIterator();

    // The value of a variable, or null. A subclass may return a view that stays
    // valid only until its next lookup.
    virtual StrPtr *DoGetVar(const StrPtr &var) = 0;

    // Numeric and indexed setters (x and y are written in decimal after the name:
    // name3, name0,1). Numbers are stored as decimal text.
    virtual void SetVar(const StrPtr &var, int x, int y, long long value);
    virtual void SetVar(const StrPtr &var, int x, long long value);
    virtual void SetVar(const StrPtr &var, int x, int y, int value);
    virtual void SetVar(const StrPtr &var, int x, int value);
    virtual void SetVar(const StrPtr &var, int x, int y, unsigned char value);
    virtual void SetVar(const StrPtr &var, int x, unsigned char value);
    virtual void SetVar(const StrPtr &var, int x, int y, long value);
    virtual void SetVar(const StrPtr &var, int x, long value);
    virtual void SetVar(const StrPtr &var, int x, int y, const StrPtr &value);
    virtual void SetVar(const StrPtr &var, int x, const StrPtr &value);
    virtual void SetVar(const StrPtr &var, long long value);
    virtual void SetVar(const StrPtr &var, int value);
    virtual void SetVar(const StrPtr &var, unsigned char value);
    virtual void SetVar(const StrPtr &var, long value);

    // Stores a variable. Dictionaries that append (all basic ones) keep duplicates:
    // use ReplaceVar to change a value.
    virtual void DoSetVar(const StrPtr &var, const StrPtr &val);
    virtual void DoRemoveVar(const StrPtr &var);
    // Variable i (from 0); false when there is none.
    virtual bool DoGetVarAt(int i, StrPtr &var, StrPtr &val);
    // Records in e that the required variable var is missing.
    virtual void DoSetError(const StrPtr &var, Error *e);
    virtual void DoClear();
    virtual void DoReset();
    virtual int DoGetCount() = 0;

    // Lookups.
    StrPtr *GetVar(const char *var) { return DoGetVar(StrPtr(var)); }
    StrPtr *GetVar(const StrPtr &var) { return DoGetVar(var); }
    StrPtr *GetVar(const StrPtr &var, int x);
    StrPtr *GetVar(const StrPtr &var, int x, int y);
    // A required variable: when missing, e receives "Required parameter ... not
    // set!" (through DoSetError) and the result is null.
    StrPtr *GetVar(const char *var, Error *e);
    StrPtr *GetVar(const StrPtr &var, Error *e);
    bool GetVar(int i, StrPtr &var, StrPtr &val) { return DoGetVarAt(i, var, val); }

    // Setters by C string. A null value stores nothing; a name alone stores the
    // shared empty value.
    void SetVar(const char *var, const char *value);
    void SetVar(const char *var);
    void SetVar(const char *var, const StrPtr &value) { DoSetVar(StrPtr(var), value); }
    void SetVar(const char *var, const StrPtr *value);
    void SetVar(const StrPtr &var, const StrPtr &value) { DoSetVar(var, value); }
    // Numbers under a C-string name (these keep SetVar("n", 0) unambiguous).
    void SetVar(const char *var, int value) { SetVar(StrPtr(var), value); }
    void SetVar(const char *var, long value) { SetVar(StrPtr(var), value); }
    void SetVar(const char *var, long long value) { SetVar(StrPtr(var), value); }
    void SetVar(const char *var, unsigned char value) { SetVar(StrPtr(var), value); }

    void RemoveVar(const char *var) { DoRemoveVar(StrPtr(var)); }
    void RemoveVar(const StrPtr &var) { DoRemoveVar(var); }
    // Removes var when present, then stores it with value; a null value does
    // nothing.
    void ReplaceVar(const char *var, const char *value);
    void ReplaceVar(const StrPtr &var, const StrPtr &value);

    // Stores each text, in order, under the shared empty name (positional
    // arguments).
    void SetArgv(int argc, const char *const *argv);
    // Clears this dictionary, then stores every variable of other in its order.
    void CopyVars(StrDict &other);

    void Clear() { DoClear(); }
    void Reset() { DoReset(); }
    int GetCount() { return DoGetCount(); }

    static StrPtr MakeVarName(StrVarName &scratch, const StrPtr &var, int x)
    { return scratch.Make(var, x); }
    static StrPtr MakeVarName(StrVarName &scratch, const StrPtr &var, int x, int y)
    { return scratch.Make(var, x, y); }

protected:
    // A copy starts without an iterator; assignment keeps the target's own.
    StrDict(const StrDict &) : iterator(nullptr) {}
    StrDict &operator=(const StrDict &) { return *this; }

private:
    StrDictIterator *iterator;
};

// At most 20 variables with all names and values in one buffer: the argument
// store of an Error, which then costs a single growing allocation.
class BufferDict : public StrDict {
public:
    static constexpr int MaxVars = 20;

    BufferDict() : count(0) {}
    BufferDict(const BufferDict &other);
    BufferDict &operator=(const BufferDict &other);
    ~BufferDict() override;

    // The value view returned is valid until the next lookup.
    StrPtr *DoGetVar(const StrPtr &var) override;
    // Appends; the 21st and later variables overwrite the 20th.
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    // Honoured only for the last variable stored.
    void DoRemoveVar(const StrPtr &var) override;
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    void DoClear() override;
    int DoGetCount() override { return count; }

private:
    struct Entry {
        int varOffset;
        int varLength;
        int valOffset;
        int valLength;
    };

    StrPtr valView;
    int count;
    Entry entries[MaxVars];
    StrBuf text;
};

// Borrows every name and value: the caller keeps them alive while they are in
// the dictionary (the RPC receiver's variables point into the received message).
// Only the texts that the dictionary composes itself (indexed names, numbers)
// are copied, into buffers of the entry, since no caller could keep those alive.
class StrPtrDict : public StrDict {
public:
    StrPtrDict();
    ~StrPtrDict() override;
    StrPtrDict(const StrPtrDict &) = delete;
    StrPtrDict &operator=(const StrPtrDict &) = delete;

    using StrDict::SetVar;
    void SetVar(const StrPtr &var, int x, int y, const StrPtr &value) override;
    void SetVar(const StrPtr &var, int x, const StrPtr &value) override;
    void SetVar(const StrPtr &var, long long value) override;
    void SetVar(const StrPtr &var, int value) override;
    void SetVar(const StrPtr &var, unsigned char value) override;
    void SetVar(const StrPtr &var, long value) override;

    StrPtr *DoGetVar(const StrPtr &var) override;
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    // The last variable moves into the gap.
    void DoRemoveVar(const StrPtr &var) override;
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    // Entry records are kept for reuse.
    void DoClear() override { count = 0; }
    int DoGetCount() override { return count; }

private:
    void Store(const StrPtr &var, const StrPtr &val, bool copy);

    VarArray *entries;
    int allocated;
    int count;
};

// Owns copies of every name and value.
class StrBufDict : public StrDict {
public:
    StrBufDict();
    ~StrBufDict() override;
    StrBufDict(const StrBufDict &) = delete;
    StrBufDict &operator=(const StrBufDict &) = delete;

    StrPtr *DoGetVar(const StrPtr &var) override;
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    // The last variable moves into the gap.
    void DoRemoveVar(const StrPtr &var) override;
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    // Entry records and their buffers are kept for reuse.
    void DoClear() override { count = 0; }
    int DoGetCount() override { return count; }

private:
    VarArray *entries;
    int allocated;
    int count;
};

// A growable array of borrowed string views (the positional arguments of an RPC
// message); the views are copied in, their texts are not.
class StrPtrArray {
public:
    // Growth beyond this many views is refused as too large.
    static constexpr int MaxCapacity = 0x3FFFFFFF;

    StrPtrArray() : items(nullptr), capacity(0), count(0) {}
    ~StrPtrArray();
    StrPtrArray(const StrPtrArray &) = delete;
    StrPtrArray &operator=(const StrPtrArray &) = delete;

    // Appends a view; false (with e set) when the array cannot grow.
    bool Put(const StrPtr &view, Error *e);
    // Makes room for n views; false (with e set and the array unchanged) when
    // that much cannot be allocated.
    bool Grow(int n, Error *e);

    // The view at index i, null outside 0 to Count() - 1.
    const StrPtr *Get(int i) const
    { return i >= 0 && i < count ? &items[i] : nullptr; }
    int Count() const { return count; }
    int Capacity() const { return capacity; }
    // Forgets every view; the slots stay allocated.
    void Clear() { count = 0; }

private:
    StrPtr *items;
    int capacity;
    int count;
};
