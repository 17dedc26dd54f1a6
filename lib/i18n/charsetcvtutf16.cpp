/*
 * Converts between UTF-8 and UTF-16 or UTF-32. WriteUnits and ReadUnits hold the loops for the two
 * directions, and Utf16Form or Utf32Form supplies the unit size, the reading and the writing. Both
 * loops store back how far they got in source and target and leave the reason for an early stop in
 * lastError. State that lasts between calls is checkBom, currentOrder and markWritten; ResetBom
 * must run before a converter starts on another text.
 */
#include "lib/i18n/charsetcvtutf16.h"

#include "lib/i18n/charsetutf8.h"

using charsetutf8::Decode;
using charsetutf8::Encode;

namespace {

// Code points that UTF-16 and UTF-32 input may not carry: surrogates (which
// only UTF-16 pairs may hold) and the noncharacters U+FDD0-U+FDEF.
inline bool IsNonCharacter(unsigned int cp)
{
    // Only the noncharacters are tested here; each form's Read tests the surrogates itself.
    return cp >= 0xFDD0 && cp <= 0xFDEF;
}

inline void Put16(unsigned char *t, unsigned int unit, int littleEndian)
{
    if (littleEndian) {
        t[0] = static_cast<unsigned char>(unit);
        t[1] = static_cast<unsigned char>(unit >> 8);
    } else {
        t[0] = static_cast<unsigned char>(unit >> 8);
        t[1] = static_cast<unsigned char>(unit);
    }
}

inline unsigned int Get16(const unsigned char *s, int littleEndian)
{
    return littleEndian ? (s[0] | s[1] << 8) : (s[0] << 8 | s[1]);
}

inline void Put32(unsigned char *t, unsigned int unit, int littleEndian)
{
    // U+1F600 becomes 00 F6 01 00 in little-endian order and 00 01 F6 00 in big-endian order.
    for (int i = 0; i < 4; ++i) {
        int shift = littleEndian ? 8 * i : 8 * (3 - i);
        t[i] = static_cast<unsigned char>(unit >> shift);
    }
}

inline unsigned int Get32(const unsigned char *s, int littleEndian)
{
    // The top byte is cast before the shift, since as a signed int a value of 0x80 or more would
    // be shifted into the sign bit.
    if (littleEndian)
        return s[0] | s[1] << 8 | s[2] << 16 | static_cast<unsigned int>(s[3]) << 24;
    return static_cast<unsigned int>(s[0]) << 24 | s[1] << 16 | s[2] << 8 | s[3];
}

// What UTF-16 does differently from UTF-32 in the loops below.
struct Utf16Form {
    static constexpr int kUnit = 2;
    // The mark as it reads in the other byte order.
    static constexpr unsigned int kSwappedMark = 0xFFFE;
    // A trailing odd byte is reported only while there is room to write.
    static constexpr bool kTailNeedsRoom = true;

    static unsigned int Get(const unsigned char *s, int le) { return Get16(s, le); }

    // Writes the code point and moves t past it; false when it does not fit
    // before te.
    static bool Put(unsigned char *&t, const unsigned char *te, unsigned int cp, int le)
    {
        if (cp > 0xFFFF) {
            // Room for both halves is tested before either is written, so a pair is never split
            // between two calls.
            if (te - t < 4)
                return false;
            // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset after the shift.
            // U+1F600 gives 0x7D + 0xD7C0 = 0xD83D, and its low ten bits 0x200 give 0xDE00.
            Put16(t, (cp >> 10) + 0xD7C0, le);
            Put16(t + 2, (cp & 0x3FF) | 0xDC00, le);
            t += 4;
            return true;
        }
        if (te - t < 2)
            return false;
        Put16(t, cp, le);
        t += 2;
        return true;
    }

    // The character whose first unit is at s (rem bytes left): its length, 0 when
    // the source ends inside it, -1 when it is not a character.
    static int Read(const unsigned char *s, long long rem, int le, unsigned int unit, unsigned int &cp)
    {
        cp = unit;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A low surrogate cannot come first.
            if (unit >= 0xDC00)
                return -1;
            // The low half has not arrived yet. The loop reports PARTIALCHAR and leaves the source
            // at the high half, so the next call can read the pair whole.
            if (rem < 4)
                return 0;
            unsigned int low = Get16(s + 2, le);
            if (low < 0xDC00 || low > 0xDFFF)
                return -1;
            // Undoes the split made in Put: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600.
            cp = ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
            return 4;
        }
        return IsNonCharacter(unit) ? -1 : 2;
    }
};

struct Utf32Form {
    static constexpr int kUnit = 4;
    static constexpr unsigned int kSwappedMark = 0xFFFE0000;
    // One to three left-over bytes are reported even when the target is full.
    static constexpr bool kTailNeedsRoom = false;

    static unsigned int Get(const unsigned char *s, int le) { return Get32(s, le); }

    static bool Put(unsigned char *&t, const unsigned char *te, unsigned int cp, int le)
    {
        if (te - t < 4)
            return false;
        Put32(t, cp, le);
        t += 4;
        return true;
    }

    // A unit is already a whole character here, so the pointer, the remaining length and the order
    // are not needed, and the result is never 0.
    static int Read(const unsigned char *, long long, int, unsigned int unit, unsigned int &cp)
    {
        cp = unit;
        // No surrogates (UTF-32 has no pairs) and nothing beyond Unicode.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || IsNonCharacter(cp) || cp > 0x10FFFF)
            return -1;
        return 4;
    }
};

} // namespace

// currentOrder is set from the member byteOrder, so byteOrder must stay declared before it in the
// class.
CharSetCvtUTF16::CharSetCvtUTF16(int order, int mark)
    : byteOrder(order == -1 ? 1 : order), currentOrder(byteOrder), bom(mark)
{
}

void CharSetCvtUTF16::ResetBom()
{
    // Prepares for a new text: look for a mark again, forget an order taken from the last input,
    // and allow the output mark once more.
    checkBom = 1;
    currentOrder = byteOrder;
    markWritten = 0;
}

void CharSetCvtUTF16::SaveState(SavedState &state) const
{
    // Both members must go with the base state. Going back to a point before the mark has to write
    // it again, and going back past a reversed mark has to undo the flip.
    CharSetCvtFromUTF8::SaveState(state);
    state.currentOrder = currentOrder;
    state.markWritten = markWritten;
}

void CharSetCvtUTF16::RestoreState(const SavedState &state)
{
    CharSetCvtFromUTF8::RestoreState(state);
    currentOrder = state.currentOrder;
    markWritten = state.markWritten;
}

template <class Form>
void CharSetCvtUTF16::WriteUnits(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    unsigned char *t = reinterpret_cast<unsigned char *>(*target);
    unsigned char *te = reinterpret_cast<unsigned char *>(targetEnd);

    // Empty input gets no mark. checkBom stays set until a first character is decoded, so
    // markWritten is what prevents a second mark when that character is still incomplete.
    if (checkBom && bom && !markWritten && s < e) {
        // Asks for one byte more than the mark takes, 3 for UTF-16 and 5 for UTF-32, and otherwise
        // returns with nothing consumed or written.
        if (te - t < Form::kUnit + 1) {
            lastError = PARTIALCHAR;
            return;
        }
        Form::Put(t, te, 0xFEFF, currentOrder);
        markWritten = 1;
    }

    const int le = currentOrder;
    // The room in the target is not tested here; a full target shows as a failed Put and so as
    // PARTIALCHAR.
    while (s < e) {
        unsigned int cp = *s;
        int n = 1;
        if (cp >= 0x80) {
            n = Decode(s, e, cp, 4);
            if (n <= 0) {
                lastError = n == 0 ? PARTIALCHAR : NOMAPPING;
                break;
            }
        }
        // A mark at the start of the UTF-8 input is dropped, whether or not one was written above.
        // A later U+FEFF is converted like other characters.
        if (checkBom) {
            checkBom = 0;
            if (cp == 0xFEFF) {
                s += n;
                continue;
            }
        }
        if (!Form::Put(t, te, cp, le)) {
            lastError = PARTIALCHAR;
            break;
        }
        // Counted only after the write succeeded, so a character that is tried again in the next
        // call is not counted twice.
        CountChar(cp);
        s += n;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = reinterpret_cast<char *>(t);
}

template <class Form>
void CharSetCvtUTF16::ReadUnits(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*source);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(sourceEnd);
    char *t = *target;
    char *te = targetEnd;

    int le = currentOrder;
    for (;;) {
        long long rem = e - s;
        if (rem < Form::kUnit) {
            // Too few bytes for a unit remain. An odd byte of UTF-16 goes unreported while the
            // target is full; with no bytes left the loop ends without an error.
            if (rem > 0 && (t < te || !Form::kTailNeedsRoom))
                lastError = PARTIALCHAR;
            break;
        }
        unsigned int unit = Form::Get(s, le);
        if (checkBom) {
            checkBom = 0;
            if (unit == 0xFEFF) {
                s += Form::kUnit;
                continue;
            }
            if (unit == Form::kSwappedMark) {
                // Little-endian reading of FE FF gives 0xFFFE, so the text is big-endian. The
                // member keeps the new order for later calls and le must follow it for the rest of
                // this one.
                currentOrder ^= 1;
                le = currentOrder;
                s += Form::kUnit;
                continue;
            }
        }
        unsigned int cp;
        int n = Form::Read(s, rem, le, unit, cp);
        if (n <= 0) {
            lastError = n == 0 ? PARTIALCHAR : NOMAPPING;
            break;
        }
        // An ASCII character that finds the target full goes to the other branch, where the length
        // test reports PARTIALCHAR.
        if (cp < 0x80 && t < te) [[likely]] {
            *t++ = static_cast<char>(cp);
        } else {
            if (te - t < charsetutf8::Length(cp)) {
                lastError = PARTIALCHAR;
                break;
            }
            t += Encode(cp, t);
        }
        CountChar(cp);
        s += n;
    }
    *source = reinterpret_cast<const char *>(s);
    *target = t;
}

// UTF-8 to UTF-16

CharSetCvt *CharSetCvtUTF816::Clone()
{
    // Passes on the configured order, not currentOrder, so an order learned from this converter's
    // input does not reach the copy.
    return new CharSetCvtUTF816(byteOrder, bom);
}

CharSetCvt *CharSetCvtUTF816::Reverse()
{
    return new CharSetCvtUTF168(byteOrder, bom);
}

int CharSetCvtUTF816::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    WriteUnits<Utf16Form>(source, sourceEnd, target, targetEnd);
    return 0;
}

// UTF-16 to UTF-8

CharSetCvt *CharSetCvtUTF168::Clone()
{
    return new CharSetCvtUTF168(byteOrder, bom);
}

CharSetCvt *CharSetCvtUTF168::Reverse()
{
    return new CharSetCvtUTF816(byteOrder, bom);
}

int CharSetCvtUTF168::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    ReadUnits<Utf16Form>(source, sourceEnd, target, targetEnd);
    return 0;
}

int CharSetCvtUTF168::SkipUntranslatable(const char *at, const char *end)
{
    // Steps over one unit only: after an unpaired high surrogate, the unit that follows is still
    // read on its own.
    return end - at >= 2 ? 2 : 1;
}

// UTF-8 to UTF-32

CharSetCvt *CharSetCvtUTF832::Clone()
{
    return new CharSetCvtUTF832(byteOrder, bom);
}

CharSetCvt *CharSetCvtUTF832::Reverse()
{
    return new CharSetCvtUTF328(byteOrder, bom);
}

int CharSetCvtUTF832::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    WriteUnits<Utf32Form>(source, sourceEnd, target, targetEnd);
    return 0;
}

// UTF-32 to UTF-8

CharSetCvt *CharSetCvtUTF328::Clone()
{
    return new CharSetCvtUTF328(byteOrder, bom);
}

CharSetCvt *CharSetCvtUTF328::Reverse()
{
    return new CharSetCvtUTF832(byteOrder, bom);
}

int CharSetCvtUTF328::Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd)
{
    ReadUnits<Utf32Form>(source, sourceEnd, target, targetEnd);
    return 0;
}

int CharSetCvtUTF328::SkipUntranslatable(const char *at, const char *end)
{
    // Steps over one unit, or over whatever is left when that is less than four bytes.
    return end - at >= 4 ? 4 : static_cast<int>(end - at);
}
