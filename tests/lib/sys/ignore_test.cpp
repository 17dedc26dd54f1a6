#include "lib/sys/ignore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/support/tunables.h"
#include "lib/support/vararray.h"
#include "platform/file.h"
#include "lib/rpc/tracecapture.h"
#include "systesthelp.h"

namespace ignore_test {

// Windows paths are written with '|' for '\'.
std::string W(std::string text)
{
    for (char &c : text)
        if (c == '|')
            c = '\\';
    return text;
}

// The list-building lines of a trace (not the matches or the dump).
std::string BuildTrace(const TraceCapture &capture)
{
    std::string out;
    for (const std::string &line : capture.lines)
        if (line.rfind("Ignore ", 0) == 0)
            out += line;
    return out;
}

std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// The setting the client uses by default, with the home directory at X:\home.
const char kSetting[] = ".zqignore;zqignore.txt;X:/home/.zqignore;X:/home/zqignore.txt";

// Drive X: is the test's own directory, so the walk up to the root never
// leaves it.
class IgnoreTest : public systest::SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        drive_ = root_ + "/x";
        ASSERT_EQ(mkdir(drive_.c_str(), 0700), 0);
        env_.Set("VESSIX_DRIVE_X", drive_);
        Tunables::ResetAll();
        caseMode_ = StrPtr::caseMode;
        StrPtr::caseMode = StrPtr::CaseInsensitive;
    }
    void TearDown() override
    {
        StrPtr::caseMode = caseMode_;
        plat::ClearFaults();
        Tunables::ResetAll();
        SysTest::TearDown();
    }

    // Writes a file under X: (rel with '/'), making its directories.
    void Put(const std::string &rel, const std::string &content)
    {
        for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
            mkdir((drive_ + "/" + rel.substr(0, slash)).c_str(), 0700);
        int fd = open((drive_ + "/" + rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    void MakeDir(const std::string &rel) { ASSERT_EQ(mkdir((drive_ + "/" + rel).c_str(), 0700), 0) << rel; }

    bool Ignored(const std::string &path, const char *setting = kSetting, const char *config = nullptr,
                 std::string *why = nullptr)
    {
        return Test(false, path, setting, config, why);
    }
    bool IgnoredDir(const std::string &path, const char *setting = kSetting, const char *config = nullptr,
                    std::string *why = nullptr)
    {
        return Test(true, path, setting, config, why);
    }
    bool Test(bool dir, const std::string &path, const char *setting, const char *config, std::string *why)
    {
        std::string p = W(path);
        StrPtr cfg(config ? config : "");
        StrBuf out("stale");
        bool result = dir ? ignore_.IsIgnoredDir(StrPtr(p.c_str()), StrPtr(setting), config ? &cfg : nullptr, &out)
                          : ignore_.IsIgnored(StrPtr(p.c_str()), StrPtr(setting), config ? &cfg : nullptr, &out);
        if (why)
            *why = Text(out);
        return result;
    }
    bool Known(const std::string &path) { return ignore_.Files().Find(StrPtr(W(path).c_str())) != nullptr; }

    std::string drive_;
    Ignore ignore_;
    int caseMode_ = 0;
};

// One tree holding the ignore-file syntax, the defaults, several files and
// names, and directories tested through the negated rules inside them.
TEST_F(IgnoreTest, CasesOverOneTree)
{
    Put("D/.zqignore",
        "# a comment\n"
        "*.obj\n"
        "  *.tmp  \n"
        "\n"
        "build/\n"
        "/out\n"
        "\\#notes\n"
        "Docs/*/draft\n"
        "cache/**\n");
    // A negated rule keeps what it matches; a later line overrides an earlier
    // one. (Negated rules also keep the directories they could match inside,
    // so they live in directories of their own here.)
    Put("L/.zqignore", "*.log\n!keep.log\n");
    // The reverse order, with CR LF line ends.
    Put("E/.zqignore", "!keep.log\r\n*.log\r\n");
    Put("G/.zqignore", "data\n!data/keep.txt\n");
    // A deeper file of the same name comes first.
    Put("D/sub/.zqignore", "!special.obj\n");
    // The second name comes after the first name's files in every directory.
    Put("D/sub2/zqignore.txt", "*.c\n!keepme.obj\n");
    // A named file: its rules hold at any depth anywhere.
    Put("home/.zqignore", "*.bak\n");
    // An editor's byte-order mark before the first line.
    Put("F/.zqignore", "\xEF\xBB\xBF*.pdb\n");

    const std::string dIgnore = W("X:|D|.zqignore");
    struct Case {
        const char *path;
        bool dir;
        bool ignored;
        std::string why;  // "" when no rule decides; "-" not checked
    };
    const Case cases[] = {
        // A rule without '/' matches at any depth under its directory.
        {"X:|D|x.obj", false, true, dIgnore + ":2:*.obj"},
        {"X:|D|a|b|x.obj", false, true, dIgnore + ":2:*.obj"},
        {"X:|D|x.objc", false, false, ""},
        {"X:|D|X.OBJ", false, true, "-"},
        {"X:|D|x.obj|inside", false, true, "-"},
        {"X:|other|x.obj", false, false, ""},
        {"X:|D|x.tmp", false, true, dIgnore + ":3:*.tmp"},
        // A later line overrides an earlier one.
        {"X:|L|x.log", false, true, W("X:|L|.zqignore:1:*.log")},
        {"X:|L|keep.log", false, false, W("X:|L|.zqignore:2:!keep.log")},
        {"X:|L|a|keep.log", false, false, "-"},
        {"X:|L|a|b.log", false, true, "-"},
        {"X:|E|keep.log", false, true, W("X:|E|.zqignore:2:*.log")},
        {"X:|E|x.log", false, true, "-"},
        // A rule ending in '/' takes the directory and what it holds, not a file.
        {"X:|D|build", false, false, ""},
        {"X:|D|build", true, true, dIgnore + ":5:build/"},
        {"X:|D|build|x.c", false, true, "-"},
        {"X:|D|a|build|y", false, true, "-"},
        {"X:|D|a|build", true, true, "-"},
        // A rule beginning with '/' holds only directly in its directory.
        {"X:|D|out", false, true, dIgnore + ":6:/out"},
        {"X:|D|out|z", false, true, "-"},
        {"X:|D|out", true, true, "-"},
        {"X:|D|a|out", false, false, ""},
        // "\#" is a '#' that is not a comment.
        {"X:|D|#notes", false, true, dIgnore + ":7:#notes"},
        {"X:|D|# a comment", false, false, ""},
        // '*' stays within one component, "**" crosses them.
        {"X:|D|Docs|v1|draft", false, true, dIgnore + ":8:Docs/*/draft"},
        {"X:|D|Docs|v1|v2|draft", false, false, ""},
        {"X:|D|cache|a|b|c", false, true, dIgnore + ":9:cache/**"},
        // A directory is kept when a negated rule could keep something in it.
        {"X:|G|data", false, true, W("X:|G|.zqignore:1:data")},
        {"X:|G|data", true, false, W("X:|G|.zqignore:2:!data/keep.txt")},
        {"X:|G|data|", true, false, "-"},
        {"X:|G|data|keep.txt", false, false, "-"},
        {"X:|G|data|other.txt", false, true, W("X:|G|.zqignore:1:data")},
        {"X:|G|a|data", true, false, "-"},
        // The deepest file of a name first; names in setting order.
        {"X:|D|sub|special.obj", false, false, W("X:|D|sub|.zqignore:1:!special.obj")},
        {"X:|D|special.obj", false, true, "-"},
        {"X:|D|sub2|m.c", false, true, W("X:|D|sub2|zqignore.txt:1:*.c")},
        {"X:|D|m.c", false, false, ""},
        {"X:|D|sub2|keepme.obj", false, true, dIgnore + ":2:*.obj"},
        // The named file.
        {"X:|D|a|x.bak", false, true, W("X:|home|.zqignore:1:*.bak")},
        {"X:|other|y.bak", false, true, "-"},
        {"X:|F|z.pdb", false, true, W("X:|F|.zqignore:1:*.pdb")},
        // The defaults.
        {"X:|.zqroot", false, true, "- defaults:1:**/.zqroot"},
        {"X:|D|a|.zqroot", false, true, "-"},
        {"X:|D|.zqroot|f", false, true, "-"},
        {"X:|D|.zqroot", true, true, "-"},
        {"X:|D|plain.txt", false, false, ""},
        {"X:|D", true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.dir ? " (dir)" : ""));
        std::string why;
        EXPECT_EQ(Test(c.dir, c.path, kSetting, nullptr, &why), c.ignored);
        if (c.why != "-") {
            EXPECT_EQ(why, c.why);
        }
    }

    // The same answers in reverse order (other directories first, so other
    // shortcuts are taken) and from a fresh object.
    for (int i = static_cast<int>(std::size(cases)) - 1; i >= 0; --i) {
        SCOPED_TRACE(std::string(cases[i].path) + " again");
        EXPECT_EQ(Test(cases[i].dir, cases[i].path, kSetting, nullptr, nullptr), cases[i].ignored);
    }
    Ignore fresh;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " fresh");
        std::string p = W(c.path);
        EXPECT_EQ(c.dir ? fresh.IsIgnoredDir(StrPtr(p.c_str()), StrPtr(kSetting))
                        : fresh.IsIgnored(StrPtr(p.c_str()), StrPtr(kSetting)),
                  c.ignored);
    }
}

// The patterns of one line: P1 names the path directly under the directory,
// P2 at any depth; a rule not ending in '/' also takes what lies below.
TEST(IgnoreRules, PatternsOfOneLine)
{
    struct Case {
        const char *rule;
        const char *dir;
        std::vector<std::string> patterns;  // emission order, the marker last
    };
    const Case cases[] = {
        {"*.obj", "C:|ws", {"C:|ws|....obj", "C:|ws|....obj|...", "#LINE 7:*.obj"}},
        {"foo", "C:|ws", {"C:|ws|foo", "C:|ws|...|foo", "C:|ws|foo|...", "C:|ws|...|foo|...", "#LINE 7:foo"}},
        {"|out", "C:|ws", {"C:|ws|out", "C:|ws|out|...", "#LINE 7:|out"}},
        {"build|", "C:|ws|", {"C:|ws|build|...", "C:|ws|...|build|...", "#LINE 7:build|"}},
        {"!keep.log", "C:|ws", {"!C:|ws|keep.log", "!C:|ws|...|keep.log", "!C:|ws|keep.log|...",
                                "!C:|ws|...|keep.log|...", "#LINE 7:!keep.log"}},
        {"a*b", "", {"a*b", "...|a*b", "a*b|...", "...|a*b|...", "#LINE 7:a*b"}},
        {"logs|**", "C:", {"C:|logs|...", "C:|...|logs|...", "#LINE 7:logs|**"}},
        {"a...b", "C:", {"### SENSELESS JUXTAPOSITION C:|a...b", "### SENSELESS JUXTAPOSITION C:|...|a...b",
                         "### SENSELESS JUXTAPOSITION C:|a...b|...",
                         "### SENSELESS JUXTAPOSITION C:|...|a...b|...", "#LINE 7:a...b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        StrArray out;
        std::string rule = W(c.rule), dir = W(c.dir);
        Ignore::AddRule(StrPtr(rule.c_str()), StrPtr(dir.c_str()), 7, out);
        std::vector<std::string> got;
        for (int i = 0; i < out.Count(); ++i)
            got.push_back(Text(*out.Get(i)));
        std::vector<std::string> want;
        for (const std::string &p : c.patterns)
            want.push_back(W(p));
        EXPECT_EQ(got, want);
    }
}

// The level-4 dump shows the list in precedence order: the defaults first,
// with the configuration file's rule when a name is given.
TEST_F(IgnoreTest, DumpShowsDefaultsAndFileRulesInOrder)
{
    Put("D/.zqignore", "a\n!b/\n");
    TraceCapture capture(DT_MAP, 4);
    EXPECT_FALSE(Ignored("X:|D|f", ".zqignore", ".zqconfig"));
    const std::string want = "\n\tIgnore list:\n\n"
                             "\t#FILE - defaults\n"
                             "\t#LINE 2:**/.zqroot\n"
                             "\t.../.zqroot/...\n"
                             "\t.../.zqroot\n"
                             "\t#LINE 1:**/.zqconfig\n"
                             "\t.../.zqconfig\n"
                             "\t#FILE " + W("X:|D|.zqignore") + "\n"
                             "\t#LINE 2:!b/\n"
                             "\t!X:/D/.../b/...\n"
                             "\t!X:/D/b/...\n"
                             "\t#LINE 1:a\n"
                             "\tX:/D/.../a/...\n"
                             "\tX:/D/a/...\n"
                             "\tX:/D/.../a\n"
                             "\tX:/D/a\n"
                             "\n"
                             "\n\tfile[" + W("X:|D|f") + "]\n\tmatch[+NONE]KEEP\n\tignore[NONE]\n\n";
    EXPECT_EQ(capture.All(), want);
}

TEST_F(IgnoreTest, UnsetLeavesOnlyTheDefaults)
{
    Put("D/.zqignore", "*.obj\n");
    struct Case {
        const char *path;
        bool dir;
        bool ignored;
    };
    const Case cases[] = {
        {"X:|D|x.obj", false, false},     {"X:|D|.zqroot", false, true}, {"X:|D|a|.zqroot|f", false, true},
        {"X:|D|.zqroot", true, true},     {"X:|.zqroot", false, true},   {"X:|D|.zqignore", false, false},
        {"X:|D|.zqconfig", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Test(c.dir, c.path, "unset", nullptr, nullptr), c.ignored);
    }
    // "unset" reads no ignore file.
    EXPECT_EQ(ignore_.Files().Count(), 0);
    EXPECT_TRUE(Ignored("X:|D|.zqconfig", "unset", ".zqconfig"));
}

// The default rule for the configuration file follows the name given with
// each test; it is not carried over to a test without one.
TEST_F(IgnoreTest, ConfigurationFileDefault)
{
    MakeDir("D");
    std::string why;
    EXPECT_TRUE(Ignored("X:|D|.zqconfig", kSetting, ".zqconfig", &why));
    EXPECT_EQ(why, "- defaults:1:**/.zqconfig");
    EXPECT_FALSE(Ignored("X:|D|.zqconfig|f", kSetting, ".zqconfig"));  // not what a directory of that name holds
    EXPECT_TRUE(Ignored("X:|D|.zqroot", kSetting, ".zqconfig", &why));
    EXPECT_EQ(why, "- defaults:2:**/.zqroot");
    EXPECT_FALSE(Ignored("X:|D|.zqconfig", kSetting, nullptr));
    EXPECT_FALSE(Ignored("X:|D|.zqconfig", kSetting, ""));
    EXPECT_TRUE(Ignored("X:|D|other.cfg", kSetting, "other.cfg"));
    EXPECT_FALSE(Ignored("X:|D|.zqconfig", kSetting, "other.cfg"));
}

// The same directory again reads nothing: a file made since is not seen, and
// no entry is added.
TEST_F(IgnoreTest, SameDirectoryTouchesNoFile)
{
    Put("D/.zqignore", "*.obj\n");
    MakeDir("D/a");
    EXPECT_TRUE(Ignored("X:|D|a|x.obj"));
    const int known = ignore_.Files().Count();
    // D\a, D and X:\ for both names, and the two named files.
    EXPECT_EQ(known, 8);
    EXPECT_TRUE(Known("X:|D|a|zqignore.txt"));
    EXPECT_TRUE(Known("X:|zqignore.txt"));
    EXPECT_TRUE(Known("X:|home|zqignore.txt"));

    Put("D/a/.zqignore", "*.new\n");
    TraceCapture capture(DT_MAP, 5);
    EXPECT_FALSE(Ignored("X:|D|a|y.new"));
    EXPECT_EQ(BuildTrace(capture), "Ignore optimization - same directory: " + W("X:|D|a") + "\n");
    EXPECT_EQ(ignore_.Files().Count(), known);
}

// Above the last directory and not above the deepest ignore file: the list
// stays and nothing is looked for.
TEST_F(IgnoreTest, HigherDirectoryTouchesNoFile)
{
    Put("D/.zqignore", "*.obj\n");
    MakeDir("D/a");
    MakeDir("D/a/b");
    EXPECT_TRUE(Ignored("X:|D|a|b|x.obj"));
    const int known = ignore_.Files().Count();
    TraceCapture capture(DT_MAP, 5);
    EXPECT_TRUE(Ignored("X:|D|a|y.obj"));
    EXPECT_TRUE(Ignored("X:|D|z.obj"));
    EXPECT_EQ(BuildTrace(capture),
              "Ignore optimization - higher directory, higher than last found ignorefile: " + W("X:|D|a vs X:|D") +
                  "\n"
                  "Ignore optimization - higher directory, higher than last found ignorefile: " + W("X:|D vs X:|D") +
                  "\n");
    EXPECT_EQ(ignore_.Files().Count(), known);
}

// A sibling directory looks only for its own candidates once.
TEST_F(IgnoreTest, LowerDirectoryLooksOnlyForItsOwnCandidates)
{
    Put("D/.zqignore", "*.obj\n");
    MakeDir("D/a");
    MakeDir("D/b");
    MakeDir("D/b/c");
    EXPECT_TRUE(Ignored("X:|D|a|x.obj"));
    const int known = ignore_.Files().Count();

    TraceCapture capture(DT_MAP, 5);
    EXPECT_TRUE(Ignored("X:|D|b|x.obj"));
    EXPECT_EQ(BuildTrace(capture), "Ignore optimization - lower directory, no additional ignorefiles: " + W("X:|D|b") + "\n");
    EXPECT_EQ(ignore_.Files().Count(), known + 2);
    EXPECT_TRUE(Known("X:|D|b|.zqignore"));
    EXPECT_TRUE(Known("X:|D|b|zqignore.txt"));

    capture.lines.clear();
    EXPECT_TRUE(Ignored("X:|D|b|c|x.obj"));
    EXPECT_EQ(ignore_.Files().Count(), known + 4);
    EXPECT_EQ(BuildTrace(capture),
              "Ignore optimization - lower directory, no additional ignorefiles: " + W("X:|D|b|c") + "\n");

    // A new ignore file in a directory not seen before is found.
    Put("D/n/.zqignore", "*.x\n");
    capture.lines.clear();
    EXPECT_TRUE(Ignored("X:|D|n|f.x"));
    EXPECT_EQ(BuildTrace(capture), "Ignore rebuilt - 2 new files, 12 lines: " + W("X:|D|n") + "\n");
}

TEST_F(IgnoreTest, BuildTraces)
{
    Put("D/.zqignore", "*.obj\n");
    MakeDir("E");
    TraceCapture capture(DT_MAP, 5);
    EXPECT_TRUE(Ignored("X:|D|x.obj"));
    // The defaults (4), the file marker, two patterns and a line marker.
    EXPECT_EQ(BuildTrace(capture), "Ignore built - 1 new files, 8 lines: " + W("X:|D") + "\n");
    capture.lines.clear();
    // Outside the deepest ignore file's directory: a full build that finds no
    // file keeps the list.
    EXPECT_FALSE(Ignored("X:|E|x.obj"));
    EXPECT_EQ(BuildTrace(capture), "Ignore not rebuilt - no new files found: " + W("X:|E") + "\n");
}

// A directory seen earlier keeps its ignore file's rules after the list was
// rebuilt for a directory elsewhere.
TEST_F(IgnoreTest, DirectorySeenBeforeKeepsItsRules)
{
    Put("D/.zqignore", "*.obj\n");
    Put("D/sub/.zqignore", "!special.obj\n");
    MakeDir("D/a");
    MakeDir("D/sub/inner");
    EXPECT_FALSE(Ignored("X:|D|sub|special.obj"));
    EXPECT_TRUE(Ignored("X:|D|a|special.obj"));
    EXPECT_FALSE(Ignored("X:|D|sub|special.obj"));
    EXPECT_TRUE(Ignored("X:|D|a|special.obj"));
    EXPECT_FALSE(Ignored("X:|D|sub|inner|special.obj"));
    // The same with a directory between them that was seen before.
    EXPECT_TRUE(Ignored("X:|D|a|special.obj"));
    EXPECT_FALSE(Ignored("X:|D|sub|inner|special.obj"));
}

// A directory whose name begins with another's is not above it.
TEST_F(IgnoreTest, NamePrefixIsNotAParentDirectory)
{
    Put("P/.zqignore", "*.x\n");
    Put("P/a/.zqignore", "*.y\n");
    MakeDir("P/ab");
    MakeDir("P/ab/c");
    EXPECT_TRUE(Ignored("X:|P|ab|c|f.x"));
    EXPECT_FALSE(Ignored("X:|P|ab|c|f.y"));
    EXPECT_TRUE(Ignored("X:|P|a|g.y"));
    EXPECT_TRUE(Ignored("X:|P|a|g.x"));
    EXPECT_FALSE(Ignored("X:|P|ab|g.y"));
}

// Another setting in the same directory builds the list for that setting.
TEST_F(IgnoreTest, SettingChangeTakesEffectAtOnce)
{
    Put("D/.zqignore", "*.obj\n");
    Put("D/other.txt", "*.c\n");
    EXPECT_TRUE(Ignored("X:|D|x.obj", ".zqignore"));
    EXPECT_FALSE(Ignored("X:|D|x.obj", "other.txt"));
    EXPECT_TRUE(Ignored("X:|D|x.c", "other.txt"));
    EXPECT_FALSE(Ignored("X:|D|x.obj", "unset"));
    EXPECT_TRUE(Ignored("X:|D|x.obj", ".zqignore"));
    EXPECT_FALSE(Ignored("X:|D|y.obj", "unset"));
    EXPECT_TRUE(Ignored("X:|D|y.obj", ".zqignore"));
    EXPECT_FALSE(Ignored("X:|D|x.obj", ""));
    EXPECT_TRUE(Ignored("X:|D|x.obj", ".zqignore"));
}

TEST_F(IgnoreTest, SettingNames)
{
    Put("home/rules", "*.bak\n");
    Put("D/.zqignore", "*.obj\n");
    // One name with '/' is one file, as in a list.
    EXPECT_TRUE(Ignored("X:|D|a.bak", "X:/home/rules"));
    EXPECT_FALSE(Ignored("X:|D|a.obj", "X:/home/rules"));
    EXPECT_TRUE(Known("X:|home|rules"));
    // Empty pieces of a list are skipped; an empty setting names nothing.
    Ignore fresh;
    EXPECT_TRUE(fresh.IsIgnored(StrPtr(W("X:|D|a.obj").c_str()), StrPtr(";;.zqignore;")));
    EXPECT_EQ(fresh.Files().Count(), 2);  // X:\D and X:\ only
    Ignore empty;
    EXPECT_FALSE(empty.IsIgnored(StrPtr(W("X:|D|a.obj").c_str()), StrPtr("")));
    EXPECT_TRUE(empty.IsIgnored(StrPtr(W("X:|D|.zqroot").c_str()), StrPtr("")));
    EXPECT_EQ(empty.Files().Count(), 0);
}

TEST_F(IgnoreTest, CaseModeDecidesNamesAndRules)
{
    Put("D/.zqignore", "*.obj\n");
    EXPECT_TRUE(Ignored("X:|D|x.OBJ"));
    StrPtr::caseMode = StrPtr::CaseSensitive;
    Ignore sensitive;
    EXPECT_FALSE(sensitive.IsIgnored(StrPtr(W("X:|D|x.OBJ").c_str()), StrPtr(kSetting)));
    EXPECT_TRUE(sensitive.IsIgnored(StrPtr(W("X:|D|x.obj").c_str()), StrPtr(kSetting)));
}

// A file that cannot be opened counts as absent, and stays absent.
TEST_F(IgnoreTest, UnreadableIgnoreFileIsAbsent)
{
    Put("home/rules", "*.bak\n");
    plat::InjectFault(plat::FileOp::Open, 5);
    EXPECT_FALSE(Ignored("X:|D|a.bak", "X:/home/rules"));
    IgnoreFileEntry *entry = ignore_.Files().Find(StrPtr(W("X:|home|rules").c_str()));
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->HasRules());
    EXPECT_FALSE(Ignored("X:|E|a.bak", "X:/home/rules"));

    // A read failure leaves the rules read so far: here none.
    Ignore other;
    plat::InjectFault(plat::FileOp::Read, 5);
    EXPECT_FALSE(other.IsIgnored(StrPtr(W("X:|D|a.bak").c_str()), StrPtr("X:/home/rules")));
    plat::ClearFaults();
    Ignore good;
    EXPECT_TRUE(good.IsIgnored(StrPtr(W("X:|D|a.bak").c_str()), StrPtr("X:/home/rules")));

    // A directory of that name cannot be read as a file.
    MakeDir("D");
    MakeDir("D/.zqignore");
    EXPECT_FALSE(Ignored("X:|D|a.obj", ".zqignore"));
    EXPECT_TRUE(Ignored("X:|D|.zqroot", ".zqignore"));
}

// A line longer than the read buffer comes in pieces, each a line of its own.
TEST_F(IgnoreTest, OverLongLineComesInPieces)
{
    Tunables::Set("filesys.bufsize=4096");
    std::string longRule(4096, 'x');
    Put("D/.zqignore", longRule + "tail\n*.obj\n");
    std::string why;
    EXPECT_TRUE(Ignored("X:|D|a|tail", ".zqignore", nullptr, &why));
    EXPECT_EQ(why, W("X:|D|.zqignore:2:tail"));
    EXPECT_TRUE(Ignored("X:|D|" + longRule, ".zqignore", nullptr, &why));
    EXPECT_EQ(why, W("X:|D|.zqignore:1:") + longRule);
    EXPECT_TRUE(Ignored("X:|D|x.obj", ".zqignore", nullptr, &why));
    EXPECT_EQ(why, W("X:|D|.zqignore:3:*.obj"));
}

// Bytes that are not text make odd rules, never a failure; a NUL ends a line.
TEST_F(IgnoreTest, GarbageIgnoreFile)
{
    std::mt19937 rng(42);
    std::string garbage;
    for (int i = 0; i < 200000; ++i)
        garbage.push_back(static_cast<char>(rng() % 256));
    // Long runs of wildcards and separators too.
    garbage += "\n" + std::string(300, '*') + "\n" + std::string(300, '/') + "\n!" + std::string(100, '.') + "/\n";
    garbage += std::string("*.obj\0trailing\n", 15);
    Put("D/.zqignore", garbage);
    MakeDir("D/a");
    EXPECT_TRUE(Ignored("X:|D|.zqroot"));
    std::string why;
    EXPECT_TRUE(Ignored("X:|D|a|x.obj", kSetting, nullptr, &why));
    EXPECT_EQ(why.substr(why.rfind(':') + 1), "*.obj");
    Ignored("X:|D|a|b", kSetting);
    IgnoredDir("X:|D|a|b", kSetting);
    IgnoredDir("X:|D|a|b|c|d|e|f|g|h", kSetting);

    // A file holding only empty lines, blanks and comments.
    Put("E/.zqignore", "\n   \n#x\n\r\n");
    EXPECT_FALSE(Ignored("X:|E|f"));
}

} // namespace ignore_test