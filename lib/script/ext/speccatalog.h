// The ZQ object's forms as Lua tables.
//
// SpecCatalog maps a form type ("client", "label", ...) to its spec
// definition: it starts from the built-in definitions and learns the server's
// own from command output. Its conversions turn a Lua table into form text,
// form text into a table, and tagged output records into tables.
//
// Table shape of a form: the keys are the field tags; a list field (wlist,
// llist) is an array of strings, one per line; any other field is one string
// (a text field keeps its line feeds). Values that are not strings count as
// absent.
//
// Every conversion works on the Lua state it is given and leaves its result
// (a table, or nil) on top of that state's stack.
#pragma once

#include "lib/support/specdata.h"
#include "lib/support/strbuf.h"

#include <string>
#include <utility>
#include <vector>

class Error;
class StrDict;
struct lua_State;

namespace ZQLua {

class SpecCatalog {
public:
    // The built-in rows: type name and spec definition.
    struct BuiltIn {
        const char *type;
        const char *specdef;
    };
    static const std::vector<BuiltIn> &BuiltInForms();

    SpecCatalog();

    // Replaces the type's entry (or adds it).
    void Add(const std::string &type, const std::string &specdef);
    // Exact, case-sensitive lookup.
    bool Has(const std::string &type) const;
    // The type's specdef, or null.
    const std::string *Find(const std::string &type) const;
    // Back to the built-in rows only.
    void Reset();
    int Count() const { return static_cast<int>(forms.size()); }

    // Traces go to standard error above level 2.
    void SetTraceLevel(int level) { traceLevel = level; }
    int TraceLevel() const { return traceLevel; }

    // Form text from the table at tableIndex with the type's specdef. Nothing is
    // written when e receives an error.
    void TableToForm(const std::string &type, int tableIndex, StrBuf &out, Error *e, lua_State *L);
    // Pushes the table parsed from the form text, or nil when the type has no
    // entry. The caller drops the table when e holds a warning or worse.
    void FormToTable(const std::string &type, const char *text, Error *e, lua_State *L);
    // Pushes a table of a tagged record: every variable but "specdef", "func"
    // and "specFormatted", stored with InsertField.
    void DictToTable(StrDict *record, lua_State *L);
    // Pushes a table of a record that is a form (with the specdef it came
    // with), or nil when the specdef or the record does not parse.
    void SpecToTable(StrDict *record, const char *specdef, lua_State *L);
    // Stores one tagged variable in the table at tableIndex: a trailing index
    // ("depotFile0", "otherLock0,1") makes arrays (shifted by one), a key
    // already used gets an "s" appended.
    void InsertField(int tableIndex, const StrPtr &key, const StrPtr &value, lua_State *L);

private:
    void Trace(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

    int traceLevel = 0;
    // In insertion order, one entry per type.
    std::vector<std::pair<std::string, std::string>> forms;
};

}  // namespace ZQLua
