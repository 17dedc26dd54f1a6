// The pipe protocol's request encoding and reply reading: replies as the
// pipe server writes them are read member by member, and texts that are no
// reply are refused with a reason rather than taken for an answer.

#include "lib/client/devedozprotocol.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devedoz_protocol_test {

using Protocol = DevEdozProtocol;

// The text is a std::string rather than a C string because several replies contain a NUL with
// bytes that matter around it. An empty error means that the parsed reply must have no error
// member at all.
struct ReadCase {
    const char *name;
    std::string text;
    bool result;
    std::string error;
    std::vector<std::pair<std::string, std::string>> members;  // besides result and error
};

// Replies in the server's own spelling: compact, members sorted, every
// solidus escaped, a line feed and the NUL that ends the reply.
TEST(DevEdozProtocol, RepliesAreReadMemberByMember)
{
    // Explicit lengths are needed wherever a NUL is part of the text. {"result":true} has 15
    // characters, so 17 adds the line feed and the NUL, and 20 adds three stray bytes that must be
    // ignored. Without the length, the string would stop at the NUL and the row would test
    // something else. The expected texts also show that escapes are decoded, surrogate pairs
    // joined, and the number 1 and the boolean true turned into "1" and "true".
    const std::vector<ReadCase> table = {
        {"success", std::string("{\"result\":true}\n\0", 17), true, "", {}},
        {"success without line end", "{\"result\":true}", true, "", {}},
        {"freed", std::string("{\"free\":\"freed\",\"result\":true}\n\0", 32), true, "", {{"free", "freed"}}},
        {"in use", "{\"free\":\"inUse\",\"result\":true}\n", true, "", {{"free", "inUse"}}},
        {"bytes after the NUL are not the reply's", std::string("{\"result\":true}\n\0{\"x", 20), true, "", {}},
        {"no workspace", "{\"error\":\"No matching provider found!\",\"result\":false}\n", false,
         Protocol::kNoWorkspace, {}},
        {"escaped solidus and backslash",
         "{\"error\":\"Cannot free: 'X:\\/ws\\/..\\/outside\\/victim.txt' is not inside the workspace root "
         "'x:\\\\ws'\",\"result\":false}\n",
         false, "Cannot free: 'X:/ws/../outside/victim.txt' is not inside the workspace root 'x:\\ws'", {}},
        {"escaped UTF-8", "{\"error\":\"Unknown command: Ch\\u00e9\\ud83d\\ude00ck\",\"result\":false}\n", false,
         "Unknown command: Ch\xc3\xa9\xf0\x9f\x98\x80" "ck", {}},
        {"check", "{\"agentProgram\":\"Vessix\\/0.1.0\",\"devEdozHydratedHot\":true,\"devEdozHotFile0\":\"*.psd\","
                  "\"devEdozVersion\":1,\"result\":true}\n",
         true, "",
         {{"agentProgram", "Vessix/0.1.0"}, {"devEdozHydratedHot", "true"}, {"devEdozHotFile0", "*.psd"},
          {"devEdozVersion", "1"}}},
        {"pass", "{\"move\":\"pass\",\"result\":true}\n", true, "", {{"move", "pass"}}},
        // A member's text that reads like a failure is only text.
        {"failure spelled inside a string", "{\"note\":\"\\\"result\\\":false\",\"result\":true}", true, "",
         {{"note", "\"result\":false"}}},
        {"white space", " { \"result\" : true , \"free\" : \"empty\" } \n", true, "", {{"free", "empty"}}},
    };
    for (const ReadCase &c : table) {
        Protocol::Reply reply;
        // Starts with a text so that the check below proves a successful parse clears the reason
        // instead of leaving an old one behind.
        std::string why = "left over";
        ASSERT_TRUE(Protocol::ParseReply(c.text, reply, why)) << c.name << ": " << why;
        EXPECT_EQ(why, "") << c.name;
        EXPECT_EQ(reply.result, c.result) << c.name;
        EXPECT_EQ(reply.error, c.error) << c.name;
        std::map<std::string, std::string> expected(c.members.begin(), c.members.end());
        // The members map also holds the result as text, and the error when there is one, so both
        // are added to what the row lists. Comparing whole maps makes an unexpected extra member
        // fail as well.
        expected[Protocol::kResult] = c.result ? "true" : "false";
        if (!c.error.empty())
            expected[Protocol::kError] = c.error;
        EXPECT_EQ(reply.members, expected) << c.name;
    }
}

// Whatever is not a reply says why and is never a success.
TEST(DevEdozProtocol, TextsThatAreNoReplyAreRefusedWithTheReason)
{
    // The reasons follow a fixed order of checks: empty text, JSON syntax, object, boolean result,
    // then a reason for a failure. A leading NUL ends the reply before it starts, so the valid
    // object behind it is not read. Names are matched by case, and "success" or 1 does not stand
    // in for true. A failure needs a non-empty string as its error; the number 5 counts as no
    // reason.
    const struct {
        std::string text;
        const char *why;
    } table[] = {
        {"", "the reply is empty"},
        {"\n", "the reply is empty"},
        {std::string("\0{\"result\":true}", 16), "the reply is empty"},
        {"{\"result\":true", "the reply is not JSON"},
        {"{\"result\":true}{\"result\":false}", "the reply is not JSON"},
        {"result:true", "the reply is not JSON"},
        {std::string("{\"free\":\"fr\xff" "ed\",\"result\":true}"), "the reply is not JSON"},
        {"[{\"result\":true}]", "the reply is not a JSON object"},
        {"\"freed\"", "the reply is not a JSON object"},
        {"{}", "the reply has no true or false \"result\""},
        // An answer without its result is no success.
        {"{\"free\":\"freed\"}", "the reply has no true or false \"result\""},
        {"{\"result\":\"success\"}", "the reply has no true or false \"result\""},
        {"{\"result\":1}", "the reply has no true or false \"result\""},
        {"{\"result\":null,\"free\":\"freed\"}", "the reply has no true or false \"result\""},
        {"{\"Result\":true}", "the reply has no true or false \"result\""},
        {"{\"result\":false}", "the reply is a failure without a reason"},
        {"{\"error\":\"\",\"result\":false}", "the reply is a failure without a reason"},
        {"{\"error\":5,\"result\":false}", "the reply is a failure without a reason"},
    };
    for (const auto &c : table) {
        Protocol::Reply reply;
        // The reply starts out as a success with a stale member. A refusal has to reset both, or a
        // caller that reuses the object could act on the answer before it.
        reply.result = true;
        reply.members["left"] = "over";
        std::string why;
        EXPECT_FALSE(Protocol::ParseReply(c.text, reply, why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
        EXPECT_FALSE(reply.result) << c.text;
        EXPECT_FALSE(reply.Has("left")) << c.text;
    }
}

// A request is compact, its members sorted by name, every value a string;
// text that is not UTF-8 is sent with U+FFFD, as the server would read it.
TEST(DevEdozProtocol, RequestsAreCompactSortedStrings)
{
    // With no further members the request consists of the operation alone.
    EXPECT_EQ(Protocol::EncodeRequest(Protocol::kShutdown), "{\"devEdoz\":\"shutdown\"}");
    EXPECT_EQ(Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, "X:\\ws\\a \"b\"/c.txt"}}),
              "{\"devEdoz\":\"free\",\"path\":\"X:\\\\ws\\\\a \\\"b\\\"/c.txt\"}");
    // The members are given in reverse, so the expected line proves that they are sorted by name
    // and not sent in call order.
    EXPECT_EQ(Protocol::EncodeRequest(Protocol::kMove, {{Protocol::kPath2, "2"}, {Protocol::kPath, "1"}}),
              "{\"devEdoz\":\"move\",\"path\":\"1\",\"path2\":\"2\"}");
    // A number's text stays a string.
    EXPECT_EQ(Protocol::EncodeRequest(Protocol::kCheck, {{Protocol::kServer, "59"}, {Protocol::kClient, "ws"}}),
              "{\"client\":\"ws\",\"devEdoz\":\"check\",\"server\":\"59\"}");
    // When a name is given twice the later value is sent, and the name appears once.
    EXPECT_EQ(Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, "a"}, {Protocol::kPath, "b"}}),
              "{\"devEdoz\":\"free\",\"path\":\"b\"}");
    // The line feed is escaped, so a path containing one cannot break the request into two lines.
    EXPECT_EQ(Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, "a\nb\x01"}}),
              "{\"devEdoz\":\"free\",\"path\":\"a\\nb\\u0001\"}");
    // The literal is split before "ck" because 'c' is a hex digit and would extend the \xa9
    // escape.
    EXPECT_EQ(Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, "Ch\xc3\xa9" "ck\xff"}}),
              "{\"devEdoz\":\"free\",\"path\":\"Ch\xc3\xa9" "ck\xef\xbf\xbd\"}");
    // Whatever the path holds, the request reads back to it.
    const std::string path = "X:\\ws\\\t\"\\u0041\"\x7f\xe2\x82\xac";
    // The path contains a backslash followed by the characters u0041, not an escape. If that
    // backslash were sent without being escaped itself, the reader would turn the sequence into
    // "A" and the comparison would fail.
    const nlohmann::json back =
        nlohmann::json::parse(Protocol::EncodeRequest(Protocol::kFree, {{Protocol::kPath, path}}));
    EXPECT_EQ(back.at("path").get<std::string>(), path);
    EXPECT_EQ(back.at("devEdoz").get<std::string>(), "free");
}

// Maps each answer to its word and back, so the two functions cannot drift apart. An answer added
// to the enumeration needs a row here, as the table is written out by hand.
TEST(DevEdozProtocol, EveryFreeAnswerHasOneWord)
{
    using A = Protocol::FreeAnswer;
    const struct {
        A answer;
        const char *word;
    } table[] = {{A::Freed, "freed"},         {A::Empty, "empty"},
                 {A::InUse, "inUse"},         {A::NotInSync, "notInSync"},
                 {A::NotUnpinned, "notUnpinned"}, {A::NotPlaceholder, "notPlaceholder"}};
    for (const auto &c : table) {
        EXPECT_STREQ(Protocol::FreeAnswerName(c.answer), c.word);
        // Starts from a different answer than the one expected, with Empty standing in for the
        // Freed row. A conversion that returned true without storing anything would be noticed.
        A back = c.answer == A::Freed ? A::Empty : A::Freed;
        EXPECT_TRUE(Protocol::FreeAnswerOf(c.word, back)) << c.word;
        EXPECT_EQ(back, c.answer) << c.word;
    }
    // Words are matched exactly: a change of case, a trailing space or an empty text is refused.
    for (const char *word : {"", "Freed", "freed ", "pass", "inuse"}) {
        // A refused word must leave the caller's variable as it was, so the return value has to be
        // tested before the answer is used.
        A untouched = A::InUse;
        EXPECT_FALSE(Protocol::FreeAnswerOf(word, untouched)) << word;
        EXPECT_EQ(untouched, A::InUse) << word;
    }
}

}  // namespace devedoz_protocol_test
