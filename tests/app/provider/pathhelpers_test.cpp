// The path and text helpers of the virtual file service.

#include "app/provider/pathhelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileinfo.h"
#include "tempfolder.h"
#include "platform/text.h"

namespace pathhelperstest {

// Checks the path and text conversions with tables of literal inputs and, where the result depends
// on the disk, with real files in temporary folders. The two path-rewriting tables share PathCase,
// while the containment table has its own row type with a root and a verdict; each table row runs
// as a separate test. The disk tests build their files first, convert the UTF-8 paths to UTF-16
// for the function under test, and remove the files at the end. One text test overrides the ANSI
// code page and has to reset it before its last check.
struct PathCase {
    const char *name;
    std::u16string input;
    std::u16string expected;
};

// GoogleTest builds the full test name from this, so names must be unique within a table and
// consist only of ASCII letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; }

class NormalizeLongPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(NormalizeLongPathTest, Normalizes)
{
    EXPECT_EQ(NormalizeLongPath(GetParam().input), GetParam().expected);
}

// Drive and rooted paths get the prefix, backslashes and folded dots: in C:\ws\a\..\b the ".."
// drops a, leaving \\?\C:\ws\b. A rooted path keeps its leading separator after the prefix, so
// /home becomes \\?\\home. Extra ".." segments stop at the root, a trailing separator survives and
// the drive letter keeps its case. Prefixed, UNC, relative and separator-less drive paths come
// back unchanged, even with ".." in them.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeLongPathTest,
    ::testing::Values(PathCase{"ForwardSlashes", u"C:/ws/a/b.txt", u"\\\\?\\C:\\ws\\a\\b.txt"},
                      PathCase{"DotAndEmptySegments", u"C:\\ws\\.\\a\\\\b", u"\\\\?\\C:\\ws\\a\\b"},
                      PathCase{"DotDotRemovesSegment", u"C:\\ws\\a\\..\\b", u"\\\\?\\C:\\ws\\b"},
                      PathCase{"DotDotStopsAtDrive", u"C:\\..\\..\\x", u"\\\\?\\C:\\x"},
                      PathCase{"TrailingSeparatorKept", u"C:\\ws\\a\\", u"\\\\?\\C:\\ws\\a\\"},
                      PathCase{"BareDriveRoot", u"c:\\", u"\\\\?\\c:\\"},
                      PathCase{"DriveRootAfterDotDot", u"D:\\a\\..", u"\\\\?\\D:\\"},
                      PathCase{"ThreeDotsIsAName", u"C:\\a\\...\\b", u"\\\\?\\C:\\a\\...\\b"},
                      PathCase{"AlreadyLong", u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
                      PathCase{"Unc", u"\\\\server\\share\\a", u"\\\\server\\share\\a"},
                      PathCase{"Rooted", u"/home/u/ws/a.txt", u"\\\\?\\\\home\\u\\ws\\a.txt"},
                      PathCase{"RootedBackslashes", u"\\home\\u\\.\\ws\\\\a", u"\\\\?\\\\home\\u\\ws\\a"},
                      PathCase{"RootedDotDotStopsAtRoot", u"/home/../../etc", u"\\\\?\\\\etc"},
                      PathCase{"RootedTrailingSeparatorKept", u"/home/u/", u"\\\\?\\\\home\\u\\"},
                      PathCase{"RootOnly", u"/", u"\\\\?\\\\"},
                      PathCase{"RootAfterDotDot", u"/a/..", u"\\\\?\\\\"},
                      PathCase{"UncWithSlashes", u"//server/share", u"//server/share"},
                      PathCase{"Relative", u"a\\b", u"a\\b"},
                      PathCase{"DriveOnly", u"C:", u"C:"},
                      PathCase{"DriveRelative", u"C:a", u"C:a"},
                      PathCase{"Empty", u"", u""}),
    CaseName);

class StripLongPathPrefixTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(StripLongPathPrefixTest, Strips)
{
    EXPECT_EQ(StripLongPathPrefix(GetParam().input), GetParam().expected);
}

// The prefix is four characters, so the three of \\? are too short to match and stay. A long UNC
// path loses just those four, leaving UNC\s\x and not \\s\x.
INSTANTIATE_TEST_SUITE_P(
    Table, StripLongPathPrefixTest,
    ::testing::Values(PathCase{"Drive", u"\\\\?\\C:\\a", u"C:\\a"},
                      PathCase{"UncLong", u"\\\\?\\UNC\\s\\x", u"UNC\\s\\x"},
                      PathCase{"DevicePrefixKept", u"\\\\.\\C:\\a", u"\\\\.\\C:\\a"},
                      PathCase{"Plain", u"C:\\a", u"C:\\a"},
                      PathCase{"Short", u"\\\\?", u"\\\\?"},
                      PathCase{"PrefixOnly", u"\\\\?\\", u""}),
    CaseName);

struct InsideCase {
    const char *name;
    std::u16string root;
    std::u16string path;
    bool inside;
};

class PathStrictlyInsideRootTest : public ::testing::TestWithParam<InsideCase> {};

TEST_P(PathStrictlyInsideRootTest, Decides)
{
    EXPECT_EQ(PathStrictlyInsideRoot(GetParam().root, GetParam().path), GetParam().inside);
}

// Dot segments are refused, not resolved: C:\ws\a\..\b gives false although it would fold to
// C:\ws\b, which is inside. The match has to end at a separator, or ws2 would pass as part of ws.
// The root itself is not inside, with or without a trailing separator.
INSTANTIATE_TEST_SUITE_P(
    Table, PathStrictlyInsideRootTest,
    ::testing::Values(InsideCase{"File", u"C:\\ws", u"C:\\ws\\a.txt", true},
                      InsideCase{"LongForm", u"C:\\ws", u"\\\\?\\C:\\ws\\d\\a.txt", true},
                      InsideCase{"OtherCase", u"C:\\WS", u"c:\\ws\\a", true},
                      InsideCase{"RootWithSeparator", u"C:\\ws\\", u"C:\\ws\\a", true},
                      InsideCase{"RootItself", u"C:\\ws", u"C:\\ws", false},
                      InsideCase{"RootWithSlash", u"C:\\ws", u"C:\\ws\\", false},
                      InsideCase{"Sibling", u"C:\\ws", u"C:\\ws2\\a", false},
                      InsideCase{"DotDotLeaving", u"C:\\ws", u"C:\\ws\\..\\etc\\passwd", false},
                      InsideCase{"DotDotStaying", u"C:\\ws", u"C:\\ws\\a\\..\\b", false},
                      InsideCase{"Dot", u"C:\\ws", u"C:\\ws\\.\\a", false},
                      InsideCase{"LongDotDot", u"C:\\ws", u"\\\\?\\C:\\ws\\..\\x", false},
                      InsideCase{"Outside", u"C:\\ws", u"D:\\ws\\a", false},
                      InsideCase{"LinuxRoot", u"/home/u/ws", u"/home/u/ws/art/a.bin", true},
                      InsideCase{"LinuxRootRequestForm", u"/home/u/ws", u"\\\\?\\\\home\\u\\ws\\a", true},
                      InsideCase{"LinuxRootWithSlash", u"/home/u/ws/", u"/home/u/ws/a", true},
                      InsideCase{"LinuxRootItself", u"/home/u/ws", u"/home/u/ws/", false},
                      InsideCase{"LinuxSibling", u"/home/u/ws", u"/home/u/ws2/a", false},
                      InsideCase{"LinuxDotDot", u"/home/u/ws", u"/home/u/ws/../../etc/passwd", false},
                      InsideCase{"LinuxDot", u"/home/u/ws", u"/home/u/ws/./a", false},
                      InsideCase{"LinuxPathUnderDriveRoot", u"C:\\ws", u"/ws/a", false},
                      InsideCase{"DrivePathUnderLinuxRoot", u"/ws", u"C:\\ws\\a", false}),
    [](const ::testing::TestParamInfo<InsideCase> &i) { return std::string(i.param.name); });

// Request paths in the Linux form against a real workspace: what lies
// beside the root is reached neither by ".." nor through a link below it.
TEST(PathContainedInWorkspaceTest, DotDotAndLinksNeverLeadOut)
{
    const std::string base = vxtemp::MakeTempFolder("vx-contained");
    // With an empty base the shell command below would create its folders directly under the file
    // system root.
    ASSERT_FALSE(base.empty());
    // The link target is relative to the link's own folder, ws/ok, so ../../keep leads to
    // base/keep, beside the workspace root.
    ASSERT_EQ(std::system(("mkdir -p '" + base + "/ws/ok' '" + base + "/keep' && touch '" + base +
                           "/keep/a.txt' '" + base + "/ws/ok/c.txt' && ln -s ../../keep '" + base + "/ws/ok/lnk'")
                              .c_str()),
              0);
    const std::u16string root = plat::Utf8ToUtf16Lenient(base + "/ws");
    struct Case {
        const char *path;  // below base
        // Excuses a link only as the final component: lnk passes with true, but lnk/a.txt is still
        // refused because the link lies in the middle.
        bool lastMayBeLink;
        bool contained;
        const char *reason;  // a part of it
    };
    // The new.txt row names a file that was never created: a path need not exist to be contained.
    const Case cases[] = {
        {"/ws/ok/c.txt", false, true, ""},
        {"/ws/ok/new.txt", false, true, ""},
        {"/ws/ok/lnk", true, true, ""},
        {"/ws/ok/lnk", false, false, "leads through a symbolic link below the workspace root"},
        {"/ws/ok/lnk/a.txt", true, false, "leads through a symbolic link below the workspace root"},
        {"/ws/../keep/a.txt", false, false, "is not inside the workspace root"},
        {"/ws/ok/../../keep/a.txt", false, false, "is not inside the workspace root"},
        {"/ws/./ok/c.txt", false, false, "is not inside the workspace root"},
        {"/keep/a.txt", false, false, "is not inside the workspace root"},
        {"/ws", false, false, "is not inside the workspace root"},
    };
    for (const Case &c : cases) {
        // Declared per row, so that a reason left by an earlier row cannot satisfy a later one.
        std::string reason;
        EXPECT_EQ(PathContainedInWorkspace(root, plat::Utf8ToUtf16Lenient(base + c.path), c.lastMayBeLink, reason),
                  c.contained)
            << c.path;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
    }
    vxtemp::RemoveTree(base);
}

TEST(TextHelpersTest, Utf8ToWide)
{
    EXPECT_EQ(Utf8ToWide(""), u"");
    EXPECT_EQ(Utf8ToWide("caf\xc3\xa9 \xe2\x82\xac"), u"caf\u00e9 \u20ac");
    // Not UTF-8: read in the ANSI code page.
    plat::SetAnsiCodePage(1252);
    // Byte 0xE9 would open a three-byte UTF-8 sequence, but a space follows, so the text is
    // invalid. In code page 1252, 0xE9 is é and 0x80 the euro sign.
    EXPECT_EQ(Utf8ToWide("caf\xe9 \x80"), u"caf\u00e9 \u20ac");
    // Ends the override; under 1252 the 0xFF below would be read as ÿ.
    plat::SetAnsiCodePage(-1);
    // With UTF-8 as the ANSI code page the bad byte becomes a replacement.
    EXPECT_EQ(Utf8ToWide("a\xff"), u"a\ufffd");
}

TEST(TextHelpersTest, WideToUtf8)
{
    EXPECT_EQ(WideToUtf8(u""), "");
    // The emoji is a surrogate pair in UTF-16 and must become one four-byte sequence, not two of
    // three bytes.
    EXPECT_EQ(WideToUtf8(u"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(WideToUtf8(std::u16string(u"a") + char16_t(0xD800)), "");
}

TEST(TextHelpersTest, GetFileBasicInfoByPath)
{
    std::string dir = "/tmp/vx-basic-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string file = dir + "/f.txt";
    // The mode applies to later opens, so this descriptor can still write; 0444 is what the
    // read-only attribute is checked against.
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0444);
    ASSERT_GE(fd, 0);
    // Access time comes first, then modification time. They differ so that swapped fields would
    // show.
    struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    futimens(fd, times);
    close(fd);
    FileBasicInfo info;
    ASSERT_TRUE(GetFileBasicInfoByPath(plat::Utf8ToUtf16Lenient(file), info));
    EXPECT_EQ(info.lastWriteTime, static_cast<int64_t>(plat::FileTimeFromUnix(1600000000, 0)));
    EXPECT_EQ(info.lastAccessTime, static_cast<int64_t>(plat::FileTimeFromUnix(1500000000, 0)));
    EXPECT_NE(info.fileAttributes & plat::FILE_ATTRIBUTE_READONLY, 0u);
    // The kernel sets the change time itself and futimens cannot choose it, so no exact value is
    // expected.
    EXPECT_GT(info.changeTime, 0);
    FileBasicInfo untouched;
    // An arbitrary marker: it must survive the failed lookup, which shows that failure leaves the
    // caller's structure alone.
    untouched.fileAttributes = 77;
    EXPECT_FALSE(GetFileBasicInfoByPath(plat::Utf8ToUtf16Lenient(dir + "/missing"), untouched));
    EXPECT_EQ(untouched.fileAttributes, 77u);
    EXPECT_FALSE(GetFileBasicInfoByPath(plat::Utf8ToUtf16Lenient(dir), untouched));  // a folder
    // The file goes first, since rmdir removes only empty folders.
    unlink(file.c_str());
    rmdir(dir.c_str());
}

}  // namespace pathhelperstest
