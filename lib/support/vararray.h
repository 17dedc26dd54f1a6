// Growable arrays of the client library: VarArray holds borrowed pointers,
// VVarArray adds an element comparison and an in-place sort, StrArray owns a list
// of strings.
#pragma once

#include <cstdint>

class StrBuf;

// A growable array of pointers. It owns the pointer array, never the elements.
class VarArray {
public:
    VarArray() : capacity(0), count(0), elems(nullptr) {}
    ~VarArray();
    VarArray(const VarArray &) = delete;
    VarArray &operator=(const VarArray &) = delete;

    // Address of a new last slot for the caller to store an element in; the array
    // grows first when it is full. With growOnly the array grows (even when not
    // full), nothing is appended and the result is null.
    void **New(bool growOnly = false);
    // Appends an element and returns it.
    void *Put(void *elem) { *New() = elem; return elem; }

    // The element at index i, null outside 0 to Count() - 1.
    void *Get(int i) const
    { return i >= 0 && static_cast<uint32_t>(i) < count ? elems[i] : nullptr; }
    int Count() const { return static_cast<int>(count); }
    int Capacity() const { return static_cast<int>(capacity); }

    // Drops the element at index i, moving the following ones down; nothing when i
    // is out of range.
    void Remove(int i);
    // Stores elem at index i and returns the previous element; null and no change
    // when i is out of range.
    void *Replace(int i, void *elem);
    // Forgets every element; the slots stay allocated.
    void Clear() { count = 0; }

    void Exchange(int i, int j)
    { void *t = elems[i]; elems[i] = elems[j]; elems[j] = t; }

protected:
    void **Elems() const { return elems; }

private:
    void Grow();

    uint32_t capacity;
    uint32_t count;
    void **elems;
};

// A pointer array that knows how to compare (and sort) its elements.
class VVarArray : public VarArray {
public:
    virtual ~VVarArray();

    virtual int Compare(const void *a, const void *b) const = 0;
    virtual void Destroy(void *elem) const = 0;

    // Sorts n elements from index start in place by Compare (not stable).
    void Sort(int start, int n);
    void Sort() { Sort(0, Count()); }

private:
    int Median3(int a, int b, int c) const;
    void SwapRange(int a, int b, int n);
    // Insertion sort of n elements from start; gives up (returning false) once the
    // elements have moved more than limit positions in all. A negative limit
    // never gives up.
    bool InsertionSort(int start, int n, int limit);
};

// The array of strings behind StrArray: elements are StrBuf pointers, compared as
// unsigned bytes when exact is set, else ASCII case-insensitively.
class StrVarArray : public VVarArray {
public:
    StrVarArray() : exact(0) {}

    int Compare(const void *a, const void *b) const override;
    // The owner deletes the strings.
    void Destroy(void *) const override {}

    int exact;
};

// A growable list of strings it owns.
class StrArray {
public:
    StrArray();
    ~StrArray();
    StrArray(const StrArray &) = delete;
    StrArray &operator=(const StrArray &) = delete;

    // A new empty string appended at the end, for the caller to fill.
    StrBuf *Put();
    // The string at index i, null outside 0 to Count() - 1.
    StrBuf *Get(int i) const;
    int Count() const;
    // Deletes every string; the slots stay allocated.
    void Clear();
    // Appends copies of the other's strings, in order.
    void CopyFrom(const StrArray &other);
    // Byte order when exact, else ASCII case-insensitive order. Only the
    // order changes: each string keeps its address.
    void Sort(bool exact);

private:
    StrVarArray *array;
};
