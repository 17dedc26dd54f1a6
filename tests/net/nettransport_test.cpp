/*
 * Checks the behaviour a transport gets from the NetTransport base when it supplies little beyond
 * Send and Receive. StepTransport hands SendOrReceive to the base's SendOrReceiveBySteps, which
 * calls back into the fake's Send and Receive. Those work on in-memory strings, so a test loads
 * input, makes one step at a time and then looks at written, the call counters and how far the
 * NetIoPtrs pointers moved. The last test reads the defaults of operations the fake does not
 * override.
 */
#include "net/nettransport.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace nettransport_test {

// A transport with only Send and Receive, as a pipe transport has: it moves
// bytes through the generic step.
class StepTransport : public NetTransport {
public:
    int IsAlive() override { return 1; }
    StrBuf *GetLocalAddress(int) override { return &address; }
    StrBuf *GetPeerAddress(int) override { return &address; }
    bool IsAccepted() override { return false; }
    void Send(const char *bytes, int count, Error *e) override
    {
        // Counted before the failure check, so a refused send still shows as an attempt.
        ++sends;
        if (failSend)
            e->Set(MsgSupp::Deflate);
        else
            written.append(bytes, static_cast<size_t>(count));
    }
    int Receive(char *dest, int count, Error *e) override
    {
        ++receives;
        // With count 8 and input "abc" this gives 3. Empty input gives 0 with no error set, which
        // stands for end of input.
        int n = count < static_cast<int>(input.size()) ? count : static_cast<int>(input.size());
        input.copy(dest, static_cast<size_t>(n));
        input.erase(0, static_cast<size_t>(n));
        return n;
    }
    void Close() override {}
    void SetKeepAlive(KeepAlive *) override {}
    int GetSendBuffering() override { return 2048; }
    int GetRecvBuffering() override { return 2048; }
    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override { return SendOrReceiveBySteps(io, se, re); }

    std::string written, input;
    bool failSend = false;
    int sends = 0, receives = 0;
    StrBuf address;
};

TEST(NetTransport, GenericStepSendsTheWholeRangeOrReceivesOnce)
{
    StepTransport t;
    char out[] = "hello";
    char in[8] = {};
    Error se, re;

    // Sending comes first and takes the whole range.
    t.input = "abc";
    NetIoPtrs io;
    io.sendPtr = out;
    io.sendEnd = out + 5;
    io.recvPtr = in;
    io.recvEnd = in + sizeof in;
    EXPECT_EQ(t.SendOrReceive(io, &se, &re), 1);
    EXPECT_EQ(t.written, "hello");
    EXPECT_EQ(io.sendPtr, io.sendEnd);
    EXPECT_EQ(io.recvPtr, in);

    // Then one receive of what is there.
    EXPECT_EQ(t.SendOrReceive(io, &se, &re), 1);
    EXPECT_EQ(std::string(in, static_cast<size_t>(io.recvPtr - in)), "abc");

    // End of input, or nothing to do: 0.
    EXPECT_EQ(t.SendOrReceive(io, &se, &re), 0);
    NetIoPtrs idle;
    EXPECT_EQ(t.SendOrReceive(idle, &se, &re), 0);
    EXPECT_FALSE(se.Test() || re.Test());
}

TEST(NetTransport, GenericStepHonoursErrorsAlreadySet)
{
    StepTransport t;
    char out[] = "x";
    char in[4];
    Error se, re;
    t.input = "y";
    NetIoPtrs io;
    io.sendPtr = out;
    io.sendEnd = out + 1;
    io.recvPtr = in;
    io.recvEnd = in + sizeof in;

    // A failed send falls through to the receive.
    t.failSend = true;
    EXPECT_EQ(t.SendOrReceive(io, &se, &re), 1);
    EXPECT_TRUE(se.Test());
    // The pointer stays put after a failed send, so unsent bytes are not taken as sent.
    EXPECT_EQ(io.sendPtr, out);
    EXPECT_EQ(io.recvPtr, in + 1);

    // With both errors set nothing moves.
    re.Set(MsgSupp::Inflate);
    // se is still set from the step above. A further call to Send would raise this count even
    // though it fails.
    int sends = t.sends;
    EXPECT_EQ(t.SendOrReceive(io, &se, &re), 0);
    EXPECT_EQ(t.sends, sends);
}

TEST(NetTransport, DefaultsOfTheOptionalOperations)
{
    StepTransport t;
    // Filled beforehand to show that the getter empties the buffer rather than leaving it alone.
    StrBuf text("previous");
    t.GetEncryption(text);
    EXPECT_EQ(text.Length(), 0);
    EXPECT_STREQ(text.Text(), "");
    text = "previous";
    t.GetPeerFingerprint(text);
    EXPECT_EQ(text.Length(), 0);
    EXPECT_EQ(t.GetPeerCredentials(), nullptr);
    EXPECT_EQ(t.PollInterval(), 500);
    EXPECT_EQ(t.KeepReceiving(), 1);
    EXPECT_EQ(t.GetFd(), -1);
    EXPECT_EQ(t.GetLocalPort(), -1);
    StrBuf info;
    EXPECT_EQ(t.GetTcpInfo(info), 0);
}

} // namespace nettransport_test
