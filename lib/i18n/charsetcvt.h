// Character-set converters. A converter turns text in one character set into
// another; converters exist only between UTF-8 and one other charset, in either
// direction (MakeConverter). The plain CharSetCvt copies bytes unchanged.
//
// Range rules of Convert, for every converter: characters are converted in
// order while the source lasts and the target has room; a character is written
// only when all of its bytes fit. The call stops at the first character it cannot
// finish, leaving the source at that character's first byte and writing nothing
// of it: lastError becomes NOMAPPING when the character is untranslatable (or not
// valid in its charset) and PARTIALCHAR when the source ends inside it or its
// output does not fit. Convert never clears lastError; callers use ResetError.
#pragma once

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetmaps.h"

class CharStep;

class CharSetCvt : public CharSetApi {
public:
    enum Errors { NONE = 0, NOMAPPING = 1, PARTIALCHAR = 2 };

    CharSetCvt() = default;
    CharSetCvt(const CharSetCvt &) = delete;
    CharSetCvt &operator=(const CharSetCvt &) = delete;
    virtual ~CharSetCvt();

    // A new converter of the same class and settings with fresh state.
    virtual CharSetCvt *Clone();
    // A new converter for the opposite direction with the same settings.
    virtual CharSetCvt *Reverse();

    // Converts the range [*source, sourceEnd) into [*target, targetEnd),
    // advancing both positions. Always returns 0; see lastError.
    virtual int Convert(const char **source, const char *sourceEnd, char **target, char *targetEnd);

    virtual int LastError() { return lastError; }
    virtual void ResetError() { lastError = NONE; }

    // Whole-text conversions. Each result is followed by two NUL bytes, so that it
    // is a C string and, for UTF-16 output, a NUL-terminated wide string; the out
    // length (when given) excludes them. Null when the text cannot be converted.
    //
    // A new array that the caller deletes with delete[].
    virtual char *ConvertToNewBuffer(const char *text, int length, int *outLength = nullptr);
    // The converter's own buffer, valid until the next whole-text conversion.
    virtual const char *ConvertToOwnBuffer(const char *text, int length, int *outLength = nullptr);
    // As ConvertToOwnBuffer, but each untranslatable character becomes '?'.
    virtual const char *ConvertWithSubstitution(const char *text, int length, int *outLength = nullptr);

    // Back to the start of a text: a byte-order mark is expected (and, for the
    // writers of marked charsets, written) before the first character.
    virtual void ResetBom() {}

    // Diagnostic lines through the trace printer.
    virtual void DumpMapping(unsigned int from, unsigned int to);
    virtual void DumpRoundTrip(unsigned int from, unsigned int to, unsigned int back);

    // A stepper over the characters of the source charset; the caller deletes it.
    virtual CharStep *MakeCharStep(const char *position);

    // A converter between UTF-8 and another charset, or null for any other pair.
    static CharSetCvt *MakeConverter(int from, int to);

    // Binary search of a sorted code table: the mapped value of key, else dflt.
    static unsigned int MapLookup(unsigned int key, const CharSetMapEntry *table, int rows,
                                  unsigned int dflt = 0xFFFD);
    // The same table as an array indexed by every 16-bit key, 0xFFFD where the
    // table has no row: one load per character instead of a search. Built on
    // the first call for a table and kept for the life of the process.
    static const uint16_t *DirectMap(const CharSetMapEntry *table, int rows);

    int lastError = NONE;
    int lineCount = 1;      // 1 plus the newlines converted
    int charCount = 0;      // characters converted since the last newline
    char *resultBuffer = nullptr;
    int resultSize = 0;

protected:
    // What a whole-text conversion restores before it starts over in a larger
    // buffer, so that marks and counters are not lost or counted twice.
    struct SavedState {
        int lineCount, charCount, checkBom, markWritten, currentOrder, pending, restrict;
    };
    virtual void SaveState(SavedState &state) const;
    virtual void RestoreState(const SavedState &state);

    // Number of source bytes that substitution replaces by one '?' at an
    // untranslatable character (at least 1, at most end - at).
    virtual int SkipUntranslatable(const char *at, const char *end);

    void CountChar(unsigned int cp)
    {
        if (cp == '\n') {
            ++lineCount;
            charCount = 0;
        } else {
            ++charCount;
        }
    }

    // lineCount and charCount as a loop keeps them (in registers), stored
    // back when it ends.
    struct LocalCounts {
        LocalCounts(int lines, int chars) : lines(lines), chars(chars) {}
        void Count(unsigned int cp)
        {
            if (cp == '\n') {
                ++lines;
                chars = 0;
            } else {
                ++chars;
            }
        }
        void Store(int &lineOut, int &charOut) const
        {
            lineOut = lines;
            charOut = chars;
        }
        int lines;
        int chars;
    };

    // The loop of the table-driven converters to UTF-8 (charsetcvttable.h).
    // Bytes below direct stand for themselves; at any other byte readChar(s, e,
    // cp) decodes the source character and returns its length, 0 when the
    // source ends inside it, -1 when it has no mapping.
    template <unsigned int direct, class ReadChar>
    void ConvertToUTF8(const char **source, const char *sourceEnd, char **target, char *targetEnd,
                       ReadChar readChar);

private:
    enum class Attempt { DONE, GROW, FAIL };

    const char *ConvertWholeText(const char *text, int length, int *outLength, bool substitute);
    // One try of a whole-text conversion into [buffer, bufferEnd), which has two
    // more bytes for the NULs: DONE when the text went in whole, GROW when a
    // larger buffer may take it, FAIL when none will.
    Attempt ConvertInto(const char *text, const char *end, char *buffer, char *bufferEnd, bool substitute,
                        int *outLength);
    // Replaces the own buffer by one of size bytes; false when that is too large.
    bool ResizeResultBuffer(long long size);
};

// Base of the converters whose source is UTF-8 (and of the UTF-16 family).
class CharSetCvtFromUTF8 : public CharSetCvt {
public:
    void ResetBom() override { checkBom = 1; }
    CharStep *MakeCharStep(const char *position) override;

    // Set by ResetBom: a byte-order mark at the very start of the input is
    // dropped; cleared by the first character converted.
    int checkBom = 0;

protected:
    void SaveState(SavedState &state) const override;
    void RestoreState(const SavedState &state) override;
    // The lead byte and the continuation bytes that follow it.
    int SkipUntranslatable(const char *at, const char *end) override;

    // The loop of the table-driven converters from UTF-8 (charsetcvttable.h).
    // Code points below direct are written as they are; the others, decoded as
    // sequences of at most maxLength bytes, become lookUp(cp), which
    // Store::Put writes when it fits. A code point without a code (0xFFFD) is
    // untranslatable, except a byte-order mark while checkBom is set: dropped.
    template <unsigned int direct, int maxLength, class Store, class LookUp>
    void ConvertFromUTF8(const char **source, const char *sourceEnd, char **target, char *targetEnd,
                         LookUp lookUp);
};
