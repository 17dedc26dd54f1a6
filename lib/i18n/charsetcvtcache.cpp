/*
 * Looks converters up by charset id in two arrays created on demand, one for each direction, and
 * makes a converter when its slot is empty. The id on the other side from UTF-8 is the index. The
 * destructor deletes the converters along with the arrays, so pointers from Get end with the
 * cache.
 */
#include "lib/i18n/charsetcvtcache.h"

#include "lib/i18n/charsetcvt.h"

namespace {

constexpr int kCount = 38;

static_assert(kCount == 38, "one entry per charset id");

CharSetCvt **NewArray()
{
    // The trailing parentheses set every slot to null, which Get reads as not made yet.
    return new CharSetCvt *[kCount]();
}

void DeleteArray(CharSetCvt **array)
{
    if (!array)
        return;
    for (int i = 0; i < kCount; ++i)
        delete array[i];
    delete[] array;
}

} // namespace

CharSetCvtCache::~CharSetCvtCache()
{
    DeleteArray(fromUtf8);
    DeleteArray(toUtf8);
}

CharSetCvt *CharSetCvtCache::Get(int from, int to)
{
    bool inRange = from >= 0 && from < kCount && to >= 0 && to < kCount;
    if (inRange) {
        CharSetCvt *cached = nullptr;
        if (from == CharSetApi::CS_UTF8) {
            if (!fromUtf8)
                fromUtf8 = NewArray();
            cached = fromUtf8[to];
        } else if (to == CharSetApi::CS_UTF8) {
            if (!toUtf8)
                toUtf8 = NewArray();
            cached = toUtf8[from];
        }
        if (cached) {
            cached->ResetError();
            return cached;
        }
    }
    CharSetCvt *made = CharSetCvt::MakeConverter(from, to);
    // A failed request is not remembered: asking again calls MakeConverter again.
    if (!made)
        return nullptr;
    // MakeConverter only pairs UTF-8 with an id in range, so the arrays exist.
    if (from == CharSetApi::CS_UTF8)
        fromUtf8[to] = made;
    else
        toUtf8[from] = made;
    return made;
}
