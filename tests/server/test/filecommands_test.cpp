// print, fstat and sync of the test server, against a bare client.
#include "server/test/rawclient.h"
#include "server/testserver.h"

#include "lib/support/tunables.h"

#include <gtest/gtest.h>

namespace filecommands_test {

using vxtest::RawClient;
using vxtest::TestServer;
using vxtest::VarList;

// Returns the first variable with that name. "<absent>" keeps a missing variable apart from one
// that is present but empty, and lets expected values in tables name absence directly.
std::string Get(const VarList &vars, const std::string &name)
{
    for (const auto &v : vars)
        if (v.first == name)
            return v.second;
    return "<absent>";
}

bool Has(const VarList &vars, const std::string &name)
{
    return Get(vars, name) != "<absent>";
}

// GoogleTest makes a new object of this class for each test, hence a new server and client. Start
// has to run first, because client is null until then.
class FileCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { Tunables::ResetAll(); }

    void Start(const std::string &fixtureText)
    {
        std::string error;
        ASSERT_TRUE(server.Fixture().Parse(fixtureText, &error)) << error;
        // The fixture is parsed before the server starts. Port 0 has the system pick a free port,
        // so the client takes the real address from server.Address() afterwards.
        ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", &error)) << error;
        client = RawClient::Connect(server.Address(), &error);
        ASSERT_TRUE(client) << error;
    }

    // Finishes the client's session, then waits for the server to go idle, so that records of late
    // answers are complete when a test reads them. A server that stays busy past the limit fails
    // the test.
    void End()
    {
        client->Final();
        ASSERT_TRUE(server.WaitIdle(5000));
    }

    // One comparison of this list checks the number, order and wording of the messages. It grows
    // from run to run until a test clears client->messages.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto &m : client->messages)
            out.push_back(m.text);
        return out;
    }

    // Declared before client, so it is destroyed after it: members go in reverse order of
    // declaration.
    TestServer server;
    std::unique_ptr<RawClient> client;
};

// --- print -------------------------------------------------------------------------

TEST_F(FileCommandsTest, PrintSendsTheFileInConfiguredPiecesWithItsDigest)
{
    Start("file //depot/f#3 type=binary fill=20 modtime=1600000000\n"
          "file //depot/f#1 text=old\n");
    vxtest::FaultKnobs knobs;
    // The sizes are used in turn and start over: 3 + 1 + 7 = 11 bytes, then 3 + 1 makes 15, and
    // the last piece is cut from 7 to the 5 bytes that remain of 20.
    knobs.writePieces = { 3, 1, 7 };
    server.SetKnobs(knobs);
    client->Run("print", { "-o-", "//depot/f#3" });
    ASSERT_EQ(client->files.size(), 1u);
    const RawClient::File &f = client->files[0];
    EXPECT_EQ(f.bytes, "abcdefghijklmnopqrst");
    EXPECT_EQ(f.pieces, (std::vector<size_t>{ 3, 1, 7, 3, 1, 5 }));
    EXPECT_TRUE(f.closed);
    EXPECT_TRUE(f.committed);
    EXPECT_TRUE(f.digestOk);
    EXPECT_EQ(Get(f.open, "path"), "-");
    EXPECT_EQ(Get(f.open, "handle"), "print");
    EXPECT_EQ(Get(f.open, "func"), "client-OpenFile");
    EXPECT_EQ(Get(f.open, "type"), "1");
    EXPECT_EQ(Get(f.open, "time"), "1600000000");
    EXPECT_EQ(Get(f.open, "fileSize"), "20");
    EXPECT_EQ(Get(f.open, "digest"), vxtest::TestFixture::Md5Hex("abcdefghijklmnopqrst"));
    // The fixture line gives neither action nor change, so defaults show here: revision 3 is
    // reported as an edit in change 3.
    EXPECT_EQ(Texts(), std::vector<std::string>{ "//depot/f#3 - edit change 3 (binary)" });
    EXPECT_EQ(client->messages[0].argCount, 5);   // depotFile, rev, action, change, type
    ASSERT_EQ(client->acks.size(), 1u);
    EXPECT_EQ(Get(client->acks[0], "handle"), "print");
    End();
    auto acks = server.Messages("dm-PrintAck");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].Get("depotFile"), "//depot/f");
    EXPECT_EQ(acks[0].Get("rev"), "3");
    EXPECT_TRUE(server.Messages("dm-PrintNack").empty());
    EXPECT_TRUE(server.Connections()[0].unhandled.empty());
}

TEST_F(FileCommandsTest, PrintWindows)
{
    Start("file //depot/f#1 type=binary fill=10000\n");
    std::string all = server.Fixture().FindFile("//depot/f")->content;
    struct Case {
        std::vector<std::string> window;
        size_t from;
        size_t count;
    };
    // Windows reaching past the end are clipped: offset 8192 with size 4096 would end at 12288, so
    // 10000 - 8192 = 1808 bytes come. An offset of 20000 is past the end and yields an empty file,
    // not an error. Size 0 means no bytes, unlike a size left out, which means up to the end.
    const Case cases[] = {
        { {}, 0, 10000 },
        { { "--size", "4096" }, 0, 4096 },
        { { "--offset", "4096" }, 4096, 10000 - 4096 },
        { { "--offset", "8192", "--size", "4096" }, 8192, 10000 - 8192 },
        { { "--offset", "100", "--size", "0" }, 100, 0 },
        { { "--offset", "20000" }, 10000, 0 },
    };
    for (const Case &k : cases) {
        // Files pile up over the runs of one client, so without this the size check below would
        // fail from the second case on.
        client->files.clear();
        std::vector<std::string> args = { "-o-", "-q" };
        args.insert(args.end(), k.window.begin(), k.window.end());
        args.push_back("//depot/f#1");
        client->Run("print", args);
        ASSERT_EQ(client->files.size(), 1u);
        const RawClient::File &f = client->files[0];
        EXPECT_EQ(f.bytes, all.substr(k.from, k.count));
        EXPECT_TRUE(f.digestOk);
        EXPECT_EQ(Get(f.open, "fileSize"), std::to_string(k.count));
    }
    EXPECT_TRUE(client->messages.empty());   // -q: no header
    End();
    auto prints = server.Prints();
    ASSERT_EQ(prints.size(), 6u);
    // Index 3 is the fourth case, as prints are recorded in the order they ran. Its digest covers
    // the clipped window of 1808 bytes, neither the whole file nor the 4096 bytes asked for.
    EXPECT_EQ(prints[3].offset, 8192);
    EXPECT_EQ(prints[3].digest, vxtest::TestFixture::Md5Hex(all.substr(8192)));
}

TEST_F(FileCommandsTest, PrintKeywordsByteOrderMarkAndBadInput)
{
    Start("file //depot/k.txt#2 type=text+k text=\"$Id$ and $Revision$\"\n"
          "file //depot/u.txt#1 type=utf8 text=u\n"
          "file //depot/gone#2 deleted\n"
          "file //depot/gone#1 text=was\n");
    // No revision is named, so the newest one, 2, is sent and appears in the expanded keywords. -K
    // in the next run leaves them as stored.
    client->Run("print", { "-o-", "-q", "//depot/k.txt" });
    client->Run("print", { "-o-", "-q", "-K", "//depot/k.txt" });
    client->Run("print", { "-o-", "-q", "-Q", "utf8", "-L", "unix", "-B", "1", "//depot/u.txt#1" });
    ASSERT_EQ(client->files.size(), 3u);
    EXPECT_EQ(client->files[0].bytes, "$Id: //depot/k.txt#2 $ and $Revision: #2 $");
    EXPECT_TRUE(client->files[0].digestOk);
    EXPECT_EQ(client->files[1].bytes, "$Id$ and $Revision$");
    EXPECT_EQ(Get(client->files[2].open, "type"), "K1") << "utf8 with unix line ends";
    EXPECT_EQ(Get(client->files[2].open, "utf8bom"), "1");
    EXPECT_FALSE(Has(client->files[0].open, "utf8bom"));

    client->Run("print", { "-o-", "//depot/gone" });
    client->Run("print", { "-o-", "//depot/none#4" });
    client->Run("print", { "-o-", "--offset", "x", "//depot/k.txt" });
    client->Run("print", { "-Z", "//depot/k.txt" });
    EXPECT_EQ(client->files.size(), 3u);
    EXPECT_EQ(Texts(), (std::vector<std::string>{ "//depot/gone - no such file(s).", "//depot/none#4 - no such file(s).",
                                                  "Invalid option: --offset x.", "Invalid option: -Z." }));
    // A path that matches nothing is only a warning, while a bad option is a failure. Index 0
    // belongs to the first of the four runs above, since the -q prints before them left no
    // messages.
    EXPECT_EQ(client->messages[0].severity, E_WARN);
    EXPECT_EQ(client->messages[2].severity, E_FAILED);
    End();
}

TEST_F(FileCommandsTest, PrintWithAWrongDigestIsDeclined)
{
    Start("file //depot/f#1 text=content\n");
    vxtest::FaultKnobs knobs;
    knobs.wrongDigestFor = "//depot/f";
    server.SetKnobs(knobs);
    client->Run("print", { "-o-", "//depot/f" });
    ASSERT_EQ(client->files.size(), 1u);
    // The content arrives whole and unchanged; only the digest sent ahead of it is wrong. The
    // client's refusal reaches the server as a dm-PrintNack in place of the ack.
    EXPECT_FALSE(client->files[0].digestOk);
    EXPECT_EQ(client->files[0].bytes, "content");
    End();
    EXPECT_TRUE(server.Messages("dm-PrintAck").empty());
    EXPECT_EQ(server.Messages("dm-PrintNack").size(), 1u);
}

TEST_F(FileCommandsTest, PrintWithoutAFileGoesToOutput)
{
    Start("file //depot/t#1 text=hello\nfile //depot/b#1 type=binary hex=00ff\n");
    client->Run("print", { "-q", "//depot/t", "//depot/b" });
    EXPECT_TRUE(client->files.empty());
    // The length is passed because the expected bytes contain a zero that would end a plain C
    // string: 5 for hello plus 2 for 00 ff makes 7. Both files run together with nothing between
    // them.
    EXPECT_EQ(client->output, std::string("hello\0\xff", 7));
    End();
}

// --- fstat -------------------------------------------------------------------------

TEST_F(FileCommandsTest, FstatTaggedRecordsWithAttributes)
{
    // The client holds the older of two revisions of a.png, so headRev (2) and haveRev (1) can be
    // told apart. The attribute value has a zero byte inside, which must not cut it short.
    Start("client ws1 root=/ws\n"
          "have ws1 //depot/d/a.png#1\n"
          "file //depot/d/a.png#2 type=binary hex=89504e47 attr-thumb=\\x89PNG\\0\\x01 modtime=1650000000\n"
          "file //depot/d/a.png#1 type=binary hex=00\n"
          "file //depot/d/b.txt#1 text=b\n");
    client->Run("fstat", { "-Oe", "//depot/d/a.png" });
    ASSERT_EQ(client->fstats.size(), 1u);
    const VarList &r = client->fstats[0];
    EXPECT_EQ(Get(r, "depotFile"), "//depot/d/a.png");
    EXPECT_EQ(Get(r, "clientFile"), "/ws/d/a.png");
    EXPECT_EQ(Get(r, "headRev"), "2");
    EXPECT_EQ(Get(r, "headType"), "binary");
    EXPECT_EQ(Get(r, "headAction"), "edit");
    EXPECT_EQ(Get(r, "headModTime"), "1650000000");
    EXPECT_EQ(Get(r, "haveRev"), "1");
    EXPECT_EQ(Get(r, "attr-thumb"), std::string("\x89PNG\0\x01", 6));
    // -Oe gives attributes but no size, while -Ol in the next run gives size and digest but no
    // attributes. Each run checks that the other's fields stay out.
    EXPECT_FALSE(Has(r, "fileSize"));

    client->fstats.clear();
    client->Run("fstat", { "-Ol", "//depot/d/..." });
    ASSERT_EQ(client->fstats.size(), 2u);
    EXPECT_FALSE(Has(client->fstats[0], "attr-thumb"));
    EXPECT_EQ(Get(client->fstats[0], "fileSize"), "4");
    // hex=89504e47 in the fixture spells the same four bytes as this literal, hence the fileSize
    // of 4.
    EXPECT_EQ(Get(client->fstats[0], "digest"), vxtest::TestFixture::Md5Hex("\x89PNG"));
    EXPECT_EQ(Get(client->fstats[1], "depotFile"), "//depot/d/b.txt");
    // With no action in the fixture, revision 1 counts as an add, while a.png at revision 2 reads
    // as an edit above.
    EXPECT_EQ(Get(client->fstats[1], "headAction"), "add");
    EXPECT_FALSE(Has(client->fstats[1], "haveRev"));

    client->Run("fstat", { "//depot/nothing" });
    EXPECT_EQ(Texts(), std::vector<std::string>{ "//depot/nothing - no such file(s)." });
    End();
}

TEST_F(FileCommandsTest, FstatFindsHeadsAndPrefixesByPath)
{
    // Revision 10 sorts before 2 as text; "a b" and "ab" share the prefix "a".
    Start("file //depot/a#2 text=two\n"
          "file //depot/a#10 text=ten\n"
          "file //depot/a#1 text=one\n"
          "file //depot/a\\x20b#1 text=x\n"
          "file //depot/ab#3 text=y\n"
          "file //depot/b#1 text=z\n");
    // Records come in path order, and a space sorts before b, so "a b" precedes "ab". The path
    // //depot/b lies outside the prefix and stays out.
    client->Run("fstat", { "//depot/a..." });
    ASSERT_EQ(client->fstats.size(), 3u);
    EXPECT_EQ(Get(client->fstats[0], "depotFile"), "//depot/a");
    EXPECT_EQ(Get(client->fstats[0], "headRev"), "10");
    EXPECT_EQ(Get(client->fstats[1], "depotFile"), "//depot/a b");
    EXPECT_EQ(Get(client->fstats[2], "depotFile"), "//depot/ab");
    EXPECT_EQ(Get(client->fstats[2], "headRev"), "3");

    client->fstats.clear();
    // Named revisions are matched exactly and a bare path means the newest. The missing #4 yields
    // a message without stopping the two that exist.
    client->Run("fstat", { "//depot/a#2", "//depot/a", "//depot/a#4" });
    ASSERT_EQ(client->fstats.size(), 2u);
    EXPECT_EQ(Get(client->fstats[0], "headRev"), "2");
    EXPECT_EQ(Get(client->fstats[1], "headRev"), "10");
    EXPECT_EQ(Texts(), std::vector<std::string>{ "//depot/a#4 - no such file(s)." });
    End();
}

// --- sync --------------------------------------------------------------------------

TEST_F(FileCommandsTest, PlainSyncSendsUpdatesAndDeletesAndKeepsTheHaveList)
{
    // One path for each outcome: a is not had and gets added, b is had at 1 and updated to 2, c is
    // had but deleted at its newest revision, and same is already current, so nothing is sent for
    // it.
    Start("client ws1 root=/ws rmdir allwrite\n"
          "have ws1 //depot/b#1\n"
          "have ws1 //depot/c#1\n"
          "have ws1 //depot/same#1\n"
          "file //depot/a#1 text=aaa modtime=1000\n"
          "file //depot/b#2 type=xtext text=bbb\n"
          "file //depot/b#1 text=b\n"
          "file //depot/c#2 deleted\n"
          "file //depot/c#1 text=c\n"
          "file //depot/same#1 text=s\n");
    client->Run("sync");
    ASSERT_EQ(client->files.size(), 2u);
    EXPECT_EQ(Get(client->files[0].open, "path"), "/ws/a");
    EXPECT_EQ(Get(client->files[0].open, "handle"), "sync");
    EXPECT_EQ(Get(client->files[0].open, "time"), "1000");
    EXPECT_EQ(Get(client->files[0].open, "perms"), "rw");
    EXPECT_EQ(Get(client->files[0].open, "type"), "0");
    EXPECT_EQ(client->files[0].bytes, "aaa");
    EXPECT_EQ(Get(client->files[1].open, "path"), "/ws/b");
    EXPECT_EQ(Get(client->files[1].open, "type"), "2");
    ASSERT_EQ(client->deletes.size(), 1u);
    EXPECT_EQ(Get(client->deletes[0], "path"), "/ws/c");
    EXPECT_TRUE(Has(client->deletes[0], "rmdir"));
    EXPECT_EQ(Get(client->deletes[0], "confirm"), "dm-SyncAck");
    // Only the two written files count here. The delete is confirmed through the function its
    // confirm variable names, so the server counts three dm-SyncAck messages at the end.
    EXPECT_EQ(client->acks.size(), 2u);
    // A delete is reported with revision 0, not with the deleted revision 2.
    EXPECT_EQ(Texts(), (std::vector<std::string>{ "//depot/a#1 - added as /ws/a", "//depot/b#2 - updating /ws/b",
                                                  "//depot/c#0 - deleted as /ws/c" }));

    client->messages.clear();
    // The first sync left nothing to do, so one message stands for the whole run and no record is
    // added, which is why SyncFiles below still holds three.
    client->Run("sync");
    EXPECT_EQ(Texts(), std::vector<std::string>{ "//... - file(s) up-to-date." });
    End();

    auto have = server.Have("ws1");
    EXPECT_EQ(have.size(), 3u);
    EXPECT_EQ(have["//depot/a"].rev, 1);
    EXPECT_EQ(have["//depot/b"].rev, 2);
    EXPECT_EQ(have.count("//depot/c"), 0u);
    auto records = server.SyncFiles();
    ASSERT_EQ(records.size(), 3u);
    for (const auto &r : records)
        EXPECT_TRUE(r.confirmed) << r.depotFile;
    EXPECT_EQ(records[2].how, "delete");
    EXPECT_EQ(server.Messages("dm-SyncAck").size(), 3u);
}

TEST_F(FileCommandsTest, SyncFailuresAreNotRecordedAsHad)
{
    Start("client ws1 root=/ws noclobber\n"
          "file //depot/a#1 text=aaa\n"
          "file //depot/b#1 text=bbb\n");
    vxtest::FaultKnobs knobs;
    knobs.wrongDigestFor = "//depot/a";
    server.SetKnobs(knobs);
    client->Run("sync", { "//depot/..." });
    ASSERT_EQ(client->files.size(), 2u);
    EXPECT_FALSE(client->files[0].digestOk);
    EXPECT_TRUE(Has(client->files[0].open, "noclobber"));
    EXPECT_FALSE(Has(client->files[0].open, "perms"));
    End();
    auto have = server.Have("ws1");
    // Sending the bytes is not enough: the have list follows the client's answer, so the refused
    // file is missing from it and its record stays unconfirmed, while b from the same sync is
    // unaffected.
    EXPECT_EQ(have.count("//depot/a"), 0u);
    EXPECT_EQ(have.count("//depot/b"), 1u);
    auto records = server.SyncFiles();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].confirmed);
    EXPECT_TRUE(records[1].confirmed);
    EXPECT_EQ(server.Messages("dm-SyncNack").size(), 1u);
}

TEST_F(FileCommandsTest, KeepClientSyncsRecordSyncTimeAndQuiet)
{
    Start("client ws1 root=/ws\n"
          "have ws1 //depot/f#3 synctime=5\n"
          "file //depot/f#3 text=x\n");
    // Revision 3 is already had, so -f is needed to have the sync act at all. -k then updates the
    // have list without sending the file, though the message still says updating.
    client->Run("sync", { "-f", "-k", "--sync-time", "1700001234", "//depot/f#3" });
    EXPECT_TRUE(client->files.empty());
    EXPECT_EQ(Texts(), std::vector<std::string>{ "//depot/f#3 - updating /ws/f" });
    // Read before End, so the new time must be on the list by the time Run returns.
    EXPECT_EQ(server.Have("ws1")["//depot/f"].syncTime, 1700001234);

    client->messages.clear();
    client->Run("sync", { "-f", "-k", "-q", "//depot/f#3" });
    EXPECT_TRUE(client->messages.empty());
    // A sync without --sync-time does not keep the earlier 1700001234 but sets the time back to 0.
    EXPECT_EQ(server.Have("ws1")["//depot/f"].syncTime, 0);
    EXPECT_EQ(server.Have("ws1")["//depot/f"].rev, 3);

    // Without -f the current file needs nothing, and -q silences the up-to-date message, so the
    // four runs from here on leave only three texts.
    client->Run("sync", { "-q", "//depot/f#3" });
    client->Run("sync", { "//depot/none" });
    client->Run("sync", { "//depot/f#9" });
    client->client = "nobody";
    client->Run("sync");
    EXPECT_EQ(Texts(), (std::vector<std::string>{ "//depot/none - no such file(s).", "//depot/f#9 - no such file(s).",
                                                  "Client 'nobody' unknown - use 'client' command to create it." }));
    End();
    auto commands = server.Commands();
    ASSERT_GE(commands.size(), 1u);
    EXPECT_EQ(commands[0].args, (std::vector<std::string>{ "-f", "-k", "--sync-time", "1700001234", "//depot/f#3" }));
    auto records = server.SyncFiles();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].how, "keep");
    EXPECT_EQ(records[0].syncTime, 1700001234);
}

// The sync time is the file's modification time as the client reads it,
// which is negative for a file dated before 1970; anything not a number is
// refused.
TEST_F(FileCommandsTest, SyncTimeTakesTheClientsSecondsOnly)
{
    // A recorded value of -1 marks a refusal, so the time -1 itself cannot be a row here.
    struct Case {
        const char *time;
        long long recorded;   // -1: refused
    };
    const Case cases[] = { { "-86400", -86400 }, { "0", 0 }, { "1700009999", 1700009999 },
                           { "x", -1 }, { "-", -1 }, { "", -1 }, { "1.5", -1 } };
    Start("client ws1 root=/ws\n"
          "have ws1 //depot/f#3 synctime=5\n"
          "file //depot/f#3 text=x\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        // The accepted rows come first, so when the refused ones run the list holds 1700009999,
        // and a time wrongly read as 0 would show up as a change.
        const long long before = server.Have("ws1")["//depot/f"].syncTime;
        client->messages.clear();
        client->Run("sync", { "-f", "-k", "--sync-time", c.time, "//depot/f#3" });
        if (c.recorded == -1) {
            EXPECT_EQ(Texts(), std::vector<std::string>{ "Invalid option: --sync-time." });
            EXPECT_EQ(server.Have("ws1")["//depot/f"].syncTime, before);
        } else {
            EXPECT_EQ(Texts(), std::vector<std::string>{ "//depot/f#3 - updating /ws/f" });
            EXPECT_EQ(server.Have("ws1")["//depot/f"].syncTime, c.recorded);
        }
    }
    End();
}

// --- full sync through a devEdoz agent ---------------------------------------------

class FullSyncTest : public FileCommandsTest {
protected:
    // In this setup new must be added and d/old deleted, while kept and lost are had at their
    // newest revision and only get checked against the workspace. The word devedoz in the client
    // line asks for this kind of sync.
    void StartFull()
    {
        Start("client ws1 root=/ws rmdir devedoz\n"
              "have ws1 //depot/d/old#1\n"
              "have ws1 //depot/kept#1\n"
              "have ws1 //depot/lost#1\n"
              "file //depot/new#2 type=binary text=NEW\n"
              "file //depot/new#1 text=n\n"
              "file //depot/d/old#2 deleted\n"
              "file //depot/d/old#1 text=o\n"
              "file //depot/kept#1 text=k\n"
              "file //depot/lost#1 text=l\n");
    }
};

TEST_F(FullSyncTest, AgentChecksAddsDeletesAndChecksFiles)
{
    StartFull();
    std::vector<VarList> seen;
    client->agent = [&](const VarList &request) -> VarList {
        seen.push_back(request);
        std::string op = Get(request, "devEdoz");
        if (op == "check")
            return { { "result", "true" },
                     { "devEdozVersion", "1" },
                     { "agentProgram", "Agent/1" },
                     { "devEdozHydratedHot", "true" },
                     { "devEdozHotFile0", "//depot/... binary" },
                     { "devEdozHotFile1", "//depot/x text" } };
        if (op == "delete")
            return { { "result", "pass" } };
        // The file reported missing is then sent by the server like an ordinary add, while kept
        // needs nothing more.
        if (op == "checkFile")
            return { { "result", "true" }, { "checkFile", Get(request, "path") == "/ws/lost" ? "missing" : "same" } };
        return { { "result", "true" } };
    };
    client->Run("sync");

    // The check comes first, then the delete before the add, as d/old sorts before new. The
    // checkFile requests are gathered in client->checks, so they do not count here.
    ASSERT_EQ(client->devEdoz.size(), 3u);
    const VarList &check = client->devEdoz[0];
    EXPECT_EQ(Get(check, "devEdoz"), "check");
    EXPECT_EQ(Get(check, "clientRoot"), "/ws");
    // Names the variables the answer may bring back; the star covers the numbered devEdozHotFile0
    // and devEdozHotFile1.
    EXPECT_EQ(Get(check, "devEdozResults"), "devEdozVersion,agentProgram,devEdozHydratedHot,devEdozHotFile*");
    const VarList &del = client->devEdoz[1];
    EXPECT_EQ(Get(del, "devEdoz"), "delete");
    EXPECT_EQ(Get(del, "path"), "/ws/d/old");
    EXPECT_EQ(Get(del, "passFunc"), "client-DeleteFile");
    EXPECT_TRUE(Has(del, "rmdir"));
    const VarList &add = client->devEdoz[2];
    EXPECT_EQ(Get(add, "devEdoz"), "add");
    EXPECT_EQ(Get(add, "path"), "/ws/new");
    EXPECT_EQ(Get(add, "depotFile"), "//depot/new");
    EXPECT_EQ(Get(add, "rev"), "2");
    EXPECT_EQ(Get(add, "digest"), vxtest::TestFixture::Md5Hex("NEW"));
    EXPECT_EQ(Get(add, "fileSize"), "3");
    EXPECT_EQ(Get(add, "type"), "binary");
    EXPECT_EQ(Get(add, "writable"), "false");
    ASSERT_EQ(client->deletes.size(), 1u);   // the agent passed the delete back
    ASSERT_EQ(client->checks.size(), 2u);
    EXPECT_EQ(Get(client->checks[0], "devEdoz"), "checkFile");
    EXPECT_EQ(Get(client->checks[0], "digest"), vxtest::TestFixture::Md5Hex("k"));
    // The file the agent found missing comes the ordinary way.
    ASSERT_EQ(client->files.size(), 1u);
    EXPECT_EQ(Get(client->files[0].open, "path"), "/ws/lost");
    EXPECT_EQ(client->files[0].bytes, "l");
    End();

    auto checkAnswers = server.Messages("dm-DevEdozCheck");
    ASSERT_EQ(checkAnswers.size(), 1u);
    EXPECT_EQ(checkAnswers[0].Get("status"), "pass");
    EXPECT_EQ(checkAnswers[0].Get("agentProgram"), "Agent/1");
    EXPECT_EQ(checkAnswers[0].Get("devEdozHotFile1"), "//depot/x text");
    auto have = server.Have("ws1");
    EXPECT_EQ(have.count("//depot/d/old"), 0u);
    EXPECT_EQ(have["//depot/new"].rev, 2);
    EXPECT_EQ(have["//depot/lost"].rev, 1);
    std::map<std::string, std::string> how;
    // Joins a path's records into one string: how, then + or - for confirmed, the status and a
    // space. The lost file has two, the check and the add that followed it.
    for (const auto &r : server.SyncFiles())
        how[r.depotFile] += r.how + (r.confirmed ? "+" : "-") + r.status + " ";
    EXPECT_EQ(how["//depot/d/old"], "devedoz-delete+ ");
    EXPECT_EQ(how["//depot/new"], "devedoz-add+pass ");
    EXPECT_EQ(how["//depot/kept"], "check+same ");
    EXPECT_EQ(how["//depot/lost"], "check+missing add+ ");
    EXPECT_TRUE(server.Connections()[0].unhandled.empty());
}

// An agent's add declares the size the file has in the workspace and what
// its print needs to write it so: the line ends of the client spec, the
// byte-order mark and keyword expansion. Links are never handed over.
TEST_F(FullSyncTest, AddsDeclareTheWorkspaceFormOfTranslatedTypes)
{
    Start("client ws1 root=/ws devedoz lineend=win\n"
          "file //depot/t#1 type=text text=\"a\\nb\\n\"\n"
          "file //depot/u8#1 type=utf8 text=\"h\\xc3\\xa9\\n\"\n"
          "file //depot/u16#1 type=xutf16 text=\"hi\\n\"\n"
          "file //depot/k#1 type=ktext text=\"$Id$\\n\"\n"
          "file //depot/b#1 type=binary text=\"a\\nb\"\n"
          "file //depot/l#1 type=symlink text=target\n");
    client->agent = [&](const VarList &) -> VarList { return { { "result", "true" } }; };
    client->Run("sync");

    std::map<std::string, VarList> adds;
    for (const VarList &request : client->devEdoz)
        if (Get(request, "devEdoz") == "add")
            adds[Get(request, "depotFile")] = request;
    // Six files but five adds: the symlink goes the ordinary way and shows up in client->files
    // below.
    ASSERT_EQ(adds.size(), 5u);
    struct Row {
        const char *depotFile, *fileSize, *lineEnd, *utf8bom, *keywords;
    };
    // Sizes count the translated bytes, not the stored ones. For u8 that is 3 for the mark, 1 for
    // h, 2 for the accented letter and 2 for CR LF, 8 in all. For u16, five units of 2 bytes make
    // 10. For k, the expanded keyword has 18 characters, and CR LF makes 20. The binary file keeps
    // its single LF, so 3.
    const Row rows[] = {
        { "//depot/t", "6", "win", "<absent>", "<absent>" },                // a CR LF b CR LF
        { "//depot/u8", "8", "win", "1", "<absent>" },                      // BOM, h, e acute, CR LF
        { "//depot/u16", "10", "win", "<absent>", "<absent>" },             // BOM, h, i, CR, LF in UTF-16
        { "//depot/k", "20", "win", "<absent>", "1" },                      // "$Id: //depot/k#1 $" CR LF
        { "//depot/b", "3", "<absent>", "<absent>", "<absent>" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.depotFile);
        const VarList &add = adds[row.depotFile];
        EXPECT_EQ(Get(add, "fileSize"), row.fileSize);
        EXPECT_EQ(Get(add, "lineEnd"), row.lineEnd);
        EXPECT_EQ(Get(add, "utf8bom"), row.utf8bom);
        EXPECT_EQ(Get(add, "keywords"), row.keywords);
    }
    ASSERT_EQ(client->files.size(), 1u);
    EXPECT_EQ(Get(client->files[0].open, "path"), "/ws/l");
    EXPECT_EQ(Get(client->files[0].open, "type"), "4");
    End();
}

// The client spec's line ends reach the type code of a plain sync, and
// print's -L those of a print, for the types whose line ends translate.
TEST_F(FileCommandsTest, LineEndSettingsInTypeCodes)
{
    Start("client ws1 root=/ws lineend=unix\n"
          "file //depot/t#1 type=text text=x\n"
          "file //depot/x#1 type=xutf8 text=x\n"
          "file //depot/b#1 type=binary text=x\n");
    client->Run("sync");
    ASSERT_EQ(client->files.size(), 3u);
    std::map<std::string, std::string> types;
    for (const auto &f : client->files)
        types[Get(f.open, "path")] = Get(f.open, "type");
    // The text code 0 gains a 1 for unix line ends, and M1 ends in the same 1. For the binary file
    // the 1 is the type itself, with no line-end digit. Below, mac gives 02, and local leaves a
    // bare 0 although the client spec says unix.
    EXPECT_EQ(types["/ws/t"], "01");
    EXPECT_EQ(types["/ws/x"], "M1");
    EXPECT_EQ(types["/ws/b"], "1");

    client->files.clear();
    client->Run("print", { "-o", "out", "-L", "mac", "//depot/t" });
    ASSERT_EQ(client->files.size(), 1u);
    EXPECT_EQ(Get(client->files[0].open, "type"), "02");
    client->files.clear();
    client->Run("print", { "-o", "out", "-L", "local", "//depot/t" });
    ASSERT_EQ(client->files.size(), 1u);
    EXPECT_EQ(Get(client->files[0].open, "type"), "0");
    client->Run("print", { "-o", "out", "-L", "dos", "//depot/t" });
    // Only the last text is compared, as the sync and the prints without -q have left messages of
    // their own.
    EXPECT_EQ(Texts().back(), "Invalid option: -L dos.");
    End();

    std::string error;
    vxtest::TestFixture bad;
    EXPECT_FALSE(bad.Parse("client ws2 lineend=dos\n", &error));
    EXPECT_NE(error.find("unknown line-end setting dos"), std::string::npos) << error;
}

TEST_F(FullSyncTest, NoAgentSendsEverythingTheOrdinaryWay)
{
    StartFull();
    // With no agent set, localStatus supplies the client's answer to the file checks. Only kept is
    // listed as same, so lost is sent again.
    client->localStatus["/ws/kept"] = "same";
    client->Run("sync");
    ASSERT_EQ(client->devEdoz.size(), 1u);   // only the check
    ASSERT_EQ(client->files.size(), 2u);
    EXPECT_EQ(Get(client->files[0].open, "path"), "/ws/new");
    EXPECT_EQ(Get(client->files[1].open, "path"), "/ws/lost");
    ASSERT_EQ(client->deletes.size(), 1u);
    EXPECT_EQ(Get(client->deletes[0], "confirm"), "dm-SyncAck");
    End();
    // Nobody answered the check, so its status is unset instead of pass, and the sync goes on
    // without the agent.
    EXPECT_EQ(server.Messages("dm-DevEdozCheck")[0].Get("status"), "unset");
    auto have = server.Have("ws1");
    EXPECT_EQ(have["//depot/new"].rev, 2);
    EXPECT_EQ(have.count("//depot/d/old"), 0u);
}

TEST_F(FullSyncTest, AgentFailuresLeaveTheHaveListAlone)
{
    StartFull();
    client->agent = [&](const VarList &request) -> VarList {
        std::string op = Get(request, "devEdoz");
        // A bare true, without version or program, is enough for the server to go on using the
        // agent.
        if (op == "check")
            return { { "result", "true" } };
        if (op == "add")
            return { { "result", "pass" } };   // nobody to pass an add to
        if (op == "delete")
            return { { "result", "fail" } };   // no answer at all
        return { { "result", "true" }, { "checkFile", "same" } };
    };
    client->Run("sync");
    // The server does not fall back to sending the new file itself when the agent's add fails.
    EXPECT_TRUE(client->files.empty());
    End();
    auto have = server.Have("ws1");
    EXPECT_EQ(have.count("//depot/new"), 0u);
    EXPECT_EQ(have["//depot/d/old"].rev, 1);
    std::map<std::string, std::string> how;
    for (const auto &r : server.SyncFiles())
        how[r.depotFile] += r.how + (r.confirmed ? "+" : "-") + r.status + " ";
    // The minus marks this record and the next as unconfirmed. The add's record carries the status
    // fail, while the delete's status is empty.
    EXPECT_EQ(how["//depot/new"], "devedoz-add-fail ");
    EXPECT_EQ(how["//depot/d/old"], "devedoz-delete- ");
    // The answer after the unanswered delete still carries its "fail".
    EXPECT_EQ(how["//depot/kept"], "check+same ");
}

} // namespace filecommands_test
