// client-DeleteFile against the test server on a temporary workspace: the
// removal and its acknowledgement, the clean-up of emptied directories and
// where it stops, the refusals, a removal that fails, and the progress report.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "devedoz_peers.h"
#include "filestesthelp.h"
#include "platform/file.h"

namespace fileops_delete_test {

using filestest::Call;
using filestest::FilesTest;
using filestest::Recorder;
using filestest::VarList;

// Sends client-DeleteFile for files in a temporary workspace and checks both the answer the server
// receives and what remains on disk. Delete builds the usual variables and hands them to Ack,
// which serves one or more calls and reports which acknowledgement is new. Tests that need an
// agent, several calls or a call without a handle go to Ack directly. Errors and progress collect
// in the Recorder, which keeps its entries over several deletes unless a test clears it or takes a
// new one.
class DeleteTest : public FilesTest {
protected:
    // A delete acknowledged under dm-Ok / dm-No for handle "h1"; returns the
    // acknowledgement that came ("dm-Ok", "dm-No" or "").
    std::string Delete(const std::string &rel, VarList extra, Recorder &ui)
    {
        VarList vars = { { "path", P(rel) }, { "handle", "h1" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } };
        // The extra variables follow the four standard ones; a test uses them to add options such
        // as rmdir or digest.
        vars.insert(vars.end(), extra.begin(), extra.end());
        return Ack(Call{ "client-DeleteFile", vars }, ui);
    }
    // Wraps a single call in a vector so that both forms share the counting below.
    std::string Ack(const Call &call, Recorder &ui) { return Ack(std::vector<Call>{ call }, ui); }
    std::string Ack(const std::vector<Call> &calls, Recorder &ui)
    {
        // Earlier deletes in the same test may have left answers already, so the counts are taken
        // before serving and only growth is reported. Should both answers come, dm-Ok is the one
        // returned.
        const size_t ok = Answers("dm-Ok").size(), no = Answers("dm-No").size();
        Serve(calls, ui);
        if (Answers("dm-Ok").size() > ok)
            return "dm-Ok";
        if (Answers("dm-No").size() > no)
            return "dm-No";
        return "";
    }
};

TEST_F(DeleteTest, RemovesTheFileAndConfirms)
{
    Write("a.txt", "a");
    // Without noclobber or a digest, a missing write permission on the file does not prevent its
    // removal.
    Write("ro.txt", "r", 0444);
    Recorder ui;
    EXPECT_EQ(Delete("a.txt", {}, ui), "dm-Ok");
    EXPECT_FALSE(Exists("a.txt"));
    EXPECT_EQ(Delete("ro.txt", {}, ui), "dm-Ok");
    EXPECT_FALSE(Exists("ro.txt"));
    // A link goes, not what it points at.
    Write("target.txt", "t");
    ASSERT_EQ(symlink(P("target.txt").c_str(), P("link").c_str()), 0);
    EXPECT_EQ(Delete("link", {}, ui), "dm-Ok");
    EXPECT_FALSE(Exists("link"));
    EXPECT_TRUE(Exists("target.txt"));
    EXPECT_TRUE(ui.errors.empty());
}

TEST_F(DeleteTest, AFileAlreadyGoneIsFine)
{
    Recorder ui;
    // The wanted state already holds, so the answer is the confirmation and no error is recorded.
    EXPECT_EQ(Delete("never.txt", {}, ui), "dm-Ok");
    EXPECT_TRUE(ui.errors.empty());
}

TEST_F(DeleteTest, ADirectoryIsLeftAlone)
{
    Write("d/keep.txt", "k");
    Recorder ui;
    // The path names the directory itself. Even with rmdir set the command confirms and leaves it
    // with its content, so dm-Ok alone does not prove that something was removed.
    EXPECT_EQ(Delete("d", { { "rmdir", "1" } }, ui), "dm-Ok");
    EXPECT_TRUE(Exists("d/keep.txt"));
}

TEST_F(DeleteTest, EmptiedDirectoriesAreRemoved)
{
    // An entry at the top of the workspace, so that the workspace itself is not empty once the
    // directories below it have gone.
    Write("keep", "");
    Write("a/b/c/f.txt", "f");
    Write("a/other.txt", "o");
    Recorder ui;
    // With f.txt gone, c is empty and goes, then b; the climb ends at a, which still holds
    // other.txt.
    EXPECT_EQ(Delete("a/b/c/f.txt", { { "rmdir", "1" } }, ui), "dm-Ok");
    EXPECT_FALSE(Exists("a/b"));
    EXPECT_TRUE(Exists("a/other.txt"));

    // "false" counts as absent.
    Write("x/y/f.txt", "f");
    EXPECT_EQ(Delete("x/y/f.txt", { { "rmdir", "false" } }, ui), "dm-Ok");
    EXPECT_TRUE(Exists("x/y"));

    // A file that is gone still has its emptied directories removed.
    EXPECT_EQ(Delete("x/y/f.txt", { { "rmdir", "1" } }, ui), "dm-Ok");
    // The file went in the previous delete, so this call only has the empty y to remove, and then
    // x, which held nothing else.
    EXPECT_FALSE(Exists("x"));
    EXPECT_TRUE(Exists("keep"));
}

TEST_F(DeleteTest, PreserveCwdKeepsTheCurrentDirectory)
{
    Write("keep", "");
    Write("p/q/f.txt", "f");
    ASSERT_EQ(chdir(P("p/q").c_str()), 0);
    Recorder ui;
    EXPECT_EQ(Delete("p/q/f.txt", { { "rmdir", "preserveCWD" } }, ui), "dm-Ok");
    EXPECT_FALSE(Exists("p/q/f.txt"));
    // The directory is empty by now, so it is the preserveCWD value that keeps it; with the value
    // "1" emptied directories go, as the test above shows.
    EXPECT_TRUE(Exists("p/q"));
}

TEST_F(DeleteTest, CleanUpStopsAtTheAgentsClientRoot)
{
    // The agent has to exist before its setting is put into the environment, and both must be in
    // place before the calls are served.
    devedoztest::ScriptAgent agent;
    env.Set("ZQDEVEDOZ", agent.Setting());
    Write("keep", "");
    Write("root/d/e/f.txt", "f");
    Recorder ui;
    // The agent learns its client root from a check first.
    const std::vector<Call> calls = {
        { "client-DevEdoz", { { "devEdoz", "check" }, { "clientRoot", P("root") }, { "confirm", "dm-Checked" } } },
        { "client-DeleteFile", { { "path", P("root/d/e/f.txt") }, { "rmdir", "1" }, { "devEdoz", "delete" },
                                 { "handle", "h1" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } },
    };
    // Both calls go out in one Serve, check first. The check answers under dm-Checked, which Ack
    // does not count, so dm-Ok can only come from the delete.
    EXPECT_EQ(Ack(calls, ui), "dm-Ok");
    EXPECT_FALSE(Exists("root/d"));
    // Empty, yet kept: it is the agent's.
    EXPECT_TRUE(Exists("root"));
}

TEST_F(DeleteTest, HandedBackByTheAgent)
{
    devedoztest::ScriptAgent agent;
    env.Set("ZQDEVEDOZ", agent.Setting());
    // With this reply the agent passes the delete back, and the function named in passFunc does
    // the work.
    agent.Reply("delete", "{\"result\":\"pass\"}");
    Write("keep", "");
    Write("g/f.txt", "f");
    Recorder ui;
    // The call carries the delete's own variables, path, rmdir, handle and both answers, next to
    // the agent's, so that the function it falls back to finds what it needs.
    const Call call{ "client-DevEdoz", { { "devEdoz", "delete" }, { "passFunc", "client-DeleteFile" },
                                         { "path", P("g/f.txt") }, { "rmdir", "1" }, { "handle", "h1" },
                                         { "confirm", "dm-Ok" }, { "decline", "dm-No" } } };
    EXPECT_EQ(Ack(call, ui), "dm-Ok");
    EXPECT_FALSE(Exists("g"));
    EXPECT_TRUE(ui.errors.empty());
}

TEST_F(DeleteTest, ModifiedFilesAreKept)
{
    Write("m.txt", "local edit\n");
    Recorder ui;
    // The digest of a text that differs from the file's content, which makes the file count as
    // modified.
    const std::string original = vxtest::TestFixture::Md5Hex("as synced\n");
    EXPECT_EQ(Delete("m.txt", { { "digest", original }, { "digestType", "md5" } }, ui), "dm-No");
    EXPECT_TRUE(Exists("m.txt"));
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0], "Can't delete modified file " + P("m.txt"));

    const std::string current = vxtest::TestFixture::Md5Hex("local edit\n");
    EXPECT_EQ(Delete("m.txt", { { "digest", current }, { "digestType", "md5" } }, ui), "dm-Ok");
    EXPECT_FALSE(Exists("m.txt"));

    // A file that is already gone has nothing left to protect.
    EXPECT_EQ(Delete("m.txt", { { "digest", current }, { "digestType", "md5" } }, ui), "dm-Ok");
    // The same recorder served all three deletes, so the single entry is still the refusal of the
    // first.
    EXPECT_EQ(ui.errors.size(), 1u);
}

TEST_F(DeleteTest, NoClobberKeepsWritableFiles)
{
    Write("w.txt", "w", 0644);
    Write("r.txt", "r", 0444);
    Recorder ui;
    // Mode 0644 has a write bit and is refused; 0444 below has none and may go. The last delete
    // shows that "false" turns the check off for the very file refused here.
    EXPECT_EQ(Delete("w.txt", { { "noclobber", "1" } }, ui), "dm-No");
    EXPECT_TRUE(Exists("w.txt"));
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0], "Can't clobber writable file " + P("w.txt"));
    EXPECT_EQ(Delete("r.txt", { { "noclobber", "1" } }, ui), "dm-Ok");
    EXPECT_FALSE(Exists("r.txt"));
    EXPECT_EQ(Delete("w.txt", { { "noclobber", "false" } }, ui), "dm-Ok");
}

TEST_F(DeleteTest, RevertMoveNeedsAnAlmostEmptyDirectory)
{
    Write("mv/f.txt", "f");
    Write("mv/g.txt", "g");
    Recorder ui;
    EXPECT_EQ(Delete("mv/f.txt", { { "revertmovermdir", P("mv") } }, ui), "dm-No");
    EXPECT_TRUE(Exists("mv/f.txt"));
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0], "Directory " + P("mv") + " is not empty.");

    // With the file its only entry it goes, and the directory with it.
    Write("keep", "");
    // Taken away directly, not through the command, so that f.txt is the only entry left.
    ASSERT_EQ(unlink(P("mv/g.txt").c_str()), 0);
    EXPECT_EQ(Delete("mv/f.txt", { { "revertmovermdir", P("mv") } }, ui), "dm-Ok");
    // No rmdir was given; revertmovermdir alone takes the directory along.
    EXPECT_FALSE(Exists("mv"));
}

TEST_F(DeleteTest, AFailedRemovalIsReportedAndTheFileKeepsItsMode)
{
    Write("ro.txt", "r", 0444);
    Write("rw.txt", "w", 0644);
    // A file held open by another program.
    plat::InjectFault(plat::FileOp::Delete, 32, -1);
    Recorder ui;
    EXPECT_EQ(Delete("ro.txt", {}, ui), "dm-No");
    EXPECT_TRUE(Exists("ro.txt"));
    // The file began as 0444 and must have no write bit after the failed attempt either.
    EXPECT_EQ(Mode("ro.txt") & 0222, 0);
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_NE(ui.errors[0].find("unlink"), std::string::npos) << ui.errors[0];

    // Without a handle the failure is still reported, and the command
    // counts it.
    Recorder ui2;
    EXPECT_EQ(Ack(Call{ "client-DeleteFile", { { "path", P("rw.txt") }, { "confirm", "dm-Ok" } } }, ui2),
              "dm-Ok");
    EXPECT_TRUE(Exists("rw.txt"));
    EXPECT_EQ(ui2.errors.size(), 1u);
    EXPECT_EQ(errors, 1);
    // The injected fault made both deletes above fail, so it lasts beyond one call and has to be
    // cleared before other tests remove files.
    plat::ClearFaults();
}

TEST_F(DeleteTest, ProgressOfTheDelete)
{
    Write("p.txt", "p");
    Recorder ui;
    // Has to be set before the command is served, since the records are made while it runs.
    ui.giveProgress = true;
    EXPECT_EQ(Delete("p.txt", {}, ui), "dm-Ok");
    const std::vector<std::string> done = { "create 7 0", "desc " + P("p.txt") + " 2", "total 1", "update 1",
                                            "done 0", "deleted" };
    EXPECT_EQ(*ui.progress, done);

    // Without this the records of the first delete would stand before the new ones.
    ui.progress->clear();
    Write("m.txt", "m");
    // An MD5 digest in hex has 32 digits, so "0" cannot match and the delete is refused.
    EXPECT_EQ(Delete("m.txt", { { "digest", "0" }, { "digestType", "md5" } }, ui), "dm-No");
    // Guards the index below, where size() - 2 would wrap around on an empty list.
    ASSERT_FALSE(ui.progress->empty());
    // The closing record comes last and the result just before it: in the list of six above, "done
    // 0" is at index 4. A refused delete ends with 1 instead of 0.
    EXPECT_EQ(ui.progress->at(ui.progress->size() - 2), "done 1");
}

} // namespace fileops_delete_test
