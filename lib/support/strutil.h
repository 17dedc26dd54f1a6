// String utilities of the client library: static operations on byte strings.
#pragma once

class Error;
class StrBuf;
class StrDict;
class StrPtr;

class StrUtil {
public:
    // Appends the expansion of a message format to out, looking names up in dict
    // (null: no name has a value):
    //   %name%                 the value (nothing when unknown or unset; names are
    //                          cut to 63 bytes)
    //   %'text'%               text, literally
    //   %%                     one '%'
    //   [before%name%after|alt] before, value and after when the value is not
    //                          empty, else alt ("|alt" may be missing)
    // Unterminated markup is copied as it stands.
    static void Expand(StrBuf &out, const StrPtr &fmt, StrDict *dict);
    static void Expand(StrBuf &out, const char *fmt, StrDict *dict);

    // A simpler expansion of %name% and %% that keeps what it cannot resolve: an
    // unknown name stays as %name% and, when record is given, is stored there
    // with an empty value. A lone '%' without a closing one is dropped.
    static void ExpandKeep(StrBuf &out, const StrPtr &fmt, StrDict *dict, StrDict *record = nullptr);
    static void ExpandKeep(StrBuf &out, const char *fmt, StrDict *dict, StrDict *record = nullptr);

    // Appends fmt with every %'text'% replaced by text; %name% and %% are
    // copied unchanged.
    static void StripLiteralMarkup(StrBuf &out, const StrPtr &fmt);

    // Checks a name against the rules chosen by flags (IdentifierFlags) and
    // sets at most one refusal in e (a null-directory report may come first).
    // With ID_SPACE_TO_UNDERSCORE spaces in the name's own bytes become '_'.
    static void CheckIdentifier(const StrPtr &name, int flags, Error *e);

    enum IdentifierFlags {
        ID_SPACE_TO_UNDERSCORE = 0x1,
        ID_EMPTY_OK = 0x2,
        ID_SLASH_OK = 0x4,
        ID_NO_PATH_CHECKS = 0x8,    // with ID_SLASH_OK: no '//', '.' or '..' tests
        ID_REVCHARS_OK = 0x10,      // '@' and '#'
        ID_WILDCARDS_OK = 0x20,
        ID_DASH_AND_NUMERIC_OK = 0x40,
        ID_LENGTH_ONLY = 0x80,      // when it is the only flag
        ID_NO_DOUBLE_PERCENT = 0x100,
        ID_NO_COMMA = 0x200,
        ID_NO_PERCENT = 0x400,
        ID_NUMERIC_OK = 0x800,
        ID_NUL_OK = 0x1000,
        ID_NO_SPACE = 0x2000,
        ID_NO_EQUALS = 0x4000,
        // Hot-file rule names: paths with wildcards, a leading dash allowed.
        ID_HOTFILE_RULE = ID_SLASH_OK | ID_WILDCARDS_OK | ID_DASH_AND_NUMERIC_OK
    };

    // Replaces out by src with every byte that may not stay written as '%' and
    // two upper-case hexadecimal digits. Printable ASCII and bytes from 0x80
    // stay, except '%' with encodePercent; with alnumOnly only ASCII letters
    // and digits stay.
    static void PercentEncode(const StrPtr &src, StrBuf &out, bool encodePercent = false, bool alnumOnly = false);

    // Append two hexadecimal digits per byte and return out.
    static StrBuf &BytesToHex(const void *bytes, int count, StrBuf &out);
    static StrBuf &BytesToHex(const StrPtr &bytes, StrBuf &out);
    static StrBuf &BytesToHexLower(const void *bytes, int count, StrBuf &out);
    static StrBuf &BytesToHexLower(const StrPtr &bytes, StrBuf &out);
    // Appends one byte per pair of digits (either case; an odd last digit is
    // ignored; digits are not validated).
    static void HexToBytes(const StrPtr &hex, StrBuf &out);
    // Decodes count bytes from 2 * count digits into out.
    static void HexToBytes(const char *hex, unsigned char *out, int count);
    // Exactly 32 hexadecimal digits (an MD5 digest as text).
    static bool IsHex32(const StrPtr &text);

    // ASCII case change in place over the length of s.
    static void Lower(StrBuf &s);
    static void Upper(StrBuf &s);
    // Replaces every byte from by to, in place, up to the first NUL (and never
    // past the length of s).
    static void ReplaceChar(const StrPtr &s, char from, char to);
    // Replaces out by text with every occurrence of search (left to right, not
    // overlapping) replaced. An empty search copies text unchanged. out may be
    // text itself.
    static void Replace(StrBuf &out, const StrPtr &text, const StrPtr &search, const StrPtr &replacement);
    // Appends every line of text with a tab before it; the last line always
    // ends in a newline. An empty text appends nothing.
    static void Indent(StrBuf &out, const StrPtr &text);

    // Splits text into at most max words, stored one after the other in out,
    // NUL-terminated, with words[0 .. result - 1] pointing at them. Words are
    // separated by runs of sep; double quotes group (not copied) and two in a
    // row give one '"'. Nothing beyond words[result - 1] is written.
    static int SplitWords(StrBuf &out, const StrPtr &text, char **words, int max, char sep);
    // The same for a command line: a word is a double-quoted or single-quoted
    // phrase (without its quotes) or a run of bytes other than quotes, space
    // and tab. A failure of the pattern sets e and gives 0 words.
    static int SplitWordsRegex(StrBuf &out, const StrPtr &text, char **words, int max, Error *e);

    // Traces the bytes, printable ones as they are and others as "<%02x>",
    // then a newline.
    static void DumpBytes(const void *bytes, int count);
};
