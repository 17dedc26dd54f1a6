// Transfers the server leaves unfinished, and more open files than the handle
// table holds: nothing half-written stays behind, and the old file is kept.
#include "recvtesthelp.h"

#include "lib/support/tunables.h"

#include <sys/stat.h>
#include <unistd.h>

namespace recv_handles_test {

using recvtest::SinkUser;

// Plays the server's side of file transfers by script and checks what is left in a workspace
// folder. A test registers a "put" command whose handler sends open, write, close and acknowledge
// calls tied together by a handle name, then Run triggers it. Results are read from three places:
// the messages the server got back, the errors shown to the user, and the files on disk. Tests
// that look at server messages wait for the server to go idle first.
class RecvHandles : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = root + "/ws";
        // The folder has to exist before a test writes into it or lists it. A fatal failure in
        // SetUp keeps the test body from running.
        ASSERT_EQ(std::system(("mkdir -p '" + ws + "'").c_str()), 0);
    }

    std::set<std::string> Tree()
    {
        // Names come back relative to the workspace and include folders as well as files, so a
        // leftover temporary file would make the set differ.
        std::set<std::string> out;
        recvtest::ListTree(ws, "", out);
        return out;
    }

    std::string ws;
};

TEST_F(RecvHandles, TransferWithoutCloseKeepsTheOldFile)
{
    WriteFile(ws + "/a.txt", "old\n");
    StartServer();
    std::string path = ws + "/a.txt";
    server->SetCommand("put", [path](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-OpenFile", { { "handle", "put" }, { "path", path }, { "type", "1" } });
        c.Call("client-WriteFile", { { "handle", "put" }, { "data", "half of the new" } });
        // The acknowledgement is asked for while the handle is still open: no client-CloseFile
        // came before it, so nothing has told the client to commit.
        c.Call("client-Ack", { { "handle", "put" }, { "confirm", "dm-PutAck" }, { "decline", "dm-PutNack" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    // The return value is left unchecked; this test is about the disk only.
    Run("put", {}, &ui, &e);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(ReadFile(path), "old\n");
    // The temporary file went with the connection's handles.
    EXPECT_EQ(Tree(), std::set<std::string>{ "a.txt" });
}

TEST_F(RecvHandles, CloseWithoutCommitLeavesNoNewFile)
{
    StartServer();
    std::string path = ws + "/new.bin";
    server->SetCommand("put", [path](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-OpenFile", { { "handle", "put" }, { "path", path }, { "type", "1" } });
        c.Call("client-WriteFile", { { "handle", "put" }, { "data", "bytes" } });
        // The close has no "commit" variable, which is the one difference from the transfers below
        // that do put a file in place.
        c.Call("client-CloseFile", { { "handle", "put" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    // Leaving out the commit is not an error: the command succeeds and the file is just dropped.
    EXPECT_EQ(Run("put", {}, &ui, &e), 0) << ui.All();
    EXPECT_EQ(Tree(), std::set<std::string>{});
}

TEST_F(RecvHandles, EleventhOpenHandleFailsAndLeavesNoFiles)
{
    StartServer();
    std::string dir = ws;
    server->SetCommand("put", [dir](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        // Handles h0 to h10 are opened under different names and none is closed, so they pile up
        // in the table until the eleventh finds no room.
        for (int i = 0; i < 11; ++i) {
            std::string handle = "h" + std::to_string(i);
            c.Call("client-OpenFile",
                   { { "handle", handle }, { "path", dir + "/f" + std::to_string(i) }, { "type", "1" } });
            c.Call("client-WriteFile", { { "handle", handle }, { "data", "content" } });
        }
        c.Release();
    });
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("put", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_NE(ui.All().find("too many handles"), std::string::npos) << ui.All();
    // The files opened before the failing one are gone too, since none of them was committed.
    EXPECT_EQ(Tree(), std::set<std::string>{});
}

TEST_F(RecvHandles, AckOfAFailedHandleDeclinesWithoutSyncTime)
{
    StartServer();
    std::string path = ws + "/x.bin";
    server->SetCommand("put", [path](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        // The open carries a "time", so the missing syncTime checked below can't be put down to a
        // transfer that never had one.
        c.Call("client-OpenFile", { { "handle", "put" }, { "path", path }, { "type", "1" }, { "time", "1500000000" },
                                    { "digest", "00000000000000000000000000000000" } });
        c.Call("client-WriteFile", { { "handle", "put" }, { "data", "bytes" } });
        c.Call("client-CloseFile", { { "handle", "put" }, { "commit", "" } });
        // One call names both possible answers; the state of the handle decides which of the two
        // the client sends back.
        c.Call("client-Ack", { { "handle", "put" }, { "confirm", "dm-PutAck" }, { "decline", "dm-PutNack" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("put", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    auto nacks = server->Messages("dm-PutNack");
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_FALSE(nacks[0].Has("syncTime"));
    EXPECT_TRUE(server->Messages("dm-PutAck").empty());
    EXPECT_EQ(Tree(), std::set<std::string>{});
}

TEST_F(RecvHandles, ShortTransferOfABinaryFileIsNotCommitted)
{
    // Without a digest to check, the declared size still shows that bytes
    // are missing.
    StartServer();
    std::string path = ws + "/short.bin";
    server->SetCommand("put", [path](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-OpenFile", { { "handle", "put" }, { "path", path }, { "type", "1" }, { "fileSize", "100" } });
        // The text is exactly 40 bytes long against a declared fileSize of 100, and both numbers
        // are expected in the error message. Changing the wording means changing the check as
        // well.
        c.Call("client-WriteFile", { { "handle", "put" }, { "data", "only forty bytes of the hundred promised" } });
        c.Call("client-CloseFile", { { "handle", "put" }, { "commit", "" } });
        c.Call("client-Ack", { { "handle", "put" }, { "confirm", "dm-PutAck" }, { "decline", "dm-PutNack" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("put", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_NE(ui.All("error").find("40 bytes received, 100 expected"), std::string::npos) << ui.All();
    EXPECT_EQ(server->Messages("dm-PutNack").size(), 1u);
    EXPECT_EQ(Tree(), std::set<std::string>{});
}

TEST_F(RecvHandles, TakenTemporaryNameIsNeitherWrittenNorMoved)
{
    // With one possible temporary name, a file another process made under
    // it stays as it is: the new file is created exclusively, so the open
    // fails rather than taking that file over and renaming it onto the
    // target. Once the name is free the same transfer succeeds.
    Tunables::Set("filesys.maxtmp=1");
    // The tunable outlives the test, so a destructor puts it back. That also covers the ASSERT
    // lines, which return from the middle of the body.
    struct RestoreMaxTmp {
        ~RestoreMaxTmp() { Tunables::Set("filesys.maxtmp=1000000"); }
    } restore;
    // Rebuilds the temporary name from process id, thread id and a counter that can only be 0
    // here. On Linux's main thread both ids are equal, so process 812 gives t812t812t0.tmp. The
    // name only matches if the client opens the file on the thread running this test.
    const std::string taken = ws + "/t" + std::to_string(getpid()) + "t" + std::to_string(gettid()) + "t0.tmp";
    WriteFile(taken, "another process's file\n");
    StartServer();
    const std::string path = ws + "/new.bin";
    server->SetCommand("put", [path](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-OpenFile", { { "handle", "put" }, { "path", path }, { "type", "1" }, { "fileSize", "7" } });
        c.Call("client-WriteFile", { { "handle", "put" }, { "data", "content" } });
        c.Call("client-CloseFile", { { "handle", "put" }, { "commit", "" } });
        c.Call("client-Ack", { { "handle", "put" }, { "confirm", "dm-PutAck" }, { "decline", "dm-PutNack" } });
        c.Release();
    });
    SinkUser first;
    Error e;
    EXPECT_NE(Run("put", {}, &first, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(server->Messages("dm-PutNack").size(), 1u);
    EXPECT_EQ(ReadFile(taken), "another process's file\n");
    // Dropping the workspace path and its slash leaves the relative form that Tree returns.
    EXPECT_EQ(Tree(), std::set<std::string>{ taken.substr(ws.size() + 1) });

    // The "put" command is still registered, so the second Run repeats the same transfer with only
    // the name freed.
    ASSERT_EQ(unlink(taken.c_str()), 0);
    SinkUser second;
    Error e2;
    EXPECT_EQ(Run("put", {}, &second, &e2), 0) << second.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(ReadFile(path), "content");
    EXPECT_EQ(Tree(), std::set<std::string>{ "new.bin" });
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 0222 covers the write bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0222, 0u) << "a received file is read-only";
}

TEST_F(RecvHandles, FolderAndFileInOtherLettersAreTheExistingOnes)
{
    // The temporary name is made with the letters of the path the server
    // gives; the folder on disk has others, and the file lands in it all
    // the same, replacing the file whose name differs only in case.
    ASSERT_EQ(mkdir((ws + "/Sub").c_str(), 0755), 0);
    WriteFile(ws + "/Sub/Old.BIN", "old");
    StartServer();
    const std::string dir = ws + "/sub";
    server->SetCommand("put", [dir](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        // Both files go through the same handle name one after the other, which works because the
        // first is closed before the second is opened. A single acknowledgement follows the pair.
        for (const char *name : { "new.bin", "old.bin" }) {
            c.Call("client-OpenFile", { { "handle", "put" }, { "path", dir + "/" + name }, { "type", "1" } });
            // The file's own name is its content, so the checks below can tell which transfer
            // wrote which file.
            c.Call("client-WriteFile", { { "handle", "put" }, { "data", name } });
            c.Call("client-CloseFile", { { "handle", "put" }, { "commit", "" } });
        }
        c.Call("client-Ack", { { "handle", "put" }, { "confirm", "dm-PutAck" }, { "decline", "dm-PutNack" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("put", {}, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    // A second folder "sub" or a second file "old.bin" would appear in this set. The replaced file
    // keeps its spelling on disk, while the new one takes the server's.
    EXPECT_EQ(Tree(), (std::set<std::string>{ "Sub", "Sub/Old.BIN", "Sub/new.bin" }));
    EXPECT_EQ(ReadFile(ws + "/Sub/new.bin"), "new.bin");
    EXPECT_EQ(ReadFile(ws + "/Sub/Old.BIN"), "old.bin");
}

TEST_F(RecvHandles, ProtectedFileIsNotWritten)
{
    StartServer();
    // This file lies beside the workspace, not in it, so Tree would not show a change; the test
    // reads the file itself.
    std::string tickets = root + "/tickets.txt";
    WriteFile(tickets, "keep=me:T\n");
    server->SetCommand("put", [tickets](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-OpenFile", { { "handle", "put" }, { "path", tickets }, { "type", "1" } });
        c.Call("client-WriteFile", { { "handle", "put" }, { "data", "overwritten" } });
        c.Call("client-CloseFile", { { "handle", "put" }, { "commit", "" } });
        c.Call("client-Ack", { { "handle", "put" }, { "confirm", "dm-PutAck" }, { "decline", "dm-PutNack" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("put", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_NE(ui.All("error").find("is protected by 'ZQ_SYSTEMIGNORE'"), std::string::npos) << ui.All();
    EXPECT_EQ(ReadFile(tickets), "keep=me:T\n");
    // The refused open doesn't stop the script: the write, close and acknowledge calls still go
    // out, and the server gets exactly one decline for them.
    EXPECT_EQ(server->Messages("dm-PutNack").size(), 1u);
}

} // namespace recv_handles_test
