// Wide text and code pages.
//
// A wide string is UTF-16 in char16_t units, as on Windows: lengths, limits and
// ordering count UTF-16 units. (wchar_t is 32-bit here and is never used for
// Windows text.)
//
// UTF-8 <-> UTF-16 conversion comes in two modes:
//   Strict   invalid input fails: the call returns false, leaves the output
//            untouched and sets the last error to ERROR_NO_UNICODE_TRANSLATION
//            (1113), like a conversion with invalid-character checking.
//   Lenient  never fails: every byte of UTF-8 input that does not start a valid
//            sequence becomes one U+FFFD, and so does every unpaired surrogate
//            unit of UTF-16 input.
// Overlong forms, surrogate code points (D800-DFFF encoded in UTF-8, or unpaired
// in UTF-16), values above U+10FFFF and sequences cut short are invalid in both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

enum class Conversion { Strict, Lenient };

// UTF-8 to UTF-16. Strict: false (last error 1113) on invalid input.
bool Utf8ToUtf16(std::string_view utf8, std::u16string &out,
                 Conversion mode = Conversion::Strict);
// UTF-16 to UTF-8. Strict: false (last error 1113) on an unpaired surrogate.
bool Utf16ToUtf8(std::u16string_view utf16, std::string &out,
                 Conversion mode = Conversion::Strict);

// Lenient conversions by value.
std::u16string Utf8ToUtf16Lenient(std::string_view utf8);
std::string Utf16ToUtf8Lenient(std::u16string_view utf16);
// The same under the short name that log lines and messages use.
inline std::string Narrow(std::u16string_view utf16) { return Utf16ToUtf8Lenient(utf16); }

// True when the whole text is well-formed.
bool IsValidUtf8(std::string_view utf8);
bool IsValidUtf16(std::u16string_view utf16);

// Simple (one unit to one unit) upper-casing of UTF-16 text by the Unicode case
// tables, the way NTFS compares names: each unit of the Basic Multilingual Plane
// whose upper-case form is also a single BMP unit is replaced by it; surrogates
// and everything else stay. Used for case-insensitive name matching.
char16_t UpperCaseUnit(char16_t unit);
std::u16string UpperCase(std::u16string_view text);
// Case-insensitive comparison under UpperCaseUnit; <0, 0, >0 by upper-cased units.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{ return a.size() == b.size() && CompareNoCase(a, b) == 0; }

// --- Code pages ---------------------------------------------------------------

inline constexpr unsigned CODEPAGE_ACP = 0;         // the process "ANSI" code page
inline constexpr unsigned CODEPAGE_OEMCP = 1;       // the OEM code page (the console's here)
inline constexpr unsigned CODEPAGE_THREAD_ACP = 3;  // same as CODEPAGE_ACP here
inline constexpr unsigned CODEPAGE_WINDOWS_1252 = 1252;
inline constexpr unsigned CODEPAGE_US_ASCII = 20127;
inline constexpr unsigned CODEPAGE_LATIN1 = 28591;
inline constexpr unsigned CODEPAGE_UTF8 = 65001;

// The "ANSI" code page: 65001 (UTF-8), as on a system set to use UTF-8 for every
// language. Overridden by SetAnsiCodePage, else by the environment variable
// VESSIX_ACP (a decimal code page).
unsigned GetACP();
// The console's input and output code pages: 65001 unless overridden by
// SetConsoleCodePage, else by VESSIX_CONSOLE_CP. An override of 0 stands for a
// process without a console (as GetConsoleCP answers there).
unsigned GetConsoleCP();
unsigned GetConsoleOutputCP();

// Test overrides; a negative value removes the override.
void SetAnsiCodePage(int codePage);
void SetConsoleCodePage(int codePage);

// True for the code pages the conversions below handle: 65001, 1252, 28591,
// 20127 and the aliases 0, 1 and 3 when they resolve to one of these.
bool IsCodePageSupported(unsigned codePage);

// Bytes in a code page to UTF-16, and back. With errInvalid (the checking flag)
// input that has no mapping fails with 1113; without it, it is replaced (U+FFFD
// when reading, '?' when writing a single-byte code page, U+FFFD's UTF-8 form
// when writing UTF-8). An unsupported code page fails with ERROR_INVALID_PARAMETER
// (87). The output is replaced only on success.
bool MultiByteToWide(unsigned codePage, std::string_view in, std::u16string &out,
                     bool errInvalid);
bool WideToMultiByte(unsigned codePage, std::u16string_view in, std::string &out,
                     bool errInvalid);

}  // namespace plat
