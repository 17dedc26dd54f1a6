// The digesting writer: whatever the pieces, the file holds the bytes and
// the digest is theirs; a write that fails ends the writing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"
#include "lib/sys/digestwriter.h"
#include "lib/sys/filesys.h"

namespace digestwritertest {

std::string Bytes(size_t n)
{
    std::string out(n, '\0');
    unsigned x = 99;
    for (char &c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

std::string Md5Of(const std::string &bytes)
{
    MD5 md5;
    md5.Update(bytes.data(), static_cast<int64_t>(bytes.size()));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

// How the file is found when the writer starts.
enum class FileState {
    Plain,
    Presized,  // given its final size when opened: what was not yet written is a hole
    Unnamed,   // its path gone: it cannot be opened again to be read back
};

struct PieceCase {
    const char *name;
    std::vector<int> pieces;
    int bufferSize;
    FileState state = FileState::Plain;
};
void PrintTo(const PieceCase &c, std::ostream *os) { *os << c.name; }

class DigestWriterPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(DigestWriterPieces, FileAndDigestHoldExactlyTheBytes)
{
    const PieceCase &c = GetParam();
    const std::string content = Bytes(300001);
    char path[] = "/tmp/vx-digestwriter-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->SetPath(StrPtr(path));
    if (c.state == FileState::Presized)
        file->sizeHint = static_cast<int64_t>(content.size());
    Error e;
    file->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());
    // The content stays reachable under a second name.
    const std::string kept = std::string(path) + ".kept";
    const char *readPath = path;
    if (c.state == FileState::Unnamed) {
        ASSERT_EQ(link(path, kept.c_str()), 0);
        ASSERT_EQ(unlink(path), 0);
        readPath = kept.c_str();
    }
    MD5 digest;
    {
        DigestingWriter writer(file.get(), &digest, c.bufferSize, 2);
        size_t at = 0;
        for (size_t i = 0; at < content.size(); ++i) {
            int n = std::min<int>(c.pieces[i % c.pieces.size()], static_cast<int>(content.size() - at));
            writer.Write(content.data() + at, n, &e);
            at += static_cast<size_t>(n);
        }
        writer.Finish(&e);
    }
    ASSERT_FALSE(e.Test());
    // Closing sets the file's mode through its path, which a file without a
    // name no longer has.
    Error closeError;
    file->Close(&closeError);
    if (c.state != FileState::Unnamed) {
        ASSERT_FALSE(closeError.Test());
    }
    StrBuf got;
    digest.Final(got);
    EXPECT_EQ(std::string(got.Text()), Md5Of(content));
    std::string onDisk;
    FILE *f = std::fopen(readPath, "rb");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        onDisk.append(buf, n);
    std::fclose(f);
    unlink(readPath);
    EXPECT_TRUE(onDisk == content);
}

INSTANTIATE_TEST_SUITE_P(Pieces, DigestWriterPieces,
                         ::testing::Values(PieceCase{"OneByte", {1}, 4096}, PieceCase{"Pages", {4096}, 4096},
                                           PieceCase{"Uneven", {4093, 1, 65536, 8191}, 16384},
                                           PieceCase{"LargerThanTheBuffers", {100000}, 4096},
                                           PieceCase{"PresizedFile", {4093, 1, 65536, 8191}, 16384, FileState::Presized},
                                           PieceCase{"FileWithoutAName", {4093, 1, 65536, 8191}, 16384, FileState::Unnamed}),
                         [](const ::testing::TestParamInfo<PieceCase> &info) { return info.param.name; });

// A sink that takes pieces on the thread that writes them, or refuses them.
class RecordingSink : public FileSysBuffer {
public:
    explicit RecordingSink(bool refuse) : refuse(refuse) {}
    void Detach() override {}
    void Open(const StrPtr *, int, Error *) override {}
    void Write(const char *data, int length, Error *e) override
    {
        threads.push_back(std::this_thread::get_id());
        if (refuse)
            e->Set(MsgOs::Sys) << "write" << "sink" << "the sink is full";
        else
            bytes.append(data, static_cast<size_t>(length));
    }
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override {}

    bool refuse;
    std::string bytes;
    std::vector<std::thread::id> threads;
};

// A file on disk is written on the writer's own thread; a sink (a placeholder
// being filled) on the caller's, as it was handed over.
TEST(DigestWriter, SinkIsWrittenOnTheCallersThread)
{
    RecordingSink sink(false);
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY, &sink));
    Error e;
    file->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());
    MD5 digest;
    const std::string content = Bytes(20000);
    {
        DigestingWriter writer(file.get(), &digest, 4096, 2);
        writer.Write(content.data(), static_cast<int>(content.size()), &e);
        writer.Finish(&e);
    }
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(sink.bytes == content);
    ASSERT_FALSE(sink.threads.empty());
    for (const std::thread::id &id : sink.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    StrBuf got;
    digest.Final(got);
    EXPECT_EQ(std::string(got.Text()), Md5Of(content));
}

// The failure is reported once, by a later write or by Finish for a file on
// disk (written on its own thread) and by the failing write itself for a sink;
// nothing is digested and nothing more is written.
TEST(DigestWriter, FailedWriteEndsTheWriting)
{
    for (const bool toSink : {false, true}) {
        SCOPED_TRACE(toSink ? "sink" : "file on disk");
        RecordingSink sink(true);
        std::unique_ptr<FileSys> file(toSink ? FileSys::Create(FST_BINARY, &sink) : FileSys::Create(FST_BINARY));
        if (!toSink)
            file->SetPath(StrPtr("/dev/full"));
        Error e;
        file->Open(FOM_WRITE, &e);
        ASSERT_FALSE(e.Test());
        MD5 digest;
        DigestingWriter writer(file.get(), &digest, 4096, 2);
        const std::string content = Bytes(4096);
        std::vector<Error> reports(4);
        for (int i = 0; i < 3; ++i)
            writer.Write(content.data(), 4096, &reports[static_cast<size_t>(i)]);
        writer.Finish(&reports[3]);
        int failures = 0;
        for (const Error &report : reports)
            failures += report.Test() ? 1 : 0;
        EXPECT_EQ(failures, 1);
        if (toSink) {
            EXPECT_TRUE(reports[0].Test());
            EXPECT_EQ(sink.threads.size(), 1u);
        }
        EXPECT_EQ(digest.ByteCount(), 0);
    }
}

}  // namespace digestwritertest
