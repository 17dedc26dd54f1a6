// The type name a file being added is given, by detected code and the
// server's "xfiles" level, with the explanation shown to the user.
#include "lib/client/filetype.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

namespace filetype_advice_test {

// Feeds FileTypeAdvice a detected code, a server level and optional type names, and checks the
// type it chooses, whether it accepts the file and what it tells the user. Check turns one
// AdviceCase into one call, so a new case is usually a new table row. The table runs with default
// tunables; the other two tests set a tunable first, and TearDown resets them for the next test.
struct AdviceCase {
    // Bit 0x100 marks an executable file: 0x001 gives "text" and 0x101 gives "xtext".
    int detected;
    int xfiles;
    // Asks for the compressed form of a type: 0x001 becomes "ctext" and 0x10C becomes
    // "xunicode+C", while a forced type is left as given.
    bool large;
    const char *forceType;
    // Appears in brackets after the assumed type, as in "assuming text (edit)."
    const char *type2;
    // Changes the type named in the message; the rows that set it still expect "text" as the
    // result.
    const char *type3;
    const char *expected;  // null: the file cannot be added
    const char *message;   // "" for none
};

std::string AdviceText(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    std::string text(out.Text(), out.ULength());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

class FileTypeAdviceTest : public ::testing::Test {
protected:
    void TearDown() override { Tunables::ResetAll(); }

    // A scanSize of -1 stands for no size requested by the server.
    void Check(const AdviceCase &c, int scanSize = -1)
    {
        // The code is printed in decimal, so a failing 0x402 row at level 2 shows as "1026 at
        // xfiles 2".
        SCOPED_TRACE(std::to_string(c.detected) + " at xfiles " + std::to_string(c.xfiles));
        std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
        file->SetPath(StrPtr("ws/f"));
        // These objects must live through the call, which gets their addresses. A null field in
        // the case is passed on as a null pointer, not as the empty string built here.
        const StrPtr force(c.forceType ? c.forceType : "");
        const StrPtr type2(c.type2 ? c.type2 : "");
        const StrPtr type3(c.type3 ? c.type3 : "");
        StrBuf result;
        Error message;
        const bool ok = FileTypeAdvice(file.get(), c.detected, c.xfiles, c.large, scanSize,
                                       c.type2 ? &type2 : nullptr, c.forceType ? &force : nullptr,
                                       c.type3 ? &type3 : nullptr, result, &message);
        if (c.expected) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(std::string(result.Text()), c.expected);
        } else {
            // On a refusal the type in result is not compared, but the message still is.
            EXPECT_FALSE(ok);
        }
        EXPECT_EQ(AdviceText(message), c.message);
        // Refusals and fallbacks alike are expected as information, not as errors.
        if (*c.message) {
            EXPECT_EQ(message.GetSeverity(), E_INFO);
        }
    }
};

TEST_F(FileTypeAdviceTest, Table)
{
    // Many kinds come in pairs just below and at their level: 0x402 at level 2 falls back to
    // "binary" with a message, and at level 3 gives "ubinary" without one. A forced type wins over
    // detected text or binary, yet 0x006 at level 1 stays "symlink" when "text" is forced.
    const AdviceCase cases[] = {
        // Text: large files are stored compressed.
        {0x001, 0, false, nullptr, nullptr, nullptr, "text", ""},
        {0x001, 0, true, nullptr, nullptr, nullptr, "ctext", ""},
        {0x001, 0, true, "binary", nullptr, nullptr, "binary", ""},
        {0x101, 0, false, nullptr, nullptr, nullptr, "xtext", ""},
        {0x101, 0, true, nullptr, nullptr, nullptr, "text+Cx", ""},
        {0x002, 0, false, nullptr, nullptr, nullptr, "binary", ""},
        {0x002, 0, true, "ubinary", nullptr, nullptr, "ubinary", ""},
        {0x102, 0, false, nullptr, nullptr, nullptr, "xbinary", ""},
        // Compressed formats and Apple files need a level.
        {0x402, 2, false, nullptr, nullptr, nullptr, "binary", "ws/f - using binary instead of ubinary"},
        {0x402, 3, false, nullptr, nullptr, nullptr, "ubinary", ""},
        {0x202, 3, false, nullptr, nullptr, nullptr, "binary", "ws/f - using binary instead of apple"},
        {0x202, 4, false, nullptr, nullptr, nullptr, "apple", ""},
        {0x302, 4, false, nullptr, nullptr, nullptr, "apple+x", ""},
        // Links and resource forks are refused below their level.
        {0x006, 0, false, nullptr, nullptr, nullptr, nullptr, "ws/f - symlink file can't be added."},
        {0x006, 1, false, nullptr, nullptr, nullptr, "symlink", ""},
        {0x006, 1, false, "text", nullptr, nullptr, "symlink", ""},
        {0x007, 1, false, nullptr, nullptr, nullptr, nullptr, "ws/f - resource file can't be added."},
        {0x007, 2, false, nullptr, nullptr, nullptr, "resource", ""},
        // Never addable.
        {0x005, 9, false, nullptr, nullptr, nullptr, nullptr, "ws/f - directory file can't be added."},
        {0x008, 9, false, "text", nullptr, nullptr, nullptr, "ws/f - special file can't be added."},
        // Assumed text, with the reason.
        {0x009, 0, false, nullptr, nullptr, nullptr, "text", "ws/f - missing, assuming text."},
        {0x00B, 7, false, nullptr, nullptr, nullptr, "text", "ws/f - empty, assuming text."},
        {0x00A, 0, false, nullptr, nullptr, nullptr, "text", "ws/f - unreadable, assuming text."},
        {0x00A, 0, false, nullptr, nullptr, "binary", "text", "ws/f - unreadable, assuming binary."},
        {0x00B, 0, false, "binary", nullptr, nullptr, "binary", "ws/f - empty, assuming binary."},
        {0x009, 0, false, nullptr, "edit", nullptr, "text", "ws/f - missing, assuming text (edit)."},
        // Unicode kinds: the alternative below their level, large names from it.
        {0x00C, 4, false, nullptr, nullptr, nullptr, "text", "ws/f - using text instead of unicode"},
        {0x00C, 5, false, nullptr, nullptr, nullptr, "unicode", ""},
        {0x10C, 5, true, nullptr, nullptr, nullptr, "xunicode+C", ""},
        {0x00E, 5, false, nullptr, nullptr, nullptr, "binary", "ws/f - using binary instead of utf16"},
        {0x00E, 6, false, nullptr, nullptr, nullptr, "utf16", ""},
        {0x10E, 6, true, nullptr, nullptr, nullptr, "xutf16+C", ""},
        {0x00F, 6, false, nullptr, nullptr, nullptr, "text", "ws/f - using text instead of utf8"},
        {0x00F, 7, false, nullptr, nullptr, nullptr, "utf8", ""},
        {0x00F, 7, true, "binary", nullptr, nullptr, "binary", ""},
        {0x10F, 7, true, nullptr, nullptr, nullptr, "xutf8+C", ""},
        // A code without a row is treated as text.
        {0x7777, 0, true, nullptr, nullptr, nullptr, "ctext", ""},
    };
    for (const auto &c : cases)
        Check(c);
}

TEST_F(FileTypeAdviceTest, LinksMayBeMappedWhenTheTunableAllows)
{
    // The same inputs give "symlink" in the table; with this tunable on, the forced "text" wins.
    Tunables::Set("filesys.symlink.typemap=1");
    Check({0x006, 1, false, "text", nullptr, nullptr, "text", ""});
}

TEST_F(FileTypeAdviceTest, UnreadableBecauseScanningIsOff)
{
    // Code 0x00A then has a different cause, so the message names the disabled scan. Passing 100
    // as scanSize brings the usual wording back under the same tunable.
    Tunables::Set("filesys.binaryscan=0");
    Check({0x00A, 0, false, nullptr, nullptr, nullptr, "text", "ws/f - content scan disabled, assuming text."});
    Check({0x00A, 0, false, nullptr, nullptr, "binary", "text", "ws/f - content scan disabled, assuming binary."});
    // A size the server asked for is still scanned: the usual wording.
    Check({0x00A, 0, false, nullptr, nullptr, nullptr, "text", "ws/f - unreadable, assuming text."}, 100);
}

} // namespace filetype_advice_test
