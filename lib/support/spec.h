// Forms: the text documents through which records such as a workspace or a user
// are shown and edited, one field per tag with single values on the tag's line
// and lists or free text on the indented lines below it.
//
// A spec definition (specdef) lists the fields of one kind of form:
//   "Client;code:301;rq;ro;fmt:L;len:32;;Root;code:302;type:line;rq;;"
// Spec decodes it into SpecFields, writes form text from a SpecData source
// (Format) and reads form text into a SpecData sink (Parse).
#pragma once

#include "lib/support/strbuf.h"
#include "lib/support/vararray.h"

class Error;
class SpecData;

// Field types.
enum SpecType {
    SDT_WORD = 0,
    SDT_WLIST = 1,   // list of word lines
    SDT_SELECT = 2,
    SDT_LINE = 3,
    SDT_LLIST = 4,   // list of lines
    SDT_DATE = 5,
    SDT_TEXT = 6,    // free text over several lines
    SDT_BULK = 7,    // the same
};

// Field options.
enum SpecOpt {
    SDO_OPTIONAL = 0,
    SDO_DEFAULT = 1,
    SDO_REQUIRED = 2,
    SDO_ONCE = 3,
    SDO_ALWAYS = 4,
    SDO_KEY = 5,
    SDO_EMPTY = 6,
};

// Field formats.
enum SpecFmt {
    SDF_NORMAL = 0,
    SDF_LEFT = 1,
    SDF_RIGHT = 2,
    SDF_INDENT = 3,
    SDF_COMMENT = 4,  // list comments are written as "##"
};

// Open modes.
enum SpecOpen {
    SDOPEN_NONE = 0,
    SDOPEN_ISOLATE = 1,
    SDOPEN_PROPAGATE = 2,
};

// One field of a form.
class SpecField {
public:
    bool IsList() const { return type == SDT_WLIST || type == SDT_LLIST; }
    bool IsText() const { return type == SDT_TEXT || type == SDT_BULK; }
    bool IsWords() const { return type == SDT_WORD || type == SDT_WLIST || type == SDT_SELECT; }

    int type = SDT_WORD;
    StrBuf tag;
    StrBuf fixed;
    StrBuf preset;
    StrBuf values;        // allowed values, separated by '/'
    int code = 0;
    int nWords = 1;       // 0 to 255
    int maxLength = 0;    // 0 to 65535
    int opt = SDO_OPTIONAL;
    int open = SDOPEN_NONE;
    int maxWords = 0;     // 0 (no range) to 255
    int fmt = SDF_NORMAL;
    int seq = 0;
    int index = 0;        // position in the spec
};

class Spec {
public:
    // Decodes the specdef; stops at the first element that sets an error, and
    // does nothing when e is already set. header (borrowed; may be null) is
    // written at the start of every formatted form.
    Spec(const char *specdef, const char *header, Error *e);
    ~Spec();
    Spec(const Spec &) = delete;
    Spec &operator=(const Spec &) = delete;

    // Writes the form text of the values that data gives.
    void Format(SpecData *data, StrBuf *out);
    // Reads form text into data. validate is accepted for callers that pass it
    // and changes nothing.
    void Parse(const char *text, SpecData *data, Error *e, int validate = 0);

    int Count() const { return fields.Count(); }
    SpecField *Get(int i) const { return static_cast<SpecField *>(fields.Get(i)); }
    // The first field whose tag equals tag in ASCII case-insensitive comparison.
    SpecField *Find(const StrPtr &tag) const;

    // Names of types, options, formats and open modes by number.
    static const char *TypeName(int type);
    static const char *OptName(int opt);
    static const char *FmtName(int fmt);
    static const char *OpenName(int open);

private:
    char *Decode(char *cursor, char *end, SpecField *field, Error *e);

    StrPtr header;
    VarArray fields;  // owned SpecField pointers, in specdef order
    StrBuf definition;
};
