#include "lib/sys/fileiobuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/gzip.h"
#include "tooltesthelp.h"

namespace fileiobuffer_test {

using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::WriteFile;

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

// Line-end bits of a text type.
const int kRaw = FST_L_LF;
const int kCr = FST_L_CR;
const int kCrlf = FST_L_CRLF;
const int kCrOrCrlf = FST_L_LFCRLF;

const int kBufferSizes[] = {1, 2, 3, 4, 5, 7, 64, 65536};

class BufferTest : public tooltest::TempDirTest {
protected:
    void TearDown() override
    {
        Tunables::ResetAll();
        TempDirTest::TearDown();
    }

    std::unique_ptr<FileSys> Open(int type, const std::string &name, FileOpenMode mode, int bufferSize, Error *e)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetBufferSize(bufferSize);
        f->SetPath(StrPtr(Path(name).c_str()));
        f->Open(mode, e);
        return f;
    }

    // The whole content through Read with pieces of readSize bytes.
    std::string ReadAllIn(int type, const std::string &name, int bufferSize, int readSize, Error *e)
    {
        auto f = Open(type, name, FOM_READ, bufferSize, e);
        std::string out;
        std::vector<char> piece(static_cast<size_t>(readSize));
        for (int n; (n = f->Read(piece.data(), readSize, e)) > 0;)
            out.append(piece.data(), static_cast<size_t>(n));
        f->Close(e);
        return out;
    }

    std::string WriteAllIn(int type, const std::string &name, const std::string &content, int bufferSize,
                           int writeSize, Error *e)
    {
        auto f = Open(type, name, FOM_WRITE, bufferSize, e);
        for (size_t at = 0; at < content.size(); at += static_cast<size_t>(writeSize)) {
            const size_t n = std::min(content.size() - at, static_cast<size_t>(writeSize));
            f->Write(content.data() + at, static_cast<int>(n), e);
        }
        f->Close(e);
        return ReadFile(Path(name));
    }
};

struct ReadCase {
    int lineEnd;
    std::string file;
    std::string caller;
};

// File bytes to caller bytes for every mode, with buffer and read sizes small
// enough that fills end inside the fixtures (a CR at the end of one fill and
// its LF at the start of the next).
TEST_F(BufferTest, ReadTranslationTable)
{
    const ReadCase cases[] = {
        {kRaw, "a\r\nb\rc\n\r", "a\r\nb\rc\n\r"},
        {kCr, "a\rb\r\nc", "a\nb\n\nc"},
        {kCr, "\r\r", "\n\n"},
        {kCrlf, "a\r\nb", "a\nb"},
        {kCrlf, "a\rb", "a\rb"},
        {kCrlf, "a\r\nb\rc\r\n\r\n\r", "a\nb\rc\n\n\r"},
        {kCrlf, "\r\r\n\n", "\r\n\n"},
        {kCrOrCrlf, "a\rb\r\nc\n", "a\nb\nc\n"},
        {kCrOrCrlf, "\r\r\n\r", "\n\n\n"},
        {0x0000, "x\r\ny", "x\ny"},   // local: CR LF
        {0x5000, "x\r\ny", "x\ny"},   // unassigned: CR LF
    };
    for (const ReadCase &c : cases) {
        WriteFile(Path("in"), c.file);
        for (int bufferSize : kBufferSizes) {
            for (int readSize : {1, 2, 3, 5, 4096}) {
                SCOPED_TRACE(testing::Message() << "mode " << c.lineEnd << " file '" << c.file << "' buffer "
                                                << bufferSize << " read " << readSize);
                Error e;
                EXPECT_EQ(ReadAllIn(FST_TEXT | c.lineEnd, "in", bufferSize, readSize, &e), c.caller);
                EXPECT_FALSE(e.Test()) << Fmt(e);
            }
        }
    }
}

struct WriteCase {
    int lineEnd;
    std::string caller;
    std::string file;
};

TEST_F(BufferTest, WriteTranslationTable)
{
    const WriteCase cases[] = {
        {kRaw, "a\nb\r\n", "a\nb\r\n"},
        {kCr, "a\nb\n\n", "a\rb\r\r"},
        {kCrlf, "x\n", "x\r\n"},
        {kCrlf, "\n\nab\ncd\r", "\r\n\r\nab\r\ncd\r"},
        {kCrOrCrlf, "a\nb\r\nc", "a\nb\r\nc"},
        {0x0000, "x\ny", "x\r\ny"},
    };
    for (const WriteCase &c : cases) {
        for (int bufferSize : kBufferSizes) {
            for (int writeSize : {1, 2, 3, 1000}) {
                SCOPED_TRACE(testing::Message() << "mode " << c.lineEnd << " buffer " << bufferSize << " write "
                                                << writeSize);
                Error e;
                EXPECT_EQ(WriteAllIn(FST_TEXT | c.lineEnd, "out", c.caller, bufferSize, writeSize, &e), c.file);
                EXPECT_FALSE(e.Test()) << Fmt(e);
            }
        }
    }
}

// Whatever the buffer size, the pieces ReadLine returns are the lines of Read's
// output: a piece that ended with a line end (1) is followed by LF, a piece
// cut at the limit (-1) is at least the buffer size long, and only the last
// piece may end without either.
TEST_F(BufferTest, ReadLineAgreesWithRead)
{
    const std::pair<int, std::string> cases[] = {
        {kRaw, "one\ntwo\r\n\nlast"},
        {kCr, "a\rb\r\nc\n\rd"},
        {kCrlf, "a\r\nb\rc\r\n\r\nlong line here\rx\r"},
        {kCrlf, "\r\r\r\n\r"},
        {kCrOrCrlf, "a\rb\r\nc\n\r\r\nd\r"},
        {kCrOrCrlf, "plain\nlines\n"},
    };
    for (const auto &[lineEnd, file] : cases) {
        WriteFile(Path("in"), file);
        for (int bufferSize : kBufferSizes) {
            SCOPED_TRACE(testing::Message() << "mode " << lineEnd << " buffer " << bufferSize);
            Error e;
            const std::string expected = ReadAllIn(FST_TEXT | lineEnd, "in", 65536, 4096, &e);
            auto f = Open(FST_TEXT | lineEnd, "in", FOM_READ, bufferSize, &e);
            std::string rebuilt;
            StrBuf line;
            int rc;
            bool ended = false;
            while ((rc = f->ReadLine(&line, &e)) != 0) {
                ASSERT_FALSE(ended) << "a piece after the unterminated end";
                EXPECT_EQ(line.Text()[line.Length()], '\0');
                rebuilt += Text(line);
                if (rc == 1)
                    rebuilt += '\n';
                else if (line.Length() < bufferSize)
                    ended = true;  // the end of the file without a line end
            }
            EXPECT_FALSE(e.Test());
            EXPECT_EQ(rebuilt, expected);
            EXPECT_EQ(f->ReadLine(&line, &e), 0);
        }
    }
}

TEST_F(BufferTest, ReadLineResults)
{
    Error e;
    StrBuf line;

    WriteFile(Path("lf"), "\n");
    auto f = Open(FST_TEXT | kRaw, "lf", FOM_READ, 64, &e);
    EXPECT_EQ(f->ReadLine(&line, &e), 1);
    EXPECT_EQ(line.Length(), 0);
    EXPECT_EQ(f->ReadLine(&line, &e), 0);

    WriteFile(Path("last"), "first\r\nno end");
    f = Open(FST_TEXT | kCrlf, "last", FOM_READ, 64, &e);
    EXPECT_EQ(f->ReadLine(&line, &e), 1);
    EXPECT_EQ(Text(line), "first");
    EXPECT_EQ(f->ReadLine(&line, &e), -1);
    EXPECT_EQ(Text(line), "no end");
    EXPECT_EQ(f->ReadLine(&line, &e), 0);
    EXPECT_EQ(line.Length(), 0);

    // A line longer than the buffer comes in pieces of at least the buffer
    // size and less than twice that.
    WriteFile(Path("long"), std::string(100, 'x') + "\ny\n");
    f = Open(FST_TEXT | kRaw, "long", FOM_READ, 16, &e);
    int total = 0;
    for (;;) {
        const int rc = f->ReadLine(&line, &e);
        ASSERT_NE(rc, 0);
        total += line.Length();
        if (rc == 1)
            break;
        EXPECT_GE(line.Length(), 16);
        EXPECT_LT(line.Length(), 32);
    }
    EXPECT_EQ(total, 100);
    EXPECT_EQ(f->ReadLine(&line, &e), 1);
    EXPECT_EQ(Text(line), "y");
    EXPECT_FALSE(e.Test());

    // A file that cannot be read: 0 with the error.
    std::unique_ptr<FileSys> missing(FileSys::Create(FST_TEXT));
    missing->SetPath(StrPtr(Path("none").c_str()));
    Error e2;
    EXPECT_EQ(missing->ReadLine(&line, &e2), 0);
    EXPECT_TRUE(e2.Test());
}

TEST_F(BufferTest, TellCountsWhatTheCallerHasSeen)
{
    WriteFile(Path("hundred"), std::string(100, 'a'));
    Error e;
    auto f = Open(FST_TEXT | kRaw, "hundred", FOM_READ, 4096, &e);
    char piece[10];
    ASSERT_EQ(f->Read(piece, 10, &e), 10);
    EXPECT_EQ(f->Tell(), 10);  // 100 read from the file, 90 still buffered

    auto w = Open(FST_TEXT | kCrlf, "written", FOM_WRITE, 4096, &e);
    w->Write("ab\n", 3, &e);
    EXPECT_EQ(w->Tell(), 4);  // CR LF pending in the buffer
    w->Close(&e);
    EXPECT_EQ(ReadFile(Path("written")), "ab\r\n");

    // A seek drops what was buffered and reads on from the new place.
    WriteFile(Path("digits"), "0123456789");
    f = Open(FST_TEXT | kRaw, "digits", FOM_READ, 4, &e);
    ASSERT_EQ(f->Read(piece, 2, &e), 2);
    f->Seek(7, &e);
    ASSERT_EQ(f->Read(piece, 10, &e), 3);
    EXPECT_EQ(std::string(piece, 3), "789");
    EXPECT_FALSE(e.Test());
}

TEST_F(BufferTest, FailuresReachTheCaller)
{
    Error e;
    auto f = Open(FST_TEXT, "missing", FOM_READ, 64, &e);
    EXPECT_TRUE(e.Test());
    char piece[8];
    Error e2;
    EXPECT_EQ(f->Read(piece, 8, &e2), -1);
    EXPECT_TRUE(e2.Test());
    Error e3;
    f->Close(&e3);
    EXPECT_FALSE(e3.Test());

    // A write into a directory that does not exist fails at the open.
    Error e4;
    WriteAllIn(FST_TEXT, "no/such/dir", "x\n", 64, 1, &e4);
    EXPECT_TRUE(e4.Test());
}

// Gzip text files: the content is compressed after the line ends are written,
// and decompressed before they are read.
TEST_F(BufferTest, GzipTextRoundTrip)
{
    const std::string content = tooltest::SampleText(30000, 29);
    const int type = FST_TEXT | FST_C_GZIP | kCrlf;
    for (int bufferSize : {7, 65536}) {
        Error e;
        WriteAllIn(type, "t.gz", content, bufferSize, 999, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        EXPECT_EQ(RunTool({"gzip", "-t", Path("t.gz")}), 0);
        ASSERT_EQ(RunTool({"gzip", "-dc", Path("t.gz")}, Path("t.plain")), 0);
        std::string crlf;
        for (char c : content) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        EXPECT_TRUE(ReadFile(Path("t.plain")) == crlf);
        EXPECT_TRUE(ReadAllIn(type, "t.gz", bufferSize, 333, &e) == content);
        EXPECT_FALSE(e.Test());
    }
}

// Decompress on write: the caller hands gzip data; the file gets its content
// with translated line ends, and the digest sees the content as sent.
TEST_F(BufferTest, GunzipTextOnWrite)
{
    const std::string content = tooltest::SampleText(70000, 31);
    WriteFile(Path("src"), content);
    ASSERT_EQ(RunTool({"gzip", "-k", Path("src")}), 0);
    const std::string gz = ReadFile(Path("src.gz"));
    std::string expectedMd5 = tooltest::ToolWord("md5sum", Path("src"), Path("sum"));
    for (char &c : expectedMd5)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(expectedMd5.size(), 32u);

    const int type = FST_TEXT | FST_C_GUNZIP | kCrlf;
    for (int writeSize : {1, 4096, 1 << 20}) {
        SCOPED_TRACE(writeSize);
        Error e;
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        MD5 md5;
        f->SetDigest(&md5);
        f->SetPath(StrPtr(Path("dst").c_str()));
        f->Open(FOM_WRITE, &e);
        for (size_t at = 0; at < gz.size(); at += static_cast<size_t>(writeSize))
            f->Write(gz.data() + at, static_cast<int>(std::min(gz.size() - at, static_cast<size_t>(writeSize))), &e);
        f->Close(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        std::string crlf;
        for (char c : content) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        EXPECT_TRUE(ReadFile(Path("dst")) == crlf);
        StrBuf digest;
        ASSERT_TRUE(md5.Final(digest));
        EXPECT_EQ(Text(digest), expectedMd5);
    }
}

// A sink in place of the file receives the bytes as the file would hold them.
class CaptureSink : public FileSysBuffer {
public:
    void Detach() override {}
    void Open(const StrPtr *, int, Error *) override {}
    void Write(const char *data, int length, Error *) override { bytes.append(data, static_cast<size_t>(length)); }
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override { ++closes; }
    std::string bytes;
    int closes = 0;
};

TEST_F(BufferTest, SinkReceivesTranslatedBytes)
{
    CaptureSink sink;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT | kCrlf, &sink));
    f->SetBufferSize(3);
    f->SetPath(StrPtr(Path("never").c_str()));
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write("ab\ncd\n\n", 7, &e);
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(sink.bytes, "ab\r\ncd\r\n\r\n");
    EXPECT_EQ(sink.closes, 1);
    EXPECT_FALSE(tooltest::Exists(Path("never")));
}

// A shared append-only file: every write lands at the end at once, text modes
// write CR LF, and a rename leaves an empty file behind.
TEST_F(BufferTest, AppendFile)
{
    Error e;
    WriteFile(Path("log"), "old\r\n");
    auto a = Open(FST_ATEXT, "log", FOM_WRITE, 64, &e);
    auto b = Open(FST_ATEXT, "log", FOM_WRITE, 64, &e);
    a->Write("x\ny", 3, &e);
    EXPECT_EQ(a->Tell(), 3);
    b->Write("-b-", 3, &e);
    a->Write("\n", 1, &e);
    EXPECT_EQ(ReadFile(Path("log")), "old\r\nx\r\ny-b-\r\n");  // nothing waits in a buffer
    EXPECT_EQ(a->GetSize(), 14);
    EXPECT_EQ(a->GetSizeLocked(), 14);
    a->Close(&e);
    b->Close(&e);

    auto u = Open(FST_ATEXT, "log", FOM_UWRITE, 64, &e);
    u->Write("raw\n", 4, &e);
    u->Close(&e);
    EXPECT_EQ(ReadFile(Path("log")), "old\r\nx\r\ny-b-\r\nraw\n");

    auto r = Open(FST_ATEXT, "log", FOM_READ, 64, &e);
    StrBuf line;
    EXPECT_EQ(r->ReadLine(&line, &e), 1);
    EXPECT_EQ(Text(line), "old");
    r->Close(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);

    std::unique_ptr<FileSys> log(FileSys::Create(FST_ATEXT));
    log->SetPath(StrPtr(Path("log").c_str()));
    std::unique_ptr<FileSys> target(FileSys::Create(FST_BINARY));
    target->SetPath(StrPtr(Path("log.1").c_str()));
    log->Rename(target.get(), &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(ReadFile(Path("log")), "");
    EXPECT_EQ(ReadFile(Path("log.1")), "old\nx\ny-b-\nraw\n");
}

} // namespace fileiobuffer_test