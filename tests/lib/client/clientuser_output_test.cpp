// ClientUser's default output, message routing and edited-file handling.
#include <gtest/gtest.h>

#include "clientusertesthelp.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/interrupt.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/support/strdict.h"

namespace clientuser_output_test {

using cutest::ClientUserTest;
using cutest::RecordingUser;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Starts and ends its own capture of standard output, so it must not be called while another one
// is running: gtest allows a single stdout capture at a time.
std::string InfoOut(ClientUser &user, char level, const char *text)
{
    CaptureStdout();
    user.OutputInfo(level, text);
    fflush(stdout);
    return GetCapturedStdout();
}

// Levels '1' and '2' put one or two "... " marks before the text. Other characters, such as '3'
// and 'R', add none rather than being read as a deeper level. Quiet suppresses the line whatever
// its level.
TEST_F(ClientUserTest, OutputInfoIndentsByLevel)
{
    struct Case {
        char level;
        bool quiet;
        const char *expected;
    };
    const Case cases[] = {
        {'0', false, "text\n"},
        {'1', false, "... text\n"},
        {'2', false, "... ... text\n"},
        {'3', false, "text\n"},
        {'R', false, "text\n"},
        {'1', true, ""},
        {'0', true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.level) + (c.quiet ? " quiet" : ""));
        // A new user for each case keeps the quiet setting of one case from reaching another.
        ClientUser user;
        if (c.quiet)
            user.SetQuiet();
        EXPECT_EQ(InfoOut(user, c.level, "text"), c.expected);
        EXPECT_EQ(user.IsQuiet(), c.quiet ? 1 : 0);
    }
}

TEST_F(ClientUserTest, OutputErrorTextAndBinaryStreams)
{
    ClientUser user;
    CaptureStdout();
    CaptureStderr();
    user.OutputText("abc", 3);
    user.OutputError("oops");  // no line feed added
    // The length is passed separately because the data starts with a zero byte, which would end it
    // as a C string.
    user.OutputBinary("\0\x01\xff", 3);
    user.OutputBinary("", 0);  // back to text mode, writes nothing
    user.ForwardText("\r\n", 2);
    // The null pointer ends the list; Help gets no count.
    const char *help[] = {"line one", "line two", nullptr};
    user.Help(help);
    fflush(stdout);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(err, "oops");
    // The explicit length keeps the text after the embedded zero byte; without it the expected
    // string would stop at "abc". The sum is 3 for the text, 3 for the binary bytes, 2 for the
    // carriage return and line feed, and 18 for two help lines of 9 each, 26 in all.
    EXPECT_EQ(out, std::string("abc\0\x01\xff\r\nline one\nline two\n", 3 + 3 + 2 + 18));
}

// Both messages sit in one Error, and the one set last is printed first. Unlike OutputError, which
// writes its text as given, HandleError finishes each message with a line feed.
TEST_F(ClientUserTest, HandleErrorEndsEveryMessageWithALineFeed)
{
    ClientUser user;
    Error e;
    e.Set(MsgClient::EofReading);
    e.Set(MsgClient::NoMergeProgram);
    CaptureStderr();
    user.HandleError(&e);
    EXPECT_EQ(GetCapturedStderr(), "No merge program specified with $ZQMERGE or $MERGE.\nEOF reading terminal.\n");
}

// A record prints one "... name value" line per variable, in the order they were set, and a blank
// line closes it. Here func and the empty specFormatted do not appear, and otherOpen0 gets a
// second "... " mark.
TEST_F(ClientUserTest, OutputStatPrintsTaggedRecord)
{
    ClientUser user;
    StrBufDict record;
    record.SetVar("func", "client-FstatInfo");
    record.SetVar("depotFile", "//depot/a.c");
    record.SetVar("specFormatted", "");
    record.SetVar("otherOpen0", "bob@ws");
    record.SetVar("headRev", "3");
    CaptureStdout();
    user.OutputStat(&record);
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "... depotFile //depot/a.c\n... ... otherOpen0 bob@ws\n... headRev 3\n\n");
    EXPECT_EQ(user.OutputStatPartial(&record), 0);
}

// Records where Message sends its error.
class RoutingUser : public RecordingUser {
public:
    // Keeps the formatted text and not the pointer, since the tests let the Error go out of scope
    // or use it again.
    void HandleError(Error *err) override
    {
        StrBuf text;
        err->Fmt(&text, 0);
        handled.push_back(text.Text());
    }
    void ForwardInfo(char level, const char *text) override
    {
        // Joins level and text with a colon, so one comparison checks both: level '0' and text
        // "abc" become "0:abc".
        infos.push_back(std::string(1, level) + ":" + text);
    }
    std::vector<std::string> handled;
    std::vector<std::string> infos;
};

TEST_F(ClientUserTest, MessageRoutesBySeverity)
{
    {
        RoutingUser user;
        Error info;
        info.Set(MsgClient::NavigateUrl) << "http://x";  // generic EV_NONE
        user.Message(&info);
        EXPECT_EQ(user.infos, std::vector<std::string>{"0:Navigate to URL: http://x"});
        EXPECT_TRUE(user.handled.empty());
    }
    {
        // The level character is '0' plus the generic class.
        RoutingUser user;
        Error info;
        info.Set(MsgClient::EditedFileKept) << "f";  // generic EV_CLIENT (34)
        user.Message(&info);
        ASSERT_EQ(user.infos.size(), 1u);
        // In ASCII '0' is 48, so class 34 gives 82, the letter 'R'. That is why OutputInfo is also
        // tested with 'R': such a level is a valid character but not a digit, and prints without
        // indentation.
        EXPECT_EQ(user.infos[0][0], static_cast<char>('0' + 34));
    }
    for (const ErrorId *id : {&MsgClient::EofReading, &MsgClient::NoMergeProgram}) {
        RoutingUser user;
        Error failed;
        failed.Set(*id);
        user.Message(&failed);
        EXPECT_TRUE(user.infos.empty());
        ASSERT_EQ(user.handled.size(), 1u);
        // The raw format string can be compared directly because these two messages take no
        // arguments, so formatting leaves them unchanged.
        EXPECT_EQ(user.handled[0], id->fmt);
    }
}

// Edit remembers the file; the next Message keeps or removes it.
TEST_F(ClientUserTest, MessageSettlesTheEditedFile)
{
    struct Case {
        const char *what;
        const ErrorId *id;
        bool kept;
    };
    // Severity alone does not decide the outcome: a plain failure keeps the file, while SpecError
    // removes it. Each kept case must also produce the "kept due to errors" report.
    const Case cases[] = {
        {"ordinary information", &MsgClient::NavigateUrl, false},
        {"form not corrected", &MsgCmd::SpecNotCorrected, true},
        {"a failure", &MsgClient::EofReading, true},
        {"error in the form", &MsgCmd::SpecError, false},
    };
    env_.Set("ZQEDITOR", "myeditor");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written again in every round, because a case that does not keep the file has removed it.
        std::string path = WriteFile("spec.txt", "Client: ws\n");
        RoutingUser user;
        user.SetEnviro(Store());
        auto file = MakeFile(FST_UNICODE, path);
        // Armed on purpose: destroying the file object would remove the file unless Edit had
        // cleared the mark, and Message would then have nothing to settle.
        file->SetDeleteOnClose();
        Error e;
        user.Edit(file.get(), &e);
        EXPECT_FALSE(e.Test());
        ASSERT_EQ(user.runs.size(), 1u);
        EXPECT_EQ(cutest::Joined(user.runs[0].args), "[myeditor][" + path + "]");
        file.reset();  // the edit cleared delete-on-destroy
        ASSERT_TRUE(Exists(path));
        EXPECT_EQ(user.GetEditedFile(), StrPtr(path.c_str()));

        Error msg;
        msg.Set(*c.id) << "x";
        user.Message(&msg);
        EXPECT_EQ(Exists(path), c.kept);
        // Message forgets the name whether it kept or removed the file; an empty name means that
        // nothing is waiting to be settled.
        EXPECT_EQ(user.GetEditedFile().Length(), 0);
        bool reported = false;
        // The list is searched rather than compared whole, because a failure such as EofReading
        // puts its own text in it as well.
        for (const auto &h : user.handled)
            reported |= h == "Edited File " + path + " kept due to errors.";
        EXPECT_EQ(reported, c.kept);

        // Settled once: a second message touches nothing.
        user.handled.clear();
        user.Message(&msg);
        for (const auto &h : user.handled)
            EXPECT_EQ(h.find("Edited File"), std::string::npos);
    }
}

// ZQEDITOR wins over EDITOR; with neither set, the result is vi if SHELL is set and notepad if
// not. The ZQEDITOR value "zq ed" stays one argument despite its space, while the EDITOR value
// "emacs -nw" is split into two. The path always comes last, as an argument of its own.
TEST_F(ClientUserTest, EditChoosesTheEditorAndRefusesOtherTypes)
{
    struct Case {
        const char *zqeditor;
        const char *editor;
        const char *shell;
        const char *expected;
    };
    const Case cases[] = {
        {"zq ed", "ed", "/bin/sh", "[zq ed]"},
        {nullptr, "emacs -nw", "/bin/sh", "[emacs][-nw]"},
        {nullptr, nullptr, "/bin/sh", "[vi]"},
        {nullptr, nullptr, nullptr, "[notepad]"},
    };
    std::string path = WriteFile("form.txt", "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // Each variable is either set or unset in every round, so no value is left over from the
        // case before.
        c.zqeditor ? env_.Set("ZQEDITOR", c.zqeditor) : env_.Unset("ZQEDITOR");
        c.editor ? env_.Set("EDITOR", c.editor) : env_.Unset("EDITOR");
        c.shell ? env_.Set("SHELL", c.shell) : env_.Unset("SHELL");
        // The casts give the braced list a single element type, which the loop needs because one
        // entry is a combination of flags.
        for (int type : {int(FST_TEXT), int(FST_UNICODE), int(FST_UTF16), int(FST_UTF8), int(FST_TEXT | FST_L_CRLF)}) {
            RecordingUser user;
            user.SetEnviro(Store());
            auto file = MakeFile(type, path);
            Error e;
            user.Edit(file.get(), &e);
            ASSERT_EQ(user.runs.size(), 1u);
            EXPECT_EQ(cutest::Joined(user.runs[0].args), std::string(c.expected) + "[" + path + "]");
        }
    }

    RecordingUser user;
    user.SetEnviro(Store());
    auto binary = MakeFile(FST_BINARY, path);
    binary->SetDeleteOnClose();
    Error e;
    user.Edit(binary.get(), &e);
    EXPECT_TRUE(user.runs.empty());
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.CheckId(MsgClient::CantEdit));
    StrBuf text;
    e.Fmt(&text, 0);
    EXPECT_EQ(std::string(text.Text()), path + " - can't edit this type of file!");
    // A refused edit still records the path, although no editor was run.
    EXPECT_EQ(user.GetEditedFile(), StrPtr(path.c_str()));
    binary.reset();
    // The delete mark is cleared on the refusal path too, so destroying the object leaves the
    // user's file in place.
    EXPECT_TRUE(Exists(path));
}

// Each of these values, in upper, lower or mixed case, turns the browser off. The address then
// goes to standard error with a line feed, not to standard output.
TEST_F(ClientUserTest, HandleUrlShowsTheAddressWithoutABrowser)
{
    for (const char *value : {"false", "NO", "False"}) {
        SCOPED_TRACE(value);
        env_.Set("ZQUSEBROWSER", value);
        ClientUser user;
        user.SetEnviro(Store());
        StrBuf url("https://example.invalid/login?x=1");
        CaptureStderr();
        user.HandleUrl(&url);
        EXPECT_EQ(GetCapturedStderr(), "Navigate to URL: https://example.invalid/login?x=1\n");
    }
}

// Counts the one-argument CreateProgress.
class ProgressUser : public ClientUser {
public:
    // Returns null like the base class, so the result cannot show whether it was called; the
    // counter does. Declaring this overload hides the base class's two-argument one, and the using
    // declaration below brings that back for the test to call.
    ClientProgress *CreateProgress(int type) override
    {
        ++asked;
        lastType = type;
        return nullptr;
    }
    using ClientUser::CreateProgress;
    int asked = 0;
    int lastType = 0;
};

// The two-argument overload asks the one-argument overload only when the size reaches the limit:
// 1023 bytes gives no call, 1024 gives one. The 1LL << 40 case guards the width of the parameter,
// since cutting it to 32 bits would leave 0 and no call.
TEST_F(ClientUserTest, CreateProgressOnlyFrom1024Bytes)
{
    struct Case {
        long long size;
        int asked;
    };
    for (const Case &c : {Case{0, 0}, Case{1023, 0}, Case{1024, 1}, Case{1LL << 40, 1}}) {
        SCOPED_TRACE(c.size);
        ProgressUser user;
        EXPECT_EQ(user.CreateProgress(ClientProgress::CPT_RECVFILE, c.size), nullptr);
        EXPECT_EQ(user.asked, c.asked);
        // The type is recorded only when the overload runs; in the small cases lastType still
        // holds its initial 0.
        if (c.asked) {
            EXPECT_EQ(user.lastType, ClientProgress::CPT_RECVFILE);
        }
    }
    ClientUser plain;
    // One mebibyte is above the limit, so this null comes from the default one-argument overload.
    EXPECT_EQ(plain.CreateProgress(ClientProgress::CPT_SENDFILE, 1 << 20), nullptr);
    EXPECT_EQ(plain.ProgressIndicator(), 0);
    EXPECT_EQ(plain.AllowThreadedProgress(1, 1 << 20), 0);
}

struct CountedTransfer : ClientTransfer {
    explicit CountedTransfer(int *d) : deleted(d) {}
    // Counts through a pointer because the object itself is gone when the test looks at the
    // result.
    ~CountedTransfer() override { ++*deleted; }
    int Transfer(ClientApi *, ClientUser *, const char *, StrArray &, StrDict &, int, Error *) override { return 0; }
    int *deleted;
};

struct CountedSSO : ClientSSO {
    explicit CountedSSO(int *d) : deleted(d) {}
    ~CountedSSO() override { ++*deleted; }
    int Authorize(StrDict &, int, StrBuf &) override { return CSS_SKIP; }
    int *deleted;
};

TEST_F(ClientUserTest, ConstructionDefaultsAndOwnedObjects)
{
    // The counters are declared outside the inner block so that they outlive the user, whose
    // destructor causes the last increments.
    int transfers = 0, ssos = 0;
    {
        ClientUser user;
        EXPECT_EQ(user.GetApiLevel(), 100);
        EXPECT_EQ(user.GetOutputCharset(), 0);
        EXPECT_EQ(user.GetSpareFlag(), 0);
        EXPECT_EQ(user.GetTransfer(), nullptr);
        EXPECT_EQ(user.GetSSOHandler(), nullptr);
        EXPECT_EQ(user.GetClient(), nullptr);
        user.SetOutputCharset(5);
        EXPECT_EQ(user.GetOutputCharset(), 5);

        // The user takes ownership of what it is given, so the test never deletes these objects.
        // Replacing the first transfer brings the count to 1, and destroying the user deletes the
        // second, making 2.
        user.SetTransfer(new CountedTransfer(&transfers));
        user.SetTransfer(new CountedTransfer(&transfers));  // the first is deleted
        EXPECT_EQ(transfers, 1);
        user.SetSSOHandler(new CountedSSO(&ssos));
        EXPECT_NE(user.GetSSOHandler(), nullptr);
    }
    EXPECT_EQ(transfers, 2);
    EXPECT_EQ(ssos, 1);
    // The second constructor argument replaces the default API level of 100.
    EXPECT_EQ(ClientUser(1, 57).GetApiLevel(), 57);
}

// Permission given to the constructor is not enough: with standard input redirected to a file,
// even the user built with 1 answers 0.
TEST_F(ClientUserTest, AutoLoginPromptNeedsTerminals)
{
    cutest::StdinFrom input(root_, "");
    ClientUser allowed(1);
    EXPECT_EQ(allowed.CanAutoLoginPrompt(), 0);  // standard input is a file
    ClientUser notAllowed(0);
    EXPECT_EQ(notAllowed.CanAutoLoginPrompt(), 0);
}

TEST_F(ClientUserTest, DisableInterruptCleanupDisablesTheRegistry)
{
    InterruptRegistry &registry = InterruptRegistry::Instance();
    // Checked first, so that the disabled state seen later can only come from the call under test.
    ASSERT_FALSE(registry.IsDisabled());
    ClientUser user;
    user.DisableInterruptCleanup();
    EXPECT_TRUE(registry.IsDisabled());
    // The registry is shared by the whole process and must be enabled again, or later tests would
    // find it disabled. The check above is an EXPECT, which lets the test reach this line even
    // when it fails.
    registry.Enable();
}

} // namespace clientuser_output_test
