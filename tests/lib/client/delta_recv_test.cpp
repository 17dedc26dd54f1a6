// Delta reception against the test server: the server sends its chunk map of
// a new revision (whole, or in client-WriteVarPartial pieces), the client
// answers with the digests it lacks, the server sends only those chunks and
// the client rebuilds the file from its old copy. The server side of the
// exchange is scripted here on the test server's command and reply hooks.
#include "recvtesthelp.h"

#include "lib/client/chunkmap.h"
#include "lib/support/blake3digest.h"
#include "lib/support/digest.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/tunables.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace {

using recvtest::SinkUser;

std::string DeltaMd5(const std::string &bytes)
{
    MD5 md5;
    // The length is passed along, so NUL bytes in file content count like others.
    md5.Update(bytes.data(), static_cast<int64_t>(bytes.size()));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

// Noise that no two nearby windows share.
std::string DeltaNoise(size_t n, unsigned seed)
{
    std::string out(n, '\0');
    // The steps below turn a zero state into zero again, so the start must not be zero. Adding 3
    // keeps the factor nonzero for small seeds, including 0, and a given seed yields the same
    // bytes in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 3);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// The server's half of a delta sync of one file.
struct DeltaScript {
    std::string path;            // workspace path
    std::string content;         // the new revision
    std::string mapBytes;        // its chunk map
    // Filled by Prepare and searched by digest when the client asks, to find the offset and length
    // of the bytes to send.
    std::vector<ChunkEntry> entries;
    size_t pieceSize = 0;        // >0: the map goes in pieces of this size
    bool damageChunks = false;   // send chunks whose data is not their digest

    // What happened.
    std::mutex mutex;
    // Grows over several answer messages; its size tells when the last batch is in.
    std::vector<std::string> asked;   // digests the client asked for
    std::vector<int> batches;         // digests per answer message
    std::string status;               // of the (last) answer
    bool digestChecked = false;       // the last answer's "digest" matched
    long long chunkBytesSent = 0;
    bool wholeSent = false;
};

// Runs a delta sync of ws/big.bin. A test calls Prepare, StartServer, Script and then Run, and
// waits for the server to be idle before it reads the script's results. The script has to outlive
// the server's handlers, which keep a pointer to it.
class DeltaRecv : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = root + "/ws";
        ASSERT_EQ(std::system(("mkdir -p '" + ws + "'").c_str()), 0);
        vxtest::FixtureClient client;
        client.name = "ws1";
        client.root = ws;
        client.user = "alice";
        fixture.clients["ws1"] = client;
    }
    void TearDown() override
    {
        // Tunables outlive a single test, so values set by one are dropped before the next.
        Tunables::ResetAll();
        recvtest::ServerTest::TearDown();
    }

    // Prepares the script for a new revision of ws/big.bin.
    void Prepare(DeltaScript &s, const std::string &content)
    {
        s.path = ws + "/big.bin";
        s.content = content;
        // The server's copy lies beside the workspace, not in it, so it does not show up when a
        // test lists the workspace tree.
        const std::string scratch = root + "/server-copy";
        WriteFile(scratch, content);
        ChunkMap map;
        Error e;
        map.CreateFromPath(StrPtr(scratch.c_str()), &e);
        ASSERT_FALSE(e.Test());
        // The map is binary, so it is copied by length and not as a C string.
        s.mapBytes.assign(map.Bytes().Text(), map.Bytes().ULength());
        ChunkEntry entry;
        // Reading starts from the first entry again, whatever position building the map left
        // behind.
        map.Rewind();
        while (map.Next(entry))
            s.entries.push_back(entry);
    }

    // Installs the "dsync" command and its reply handler on the server.
    void Script(DeltaScript &s)
    {
        // The handlers below keep this address, not a copy, so that the test can see what they
        // record.
        DeltaScript *script = &s;
        server->SetCommand("dsync", [script](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
            // The client sends its answer to the function named in "confirm", and gives "index"
            // back unchanged.
            vxtest::VarList ask = { { "path", script->path }, { "index", "7" }, { "confirm", "dm-ChunkMap" } };
            if (script->pieceSize) {
                const size_t size = script->mapBytes.size();
                // Rounds up so that a short last piece counts: 2500 bytes in pieces of 1000 give
                // (2500 + 999) / 1000 = 3.
                const size_t count = (size + script->pieceSize - 1) / script->pieceSize;
                for (size_t i = 0; i < count; ++i) {
                    const size_t at = i * script->pieceSize;
                    // Each piece carries its own offset and the total size. Sequence numbers start
                    // at 0, so the last one is count - 1.
                    c.Call("client-WriteVarPartial",
                           { { "handle", "cmap" },
                             { "data", script->mapBytes.substr(at, script->pieceSize) },
                             { "offset", std::to_string(at) },
                             { "size", std::to_string(size) },
                             { "sequence", std::to_string(i) },
                             { "count", std::to_string(count) } });
                }
                // The pieces were collected under this handle, so the request names it in place of
                // the map itself.
                ask.push_back({ "chunkMapHandle", "cmap" });
            } else {
                ask.push_back({ "chunkMap", script->mapBytes });
            }
            c.Call("client-ChunkMap", ask);
        });
        // Called once for each answer message. It gathers digests until the announced total is
        // reached, and only then opens, writes and closes the file and asks for the
        // acknowledgement.
        server->SetFunction("dm-ChunkMap", [script](vxtest::TestServerConnection &c, const vxtest::ReceivedMessage &m) {
            std::lock_guard<std::mutex> lock(script->mutex);
            script->status = m.Get("status");
            if (script->status == "exists") {
                const std::string data = m.Get("data");
                // The digests come joined together, 64 characters each, with no separator between
                // them.
                for (size_t at = 0; at + 64 <= data.size(); at += 64)
                    script->asked.push_back(data.substr(at, 64));
                script->batches.push_back(std::stoi(m.Get("count")));
                // More batches follow. Returning without Release leaves the command open: with a
                // total of 150 and 64 digests gathered, the handler waits for the next message.
                if (static_cast<int>(script->asked.size()) < std::stoi(m.Get("total")))
                    return;
                // The client's "digest" covers the digests of all batches in order, so it can be
                // compared only once the last one is in.
                std::string all;
                for (const std::string &d : script->asked)
                    all += d;
                script->digestChecked = m.Get("digest") == DeltaMd5(all);
            }
            vxtest::DepotFile f;
            f.type = "binary";
            // Size and digest describe the whole new revision, even when only some of its chunks
            // follow.
            c.Call("client-OpenFile", { { "path", script->path },
                                        { "handle", "sync" },
                                        { "type", f.TypeCode() },
                                        { "fileSize", std::to_string(script->content.size()) },
                                        { "digest", DeltaMd5(script->content) } });
            if (script->status == "exists") {
                // Chunks go out in the order they were asked for, which need not be their order in
                // the file.
                for (const std::string &want : script->asked) {
                    for (const ChunkEntry &entry : script->entries) {
                        if (want != entry.digest.Text())
                            continue;
                        std::string data = script->content.substr(static_cast<size_t>(entry.offset), entry.length);
                        // Only the data changes. The length and the "hash" sent with it stay
                        // right, so the client can notice the damage only by hashing the data.
                        if (script->damageChunks)
                            data[0] = static_cast<char>(~data[0]);
                        script->chunkBytesSent += static_cast<long long>(data.size());
                        c.Call("client-WriteFileChunks",
                               { { "handle", "sync" }, { "path", script->path }, { "hash", want }, { "data", data } });
                        // A digest that occurs several times in the map is sent for its first
                        // entry only; the client has to write it at the other places itself.
                        break;
                    }
                }
            } else {
                // Reached for every status but "exists". That includes "same", so the script sends
                // the whole content for an unchanged file too.
                script->wholeSent = true;
                c.Call("client-WriteFile", { { "handle", "sync" }, { "data", script->content } });
            }
            c.Call("client-CloseFile", { { "handle", "sync" }, { "commit", "" } });
            // The client answers with dm-DeltaAck when the file went well and with dm-DeltaNack
            // when it did not; tests count these messages.
            c.Call("client-Ack", { { "handle", "sync" }, { "confirm", "dm-DeltaAck" }, { "decline", "dm-DeltaNack" } });
            // Ends the command, which is what lets the client's Run return.
            c.Release();
        });
    }

    std::string ws;
};

TEST_F(DeltaRecv, OnlyMissingChunksTravelAndTheFileIsRebuilt)
{
    struct Case {
        const char *name;
        size_t pieceSize;   // 0: the map in one variable
    };
    // The last piece size, 1048576, is larger than the map, so count becomes 1 and the piece path
    // runs with a single message.
    const Case cases[] = { { "map whole", 0 }, { "map in pieces", 1000 }, { "map in one piece", 1 << 20 } };
    const std::string old = DeltaNoise(4000000, 1);
    std::string edited = old;
    for (size_t i = 2000000; i < 2000020; ++i)
        edited[i] = static_cast<char>(~edited[i]);
    // The insertion moves all later bytes by 3000, so the inverted bytes from 2000000 now begin at
    // 2003000. Old chunks behind it are usable only if they are found by content and not by
    // offset.
    edited.insert(600000, DeltaNoise(3000, 2));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the file read-only, as a sync writes it.
        std::remove((ws + "/big.bin").c_str());
        WriteFile(ws + "/big.bin", old);
        DeltaScript script;
        Prepare(script, edited);
        script.pieceSize = c.pieceSize;
        StartServer();
        Script(script);
        SinkUser ui;
        Error e;
        EXPECT_EQ(Run("dsync", {}, &ui, &e), 0) << ui.All() << clienttest::Text(e);
        // The server's handlers fill the script, so its fields are read only after the server has
        // finished.
        ASSERT_TRUE(server->WaitIdle(5000));

        EXPECT_EQ(script.status, "exists");
        EXPECT_TRUE(script.digestChecked);
        EXPECT_GE(script.asked.size(), 1u);
        // There are two separate edits; allowing each to touch two neighbouring chunks gives 4.
        EXPECT_LE(script.asked.size(), 4u) << "of " << script.entries.size() << " chunks";
        // The new revision has 4003000 bytes, so fewer than 2001500 may be sent.
        EXPECT_LT(script.chunkBytesSent * 2, static_cast<long long>(edited.size()))
            << "a small edit moves far fewer bytes than the file";
        EXPECT_TRUE(ReadFile(ws + "/big.bin") == edited) << "the rebuilt file is the new revision";
        EXPECT_EQ(server->Messages("dm-DeltaAck").size(), 1u);
        std::set<std::string> tree;
        recvtest::ListTree(ws, "", tree);
        // Nothing but the target may remain, so a temporary file left from rebuilding would fail
        // here.
        EXPECT_EQ(tree, std::set<std::string>{ "big.bin" });
        // The next case starts its own server, whose handlers point to that case's script; this
        // one must be gone before its script is.
        server->Stop();
        server.reset();
    }
}

TEST_F(DeltaRecv, ChunksFoundElsewhereAreCopiedAndRepeatsWrittenEverywhere)
{
    // The new revision begins with a chunk-sized block the old file has
    // further on, and repeats a new block three times.
    const std::string old = DeltaNoise(3000000, 3);
    const std::string fresh = DeltaNoise(1024000, 4);
    // The result has 1024000 + 3000000 + 3 * 1024000 = 7096000 bytes. The first block can be
    // copied from offset 2000000 of the old file, and the old file itself now begins at 1024000.
    const std::string edited = old.substr(2000000, 1024000) + old + fresh + fresh + fresh;
    WriteFile(ws + "/big.bin", old);
    DeltaScript script;
    Prepare(script, edited);
    StartServer();
    Script(script);
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("dsync", {}, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    // A set drops repeats, so equal sizes mean that no digest was asked for twice.
    std::set<std::string> distinct(script.asked.begin(), script.asked.end());
    EXPECT_EQ(distinct.size(), script.asked.size()) << "each digest asked for once";
    // The bound is 1024000 + 2048000 = 3072000 bytes, the size of the three repeats together.
    // Sending the new block once for each repeat would reach it and fail.
    EXPECT_LT(script.chunkBytesSent, static_cast<long long>(fresh.size() + 2 * 1024000));
    EXPECT_TRUE(ReadFile(ws + "/big.bin") == edited);
}

TEST_F(DeltaRecv, AnUnchangedFileIsAnsweredSame)
{
    const std::string old = DeltaNoise(1500000, 5);
    WriteFile(ws + "/big.bin", old);
    DeltaScript script;
    Prepare(script, old);
    StartServer();
    Script(script);
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("dsync", {}, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    // The script sends the content even after "same", so the proof is in the answer and not in the
    // file.
    EXPECT_EQ(script.status, "same");
    EXPECT_TRUE(script.asked.empty());
    auto answers = server->Messages("dm-ChunkMap");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Get("index"), "7");
    // The variable may be present but must then be empty, as there is nothing to ask for.
    EXPECT_FALSE(answers[0].Has("data") && !answers[0].Get("data").empty());
}

// With a client path, a file outside it is never read for chunks: its
// content could come back inside a workspace file.
TEST_F(DeltaRecv, NoChunksAreTakenFromAFileOutsideTheClientPath)
{
    const std::string secret = DeltaNoise(1500000, 5);
    WriteFile(root + "/secret.bin", secret);
    env.Set("ZQCLIENTPATH", ws);
    env.Set("TEMP", ws + "/tmp");  // not the /tmp the secret lies under
    DeltaScript script;
    Prepare(script, secret);
    // Set after Prepare, which points the script at ws/big.bin. The map fits the outside file
    // exactly, so only its place can be the reason for refusing it.
    script.path = root + "/secret.bin";
    StartServer();
    Script(script);
    SinkUser ui;
    Error e;
    // The exit code is left unchecked; what counts is the status, that no digests were asked for,
    // and that the file is unchanged.
    Run("dsync", {}, &ui, &e);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_NE(script.status.find("is not inside permitted filesystem path " + ws), std::string::npos)
        << script.status;
    EXPECT_TRUE(script.asked.empty());
    EXPECT_EQ(ReadFile(root + "/secret.bin"), secret);
}

TEST_F(DeltaRecv, WholeFileWhenDeltaDoesNotPay)
{
    struct Case {
        const char *name;
        const char *tunable;   // null: none
        bool haveOld;
        const char *status;
    };
    // The status explains why no chunks are asked for. In the last row no old chunk fits, so 100
    // percent would have to travel, which is above the threshold of 90.
    const Case cases[] = {
        { "disabled by minsize", "net.delta.transfer.minsize=0", true, "Delta Transfer disabled" },
        { "disabled by threshold", "net.delta.transfer.threshold=0", true, "Delta Transfer disabled" },
        { "no local file", nullptr, false, "missing" },
        { "everything changed", nullptr, true, "net.delta.transfer.threshold set/actual 90/100" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tunable of the row before, which would otherwise disable the transfer in the
        // later rows as well.
        Tunables::ResetAll();
        if (c.tunable)
            Tunables::Set(c.tunable);
        // Removes the file written by the previous row. For the row without a local file this also
        // sets up the case.
        std::system(("rm -f '" + ws + "/big.bin'").c_str());
        if (c.haveOld)
            WriteFile(ws + "/big.bin", DeltaNoise(1500000, 6));
        // Seed 7 against seed 6 gives two files of equal size with no common content.
        DeltaScript script;
        Prepare(script, DeltaNoise(1500000, 7));
        StartServer();
        Script(script);
        SinkUser ui;
        Error e;
        EXPECT_EQ(Run("dsync", {}, &ui, &e), 0) << ui.All();
        ASSERT_TRUE(server->WaitIdle(5000));
        EXPECT_EQ(script.status, c.status);
        EXPECT_TRUE(script.wholeSent);
        EXPECT_TRUE(ReadFile(ws + "/big.bin") == script.content);
        server->Stop();
        server.reset();
    }
}

TEST_F(DeltaRecv, ADamagedChunkFailsTheFile)
{
    const std::string old = DeltaNoise(2000000, 8);
    std::string edited = old;
    edited[1000000] = static_cast<char>(~edited[1000000]);
    WriteFile(ws + "/big.bin", old);
    DeltaScript script;
    Prepare(script, edited);
    // Set after Prepare, so the map describes the good content and only the chunk on its way is
    // damaged.
    script.damageChunks = true;
    StartServer();
    Script(script);
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("dsync", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_TRUE(ui.Saw(MsgClient::ChunkDamaged)) << ui.All();
    // The failed rebuild must not have touched the target, which still holds the content from
    // before the command.
    EXPECT_TRUE(ReadFile(ws + "/big.bin") == old) << "the old file stays";
    EXPECT_EQ(server->Messages("dm-DeltaNack").size(), 1u);
    std::set<std::string> tree;
    recvtest::ListTree(ws, "", tree);
    EXPECT_EQ(tree, std::set<std::string>{ "big.bin" });
}

TEST_F(DeltaRecv, ChunksWithoutAMapFailTheFile)
{
    const std::string old = DeltaNoise(300000, 9);
    WriteFile(ws + "/big.bin", old);
    StartServer();
    // The handler takes a copy of the path, so it does not depend on the test's local variable.
    const std::string path = ws + "/big.bin";
    server->SetCommand("chunks", [path](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        vxtest::DepotFile f;
        f.type = "binary";
        c.Call("client-OpenFile", { { "path", path }, { "handle", "sync" }, { "type", f.TypeCode() }, { "fileSize", "5" } });
        // No client-ChunkMap came before, so the client has no map for this file. The five bytes
        // match the announced size, which leaves the missing map as the reason to fail.
        c.Call("client-WriteFileChunks", { { "handle", "sync" }, { "path", path }, { "hash", std::string(64, 'A') }, { "data", "hello" } });
        c.Call("client-CloseFile", { { "handle", "sync" }, { "commit", "" } });
        c.Call("client-Ack", { { "handle", "sync" }, { "confirm", "dm-DeltaAck" }, { "decline", "dm-DeltaNack" } });
        c.Release();
    });
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("chunks", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_TRUE(ui.Saw(MsgClient::ChunkWithoutMap)) << ui.All();
    EXPECT_TRUE(ReadFile(path) == old);
    EXPECT_EQ(server->Messages("dm-DeltaNack").size(), 1u);
}

TEST_F(DeltaRecv, DigestsGoBackInBatches)
{
    // 150 chunks of a map the local file lacks entirely; with the smallest
    // buffer a message carries 4096 / 64 = 64 digests.
    Tunables::Set("filesys.bufsize=4096");
    // All 150 chunks are missing, which is 100 percent. The threshold of 90 seen in the whole file
    // test would refuse that, so it is raised to 100.
    Tunables::Set("net.delta.transfer.threshold=100");
    WriteFile(ws + "/big.bin", "local");
    // Builds a map by hand: one zero byte, then 36 bytes for each chunk (length and digest), then
    // a digest over all of it. That makes 1 + 150 * 36 + 32 = 5433 bytes.
    std::string map(1, '\0');
    for (int i = 0; i < 150; ++i) {
        const uint32_t length = 1000;
        // The length goes lowest byte first: 1000 is 0x3E8, stored as E8 03 00 00.
        for (int b = 0; b < 4; ++b)
            map.push_back(static_cast<char>(length >> (8 * b)));
        // Hashing a different name for each entry gives 150 distinct digests without any chunk
        // data behind them.
        const std::string name = "chunk" + std::to_string(i);
        unsigned char digest[32];
        Blake3Digest::Hash(name.data(), static_cast<uint32_t>(name.size()), digest);
        map.append(reinterpret_cast<const char *>(digest), 32);
    }
    unsigned char trailer[32];
    // The trailer covers every byte before it, so it can be computed only after the last entry is
    // in place.
    Blake3Digest::Hash(map.data(), static_cast<uint32_t>(map.size()), trailer);
    map.append(reinterpret_cast<const char *>(trailer), 32);

    StartServer();
    const std::string path = ws + "/big.bin";
    server->SetCommand("ask", [path, map](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-ChunkMap", { { "path", path }, { "index", "3" }, { "confirm", "dm-ChunkMap" }, { "chunkMap", map } });
        // The command ends at once and no handler replies; the test reads the answers from the
        // messages the server recorded.
        c.Release();
    });
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("ask", {}, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    auto answers = server->Messages("dm-ChunkMap");
    ASSERT_EQ(answers.size(), 3u);
    // 150 digests at 64 a message give 64 + 64 + 22.
    const char *counts[] = { "64", "64", "22" };
    std::string all;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[i].Get("count"), counts[i]);
        EXPECT_EQ(answers[i].Get("total"), "150");
        EXPECT_EQ(answers[i].Get("status"), "exists");
        EXPECT_EQ(answers[i].Get("index"), "3");
        // Only the last message carries the digest over all batches.
        EXPECT_EQ(answers[i].Has("digest"), i == 2);
        all += answers[i].Get("data");
    }
    EXPECT_EQ(all.size(), 150u * 64);
    EXPECT_EQ(answers[2].Get("digest"), DeltaMd5(all));
}

TEST_F(DeltaRecv, PiecesOutOfBoundsAreRefused)
{
    struct Case {
        const char *name;
        const char *offset;
        const char *size;
        const char *count;
        std::string data;
    };
    // Each row breaks one rule. In "past the end" 98 + 3 = 101 exceeds the size 100. In the
    // overflow row the offset is the largest signed 64-bit number, so adding the length first
    // would wrap around. With a count of 0 even the piece with sequence 0 is one too many.
    const Case cases[] = {
        { "negative offset", "-10", "100", "1", "abc" },
        { "past the end", "98", "100", "1", "abc" },
        { "offset plus length overflows", "9223372036854775807", "100", "1", "abc" },
        { "negative size", "0", "-5", "1", "abc" },
        { "size beyond any map", "0", "4294967295", "1", "abc" },
        { "more pieces than announced", "0", "100", "0", "abc" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        vxtest::VarList piece = { { "handle", "cmap" }, { "data", c.data },     { "offset", c.offset },
                                  { "size", c.size },   { "sequence", "0" },    { "count", c.count } };
        // The command is set again in each case because each case starts a new server.
        server->SetCommand("pieces", [piece](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
            conn.Call("client-WriteVarPartial", piece);
            conn.Release();
        });
        SinkUser ui;
        Error e;
        EXPECT_NE(Run("pieces", {}, &ui, &e), 0);
        EXPECT_TRUE(ui.Saw(MsgClient::OutOfBounds)) << ui.All();
        server->Stop();
        server.reset();
    }
}

} // namespace
