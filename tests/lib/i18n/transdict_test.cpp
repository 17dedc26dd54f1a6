#include "lib/i18n/transdict.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/i18n/charsetcvt.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"

namespace transdict_test {

using Vars = std::vector<std::pair<std::string, std::string>>;

const std::string kEuro = "\xE2\x82\xAC";

std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.ULength());
}

StrPtr View(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

std::string Lookup(StrDict &d, const std::string &name)
{
    StrPtr *v = d.GetVar(View(name));
    return v ? Str(*v) : "<none>";
}

std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Str(out);
}

Vars Iterated(StrDict &d)
{
    Vars out;
    StrDictIterator *it = d.GetIterator();
    StrPtr var, val;
    for (; it->Get(var, val); it->Next())
        out.emplace_back(Str(var), Str(val));
    return out;
}

// A TransDict over a UTF-8 dictionary, read in ISO-8859-1.
struct Latin1Reader {
    Latin1Reader()
        : dict(&target, CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, CharSetApi::CS_ISO8859_1), &e)
    {
    }

    StrBufDict target;
    Error e;
    TransDict dict;
};

TEST(TransDict, EuroDoesNotTranslateToLatin1)
{
    Latin1Reader r;
    r.target.SetVar("desc", kEuro.c_str());

    EXPECT_EQ(r.dict.GetVar("desc"), nullptr);
    EXPECT_EQ(Str(r.dict.Failed()), kEuro);
    EXPECT_EQ(r.dict.LastError(), CharSetCvt::NOMAPPING);
    EXPECT_TRUE(r.e.CheckId(MsgSupp::NoTrans));
    EXPECT_EQ(r.e.GetSeverity(), E_WARN);
    EXPECT_EQ(r.e.GetErrorCount(), 1);
    EXPECT_EQ(Text(r.e), "No Translation for parameter 'desc' value 'E282AC'!");
    EXPECT_EQ(r.dict.GetCount(), 0);

    // A required lookup of the same variable reports the warning once.
    EXPECT_EQ(r.dict.GetVar("desc", &r.e), nullptr);
    EXPECT_EQ(r.e.GetErrorCount(), 1);
    EXPECT_EQ(Text(r.e), "No Translation for parameter 'desc' value 'E282AC'!");

    // ... and into another Error, it reports it there.
    Error mine;
    EXPECT_EQ(r.dict.GetVar("desc", &mine), nullptr);
    EXPECT_EQ(Text(mine), "No Translation for parameter 'desc' value 'E282AC'!");

    // The view for people substitutes instead.
    TransDictQues ques(r.dict);
    EXPECT_EQ(Lookup(ques, "desc"), "?");
    EXPECT_EQ(Lookup(ques, "desc"), "?");
    EXPECT_EQ(Lookup(ques, "absent"), "<none>");
}

TEST(TransDict, PlainTextTranslatesAndIsCached)
{
    Latin1Reader r;
    r.target.SetVar("user", "alice");
    r.target.SetVar("name", "caf\xC3\xA9");

    EXPECT_EQ(Lookup(r.dict, "user"), "alice");
    EXPECT_EQ(Lookup(r.dict, "name"), "caf\xE9");
    EXPECT_EQ(r.dict.LastError(), 0);
    EXPECT_FALSE(r.e.Test());
    EXPECT_EQ(r.dict.GetCount(), 2);

    // The second lookup does not go to the target.
    r.target.Clear();
    StrPtr *first = r.dict.GetVar("user");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Str(*first), "alice");
    EXPECT_EQ(r.dict.GetVar("user"), first);
    EXPECT_EQ(r.dict.GetCount(), 2);

    // Clearing the cache sends lookups to the target again.
    r.dict.Clear();
    EXPECT_EQ(r.dict.GetVar("user"), nullptr);
    EXPECT_EQ(r.dict.LastError(), 0);
    EXPECT_FALSE(r.e.Test());
}

TEST(TransDict, SetVarStoresTheTargetsCharset)
{
    Latin1Reader r;
    r.dict.SetVar("name", "\xE9t\xE9");
    EXPECT_EQ(Lookup(r.target, "name"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(r.target.GetCount(), 1);
    // The cache keeps the reader's form.
    EXPECT_EQ(Lookup(r.dict, "name"), "\xE9t\xE9");
    EXPECT_FALSE(r.e.Test());

    // Numeric and indexed setters go the same way.
    r.dict.SetVar(StrPtr("rev"), 0, 7);
    EXPECT_EQ(Lookup(r.target, "rev0"), "7");
}

TEST(TransDict, UntranslatableWriteLeavesTheTargetUnchanged)
{
    // Reader in UTF-8 over an ISO-8859-1 dictionary: the euro cannot be stored.
    StrBufDict target;
    Error e;
    TransDict dict(&target, CharSetCvt::MakeConverter(CharSetApi::CS_ISO8859_1, CharSetApi::CS_UTF8), &e);

    dict.SetVar("desc", ("price " + kEuro).c_str());
    EXPECT_EQ(target.GetCount(), 0);
    EXPECT_EQ(dict.GetCount(), 0);
    EXPECT_EQ(Str(dict.Failed()), "price " + kEuro);
    EXPECT_EQ(Text(e), "No Translation for parameter 'desc' value '707269636520E282AC'!");

    // A name that cannot be written in the target's charset is not looked up.
    target.SetVar("x", "1");
    EXPECT_EQ(dict.GetVar(View(kEuro)), nullptr);
    EXPECT_EQ(Str(dict.Failed()), kEuro);
    EXPECT_EQ(Text(e), "No Translation for parameter '" + kEuro + "' value 'E282AC'!");

    // A good write afterwards clears the report.
    dict.SetVar("desc", "price \xC3\xA9");
    EXPECT_EQ(Lookup(target, "desc"), "price \xE9");
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(dict.LastError(), 0);
}

TEST(TransDict, PartialCharacterIsATranslationFailure)
{
    Latin1Reader r;
    r.target.SetVar("desc", "ab\xC3");
    EXPECT_EQ(r.dict.GetVar("desc"), nullptr);
    EXPECT_EQ(r.dict.LastError(), CharSetCvt::PARTIALCHAR);
    EXPECT_EQ(Text(r.e), "No Translation for parameter 'desc' value '6162C3'!");
    TransDictQues ques(r.dict);
    EXPECT_EQ(ques.GetVar("desc"), nullptr);
}

TEST(TransDict, AbsentRequiredVariableKeepsTheUsualMessage)
{
    Latin1Reader r;
    // A failure first, so that an absent variable must not inherit it.
    r.target.SetVar("desc", kEuro.c_str());
    EXPECT_EQ(r.dict.GetVar("desc"), nullptr);

    Error mine;
    EXPECT_EQ(r.dict.GetVar("missing", &mine), nullptr);
    EXPECT_EQ(Text(mine), "Required parameter 'missing' not set!");
    EXPECT_TRUE(mine.CheckId(MsgSupp::NoParm));
    EXPECT_FALSE(r.e.Test());
}

TEST(TransDict, EveryOperationClearsTheReportFirst)
{
    Latin1Reader r;
    r.target.SetVar("ok", "fine");
    r.e.Set(MsgSupp::NoParm) << "earlier";
    EXPECT_EQ(Lookup(r.dict, "ok"), "fine");
    EXPECT_FALSE(r.e.Test());
    EXPECT_EQ(r.e.GetSeverity(), E_EMPTY);

    // Without an Error to report into, failures are still recorded.
    StrBufDict target;
    target.SetVar("desc", kEuro.c_str());
    TransDict quiet(&target, CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, CharSetApi::CS_ISO8859_1));
    EXPECT_EQ(quiet.GetVar("desc"), nullptr);
    EXPECT_EQ(quiet.LastError(), CharSetCvt::NOMAPPING);
    Error mine;
    EXPECT_EQ(quiet.GetVar("desc", &mine), nullptr);
    EXPECT_EQ(Text(mine), "No Translation for parameter 'desc' value 'E282AC'!");
}

TEST(TransDict, IndexedReadSubstitutesWhatDoesNotTranslate)
{
    Latin1Reader r;
    r.target.SetVar("ok", "caf\xC3\xA9");
    r.target.SetVar("bad", kEuro.c_str());
    r.target.SetVar(View("n" + kEuro), View(std::string("v")));
    r.target.SetVar(View("m" + kEuro), View(kEuro));

    struct Case {
        int index;
        const char *name;
        const char *value;
        const char *report;  // "" for none
    };
    const Case cases[] = {
        {0, "ok", "caf\xE9", ""},
        {1, "bad", "untranslatable", "No Translation for parameter 'bad' value 'E282AC'!"},
        {2, "variable2", "v", "No Translation for parameter 'variable2' value '6EE282AC'!"},
        // Both fail: the value's report is the last one.
        {3, "variable3", "untranslatable", "No Translation for parameter 'variable3' value 'E282AC'!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        StrPtr var, val;
        ASSERT_TRUE(r.dict.DoGetVarAt(c.index, var, val));
        EXPECT_EQ(Str(var), c.name);
        EXPECT_EQ(Str(val), c.value);
        EXPECT_EQ(Text(r.e), c.report);
        EXPECT_EQ(r.dict.LastError() != 0, *c.report != 0);
    }
    StrPtr var, val;
    EXPECT_FALSE(r.dict.DoGetVarAt(4, var, val));

    // The iterator walks them all, with the substitutes.
    EXPECT_EQ(Iterated(r.dict), (Vars{{"ok", "caf\xE9"},
                                      {"bad", "untranslatable"},
                                      {"variable2", "v"},
                                      {"variable3", "untranslatable"}}));
}

TEST(TransDictQues, IndexedReadLeavesOutWhatDoesNotConvert)
{
    Latin1Reader r;
    r.target.SetVar("a", "1");
    r.target.SetVar("cut", "x\xE2\x82");
    r.target.SetVar("euro", kEuro.c_str());
    r.target.SetVar("b", "caf\xC3\xA9");
    TransDictQues ques(r.dict);

    StrPtr var, val;
    ASSERT_TRUE(ques.DoGetVarAt(0, var, val));
    EXPECT_EQ(Str(var), "a");
    EXPECT_FALSE(ques.DoGetVarAt(1, var, val));
    EXPECT_FALSE(ques.DoGetVarAt(2, var, val));
    ASSERT_TRUE(ques.DoGetVarAt(3, var, val));
    EXPECT_EQ(Str(val), "caf\xE9");
    EXPECT_FALSE(ques.DoGetVarAt(4, var, val));

    // The walk steps over them instead of ending there.
    EXPECT_EQ(Iterated(ques), (Vars{{"a", "1"}, {"b", "caf\xE9"}}));
    EXPECT_EQ(Iterated(ques), (Vars{{"a", "1"}, {"b", "caf\xE9"}}));

    // By name, the euro becomes '?'; nothing is ever reported.
    EXPECT_EQ(Lookup(ques, "euro"), "?");
    EXPECT_EQ(Lookup(ques, "cut"), "<none>");
    EXPECT_FALSE(r.e.Test());
    EXPECT_EQ(ques.Target(), &r.target);
}

// A UTF-16 reader: names and values with NUL bytes pass whole. (Written names
// go to the target unchanged, so such a reader only reads.)
TEST(TransDict, Utf16ReaderKeepsEmbeddedNuls)
{
    StrBufDict target;
    target.SetVar("k", "A\xC3\xA9");
    Error e;
    TransDict dict(&target, CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, CharSetApi::CS_UTF16LE), &e);
    EXPECT_EQ(Lookup(dict, std::string("k\0", 2)), std::string("A\0\xE9\0", 4));
    EXPECT_FALSE(e.Test());
}

} // namespace transdict_test