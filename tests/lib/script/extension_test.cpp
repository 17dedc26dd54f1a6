// The extension base: a callback's first result as a plain value, and the
// caller data's error notification.
#include "tests/lib/script/scripttesthelp.h"

#include "lib/script/ext/extension.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/msgs/msgsupp.h"

#include <unordered_map>

using scripttest::Text;

namespace {

using StringMap = std::unordered_map<std::string, std::string>;

// The tests run Lua callbacks through an Extension and look at the std::any that comes back. Each
// callback case supplies a function body, which is wrapped into a global cb, and Describe turns
// the result into text that can be compared. Caller data with a counting errorNotify is moved into
// the extension, so the tests also see whether the host was told of a failure. The last tests
// cover a callback that raises, the defaults of the caller data and an unknown language number.
struct CallbackCase {
    const char *name;
    const char *body;       // the callback's body
    const char *expected;   // "empty", "int:2", "bool:true", "string:2", "map:a=x"
};

// The pointer form of any_cast gives null unless the stored type matches exactly, so a bool is not
// mistaken for an int and the order of the checks does not matter.
std::string Describe(const std::any &value)
{
    if (!value.has_value())
        return "empty";
    if (const int *i = std::any_cast<int>(&value))
        return "int:" + std::to_string(*i);
    if (const bool *b = std::any_cast<bool>(&value))
        return std::string("bool:") + (*b ? "true" : "false");
    if (const std::string *s = std::any_cast<std::string>(&value))
        return "string:" + *s;
    if (const StringMap *m = std::any_cast<StringMap>(&value)) {
        std::string out = "map:";
        // The map has no fixed order, so expected texts are stable only for tables with one entry.
        for (const auto &[k, v] : *m)
            out += k + "=" + v;
        return out;
    }
    return "other";
}

class ExtensionCallbackTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(ExtensionCallbackTest, FirstResultBecomesAPlainValue)
{
    const CallbackCase &c = GetParam();
    int notified = 0;
    auto data = std::make_unique<ExtensionCallerData>();
    // The counter is captured by reference; it is declared before the extension and so outlives
    // it.
    data->errorNotify = [&] { ++notified; };
    Error e;
    Extension extension(zqscript::LANG_LUA53, 20191, Extension::CallerDataSlot(std::move(data)), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Defines cb as a global, the name under which RunCallBack looks it up.
    ASSERT_TRUE(extension.DoString((std::string("function cb() ") + c.body + " end").c_str(), &e));
    EXPECT_EQ(Describe(extension.RunCallBack("cb", &e)), c.expected);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(notified, 0);
}

// Only the first result counts, and its Lua type decides: '2' stays a string and 2.0 is a float,
// which gives an empty value even though it is integral. A wide integer keeps its low 32 bits:
// 4294967298 is 2^32 + 2 and becomes 2.
const CallbackCase kCallbacks[] = {
    {"Integer", "return 2", "int:2"},
    {"IntegerFirstOnly", "return 7, 'x'", "int:7"},
    {"WideIntegerTruncated", "return 4294967298", "int:2"},
    {"Float", "return 2.0", "empty"},
    {"FloatFraction", "return 2.5", "empty"},
    {"String", "return '2'", "string:2"},
    {"Boolean", "return true", "bool:true"},
    {"Table", "return {a = 'x'}", "map:a=x"},
    {"Nothing", "", "empty"},
    {"Nil", "return nil", "empty"},
    {"Function", "return print", "empty"},
};

INSTANTIATE_TEST_SUITE_P(Results, ExtensionCallbackTest, ::testing::ValuesIn(kCallbacks),
                         [](const ::testing::TestParamInfo<CallbackCase> &info) { return info.param.name; });

TEST(ExtensionTest, AFailingCallbackNotifiesTheHostOnce)
{
    int notified = 0;
    auto data = std::make_unique<ExtensionCallerData>();
    data->errorNotify = [&] { ++notified; };
    Error e;
    Extension extension(zqscript::LANG_LUA53, 20191, Extension::CallerDataSlot(std::move(data)), &e);
    ASSERT_TRUE(extension.DoString("function cb() error('refused') end", &e));
    // A raised error yields an empty value, fills e with the Lua message and calls errorNotify
    // once.
    EXPECT_FALSE(extension.RunCallBack("cb", &e).has_value());
    EXPECT_TRUE(e.CheckId(MsgScript::ScriptRuntimeError));
    EXPECT_NE(Text(e).find("refused"), std::string::npos);
    EXPECT_EQ(notified, 1);
}

TEST(ExtensionTest, DefaultCallerDataAnswersAndUnknownLanguageFails)
{
    // No handler is assigned here, so these calls reach the defaults.
    ExtensionCallerData data;
    EXPECT_TRUE(data.progress("x", 1, 2));
    EXPECT_EQ(std::get<1>(data.request("x")), "Success");
    EXPECT_FALSE(data.query("a", "b", 1));

    Error e;
    // The constructor reports the bad language through e and still leaves an object, on which
    // RunCallBack gives an empty value.
    Extension extension(2, 20191, std::nullopt, &e);
    EXPECT_TRUE(e.CheckIds(MsgSupp::InternalError));
    EXPECT_TRUE(e.CheckIds(MsgScript::DevErr));
    EXPECT_NE(Text(e).find("Programming error:  Extension::Extension() bad case!"), std::string::npos);
    EXPECT_FALSE(extension.RunCallBack("cb", &e).has_value());
}

}  // namespace
