// Paths a server names, with a client path set: every handler that writes,
// moves, deletes or changes a file keeps to the client path (and the
// temporary directory), whatever dot components, separators or absolute
// paths the server sends, and never writes through a symbolic link below it.
#include "recvtesthelp.h"

#include "lib/support/tunables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace recv_paths_test {

using recvtest::SinkUser;

class RecvPaths : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = root + "/ws";
        outside = root + "/outside";
        ASSERT_EQ(std::system(("mkdir -p '" + ws + "' '" + outside + "' '" + root + "/tmp'").c_str()), 0);
        env.Set("ZQCLIENTPATH", ws);
        env.Set("TEMP", root + "/tmp");
    }

    void TearDown() override
    {
        Tunables::Set("filesys.restrictsymlinks=1");
        recvtest::ServerTest::TearDown();
    }

    // A whole file received under the handle "sync" and acknowledged.
    static std::vector<std::pair<std::string, vxtest::VarList>> Receive(const std::string &path, const char *type,
                                                                      const std::string &data)
    {
        return { { "client-OpenFile", { { "handle", "sync" }, { "path", path }, { "type", type } } },
                 { "client-WriteFile", { { "handle", "sync" }, { "data", data } } },
                 { "client-CloseFile", { { "handle", "sync" }, { "commit", "" } } },
                 { "client-Ack", { { "handle", "sync" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } };
    }

    // Everything under the temporary root, but the workspace, as it was
    // made.
    std::set<std::string> Outside()
    {
        std::set<std::string> all;
        recvtest::ListTree(root, "", all);
        std::set<std::string> out;
        for (const std::string &name : all)
            if (name.compare(0, 3, "ws/") != 0 && name.compare(0, 9, "registry/") != 0)
                out.insert(name);
        return out;
    }

    std::string ws;
    std::string outside;
};

TEST_F(RecvPaths, EscapingNamesAreRefused)
{
    StartServer();
    const std::set<std::string> before = Outside();
    const std::string names[] = {
        ws + "/esc/../../esc2.txt",
        ws + "\\..\\esc6.txt",
        ws + "/sub/../../esc3.txt",
        ws + "/./sub/.././../esc4.txt",
        ws + "//..//esc5.txt",
        "ws/../esc7.txt",          // relative, in the working directory
        root + "/abs.txt",         // absolute, beside the workspace
        outside + "/abs2.txt",
        ws + "2/prefix.txt",       // a sibling whose name starts like it
        ws + "/..",
        ws + "/.",
        ws,
    };
    for (const std::string &name : names) {
        SinkUser ui;
        EXPECT_NE(Drive(Receive(name, "1", "escaped"), &ui), 0) << name;
        EXPECT_NE(ui.All("error").find("is not inside permitted filesystem path " + ws), std::string::npos)
            << name << ": " << ui.All();
        EXPECT_EQ(server->Messages("dm-Ok").size(), 0u) << name;
    }
    EXPECT_EQ(Outside(), before);
    std::set<std::string> inside;
    recvtest::ListTree(ws, "", inside);
    EXPECT_TRUE(inside.empty());
}

TEST_F(RecvPaths, DotComponentsThatStayInsideAreWrittenWhereTheyLead)
{
    ASSERT_EQ(mkdir((ws + "/sub").c_str(), 0755), 0);
    StartServer();
    SinkUser ui;
    EXPECT_EQ(Drive(Receive(ws + "/sub/../a.txt", "1", "one"), &ui), 0) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/a.txt"), "one");
    SinkUser ui2;
    EXPECT_EQ(Drive(Receive(ws + "/./new//b.txt", "1", "two"), &ui2), 0) << ui2.All();
    EXPECT_EQ(ReadFile(ws + "/new/b.txt"), "two");
    SinkUser ui3;
    EXPECT_EQ(Drive(Receive(root + "/tmp/t.txt", "1", "temporary"), &ui3), 0) << ui3.All();
    EXPECT_EQ(ReadFile(root + "/tmp/t.txt"), "temporary");
}

// A folder of the workspace that is a link to a place outside it is never
// written through: not by a received file, a move, a delete or a change of
// mode, whether the link was there before or the server made it.
TEST_F(RecvPaths, NothingIsWrittenThroughALink)
{
    ASSERT_EQ(symlink(outside.c_str(), (ws + "/lnk").c_str()), 0);
    WriteFile(outside + "/victim.txt", "mine");
    ASSERT_EQ(chmod((outside + "/victim.txt").c_str(), 0644), 0);
    ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), (ws + "/flink").c_str()), 0);
    WriteFile(ws + "/a.txt", "a");
    StartServer();

    struct Case {
        const char *what;
        std::vector<std::pair<std::string, vxtest::VarList>> calls;
    };
    const Case cases[] = {
        { "new file", Receive(ws + "/lnk/new.txt", "1", "x") },
        { "replaced file", Receive(ws + "/lnk/victim.txt", "1", "x") },
        { "deeper folder", Receive(ws + "/lnk/d/e.txt", "1", "x") },
        { "move out", { { "client-MoveFile", { { "path", ws + "/a.txt" }, { "path2", ws + "/lnk/moved.txt" },
                                                { "confirm", "dm-Ok" } } } } },
        { "move in", { { "client-MoveFile", { { "path", ws + "/lnk/victim.txt" }, { "path2", ws + "/b.txt" },
                                               { "confirm", "dm-Ok" } } } } },
        { "delete", { { "client-DeleteFile", { { "path", ws + "/lnk/victim.txt" } } } } },
        { "chmod", { { "client-ChmodFile", { { "path", ws + "/lnk/victim.txt" }, { "perms", "ro" } } } } },
    };
    for (const Case &c : cases) {
        SinkUser ui;
        Drive(c.calls, &ui);
        EXPECT_NE(ui.All("error").find("is not inside permitted filesystem path"), std::string::npos)
            << c.what << ": " << ui.All();
    }
    std::set<std::string> there;
    recvtest::ListTree(outside, "", there);
    EXPECT_EQ(there, std::set<std::string>{ "victim.txt" });
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "mine");
    EXPECT_EQ(ReadFile(ws + "/a.txt"), "a");
    EXPECT_EQ(server->Messages("dm-Ok").size(), 0u);

    // The link itself is the workspace's file: its mode and time are left
    // alone (they would be those of what it points at), and it can be
    // deleted without touching its target.
    SinkUser chmodUi;
    EXPECT_EQ(Drive({ { "client-ChmodFile", { { "path", ws + "/flink" }, { "perms", "ro" }, { "time", "1000" } } } },
                    &chmodUi),
              0)
        << chmodUi.All();
    struct stat st {};
    ASSERT_EQ(stat((outside + "/victim.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(st.st_mtime, 1000);
    SinkUser deleteUi;
    EXPECT_EQ(Drive({ { "client-DeleteFile", { { "path", ws + "/flink" } } } }, &deleteUi), 0) << deleteUi.All();
    EXPECT_NE(lstat((ws + "/flink").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "mine");
}

// Dot components are applied to the name, as the check sees it: a ".."
// after a link leads back into the workspace, never to the link's parent.
TEST_F(RecvPaths, DotsAfterALinkAreAppliedToTheName)
{
    ASSERT_EQ(symlink(outside.c_str(), (ws + "/lnk").c_str()), 0);
    StartServer();
    SinkUser ui;
    EXPECT_EQ(Drive(Receive(ws + "/lnk/../newdir/f.txt", "1", "inside"), &ui), 0) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/newdir/f.txt"), "inside");
    struct stat st {};
    EXPECT_NE(stat((root + "/newdir").c_str(), &st), 0);
}

TEST_F(RecvPaths, AReceivedLinkIsNotFollowedByALaterFile)
{
    // With the restriction off a link may point anywhere: its target is only
    // data. What comes later through it is refused all the same.
    Tunables::Set("filesys.restrictsymlinks=0");
    StartServer();
    SinkUser ui;
    EXPECT_EQ(Drive(Receive(ws + "/lnk", "4", outside + "\n"), &ui), 0) << ui.All();
    char target[512] = {};
    ASSERT_GT(readlink((ws + "/lnk").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), outside);

    SinkUser ui2;
    EXPECT_NE(Drive(Receive(ws + "/lnk/planted.txt", "1", "x"), &ui2), 0);
    EXPECT_NE(ui2.All("error").find("is not inside permitted filesystem path"), std::string::npos) << ui2.All();
    EXPECT_NE(access((outside + "/planted.txt").c_str(), F_OK), 0);

    // With the restriction on, a link out of the workspace is refused, and
    // one to the workspace itself is fine.
    Tunables::Set("filesys.restrictsymlinks=1");
    SinkUser ui3;
    EXPECT_NE(Drive(Receive(ws + "/etc", "4", "/etc\n"), &ui3), 0);
    struct stat st {};
    EXPECT_NE(lstat((ws + "/etc").c_str(), &st), 0);
    SinkUser ui4;
    EXPECT_EQ(Drive(Receive(ws + "/sub/up", "4", "..\n"), &ui4), 0) << ui4.All();
}

TEST_F(RecvPaths, DeletedFileTakesEmptyFoldersAwayUpToTheClientPathOnly)
{
    ASSERT_EQ(std::system(("mkdir -p '" + ws + "/only/deeper'").c_str()), 0);
    WriteFile(ws + "/only/deeper/f.txt", "f");
    StartServer();
    SinkUser ui;
    EXPECT_EQ(Drive({ { "client-DeleteFile", { { "path", ws + "/only/deeper/f.txt" }, { "rmdir", "" } } } }, &ui), 0)
        << ui.All();
    struct stat st {};
    EXPECT_NE(stat((ws + "/only").c_str(), &st), 0);
    EXPECT_EQ(stat(ws.c_str(), &st), 0);
}

} // namespace recv_paths_test
