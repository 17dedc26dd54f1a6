// String utilities of the client library: static operations on byte strings.
#pragma once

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
};
