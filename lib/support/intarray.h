// A growable array of 32-bit integers whose new entries take a fill value.
// Reaching an entry past the end grows the array (by half again, at least to
// the entry), so callers index freely:
//
//   IntArray results(5, -1);
//   results[7] = 0;           // grows to 10 entries, 5..9 are -1 but for 7
//   results.Used();           // 8: one past the highest entry reached
#pragma once

class IntArray {
public:
    explicit IntArray(int count = 0, int fill = 0);
    ~IntArray();
    IntArray(const IntArray &) = delete;
    IntArray &operator=(const IntArray &) = delete;

    // Entry i (i >= 0), growing the array first when i is past the end.
    int &operator[](int i);

    // Resizes to n entries: the first entries are kept, new ones take the fill.
    void Grow(int n);
    // Gives every entry the value.
    void SetAll(int value);

    int Count() const { return count; }
    int Used() const { return used; }
    int Fill() const { return fill; }
    // Entry i without growing; the fill value outside the array.
    int Peek(int i) const { return i >= 0 && i < count ? values[i] : fill; }

private:
    int count;
    int *values;
    int used;
    int fill;
};
