/*
 * Checks both directions of the JSON exchange with an agent: variables written as one compact
 * request line, and a reply line turned into an outcome, a pass flag, an error text and copied
 * variables. The tests are mostly tables, and two helpers flatten an Error and a dictionary to
 * plain strings so that a row can state its expectation as text. The request tests compare with
 * fixed lines and with what nlohmann::json dumps for the same variables. That second comparison
 * asks TypeOf how to type each value, so it proves spelling, escaping and order, while the typing
 * rule itself rests on the ValueTyping table.
 */
#include "lib/client/devedozjson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/support/error.h"
#include "lib/support/strdict.h"

namespace devedoz_json_test {

// Gives "" for an Error that is not set, so an empty expected message in a table means that no
// error was raised. Trailing line feeds are cut so that expected texts can be written without
// them.
std::string Formatted(const Error &e)
{
    if (!e.Test())
        return "";
    StrBuf out;
    e.Fmt(&out);
    std::string text(out.Text(), static_cast<size_t>(out.Length()));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Walks the dictionary by index until GetVar finds no more entries and joins them as "name=value"
// with semicolons, in the dictionary's own order. Expected strings therefore depend on that order
// as well as on the content.
std::string Pairs(StrDict &dict)
{
    std::string out;
    StrPtr var, val;
    for (int i = 0; dict.GetVar(i, var, val); ++i) {
        if (!out.empty())
            out += ';';
        out += std::string(var.Text(), static_cast<size_t>(var.Length())) + "=" +
               std::string(val.Text(), static_cast<size_t>(val.Length()));
    }
    return out;
}

TEST(DevEdozJson, ValueTyping)
{
    struct Case {
        const char *text;
        int type;
    };
    using J = DevEdozJson;
    // A text counts as an integer when it is the plain decimal spelling of a signed 64-bit number.
    // "0123", "-0" and "+5" stay strings because a number would be written back as 123, 0 and 5
    // and lose characters. The two rows ending in 5807 and 5808 with their signs are the exact
    // limits of the range. Booleans are matched by case, so "True" is a string.
    const Case cases[] = {
        {"0", J::DJT_INTEGER},
        {"-12", J::DJT_INTEGER},
        {"1666", J::DJT_INTEGER},
        {"9223372036854775807", J::DJT_INTEGER},
        {"-9223372036854775808", J::DJT_INTEGER},
        {"9223372036854775808", J::DJT_STRING},   // beyond 64 bits
        {"12345678901234567890123456789012", J::DJT_STRING},  // a digest
        {"0123", J::DJT_STRING},
        {"00", J::DJT_STRING},
        {"-0", J::DJT_STRING},
        {"-012", J::DJT_STRING},
        {"+5", J::DJT_STRING},
        {" 7", J::DJT_STRING},
        {"7 ", J::DJT_STRING},
        {"-", J::DJT_STRING},
        {"1.5", J::DJT_STRING},
        {"12a", J::DJT_STRING},
        {"0x10", J::DJT_STRING},
        {"", J::DJT_STRING},
        {"true", J::DJT_BOOLEAN},
        {"false", J::DJT_BOOLEAN},
        {"True", J::DJT_STRING},
        {"FALSE", J::DJT_STRING},
        {"null", J::DJT_STRING},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DevEdozJson::TypeOf(StrPtr(c.text)), c.type) << '"' << c.text << '"';
}

TEST(DevEdozJson, RequestIsCompactSortedAndTyped)
{
    StrBufDict vars;
    vars.SetVar("port", "1666");
    vars.SetVar("devEdoz", "add");
    vars.SetVar("clientRoot", "/ws one");
    // The upper-case name comes first in the expected line: names are ordered by byte value, where
    // 'Z' precedes every lower-case letter.
    vars.SetVar("Zeta", "x");
    vars.SetVar("digest", "0123456789ABCDEF0123456789ABCDEF");
    vars.SetVar("rev", "0123");
    vars.SetVar("writable", "true");
    vars.SetVar("size", "-12");
    vars.SetVar("name", "caf\xc3\xa9 \"q\"\\\n");
    // The literal is split after \xff because 'b' is a hex digit and would be read as part of the
    // escape. The byte 0xff cannot occur in UTF-8, so the request carries U+FFFD (ef bf bd) in its
    // place.
    vars.SetVar("bad", "a\xff" "b");
    vars.SetVar("port", "ssl:host:1666");  // the later value wins
    StrBuf line;
    DevEdozJson::WriteRequest(&vars, line);
    // The 32-digit digest and "0123" stay quoted while -12 and true are bare, which is the typing
    // rule seen from the output side. The line holds no line feed of its own; an embedded one in
    // "name" is escaped as \n.
    EXPECT_STREQ(line.Text(),
                 "{\"Zeta\":\"x\",\"bad\":\"a\xef\xbf\xbd" "b\",\"clientRoot\":\"/ws one\","
                 "\"devEdoz\":\"add\",\"digest\":\"0123456789ABCDEF0123456789ABCDEF\","
                 "\"name\":\"caf\xc3\xa9 \\\"q\\\"\\\\\\n\",\"port\":\"ssl:host:1666\",\"rev\":\"0123\","
                 "\"size\":-12,\"writable\":true}");

    StrBuf quit;
    DevEdozJson::WriteQuit(quit);
    EXPECT_STREQ(quit.Text(), "{\"devEdoz\":\"quit\"}");
    // The quit text is 18 characters long, so 19 includes a line feed that is not part of the
    // buffer.
    EXPECT_EQ(quit.Length() + 1, 19);  // with its line feed
}

// Requests in well-formed UTF-8 are written without the JSON writer; the
// writer is the oracle for what they must read.
TEST(DevEdozJson, RequestIsWrittenAsTheJsonWriterWritesIt)
{
    using Vars = std::vector<std::pair<std::string, std::string>>;
    // The rows cover an empty request, typed and untyped values, control characters, multi-byte
    // names, an empty name, both sides of the 64-bit limit and a repeated name. The explicit
    // length 12 is one more than the 11 characters spelled out and takes in the literal's closing
    // NUL, so that value ends with a zero byte. New rows must be valid UTF-8, because dump()
    // throws on anything else by default.
    const std::vector<Vars> cases = {
        {},
        {{"devEdoz", "add"}, {"path", "X:\\ws\\d/a b.txt"}, {"rev", "12"}, {"fileSize", "0"}, {"server", "59"}},
        {{"c", std::string("\x01\x1f\x7f\b\t\n\f\r\"\\/", 12)}, {"nul", std::string("a\0b", 3)}},
        {{"caf\xc3\xa9", "\xe6\x97\xa5\xf0\x9f\x98\x80"}, {"", ""}, {"B", "x"}, {"a", "y"}, {"\xc3\xa9", "z"}},
        {{"n", "-9223372036854775808"}, {"m", "9223372036854775808"}, {"o", "007"}, {"t", "true"}, {"f", "False"}},
        {{"k", "first"}, {"k", "second"}},
    };
    for (const Vars &vars : cases) {
        StrBufDict dict;
        // Starts as an object rather than a default value, which would dump as "null" and fail the
        // row without variables, where "{}" is expected.
        nlohmann::json expected = nlohmann::json::object();
        for (const auto &[name, value] : vars) {
            // Name and value are passed with their lengths, since a value such as "a\0b" would
            // otherwise end at its first zero byte.
            dict.SetVar(StrPtr(name.data(), static_cast<int>(name.size())),
                        StrPtr(value.data(), static_cast<int>(value.size())));
            const StrPtr text(value.data(), static_cast<int>(value.size()));
            switch (DevEdozJson::TypeOf(text)) {
            // std::stoll throws when a number is out of range. It is reached just for texts typed
            // as integers, so 9223372036854775808 goes to the default branch and is kept as a
            // string.
            case DevEdozJson::DJT_INTEGER: expected[name] = std::stoll(value); break;
            case DevEdozJson::DJT_BOOLEAN: expected[name] = value == "true"; break;
            default: expected[name] = value;
            }
        }
        StrBuf line;
        DevEdozJson::WriteRequest(&dict, line);
        // Compared by length, so bytes after an embedded zero would count too. For the row that
        // sets "k" twice, both sides hold "second", as the later assignment replaces the earlier
        // one.
        EXPECT_EQ(std::string(line.Text(), static_cast<size_t>(line.Length())), expected.dump());
    }
}

// Each row feeds one reply line to Classify together with the operation it answers. The operation
// matters because a member of that name with the value "pass" also hands the work back to the
// client.
TEST(DevEdozReply, Classification)
{
    struct Case {
        const char *line;
        const char *operation;
        int outcome;
        bool pass;
        const char *message;  // "" for none
        const char *results;  // copied members, or "-" when none are copied
    };
    // The outcome is 0 for success and otherwise the reply's own number, or 1 where it gives none.
    // 4294967297 is 2^32 + 1 and comes out as 1, while its copied text keeps every digit. A
    // "checkFile":"pass" sets the flag beside "result":false but not beside "result":"error".
    // Members are copied when no error is raised, and then just strings, integers and booleans:
    // the row with 1.5, a list and a null loses those three.
    const Case cases[] = {
        {"{\"result\":true}", "add", 0, false, "", "result=true"},
        {"{\"result\":\"success\"}", "add", 0, false, "", "result=success"},
        {"{\"result\":\"pass\"}", "add", 0, true, "", "result=pass"},
        {"{\"result\":\"error\"}", "add", 1, false, "", "result=error"},
        {"{\"result\":false}", "add", 1, false, "", "result=false"},
        {"{\"result\":2}", "add", 2, false, "", "result=2"},
        {"{\"result\":-1}", "add", -1, false, "", "result=-1"},
        {"{\"result\":4294967297}", "add", 1, false, "", "result=4294967297"},
        {"{\"result\":0}", "add", 0, false, "", "result=0"},
        {"{\"result\":false,\"error\":\"disk full\"}", "add", 1, false, "DevEdoz Error: disk full", "-"},
        {"{\"result\":3,\"error\":\"x\"}", "add", 3, false, "DevEdoz Error: x", "-"},
        {"{\"result\":false,\"error\":{\"code\":5}}", "add", 1, false, "DevEdoz Error: {\"code\":5}", "-"},
        // "error" on success is ignored and copied like any member.
        {"{\"error\":\"late\",\"result\":true}", "add", 0, false, "", "error=late;result=true"},
        {"{\"result\":false,\"checkFile\":\"pass\"}", "checkFile", 1, true, "", "checkFile=pass;result=false"},
        {"{\"result\":0,\"add\":\"pass\"}", "add", 0, true, "", "add=pass;result=0"},
        {"{\"result\":\"error\",\"checkFile\":\"pass\"}", "checkFile", 1, false, "", "checkFile=pass;result=error"},
        {"{\"result\":true,\"status\":\"exists\",\"size\":12,\"big\":1.5,\"flag\":false,\"list\":[1],"
         "\"none\":null}",
         "checkFile", 0, false, "", "flag=false;result=true;size=12;status=exists"},
        {"{\"result\":1.0}", "add", 1, false,
         "DevEdoz Error: JSON response contains invalid 'result' value: {\"result\":1.0}", "-"},
        {"{\"result\":\"ok\"}", "add", 1, false,
         "DevEdoz Error: JSON response contains invalid 'result' value: {\"result\":\"ok\"}", "-"},
        {"{\"result\":null}", "add", 1, false,
         "DevEdoz Error: JSON response contains invalid 'result' value: {\"result\":null}", "-"},
        {"{\"result\":[true]}", "add", 1, false,
         "DevEdoz Error: JSON response contains invalid 'result' value: {\"result\":[true]}", "-"},
        {"{\"status\":\"exists\"}", "add", 1, false,
         "DevEdoz Error: JSON response missing 'result' key: {\"status\":\"exists\"}", "-"},
        {"[true]", "add", 1, false, "DevEdoz Error: JSON response missing 'result' key: [true]", "-"},
        {"true", "add", 1, false, "DevEdoz Error: JSON response missing 'result' key: true", "-"},
        {"not json", "add", 1, false, "DevEdoz Error: Invalid JSON response: not json", "-"},
        {"", "add", 1, false, "DevEdoz Error: Invalid JSON response: ", "-"},
        {"{\"result\":true", "add", 1, false, "DevEdoz Error: Invalid JSON response: {\"result\":true", "-"},
        {"{\"result\":true} x", "add", 1, false, "DevEdoz Error: Invalid JSON response: {\"result\":true} x", "-"},
    };
    for (const Case &c : cases) {
        Error e;
        StrBufDict results;
        // Fills and clears the dictionary before use, so that an entry surviving Clear would turn
        // up as an extra pair in the comparison.
        results.SetVar("stale", "x");
        results.Clear();
        bool pass = false;
        int outcome = DevEdozReply::Classify(StrPtr(c.line), StrPtr(c.operation), &results, &pass, &e);
        EXPECT_EQ(outcome, c.outcome) << c.line;
        EXPECT_EQ(pass, c.pass) << c.line;
        EXPECT_EQ(Formatted(e), c.message) << c.line;
        std::string copied = Pairs(results);
        // An empty dictionary is shown as "-", which keeps "nothing copied" visible in the table.
        EXPECT_EQ(copied.empty() ? "-" : copied, c.results) << c.line;
    }
}

// The results dictionary and the pass flag are both optional. With null for each, a "pass" reply
// still gives outcome 0 and no error, so such a caller cannot tell it from plain success.
TEST(DevEdozReply, WithoutResultsOrPassFlag)
{
    Error e;
    EXPECT_EQ(DevEdozReply::Classify(StrPtr("{\"result\":\"pass\"}"), StrPtr("add"), nullptr, nullptr, &e), 0);
    EXPECT_FALSE(e.Test());
}

} // namespace devedoz_json_test
