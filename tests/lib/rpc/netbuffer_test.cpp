/*
 * Drives the RPC transport and its buffer over a connected socket pair, checking both the messages
 * delivered and the exact bytes on the wire. The helpers build variables, messages and frames
 * independently of the tested code, so a test can play the peer by writing raw bytes or reading
 * them back. The fixture holds the pair, and a test picks a raw or a transport peer before using
 * it. From there the tests go through framing limits, queueing, buffer growth, deflate in both
 * directions, trace output and stacking one transport on another. Receive and send failures are
 * reported in separate Error objects, usually re and se.
 */
#include "lib/rpc/netbuffer.h"
#include "lib/rpc/rpcbuffer.h"
#include "lib/rpc/rpctransport.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "socketpairtransport.h"
#include "tracecapture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace netbuffer_test {

// Copies by length, since messages hold zero bytes that would end a C string early.
std::string Bytes(const StrPtr &s)
{
    return std::string(s.Text(), s.ULength());
}

// Encodes one variable as name, zero byte, four-byte length with the lowest byte first, value,
// zero byte. That is six bytes on top of name and value, so "func" with a one-byte value takes 11
// bytes.
std::string Var(const std::string &name, const std::string &value)
{
    std::string out = name;
    out += '\0';
    uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + value + '\0';
}

// The 5-byte frame header for a payload of n bytes.
std::string Header(uint32_t n)
{
    std::string h(5, '\0');
    for (int i = 0; i < 4; ++i)
        h[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    // The check byte is the xor of the four length bytes. For 300 these are 2C 01 00 00, which
    // gives 2D.
    h[0] = static_cast<char>(h[1] ^ h[2] ^ h[3] ^ h[4]);
    return h;
}

std::string Frame(const std::string &payload)
{
    return Header(static_cast<uint32_t>(payload.size())) + payload;
}

// A valid message of exactly n bytes (n >= 11).
std::string MessageOfSize(size_t n)
{
    // The name "func" and the framing of the variable take 10 bytes, so n = 11 leaves a value of
    // one byte. A smaller n than 10 would wrap around, as size_t has no negative values.
    std::string value(n - 10, '\0');
    // The letters follow a pattern that repeats every 338 bytes: irregular enough to expose pieces
    // put in the wrong place, yet easy to compress.
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return Var("func", value);
}

// A write may take only part of the bytes, so the loop goes on from where it stopped. ASSERT_GT
// returns from the enclosing function and therefore needs a void one; it ends this helper, not the
// calling test.
void WriteAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Whatever has arrived at fd without waiting.
std::string Available(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // No data, a closed peer and an error all end the loop alike, so an empty result only says
        // that no bytes were there to read.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads exactly n bytes from a blocking fd.
std::string ReadExactly(int fd, size_t n)
{
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, &out[done], n - done);
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    // If the peer closes early the result is shorter than n, which a comparison by the caller then
    // shows.
    out.resize(done);
    return out;
}

// Reads until the peer closes.
std::string ReadToEnd(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string Formatted(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Bytes(out);
}

// Raw deflate (window bits -15) of data, ended with the given flush.
std::string Deflate(const std::string &data, int flush)
{
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus some spare room lets a single deflate call finish; the unused tail is cut
    // off afterwards by means of avail_out.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string Inflate(const std::string &data)
{
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int r;
    // Goes on while input remains or the last round filled buf completely, because in the second
    // case zlib may hold more output even with all input consumed. The end of the stream or an
    // error also stops it.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK && (z.avail_in || !z.avail_out));
    inflateEnd(&z);
    return out;
}

// Gives up a wait after a deadline, so that a transport stuck waiting fails
// instead of hanging the test.
class Deadline : public KeepAlive {
public:
    // The deadline is fixed here, so one object gives a single time budget to all waits that share
    // it rather than a new one to each.
    explicit Deadline(int ms) : until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    int IsAlive() override { return std::chrono::steady_clock::now() < until; }
    int PollInterval() override { return 20; }

private:
    std::chrono::steady_clock::time_point until;
};

// A connected pair: `a` and `b` are RPC transports over the two ends; either
// end can instead be used raw (then its transport is not made).
class RpcTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tunables::ResetAll();
        ASSERT_TRUE(SocketPairTransport::MakePair(fds));
    }
    // Also called by tests in the middle of a loop, followed by SetUp, to get a new pair. The
    // pointers keep their old values after the delete, so such a test must call MakeAWithRawPeer
    // before it touches a again.
    void TearDown() override
    {
        delete a;
        delete b;
        if (rawB >= 0)
            close(rawB);
        Tunables::ResetAll();
    }

    // a over fds[0]; fds[1] stays a raw blocking descriptor.
    void MakeAWithRawPeer()
    {
        a = new RpcTransport(aTransport = new SocketPairTransport(fds[0]));
        rawB = fds[1];
    }
    // With both ends in transports rawB stays -1, so TearDown closes no raw descriptor and only
    // deletes the two objects.
    void MakeBoth()
    {
        a = new RpcTransport(aTransport = new SocketPairTransport(fds[0]));
        b = new RpcTransport(new SocketPairTransport(fds[1], true));
    }
    void CloseRaw()
    {
        close(rawB);
        // Marks the descriptor as gone, so that TearDown does not close a number that may by then
        // belong to another file.
        rawB = -1;
    }

    int fds[2] = { -1, -1 };
    RpcTransport *a = nullptr;
    RpcTransport *b = nullptr;
    // Kept only to read the count of bytes sent; TearDown deletes a and never this pointer.
    SocketPairTransport *aTransport = nullptr;
    int rawB = -1;
};

// Probes both edges of the accepted range: 10 is refused and 11 taken, 0x1FFFFFFE is taken and
// 0x1FFFFFFF refused. For the huge lengths only a header is sent; an accepted one then shows as a
// partial read, a refused one as a wrong partner.
TEST_F(RpcTransportTest, FrameLengthsOutsideTheRangeAreRefused)
{
    struct {
        uint32_t length;
        bool headerOnly;   // then the peer closes after the header
        int result;
        const ErrorId *error;
    } cases[] = {
        { 0, true, -1, &MsgRpc::NotPartner },
        { 1, true, -1, &MsgRpc::NotPartner },
        { 10, false, -1, &MsgRpc::NotPartner },
        { 11, false, 1, nullptr },
        { 0x1FFFFFFE, true, -1, &MsgRpc::PartialRead },   // accepted, then cut short
        { 0x1FFFFFFF, true, -1, &MsgRpc::NotPartner },
        { 0x80000000, true, -1, &MsgRpc::NotPartner },
    };
    // Each case needs a new connection, since the previous one was closed or left in the middle of
    // a refused frame.
    for (auto &c : cases) {
        TearDown();
        SetUp();
        MakeAWithRawPeer();
        // MessageOfSize needs at least 11, so the 10-byte payload is an 11-byte message with its
        // last byte cut off. Header-only cases skip the call and do not build half a gigabyte.
        std::string payload = c.headerOnly ? std::string() : MessageOfSize(c.length < 11 ? 11 : c.length).substr(0, c.length);
        WriteAll(rawB, Header(c.length) + payload);
        if (c.headerOnly)
            CloseRaw();

        StrBuf msg;
        Error e;
        // The same Error takes failures of both directions, as this test does not care which side
        // reports them.
        EXPECT_EQ(a->ReceiveMessage(&msg, &e, &e), c.result) << c.length;
        if (c.error) {
            EXPECT_TRUE(e.CheckIds(*c.error)) << c.length << ": " << Formatted(e);
            EXPECT_EQ(e.GetSeverity(), E_FAILED);
        } else {
            EXPECT_FALSE(e.Test()) << Formatted(e);
            EXPECT_EQ(Bytes(msg), payload);
        }
    }
    // The refusal's text.
    StrBuf msg;
    Error e;
    TearDown();
    SetUp();
    MakeAWithRawPeer();
    WriteAll(rawB, Header(10) + std::string(10, 'x'));
    a->ReceiveMessage(&msg, &e, &e);
    EXPECT_EQ(Formatted(e), "RpcTransport: partner is not a Vantorix client/server.");
}

TEST_F(RpcTransportTest, WrongCheckByteIsRefused)
{
    MakeAWithRawPeer();
    std::string frame = Frame(MessageOfSize(40));
    // Only the check byte changes, from 28 to 2C hex for a length of 40. The length itself stays
    // valid, so nothing else can cause the refusal.
    frame[0] = static_cast<char>(frame[0] ^ 0x04);
    WriteAll(rawB, frame);
    StrBuf msg;
    Error e;
    EXPECT_EQ(a->ReceiveMessage(&msg, &e, &e), -1);
    EXPECT_TRUE(e.CheckId(MsgRpc::NotPartner));
}

TEST_F(RpcTransportTest, EndBeforeAnyHeaderIsNoFaultOfThisLayer)
{
    MakeAWithRawPeer();
    CloseRaw();
    StrBuf msg;
    Error e;
    // An end between messages gives 0 without an error, whereas an end inside a payload gives -1
    // with PartialRead.
    EXPECT_EQ(a->ReceiveMessage(&msg, &e, &e), 0);
    EXPECT_FALSE(e.Test());
}

TEST_F(RpcTransportTest, LargePayloadIsReadInPiecesOfTheReceiveBufferSize)
{
    Tunables::Set("net.rcvbufsize=1m");
    for (bool cutShort : { false, true }) {
        TearDown();
        SetUp();
        // SetUp has just reset the tunables, so the size must be set after it.
        Tunables::Set("net.rcvbufsize=1m");
        MakeAWithRawPeer();
        std::string payload = MessageOfSize(3 << 20);
        // The peer writes from its own thread because a blocking write of 3 MiB can stall until
        // somebody reads.
        std::thread peer([&] {
            std::string frame = Frame(payload);
            // Keeps the header, which still promises 3 MiB, and the first 2 MiB of payload, so the
            // end comes exactly after the second full piece.
            if (cutShort)
                frame.resize(5 + (2 << 20));
            WriteAll(rawB, frame);
            CloseRaw();
        });
        StrBuf msg;
        Error e;
        int result;
        std::vector<std::string> pieces;
        {
            TraceCapture trace(DT_NET, 5);
            result = a->ReceiveMessage(&msg, &e, &e);
            // Keeps the part of each line before the colon, which is the size of the read, and
            // drops the dumped bytes.
            for (const std::string &line : trace.lines)
                if (line.rfind("NetBuffer rcv ", 0) == 0)
                    pieces.push_back(line.substr(0, line.find(':')));
        }
        peer.join();
        if (!cutShort) {
            EXPECT_EQ(result, 1);
            EXPECT_FALSE(e.Test()) << Formatted(e);
            EXPECT_TRUE(Bytes(msg) == payload);
            EXPECT_EQ(pieces, (std::vector<std::string>{ "NetBuffer rcv 5", "NetBuffer rcv 1048576",
                                                         "NetBuffer rcv 1048576", "NetBuffer rcv 1048576" }));
        } else {
            // The 2 MiB that did arrive stay in msg even though the call failed, so a caller has
            // to go by the result and not by the length of the message.
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(e.CheckId(MsgRpc::PartialRead)) << Formatted(e);
            EXPECT_EQ(Formatted(e), "RpcTransport: partial message read");
            EXPECT_EQ(msg.Length(), 2 << 20);
            EXPECT_EQ(pieces, (std::vector<std::string>{ "NetBuffer rcv 5", "NetBuffer rcv 1048576",
                                                         "NetBuffer rcv 1048576" }));
        }
    }
}

TEST_F(RpcTransportTest, OversizedMessageIsRefusedBeforeAnythingIsSent)
{
    MakeAWithRawPeer();
    // Only the length matters: the refusal comes before any byte is read.
    StrPtr huge(reinterpret_cast<const char *>(&fds), static_cast<int>(RpcTransport::SendLimit));
    Error re, se;
    // A length equal to SendLimit is already too much. The pointer leads to the small fds array,
    // so a send that read the payload would run far past it.
    a->SendMessage(huge, &re, &se);
    // With se set, the flush must not write either, not even a header left over from the refused
    // message.
    a->Flush(&re, &se);
    EXPECT_TRUE(se.CheckId(MsgRpc::TooBig));
    EXPECT_EQ(se.GetSeverity(), E_FATAL);
    EXPECT_EQ(Formatted(se), "Rpc buffer too big to send!");
    EXPECT_EQ(Available(rawB), "");
}

TEST_F(RpcTransportTest, QueuedBytesGoOutOnlyOnWaitFlushOrThreshold)
{
    MakeAWithRawPeer();
    Error re, se;

    // A small send only queues; a flush writes it.
    a->Send("0123456789", 10, &re, &se);
    EXPECT_EQ(Available(rawB), "");
    a->Flush(&re, &se);
    EXPECT_EQ(Available(rawB), "0123456789");

    // Waiting for input writes what is queued: the peer answers only once it
    // has the queued bytes.
    a->Send("abcdefghij", 10, &re, &se);
    EXPECT_EQ(Available(rawB), "");
    // The peer runs in a thread because it has to read and answer while Receive is waiting in this
    // one.
    std::thread peer([&] {
        std::string got = ReadExactly(rawB, 10);
        WriteAll(rawB, got == "abcdefghij" ? "Y" : "N");
    });
    char reply = 0;
    EXPECT_EQ(a->Receive(&reply, 1, &re, &se), 1);
    peer.join();
    EXPECT_EQ(reply, 'Y');

    // The threshold (net.sendlimit 4096): a queue that has reached it goes out
    // at the next send.
    std::string block(4095, 'q');
    // The queue is tested before the new bytes are added. "r" finds 4095 bytes and joins them,
    // making 4096; "s" finds 4096, so those go out and "s" stays behind alone.
    a->Send(block.data(), 4095, &re, &se);
    a->Send("r", 1, &re, &se);
    EXPECT_EQ(Available(rawB), "");
    a->Send("s", 1, &re, &se);
    EXPECT_EQ(Available(rawB), block + "r");
    a->Flush(&re, &se);
    EXPECT_EQ(Available(rawB), "s");

    // A send of at least the threshold with nothing queued goes straight out.
    std::string direct(4096, 'd');
    // The flush above emptied the queue, so no older bytes have to go ahead of this block.
    a->Send(direct.data(), 4096, &re, &se);
    EXPECT_EQ(Available(rawB), direct);
    EXPECT_FALSE(re.Test() || se.Test());
}

TEST_F(RpcTransportTest, DeadPeerDiscardsBufferedInput)
{
    MakeAWithRawPeer();
    WriteAll(rawB, "0123456789abcdefghij");
    Error re, se;
    char got[5];
    // Asking for 5 of the 20 bytes reads in more than that: the other 15 are held in the buffer,
    // which the next two checks rely on.
    ASSERT_EQ(a->Receive(got, 5, &re, &se), 5);
    EXPECT_TRUE(a->HasBufferedInput());
    EXPECT_EQ(a->KeepReceiving(), 1);
    CloseRaw();
    // Asking whether the peer is alive is what finds the closed end, and it also drops the 15
    // buffered bytes. The Receive below therefore gets 0, the result for an end, instead of old
    // data.
    EXPECT_EQ(a->IsAlive(), 0);
    EXPECT_FALSE(a->HasBufferedInput());
    EXPECT_EQ(a->Receive(got, 5, &re, &se), 0);
}

TEST_F(RpcTransportTest, ReceiveBufferGrowsUnderAutotuneAndBufferSizesKeepContent)
{
    for (int autotune : { 1, 0 }) {
        TearDown();
        SetUp();
        // Set after SetUp, which resets the tunables. The maximum of 1536 is less than twice the
        // starting size, so the cap takes effect at the first growth.
        Tunables::Set(autotune ? "net.rcvbufsize=1k,net.rcvbufmaxsize=1536"
                               : "net.rcvbufsize=1k,net.autotune=0");
        MakeAWithRawPeer();
        // Exactly as many bytes as the buffer holds, so it is full when the window is prepared.
        std::string incoming(1024, 'i');
        WriteAll(rawB, incoming);
        // A large send reads the incoming bytes into the buffer meanwhile.
        Error re, se;
        std::string out(8192, 'o');
        // Something has to drain the 8192 bytes, or the send could block on a full socket.
        std::thread peer([&] { ReadExactly(rawB, out.size()); });
        a->Send(out.data(), static_cast<int>(out.size()), &re, &se);
        peer.join();
        ASSERT_TRUE(a->HasBufferedInput());

        TraceCapture trace(DT_NET, 2);
        // Growth adds the configured 1024 to the current 1024, and the resulting 2048 is cut to
        // 1536. Without autotune the size stays and no trace line appears.
        a->PrepareRecvWindow();
        if (autotune) {
            EXPECT_EQ(a->RecvBufferSize(), 1536);   // by net.rcvbufsize, capped
            EXPECT_EQ(trace.All(), "NetBuffer grow to 1536\n");
        } else {
            EXPECT_EQ(a->RecvBufferSize(), 1024);
            EXPECT_EQ(trace.All(), "");
        }
        std::string got(1024, '\0');
        // The bytes read in before the growth must come out unchanged from the resized buffer.
        ASSERT_EQ(a->Receive(&got[0], 1024, &re, &se), 1024);
        EXPECT_EQ(got, incoming);
    }

    // Explicit sizes keep queued bytes.
    Error re, se;
    a->Send("kept", 4, &re, &se);
    a->SetBufferSizes(4096, 300000);
    EXPECT_EQ(a->RecvBufferSize(), 4096);
    EXPECT_EQ(a->SendBufferSize(), 300000);
    // A smaller send size has no effect: the buffer stays at 300000 and the four queued bytes are
    // still there for the flush.
    a->SetBufferSizes(10, 10);
    EXPECT_EQ(a->SendBufferSize(), 300000);
    a->Flush(&re, &se);
    EXPECT_EQ(Available(rawB), "kept");
}

// Input that keeps the receive buffer full is read in order whatever the
// split between the part already read and the part waiting: receives of
// varied sizes, each followed by the window being prepared and by a send
// that reads on meanwhile, give back the peer's bytes exactly.
TEST_F(RpcTransportTest, AFullReceiveBufferKeepsItsInputInOrder)
{
    // With the maximum equal to the starting size the buffer cannot grow, so room for new input
    // has to come from space already read.
    Tunables::Set("net.rcvbufsize=1k,net.rcvbufmaxsize=1k");
    MakeAWithRawPeer();
    std::string incoming(6000, '\0');
    // Each run of 26 bytes is shifted by one letter from the run before, so swapped or repeated
    // stretches do not compare equal by chance.
    for (size_t i = 0; i < incoming.size(); ++i)
        incoming[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    std::thread writer([&] { WriteAll(rawB, incoming); });

    Error re, se;
    std::string got;
    // The sizes add up to 2056 per round and share no convenient divisor with 1024, so the
    // boundary between read and waiting input moves to many different places.
    const int sizes[] = { 100, 700, 50, 300, 5, 900, 1 };
    std::string out(4096, 'o');
    size_t sent = 0;
    for (int i = 0; got.size() < incoming.size(); ++i) {
        // The last receive is cut to what is left, because no more bytes follow. After 5267 bytes
        // the 900 becomes 733.
        int n = std::min<int>(sizes[i % 7], static_cast<int>(incoming.size() - got.size()));
        std::string piece(static_cast<size_t>(n), '\0');
        ASSERT_EQ(a->Receive(&piece[0], n, &re, &se), n);
        got += piece;
        a->PrepareRecvWindow();
        EXPECT_EQ(a->RecvBufferSize(), 1024);
        if (i % 3 == 0) {
            // Nobody reads these bytes before the end of the test. The loop takes 20 receives and
            // sends on seven of them, so 28672 bytes have to fit into the socket pair.
            a->Send(out.data(), static_cast<int>(out.size()), &re, &se);
            sent += out.size();
        }
    }
    writer.join();
    EXPECT_EQ(got, incoming);
    EXPECT_FALSE(re.Test() || se.Test());
    // The read below blocks until all sent bytes are there, so anything still queued must go out
    // first.
    a->Flush(&re, &se);
    EXPECT_EQ(ReadExactly(rawB, sent), std::string(sent / out.size() * out.size(), 'o'));
}

// Compression.

TEST_F(RpcTransportTest, CompressionInEachDirectionCarriesLargeAndSmallMessages)
{
    MakeBoth();
    Error ae, be;
    // Each side starts its two directions separately. What a deflates b has to inflate and the
    // other way round, so all four calls are needed for a two-way exchange.
    a->StartSendCompression(&ae);
    a->StartRecvCompression(&ae);
    b->StartSendCompression(&be);
    b->StartRecvCompression(&be);
    a->StartSendCompression(&ae);   // a second start does nothing
    ASSERT_FALSE(ae.Test() || be.Test());

    std::vector<std::string> messages = { MessageOfSize(11), MessageOfSize(5 << 20), MessageOfSize(300),
                                          MessageOfSize(70000) };
    // Incompressible content too.
    std::string noisy = MessageOfSize(200000);
    uint32_t x = 12345;
    // Index 10 is the second byte of the value, and the last byte of the message is its closing
    // zero. Name, length and terminator stay intact, so the message remains valid. The generator
    // wraps at 32 bits, which unsigned arithmetic permits.
    for (size_t i = 10; i < noisy.size() - 1; ++i) {
        x = x * 1103515245 + 12345;
        noisy[i] = static_cast<char>(x >> 24);
    }
    messages.push_back(noisy);

    std::vector<std::string> gotByA;
    // Until the join this thread alone uses a and fills gotByA, while the main thread uses b. Side
    // A sends everything before it reads an answer, so b's echoes can come back while a is still
    // sending.
    std::thread sideA([&] {
        Error re, se;
        for (const std::string &m : messages)
            a->SendMessage(StrPtr(m.data(), static_cast<int>(m.size())), &re, &se);
        a->Flush(&re, &se);
        for (size_t i = 0; i < messages.size(); ++i) {
            StrBuf msg;
            if (a->ReceiveMessage(&msg, &re, &se) != 1)
                break;
            gotByA.push_back(Bytes(msg));
        }
        if (re.Test() || se.Test())
            ADD_FAILURE() << Formatted(re) << Formatted(se);
    });
    Error re, se;
    for (const std::string &m : messages) {
        StrBuf msg;
        ASSERT_EQ(b->ReceiveMessage(&msg, &re, &se), 1) << Formatted(re);
        EXPECT_TRUE(Bytes(msg) == m) << m.size();
        // Sends the received message back, so one pass tests b's inflater and its deflater.
        b->SendMessage(msg, &re, &se);
    }
    b->Flush(&re, &se);
    sideA.join();
    // A failed receive on side A leaves the list short. This check must come before the loop,
    // which indexes gotByA up to the number of messages.
    ASSERT_EQ(gotByA.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_TRUE(gotByA[i] == messages[i]) << i;
    // Compressible text travels in far fewer bytes.
    EXPECT_LT(aTransport->bytesSent, (5 << 20) / 4);
}

TEST_F(RpcTransportTest, CompressedMessageStaysInTheDeflaterUntilFlushed)
{
    MakeAWithRawPeer();
    Error re, se;
    a->Send("plain", 5, &re, &se);   // queued before compression: sent as is
    a->StartSendCompression(&se);
    std::string m = MessageOfSize(64);
    a->SendMessage(StrPtr(m.data(), static_cast<int>(m.size())), &re, &se);
    // Neither the message nor the earlier "plain" has left yet: starting compression does not push
    // out what was queued.
    EXPECT_EQ(Available(rawB), "");
    {
        TraceCapture trace(DT_NET, 1);
        a->Flush(&re, &se);
        EXPECT_EQ(trace.All(), "NetBuffer flush\n");
    }
    std::string wire = Available(rawB);
    ASSERT_GT(wire.size(), 5u);
    EXPECT_EQ(wire.substr(0, 5), "plain");
    // A full flush ends in an empty stored block: the peer can decode it all.
    EXPECT_EQ(wire.substr(wire.size() - 4), std::string("\0\0\xFF\xFF", 4));
    // Decoding from byte 5 gives the whole frame, so the five header bytes are compressed along
    // with the payload.
    EXPECT_EQ(Inflate(wire.substr(5)), Frame(m));
    // Nothing new: a second flush writes nothing.
    a->Flush(&re, &se);
    // Not even another empty block may appear, or idle flushes would add bytes to the stream.
    EXPECT_EQ(Available(rawB), "");
    EXPECT_FALSE(re.Test() || se.Test());
}

// Writes a fixed-code deflate block bit by bit (codes most significant bit
// first, everything else least significant bit first).
class FixedBlock {
public:
    FixedBlock() { Bits(0, 1); Bits(1, 2); }   // not final, fixed codes
    // Values up to 143 have 8-bit codes and larger ones 9-bit codes. Literal 0 becomes 30 hex in 8
    // bits, and 200 becomes 190 + 38 = 1C8 hex in 9 bits.
    void Literal(unsigned char c)
    {
        if (c <= 143)
            Code(0x30 + c, 8);
        else
            Code(0x190 + (c - 144), 9);
    }
    // A copy of 258 bytes from one byte back.
    void Repeat258() { Code(0xC0 + (285 - 280), 8); Code(0, 5); }
    // The bits so far, the last byte padded with zeros; no end-of-block code.
    std::string Bytes() const { return n ? out + static_cast<char>(acc) : out; }

private:
    // Puts bit i of v at position n of the pending byte and emits the byte once eight bits are in.
    // After the constructor acc is 2 and n is 3.
    void Bits(uint32_t v, int count)
    {
        for (int i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) {
                out += static_cast<char>(acc);
                acc = 0;
                n = 0;
            }
        }
    }
    // Feeds the bits singly from the top, which reverses the order in which Bits alone would pack
    // them.
    void Code(uint32_t code, int len)
    {
        for (int i = len - 1; i >= 0; --i)
            Bits((code >> i) & 1, 1);
    }
    std::string out;
    // Holds the n lowest bits of the next byte, where n stays between 0 and 7 from one call to the
    // next.
    uint32_t acc = 0;
    int n = 0;
};

TEST_F(RpcTransportTest, InflaterOutputLeftAfterAFilledReceiveIsDeliveredWithoutWaiting)
{
    // A payload that ends in a run of 1291 zero bytes: a literal zero and five
    // copies of 258. Read in pieces of 1100 bytes, the first piece ends inside
    // the last copy, after the inflater has consumed every input byte: the
    // rest of the copy is output zlib holds, and the peer sends nothing more.
    std::string payload = Var("func", "x") + Var("", std::string(1288, '\0'));
    // 11 bytes for "func" and 1294 for the unnamed variable. The length 1288 is 08 05 00 00 in
    // bytes, so two zeros of the length, the value and the terminator make the run of 1291.
    ASSERT_EQ(payload.size(), 1305u);
    std::string frame = Frame(payload);
    FixedBlock block;
    // The header and the first 15 payload bytes go out as literals, the last of them being the
    // first zero of the run. Five copies add 1290 bytes, and 20 + 1290 is the frame of 1310.
    for (size_t i = 0; i < 5 + 15; ++i)
        block.Literal(static_cast<unsigned char>(frame[i]));
    for (int i = 0; i < 5; ++i)
        block.Repeat258();
    std::string stream = block.Bytes();

    // The premise, with zlib alone: after 5 and 1100 bytes of output no input
    // is left, yet more output is to come.
    {
        z_stream z{};
        inflateInit2(&z, -15);
        std::string out(2400, '\0');
        z.next_in = reinterpret_cast<Bytef *>(&stream[0]);
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = reinterpret_cast<Bytef *>(&out[0]);
        z.avail_out = 5;
        ASSERT_EQ(inflate(&z, Z_NO_FLUSH), Z_OK);
        z.avail_out = 1100;
        ASSERT_EQ(inflate(&z, Z_NO_FLUSH), Z_OK);
        ASSERT_EQ(z.avail_in, 0u);
        ASSERT_EQ(z.avail_out, 0u);
        // After 1105 bytes the fifth copy has given 53 of its 258, so 205 are still to come
        // although avail_in is 0.
        z.avail_out = 1000;
        ASSERT_EQ(inflate(&z, Z_NO_FLUSH), Z_OK);
        EXPECT_EQ(z.avail_out, 1000u - 205u);
        inflateEnd(&z);
    }

    // Makes the transport read the payload as 1100 and then 205 bytes, the same split as in the
    // check with zlib alone.
    Tunables::Set("net.rcvbufsize=1100");
    MakeAWithRawPeer();
    // If the transport polled the socket before asking the inflater for the rest, it would wait
    // for input that never comes. The deadline turns that into a failed receive.
    Deadline deadline(3000);
    a->SetKeepAlive(&deadline);
    Error re, se;
    a->StartRecvCompression(&re);
    WriteAll(rawB, stream);
    StrBuf msg;
    EXPECT_EQ(a->ReceiveMessage(&msg, &re, &se), 1) << Formatted(re);
    EXPECT_FALSE(re.Test());
    EXPECT_TRUE(Bytes(msg) == payload);
}

TEST_F(RpcTransportTest, CompressedStreamThatEndsEarlyIsNeverAFullRead)
{
    std::string frame = Frame(MessageOfSize(100));
    // A result of 0 does not by itself mean an orderly end: a cut header and a broken stream give
    // 0 as well, but with the Inflate error set. Inside a payload the result is -1, here after 35
    // of 100 bytes.
    struct {
        const char *what;
        std::string stream;
        int firstResult;    // the first ReceiveMessage
        bool inflateError;
    } cases[] = {
        // The stream ends between messages: like the end of input.
        { "end after a message", Deflate(frame, Z_FINISH), 1, false },
        { "end inside a header", Deflate(frame.substr(0, 3), Z_FINISH), 0, true },
        { "end inside a payload", Deflate(frame.substr(0, 40), Z_FINISH), -1, true },
        { "not a deflate stream", std::string(16, '\xFF'), 0, true },
    };
    for (auto &c : cases) {
        TearDown();
        SetUp();
        MakeAWithRawPeer();
        // The peer stays connected: no read may wait for it.
        Deadline deadline(3000);
        a->SetKeepAlive(&deadline);
        Error re, se;
        a->StartRecvCompression(&re);
        WriteAll(rawB, c.stream);

        StrBuf msg;
        int result = a->ReceiveMessage(&msg, &re, &se);
        EXPECT_EQ(result, c.firstResult) << c.what;
        // Only the case with a whole message gets here. The second receive meets the end of the
        // stream and must give 0 without an error.
        if (result == 1) {
            EXPECT_TRUE(Bytes(msg) == frame.substr(5)) << c.what;
            msg.Clear();
            result = a->ReceiveMessage(&msg, &re, &se);
            EXPECT_EQ(result, 0) << c.what;
        }
        EXPECT_EQ(re.CheckIds(MsgSupp::Inflate), c.inflateError) << c.what << ": " << Formatted(re);
        if (c.inflateError) {
            EXPECT_NE(Formatted(re).find("Inflate failed!"), std::string::npos) << c.what;
        } else {
            EXPECT_FALSE(re.Test()) << c.what << ": " << Formatted(re);
        }
    }
}

// Traces of raw bytes.

TEST_F(RpcTransportTest, DumpsShowBytesButOnlyLengthsOfSecretMessages)
{
    MakeBoth();
    std::string plain = Var("data", "hello") + Var("func", "client-WriteFile");
    std::string token = Var("token", "SECRETTOKEN") + Var("func", "dm-Login");
    std::string ticket = Var("data", "TICKETVALUE") + Var("func", "client-SetPassword");
    std::string answer = Var("data", "PASSWORDANSWER") + Var("func", "dm-LoginCheck");

    Error re, se;
    std::string sent, received;
    // Sends one message from a to b and leaves the dump of each side in sent and received. The
    // inner scope ends the sender's capture before the receiver's begins, so lines of the two
    // sides do not mix.
    auto exchange = [&](const std::string &m, bool hide) {
        {
            TraceCapture trace(DT_NET, 5);
            a->SendMessage(StrPtr(m.data(), static_cast<int>(m.size())), &re, &se, hide);
            a->Flush(&re, &se);
            sent = trace.All();
        }
        StrBuf msg;
        TraceCapture trace(DT_NET, 5);
        EXPECT_EQ(b->ReceiveMessage(&msg, &re, &se), 1);
        received = trace.All();
    };

    exchange(plain, false);
    // Two variables of 15 and 26 bytes make 41, so the dump starts with "41: data". Bytes that are
    // not printable appear as hex in angle brackets, such as the length 5 as <05><00><00><00>.
    std::string dump = std::to_string(plain.size()) + ": data<00><05><00><00><00>hello<00>func";
    EXPECT_NE(sent.find("NetBuffer snd 5: "), std::string::npos) << sent;
    EXPECT_NE(sent.find("NetBuffer snd " + dump), std::string::npos) << sent;
    EXPECT_NE(received.find("NetBuffer rcv 5: "), std::string::npos) << received;
    EXPECT_NE(received.find("NetBuffer rcv " + dump), std::string::npos) << received;

    // Tokens and tickets are recognised on both sides; a password answer is
    // marked by the side that sends it (the receiving side is a server).
    for (const std::string *m : { &token, &ticket, &answer }) {
        // The hide flag is set for the password answer alone; the other two must be hidden by what
        // the message itself contains.
        exchange(*m, m == &answer);
        std::string n = std::to_string(m->size());
        // The size stays visible, so a trace still shows how much was sent.
        EXPECT_NE(sent.find("NetBuffer snd " + n + ": <hidden>\n"), std::string::npos) << sent;
        for (const char *secret : { "SECRETTOKEN", "TICKETVALUE", "PASSWORDANSWER" })
            EXPECT_EQ(sent.find(secret), std::string::npos) << sent;
        // b gets no hide flag for this message, so nothing is expected of its dump.
        if (m == &answer)
            continue;
        EXPECT_NE(received.find("NetBuffer rcv " + n + ": <hidden>\n"), std::string::npos) << received;
        for (const char *secret : { "SECRETTOKEN", "TICKETVALUE" })
            EXPECT_EQ(received.find(secret), std::string::npos) << received;
    }
    // The answer's secrecy came from the caller: without the mark it shows.
    exchange(answer, false);
    EXPECT_NE(sent.find("PASSWORDANSWER"), std::string::npos);
}

// A real peer for the deflate format.

bool HavePython()
{
    // The exit status is 0 only if python3 starts and can import zlib, so one command tests both
    // needs.
    return std::system("python3 -c 'import zlib' >/dev/null 2>&1") == 0;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vx-rpc-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Runs also when a failed ASSERT leaves the test early, and removes the files along with the
    // directory.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string File(const char *name) const { return path + "/" + name; }
    std::string path;
};

void WriteFile(const std::string &path, const std::string &bytes)
{
    // The temporary stream is destroyed at the end of the statement, so the file is closed before
    // a script opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(RpcTransportTest, PythonDeflateStreamIsDecoded)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 with zlib not available";
    TempDir dir;
    std::vector<std::string> messages = { MessageOfSize(12), MessageOfSize(3 << 20), MessageOfSize(4000) };
    // The frames are simply joined; the script finds each end from the length in bytes 1 to 4 plus
    // the 5 header bytes, so a 12-byte message takes 17.
    std::string frames;
    for (const std::string &m : messages)
        frames += Frame(m);
    WriteFile(dir.File("frames"), frames);
    // Each message is followed by a full flush, as a sender of this protocol does.
    std::string script =
        "import sys, zlib\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
        "out, pos = b'', 0\n"
        "while pos < len(data):\n"
        "    n = int.from_bytes(data[pos+1:pos+5], 'little') + 5\n"
        "    out += c.compress(data[pos:pos+n]) + c.flush(zlib.Z_FULL_FLUSH)\n"
        "    pos += n\n"
        "open(sys.argv[2], 'wb').write(out)\n";
    WriteFile(dir.File("deflate.py"), script);
    ASSERT_EQ(std::system(("python3 " + dir.File("deflate.py") + " " + dir.File("frames") + " " +
                           dir.File("stream")).c_str()), 0);
    std::string stream = ReadFile(dir.File("stream"));
    // Makes sure that the stream is really compressed, so the test does not pass on stored data.
    ASSERT_LT(stream.size(), frames.size());

    MakeAWithRawPeer();
    Error re, se;
    a->StartRecvCompression(&re);
    std::thread peer([&] { WriteAll(rawB, stream); });
    for (const std::string &m : messages) {
        StrBuf msg;
        ASSERT_EQ(a->ReceiveMessage(&msg, &re, &se), 1) << Formatted(re);
        EXPECT_TRUE(Bytes(msg) == m) << m.size();
    }
    peer.join();
    EXPECT_FALSE(re.Test());
}

TEST_F(RpcTransportTest, PythonDecodesOurDeflateStream)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 with zlib not available";
    TempDir dir;
    std::vector<std::string> messages = { MessageOfSize(12), MessageOfSize(2 << 20), MessageOfSize(5000) };
    MakeAWithRawPeer();
    std::string wire;
    // Has to read while a sends, or 2 MiB of messages could fill the socket. wire belongs to this
    // thread until the join.
    std::thread peer([&] { wire = ReadToEnd(rawB); });
    Error re, se;
    a->StartSendCompression(&se);
    std::string frames;
    for (const std::string &m : messages) {
        a->SendMessage(StrPtr(m.data(), static_cast<int>(m.size())), &re, &se);
        a->Flush(&re, &se);
        frames += Frame(m);
    }
    ASSERT_FALSE(se.Test());
    // The reader stops only when the connection ends, so the close has to come before the join.
    a->Close();
    peer.join();
    ASSERT_LT(wire.size(), frames.size());

    WriteFile(dir.File("stream"), wire);
    // decompressobj does not insist on a final block, so a stream that was only flushed decodes as
    // it stands.
    std::string script =
        "import sys, zlib\n"
        "d = zlib.decompressobj(-15)\n"
        "out = d.decompress(open(sys.argv[1], 'rb').read())\n"
        "open(sys.argv[2], 'wb').write(out)\n";
    WriteFile(dir.File("inflate.py"), script);
    ASSERT_EQ(std::system(("python3 " + dir.File("inflate.py") + " " + dir.File("stream") + " " +
                           dir.File("frames")).c_str()), 0);
    EXPECT_TRUE(ReadFile(dir.File("frames")) == frames);
}

TEST_F(RpcTransportTest, NothingWaitsForInputOnceTheSendSideFailed)
{
    MakeAWithRawPeer();
    Deadline deadline(3000);
    a->SetKeepAlive(&deadline);
    Error re, se;
    a->Send("queued", 6, &re, &se);
    // Set by hand after the queueing, so the buffer holds unsent bytes when the calls below see a
    // failed send side.
    se.Set(MsgSupp::Deflate);   // any send failure
    auto start = std::chrono::steady_clock::now();
    a->Flush(&re, &se);
    std::string more(8192, 'm');
    a->Send(more.data(), static_cast<int>(more.size()), &re, &se);
    // The limit is well under the 3000 ms of the deadline, so a wait that only the deadline ended
    // would still fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_FALSE(re.Test()) << Formatted(re);
    // Neither the six queued bytes nor the later 8192 may reach the peer after the failure.
    EXPECT_EQ(Available(rawB), "");
}

TEST_F(RpcTransportTest, BufferServesAsTheTransportOfAnotherLayer)
{
    // outer -> inner NetBuffer -> socket pair <- b
    MakeBoth();
    RpcTransport outer(new NetBuffer(a));
    // Without this TearDown would delete the inner transport a second time.
    a = nullptr;   // owned by outer now
    Deadline deadline(3000);
    outer.SetKeepAlive(&deadline);
    b->SetKeepAlive(&deadline);
    std::string ask = MessageOfSize(20);
    std::string reply = MessageOfSize(30);
    Error re, se;
    outer.SendMessage(StrPtr(ask.data(), static_cast<int>(ask.size())), &re, &se);
    // The flush has to pass through both layers. If the 25-byte frame stayed in the inner buffer,
    // b would wait for it until the deadline.
    outer.Flush(&re, &se);

    StrBuf got;
    ASSERT_EQ(b->ReceiveMessage(&got, &re, &se), 1) << Formatted(re);
    EXPECT_EQ(Bytes(got), ask);
    b->SendMessage(StrPtr(reply.data(), static_cast<int>(reply.size())), &re, &se);
    b->Flush(&re, &se);

    // The outer layer asks for a whole buffer; a short reply must do.
    got.Clear();
    // The whole reply is a frame of 35 bytes, so the inner layer must hand over what it has
    // instead of waiting to fill the outer buffer.
    ASSERT_EQ(outer.ReceiveMessage(&got, &re, &se), 1) << Formatted(re);
    EXPECT_EQ(Bytes(got), reply);
    EXPECT_FALSE(re.Test() || se.Test());
}

} // namespace netbuffer_test
