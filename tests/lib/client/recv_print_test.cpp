// print -o- against the test server: the content reaches a sink exactly, in
// any window, whatever the pieces it arrives in, and nothing is written to
// the disk.
#include "recvtesthelp.h"
#include <unistd.h>
#include <thread>
#include <sys/stat.h>
#include <fcntl.h>

#include <cctype>
#include <cstdio>

#include "lib/support/msgs/msgclient.h"
#include "lib/support/tunables.h"

namespace recv_print_test {

using recvtest::CollectingSink;
using recvtest::SinkUser;

constexpr size_t FileSize = 300007;

class RecvPrint : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        content = recvtest::Pattern(FileSize);
        for (int rev = 1; rev <= 3; ++rev) {
            vxtest::DepotFile f;
            f.path = "//depot/f";
            f.rev = rev;
            f.type = "binary";
            f.content = rev == 3 ? content : recvtest::Pattern(1000 * rev, rev);
            fixture.AddFile(f);
        }
        vxtest::DepotFile text;
        text.path = "//depot/t.txt";
        text.type = "text";
        text.content = "line one\nline two\n";
        fixture.AddFile(text);
    }

    std::set<std::string> Tree()
    {
        std::set<std::string> out;
        recvtest::ListTree(root, "", out);
        return out;
    }

    std::string content;
};

TEST_F(RecvPrint, WholeFileReachesTheSinkAndNothingTheDisk)
{
    StartServer();
    CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    std::set<std::string> before = Tree();
    EXPECT_EQ(Run("print", { "-o-", "//depot/f#3" }, &ui, &e), 0) << clienttest::Text(e) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));

    EXPECT_EQ(sink.bytes.size(), content.size());
    EXPECT_TRUE(sink.bytes == content);
    EXPECT_EQ(sink.opens, 1);
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(sink.openPath, "-");
    EXPECT_EQ(sink.sizeHint, static_cast<int64_t>(FileSize));
    // The server's uneven pieces arrive as they were sent.
    ASSERT_GE(sink.pieces.size(), 4u);
    EXPECT_EQ(sink.pieces[0], 4093);
    EXPECT_EQ(sink.pieces[1], 1);

    EXPECT_EQ(server->Messages("dm-PrintAck").size(), 1u);
    EXPECT_TRUE(server->Messages("dm-PrintNack").empty());
    EXPECT_EQ(Tree(), before);
}

struct Window {
    long long offset;
    long long size;  // -1: to the end
};

class RecvPrintWindow : public RecvPrint, public testing::WithParamInterface<Window> {};

TEST_P(RecvPrintWindow, DeliversExactlyTheWindow)
{
    const Window w = GetParam();
    StartServer();
    CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    std::vector<std::string> args = { "-o-", "--offset", std::to_string(w.offset) };
    if (w.size >= 0) {
        args.push_back("--size");
        args.push_back(std::to_string(w.size));
    }
    args.push_back("//depot/f#3");
    EXPECT_EQ(Run("print", args, &ui, &e), 0) << clienttest::Text(e) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));

    size_t from = std::min<size_t>(static_cast<size_t>(w.offset), content.size());
    std::string expected = content.substr(from, w.size < 0 ? std::string::npos : static_cast<size_t>(w.size));
    EXPECT_EQ(sink.bytes.size(), expected.size());
    EXPECT_TRUE(sink.bytes == expected);
    EXPECT_EQ(server->Messages("dm-PrintAck").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Windows, RecvPrintWindow,
                         testing::Values(Window{ 0, 4096 }, Window{ 1, 4093 }, Window{ 4093, 70001 },
                                         Window{ 65536, 65536 }, Window{ FileSize - 5, 100 },
                                         Window{ 12345, -1 }, Window{ FileSize, 10 }),
                         [](const testing::TestParamInfo<Window> &info) {
                             return "Offset" + std::to_string(info.param.offset) +
                                    (info.param.size < 0 ? "_ToEnd" : "_Size" + std::to_string(info.param.size));
                         });

TEST_F(RecvPrint, PiecesOfOneByteStillGiveTheExactBytes)
{
    vxtest::FaultKnobs knobs;
    knobs.writePieces = { 1, 2, 3, 5, 7, 11, 13 };
    StartServer();
    server->SetKnobs(knobs);
    CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    EXPECT_EQ(Run("print", { "-o-", "--offset", "100", "--size", "2000", "//depot/f#3" }, &ui, &e), 0)
        << ui.All();
    EXPECT_TRUE(sink.bytes == content.substr(100, 2000));
}

TEST_F(RecvPrint, TextFileReachesTheSinkWithItsLines)
{
    StartServer();
    CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    EXPECT_EQ(Run("print", { "-o-", "//depot/t.txt" }, &ui, &e), 0) << ui.All();
    // Text takes the local line ends on the way to the file.
    EXPECT_EQ(sink.bytes, "line one\r\nline two\r\n");
}

TEST_F(RecvPrint, WrongDigestIsReportedAndDeclined)
{
    vxtest::FaultKnobs knobs;
    knobs.wrongDigestFor = "//depot/f";
    StartServer();
    server->SetKnobs(knobs);
    CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    EXPECT_NE(Run("print", { "-o-", "//depot/f#3" }, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_TRUE(ui.Saw(MsgClient::DigestMismatch)) << ui.All();
    EXPECT_EQ(server->Messages("dm-PrintNack").size(), 1u);
    EXPECT_TRUE(server->Messages("dm-PrintAck").empty());
}

// The MD5 of the bytes, by md5sum, in upper case.
std::string Md5sum(const std::string &bytes, const std::string &dir)
{
    const std::string path = dir + "/md5sum.in";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        if (f)
            std::fclose(f);
        return "md5sum input not written";
    }
    std::fclose(f);
    FILE *p = popen(("md5sum '" + path + "'").c_str(), "r");
    char line[256] = {};
    const bool read = p && std::fgets(line, sizeof line, p);
    if (p)
        pclose(p);
    std::remove(path.c_str());
    std::string out = read ? std::string(line).substr(0, 32) : "md5sum failed";
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Keeps the digests the library tells of received files, with whether the
// file was the one made for the sink.
class DigestUser : public SinkUser {
public:
    using SinkUser::SinkUser;
    void ReceivedFileDigest(FileSys *file, const StrPtr &digest) override
    {
        digests.emplace_back(digest.Text(), digest.ULength());
        toSink.push_back(!file->HasNoSink());
    }
    std::vector<std::string> digests;
    std::vector<bool> toSink;
};

// A printed file that passed its checks is told to the user with the MD5 of
// the bytes received: a small file, and one large enough to be gathered and
// digested on the writer's thread. A file whose digest did not match, or one
// received without a digest taken, is not told.
struct ToldCase {
    const char *name;
    size_t size;
    bool wrongDigest;
    bool verifyOff;
    bool told;
};

class RecvPrintDigestTold : public RecvPrint, public testing::WithParamInterface<ToldCase> {};

TEST_P(RecvPrintDigestTold, TheUserLearnsTheDigestOfWhatWasReceived)
{
    const ToldCase &c = GetParam();
    vxtest::DepotFile f;
    f.path = "//depot/d";
    f.type = "binary";
    f.content = recvtest::Pattern(c.size, 11);
    fixture.AddFile(f);
    StartServer();
    if (c.wrongDigest) {
        vxtest::FaultKnobs knobs;
        knobs.wrongDigestFor = "//depot/d";
        server->SetKnobs(knobs);
    }
    if (c.verifyOff)
        Tunables::Set("lbr.verify.out=0");
    CollectingSink sink;
    DigestUser ui(&sink);
    Error e;
    const int failed = Run("print", { "-o-", "//depot/d" }, &ui, &e);
    Tunables::Set("lbr.verify.out=1");
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(failed != 0, c.wrongDigest) << ui.All();
    if (!c.told) {
        EXPECT_TRUE(ui.digests.empty());
        return;
    }
    ASSERT_EQ(ui.digests.size(), 1u);
    EXPECT_TRUE(ui.toSink[0]);
    EXPECT_TRUE(sink.bytes == f.content);
    EXPECT_EQ(ui.digests[0], Md5sum(f.content, root));
}

const ToldCase kToldCases[] = {
    { "SmallFile", 300007, false, false, true },
    { "GatheredLargeFile", 3 * 1024 * 1024 + 5, false, false, true },
    { "EmptyFile", 0, false, false, true },
    { "DigestMismatch", 300007, true, false, false },
    { "LargeDigestMismatch", 3 * 1024 * 1024 + 5, true, false, false },
    { "VerificationOff", 300007, false, true, false },
};

INSTANTIATE_TEST_SUITE_P(Cases, RecvPrintDigestTold, testing::ValuesIn(kToldCases),
                         [](const testing::TestParamInfo<ToldCase> &info) { return info.param.name; });

TEST_F(RecvPrint, NullSyncCountsTheFileButWritesNothing)
{
    StartServer();
    Tunables::Set("filesys.client.nullsync=1");
    CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    int failed = Run("print", { "-o-", "//depot/f#3" }, &ui, &e);
    Tunables::Set("filesys.client.nullsync=0");
    EXPECT_EQ(failed, 0) << ui.All();
    EXPECT_EQ(sink.opens, 0);
    EXPECT_TRUE(sink.bytes.empty());
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(server->Messages("dm-PrintAck").size(), 1u);
}

// print -o onto something that is no regular file writes into it, as a shell
// redirection does: the node stays what it was, with its mode and times, and
// so does a link naming it (as /dev/stdout names a terminal or a pipe). A
// sync never writes into such a thing at a workspace path: it is refused.
TEST_F(RecvPrint, AnOutputThatIsNoRegularFileIsWrittenIntoAndLeftAsItWas)
{
    StartServer();
    const std::string fifo = root + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0640), 0);
    std::string device;
    if (geteuid() == 0) {
        // A private copy of the null device.
        struct stat null {};
        ASSERT_EQ(stat("/dev/null", &null), 0);
        device = root + "/null";
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0640, null.st_rdev), 0);
        ASSERT_EQ(chmod(device.c_str(), 0640), 0);
    }
    // As /dev/stdout names a terminal or a pipe: a link to the FIFO.
    const std::string link = root + "/stdout";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    struct Target {
        std::string path;
        mode_t kind;
        std::string fifo;  // the FIFO written into, if any
    };
    std::vector<Target> targets = { { fifo, S_IFIFO, fifo }, { link, S_IFLNK, fifo } };
    const std::set<std::string> before = Tree();
    const time_t started = time(nullptr);
    if (!device.empty())
        targets.push_back({ device, S_IFCHR, "" });
    for (const Target &t : targets) {
        SCOPED_TRACE(t.path);
        const struct timespec times[2] = { { 1000000, 0 }, { 1000000, 0 } };
        ASSERT_EQ(utimensat(AT_FDCWD, t.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        // The FIFO is held open both ways: a write open finds a reader, and
        // what is written waits in it (the file fits its buffer).
        const int held = t.fifo.empty() ? -1 : open(t.fifo.c_str(), O_RDWR | O_NONBLOCK);
        SinkUser ui;
        Error e;
        EXPECT_EQ(Run("print", { "-o", t.path, "//depot/f#1" }, &ui, &e), 0) << clienttest::Text(e) << ui.All();
        ASSERT_TRUE(server->WaitIdle(5000));
        if (!t.fifo.empty()) {
            ASSERT_GE(held, 0);
            std::string read;
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(held, buffer, sizeof buffer)) > 0)
                read.append(buffer, static_cast<size_t>(n));
            close(held);
            EXPECT_TRUE(read == recvtest::Pattern(1000, 1)) << read.size() << " bytes read";
        }
        struct stat st {};
        ASSERT_EQ(lstat(t.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, t.kind);
        if (t.kind != S_IFLNK) {
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        // Not the server's time: untouched, or the time of the writes.
        EXPECT_TRUE(st.st_mtime == 1000000 || st.st_mtime >= started) << st.st_mtime;
    }
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), fifo) << "the link stays";
    EXPECT_EQ(Tree(), before) << "nothing made beside them";
    if (device.empty())
        GTEST_SKIP() << "the device node needs root; the FIFO was tried";
}

// print -o /dev/stderr (a link to /proc/self/fd/2) while the standard error
// goes to a file: the content is written into that file, as a redirection
// writes; the link stays, the file keeps its mode and is not made anew.
TEST_F(RecvPrint, AnOutputLinkToTheProcesssOwnOutputFileWritesIntoThatFile)
{
    StartServer();
    const std::string out = root + "/err.txt";
    const std::string link = root + "/stderr";
    ASSERT_EQ(symlink("/proc/self/fd/2", link.c_str()), 0);
    const int file = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(file, 0);
    ASSERT_EQ(fchmod(file, 0640), 0);
    struct stat before {};
    ASSERT_EQ(fstat(file, &before), 0);
    const std::set<std::string> tree = Tree();
    const int savedError = dup(2);
    ASSERT_GE(savedError, 0);
    ASSERT_EQ(dup2(file, 2), 2);
    SinkUser ui;
    Error e;
    const int result = Run("print", { "-o", link, "//depot/f#1" }, &ui, &e);
    // The standard error back before anything is checked.
    dup2(savedError, 2);
    close(savedError);
    close(file);
    EXPECT_EQ(result, 0) << clienttest::Text(e) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_TRUE(ReadFile(out) == recvtest::Pattern(1000, 1)) << ReadFile(out).size() << " bytes";
    struct stat after {};
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not one made anew";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(link.c_str(), &after), 0);
    EXPECT_TRUE(S_ISLNK(after.st_mode)) << "the link stays";
    EXPECT_EQ(Tree(), tree) << "nothing made beside them";
}

TEST_F(RecvPrint, ASyncRefusesATargetThatIsNoRegularFile)
{
    vxtest::FixtureClient client;
    client.name = "ws1";
    client.root = root + "/ws";
    client.user = "alice";
    fixture.clients["ws1"] = client;
    ASSERT_EQ(mkdir((root + "/ws").c_str(), 0755), 0);
    const std::string fifo = root + "/ws/t.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0640), 0);
    // Held open both ways, so that a write open would not wait for a reader.
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", { "//depot/t.txt" }, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_NE(ui.All("error").find(fifo), std::string::npos) << ui.All();
    char buffer[64];
    EXPECT_EQ(::read(held, buffer, sizeof buffer), -1) << "nothing was written into it";
    close(held);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(server->Have("ws1").count("//depot/t.txt"), 0u);
}

} // namespace recv_print_test