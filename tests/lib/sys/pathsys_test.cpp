/*
 * Checks how NT-style paths are joined, shortened, compared and matched against lists, mostly with
 * tables of input and expected result. Path gives a PathNT its character set before its text,
 * while the free functions follow the process-wide GlobalCharSet. Tests that switch that set to
 * Shift-JIS put it back to 0, so later tests run in byte mode again. Cases that depend on the
 * working directory use a fixture derived from SysTest, whose environment guard restores PWD.
 */
#include "lib/sys/pathsys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/globalcharset.h"
#include "lib/sys/filesys.h"
#include "systesthelp.h"

namespace pathsys_test {

// Paths in these tables are written with '|' for '\', so they read plainly.
std::string W(std::string text)
{
    // Changes its own copy and leaves '/' alone, so a row can mix both separators. The replacement
    // goes byte by byte, so a double-byte character containing 0x7C, the code of '|', cannot pass
    // through here intact.
    for (char &c : text)
        if (c == '|')
            c = '\\';
    return text;
}

PathNT Path(const std::string &text, int charSet = 0)
{
    PathNT p;
    // Set before the text, so that the path is in its character set from the start; 0 means byte
    // mode.
    p.SetCharSet(charSet);
    p.Set(W(text).c_str());
    return p;
}

// Shift-JIS characters whose second byte is 0x5C ('\'): U+8868 and U+30BD.
const std::string kHyo = "\x95\x5C";
const std::string kSo = "\x83\x5C";

// Shared by the SetFromRoot and Join tests: the two inputs and the text the object must end up
// with.
struct RootCase {
    const char *root;
    const char *path;
    const char *result;
};

TEST(PathNT, SetFromRoot)
{
    // The path part comes with '/' and is turned to '\', while the root keeps the separators it
    // has, as in "C:/ws/a". A root of "null" or "" adds nothing in front. A separator is added
    // only where the root lacks one, and also for an empty path, so "C:|ws" becomes "C:|ws|".
    const RootCase cases[] = {
        {"C:|ws", "a/b", "C:|ws|a|b"},
        {"null", "a/b", "a|b"},
        {"C:|ws|", "a", "C:|ws|a"},
        {"C:/ws/", "a", "C:/ws/a"},
        {"", "a/b", "a|b"},
        {"C:|ws", "", "C:|ws|"},
    };
    for (const auto &c : cases) {
        PathNT p;
        p.SetFromRoot(StrPtr(W(c.root).c_str()), StrPtr(c.path));
        EXPECT_EQ(std::string(p.Text()), W(c.result)) << c.root << " + " << c.path;
    }
    // The root may be the object's own text.
    PathNT p = Path("C:|ws");
    // The object is both source and target here; if its text were cleared before the root was
    // read, only "x" would remain.
    p.SetFromRoot(p, StrPtr("x"));
    EXPECT_EQ(std::string(p.Text()), W("C:|ws|x"));
    // So may the path.
    PathNT q = Path("a/b");
    q.SetFromRoot(StrPtr(W("C:|ws").c_str()), q);
    EXPECT_EQ(std::string(q.Text()), W("C:|ws|a|b"));
}

TEST(PathNT, Join)
{
    // Each ".." removes one component from the root but stops at the top: three of them on
    // "C:|ws|sub" still give "C:|x". For a network path the top is the share. A path with a
    // leading separator keeps only the drive, and one naming another drive or share replaces the
    // root. An empty path leaves the root as it is, with no separator added, unlike SetFromRoot.
    const RootCase cases[] = {
        {"C:|ws", "..|x", "C:|x"},
        {"C:|ws", ".|x", "C:|ws|x"},
        {"C:|ws", "|x", "C:|x"},
        {"C:|ws", "D:|y", "D:|y"},
        {"C:|ws", "||srv|sh|z", "||srv|sh|z"},
        {"C:|ws", "a|b", "C:|ws|a|b"},
        {"C:|ws|sub", "..|..|..|x", "C:|x"},
        {"C:|ws", "..", "C:|"},
        {"C:|ws|", "x", "C:|ws|x"},
        {"||srv|sh|dir", "..|f", "||srv|sh|f"},
        {"", "a", "a"},
        {"C:|ws", "", "C:|ws"},
    };
    for (const auto &c : cases) {
        PathNT p;
        p.Join(StrPtr(W(c.root).c_str()), StrPtr(W(c.path).c_str()));
        EXPECT_EQ(std::string(p.Text()), W(c.result)) << c.root << " + " << c.path;
        // Either side may be the object's own text.
        PathNT r = Path(c.root);
        r.Join(r, StrPtr(W(c.path).c_str()));
        EXPECT_EQ(std::string(r.Text()), W(c.result)) << "own root " << c.root << " + " << c.path;
        PathNT q = Path(c.path);
        q.Join(StrPtr(W(c.root).c_str()), q);
        EXPECT_EQ(std::string(q.Text()), W(c.result)) << c.root << " + own path " << c.path;
    }
}

// One path tested against one root, for both the yes-or-no answer and the remaining part.
struct UnderCase {
    const char *path;
    const char *root;
    bool under;
    const char *relative;  // what GetRelative appends, when under
};

TEST(PathNT, IsUnderAndGetRelative)
{
    // Letters match without case and both separators count as equal, so "c:/WS" covers "C:|ws|a".
    // The match must end at a component border, which keeps "C:|wsx" out of "C:|ws". The remainder
    // is written with '/'. Under "null" the whole path is the remainder, drive included.
    const UnderCase cases[] = {
        {"C:|ws|a", "c:/WS", true, "/a"},
        {"C:|ws|a", "C:|ws|", true, "/a"},
        {"C:|wsx", "C:|ws", false, nullptr},
        {"C:|ws", "C:|ws", true, ""},
        {"C:|ws|a|b", "C:|ws", true, "/a/b"},
        {"C:|w", "C:|ws", false, nullptr},
        {"D:|ws|a", "C:|ws", false, nullptr},
        {"C:|ws|a", "null", true, "/C:/ws/a"},
        {"a|b", "null", true, "/a/b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + c.root);
        PathNT p = Path(c.path);
        // The "null" root is tried with GetRelative only.
        if (std::string(c.root) != "null") {
            EXPECT_EQ(p.IsUnder(StrPtr(W(c.root).c_str())), c.under);
            EXPECT_EQ(std::string(p.Text()), W(c.path));  // unchanged
        }
        // The buffer starts with "x" to show that GetRelative appends to it, and that it adds
        // nothing when the path is not under the root.
        StrBuf out("x");
        EXPECT_EQ(p.GetRelative(StrPtr(W(c.root).c_str()), out), c.under);
        EXPECT_EQ(std::string(out.Text()), std::string("x") + (c.relative ? c.relative : ""));
    }
}

// The removed text is compared only when result is true; at a top the path must stay as it was.
struct ParentCase {
    const char *path;
    const char *parent;
    const char *removed;
    bool result;
};

TEST(PathNT, ToParent)
{
    // The separator after a drive or a share belongs to the top and stays, so "C:|a" gives "C:|"
    // and not "C:". Elsewhere the separator before the removed part goes as well. A trailing one
    // leaves with its component: "a|b|" splits into "a" and "b|".
    const ParentCase cases[] = {
        {"C:|a|b", "C:|a", "b", true},
        {"C:|a", "C:|", "a", true},
        {"C:|", "C:|", "", false},
        {"C:", "C:", "", false},
        {"||srv|sh|x", "||srv|sh|", "x", true},
        {"||srv|sh", "||srv|sh", "", false},
        {"||srv|sh|", "||srv|sh|", "", false},
        {"a", "", "a", true},
        {"a|b|", "a", "b|", true},
        {"|a", "|", "a", true},
        {"/", "/", "", false},
        {"", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        PathNT p = Path(c.path);
        StrBuf out;
        EXPECT_EQ(p.ToParent(&out), c.result);
        EXPECT_EQ(std::string(p.Text()), W(c.parent));
        if (c.result) {
            EXPECT_EQ(std::string(out.Text()), W(c.removed));
        }
    }
    PathNT p = Path("C:|a|b");
    // The output buffer may be left out when the removed part is of no interest.
    EXPECT_TRUE(p.ToParent());
    EXPECT_EQ(std::string(p.Text()), W("C:|a"));
}

// A Shift-JIS character whose second byte is '\' is never a separator. The
// same operations in byte mode (no charset) show what a byte walk would do.
TEST(PathNT, ShiftJisTrailBytes)
{
    const int sjis = CharSetApi::CS_SHIFTJIS;

    PathNT p = Path("C:|dir|" + kHyo + "x", sjis);
    StrBuf out;
    // In "C:|dir|" plus the character, the true separator is at offset 6, the lead byte at 7 and
    // the 0x5C at 8. The character walk cuts at 6; the byte walk further down cuts at 8 and
    // strands the lead byte.
    EXPECT_TRUE(p.ToParent(&out));
    EXPECT_EQ(std::string(p.Text()), W("C:|dir"));
    EXPECT_EQ(std::string(out.Text()), kHyo + "x");
    PathNT bytes = Path("C:|dir|" + kHyo + "x", 0);
    bytes.ToParent(&out);
    EXPECT_EQ(std::string(bytes.Text()), W("C:|dir|\x95"));  // cut inside the character
    EXPECT_EQ(std::string(out.Text()), "x");

    // The root ends in the bare lead byte 0x95. A byte walk takes the 0x5C after it for a
    // separator and reports a match; a character walk sees that the root stops halfway through a
    // character.
    EXPECT_FALSE(Path("C:|" + kHyo + "|a", sjis).IsUnder(StrPtr(W("C:|\x95").c_str())));
    EXPECT_TRUE(Path("C:|" + kHyo + "|a", 0).IsUnder(StrPtr(W("C:|\x95").c_str())));
    EXPECT_TRUE(Path("C:|" + kHyo + "|a", sjis).IsUnder(StrPtr(W("C:|" + kHyo).c_str())));

    PathNT root;
    root.SetCharSet(sjis);
    // The root's last byte is 0x5C but it belongs to the character, so a separator still has to be
    // added, unlike after "C:|ws|".
    root.SetFromRoot(StrPtr(W("C:|" + kSo).c_str()), StrPtr("a/b"));
    EXPECT_EQ(std::string(root.Text()), W("C:|" + kSo + "|a|b"));

    StrBuf rel;
    // Only the true separators turn into '/'; changing the 0x5C bytes too would spoil both
    // characters.
    EXPECT_TRUE(Path("C:|ws|" + kSo + "|" + kHyo, sjis).GetRelative(StrPtr(W("C:|ws").c_str()), rel));
    EXPECT_EQ(std::string(rel.Text()), "/" + kSo + "/" + kHyo);

    PathNT joined;
    joined.SetCharSet(sjis);
    joined.Join(StrPtr(W("C:|" + kHyo + "|" + kSo).c_str()), StrPtr(W("..|x").c_str()));
    EXPECT_EQ(std::string(joined.Text()), W("C:|" + kHyo + "|x"));

    // With Shift-JIS set, the character and the two dots form one ordinary name. In byte mode the
    // dots follow a separator, become a parent component, and the path is turned down. A new
    // PathNT also starts with the set chosen here.
    GlobalCharSet::Set(sjis);
    EXPECT_TRUE(IsWithinPathList(StrPtr(W("C:|a|" + kHyo + "..").c_str()), StrPtr(W("C:|a").c_str())));
    EXPECT_EQ(PathNT().GetCharSet(), sjis);
    GlobalCharSet::Set(0);
    EXPECT_FALSE(IsWithinPathList(StrPtr(W("C:|a|" + kHyo + "..").c_str()), StrPtr(W("C:|a").c_str())));
}

TEST(PathSys, CreateAndNames)
{
    std::unique_ptr<PathSys> p = PathSys::CreateUnique();
    ASSERT_NE(dynamic_cast<PathNT *>(p.get()), nullptr);
    p->Set("C:\\a\\b");
    EXPECT_TRUE(p->ToParent());
    EXPECT_EQ(std::string(p->Text()), "C:\\a");
    // Create hands over an object that the caller must delete, whereas CreateUnique wraps it.
    delete PathSys::Create();
    EXPECT_STREQ(GetOsName(), "NT");

    // A drive is exactly one character before the colon, so "C:a" is not relative even without a
    // separator, while "ab:" is an ordinary name.
    struct {
        const char *path;
        bool relative;
    } cases[] = {{"", true},       {"a", true},   {".\\a", true}, {"\\a", false},
                 {"/a", false},    {"C:", false}, {"C:a", false}, {"ab:", true}};
    for (const auto &c : cases)
        EXPECT_EQ(IsRelativePath(StrPtr(c.path)), c.relative) << c.path;
}

// A fixture with its own name, because googletest does not let TEST and TEST_F share a suite name.
class PathTestsWithCwd : public systest::SysTest {};

TEST_F(PathTestsWithCwd, OnSameDrive)
{
    // A path without a drive counts as being on the drive of the working directory, which makes
    // "D:|a" and "|b" differ. A share is on no drive, however its separators are written.
    struct {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"C:|a", "C:|b", true},
        {"C:|a", "c:|b", true},  // drive letters without case
        {"C:|a", "D:|b", false},
        {"|a", "|b", true},
        {"C:|a", "|b", true},    // the working directory is on C:
        {"|b", "c:|a", true},
        {"D:|a", "|b", false},
        {"||srv|sh", "C:|a", false},
        {"C:|a", "//srv/sh", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OnSameDrive(StrPtr(W(c.a).c_str()), StrPtr(W(c.b).c_str())), c.same)
            << c.a << " " << c.b;
}

TEST_F(PathTestsWithCwd, IsWithinPathList)
{
    // Fixes the working directory at C:|a, so that relative rows have one known result; "..|c" for
    // instance becomes C:|c, outside both listed directories.
    env_.Set("PWD", W("C:|a"));
    struct {
        const char *path;
        const char *list;
        bool within;
    } cases[] = {
        {"C:|b|f", "C:|a;C:|b", true},
        {"C:|c|f", "C:|a;C:|b", false},
        {"C:|a|..|c", "C:|a;C:|b", false},
        {"..|c", "C:|a;C:|b", false},
        {"C:|a|x..|c", "C:|a", true},
        {"C:|anything", "", true},
        {"C:|b|f", ";;C:|b;", true},
        {"c:/B/f", "C:|b", true},
        // A relative path is taken in the working directory.
        {"ws|file", "C:|a|ws", true},
        {"file", "C:|a|ws", false},
        {".|ws|file", "C:|a|ws", true},
        // A list entry beginning with '.' is in the working directory too.
        {"C:|a|sub|f", ".|sub", true},
        {"C:|b|sub|f", ".|sub", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsWithinPathList(StrPtr(W(c.path).c_str()), StrPtr(W(c.list).c_str())), c.within)
            << c.path << " in " << c.list;

    // The file object's own path.
    std::unique_ptr<FileSys> file = FileSys::CreateUnique(FST_EMPTY);
    ASSERT_NE(file, nullptr);
    // A relative path set on the object resolves to C:|a|ws|f through the PWD set above, which is
    // why C:|a|ws covers it.
    file->SetPath(StrPtr("ws\\f"));
    EXPECT_TRUE(file->IsWithinPathList(StrPtr(W("C:|b;C:|a|ws").c_str())));
    EXPECT_FALSE(file->IsWithinPathList(StrPtr(W("C:|b").c_str())));

    // The last argument is the length of the directory text, and what follows is ignored: with
    // length 6, "C:\\a\\bxyz" is read as "C:\\a\\b".
    EXPECT_TRUE(IsPathUnder(W("C:|a|sub|f").c_str(), ".\\sub", 5));
    EXPECT_TRUE(IsPathUnder(W("C:|a").c_str(), ".", 1));
    EXPECT_FALSE(IsPathUnder(W("C:|ab").c_str(), "C:\\a\\b", 6));  // length counts
    EXPECT_TRUE(IsPathUnder(W("C:|a|b").c_str(), "C:\\a\\bxyz", 6));
}

TEST_F(PathTestsWithCwd, NormalizePathAppliesDotComponents)
{
    env_.Set("PWD", W("C:|a"));
    // The third value is true also when only a doubled or trailing separator was removed, as in
    // "C:|ws||f|". From C:|a, one ".." reaches the drive's top, so "..|..|g" climbs too far and
    // fails.
    struct {
        const char *path;
        const char *normal;  // null: climbs above the top
        bool dotted;
    } cases[] = {
        {"C:|ws|sub|..|f", "C:|ws|f", true},
        {"C:|ws|.|f", "C:|ws|f", true},
        {"C:|ws||f|", "C:|ws|f", true},
        {"C:/ws/../../x", nullptr, true},
        {"C:|..", nullptr, true},
        {"C:|ws|f", "C:|ws|f", false},
        {"/ws/a/../b", "/ws/b", true},        // the path's own separator
        {"f|..|g", "C:|a|g", true},          // relative: in the working directory
        {"..|..|g", nullptr, true},
        {"||srv|sh|d|..|f", "||srv|sh|f", true},
        {"||srv|sh|..|f", nullptr, true},    // the share is the top
        {"C:|ws|x..|f", "C:|ws|x..|f", false},
    };
    for (const auto &c : cases) {
        StrBuf out;
        bool dotted = false;
        const bool ok = NormalizePath(StrPtr(W(c.path).c_str()), out, &dotted);
        EXPECT_EQ(ok, c.normal != nullptr) << c.path;
        // The output text and the flag are compared only after a success.
        if (ok && c.normal) {
            EXPECT_EQ(std::string(out.Text()), W(c.normal)) << c.path;
            EXPECT_EQ(dotted, c.dotted) << c.path;
        }
    }
    // A Shift-JIS character whose second byte is '\' is no separator.
    GlobalCharSet::Set(CharSetApi::CS_SHIFTJIS);
    StrBuf out;
    ASSERT_TRUE(NormalizePath(StrPtr(W("C:|a|" + kHyo + "|..|f").c_str()), out));
    EXPECT_EQ(std::string(out.Text()), W("C:|a|f"));
    GlobalCharSet::Set(0);
}

TEST(PathSys, ParentComponentAt)
{
    // The result is the byte offset of the first component that is exactly "..", or -1. In
    // "/ws/esc/../../x" that is 8, the earlier of the two. Names such as "x..", "..." and a single
    // dot do not count.
    struct {
        std::string path;
        int at;
    } cases[] = {
        {"..|x", 0},
        {"/ws/esc/../../x", 8},
        {"C:|ws|sub|.|..|x", 12},
        {"ws/..", 3},
        {"ws/x..|..y|...|f", -1},
        {"ws/./f", -1},
        {"", -1},
        {"C:|a|" + kHyo + "..", -1},   // the trail byte is no separator
    };
    // Needed for the last row: a byte walk would take the character's 0x5C for a separator and
    // find ".." at offset 7.
    GlobalCharSet::Set(CharSetApi::CS_SHIFTJIS);
    for (const auto &c : cases)
        EXPECT_EQ(ParentComponentAt(StrPtr(W(c.path).c_str())), c.at) << c.path;
    GlobalCharSet::Set(0);
}

TEST_F(PathTestsWithCwd, IsInsidePathListIsStrict)
{
    env_.Set("PWD", W("C:|a"));
    // Dot components are resolved before comparing: "C:|ws|sub|..|f" is C:|ws|f and inside, while
    // one more ".." gives C:|f and is outside. List entries are resolved likewise. The listed
    // directory itself counts only with mayBeDirectory, and an empty list admits nothing, where
    // IsWithinPathList admits everything.
    struct {
        const char *path;
        const char *list;
        bool mayBeDirectory;
        bool inside;
    } cases[] = {
        {"C:|ws|f", "C:|ws", false, true},
        {"C:|ws|sub|..|f", "C:|ws", false, true},
        {"C:|ws|..|f", "C:|ws", false, false},
        {"C:|ws|sub|..|..|f", "C:|ws", false, false},
        {"C:|ws", "C:|ws", false, false},
        {"C:|ws|.", "C:|ws", false, false},
        {"C:|ws", "C:|ws|", true, true},
        {"C:|ws2|f", "C:|ws", false, false},
        {"C:|other|f", "C:|x;C:|other", false, true},
        {"ws|f", "C:|a|ws", false, true},
        {"C:|a|ws|f", ".|ws", false, true},
        {"C:|ws|f", "C:|ws|..|ws", false, true},
        {"D:|ws|f", "C:|ws", false, false},
        {"C:|anything", "", false, false},
    };
    for (const auto &c : cases) {
        StrBuf dir;
        EXPECT_EQ(IsInsidePathList(StrPtr(W(c.path).c_str()), StrPtr(W(c.list).c_str()), c.mayBeDirectory, &dir),
                  c.inside)
            << c.path << " in " << c.list;
    }
}

} // namespace pathsys_test
