/*
 * Copies UTF-8 to UTF-8, handling the byte-order mark and, with a validator, checking the text.
 * Convert settles the mark once per text while checkBom is set, then limits the copy to what fits
 * and what the validator accepts, counts its lines and copies it. The converter owns its
 * validator.
 */
#include "lib/i18n/charsetcvtutf8utf8.h"

#include <cstring>

#include "lib/i18n/charsetvalid.h"

CharSetCvtUTF8UTF8::CharSetCvtUTF8UTF8(int dir, int f) : direction(dir), flags(f)
{
    // Only text coming in (direction -1) is checked. Reverse keeps the flags, so the reverse of an
    // unchecked direction 1 converter can have a validator.
    if (direction == -1 && (flags & VALIDATE))
        validator = new CharSetUTF8Valid;
}

CharSetCvtUTF8UTF8::~CharSetCvtUTF8UTF8()
{
    delete validator;
}

CharSetCvt *CharSetCvtUTF8UTF8::Clone()
{
    return new CharSetCvtUTF8UTF8(direction, flags);
}

CharSetCvt *CharSetCvtUTF8UTF8::Reverse()
{
    return new CharSetCvtUTF8UTF8(-direction, flags);
}

void CharSetCvtUTF8UTF8::SaveState(SavedState &state) const
{
    CharSetCvtFromUTF8::SaveState(state);
    // The check keeps its own state between calls, which must go back together with the rest.
    if (validator) {
        state.pending = validator->pending;
        state.restrict = validator->restrict;
    }
}

void CharSetCvtUTF8UTF8::RestoreState(const SavedState &state)
{
    CharSetCvtFromUTF8::RestoreState(state);
    if (validator) {
        validator->pending = state.pending;
        validator->restrict = state.restrict;
    }
}

int CharSetCvtUTF8UTF8::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    static const char mark[] = "\xEF\xBB\xBF";
    const char *s = *source;
    char *t = *target;

    if (checkBom && s < sourceEnd) {
        long long have = sourceEnd - s;
        if (have < 3 && !std::memcmp(s, mark, static_cast<size_t>(have))) {
            // Could still be the mark: wait for the rest of it.
            lastError = PARTIALCHAR;
            return 0;
        }
        // Only the local s moves, so the return below for lack of room consumes nothing and the
        // next call meets the mark again.
        if (have >= 3 && !std::memcmp(s, mark, 3))
            s += 3;
        if ((flags & MARK) && direction == 1) {
            if (targetEnd - t < 3) {
                lastError = PARTIALCHAR;
                return 0;
            }
            std::memcpy(t, mark, 3);
            t += 3;
        }
        checkBom = 0;
    }

    long long n = sourceEnd - s;
    if (targetEnd - t < n)
        n = targetEnd - t;
    // A negative length would turn into a huge size in the calls below.
    if (n < 0)
        n = 0;
    if (validator) {
        const char *stop = s;
        int result = validator->Check(s, static_cast<int>(n), &stop);
        if (result != 1) {
            lastError = result == 0 ? NOMAPPING : PARTIALCHAR;
            // Cuts the copy back to where the check stopped; the next call starts there, hence the
            // reset.
            n = stop - s;
            validator->Reset();
        }
    }
    // Runs after n is final, so lines left for a later call are not counted now.
    for (const char *p = s; (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(s + n - p)))); ++p)
        ++lineCount;
    std::memcpy(t, s, static_cast<size_t>(n));
    *source = s + n;
    *target = t + n;
    return 0;
}
