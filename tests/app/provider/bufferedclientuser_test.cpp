// The buffered client user on its own: its transfer buffer size, how server
// messages reach the log, the login error and the error callback, the
// password prompt in every form, and when a cancelled print is abandoned.

#include "app/provider/bufferedclientuser.h"

#include "app/provider/vessixprovider.h"
#include "lib/support/errorid.h"
#include "lib/support/tunables.h"
#include "providerfixture.h"

namespace bufferedclientusertest {

using providertest::ProviderWorld;

// Drives a BufferedClientUser by hand: the tests feed it messages, prompts or a cancel and look at
// what comes out. The provider in the fixture carries two free functions as callbacks, which
// append to the file-level vectors reported and prompts, while log lines are read back through
// LinesWith. Those vectors outlive a test, so SetUp empties them before it builds the provider.
struct Reported {
    std::u16string severity;
    std::u16string text;
};
std::vector<Reported> reported;
void RecordError(std::u16string severity, std::u16string text) { reported.push_back({severity, text}); }

std::vector<std::u16string> prompts;
// Keeps the message so a test can check the reason given, and returns a fixed password that the
// prompt tests expect back.
std::u16string AnswerPrompt(std::u16string port, std::u16string user, std::u16string message)
{
    prompts.push_back(message);
    return u"s3cret";
}

// The three errors differ in severity, which picks the path: this failed one becomes a login
// error, the warning is shown to the user, and the information is just logged.
const ErrorId kExpired = {ErrorId::MakeCode(E_FAILED, 0, 7, 312, 0),
                          "Your session has expired, please %'login'% again."};
const ErrorId kNoSuchFile = {ErrorId::MakeCode(E_WARN, 0, 6, 100, 0), "No such file."};
const ErrorId kProgress = {ErrorId::MakeCode(E_INFO, 0, 6, 101, 0), "Printing."};

class BufferedClientUserTest : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        reported.clear();
        prompts.clear();
        provider_ = std::make_unique<VessixProvider>(u"X:\\ws", u"ws1", nullptr, &RecordError, &AnswerPrompt);
    }
    std::unique_ptr<VessixProvider> provider_;
};

// The setting is rounded down to a multiple of 4096: 70000 holds 17 whole pages, so 17 * 4096 =
// 69632, and 4097 gives one page. 65536 is already 16 pages and stays.
TEST_F(BufferedClientUserTest, TransferBufferIsAWholeNumberOfPages)
{
    const struct {
        const char *setting;
        uint32_t size;
    } cases[] = {{"filesys.bufsize=70000", 69632}, {"filesys.bufsize=65536", 65536}, {"filesys.bufsize=4097", 4096}};
    for (const auto &c : cases) {
        Tunables::Set(c.setting);
        // Made after the setting is changed, so the new size is in force for both construction and
        // binding.
        BufferedClientUser user;
        user.BindTransfer(provider_.get(), u"X:\\ws\\a", nullptr, 0, 0);
        EXPECT_EQ(user.BufferSize(), c.size) << c.setting;
    }
    // Tunables are process-wide, so without this later tests would run with the 4096-byte buffer
    // of the last case.
    Tunables::Set("filesys.bufsize=65536");
}

TEST_F(BufferedClientUserTest, ExpiredSessionIsKeptForLoginAndNotShown)
{
    BufferedClientUser user;
    user.BindTransfer(provider_.get(), u"X:\\ws\\a.bin", nullptr, 0, 0);
    Error expired;
    expired.Set(kExpired);
    user.Message(&expired);
    EXPECT_TRUE(user.loginError.Test());
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(LinesWith("Your session has expired").size(), 1u);
    EXPECT_EQ(LinesWith("Hydrating file X:\\ws\\a.bin").size(), 1u);

    // A later failure is shown, with the file it is about, and ends the
    // login error.
    Error warning;
    warning.Set(kNoSuchFile);
    user.Message(&warning);
    // A count of one also shows that the expired session before it added nothing.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].severity, u"warning");
    EXPECT_NE(reported[0].text.find(u"No such file."), std::u16string::npos);
    EXPECT_NE(reported[0].text.find(u"Hydrating file X:\\ws\\a.bin"), std::u16string::npos);
    EXPECT_FALSE(user.loginError.Test());

    // Information is logged, never shown.
    Error info;
    info.Set(kProgress);
    user.Message(&info);
    EXPECT_EQ(reported.size(), 1u);
    // After plain information lastMessage tests as no error, although a warning came before it.
    EXPECT_FALSE(user.lastMessage.Test());
}

TEST_F(BufferedClientUserTest, ErrorsOfTheClientLibraryFailLikeServerMessages)
{
    // Not bound to a transfer: HandleError has to cope without a provider or a path.
    BufferedClientUser user;
    Error e;
    e.Set(kNoSuchFile);
    user.HandleError(&e);
    EXPECT_TRUE(user.lastMessage.Test());
}

TEST_F(BufferedClientUserTest, MessagesAfterACancelAreOnlyLogged)
{
    BufferedClientUser user;
    user.BindTransfer(provider_.get(), u"X:\\ws\\a.bin", nullptr, 0, 0);
    // Must come before the message; the same warning on a user that is not cancelled would reach
    // RecordError.
    user.MarkCancelled();
    Error warning;
    warning.Set(kNoSuchFile);
    user.Message(&warning);
    EXPECT_TRUE(reported.empty());
    EXPECT_FALSE(user.lastMessage.Test());
    EXPECT_EQ(LinesWith("post-cancel message suppressed: No such file.").size(), 1u);
}

TEST_F(BufferedClientUserTest, EveryPromptFormAsksTheLoginCallback)
{
    BufferedClientUser user;
    user.BindTransfer(provider_.get(), u"X:\\ws\\a.bin", nullptr, 0, 0);
    Error expired;
    expired.Set(kExpired);
    user.Message(&expired);
    // The prompt is left unset; it is there to select the two overloads that take an Error instead
    // of a string.
    Error prompt, e;
    StrBuf answer;
    user.Prompt(StrPtr("Enter password: "), answer, 1, &e);
    EXPECT_STREQ(answer.Text(), "s3cret");
    // Cleared between calls, so an overload that writes nothing cannot pass on the previous
    // answer.
    answer.Clear();
    user.Prompt(StrPtr("Enter password: "), answer, 1, 0, &e);
    EXPECT_STREQ(answer.Text(), "s3cret");
    answer.Clear();
    user.Prompt(prompt, answer, 1, &e);
    EXPECT_STREQ(answer.Text(), "s3cret");
    answer.Clear();
    user.Prompt(prompt, answer, 1, 0, &e);
    EXPECT_STREQ(answer.Text(), "s3cret");
    ASSERT_EQ(prompts.size(), 4u);
    // The callback learns why it is asked.
    EXPECT_NE(prompts[0].find(u"Your session has expired"), std::u16string::npos);
}

TEST_F(BufferedClientUserTest, NoLoginCallbackAnswersAnEmptyPassword)
{
    VessixProvider bare(u"X:\\ws", u"ws1", nullptr, nullptr, nullptr);
    BufferedClientUser user;
    user.BindTransfer(&bare, u"X:\\ws\\a.bin", nullptr, 0, 0);
    StrBuf answer;
    // Preset so the test can tell an answer overwritten with nothing from one left untouched.
    answer.Set("old");
    Error e;
    user.Prompt(StrPtr("Enter password: "), answer, 1, &e);
    EXPECT_STREQ(answer.Text(), "");
}

TEST_F(BufferedClientUserTest, CancelledPrintRunsOnOnlyWhenLittleIsLeft)
{
    plat::CfCallbackInfo info;
    // Far above streamEnd on purpose. Measured to the end of the file, 1024 - 200 = 824 MiB would
    // be left in every case, and even the 10 MiB one would be abandoned.
    info.fileSize = 1024LL << 20;
    const struct {
        uint64_t left;
        int alive;
    } cases[] = {{10ULL << 20, 1}, {64ULL << 20, 1}, {100ULL << 20, 0}};
    for (const auto &c : cases) {
        BufferedClientUser user;
        user.BindTransfer(provider_.get(), u"X:\\ws\\a.bin", &info, 0, 4096);
        // What is left is streamEnd minus the high water mark: 210 - 200 = 10 MiB in the first
        // case. 64 MiB still runs on and 100 MiB does not.
        user.streamEnd = (200ULL << 20) + c.left;
        user.SetStreamHighWater(200ULL << 20);
        // Before the cancel the print stays alive however much is left.
        EXPECT_EQ(user.IsAlive(), 1);
        user.MarkCancelled();
        EXPECT_EQ(user.IsAlive(), c.alive) << c.left;
    }
}

}  // namespace bufferedclientusertest
