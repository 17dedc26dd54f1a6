/*
 * Checks the wire form of messages by comparing what RpcSendBuffer encodes with bytes that Var
 * builds on its own, then feeding bytes to RpcRecvBuffer and reading the dictionary and argument
 * list it fills. The malformed cases run through one parameterized test that looks at the error,
 * at the variables parsed before the fault and at the distance in the trace. The trace tests put a
 * TraceCapture in place before any buffer is used, because a line is caught only while the capture
 * exists. They cover the shortening of long values and the hiding of secret ones.
 */
#include "lib/rpc/rpcbuffer.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <string>

namespace rpcbuffer_test {

std::string Bytes(const StrPtr &s)
{
    // The explicit length keeps NUL bytes inside the value, which a plain C string copy would cut
    // off.
    return std::string(s.Text(), s.ULength());
}

// A null pointer gives "<null>", so a missing variable reads differently from one with an empty
// value.
std::string Str(const StrPtr *s)
{
    return s ? Bytes(*s) : std::string("<null>");
}

// One variable in wire form, built independently of the encoder.
std::string Var(const std::string &name, const std::string &value)
{
    // The order is name, NUL, four length bytes, value, NUL. Var("a", "1") gives 61 00 01 00 00 00
    // 31 00, eight bytes. The length counts the value alone, not its closing NUL.
    std::string out = name;
    out += '\0';
    uint32_t n = static_cast<uint32_t>(value.size());
    // The low byte goes first, so a length of 7 becomes 07 00 00 00 on any host.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += value;
    out += '\0';
    return out;
}

// Loads raw bytes into a receive buffer and parses them.
void ParseInto(RpcRecvBuffer &recv, const std::string &wire, Error *e)
{
    // Clearing first lets a test reuse one buffer for several messages; otherwise the new bytes
    // would land behind the old ones.
    recv.Clear();
    recv.GetBuffer()->Append(wire.data(), static_cast<int>(wire.size()));
    recv.Parse(e);
}

std::string Formatted(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Bytes(out);
}

TEST(RpcSendBuffer, ReleaseEncodesToTheFixtureAndParsesBack)
{
    RpcSendBuffer send;
    send.SetVar("func", StrPtr("release"));
    // The 17 bytes are 4 for the name, 1 NUL, 4 for the length, 7 for the value and 1 NUL.
    const unsigned char fixture[] = { 0x66, 0x75, 0x6E, 0x63, 0x00, 0x07, 0x00, 0x00, 0x00, 0x72,
                                      0x65, 0x6C, 0x65, 0x61, 0x73, 0x65, 0x00 };
    ASSERT_EQ(Bytes(*send.Message()), std::string(reinterpret_cast<const char *>(fixture), sizeof fixture));

    // The same message inside its frame header, as it travels.
    std::string framed = "\x11\x11" + std::string("\0\0\0", 3) + Bytes(*send.Message());
    // The header is a check byte and the payload length, low byte first. The length 17 is 0x11,
    // and the XOR of 11 00 00 00 is 0x11 again, so the first two bytes are equal here.
    const unsigned char frame[] = { 0x11, 0x11, 0x00, 0x00, 0x00, 0x66, 0x75, 0x6E, 0x63, 0x00, 0x07,
                                    0x00, 0x00, 0x00, 0x72, 0x65, 0x6C, 0x65, 0x61, 0x73, 0x65, 0x00 };
    EXPECT_EQ(framed, std::string(reinterpret_cast<const char *>(frame), sizeof frame));

    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, Bytes(*send.Message()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Str(recv.GetDict()->GetVar("func")), "release");
    EXPECT_EQ(recv.GetDict()->GetCount(), 1);
    EXPECT_EQ(recv.GetArgc(), 0);
}

TEST(RpcSendBuffer, PositionalArgumentsKeepTheirOrder)
{
    RpcSendBuffer send;
    send.SetVar("", StrPtr("one"));
    send.SetVar("user", StrPtr("u"));
    send.SetVar("", StrPtr("two"));
    send.SetVar("func", StrPtr("user-files"));
    EXPECT_EQ(Bytes(*send.Message()),
              Var("", "one") + Var("user", "u") + Var("", "two") + Var("func", "user-files"));

    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, Bytes(*send.Message()), &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(recv.GetArgc(), 2);
    EXPECT_EQ(Str(recv.GetArg(0)), "one");
    EXPECT_EQ(Str(recv.GetArg(1)), "two");
    // An index past the last argument gives nullptr. Of the four variables sent, the two unnamed
    // ones went to the argument list and the other two to the dictionary.
    EXPECT_EQ(recv.GetArg(2), nullptr);
    EXPECT_EQ(recv.GetDict()->GetCount(), 2);
    StrPtr var, val;
    ASSERT_TRUE(recv.GetDict()->DoGetVarAt(0, var, val));
    EXPECT_EQ(Bytes(var), "user");
    ASSERT_TRUE(recv.GetDict()->DoGetVarAt(1, var, val));
    EXPECT_EQ(Bytes(var), "func");
}

TEST(RpcRecvBuffer, RepeatedNameReadsAsItsFirstOccurrence)
{
    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, Var("a", "1") + Var("b", "x") + Var("a", "2"), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Str(recv.GetDict()->GetVar("a")), "1");
    StrPtr var, val;
    std::string seen;
    // The repeated name keeps both entries in wire order, although lookup by name stops at the
    // first. DoGetVarAt returns false past the last entry, which ends the loop.
    for (int i = 0; recv.GetDict()->DoGetVarAt(i, var, val); ++i)
        seen += Bytes(var) + "=" + Bytes(val) + ";";
    EXPECT_EQ(seen, "a=1;b=x;a=2;");
}

TEST(RpcRecvBuffer, ValuesWithNulBytesArriveUnchanged)
{
    // The count of 6 is needed because the constructor would otherwise stop at the first NUL and
    // leave just "a".
    std::string value("a\0b\0\0c", 6);
    RpcSendBuffer send;
    send.SetVar("data", StrPtr(value.data(), static_cast<int>(value.size())));
    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, Bytes(*send.Message()), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Str(recv.GetDict()->GetVar("data")), value);
}

TEST(RpcRecvBuffer, EmptyMessageIsValid)
{
    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, "", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(recv.GetDict()->GetCount(), 0);
}

TEST(RpcSendBuffer, MakeVarValueIsClosedByTheNextVariable)
{
    RpcSendBuffer send;
    send.SetVar("fseq", StrPtr("1"));
    // MakeVar writes the name and leaves the value open, so bytes appended straight to the buffer
    // become the value. Its length, 3 here, is known only when the next SetVar closes it.
    send.MakeVar(StrPtr("data"));
    send.GetBuffer()->Append("abc", 3);
    send.SetVar("func", StrPtr("client-WriteFile"));
    EXPECT_EQ(Bytes(*send.Message()), Var("fseq", "1") + Var("data", "abc") + Var("func", "client-WriteFile"));

    // Taking the message closes a value still open.
    RpcSendBuffer open;
    open.MakeVar(StrPtr("data"))->GetBuffer()->Append("xy", 2);
    EXPECT_EQ(Bytes(*open.Message()), Var("data", "xy"));
    // Taking the message a second time must not close the value again, which would add another NUL
    // or alter the length.
    EXPECT_EQ(Bytes(*open.Message()), Var("data", "xy"));
}

TEST(RpcSendBuffer, ClearKeepsMemoryAndResetReleasesIt)
{
    RpcSendBuffer send;
    send.SetVar("func", StrPtr("release"));
    // The allocated size is noted before Clear, since Clear must drop the contents but keep the
    // memory, while Reset brings the size to 0 as well.
    uint32_t size = send.GetBuffer()->Size();
    send.Clear();
    EXPECT_EQ(send.Length(), 0);
    EXPECT_EQ(send.GetBuffer()->Size(), size);
    send.SetVar("func", StrPtr("x"));
    EXPECT_EQ(Bytes(*send.Message()), Var("func", "x"));
    send.Reset();
    EXPECT_EQ(send.Length(), 0);
    EXPECT_EQ(send.GetBuffer()->Size(), 0u);
}

TEST(RpcSendBuffer, CopyVarsSkipsFuncDataAndPositionalArguments)
{
    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, Var("func", "flush1") + Var("data", "zzz") + Var("fseq", "860") + Var("", "arg"), &e);
    ASSERT_FALSE(e.Test());
    RpcSendBuffer send;
    send.CopyVars(&recv);
    EXPECT_EQ(Bytes(*send.Message()), Var("fseq", "860"));
}

// One broken message and what its parse must report. The overrun is how far the position the
// parser needs lies beyond the end of the buffer; it can be 0 when the fault is a wrong byte
// inside the buffer.
struct MalformedCase {
    const char *what;
    std::string wire;
    int parsedBefore;   // variables that stay from before the fault
    long long overrun;  // distance in the failure trace
};

class RpcRecvBufferMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(RpcRecvBufferMalformed, IsRefusedAsNotAPartner)
{
    const MalformedCase &c = GetParam();
    RpcRecvBuffer recv;
    Error e;
    // Level 3 also traces variables that parse well, so a case that starts with a good variable
    // gives more than one line.
    TraceCapture trace(DT_RPC, 3);
    ParseInto(recv, c.wire, &e);

    EXPECT_EQ(e.GetSeverity(), E_FAILED) << c.what;
    EXPECT_TRUE(e.CheckId(MsgRpc::NotPartner)) << c.what;
    EXPECT_EQ(Formatted(e), "RpcTransport: partner is not a Vantorix client/server.") << c.what;
    // A fault does not empty the dictionary: what was parsed before it stays, as with "ok" in
    // several cases.
    EXPECT_EQ(recv.GetDict()->GetCount(), c.parsedBefore) << c.what;
    ASSERT_FALSE(trace.lines.empty()) << c.what;
    // The failure is the last line, after those of any variables parsed before it.
    std::string last = trace.lines.back();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(last.rfind("Rpc Buffer parse failure ", 0), 0u) << last;
    // The space before the number and the "!" after it make the whole number match, so an expected
    // 5 is not found in 15.
    EXPECT_NE(last.find(" " + std::to_string(c.overrun) + "!\n"), std::string::npos)
        << c.what << ": " << last;
}

// For "value past the end" the value starts at 6, its length is 5 and the NUL adds 1; of these 12
// bytes 9 exist, so the overrun is 3. A name without NUL needs its NUL and four length bytes
// beyond the end, hence 5. The "a" is added as a separate string where a hex escape comes before
// it, because it would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcRecvBufferMalformed,
    ::testing::Values(
        MalformedCase{ "name without NUL", Var("ok", "1") + "abc", 1, 5 },
        MalformedCase{ "length with the top bit set",
                       std::string("x\0\0\0\0\x80", 6) + "a" + std::string(1, '\0'), 0,
                       6 + 0x80000000LL + 1 - 8 },
        MalformedCase{ "one extra NUL byte", Var("ok", "1") + std::string(1, '\0'), 1, 4 },
        MalformedCase{ "one extra byte", Var("ok", "1") + "z", 1, 5 },
        MalformedCase{ "value past the end", std::string("x\0\5\0\0\0ab\0", 9), 0, 3 },
        MalformedCase{ "value not followed by NUL", std::string("x\0\1\0\0\0ab", 8), 0, 0 },
        MalformedCase{ "length cut short", Var("ok", "1") + std::string("x\0\1\0", 4), 1, 2 },
        // A 32-bit signed end offset would wrap and pass the bounds check.
        MalformedCase{ "largest length", std::string("x\0\xFF\xFF\xFF\x7F", 6) + "a" + std::string(1, '\0'),
                       0, 6 + 0x7FFFFFFFLL + 1 - 8 }),
    [](const ::testing::TestParamInfo<MalformedCase> &info) {
        // Test names may hold only letters, digits and underscores, so "one extra byte" becomes
        // "one_extra_byte". The descriptions must stay distinct after this change, as gtest needs
        // unique names.
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The boundary opposite to the malformed cases: the last closing NUL is the last byte of the
// buffer, and that must not count as an overrun.
TEST(RpcRecvBuffer, ValueEndingAtTheEndParsesCompletely)
{
    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, Var("a", "1") + Var("func", "x"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(recv.GetDict()->GetCount(), 2);
}

// Traces of variables.

TEST(RpcBufferTrace, SilentBelowLevelThree)
{
    TraceCapture trace(DT_RPC, 2);
    RpcSendBuffer send;
    send.SetVar("func", StrPtr("release"));
    RpcRecvBuffer recv;
    Error e;
    ParseInto(recv, Bytes(*send.Message()), &e);
    EXPECT_TRUE(trace.lines.empty());
}

TEST(RpcBufferTrace, LongValuesAreShortenedByLevel)
{
    // The limit lies between these two lengths: 109 bytes print in full, 110 do not.
    std::string v109(109, 'v');
    std::string v110 = "line\n" + std::string(105, 'w');
    // The first 40 bytes of v110 are "line", a newline and 35 times 'w'; the newline prints as
    // %0A, so the text is 42 characters long.
    std::string encoded40 = "line%0A" + std::string(35, 'w');

    // The truncated form differs by direction: the sending side prints " = " before it and the
    // receiving side does not. A value with a NUL inside prints up to that NUL.
    struct {
        int level;
        std::string value;
        std::string sent;
        std::string received;
    } cases[] = {
        { 3, v109, "RpcSendBuffer v = " + v109 + "\n", "RpcRecvBuffer v = " + v109 + "\n" },
        { 3, v110, "RpcSendBuffer v = <big>\n", "RpcRecvBuffer v = <big>\n" },
        { 8, v110, "RpcSendBuffer v = <big>\n", "RpcRecvBuffer v = <big>\n" },
        { 9, v110, "RpcSendBuffer v = <truncated> " + encoded40 + "\n",
          "RpcRecvBuffer v <truncated> " + encoded40 + "\n" },
        { 3, std::string("ab\0cd", 5), "RpcSendBuffer v = ab\n", "RpcRecvBuffer v = ab\n" },
        { 3, "p", "RpcSendBuffer  = p\n", "RpcRecvBuffer  = p\n" },
    };
    for (auto &c : cases) {
        // The value "p" marks the case that is sent as a positional argument, with an empty name.
        const char *name = c.value == "p" ? "" : "v";
        TraceCapture trace(DT_RPC, c.level);
        RpcSendBuffer send;
        send.SetVar(name, StrPtr(c.value.data(), static_cast<int>(c.value.size())));
        RpcRecvBuffer recv;
        Error e;
        ParseInto(recv, Bytes(*send.Message()), &e);
        // One variable gives one line when set and one when parsed; the count is asserted first
        // because both lines are indexed below.
        ASSERT_EQ(trace.lines.size(), 2u) << c.level;
        EXPECT_EQ(trace.lines[0], c.sent) << c.level;
        EXPECT_EQ(trace.lines[1], c.received) << c.level;
    }
}

TEST(RpcBufferTrace, SecretsPrintAsHidden)
{
    // The highest level used here must hide as much as the lowest that traces variables.
    for (int level : { 3, 9 }) {
        TraceCapture trace(DT_RPC, level);

        // Tokens and tickets by name, in either direction.
        RpcSendBuffer send;
        send.SetVar("token", StrPtr("0123456789ABCDEF0123456789ABCDEF"));
        send.SetVar("func", StrPtr("dm-Login"));
        RpcRecvBuffer recv;
        Error e;
        ParseInto(recv, Bytes(*send.Message()), &e);

        // A password answer: the handler marks the message before setting it.
        RpcSendBuffer answer;
        answer.HideValues();
        answer.SetVar("data", StrPtr("s3cret"));
        answer.SetVar("func", StrPtr("dm-LoginCheck"));

        // A ticket handed to the client.
        ParseInto(recv, Var("data", "TICKETVALUE") + Var("data2", "login") + Var("func", "client-SetPassword"), &e);

        // File content named "data" elsewhere stays visible.
        ParseInto(recv, Var("data", "content") + Var("func", "client-WriteFile"), &e);

        std::string all = trace.All();
        EXPECT_EQ(all.find("0123456789ABCDEF"), std::string::npos) << all;
        EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
        EXPECT_EQ(all.find("TICKETVALUE"), std::string::npos) << all;
        // These checks show that the variables were traced at all; the searches for absent text
        // above would also pass on an empty trace.
        EXPECT_NE(all.find("RpcSendBuffer token = <hidden>\n"), std::string::npos) << all;
        EXPECT_NE(all.find("RpcRecvBuffer token = <hidden>\n"), std::string::npos) << all;
        EXPECT_NE(all.find("RpcSendBuffer data = <hidden>\n"), std::string::npos) << all;
        // Here "data" is secret because of the function, which comes last in the message, so its
        // value must not be printed before the function is known.
        EXPECT_NE(all.find("RpcRecvBuffer data = <hidden>\n"), std::string::npos) << all;
        EXPECT_NE(all.find("RpcRecvBuffer data2 = login\n"), std::string::npos) << all;
        EXPECT_NE(all.find("RpcRecvBuffer data = content\n"), std::string::npos) << all;
        EXPECT_NE(all.find("RpcSendBuffer func = dm-LoginCheck\n"), std::string::npos) << all;
    }
}

TEST(RpcSecret, MessageScanFindsSecretsAndSurvivesMalformedTails)
{
    // A name counts as secret with a digit after it too. In the next two messages "data" is the
    // same and the function alone decides.
    std::string withToken = Var("a", "1") + Var("token2", "x");
    std::string setPassword = Var("data", "t") + Var("func", "client-SetPassword");
    std::string plain = Var("data", "t") + Var("func", "client-WriteFile");
    // The tail has no NUL after its name, so the scan must stop at the end of the buffer and
    // answer false.
    std::string malformed = Var("a", "1") + "tok";
    auto has = [](const std::string &s) {
        return RpcSecret::MessageHasSecret(StrPtr(s.data(), static_cast<int>(s.size())));
    };
    EXPECT_TRUE(has(withToken));
    EXPECT_TRUE(has(setPassword));
    EXPECT_FALSE(has(plain));
    EXPECT_FALSE(has(malformed));
}

} // namespace rpcbuffer_test
