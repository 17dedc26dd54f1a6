#include "lib/support/vararray.h"

#include <cstring>
#include <new>

#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace {

// Ranges shorter than this are insertion sorted; longer ones take a pivot from the
// median of three, and from the median of three medians beyond ninther.
constexpr int smallRange = 7;
constexpr int ninther = 40;
// An insertion sort tried on a range that partitioned without moving anything
// gives up after this many element moves.
constexpr int insertionMoveLimit = 1024;

// A capacity with this bit set cannot be allocated.
constexpr uint32_t capacityLimit = 0x40000000u;

}  // namespace

VarArray::~VarArray()
{
    if (DebugOn(DT_RECORDS, 4))
        DebugLog::Printf("~VarArray %d/%d\n", static_cast<int>(count), static_cast<int>(capacity));
    delete[] elems;
}

void VarArray::Grow()
{
    // Half again plus 75 keeps appends amortised constant: 75, 187, 355, 607, ...
    uint32_t grown = (capacity * 3 + 150) / 2;
    if (grown & capacityLimit)
        throw std::bad_alloc();
    void **fresh = new void *[grown];
    if (capacity)
        std::memcpy(fresh, elems, capacity * sizeof *elems);
    delete[] elems;
    elems = fresh;
    capacity = grown;
    if (DebugOn(DT_RECORDS, 5))
        DebugLog::Printf("VarArray extend %d\n", static_cast<int>(capacity));
}

void **VarArray::New(bool growOnly)
{
    if (growOnly || count >= capacity)
        Grow();
    if (growOnly)
        return nullptr;
    return &elems[count++];
}

void VarArray::Remove(int i)
{
    if (i < 0 || static_cast<uint32_t>(i) >= count)
        return;
    std::memmove(&elems[i], &elems[i + 1], (count - static_cast<uint32_t>(i) - 1) * sizeof *elems);
    --count;
}

void *VarArray::Replace(int i, void *elem)
{
    if (i < 0 || static_cast<uint32_t>(i) >= count)
        return nullptr;
    void *previous = elems[i];
    elems[i] = elem;
    return previous;
}

VVarArray::~VVarArray() = default;

int VVarArray::Median3(int a, int b, int c) const
{
    void **e = Elems();
    if (Compare(e[a], e[b]) < 0)
        return Compare(e[b], e[c]) < 0 ? b : Compare(e[a], e[c]) < 0 ? c : a;
    return Compare(e[b], e[c]) > 0 ? b : Compare(e[a], e[c]) < 0 ? a : c;
}

void VVarArray::SwapRange(int a, int b, int n)
{
    for (; n > 0; --n)
        Exchange(a++, b++);
}

bool VVarArray::InsertionSort(int start, int n, int limit)
{
    void **e = Elems();
    int moves = 0;
    for (int i = start + 1; i < start + n; ++i) {
        for (int j = i; j > start && Compare(e[j - 1], e[j]) > 0; --j) {
            Exchange(j - 1, j);
            if (limit >= 0 && ++moves > limit)
                return false;
        }
    }
    return true;
}

void VVarArray::Sort(int start, int n)
{
    if (start < 0 || n < 0 || start > Count() || n > Count() - start)
        return;

    void **e = Elems();
    for (;;) {
        if (n < smallRange) {
            InsertionSort(start, n, -1);
            return;
        }

        // The pivot: the middle element, or a median of three (of three medians
        // for long ranges), moved to the front.
        int mid = start + n / 2;
        if (n > smallRange) {
            int lo = start;
            int hi = start + n - 1;
            if (n > ninther) {
                int d = n / 8;
                lo = Median3(lo, lo + d, lo + 2 * d);
                mid = Median3(mid - d, mid, mid + d);
                hi = Median3(hi - 2 * d, hi - d, hi);
            }
            mid = Median3(lo, mid, hi);
        }
        Exchange(start, mid);

        // Three-way partition: elements equal to the pivot gather at both ends
        // (a..start+1 on the left, d..end on the right) while b and c scan inward.
        bool moved = false;
        int a = start + 1, b = start + 1;
        int c = start + n - 1, d = start + n - 1;
        for (;;) {
            int r;
            while (b <= c && (r = Compare(e[b], e[start])) <= 0) {
                if (r == 0) {
                    moved = true;
                    Exchange(a++, b);
                }
                ++b;
            }
            while (b <= c && (r = Compare(e[c], e[start])) >= 0) {
                if (r == 0) {
                    moved = true;
                    Exchange(c, d--);
                }
                --c;
            }
            if (b > c)
                break;
            Exchange(b++, c--);
            moved = true;
        }

        // Bring the equal elements from both ends into the middle.
        int end = start + n;
        int r = a - start < b - a ? a - start : b - a;
        SwapRange(start, b - r, r);
        r = d - c < end - d - 1 ? d - c : end - d - 1;
        SwapRange(b, end - r, r);

        // A range that partitioned without moving anything is probably nearly
        // sorted: an insertion sort finishes it unless it needs too many moves.
        // It leaves the partition intact, so giving up loses nothing.
        if (!moved && InsertionSort(start, n, insertionMoveLimit))
            return;

        int less = b - a;
        int greater = d - c;
        // Recurse into the shorter side and loop on the longer one, so that the
        // stack stays logarithmic whatever the input.
        if (less <= greater) {
            if (less > 1)
                Sort(start, less);
            if (greater <= 1)
                return;
            start = end - greater;
            n = greater;
        } else {
            if (greater > 1)
                Sort(end - greater, greater);
            if (less <= 1)
                return;
            n = less;
        }
    }
}

int StrVarArray::Compare(const void *a, const void *b) const
{
    const StrBuf *x = static_cast<const StrBuf *>(a);
    const StrBuf *y = static_cast<const StrBuf *>(b);
    if (!exact)
        return StrPtr::CompareNoCase(x->Text(), y->Text());
    uint32_t lx = x->ULength(), ly = y->ULength();
    int r = std::memcmp(x->Text(), y->Text(), lx < ly ? lx : ly);
    if (!r)
        r = lx < ly ? -1 : lx > ly ? 1 : 0;
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

StrArray::StrArray() : array(new StrVarArray) {}

StrArray::~StrArray()
{
    Clear();
    delete array;
}

StrBuf *StrArray::Put()
{
    StrBuf *s = new StrBuf;
    array->Put(s);
    return s;
}

StrBuf *StrArray::Get(int i) const
{
    return static_cast<StrBuf *>(array->Get(i));
}

int StrArray::Count() const
{
    return array->Count();
}

void StrArray::Clear()
{
    for (int i = 0; i < array->Count(); ++i)
        delete static_cast<StrBuf *>(array->Get(i));
    array->Clear();
}

void StrArray::CopyFrom(const StrArray &other)
{
    // Counted first so that copying an array onto itself doubles it once.
    int n = other.Count();
    for (int i = 0; i < n; ++i)
        Put()->Set(*other.Get(i));
}

void StrArray::Sort(bool exact)
{
    array->exact = exact;
    array->Sort(0, array->Count());
}
