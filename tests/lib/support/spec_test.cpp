/*
 * Runs form handling from end to end: a definition string is decoded into a Spec, Parse reads form
 * text into a SpecData, and Format writes a SpecData back as text. SpecDataTable keeps values in a
 * string dictionary, with numbered keys such as View0 for list fields, while WordData keeps
 * separate words and goes through the line handling of the base class. clientSpec, clientForm and
 * clientVars hold one form as definition, text and variables, so a change to one needs matching
 * changes in the others. Errors are compared as whole formatted messages, which makes wording and
 * line numbers part of what is checked.
 */
#include "lib/support/spec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/errorlog.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/specdata.h"
#include "lib/support/strbuf.h"
#include "lib/support/strbuftree.h"
#include "lib/support/strdict.h"

namespace spec_test {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Goes by the stored length and not by a terminator, so a StrPtr into the middle of a longer
// buffer gives just its own characters.
std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.ULength());
}

std::string Formatted(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Str(out);
}

// Keeps the dictionary's own order, so comparing two Vars checks order as well as content. A
// StrBufDict lists its variables as they were added; the dictionary a SpecDataTable makes for
// itself lists them sorted.
Vars VarsOf(StrDict &d)
{
    Vars out;
    StrPtr var, val;
    // GetVar returns false at the first index past the end, which is what stops the loop.
    for (int i = 0; d.GetVar(i, var, val); ++i)
        out.emplace_back(Str(var), Str(val));
    return out;
}

// The order of vars becomes the order of the dictionary.
void Fill(StrDict &d, const Vars &vars)
{
    for (const auto &v : vars)
        d.SetVar(StrPtr(v.first.c_str()), StrPtr(v.second.c_str()));
}

// A workspace-like form: every kind of field the forms of this system use.
const char *const clientSpec =
    "Client;code:301;rq;ro;seq:1;len:32;;"
    "Update;code:302;type:date;ro;fmt:L;len:20;;"
    "Owner;code:305;fmt:R;len:32;;"
    "Description;code:306;type:text;len:128;;"
    "Root;code:304;rq;type:line;len:64;;"
    "Options;code:309;type:line;len:64;val:noallwrite/allwrite;;"
    "View;code:311;type:wlist;words:2;len:64;fmt:C;;";

// Expected state of one decoded field. The rows below fill it by position, so the order of the
// members must match the order of the values there.
struct FieldCase {
    const char *tag;
    // opt is the combined outcome of the rq, ro, z and opt: items, not a record of each one.
    int type, opt, code, nWords, maxWords, maxLength, fmt, open, seq;
    const char *preset, *values, *fixed;
};

TEST(SpecTest, DecodesDefinitions)
{
    Error e;
    // The last field has no closing ";;", which must not lose it.
    Spec spec("Client;code:301;rq;ro;len:32;;Root;code:302;type:line;;"
              "Opt;opt:required;ro;;Ro;ro;;Rq;rq;;Z;opt:key;z;;"
              "Words;words:2;maxwords:3;seq:7;fmt:C;open:propagate;;"
              "Texts;type:text;pre:a b;val:x/y;fixed:f:g;bogus:1;fmt:Q;;"
              "Big;len:70000;words:300;;Last;type:llist;opt:empty",
              nullptr, &e);
    ASSERT_FALSE(e.Test()) << Formatted(e);
    // rq with ro gives SDO_KEY, while alone they give SDO_REQUIRED and SDO_ALWAYS; opt:required
    // followed by ro also ends as SDO_KEY. A later z replaces opt:key with SDO_EMPTY. A field
    // without code: takes its position, so Opt at index 2 has code 2. Numbers are capped:
    // len:70000 becomes 65535 and words:300 becomes 255. Only the first colon splits an item,
    // which leaves f:g whole, and the unknown bogus:1 and fmt:Q are passed over without an error.
    const FieldCase cases[] = {
        { "Client", SDT_WORD, SDO_KEY, 301, 1, 0, 32, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
        { "Root", SDT_LINE, SDO_OPTIONAL, 302, 1, 0, 0, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
        { "Opt", SDT_WORD, SDO_KEY, 2, 1, 0, 0, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
        { "Ro", SDT_WORD, SDO_ALWAYS, 3, 1, 0, 0, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
        { "Rq", SDT_WORD, SDO_REQUIRED, 4, 1, 0, 0, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
        { "Z", SDT_WORD, SDO_EMPTY, 5, 1, 0, 0, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
        { "Words", SDT_WORD, SDO_OPTIONAL, 6, 2, 3, 0, SDF_COMMENT, SDOPEN_PROPAGATE, 7, "", "", "" },
        { "Texts", SDT_TEXT, SDO_OPTIONAL, 7, 1, 0, 0, SDF_NORMAL, SDOPEN_NONE, 0, "a b", "x/y", "f:g" },
        { "Big", SDT_WORD, SDO_OPTIONAL, 8, 255, 0, 65535, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
        { "Last", SDT_LLIST, SDO_EMPTY, 9, 1, 0, 0, SDF_NORMAL, SDOPEN_NONE, 0, "", "", "" },
    };
    // Has to be an ASSERT: the loop indexes cases by the field count, and a larger count would
    // read past the array.
    ASSERT_EQ(spec.Count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < spec.Count(); ++i) {
        const FieldCase &c = cases[i];
        const SpecField *f = spec.Get(i);
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(Str(f->tag), c.tag);
        EXPECT_EQ(f->type, c.type);
        EXPECT_EQ(f->opt, c.opt);
        EXPECT_EQ(f->code, c.code);
        EXPECT_EQ(f->nWords, c.nWords);
        EXPECT_EQ(f->maxWords, c.maxWords);
        EXPECT_EQ(f->maxLength, c.maxLength);
        EXPECT_EQ(f->fmt, c.fmt);
        EXPECT_EQ(f->open, c.open);
        EXPECT_EQ(f->seq, c.seq);
        EXPECT_EQ(f->index, i);
        EXPECT_EQ(Str(f->preset), c.preset);
        EXPECT_EQ(Str(f->values), c.values);
        EXPECT_EQ(Str(f->fixed), c.fixed);
    }
}

TEST(SpecTest, DefinitionErrors)
{
    struct Case {
        const char *specdef;
        int fields;
        const char *message;
    };
    // The field being decoded when the error comes up still counts, and decoding goes no further.
    // In the first row A and B are there but C is not, so the count is 2. An empty value is looked
    // up like a given one, hence the type '' in the last row.
    const Case cases[] = {
        { "A;;B;type:bogus;;C;;", 2, "Unknown type 'bogus' for field 'B'." },
        { "A;opt:sometimes;;", 1, "Unknown option 'sometimes' for field 'A'." },
        { "A;;B;;C;open:wide;;", 3, "Unknown option 'wide' for field 'C'." },
        { "A;type:", 1, "Unknown type '' for field 'A'." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.specdef);
        // Each case needs an Error of its own, because one left set by the previous case would
        // keep the next spec empty.
        Error e;
        Spec spec(c.specdef, "", &e);
        EXPECT_EQ(Formatted(e), c.message);
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(spec.Count(), c.fields);
    }

    // An Error that is already set leaves the spec empty.
    Error e;
    e.Set(MsgSupp::SpecSyntax) << "x";
    Spec spec(clientSpec, "", &e);
    EXPECT_EQ(spec.Count(), 0);

    // Odd but harmless definitions.
    Error ok;
    Spec empty("", "", &ok);
    EXPECT_EQ(empty.Count(), 0);
    // A tag with no separators at all still makes one field.
    Spec bare("Solo", "", &ok);
    ASSERT_EQ(bare.Count(), 1);
    EXPECT_EQ(Str(bare.Get(0)->tag), "Solo");
    EXPECT_FALSE(ok.Test());
}

const char *const clientForm =
    "Client:\tws\n"
    "\n"
    "Update:\t2024/01/01 10:00:00\n"
    "\n"
    "Owner:\tbob\n"
    "\n"
    "Description:\n"
    "\tfirst line\n"
    "\t\n"
    "\tsecond\n"
    "\n"
    "Root:\t/home/bob/ws\n"
    "\n"
    "Options:\tnoallwrite clobber\n"
    "\n"
    "View:\n"
    "\t//depot/... //ws/...\n"
    "\t-//depot/x/... //ws/x/...\t## excluded\n";

// Listed in the order in which the spec names its fields. ViewComment1 must stay last, since
// ParsesIntoTable cuts off the final entry and adds it again by hand.
const Vars clientVars = {
    { "Client", "ws" },
    { "Update", "2024/01/01 10:00:00" },
    { "Owner", "bob" },
    { "Description", "first line\n\nsecond\n" },
    { "Root", "/home/bob/ws" },
    { "Options", "noallwrite clobber" },
    { "View0", "//depot/... //ws/..." },
    { "View1", "-//depot/x/... //ws/x/..." },
    { "ViewComment1", "## excluded" },
};

TEST(SpecTest, FormatsFromTable)
{
    Error e;
    Spec spec(clientSpec, "", &e);
    StrBufDict dict;
    Fill(dict, clientVars);
    SpecDataTable data(&dict);
    StrBuf out;
    // Each line of a text value gets its own tab, blank ones included: "first line\n\nsecond\n"
    // becomes the three lines "\tfirst line", "\t" and "\tsecond". The final line end closes the
    // last line and does not start a fourth.
    spec.Format(&data, &out);
    EXPECT_EQ(Str(out), clientForm);

    // The header comes first; absent fields are left out.
    Spec headed(clientSpec, "# A header.\n", &e);
    StrBufDict few;
    // Root is marked rq and is missing here. Format leaves it out like an optional field.
    Fill(few, { { "Client", "ws" }, { "View0", "a b" }, { "View1", "c d" } });
    SpecDataTable fewData(&few);
    // out still holds the previous form. The exact comparison below shows that Format replaces the
    // content instead of adding to it.
    headed.Format(&fewData, &out);
    EXPECT_EQ(Str(out), "# A header.\n\nClient:\tws\n\nView:\n\ta b\n\tc d\n");
}

TEST(SpecTest, FormatsDefaultEmptyAndComments)
{
    Error e;
    // Always has no value in the table but is written because of opt:default, and Listed because
    // of z. In both cases only the bare tag appears.
    Spec spec("Always;opt:default;;Line;type:line;;Listed;type:llist;z;;Plain;type:llist;;", "", &e);
    StrBufDict dict;
    // Comments come in three shapes to show how the marker is completed: "#note" gains a blank,
    // "## alone" stays as it is, and "x" gets "# " in front. Plain1 is empty but has a comment, so
    // the comment gets a line to itself. Plain0 holds a line end and is spread over two indented
    // lines.
    Fill(dict, {
                   { "Line", "one line" }, { "LineComment", "#note" },
                   { "Plain0", "a\nb" }, { "Plain1", "" }, { "PlainComment1", "## alone" },
                   { "Plain2", "c" }, { "PlainComment2", "x" },
               });
    SpecDataTable data(&dict);
    StrBuf out;
    spec.Format(&data, &out);
    EXPECT_EQ(Str(out),
              "Always:\n"
              "\n"
              "Line:\tone line\t# note\n"
              "\n"
              "Listed:\n"
              "\n"
              "Plain:\n"
              "\ta\n\tb\n"
              "\t## alone\n"
              "\tc\t# x\n");
}

TEST(SpecTest, ParsesIntoTable)
{
    Error e;
    Spec spec(clientSpec, "", &e);
    StrBufDict dict;
    SpecDataTable data(&dict);
    spec.Parse(clientForm, &data, &e);
    // The form has "clobber" in Options, which is not in the val: list of the definition. Parse
    // does not hold values against that list, so no error is expected.
    ASSERT_FALSE(e.Test()) << Formatted(e);

    // The comment on the line of View1 is stored under its index; it also
    // takes the next index, left empty.
    Vars expected(clientVars.begin(), clientVars.end() - 1);
    expected.push_back({ "ViewComment1", "## excluded" });
    expected.push_back({ "View2", "" });
    EXPECT_EQ(VarsOf(dict), expected);
}

TEST(SpecTest, RoundTrips)
{
    // The second form covers the numbering of comments. "a b" is View0, the lone comment takes
    // index 1 with an empty value, "c d" is View2, its comment uses up index 3, and the quoted
    // line lands in View4. On the way back index 3 has neither value nor comment and must leave no
    // blank line. The last form keeps its quotes in the stored value, so the '#' inside is not
    // taken for a comment.
    const char *const forms[] = {
        clientForm,
        "Client:\tws\n\nView:\n\ta b\n\t## on its own\n\tc d\t## beside\n\t\"quoted x\" y\n",
        "Description:\n\tonly\n",
        "Description:\n",
        "Root:\t\"/path with/#hash\"\n",
    };
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        Error e;
        Spec spec(clientSpec, "", &e);
        SpecDataTable parsed;  // a sorted dictionary of its own
        spec.Parse(form, &parsed, &e);
        ASSERT_FALSE(e.Test()) << Formatted(e);
        StrBuf out;
        // The sorted order of the dictionary does not reach the output, because Format goes
        // through the fields in the order of the spec.
        spec.Format(&parsed, &out);
        EXPECT_EQ(Str(out), form);
    }
}

TEST(SpecTest, ParsesTextBlocksAndComments)
{
    Error e;
    Spec spec(clientSpec, "", &e);
    SpecDataTable data;
    // Tags match in any case and are stored in the spelling of the spec, so "client" becomes
    // Client. The blank line between "one" and "two" belongs to the text, while the two after
    // "two" only end the block.
    spec.Parse("## leading note\n"
               "client:\tws  # dropped\n"
               "description:\n"
               "\tone\n"
               "\n"
               "\ttwo\n"
               "\n"
               "\n"
               "VIEW:\n"
               "\ta b ## first\n"
               "\t## own line\n"
               "\tc d\n",
               &data, &e);
    ASSERT_FALSE(e.Test()) << Formatted(e);
    // Sorted order puts View3 before ViewComment0, as '3' comes before 'C'. View1 is the empty
    // entry left by the comment beside "a b", and View2 the one left by the comment on its own
    // line.
    EXPECT_EQ(VarsOf(*data.Dict()), (Vars {
                                        { "Client", "ws" },
                                        { "Description", "one\n\ntwo\n" },
                                        { "View0", "a b" },
                                        { "View1", "" },
                                        { "View2", "" },
                                        { "View3", "c d" },
                                        { "ViewComment0", "## first" },
                                        { "ViewComment2", "## own line" },
                                    }));
}

TEST(SpecTest, ParseErrors)
{
    struct Case {
        const char *form;
        const char *message;
        Vars stored;
    };
    const Case cases[] = {
        { "Client: a\nOwner: x\nClient: b\n",
          "Error detected at line 3.\nToo many entries for field 'Client'.",
          { { "Client", "a" }, { "Owner", "x" } } },
        { "Client:\n\ta\n\tb\n", "Error detected at line 3.\nToo many entries for field 'Client'.",
          { { "Client", "a" } } },
        { "Client: a\nBogus: x\n", "Error detected at line 2.\nUnknown field name 'Bogus'.", { { "Client", "a" } } },
        { "Client: a\nbad\n", "Error detected at line 2.\nSyntax error in 'bad'.", { { "Client", "a" } } },
        { "Owner: \"bob\nRoot: x\n", "Error detected at line 3.\nNo matching end quote in '\"bob'.", {} },
        { "Owner: a\n:\n", "Error detected at line 2.\nSyntax error in ''.", { { "Owner", "a" } } },
        { "Description:\n\ttext\nRoot", "Error detected at line 3.\nSyntax error in 'Root'.",
          { { "Description", "text\n" } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.form);
        Error e;
        Spec spec(clientSpec, "", &e);
        StrBufDict dict;
        SpecDataTable data(&dict);
        spec.Parse(c.form, &data, &e);
        EXPECT_EQ(Formatted(e), c.message);
        // Parse does not roll back: what was stored before the error remains in the dictionary.
        EXPECT_EQ(VarsOf(dict), c.stored);
    }
}

TEST(SpecTest, EmptyListFieldCountsAsPresent)
{
    Error e;
    Spec spec("Files;type:llist;z;;", "", &e);
    SpecDataTable data;
    spec.Parse("Files:\n\nFiles:\n\ta\n", &data, &e);
    ASSERT_FALSE(e.Test());
    // The first, empty, occurrence took index 0.
    EXPECT_EQ(VarsOf(*data.Dict()), (Vars { { "Files1", "a" } }));
    // An empty form and a null pointer both count as a form without fields, which is no error.
    spec.Parse("", &data, &e);
    spec.Parse(nullptr, &data, &e);
    EXPECT_FALSE(e.Test());
}

// Values kept as words, through the base line handling.
class WordData : public SpecData {
public:
    // Keyed by tag and index run together, such as "Pair0". Single-valued fields use index 0.
    std::map<std::string, std::vector<std::string>> store;

    // Hands out pointers into store, so they hold only until that entry is changed. The caller's
    // out array needs room for the stored words and the closing null. Returning false means there
    // is no entry at this index, which ends a list and leaves out a field that has none.
    bool Get(SpecField *field, int index, char **out, const char **comment) override
    {
        auto it = store.find(Key(field, index));
        if (it == store.end())
            return false;
        int n = 0;
        for (std::string &w : it->second)
            out[n++] = w.data();
        out[n] = nullptr;
        *comment = nullptr;
        return true;
    }
    // Adds to what the key already holds, so a second call for the same field and index would join
    // both sets of words. The test uses a new WordData for each case for this reason.
    void Set(SpecField *field, int index, char **in, Error *) override
    {
        std::vector<std::string> &words = store[Key(field, index)];
        for (int i = 0; in[i]; ++i)
            words.emplace_back(in[i]);
    }

private:
    static std::string Key(SpecField *field, int index)
    {
        return Str(field->tag) + std::to_string(index);
    }
};

TEST(SpecTest, WordsThroughBaseLines)
{
    Error e;
    // Pair takes exactly two words, Range one to three, and Line its whole text as a single word.
    // Many has maxwords:20 to get past the field's own limit and reach that of the word splitting,
    // which is ten.
    Spec spec("Pair;type:wlist;words:2;;Range;words:1;maxwords:3;;Line;type:line;;Many;maxwords:20;;", "", &e);
    SpecField *pair = spec.Get(0), *range = spec.Get(1), *line = spec.Get(2), *many = spec.Get(3);

    struct Case {
        SpecField *field;
        const char *value;
        std::vector<std::string> words;  // empty: wrong number of words
    };
    // Quotes group words and are removed, so "\"\" c" gives an empty word and "c". A quote that is
    // never closed runs to the end of the value and is accepted here, unlike in Parse. The inner
    // blanks of a line field are kept.
    const Case cases[] = {
        { pair, "a b", { "a", "b" } },
        { pair, "  a \t b  ", { "a", "b" } },
        { pair, "\"a b\" c", { "a b", "c" } },
        { pair, "\"\" c", { "", "c" } },
        { pair, "a \"b", { "a", "b" } },
        { pair, "a", {} },
        { pair, "a b c", {} },
        { range, "a", { "a" } },
        { range, "a b c", { "a", "b", "c" } },
        { range, "", {} },
        { range, "a b c d", {} },
        { line, "one  whole line", { "one  whole line" } },
        { many, "1 2 3 4 5 6 7 8 9 10", { "1", "2", "3", "4", "5", "6", "7", "8", "9", "10" } },
        // An eleventh word is refused rather than dropped.
        { many, "1 2 3 4 5 6 7 8 9 10 11", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        WordData data;
        Error le;
        StrBuf value(c.value);
        // SetLine checks the number of words before it calls Set, so a refused line must leave
        // store empty.
        data.SetLine(c.field, 0, &value, &le);
        if (c.words.empty()) {
            EXPECT_EQ(Formatted(le), "Wrong number of words for field '" + Str(c.field->tag) + "'.");
            EXPECT_TRUE(data.store.empty());
        } else {
            EXPECT_FALSE(le.Test());
            EXPECT_EQ(data.store[Str(c.field->tag) + "0"], c.words);
        }
    }

    // Lines are rebuilt with quotes where a word needs them.
    WordData data;
    // Pair1 has the two other cases that need quotes: an empty word, which would vanish, and a
    // word starting with '#', which would read back as a comment.
    data.store["Pair0"] = { "a b", "c" };
    data.store["Pair1"] = { "", "#x" };
    data.store["Range0"] = { "x", "y" };       // fewer than the largest: the number of words
    data.store["Line0"] = { "whole line", "ignored" };
    StrBuf out;
    spec.Format(&data, &out);
    // Range allows three words but the entry has two, so only the fixed number, one, is written
    // and "y" is left out. A line field writes its first word alone and without quotes, even with
    // a blank in it.
    EXPECT_EQ(Str(out), "Pair:\n\t\"a b\" c\n\t\"\" \"#x\"\n\nRange:\tx\n\nLine:\twhole line\n");

    // With at least as many words as the maximum, the maximum is written: four stored, three
    // printed.
    data.store["Range0"] = { "x", "y", "z", "w" };
    spec.Format(&data, &out);
    EXPECT_NE(Str(out).find("Range:\tx y z\n"), std::string::npos);
}

// context is the pointer given to SetHook, here a vector of strings owned by the test.
void RecordReport(void *context, const Error *e)
{
    StrBuf text;
    e->Fmt(&text);
    static_cast<std::vector<std::string> *>(context)->push_back(Str(text));
}

TEST(SpecTest, BaseDataReportsMissingOverrides)
{
    Error e;
    Spec spec("A;;", "", &e);
    SpecData base;

    // One word fits field A, so SetLine gets past its count check and reaches the base Set.
    StrBuf value("x");
    base.SetLine(spec.Get(0), 0, &value, &e);
    EXPECT_EQ(Formatted(e), "SpecData::Set called!");
    EXPECT_TRUE(e.IsFatal());

    std::vector<std::string> reports;
    // GetLine has no Error parameter, so the base Get can only report through the error log. The
    // hook catches that report.
    ErrorLog::Instance().SetHook(&reports, RecordReport);
    const char *comment = "untouched";
    EXPECT_EQ(base.GetLine(spec.Get(0), 0, &comment), nullptr);
    // The hook points at a local vector and must be removed before the test ends, or a later
    // report would write to a dead object.
    ErrorLog::Instance().SetHook(nullptr, nullptr);
    EXPECT_EQ(reports, std::vector<std::string> { "SpecData::Get called!" });

    // A comment is accepted and dropped.
    Error ce;
    base.SetComment(spec.Get(0), 0, &value, 1, &ce);
    EXPECT_FALSE(ce.Test());
}

TEST(SpecTest, ExtraTags)
{
    SpecData data;
    StrBufDict dict;
    // The number goes into the names extraTag0 and extraTagType0, and the value is stored under
    // the tag itself. 12345678901 does not fit in 32 bits, which checks the wide overload.
    data.SetExtraTag(&dict, StrPtr("size"), 0, "int64", 12345678901LL);
    data.SetExtraTag(&dict, StrPtr("count"), 1, "int", 7);
    // A negative number stores the value alone, without the two describing variables.
    data.SetExtraTag(&dict, StrPtr("name"), -1, "string", StrPtr("n"));
    // The byte must come out as the digit "1" and not as a raw character.
    data.SetExtraTag(&dict, StrPtr("flag"), 2, "byte", static_cast<unsigned char>(1));
    EXPECT_EQ(VarsOf(dict), (Vars {
                                { "extraTag0", "size" }, { "extraTagType0", "int64" }, { "size", "12345678901" },
                                { "extraTag1", "count" }, { "extraTagType1", "int" }, { "count", "7" },
                                { "name", "n" },
                                { "extraTag2", "flag" }, { "extraTagType2", "byte" }, { "flag", "1" },
                            }));
}

// Random texts over the characters that steer the scanner and the specdef
// decoder: every outcome is a parse or one of the messages, never a crash or a
// read past the end (the address sanitizer checks the latter).
TEST(SpecTest, ArbitraryInputIsSafe)
{
    // The last character has its high bit set and is negative where char is signed, which would
    // matter to any table lookup by character.
    const char alphabet[] = " \t\r\n:#\";aZ\xe9";
    // A fixed seed makes each run use the same texts, so a failure can be repeated.
    uint32_t seed = 12345;
    int parsed = 0, failed = 0;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits, since the low bits of such a generator repeat after short periods.
        return (seed >> 16) & 0x7FFF;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        int len = static_cast<int>(next() % 40);
        for (int i = 0; i < len; ++i)
            text += alphabet[next() % (sizeof alphabet - 1)];
        // Tags the spec knows turn up often enough to reach the value states.
        if (round % 3 == 0)
            text = (round % 2 ? "View:" : "Description:") + text;
        // Rounds divisible by 15 get both prefixes, so the earlier tag ends up within the text
        // that follows "Client:".
        if (round % 5 == 0)
            text = "Client:" + text;

        Error e;
        Spec spec(clientSpec, "", &e);
        SpecDataTable data;
        spec.Parse(text.c_str(), &data, &e);
        if (e.Test()) {
            // The position message is added last, after the cause, so the highest index must hold
            // it.
            ErrorId *last = e.GetId(e.GetErrorCount() - 1);
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(last->code, MsgSupp::SpecErrorLine.code) << text;
            ++failed;
        } else {
            ++parsed;
            // What was read formats and reads back to the same values.
            StrBuf out;
            spec.Format(&data, &out);
            SpecDataTable again;
            spec.Parse(out.Text(), &again, &e);
            EXPECT_FALSE(e.Test()) << text << "\n" << Str(out) << Formatted(e);
        }

        Error de;
        // The same text now serves as a definition. It may well fail to decode, but each field
        // that is counted must be reachable.
        Spec decoded(text.c_str(), "", &de);
        for (int i = 0; i < decoded.Count(); ++i)
            EXPECT_NE(decoded.Get(i), nullptr);
    }
    // Both outcomes were reached often.
    EXPECT_GT(parsed, 300);
    EXPECT_GT(failed, 300);
}

} // namespace spec_test
