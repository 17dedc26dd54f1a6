/*
 * Checks the charset registry and the global charset setting built on it. One table of expected
 * rows drives both the name and id lookups and the mapping from code pages, so an id, its name,
 * its Unicode flag and its code page are stated in one place. The console tests change the
 * platform's code pages through a scope guard and then compare direct detection with the lookup of
 * "auto". The last test moves the process-wide charset and a per-thread override through the main
 * thread and two short-lived ones. Code pages and charset are state shared by the whole process,
 * so both are put back before a test ends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/globalcharset.h"
#include "platform/text.h"

namespace charsetapi_test {

struct NamedCharSet {
    int id;
    const char *name;
    bool unicode;
    unsigned int codePage;  // the code page that "auto" maps to the id, or 0
};

// Rows stand in id order from 0 to 37. A new charset needs a row here and a change to both counts
// asserted in the first test.
const NamedCharSet allCharSets[] = {
    {0, "none", false, 0},          {1, "utf8", true, 65001},
    {2, "iso8859-1", false, 28591}, {3, "utf16-nobom", true, 0},
    {4, "shiftjis", false, 932},    {5, "eucjp", false, 20932},
    {6, "winansi", false, 1252},    {7, "winoem", false, 437},
    {8, "macosroman", false, 10000}, {9, "iso8859-15", false, 28605},
    {10, "iso8859-5", false, 28595}, {11, "koi8-r", false, 20866},
    {12, "cp1251", false, 1251},    {13, "utf16le", true, 0},
    {14, "utf16be", true, 0},       {15, "utf16le-bom", true, 1200},
    {16, "utf16be-bom", true, 1201}, {17, "utf16", true, 0},
    {18, "utf8-bom", true, 0},      {19, "utf32-nobom", true, 0},
    {20, "utf32le", true, 0},       {21, "utf32be", true, 0},
    {22, "utf32le-bom", true, 12000}, {23, "utf32be-bom", true, 12001},
    {24, "utf32", true, 0},         {25, "utf8unchecked", true, 0},
    {26, "utf8unchecked-bom", true, 0}, {27, "cp949", false, 949},
    {28, "cp936", false, 936},      {29, "cp950", false, 950},
    {30, "cp850", false, 850},      {31, "cp858", false, 858},
    {32, "cp1253", false, 1253},    {33, "cp737", false, 0},
    {34, "iso8859-7", false, 28597}, {35, "cp1250", false, 1250},
    {36, "cp852", false, 852},      {37, "iso8859-2", false, 28592},
};

TEST(CharSetApi, EveryNameLooksUpToItsId)
{
    ASSERT_EQ(CharSetApi::CharSetCount(), 38);
    ASSERT_EQ(sizeof allCharSets / sizeof allCharSets[0], 38u);
    for (const NamedCharSet &cs : allCharSets) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(CharSetApi::Lookup(cs.name), cs.id);
        ASSERT_NE(CharSetApi::Name(cs.id), nullptr);
        EXPECT_STREQ(CharSetApi::Name(cs.id), cs.name);
        EXPECT_EQ(CharSetApi::IsUnicode(cs.id), cs.unicode);
    }
}

TEST(CharSetApi, UnknownNamesAndIds)
{
    // Names match whole and with case: "aut" and "autox" show that "auto" is not taken by prefix,
    // and a trailing blank is enough to miss.
    for (const char *name : {"UTF8", "Utf8", "", "auto ", "autox", "aut", "au", "utf-8", "iso8859-1 ", "none2"})
        EXPECT_EQ(CharSetApi::Lookup(name), -1) << '"' << name << '"';
    EXPECT_EQ(CharSetApi::Lookup(nullptr), -1);
    // 38 is the first id past the end, and -1 is what a failed Lookup returns, so that result can
    // go straight into Name or IsUnicode.
    EXPECT_EQ(CharSetApi::Name(38), nullptr);
    EXPECT_EQ(CharSetApi::Name(-1), nullptr);
    EXPECT_FALSE(CharSetApi::IsUnicode(-1));
    EXPECT_FALSE(CharSetApi::IsUnicode(38));
}

// Restores the platform's code pages when a test ends.
struct CodePages {
    CodePages(int console, int ansi)
    {
        plat::SetConsoleCodePage(console);
        plat::SetAnsiCodePage(ansi);
    }
    ~CodePages()
    {
        plat::SetConsoleCodePage(-1);
        plat::SetAnsiCodePage(-1);
    }
};

TEST(CharSetApi, AutoIsTheConsoleCharSet)
{
    struct Case {
        int console;
        int ansi;
        int id;
    };
    // A console code page other than 0 decides alone. With 866 the answer is -1 even though the
    // ANSI page 1252 has a charset, so there is no second try.
    const Case cases[] = {
        {0, 1252, CharSetApi::CS_WINANSI},      // no console: the ANSI code page
        {65001, 1252, CharSetApi::CS_UTF8},
        {65001, 932, CharSetApi::CS_UTF8},
        {932, 65001, CharSetApi::CS_SHIFTJIS},
        {866, 1252, -1},                        // a code page without a charset
        {0, 936, CharSetApi::CS_CP936},
        {437, 1252, CharSetApi::CS_WINOEM},
    };
    for (const Case &c : cases) {
        // The guard needs a name: an unnamed temporary would be destroyed at the semicolon, and
        // both checks would then run with the pages already reset.
        CodePages pages(c.console, c.ansi);
        EXPECT_EQ(CharSetApi::DetectConsole(), c.id) << c.console << ' ' << c.ansi;
        EXPECT_EQ(CharSetApi::Lookup("auto"), c.id) << c.console << ' ' << c.ansi;
    }
}

TEST(CharSetApi, CodePagesMapToTheirIds)
{
    int mapped = 0;
    for (const NamedCharSet &cs : allCharSets) {
        if (!cs.codePage)
            continue;
        EXPECT_EQ(CharSetApi::FromCodePage(cs.codePage), cs.id) << cs.codePage;
        ++mapped;
    }
    // Rows with code page 0 are skipped above, so this count notices a row that loses its code
    // page: 38 rows less 13 zeros is 25.
    EXPECT_EQ(mapped, 25);
    // No code page reaches cp737 or the unmarked and unchecked Unicode forms.
    for (unsigned int cp : {0u, 737u, 866u, 1200u + 2, 20127u, 54936u, 65000u})
        EXPECT_EQ(CharSetApi::FromCodePage(cp), -1) << cp;
}

TEST(GlobalCharSet, ThreadOverrideKeepsChangesOnTheThread)
{
    GlobalCharSet::Set(0);
    GlobalCharSet::Set(5);
    EXPECT_EQ(GlobalCharSet::Get(), 5);

    std::thread([] {
        // A new thread has no override and sees the process value.
        EXPECT_EQ(GlobalCharSet::Get(), 5);
        GlobalCharSet::SetPerThread(true);
        EXPECT_EQ(GlobalCharSet::Get(), 5);
        GlobalCharSet::Set(1);
        EXPECT_EQ(GlobalCharSet::Get(), 1);
        // Turning the override off drops the thread's 1, and the next read falls back to the
        // process value 5.
        GlobalCharSet::SetPerThread(false);
        EXPECT_EQ(GlobalCharSet::Get(), 5);
    }).join();
    EXPECT_EQ(GlobalCharSet::Get(), 5);

    // Turning the override on copies the current process value.
    GlobalCharSet::SetPerThread(true);
    GlobalCharSet::Set(27);
    EXPECT_EQ(GlobalCharSet::Get(), 27);
    // The main thread's 27 lives only in its own override, so a new thread still reads 5.
    std::thread([] { EXPECT_EQ(GlobalCharSet::Get(), 5); }).join();
    GlobalCharSet::SetPerThread(false);
    EXPECT_EQ(GlobalCharSet::Get(), 5);
    // The process value outlives the test, so it goes back to 0 for whatever runs next in this
    // program.
    GlobalCharSet::Set(0);
}

} // namespace charsetapi_test
