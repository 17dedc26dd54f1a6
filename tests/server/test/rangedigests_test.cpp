// Window digests of the test server: whether worked out ahead, kept from an
// earlier print or computed on the spot, a window's digest is the MD5 of
// exactly its bytes (md5sum as the oracle), and one kept for content that a
// test then changes is not served again.

#include "server/rangedigests.h"
#include "server/testfixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace rangedigests_test {

using vxtest::RangeDigests;

// md5sum of the bytes, by way of a temporary file, in the upper-case hex of
// the server's digests.
std::string Md5sum(const std::string &bytes)
{
    char path[] = "/tmp/vx-rangedigests-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    FILE *p = popen((std::string("md5sum ") + path).c_str(), "r");
    char out[33] = {};
    EXPECT_EQ(fread(out, 1, 32, p), 32u);
    pclose(p);
    unlink(path);
    std::string digest(out);
    for (char &c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

std::string Content(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (char &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

TEST(RangeDigestsTest, EveryWindowDigestIsThatOfItsBytes)
{
    const size_t window = RangeDigests::kMinimum + 4096;
    const std::string content = Content(3 * window + 100, 1);
    RangeDigests digests;
    // The first window on the spot, the second worked out ahead, the first
    // again kept, the short tail and a small window on the spot.
    const std::string first = digests.Get(content, 0, window);
    digests.Ahead(content, window, window);
    const std::string second = digests.Get(content, window, window);
    EXPECT_EQ(first, Md5sum(content.substr(0, window)));
    EXPECT_EQ(second, Md5sum(content.substr(window, window)));
    EXPECT_EQ(digests.Get(content, 0, window), first);
    EXPECT_EQ(digests.Get(content, 3 * window, 100), Md5sum(content.substr(3 * window)));
    EXPECT_EQ(digests.Get(content, 10, 4000), Md5sum(content.substr(10, 4000)));
    // Past the end: nothing is worked out, and nothing breaks.
    digests.Ahead(content, 3 * window, window);
    digests.Ahead(content, 5 * window, window);
}

TEST(RangeDigestsTest, ContentChangedAfterADrainIsDigestedAfresh)
{
    const size_t window = RangeDigests::kMinimum;
    std::string content = Content(2 * window, 2);
    RangeDigests digests;
    digests.Ahead(content, window, window);
    const std::string before = digests.Get(content, window, window);
    digests.Drain();
    content[window + 7] ^= 1;  // same buffer, same size: only the bytes differ
    EXPECT_NE(digests.Get(content, window, window), before);
    EXPECT_EQ(digests.Get(content, window, window), Md5sum(content.substr(window)));
}

}  // namespace rangedigests_test
