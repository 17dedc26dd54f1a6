// The form catalogue of the ZQ object: built-in definitions, forms to and from
// Lua tables, and tagged records as tables.
#include <gtest/gtest.h>

#include "lib/script/ext/speccatalog.h"
#include "lib/support/error.h"
#include "lib/support/spec.h"
#include "lib/support/strdict.h"

#include <lua.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

// Checks ZQLua::SpecCatalog on a plain Lua state, with neither a script engine nor a server. A
// test puts a Lua value on the stack, lets the catalogue convert it and compares the outcome as
// text. Tables that the catalogue pushes go through Show, which pops them and writes them with
// sorted keys, so one string comparison covers a nested table. Two parameterised suites build on
// the same fixture: one sends each built-in form there and back, the other feeds in tagged records
// with awkward variable names.
std::string SpecCatText(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

class SpecCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { L = luaL_newstate(); luaL_openlibs(L); }
    void TearDown() override { lua_close(L); }

    // Runs a chunk that returns one value and leaves it on the stack.
    void Eval(const std::string &chunk)
    {
        // The chunk is an expression; the "return " in front makes luaL_dostring leave its value
        // on the stack. On failure the error message lies there instead, which is what the
        // assertion prints.
        ASSERT_EQ(luaL_dostring(L, ("return " + chunk).c_str()), LUA_OK) << lua_tostring(L, -1);
    }
    // The value on top as Lua code with sorted keys (tables nested), popped.
    std::string Show()
    {
        // The helper is a global of the Lua state, compiled on the first call and found there by
        // later ones. The nil of a failed lookup is popped first, so the value to show is again
        // right below the function fetched next.
        lua_getglobal(L, "SpecCatShow");
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            // pairs has no fixed order, so the keys are sorted by their text. %q writes a line
            // break as a backslash followed by a real line break, which is why some expected
            // strings hold a backslash before the break.
            luaL_dostring(L,
                          "function SpecCatShow(v)\n"
                          "  if type(v) == 'string' then return string.format('%q', v) end\n"
                          "  if type(v) ~= 'table' then return tostring(v) end\n"
                          "  local keys = {}\n"
                          "  for k in pairs(v) do keys[#keys + 1] = k end\n"
                          "  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)\n"
                          "  local parts = {}\n"
                          "  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. SpecCatShow(v[k]) end\n"
                          "  return '{' .. table.concat(parts, ',') .. '}'\n"
                          "end");
            lua_getglobal(L, "SpecCatShow");
        }
        lua_insert(L, -2);
        lua_call(L, 1, 1);
        // Copied before the pop, since Lua may free the string once the stack no longer holds it.
        std::string shown = lua_tostring(L, -1);
        lua_pop(L, 1);
        return shown;
    }

    lua_State *L = nullptr;
    ZQLua::SpecCatalog catalog;
};

TEST_F(SpecCatalogTest, HoldsTheSeventeenBuiltInTypesCaseSensitively)
{
    EXPECT_EQ(catalog.Count(), 17);
    for (const char *type : {"branch", "change", "client", "depot", "group", "job", "label", "ldap", "protect",
                             "remote", "repo", "server", "spec", "stream", "triggers", "typemap", "user"})
        EXPECT_TRUE(catalog.Has(type)) << type;
    EXPECT_FALSE(catalog.Has("Client"));
    EXPECT_FALSE(catalog.Has("workspace"));
}

TEST_F(SpecCatalogTest, AddReplacesAndResetRestoresTheBuiltIns)
{
    // client exists already and is replaced, widget is new, so two calls to Add take the count
    // from 17 to 18.
    catalog.Add("client", "Client;code:1;;");
    catalog.Add("widget", "Widget;code:1;;");
    EXPECT_EQ(*catalog.Find("client"), "Client;code:1;;");
    EXPECT_EQ(catalog.Count(), 18);
    catalog.Reset();
    EXPECT_EQ(catalog.Count(), 17);
    EXPECT_FALSE(catalog.Has("widget"));
    // The short replacement has no SubmitOptions, so finding it shows that Reset brought back the
    // built-in definition and did not just drop widget.
    EXPECT_NE(catalog.Find("client")->find("SubmitOptions"), std::string::npos);
}

TEST_F(SpecCatalogTest, ClientTableFormatsAndParsesBack)
{
    Eval("{ Client = 'ws1', Owner = 'alice', Root = '/home/alice/ws', Description = 'first\\nsecond\\n',"
         "  View = { '//depot/... //ws1/...', '-//depot/tmp/... //ws1/tmp/...' } }");
    Error e;
    StrBuf form;
    catalog.TableToForm("client", -1, form, &e, L);
    lua_pop(L, 1);
    ASSERT_FALSE(e.Test()) << SpecCatText(e);
    std::string text = form.Text();
    EXPECT_NE(text.find("Client:\tws1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("View:\n\t//depot/... //ws1/...\n\t-//depot/tmp/... //ws1/tmp/...\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Description:\n\tfirst\n\tsecond\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Host:"), std::string::npos) << "a field without value is left out";

    catalog.FormToTable("client", form.Text(), &e, L);
    ASSERT_FALSE(e.Test()) << SpecCatText(e);
    EXPECT_EQ(Show(),
              "{Client=\"ws1\",Description=\"first\\\nsecond\\\n\",Owner=\"alice\",Root=\"/home/alice/ws\","
              "View={1=\"//depot/... //ws1/...\",2=\"-//depot/tmp/... //ws1/tmp/...\"}}");
}

// Values that are not strings count as absent; so does a list element that
// is not a string, which ends the list.
TEST_F(SpecCatalogTest, NonStringValuesAreAbsent)
{
    // Lua would convert 42 to a string on request, so Client shows that the real type is tested.
    // View ends at the 7 and loses 'x y' behind it; AltRoots holds a string where a list is due
    // and drops out as well.
    Eval("{ Client = 42, Owner = true, Host = {}, Root = '/r', View = { '//a/... //b/...', 7, 'x y' },"
         "  AltRoots = 'not a list' }");
    Error e;
    StrBuf form;
    catalog.TableToForm("client", -1, form, &e, L);
    lua_pop(L, 1);
    ASSERT_FALSE(e.Test()) << SpecCatText(e);
    EXPECT_EQ(std::string(form.Text()), "Root:\t/r\n\nView:\n\t//a/... //b/...\n");
}

TEST_F(SpecCatalogTest, UnknownTypesAndBadFormsFail)
{
    lua_newtable(L);
    Error e;
    // Filled beforehand so that a conversion which fails can be seen to leave the buffer as it
    // was. The same buffer serves the broken definition further down.
    StrBuf form("untouched");
    catalog.TableToForm("Client", -1, form, &e, L);
    lua_pop(L, 1);
    EXPECT_EQ(SpecCatText(e), "No specdef available. Cannot convert hash to a Vantorix form");
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_STREQ(form.Text(), "untouched");

    e.Clear();
    catalog.FormToTable("nosuch", "Client: x\n", &e, L);
    // A failed FormToTable still pushes one value, nil, so the caller pops in either case.
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ(SpecCatText(e), "No specdef available. Cannot convert Vantorix form to a hash");

    e.Clear();
    catalog.FormToTable("client", "Client:\tws1\nBogus:\tvalue\n", &e, L);
    lua_pop(L, 1);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(SpecCatText(e).find("Unknown field name 'Bogus'."), std::string::npos) << SpecCatText(e);

    e.Clear();
    // Add takes no Error and accepts the text as it is; the unknown field type is reported when a
    // conversion uses the definition.
    catalog.Add("broken", "Tag;type:nosuchtype;;");
    lua_newtable(L);
    catalog.TableToForm("broken", -1, form, &e, L);
    lua_pop(L, 1);
    EXPECT_NE(SpecCatText(e).find("Unknown type 'nosuchtype'"), std::string::npos) << SpecCatText(e);
    EXPECT_STREQ(form.Text(), "untouched");
}

// Every built-in form: a table with a value in each field formats to text that
// parses back to the same table.
class SpecCatalogRoundTrip : public SpecCatalogTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SpecCatalogRoundTrip, TableToFormToTable)
{
    const std::string type = GetParam();
    Error e;
    Spec spec(catalog.Find(type)->c_str(), nullptr, &e);
    ASSERT_FALSE(e.Test()) << SpecCatText(e);

    lua_newtable(L);
    // An absolute index, because the pushes below would shift a relative one.
    int table = lua_gettop(L);
    for (int i = 0; i < spec.Count(); ++i) {
        SpecField *field = spec.Get(i);
        std::string tag = field->tag.Text();
        if (field->IsList()) {
            lua_newtable(L);
            for (int line = 0; line < 2; ++line) {
                std::string value = "//" + tag + "/" + std::to_string(line) + "/...";
                if (field->nWords > 1 || field->type == SDT_LLIST)
                    value += " //ws/" + std::to_string(line) + "/...";
                lua_pushstring(L, value.c_str());
                lua_rawseti(L, -2, line + 1);
            }
        } else if (field->IsText()) {
            lua_pushstring(L, ("text of " + tag + "\nwith a second line\n").c_str());
        } else if (field->type == SDT_LINE || field->type == SDT_DATE) {
            lua_pushstring(L, ("a line of " + tag).c_str());
        } else {
            lua_pushstring(L, ("w-" + tag).c_str());
        }
        lua_setfield(L, table, tag.c_str());
    }
    // Show pops what it prints, so it gets a second reference and the table stays at its index for
    // TableToForm.
    lua_pushvalue(L, table);
    std::string before = Show();

    StrBuf form;
    catalog.TableToForm(type, table, form, &e, L);
    ASSERT_FALSE(e.Test()) << SpecCatText(e);
    catalog.FormToTable(type, form.Text(), &e, L);
    ASSERT_FALSE(e.Test()) << SpecCatText(e) << "\n" << form.Text();
    EXPECT_EQ(Show(), before) << form.Text();
}

// gtest asks for the values while it registers the tests, before a fixture exists, hence the list
// comes from the static BuiltInForms and not from a catalogue object.
std::vector<std::string> SpecCatalogBuiltInTypes()
{
    std::vector<std::string> types;
    for (const auto &row : ZQLua::SpecCatalog::BuiltInForms())
        types.push_back(row.type);
    return types;
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, SpecCatalogRoundTrip, ::testing::ValuesIn(SpecCatalogBuiltInTypes()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// Tagged records: one row per record, the variables in dictionary order and
// the table expected.
struct SpecCatRecordCase {
    const char *name;
    // A vector and not a map, because the order counts: two cases hold the same keys in opposite
    // order and expect different tables.
    std::vector<std::pair<const char *, const char *>> vars;
    const char *table;
};

void PrintTo(const SpecCatRecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class SpecCatalogRecord : public SpecCatalogTest, public ::testing::WithParamInterface<SpecCatRecordCase> {};

TEST_P(SpecCatalogRecord, DictToTable)
{
    StrBufDict record;
    for (const auto &[var, value] : GetParam().vars)
        record.SetVar(var, value);
    catalog.DictToTable(&record, L);
    EXPECT_EQ(Show(), GetParam().table);
}

// Trailing digits are an index, and Lua counts from 1: rev0 becomes rev[1], how1,0 becomes
// how[2][1] and md5 becomes md[6]. A key stays whole if it has no name before the digits, if an
// index level is empty, or if the number is too long, as with eleven nines. Where the name is
// taken, order decides: a plain otherOpen keeps otherOpen0 from becoming an array, while an array
// met first pushes the plain value to otherOpens. func, specdef and specFormatted do not reach the
// table.
const SpecCatRecordCase kSpecCatRecordCases[] = {
    {"PlainKeys", {{"change", "12"}, {"desc", "fix"}, {"func", "client-FstatInfo"}}, "{change=\"12\",desc=\"fix\"}"},
    {"IndexedKeysMakeArrays",
     {{"depotFile0", "//a"}, {"depotFile1", "//b"}, {"rev0", "1"}, {"rev1", "2"}},
     "{depotFile={1=\"//a\",2=\"//b\"},rev={1=\"1\",2=\"2\"}}"},
    {"TwoLevelsMakeNestedArrays",
     {{"how0,0", "a"}, {"how0,1", "b"}, {"how1,0", "c"}},
     "{how={1={1=\"a\",2=\"b\"},2={1=\"c\"}}}"},
    {"PlainBeforeIndexedKeepsWholeKey", {{"otherOpen", "2"}, {"otherOpen0", "bob"}},
     "{otherOpen=\"2\",otherOpen0=\"bob\"}"},
    {"IndexedBeforePlainAppendsS", {{"otherOpen0", "bob"}, {"otherOpen", "2"}},
     "{otherOpen={1=\"bob\"},otherOpens=\"2\"}"},
    {"TrailingDigitIsAnIndex", {{"md5", "x"}}, "{md={6=\"x\"}}"},
    {"OnlyDigitsIsNoIndex", {{"12,3", "x"}}, "{12,3=\"x\"}"},
    {"OverLongIndexIsNoIndex", {{"x99999999999", "big"}}, "{x99999999999=\"big\"}"},
    {"EmptyIndexLevelIsNoIndex", {{"a,1", "x"}, {"b1,", "y"}}, "{a,1=\"x\",b1,=\"y\"}"},
    {"PlainValueWhereArrayIsDueKeepsWholeKey", {{"a0", "x"}, {"a0,1", "y"}}, "{a={1=\"x\"},a0,1=\"y\"}"},
    {"SpecKeysAreSkipped", {{"specdef", "A;;"}, {"specFormatted", ""}, {"Job", "j1"}}, "{Job=\"j1\"}"},
};

INSTANTIATE_TEST_SUITE_P(Records, SpecCatalogRecord, ::testing::ValuesIn(kSpecCatRecordCases),
                         [](const ::testing::TestParamInfo<SpecCatRecordCase> &info) { return info.param.name; });

TEST_F(SpecCatalogTest, SpecRecordBecomesFormTableWithExtraTags)
{
    StrBufDict record;
    record.SetVar("Job", "job000001");
    record.SetVar("Status", "open");
    record.SetVar("Description", "line one\nline two\n");
    // extraTag0 names a variable outside the definition, and its value is added to the table.
    // extraTag1 names one that the record lacks, so nothing appears for it.
    record.SetVar("extraTag0", "IsSubmitted");
    record.SetVar("extraTagType0", "word");
    record.SetVar("IsSubmitted", "0");
    record.SetVar("extraTag1", "Missing");
    const char *specdef = "Job;code:101;rq;len:32;;Status;code:102;type:select;;Description;code:105;type:text;;"
                          "Files;code:106;type:wlist;;";
    record.SetVar("Files0", "//a");
    record.SetVar("Files1", "//b");
    catalog.SpecToTable(&record, specdef, L);
    EXPECT_EQ(Show(), "{Description=\"line one\\\nline two\\\n\",Files={1=\"//a\",2=\"//b\"},IsSubmitted=\"0\","
                      "Job=\"job000001\",Status=\"open\"}");

    // There is no Error to fill here; a definition that cannot be parsed shows in the nil alone.
    catalog.SpecToTable(&record, "Job;type:bogus;;", L);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
}

}  // namespace
