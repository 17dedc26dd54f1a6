/*
 * Pins down the block cipher wrapper by fixed ciphertexts, by turning its output back and by
 * comparing it with the openssl command line. Input goes through P into a call on Mangler and the
 * output comes back through S, while failures are collected in an Error that the test owns. The
 * one-block call takes up to 16 bytes of text, or 32 hex digits, and gives 32 upper-case hex
 * digits; longer text needs the piecewise call. Refused input must set the error and leave the
 * output buffer as it was, so several tests preset that buffer with a recognisable value.
 */
#include "lib/rpc/mangler.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace mangler_test {

// Passes the length along, so zero bytes inside a value are kept instead of ending the string.
std::string S(const StrPtr &s)
{
    return std::string(s.Text(), s.ULength());
}

// The explicit length lets keys and data hold zero bytes: "key" plus two zeros arrives as five
// bytes, not three.
StrPtr P(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

// The buffer starts as "untouched", so getting that text back means Mangle wrote nothing.
std::string Mangle(const std::string &data, const std::string &key, bool hex, Error *e)
{
    Mangler m;
    StrBuf out("untouched");
    m.Mangle(P(data), P(key), out, hex, e);
    return S(out);
}

// Fixed vectors: the first is the AES-128 example of FIPS-197 (appendix C.1),
// the others were computed with `openssl enc -aes-128-ecb -nopad`.
TEST(ManglerTest, FixedVectors)
{
    struct Case {
        std::string data;
        std::string key;
        bool hex;
        const char *expected;
    };
    // The first two rows differ only in the case of the hex digits. The last two show that padding
    // is by zero bytes, since "key" and "key" plus two zeros give the same block.
    const Case cases[] = {
        { "00112233445566778899aabbccddeeff", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
          true, "69C4E0D86A7B0430D8CDB78070B4C55A" },
        { "00112233445566778899AABBCCDDEEFF", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
          true, "69C4E0D86A7B0430D8CDB78070B4C55A" },
        { "password", "0123456789abcdef", false, "8066ED6A4DB76EDFF499484B2B537E5C" },
        // A longer key acts as its first 16 bytes; a shorter one is padded.
        { "password", "0123456789abcdefIGNORED", false, "8066ED6A4DB76EDFF499484B2B537E5C" },
        { "A", "key", false, "E82F842EE0F582857B49F13A1729B3FF" },
        { "A", std::string("key\0\0", 5), false, "E82F842EE0F582857B49F13A1729B3FF" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        Error e;
        EXPECT_EQ(Mangle(c.data, c.key, c.hex, &e), c.expected);
        EXPECT_FALSE(e.Test());
    }
}

TEST(ManglerTest, WrongLengthsAreRefusedAndLeaveTheOutputAlone)
{
    struct Case {
        std::string data;
        bool hex;
    };
    // The lengths sit just beside the limits: 17 bytes is one more than a block, and 31 and 33
    // digits lie either side of 32.
    const Case cases[] = {
        { std::string(17, 'x'), false },
        { std::string(31, 'a'), true },
        { std::string(33, 'a'), true },
        { std::string(31, 'a') + "g", true },   // 32 characters, one no digit
        { "", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        Error e;
        EXPECT_EQ(Mangle(c.data, "k", c.hex, &e), "untouched");
        EXPECT_TRUE(e.CheckId(MsgSupp::BadMangleParams));
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
        EXPECT_EQ(e.GetGeneric(), EV_FAULT);
        StrBuf text;
        e.Fmt(&text);
        EXPECT_EQ(S(text), "Bad parameters passed to mangler!");
    }

    // An error already set stops it too.
    Error e;
    e.Set(MsgSupp::NoParm) << "x";
    EXPECT_EQ(Mangle("ok", "k", false, &e), "untouched");
}

TEST(ManglerTest, MangleTextScramblesPieceByPiece)
{
    Mangler m;
    Error e;
    std::string key = "0123456789abcdef";
    StrBuf out("old");
    m.MangleText(P(""), P(key), out, &e);
    EXPECT_EQ(S(out), "");

    std::string sixteen = "exactly16bytes!!";
    m.MangleText(P(sixteen), P(key), out, &e);
    EXPECT_EQ(out.Length(), 32);
    EXPECT_EQ(S(out), Mangle(sixteen, key, false, &e));

    std::string seventeen = sixteen + "Z";
    m.MangleText(P(seventeen), P(key), out, &e);
    ASSERT_EQ(out.Length(), 64);
    // 17 bytes are cut into 16 and 1, each mangled on its own with the same key, hence two runs of
    // 32 digits.
    EXPECT_EQ(S(out).substr(0, 32), Mangle(sixteen, key, false, &e));
    EXPECT_EQ(S(out).substr(32), Mangle("Z", key, false, &e));
    EXPECT_FALSE(e.Test());

    // Mangle alone refuses the 17 bytes.
    Error refused;
    // A separate Error keeps this expected refusal out of e, which the next MangleText call still
    // uses.
    Mangle(seventeen, key, false, &refused);
    EXPECT_TRUE(refused.CheckId(MsgSupp::BadMangleParams));

    // Deterministic.
    StrBuf again;
    m.MangleText(P(seventeen), P(key), again, &e);
    EXPECT_EQ(S(again), S(out));
}

TEST(ManglerTest, XorHex)
{
    Mangler m;
    Error e;
    StrBuf a("0123456789abcdef0123456789ABCDEF");
    m.XorHex(a, a, &e);
    EXPECT_EQ(S(a), std::string(32, '0'));

    StrBuf b("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    // The result replaces the first argument: F xor 0 is F, F xor 1 is E, and so on down to F xor
    // F, which is 0.
    m.XorHex(b, P("0123456789abcdef0123456789abcdef"), &e);
    EXPECT_EQ(S(b), "FEDCBA9876543210FEDCBA9876543210");
    EXPECT_FALSE(e.Test());

    // Too short, one digit too long, and the right length with a character that is no digit. Each
    // is tried as either operand, and the first operand must keep its text.
    for (const char *bad : { "0123", "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeZ" }) {
        Error e2;
        StrBuf kept("0123456789abcdef0123456789abcdef");
        m.XorHex(kept, P(bad), &e2);
        EXPECT_TRUE(e2.CheckId(MsgSupp::BadMangleParams));
        EXPECT_EQ(S(kept), "0123456789abcdef0123456789abcdef");
        Error e3;
        StrBuf shortA(bad);
        m.XorHex(shortA, P("0123456789abcdef0123456789abcdef"), &e3);
        EXPECT_TRUE(e3.CheckId(MsgSupp::BadMangleParams));
        EXPECT_EQ(S(shortA), bad);
    }
}

TEST(ManglerTest, UnmangleReturnsTheBlock)
{
    std::mt19937 rng(7);
    Mangler m;
    for (int i = 0; i < 50; ++i) {
        std::string data(rng() % 17, '\0');
        for (char &c : data)
            c = static_cast<char>(rng());
        // Lengths 0 to 23 cover keys that are padded as well as keys that are cut at 16 bytes.
        std::string key(rng() % 24, '\0');
        for (char &c : key)
            c = static_cast<char>(rng());
        Error e;
        StrBuf hex, back;
        m.Mangle(P(data), P(key), hex, false, &e);
        m.Unmangle(hex, P(key), back, &e);
        ASSERT_FALSE(e.Test());
        // The block does not record the original length, so 5 bytes of data come back followed by
        // 11 zeros.
        std::string padded = data + std::string(16 - data.size(), '\0');
        EXPECT_EQ(S(back), padded);
    }
    Error e;
    StrBuf out("x");
    m.Unmangle(P("nothex"), P("k"), out, &e);
    EXPECT_TRUE(e.CheckId(MsgSupp::BadMangleParams));
    EXPECT_EQ(S(out), "x");
}

// openssl's command-line cipher as the second implementation.
TEST(ManglerTest, AgreesWithOpenssl)
{
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl not available";
    char dir[] = "/tmp/vx-mangler-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/in";
    std::mt19937 rng(11);
    Mangler m;
    for (int i = 0; i < 5; ++i) {
        std::string data(1 + rng() % 16, '\0');
        for (char &c : data)
            c = static_cast<char>('a' + rng() % 26);
        std::string key(16, '\0');
        for (char &c : key)
            c = static_cast<char>('A' + rng() % 26);
        {
            // The inner scope closes the file before openssl reads it. The zeros fill the block
            // because -nopad accepts whole blocks only.
            std::ofstream f(in, std::ios::binary);
            f << data << std::string(16 - data.size(), '\0');
        }
        StrBuf keyHex;
        for (unsigned char c : key) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            keyHex.Append(two);
        }
        // od prints lower-case digits with spaces and newlines; the two tr steps bring them into
        // the form Mangle returns.
        std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + std::string(keyHex.Text()) + " -in " + in +
                          " | od -An -tx1 | tr -d ' \\n' | tr a-f A-F";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[128] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        Error e;
        EXPECT_EQ(Mangle(data, key, false, &e), std::string(buf, n));
    }
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(in.c_str());
    rmdir(dir);
}

} // namespace mangler_test
