/*
 * Keeps the entries in one heap block that Grow replaces, so a reference from operator[] lasts
 * only until the array next grows.
 */
#include "lib/support/intarray.h"

IntArray::IntArray(int count, int fill) : count(0), values(nullptr), used(0), fill(fill)
{
    if (count > 0)
        Grow(count);
}

IntArray::~IntArray()
{
    delete[] values;
}

void IntArray::Grow(int n)
{
    if (n < 0)
        n = 0;
    int *fresh = n ? new int[n] : nullptr;
    int keep = count < n ? count : n;
    for (int i = 0; i < keep; ++i)
        fresh[i] = values[i];
    for (int i = keep; i < n; ++i)
        fresh[i] = fill;
    delete[] values;
    values = fresh;
    count = n;
    if (used > count)
        used = count;
}

void IntArray::SetAll(int value)
{
    for (int i = 0; i < count; ++i)
        values[i] = value;
}

int &IntArray::operator[](int i)
{
    if (i >= count) {
        // Widened to 64 bits because i * 3 can overflow int; for i = 1 the result is 1, so i + 1 =
        // 2 is used instead.
        int n = static_cast<int>(static_cast<long long>(i) * 3 / 2);
        Grow(n < i + 1 ? i + 1 : n);
    }
    if (used < i + 1)
        used = i + 1;
    return values[i];
}
