/*
 * Converts one record between three shapes: Lua tables, form text and tagged variables, using a
 * spec definition looked up by form type. A table becomes text by being read into
 * SpecCatalogLines, which Spec then formats; text becomes a table the other way, parsed into
 * SpecCatalogLines and then built in one protected call. SpecToTable chains both, formatting a
 * record to text and parsing it back, while DictToTable needs no definition and lets InsertField
 * derive nested arrays from the variable names. The definitions in forms are the state these
 * lookups share, and Reset returns them to the built-in rows.
 */
#include "lib/script/ext/speccatalog.h"

#include "lib/script/luabind.h"
#include "lib/support/error.h"
#include "lib/support/spec.h"
#include "lib/support/strdict.h"

#include <lua.hpp>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ZQLua {

namespace {

const ErrorId NoSpecdefToForm = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0),
                                 "No specdef available. Cannot convert hash to a Vantorix form"};
const ErrorId NoSpecdefToTable = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0),
                                  "No specdef available. Cannot convert Vantorix form to a hash"};
const ErrorId TableFailed = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "%error%"};
const ErrorId NoStackForTable = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "stack overflow"};

// Digits of one index level that still fit an int once one is added.
constexpr int MaxIndexDigits = 9;

// One level of a tagged variable's index ("12" of "otherLock12,3"): false
// when it is empty or too long to be an array position.
bool SpecCatalogIndexLevel(const char *text, size_t length, int &value)
{
    // The length is checked before any digit is read, so the sum below can't overflow: nine digits
    // reach 999999999 at most. On false, value is left as it was.
    if (length == 0 || length > MaxIndexDigits)
        return false;
    value = 0;
    // The text must be digits only, which InsertField ensures by cutting at the commas. "12" goes
    // 0, 1, 12; leading zeros vanish, so "007" and "7" name the same position.
    for (size_t i = 0; i < length; ++i)
        value = value * 10 + (text[i] - '0');
    return true;
}

// Pushes t[key] of the table at tableIndex without metamethods.
int SpecCatalogRawGet(lua_State *L, int tableIndex, const StrPtr &key)
{
    // Pushes one value, nil when the key is missing, and returns its type. tableIndex must be
    // absolute, because the key pushed here would shift a relative one.
    lua_pushlstring(L, key.Text(), key.Length());
    return lua_rawget(L, tableIndex);
}

void SpecCatalogRawSetString(lua_State *L, int tableIndex, const StrPtr &key, const StrPtr &value)
{
    lua_pushlstring(L, key.Text(), key.Length());
    lua_pushlstring(L, value.Text(), value.Length());
    lua_rawset(L, tableIndex);
}

// A form's values held in C++, so that no Lua call that can raise runs while
// the form is parsed or formatted: read from a Lua table with calls that
// allocate nothing, or written by a parse and then built into a table in
// protected mode. A list field is an array of strings; any other field one
// string.
class SpecCatalogLines : public SpecData {
public:
    // One field of the form. list tells an array from a single string and must be kept in step
    // with lines: Build takes lines[0] of a field that is not a list without checking, so such a
    // field needs at least one line.
    struct Field {
        std::string tag;
        bool list = false;
        std::vector<StrBuf> lines;
    };

    // The string and array-of-string entries of the table at index (raw, as
    // the table holds them); values of other types count as absent. False
    // when the stack has no room to read it.
    bool Read(lua_State *L, int index)
    {
        index = lua_absindex(L, index);
        // Three slots are the deepest the loop goes: key, value and one list element.
        if (!lua_checkstack(L, 3))
            return false;
        const int top = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, index)) {
            const int type = lua_type(L, -1);
            // lua_type is tested because lua_isstring would also accept numbers: lua_tolstring
            // turns a number key into a string in place, and lua_next could then lose its way
            // through the table.
            if (lua_type(L, -2) == LUA_TSTRING && (type == LUA_TSTRING || type == LUA_TTABLE)) {
                size_t length = 0;
                const char *key = lua_tolstring(L, -2, &length);
                Field &field = fields.emplace_back();
                field.tag.assign(key, length);
                field.list = type == LUA_TTABLE;
                if (!field.list)
                    Append(L, -1, field);
                // A list ends at its first element that is not a string, so {"a", "b", 3, "d"}
                // gives two lines. An empty table still leaves a field, one with no lines.
                for (lua_Integer i = 1; field.list && lua_rawgeti(L, -1, i) == LUA_TSTRING; ++i) {
                    Append(L, -1, field);
                    lua_pop(L, 1);
                }
                lua_settop(L, top + 2);
            }
            // The key stays on the stack, as lua_next needs it to find the next entry.
            lua_pop(L, 1);
        }
        lua_settop(L, top);
        return true;
    }

    // Answers Spec::Format when it asks for a line. The pointer returned goes into lines and holds
    // only while this object is unchanged.
    StrPtr *GetLine(SpecField *field, int index, const char **comment) override
    {
        *comment = nullptr;
        Field *f = Find(field->tag);
        // A field whose kind differs from the specdef's counts as absent: a string given for a
        // list field is not taken as its first line. An index past the last line also gives null.
        if (!f || f->list != field->IsList() || index < 0 || static_cast<size_t>(index) >= f->lines.size())
            return nullptr;
        return &f->lines[static_cast<size_t>(index)];
    }

    void SetLine(SpecField *field, int index, const StrPtr *value, Error *) override
    {
        Field *f = Find(field->tag);
        if (!f) {
            f = &fields.emplace_back();
            f->tag.assign(field->tag.Text(), field->tag.ULength());
        }
        f->list = field->IsList();
        // Only a list uses the index; any other field keeps its value at 0, where a later value
        // replaces an earlier one.
        const size_t at = f->list && index > 0 ? static_cast<size_t>(index) : 0;
        // Grows to fit the index, with empty strings for skipped lines: index 2 on a new list
        // makes three lines.
        if (f->lines.size() <= at)
            f->lines.resize(at + 1);
        f->lines[at].Set(*value);
    }

    // Pushes the table of the fields; runs in protected mode (luab::Protected
    // with the object as its data), its frame holds nothing to destroy.
    static int Build(lua_State *L)
    {
        // The object belongs to the caller of Push and is only read here, so an error raised half
        // way leaves it whole and the unfinished table to the collector.
        const auto *self = static_cast<const SpecCatalogLines *>(lua_touserdata(L, 1));
        lua_createtable(L, 0, static_cast<int>(self->fields.size()));
        for (size_t i = 0; i < self->fields.size(); ++i) {
            const Field &f = self->fields[i];
            lua_pushlstring(L, f.tag.data(), f.tag.size());
            if (f.list) {
                lua_createtable(L, static_cast<int>(f.lines.size()), 0);
                for (size_t n = 0; n < f.lines.size(); ++n) {
                    lua_pushlstring(L, f.lines[n].Text(), f.lines[n].ULength());
                    lua_rawseti(L, -2, static_cast<lua_Integer>(n) + 1);
                }
            } else {
                // SetLine has put at least one line in the field by now, as it grows lines before
                // it stores.
                lua_pushlstring(L, f.lines[0].Text(), f.lines[0].ULength());
            }
            lua_rawset(L, -3);
        }
        return 1;
    }

    // Pushes the table, or nil with the failure in e.
    void Push(lua_State *L, Error *e) const
    {
        if (luab::Protected(L, Build, const_cast<SpecCatalogLines *>(this), 1) == LUA_OK)
            return;
        // Copied before the pop, after which the collector may free the Lua string. An error value
        // that is not a string has no text to show, so a fixed one is used.
        std::string failure = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "not enough memory";
        lua_pop(L, 1);
        lua_pushnil(L);
        e->Set(TableFailed) << failure.c_str();
    }

private:
    static void Append(lua_State *L, int index, Field &field)
    {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        field.lines.emplace_back().Set(text, static_cast<int>(length));
    }

    Field *Find(const StrPtr &tag)
    {
        for (Field &f : fields)
            if (f.tag.size() == tag.ULength() && std::memcmp(f.tag.data(), tag.Text(), f.tag.size()) == 0)
                return &f;
        return nullptr;
    }

    std::vector<Field> fields;
};

}  // namespace

// Row order and texts are those the server's own types use; a server that
// sends its own specdef replaces the row for its connection.
const std::vector<SpecCatalog::BuiltIn> &SpecCatalog::BuiltInForms()
{
    // Built on the first call and kept for the life of the process; the rows point at string
    // literals, so the reference returned does not expire. Inside a specdef, ";;" ends a field and
    // ";" separates the parts of one.
    static const std::vector<BuiltIn> rows = {
    {"branch",
     "Branch;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;Options;code:309;type:line;len:32;val:unlocked/locked;;View;code:311;type:wlist;words:2;len:64;;"},
    {"change",
     "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;Client;code:203;ro;fmt:L;seq:2;len:32;;User;code:204;ro;fmt:L;seq:4;len:32;;Status;code:205;ro;fmt:R;seq:5;len:10;;Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;ImportedBy;code:212;type:line;ro;fmt:L;len:32;;Identity;code:213;type:line;;Description;code:206;type:text;rq;seq:7;;JobStatus;code:207;fmt:I;type:select;seq:9;;Jobs;code:208;type:wlist;seq:8;len:32;;Stream;code:214;type:line;len:64;;Files;code:210;type:llist;len:64;;"},
    {"client",
     "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;Access;code:303;type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;Host;code:305;seq:5;fmt:R;len:32;;Description;code:306;type:text;len:128;;Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompress/compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;SubmitOptions;code:313;type:select;fmt:L;len:25;val:submitunchanged/submitunchanged+reopen/revertunchanged/revertunchanged+reopen/leaveunchanged/leaveunchanged+reopen;;LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;Stream;code:314;type:line;len:64;;StreamAtChange;code:316;type:line;len:64;;ServerID;code:315;type:line;ro;len:64;;Type;code:318;type:select;len:10;val:writeable/readonly/graph/partitioned;;Backup;code:319;type:select;len:10;val:enable/disable;;View;code:311;type:wlist;words:2;len:64;;ChangeView;code:317;type:llist;len:64;;"},
    {"depot",
     "Depot;code:251;rq;ro;len:32;;Owner;code:252;len:32;;Date;code:253;type:date;ro;len:20;;Description;code:254;type:text;len:128;;Type;code:255;rq;len:10;;Address;code:256;len:64;;Suffix;code:258;len:64;;StreamDepth;code:260;len:64;;Map;code:257;rq;len:64;;SpecMap;code:259;type:wlist;len:64;;"},
    {"group",
     "Group;code:401;rq;ro;len:32;;MaxResults;code:402;type:word;len:12;;MaxScanRows;code:403;type:word;len:12;;MaxLockTime;code:407;type:word;len:12;;MaxOpenFiles;code:413;type:word;len:12;;Timeout;code:406;type:word;len:12;;PasswordTimeout;code:409;type:word;len:12;;LdapConfig;code:410;type:line;len:128;;LdapSearchQuery;code:411;type:line;len:128;;LdapUserAttribute;code:412;type:line;len:128;;LdapUserDNAttribute;code:414;type:line;len:128;;Subgroups;code:404;type:wlist;len:32;opt:default;;Owners;code:408;type:wlist;len:32;opt:default;;Users;code:405;type:wlist;len:32;opt:default;;"},
    {"job",
     "Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed;;User;code:103;rq;len:32;pre:$user;;Date;code:104;type:date;ro;len:20;pre:$now;;Description;code:105;type:text;rq;pre:$blank;;"},
    {"label",
     "Label;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;Options;code:309;type:line;len:64;val:unlocked/locked,noautoreload/autoreload;;Revision;code:312;type:word;words:1;len:64;;ServerID;code:315;type:line;ro;len:64;;View;code:311;type:wlist;len:64;;"},
    {"ldap",
     "Name;code:801;rq;len:32;;Host;code:802;rq;type:word;words:1;len:128;;Port;code:803;rq;type:word;words:1;len:5;;Encryption;code:804;rq;len:10;val:none/ssl/tls;;BindMethod;code:805;rq;len:10;val:simple/search/sasl;;Options;code:816;type:line;len:64;val:nodowncase/downcase,nogetattrs/getattrs,norealminusername/realminusername;;SimplePattern;code:806;type:line;len:128;;SearchBaseDN;code:807;type:line;len:128;;SearchFilter;code:808;type:line;len:128;;SearchScope;code:809;len:10;val:baseonly/children/subtree;;SearchBindDN;code:810;type:line;len:128;;SearchPasswd;code:811;type:line;len:128;;SaslRealm;code:812;type:word;words:1;len:128;;GroupBaseDN;code:813;type:line;len:128;;GroupSearchFilter;code:814;type:line;len:128;;GroupSearchScope;code:815;len:10;val:baseonly/children/subtree;;AttributeUid;code:817;type:word;len:128;;AttributeName;code:818;type:line;len:128;;AttributeEmail;code:819;type:word;len:128;;"},
    {"protect",
     "SubPath;code:502;ro;len:64;;Update;code:503;type:date;ro;fmt:L;len:20;;Protections;code:501;fmt:C;type:wlist;words:5;opt:default;z;len:64;;"},
    {"remote",
     "RemoteID;code:851;rq;ro;fmt:L;len:32;;Address;code:852;rq;type:line;len:32;;Owner;code:853;fmt:R;len:32;;RemoteUser;code:861;fmt:R;len:32;;Options;code:854;type:line;len:32;val:unlocked/locked,nocompress/compress,copyrcs/nocopyrcs;;Update;code:855;type:date;ro;fmt:L;len:20;;Access;code:856;type:date;ro;fmt:L;len:20;;Description;code:857;type:text;len:128;;LastFetch;code:858;fmt:L;len:10;;LastPush;code:859;fmt:L;len:10;;DepotMap;code:860;type:wlist;words:2;len:64;;ArchiveLimits;code:862;type:wlist;words:2;len:64;;"},
    {"repo",
     "Repo;code:1001;rq;ro;fmt:L;len:128;;Owner;code:1002;fmt:R;len:32;;Created;code:1003;type:date;ro;fmt:L;len:20;;Pushed;code:1004;type:date;ro;fmt:R;len:20;;ForkedFrom;code:1005;ro;fmt:L;len:128;;Description;code:1006;type:text;len:128;;DefaultBranch;code:1007;fmt:L;len:32;;MirroredFrom;code:1008;fmt:R;len:32;;Options;code:1009;type:select;len:10;val:lfs/nolfs;;TarvoMirrorServerId;code:1010;fmt:L;len:32;;"},
    {"server",
     "ServerID;code:751;rq;ro;len:32;;Type;code:752;rq;len:32;;Name;code:753;type:line;len:32;;Address;code:754;type:line;len:32;;ExternalAddress;code:755;type:line;len:32;;Services;code:756;rq;len:128;;Options;code:764;type:line;len:32;val:nomandatory/mandatory;;ReplicatingFrom;code:765;type:line;len:32;;Description;code:757;type:text;len:128;;User;code:761;type:line;len:64;;AllowedAddresses;code:763;type:wlist;len:64;;UpdateCachedRepos;code:766;type:wlist;len:64;;ClientDataFilter;code:758;type:wlist;len:64;;RevisionDataFilter;code:759;type:wlist;len:64;;ArchiveDataFilter;code:760;type:wlist;len:64;;DistributedConfig;code:762;type:text;len:128;;"},
    {"spec",
     "Fields;code:351;type:wlist;words:5;rq;;Words;code:352;type:wlist;words:2;;Formats;code:353;type:wlist;words:3;;Values;code:354;type:wlist;words:2;;Presets;code:355;type:wlist;words:2;;Openable;code:362;type:wlist;words:2;;Maxwords;code:361;type:wlist;words:2;;Comments;code:356;type:text;;"},
    {"stream",
     "Stream;code:701;rq;ro;len:64;;Update;code:705;type:date;ro;fmt:L;len:20;;Access;code:706;type:date;ro;fmt:L;len:20;;Owner;code:704;len:32;open:isolate;;Name;code:703;rq;type:line;len:32;open:isolate;;Parent;code:702;rq;len:64;open:isolate;;Type;code:708;rq;len:32;open:isolate;;Description;code:709;type:text;len:128;open:isolate;;Options;code:707;type:line;len:64;val:allsubmit/ownersubmit,unlocked/locked,toparent/notoparent,fromparent/nofromparent,mergedown/mergeany;open:isolate;;ParentView;code:NNN;rq;open:isolate;pre:inherit;val:noinherit/inherit;;Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;open:propagate;fmt:C;;Remapped;code:711;type:wlist;words:2;len:64;open:propagate;fmt:C;;Ignored;code:712;type:wlist;words:1;len:64;open:propagate;fmt:C;;View;code:713;type:wlist;words:2;len:64;;ChangeView;code:714;type:llist;ro;len:64;;"},
    {"triggers",
     "Triggers;code:551;type:wlist;words:4;len:64;opt:default;z;;"},
    {"typemap",
     "TypeMap;code:601;type:wlist;words:2;len:64;opt:default;z;;"},
    {"user",
     "User;code:651;rq;ro;seq:1;len:32;;Type;code:659;ro;fmt:R;len:10;;Email;code:652;fmt:R;rq;seq:3;len:32;;Update;code:653;fmt:L;type:date;ro;seq:2;len:20;;Access;code:654;fmt:L;type:date;ro;len:20;;FullName;code:655;fmt:R;type:line;rq;len:32;;JobView;code:656;type:line;len:64;;Password;code:657;len:32;;AuthMethod;code:662;fmt:L;len:10;val:vantorix/vantorix+2fa/ldap/ldap+2fa;;Reviews;code:658;type:wlist;len:64;;"},
    };
    return rows;
}

SpecCatalog::SpecCatalog()
{
    for (const BuiltIn &row : BuiltInForms())
        Add(row.type, row.specdef);
}

void SpecCatalog::Add(const std::string &type, const std::string &specdef)
{
    // The old entry is dropped and the new one put at the end, so a replaced type changes its
    // place in the order. Pointers returned by Find before this call must not be used after it.
    for (auto it = forms.begin(); it != forms.end(); ++it) {
        if (it->first == type) {
            forms.erase(it);
            break;
        }
    }
    forms.emplace_back(type, specdef);
}

bool SpecCatalog::Has(const std::string &type) const
{
    return Find(type) != nullptr;
}

const std::string *SpecCatalog::Find(const std::string &type) const
{
    // The pointer returned goes into forms and holds until the next Add or Reset.
    for (const auto &entry : forms) {
        if (entry.first == type)
            return &entry.second;
    }
    return nullptr;
}

void SpecCatalog::Reset()
{
    forms.clear();
    for (const BuiltIn &row : BuiltInForms())
        Add(row.type, row.specdef);
}

void SpecCatalog::Trace(const char *fmt, ...) const
{
    if (traceLevel <= 2)
        return;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

void SpecCatalog::TableToForm(const std::string &type, int tableIndex, StrBuf &out, Error *e, lua_State *L)
{
    const std::string *specdef = Find(type);
    if (!specdef) {
        e->Set(NoSpecdefToForm);
        return;
    }
    // The Lua table is read out completely before the Spec is made, so no Lua call runs while the
    // form is being formatted.
    SpecCatalogLines values;
    if (!values.Read(L, tableIndex)) {
        e->Set(NoStackForTable);
        return;
    }
    Spec spec(specdef->c_str(), nullptr, e);
    if (e->Test())
        return;
    StrBuf text;
    spec.Format(&values, &text);
    out.Set(text);
}

void SpecCatalog::FormToTable(const std::string &type, const char *text, Error *e, lua_State *L)
{
    const std::string *specdef = Find(type);
    if (!specdef) {
        e->Set(NoSpecdefToTable);
        lua_pushnil(L);
        return;
    }
    SpecCatalogLines parsed;
    {
        // A specdef that does not parse skips the form and leaves parsed empty. The Spec is
        // destroyed at the end of this block, before Push makes its Lua call; only parsed has to
        // outlive it.
        Spec spec(specdef->c_str(), nullptr, e);
        if (!e->Test())
            spec.Parse(text, &parsed, e, 0);
    }
    // Runs even after a failed parse, so an empty or partly filled table may be pushed along with
    // the error in e; ParseSpec pops it in that case.
    parsed.Push(L, e);
}

void SpecCatalog::DictToTable(StrDict *record, lua_State *L)
{
    lua_createtable(L, 0, record->GetCount());
    int table = lua_gettop(L);
    StrPtr var, val;
    // Variables go in record order, which matters for repeated names: the first keeps the plain
    // name and a later one gets the "s".
    for (int i = 0; record->GetVar(i, var, val); ++i) {
        if (var == "specdef" || var == "func" || var == "specFormatted")
            continue;
        InsertField(table, var, val, L);
    }
}

void SpecCatalog::SpecToTable(StrDict *record, const char *specdef, lua_State *L)
{
    // Errors stay in this local object, so the caller learns of a failure only from the nil.
    Error e;
    SpecDataTable source(record);
    Spec spec(specdef, nullptr, &e);
    if (e.Test()) {
        lua_pushnil(L);
        return;
    }
    StrBuf form;
    // The record is written out as form text and parsed again, so the table gets the same shape as
    // one from FormToTable, with list variables gathered into arrays.
    spec.Format(&source, &form);

    SpecCatalogLines parsed;
    spec.Parse(form.Text(), &parsed, &e, 0);
    if (e.Test()) {
        lua_pushnil(L);
        return;
    }
    parsed.Push(L, &e);
    // Push has already left a nil when it failed, so nothing more is pushed here.
    if (e.Test())
        return;
    int table = lua_gettop(L);

    // Variables the server added beside the form's own fields.
    for (int n = 0;; ++n) {
        // The names extraTag0, extraTag1 and so on are tried until one is missing, so a gap ends
        // the search. The value found is the name of another variable: with extraTag0 = "note" and
        // note = "x", the table gets note = "x".
        StrBuf name("extraTag");
        name.AppendInt(n);
        StrPtr *extra = record->GetVar(name);
        if (!extra)
            break;
        const StrBuf key(*extra);
        if (StrPtr *value = record->GetVar(key))
            InsertField(table, key, *value, L);
    }
}

// "otherLock12,3" with the value "v" ends as otherLock[13][4] = "v" in the table: the base is
// "otherLock", the levels are 12 and 3, and both are shifted by one.
void SpecCatalog::InsertField(int tableIndex, const StrPtr &key, const StrPtr &value, lua_State *L)
{
    tableIndex = lua_absindex(L, tableIndex);
    int top = lua_gettop(L);
    const char *text = key.Text();
    size_t length = key.ULength();

    // The index is the trailing run of digits and commas; a key that is all
    // run, or has none, has no index.
    size_t start = length;
    while (start > 0 && ((text[start - 1] >= '0' && text[start - 1] <= '9') || text[start - 1] == ','))
        --start;

    // Levels of the index, each checked: an empty level or one too long for
    // an array position leaves the key unsplit, and so does an index of more
    // levels than any record nests.
    constexpr int MaxLevels = 8;
    int levels[MaxLevels];
    int levelCount = 0;
    bool indexed = start > 0 && start < length;
    // from may equal length: after a trailing comma, as in "a1,", one more round finds an empty
    // level and rejects the index.
    for (size_t from = start; indexed && from <= length;) {
        const char *comma = static_cast<const char *>(std::memchr(text + from, ',', length - from));
        size_t to = comma ? static_cast<size_t>(comma - text) : length;
        int level = 0;
        // The count is tested first, so a ninth level is turned away before it could be written
        // past the end of levels.
        if (levelCount == MaxLevels || !SpecCatalogIndexLevel(text + from, to - from, level))
            indexed = false;
        else
            levels[levelCount++] = level;
        from = to + 1;
        if (!comma)
            break;
    }

    // Stores under the unsplit key, for plain variables and for those whose index meets a value
    // that is not an array. It replaces a value already there.
    auto storeWhole = [&]() {
        SpecCatalogRawSetString(L, tableIndex, key, value);
        Trace("... %.*s -> %.*s\n", key.Length(), key.Text(), value.Length(), value.Text());
    };

    if (!indexed) {
        bool used = SpecCatalogRawGet(L, tableIndex, key) != LUA_TNIL;
        lua_settop(L, top);
        if (!used) {
            storeWhole();
            return;
        }
        // A second "desc" is stored as "descs"; a third would replace that one, as the longer name
        // is not looked up first.
        StrBuf name(key);
        name.Append("s");
        SpecCatalogRawSetString(L, tableIndex, name, value);
        Trace("... %s -> %.*s\n", name.Text(), value.Length(), value.Text());
        return;
    }

    const StrPtr base(text, static_cast<int>(start));
    int held = SpecCatalogRawGet(L, tableIndex, base);
    // The base name already holds a plain value, which is left alone: with a = "x" present, "a0"
    // is stored under the key "a0".
    if (held != LUA_TNIL && held != LUA_TTABLE) {
        lua_settop(L, top);
        storeWhole();
        return;
    }
    // The new array is set in the table before it is filled, and one reference to it stays on the
    // stack for the steps below.
    if (held == LUA_TNIL) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushlstring(L, base.Text(), base.Length());
        lua_pushvalue(L, -2);
        lua_rawset(L, tableIndex);
    }
    Trace("... %.*s -> [", base.Length(), base.Text());

    // Every level but the last selects (or makes) a nested array.
    for (int i = 0; i + 1 < levelCount; ++i) {
        int current = lua_gettop(L);
        int inner = lua_rawgeti(L, current, static_cast<lua_Integer>(levels[i]) + 1);
        if (inner == LUA_TNIL) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_rawseti(L, current, static_cast<lua_Integer>(levels[i]) + 1);
        } else if (inner != LUA_TTABLE) {
            // A plain value already sits where an array is due: the variable
            // is kept under its whole name instead.
            lua_settop(L, top);
            // Ends the trace line already begun. No array was made on this path: a new one holds
            // nothing, so a plain value can turn up only in arrays that were there before.
            Trace("\n");
            storeWhole();
            return;
        }
        Trace("%d][", levels[i]);
    }
    // With a single level the loop above does not run, and the value goes straight into the base's
    // array. An element already at this position is replaced.
    lua_pushlstring(L, value.Text(), value.Length());
    lua_rawseti(L, -2, static_cast<lua_Integer>(levels[levelCount - 1]) + 1);
    Trace("%d] = %.*s\n", levels[levelCount - 1], value.Length(), value.Text());
    // Drops the arrays gathered on the way; the table at tableIndex keeps them.
    lua_settop(L, top);
}

}  // namespace ZQLua
