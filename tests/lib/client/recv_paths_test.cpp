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

// Everything under a test's temporary root but the workspace, as it was made.
std::set<std::string> OutsideTheWorkspace(const std::string &root)
{
    std::set<std::string> all;
    recvtest::ListTree(root, "", all);
    std::set<std::string> out;
    for (const std::string &name : all)
        if (name.compare(0, 3, "ws/") != 0 && name.compare(0, 9, "registry/") != 0)
            out.insert(name);
    return out;
}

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

    std::set<std::string> Outside() { return OutsideTheWorkspace(root); }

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
}

// The temporary directory is for the client's own files: a path the server
// names there is outside the client path like any other. The test's folders
// lie below /tmp, the temporary directory when neither TEMP nor TMP is set.
TEST_F(RecvPaths, NothingIsWrittenToTheTemporaryDirectory)
{
    for (const bool defaultTemp : { false, true }) {
        SCOPED_TRACE(defaultTemp ? "TEMP and TMP unset" : "TEMP set");
        const std::string temp = defaultTemp ? outside : root + "/tmp";
        if (defaultTemp) {
            if (outside.compare(0, 5, "/tmp/") != 0)
                GTEST_SKIP() << "the test's folders are not below /tmp";
            env.Unset("TEMP");
            env.Unset("TMP");
        }
        WriteFile(temp + "/victim.txt", "mine");
        ASSERT_EQ(chmod((temp + "/victim.txt").c_str(), 0644), 0);
        WriteFile(ws + "/a.txt", "a");
        StartServer();
        struct Case {
            const char *what;
            std::vector<std::pair<std::string, vxtest::VarList>> calls;
        };
        const Case cases[] = {
            { "new file", Receive(temp + "/new.txt", "1", "x") },
            { "replaced file", Receive(temp + "/victim.txt", "1", "x") },
            { "new folder", Receive(temp + "/d/e.txt", "1", "x") },
            { "move out", { { "client-MoveFile", { { "path", ws + "/a.txt" }, { "path2", temp + "/moved.txt" },
                                                    { "confirm", "dm-Ok" } } } } },
            { "move in", { { "client-MoveFile", { { "path", temp + "/victim.txt" }, { "path2", ws + "/b.txt" },
                                                   { "confirm", "dm-Ok" } } } } },
            { "delete", { { "client-DeleteFile", { { "path", temp + "/victim.txt" } } } } },
            { "chmod", { { "client-ChmodFile", { { "path", temp + "/victim.txt" }, { "perms", "ro" } } } } },
            { "link into it", Receive(ws + "/lnk", "4", temp + "\n") },
        };
        for (const Case &c : cases) {
            SinkUser ui;
            Drive(c.calls, &ui);
            EXPECT_NE(ui.All("error").find("is not inside permitted filesystem path " + ws), std::string::npos)
                << c.what << ": " << ui.All();
        }
        std::set<std::string> there;
        recvtest::ListTree(temp, "", there);
        EXPECT_EQ(there, std::set<std::string>{ "victim.txt" });
        EXPECT_EQ(ReadFile(temp + "/victim.txt"), "mine");
        struct stat st {};
        ASSERT_EQ(stat((temp + "/victim.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(ReadFile(ws + "/a.txt"), "a");
        struct stat lst {};
        EXPECT_NE(lstat((ws + "/lnk").c_str(), &lst), 0);
        EXPECT_EQ(server->Messages("dm-Ok").size(), 0u);
        server->Stop();
        server.reset();
        ASSERT_EQ(unlink((temp + "/victim.txt").c_str()), 0);
    }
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

// Without a client path nothing tells the client where the workspace ends
// (a plain sync names only each file's path). A path with a ".." component
// is refused all the same, and so is one that leads through a link a server
// made.
class RecvPathsUnrooted : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = AddWorkspace();
        fixture.clients["ws1"].lineEnd = "unix";
        outside = root + "/outside";
        ASSERT_EQ(std::system(("mkdir -p '" + ws + "' '" + outside + "' '" + root + "/tmp'").c_str()), 0);
        env.Set("TEMP", root + "/tmp");
    }

    void AddFile(const std::string &path, const char *type, const std::string &content, int rev = 1,
                 bool deleted = false)
    {
        vxtest::DepotFile f;
        f.path = path;
        f.rev = rev;
        f.type = type;
        f.content = content;
        f.deleted = deleted;
        fixture.AddFile(f);
    }

    std::set<std::string> Outside() { return OutsideTheWorkspace(root); }

    std::set<std::string> Workspace()
    {
        std::set<std::string> out;
        recvtest::ListTree(ws, "", out);
        return out;
    }

    // Whether the server's have list took the file, as a confirmed sync does.
    bool Have(const std::string &depotFile) { return server->Have("ws1").count(depotFile) != 0; }

    std::string Link(const std::string &path)
    {
        char target[512] = {};
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }

    std::string ws;
    std::string outside;
};

TEST_F(RecvPathsUnrooted, PlainSyncRefusesNamesThatClimbOutOfTheWorkspace)
{
    AddFile("//depot/esc/../../esc2.txt", "text", "escaped\n");
    AddFile("//depot/..\\esc6.txt", "text", "escaped\n");
    AddFile("//depot/sub/../../esc3.txt", "text", "escaped\n");
    AddFile("//depot/sub/./../../../esc4.txt", "binary", "escaped");
    AddFile("//depot/ok/inside.txt", "text", "kept\n");
    StartServer();
    const std::set<std::string> before = Outside();

    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));

    // Each is named with the folder it climbs out of.
    const std::string errors = ui.All("error");
    for (const std::string &refused : { ws + "/esc/../../esc2.txt is not inside permitted filesystem path " + ws + "/esc",
                                        ws + "/..\\esc6.txt is not inside permitted filesystem path " + ws,
                                        ws + "/sub/../../esc3.txt is not inside permitted filesystem path " + ws + "/sub",
                                        ws + "/sub/./../../../esc4.txt is not inside permitted filesystem path " +
                                            ws + "/sub" })
        EXPECT_NE(errors.find("File " + refused + "\n"), std::string::npos) << refused << "\n" << errors;
    EXPECT_EQ(Outside(), before);
    EXPECT_EQ(Workspace(), (std::set<std::string>{ "ok", "ok/inside.txt" }));
    EXPECT_EQ(ReadFile(ws + "/ok/inside.txt"), "kept\n");
    EXPECT_TRUE(Have("//depot/ok/inside.txt"));
    EXPECT_FALSE(Have("//depot/esc/../../esc2.txt"));
    EXPECT_FALSE(Have("//depot/..\\esc6.txt"));
}

// What a scripted server names directly: relative names climb out of the
// working directory, and a ".." is refused even where it would stay inside,
// as nothing says where inside ends. Every handler that takes a path
// applies it.
TEST_F(RecvPathsUnrooted, ScriptedPathsWithParentComponentsAreRefused)
{
    ASSERT_EQ(mkdir((ws + "/sub").c_str(), 0755), 0);
    WriteFile(ws + "/a.txt", "a");
    WriteFile(outside + "/victim.txt", "mine");
    StartServer();
    const std::set<std::string> before = Outside();
    auto receive = [](const std::string &path) {
        return std::vector<std::pair<std::string, vxtest::VarList>>{
            { "client-OpenFile", { { "handle", "sync" }, { "path", path }, { "type", "1" } } },
            { "client-WriteFile", { { "handle", "sync" }, { "data", "escaped" } } },
            { "client-CloseFile", { { "handle", "sync" }, { "commit", "" } } },
            { "client-Ack", { { "handle", "sync" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } };
    };
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, vxtest::VarList>> calls;
        std::string climbsOutOf;
    };
    const Case cases[] = {
        { "relative, backslash", receive("..\\esc6.txt"), root },
        { "relative, below a folder", receive("sub/../../esc3.txt"), root + "/sub" },
        { "absolute", receive(ws + "/esc/../../esc2.txt"), ws + "/esc" },
        { "stays inside", receive(ws + "/sub/../in.txt"), ws + "/sub" },
        { "move out", { { "client-MoveFile", { { "path", ws + "/a.txt" }, { "path2", ws + "/../moved.txt" },
                                                { "confirm", "dm-Ok" } } } }, ws },
        { "move in", { { "client-MoveFile", { { "path", ws + "/../outside/victim.txt" }, { "path2", ws + "/b.txt" },
                                               { "confirm", "dm-Ok" } } } }, ws },
        { "delete", { { "client-DeleteFile", { { "path", ws + "/../outside/victim.txt" } } } }, ws },
        { "chmod", { { "client-ChmodFile", { { "path", ws + "/../outside/victim.txt" }, { "perms", "ro" } } } }, ws },
    };
    for (const Case &c : cases) {
        SinkUser ui;
        Drive(c.calls, &ui);
        EXPECT_NE(ui.All("error").find(" is not inside permitted filesystem path " + c.climbsOutOf + "\n"),
                  std::string::npos)
            << c.what << ": " << ui.All();
    }
    EXPECT_EQ(Outside(), before);
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "mine");
    struct stat st {};
    ASSERT_EQ(stat((outside + "/victim.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
    EXPECT_EQ(Workspace(), (std::set<std::string>{ "a.txt", "sub" }));
    EXPECT_EQ(server->Messages("dm-Ok").size(), 0u);
}

// A received link may point anywhere, but what comes later through it is
// refused: in the same sync, in a later connection, and after the link was
// moved. A link that was since replaced by a real folder no longer counts.
TEST_F(RecvPathsUnrooted, NothingIsWrittenThroughAReceivedLink)
{
    AddFile("//depot/lnk", "symlink", outside + "\n");
    AddFile("//depot/lnk/planted.txt", "text", "planted\n");
    AddFile("//depot/lnk/deeper/planted.txt", "text", "planted\n");
    AddFile("//depot/up", "symlink", "..\n");
    AddFile("//depot/up/esc.txt", "text", "planted\n");
    StartServer();

    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(Link(ws + "/lnk"), outside);
    EXPECT_EQ(Link(ws + "/up"), "..");
    EXPECT_TRUE(Have("//depot/lnk"));
    EXPECT_FALSE(Have("//depot/lnk/planted.txt"));
    EXPECT_FALSE(Have("//depot/up/esc.txt"));
    const std::string errors = ui.All("error");
    EXPECT_NE(errors.find("File " + ws + "/lnk/planted.txt is not inside permitted filesystem path " + ws + "\n"),
              std::string::npos)
        << errors;
    std::set<std::string> there;
    recvtest::ListTree(outside, "", there);
    EXPECT_TRUE(there.empty());
    EXPECT_NE(access((root + "/esc.txt").c_str(), F_OK), 0);

    auto receive = [](const std::string &path) {
        return std::vector<std::pair<std::string, vxtest::VarList>>{
            { "client-OpenFile", { { "handle", "sync" }, { "path", path }, { "type", "1" } } },
            { "client-WriteFile", { { "handle", "sync" }, { "data", "x" } } },
            { "client-CloseFile", { { "handle", "sync" }, { "commit", "" } } } };
    };
    SinkUser later;
    EXPECT_NE(Drive(receive(ws + "/lnk/later.txt"), &later), 0);
    EXPECT_NE(later.All("error").find("is not inside permitted filesystem path " + ws), std::string::npos)
        << later.All();

    SinkUser move;
    EXPECT_EQ(Drive({ { "client-MoveFile", { { "path", ws + "/lnk" }, { "path2", ws + "/moved" },
                                             { "confirm", "dm-Ok" } } } },
                    &move),
              0)
        << move.All();
    EXPECT_EQ(Link(ws + "/moved"), outside);
    SinkUser afterMove;
    EXPECT_NE(Drive(receive(ws + "/moved/later.txt"), &afterMove), 0);
    there.clear();
    recvtest::ListTree(outside, "", there);
    EXPECT_TRUE(there.empty());

    // The link gave way to a folder: files go into it.
    ASSERT_EQ(unlink((ws + "/moved").c_str()), 0);
    ASSERT_EQ(mkdir((ws + "/moved").c_str(), 0755), 0);
    SinkUser real;
    EXPECT_EQ(Drive(receive(ws + "/moved/real.txt"), &real), 0) << real.All();
    EXPECT_EQ(ReadFile(ws + "/moved/real.txt"), "x");
}

// An ordinary sync is untouched: folders, links whose targets point
// anywhere, files with "." components, and a delete that takes its emptied
// folders away.
TEST_F(RecvPathsUnrooted, OrdinarySyncWritesEverything)
{
    fixture.clients["ws1"].rmDir = true;
    AddFile("//depot/top.txt", "text", "top\n");
    AddFile("//depot/d/e/deep.bin", "binary", std::string("\0\1\2", 3));
    AddFile("//depot/d/e/deep.bin", "binary", "", 2, true);
    AddFile("//depot/d/keep.txt", "text", "keep\n");
    AddFile("//depot/links/etc", "symlink", "/etc\n");
    AddFile("//depot/links/sibling", "symlink", "../top.txt\n");
    AddFile("//depot/links/away", "symlink", outside + "/nowhere\n");
    AddFile("//depot/./dot.txt", "text", "dot\n");
    StartServer();

    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("sync", { "//...#1" }, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(Workspace(), (std::set<std::string>{ "top.txt", "d", "d/e", "d/e/deep.bin", "d/keep.txt", "links",
                                                  "links/etc", "links/sibling", "links/away", "dot.txt" }));
    EXPECT_EQ(ReadFile(ws + "/d/e/deep.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(ReadFile(ws + "/links/sibling"), "top\n");
    EXPECT_EQ(Link(ws + "/links/etc"), "/etc");
    EXPECT_EQ(Link(ws + "/links/away"), outside + "/nowhere");
    EXPECT_EQ(ReadFile(ws + "/dot.txt"), "dot\n");

    SinkUser second;
    EXPECT_EQ(Run("sync", {}, &second, &e), 0) << second.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    struct stat st {};
    EXPECT_NE(stat((ws + "/d/e").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(ws + "/d/keep.txt"), "keep\n");
    EXPECT_FALSE(Have("//depot/d/e/deep.bin"));
    EXPECT_TRUE(Have("//depot/links/etc"));
}

} // namespace recv_paths_test
