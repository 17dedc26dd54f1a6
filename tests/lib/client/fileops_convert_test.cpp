// client-ConvertFile against the test server: a workspace file re-encoded
// from one character set to another, compared with iconv; a file that does
// not convert is left as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "filestesthelp.h"

namespace fileops_convert_test {

using filestest::Call;
using filestest::FilesTest;
using filestest::Recorder;
using filestest::VarList;

// Runs client-ConvertFile on small workspace files and checks the resulting bytes, mode, errors
// and directory contents. A test writes its file, lets Convert send one command through Serve,
// then reads the file back and looks at the Recorder it passed in. The expected bytes come from
// the iconv program, run through the shell, so the converter is not measured against itself.
// Entries shows whether a conversion left extra files in the workspace.
class ConvertTest : public FilesTest {
protected:
    void Convert(const std::string &rel, const std::string &from, const std::string &to, Recorder &ui,
                 const std::string &perms = "rw")
    {
        // Unicode text with LF line ends.
        Serve(Call{ "client-ConvertFile", { { "path", P(rel) }, { "perms", perms }, { "type", "81" },
                                            { "charset1", from }, { "charset2", to } } },
              ui);
    }
    // The bytes iconv makes of a UTF-8 text.
    static std::string Iconv(const std::string &utf8, const std::string &to)
    {
        // The '%s' format copies the text as it is: no newline is added, and a percent sign or
        // backslash in it is not interpreted. The text stands between single quotes, so it must
        // not contain one.
        return Shell("printf '%s' '" + utf8 + "' | iconv -f UTF-8 -t " + to);
    }
    static std::string IconvFile(const std::string &path, const std::string &from, const std::string &to)
    {
        return Shell("iconv -f " + from + " -t " + to + " '" + path + "'");
    }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        // A directory that cannot be opened gives an empty list, so the size checks in the tests
        // fail then instead of passing by accident.
        if (DIR *d = opendir(ws.c_str())) {
            while (dirent *entry = readdir(d)) {
                const std::string name = entry->d_name;
                // Other names that begin with a dot are kept, so a hidden leftover counts too.
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            closedir(d);
        }
        return names;
    }
};

TEST_F(ConvertTest, AgreesWithIconv)
{
    struct Case {
        const char *label;
        // A literal is split where a hex digit follows an escape: in "\xC3\xA9" "e" the e stays a
        // letter, while "\xA9e" would be read as one escape.
        std::string text;     // in UTF-8
        const char *from;     // our names
        const char *to;
        const char *iconvFrom;
        const char *iconvTo;
    } cases[] = {
        { "latin-1 to utf8", "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\nsecond line\n", "iso8859-1", "utf8",
          "ISO-8859-1", "UTF-8" },
        { "utf8 to latin-1", "na\xC3\xAFve fa\xC3\xA7" "ade\n", "utf8", "iso8859-1", "UTF-8", "ISO-8859-1" },
        { "cp1251 to utf8", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80\n", "cp1251",
          "utf8", "CP1251", "UTF-8" },
        { "utf8 to cp1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n", "utf8", "cp1251", "UTF-8",
          "CP1251" },
        { "shift-jis to utf8", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\n",
          "shiftjis", "utf8", "SHIFT_JIS", "UTF-8" },
        { "euc-jp to utf8", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n", "eucjp", "utf8", "EUC-JP", "UTF-8" },
        { "latin-1 to cp1251 (ascii)", "plain ascii\n", "iso8859-1", "cp1251", "ISO-8859-1", "CP1251" },
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The counter gives f0.txt to f6.txt for the seven cases; the entry count after the loop
        // relies on these names being distinct.
        const std::string rel = "f" + std::to_string(i++) + ".txt";
        const std::string original = Iconv(c.text, c.iconvFrom);
        // If iconv yields nothing, an empty file would be compared with an empty expectation and
        // the case would prove nothing.
        ASSERT_FALSE(original.empty());
        Write(rel, original);
        // This has to run before Convert, which rewrites the same file in place.
        const std::string expected = IconvFile(P(rel), c.iconvFrom, c.iconvTo);
        Recorder ui;
        Convert(rel, c.from, c.to, ui);
        EXPECT_EQ(Read(rel), expected);
        // The streamed part is evaluated only when the check fails, so errors[0] is read only when
        // there is an entry.
        EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
    }
    // Nothing but the converted files is left behind.
    EXPECT_EQ(Entries().size(), std::size(cases));
    // client-ConvertFile is not answered.
    for (const auto &m : server->Messages())
        EXPECT_EQ(m.function.rfind("dm-", 0), std::string::npos) << m.function;
}

TEST_F(ConvertTest, PermissionAfterwards)
{
    // Each file starts with the opposite of the permission its name stands for, so both commands
    // have to change the mode: 0444 must gain the owner's write bit, and 0644 must lose it.
    Write("rw.txt", "abc\n", 0444);
    Write("ro.txt", "abc\n", 0644);
    Recorder ui;
    Convert("rw.txt", "iso8859-1", "utf8", ui, "rw");
    Convert("ro.txt", "iso8859-1", "utf8", ui, "ro");
    EXPECT_NE(Mode("rw.txt") & 0200, 0);
    EXPECT_EQ(Mode("ro.txt") & 0222, 0);
    EXPECT_EQ(Read("ro.txt"), "abc\n");
}

TEST_F(ConvertTest, UntranslatableContentLeavesTheFileAsItWas)
{
    // The euro sign has no place in Latin-1.
    const std::string content = "price \xE2\x82\xAC" "5\n";
    // The three bytes are U+20AC, while Latin-1 ends at U+00FF. The ASCII text around the sign
    // would convert, so a partly written result would show up as a difference.
    Write("euro.txt", content);
    Recorder ui;
    Convert("euro.txt", "utf8", "iso8859-1", ui);
    EXPECT_EQ(Read("euro.txt"), content);
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_NE(ui.errors[0].find("Translation of " + P("euro.txt") +
                                " from utf8 to iso8859-1 failed -- correct before proceeding."),
              std::string::npos)
        << ui.errors[0];
    EXPECT_EQ(errors, 1);
    // No temporary file is left.
    EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(ConvertTest, UnknownCharacterSetDoesNothing)
{
    // The lone byte E9 is a Latin-1 letter that would become C3 A9 in UTF-8, so unchanged bytes
    // show that no conversion took place.
    Write("k.txt", "caf\xE9\n");
    Recorder ui;
    Convert("k.txt", "klingon", "utf8", ui);
    Convert("k.txt", "iso8859-1", "klingon", ui);
    EXPECT_EQ(Read("k.txt"), "caf\xE9\n");
    EXPECT_TRUE(ui.errors.empty());
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ConvertTest, MissingFileOrCharsetIsReported)
{
    Recorder ui;
    Convert("absent.txt", "iso8859-1", "utf8", ui);
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_NE(ui.errors[0].find("Error opening file."), std::string::npos) << ui.errors[0];
    EXPECT_NE(ui.errors[0].find("correct before proceeding."), std::string::npos) << ui.errors[0];
    EXPECT_FALSE(Exists("absent.txt"));

    // Without the second character set the command ends.
    Write("c.txt", "c\n");
    // A fresh recorder, so that errors[0] below belongs to this command and not to the missing
    // file above.
    Recorder ui2;
    Serve(Call{ "client-ConvertFile", { { "path", P("c.txt") }, { "perms", "rw" }, { "charset1", "utf8" } } },
          ui2);
    // The missing parameter is counted as fatal, and the file must still hold its old content.
    EXPECT_EQ(fatals, 1);
    ASSERT_FALSE(ui2.errors.empty());
    EXPECT_NE(ui2.errors[0].find("Required parameter 'charset' not set!"), std::string::npos) << ui2.errors[0];
    EXPECT_EQ(Read("c.txt"), "c\n");
}

} // namespace fileops_convert_test
