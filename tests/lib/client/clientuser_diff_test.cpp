// The diff and merge programs ClientUser runs (recorded, not run), the
// byte-for-byte comparison of non-text files, the seam of the built-in diff,
// and real runs that check that every value reaches the program unchanged.
#include <gtest/gtest.h>

#include "clientusertesthelp.h"
#include "lib/client/client.h"
#include "lib/client/clientuser.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/vararray.h"

namespace clientuser_diff_test {

using cutest::ClientUserTest;
using cutest::Joined;
using cutest::RecordingUser;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// One command line to be built: the environment settings, the type and charset of the files and
// the caller's options go in, the argument list and the pager come out.
struct DiffCase {
    const char *what;
    // Pairs of environment variable name and value, set for this case.
    std::vector<std::pair<std::string, std::string>> settings;
    int leftType;
    int charset;
    int page;
    const char *flags;
    // The placeholders are written <L> and <R>, and each argument stands in its own brackets, so
    // "[-w][<L>]" is two arguments and a blank inside a bracket belongs to the value.
    std::string expected;  // the arguments, with L and R standing for the paths
    const char *pager;
};

// Gives the tests two files that differ in their second line. One name has a blank and the other
// has quotes too, so a command line that was split or unquoted on the way would not match.
class ClientUserDiffTest : public ClientUserTest {
protected:
    void SetUp() override
    {
        ClientUserTest::SetUp();
        left_ = WriteFile("left file.txt", "a\nb\n");
        right_ = WriteFile("right \"file\".txt", "a\nc\n");
    }
    std::string Expect(std::string text)
    {
        for (auto [from, to] : {std::pair<std::string, std::string>{"<L>", left_}, {"<R>", right_}}) {
            // Searches from the start after each replacement until none is left, so a path must
            // not contain its own placeholder or the loop would not end.
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        }
        return text;
    }
    // One diff as a command runs it: user.Diff of the files at left and right
    // (their types and charset as given) with the fixture's settings and
    // standard output captured; what it showed there.
    std::string ShowDiff(ClientUser &user, const std::string &left, const std::string &right, int page,
                         const char *flags, Error *e, int leftType = FST_TEXT, int rightType = FST_TEXT,
                         int charset = 0)
    {
        // The lookup of diff programs and pagers goes through these settings, so they must be in
        // place before Diff is called.
        user.SetEnviro(Store());
        auto l = MakeFile(leftType, left, charset);
        auto r = MakeFile(rightType, right, charset);
        // Starts after the file objects exist, so just what Diff shows is caught. The capture
        // works on the descriptor, which is why the output of a program started by Diff is
        // included.
        CaptureStdout();
        user.Diff(l.get(), r.get(), page, flags, e);
        // Pushes out what stdio still buffers before the capture ends; otherwise that text could
        // be missing here and turn up later.
        fflush(stdout);
        return GetCapturedStdout();
    }
    std::string left_, right_;
};

TEST_F(ClientUserDiffTest, DiffProgramCommandLines)
{
    const int U = FST_UNICODE;
    const int T = FST_TEXT;
    const int latin1 = CharSetApi::CS_ISO8859_1;
    // The cases fix an order of lookup: a setting with the file's extension beats a general one,
    // even DIFF.txt over ZQDIFF. For a Unicode file ZQDIFFUNICODE beats ZQDIFF.txt, and the
    // charset name goes in after the flags. A plain program gets both paths appended. A template
    // gets just what it names and no pager, and an unquoted reference to an empty value leaves no
    // argument behind.
    const DiffCase cases[] = {
        {"plain program", {{"ZQDIFF", "mydiff"}}, T, 0, 0, "", "[mydiff][<L>][<R>]", ""},
        {"program with an option", {{"ZQDIFF", "mydiff -w"}}, T, 0, 0, "", "[mydiff][-w][<L>][<R>]", ""},
        {"program path with blanks", {{"ZQDIFF", "/opt/My Tools/diff -b"}}, T, 0, 0, "",
         "[/opt/My Tools/diff][-b][<L>][<R>]", ""},
        {"flags", {{"ZQDIFF", "mydiff"}}, T, 0, 0, "u", "[mydiff][-u][<L>][<R>]", ""},
        {"DIFF when no ZQDIFF", {{"DIFF", "olddiff"}}, T, 0, 0, "", "[olddiff][<L>][<R>]", ""},
        {"extension first", {{"ZQDIFF", "general"}, {"ZQDIFF.txt", "fortxt"}}, T, 0, 0, "",
         "[fortxt][<L>][<R>]", ""},
        {"DIFF with extension before ZQDIFF", {{"ZQDIFF", "general"}, {"DIFF.txt", "olddifftxt"}}, T, 0, 0, "",
         "[olddifftxt][<L>][<R>]", ""},
        {"pager from ZQPAGER", {{"ZQDIFF", "mydiff"}, {"ZQPAGER", "less -R"}, {"PAGER", "more"}}, T, 0, 1, "",
         "[mydiff][<L>][<R>]", "less -R"},
        {"pager from PAGER", {{"ZQDIFF", "mydiff"}, {"PAGER", "more"}}, T, 0, 1, "", "[mydiff][<L>][<R>]", "more"},
        {"no pager without page", {{"ZQDIFF", "mydiff"}, {"PAGER", "more"}}, T, 0, 0, "", "[mydiff][<L>][<R>]", ""},
        {"unicode program by extension", {{"ZQDIFF", "general"}, {"ZQDIFFUNICODE.txt", "udiff"}}, U, latin1, 0, "",
         "[udiff][iso8859-1][<L>][<R>]", ""},
        {"unicode program with flags", {{"ZQDIFFUNICODE", "udiff"}}, U, latin1, 0, "c",
         "[udiff][-c][iso8859-1][<L>][<R>]", ""},
        {"unicode program replaces ZQDIFF", {{"ZQDIFF.txt", "fortxt"}, {"ZQDIFFUNICODE", "udiff"}}, U, latin1, 0, "",
         "[udiff][iso8859-1][<L>][<R>]", ""},
        {"text file ignores the unicode program", {{"ZQDIFF", "mydiff"}, {"ZQDIFFUNICODE", "udiff"}}, T, 0, 0, "",
         "[mydiff][<L>][<R>]", ""},
        {"template", {{"ZQDIFF", "tdiff %leftPath% %rightPath%"}}, T, 0, 0, "", "[tdiff][<L>][<R>]", ""},
        {"template gets no pager", {{"ZQDIFF", "tdiff %leftPath% %rightPath%"}, {"PAGER", "more"}}, T, 0, 1, "",
         "[tdiff][<L>][<R>]", ""},
        {"template glues text to a value", {{"ZQDIFF", "tdiff --left=%leftPath% %diffFlag%"}}, T, 0, 0, "u",
         "[tdiff][--left=<L>][-u]", ""},
        {"template with an empty reference", {{"ZQDIFF", "tdiff %diffFlag% %leftPath%"}}, T, 0, 0, "",
         "[tdiff][<L>]", ""},
        {"template charset", {{"ZQDIFF", "tdiff %charset% %leftPath%"}}, U, latin1, 0, "",
         "[tdiff][iso8859-1][<L>]", ""},
        {"quote groups words of the template", {{"ZQDIFF", "tdiff %quote%two words%quote% %rightPath%"}}, T, 0, 0, "",
         "[tdiff][two words][<R>]", ""},
        {"literal text", {{"ZQDIFF", "tdiff %'-x'% %leftPath%"}}, T, 0, 0, "", "[tdiff][-x][<L>]", ""},
        {"alternative markup", {{"ZQDIFF", "tdiff [-f %diffFlag%|-n] %leftPath%"}}, T, 0, 0, "",
         "[tdiff][-n][<L>]", ""},
        {"alternative markup with a value", {{"ZQDIFF", "tdiff [-f %diffFlag%|-n] %leftPath%"}}, T, 0, 0, "q",
         "[tdiff][-f][-q][<L>]", ""},
        {"unpaired percent is a plain program", {{"ZQDIFF", "my%diff"}}, T, 0, 0, "", "[my%diff][<L>][<R>]", ""},
        {"blank inside a pair is a plain program", {{"ZQDIFF", "tdiff -p 100% -q %x"}}, T, 0, 0, "",
         "[tdiff][-p][100%][-q][%x][<L>][<R>]", ""},
    };
    for (const DiffCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so one case's settings end with it. "DIFF when no ZQDIFF"
        // relies on this: the case before it sets ZQDIFF, which would win.
        cutest::EnvGuard env;
        for (const auto &[name, value] : c.settings)
            env.Set(name, value);
        RecordingUser user;
        user.SetEnviro(Store());
        auto left = MakeFile(c.leftType, left_, c.charset);
        auto right = MakeFile(c.leftType, right_, c.charset);
        Error e;
        user.Diff(left.get(), right.get(), c.page, c.flags, &e);
        EXPECT_FALSE(e.Test());
        // Must hold before runs[0] is read; it also shows that one diff starts one program and not
        // a second for the pager.
        ASSERT_EQ(user.runs.size(), 1u);
        EXPECT_EQ(Joined(user.runs[0].args), Expect(c.expected));
        EXPECT_EQ(user.runs[0].pager, c.pager);
    }
}

// Names the server sends are put into a template as single arguments: blanks,
// quotes and shell characters stay inside.
TEST_F(ClientUserDiffTest, ServerNamesStayOneArgument)
{
    // The quote marks around leftName keep an empty name as an argument of its own. The part in
    // square brackets has a value that is not set and nothing after the bar, so it adds no
    // argument at all.
    env_.Set("ZQDIFF", "tdiff -L %quote%%leftName%%quote% -R %rightName% [-x %missing%|] %leftPath% %rightPath%");
    // One of the names contains "%leftPath%", which must come through as text: values put into a
    // template are not expanded again. The name with control characters is written as two literals
    // because "\x010" would be read as a single hex escape.
    const std::string hostile[] = {
        "//depot/a b.c#3",
        "x\" ; rm -rf / ; \"",
        "a\\\" b",
        "$(touch /tmp/owned) `id` | tee > f & %leftPath%",
        "\x01" "0\x02",
        "",
    };
    for (const std::string &name : hostile) {
        SCOPED_TRACE(name);
        RecordingUser user;
        user.SetEnviro(Store());
        // Makes the recorder offer its own message as the source of leftName and rightName; no
        // Client is involved here.
        user.haveMessage = true;
        user.message.SetVar("leftName", StrPtr(name.c_str()));
        user.message.SetVar("rightName", "right name");
        auto left = MakeFile(FST_TEXT, left_);
        auto right = MakeFile(FST_TEXT, right_);
        Error e;
        user.Diff(left.get(), right.get(), 0, "", &e);
        ASSERT_EQ(user.runs.size(), 1u);
        // Seven arguments for each name, the empty one included. The -x option does not appear,
        // because its value is missing.
        std::vector<std::string> expected = {"tdiff", "-L", name, "-R", "right name", left_, right_};
        EXPECT_EQ(Joined(user.runs[0].args), Joined(expected));
    }
}

// For files that are not text the contents are compared and a single line is shown, or nothing if
// they are equal. One binary side is enough for this, and the executable bit makes no difference.
TEST_F(ClientUserDiffTest, BinaryFilesOnlySayTheyDiffer)
{
    struct Case {
        const char *what;
        std::string left, right;
        int leftType, rightType;
        // Chooses between an output file and standard output, which is asked for by passing a null
        // file.
        bool toFile;
        std::string expected;
    };
    // The contents with a zero byte are built with an explicit length; from a plain literal the
    // string would end at that byte, "a\0b" and "a\0c" would both be "a", and the files would be
    // equal.
    const Case cases[] = {
        {"differ, standard output", std::string("a\0b", 3), std::string("a\0c", 3), FST_BINARY, FST_BINARY, false, "(... files differ ...)\n"},
        {"equal, standard output", std::string("same\0", 5), std::string("same\0", 5), FST_BINARY, FST_BINARY, false, ""},
        {"differ, output file", "1", "2", FST_BINARY, FST_BINARY, true, "(... files differ ...)\n"},
        {"equal, output file", "1", "1", FST_BINARY, FST_BINARY, true, ""},
        {"text against binary", "x\n", "y\n", FST_TEXT, FST_BINARY, false, "(... files differ ...)\n"},
        {"executable binary", "x", "y", FST_BINARY | FST_M_EXEC, FST_BINARY, false, "(... files differ ...)\n"},
    };
    // A general diff program does not apply to binary files.
    env_.Set("ZQDIFF", "mydiff");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string l = WriteFile("l.bin", c.left);
        std::string r = WriteFile("r.bin", c.right);
        std::string o = root_ + "/out.txt";
        // Removes the output of the case before, so that an equal pair cannot be judged by an old
        // file.
        unlink(o.c_str());
        RecordingUser user;
        user.SetEnviro(Store());
        auto left = MakeFile(c.leftType, l);
        auto right = MakeFile(c.rightType, r);
        auto out = MakeFile(FST_BINARY, o);
        Error e;
        CaptureStdout();
        user.Diff(left.get(), right.get(), c.toFile ? out.get() : nullptr, 1, "", &e);
        fflush(stdout);
        std::string shown = GetCapturedStdout();
        EXPECT_FALSE(e.Test());
        // The general ZQDIFF set above must not be started for these files; compare the next test,
        // where a setting for the extension is.
        EXPECT_TRUE(user.runs.empty());
        if (c.toFile) {
            EXPECT_EQ(shown, "");
            // Equal files may leave the output file empty or not create it at all; both count as
            // no output.
            EXPECT_EQ(Exists(o) ? ReadFile(o) : "", c.expected);
        } else {
            EXPECT_EQ(shown, c.expected);
        }
    }
    EXPECT_EQ(std::string("(... files differ ...)\n").size(), 23u);
}

// A setting for the file's own extension says that the program can handle such files, so it
// applies even to a binary type and replaces the plain comparison.
TEST_F(ClientUserDiffTest, BinaryFilesWithAnExtensionProgramRunIt)
{
    env_.Set("ZQDIFF.txt", "bindiff");
    RecordingUser user;
    user.SetEnviro(Store());
    auto left = MakeFile(FST_BINARY, left_);
    auto right = MakeFile(FST_BINARY, right_);
    Error e;
    user.Diff(left.get(), right.get(), 0, "", &e);
    ASSERT_EQ(user.runs.size(), 1u);
    EXPECT_EQ(Joined(user.runs[0].args), Expect("[bindiff][<L>][<R>]"));
}

// Without a diff program the built-in diff shows the differences.
TEST_F(ClientUserDiffTest, BuiltInDiffShowsTheDifferences)
{
    const struct {
        const char *flags;
        std::string expected;
    } cases[] = {
        {"", "2c2\n< b\n---\n> c\n"},
        {"u", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
        {"c", "***************\n*** 1,2 ****\n  a\n! b\n--- 1,2 ----\n  a\n! c\n"},
        {"n", "d2 1\na2 1\nc\n"},
        {"s", "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 1 chunks 1 / 1 lines\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        RecordingUser user;
        Error e;
        EXPECT_EQ(ShowDiff(user, left_, right_, 0, c.flags, &e), c.expected);
        EXPECT_FALSE(e.Test());
        // No program may be started, neither a diff nor a pager, since no setting names one and
        // page is 0.
        EXPECT_TRUE(user.runs.empty());
    }
}

TEST_F(ClientUserDiffTest, BuiltInDiffToAnOutputFileAndThroughThePager)
{
    {
        SCOPED_TRACE("output file: header lines end in CR LF");
        // A plain ClientUser, not the recorder, so that in the pager block below the pager is
        // really run.
        ClientUser user;
        user.SetEnviro(Store());
        auto left = MakeFile(FST_TEXT, left_);
        auto right = MakeFile(FST_TEXT, right_);
        std::string o = root_ + "/diff.out";
        auto out = MakeFile(FST_BINARY, o);
        Error e;
        user.Diff(left.get(), right.get(), out.get(), 0, "", &e);
        EXPECT_FALSE(e.Test());
        // The command and separator lines that the diff writes itself get CR LF, while the lines
        // taken from the files keep the LF they had.
        EXPECT_EQ(ReadFile(o), "2c2\r\n< b\n---\r\n> c\n");
    }
    {
        SCOPED_TRACE("pager");
        // With cat as the pager the paged file goes to the captured output unchanged, so its bytes
        // can be checked. They show the CR LF after the header line, which the direct output of
        // the same diff does not have.
        env_.Set("PAGER", "cat");
        ClientUser user;
        Error e;
        EXPECT_EQ(ShowDiff(user, left_, right_, 1, "u", &e), "@@ -1,2 +1,2 @@\r\n a\n-b\n+c\n");
        EXPECT_FALSE(e.Test());
        // The fixture's settings last beyond this block, so the pager is taken away again before
        // the next one.
        env_.Unset("PAGER");
    }
    {
        SCOPED_TRACE("an output file that cannot be written");
        ClientUser user;
        user.SetEnviro(Store());
        auto left = MakeFile(FST_TEXT, left_);
        auto right = MakeFile(FST_TEXT, right_);
        auto out = MakeFile(FST_BINARY, root_ + "/no/such/dir/out");
        Error e;
        // The directory does not exist, so the output cannot be opened; the failure has to come
        // back to the caller in e.
        user.Diff(left.get(), right.get(), out.get(), 0, "u", &e);
        EXPECT_TRUE(e.Test());
    }
}

TEST_F(ClientUserDiffTest, BuiltInDiffOfAMissingFile)
{
    const std::string missing = root_ + "/missing.txt";
    // The two sides are not treated alike. In unified form a missing right file counts as empty,
    // so both left lines appear as removed ("-1,2 +0,0") and the error is cleared; a missing left
    // file stays an error and shows nothing.
    const struct {
        const char *what;
        std::string left, right;
        const char *flags;
        bool error;
        std::string shown;
    } cases[] = {
        {"normal: the error stays", left_, missing, "", true, ""},
        {"unified: the left file as one deletion", left_, missing, "u", false, "@@ -1,2 +0,0 @@\n-a\n-b\n"},
        {"unified without a left file: the error stays", missing, right_, "u", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClientUser user;
        Error e;
        EXPECT_EQ(ShowDiff(user, c.left, c.right, 0, c.flags, &e), c.shown);
        EXPECT_EQ(e.Test(), c.error);
    }
}

// A built-in diff that writes what it was given, to check the plumbing around
// it: where the output goes, conversion and the pager.
class FakeDiffUser : public RecordingUser {
public:
    void RunCommand(const StrArray &args, const char *pager, Error *e) override
    {
        // Records the call as usual, then reads the file while this call lasts: the caller removes
        // it once the pager has returned, so a later look would find nothing.
        RecordingUser::RunCommand(args, pager, e);
        // The pager's file exists while the pager runs.
        // Temporary names are in the Windows form; the test reads them here.
        std::string path = args.Get(args.Count() - 1)->Text();
        for (char &ch : path)
            if (ch == '\\')
                ch = '/';
        std::ifstream in(path, std::ios::binary);
        pagedExists = in.good();
        std::stringstream s;
        s << in.rdbuf();
        paged = s.str();
    }

protected:
    // Stands in for the comparison itself. It keeps the text of both inputs as they arrive, after
    // any conversion, and writes a fixed text to the output it was given, so what the caller then
    // does with that text can be checked.
    void BuiltInDiff(FileSys *left, FileSys *right, FileSys *out, const char *flags, Error *e) override
    {
        seenLeft = Slurp(left, e);
        seenRight = Slurp(right, e);
        seenFlags = flags ? flags : "";
        out->Open(FOM_WRITE, e);
        out->Write(written.data(), static_cast<int>(written.size()), e);
        out->Close(e);
    }

public:
    // Returns the content through the file object's own ReadAll, so a test sees what the diff
    // would have read and not the raw bytes on disk.
    static std::string Slurp(FileSys *f, Error *e)
    {
        StrBuf all;
        f->ReadAll(&all, e);
        return std::string(all.Text(), static_cast<size_t>(all.Length()));
    }
    // Can be replaced before Diff is called; the conversion test does so to have characters
    // outside ASCII in the output.
    std::string written = "@@ diff @@\n";
    std::string seenLeft, seenRight, seenFlags, paged;
    bool pagedExists = false;
};

// Follows the fixed text to each place it can go: standard output, an output file, the pager, and
// through a charset conversion.
TEST_F(ClientUserDiffTest, BuiltInDiffOutputPagerAndConversion)
{
    {
        SCOPED_TRACE("standard output");
        FakeDiffUser user;
        Error e;
        EXPECT_EQ(ShowDiff(user, left_, right_, 0, "u", &e), "@@ diff @@\n");
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(user.seenLeft, "a\nb\n");
        EXPECT_EQ(user.seenRight, "a\nc\n");
        // The flags reach the built-in diff as the caller gave them, without the "-" that is put
        // before them for a program.
        EXPECT_EQ(user.seenFlags, "u");
    }
    {
        SCOPED_TRACE("output file");
        FakeDiffUser user;
        user.SetEnviro(Store());
        auto left = MakeFile(FST_TEXT, left_);
        auto right = MakeFile(FST_TEXT, right_);
        std::string o = root_ + "/diff.out";
        auto out = MakeFile(FST_BINARY, o);
        Error e;
        user.Diff(left.get(), right.get(), out.get(), 0, "", &e);
        EXPECT_EQ(ReadFile(o), "@@ diff @@\n");
    }
    {
        SCOPED_TRACE("pager");
        env_.Set("PAGER", "more -s");
        FakeDiffUser user;
        Error e;
        // The paged copy keeps the left file's line ends (here LF).
        EXPECT_EQ(ShowDiff(user, left_, right_, 1, "", &e, FST_TEXT | FST_L_LF), "");
        ASSERT_EQ(user.runs.size(), 1u);
        // "more -s" is split into two arguments, and the temporary file is added as the third.
        ASSERT_EQ(user.runs[0].args.size(), 3u);
        EXPECT_EQ(user.runs[0].args[0], "more");
        EXPECT_EQ(user.runs[0].args[1], "-s");
        EXPECT_TRUE(user.pagedExists) << user.runs[0].args[2];
        EXPECT_EQ(user.paged, "@@ diff @@\n");
        EXPECT_FALSE(e.Test());
        std::string temp = user.runs[0].args[2];
        // The recorded name may be in the Windows form; with backslashes Exists would look for
        // another file and the check below would pass for the wrong reason.
        for (char &ch : temp)
            if (ch == '\\')
                ch = '/';
        EXPECT_FALSE(Exists(temp));  // the temporary output is gone
        env_.Unset("PAGER");
    }
    {
        SCOPED_TRACE("inputs converted to UTF-8");
        // The files hold Latin-1 bytes, one for each accented letter: 0xE9 and 0xEF.
        std::string l = WriteFile("l.txt", "caf\xe9\n");
        std::string r = WriteFile("r.txt", "na\xefve\n");
        FakeDiffUser user;
        user.SetOutputCharset(CharSetApi::CS_UTF8);
        Error e;
        EXPECT_EQ(ShowDiff(user, l, r, 0, "", &e, FST_UNICODE, FST_UNICODE, CharSetApi::CS_ISO8859_1),
                  "@@ diff @@\n");
        // The diff must see UTF-8, two bytes for each of those letters: E9 becomes C3 A9 and EF
        // becomes C3 AF. The fixed output is plain ASCII and looks the same in either charset.
        EXPECT_EQ(user.seenLeft, "caf\xc3\xa9\n");
        EXPECT_EQ(user.seenRight, "na\xc3\xafve\n");
    }
    {
        SCOPED_TRACE("output converted to the output charset");
        std::string l = WriteFile("l8.txt", "x\n");
        FakeDiffUser user;
        // The other direction: the diff writes UTF-8 and the user's charset is Latin-1, so C3 A9
        // has to be shown as the single byte E9. The files' own content does not matter, which is
        // why one file serves as both sides.
        user.written = "caf\xc3\xa9 \xc3\xaf\n";
        user.SetOutputCharset(CharSetApi::CS_ISO8859_1);
        Error e;
        EXPECT_EQ(ShowDiff(user, l, l, 0, "", &e, FST_UNICODE, FST_UNICODE, CharSetApi::CS_UTF8), "caf\xe9 \xef\n");
        EXPECT_FALSE(e.Test());
    }
}

// Like DiffCase, for a merge program. Only the result file takes the type and charset given here;
// the three inputs are text files in each case.
struct MergeCase {
    const char *what;
    std::vector<std::pair<std::string, std::string>> settings;
    int resultType;
    int charset;
    std::string expected;  // B T Y R stand for the paths
};

TEST_F(ClientUserDiffTest, MergeProgramCommandLines)
{
    // The result is only a path: it is handed to the program, which would create it. The blank in
    // the name of yours checks that the path stays one argument.
    std::string base = WriteFile("base.c", "b"), theirs = WriteFile("theirs.c", "t"),
                yours = WriteFile("yours file.c", "y"), result = root_ + "/result.c";
    const int U = FST_UNICODE;
    const int T = FST_TEXT;
    // A plain program gets base, theirs, yours and result appended in that order. The lookup
    // follows the diff settings: extension first, then ZQMERGE, then MERGE. ZQMERGEUNICODE applies
    // only if the result is Unicode and has a charset; with charset 0 the general program is used.
    // A template places the paths itself, and its optional part with an empty charset vanishes.
    const MergeCase cases[] = {
        {"ZQMERGE", {{"ZQMERGE", "mymerge -a"}, {"MERGE", "old"}}, T, 0, "[mymerge][-a][B][T][Y][R]"},
        {"MERGE", {{"MERGE", "old"}}, T, 0, "[old][B][T][Y][R]"},
        {"extension first", {{"ZQMERGE", "mymerge"}, {"ZQMERGE.c", "cmerge"}}, T, 0, "[cmerge][B][T][Y][R]"},
        {"MERGE with extension before ZQMERGE", {{"ZQMERGE", "mymerge"}, {"MERGE.c", "oldc"}}, T, 0,
         "[oldc][B][T][Y][R]"},
        {"unicode merge", {{"ZQMERGE", "mymerge"}, {"ZQMERGEUNICODE", "umerge"}}, U, CharSetApi::CS_UTF8,
         "[umerge][utf8][B][T][Y][R]"},
        {"unicode merge by extension", {{"ZQMERGEUNICODE", "umerge"}, {"ZQMERGEUNICODE.c", "ucmerge"}}, U,
         CharSetApi::CS_UTF8, "[ucmerge][utf8][B][T][Y][R]"},
        {"unicode merge needs a charset", {{"ZQMERGE", "mymerge"}, {"ZQMERGEUNICODE", "umerge"}}, U, 0,
         "[mymerge][B][T][Y][R]"},
        {"template", {{"ZQMERGE", "tm -o %resultPath% %basePath% %theirPath% %yourPath% [-c %charset%|]"}}, T, 0,
         "[tm][-o][R][B][T][Y]"},
        {"template with names",
         {{"ZQMERGE", "tm %quote%%baseName%%quote% %theirName% %yourName% %charset% %resultPath%"}}, U,
         CharSetApi::CS_UTF8, "[tm][base name][their;name][your|name][utf8][R]"},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.what);
        cutest::EnvGuard env;
        for (const auto &[name, value] : c.settings)
            env.Set(name, value);
        RecordingUser user;
        user.SetEnviro(Store());
        // Supplies the names for the templates. The ";" and "|" in them would split a command in a
        // shell, but have to arrive as ordinary characters.
        user.haveMessage = true;
        user.message.SetVar("baseName", "base name");
        user.message.SetVar("theirName", "their;name");
        user.message.SetVar("yourName", "your|name");
        auto b = MakeFile(T, base), t = MakeFile(T, theirs), y = MakeFile(T, yours);
        auto r = MakeFile(c.resultType, result, c.charset);
        Error e;
        user.Merge(b.get(), t.get(), y.get(), r.get(), &e);
        EXPECT_FALSE(e.Test());
        ASSERT_EQ(user.runs.size(), 1u);
        std::string expected = c.expected;
        // Replaces the letter together with its brackets, so a capital B or T elsewhere in an
        // expected text or path is left alone.
        for (auto [from, to] : {std::pair<std::string, std::string>{"[B]", "[" + base + "]"},
                                {"[T]", "[" + theirs + "]"},
                                {"[Y]", "[" + yours + "]"},
                                {"[R]", "[" + result + "]"}}) {
            for (size_t at; (at = expected.find(from)) != std::string::npos;)
                expected.replace(at, from.size(), to);
        }
        EXPECT_EQ(Joined(user.runs[0].args), expected);
        EXPECT_EQ(user.runs[0].pager, "");
    }

    // With none of the settings left from the cases above, there is no built-in merge to fall back
    // on: the caller gets NoMergeProgram and nothing is started.
    RecordingUser user;
    user.SetEnviro(Store());
    auto b = MakeFile(T, base), t = MakeFile(T, theirs), y = MakeFile(T, yours), r = MakeFile(T, result);
    Error e;
    user.Merge(b.get(), t.get(), y.get(), r.get(), &e);
    EXPECT_TRUE(e.CheckId(MsgClient::NoMergeProgram));
    EXPECT_TRUE(user.runs.empty());
}

// A text is a template if it has percent signs, they pair up, and no pair has a blank inside. "a
// %b c% d" fails on the blank and "%x% %" on the sign left over, while the empty pair in "a %% b"
// still counts.
TEST_F(ClientUserDiffTest, CommandTemplateDetection)
{
    struct Case {
        const char *text;
        bool isTemplate;
    };
    for (const Case &c : {Case{"diff", false}, Case{"diff %leftPath% %rightPath%", true}, Case{"a%b", false},
                          Case{"a %b c% d", false}, Case{"a %% b", true}, Case{"%x%%y%", true},
                          Case{"%x% %", false}, Case{"", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ClientUser::IsCommandTemplate(c.text), c.isTemplate);
    }
}

// Real programs: the values reach them unchanged, the pager gets the output.
TEST_F(ClientUserDiffTest, RunCommandPassesArgumentsUnchanged)
{
    ClientUser user;
    StrArray args;
    // printf repeats its format for each argument left, so every value comes out in its own pair
    // of angle brackets: a split value would give an extra pair, a lost empty one a pair too few.
    for (const char *a : {"printf", "<%s>", "a b", "\"q\"", "x;y|z", "back\\slash\\", "", "$HOME"})
        args.Put()->Set(a);
    Error e;
    CaptureStdout();
    user.RunCommand(args, nullptr, &e);
    fflush(stdout);
    // Nothing has been interpreted on the way: the backslashes and quotes are still there, ";" and
    // "|" split nothing, and $HOME is not expanded.
    EXPECT_EQ(GetCapturedStdout(), "<a b><\"q\"><x;y|z><back\\slash\\><><$HOME>");
    EXPECT_FALSE(e.Test());

    CaptureStdout();
    // sed as the pager turns small letters into X, which proves that the output went through it:
    // "a b" becomes "X X", while the capitals of $HOME stay.
    user.RunCommand(args, "sed -e s/[a-z]/X/g", &e);
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "<X X><\"X\"><X;X|X><XXXX\\XXXXX\\><><$HOME>");
    EXPECT_FALSE(e.Test());

    StrArray missing;
    missing.Put()->Set("/nonexistent/program");
    // A program that does not exist has to be reported in e, which the checks above have shown to
    // be clear until now.
    user.RunCommand(missing, nullptr, &e);
    EXPECT_TRUE(e.Test());
}

// The system's diff program as the oracle: the file names reach it intact.
TEST_F(ClientUserDiffTest, RealDiffProgram)
{
    // The second program is a template whose quoted group joins "old " and the left path, blanks
    // included, into one label. Labels also replace the file times that diff would print in its
    // header, so the output can be known in advance.
    const struct {
        const char *program;
        const char *flags;
        std::string shown;
    } cases[] = {
        {"diff", "", "2c2\n< b\n---\n> c\n"},
        {"diff %diffFlag% --label %quote%old %leftPath%%quote% --label new %leftPath% %rightPath%", "u",
         "--- old " + left_ + "\n+++ new\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        env_.Set("ZQDIFF", c.program);
        ClientUser user;
        Error e;
        EXPECT_EQ(ShowDiff(user, left_, right_, 0, c.flags, &e), c.shown);
        // diff exits with 1 when the files differ, and that must not be taken for a failure to run
        // it.
        EXPECT_FALSE(e.Test());
    }
}

// With a real Client the names come from the message being dispatched.
TEST_F(ClientUserDiffTest, NamesFromTheClientsMessage)
{
    env_.Set("ZQDIFF", "tdiff -L %leftName% -L %rightName% %leftPath% %rightPath%");
    EnvironmentStore *store = Store();
    Client client(store);
    // The variable is set on the client itself, and its value has a blank. The template uses it
    // without quote marks, yet it must still arrive as one argument.
    client.SetVar("leftName", "//depot/main/a b.c#4");
    client.SetVar("rightName", "a b.c");
    Error e;
    // Comes after the variables are set and before the diff: it makes them the received message,
    // which is where the names are then looked up.
    client.TakeRecvBuffer(&e);
    ASSERT_FALSE(e.Test());

    RecordingUser user;
    user.SetEnviro(store);
    // Links the user to the client. The recorder's own message is not filled in here, so the names
    // can come from the client alone.
    user.SetClient(&client);
    auto left = MakeFile(FST_TEXT, left_);
    auto right = MakeFile(FST_TEXT, right_);
    user.Diff(left.get(), right.get(), 0, "", &e);
    ASSERT_EQ(user.runs.size(), 1u);
    std::vector<std::string> expected = {"tdiff", "-L", "//depot/main/a b.c#4", "-L", "a b.c", left_, right_};
    EXPECT_EQ(Joined(user.runs[0].args), Joined(expected));
}

// Temporary names are joined in the library's Windows form; a program started
// for a diff is given the native path of the same file.
TEST_F(ClientUserDiffTest, ProgramsGetNativePaths)
{
    env_.Set("ZQDIFF", "mydiff");
    RecordingUser user;
    user.SetEnviro(Store());
    // The fixture's directory without the file name. The backslashes are added by hand to get the
    // mixed form that a temporary name has on this platform.
    const std::string dir = left_.substr(0, left_.rfind('/'));
    // This test writes no file there; that is enough because the run is recorded and not carried
    // out.
    auto left = MakeFile(FST_TEXT, dir + "\\sub\\left.txt");
    auto right = MakeFile(FST_TEXT, right_);
    Error e;
    user.Diff(left.get(), right.get(), 0, "", &e);
    ASSERT_EQ(user.runs.size(), 1u);
    ASSERT_EQ(user.runs[0].args.size(), 3u);
    // Each backslash has become a slash in the argument, while the right path, which had none, is
    // passed on as it was.
    EXPECT_EQ(user.runs[0].args[1], dir + "/sub/left.txt");
    EXPECT_EQ(user.runs[0].args[2], right_);
}

} // namespace clientuser_diff_test
