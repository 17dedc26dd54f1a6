/*
 * Checks the compressing file type from both ends: what it writes is handed to the real gzip tool,
 * and what gzip writes is read back through it. A test picks a mode by type flags, gets an
 * unopened object from Make and drives it through Open, Read or Write, and Close, with an Error
 * passed along the calls. WriteIn and ReadIn wrap that sequence and take the piece size as a
 * parameter, so the state of the stream has to survive from one call to the next. Files live in
 * the fixture's temporary directory.
 */
#include "lib/sys/fileiocompress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "tooltesthelp.h"

namespace fileiocompress_test {

using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::SampleBinary;
using tooltest::SampleText;
using tooltest::WriteFile;

// Built from the stored length, so bytes after an embedded NUL are kept.
std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Text(out);
}

// The two modes mirror each other: kGzip compresses on write and inflates on read, kGunzip
// inflates on write and compresses on read.
const int kGzip = FST_BINARY | FST_C_GZIP;
const int kGunzip = FST_BINARY | FST_C_GUNZIP;

class CompressTest : public tooltest::TempDirTest {
protected:
    void TearDown() override
    {
        // Tunables are set through static calls, so a changed value would otherwise carry over
        // into the next test.
        Tunables::ResetAll();
        TempDirTest::TearDown();
    }

    // The object comes back unopened and owned by the caller. The file need not exist yet.
    std::unique_ptr<FileSys> Make(int type, const std::string &name)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetPath(StrPtr(Path(name).c_str()));
        return f;
    }

    // Stops writing at the first error but closes in any case, so an error found only at the close
    // also lands in e. A piece of 0 would never advance the loop, and empty data means Open and
    // Close without a single Write.
    void WriteIn(int type, const std::string &name, const std::string &data, size_t piece, Error *e,
                 FileOpenMode mode = FOM_WRITE)
    {
        auto f = Make(type, name);
        f->Open(mode, e);
        // The last piece is cut to what is left: 300000 bytes in pieces of 70000 make four full
        // writes and one of 20000.
        for (size_t at = 0; at < data.size() && !e->Test(); at += piece)
            f->Write(data.data() + at, static_cast<int>(std::min(piece, data.size() - at)), e);
        f->Close(e);
    }

    // Returns what was read before the end or the first error, so the caller has to look at e to
    // tell the two apart.
    std::string ReadIn(int type, const std::string &name, int piece, Error *e)
    {
        auto f = Make(type, name);
        f->Open(FOM_READ, e);
        std::string out;
        std::vector<char> buffer(static_cast<size_t>(piece));
        // Zero is the end of the content and a negative count a failure; both end the loop.
        for (int n; (n = f->Read(buffer.data(), piece, e)) > 0;)
            out.append(buffer.data(), static_cast<size_t>(n));
        f->Close(e);
        return out;
    }
};

TEST_F(CompressTest, FactoryMakesTheClassForEachCompressionBit)
{
    for (int type : {kGzip, kGunzip, FST_BINARY | FST_C_PLAIN}) {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        EXPECT_NE(dynamic_cast<FileIOCompress *>(f.get()), nullptr);
    }
}

// What we write in compressed-file mode is a gzip file, in every writing mode
// and for any way of handing over the data.
TEST_F(CompressTest, WrittenFilesPassGzipTest)
{
    struct Case {
        std::string content;
        size_t piece;
        FileOpenMode mode;
    };
    // Single bytes, pieces of 64 KB and more, and no data at all each go through the stream
    // differently. 200000 bytes in pieces of 65536 leave a last write of 3392.
    const Case cases[] = {
        {"", 1, FOM_WRITE},
        {"x", 1, FOM_WRITE},
        {SampleText(100000), 1, FOM_WRITE},
        {SampleText(300000), 70000, FOM_WRITE},
        {SampleBinary(200000), 65536, FOM_WRITE},
        {SampleText(5000), 100, FOM_UWRITE},
        {SampleText(5000), 100, FOM_RW},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(i);
        const std::string name = "w" + std::to_string(i++) + ".gz";
        Error e;
        WriteIn(kGzip, name, c.content, c.piece, &e, c.mode);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        EXPECT_EQ(RunTool({"gzip", "-t", Path(name)}), 0);
        ASSERT_EQ(RunTool({"gzip", "-dc", Path(name)}, Path(name + ".out")), 0);
        EXPECT_TRUE(ReadFile(Path(name + ".out")) == c.content);
        // With no content the file is the bare frame: 10 bytes of header without a name, 2 of
        // empty deflate data and 8 of trailer.
        if (c.content.empty()) {
            EXPECT_EQ(ReadFile(Path(name)).size(), 20u);
        }
    }
}

// We read what gzip writes, the original name in the header included, into a
// buffer of any size: a one-byte buffer gets one byte per call.
TEST_F(CompressTest, ReadsGzipFiles)
{
    const std::string content = SampleText(150000, 41);
    WriteFile(Path("orig.txt"), content);
    // -N puts the original name into the header, which the reader has to skip before the data
    // starts; -k keeps the source file.
    ASSERT_EQ(RunTool({"gzip", "-N", "-k", Path("orig.txt")}), 0);
    for (int piece : {1, 7, 65536, 1 << 20}) {
        SCOPED_TRACE(piece);
        Error e;
        auto f = Make(kGzip, "orig.txt.gz");
        f->Open(FOM_READ, &e);
        std::string out;
        std::vector<char> buffer(static_cast<size_t>(piece));
        for (int n; (n = f->Read(buffer.data(), piece, &e)) > 0;) {
            ASSERT_LE(n, piece);
            out.append(buffer.data(), static_cast<size_t>(n));
        }
        // The position counts inflated bytes, so at the end it is 150000 whatever the size of the
        // .gz file.
        EXPECT_EQ(f->Tell(), static_cast<int64_t>(content.size()));
        f->Close(&e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        EXPECT_TRUE(out == content);
    }
}

TEST_F(CompressTest, TruncatedFileEndsWithUnexpectedEnd)
{
    const std::string content = SampleText(80000, 43);
    WriteFile(Path("c"), content);
    ASSERT_EQ(RunTool({"gzip", "-k", Path("c")}), 0);
    const std::string gz = ReadFile(Path("c.gz"));
    // The cuts fall into different parts of the format: nothing at all, inside the 10-byte header,
    // in the deflate data, and inside the 8-byte trailer, where 5 bytes remain.
    for (size_t cut : {size_t(0), size_t(4), gz.size() / 2, gz.size() - 3}) {
        SCOPED_TRACE(cut);
        WriteFile(Path("cut.gz"), gz.substr(0, cut));
        Error e;
        const std::string out = ReadIn(kGzip, "cut.gz", 4096, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(Fmt(e), "Unexpected end of file");
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        // Whatever came out before the error must be a true beginning of the content; an empty
        // result passes too.
        EXPECT_TRUE(content.compare(0, out.size(), out) == 0);
    }
}

TEST_F(CompressTest, DamagedFilesAreReported)
{
    WriteFile(Path("plain.gz"), "this is not gzip at all");
    Error e;
    auto f = Make(kGzip, "plain.gz");
    f->Open(FOM_READ, &e);
    char buffer[64];
    EXPECT_EQ(f->Read(buffer, sizeof buffer, &e), -1);
    EXPECT_TRUE(e.CheckId(MsgSupp::GzipMagic));
    EXPECT_EQ(Fmt(e), "Gzip magic header wrong!");
    f->Close(&e);

    // A wrong CRC in the trailer.
    const std::string content = SampleText(3000, 47);
    Error e2;
    WriteIn(kGzip, "crc.gz", content, 4096, &e2);
    std::string gz = ReadFile(Path("crc.gz"));
    // The trailer is the last 8 bytes, CRC first and length after it, so this flips one bit of the
    // CRC. The data still inflates, and only the comparison at the end can notice.
    gz[gz.size() - 8] ^= 1;
    WriteFile(Path("crc.gz"), gz);
    ReadIn(kGzip, "crc.gz", 4096, &e2);
    EXPECT_TRUE(e2.CheckId(MsgSupp::Inflate));
}

// Offsets count content bytes: forward seeks skip content, backward seeks
// start the stream again.
TEST_F(CompressTest, SeekInContent)
{
    const std::string content = SampleText(200000, 53);
    Error e;
    WriteIn(kGzip, "s.gz", content, 65536, &e);
    auto f = Make(kGzip, "s.gz");
    f->Open(FOM_READ, &e);
    char buffer[16];
    // After 16 bytes at 1000 the position is 1016, so 150000 is reached by skipping, while 10 and
    // 0 lie behind and need a restart. At 199990 only 10 bytes are left for the 16-byte buffer.
    for (int64_t offset : {int64_t(1000), int64_t(150000), int64_t(10), int64_t(0), int64_t(199990)}) {
        SCOPED_TRACE(offset);
        f->Seek(offset, &e);
        EXPECT_EQ(f->Tell(), offset);
        const int n = f->Read(buffer, sizeof buffer, &e);
        ASSERT_EQ(n, std::min<int>(16, static_cast<int>(content.size() - offset)));
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), content.substr(static_cast<size_t>(offset), static_cast<size_t>(n)));
    }
    ASSERT_FALSE(e.Test()) << Fmt(e);
    f->Close(&e);

    // Writing can only stay where it is.
    auto w = Make(kGzip, "w.gz");
    w->Open(FOM_WRITE, &e);
    w->Write("abc", 3, &e);
    // Three bytes are written, so offset 3 is the current position and the call has nothing to do.
    w->Seek(3, &e);
    EXPECT_FALSE(e.Test());
    w->Seek(0, &e);
    EXPECT_TRUE(e.Test());
    w->Close(&e);
}

TEST_F(CompressTest, ContentSize)
{
    const std::string content = SampleText(123456, 59);
    Error e;
    WriteIn(kGzip, "z.gz", content, 65536, &e);
    WriteFile(Path("plain"), content);

    std::unique_ptr<FileSys> gz(FileSys::Create(kGzip));
    gz->SetPath(StrPtr(Path("z.gz").c_str()));
    // The object was never opened; the size is available from the path alone.
    EXPECT_EQ(dynamic_cast<FileIOCompress *>(gz.get())->ContentSize(), 123456);

    // Read in decompress-on-write mode, a plain file comes out compressed: the
    // content size is that of the compressed form.
    auto gunzip = Make(kGunzip, "plain");
    const std::string compressed = ReadIn(kGunzip, "plain", 5000, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(dynamic_cast<FileIOCompress *>(gunzip.get())->ContentSize(),
              static_cast<int64_t>(compressed.size()));

    auto none = Make(FST_BINARY | FST_C_PLAIN, "plain");
    EXPECT_EQ(dynamic_cast<FileIOCompress *>(none.get())->ContentSize(), 123456);
    auto missing = Make(kGzip, "missing");
    EXPECT_EQ(dynamic_cast<FileIOCompress *>(missing.get())->ContentSize(), -1);
}

// Decompress on write: gzip data in, the plain file out; reading the plain file
// in the same mode gives gzip data back.
TEST_F(CompressTest, DecompressOnWriteAndCompressOnRead)
{
    const std::string content = SampleBinary(150000, 61) + SampleText(150000, 67);
    WriteFile(Path("src"), content);
    ASSERT_EQ(RunTool({"gzip", "-N", "-k", Path("src")}), 0);
    const std::string gz = ReadFile(Path("src.gz"));
    for (size_t piece : {size_t(1), size_t(4096), size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        Error e;
        auto f = Make(kGunzip, "dst");
        MD5 md5;
        // The digest is attached before the open and has to cover the inflated content, not the
        // gzip bytes passed to Write.
        f->SetDigest(&md5);
        f->Open(FOM_WRITE, &e);
        for (size_t at = 0; at < gz.size(); at += piece)
            f->Write(gz.data() + at, static_cast<int>(std::min(piece, gz.size() - at)), &e);
        f->Close(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        EXPECT_TRUE(ReadFile(Path("dst")) == content);
        StrBuf digest;
        ASSERT_TRUE(md5.Final(digest));
        std::string expected = tooltest::ToolWord("md5sum", Path("src"), Path("sum"));
        // md5sum prints lower-case hex while the digest text is upper case. The cast keeps
        // negative char values away from toupper.
        for (char &c : expected)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Text(digest), expected);
    }

    Error e;
    WriteFile(Path("again.gz"), ReadIn(kGunzip, "src", 777, &e));
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(RunTool({"gzip", "-t", Path("again.gz")}), 0);
    ASSERT_EQ(RunTool({"gzip", "-dc", Path("again.gz")}, Path("again")), 0);
    EXPECT_TRUE(ReadFile(Path("again")) == content);
}

// gzip data that stops early leaves a short file, and the close says so.
TEST_F(CompressTest, TruncatedDataOnWriteIsReported)
{
    const std::string content = SampleText(50000, 71);
    WriteFile(Path("src"), content);
    ASSERT_EQ(RunTool({"gzip", "-k", Path("src")}), 0);
    const std::string gz = ReadFile(Path("src.gz"));
    Error e;
    // Dropping 5 bytes leaves 3 of the 8-byte trailer: the deflate data is complete, but the CRC
    // cannot be checked.
    WriteIn(kGunzip, "dst", gz.substr(0, gz.size() - 5), 4096, &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(Fmt(e), "Unexpected end of file");

    // Nothing written at all is an empty file.
    Error e2;
    // WriteIn makes no Write call here, so unlike a gzip file of zero length on reading, this is
    // no error.
    WriteIn(kGunzip, "empty", "", 1, &e2);
    EXPECT_FALSE(e2.Test());
    EXPECT_EQ(ReadFile(Path("empty")), "");

    Error e3;
    WriteIn(kGunzip, "bad", "definitely not gzip", 4096, &e3);
    EXPECT_TRUE(e3.CheckId(MsgSupp::GzipMagic));
}

} // namespace fileiocompress_test
