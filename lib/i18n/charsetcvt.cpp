/*
 * Holds the byte-copying base converter, the whole-text conversions that derived converters
 * inherit, and the lookup helpers for their code tables. A whole-text call goes through
 * ConvertInto, which runs the virtual Convert until the text is used up or it cannot go on, and
 * reports whether a larger buffer could help. Before each retry the state taken by SaveState is
 * put back, so a derived class with more state must extend both SaveState and RestoreState.
 */
#include "lib/i18n/charsetcvt.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "lib/i18n/charsetutf8.h"
#include "lib/i18n/charstep.h"
#include "lib/support/tunables.h"

namespace {

// Room a stop may leave in the target when it stopped because the next character
// did not fit: more than any one character (with a byte-order mark) needs. A stop
// with more room than this is not cured by a larger buffer.
constexpr long long kCharRoom = 10;

} // namespace

CharSetCvt::~CharSetCvt()
{
    delete[] resultBuffer;
}

CharSetCvt *CharSetCvt::Clone()
{
    return new CharSetCvt;
}

CharSetCvt *CharSetCvt::Reverse()
{
    return new CharSetCvt;
}

// A full target simply ends the copy early: with 10 bytes of source and room for 4, both positions
// advance by 4. Neither lastError nor the line and character counters are touched here.
int CharSetCvt::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    long long n = sourceEnd - *source;
    long long room = targetEnd - *target;
    if (room < n)
        n = room;
    if (n > 0) {
        std::memcpy(*target, *source, static_cast<size_t>(n));
        *source += n;
        *target += n;
    }
    return 0;
}

void CharSetCvt::SaveState(SavedState &state) const
{
    state = SavedState{};
    state.lineCount = lineCount;
    state.charCount = charCount;
}

void CharSetCvt::RestoreState(const SavedState &state)
{
    lineCount = state.lineCount;
    charCount = state.charCount;
}

int CharSetCvt::SkipUntranslatable(const char *at, const char *end)
{
    // Steppers read up to a NUL: give them a terminated copy so that they never
    // look past the end of the text.
    char copy[8] = {};
    long long avail = end - at;
    if (avail > 7)
        avail = 7;
    if (avail <= 1)
        return 1;
    std::memcpy(copy, at, static_cast<size_t>(avail));
    CharStep *step = MakeCharStep(copy);
    // The clamps below hold the stepper's answer between 1 and avail: a 0 would keep the
    // substitution loop on the same character, and more than avail would move it past the end.
    long long n = step->Next() - copy;
    delete step;
    if (n < 1)
        n = 1;
    if (n > avail)
        n = avail;
    return static_cast<int>(n);
}

CharSetCvt::Attempt CharSetCvt::ConvertInto(const char *text, const char *end, char *buffer, char *bufferEnd,
                                             bool substitute, int *outLength)
{
    lastError = NONE;
    const char *s = text;
    char *t = buffer;
    for (;;) {
        Convert(&s, end, &t, bufferEnd);
        if (s >= end) {
            // The terminators go into the two bytes that callers keep back beyond bufferEnd, so
            // they fit even when t equals bufferEnd.
            t[0] = 0;
            t[1] = 0;
            if (outLength)
                *outLength = static_cast<int>(t - buffer);
            return Attempt::DONE;
        }
        // With no room left for the '?', control falls through to GROW, since bufferEnd - t is
        // then 0.
        if (substitute && lastError == NOMAPPING && t < bufferEnd) {
            *t++ = '?';
            CountChar('?');
            s += SkipUntranslatable(s, end);
            // Convert does not clear lastError, so an old NOMAPPING would make a later stop for
            // lack of room look like another untranslatable character.
            lastError = NONE;
            continue;
        }
        break;
    }
    if (lastError == NOMAPPING && !substitute)
        return Attempt::FAIL;
    // A partial character with room to spare: the text itself ends inside a
    // character. (Also a stop without a reason: never loop on it.)
    if (bufferEnd - t > kCharRoom)
        return Attempt::FAIL;
    return Attempt::GROW;
}

bool CharSetCvt::ResizeResultBuffer(long long size)
{
    if (size > INT_MAX)
        return false;
    // The old contents are dropped, not copied, because each retry converts from the start of the
    // text.
    delete[] resultBuffer;
    resultBuffer = new char[size];
    resultSize = static_cast<int>(size);
    return true;
}

const char *CharSetCvt::ConvertWholeText(const char *text, int length, int *outLength, bool substitute)
{
    if (length < 0 || (!text && length))
        return nullptr;
    // For 100 bytes of text a buffer under 102 is replaced by one of 202: 200 for output and 2 for
    // the NULs. A buffer already large enough is reused as it is.
    if (resultSize < static_cast<long long>(length) + 2 &&
        !ResizeResultBuffer(static_cast<long long>(length) * 2 + 2))
        return nullptr;

    SavedState saved;
    SaveState(saved);
    const char *end = text + length;
    for (;;) {
        Attempt attempt = ConvertInto(text, end, resultBuffer, resultBuffer + resultSize - 2, substitute, outLength);
        if (attempt == Attempt::DONE)
            return resultBuffer;
        if (attempt == Attempt::FAIL || !ResizeResultBuffer(static_cast<long long>(resultSize) * 2))
            return nullptr;
        RestoreState(saved);
    }
}

const char *CharSetCvt::ConvertToOwnBuffer(const char *text, int length, int *outLength)
{
    return ConvertWholeText(text, length, outLength, false);
}

const char *CharSetCvt::ConvertWithSubstitution(const char *text, int length, int *outLength)
{
    return ConvertWholeText(text, length, outLength, true);
}

char *CharSetCvt::ConvertToNewBuffer(const char *text, int length, int *outLength)
{
    if (length < 0 || (!text && length))
        return nullptr;
    SavedState saved;
    SaveState(saved);
    const char *end = text + length;
    // Rounds up to an even size: 5 gives 6, 6 stays 6, and a retry for 5 bytes goes on to 12. The
    // two bytes for the NULs are added separately at allocation.
    long long size = (static_cast<long long>(length) + 1) & ~1LL;
    if (size == 0)
        size = 16;
    for (;;) {
        if (size + 2 > INT_MAX)
            return nullptr;
        char *buffer = new char[size + 2];
        Attempt attempt = ConvertInto(text, end, buffer, buffer + size, false, outLength);
        if (attempt == Attempt::DONE)
            return buffer;
        delete[] buffer;
        if (attempt == Attempt::FAIL)
            return nullptr;
        size *= 2;
        RestoreState(saved);
    }
}

void CharSetCvt::DumpMapping(unsigned int from, unsigned int to)
{
    DebugLog::Printf("%04x -> %04x\n", from, to);
}

void CharSetCvt::DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back)
{
    if (back == 0xFFFE)
        DebugLog::Printf("%04x -> %04x -> unknown\n", from, to);
    else
        DebugLog::Printf("%04x -> %04x -> %04x\n", from, to, back);
}

CharStep *CharSetCvt::MakeCharStep(const char *position)
{
    return new CharStep(position);
}

// The rows must be sorted by ascending key. The range [low, high) is half open: with 5 rows mid
// starts at 2, a larger key moves low to 3 and mid to 4. An empty table returns dflt at once.
unsigned int CharSetCvt::MapLookup(unsigned int key, const CharSetMapEntry *table, int rows, unsigned int dflt)
{
    int low = 0;
    int high = rows;
    while (low < high) {
        int mid = low + (high - low) / 2;
        unsigned int k = table[mid].key;
        if (k < key)
            low = mid + 1;
        else if (k > key)
            high = mid;
        else
            return table[mid].mapped;
    }
    return dflt;
}

const uint16_t *CharSetCvt::DirectMap(const CharSetMapEntry *table, int rows)
{
    static std::mutex mutex;
    // Allocated and never deleted, so the pointers that callers hold stay valid even during static
    // destruction.
    static auto *maps = new std::map<const CharSetMapEntry *, std::unique_ptr<uint16_t[]>>;
    std::lock_guard<std::mutex> lock(mutex);
    // Keyed by the table's address, so rows counts only on the first call for a table. The array
    // stays where it is when the map grows, which lets callers use the pointer without the lock.
    std::unique_ptr<uint16_t[]> &direct = (*maps)[table];
    if (!direct) {
        direct.reset(new uint16_t[0x10000]);
        std::fill_n(direct.get(), 0x10000, uint16_t{ 0xFFFD });
        // The generated tables hold each key once.
        for (int i = 0; i < rows; ++i)
            direct[table[i].key] = table[i].mapped;
    }
    return direct.get();
}

// CharSetCvtFromUTF8

CharStep *CharSetCvtFromUTF8::MakeCharStep(const char *position)
{
    return new CharStepUTF8(position);
}

void CharSetCvtFromUTF8::SaveState(SavedState &state) const
{
    CharSetCvt::SaveState(state);
    state.checkBom = checkBom;
}

void CharSetCvtFromUTF8::RestoreState(const SavedState &state)
{
    CharSetCvt::RestoreState(state);
    checkBom = state.checkBom;
}

int CharSetCvtFromUTF8::SkipUntranslatable(const char *at, const char *end)
{
    return charsetutf8::SkipLength(reinterpret_cast<const unsigned char *>(at),
                                   reinterpret_cast<const unsigned char *>(end));
}
