// client-SendFile against the test server: the server asks for a workspace
// file and reassembles what arrives, whole or as a chunk map plus the chunks
// its own map of the older revision lacks, and checks size and MD5.
#include "recvtesthelp.h"

#include "lib/client/chunkmap.h"
#include "lib/support/digest.h"
#include "lib/support/tunables.h"

#include <sys/stat.h>

#include <map>

namespace {

using recvtest::SinkUser;

// Gives the digest as text, the form in which the client's "digest" values are compared with it
// below. The length is passed explicitly, so zero bytes in the content are hashed like any others.
std::string SendMd5(const std::string &bytes)
{
    MD5 md5;
    md5.Update(bytes.data(), static_cast<int64_t>(bytes.size()));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

// Makes repeatable bytes from a seed: the same seed gives the same bytes, and a shorter run is a
// prefix of a longer one. The tests use seed 1 for the file and seed 2 for the replaced share, so
// the two do not share chunks by construction.
std::string SendNoise(size_t n, unsigned seed)
{
    std::string out(n, '\0');
    // The shift steps below can never leave a state of zero, so the seed is offset and multiplied
    // by an odd constant; seed 0 therefore still gives a running sequence.
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 11);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// One row of the table. The last two flags are separate because a map can be sent and then be
// followed by the whole file: expectMap true with expectDelta false.
struct SendCase {
    const char *name;
    size_t size;              // of the workspace file
    double changed;           // share of the file the server's older revision lacks (1: all)
    const char *tunable;      // null: defaults
    bool offerDelta;          // the request names chunkWrite and chunkMapWrite
    bool expectMap;           // a chunk map is sent
    bool expectDelta;         // only missing chunks follow it
};

// GoogleTest finds this by argument type and shows the case by name instead of dumping the
// struct's raw bytes.
void PrintTo(const SendCase &c, std::ostream *os)
{
    *os << c.name;
}

// Shared by the table test and the single tests. The requests carry absolute paths under ws, so no
// workspace is registered in the fixture, only the directory is made.
class SendFileBase : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = root + "/ws";
        ASSERT_EQ(std::system(("mkdir -p '" + ws + "'").c_str()), 0);
    }
    void TearDown() override
    {
        // Tunables are set through static calls and outlive a test, so a case such as DeltaOff
        // would change the later ones without this reset.
        Tunables::ResetAll();
        recvtest::ServerTest::TearDown();
    }

    // Chunks the content with the client library's own ChunkMap, by way of a scratch file outside
    // ws that each call overwrites. The result is binary, so it is built from pointer and length.
    std::string MapOf(const std::string &content)
    {
        const std::string scratch = root + "/scratch";
        WriteFile(scratch, content);
        ChunkMap map;
        Error e;
        map.CreateFromPath(StrPtr(scratch.c_str()), &e);
        EXPECT_FALSE(e.Test());
        return std::string(map.Bytes().Text(), map.Bytes().ULength());
    }

    // Makes "submit" a command that sends one client-SendFile and releases the client. The server
    // must have been started already. The variables are captured by value because the handler runs
    // after this call has returned.
    void Ask(const vxtest::VarList &vars)
    {
        server->SetCommand("submit", [vars](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
            c.Call("client-SendFile", vars);
            c.Release();
        });
    }

    // The base request, without any offer of a delta. The dm- names tell the client which function
    // to answer with, and the tests then look up what arrived under those same names.
    vxtest::VarList Request(const std::string &path)
    {
        vxtest::DepotFile f;
        f.type = "binary";
        return { { "path", path },          { "type", f.TypeCode() }, { "handle", "h1" },
                 { "open", "dm-Open" },     { "write", "dm-Write" },  { "confirm", "dm-Done" },
                 { "decline", "dm-Fail" },  { "depotFile", "//depot/big.bin" }, { "depotRev", "3" },
                 { "depotChange", "30" },   { "lbrChange", "29" },    { "chunkToken", "tok" },
                 { "index", "5" } };
    }

    std::string ws;
};

class SendFile : public SendFileBase, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendFile, TheServerReassemblesTheFile)
{
    const SendCase &c = GetParam();
    if (c.tunable)
        Tunables::Set(c.tunable);
    const std::string content = SendNoise(c.size, 1);
    const std::string path = ws + "/big.bin";
    WriteFile(path, content);
    // The server's older revision: the file with a share of it replaced.
    std::string older = content;
    // With 3000000 bytes and a share of 0.05, the last 150000 bytes are replaced and the first
    // 2850000 stay common to both revisions. A share of 1.0 leaves nothing in common.
    const size_t changed = static_cast<size_t>(static_cast<double>(c.size) * c.changed);
    const std::string other = SendNoise(changed, 2);
    // The tail is replaced by the same number of bytes, so the unchanged part keeps its offsets.
    older.replace(c.size - changed, changed, other);
    const std::string serverMap = MapOf(older);

    StartServer();
    vxtest::VarList vars = Request(path);
    if (c.offerDelta) {
        vars.push_back({ "chunkWrite", "dm-Chunk" });
        vars.push_back({ "chunkMapWrite", "dm-Map" });
        vars.push_back({ "chunkMap", serverMap });
    }
    Ask(vars);
    SinkUser ui;
    Error e;
    EXPECT_EQ(Run("submit", {}, &ui, &e), 0) << ui.All() << clienttest::Text(e);
    // The client may be done before the server has handled its last messages, so the records are
    // read only once the server is idle.
    ASSERT_TRUE(server->WaitIdle(5000));

    ASSERT_EQ(server->Messages("dm-Open").size(), 1u);
    EXPECT_EQ(server->Messages("dm-Open")[0].Get("fileSize"), std::to_string(c.size));
    auto done = server->Messages("dm-Done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(server->Messages("dm-Fail").empty());
    EXPECT_EQ(done[0].Get("digest"), SendMd5(content));
    EXPECT_EQ(done[0].Get("fileSize"), std::to_string(c.size));

    // The map, when sent, is the file's own, and its last piece says so.
    auto mapPieces = server->Messages("dm-Map");
    EXPECT_EQ(!mapPieces.empty(), c.expectMap);
    if (!mapPieces.empty()) {
        std::string map;
        for (const auto &m : mapPieces) {
            map += m.Get("data");
            EXPECT_EQ(m.Get("depotFile"), "//depot/big.bin");
            EXPECT_EQ(m.Get("chunkToken"), "tok");
        }
        // Compared inside EXPECT_TRUE, so a mismatch does not print the binary map.
        EXPECT_TRUE(map == MapOf(content));
        EXPECT_EQ(mapPieces.back().Get("digest"), SendMd5(map));
        EXPECT_EQ(mapPieces.back().Get("fileSize"), std::to_string(c.size));
    }

    auto chunks = server->Messages("dm-Chunk");
    auto writes = server->Messages("dm-Write");
    // The confirmation carries "chunking" only when chunks replaced the whole file; a map alone
    // does not bring it.
    EXPECT_EQ(done[0].Has("chunking"), c.expectDelta);
    if (c.expectDelta) {
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(done[0].Get("index"), "5");
        // Rebuild as the server would: every chunk of the client's map comes
        // from the chunks sent, else from the older revision by digest.
        std::map<std::string, std::string> have;
        {
            // Indexes the older revision by chunk digest. Two chunks with one digest overwrite
            // each other, which does no harm as their bytes are the same.
            ChunkMap oldMap(StrPtr(serverMap.data(), static_cast<int>(serverMap.size())), &e);
            ChunkEntry entry;
            while (oldMap.Next(entry))
                have[entry.digest.Text()] = older.substr(static_cast<size_t>(entry.offset), entry.length);
        }
        long long chunkBytes = 0;
        for (const auto &m : chunks) {
            EXPECT_EQ(m.Get("handle"), "h1");
            EXPECT_EQ(m.Get("hashType"), "0");
            have[m.Get("hash")] = m.Get("data");
            chunkBytes += static_cast<long long>(m.Get("data").size());
            EXPECT_EQ(m.Get("size"), std::to_string(m.Get("data").size()));
        }
        const std::string clientMap = MapOf(content);
        ChunkMap map(StrPtr(clientMap.data(), static_cast<int>(clientMap.size())), &e);
        std::string rebuilt;
        ChunkEntry entry;
        // A digest that was neither sent nor known yields an empty string here, so a missing chunk
        // makes the result too short and the comparison below fails.
        while (map.Next(entry))
            rebuilt += have[entry.digest.Text()];
        EXPECT_TRUE(rebuilt == content) << "rebuilt from the chunks sent and the older revision";
        // For 3000000 bytes the chunks must stay under 1500000. The change is only 150000 bytes,
        // which leaves ample room for chunks that reach across its edge.
        EXPECT_LT(chunkBytes * 2, static_cast<long long>(c.size)) << "fewer bytes than the whole file";
    } else {
        EXPECT_TRUE(chunks.empty());
        std::string whole;
        for (const auto &m : writes) {
            EXPECT_EQ(m.Get("handle"), "h1");
            whole += m.Get("data");
        }
        EXPECT_TRUE(whole == content) << "sent whole";
    }
}

// The two large files with default tunables differ only in the share changed: both bring a map,
// but at 0.95 the whole file follows. Either tunable at zero, or a request without the chunk
// functions, suppresses the map too.
const SendCase SendCases[] = {
    { "SmallFileSentWhole", 100, 1.0, nullptr, true, false, false },
    { "LargeFileMostlyKnown", 3000000, 0.05, nullptr, true, true, true },
    { "LargeFileMostlyNew", 3000000, 0.95, nullptr, true, true, false },
    { "DeltaOff", 3000000, 0.05, "net.delta.transfer.minsize=0", true, false, false },
    { "ThresholdZero", 3000000, 0.05, "net.delta.transfer.threshold=0", true, false, false },
    { "NoDeltaOffered", 3000000, 0.05, nullptr, false, false, false },
};

INSTANTIATE_TEST_SUITE_P(Sends, SendFile, ::testing::ValuesIn(SendCases),
                         [](const ::testing::TestParamInfo<SendCase> &info) { return std::string(info.param.name); });

class SendFileSame : public SendFileBase {};

// Each row offers one way to find the file unchanged, and the client must then confirm with status
// "same" without opening or writing. In the first row "ABC" is echoed although it is not the
// file's MD5. In the last, serverDigest does not match, so pendingDigest alone decides.
TEST_F(SendFileSame, EqualContentIsNotSent)
{
    const std::string content = SendNoise(5000, 3);
    const std::string path = ws + "/big.bin";
    WriteFile(path, content);
    struct Case {
        const char *name;
        vxtest::VarList extra;
        const char *answered;   // the digest in the answer
    };
    // The table below keeps pointers into this string, so it has to outlive the table.
    const std::string md5 = SendMd5(content);
    const Case cases[] = {
        { "skipDigestCheck", { { "skipDigestCheck", "ABC" } }, "ABC" },
        { "serverDigest", { { "serverDigest", md5 } }, md5.c_str() },
        { "pendingDigest", { { "serverDigest", std::string(32, '0') }, { "pendingDigest", md5 } }, md5.c_str() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        vxtest::VarList vars = Request(path);
        vars.insert(vars.end(), c.extra.begin(), c.extra.end());
        Ask(vars);
        SinkUser ui;
        Error e;
        EXPECT_EQ(Run("submit", {}, &ui, &e), 0) << ui.All();
        ASSERT_TRUE(server->WaitIdle(5000));
        EXPECT_TRUE(server->Messages("dm-Open").empty());
        EXPECT_TRUE(server->Messages("dm-Write").empty());
        auto done = server->Messages("dm-Done");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].Get("status"), "same");
        EXPECT_EQ(done[0].Get("digest"), c.answered);
        // A new server for every row starts with empty records, so the counts above belong to one
        // row only.
        server->Stop();
        server.reset();
    }
}

// The open message is still expected once; the failure shows in the decline function arriving in
// place of the confirm, and in the command's result.
TEST_F(SendFileSame, AMissingFileIsDeclined)
{
    StartServer();
    Ask(Request(ws + "/nothing.bin"));
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("submit", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(server->Messages("dm-Open").size(), 1u);
    EXPECT_EQ(server->Messages("dm-Fail").size(), 1u);
    EXPECT_TRUE(server->Messages("dm-Done").empty());
}

} // namespace
