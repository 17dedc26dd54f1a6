// UTF-8 / UTF-16 conversion, simple case mapping and the code pages.

#include "platform/text.h"

#include <atomic>
#include <cstdlib>
#include <locale.h>
#include <type_traits>
#include <wctype.h>

#include "platform/error.h"
#include "platform/linux/utf8.h"

namespace plat {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at s[i]. Returns its length (1 to 4) and
// the code point, or 0 when the bytes at i do not start a valid sequence
// (stray continuation byte, C0/C1/F5-FF lead, overlong form, surrogate, value
// above U+10FFFF, sequence cut short by the end or by a non-continuation byte).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t *cp)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    size_t len;
    char32_t value;
    // Bounds of the second byte: they exclude overlong forms, surrogates and
    // values above U+10FFFF without decoding first.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            lo = 0xA0;  // below: overlong
        else if (lead == 0xED)
            hi = 0x9F;  // above: D800-DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            lo = 0x90;  // below: overlong
        else if (lead == 0xF4)
            hi = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    unsigned char second = byte(i + 1);
    if (second < lo || second > hi)
        return 0;
    value = (value << 6) | (second & 0x3F);
    for (size_t k = 2; k < len; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (c & 0x3F);
    }
    *cp = value;
    return len;
}

// Appends a code point (at most U+10FFFF, no surrogate) to UTF-16 or UTF-8
// text. Every such code point has a form there: always true.
bool AppendUtf16(std::u16string &out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
    return true;
}

bool AppendUtf8(std::string &out, char32_t cp)
{
    AppendUtf8CodePoint(out, cp);
    return true;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the code point at s[i]: its length in units (1 or 2), or 0 for an
// unpaired surrogate.
size_t DecodeUtf16(std::u16string_view s, size_t i, char32_t *cp)
{
    char16_t u = s[i];
    if (IsHighSurrogate(u)) {
        if (i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
            *cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
            return 2;
        }
        return 0;
    }
    if (IsLowSurrogate(u))
        return 0;
    *cp = u;
    return 1;
}

// Converts text character by character: decode(in, i, &cp) reads the character
// at i and returns its length, 0 when the units there do not start one;
// encode(result, cp) appends it, false when it has no form in the output. In
// strict mode the first failure fails the call with 1113 and leaves out
// untouched; otherwise the character, or the unit that starts no character,
// becomes the replacement.
template <class Out, class In, class Decode, class Encode>
bool Recode(In in, Out &out, bool strict, size_t reserve, char32_t replacement, Decode decode, Encode encode)
{
    // A leading run of ASCII (most paths and names are ASCII throughout) is
    // the same units in either form.
    using Unit = std::make_unsigned_t<typename In::value_type>;
    size_t i = 0;
    while (i < in.size() && static_cast<Unit>(in[i]) < 0x80)
        ++i;
    Out result;
    result.reserve(i == in.size() ? i : reserve);
    result.append(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
    while (i < in.size()) {
        char32_t cp;
        size_t len = decode(in, i, &cp);
        if (len == 0 || !encode(result, cp)) [[unlikely]] {
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return false;
            }
            encode(result, replacement);
            if (len == 0)
                len = 1;
        }
        i += len;
    }
    out = std::move(result);
    return true;
}

// True when decode reads the whole text as characters.
template <class In, class Decode>
bool Decodes(In in, Decode decode)
{
    using Unit = std::make_unsigned_t<typename In::value_type>;
    for (size_t i = 0; i < in.size();) {
        // ASCII is a character of one unit in either form.
        if (static_cast<Unit>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        size_t len = decode(in, i, &cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view utf8, std::u16string &out, Conversion mode)
{
    return Recode(utf8, out, mode == Conversion::Strict, utf8.size(), kReplacement, DecodeUtf8, AppendUtf16);
}

bool Utf16ToUtf8(std::u16string_view utf16, std::string &out, Conversion mode)
{
    return Recode(utf16, out, mode == Conversion::Strict, utf16.size() * 3 / 2, kReplacement, DecodeUtf16,
                  AppendUtf8);
}

std::u16string Utf8ToUtf16Lenient(std::string_view utf8)
{
    std::u16string out;
    Utf8ToUtf16(utf8, out, Conversion::Lenient);
    return out;
}

std::string Utf16ToUtf8Lenient(std::u16string_view utf16)
{
    std::string out;
    Utf16ToUtf8(utf16, out, Conversion::Lenient);
    return out;
}

bool IsValidUtf8(std::string_view utf8)
{
    return Decodes(utf8, DecodeUtf8);
}

bool IsValidUtf16(std::u16string_view utf16)
{
    return Decodes(utf16, DecodeUtf16);
}

// --- Case mapping ----------------------------------------------------------------

namespace {

// The C library's Unicode case tables come with the built-in C.UTF-8 locale.
// Without it only ASCII letters are mapped.
locale_t UnicodeLocale()
{
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

}  // namespace

char16_t UpperCaseUnit(char16_t unit)
{
    if (unit < 0x80)
        return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 32) : unit;
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit))
        return unit;
    locale_t locale = UnicodeLocale();
    if (!locale)
        return unit;
    wint_t upper = towupper_l(static_cast<wint_t>(unit), locale);
    if (upper >= 0x10000 || (upper >= 0xD800 && upper <= 0xDFFF))
        return unit;
    return static_cast<char16_t>(upper);
}

std::u16string UpperCase(std::u16string_view text)
{
    std::u16string out(text);
    for (auto &u : out)
        u = UpperCaseUnit(u);
    return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = UpperCaseUnit(a[i]);
        char16_t y = UpperCaseUnit(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// --- Code pages --------------------------------------------------------------------

namespace {

std::atomic<int> ansiOverride{-1};
std::atomic<int> consoleOverride{-1};

unsigned FromEnvironment(const char *name, unsigned fallback)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    char *end = nullptr;
    unsigned long cp = std::strtoul(value, &end, 10);
    if (*end || cp > 0xFFFF)
        return fallback;
    return static_cast<unsigned>(cp);
}

// Code page 1252 differs from Latin-1 in 0x80-0x9F; 0 marks the five bytes it
// leaves unassigned, which read as the C1 control of the same value (as the
// system's own table does) and are never written.
constexpr char16_t k1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

unsigned Resolve(unsigned codePage)
{
    switch (codePage) {
    case CODEPAGE_ACP:
    case CODEPAGE_THREAD_ACP:
        return GetACP();
    case CODEPAGE_OEMCP: {
        unsigned cp = GetConsoleCP();
        return cp ? cp : GetACP();
    }
    default:
        return codePage;
    }
}

bool Known(unsigned cp)
{
    return cp == CODEPAGE_UTF8 || cp == CODEPAGE_WINDOWS_1252 || cp == CODEPAGE_LATIN1 ||
           cp == CODEPAGE_US_ASCII;
}

// Resolves the code page of a conversion: false (last error 87) when it is not
// one handled here.
bool ResolveSupported(unsigned codePage, unsigned *cp)
{
    *cp = Resolve(codePage);
    if (Known(*cp))
        return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

// One byte of a single-byte code page to UTF-16; false when it has no mapping.
bool ReadByte(unsigned cp, unsigned char b, char16_t *u)
{
    if (b < 0x80) {
        *u = b;
        return true;
    }
    if (cp == CODEPAGE_US_ASCII)
        return false;
    if (cp == CODEPAGE_WINDOWS_1252 && b < 0xA0) {
        char16_t m = k1252High[b - 0x80];
        *u = m ? m : b;
        return true;
    }
    *u = b;
    return true;
}

// One code point to a byte of a single-byte code page; false when it has none.
bool WriteByte(unsigned cp, char32_t c, unsigned char *b)
{
    if (c < 0x80) {
        *b = static_cast<unsigned char>(c);
        return true;
    }
    if (cp == CODEPAGE_US_ASCII)
        return false;
    if (cp == CODEPAGE_WINDOWS_1252) {
        for (unsigned k = 0; k < 32; ++k) {
            if (k1252High[k] && k1252High[k] == c) {
                *b = static_cast<unsigned char>(0x80 + k);
                return true;
            }
        }
        // A C1 control has a byte of its own only where 1252 leaves a gap.
        if (c >= 0x80 && c < 0xA0) {
            if (k1252High[c - 0x80])
                return false;
            *b = static_cast<unsigned char>(c);
            return true;
        }
    }
    if (c < 0x100) {
        *b = static_cast<unsigned char>(c);
        return true;
    }
    return false;
}

}  // namespace

unsigned GetACP()
{
    int cp = ansiOverride.load();
    if (cp >= 0)
        return static_cast<unsigned>(cp);
    return FromEnvironment("VESSIX_ACP", CODEPAGE_UTF8);
}

unsigned GetConsoleCP()
{
    int cp = consoleOverride.load();
    if (cp >= 0)
        return static_cast<unsigned>(cp);
    return FromEnvironment("VESSIX_CONSOLE_CP", CODEPAGE_UTF8);
}

unsigned GetConsoleOutputCP() { return GetConsoleCP(); }

void SetAnsiCodePage(int codePage) { ansiOverride.store(codePage < 0 ? -1 : codePage); }
void SetConsoleCodePage(int codePage) { consoleOverride.store(codePage < 0 ? -1 : codePage); }

bool IsCodePageSupported(unsigned codePage) { return Known(Resolve(codePage)); }

bool MultiByteToWide(unsigned codePage, std::string_view in, std::u16string &out,
                     bool errInvalid)
{
    unsigned cp;
    if (!ResolveSupported(codePage, &cp))
        return false;
    if (cp == CODEPAGE_UTF8)
        return Utf8ToUtf16(in, out, errInvalid ? Conversion::Strict : Conversion::Lenient);
    auto readByte = [cp](std::string_view bytes, size_t i, char32_t *c) -> size_t {
        char16_t u;
        if (!ReadByte(cp, static_cast<unsigned char>(bytes[i]), &u))
            return 0;
        *c = u;
        return 1;
    };
    auto putUnit = [](std::u16string &wide, char32_t c) {
        wide.push_back(static_cast<char16_t>(c));
        return true;
    };
    return Recode(in, out, errInvalid, in.size(), kReplacement, readByte, putUnit);
}

bool WideToMultiByte(unsigned codePage, std::u16string_view in, std::string &out,
                     bool errInvalid)
{
    unsigned cp;
    if (!ResolveSupported(codePage, &cp))
        return false;
    if (cp == CODEPAGE_UTF8)
        return Utf16ToUtf8(in, out, errInvalid ? Conversion::Strict : Conversion::Lenient);
    auto writeByte = [cp](std::string &bytes, char32_t c) {
        unsigned char b;
        if (!WriteByte(cp, c, &b))
            return false;
        bytes.push_back(static_cast<char>(b));
        return true;
    };
    return Recode(in, out, errInvalid, in.size(), '?', DecodeUtf16, writeByte);
}

}  // namespace plat
