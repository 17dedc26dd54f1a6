// The digesting writer: whatever the pieces, the file holds the bytes and
// the digest is theirs; a write that fails ends the writing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/support/digest.h"
#include "lib/support/error.h"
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

struct PieceCase {
    const char *name;
    std::vector<int> pieces;
    int bufferSize;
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
    Error e;
    file->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());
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
    file->Close(&e);
    ASSERT_FALSE(e.Test());
    StrBuf got;
    digest.Final(got);
    EXPECT_EQ(std::string(got.Text()), Md5Of(content));
    std::string onDisk;
    FILE *f = std::fopen(path, "rb");
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        onDisk.append(buf, n);
    std::fclose(f);
    unlink(path);
    EXPECT_TRUE(onDisk == content);
}

INSTANTIATE_TEST_SUITE_P(Pieces, DigestWriterPieces,
                         ::testing::Values(PieceCase{"OneByte", {1}, 4096}, PieceCase{"Pages", {4096}, 4096},
                                           PieceCase{"Uneven", {4093, 1, 65536, 8191}, 16384},
                                           PieceCase{"LargerThanTheBuffers", {100000}, 4096}),
                         [](const ::testing::TestParamInfo<PieceCase> &info) { return info.param.name; });

TEST(DigestWriter, FailedWriteEndsTheWriting)
{
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->SetPath(StrPtr("/dev/full"));
    Error e;
    file->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());
    MD5 digest;
    DigestingWriter writer(file.get(), &digest, 4096, 2);
    const std::string content = Bytes(4096);
    writer.Write(content.data(), 4096, &e);
    EXPECT_TRUE(e.Test());
    Error later;
    writer.Write(content.data(), 4096, &later);
    writer.Finish(&later);
    EXPECT_FALSE(later.Test());  // nothing more is tried
    EXPECT_EQ(digest.ByteCount(), 0);
}

}  // namespace digestwritertest
