// sync against the test server without a devEdoz agent: files arrive through
// a temporary file renamed into place, with the mode and modification time
// the server gives; a bad transfer keeps the old file and is declined.
#include "recvtesthelp.h"

#include "lib/support/msgs/msgclient.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace recv_sync_test {

using recvtest::SinkUser;

class RecvSync : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = AddWorkspace();
        for (int rev = 1; rev <= 2; ++rev) {
            vxtest::DepotFile f;
            f.path = "//depot/d/a.txt";
            f.rev = rev;
            f.type = "text";
            f.content = rev == 1 ? "old line\n" : "new line\nsecond line\n";
            f.modTime = 1600000000 + rev;
            fixture.AddFile(f);
        }
        vxtest::DepotFile bin;
        bin.path = "//depot/b.bin";
        bin.type = "xbinary";
        bin.content = recvtest::Pattern(100000);
        bin.modTime = 1650000000;
        fixture.AddFile(bin);
    }

    // The workspace holds revision 1 of a.txt, as the have list says.
    void HaveOldFile(mode_t mode = 0444)
    {
        ASSERT_EQ(std::system(("mkdir -p '" + ws + "/d'").c_str()), 0);
        WriteFile(ws + "/d/a.txt", "old line\n");
        ASSERT_EQ(chmod((ws + "/d/a.txt").c_str(), mode), 0);
        fixture.have["ws1"]["//depot/d/a.txt"] = vxtest::HaveEntry{ 1, 0 };
    }

    struct stat Stat(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    }

    std::set<std::string> Tree()
    {
        std::set<std::string> out;
        recvtest::ListTree(ws, "", out);
        return out;
    }

    const vxtest::SyncFileRecord *Record(const std::string &depotFile)
    {
        records = server->SyncFiles();
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->depotFile == depotFile)
                return &*it;
        return nullptr;
    }

    std::string ws;
    std::vector<vxtest::SyncFileRecord> records;
};

TEST_F(RecvSync, NewFilesArriveWithModeAndTime)
{
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("sync", {}, &ui, &e), 0) << clienttest::Text(e) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));

    EXPECT_EQ(ReadFile(ws + "/d/a.txt"), "new line\r\nsecond line\r\n");
    EXPECT_TRUE(ReadFile(ws + "/b.bin") == recvtest::Pattern(100000));
    struct stat text = Stat(ws + "/d/a.txt");
    struct stat bin = Stat(ws + "/b.bin");
    EXPECT_EQ(text.st_mtime, 1600000002);
    EXPECT_EQ(bin.st_mtime, 1650000000);
    // Read-only unless the client says otherwise.
    EXPECT_EQ(text.st_mode & 0222, 0u);
    EXPECT_EQ(bin.st_mode & 0222, 0u);
    EXPECT_EQ(Tree(), (std::set<std::string>{ "b.bin", "d", "d/a.txt" }));

    ASSERT_NE(Record("//depot/d/a.txt"), nullptr);
    EXPECT_TRUE(Record("//depot/d/a.txt")->confirmed);
    // The acknowledgement carries the time of the file just closed.
    EXPECT_EQ(Record("//depot/d/a.txt")->syncTime, 1600000002);
    EXPECT_TRUE(Record("//depot/b.bin")->confirmed);
    EXPECT_EQ(server->Have("ws1").at("//depot/d/a.txt").rev, 2);
}

TEST_F(RecvSync, ReplacedFileComesThroughATemporaryFileAndRename)
{
    HaveOldFile();
    StartServer();
    ino_t oldInode = Stat(ws + "/d/a.txt").st_ino;

    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("sync", { "//depot/d/a.txt" }, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));

    EXPECT_EQ(ReadFile(ws + "/d/a.txt"), "new line\r\nsecond line\r\n");
    EXPECT_NE(Stat(ws + "/d/a.txt").st_ino, oldInode);
    EXPECT_EQ(Tree(), (std::set<std::string>{ "d", "d/a.txt" }));
    EXPECT_TRUE(Record("//depot/d/a.txt")->confirmed);
}

TEST_F(RecvSync, WrongDigestKeepsTheOldFileAndDeclines)
{
    HaveOldFile();
    vxtest::FaultKnobs knobs;
    knobs.wrongDigestFor = "//depot/d/a.txt";
    StartServer();
    server->SetKnobs(knobs);
    ino_t oldInode = Stat(ws + "/d/a.txt").st_ino;

    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", { "//depot/d/a.txt" }, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));

    EXPECT_TRUE(ui.Saw(MsgClient::DigestMismatch)) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/d/a.txt"), "old line\n");
    EXPECT_EQ(Stat(ws + "/d/a.txt").st_ino, oldInode);
    // The temporary file is gone with the failed transfer.
    EXPECT_EQ(Tree(), (std::set<std::string>{ "d", "d/a.txt" }));
    ASSERT_NE(Record("//depot/d/a.txt"), nullptr);
    EXPECT_FALSE(Record("//depot/d/a.txt")->confirmed);
    EXPECT_EQ(server->Messages("dm-SyncNack").size(), 1u);
    EXPECT_TRUE(server->Messages("dm-SyncAck").empty());
    EXPECT_EQ(server->Have("ws1").at("//depot/d/a.txt").rev, 1);
}

// The connection is lost in the middle of a file: the workspace keeps the
// old content, or nothing for a new file, and no temporary file, as soon as
// the command has ended (not only when the connection object goes).
TEST_F(RecvSync, ConnectionLostMidFileLeavesNoPartialFile)
{
    struct Case {
        const char *name;
        bool haveOld;   // the workspace holds an older revision of the file
    };
    const Case cases[] = { { "new file", false }, { "replaced file", true } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + ws + "'").c_str());
        fixture.have["ws1"].clear();
        vxtest::DepotFile big;
        big.path = "//depot/big.bin";
        big.type = "binary";
        for (int rev = 1; rev <= 2; ++rev) {
            big.rev = rev;
            big.content = recvtest::Pattern(200000, rev);
            fixture.AddFile(big);
        }
        if (c.haveOld) {
            ASSERT_EQ(std::system(("mkdir -p '" + ws + "'").c_str()), 0);
            WriteFile(ws + "/big.bin", "old content\n");
            fixture.have["ws1"]["//depot/big.bin"] = vxtest::HaveEntry{ 1, 0 };
        }
        StartServer();
        vxtest::FaultKnobs knobs;
        knobs.stopAfterBytes = 60000;   // a good way into the file's 200000 bytes
        server->SetKnobs(knobs);

        ClientApi api;
        api.SetPort(server->Address().c_str());
        api.SetUser("alice");
        api.SetClient("ws1");
        api.SetCharset("none");
        Error e;
        api.Init(&e);
        ASSERT_FALSE(e.Test()) << clienttest::Text(e);
        const char *argv[] = { "//depot/big.bin" };
        api.SetArgv(1, argv);
        SinkUser ui;
        api.Run("sync", &ui);

        EXPECT_EQ(api.ConnectionDropped(), 1);
        EXPECT_GT(api.GetErrors(), 0);
        if (c.haveOld) {
            EXPECT_EQ(Tree(), (std::set<std::string>{ "big.bin" }));
            EXPECT_EQ(ReadFile(ws + "/big.bin"), "old content\n");
        } else {
            EXPECT_EQ(Tree(), std::set<std::string>{});
        }
        EXPECT_EQ(api.Final(&e), 1);
        server->Stop();
        server.reset();
    }
}

// While a new file arrives nothing is at its real name: whoever looks there
// (or finds the workspace after a crash) sees the whole file or none.
TEST_F(RecvSync, NewFileAppearsOnlyWhenComplete)
{
    vxtest::DepotFile big;
    big.path = "//depot/big.bin";
    big.type = "binary";
    big.content = recvtest::Pattern(200000, 3);
    fixture.AddFile(big);
    StartServer();
    vxtest::FaultKnobs knobs;
    knobs.delayPerChunkMs = 4;
    knobs.writePieces = { 8192 };
    server->SetKnobs(knobs);

    std::atomic<bool> done{ false };
    std::atomic<int> partial{ 0 };
    const std::string path = ws + "/big.bin";
    std::thread watcher([&] {
        while (!done) {
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && ReadFile(path) != big.content)
                ++partial;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    SinkUser ui;
    Error e;
    const int failed = Run("sync", { "//depot/big.bin" }, &ui, &e);
    done = true;
    watcher.join();
    EXPECT_EQ(failed, 0) << ui.All();
    EXPECT_EQ(partial, 0) << "a partial file was seen at the real name";
    EXPECT_TRUE(ReadFile(path) == big.content);
    EXPECT_EQ(Tree(), (std::set<std::string>{ "big.bin" }));
}

TEST_F(RecvSync, WrongDigestOfANewFileLeavesNothing)
{
    vxtest::FaultKnobs knobs;
    knobs.wrongDigestFor = "//depot/b.bin";
    StartServer();
    server->SetKnobs(knobs);
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", { "//depot/b.bin" }, &ui, &e), 0);
    EXPECT_EQ(Tree(), std::set<std::string>{});
}

TEST_F(RecvSync, KeepWithSyncTimeIsRecordedByTheServer)
{
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("sync", { "-f", "-k", "--sync-time", "1712345678", "//depot/b.bin#1" }, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));

    auto commands = server->Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().args,
              (std::vector<std::string>{ "-f", "-k", "--sync-time", "1712345678", "//depot/b.bin#1" }));
    ASSERT_NE(Record("//depot/b.bin"), nullptr);
    EXPECT_EQ(Record("//depot/b.bin")->how, "keep");
    EXPECT_EQ(Record("//depot/b.bin")->syncTime, 1712345678);
    EXPECT_EQ(server->Have("ws1").at("//depot/b.bin").syncTime, 1712345678);
    // -k keeps the workspace as it is.
    EXPECT_EQ(Tree(), std::set<std::string>{});
}

TEST_F(RecvSync, NoclobberRefusesAWritableFile)
{
    HaveOldFile(0644);
    fixture.clients["ws1"].noClobber = true;
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", { "//depot/d/a.txt" }, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));

    EXPECT_TRUE(ui.Saw(MsgClient::ClobberFile)) << ui.All();
    EXPECT_NE(ui.All("error").find("Can't clobber writable file " + ws + "/d/a.txt"), std::string::npos)
        << ui.All();
    EXPECT_EQ(ReadFile(ws + "/d/a.txt"), "old line\n");
    EXPECT_EQ(Stat(ws + "/d/a.txt").st_mode & 0777, 0644u);
    EXPECT_EQ(Tree(), (std::set<std::string>{ "d", "d/a.txt" }));
    EXPECT_FALSE(Record("//depot/d/a.txt")->confirmed);
}

TEST_F(RecvSync, NoclobberLetsAReadOnlyFileBeReplaced)
{
    HaveOldFile(0444);
    fixture.clients["ws1"].noClobber = true;
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("sync", { "//depot/d/a.txt" }, &ui, &e), 0) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/d/a.txt"), "new line\r\nsecond line\r\n");
}

TEST_F(RecvSync, AllWriteMakesFilesWritable)
{
    fixture.clients["ws1"].allWrite = true;
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("sync", { "//depot/d/a.txt" }, &ui, &e), 0) << ui.All();
    EXPECT_NE(Stat(ws + "/d/a.txt").st_mode & 0200, 0u);
}

TEST_F(RecvSync, UnwritableDirectoryFailsTheFile)
{
    // A file where the directory should be: nothing can be written under it
    // (the tests run as root, for whom permissions alone would not stop it).
    ASSERT_EQ(std::system(("mkdir -p '" + ws + "'").c_str()), 0);
    WriteFile(ws + "/d", "in the way");
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));

    // The file is written under a temporary name in its directory first: the
    // failure names that directory.
    EXPECT_NE(ui.All("error").find("open for write: " + ws + "/d"), std::string::npos) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/d"), "in the way");
    EXPECT_FALSE(Record("//depot/d/a.txt")->confirmed);
    // The failure of one file does not spoil the next one on the same handle.
    EXPECT_TRUE(Record("//depot/b.bin")->confirmed);
    EXPECT_TRUE(ReadFile(ws + "/b.bin") == recvtest::Pattern(100000));
}

// A directory nothing can be written to, not even by root: immutable.
class ImmutableDir {
public:
    explicit ImmutableDir(std::string path) : path(std::move(path))
    {
        made = std::system(("chattr +i '" + this->path + "' 2>/dev/null").c_str()) == 0;
    }
    ~ImmutableDir()
    {
        if (made)
            std::system(("chattr -i '" + path + "'").c_str());
    }
    std::string path;
    bool made = false;
};

TEST_F(RecvSync, ImmutableDirectoryKeepsTheOldFileAndDeclines)
{
    HaveOldFile();
    ImmutableDir lock(ws + "/d");
    if (!lock.made)
        GTEST_SKIP() << "chattr +i is not available here";
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));

    // The temporary file beside the old one could not be made.
    EXPECT_NE(ui.All("error").find("open for write: " + ws + "/d"), std::string::npos) << ui.All();
    EXPECT_NE(ui.All("error").find("Access is denied."), std::string::npos) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/d/a.txt"), "old line\n");
    EXPECT_EQ(Tree(), (std::set<std::string>{ "b.bin", "d", "d/a.txt" }));
    EXPECT_FALSE(Record("//depot/d/a.txt")->confirmed);
    EXPECT_TRUE(Record("//depot/b.bin")->confirmed);
}

TEST_F(RecvSync, DirectoryThatCannotBeMadeIsReported)
{
    ASSERT_EQ(std::system(("mkdir -p '" + ws + "'").c_str()), 0);
    ImmutableDir lock(ws);
    if (!lock.made)
        GTEST_SKIP() << "chattr +i is not available here";
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", { "//depot/d/a.txt" }, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_NE(ui.All("error").find("can't create directory for " + ws + "/d/a.txt"), std::string::npos) << ui.All();
    EXPECT_FALSE(Record("//depot/d/a.txt")->confirmed);
    EXPECT_EQ(Tree(), std::set<std::string>{});
}

} // namespace recv_sync_test
namespace recv_sync_test {

// The folder of the last new file is not looked at again for the next one;
// one removed in between (here with the whole workspace, between two syncs)
// is made again.
TEST_F(RecvSync, FolderRemovedSinceTheLastFileIsMadeAgain)
{
    StartServer();
    for (int round = 0; round < 2; ++round) {
        SinkUser ui;
        Error e;
        EXPECT_EQ(Run("sync", { "-f", "//depot/d/a.txt" }, &ui, &e), 0) << clienttest::Text(e) << ui.All();
        ASSERT_TRUE(server->WaitIdle(5000));
        EXPECT_EQ(ReadFile(ws + "/d/a.txt"), "new line\r\nsecond line\r\n") << "round " << round;
        EXPECT_EQ(Tree(), (std::set<std::string>{ "d", "d/a.txt" })) << "round " << round;
        ASSERT_EQ(std::system(("rm -rf '" + ws + "'").c_str()), 0);
    }
}

} // namespace recv_sync_test
