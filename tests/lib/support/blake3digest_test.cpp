/*
 * Checks Blake3Digest against two fixed digests, against the b3sum tool and for independent
 * copies. One hasher takes a growing prefix of a byte pattern and is finished at each length,
 * while B3sum hashes the same prefix from a file in a TempDir. Results are compared as upper-case
 * hex, so the tool's output goes through Upper and raw bytes through Hex. The comparison test
 * needs b3sum on the PATH and fails without it.
 */
#include "lib/support/blake3digest.h"

#include "lib/support/strbuf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace blake3digest_test {

std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

std::string Hex(const unsigned char *md)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < Blake3Digest::Size; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 0xF];
    }
    return out;
}

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 32);
    return s;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vx-blake3-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated buffer. On
        // failure path stays empty, which the test asserts on and the destructor checks before
        // removing anything.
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

// What b3sum says of the bytes, upper-cased.
std::string B3sum(const TempDir &dir, const std::string &bytes)
{
    std::string file = dir.path + "/input.bin";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before b3sum opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string out;
    FILE *p = popen(("b3sum --no-names '" + file + "'").c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    // Without output this gives an empty string, which the caller's check for 64 digits turns into
    // a failure.
    return Upper(out.substr(0, out.find('\n')));
}

std::string Pattern(size_t n)
{
    // The input pattern of the BLAKE3 test vectors: bytes 0 to 250, repeated.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

TEST(Blake3DigestTest, KnownDigests)
{
    struct Case {
        std::string input;
        const char *digest;
    };
    const Case cases[] = {
        { "", "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262" },
        { "abc", "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85" },
    };
    for (const Case &c : cases) {
        Blake3Digest d;
        d.Update(StrPtr(c.input.data(), static_cast<int>(c.input.size())));
        StrBuf out;
        // Old content shows that Final replaces the buffer rather than appending to it.
        out.Set("old");
        d.Final(out);
        EXPECT_EQ(Str(out), c.digest);
    }
}

// Inputs beyond one 1024-byte chunk, checked against b3sum, fed in uneven
// pieces; finishing leaves the hasher usable for more input.
TEST(Blake3DigestTest, AgreesWithB3sumAcrossChunksAndAfterFinal)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string all = Pattern(200000);
    const size_t lengths[] = { 1023, 1024, 1025, 2048, 3073, 65536, 100003 };

    Blake3Digest running;
    size_t fed = 0;
    for (size_t length : lengths) {
        // Add the bytes up to this length in pieces of 1, 63 and 1000 bytes.
        const size_t pieces[] = { 1, 63, 1000 };
        // k restarts for each length: up to 1023 the pieces are 1, 63 and the remaining 959 bytes,
        // and from 1023 to 1024 a single byte. The lengths must ascend, since fed never goes back.
        for (int k = 0; fed < length; ++k) {
            size_t n = std::min(pieces[k % 3], length - fed);
            running.Update(all.data() + fed, static_cast<uint32_t>(n));
            fed += n;
        }
        std::string expected = B3sum(dir, all.substr(0, length));
        ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";

        StrBuf hex;
        running.Final(hex);
        EXPECT_EQ(Str(hex), expected) << length;
        unsigned char md[Blake3Digest::Size];
        running.FinalBytes(md);
        EXPECT_EQ(Hex(md), expected) << length;
        unsigned char once[Blake3Digest::Size];
        Blake3Digest::Hash(all.data(), static_cast<uint32_t>(length), once);
        EXPECT_EQ(Hex(once), expected) << length;
    }
}

TEST(Blake3DigestTest, CopyCarriesTheState)
{
    Blake3Digest a;
    a.Update(StrPtr("ab"));
    Blake3Digest b(a);
    Blake3Digest c;
    c.Update(StrPtr("something else"));
    // Assigning over a hasher that has already taken input must drop that input; otherwise c would
    // not end as the digest of "abc".
    c = a;
    b.Update(StrPtr("c"));
    c.Update(StrPtr("c"));
    // Fed before b and c are finished, so that state shared with a would spoil their results.
    a.Update(StrPtr("x"));
    StrBuf hb, hc;
    b.Final(hb);
    c.Final(hc);
    EXPECT_EQ(Str(hb), "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85");
    EXPECT_EQ(Str(hc), Str(hb));
}

} // namespace blake3digest_test
