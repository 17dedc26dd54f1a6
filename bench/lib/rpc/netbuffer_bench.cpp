// Throughput of NetBuffer and RpcTransport over a local socket pair: 256 MiB of
// RPC messages per iteration, plain and compressed, one thread sending and one
// receiving.
#include "lib/rpc/rpctransport.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "tests/lib/rpc/socketpairtransport.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t totalBytes = 256LL << 20;

// A message of n bytes whose value reads like source code: compressible, but
// not trivially. Each message differs, so that the deflater cannot simply
// refer back to the previous one.
std::string Message(size_t n, uint32_t seed)
{
    // The explicit length 9 keeps the embedded zeros: four letters of the name, its terminator,
    // and four bytes to be filled with the length of the value.
    std::string m("data\0\0\0\0\0", 9);
    // Ten bytes are not value: the nine in front and the closing zero. For n = 4096 the length is
    // 4086, stored low byte first as F6 0F 00 00. A size below 10 would wrap around.
    uint32_t len = static_cast<uint32_t>(n - 10);
    for (int i = 0; i < 4; ++i)
        m[5 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    uint32_t x = seed * 2654435761u + 1;
    // Unsigned arithmetic wraps by definition, so a seed gives the same message on every run. The
    // shift drops the lowest bits, which repeat after very few steps in a generator of this kind.
    auto next = [&x] { x = x * 1103515245 + 12345; return x >> 8; };
    // Names are 3 to 12 letters long. Drawing from only 64 of them makes words recur, which gives
    // the deflater its matches.
    std::string names[64];
    for (std::string &name : names)
        for (uint32_t i = 0, k = 3 + next() % 10; i < k; ++i)
            name += static_cast<char>('a' + next() % 26);
    while (m.size() < n - 1) {
        m += "    " + names[next() % 64] + " = " + names[next() % 64] + "(";
        m += std::to_string(next() % 100000) + ", " + names[next() % 64] + ");\n";
    }
    // The loop appends whole lines and may overshoot, so the text is cut back, perhaps in
    // mid-line; with the closing zero the message is exactly n bytes.
    m.resize(n - 1);
    m += '\0';
    return m;
}

void Transfer(benchmark::State &state, bool compress)
{
    const size_t messageSize = static_cast<size_t>(state.range(0));
    // A few distinct messages, sent in turn.
    std::vector<std::string> messages;
    for (uint32_t i = 0; i < 8; ++i)
        messages.push_back(Message(messageSize, i));
    // 65536 messages of 4 KiB or 256 of 1 MiB. Both sizes divide the total evenly.
    const int64_t count = totalBytes / static_cast<int64_t>(messageSize);

    for (auto _ : state) {
        int fds[2];
        if (!SocketPairTransport::MakePair(fds)) {
            state.SkipWithError("socketpair failed");
            return;
        }
        // New transports for each iteration mean that compression starts without history from the
        // pass before. Their setup is inside the measured time.
        RpcTransport sender(new SocketPairTransport(fds[0]));
        RpcTransport receiver(new SocketPairTransport(fds[1], true));
        Error se, re;
        if (compress) {
            sender.StartSendCompression(&se);
            receiver.StartRecvCompression(&re);
        }
        // Sending needs its own thread: the socket holds far less than 256 MiB, so a sender with
        // no reader beside it would block. The thread also has its own Error objects and shares
        // none with the receiving side.
        std::thread out([&] {
            Error r, s;
            for (int64_t i = 0; i < count; ++i) {
                const std::string &m = messages[static_cast<size_t>(i) % messages.size()];
                sender.SendMessage(StrPtr(m.data(), static_cast<int>(m.size())), &r, &s);
            }
            // The receiver waits for exactly count messages, so the tail still held in the send
            // buffer has to go out too.
            sender.Flush(&r, &s);
        });
        StrBuf got;
        for (int64_t i = 0; i < count; ++i) {
            got.SetLength(0);
            if (receiver.ReceiveMessage(&got, &re, &se) != 1) {
                state.SkipWithError("receive failed");
                break;
            }
        }
        // The join must come before the end of this scope, also after a failed receive: the thread
        // uses sender by reference, and destroying a std::thread that is still joinable terminates
        // the program.
        out.join();
        benchmark::DoNotOptimize(got.Text());
    }
    // Counts bytes before compression, so the plain and compressed rates can be compared directly.
    state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(messageSize));
}

void BM_NetBufferPlain(benchmark::State &state) { Transfer(state, false); }
void BM_NetBufferCompressed(benchmark::State &state) { Transfer(state, true); }

// The floor for the compressed transfer: zlib alone deflating the same bytes
// at the same level in one thread.
void BM_DeflateAlone(benchmark::State &state)
{
    const size_t messageSize = static_cast<size_t>(state.range(0));
    std::vector<std::string> messages;
    for (uint32_t i = 0; i < 8; ++i)
        messages.push_back(Message(messageSize, i));
    const int64_t count = totalBytes / static_cast<int64_t>(messageSize);
    std::string out(1 << 16, '\0');
    for (auto _ : state) {
        z_stream z{};
        // Negative window bits select raw deflate, without zlib header or checksum, over a 32 KiB
        // window. One stream runs through all messages of a pass, so matches can reach back into
        // earlier ones.
        deflateInit2(&z, Tunables::Get(TUNE_ZLIB_COMPRESSION_LEVEL), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        for (int64_t i = 0; i < count; ++i) {
            const std::string &m = messages[static_cast<size_t>(i) % messages.size()];
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(m.data()));
            z.avail_in = static_cast<uInt>(m.size());
            // deflate stops early when the output buffer is full, so it is called until the input
            // is used up. The output is overwritten each time, as only the work counts.
            while (z.avail_in) {
                z.next_out = reinterpret_cast<Bytef *>(&out[0]);
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, Z_NO_FLUSH);
            }
        }
        deflateEnd(&z);
    }
    state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(messageSize));
}

} // namespace

// Real time is used because the work is split over two threads, and the CPU time of the main
// thread would leave out the sender.
BENCHMARK(BM_NetBufferPlain)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetBufferCompressed)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeflateAlone)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
