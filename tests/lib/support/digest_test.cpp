/*
 * Tests the MD5, SHA-1 and SHA-256 digest classes against published sample messages and the
 * coreutils tools, and checks copying, an unknown algorithm and finishing twice. The Md5Hex,
 * Sha1Hex and Sha256Hex helpers run update, final and hex conversion on one string. MD5 writes hex
 * text straight from Final, while the SHA classes give raw bytes that ToHex converts. MD5 text is
 * upper-case and SHA text lower-case, so only the md5sum output passes through Upper.
 */
#include "lib/support/digest.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace digest_test {

std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

StrPtr Ptr(const std::string &s)
{
    // The explicit length lets input with zero bytes through whole; the generated content in
    // AgreesWithCoreutils has them.
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

std::string Md5Hex(const std::string &input)
{
    MD5 md5;
    md5.Update(Ptr(input));
    StrBuf out;
    EXPECT_TRUE(md5.Final(out));
    return Str(out);
}

std::string Sha1Hex(const std::string &input)
{
    Sha1Digest sha;
    sha.Update(Ptr(input));
    unsigned char md[Sha1Digest::Size];
    EXPECT_TRUE(sha.Final(md));
    StrBuf out;
    Sha1Digest::ToHex(md, out);
    return Str(out);
}

std::string Sha256Hex(const std::string &input)
{
    Sha256Digest sha;
    sha.Update(Ptr(input));
    unsigned char md[Sha256Digest::Size];
    EXPECT_TRUE(sha.Final(md));
    StrBuf out;
    Sha256Digest::ToHex(md, out);
    return Str(out);
}

// This is 56 bytes long: with the 0x80 marker and the 8-byte length it makes 65, one more than a
// 64-byte SHA block, so the padding spills into a second block.
const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string millionA(1000000, 'a');

// The test suite of RFC 1321.
TEST(DigestTest, Md5Rfc1321)
{
    struct Case {
        std::string input;
        const char *digest;
    };
    const Case cases[] = {
        { "", "D41D8CD98F00B204E9800998ECF8427E" },
        { "a", "0CC175B9C0F1B6A831C399E269772661" },
        { "abc", "900150983CD24FB0D6963F7D28E17F72" },
        { "message digest", "F96B697D7CB7938D525A2F31AAF161D0" },
        { "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
          "57EDF4A22BE3C955AC49DA2E2107B67A" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input;
}

TEST(DigestTest, Md5CountsBytesAndTakesPieces)
{
    MD5 md5;
    EXPECT_TRUE(md5.Available());
    EXPECT_EQ(md5.ByteCount(), 0);
    md5.Update("ab", 2);
    // An empty piece must change neither the count nor the digest.
    md5.Update(StrPtr(""));
    md5.Update(StrPtr("c"));
    EXPECT_EQ(md5.ByteCount(), 3);
    StrBuf out;
    // Final has to replace this text, not append to it.
    out.Set("old content");
    ASSERT_TRUE(md5.Final(out));
    EXPECT_EQ(Str(out), "900150983CD24FB0D6963F7D28E17F72");
}

// FIPS 180-4 sample messages.
TEST(DigestTest, ShaFips180Samples)
{
    struct Case {
        const std::string *input;
        const char *sha1, *sha256;
    };
    const std::string empty, abc = "abc";
    // The cases hold pointers, so the million-byte string is not copied; empty and abc are
    // declared first so that they outlive the table.
    const Case cases[] = {
        { &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { &abc, "a9993e364706816aba3e25717850c26c9cd0d89d",
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { &abc448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { &millionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Sha1Hex(*c.input), c.sha1) << c.input->size();
        EXPECT_EQ(Sha256Hex(*c.input), c.sha256) << c.input->size();
    }
}

// A temporary directory of the test's own.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vx-digest-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // mkdtemp fills in the X's in place, hence the writable copy ending in a null. If it
        // fails, path stays empty and the destructor removes nothing.
        if (mkdtemp(buf.data()))
            path = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// The first word of what a command prints.
std::string FirstWordOf(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    // The sum tools print the digest, spaces and the file name, so cutting at the first space
    // leaves the digest. A command without output gives an empty string.
    return out.substr(0, out.find_first_of(" \n"));
}

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 32);
    return s;
}

// Agreement with the coreutils tools on content with every byte value.
TEST(DigestTest, AgreesWithCoreutils)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string content;
    // Seven is odd, so each full block of 256 indexes yields every byte value once, and i / 256
    // shifts the next block by one: index 0 gives 0, index 256 gives 1793 & 0xFF = 1.
    for (int i = 0; i < 300000; ++i)
        content += static_cast<char>((i * 7 + i / 256) & 0xFF);
    std::string file = dir.path + "/content.bin";
    // The temporary stream closes at the end of the statement, so the tools read a complete file.
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

    std::string md5 = FirstWordOf("md5sum '" + file + "'");
    ASSERT_EQ(md5.size(), 32u) << "md5sum did not run";
    EXPECT_EQ(Md5Hex(content), Upper(md5));
    EXPECT_EQ(Sha1Hex(content), FirstWordOf("sha1sum '" + file + "'"));
    EXPECT_EQ(Sha256Hex(content), FirstWordOf("sha256sum '" + file + "'"));
}

TEST(DigestTest, CopyContinuesIndependently)
{
    MD5 first;
    first.Update(StrPtr("message "));
    MD5 second(first);
    first.Update(StrPtr("digest"));
    second.Update(StrPtr("digests"));
    StrBuf a, b;
    ASSERT_TRUE(first.Final(a));
    ASSERT_TRUE(second.Final(b));
    EXPECT_EQ(Str(a), "F96B697D7CB7938D525A2F31AAF161D0");
    EXPECT_EQ(Str(b), Md5Hex("message digests"));
    // The copy took over the count too: 8 bytes of "message " plus 7 of "digests". Final leaves
    // the count readable.
    EXPECT_EQ(second.ByteCount(), 15);

    Sha256Digest s1;
    s1.Update(StrPtr("ab"));
    Sha256Digest s2;
    s2 = s1;
    s2.Update(StrPtr("c"));
    unsigned char md[Sha256Digest::Size];
    ASSERT_TRUE(s2.Final(md));
    StrBuf hex;
    Sha256Digest::ToHex(md, hex);
    EXPECT_EQ(Str(hex), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A digest the crypto library does not know.
class MissingDigest : public EvpDigest {
public:
    // The name reaches the base class unchecked by the test and shows up again in the error text.
    // The using declarations below make Add and Finish public here.
    MissingDigest() : EvpDigest("NO-SUCH-DIGEST") {}
    using EvpDigest::Add;
    using EvpDigest::Finish;
};

TEST(DigestTest, UnavailableDigestReportsFailure)
{
    MissingDigest d;
    EXPECT_FALSE(d.Available());
    // Adding to an unavailable digest has to be harmless, and Finish then fails without touching
    // the output; a null Error is accepted.
    d.Add("abc", 3);
    unsigned char out[4] = { 1, 2, 3, 4 };
    EXPECT_FALSE(d.Finish(out, sizeof out, nullptr));
    EXPECT_EQ(out[0], 1);

    Error e;
    EXPECT_FALSE(d.Finish(out, sizeof out, &e));
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(e.CheckId(MsgSupp::DigestMissing));
    StrBuf text;
    e.Fmt(&text);
    EXPECT_EQ(Str(text), "Digest NO-SUCH-DIGEST is not available.");

    MissingDigest copy(d);
    EXPECT_FALSE(copy.Available());
}

TEST(DigestTest, FinishedDigestGivesNoSecondResult)
{
    MD5 md5;
    md5.Update(StrPtr("abc"));
    StrBuf out;
    ASSERT_TRUE(md5.Final(out));
    Error e;
    EXPECT_FALSE(md5.Final(out, &e));
    // A failed Final leaves the text empty, so the earlier digest cannot be taken for a new
    // result.
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_TRUE(e.CheckId(MsgSupp::DigestFailed));
    StrBuf text;
    e.Fmt(&text);
    EXPECT_EQ(Str(text), "Digest MD5 could not be computed.");

    Sha1Digest sha1;
    unsigned char md[Sha1Digest::Size];
    ASSERT_TRUE(sha1.Final(md));
    unsigned char again[Sha1Digest::Size] = { 0x5A };
    EXPECT_FALSE(sha1.Final(again));
    EXPECT_EQ(again[0], 0x5A);

    Sha256Digest sha256;
    unsigned char md256[Sha256Digest::Size];
    ASSERT_TRUE(sha256.Final(md256));
    md256[0] = 0x5A;
    EXPECT_FALSE(sha256.Final(md256));
    // On failure the two SHA classes differ: Sha1Digest leaves the buffer as it was, while
    // Sha256Digest writes to it, seen here as a zero first byte.
    EXPECT_EQ(md256[0], 0);
}

} // namespace digest_test
