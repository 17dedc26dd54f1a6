// Sorted dictionaries on the AVL tree. StrBufTree keeps its names in ascending
// byte order and lets one name hold several values, in the order they were
// stored; StrBufTreeIdx also remembers the order in which all values were stored
// and reads by index in that order.
#pragma once

#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/support/vvartree.h"

class StrBufTree;

// A tree entry: a name and its values (owned StrBuf pointers, in the order
// stored). A key for a lookup views the name it is given and owns nothing.
struct StrArrEntry {
    StrArrEntry() = default;
    explicit StrArrEntry(const StrPtr &key) : name(key) {}
    StrArrEntry(const StrArrEntry &) = delete;
    StrArrEntry &operator=(const StrArrEntry &) = delete;

    int Count() const { return values.Count(); }
    StrBuf *Value(int i) const { return static_cast<StrBuf *>(values.Get(i)); }

    StrPtr name;        // views own for a stored entry, the caller's text for a key
    StrBuf own;
    VarArray values;
};

// The tree of StrArrEntry values behind StrBufTree: names compare as exact
// unsigned bytes.
class StrArrVTree : public VVarTree {
public:
    StrArrVTree() = default;
    ~StrArrVTree() override;

    int Compare(const void *a, const void *b) const override;
    // A new entry with a copy of the key's name; the key's value strings pass to
    // the new entry.
    void *Copy(void *value) override;
    // Deletes the entry with its value strings.
    void Delete(void *value) override;
    // The name.
    void Dump(const void *value, StrBuf &out) const override;
};

// Walks every (name, value) pair of a StrBufTree: names in ascending order, each
// name's values in the order they were stored.
class StrTreeIterator : public StrDictIterator {
public:
    explicit StrTreeIterator(StrBufTree *tree);

    bool Get(StrPtr &var, StrPtr &val) override;
    void Next() override;
    void Reset() override;

private:
    VTreeNode *node;
    StrBufTree *tree;
    int index;
};

class StrBufTree : public StrDict {
public:
    StrBufTree();
    ~StrBufTree() override;
    StrBufTree(const StrBufTree &) = delete;
    StrBufTree &operator=(const StrBufTree &) = delete;

    // The first value stored under the name, or null.
    StrPtr *DoGetVar(const StrPtr &var) override;
    // Adds a copy of the value at the end of the name's values.
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    // Removes the name with all its values.
    void DoRemoveVar(const StrPtr &var) override;
    // Name i in ascending order with its first value. Walks from the first name:
    // iterate with GetIterator instead.
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    void DoClear() override;
    // The number of names.
    int DoGetCount() override;
    // A StrTreeIterator, reset to the first pair.
    StrDictIterator *GetIterator() override;

    // The tree itself, for walks and checks.
    StrArrVTree *Tree() const { return tree; }

protected:
    // Stores a copy of val under var; the new string, or null when nothing was
    // stored. entry (when given) receives the name's entry.
    StrBuf *Store(const StrPtr &var, const StrPtr &val, StrArrEntry **entry);

private:
    StrArrVTree *tree;
    StrTreeIterator *treeIterator;
};

class StrBufTreeIdx : public StrBufTree {
public:
    StrBufTreeIdx();
    ~StrBufTreeIdx() override;

    // As StrBufTree, and the value joins the end of the storing order.
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    // Removes the name with all its values, from the tree and from the order.
    void DoRemoveVar(const StrPtr &var) override;
    // Value i in the order of storing, with its name.
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    void DoClear() override;
    // The number of values stored.
    int DoGetCount() override;
    // Iterates in the order of storing.
    StrDictIterator *GetIterator() override;

private:
    struct Record {
        StrArrEntry *entry;
        StrBuf *value;
    };

    void FreeRecords();

    VarArray *index;
};
