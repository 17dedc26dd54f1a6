/*
 * Keeps a dictionary sorted by name in which one name can hold several values, and a variant that
 * also remembers storing order. Lookups build a temporary key that views the caller's name; Store
 * finds or adds the entry and appends an owned copy of the value. The variant keeps an array of
 * records that point into the tree's entries without owning them, so records must go before the
 * entries they refer to. Reads hand out views or pointers into stored strings, not copies.
 */
#include "lib/support/strbuftree.h"

#include <cstring>
#include <memory>

#include "lib/support/error.h"

// StrArrVTree

StrArrVTree::~StrArrVTree()
{
    // Must happen in this destructor: once the base destructor runs, virtual calls no longer reach
    // this class's Delete.
    Clear();
}

// memcmp promises only a sign, so the result is reduced to exactly -1, 0 or 1. A name that is a
// prefix of another sorts before it.
int StrArrVTree::Compare(const void *a, const void *b) const
{
    const StrPtr &x = static_cast<const StrArrEntry *>(a)->name;
    const StrPtr &y = static_cast<const StrArrEntry *>(b)->name;
    uint32_t lx = x.ULength(), ly = y.ULength();
    int r = std::memcmp(x.Text(), y.Text(), lx < ly ? lx : ly);
    if (!r)
        r = lx < ly ? -1 : lx > ly ? 1 : 0;
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void *StrArrVTree::Copy(void *value)
{
    StrArrEntry *key = static_cast<StrArrEntry *>(value);
    auto entry = std::make_unique<StrArrEntry>();
    // own must receive its text before name is pointed at it; changing own later could leave name
    // viewing a freed block.
    entry->own.Set(key->name);
    entry->name.Set(entry->own);
    for (int i = 0; i < key->values.Count(); ++i)
        entry->values.Put(key->values.Get(i));
    // The strings now belong to the new entry.
    key->values.Clear();
    return entry.release();
}

// The array holds plain pointers, so the strings must be deleted one by one before the entry.
// Records and views that refer to them are stale afterwards.
void StrArrVTree::Delete(void *value)
{
    StrArrEntry *entry = static_cast<StrArrEntry *>(value);
    for (int i = 0; i < entry->values.Count(); ++i)
        delete entry->Value(i);
    delete entry;
}

void StrArrVTree::Dump(const void *value, StrBuf &out) const
{
    out.Append(&static_cast<const StrArrEntry *>(value)->name);
}

// StrTreeIterator

StrTreeIterator::StrTreeIterator(StrBufTree *tree) : node(nullptr), tree(tree), index(0)
{
    Reset();
}

bool StrTreeIterator::Get(StrPtr &var, StrPtr &val)
{
    if (!node)
        return false;
    StrArrEntry *entry = static_cast<StrArrEntry *>(node->Value());
    if (index >= entry->Count())
        return false;
    var.Set(entry->name);
    val.Set(*entry->Value(index));
    return true;
}

// Uses up the values of one name before moving to the next node. With a=1, a=2 and b=3 the walk
// gives a=1, a=2, b=3, and then node is null and Get returns false.
void StrTreeIterator::Next()
{
    if (!node)
        return;
    StrArrEntry *entry = static_cast<StrArrEntry *>(node->Value());
    if (++index < entry->Count())
        return;
    node = VVarTree::Next(node);
    index = 0;
}

void StrTreeIterator::Reset()
{
    node = tree->Tree()->First();
    index = 0;
}

// StrBufTree

StrBufTree::StrBufTree() : tree(new StrArrVTree), treeIterator(nullptr) {}

StrBufTree::~StrBufTree()
{
    delete treeIterator;
    delete tree;
}

StrPtr *StrBufTree::DoGetVar(const StrPtr &var)
{
    StrArrEntry key(var);
    StrArrEntry *entry = static_cast<StrArrEntry *>(tree->Get(&key));
    return entry && entry->Count() ? entry->Value(0) : nullptr;
}

// Storing under an existing name adds to it and replaces nothing: after a=1 and a=2 both remain,
// and DoGetVar still gives 1.
StrBuf *StrBufTree::Store(const StrPtr &var, const StrPtr &val, StrArrEntry **stored)
{
    StrArrEntry key(var);
    StrArrEntry *entry = static_cast<StrArrEntry *>(tree->Get(&key));
    if (!entry) {
        // A failure to add the name stores nothing; the dictionary interface has
        // no way to report it.
        Error e;
        entry = static_cast<StrArrEntry *>(tree->Put(&key, &e, VVarTree::VT_ADD));
        if (!entry)
            return nullptr;
    }
    StrBuf *copy = new StrBuf(val);
    entry->values.Put(copy);
    if (stored)
        *stored = entry;
    return copy;
}

void StrBufTree::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    Store(var, val, nullptr);
}

void StrBufTree::DoRemoveVar(const StrPtr &var)
{
    StrArrEntry key(var);
    tree->Remove(&key);
}

// i counts names, not values: with a=1, a=2 and b=3, index 1 gives b=3.
bool StrBufTree::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    if (i < 0 || i >= tree->Count())
        return false;
    VTreeNode *n = tree->First();
    for (; i > 0 && n; --i)
        n = VVarTree::Next(n);
    if (!n)
        return false;
    StrArrEntry *entry = static_cast<StrArrEntry *>(n->Value());
    if (!entry->Count())
        return false;
    var.Set(entry->name);
    val.Set(*entry->Value(0));
    return true;
}

void StrBufTree::DoClear()
{
    tree->Clear();
}

int StrBufTree::DoGetCount()
{
    return tree->Count();
}

// One iterator is kept and owned by the dictionary, so a second call restarts a walk that is still
// in progress.
StrDictIterator *StrBufTree::GetIterator()
{
    if (treeIterator)
        treeIterator->Reset();
    else
        treeIterator = new StrTreeIterator(this);
    return treeIterator;
}

// StrBufTreeIdx

StrBufTreeIdx::StrBufTreeIdx() : index(new VarArray) {}

StrBufTreeIdx::~StrBufTreeIdx()
{
    FreeRecords();
    delete index;
}

// Frees the records alone; the entries and strings they point to belong to the tree.
void StrBufTreeIdx::FreeRecords()
{
    for (int i = 0; i < index->Count(); ++i)
        delete static_cast<Record *>(index->Get(i));
    index->Clear();
}

void StrBufTreeIdx::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    StrArrEntry *entry = nullptr;
    StrBuf *value = Store(var, val, &entry);
    // A record is added only for a value that was really stored, so the order never names one the
    // tree lacks.
    if (value)
        index->Put(new Record{entry, value});
}

void StrBufTreeIdx::DoRemoveVar(const StrPtr &var)
{
    StrArrEntry key(var);
    StrArrEntry *entry = static_cast<StrArrEntry *>(Tree()->Get(&key));
    if (!entry)
        return;

    // The records of exactly the entry that goes, found by identity: the order
    // and the tree always agree on which values exist.
    int kept = 0;
    int n = index->Count();
    // Closes the gaps in place: kept never passes i, so Replace writes only to slots already read.
    // Removing a from the records a, b, a, c puts b in slot 0 and c in slot 1, with kept ending at
    // 2.
    for (int i = 0; i < n; ++i) {
        Record *r = static_cast<Record *>(index->Get(i));
        if (r->entry == entry)
            delete r;
        else
            index->Replace(kept++, r);
    }
    // The slots left over hold pointers that were deleted or moved forward, so they are dropped
    // without another delete.
    while (index->Count() > kept)
        index->Remove(index->Count() - 1);

    Tree()->Remove(&key);
}

// Reads straight from the storing order: after a=1, b=2 and a=3, index 2 gives a=3, although the
// tree has only two names.
bool StrBufTreeIdx::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    Record *r = static_cast<Record *>(index->Get(i));
    if (!r)
        return false;
    var.Set(r->entry->name);
    val.Set(*r->value);
    return true;
}

void StrBufTreeIdx::DoClear()
{
    // The records go first, as clearing the tree deletes the entries they point to.
    FreeRecords();
    StrBufTree::DoClear();
}

int StrBufTreeIdx::DoGetCount()
{
    return index->Count();
}

StrDictIterator *StrBufTreeIdx::GetIterator()
{
    // Bypasses the StrBufTree override, whose iterator would give the pairs sorted by name.
    return StrDict::GetIterator();
}
