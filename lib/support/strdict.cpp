/*
 * Keeps name-to-value pairs of byte strings in three ways: packed into one buffer with offsets, as
 * borrowed views, or as owned copies. The typed setters and lookups turn numbers and indexes into
 * text in stack scratch and then pass through the virtual operations, so a subclass mainly
 * supplies storage. Lookups scan up from index 0, so with duplicate names the lowest index wins.
 * The two record-based stores share one scheme: records below count are live, those from count up
 * to allocated are spares, and removing or clearing moves that border without freeing. A growable
 * array of views completes the set.
 */
#include "lib/support/strdict.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "lib/support/error.h"
#include "lib/support/msgs/msgdb.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "lib/support/vararray.h"

namespace {

// Room for the decimal text of any 64-bit number (see StrPtr::Itoa64).
constexpr int numberScratch = 24;

// Itoa64 fills the scratch backwards from its end and closes the text with a NUL, which the length
// leaves out: 42 gives p = end - 3 and length 2. The view points into the caller's scratch, so it
// must be used before that array goes out of scope.
StrPtr Decimal(long long v, char (&scratch)[numberScratch])
{
    char *end = scratch + numberScratch;
    char *p = StrPtr::Itoa64(v, end);
    return StrPtr(p, static_cast<int>(end - 1 - p));
}

// Names compare as exact bytes of the whole view, so that a name that is not
// NUL-terminated (a view into a larger text) is never read past its end.
bool SameName(const StrPtr &a, const StrPtr &b)
{
    // The lengths are compared first, so memcmp reads no more bytes than both views have.
    return a.ULength() == b.ULength() && !std::memcmp(a.Text(), b.Text(), a.ULength());
}

// The two views point either at the caller's bytes or into owned. The pair in owned stays with the
// record when it is reused, so a later copy into the same record needs no new pair.
struct StrPtrEntry {
    StrPtr var;
    StrPtr val;
    // Copies of texts composed by the dictionary itself, made on first need.
    StrBufPair *owned = nullptr;

    ~StrPtrEntry() { delete owned; }
};

}  // namespace

StrDictIterator::~StrDictIterator() = default;

// Nothing is cached between calls: the index is looked up afresh each time, so storing or removing
// variables during a walk can change what the current position refers to.
bool StrDictBasicIterator::Get(StrPtr &var, StrPtr &val)
{
    return dict->DoGetVarAt(index, var, val);
}

// The length must stay below 64 to leave room for the NUL: a 60-byte name with 3 digits (63) fits
// in scratch, with 4 digits (64) it goes to the heap buffer. The result is a view into this
// object, so it holds until the next Make or until the object is destroyed.
const StrPtr &StrVarName::Compose(const StrPtr &name, const char *digits, int ndigits)
{
    int len = name.Length() + ndigits;
    if (len < static_cast<int>(sizeof scratch)) {
        std::memcpy(scratch, name.Text(), name.ULength());
        std::memcpy(scratch + name.Length(), digits, static_cast<size_t>(ndigits));
        scratch[len] = 0;
        result.Set(scratch, len);
    } else {
        overflow.Set(name);
        overflow.Append(digits, ndigits);
        result.Set(overflow);
    }
    return result;
}

const StrPtr &StrVarName::Make(const StrPtr &name, int x)
{
    char scratchX[numberScratch];
    StrPtr dx = Decimal(x, scratchX);
    return Compose(name, dx.Text(), dx.Length());
}

// Joins both numbers with a comma before composing, so x = 3 and y = 12 give the suffix "3,12". An
// int takes at most 11 characters with its sign, so the 48 bytes of digits are ample.
const StrPtr &StrVarName::Make(const StrPtr &name, int x, int y)
{
    char scratchX[numberScratch], scratchY[numberScratch];
    StrPtr dx = Decimal(x, scratchX);
    StrPtr dy = Decimal(y, scratchY);
    char digits[2 * numberScratch];
    std::memcpy(digits, dx.Text(), dx.ULength());
    digits[dx.Length()] = ',';
    std::memcpy(digits + dx.Length() + 1, dy.Text(), dy.ULength());
    return Compose(name, digits, dx.Length() + 1 + dy.Length());
}

// StrDict

StrDict::~StrDict()
{
    delete iterator;
}

// The iterator is made on first use and kept until the destructor. Each later call restarts the
// same walk, so a caller in the middle of a loop loses its place if code it calls asks for the
// iterator again.
StrDictIterator *StrDict::GetIterator()
{
    if (iterator)
        iterator->Reset();
    else
        iterator = new StrDictBasicIterator(this);
    return iterator;
}

// The indexed number setters end in the virtual indexed setter for text, not in DoSetVar. A
// subclass that overrides the text version therefore handles the numbers as well, while their
// scratch is still alive.
void StrDict::SetVar(const StrPtr &var, int x, int y, long long value)
{
    char scratch[numberScratch];
    SetVar(var, x, y, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int x, long long value)
{
    char scratch[numberScratch];
    SetVar(var, x, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int x, int y, int value)
{
    char scratch[numberScratch];
    SetVar(var, x, y, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int x, int value)
{
    char scratch[numberScratch];
    SetVar(var, x, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int x, int y, unsigned char value)
{
    char scratch[numberScratch];
    SetVar(var, x, y, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int x, unsigned char value)
{
    char scratch[numberScratch];
    SetVar(var, x, Decimal(value, scratch));
}

// long keeps its full width: it is 64-bit on this platform.
void StrDict::SetVar(const StrPtr &var, int x, int y, long value)
{
    char scratch[numberScratch];
    SetVar(var, x, y, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int x, long value)
{
    char scratch[numberScratch];
    SetVar(var, x, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int x, int y, const StrPtr &value)
{
    StrVarName name;
    DoSetVar(name.Make(var, x, y), value);
}

void StrDict::SetVar(const StrPtr &var, int x, const StrPtr &value)
{
    StrVarName name;
    DoSetVar(name.Make(var, x), value);
}

// The number setters without an index call DoSetVar directly with a view into local scratch. A
// dictionary that borrows its texts has to override them, or it would keep a pointer to a dead
// stack array.
void StrDict::SetVar(const StrPtr &var, long long value)
{
    char scratch[numberScratch];
    DoSetVar(var, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, int value)
{
    char scratch[numberScratch];
    DoSetVar(var, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, unsigned char value)
{
    char scratch[numberScratch];
    DoSetVar(var, Decimal(value, scratch));
}

void StrDict::SetVar(const StrPtr &var, long value)
{
    char scratch[numberScratch];
    DoSetVar(var, Decimal(value, scratch));
}

// These defaults let a subclass leave out operations: storing and removing do nothing, and
// DoGetVarAt finds nothing, so a walk with the basic iterator ends at once.
void StrDict::DoSetVar(const StrPtr &, const StrPtr &) {}

void StrDict::DoRemoveVar(const StrPtr &) {}

bool StrDict::DoGetVarAt(int, StrPtr &, StrPtr &)
{
    return false;
}

// With a null e the missing variable goes unrecorded, and the caller of GetVar learns of it from
// the null result alone.
void StrDict::DoSetError(const StrPtr &var, Error *e)
{
    if (e)
        e->Set(MsgSupp::NoParm) << var;
}

void StrDict::DoClear() {}

void StrDict::DoReset() {}

StrPtr *StrDict::GetVar(const StrPtr &var, int x)
{
    StrVarName name;
    return DoGetVar(name.Make(var, x));
}

StrPtr *StrDict::GetVar(const StrPtr &var, int x, int y)
{
    StrVarName name;
    return DoGetVar(name.Make(var, x, y));
}

StrPtr *StrDict::GetVar(const char *var, Error *e)
{
    return GetVar(StrPtr(var), e);
}

StrPtr *StrDict::GetVar(const StrPtr &var, Error *e)
{
    StrPtr *value = DoGetVar(var);
    if (!value)
        DoSetError(var, e);
    return value;
}

void StrDict::SetVar(const char *var, const char *value)
{
    if (value)
        DoSetVar(StrPtr(var), StrPtr(value));
}

void StrDict::SetVar(const char *var)
{
    DoSetVar(StrPtr(var), StrPtr::Null());
}

void StrDict::SetVar(const char *var, const StrPtr *value)
{
    if (value)
        DoSetVar(StrPtr(var), *value);
}

void StrDict::ReplaceVar(const char *var, const char *value)
{
    if (value)
        ReplaceVar(StrPtr(var), StrPtr(value));
}

// One removal is made, so further duplicates of the name stay. The value is then stored as a new
// variable, which means it does not keep the position of the old one.
void StrDict::ReplaceVar(const StrPtr &var, const StrPtr &value)
{
    if (DoGetVar(var))
        DoRemoveVar(var);
    DoSetVar(var, value);
}

// The texts share one name, so their order is what tells them apart: read them back by index,
// since a lookup by name finds the first one.
void StrDict::SetArgv(int argc, const char *const *argv)
{
    for (int i = 0; i < argc; ++i)
        DoSetVar(StrPtr::Null(), StrPtr(argv[i]));
}

void StrDict::CopyVars(StrDict &other)
{
    DoClear();
    if (&other == this)
        return;
    // This restarts the iterator of other, including a walk the caller may have under way. The
    // views it yields go to DoSetVar as they are, so a StrPtrDict filled here still points at the
    // texts of other, which must outlive it.
    StrDictIterator *it = other.GetIterator();
    StrPtr var, val;
    for (; it->Get(var, val); it->Next())
        DoSetVar(var, val);
}

// BufferDict

BufferDict::BufferDict(const BufferDict &other)
    : StrDict(other), count(other.count), text(other.text)
{
    // Entries hold offsets instead of pointers, so they fit the copied text unchanged. valView is
    // not copied, because it would point into the buffer of other.
    std::memcpy(entries, other.entries, static_cast<size_t>(count) * sizeof *entries);
}

BufferDict &BufferDict::operator=(const BufferDict &other)
{
    // The test also keeps memcpy from being given the same array as source and target.
    if (this != &other) {
        text = other.text;
        count = other.count;
        std::memcpy(entries, other.entries, static_cast<size_t>(count) * sizeof *entries);
    }
    return *this;
}

BufferDict::~BufferDict() = default;

StrPtr *BufferDict::DoGetVar(const StrPtr &var)
{
    for (int i = 0; i < count; ++i) {
        const Entry &e = entries[i];
        if (e.varLength == var.Length() && !std::memcmp(text.Text() + e.varOffset, var.Text(), var.ULength())) {
            // The one valView serves all lookups, so a second DoGetVar changes what the pointer
            // from the first one shows. Copy the value before looking up another.
            valView.Set(text.Text() + e.valOffset, e.valLength);
            return &valView;
        }
    }
    return nullptr;
}

void BufferDict::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    // When 20 are stored, i is 19 and count stays 20, so the last slot is taken over. The bytes of
    // the replaced variable remain in text, out of reach, until DoClear.
    int i = count < MaxVars ? count : MaxVars - 1;
    count = i + 1;

    // The name or the value may be a view into text itself (a value found here
    // before), which growth frees: keep their offsets and copy after growing.
    auto offsetInText = [this](const char *p) -> long {
        uintptr_t at = reinterpret_cast<uintptr_t>(p);
        uintptr_t base = reinterpret_cast<uintptr_t>(text.Text());
        return text.Size() && at >= base && at <= base + text.Size() ? static_cast<long>(at - base) : -1;
    };
    long varAt = offsetInText(var.Text());
    long valAt = offsetInText(val.Text());

    Entry &e = entries[i];
    // Layout of one variable is name, NUL, value, NUL. In an empty dictionary "ab" = "xyz" gets
    // varOffset 0, valOffset 3 and 7 bytes in all, so the next name starts at 7. The offsets must
    // be taken before Alloc, which lengthens text.
    e.varOffset = text.Length();
    e.varLength = var.Length();
    e.valOffset = e.varOffset + var.Length() + 1;
    e.valLength = val.Length();

    char *p = text.Alloc(var.Length() + val.Length() + 2);
    const char *varText = varAt >= 0 ? text.Text() + varAt : var.Text();
    const char *valText = valAt >= 0 ? text.Text() + valAt : val.Text();
    std::memmove(p, varText, var.ULength());
    p[var.Length()] = 0;
    std::memmove(p + var.Length() + 1, valText, val.ULength());
    p[var.Length() + 1 + val.Length()] = 0;
}

void BufferDict::DoRemoveVar(const StrPtr &var)
{
    if (!count)
        return;
    // Lowering count is enough to drop the variable. Its bytes stay in text, and the next variable
    // is written behind them.
    const Entry &e = entries[count - 1];
    if (e.varLength == var.Length() && !std::memcmp(text.Text() + e.varOffset, var.Text(), var.ULength()))
        --count;
}

bool BufferDict::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    if (i < 0 || i >= count)
        return false;
    const Entry &e = entries[i];
    // Both views point into text, so they are good until the next store or clear.
    var.Set(text.Text() + e.varOffset, e.varLength);
    val.Set(text.Text() + e.valOffset, e.valLength);
    return true;
}

void BufferDict::DoClear()
{
    count = 0;
    text.Clear();
}

// StrPtrDict

StrPtrDict::StrPtrDict() : entries(new VarArray), allocated(0), count(0) {}

StrPtrDict::~StrPtrDict()
{
    // Runs to allocated and not to count, because the spare records behind the live ones belong to
    // the dictionary too.
    for (int i = 0; i < allocated; ++i)
        delete static_cast<StrPtrEntry *>(entries->Get(i));
    delete entries;
}

// The pointer leads into a record with its own allocation, so it survives growth of the entries
// array. Removing the variable or clearing the dictionary frees the record for reuse, and a later
// store may then change the value behind it.
StrPtr *StrPtrDict::DoGetVar(const StrPtr &var)
{
    for (int i = 0; i < count; ++i) {
        StrPtrEntry *e = static_cast<StrPtrEntry *>(entries->Get(i));
        if (SameName(e->var, var))
            return &e->val;
    }
    return nullptr;
}

void StrPtrDict::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    Store(var, val, false);
}

void StrPtrDict::Store(const StrPtr &var, const StrPtr &val, bool copy)
{
    // With no spare record left, one is added at index count. Otherwise the first spare, left by a
    // removal or a clear, is filled again.
    if (count == allocated) {
        entries->Put(new StrPtrEntry);
        ++allocated;
    }
    StrPtrEntry *e = static_cast<StrPtrEntry *>(entries->Get(count++));
    if (!copy) {
        e->var.Set(var);
        e->val.Set(val);
        return;
    }
    // The buffers are filled before the views are set, since filling may move a buffer and the
    // views must point at its final place.
    if (!e->owned)
        e->owned = new StrBufPair;
    e->owned->var.Set(var);
    e->owned->val.Set(val);
    e->var.Set(e->owned->var);
    e->val.Set(e->owned->val);
}

// The typed setters compose their name or value in scratch that is gone when they
// return: those entries keep copies.
void StrPtrDict::SetVar(const StrPtr &var, int x, int y, const StrPtr &value)
{
    StrVarName name;
    Store(name.Make(var, x, y), value, true);
}

void StrPtrDict::SetVar(const StrPtr &var, int x, const StrPtr &value)
{
    StrVarName name;
    Store(name.Make(var, x), value, true);
}

// These replace the base versions, which would borrow the scratch through DoSetVar. The indexed
// number setters need no override, as their base versions arrive at the two indexed setters above.
void StrPtrDict::SetVar(const StrPtr &var, long long value)
{
    char scratch[numberScratch];
    Store(var, Decimal(value, scratch), true);
}

void StrPtrDict::SetVar(const StrPtr &var, int value)
{
    char scratch[numberScratch];
    Store(var, Decimal(value, scratch), true);
}

void StrPtrDict::SetVar(const StrPtr &var, unsigned char value)
{
    char scratch[numberScratch];
    Store(var, Decimal(value, scratch), true);
}

void StrPtrDict::SetVar(const StrPtr &var, long value)
{
    char scratch[numberScratch];
    Store(var, Decimal(value, scratch), true);
}

void StrPtrDict::DoRemoveVar(const StrPtr &var)
{
    // With A B C D stored, removing B swaps slots 1 and 3 and leaves A D C live, with B as a
    // spare. The order changes, so indexes held by a caller may refer to other variables
    // afterwards. An unknown name changes nothing.
    for (int i = 0; i < count; ++i) {
        if (SameName(static_cast<StrPtrEntry *>(entries->Get(i))->var, var)) {
            // The last live record fills the gap; the removed one waits behind the
            // live ones for reuse.
            entries->Exchange(i, --count);
            return;
        }
    }
}

bool StrPtrDict::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    if (i < 0 || i >= count)
        return false;
    StrPtrEntry *e = static_cast<StrPtrEntry *>(entries->Get(i));
    var.Set(e->var);
    val.Set(e->val);
    return true;
}

// StrBufDict

StrBufDict::StrBufDict() : entries(new VarArray), allocated(0), count(0) {}

StrBufDict::~StrBufDict()
{
    // Spares are deleted along with live records, as in StrPtrDict.
    for (int i = 0; i < allocated; ++i)
        delete static_cast<StrBufPair *>(entries->Get(i));
    delete entries;
}

StrPtr *StrBufDict::DoGetVar(const StrPtr &var)
{
    for (int i = 0; i < count; ++i) {
        StrBufPair *e = static_cast<StrBufPair *>(entries->Get(i));
        if (SameName(e->var, var))
            return &e->val;
    }
    return nullptr;
}

void StrBufDict::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    // Same reuse scheme as StrPtrDict::Store: a record is added when no spare is left behind the
    // live ones.
    if (count == allocated) {
        entries->Put(new StrBufPair);
        ++allocated;
    }
    // A reused record keeps its buffers: only a longer text allocates.
    StrBufPair *e = static_cast<StrBufPair *>(entries->Get(count++));
    e->var.Set(var);
    e->val.Set(val);
}

void StrBufDict::DoRemoveVar(const StrPtr &var)
{
    // Removes the first match and stops, so duplicates need one call each. If the match is the
    // last live record, it is exchanged with itself and becomes a spare.
    for (int i = 0; i < count; ++i) {
        if (SameName(static_cast<StrBufPair *>(entries->Get(i))->var, var)) {
            entries->Exchange(i, --count);
            return;
        }
    }
}

bool StrBufDict::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    if (i < 0 || i >= count)
        return false;
    StrBufPair *e = static_cast<StrBufPair *>(entries->Get(i));
    var.Set(e->var);
    val.Set(e->val);
    return true;
}

// StrPtrArray


StrPtrArray::~StrPtrArray()
{
    delete[] items;
}

bool StrPtrArray::Put(const StrPtr &view, Error *e)
{
    if (count == capacity) {
        // Grows by half plus 75: capacities run 0, 75, 187, 355. The sum is done in 64 bits
        // because three times a large capacity overflows an int. A result above MaxCapacity is
        // passed on as MaxCapacity + 1, which Grow refuses with an error.
        long long grown = (static_cast<long long>(capacity) * 3 + 150) / 2;
        if (!Grow(grown > MaxCapacity ? MaxCapacity + 1 : static_cast<int>(grown), e))
            return false;
    }
    items[count++] = view;
    return true;
}

bool StrPtrArray::Grow(int n, Error *e)
{
    if (capacity >= n)
        return true;
    // A size over the limit and a failed allocation both end as null and share one error path. The
    // old array is freed after the copy, so a refusal leaves it intact.
    StrPtr *fresh = n <= MaxCapacity ? new (std::nothrow) StrPtr[static_cast<size_t>(n)] : nullptr;
    if (!fresh) {
        if (e)
            e->Set(MsgDb::RequestTooLarge);
        return false;
    }
    for (int i = 0; i < count; ++i)
        fresh[i] = items[i];
    delete[] items;
    items = fresh;
    capacity = n;
    if (DebugOn(DT_RECORDS, 5))
        DebugLog::Printf("StrPtrArray extend %d\n", capacity);
    return true;
}
