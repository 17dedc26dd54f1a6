// print of large binary files, whose pieces are gathered into full buffers
// and digested on a thread of their own: the exact bytes reach the file or the
// sink whatever the pieces, and a wrong digest or a short file still fails
// and commits nothing.
#include "recvtesthelp.h"

#include <sys/stat.h>

#include "lib/support/msgs/msgclient.h"

namespace recv_print_large_test {

using recvtest::CollectingSink;
using recvtest::SinkUser;

// Over the size from which writes are gathered, and not a whole number of
// buffers.
constexpr size_t LargeSize = 3 * (1 << 20) + 12345;

// One way of cutting up the sent content: pieces goes unchanged into the server's writePieces
// knob, and name becomes the suffix of the test's name, so it has to be unique and made of letters
// and digits.
struct PieceCase {
    const char *name;
    std::vector<long long> pieces;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PieceCase.
void PrintTo(const PieceCase &c, std::ostream *os) { *os << c.name; }

class RecvPrintLarge : public recvtest::ServerTest, public testing::WithParamInterface<PieceCase> {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        // Set before any server runs: each test calls StartServer itself, after the depot file is
        // in the fixture.
        content = recvtest::Pattern(LargeSize, 11);
        vxtest::DepotFile f;
        f.path = "//depot/big";
        f.type = "binary";
        f.content = content;
        fixture.AddFile(f);
    }

    // A file that can't be opened gives an empty string, just as an empty file does; the callers'
    // comparison with the non-empty content fails either way.
    std::string ReadFile(const std::string &path)
    {
        std::string out;
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f)
            return out;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }

    std::string content;
};

TEST_P(RecvPrintLarge, FileOnDiskHoldsExactlyTheBytes)
{
    StartServer();
    vxtest::FaultKnobs knobs;
    knobs.writePieces = GetParam().pieces;
    server->SetKnobs(knobs);
    SinkUser ui;
    Error e;
    const std::string out = root + "/out.bin";
    EXPECT_EQ(Run("print", { "-o", out, "//depot/big#1" }, &ui, &e), 0) << clienttest::Text(e) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    std::string got = ReadFile(out);
    // Compared apart from the bytes so that a failure prints two lengths; the EXPECT_TRUE below
    // keeps megabytes of binary out of the log.
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_EQ(server->Messages("dm-PrintAck").size(), 1u);
}

TEST_P(RecvPrintLarge, SinkGetsTheBytesInFullBuffers)
{
    StartServer();
    vxtest::FaultKnobs knobs;
    knobs.writePieces = GetParam().pieces;
    server->SetKnobs(knobs);
    CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    EXPECT_EQ(Run("print", { "-o-", "//depot/big#1" }, &ui, &e), 0) << ui.All();
    EXPECT_TRUE(sink.bytes == content);
    // 3158073 bytes are three buffers of 1048576 and a rest of 12345, hence four pieces even when
    // the server writes 3 << 20 bytes at once. An ASSERT, because the indexes below rely on it.
    ASSERT_EQ(sink.pieces.size(), 4u);
    EXPECT_EQ(sink.pieces[0], 1 << 20);
    EXPECT_EQ(sink.pieces[3], 12345);
}

INSTANTIATE_TEST_SUITE_P(Pieces, RecvPrintLarge,
                         testing::Values(PieceCase{ "FourKiB", { 4096 } }, PieceCase{ "Uneven", { 4093, 1, 65536, 8191 } },
                                         PieceCase{ "LargerThanABuffer", { 3 << 20 } }),
                         [](const testing::TestParamInfo<PieceCase> &info) { return info.param.name; });


// Takes over SetUp and the content but runs without a parameter, so GetParam must not be called in
// these tests.
class RecvPrintLargeFault : public RecvPrintLarge {};

TEST_F(RecvPrintLargeFault, WrongDigestCommitsNothing)
{
    StartServer();
    vxtest::FaultKnobs knobs;
    knobs.wrongDigestFor = "//depot/big";
    server->SetKnobs(knobs);
    SinkUser ui;
    Error e;
    const std::string out = root + "/out.bin";
    EXPECT_NE(Run("print", { "-o", out, "//depot/big#1" }, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_TRUE(ui.Saw(MsgClient::DigestMismatch)) << ui.All();
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0);
    EXPECT_EQ(server->Messages("dm-PrintNack").size(), 1u);
    // The stat above covers only the final name; this search also catches a leftover whose name
    // merely contains out.bin.
    std::set<std::string> tree;
    recvtest::ListTree(root, "", tree);
    for (const std::string &name : tree)
        EXPECT_EQ(name.find("out.bin"), std::string::npos) << name;
}

TEST_F(RecvPrintLargeFault, ConnectionCutMidFileCommitsNothing)
{
    StartServer();
    vxtest::FaultKnobs knobs;
    // 2097152 of the 3158073 bytes, so the cut comes after whole buffers could already have been
    // filled.
    knobs.stopAfterBytes = 2 << 20;
    server->SetKnobs(knobs);
    SinkUser ui;
    Error e;
    const std::string out = root + "/out.bin";
    EXPECT_NE(Run("print", { "-o", out, "//depot/big#1" }, &ui, &e), 0);
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0);
}

} // namespace recv_print_large_test
