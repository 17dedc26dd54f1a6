// ClientUser's prompts, input data and error pause, with standard input read
// from a file.
#include <gtest/gtest.h>

#include "clientusertesthelp.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"

namespace clientuser_prompt_test {

using cutest::ClientUserTest;
using cutest::StdinFrom;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// One row of the prompt table. The row's eof also stands for the expected error: true means Prompt
// must report EofReading with severity E_FAILED, false means no error.
struct PromptCase {
    const char *what;
    std::string input;
    int noEcho;
    int noOutput;
    // A null answer marks the long line, whose expected text of 2047 bytes the loop builds itself.
    const char *answer;
    const char *shown;  // standard output
    bool eof;
    std::string rest;  // input left for the next reader
};

TEST_F(ClientUserTest, PromptReadsOneLine)
{
    // 3000 bytes are more than one prompt takes: the first 2047 become the answer, and 3000 - 2047
    // = 953 of them plus the line feed stay for the next reader.
    const std::string longLine(3000, 'a');
    const PromptCase cases[] = {
        {"line feed", "yes\nnext\n", 0, 0, "yes", "Continue? ", false, "next\n"},
        {"carriage return and line feed", "yes\r\nnext", 0, 0, "yes", "Continue? ", false, "next"},
        {"only one carriage return removed", "a\r\r\n", 0, 0, "a\r", "Continue? ", false, ""},
        {"no line end at the end", "last", 0, 0, "last", "Continue? ", false, ""},
        {"empty line", "\nmore", 0, 0, "", "Continue? ", false, "more"},
        {"no output", "x\n", 0, 1, "x", "", false, ""},
        // Echo off ends the hidden line with a line feed.
        {"no echo", "secret\n", 1, 0, "secret", "Continue? \n", false, ""},
        {"end of input", "", 0, 0, "", "Continue? ", true, ""},
        {"long line cut at 2047 bytes", longLine + "\n", 0, 1, nullptr, "", false,
         std::string(3000 - 2047, 'a') + "\n"},
    };
    for (const PromptCase &c : cases) {
        SCOPED_TRACE(c.what);
        StdinFrom input(root_, c.input);
        ClientUser user;
        // The old text must be gone after each prompt, also for an empty line and at end of input,
        // where the expected answer is "".
        StrBuf answer("previous");
        Error e;
        CaptureStdout();
        user.Prompt(StrPtr("Continue? "), answer, c.noEcho, c.noOutput, &e);
        // The capture works on the descriptor, so text still held in the stdio buffer has to be
        // pushed out before it is compared.
        fflush(stdout);
        EXPECT_EQ(GetCapturedStdout(), c.shown);
        if (c.answer)
            EXPECT_EQ(std::string(answer.Text()), c.answer);
        else
            EXPECT_EQ(std::string(answer.Text()), std::string(2047, 'a'));
        EXPECT_EQ(e.Test(), c.eof);
        if (c.eof) {
            EXPECT_TRUE(e.CheckId(MsgClient::EofReading));
            EXPECT_EQ(e.GetSeverity(), E_FAILED);
        }
        // Rest reads descriptor 0 directly. Bytes that Prompt had taken beyond its own line would
        // be missing here, so this proves it leaves the following input alone.
        EXPECT_EQ(input.Rest(), c.rest);
    }
}

TEST_F(ClientUserTest, PromptFormsWithAnErrorAsMessage)
{
    // Both prompts share this input, so the second one gets "two" only if the first stopped after
    // its line feed.
    StdinFrom input(root_, "one\ntwo\n");
    ClientUser user;
    Error question;
    question.Set(MsgClient::NavigateUrl) << "http://q";
    StrBuf answer;
    Error e;
    CaptureStdout();
    user.Prompt(question, answer, 0, &e);
    StrBuf second;
    // This form has a noOutput argument, set to 1 here. The message therefore appears once in the
    // captured output although two prompts ran.
    user.Prompt(question, second, 0, 1, &e);
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "Navigate to URL: http://q");
    EXPECT_EQ(std::string(answer.Text()), "one");
    EXPECT_EQ(std::string(second.Text()), "two");
    EXPECT_FALSE(e.Test());
}

TEST_F(ClientUserTest, InputDataReadsAllOfStandardInput)
{
    std::string big;
    for (int i = 0; i < 50000; ++i)
        big += static_cast<char>('a' + i % 26);
    // A NUL, a line feed and a carriage return at the end must survive unchanged. The explicit
    // length 3 keeps the NUL from ending the literal early.
    big += std::string("\0\n\r", 3);
    for (const std::string &content : {std::string(), std::string("short"), big}) {
        StdinFrom input(root_, content);
        ClientUser user;
        StrBuf data("old content");
        Error e;
        user.InputData(&data, &e);
        EXPECT_FALSE(e.Test());
        // The length is asserted, not just expected, because the next checks read the buffer by
        // it.
        ASSERT_EQ(data.Length(), static_cast<int>(content.size()));
        EXPECT_EQ(std::string(data.Text(), static_cast<size_t>(data.Length())), content);
        // The terminator lies behind the counted bytes, so the text can also be used as a C
        // string.
        EXPECT_EQ(data.Text()[data.Length()], '\0');
    }
}

TEST_F(ClientUserTest, ErrorPauseWaitsForALineAndRemovesTheEditedFile)
{
    // The variable is set before Store makes the environment store, since a fresh store is what
    // sees it.
    env_.Set("ZQEDITOR", "ed");
    std::string path = WriteFile("spec.txt", "x");
    StdinFrom input(root_, "\nrest");
    cutest::RecordingUser user;
    user.SetEnviro(Store());
    auto file = MakeFile(FST_TEXT, path);
    Error e;
    user.Edit(file.get(), &e);
    // The file object goes first and the path must still exist, so its later removal can only come
    // from ErrorPause.
    file.reset();
    ASSERT_TRUE(Exists(path));

    CaptureStdout();
    CaptureStderr();
    // The message goes to standard error and the request to hit return to standard output. Only
    // the empty line is consumed, so "rest" is left over.
    user.ErrorPause("Bad spec.\n", &e);
    fflush(stdout);
    EXPECT_EQ(GetCapturedStderr(), "Bad spec.\n");
    EXPECT_EQ(GetCapturedStdout(), "Hit return to continue...");
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(user.GetEditedFile().Length(), 0);
    EXPECT_EQ(input.Rest(), "rest");
}

TEST_F(ClientUserTest, ErrorPauseAtEndOfInputReportsIt)
{
    StdinFrom input(root_, "");
    ClientUser user;
    Error e;
    CaptureStdout();
    CaptureStderr();
    user.ErrorPause("Oops\n", &e);
    // Both captures must be ended even though their text is not checked here.
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_TRUE(e.CheckId(MsgClient::EofReading));
}

} // namespace clientuser_prompt_test
