/*
 * Works on byte ranges of text: expands %name% templates from a dictionary, checks names against
 * flag rules, converts to and from percent and hex encoding, and splits text into words. The
 * template scanners keep s at the first byte not yet handled and move it past each finished piece,
 * so an unclosed construct in Expand ends the loop and the tail is written as it stands. Most
 * functions append to their output, while the percent encoder and the word splitters clear it
 * first. Several work from a copy when output and input share a buffer, because clearing or
 * growing it would spoil what they read.
 */
#include "lib/support/strutil.h"

#include <cstring>
#include <utility>

#include "lib/support/error.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/support/msgs/msgcmd2.h"
#include "lib/support/regexmatcher.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/tunables.h"

namespace {

// Longest argument name that Expand looks up.
constexpr int maxNameLength = 63;

// An empty or reversed range gives null, so callers may pass a start just past the last byte
// without testing it.
const char *Find(const char *p, const char *end, char c)
{
    return p < end ? static_cast<const char *>(std::memchr(p, c, static_cast<size_t>(end - p))) : nullptr;
}

void AppendRange(StrBuf &out, const char *from, const char *to)
{
    if (to > from)
        out.Append(from, static_cast<int>(to - from));
}

// Whether a %'literal'% opens at the '%' at p.
bool OpensLiteral(const char *p, const char *end)
{
    // A '%' as the last byte has no quote after it and opens nothing.
    return p + 1 < end && p[1] == '\'';
}

// The %'literal'% opening at p: appends the text from s up to it and the
// literal's own text (between the quotes), and returns where the text goes on
// after its closing "'%". Null when it is not closed; out is then unchanged.
const char *AppendLiteral(StrBuf &out, const char *s, const char *p, const char *end)
{
    // A quote that is not followed by '%' belongs to the literal, so %'it's'% gives it's. A quote
    // in the last byte cannot close anything, as no '%' can follow. Output is written after the
    // closing pair is found, which lets callers fall back to the raw text.
    const char *close = p + 2;
    for (;;) {
        close = Find(close, end, '\'');
        if (!close || close + 1 >= end)
            return nullptr;
        if (close[1] == '%')
            break;
        ++close;
    }
    AppendRange(out, s, p);
    AppendRange(out, p + 2, close);
    return close + 2;
}

// The value of a name given as a byte range (not NUL-terminated), or null.
// Dictionaries may compare names as C strings, so the name is copied first.
StrPtr *Lookup(StrDict *dict, const char *name, int length)
{
    if (!dict)
        return nullptr;
    char scratch[maxNameLength + 1];
    // A longer name is cut, not refused: one of 70 bytes is looked up by its first 63.
    if (length > maxNameLength)
        length = maxNameLength;
    std::memcpy(scratch, name, static_cast<size_t>(length));
    scratch[length] = 0;
    return dict->DoGetVar(StrPtr(scratch, length));
}

} // namespace

void StrUtil::Expand(StrBuf &out, const char *fmt, StrDict *dict)
{
    if (fmt)
        Expand(out, StrPtr(fmt), dict);
}

// Appends to out. Names the dictionary lacks expand to nothing, and a '%' without a partner stays
// in the output with all that follows it.
void StrUtil::Expand(StrBuf &out, const StrPtr &fmt, StrDict *dict)
{
    const char *s = fmt.Text();
    const char *end = fmt.End();

    while (s < end) {
        const char *p = Find(s, end, '%');
        if (!p)
            break;

        // %'literal'%
        if (OpensLiteral(p, end)) {
            const char *next = AppendLiteral(out, s, p, end);
            if (!next)
                break;
            s = next;
            continue;
        }

        const char *q = Find(p + 1, end, '%');
        if (!q)
            break;

        // %%: one percent sign.
        if (q == p + 1) {
            // The range ends before the second '%', so it takes in the first one, and that is the
            // percent sign written.
            AppendRange(out, s, q);
            s = q + 1;
            continue;
        }

        StrPtr *value = Lookup(dict, p + 1, static_cast<int>(q - p - 1));

        // [before%name%after|alternative]
        if (const char *open = Find(s, p, '[')) {
            // Take "in [dir %d%|root]!": with d = "x" it gives "in dir x!", with d empty or
            // missing "in root!", and without the "|root" part "in !". A group without ']' leaves
            // the loop before anything is written, so its text comes out raw. The parts after the
            // name and after the bar are copied as they are, and names inside them are not
            // expanded.
            const char *close = Find(q + 1, end, ']');
            if (!close)
                break;
            AppendRange(out, s, open);
            const char *bar = Find(q + 1, close, '|');
            if (value && value->Length()) {
                AppendRange(out, open + 1, p);
                out.Append(value);
                AppendRange(out, q + 1, bar ? bar : close);
            } else if (bar) {
                AppendRange(out, bar + 1, close);
            }
            s = close + 1;
            continue;
        }

        AppendRange(out, s, p);
        if (value)
            out.Append(value);
        s = q + 1;
    }

    AppendRange(out, s, end);
}

void StrUtil::ExpandKeep(StrBuf &out, const char *fmt, StrDict *dict, StrDict *record)
{
    if (fmt)
        ExpandKeep(out, StrPtr(fmt), dict, record);
}

// Unlike Expand, this knows neither groups nor literals, and a name without a value stays in the
// output as %name%, so that a later pass can fill it. Such names are also stored in record, when
// given, with the empty value. With a null dict each name counts as missing.
void StrUtil::ExpandKeep(StrBuf &out, const StrPtr &fmt, StrDict *dict, StrDict *record)
{
    const char *s = fmt.Text();
    const char *end = fmt.End();
    StrBuf name;

    while (s < end) {
        const char *p = Find(s, end, '%');
        if (!p)
            break;
        // The text before the '%' is written at once, so the branches below deal with the bytes
        // from p on.
        AppendRange(out, s, p);

        const char *q = Find(p + 1, end, '%');
        if (!q) {
            // A lone '%' is dropped.
            s = p + 1;
            break;
        }
        s = q + 1;

        if (q == p + 1) {
            out.Append("%", 1);
            continue;
        }

        name.Set(p + 1, static_cast<int>(q - p - 1));
        StrPtr *value = dict ? dict->DoGetVar(name) : nullptr;
        if (value) {
            out.Append(value);
            continue;
        }
        AppendRange(out, p, q + 1);
        if (record)
            record->SetVar(name.Text());
    }

    AppendRange(out, s, end);
}

void StrUtil::StripLiteralMarkup(StrBuf &out, const StrPtr &fmt)
{
    const char *s = fmt.Text();
    const char *end = fmt.End();

    while (s < end) {
        const char *p = Find(s, end, '%');
        if (!p)
            break;

        // %'literal'%: the text between the quotes.
        if (OpensLiteral(p, end)) {
            const char *next = AppendLiteral(out, s, p, end);
            if (!next)
                break;
            s = next;
            continue;
        }

        // %name% and %% stay as they are.
        const char *q = Find(p + 1, end, '%');
        if (!q)
            break;
        // Both percent signs are passed as a pair, so that the closing one is not taken for the
        // start of a literal: "%a%'x'%" comes out unchanged, although its second '%' is followed
        // by a quote.
        AppendRange(out, s, q + 1);
        s = q + 1;
    }

    AppendRange(out, s, end);
}

namespace {

// The byte at i, or 0 past the end.
unsigned char ByteAt(const StrPtr &s, uint32_t i)
{
    // Reading 0 past the end lets callers look ahead several bytes without a length test, and
    // makes the end of a name look like a NUL.
    return i < s.ULength() ? s.UText()[i] : 0;
}

bool IsAsciiAlnum(unsigned char c)
{
    // Plain range tests keep the answer independent of the locale, and bytes from 0x80 up are not
    // counted.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

const char upperDigits[] = "0123456789ABCDEF";
const char lowerDigits[] = "0123456789abcdef";

// Appends two digits a byte, high half first: 0xAF gives "AF" or "af". A count of zero or less
// adds no digits, yet out is still terminated. The bytes must not lie in out, which Alloc may
// move.
StrBuf &AppendHex(const void *bytes, int count, StrBuf &out, const char *digits)
{
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    if (count > 0) {
        char *dst = out.Alloc(count * 2);
        for (int i = 0; i < count; ++i) {
            *dst++ = digits[b[i] >> 4];
            *dst++ = digits[b[i] & 0xF];
        }
    }
    out.Terminate();
    return out;
}

// Digits are not validated: below ':' a digit, up to '`' upper case, else
// lower case.
unsigned char HexValue(unsigned char c)
{
    // Worked values: '7' gives 7, 'B' gives 66 - 65 + 10 = 11 and 'f' gives 102 - 97 + 10 = 15.
    if (c < ':')
        return static_cast<unsigned char>(c - '0');
    if (c <= '`')
        return static_cast<unsigned char>(c - 'A' + 10);
    return static_cast<unsigned char>(c - 'a' + 10);
}

// True when p lies inside the buffer of b (so writing b would change it).
bool Overlaps(const StrBuf &b, const char *p)
{
    return b.Size() && p >= b.Text() && p < b.Text() + b.Size();
}

} // namespace

// Tests run from the general to the particular: length, leading dash, emptiness, then each byte,
// and last the name as a whole. Apart from the empty directory, the first problem found ends the
// check. A null e is replaced by a local one, so the tests need no null checks and the replacement
// of spaces still takes place.
void StrUtil::CheckIdentifier(const StrPtr &name, int flags, Error *e)
{
    Error scratch;
    if (!e)
        e = &scratch;

    if (name.Length() > Tunables::Get(TUNE_DM_MAXKEY)) {
        e->Set(MsgCmd::IdTooLong);
        return;
    }
    // Compared as a whole value and not as a bit: combined with another flag it does not skip the
    // remaining tests.
    if (flags == ID_LENGTH_ONLY)
        return;

    if (ByteAt(name, 0) == '-' && !(flags & ID_DASH_AND_NUMERIC_OK)) {
        e->Set(MsgCmd::IdDash) << name;
        return;
    }
    if (name.IsEmpty()) {
        if (!(flags & ID_EMPTY_OK))
            e->Set(MsgCmd::IdEmpty);
        return;
    }

    // The pointer is writable and leads to the caller's own bytes: with ID_SPACE_TO_UNDERSCORE the
    // name is changed in place, and spaces already replaced stay so if a later byte is refused.
    // The name must then be in writable memory.
    unsigned char *s = name.UText();
    uint32_t length = name.ULength();
    bool digitsOnly = true;
    bool nullDirectorySet = false;
    uint32_t i = 0;
    // Stops at the first NUL, so i below length after the loop means that the name holds one.
    for (; i < length && s[i]; ++i) {
        unsigned char c = s[i];
        if (c < '0' || c > '9')
            digitsOnly = false;
        // Bytes from 0x80 up pass this test, which leaves UTF-8 names intact.
        if (c < 0x20 || c == 0x7F) {
            e->Set(MsgCmd::IdNonPrint) << name;
            return;
        }
        switch (c) {
        case ' ':
            if (flags & ID_NO_SPACE) {
                e->Set(MsgCmd2::IdWhitespace) << name;
                return;
            }
            if (flags & ID_SPACE_TO_UNDERSCORE)
                s[i] = '_';
            break;
        case '@':
        case '#':
            if (!(flags & ID_REVCHARS_OK)) {
                e->Set(MsgCmd::IdRevChar) << name;
                return;
            }
            break;
        case '/': {
            if (!(flags & ID_SLASH_OK)) {
                e->Set(MsgCmd::IdSlash) << name;
                return;
            }
            if (flags & ID_NO_PATH_CHECKS)
                break;
            // Three bytes of look-ahead tell "/." and "/.." as whole path parts from names that
            // begin with dots: "a/../b" is refused, "a/..b" is not. For "a/..." n3 is a dot, so it
            // passes here and is left to the '.' case. With i > 0 the two slashes that open
            // "//depot" are allowed, while "//depot//a" is reported at index 7 and a trailing
            // slash counts as an empty part.
            unsigned char n1 = ByteAt(name, i + 1);
            unsigned char n2 = ByteAt(name, i + 2);
            unsigned char n3 = ByteAt(name, i + 3);
            // Reported once; the scan goes on.
            if (i > 0 && (n1 == '/' || n1 == 0) && !nullDirectorySet) {
                e->Set(MsgCmd::IdNullDir) << name;
                nullDirectorySet = true;
            }
            if (n1 == '.' && (n2 == 0 || n2 == '/')) {
                e->Set(MsgCmd::IdRelPath) << name;
                return;
            }
            if (n1 == '.' && n2 == '.' && (n3 == 0 || n3 == '/')) {
                e->Set(MsgCmd::IdRelPath) << name;
                return;
            }
            break;
        }
        case '*':
            if (!(flags & ID_WILDCARDS_OK)) {
                e->Set(MsgCmd::IdWild) << name;
                return;
            }
            break;
        case '.':
            // Three dots in a row are a wildcard; one or two are ordinary characters here.
            if (!(flags & ID_WILDCARDS_OK) && ByteAt(name, i + 1) == '.' && ByteAt(name, i + 2) == '.') {
                e->Set(MsgCmd::IdWild) << name;
                return;
            }
            break;
        case '%':
            if (flags & ID_NO_PERCENT) {
                e->Set(MsgCmd::IdPercent) << name;
                return;
            }
            // The weaker of the two percent flags: a single '%' passes, and "%%" is reported as a
            // wildcard.
            if ((flags & ID_NO_DOUBLE_PERCENT) && ByteAt(name, i + 1) == '%') {
                e->Set(MsgCmd::IdWild) << name;
                return;
            }
            break;
        case ',':
            if (flags & ID_NO_COMMA) {
                e->Set(MsgCmd::IdCommas) << name;
                return;
            }
            break;
        case '=':
            if (flags & ID_NO_EQUALS) {
                e->Set(MsgCmd2::IdEquals) << name;
                return;
            }
            break;
        default:
            break;
        }
    }

    // A name whose first byte is a NUL holds no digits: it is refused for the
    // NUL, not as a number.
    if (i > 0 && digitsOnly) {
        // Either flag lets a name made up of digits through.
        if (!(flags & (ID_DASH_AND_NUMERIC_OK | ID_NUMERIC_OK)))
            e->Set(MsgCmd::IdNumeric) << name;
    } else if (!(flags & ID_NUL_OK) && i < length) {
        e->Set(MsgCmd::IdEmbeddedNul) << name;
    }
}

// Replaces the contents of out. With both switches on, "a b%" becomes "a%20b%25". With both off,
// the control bytes and 0x7F are encoded and '%' stays. With alnumOnly a '%' is encoded whatever
// encodePercent says, since it is not alphanumeric.
void StrUtil::PercentEncode(const StrPtr &src, StrBuf &out, bool encodePercent, bool alnumOnly)
{
    // Clearing out would lose the source. The copy has its own buffer, so the second call does not
    // come back here.
    if (Overlaps(out, src.Text())) {
        StrBuf copy(src);
        PercentEncode(copy, out, encodePercent, alnumOnly);
        return;
    }
    out.Clear();
    const unsigned char *s = src.UText();
    for (uint32_t i = 0; i < src.ULength(); ++i) {
        unsigned char c = s[i];
        bool stays = alnumOnly ? IsAsciiAlnum(c) : (c >= 0x20 && c != 0x7F);
        if (c == '%' && encodePercent)
            stays = false;
        if (stays) {
            out.Alloc(1)[0] = static_cast<char>(c);
        } else {
            char *dst = out.Alloc(3);
            dst[0] = '%';
            dst[1] = upperDigits[c >> 4];
            dst[2] = upperDigits[c & 0xF];
        }
    }
    out.Terminate();
}

StrBuf &StrUtil::BytesToHex(const void *bytes, int count, StrBuf &out)
{
    return AppendHex(bytes, count, out, upperDigits);
}

StrBuf &StrUtil::BytesToHex(const StrPtr &bytes, StrBuf &out)
{
    return AppendHex(bytes.Text(), bytes.Length(), out, upperDigits);
}

StrBuf &StrUtil::BytesToHexLower(const void *bytes, int count, StrBuf &out)
{
    return AppendHex(bytes, count, out, lowerDigits);
}

StrBuf &StrUtil::BytesToHexLower(const StrPtr &bytes, StrBuf &out)
{
    return AppendHex(bytes.Text(), bytes.Length(), out, lowerDigits);
}

// Appends one byte for each pair of digits: "4F0a" adds 0x4F and 0x0A. An odd last digit is
// ignored because the length is halved, and the digits are not validated.
void StrUtil::HexToBytes(const StrPtr &hex, StrBuf &out)
{
    if (Overlaps(out, hex.Text())) {
        StrBuf copy(hex);
        HexToBytes(copy, out);
        return;
    }
    int count = hex.Length() / 2;
    if (count > 0)
        HexToBytes(hex.Text(), reinterpret_cast<unsigned char *>(out.Alloc(count)), count);
    out.Terminate();
}

// The caller provides 2 * count digits at hex and room for count bytes at out.
void StrUtil::HexToBytes(const char *hex, unsigned char *out, int count)
{
    const unsigned char *h = reinterpret_cast<const unsigned char *>(hex);
    for (int i = 0; i < count; ++i, h += 2)
        out[i] = static_cast<unsigned char>((HexValue(h[0]) << 4) | HexValue(h[1]));
}

bool StrUtil::IsHex32(const StrPtr &text)
{
    // The exact length is settled first, so the loop can read 32 bytes without further tests.
    // Upper and lower case digits are both accepted.
    if (text.Length() != 32)
        return false;
    for (int i = 0; i < 32; ++i)
        if (!IsHexDigit(text.UText()[i]))
            return false;
    return true;
}

// Changes ASCII letters in place, so the length stays the same and the bytes of multibyte UTF-8
// characters are left alone.
void StrUtil::Lower(StrBuf &s)
{
    unsigned char *p = s.UText();
    for (uint32_t i = 0; i < s.ULength(); ++i)
        if (p[i] >= 'A' && p[i] <= 'Z')
            p[i] = static_cast<unsigned char>(p[i] + 32);
}

void StrUtil::Upper(StrBuf &s)
{
    unsigned char *p = s.UText();
    for (uint32_t i = 0; i < s.ULength(); ++i)
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = static_cast<unsigned char>(p[i] - 32);
}

// Writes into the caller's text through the view and stops at the first NUL, even when the view is
// longer.
void StrUtil::ReplaceChar(const StrPtr &s, char from, char to)
{
    char *p = s.Text();
    for (uint32_t i = 0; i < s.ULength() && p[i]; ++i)
        if (p[i] == from)
            p[i] = to;
}

void StrUtil::Replace(StrBuf &out, const StrPtr &text, const StrPtr &search, const StrPtr &replacement)
{
    // Built aside: out may be the text or the replacement.
    StrBuf result;
    const char *s = text.Text();
    const char *end = text.End();
    int n = search.Length();
    // An empty search text matches nothing here, so out becomes a plain copy of text.
    if (n > 0) {
        for (const char *p = s; end - p >= n;) {
            // Looks for the first byte just where the whole search text still fits: with 5 bytes
            // left and n = 2 there are 4 possible starts. The loop condition keeps that number at
            // 1 or more.
            p = static_cast<const char *>(std::memchr(p, search.Text()[0], static_cast<size_t>(end - p - n + 1)));
            if (!p)
                break;
            if (std::memcmp(p, search.Text(), static_cast<size_t>(n))) {
                ++p;
                continue;
            }
            AppendRange(result, s, p);
            result.Append(&replacement);
            // The scan goes on behind the match, so matches do not overlap and a replacement is
            // not searched again: replacing "aa" in "aaa" leaves the last "a".
            p += n;
            s = p;
        }
    }
    AppendRange(result, s, end);
    result.Terminate();
    out = std::move(result);
}

// Appends each line with a tab before it and a newline after it, so "a\nb" gives "\ta\n\tb\n". A
// final newline in the text does not start another line, and an empty text adds nothing.
void StrUtil::Indent(StrBuf &out, const StrPtr &text)
{
    if (Overlaps(out, text.Text())) {
        StrBuf copy(text);
        Indent(out, copy);
        return;
    }
    const char *s = text.Text();
    const char *end = text.End();
    while (s < end) {
        const char *nl = Find(s, end, '\n');
        const char *lineEnd = nl ? nl : end;
        out.Append("\t", 1);
        AppendRange(out, s, lineEnd);
        out.Append("\n", 1);
        s = nl ? nl + 1 : end;
    }
}

// The words are written into out behind each other. Room for the text's length
// plus two is reserved first: every word with its NUL takes at most the bytes
// it consumed from the text plus one for the end, and one more keeps the
// terminator. So out never moves and the pointers stay valid.
int StrUtil::SplitWords(StrBuf &out, const StrPtr &text, char **words, int max, char sep)
{
    // The words are written into out and not into the copy, so the pointers outlive it.
    if (Overlaps(out, text.Text())) {
        StrBuf copy(text);
        return SplitWords(out, copy, words, max, sep);
    }

    out.Clear();
    // For "a b" that is 5 bytes: "a", NUL, "b", NUL and the terminator. The second Clear resets
    // the length and relies on the buffer being kept.
    out.Alloc(text.Length() + 2);
    out.Clear();

    const char *p = text.Text();
    const char *end = text.End();
    int count = 0;
    while (count < max) {
        // Skipping runs of separators means they yield no empty words, and separators at the end
        // yield no word at all.
        while (p < end && *p == sep)
            ++p;
        if (p == end)
            break;

        char *word = out.Text() + out.Length();
        bool quoted = false;
        while (p < end) {
            char c = *p;
            // A doubled quote stands for one quote character, inside or outside quotes, so "" on
            // its own gives the word " and not an empty one. A single quote switches quoting on or
            // off and is dropped, even within a word: a"b c"d gives the one word ab cd. An
            // unclosed quote runs to the end of the text.
            if (c == '"') {
                if (p + 1 < end && p[1] == '"') {
                    out.Alloc(1)[0] = '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            if (c == sep && !quoted)
                break;
            out.Alloc(1)[0] = c;
            ++p;
        }
        // The NUL counts towards the length of out, so the next word starts right behind it.
        out.Alloc(1)[0] = 0;
        words[count++] = word;
    }
    out.Terminate();
    return count;
}

// Splits at blanks and tabs, with double or single quotes around words that contain them. Unlike
// in SplitWords, a quote also ends the word before it: a"b c"d gives a, b c and d. A quoted pair
// with nothing inside gives an empty word.
int StrUtil::SplitWordsRegex(StrBuf &out, const StrPtr &text, char **words, int max, Error *e)
{
    Error scratch;
    if (!e)
        e = &scratch;

    // The pattern's errors are kept apart so that an error the caller already
    // holds does not read as a failed compile.
    Error compileError;
    RegexMatcher matcher(0);
    matcher.Compile("\"([^\"]*)\"|'([^']*)'|([^\"' \t]+)", &compileError);
    if (compileError.Test()) {
        e->Merge(compileError);
        return 0;
    }

    // A terminated copy: the matcher reads up to a NUL, and out may be text.
    StrBuf line(text);
    const char *s = line.Text();
    uint32_t length = line.ULength();

    out.Clear();
    // This is enough to keep out from moving while words point into it: a quoted word saves two
    // quotes and costs one NUL, and unquoted words have a blank or a quote between them.
    out.Alloc(length + 2);
    out.Clear();

    int count = 0;
    uint32_t pos = 0;
    while (count < max && pos < length) {
        if (s[pos] == ' ' || s[pos] == '\t') {
            ++pos;
            continue;
        }
        Error matchError;
        if (!matcher.Match(s + pos, &matchError)) {
            // A failed match has two meanings. With an error set, the result is thrown away and
            // the pointers already put in words are no longer of use; without one, no word is left
            // and those found so far are returned.
            if (matchError.Test()) {
                e->Merge(matchError);
                out.Clear();
                out.Terminate();
                return 0;
            }
            break;
        }
        // Match offsets count from s + pos, not from the start of the line, so bytes before
        // MatchStart are passed over.
        const char *word = s + pos + matcher.MatchStart();
        uint32_t wordLength = static_cast<uint32_t>(matcher.MatchEnd() - matcher.MatchStart());
        // Only the quoted alternatives match a quote, and then at both ends.
        if (*word == '"' || *word == '\'') {
            ++word;
            wordLength -= 2;
        }
        char *dst = out.Alloc(wordLength + 1);
        std::memcpy(dst, word, wordLength);
        dst[wordLength] = 0;
        words[count++] = dst;
        // Each alternative of the pattern takes at least one byte, so pos moves forward and the
        // loop ends.
        pos += static_cast<uint32_t>(matcher.MatchEnd());
    }
    out.Terminate();
    return count;
}

// Shows printable ASCII as it is and other bytes as two hex digits in angle brackets: 41 0A 42
// prints A<0a>B.
void StrUtil::DumpBytes(const void *bytes, int count)
{
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    StrBuf line;
    for (int i = 0; i < count; ++i) {
        if (b[i] >= 0x20 && b[i] < 0x7F) {
            line.Alloc(1)[0] = static_cast<char>(b[i]);
        } else {
            char *dst = line.Alloc(4);
            dst[0] = '<';
            dst[1] = lowerDigits[b[i] >> 4];
            dst[2] = lowerDigits[b[i] & 0xF];
            dst[3] = '>';
        }
    }
    line.Terminate();
    // A NUL among the bytes has become <00> by now, so %s does not stop early.
    DebugLog::Printf("%s\n", line.Text());
}
