// The action resolve dialogue: a scripted user answers, every message and
// question is kept as a transcript; and client-ActionResolve against the test
// server, which sends the texts as binary messages and reads the choice back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "filestesthelp.h"
#include "lib/client/actionresolve.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuf.h"

namespace {

// One message in the binary wire form: information, one format, no
// arguments bound.
std::string Blob(const std::string &fmt)
{
    std::string out;
    // Writes the low byte first whatever the host's byte order: 5 becomes 05 00 00 00.
    auto put32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(E_INFO);
    put32(0);
    put32(1);
    put32(static_cast<uint32_t>(ErrorId::MakeCode(E_INFO, 0, 0, 0, 1)));
    // The length leaves out the NUL written after the text: "text" is stored as 4 followed by five
    // bytes.
    put32(static_cast<uint32_t>(fmt.size()));
    out += fmt;
    out += '\0';
    // Arguments are bound from the start of the format on.
    for (std::string text : {std::string("errorMarshall2WalkOffset"), std::string("0")}) {
        // Name and value each follow their length with no NUL, unlike the format above: 24 and the
        // name, then 1 and "0".
        put32(static_cast<uint32_t>(text.size()));
        out += text;
    }
    return out;
}

std::string Plain(const Error &e)
{
    // Flags of 0 ask for neither the code nor the newline, so the result can be compared with the
    // bare texts in the tables below.
    StrBuf text;
    e.Fmt(&text, 0);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

// Answers from a queue (a failed prompt when it runs dry) and a transcript
// of what was shown and asked.
class ScriptedUser : public filestest::Recorder {
public:
    using ClientUser::Prompt;
    // The question is recorded before the queue is looked at, so a failed prompt leaves a "? "
    // line with no "> " line after it.
    void Prompt(const StrPtr &message, StrBuf &answer, int, int, Error *e) override
    {
        transcript.push_back("? " + std::string(message.Text(), static_cast<size_t>(message.Length())));
        if (answers.empty()) {
            // The error alone reports the failure; the answer buffer is left as it came.
            e->Set(MsgClient::EofReading);
            return;
        }
        answer.Set(answers.front().c_str());
        transcript.push_back("> " + answers.front());
        answers.pop_front();
    }
    // Messages get no prefix, which tells them apart from questions ("? ") and answers ("> ") in
    // the transcript.
    void Message(Error *err) override { transcript.push_back(Plain(*err)); }

    std::deque<std::string> answers;
    std::vector<std::string> transcript;
};

// The texts a server sends, by request variable.
const std::vector<std::pair<std::string, std::string>> kTexts = {
    {"rActionType", "filetype"},
    {"rActionTheirs", "binary+x"},
    {"rActionYours", "text"},
    {"rActionMerge", "binary"},
    {"rOptAuto", "a"},
    {"rOptHelp", "?"},
    {"rOptMerge", "am"},
    {"rOptSkip", "s"},
    {"rOptTheirs", "at"},
    {"rOptYours", "ay"},
    {"rPromptType", "Resolving %type%"},
    {"rPromptTheirs", "  theirs: %action%"},
    {"rPromptYours", "  yours: %action%"},
    {"rPromptMerge", "  merged: %action%"},
    {"rUserError", "Unknown answer '%answer%'."},
    {"rUserHelp", "Help on %type%."},
    {"rUserPrompt", "Choose (%option%): "},
};

// The prompt object as the handler fills it, without the texts named in
// leaveOut.
void Fill(ActionResolvePrompt &p, const std::vector<std::string> &leaveOut = {},
          const std::vector<std::pair<std::string, std::string>> &extra = {})
{
    // Maps each request variable to the prompt member it fills. The two move/readd entries have no
    // text in kTexts, so they are set only when a test passes them in extra.
    const std::pair<const char *, Error ActionResolvePrompt::*> members[] = {
        {"rActionType", &ActionResolvePrompt::actionType},
        {"rActionTheirs", &ActionResolvePrompt::actionTheirs},
        {"rActionYours", &ActionResolvePrompt::actionYours},
        {"rActionMerge", &ActionResolvePrompt::actionMerge},
        {"rOptAuto", &ActionResolvePrompt::optAuto},
        {"rOptHelp", &ActionResolvePrompt::optHelp},
        {"rOptMerge", &ActionResolvePrompt::optMerge},
        {"rOptSkip", &ActionResolvePrompt::optSkip},
        {"rOptTheirs", &ActionResolvePrompt::optTheirs},
        {"rOptYours", &ActionResolvePrompt::optYours},
        {"rPromptType", &ActionResolvePrompt::promptType},
        {"rPromptTheirs", &ActionResolvePrompt::promptTheirs},
        {"rPromptYours", &ActionResolvePrompt::promptYours},
        {"rPromptMerge", &ActionResolvePrompt::promptMerge},
        {"rUserError", &ActionResolvePrompt::userError},
        {"rUserHelp", &ActionResolvePrompt::userHelp},
        {"rUserPrompt", &ActionResolvePrompt::userPrompt},
        {"rMoveReaddIntegConflictIgnored", &ActionResolvePrompt::moveReaddIgnored},
        {"rMoveReaddIntegConflictSkip", &ActionResolvePrompt::moveReaddSkip},
    };
    auto all = kTexts;
    // Extra texts come after the standard ones, so a name in both ends up with the extra text.
    all.insert(all.end(), extra.begin(), extra.end());
    for (const auto &[name, text] : all) {
        // A skipped member keeps its initial empty Error; this is how a case withdraws the merge
        // choice.
        if (std::find(leaveOut.begin(), leaveOut.end(), name) != leaveOut.end())
            continue;
        // A name that matches no entry is passed over silently, so a misspelt one in extra shows
        // up only as a wrong transcript.
        for (const auto &[memberName, member] : members) {
            if (name == memberName) {
                std::string blob = Blob(text);
                Error received;
                // Each text goes through the binary form and back, as a server's would. A failure
                // here returns from Fill only, and the calling test goes on with a partly filled
                // prompt.
                ASSERT_TRUE(received.UnmarshalBinary(StrPtr(blob.data(), static_cast<int>(blob.size()))));
                p.*member = received;
            }
        }
    }
}

// What the kTexts prompts become once their arguments are filled in: "  theirs: %action%" with
// "binary+x" gives "  theirs: binary+x". A change to those texts has to be made here too.
const std::vector<std::string> kChoices = {"Resolving filetype", "  theirs: binary+x", "  yours: text",
                                           "  merged: binary"};

// Joins the parts in order, so that a case can mix the shared choice lines with its own questions
// and answers.
std::vector<std::string> Transcript(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One scripted dialogue and its expected outcome. Suggestion and result use the same numbers: 1
// skip, 2 merge, 4 theirs, 5 yours; a result of 0 means the dialogue quit.
struct DialogueCase {
    // Also becomes the test's name, with characters other than letters and digits replaced.
    const char *name;
    int suggested;
    // Request variables whose texts are withheld from the prompt.
    std::vector<std::string> leaveOut;
    // Used up from the front; when none is left, the next question fails.
    std::vector<std::string> answers;
    int result;
    std::vector<std::string> transcript;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const DialogueCase &c, std::ostream *os)
{
    *os << c.name;
}

class ActionResolveDialogue : public ::testing::TestWithParam<DialogueCase> {};

// Runs one case from the table below: the result, the error and the whole transcript must all
// match, so a question too many or a missing message fails it.
TEST_P(ActionResolveDialogue, Transcript)
{
    const DialogueCase &c = GetParam();
    ScriptedUser user;
    user.answers.assign(c.answers.begin(), c.answers.end());
    ActionResolvePrompt prompt(&user);
    Fill(prompt, c.leaveOut);
    prompt.suggested = c.suggested;
    Error e;
    // Enters through the user object, while the single tests further down call the prompt's own
    // Resolve. The 0 turns preview off.
    EXPECT_EQ(user.Resolve(&prompt, 0, &e), c.result);
    // An error is expected exactly when the dialogue quits; an unknown answer that is followed by
    // a good one must leave none behind.
    EXPECT_EQ(e.Test(), c.result == ActionResolvePrompt::Quit);
    EXPECT_EQ(user.transcript, c.transcript);
}

// Without the merge action its line disappears from the choices, and "am" is then refused as
// unknown.
const std::vector<std::string> kNoMergeChoices = {"Resolving filetype", "  theirs: binary+x", "  yours: text"};

// The keyword in brackets is that of the suggestion: 4 shows "at", 5 "ay", 2 "am" and 1 "s". After
// help or an unknown answer the choices are shown again before the next question. In the
// exact-comparison case "AT" and "at " are both refused, the queue is then empty, and the third
// question ends the dialogue with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionResolveDialogue,
    ::testing::Values(
        DialogueCase{"theirs", 1, {}, {"at"}, 4, Transcript({kChoices, {"? Choose (s): ", "> at"}})},
        DialogueCase{"empty answer takes the theirs suggestion", 4, {}, {""},
                     4, Transcript({kChoices, {"? Choose (at): ", "> "}})},
        DialogueCase{"auto keyword takes the suggestion", 5, {}, {"a"}, 5,
                     Transcript({kChoices, {"? Choose (ay): ", "> a"}})},
        DialogueCase{"auto keyword without a suggestion is unknown", 1, {}, {"a", "s"}, 1,
                     Transcript({kChoices, {"? Choose (s): ", "> a", "Unknown answer 'a'."}, kChoices,
                                 {"? Choose (s): ", "> s"}})},
        DialogueCase{"merge not offered", 1, {"rActionMerge"}, {"am", "ay"}, 5,
                     Transcript({kNoMergeChoices, {"? Choose (s): ", "> am", "Unknown answer 'am'."},
                                 kNoMergeChoices, {"? Choose (s): ", "> ay"}})},
        DialogueCase{"merge", 2, {}, {"am"}, 2, Transcript({kChoices, {"? Choose (am): ", "> am"}})},
        DialogueCase{"help by keyword and by h", 1, {}, {"?", "h", "s"}, 1,
                     Transcript({kChoices, {"? Choose (s): ", "> ?", "Help on filetype."}, kChoices,
                                 {"? Choose (s): ", "> h", "Help on filetype."}, kChoices,
                                 {"? Choose (s): ", "> s"}})},
        DialogueCase{"answers compare exactly", 1, {}, {"AT", "at "}, 0,
                     Transcript({kChoices, {"? Choose (s): ", "> AT", "Unknown answer 'AT'."}, kChoices,
                                 {"? Choose (s): ", "> at ", "Unknown answer 'at '."}, kChoices,
                                 {"? Choose (s): "}})},
        DialogueCase{"failed prompt quits", 4, {}, {}, 0, Transcript({kChoices, {"? Choose (at): "}})}),
    [](const ::testing::TestParamInfo<DialogueCase> &info) {
        // Test names may hold only letters, digits and underscores, so "help by keyword and by h"
        // becomes help_by_keyword_and_by_h. Case names must still differ after this replacement.
        std::string name;
        for (const char *p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(ActionResolvePromptTest, PreviewShowsTheChoicesOnly)
{
    ScriptedUser user;
    // Would give Theirs if it were read; the Skip result and the answer still queued at the end
    // show that nothing was asked.
    user.answers = {"at"};
    ActionResolvePrompt prompt(&user);
    Fill(prompt);
    Error e;
    EXPECT_EQ(prompt.Resolve(1, &e), ActionResolvePrompt::Skip);
    EXPECT_EQ(user.transcript, kChoices);
    EXPECT_EQ(user.answers.size(), 1u);
}

TEST(ActionResolvePromptTest, MoveReaddNotices)
{
    {
        SCOPED_TRACE("ignored: shown once, then the dialogue");
        ScriptedUser user;
        user.answers = {"ay"};
        ActionResolvePrompt prompt(&user);
        // The notice is put into the user prompt's text as its option, giving "Choose (conflict
        // ignored): ". It arrives as a message, hence without "? ", and the normal dialogue
        // follows.
        Fill(prompt, {}, {{"rMoveReaddIntegConflictIgnored", "conflict ignored"}});
        prompt.suggested = 4;
        Error e;
        EXPECT_EQ(prompt.Resolve(0, &e), ActionResolvePrompt::Yours);
        EXPECT_EQ(user.transcript,
                  Transcript({{"Choose (conflict ignored): "}, kChoices, {"? Choose (at): ", "> ay"}}));
    }
    {
        SCOPED_TRACE("skip: shown and skipped");
        ScriptedUser user;
        // No answers are queued, so a question would add a "? " line and quit; only the notice and
        // Skip are expected.
        ActionResolvePrompt prompt(&user);
        Fill(prompt, {}, {{"rMoveReaddIntegConflictSkip", "conflict skipped"}});
        Error e;
        EXPECT_EQ(prompt.Resolve(0, &e), ActionResolvePrompt::Skip);
        EXPECT_EQ(user.transcript, (std::vector<std::string>{"Choose (conflict skipped): "}));
    }
}

TEST(ActionResolvePromptTest, SuggestionFromTheServersOptionName)
{
    EXPECT_EQ(ActionResolvePrompt::SuggestedFrom(StrPtr("rOptTheirs")), 4);
    EXPECT_EQ(ActionResolvePrompt::SuggestedFrom(StrPtr("rOptMerge")), 2);
    EXPECT_EQ(ActionResolvePrompt::SuggestedFrom(StrPtr("rOptYours")), 5);
    EXPECT_EQ(ActionResolvePrompt::SuggestedFrom(StrPtr("rOptSkip")), 1);
    // Only the full variable names count: "theirs" alone falls back to 1, skip.
    EXPECT_EQ(ActionResolvePrompt::SuggestedFrom(StrPtr("theirs")), 1);
}

// --- client-ActionResolve against the test server ------------------------------------------

class ActionResolveHandlerTest : public filestest::FilesTest {
protected:
    // Builds the variables of one request. Order matters to the tests below: the action type must
    // come first and the decline function last, because they alter the request through vars[0] and
    // pop_back.
    filestest::VarList Request(const std::string &autoResult, bool preview = false)
    {
        filestest::VarList vars;
        for (const auto &[name, text] : kTexts)
            vars.push_back({name, Blob(text)});
        vars.push_back({"rAutoResult", autoResult});
        // The variable's presence asks for a preview; its value stays empty.
        if (preview)
            vars.push_back({"preview", ""});
        vars.push_back({"confirm", "dm-ResolvedAction"});
        vars.push_back({"decline", "dm-DeclinedAction"});
        return vars;
    }
};

TEST_F(ActionResolveHandlerTest, AnswersTheChoice)
{
    // Theirs, yours and merge are answered through the confirm function; a skip and a failed
    // prompt go to the decline function, both with rOptSkip. The failed prompt does so although
    // theirs was suggested.
    const struct {
        const char *what;
        std::string autoResult;
        std::vector<std::string> answers;
        const char *function;
        const char *result;
    } cases[] = {
        {"theirs", "rOptTheirs", {"at"}, "dm-ResolvedAction", "rOptTheirs"},
        {"suggested yours", "rOptYours", {""}, "dm-ResolvedAction", "rOptYours"},
        {"merge", "rOptSkip", {"am"}, "dm-ResolvedAction", "rOptMerge"},
        {"skip", "rOptTheirs", {"zz", "s"}, "dm-DeclinedAction", "rOptSkip"},
        {"failed prompt", "rOptTheirs", {}, "dm-DeclinedAction", "rOptSkip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedUser ui;
        ui.answers.assign(c.answers.begin(), c.answers.end());
        // Answers pile up over the loop, and several cases share a function, so each case checks
        // for exactly one more than before.
        const size_t before = Answers(c.function).size();
        Serve(filestest::Call{"client-ActionResolve", Request(c.autoResult)}, ui);
        auto answers = Answers(c.function);
        // Stops the test here if no answer came, as back() on an empty list is undefined.
        ASSERT_EQ(answers.size(), before + 1);
        EXPECT_EQ(answers.back().Get("rUserResult"), c.result);
        EXPECT_EQ(ui.transcript.front(), "Resolving filetype");
        if (c.answers.empty()) {
            // The failed read must also reach the user as the last message. The expected text is
            // made by formatting the same error, so it does not depend on the wording.
            EXPECT_EQ(ui.transcript.back(), Plain([] {
                          Error eof;
                          eof.Set(MsgClient::EofReading);
                          return eof;
                      }()));
        }
    }
}

TEST_F(ActionResolveHandlerTest, PreviewAndBadRequests)
{
    {
        SCOPED_TRACE("preview: shown, not answered");
        ScriptedUser ui;
        // Neither function may be called in a preview, not even the decline one, though a skipped
        // dialogue would normally use it.
        Serve(filestest::Call{"client-ActionResolve", Request("rOptTheirs", true)}, ui);
        EXPECT_TRUE(Answers("dm-ResolvedAction").empty());
        EXPECT_TRUE(Answers("dm-DeclinedAction").empty());
        EXPECT_EQ(ui.transcript, kChoices);
    }
    {
        SCOPED_TRACE("no decline function");
        ScriptedUser ui;
        ui.answers = {"at"};
        auto vars = Request("rOptTheirs");
        // Removes the decline function, the last variable Request adds.
        vars.pop_back();
        Serve(filestest::Call{"client-ActionResolve", vars}, ui);
        EXPECT_TRUE(Answers("dm-ResolvedAction").empty());
        EXPECT_EQ(errors, 1);
        // Errors are kept apart from the transcript, so the transcript stays empty: the request is
        // refused before any choice is shown, and the queued "at" is not read.
        ASSERT_EQ(ui.errors.size(), 1u);
        EXPECT_NE(ui.errors[0].find("confirm/decline"), std::string::npos) << ui.errors[0];
        EXPECT_TRUE(ui.transcript.empty());
    }
    {
        SCOPED_TRACE("empty action type: nothing to resolve");
        ScriptedUser ui;
        auto vars = Request("rOptTheirs");
        // The first variable is rActionType; it now holds no message at all, and neither a
        // question nor a confirm answer may follow.
        vars[0].second = "";
        Serve(filestest::Call{"client-ActionResolve", vars}, ui);
        EXPECT_TRUE(Answers("dm-ResolvedAction").empty());
        EXPECT_TRUE(ui.transcript.empty());
    }
}

} // namespace
