// client-MoveFile and client-ChmodFile against the test server on a temporary
// workspace.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filestesthelp.h"

namespace fileops_move_test {

using filestest::Call;
using filestest::FilesTest;
using filestest::Recorder;
using filestest::VarList;

// Sends client-MoveFile and, further down, client-ChmodFile, and checks names, contents, modes and
// times in the workspace afterwards. Move and Chmod each build the standard variables, append the
// test's extras, serve one call and compare the number of answers before and after it. For a move,
// a missing answer means that it was refused or failed, with the reason in the Recorder. For a
// chmod the confirmation also comes after a failure, so those tests have to look at the errors as
// well.
class MoveTest : public FilesTest {
protected:
    // A move answered under dm-Moved; true when the answer came.
    bool Move(const std::string &from, const std::string &to, VarList extra, Recorder &ui)
    {
        VarList vars = { { "path", P(from) }, { "path2", P(to) }, { "confirm", "dm-Moved" } };
        vars.insert(vars.end(), extra.begin(), extra.end());
        // Answers to earlier moves in the same test would otherwise make a refused move look
        // confirmed.
        const size_t before = Answers("dm-Moved").size();
        Serve(Call{ "client-MoveFile", vars }, ui);
        return Answers("dm-Moved").size() > before;
    }
};

TEST_F(MoveTest, RenamesIntoNewDirectories)
{
    Write("a.txt", "content\n");
    Recorder ui;
    // Neither new nor deeper exists yet; the move has to create both before it can rename.
    EXPECT_TRUE(Move("a.txt", "new/deeper/b.txt", {}, ui));
    EXPECT_FALSE(Exists("a.txt"));
    EXPECT_EQ(Read("new/deeper/b.txt"), "content\n");
    EXPECT_TRUE(ui.errors.empty());
}

TEST_F(MoveTest, ExistingTargetNeedsForce)
{
    Write("s.txt", "source");
    Write("t.txt", "target");
    Recorder ui;
    EXPECT_FALSE(Move("s.txt", "t.txt", {}, ui));
    // A refusal must leave both files untouched, so source and target carry different texts.
    EXPECT_EQ(Read("s.txt"), "source");
    EXPECT_EQ(Read("t.txt"), "target");
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0], P("t.txt") + " - can't overwrite existing file.");

    Recorder ui2;
    EXPECT_TRUE(Move("s.txt", "t.txt", { { "force", "1" } }, ui2));
    EXPECT_FALSE(Exists("s.txt"));
    // The target now holds the source's text, which shows that it was replaced and not merely
    // kept.
    EXPECT_EQ(Read("t.txt"), "source");
}

TEST_F(MoveTest, MissingSourceIsReportedWithoutAnswer)
{
    Recorder ui;
    EXPECT_FALSE(Move("ghost.txt", "b.txt", {}, ui));
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0], P("ghost.txt") + " - file does not exist.");
    EXPECT_EQ(errors, 1);
}

TEST_F(MoveTest, EmptiedSourceDirectoriesGoWithRmdir)
{
    // Keeps the top of the workspace from being empty, whatever happens to the directories below.
    Write("keep", "");
    Write("x/y/a.txt", "a");
    Write("v/w/a.txt", "a");
    Recorder ui;
    EXPECT_TRUE(Move("x/y/a.txt", "a.txt", { { "rmdir", "1" } }, ui));
    // Moving a.txt out empties y, and removing y empties x, so both go.
    EXPECT_FALSE(Exists("x"));
    EXPECT_TRUE(Move("v/w/a.txt", "b.txt", { { "rmdir", "false" } }, ui));
    EXPECT_TRUE(Exists("v/w"));
}

TEST_F(MoveTest, PermissionOfTheTarget)
{
    Write("ro1.txt", "1", 0444);
    Write("ro2.txt", "2", 0444);
    Write("rw.txt", "3", 0644);
    Recorder ui;
    // Keeping the permission: a read-only source gives a read-only target.
    EXPECT_TRUE(Move("ro1.txt", "ro1-moved.txt", { { "perm", "1" } }, ui));
    EXPECT_EQ(Mode("ro1-moved.txt") & 0200, 0);
    // Otherwise the target is writable.
    EXPECT_TRUE(Move("ro2.txt", "ro2-moved.txt", {}, ui));
    // The source was 0444, so the write bit was added by the move.
    EXPECT_NE(Mode("ro2-moved.txt") & 0200, 0);
    EXPECT_TRUE(Move("rw.txt", "rw-moved.txt", { { "perm", "1" } }, ui));
    // With perm set, a writable source stays writable: the option carries the source's permission
    // over and does not force read-only.
    EXPECT_NE(Mode("rw-moved.txt") & 0200, 0);
}

TEST_F(MoveTest, OntoTheDirectoryThatHoldsIt)
{
    Write("d/f.txt", "only");
    Recorder ui;
    // The target is a directory whose only entry is the source. The file has to end up under the
    // directory's own name, so the directory must give way to it.
    EXPECT_TRUE(Move("d/f.txt", "d", {}, ui));
    // Reading d as a file succeeds only if the directory is gone.
    EXPECT_EQ(Read("d"), "only");

    // A directory with more in it stays.
    Write("e/f.txt", "f");
    Write("e/g.txt", "g");
    Recorder ui2;
    EXPECT_FALSE(Move("e/f.txt", "e", {}, ui2));
    EXPECT_EQ(Read("e/f.txt"), "f");
    ASSERT_EQ(ui2.errors.size(), 1u);
    EXPECT_EQ(ui2.errors[0], "Directory " + P("e") + " is not empty.");
}

TEST_F(MoveTest, LetterCaseOnlyRenameOnACaseSensitiveServer)
{
    Write("Name.txt", "n");
    // caseMode is static and thus shared with other tests, so it is put back after each move,
    // before the results are checked.
    const int savedMode = StrPtr::caseMode;
    // A client that does not tell letter case apart: the target "is" the source.
    StrPtr::caseMode = 1;
    Recorder ui;
    EXPECT_TRUE(Move("Name.txt", "name.txt", {}, ui));
    StrPtr::caseMode = savedMode;
    EXPECT_EQ(Read("name.txt"), "n");
    struct stat st;
    // The old spelling must no longer exist as an entry; a copy beside the new name would also
    // have passed the read above.
    EXPECT_NE(lstat(P("Name.txt").c_str(), &st), 0);

    // A case-insensitive server refuses the same move.
    fixture.protocol = { { "nocase", "" } };
    // The protocol entry just set is meant for a new connection, so the old server is dropped and
    // the connection count starts again from zero.
    server.reset();
    connections = 0;
    StrPtr::caseMode = 1;
    Recorder ui2;
    // Again only the letter case differs, as in the move that succeeded above; what has changed is
    // the server's nocase entry.
    EXPECT_FALSE(Move("name.txt", "NAME.txt", {}, ui2));
    StrPtr::caseMode = savedMode;
    EXPECT_EQ(ui2.errors.size(), 1u);
}

// --- client-ChmodFile ------------------------------------------------------------------

class ChmodTest : public FilesTest {
protected:
    // Returns the answer that is new since the call, dm-Ok before dm-No, or an empty string when
    // neither came.
    std::string Chmod(const std::string &rel, VarList extra, Recorder &ui)
    {
        VarList vars = { { "path", P(rel) }, { "handle", "h1" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } };
        vars.insert(vars.end(), extra.begin(), extra.end());
        const size_t ok = Answers("dm-Ok").size(), no = Answers("dm-No").size();
        Serve(Call{ "client-ChmodFile", vars }, ui);
        if (Answers("dm-Ok").size() > ok)
            return "dm-Ok";
        return Answers("dm-No").size() > no ? "dm-No" : "";
    }
    long long MTime(const std::string &rel) const
    {
        struct stat st;
        // A failed stat gives -1, which matches none of the times the tests expect.
        return stat(P(rel).c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
    }
};

TEST_F(ChmodTest, PermissionsAndTime)
{
    Write("f.txt", "f", 0644);
    Recorder ui;
    EXPECT_EQ(Chmod("f.txt", { { "perms", "ro" } }, ui), "dm-Ok");
    EXPECT_EQ(Mode("f.txt") & 0222, 0);
    EXPECT_EQ(Chmod("f.txt", { { "perms", "rw" } }, ui), "dm-Ok");
    EXPECT_NE(Mode("f.txt") & 0200, 0);

    // A writable file takes the time; the permission follows.
    EXPECT_EQ(Chmod("f.txt", { { "perms", "ro" }, { "time", "1600000000" } }, ui), "dm-Ok");
    // Time and read-only permission came in one command. Had the permission been applied first,
    // the file would have refused the time, as the next step shows.
    EXPECT_EQ(MTime("f.txt"), 1600000000);
    EXPECT_EQ(Mode("f.txt") & 0222, 0);
    // A read-only one keeps its time.
    EXPECT_EQ(Chmod("f.txt", { { "perms", "rw" }, { "time", "1500000000" } }, ui), "dm-Ok");
    // The file was still read-only when this command began, so 1500000000 is not taken over,
    // although the same command makes it writable.
    EXPECT_EQ(MTime("f.txt"), 1600000000);
    EXPECT_NE(Mode("f.txt") & 0200, 0);
    EXPECT_TRUE(ui.errors.empty());
}

TEST_F(ChmodTest, AnyTextButRwIsReadOnly)
{
    Write("g.txt", "g", 0644);
    Recorder ui;
    // The value begins with rw but is not equal to it. The file starts as 0644, so the lost write
    // bit is the command's doing.
    EXPECT_EQ(Chmod("g.txt", { { "perms", "rwx" } }, ui), "dm-Ok");
    EXPECT_EQ(Mode("g.txt") & 0222, 0);
}

TEST_F(ChmodTest, FailuresAreReportedAndTheAnswerStillGoes)
{
    Recorder ui;
    // No such file.
    EXPECT_EQ(Chmod("none.txt", { { "perms", "rw" } }, ui), "dm-Ok");
    // The confirmation came although nothing was changed; only the recorded error tells the two
    // outcomes apart.
    EXPECT_EQ(ui.errors.size(), 1u);
    // No permission given: reported, not fatal to the command.
    Write("h.txt", "h");
    Recorder ui2;
    EXPECT_EQ(Chmod("h.txt", {}, ui2), "dm-Ok");
    ASSERT_EQ(ui2.errors.size(), 1u);
    EXPECT_EQ(ui2.errors[0], "Required parameter 'perms' not set!");
    // The missing parameter adds an error but no fatal, which is why the answer above could still
    // be sent.
    EXPECT_EQ(fatals, 0);
}

} // namespace fileops_move_test
