#include "lib/sys/gzip.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "tooltesthelp.h"

namespace gzip_test {

using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::SampleBinary;
using tooltest::SampleText;
using tooltest::WriteFile;

// Runs the whole input through Compress, handing it over in pieces of inChunk
// bytes and taking the output in pieces of outChunk bytes.
std::string Compress(const std::string &in, size_t inChunk, size_t outChunk, Error *e)
{
    Gzip gz;
    std::string out;
    std::vector<char> buf(outChunk);
    size_t pos = 0;
    bool ended = false;
    for (int guard = 0; guard < 10000000; ++guard) {
        if (!ended && gz.inPtr == gz.inEnd) {
            if (pos < in.size()) {
                const size_t n = std::min(inChunk, in.size() - pos);
                gz.inPtr = in.data() + pos;
                gz.inEnd = gz.inPtr + n;
                pos += n;
            } else {
                gz.inPtr = nullptr;
                ended = true;
            }
        }
        gz.outPtr = buf.data();
        gz.outEnd = buf.data() + outChunk;
        const int more = gz.Compress(e);
        out.append(buf.data(), static_cast<size_t>(gz.outPtr - buf.data()));
        if (!more)
            return out;
    }
    ADD_FAILURE() << "Compress does not end";
    return out;
}

struct Inflated {
    std::string content;
    bool complete = false;  // the input ended after a complete member
};

Inflated Uncompress(const std::string &in, size_t inChunk, size_t outChunk, Error *e)
{
    Gzip gz;
    Inflated result;
    std::vector<char> buf(outChunk);
    size_t pos = 0;
    for (int guard = 0; guard < 10000000; ++guard) {
        if (gz.inPtr == gz.inEnd) {
            if (pos == in.size()) {
                result.complete = gz.MemberComplete();
                return result;
            }
            const size_t n = std::min(inChunk, in.size() - pos);
            gz.inPtr = in.data() + pos;
            gz.inEnd = gz.inPtr + n;
            pos += n;
        }
        gz.outPtr = buf.data();
        gz.outEnd = buf.data() + outChunk;
        const int more = gz.Uncompress(e);
        result.content.append(buf.data(), static_cast<size_t>(gz.outPtr - buf.data()));
        if (!more) {
            result.complete = !gz.Failed();
            return result;
        }
    }
    ADD_FAILURE() << "Uncompress does not end";
    return result;
}

std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

class GzipTest : public tooltest::TempDirTest {
protected:
    void TearDown() override
    {
        Tunables::ResetAll();
        TempDirTest::TearDown();
    }
};

// What we write is accepted by gzip -t and gzip -d gives back the content, for
// every way of handing the data over.
TEST_F(GzipTest, GzipAcceptsWhatWeWrite)
{
    struct Case {
        std::string content;
        size_t inChunk;
        size_t outChunk;
    };
    const Case cases[] = {
        {"", 1, 1},
        {"x", 1, 1},
        {SampleText(5000), 1, 1},
        {SampleText(200000), 65536, 7},
        {SampleText(200000), 3, 65536},
        {SampleBinary(300000), 4096, 4096},
        {std::string(1 << 20, 'a'), 1 << 20, 10},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(i);
        Error e;
        const std::string gz = Compress(c.content, c.inChunk, c.outChunk, &e);
        ASSERT_FALSE(e.Test());
        const std::string file = Path("out" + std::to_string(i++) + ".gz");
        WriteFile(file, gz);
        EXPECT_EQ(RunTool({"gzip", "-t", file}), 0);
        ASSERT_EQ(RunTool({"gzip", "-dc", file}, file + ".plain"), 0);
        EXPECT_TRUE(ReadFile(file + ".plain") == c.content);
        // Our own reader agrees.
        Error e2;
        const Inflated back = Uncompress(gz, 4096, 4096, &e2);
        EXPECT_FALSE(e2.Test());
        EXPECT_TRUE(back.complete);
        EXPECT_TRUE(back.content == c.content);
    }
}

TEST_F(GzipTest, EmptyStreamIsHeaderEmptyBlockAndZeroTrailer)
{
    Error e;
    const std::string gz = Compress("", 1, 64, &e);
    ASSERT_FALSE(e.Test());
    const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    ASSERT_EQ(gz.size(), 20u);
    EXPECT_EQ(gz.substr(0, 10), header);
    EXPECT_EQ(gz.substr(10, 2), std::string("\x03\x00", 2));  // an empty final block
    EXPECT_EQ(gz.substr(12), std::string(8, '\0'));           // CRC 0, size 0
}

// We read what gzip writes with the original name and time in the header.
TEST_F(GzipTest, ReadsGzipWithName)
{
    const std::string content = SampleText(100000, 3);
    const std::string file = Path("named.txt");
    WriteFile(file, content);
    ASSERT_EQ(RunTool({"gzip", "-N", "-9", "-k", file}), 0);
    const std::string gz = ReadFile(file + ".gz");
    ASSERT_TRUE(static_cast<unsigned char>(gz[3]) & Gzip::FNAME);
    for (size_t chunk : {size_t(1), size_t(13), size_t(65536)}) {
        SCOPED_TRACE(chunk);
        Error e;
        const Inflated back = Uncompress(gz, chunk, chunk == 1 ? 1 : 4096, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_TRUE(back.complete);
        EXPECT_TRUE(back.content == content);
    }
}

// Each optional header field is skipped, also when the input arrives one byte
// at a time.
TEST_F(GzipTest, HeaderFlagTable)
{
    const std::string content = SampleText(3000, 5);
    Error e;
    const std::string plain = Compress(content, 100000, 100000, &e);
    ASSERT_FALSE(e.Test());
    const std::string body = plain.substr(10);  // deflate data and trailer

    const std::string extra200 = std::string("\xc8\x00", 2) + SampleBinary(200, 9);
    struct Case {
        int flags;
        std::string fields;  // in the order the format puts them
    };
    const Case cases[] = {
        {0, ""},
        {Gzip::FTEXT, ""},
        {Gzip::FHCRC, "\x12\x34"},
        {Gzip::FEXTRA, extra200},
        {Gzip::FEXTRA, std::string("\x00\x00", 2)},
        {Gzip::FNAME, std::string("name.txt\0", 9)},
        {Gzip::FCOMMENT, std::string("a comment\0", 10)},
        {Gzip::FNAME, std::string("\0", 1)},
        {Gzip::FEXTRA | Gzip::FNAME | Gzip::FCOMMENT | Gzip::FHCRC,
         std::string("\x03\x00xyz", 5) + std::string("n\0c\0", 4) + "\xab\xcd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        std::string gz("\x1f\x8b\x08", 3);
        gz += static_cast<char>(c.flags);
        gz += std::string("\x01\x02\x03\x04\x00\x0b", 6);  // some time, XFL 0, OS 11
        gz += c.fields + body;
        for (size_t chunk : {size_t(1), size_t(65536)}) {
            Error e2;
            const Inflated back = Uncompress(gz, chunk, 512, &e2);
            EXPECT_FALSE(e2.Test());
            EXPECT_TRUE(back.complete);
            EXPECT_TRUE(back.content == content);
        }
        // gzip agrees that the fixture is well formed (except for the made-up
        // header CRC, which gzip checks).
        if (!(c.flags & Gzip::FHCRC)) {
            WriteFile(Path("flags.gz"), gz);
            EXPECT_EQ(RunTool({"gzip", "-t", Path("flags.gz")}), 0);
        }
    }
}

TEST_F(GzipTest, WrongMagicIsReported)
{
    const std::string bad[] = {
        std::string("\x1f\x8c\x08\x00\x00\x00\x00\x00\x00\x03", 10),
        std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", 10),  // not deflate
        std::string("plain text, not gzip"),
    };
    for (const std::string &in : bad) {
        Error e;
        const Inflated back = Uncompress(in + std::string(30, 'z'), 1, 16, &e);
        EXPECT_TRUE(e.CheckId(MsgSupp::GzipMagic));
        EXPECT_TRUE(back.content.empty());
    }
}

// A stream cut anywhere before the end of its trailer is incomplete: the reader
// learns that the data ended early. The content up to the cut still comes out.
TEST_F(GzipTest, TruncatedStreamIsIncomplete)
{
    const std::string content = SampleText(50000, 11);
    Error e;
    const std::string gz = Compress(content, 100000, 100000, &e);
    ASSERT_FALSE(e.Test());
    for (size_t cut : {size_t(0), size_t(5), size_t(10), size_t(11), gz.size() / 2, gz.size() - 8,
                       gz.size() - 1}) {
        SCOPED_TRACE(cut);
        Error e2;
        const Inflated back = Uncompress(gz.substr(0, cut), 4096, 4096, &e2);
        EXPECT_FALSE(e2.Test());
        EXPECT_FALSE(back.complete);
        EXPECT_TRUE(content.compare(0, back.content.size(), back.content) == 0);
    }
}

// A damaged trailer or damaged data is reported, never passed on as good.
TEST_F(GzipTest, DamagedStreamIsReported)
{
    const std::string content = SampleText(20000, 13);
    Error e;
    const std::string gz = Compress(content, 100000, 100000, &e);
    ASSERT_FALSE(e.Test());
    struct Case {
        size_t at;
        const char *what;
    };
    const Case cases[] = {
        {gz.size() - 8, "CRC"},
        {gz.size() - 4, "size"},
        {gz.size() / 2, "data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = gz;
        bad[c.at] = static_cast<char>(bad[c.at] ^ 0x55);
        Error e2;
        const Inflated back = Uncompress(bad, 4096, 4096, &e2);
        EXPECT_FALSE(back.complete);
        // Damaged data may also leave the stream waiting for more input.
        if (std::string(c.what) != "data") {
            EXPECT_TRUE(e2.CheckId(MsgSupp::Inflate));
        }
        EXPECT_TRUE(e2.Test() || back.content != content);
    }
}

// gzip file concatenations are one stream; bytes after a member that are not
// another member are ignored, as gzip ignores them.
TEST_F(GzipTest, MembersAndTrailingBytes)
{
    const std::string a = SampleText(7000, 17);
    const std::string b = SampleText(9000, 19);
    WriteFile(Path("a"), a);
    WriteFile(Path("b"), b);
    ASSERT_EQ(RunTool({"gzip", "-k", Path("a")}), 0);
    ASSERT_EQ(RunTool({"gzip", "-k", Path("b")}), 0);
    const std::string both = ReadFile(Path("a.gz")) + ReadFile(Path("b.gz"));
    for (size_t chunk : {size_t(1), size_t(4096)}) {
        Error e;
        const Inflated back = Uncompress(both, chunk, 333, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_TRUE(back.complete);
        EXPECT_TRUE(back.content == a + b);

        Error e2;
        const Inflated padded = Uncompress(ReadFile(Path("a.gz")) + std::string(512, '\0'), chunk, 333, &e2);
        EXPECT_FALSE(e2.Test());
        EXPECT_TRUE(padded.complete);
        EXPECT_TRUE(padded.content == a);
    }
}

TEST_F(GzipTest, CompressionLevelTunable)
{
    const std::string content = SampleText(100000, 23);
    Tunables::Set("zlib.compression.level=0");
    Error e;
    const std::string stored = Compress(content, 65536, 65536, &e);
    Tunables::Set("zlib.compression.level=9");
    const std::string best = Compress(content, 65536, 65536, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_GT(stored.size(), content.size());
    EXPECT_LT(best.size(), content.size() / 2);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(content.data()),
                                                     static_cast<uInt>(content.size())));
    EXPECT_EQ(stored.substr(stored.size() - 8), Le32(crc) + Le32(static_cast<uint32_t>(content.size())));
    EXPECT_EQ(best.substr(best.size() - 8), stored.substr(stored.size() - 8));
}

} // namespace gzip_test