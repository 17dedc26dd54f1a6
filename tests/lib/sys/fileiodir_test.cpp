// Directory operations: listing, creating missing parents, removing emptied
// directories upwards and whole trees, and the rename fall-backs.

#include "lib/sys/fileiodir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/support/vararray.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"
#include "systesthelp.h"

namespace fileiodir_test {

// Fixture for directory tests below root_. Its helpers build and inspect the tree with plain
// system calls and streams, so the expected state does not depend on the file objects under test.
class DirTest : public systest::SysTest {
protected:
    std::string P(const std::string &rel) const { return root_ + "/" + rel; }
    // lstat looks at the entry itself, so a link to a directory does not count as one.
    bool IsDir(const std::string &rel) const
    {
        struct stat st;
        return lstat(P(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // A dangling link exists for this check, because lstat does not follow it.
    bool Exists(const std::string &rel) const
    {
        struct stat st;
        return lstat(P(rel).c_str(), &st) == 0;
    }
    // Makes one level only, so parents have to be made first. A failing ASSERT leaves just this
    // helper, and the test goes on.
    void Dir(const std::string &rel) { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }
    void Put(const std::string &rel, const std::string &content)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next step looks at it.
        std::ofstream(P(rel), std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string Content(const std::string &rel) const
    {
        std::ifstream in(P(rel), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Only names the path, which need not exist: several tests use an object for "x" merely to
    // call an operation that takes its own path.
    std::unique_ptr<FileSys> File(const std::string &rel, int type = FST_BINARY)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetPath(StrPtr(P(rel).c_str()));
        return f;
    }
    static std::string Message(const Error &e)
    {
        StrBuf text;
        e.Fmt(&text);
        return std::string(text.Text(), text.Length());
    }
};

// The order of directory entries is up to the file system, so names are sorted before a
// comparison. The list stays with the caller.
std::vector<std::string> Names(StrArray *list)
{
    std::vector<std::string> names;
    for (int i = 0; i < list->Count(); ++i)
        names.emplace_back(list->Get(i)->Text());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DirTest, ScanDirListsNamesWithoutDots)
{
    Dir("d");
    Dir("d/sub");
    Put("d/one", "1");
    Put("d/Two.txt", "2");
    auto f = File("d");
    std::unique_ptr<StrArray> list(f->ScanDir(nullptr));
    ASSERT_NE(list, nullptr);
    // Sorting is by byte value, which puts the upper-case "Two.txt" before "one".
    EXPECT_EQ(Names(list.get()), (std::vector<std::string>{"Two.txt", "one", "sub"}));
}

// A path that is missing and one that is a plain file both give an empty list that the caller can
// walk without a null check.
TEST_F(DirTest, ScanDirOfMissingDirectoryIsEmptyNotNull)
{
    for (const char *rel : {"none", "file"}) {
        Put("file", "x");
        auto f = File(rel);
        Error e;
        std::unique_ptr<StrArray> list(f->ScanDir(&e));
        ASSERT_NE(list, nullptr) << rel;
        EXPECT_EQ(list->Count(), 0) << rel;
        EXPECT_FALSE(e.Test());
    }
}

// The kinds of a listing and the stat bits taken from them agree with Stat
// for every sort of entry; where the listing cannot tell, or the name would
// lead elsewhere, Stat answers.
TEST_F(DirTest, ListedKindsAgreeWithStat)
{
    Dir("d");
    Dir("d/sub");
    Put("d/file", "1");
    Put("d/empty", "");
    Put("d/sub/inner", "2");
    ASSERT_EQ(symlink("file", P("d/to-file").c_str()), 0);
    ASSERT_EQ(symlink("sub", P("d/to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nothing", P("d/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(P("d/pipe").c_str(), 0600), 0);
    // Names the path of a call would not lead back to: a backslash is a
    // separator there, and invalid UTF-8 comes back replaced.
    Put("d/sub\\inner", "3");
    Put("d/bad\xff", "4");
    Put("d/caf\xc3\xa9", "6");  // beyond ASCII, valid UTF-8 reads back the same
    // A path of 256 bytes or more.
    const std::string longName(250, 'n');
    // 250 characters stay below the usual limit of 255 for one name, while directory and name
    // together go past 256.
    Put("d/" + longName, "5");

    // A link is reported as a link whatever it points at, even at nothing. The pipe is none of the
    // three known kinds, so it stays Unknown and is left to Stat.
    const struct {
        std::string name;
        ListedKind kind;
    } expected[] = {
        { "file", ListedKind::File },         { "empty", ListedKind::File },
        { "sub", ListedKind::Directory },     { "to-file", ListedKind::Link },
        { "to-dir", ListedKind::Link },       { "dangling", ListedKind::Link },
        { "pipe", ListedKind::Unknown },      { "sub\\inner", ListedKind::Unknown },
        { longName, ListedKind::File },       { "caf\xc3\xa9", ListedKind::File },
    };
    auto dir = File("d");
    // Starts with a stale entry: the size check below holds only if the call replaces the contents
    // instead of appending to them.
    std::vector<ListedKind> kinds{ ListedKind::Directory };
    std::unique_ptr<StrArray> names(dir->ScanDirKinds(kinds, nullptr));
    std::unique_ptr<StrArray> plain(dir->ScanDir(nullptr));
    ASSERT_EQ(Names(names.get()), Names(plain.get()));
    ASSERT_EQ(kinds.size(), static_cast<size_t>(names->Count()));
    // Only these three bits are compared, as the kind of an entry says nothing about the others.
    constexpr int decided = FSF_EXISTS | FSF_DIRECTORY | FSF_SYMLINK;
    std::map<std::string, ListedKind> byName;
    for (int i = 0; i < names->Count(); ++i) {
        const std::string name = names->Get(i)->Text();
        // Names and kinds run in parallel, so the kind at an index belongs to the name at the same
        // index.
        byName[name] = kinds[static_cast<size_t>(i)];
        auto entry = File("d/" + name);
        const int stat = entry->Stat();
        // A second object for the same path, so the answer cannot come from state the Stat call
        // left in the first.
        auto listed = File("d/" + name);
        EXPECT_EQ(listed->StatListed(kinds[static_cast<size_t>(i)]) & decided, stat & decided) << name;
    }
    for (const auto &e : expected) {
        // Looked up with count first, because operator[] would quietly insert a default kind for a
        // name that was not listed.
        ASSERT_TRUE(byName.count(e.name)) << e.name;
        EXPECT_EQ(byName[e.name], e.kind) << e.name;
    }
    // The invalid name is listed in its replaced form, which leads nowhere.
    EXPECT_EQ(byName["bad\xEF\xBF\xBD"], ListedKind::Unknown);
    // The replaced name is not on disk, so the Stat behind an Unknown kind finds nothing and
    // returns no bits.
    EXPECT_EQ(File("d/bad\xEF\xBF\xBD")->StatListed(ListedKind::Unknown), 0);

    // Under a code page that holds é but not Ω, the narrow listing renders
    // "café" exactly and "Ω" as "?", which leads elsewhere.
    Put("d/\xce\xa9", "7");
    plat::SetAnsiCodePage(1252);
    std::unique_ptr<StrArray> narrow(dir->ScanDirKinds(kinds, nullptr));
    // Set back right after the listing, since the code page is global and would change how later
    // names are converted.
    plat::SetAnsiCodePage(-1);
    std::map<std::string, ListedKind> narrowKinds;
    // The second listing has overwritten kinds, so its entries now go with narrow and no longer
    // with names.
    for (int i = 0; i < narrow->Count(); ++i)
        narrowKinds[narrow->Get(i)->Text()] = kinds[static_cast<size_t>(i)];
    EXPECT_EQ(narrowKinds["caf\xe9"], ListedKind::File);
    ASSERT_TRUE(narrowKinds.count("?"));
    EXPECT_EQ(narrowKinds["?"], ListedKind::Unknown);
}

TEST_F(DirTest, MkDirMakesEveryMissingParentButNotTheLast)
{
    auto f = File("x");
    Error e;
    // The path is that of a file to come: its last part is left alone and only the directories
    // above it are made.
    f->MkDir(StrPtr(P("a/b/c/leaf").c_str()), &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_TRUE(IsDir("a"));
    EXPECT_TRUE(IsDir("a/b"));
    EXPECT_TRUE(IsDir("a/b/c"));
    EXPECT_FALSE(Exists("a/b/c/leaf"));

    // Again, with everything there: nothing to do, no error.
    f->MkDir(StrPtr(P("a/b/c/leaf").c_str()), &e);
    EXPECT_FALSE(e.Test());
}

// The parent is already there, if only as a file, so there is nothing to make and no error; the
// file must not be replaced by a directory.
TEST_F(DirTest, MkDirLeavesAPlainFileParentAlone)
{
    Put("plain", "content");
    auto f = File("x");
    Error e;
    f->MkDir(StrPtr(P("plain/leaf").c_str()), &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_EQ(Content("plain"), "content");
}

TEST_F(DirTest, MkDirReportsADirectoryThatCannotBeMade)
{
    Put("plain", "content");
    auto f = File("x");
    Error e;
    // Here a directory would have to be made below a plain file, which cannot work. The message
    // names the level that failed, not the whole path passed in.
    f->MkDir(StrPtr(P("plain/sub/leaf").c_str()), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_NE(Message(e).find("mkdir: " + P("plain/sub")), std::string::npos) << Message(e);
}

// A subclass sees every level of the recursion.
class CountingDir : public FileIOBinary {
public:
    std::vector<std::string> made;
    void MkDir(const StrPtr &dirPath, Error *e) override
    {
        // Recorded before the call is passed on, so the list shows the order in which the levels
        // are entered, deepest path first.
        made.emplace_back(dirPath.Text());
        FileIOBinary::MkDir(dirPath, e);
    }
};

TEST_F(DirTest, MkDirRecursesThroughTheVirtualOperation)
{
    CountingDir f;
    Error e;
    f.MkDir(StrPtr(P("a/b/leaf").c_str()), &e);
    // The recursion climbs from the leaf and ends at "a", whose parent exists.
    EXPECT_EQ(f.made, (std::vector<std::string>{P("a/b/leaf"), P("a/b"), P("a")}));
}

TEST_F(DirTest, RmDirRemovesEmptiedDirectoriesUpToTheStopDirectory)
{
    Dir("top");
    Dir("top/a");
    Dir("top/a/b");
    auto f = File("x");
    // The walk would otherwise go on through "top", which is empty once "a" is gone.
    f->stopDir.Set(P("top").c_str());
    Error e;
    // The last part names an entry that is already gone; removal starts at its parent "b" and goes
    // on to "a".
    f->RmDir(StrPtr(P("top/a/b/gone").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists("top/a"));
    EXPECT_TRUE(IsDir("top"));
}

TEST_F(DirTest, RmDirStopsAtADirectoryThatStillHoldsSomething)
{
    Dir("a");
    Dir("a/b");
    Put("a/keep", "k");
    auto f = File("x");
    Error e;
    // No stop directory is set, so it is the file in "a" alone that ends the walk after "b" is
    // removed.
    f->RmDir(StrPtr(P("a/b/gone").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists("a/b"));
    EXPECT_TRUE(IsDir("a"));
}

TEST_F(DirTest, RmDirNeverRemovesTheCurrentDirectoryWhenAsked)
{
    Dir("top");
    Dir("top/cwd");
    Dir("top/cwd/b");
    // keepCwd is about the working directory of the process, so the test has to move there first.
    ASSERT_EQ(chdir(P("top/cwd").c_str()), 0);
    auto f = File("x");
    f->keepCwd = 1;
    f->RmDir(StrPtr(P("top/cwd/b/gone").c_str()), nullptr);
    EXPECT_FALSE(Exists("top/cwd/b"));
    EXPECT_TRUE(IsDir("top/cwd"));

    // Without the flag the walk goes on through it.
    Dir("top/cwd/b");
    f->keepCwd = 0;
    // With the flag off, something else has to end the walk: "top" becomes empty when "cwd" goes.
    f->stopDir.Set(P("top").c_str());
    f->RmDir(StrPtr(P("top/cwd/b/gone").c_str()), nullptr);
    EXPECT_FALSE(Exists("top/cwd"));
}

TEST_F(DirTest, RmDirStopsAtALinkAndAtAMissingParent)
{
    Dir("real");
    ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
    auto f = File("x");
    Error e;
    // The parent is a link to an empty directory; neither the link nor its target may be taken for
    // an emptied directory.
    f->RmDir(StrPtr(P("link/gone").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(Exists("link"));
    EXPECT_TRUE(IsDir("real"));

    f->RmDir(StrPtr(P("missing/gone").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(IsDir(""));
}

TEST_F(DirTest, RmDirDropsALoneFinderFile)
{
    Dir("top");
    Dir("top/a");
    Put("top/a/.DS_Store", "finder");
    auto f = File("x");
    f->stopDir.Set(P("top").c_str());
    // The directory holds nothing but the .DS_Store file, which counts as empty: the file is
    // dropped and the directory follows.
    f->RmDir(StrPtr(P("top/a/gone").c_str()), nullptr);
    EXPECT_FALSE(Exists("top/a"));

    // Beside another entry it stays, and so does the directory.
    Dir("top/a");
    Put("top/a/.DS_Store", "finder");
    Put("top/a/other", "o");
    f->RmDir(StrPtr(P("top/a/gone").c_str()), nullptr);
    EXPECT_TRUE(Exists("top/a/.DS_Store"));
    EXPECT_TRUE(Exists("top/a/other"));
}

TEST_F(DirTest, PurgeDirRemovesTheTreeButNotWhatALinkPointsAt)
{
    Dir("outside");
    Put("outside/precious", "keep me");
    Dir("tree");
    Dir("tree/a");
    Dir("tree/a/b");
    Put("tree/a/b/f", "1");
    Put("tree/ro", "2");
    // A read-only file must not keep the tree from being removed.
    chmod(P("tree/ro").c_str(), 0444);
    // Following this link would empty "outside", so the purge has to remove the link itself and
    // not descend.
    ASSERT_EQ(symlink(P("outside").c_str(), P("tree/a/link").c_str()), 0);

    auto f = File("x");
    Error e;
    f->PurgeDir(P("tree").c_str(), &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_FALSE(Exists("tree"));
    EXPECT_EQ(Content("outside/precious"), "keep me");

    // A missing directory is no error.
    f->PurgeDir(P("tree").c_str(), &e);
    EXPECT_FALSE(e.Test());
}

TEST_F(DirTest, DirectoryObjectRemovesItsTreeOnlyWhenMarked)
{
    Dir("kept");
    Put("kept/f", "1");
    Dir("gone");
    Dir("gone/sub");
    Put("gone/sub/f", "1");
    {
        auto kept = File("kept", FST_DIRECTORY);
        auto gone = File("gone", FST_DIRECTORY);
        ASSERT_NE(dynamic_cast<FileIODir *>(gone.get()), nullptr);
        Error e;
        gone->Open(FOM_WRITE, &e);
        char buffer[4];
        // Reading a directory object gives an immediate end of file and no error.
        EXPECT_EQ(gone->Read(buffer, sizeof buffer, &e), 0);
        EXPECT_EQ(gone->GetSize(), 0);
        gone->Close(&e);
        EXPECT_FALSE(e.Test());
        gone->SetDeleteOnClose();
    }
    EXPECT_TRUE(Exists("kept/f"));
    EXPECT_FALSE(Exists("gone"));
}

TEST_F(DirTest, RenameOfAFileIntoItsOwnNameAsDirectory)
{
    Put("x", "payload");
    auto from = File("x");
    auto to = File("x/y");
    Error e;
    // The file stands where its new parent directory has to be, so it must step aside, let "x" be
    // made as a directory and then move in as "y".
    from->Rename(to.get(), &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_TRUE(IsDir("x"));
    EXPECT_EQ(Content("x/y"), "payload");
    // No temporary name is left behind.
    std::unique_ptr<StrArray> left(File("x")->ScanDir(nullptr));
    EXPECT_EQ(Names(left.get()), (std::vector<std::string>{"y"}));
    std::unique_ptr<FileSys> top(FileSys::Create(FST_BINARY));
    top->SetPath(StrPtr(root_.c_str()));
    std::unique_ptr<StrArray> all(top->ScanDir(nullptr));
    // Only the renamed entry and "registry" may be in the root; a forgotten intermediate name
    // would show up here.
    for (const std::string &name : Names(all.get()))
        EXPECT_TRUE(name == "x" || name == "registry") << name;
}

TEST_F(DirTest, RenameOfTheOnlyFileOntoItsDirectory)
{
    Dir("d");
    Dir("d/e");
    Put("d/e/f", "payload");
    auto from = File("d/e/f");
    auto to = File("d");
    Error e;
    // The target is a directory that holds, through "e", nothing but the file being moved. Both
    // levels have to go before the file can take the name "d".
    from->Rename(to.get(), &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_FALSE(IsDir("d"));
    EXPECT_EQ(Content("d"), "payload");
}

TEST_F(DirTest, RenameOntoADirectoryWithOtherEntriesFails)
{
    Dir("d");
    Put("d/f", "payload");
    Put("d/other", "o");
    auto from = File("d/f");
    auto to = File("d");
    Error e;
    // "other" would be lost if "d" gave way to the file, so the rename is refused and both entries
    // stay in place.
    from->Rename(to.get(), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(Message(e), "Rename failed, directory " + P("d") + " not empty.");
    EXPECT_EQ(Content("d/f"), "payload");
    EXPECT_EQ(Content("d/other"), "o");
}

TEST_F(DirTest, RenameNeverUsesADirectoryWhoseNameOnlyOccursInThePath)
{
    // The failing rename is retried: keep the pauses short.
    Tunables::Set("sys.rename.wait=50");
    // The text "b" is the beginning of "bc/f" without being a parent of it. A bare prefix
    // comparison would take the empty "b" for the file's own directory and remove it.
    Dir("b");
    Dir("bc");
    Put("bc/f", "payload");
    auto from = File("bc/f");
    auto to = File("b");
    Error e;
    from->Rename(to.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Content("bc/f"), "payload");
    EXPECT_TRUE(IsDir("b"));
    // The checks above are EXPECTs, which do not leave the test, so this line is reached even when
    // one of them fails.
    Tunables::Set("sys.rename.wait=1000");
}

TEST_F(DirTest, FailedDirectoryCreationPutsTheFileBack)
{
    Put("x", "payload");
    auto from = File("x");
    auto to = File("x/y");
    // Set after the file is written, so the fault hits the step in the middle of the rename, when
    // "x" has already been moved away to make room.
    plat::InjectFault(plat::FileOp::CreateDir, plat::ERROR_ACCESS_DENIED, -1);
    Error e;
    from->Rename(to.get(), &e);
    // Cleared before the first ASSERT, which could end the test and leave the fault active for the
    // next one.
    plat::ClearFaults();
    ASSERT_TRUE(e.Test());
    EXPECT_NE(Message(e).find("Rename directory creation for " + P("x") + " failed."),
              std::string::npos)
        << Message(e);
    // The file must be back under its old name with its content, not left under an intermediate
    // one.
    EXPECT_EQ(Content("x"), "payload");
}

} // namespace fileiodir_test
