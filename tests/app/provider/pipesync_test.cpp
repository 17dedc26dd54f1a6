// A full sync end to end: the client library runs "sync" against the test
// server with ZQDEVEDOZ pointing at the running pipe server, which turns the
// file operations into placeholders of the workspace.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/provider/vessixprovider.h"
#include "bigplaceholder.h"
#include "lib/support/tunables.h"
#include "lib/client/devedoz_clientenv.h"
#include "pipeserverfixture.h"
#include "platform/cloudfiles.h"
#include "platform/ea.h"
#include "platform/file.h"
#include "platform/path.h"
#include "server/testserver.h"

namespace pipesync_test {

struct WorkspaceFile {
    std::string depotFile;
    std::string relative;
    std::string content;
    std::string type;
};

// The file as a plain sync writes it with the "local" line ends: every LF of
// text becomes CR LF.
std::string LocalForm(const WorkspaceFile &f)
{
    if (f.type != "text")
        return f.content;
    std::string out;
    for (char c : f.content)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Runs a command line through the shell as a user types it; its exit code,
// standard output and standard error in *out.
int PipeSyncRun(const std::string &command, std::string *out)
{
    out->clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out->append(buffer, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until the condition holds (true) or 20 s have passed (false).
bool PipeSyncWaitFor(const std::function<bool()> &condition)
{
    for (int waited = 0; waited < 20000; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class PipeSyncTest : public pipeservertest::PipeServerWorld {
protected:
    bool watcherInstalled_ = false;

    void SetUp() override
    {
        PipeServerWorld::SetUp();
        // The client works in the same workspace the server's client spec names.
        env.root = "X:\\ws";
        fixture.serverLevel = 59;
        vxtest::FixtureClient ws;
        ws.name = "ws1";
        ws.root = "X:\\ws";
        ws.user = "alice";
        ws.rmDir = true;
        ws.devEdoz = true;
        fixture.clients["ws1"] = ws;
        for (const WorkspaceFile &f : files) {
            vxtest::DepotFile file;
            file.path = f.depotFile;
            file.rev = 2;
            file.type = f.type;
            file.content = f.content;
            fixture.AddFile(file);
        }
    }

    void TearDown() override
    {
        if (watcherInstalled_)
            VessixProvider::SetWatcherFactory(nullptr);
        PipeServerWorld::TearDown();
    }

    // Workspaces get their directory watcher (until the test ends) and real
    // reads are hydrated; false with why when reads are not intercepted.
    bool WatchAndHydrate(std::string &reason)
    {
        VessixProvider::InstallDirectoryWatcher();
        watcherInstalled_ = true;
        return StartHydrating(reason);
    }

    // Runs "sync" through the pipe server; true when it ran without errors.
    bool Sync(vxtest::TestServer &server, const std::vector<const char *> &args = {})
    {
        devedoztest::ClientEnv::Result r =
            env.Run(server.Address(), "sync", args, std::string("pipe:") + kPipe, ui);
        EXPECT_EQ(env.initError, "");
        EXPECT_TRUE(server.WaitIdle(10000, ++syncs));
        return r.ok;
    }

    // With the client files of the provider's own connections in the test's
    // folder: starts the server and runs the sync; true when both worked.
    bool StartAndSync(vxtest::TestServer &server)
    {
        env_.Set("ZQTICKETS", base_ + "/tickets.txt");
        env_.Set("ZQTRUST", base_ + "/trust.txt");
        env_.Set("ZQENVIRO", base_ + "/enviro.txt");
        const bool started = server.Start();
        EXPECT_TRUE(started);
        if (!started)
            return false;
        const bool synced = Sync(server);
        EXPECT_TRUE(synced);
        return synced;
    }

    // The file's identity attributes (USER.ZQ.<NAME>=value).
    std::map<std::string, std::string> Attributes(const std::string &relative)
    {
        std::map<std::string, std::string> out;
        std::vector<plat::EaEntry> entries;
        if (plat::GetEaList(plat::WinPath(plat::Utf8ToUtf16Lenient("X:\\ws\\" + relative)), entries))
            for (const auto &e : entries)
                out[e.name] = e.value;
        return out;
    }

    bool IsPlaceholder(const std::string &relative) { return IsPlaceholderAt("X:\\ws\\" + relative); }
    bool IsPlaceholderAt(const std::string &path)
    {
        plat::FileHandle h = plat::CreateFile(plat::WinPath(plat::Utf8ToUtf16Lenient(path)),
                                              plat::FILE_READ_ATTRIBUTES, plat::FILE_SHARE_READ, plat::OPEN_EXISTING,
                                              plat::FILE_FLAG_BACKUP_SEMANTICS);
        if (!h)
            return false;
        std::vector<uint64_t> buffer(1024, 0);
        bool placeholder = !plat::Failed(
            plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 8192, nullptr));
        plat::CloseHandle(h);
        return placeholder;
    }

    const std::vector<WorkspaceFile> files = {
        {"//depot/readme.txt", "readme.txt", "hello, world\n", "text"},
        {"//depot/art/logo.bin", "art/logo.bin", std::string(10000, '\x7f'), "binary"},
        {"//depot/art/deep/notes.txt", "art/deep/notes.txt", "one\ntwo\nthree\n", "text"},
        // Text that already has CR LF line ends, and an empty text file.
        {"//depot/win/dos.txt", "win/dos.txt", "first\r\nsecond\r\n\r\nlast", "text"},
        {"//depot/empty.txt", "empty.txt", "", "text"},
    };
    devedoztest::ClientEnv env;
    devedoztest::RecordingUser ui;
    int syncs = 0;
    vxtest::TestFixture fixture;
};

TEST_F(PipeSyncTest, ASyncLandsAsPlaceholdersAndASecondHasNothingToDo)
{
    StartServer();
    plat::NamedPipe *probe = Connect();
    ASSERT_NE(probe, nullptr);
    plat::CloseNamedPipe(probe);
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());

    ASSERT_TRUE(Sync(server));
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];
    EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
    for (const WorkspaceFile &f : files) {
        struct stat st;
        ASSERT_EQ(stat((base_ + "/ws/" + f.relative).c_str(), &st), 0) << f.relative;
        EXPECT_EQ(st.st_size, static_cast<off_t>(LocalForm(f).size())) << f.relative;
        // (Small files show the block of their attributes.)
        if (f.content.size() > 8192) {
            EXPECT_LT(st.st_blocks * 512, 8192) << f.relative << " holds no content yet";
        }
        EXPECT_TRUE(IsPlaceholder(f.relative)) << f.relative;
        auto attributes = Attributes(f.relative);
        EXPECT_EQ(attributes["USER.ZQ.DEPOTFILE"], f.depotFile);
        EXPECT_EQ(attributes["USER.ZQ.REV"], "2");
        EXPECT_EQ(attributes["USER.ZQ.FILESIZE"], std::to_string(LocalForm(f).size()));
        EXPECT_EQ(attributes["USER.ZQ.CLIENT"], "ws1");
        EXPECT_EQ(attributes["USER.ZQ.USER"], "alice");
        EXPECT_EQ(attributes["USER.ZQ.DEVEDOZ"], "add");
        EXPECT_EQ(attributes["USER.ZQ.DIGEST"].size(), 32u);
    }
    EXPECT_TRUE(IsPlaceholder("art")) << "folders on the way become placeholders too";

    // The have list holds every file at its head revision.
    std::map<std::string, vxtest::HaveEntry> have = server.Have("ws1");
    ASSERT_EQ(have.size(), files.size());
    for (const WorkspaceFile &f : files)
        EXPECT_EQ(have[f.depotFile].rev, 2) << f.depotFile;
    size_t adds = 0;
    for (const auto &record : server.SyncFiles()) {
        EXPECT_EQ(record.how, "devedoz-add") << record.depotFile;
        EXPECT_TRUE(record.confirmed) << record.depotFile;
        ++adds;
    }
    EXPECT_EQ(adds, files.size());
    ASSERT_TRUE(collection->GetProviderByFilepath(u"X:\\ws\\readme.txt"));

    // Again: every file is checked and found the same; nothing is added.
    ui.infos.clear();
    ASSERT_TRUE(Sync(server));
    size_t checks = 0;
    for (const auto &record : server.SyncFiles()) {
        if (record.how != "check")
            continue;
        ++checks;
        EXPECT_EQ(record.status, "same") << record.depotFile;
    }
    EXPECT_EQ(checks, files.size());
    EXPECT_EQ(server.SyncFiles().size(), adds + checks) << "no file was sent again";
    for (const std::string &info : ui.infos)
        EXPECT_EQ(info.find(" as "), std::string::npos) << info;
    EXPECT_EQ(server.Have("ws1").size(), files.size());
}

// A sync typed before Vessix serves its pipe (not yet started, or killed)
// fails before it writes anything: the workspace stays empty and nothing is
// recorded as had, so the same sync once Vessix runs makes placeholders.
TEST_F(PipeSyncTest, ASyncWhileNothingServesThePipeWritesNothingAndTheNextMakesPlaceholders)
{
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(Sync(server));
    std::string told;
    for (const std::string &m : ui.errors)
        told += m + "\n";
    EXPECT_NE(told.find("DevEdoz Error: Failed to start DevEdoz agent."), std::string::npos) << told;
    std::string listing;
    ASSERT_EQ(PipeSyncRun("find '" + base_ + "/ws' -mindepth 1", &listing), 0);
    EXPECT_EQ(listing, "") << "nothing is written";
    EXPECT_TRUE(server.Have("ws1").empty());
    EXPECT_TRUE(server.SyncFiles().empty());

    StartServer();
    ui.errors.clear();
    ASSERT_TRUE(Sync(server)) << (ui.errors.empty() ? "" : ui.errors[0]);
    for (const WorkspaceFile &f : files) {
        EXPECT_TRUE(IsPlaceholder(f.relative)) << f.relative;
        EXPECT_EQ(server.Have("ws1")[f.depotFile].rev, 2) << f.depotFile;
    }
    for (const auto &record : server.SyncFiles()) {
        EXPECT_EQ(record.how, "devedoz-add") << record.depotFile;
        EXPECT_TRUE(record.confirmed) << record.depotFile;
    }
}

// Files a plain sync wrote (Vessix was not asked) become placeholders of the
// same bytes when a forced sync goes through Vessix: their content is freed
// and fetched again on the next read.
TEST_F(PipeSyncTest, AForcedSyncMakesOrdinaryFilesPlaceholdersOfTheSameBytes)
{
    std::string reason;
    const bool reads = StartHydrating(reason);
    if (!reads)
        StartServer();
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    devedoztest::ClientEnv::Result plain = env.Run(server.Address(), "sync", {}, "unset", ui);
    EXPECT_TRUE(plain.ok) << (ui.errors.empty() ? "" : ui.errors[0]);
    ASSERT_TRUE(server.WaitIdle(10000, ++syncs));
    std::map<std::string, struct stat> before;
    for (const WorkspaceFile &f : files) {
        SCOPED_TRACE(f.relative);
        ASSERT_FALSE(IsPlaceholder(f.relative));
        struct stat st;
        ASSERT_EQ(stat((base_ + "/ws/" + f.relative).c_str(), &st), 0);
        before[f.relative] = st;
    }
    // An unpin of a file the plain sync wrote frees nothing and says so.
    const std::string plainLogo = base_ + "/ws/art/logo.bin";
    std::string unpinned;
    EXPECT_EQ(PipeSyncRun("ZQDEVEDOZ='pipe:" + std::string(kPipe) + "' " + VX_ATTRIB_EXE + " +u '" + plainLogo + "'",
                          &unpinned),
              1);
    EXPECT_EQ(unpinned, "vessix-attrib: " + plainLogo + ": not freed: not a placeholder\n     " + plainLogo + "\n");

    ASSERT_TRUE(Sync(server, {"-f"})) << (ui.errors.empty() ? "" : ui.errors[0]);
    size_t handedOver = 0;
    for (const auto &record : server.SyncFiles())
        handedOver += record.how == "devedoz-add" && record.confirmed;
    EXPECT_EQ(handedOver, files.size());
    for (const WorkspaceFile &f : files) {
        SCOPED_TRACE(f.relative);
        const std::string local = base_ + "/ws/" + f.relative;
        EXPECT_TRUE(IsPlaceholder(f.relative));
        EXPECT_EQ(Attributes(f.relative)["USER.ZQ.DEPOTFILE"], f.depotFile);
        struct stat st;
        ASSERT_EQ(stat(local.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before[f.relative].st_ino) << "converted in place";
        EXPECT_EQ(st.st_size, before[f.relative].st_size);
        EXPECT_EQ(st.st_mode & 07777, before[f.relative].st_mode & 07777);
        std::string windowsForm = "X:\\ws\\" + f.relative;
        for (char &c : windowsForm)
            c = c == '/' ? '\\' : c;
        EXPECT_EQ(bigplaceholder::ResidentBytes(plat::Utf8ToUtf16Lenient(windowsForm)), 0) << "its content is freed";
        if (!reads)
            continue;
        std::string read;
        ASSERT_EQ(PipeSyncRun("cat '" + local + "'", &read), 0) << read;
        EXPECT_TRUE(read == LocalForm(f)) << read.size() << " bytes read";
    }
    if (!reads)
        GTEST_SKIP() << "the placeholders were not read back: " << reason;
}

TEST_F(PipeSyncTest, ADeleteRemovesThePlaceholder)
{
    StartServer();
    plat::NamedPipe *probe = Connect();
    ASSERT_NE(probe, nullptr);
    plat::CloseNamedPipe(probe);
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Sync(server));
    struct stat st;
    ASSERT_EQ(stat((base_ + "/ws/art/deep/notes.txt").c_str(), &st), 0);

    vxtest::DepotFile gone;
    gone.path = "//depot/art/deep/notes.txt";
    gone.rev = 3;
    gone.deleted = true;
    server.Fixture().AddFile(gone);
    EXPECT_TRUE(Sync(server)) << (ui.errors.empty() ? "" : ui.errors[0]) << (ui.messages.empty() ? "" : ui.messages[0]);
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];
    EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
    EXPECT_NE(stat((base_ + "/ws/art/deep/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(stat((base_ + "/ws/art/logo.bin").c_str(), &st), 0);
    EXPECT_EQ(server.Have("ws1").count("//depot/art/deep/notes.txt"), 0u);
    bool deleted = false;
    for (const auto &record : server.SyncFiles())
        deleted = deleted || (record.how == "devedoz-delete" && record.confirmed);
    EXPECT_TRUE(deleted);
}

// A program reading a placeholder the sync made gets the plain sync's bytes: the
// read is held while the provider prints the file from the server named in the
// placeholder's attributes.
TEST_F(PipeSyncTest, ReadingASyncedPlaceholderGivesThePlainSyncBytes)
{
    std::string reason;
    if (!StartHydrating(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));

    // Every file, text or binary, reads as a plain sync writes it (text with
    // the workspace's line ends), and its size is what the sync declared.
    for (const WorkspaceFile &f : files) {
        SCOPED_TRACE(f.relative);
        const std::string expected = LocalForm(f);
        const std::string local = base_ + "/ws/" + f.relative;
        // A separate process, as any program would read it.
        FILE *cat = popen(("cat '" + local + "' 2>&1").c_str(), "r");
        ASSERT_NE(cat, nullptr);
        std::string read;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, cat)) > 0)
            read.append(buffer, n);
        EXPECT_EQ(pclose(cat), 0) << read;
        EXPECT_TRUE(read == expected) << read.size() << " bytes read: '" << read.substr(0, 64) << "'";
        struct stat st;
        ASSERT_EQ(stat(local.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
        // Read again: the content is resident now and the same.
        FILE *again = popen(("cat '" + local + "'").c_str(), "r");
        ASSERT_NE(again, nullptr);
        std::string second;
        while ((n = fread(buffer, 1, sizeof buffer, again)) > 0)
            second.append(buffer, n);
        EXPECT_EQ(pclose(again), 0);
        EXPECT_TRUE(second == expected) << second.size() << " bytes on the second read";
    }
    for (const WorkspaceFile &f : files) {
        size_t prints = 0;
        for (const auto &c : server.Commands())
            if (c.command == "print" && !c.args.empty() && c.args.back() == f.depotFile + "#2")
                ++prints;
        EXPECT_EQ(prints, f.content.empty() ? 0u : 1u) << f.depotFile << ": an empty file needs no data";
    }
    StopServer();
}

// The whole round as a user makes it: a sync puts placeholders into the
// workspace, a read fetches one, and the attribute command frees it again
// (unpin) or fetches a whole folder (pin), through the workspace's watcher.
TEST_F(PipeSyncTest, ReadHydratesAndTheAttributeCommandFreesAndPins)
{
    std::string reason;
    if (!WatchAndHydrate(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));

    const std::string logo = base_ + "/ws/art/logo.bin";
    const std::string notes = base_ + "/ws/art/deep/notes.txt";
    const std::u16string logoPath = u"X:\\ws\\art\\logo.bin";
    const std::u16string notesPath = u"X:\\ws\\art\\deep\\notes.txt";
    ASSERT_EQ(bigplaceholder::ResidentBytes(logoPath), 0);
    std::string out;
    ASSERT_EQ(PipeSyncRun("cat '" + logo + "'", &out), 0);
    EXPECT_TRUE(out == files[1].content) << out.size() << " bytes read";
    EXPECT_EQ(bigplaceholder::ResidentBytes(logoPath), 10000);

    // Unpinned: the watcher frees it; it stays a placeholder of its size.
    // The command shows it once it is freed.
    ASSERT_EQ(PipeSyncRun(std::string(VX_ATTRIB_EXE) + " +u '" + logo + "'", &out), 0) << out;
    EXPECT_EQ(out, "U O  " + logo + "\n");
    EXPECT_EQ(bigplaceholder::ResidentBytes(logoPath), 0);
    struct stat st;
    ASSERT_EQ(stat(logo.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10000);
    ASSERT_EQ(PipeSyncRun(std::string(VX_ATTRIB_EXE) + " '" + logo + "'", &out), 0) << out;
    EXPECT_EQ(out, "U O  " + logo + "\n");

    // Pinned, a folder with what it holds: every file below is fetched.
    // The command shows each file once it is fetched.
    ASSERT_EQ(PipeSyncRun(std::string(VX_ATTRIB_EXE) + " +p '" + base_ + "/ws/art'", &out), 0) << out;
    EXPECT_NE(out.find("P    " + base_ + "/ws/art\n"), std::string::npos) << out;
    EXPECT_NE(out.find("P    " + logo + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("P    " + notes + "\n"), std::string::npos) << out;
    EXPECT_EQ(bigplaceholder::ResidentBytes(logoPath), 10000);
    EXPECT_EQ(bigplaceholder::ResidentBytes(notesPath), static_cast<int64_t>(LocalForm(files[2]).size()));
    ASSERT_EQ(PipeSyncRun("cat '" + notes + "'", &out), 0);
    EXPECT_EQ(out, LocalForm(files[2]));
    StopServer();
}

// A placeholder moved out of its workspace (a rename on the same file
// system) still reads its bytes, never read before or read and freed: it
// is fetched by the identity it carries, by the workspace it came from.
TEST_F(PipeSyncTest, APlaceholderMovedOutOfItsWorkspaceReadsItsBytes)
{
    std::string reason;
    if (!WatchAndHydrate(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));
    const std::string logo = base_ + "/ws/art/logo.bin";
    const std::string notes = base_ + "/ws/art/deep/notes.txt";
    std::string out;
    // Read, then freed again.
    ASSERT_EQ(PipeSyncRun("cat '" + logo + "'", &out), 0);
    ASSERT_EQ(PipeSyncRun(std::string(VX_ATTRIB_EXE) + " +u '" + logo + "'", &out), 0) << out;
    ASSERT_EQ(bigplaceholder::ResidentBytes(u"X:\\ws\\art\\logo.bin"), 0);
    const std::string away = base_ + "/away";
    ASSERT_EQ(mkdir(away.c_str(), 0700), 0);
    ASSERT_EQ(rename(logo.c_str(), (away + "/logo.bin").c_str()), 0);
    ASSERT_EQ(rename(notes.c_str(), (away + "/notes.txt").c_str()), 0);
    ASSERT_EQ(PipeSyncRun("cat '" + away + "/logo.bin'", &out), 0) << out;
    EXPECT_TRUE(out == files[1].content) << out.size() << " bytes read of the freed file";
    ASSERT_EQ(PipeSyncRun("cat '" + away + "/notes.txt'", &out), 0) << out;
    EXPECT_EQ(out, LocalForm(files[2])) << "the file never read";
    StopServer();
}

// A free names a file through "..", through a link below the workspace or
// by its absolute path outside: it is refused, and the fetched placeholders
// it names outside the workspace keep their blocks and their bytes.
TEST_F(PipeSyncTest, AFreeOfAPlaceholderOutsideTheWorkspaceIsRefusedAndChangesNothing)
{
    std::string reason;
    if (!StartHydrating(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));

    // Two fetched placeholders, taken out of every workspace: keep/a.bin,
    // and far/b.txt that ws/ok/lnk leads to.
    std::string out;
    ASSERT_EQ(PipeSyncRun("cat '" + base_ + "/ws/art/logo.bin' '" + base_ + "/ws/art/deep/notes.txt' >/dev/null", &out),
              0)
        << out;
    ASSERT_EQ(PipeSyncRun("mkdir '" + base_ + "/keep' '" + base_ + "/far' '" + base_ + "/ws/ok' && mv '" + base_ +
                              "/ws/art/logo.bin' '" + base_ + "/keep/a.bin' && mv '" + base_ +
                              "/ws/art/deep/notes.txt' '" + base_ + "/far/b.txt' && ln -s ../../far '" + base_ +
                              "/ws/ok/lnk'",
                          &out),
              0)
        << out;
    struct Outside {
        std::string posix;
        std::u16string path;
        std::string content;
        int64_t blocks = 0;
    };
    Outside outside[] = {{base_ + "/keep/a.bin", u"X:\\keep\\a.bin", files[1].content},
                         {base_ + "/far/b.txt", u"X:\\far\\b.txt", LocalForm(files[2])}};
    for (Outside &o : outside) {
        ASSERT_EQ(bigplaceholder::ResidentBytes(o.path), static_cast<int64_t>(o.content.size())) << o.posix;
        struct stat st;
        ASSERT_EQ(stat(o.posix.c_str(), &st), 0);
        o.blocks = st.st_blocks;
        ASSERT_GT(o.blocks, 0) << o.posix;
    }

    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    for (const char *path : {"X:/ws/../keep/a.bin", "X:\\\\ws\\\\..\\\\keep\\\\a.bin", "X:/ws/art/../../keep/a.bin",
                             "X:/ws/ok/lnk/b.txt", "X:/keep/a.bin", "X:/far/b.txt"}) {
        const std::string reply = pipeservertest::Ask(client, "{\"devEdoz\":\"free\",\"path\":\"" + std::string(path) + "\"}");
        EXPECT_NE(reply.find("\"result\":false"), std::string::npos) << path << ": " << reply;
        EXPECT_EQ(reply.find("freed"), std::string::npos) << path << ": " << reply;
    }
    plat::CloseNamedPipe(client);
    for (const Outside &o : outside) {
        EXPECT_EQ(bigplaceholder::ResidentBytes(o.path), static_cast<int64_t>(o.content.size())) << o.posix;
        struct stat st;
        ASSERT_EQ(stat(o.posix.c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, o.blocks) << o.posix;
        std::string got;
        ASSERT_EQ(PipeSyncRun("cat '" + o.posix + "'", &got), 0);
        EXPECT_TRUE(got == o.content) << o.posix << ": " << got.size() << " bytes read";
    }
    StopServer();
}

// A server hands chmod, move and delete of paths outside the workspace to
// Vessix (through "..", through a link below the workspace, or absolute):
// Vessix refuses each before the client does anything, and nothing outside
// changes: mode, place and bytes. The client has no client path of its own
// here, as the command-line client run by a user usually has not.
TEST_F(PipeSyncTest, ChmodMoveAndDeleteOutsideTheWorkspaceAreRefusedByVessix)
{
    const std::string outside = base_ + "/outside";
    std::string out;
    ASSERT_EQ(PipeSyncRun("mkdir '" + outside + "' && printf mine > '" + outside + "/victim.txt' && chmod 0444 '" +
                              outside + "/victim.txt' && printf a > '" + base_ + "/ws/a.txt' && ln -s ../outside '" +
                              base_ + "/ws/lnk'",
                          &out),
              0)
        << out;
    const auto listing = [&]() {
        std::string text;
        EXPECT_EQ(PipeSyncRun("cd '" + base_ + "' && find outside ws -printf '%p %m %s %l\\n' | sort && cat outside/victim.txt",
                              &text),
                  0);
        return text;
    };
    const std::string before = listing();

    struct Escape {
        const char *operation;
        const char *function;
        std::string path;
        std::string path2;
        std::string refusal;
    };
    const Escape escapes[] = {
        {"chmod", "client-ChmodFile", "X:\\ws\\..\\outside\\victim.txt", "", "Cannot chmod: "},
        {"chmod", "client-ChmodFile", "X:\\ws\\lnk\\victim.txt", "", "Cannot chmod: "},
        {"chmod", "client-ChmodFile", "X:\\outside\\victim.txt", "", "No matching provider found!"},
        {"move", "client-MoveFile", "X:\\ws\\a.txt", "X:\\ws\\..\\outside\\a.txt", "Cannot move: "},
        {"move", "client-MoveFile", "X:\\ws\\a.txt", "X:\\ws\\lnk\\a.txt", "Cannot move: "},
        {"move", "client-MoveFile", "X:\\ws\\a.txt", "X:\\outside\\a.txt", "Cannot move: "},
        {"move", "client-MoveFile", "X:\\ws\\lnk\\victim.txt", "X:\\ws\\b.txt", "Cannot move: "},
        {"move", "client-MoveFile", "X:\\outside\\victim.txt", "X:\\ws\\b.txt", "No matching provider found!"},
        {"delete", "client-DeleteFile", "X:\\ws\\..\\outside\\victim.txt", "", "Cannot delete: "},
        {"delete", "client-DeleteFile", "X:\\ws\\lnk\\victim.txt", "", "Cannot delete: "},
        {"delete", "client-DeleteFile", "X:\\outside\\victim.txt", "", "No matching provider found!"},
    };
    std::vector<vxtest::VarList> calls = {{{"devEdoz", "check"}, {"clientRoot", "X:\\ws"}, {"confirm", "dm-Checked"}}};
    for (const Escape &e : escapes) {
        vxtest::VarList vars = {{"devEdoz", e.operation}, {"passFunc", e.function}, {"path", e.path},
                                {"perms", "rw"}, {"confirm", "dm-Done"}};
        if (!e.path2.empty())
            vars.push_back({"path2", e.path2});
        calls.push_back(vars);
    }
    // A file of the workspace itself is changed as asked.
    calls.push_back({{"devEdoz", "chmod"}, {"passFunc", "client-ChmodFile"}, {"path", "X:\\ws\\a.txt"},
                     {"perms", "ro"}});
    StartServer();
    vxtest::TestServer server(fixture);
    server.SetCommand("dz", [calls](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        for (const auto &vars : calls)
            c.Call("client-DevEdoz", vars);
        c.Release();
    });
    ASSERT_TRUE(server.Start());
    env.Run(server.Address(), "dz", {}, std::string("pipe:") + kPipe, ui,
            [](Client &c) { c.SetClientPath(StrPtr("")); });
    EXPECT_TRUE(server.WaitIdle(10000));

    std::string expected = before;
    const size_t mode = expected.find("ws/a.txt 644 ");
    ASSERT_NE(mode, std::string::npos) << expected;
    expected.replace(mode, 12, "ws/a.txt 444");
    EXPECT_EQ(listing(), expected);
    std::string shown;
    for (const std::string &m : ui.messages)
        shown += m + "\n";
    for (const std::string &m : ui.errors)
        shown += m + "\n";
    size_t at = 0;
    for (const Escape &e : escapes) {
        // In order, one refusal each, and never the client's own.
        at = shown.find(e.refusal, at);
        ASSERT_NE(at, std::string::npos) << e.operation << " " << e.path << "\n" << shown;
        ++at;
    }
    EXPECT_EQ(shown.find("permitted filesystem path"), std::string::npos) << shown;
    StopServer();
}

// An unpin of a file a program holds open: Vessix refuses to free it, and
// the command says why at once and fails. The mark stays set, so after the
// program closed the file the same unpin is given again, changing no
// attribute the watcher could see; it frees the file all the same.
TEST_F(PipeSyncTest, AnUnpinOfAFileInUseSaysSoAndTheSameUnpinFreesItOnceClosed)
{
    std::string reason;
    if (!WatchAndHydrate(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));

    const std::string logo = base_ + "/ws/art/logo.bin";
    const std::u16string logoPath = u"X:\\ws\\art\\logo.bin";
    // The command finds Vessix's pipe as the command-line client does.
    const std::string attrib = "ZQDEVEDOZ='pipe:" + std::string(kPipe) + "' " + VX_ATTRIB_EXE;
    std::string out;
    ASSERT_EQ(PipeSyncRun("cat '" + logo + "' >/dev/null", &out), 0) << out;
    ASSERT_EQ(bigplaceholder::ResidentBytes(logoPath), 10000);

    const int held = open(logo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(PipeSyncRun(attrib + " +u '" + logo + "'", &out), 1) << out;
    EXPECT_NE(out.find("vessix-attrib: " + logo + ": not freed: it is in use (open in another program)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("within"), std::string::npos) << out;
    EXPECT_EQ(bigplaceholder::ResidentBytes(logoPath), 10000);
    EXPECT_EQ(plat::GetFileAttributes(plat::WinPath(logoPath)) &
                  (plat::FILE_ATTRIBUTE_UNPINNED | plat::FILE_ATTRIBUTE_OFFLINE),
              plat::FILE_ATTRIBUTE_UNPINNED);
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = read(held, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    EXPECT_TRUE(content == files[1].content) << "the holder still reads the file whole";
    close(held);

    ASSERT_EQ(PipeSyncRun(attrib + " +u '" + logo + "'", &out), 0) << out;
    EXPECT_EQ(out, "U O  " + logo + "\n");
    EXPECT_EQ(bigplaceholder::ResidentBytes(logoPath), 0);
    ASSERT_EQ(PipeSyncRun("cat '" + logo + "'", &out), 0);
    EXPECT_TRUE(out == files[1].content) << out.size() << " bytes read";
    StopServer();
}

// An unpin refused because a program holds the file open frees the file
// once that program closed it, with no second unpin: held for reading, and
// for reading and writing (written nothing).
class PipeSyncInUseTest : public PipeSyncTest, public ::testing::WithParamInterface<int> {};

TEST_P(PipeSyncInUseTest, AnUnpinRefusedWhileTheFileIsOpenFreesItOnceClosed)
{
    std::string reason;
    if (!WatchAndHydrate(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));

    const std::string logo = base_ + "/ws/art/logo.bin";
    const std::u16string logoPath = u"X:\\ws\\art\\logo.bin";
    const std::string attrib = "ZQDEVEDOZ='pipe:" + std::string(kPipe) + "' " + VX_ATTRIB_EXE;
    std::string out;
    ASSERT_EQ(PipeSyncRun("cat '" + logo + "' >/dev/null", &out), 0) << out;
    ASSERT_EQ(bigplaceholder::ResidentBytes(logoPath), 10000);

    // A file synced read-only is made writable first, as its user would.
    if (GetParam() != O_RDONLY) {
        ASSERT_EQ(chmod(logo.c_str(), 0644), 0);
    }
    const int held = open(logo.c_str(), GetParam() | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(PipeSyncRun(attrib + " +u '" + logo + "'", &out), 1) << out;
    EXPECT_NE(out.find("not freed: it is in use"), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bigplaceholder::ResidentBytes(logoPath), 10000) << "freed while open";
    close(held);
    EXPECT_TRUE(PipeSyncWaitFor([&] { return bigplaceholder::ResidentBytes(logoPath) == 0; }))
        << "not freed after its close";
    ASSERT_EQ(PipeSyncRun("cat '" + logo + "'", &out), 0);
    EXPECT_TRUE(out == files[1].content) << out.size() << " bytes read";
    StopServer();
}

INSTANTIATE_TEST_SUITE_P(Access, PipeSyncInUseTest, ::testing::Values(O_RDONLY, O_RDWR),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == O_RDONLY ? "ReadOnly" : "ReadWrite");
                         });

// The command's stdout, stderr and exit status, and how long it took.
struct AttribRun {
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
};

AttribRun RunAttrib(const std::string &command, const std::string &errFile)
{
    AttribRun run;
    const auto start = std::chrono::steady_clock::now();
    char buffer[4096];
    size_t n;
    if (FILE *p = popen((command + " 2>'" + errFile + "'").c_str(), "r")) {
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            run.out.append(buffer, n);
        const int status = pclose(p);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.took = std::chrono::steady_clock::now() - start;
    if (FILE *f = fopen(errFile.c_str(), "r")) {
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            run.err.append(buffer, n);
        fclose(f);
    }
    unlink(errFile.c_str());
    return run;
}

// What a refused free must leave as it was: the resident bytes the state
// records, the blocks on disk and the content.
struct KeptFile {
    int64_t resident = -1;
    long long blocks = -1;
    std::string content;
    bool operator==(const KeptFile &) const = default;
};

KeptFile Kept(const std::string &posix, const std::u16string &path)
{
    KeptFile kept;
    kept.resident = bigplaceholder::ResidentBytes(path);
    struct stat st;
    if (stat(posix.c_str(), &st) == 0)
        kept.blocks = static_cast<long long>(st.st_blocks);
    PipeSyncRun("cat '" + posix + "'", &kept.content);
    return kept;
}

// Another program that maps a file: it reads the file whole through the
// mapping (which fetches it), closes its descriptor and holds the mapping
// until released. Its exit status tells whether the mapping read the
// expected bytes at the start and again at the end.
class MappingProgram {
public:
    bool Start(const std::string &posix, const std::string &expected)
    {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return false;
        if (pipe2(hold, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            const int fd = open(posix.c_str(), O_RDONLY);
            void *map = fd >= 0 ? mmap(nullptr, expected.size(), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
            if (fd >= 0)
                close(fd);
            const bool right = map != MAP_FAILED && memcmp(map, expected.data(), expected.size()) == 0;
            const char told = right ? '1' : '0';
            if (write(ready[1], &told, 1) != 1 || !right)
                _exit(1);
            char ignored;
            while (read(hold[0], &ignored, 1) > 0) {
            }
            _exit(memcmp(map, expected.data(), expected.size()) == 0 ? 0 : 2);
        }
        close(ready[1]);
        close(hold[0]);
        release_ = hold[1];
        char told = 0;
        const bool answered = pid_ > 0 && read(ready[0], &told, 1) == 1;
        close(ready[0]);
        return answered && told == '1';
    }

    // Lets the program go; its exit status (0: the mapping read right).
    int Release()
    {
        if (release_ >= 0)
            close(release_);
        release_ = -1;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~MappingProgram() { Release(); }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Every kind of unpin is answered at once, whether or not Vessix is asked:
// freed, an empty file (nothing to free), a file changed or emptied by the
// user since its sync, one a program has mapped, an ordinary file, a
// placeholder moved out of the workspace. A refused free leaves the file's
// state, blocks and bytes as they were; each answer comes well before the
// command's own wait for a Vessix that cannot be asked (60 s).
TEST_F(PipeSyncTest, EachUnpinIsAnsweredAtOnceWithWhatCameOfIt)
{
    std::string reason;
    if (!WatchAndHydrate(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));

    const std::string ws = base_ + "/ws/";
    std::string out;
    // Every placeholder fetched; then the user's own changes, an ordinary
    // file, and a fetched placeholder taken out of the workspace.
    // Fetched, the user's own changes, an ordinary file, and a fetched
    // placeholder taken out of the workspace.
    ASSERT_EQ(PipeSyncRun("cd '" + ws + "' && cat readme.txt art/deep/notes.txt win/dos.txt empty.txt >/dev/null && "
                          "chmod u+w win/dos.txt art/deep/notes.txt && printf more >> win/dos.txt && "
                          "truncate -s 0 art/deep/notes.txt && printf mine > plain.txt && mkdir ../keep && "
                          "mv readme.txt ../keep/readme.txt",
                          &out),
              0)
        << out;
    const std::u16string keptPath = u"X:\\keep\\readme.txt";
    ASSERT_EQ(bigplaceholder::ResidentBytes(keptPath), static_cast<int64_t>(LocalForm(files[0]).size()));
    // Another program maps art/logo.bin, never read before: its mapping
    // fetches it, and alone holds it.
    const std::string logo = ws + "art/logo.bin";
    const std::u16string logoPath = u"X:\\ws\\art\\logo.bin";
    MappingProgram mapper;
    ASSERT_TRUE(mapper.Start(logo, files[1].content));
    ASSERT_EQ(bigplaceholder::ResidentBytes(logoPath), 10000);

    struct Unpin {
        std::string relative;  // below base_
        std::u16string path;
        bool askVessix;
        int status;
        std::string said;  // on standard error, after "vessix-attrib: PATH: "
        const char *shown;  // the P and O columns shown after it
        bool refused;      // the file must stay as it was
    };
    const Unpin unpins[] = {
        {"ws/art/deep/notes.txt", u"X:\\ws\\art\\deep\\notes.txt", true, 1, "not freed: it was changed since its sync",
         "U ", true},
        {"ws/win/dos.txt", u"X:\\ws\\win\\dos.txt", true, 1, "not freed: it was changed since its sync", "U ", true},
        {"ws/art/logo.bin", logoPath, true, 1, "not freed: it is in use (open in another program)", "U ", true},
        {"ws/plain.txt", u"X:\\ws\\plain.txt", true, 1, "not freed: not a placeholder", "  ", true},
        {"keep/readme.txt", keptPath, true, 1, "not freed: it lies in no workspace Vessix serves", "U ", true},
        {"ws/empty.txt", u"X:\\ws\\empty.txt", true, 0, "empty: nothing to free", "U ", false},
        // Where Vessix cannot be asked (no pipe by that name), what it would
        // refuse is told at once all the same.
        {"ws/win/dos.txt", u"X:\\ws\\win\\dos.txt", false, 1, "not freed: it was changed since its sync", "U ", true},
        {"ws/empty.txt", u"X:\\ws\\empty.txt", false, 0, "empty: nothing to free", "U ", false},
    };
    const std::string asking = "ZQDEVEDOZ='pipe:" + std::string(kPipe) + "' " + VX_ATTRIB_EXE;
    const std::string unasked = std::string("ZQDEVEDOZ='pipe:\\\\.\\pipe\\local\\NoVessixHere' ") + VX_ATTRIB_EXE;
    for (const Unpin &u : unpins) {
        const std::string posix = base_ + "/" + u.relative;
        SCOPED_TRACE(posix + (u.askVessix ? "" : " (Vessix not asked)"));
        const KeptFile before = Kept(posix, u.path);
        const AttribRun run = RunAttrib((u.askVessix ? asking : unasked) + " +u '" + posix + "'", base_ + "/err");
        EXPECT_EQ(run.status, u.status) << run.err;
        EXPECT_EQ(run.err, "vessix-attrib: " + posix + ": " + u.said + "\n");
        EXPECT_EQ(run.out, std::string(1, u.shown[0]) + " " + u.shown[1] + "  " + posix + "\n");
        EXPECT_LT(run.took, std::chrono::seconds(20));
        if (u.refused) {
            EXPECT_TRUE(Kept(posix, u.path) == before) << "the refused free changed the file";
        }
    }
    EXPECT_EQ(mapper.Release(), 0) << "the mapping read the file's bytes throughout";

    // Unmapped, the same file is freed, also in one command with the others:
    // every path is answered, and the command fails for those refused.
    const AttribRun all =
        RunAttrib(asking + " +u '" + logo + "' '" + ws + "win/dos.txt' '" + ws + "empty.txt'", base_ + "/err");
    EXPECT_EQ(all.status, 1) << all.err;
    EXPECT_EQ(all.out, "U O  " + logo + "\nU    " + ws + "win/dos.txt\nU    " + ws + "empty.txt\n");
    EXPECT_EQ(all.err, "vessix-attrib: " + ws + "win/dos.txt: not freed: it was changed since its sync\n" +
                           "vessix-attrib: " + ws + "empty.txt: empty: nothing to free\n");
    EXPECT_LT(all.took, std::chrono::seconds(20));
    EXPECT_EQ(bigplaceholder::ResidentBytes(logoPath), 0);
    std::string read;
    ASSERT_EQ(PipeSyncRun("cat '" + logo + "'", &read), 0);
    EXPECT_TRUE(read == files[1].content) << read.size() << " bytes read";
    StopServer();
}

// A folder the user removes takes placeholders again at the next sync,
// whether or not the workspace's root was there before the first sync, and
// whether or not a watcher of the root saw the folder go: a folder known to
// be a placeholder is taken as one only while it is on disk.
TEST_F(PipeSyncTest, ARemovedFolderTakesPlaceholdersAgain)
{
    struct Uninstall {
        ~Uninstall() { VessixProvider::SetWatcherFactory(nullptr); }
    } uninstall;
    for (const bool watched : { true, false }) {
        for (const bool rootMadeBefore : { true, false }) {
            SCOPED_TRACE(std::string(watched ? "watched" : "not watched") +
                         (rootMadeBefore ? ", root made before" : ", root made by the first sync"));
            if (watched)
                VessixProvider::InstallDirectoryWatcher();
            else
                VessixProvider::SetWatcherFactory(nullptr);
            std::string out;
            ASSERT_EQ(PipeSyncRun("rm -rf '" + base_ + "/ws'", &out), 0) << out;
            if (rootMadeBefore) {
                ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
            }
            StartServer();
            vxtest::TestServer server(fixture);
            ASSERT_TRUE(server.Start());
            syncs = 0;
            ui.errors.clear();
            ASSERT_TRUE(Sync(server)) << (ui.errors.empty() ? "" : ui.errors[0]);
            ASSERT_TRUE(IsPlaceholder("art/deep/notes.txt"));

            for (const char *removed : { "art/deep", "art" }) {
                ASSERT_EQ(PipeSyncRun("rm -rf '" + base_ + "/ws/" + removed + "'", &out), 0) << out;
                ui.errors.clear();
                EXPECT_TRUE(Sync(server, { "-f" })) << removed << ": " << (ui.errors.empty() ? "" : ui.errors[0]);
                EXPECT_TRUE(IsPlaceholder("art/logo.bin")) << removed;
                EXPECT_TRUE(IsPlaceholder("art/deep/notes.txt")) << removed;
            }
            server.Stop();
            StopServer();
        }
    }
}

// The workspace's folder removed and synced again while it is served, its
// files read: the unpin of a folder of them is one request, answered by
// Vessix for the folder at once, and every file in it is freed; a file a
// program holds open is told as such, and the command fails for it alone.
TEST_F(PipeSyncTest, AFolderUnpinAfterTheRootWasSyncedAgainIsAnsweredForTheFolder)
{
    std::string reason;
    if (!WatchAndHydrate(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 34; ++i) {
        vxtest::DepotFile f;
        f.path = "//depot/many/f" + std::to_string(i) + ".bin";
        f.rev = 1;
        f.type = "binary";
        f.content = bigplaceholder::RandomBytes(static_cast<size_t>(4096 + i * 301), static_cast<uint64_t>(i + 3));
        contents["f" + std::to_string(i) + ".bin"] = f.content;
        fixture.AddFile(f);
    }
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));
    const std::string ws = base_ + "/ws";
    std::string out;
    // Removed and made again at once, as a user who starts afresh does.
    ASSERT_EQ(PipeSyncRun("rm -rf '" + ws + "' && mkdir '" + ws + "'", &out), 0) << out;
    ui.errors.clear();
    ASSERT_TRUE(Sync(server, {"-f"})) << (ui.errors.empty() ? "" : ui.errors[0])
                                      << (ui.messages.empty() ? "" : ui.messages[0]);
    ASSERT_EQ(PipeSyncRun("cat '" + ws + "'/many/* > /dev/null", &out), 0) << out;
    for (const auto &[name, content] : contents)
        ASSERT_EQ(bigplaceholder::ResidentBytes(u"X:\\ws\\many\\" + plat::Utf8ToUtf16Lenient(name)),
                  static_cast<int64_t>(content.size()))
            << name;
    // One file held open by another program.
    const std::string held = ws + "/many/f7.bin";
    const int fd = open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    const std::string asking = "ZQDEVEDOZ='pipe:" + std::string(kPipe) + "' " + VX_ATTRIB_EXE;
    const size_t asked = LinesWith("DevEdoz action: free").size();
    const AttribRun run = RunAttrib(asking + " +u '" + ws + "/many'", base_ + "/err");
    close(fd);
    EXPECT_EQ(LinesWith("DevEdoz action: free").size(), asked + 1) << "one request for the folder";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "vessix-attrib: " + held + ": not freed: it is in use (open in another program)\n");
    EXPECT_LT(run.took, std::chrono::seconds(20));
    for (const auto &[name, content] : contents) {
        const std::string posix = ws + "/many/" + name;
        const bool kept = posix == held;
        EXPECT_NE(run.out.find(std::string(kept ? "U    " : "U O  ") + posix + "\n"), std::string::npos)
            << name << ": " << run.out;
        EXPECT_EQ(bigplaceholder::ResidentBytes(u"X:\\ws\\many\\" + plat::Utf8ToUtf16Lenient(name)),
                  kept ? static_cast<int64_t>(content.size()) : 0)
            << name;
    }
    StopServer();
}

// A depot that leads its files out of the workspace through a link the sync
// itself makes: nothing outside the workspace is created, converted,
// changed or deleted, each such file fails with a clear error, and the rest
// of the sync lands.
// An archiver finds read-only placeholders as it found them when it began:
// each file's fetch on its open changes nothing it looks at afterwards (mode,
// change time, size, modification time), so tar neither complains that a file
// changed as it was read nor records another mode than a plain sync gives.
TEST_F(PipeSyncTest, TarOfReadOnlyPlaceholdersSucceedsWithTheirModes)
{
    std::string reason;
    if (!StartHydrating(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 100; ++i) {
        vxtest::DepotFile f;
        f.path = "//depot/many/f" + std::to_string(i) + ".bin";
        f.rev = 1;
        f.type = "binary";
        f.content = bigplaceholder::RandomBytes(static_cast<size_t>(4096 + i * 3001), static_cast<uint64_t>(i + 7));
        contents["many/f" + std::to_string(i) + ".bin"] = f.content;
        fixture.AddFile(f);
    }
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(StartAndSync(server));
    std::string modes;
    ASSERT_EQ(PipeSyncRun("cd '" + base_ + "/ws' && find many -type f -printf '%p %m\\n' | sort", &modes), 0);
    ASSERT_NE(modes.find("many/f0.bin 400\n"), std::string::npos) << "a binary file syncs read-only: " << modes;

    std::string out;
    EXPECT_EQ(PipeSyncRun("cd '" + base_ + "/ws' && tar cf '" + base_ + "/many.tar' many 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
    // The archive's modes are those the files had before they were read.
    std::string listed;
    ASSERT_EQ(PipeSyncRun("tar tvf '" + base_ + "/many.tar' | awk '$1 ~ /^-/ {print $6, $1}' | sort", &listed), 0);
    std::string expected;
    for (const auto &[relative, content] : contents)
        expected += relative + " -r--------\n";
    std::string sorted;
    ASSERT_EQ(PipeSyncRun("printf '" + expected + "' | sort", &sorted), 0);
    EXPECT_EQ(listed, sorted);
    std::string after;
    ASSERT_EQ(PipeSyncRun("cd '" + base_ + "/ws' && find many -type f -printf '%p %m\\n' | sort", &after), 0);
    EXPECT_EQ(after, modes);
    // And the bytes went in whole.
    ASSERT_EQ(PipeSyncRun("mkdir '" + base_ + "/x' && tar xf '" + base_ + "/many.tar' -C '" + base_ + "/x'", &out), 0)
        << out;
    for (const auto &[relative, content] : contents) {
        std::string got;
        ASSERT_EQ(PipeSyncRun("cat '" + base_ + "/x/" + relative + "'", &got), 0);
        EXPECT_TRUE(got == content) << relative;
    }
    StopServer();
}

TEST_F(PipeSyncTest, NothingIsWrittenThroughALinkTheSyncMade)
{
    const std::string victim = base_ + "/victim";
    std::string out;
    ASSERT_EQ(PipeSyncRun("mkdir -p '" + victim + "/dir' && printf mine > '" + victim + "/notes.txt' && printf keep > '" +
                              victim + "/del-me.txt' && chmod 0644 '" + victim + "/notes.txt' && chmod 0777 '" +
                              victim + "/dir'",
                          &out),
              0)
        << out;
    auto addFile = [this](const std::string &path, const char *type, const std::string &content, int rev,
                          bool deleted) {
        vxtest::DepotFile f;
        f.path = path;
        f.rev = rev;
        f.type = type;
        f.content = content;
        f.deleted = deleted;
        fixture.AddFile(f);
    };
    // ws/l/v leads to base/victim.
    addFile("//depot/l/v", "symlink", "../../victim\n", 1, false);
    struct Escape {
        const char *depotFile;
        const char *what;
    };
    const Escape escapes[] = {
        {"//depot/l/v/notes.txt", "an existing file converted"},
        {"//depot/l/v/planted.txt", "a new file"},
        {"//depot/l/v/dir/f.txt", "an existing folder converted"},
        {"//depot/l/v/newdir/g.txt", "a new folder"},
    };
    for (const Escape &e : escapes)
        addFile(e.depotFile, "text", "planted\n", 1, false);
    addFile("//depot/l/v/del-me.txt", "text", "keep", 1, false);
    addFile("//depot/l/v/del-me.txt", "text", "", 2, true);
    fixture.have["ws1"]["//depot/l/v/del-me.txt"] = vxtest::HaveEntry{1, 0};

    // The client makes the link: it may point anywhere, as a link's target
    // is only data to it.
    Tunables::Set("filesys.restrictsymlinks=0");
    struct Restore {
        ~Restore() { Tunables::Set("filesys.restrictsymlinks=1"); }
    } restore;
    StartServer();
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(Sync(server)) << "the escapes fail the sync";

    // The link is the sync's own; what lies behind it is as it was.
    char target[256] = {};
    ASSERT_GT(readlink((base_ + "/ws/l/v").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), "../../victim");
    std::string listing;
    ASSERT_EQ(PipeSyncRun("cd '" + victim + "' && find . -printf '%p %m %s\\n' | sort", &listing), 0);
    EXPECT_EQ(listing, ". 755 4096\n./del-me.txt 644 4\n./dir 777 4096\n./notes.txt 644 4\n") << listing;
    std::string content;
    ASSERT_EQ(PipeSyncRun("cat '" + victim + "/notes.txt'", &content), 0);
    EXPECT_EQ(content, "mine");
    EXPECT_FALSE(IsPlaceholderAt("X:\\victim\\notes.txt"));
    EXPECT_FALSE(IsPlaceholderAt("X:\\victim\\dir"));
    EXPECT_FALSE(IsPlaceholderAt("X:\\victim"));

    std::string errors;
    for (const std::string &m : ui.messages)
        errors += m + "\n";
    for (const std::string &m : ui.errors)
        errors += m + "\n";
    for (const Escape &e : escapes) {
        const std::string local = "X:\\ws\\l\\v\\" + std::string(e.depotFile + 12);
        std::string shown = local;
        for (char &c : shown)
            if (c == '/')
                c = '\\';
        EXPECT_NE(errors.find("Cannot create placeholder for '\\\\?\\" + shown + "': '" + shown +
                              "' leads through a symbolic link below the workspace root"),
                  std::string::npos)
            << e.what << "\n" << errors;
        EXPECT_EQ(server.Have("ws1").count(e.depotFile), 0u) << e.what;
    }
    EXPECT_NE(errors.find("Cannot delete: "), std::string::npos) << errors;
    EXPECT_EQ(server.Have("ws1").count("//depot/l/v/del-me.txt"), 1u);
    StopServer();
}

}  // namespace pipesync_test
