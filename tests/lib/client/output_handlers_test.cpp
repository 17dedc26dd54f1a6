/*
 * Drives the client's output, error, form, progress, ping and URL handlers with requests from a
 * scripted server. Most tests wrap a list of calls into a command, run it with a user object that
 * records what it is told as event strings, and compare those events, the returned failure count
 * and the messages the server got back. Many scripts end with a further output call: whether its
 * event appears shows if an error merely counted or ended the command. Tests that loop over cases
 * make a fresh user object or compare server messages with an earlier count, so cases don't mix.
 */
#include "outputtesthelp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>


namespace output_handlers_test {

using outputtest::RecordingUser;
using vxtest::CommandRecord;
using vxtest::TestServerConnection;
using vxtest::VarList;
using Events = std::vector<std::string>;

// Turns lists of server calls into commands. The checks on errors and fatals read counts kept by
// the base fixture, apart from the failure count that Run returns.
class OutputHandlersTest : public outputtest::ServerTest {
protected:
    // A command that makes the server call one function per entry, then
    // release.
    static Command Calls(std::vector<std::pair<std::string, VarList>> calls)
    {
        // The list is captured by value because the returned command runs later, when the argument
        // of Calls no longer exists.
        return [calls](TestServerConnection &c, const CommandRecord &) {
            for (const auto &[function, vars] : calls)
                c.Call(function, vars);
            c.Release();
        };
    }

    bool Contains(const Events &events, const std::string &part)
    {
        for (const std::string &e : events)
            if (e.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// The legacy text form of an error: severity, generic class, message count,
// a pair per message (the second its offset in the text block), the block's
// length, then the block of formats each followed by its values.
std::string LegacyError(int severity, int generic, const std::vector<std::vector<std::string>> &messages)
{
    // For the first case below the block is the 21-character format and "//d/x", each with a zero
    // byte: 22 + 6 = 28. The single pair is 0 and 0, so the fields before the block read severity,
    // 33, 1, 0, 0, 28. A second message would get the offset 28.
    std::string block, pairs;
    for (const auto &m : messages) {
        // The zero byte is added as a character. Written inside the literal it would be lost,
        // because a string built from a literal stops at the first zero. The offset is taken
        // before the message's parts are appended, so it points at its format.
        pairs += std::string("0") + '\0' + std::to_string(block.size()) + '\0';
        for (const std::string &part : m)
            block += part + '\0';
    }
    return std::to_string(severity) + '\0' + std::to_string(generic) + '\0' + std::to_string(messages.size()) +
           '\0' + pairs + std::to_string(block.size()) + '\0' + block;
}

// A missing level and an empty one both mean 0, and client-OutputData is shown to the user in the
// same way as client-OutputInfo.
TEST_F(OutputHandlersTest, InfoLinesWithAndWithoutLevel)
{
    RecordingUser ui;
    int failed = Run("info", Calls({
        { "client-OutputInfo", { { "data", "plain" } } },
        { "client-OutputInfo", { { "data", "indented" }, { "level", "1" } } },
        { "client-OutputData", { { "data", "twice" }, { "level", "2" } } },
        { "client-OutputInfo", { { "data", "empty level" }, { "level", "" } } },
    }), ui);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ui.events, (Events { "info 0 plain", "info 1 indented", "info 2 twice", "info 0 empty level" }));
}

// The presence of the warning variable decides, not its value: it is sent empty here and the error
// count stays at 0. The user sees the same kind of event either way.
TEST_F(OutputHandlersTest, ErrorTextCountsUnlessWarning)
{
    struct Case {
        VarList vars;
        int errors;
    } cases[] = {
        { { { "data", "bad thing\n" } }, 1 },
        { { { "data", "mild thing\n" }, { "warning", "" } }, 0 },
    };
    for (const Case &c : cases) {
        RecordingUser ui;
        int failed = Run("err", Calls({ { "client-OutputError", c.vars } }), ui);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(failed, c.errors);
        EXPECT_EQ(ui.events, (Events { "outerror " + c.vars[0].second }));
    }
}

TEST_F(OutputHandlersTest, TextAndBinaryPassBytesUnchanged)
{
    // The length is given because of the zero byte at the second position; without it the string
    // would hold just "a". The six bytes also include one that is not ASCII and a CR LF pair,
    // which must not be translated.
    const std::string bytes("a\0b\xff\r\n", 6);
    RecordingUser ui;
    int failed = Run("print", Calls({
        { "client-OutputText", { { "data", "line one\nline two\n" } } },
        { "client-OutputBinary", { { "data", bytes } } },
        { "client-OutputText", { { "data", "raw" }, { "trans", "no" } } },
    }), ui);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ui.events, (Events { "text line one\nline two\n", "binary " + bytes, "text raw" }));
}

// A missing required variable ends the command with the dispatcher's fatal
// error, whichever output handler it hits; later calls are not dispatched.
TEST_F(OutputHandlersTest, MissingDataEndsTheCommand)
{
    for (const char *function : { "client-OutputInfo", "client-OutputError", "client-OutputText",
                                  "client-OutputBinary", "client-ErrorPause", "client-HandleError" }) {
        // A new user object for each function, so exactly one event is expected every time.
        RecordingUser ui;
        Error fe;
        int failed = Run("broken", Calls({
            { function, { { "level", "1" } } },
            { "client-OutputInfo", { { "data", "not reached" } } },
        }), ui, &fe);
        EXPECT_EQ(failed, 1) << function;
        EXPECT_EQ(fatals, 1) << function;
        // Both messages arrive in a single event, and the line "not reached" would have been a
        // second one.
        ASSERT_EQ(ui.events.size(), 1u) << function;
        EXPECT_NE(ui.events[0].find("Required parameter 'data' not set!"), std::string::npos) << ui.events[0];
        EXPECT_NE(ui.events[0].find("Fatal client error; disconnecting!"), std::string::npos) << ui.events[0];
    }
}

TEST_F(OutputHandlersTest, TaggedRecordsAndPartialRecords)
{
    struct Case {
        const char *name;
        // What the user object returns for a partial record: true means it has dealt with the
        // part, so the client must not carry it into the next one.
        bool takePartial;
        std::vector<std::pair<std::string, VarList>> calls;
        Events expected;
    } cases[] = {
        { "whole records are handed over one by one", false,
          { { "client-FstatInfo", { { "depotFile", "//d/a" }, { "rev", "1" } } },
            { "client-FstatInfo", { { "depotFile", "//d/b" } } } },
          { "stat depotFile=//d/a rev=1", "stat depotFile=//d/b" } },
        { "parts gather until the record ends", false,
          { { "client-FstatPartial", { { "a", "1" } } },
            { "client-FstatPartial", { { "b", "2" } } },
            { "client-FstatInfo", { { "c", "3" } } },
            { "client-FstatInfo", { { "d", "4" } } } },
          { "partial a=1", "partial a=1 b=2", "stat a=1 b=2 c=3", "stat d=4" } },
        { "a part the user takes starts a new record", true,
          { { "client-FstatPartial", { { "a", "1" } } },
            { "client-FstatPartial", { { "b", "2" } } } },
          { "partial a=1", "partial b=2" } },
        { "output drops a record in progress", false,
          { { "client-FstatPartial", { { "a", "1" } } },
            { "client-OutputInfo", { { "data", "between" } } },
            { "client-FstatInfo", { { "c", "3" } } } },
          { "partial a=1", "info 0 between", "stat c=3" } },
    };
    // In the gathering case the second part shows a and b together, and the closing record adds c.
    // The record after that holds just d, so finishing a record clears what was gathered. In the
    // last case a is gone once other output has come between.
    for (const Case &c : cases) {
        RecordingUser ui;
        ui.takePartial = c.takePartial;
        int failed = Run("fstat", Calls(c.calls), ui);
        EXPECT_EQ(failed, 0) << c.name;
        EXPECT_EQ(ui.events, c.expected) << c.name;
    }
}

TEST_F(OutputHandlersTest, LegacyErrorsReachHandleError)
{
    // The severity in the blob decides whether the error counts: the failed one adds 1, the
    // warning and the info add 0. The %s in a format is filled from the value that follows it in
    // the block.
    struct Case {
        std::string blob;
        int errors;
        std::string expected;
    } cases[] = {
        { LegacyError(E_FAILED, 33, { { "%s - no such file(s).", "//d/x" } }), 1,
          "error error //d/x - no such file(s)." },
        { LegacyError(E_WARN, 17, { { "%s - file(s) up-to-date.", "//d/..." } }), 0,
          "error warning //d/... - file(s) up-to-date." },
        { LegacyError(E_INFO, 0, { { "just so you know" } }), 0, "error info just so you know" },
    };
    for (const Case &c : cases) {
        RecordingUser ui;
        int failed = Run("legacy", Calls({
            { "client-HandleError", { { "data", c.blob } } },
            { "client-OutputInfo", { { "data", "goes on" } } },
        }), ui);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(failed, c.errors ? 1 : 0);
        // Even the failed error is not fatal, so the line after it is still shown. This differs
        // from a missing variable, which ends the command.
        EXPECT_EQ(fatals, 0);
        EXPECT_EQ(ui.events, (Events { c.expected, "info 0 goes on" }));
    }
}

// The blob is severity 3, generic class 0 and a count of five messages, and ends there. The
// literal is split because \0 followed by the digits would be read as one longer octal escape; the
// pieces make six bytes with their zeros.
TEST_F(OutputHandlersTest, MalformedLegacyErrorIsShownNotFatal)
{
    RecordingUser ui;
    Run("legacy", Calls({
        { "client-HandleError", { { "data", std::string("3\0" "0\0" "5\0", 6) } } },
        { "client-OutputInfo", { { "data", "goes on" } } },
    }), ui);
    EXPECT_EQ(fatals, 0);
    ASSERT_EQ(ui.events.size(), 2u);
    // A search that may match only at position 0, that is, a test for the prefix. The exact
    // wording is left open.
    EXPECT_EQ(ui.events[0].rfind("error ", 0), 0u) << ui.events[0];
    EXPECT_EQ(ui.events[1], "info 0 goes on");
}

TEST_F(OutputHandlersTest, ErrorPauseShowsTheText)
{
    RecordingUser ui;
    int failed = Run("pause", Calls({ { "client-ErrorPause", { { "data", "Stop and look." } } } }), ui);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ui.events, (Events { "pause Stop and look." }));
}

// The default pause waits for a line; at the end of input its error is left
// for the dispatcher and ends the command.
TEST_F(OutputHandlersTest, ErrorPauseAtEndOfInputEndsTheCommand)
{
    // Calls the base version of ErrorPause directly, going past the recording one, so the real
    // waiting for a line is what gets tested.
    class DefaultPause : public RecordingUser {
    public:
        void ErrorPause(const char *text, Error *e) override { ClientUser::ErrorPause(text, e); }
    } ui;
    int failed = Run("pause", Calls({
        { "client-ErrorPause", { { "data", "Stop and look.\n" } } },
        { "client-OutputInfo", { { "data", "not reached" } } },
    }), ui);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(fatals, 1);
    ASSERT_EQ(ui.events.size(), 2u);
    // The default pause shows its text through the error output before it waits, so the text is
    // seen even though the wait then fails.
    EXPECT_EQ(ui.events[0], "outerror Stop and look.\n");
    EXPECT_NE(ui.events[1].find("EOF reading terminal."), std::string::npos) << ui.events[1];
    EXPECT_NE(ui.events[1].find("Fatal client error; disconnecting!"), std::string::npos) << ui.events[1];
}

// The user's text goes back unchanged as data, tabs and empty lines included, to the function
// named by confirm.
TEST_F(OutputHandlersTest, InputDataAnswersWithTheUsersInput)
{
    RecordingUser ui;
    ui.input = "Change: new\n\nDescription:\n\tfrom stdin\n";
    int failed = Run("submit", Calls({
        { "client-InputData", { { "confirm", "dm-SubmitInput" }, { "keep", "k1" } } },
    }), ui);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ui.events, (Events { "input" }));
    auto replies = server.Messages("dm-SubmitInput");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Get("data"), ui.input);
    EXPECT_EQ(replies[0].Get("keep"), "k1");  // the server's own variables come back
    // Accepts a reply without confirm, or one where it still has the value the server sent; any
    // other value fails.
    EXPECT_FALSE(replies[0].Has("confirm") && replies[0].Get("confirm") != "dm-SubmitInput");
}

// The server gets its reply even though reading the input failed, and the error then ends the
// command: the second event carries the error's text together with the fatal one.
TEST_F(OutputHandlersTest, InputDataFailureAnswersThenEndsTheCommand)
{
    RecordingUser ui;
    ui.inputFails = true;
    int failed = Run("submit", Calls({
        { "client-InputData", { { "confirm", "dm-SubmitInput" } } },
        { "client-OutputInfo", { { "data", "not reached" } } },
    }), ui);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(fatals, 1);
    EXPECT_EQ(server.Messages("dm-SubmitInput").size(), 1u);
    ASSERT_EQ(ui.events.size(), 2u);
    EXPECT_EQ(ui.events[0], "input");
    EXPECT_NE(ui.events[1].find("No input here."), std::string::npos);
    EXPECT_NE(ui.events[1].find("Fatal client error; disconnecting!"), std::string::npos);
}

TEST_F(OutputHandlersTest, EditDataAnswersWithTheEditedForm)
{
    const std::string form = "Client: ws\n\nRoot: /tmp/ws\n";
    struct Case {
        // No value means that the user leaves the form as it is.
        std::optional<std::string> editTo;
        std::string compare;
    } cases[] = {
        { std::nullopt, "same" },
        { std::string("Client: ws\r\n\r\nRoot: /tmp/other\r\n"), "diff" },
    };
    for (const Case &c : cases) {
        // The replies of the first round would otherwise still be there and break the check for
        // exactly one.
        server.ClearRecords();
        RecordingUser ui;
        ui.editTo = c.editTo;
        int failed = Run("client", Calls({
            { "client-EditData", { { "data", form }, { "confirm", "dm-SpecOk" }, { "decline", "dm-SpecNo" },
                                   { "compare", "" } } },
        }), ui);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(ui.events, (Events { "edit" }));
        // The user edits the form with the system's line ends; the server
        // gets it back with its own.
        EXPECT_EQ(ui.editedContent, "Client: ws\r\n\r\nRoot: /tmp/ws\r\n");
        // The form was a temporary file in TEMP, gone once the answer is sent.
        EXPECT_EQ(ui.editedPath.rfind(root, 0), 0u) << ui.editedPath;
        // The file is looked up through FileSys instead of the system call, because temporary
        // names use the Windows separator and the file layer maps it. A result of 0 means nothing
        // is there.
        std::unique_ptr<FileSys> probe(FileSys::Create(FST_BINARY));
        probe->SetPath(StrPtr(ui.editedPath.c_str()));
        EXPECT_EQ(probe->Stat(), 0) << ui.editedPath;

        auto replies = server.Messages("dm-SpecOk");
        ASSERT_EQ(replies.size(), 1u);
        // The edited text is given with CR LF and must come back with plain LF. In the unchanged
        // case the form returns as it was sent, so the conversion out and back loses nothing.
        EXPECT_EQ(replies[0].Get("data"), c.editTo ? "Client: ws\n\nRoot: /tmp/other\n" : form);
        // The server sends compare empty and the client fills in whether the form was changed.
        EXPECT_EQ(replies[0].Get("compare"), c.compare);
        EXPECT_TRUE(server.Messages("dm-SpecNo").empty());
    }
}

// The whole round with the default editor hook: the editor program changes
// the form, the server gets the change, and the notice that the form was
// saved removes the file.
TEST_F(OutputHandlersTest, EditDataWithTheEditorProgram)
{
    // The script receives the form's path as its first argument, rewrites the Root line in place
    // and notes the path in a file, so that the test can look for the form afterwards. Its pattern
    // runs to the end of the line and so also takes a carriage return there; the server must still
    // get plain line ends.
    const std::string editor = root + "/editor.sh";
    {
        // The inner block closes the stream, so the script is complete on disk before it is made
        // executable and run.
        std::ofstream script(editor);
        // Temporary names are made in the Windows form; the script maps the
        // separator as the file layer does.
        script << "#!/bin/sh\np=$(printf '%s' \"$1\" | tr '\\\\' /)\n"
               << "sed -i 's/Root: .*$/Root: edited/' \"$p\"\necho \"$p\" > '" << root << "/edited-path'\n";
    }
    ASSERT_EQ(chmod(editor.c_str(), 0755), 0);
    env.Set("ZQEDITOR", editor);

    // Sends both hooks to the base class: Edit so that the editor program is really started, and
    // Message because the default handling of the saved notice is part of the round. The notice
    // therefore shows up as an info line.
    class DefaultEditor : public RecordingUser {
    public:
        void Edit(FileSys *file, Error *e) override { ClientUser::Edit(file, e); }
        void Message(Error *err) override { ClientUser::Message(err); }
    } editorUi;
    // Written out instead of using Calls, because this command also sends a message after the form
    // has been handled.
    int failed = Run("client", [](TestServerConnection &c, const CommandRecord &) {
        c.Call("client-EditData", { { "data", "Client: ws\n\nRoot: /tmp/ws\n" }, { "confirm", "dm-SpecOk" },
                                    { "decline", "dm-SpecNo" } });
        // The two names in the format are filled in order by the values that follow, giving
        // "Client ws saved."
        Error saved;
        saved.Set(ErrorId { ErrorId::MakeCode(E_INFO, 0, 6, 226, 2), "%domainType% %domainName% saved." })
            << "Client" << "ws";
        c.SendMessage(saved);
        c.Release();
    }, editorUi);
    EXPECT_EQ(failed, 0);
    auto replies = server.Messages("dm-SpecOk");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Get("data"), "Client: ws\n\nRoot: edited\n");
    // The server did not ask for a comparison this time, so none is reported.
    EXPECT_FALSE(replies[0].Has("compare"));
    EXPECT_EQ(editorUi.events, (Events { "info 0 Client ws saved." }));

    // The file the editor was given is gone.
    std::ifstream pathFile(root + "/edited-path");
    std::string edited;
    std::getline(pathFile, edited);
    // With an empty path the stat below would fail as well and the test would pass without having
    // looked at the form.
    ASSERT_FALSE(edited.empty());
    struct stat st;
    EXPECT_NE(stat(edited.c_str(), &st), 0) << edited;
}

// An editor that cannot run, or a user interface that makes no file for the
// form: the server is told to decline, and the error is shown without ending
// the command.
TEST_F(OutputHandlersTest, EditDataFailureDeclines)
{
    // Records the call before it sets the error, so the expected events show whether the edit hook
    // was reached.
    class FailingEditor : public RecordingUser {
    public:
        void Edit(FileSys *, Error *e) override
        {
            events.push_back("edit");
            e->Set(ErrorId { ErrorId::MakeCode(E_FAILED, 0, 8, 991, 0), "No editor here." });
        }
    };
    // Gives no file object, so the handler fails before there is anything to edit. That is why its
    // expected events have no "edit", though the class inherits the failing editor.
    class NoFiles : public FailingEditor {
    public:
        FileSys *File(int) override { return nullptr; }
    };
    FailingEditor failingEditor;
    NoFiles noFiles;
    const struct {
        const char *name;
        RecordingUser *ui;
        Events events;
    } cases[] = {
        { "editor fails", &failingEditor, { "edit", "error error No editor here.", "info 0 goes on" } },
        { "no file for the form", &noFiles, { "error error Error opening file.", "info 0 goes on" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server's records are kept between the cases, so the test compares with the count
        // before the run: the second case starts at 1 and has to reach 2.
        const size_t declined = server.Messages("dm-SpecNo").size();
        int failed = Run("client", Calls({
            { "client-EditData", { { "data", "form\n" }, { "confirm", "dm-SpecOk" }, { "decline", "dm-SpecNo" } } },
            { "client-OutputInfo", { { "data", "goes on" } } },
        }), *c.ui);
        // The failure counts once but is not fatal, so the output line after it is still shown.
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(fatals, 0);
        EXPECT_TRUE(server.Messages("dm-SpecOk").empty());
        EXPECT_EQ(server.Messages("dm-SpecNo").size(), declined + 1);
        EXPECT_EQ(c.ui->events, c.events);
    }
}

// Two indicators are interleaved to show that updates find theirs by handle. The type is needed on
// the first call for a handle; later updates go without it until done ends the indicator.
TEST_F(OutputHandlersTest, ProgressDrivenByTheServer)
{
    RecordingUser ui;
    int failed = Run("verify", Calls({
        { "client-Progress", { { "handle", "p1" }, { "type", "3" }, { "desc", "Verifying" }, { "units", "2" },
                               { "total", "10" } } },
        { "client-Progress", { { "handle", "p1" }, { "update", "4" } } },
        { "client-Progress", { { "handle", "p2" }, { "type", "6" }, { "update", "1" } } },
        { "client-Progress", { { "handle", "p1" }, { "update", "10" }, { "done", "0" } } },
        { "client-Progress", { { "handle", "p2" }, { "done", "1" } } },
        // A finished handle needs its type again.
        { "client-Progress", { { "handle", "p1" }, { "type", "3" }, { "done", "0" } } },
    }), ui);
    EXPECT_EQ(failed, 0);
    // One event for each indicator made: p1, p2, and p1 again after it was finished.
    EXPECT_EQ(ui.events, (Events { "progress 3", "progress 6", "progress 3" }));
    // The recorded done values are one higher than those sent: "0" arrives as 1 and "1" as 2. Each
    // done is followed at once by the deletion of that indicator, while the other one lives on.
    EXPECT_EQ(*ui.progressLog, (Events { "desc Verifying 2", "total 10", "update 4", "update 1", "update 10",
                                         "done 1", "deleted", "done 2", "deleted", "done 1", "deleted" }));
}

TEST_F(OutputHandlersTest, ProgressWithoutIndicatorOrType)
{
    {
        RecordingUser ui;
        // The user offers no indicator, so none is kept for the handle and the second call asks
        // for one again. That gives two events and no failure.
        ui.giveProgress = false;
        int failed = Run("verify", Calls({
            { "client-Progress", { { "handle", "p1" }, { "type", "3" }, { "total", "10" } } },
            { "client-Progress", { { "handle", "p1" }, { "type", "3" }, { "done", "0" } } },
        }), ui);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(ui.events, (Events { "progress 3", "progress 3" }));
    }
    {
        // An update for an unknown handle can't be carried out without a type, so it ends like any
        // other missing required variable.
        RecordingUser ui;
        int failed = Run("verify", Calls({ { "client-Progress", { { "handle", "p1" }, { "update", "1" } } } }), ui);
        EXPECT_EQ(failed, 1);
        ASSERT_EQ(ui.events.size(), 1u);
        EXPECT_NE(ui.events[0].find("Required parameter 'type' not set!"), std::string::npos);
    }
}

TEST_F(OutputHandlersTest, PingAnswersWithClampedPayload)
{
    // The payload length is the requested size held between 0 and 1000000, and text that is not a
    // number counts as 0. The value -4294967295 would turn into 1 if it were cut to 32 bits before
    // the check, so expecting 0 catches that.
    struct Case {
        const char *fileSize;
        size_t descLength;
    } cases[] = {
        { "10", 10 },
        { "0", 0 },
        { "1000000", 1000000 },
        { "5000000", 1000000 },
        { "-5", 0 },
        { "-4294967295", 0 },
        { "99999999999", 1000000 },
        { "junk", 0 },
    };
    for (const Case &c : cases) {
        server.ClearRecords();
        RecordingUser ui;
        int failed = Run("ping", Calls({
            { "client-Ping", { { "fileSize", c.fileSize }, { "value", "v" }, { "blockCount", "3" },
                               { "token", "t" }, { "tag", "g" }, { "other", "not echoed" } } },
        }), ui);
        EXPECT_EQ(failed, 0);
        auto replies = server.Messages("dm-Ping");
        ASSERT_EQ(replies.size(), 1u) << c.fileSize;
        const auto &r = replies[0];
        EXPECT_EQ(r.Get("desc"), std::string(c.descLength, 'b')) << c.fileSize;
        // The size goes back as the text that was sent, not as the length used: "5000000" returns
        // unchanged beside a payload of 1000000 bytes.
        EXPECT_EQ(r.Get("fileSize"), c.fileSize);
        EXPECT_EQ(r.Get("value"), "v");
        EXPECT_EQ(r.Get("blockCount"), "3");
        EXPECT_EQ(r.Get("token"), "t");
        EXPECT_EQ(r.Get("tag"), "g");
        // The reply is built from a fixed set of names, so a variable outside it is left out, and
        // time is absent because it was not sent.
        EXPECT_FALSE(r.Has("other"));
        EXPECT_FALSE(r.Has("time"));
    }
}

// Without fileSize the reply has neither a payload nor a size, but it is still sent, and it
// carries time because this request has one.
TEST_F(OutputHandlersTest, PingWithoutSizeSendsNoPayload)
{
    RecordingUser ui;
    Run("ping", Calls({ { "client-Ping", { { "time", "12345" }, { "tag", "x" } } } }), ui);
    auto replies = server.Messages("dm-Ping");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].Has("desc"));
    EXPECT_FALSE(replies[0].Has("fileSize"));
    EXPECT_EQ(replies[0].Get("time"), "12345");
    EXPECT_EQ(replies[0].Get("tag"), "x");
}

TEST_F(OutputHandlersTest, OpenUrlOnlyForWebAddresses)
{
    // The case mode is shared by the whole program, so its value is kept here and put back after
    // each run, before the checks.
    int saved = StrPtr::caseMode;
    // The scheme is compared under the current case mode: the same upper-case address is refused
    // in the sensitive mode and opened in the insensitive one. "httpx" shows that starting with
    // "http" is not enough.
    struct Case {
        int caseMode;
        const char *url;
        bool opened;
    } cases[] = {
        { StrPtr::CaseSensitive, "http://example.invalid/a", true },
        { StrPtr::CaseSensitive, "https://example.invalid/b", true },
        { StrPtr::CaseSensitive, "ftp://example.invalid/c", false },
        { StrPtr::CaseSensitive, "file:///etc/passwd", false },
        { StrPtr::CaseSensitive, "HTTPS://EXAMPLE.INVALID/D", false },
        { StrPtr::CaseInsensitive, "HTTPS://EXAMPLE.INVALID/D", true },
        { StrPtr::CaseInsensitive, "Http://example.invalid/e", true },
        { StrPtr::CaseInsensitive, "httpx://example.invalid/f", false },
    };
    for (const Case &c : cases) {
        StrPtr::caseMode = c.caseMode;
        RecordingUser ui;
        int failed = Run("open", Calls({
            { "client-OpenUrl", { { "url", c.url } } },
            { "client-OutputInfo", { { "data", "goes on" } } },
        }), ui);
        StrPtr::caseMode = saved;
        if (c.opened) {
            EXPECT_EQ(failed, 0) << c.url;
            // The default HandleUrl shows the address; ZQUSEBROWSER=false
            // keeps it from starting a browser.
            EXPECT_EQ(ui.events, (Events { std::string("url ") + c.url,
                                           std::string("error info Navigate to URL: ") + c.url,
                                           "info 0 goes on" }));
        } else {
            // A refused address counts as one failure and is not handed to the user's URL hook, so
            // there is no "url" event. The command goes on to its next call.
            EXPECT_EQ(failed, 1) << c.url;
            EXPECT_EQ(fatals, 0);
            EXPECT_EQ(ui.events, (Events { "error error Can't navigate to URL: protocol must either be http or https!",
                                           "info 0 goes on" }))
                << c.url;
        }
    }
}

} // namespace output_handlers_test
