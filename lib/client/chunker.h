// The content-defined chunker of chunk maps: cuts a byte stream into chunks
// whose boundaries depend only on the bytes, never on how the stream was read,
// so that two copies of a file that differ in one place share every chunk
// away from it.
//
//   class Counter : public ChunkerTmpl<uint64_t, gear64> {
//       void ChunkFound(const unsigned char *bytes, size_t length) override { ... }
//   };
//   Counter c;
//   c.Add(block, n);    // any number of times, blocks of any size
//   c.Finish();         // cuts what is still pending
//
// A chunk is at least MinSize bytes (only the last one of a stream may be
// shorter) and at most MaxSize. A rolling gear hash runs from 64 bytes before
// the minimum; the first position whose hash is at most Threshold ends the
// chunk; failing that, the chunk ends where the hash was shortest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The gear table: one random word per byte value, all different. Maps made
// with another table (or other sizes) find no common chunks with these.
inline constexpr uint64_t gear64[256] = {
    0x651748f5a15f8222, 0xd6eda276c877d8ea, 0x66896ef9591b326b, 0x3f0cf4e6dc0567b6,
    0x57015294a70b1060, 0xaac13bfc79a8437b, 0x976ef80ee00b1c46, 0x15d3f19d32daa684,
    0x2ecab6ec42dde25f, 0xfae50389bbde8ed3, 0x65cf33675552d45f, 0x73ac4d8251262fea,
    0xcb9c1e4ba24df3ac, 0x349c6406be160788, 0x62d3e4c9d5e5539a, 0x0f135ff183c1f551,
    0x2444ffd49a86e6c8, 0x82f4a3e1d9fab228, 0x207926c4688ceb13, 0xb7f4089bea94db4c,
    0xa6ef12a000e39166, 0x46e0f67fcc8d4125, 0x813e6bab42d8c887, 0x47edaa090c432a65,
    0x51580d750ca8eb28, 0xd4ceb1ce18060918, 0xc1029f95d14bd9e1, 0x87f2e533b2f3af52,
    0x7a0d5e6385823960, 0xfaf15664ce5b7eaf, 0xd571411003c628a3, 0x10376dba6e1a1302,
    0x3f9cf1dd7b204c1b, 0xec43d996a55a5895, 0x958907ca8c2b18fa, 0x67acda4ddd2da71f,
    0xe6a588b400577176, 0x3e5ab429dce59dc1, 0xa58e953f07be791f, 0x71d598ec45427863,
    0xa25da86955fcb179, 0xc047407f0e277177, 0x0cd3dae5dfbf132d, 0x2b6f1ea7af011c9c,
    0xf47b21a52640fa07, 0x16b921faebc44067, 0x0f1650c1fea5cd36, 0x62b2ced97baa8426,
    0xd6ba0a9244187fd7, 0x52b61e2c87034baa, 0xe1cd55d1f9ef7c1a, 0xca43e7cc98eaac76,
    0x2dcc6e0efc575ce6, 0xe20698ab768868c0, 0xfe7bcbacd8b2ba5b, 0x655c30ee141f7a16,
    0x777b0f1a376278d3, 0x92a86a34f925a531, 0x10ba751ff542b887, 0x4004bd01d125b98c,
    0x99d236414b4383c3, 0xfebea8d8a83a9ab9, 0x5680b949e28d8cf3, 0x50a2c58db27a844d,
    0xae8cfe9675e53f83, 0xb7a71e457f398095, 0x4c9e0f0a65a3180f, 0x2c4ffdf3ea7f5854,
    0x1d5bb74bba1d1f34, 0xcda72c9ebb82b7c6, 0x4c6d1d52e1b28ea5, 0xe4d3157c1218d61f,
    0x578505ce02688d1b, 0x8aadb6b486d8f6e5, 0x3b3fdbedfced0f64, 0x3edc1af344c9530a,
    0xed520602425072f8, 0x48fa0e66ed71369d, 0x82abd0f30f765340, 0x33e3960e9e71ed2f,
    0x04fd03d6fa0774c8, 0x2d8807826e54eccd, 0x363f9da115c9fdfe, 0xd09bd03afe0532f2,
    0x812ecce10c720b57, 0xaf6456fa9e4e4c25, 0x544b488e1fa959e8, 0x8d750ac9e318f76a,
    0xe2d9619754b953be, 0x24b2843ecfb0fe98, 0xcd3d8fe8f3de5f91, 0x974db7b84de8d714,
    0xb16dcfd56331e909, 0xf84dee9d9ac35cd2, 0xf69ab82c71cc3fe8, 0x027cb5ab0b11df1a,
    0xa084822e8b64a4e5, 0x850a3eb0af6b4eba, 0xb12c1cf8fbb2fb8f, 0xbe502d6a32269948,
    0x6f1bc1764e0e2b87, 0x64a6e168c70cb20a, 0x36aada25344b5948, 0x3fad2bf6cad7f9c6,
    0xf35aba028ee1a04a, 0x6f4de402708777eb, 0xe836832b6896b38e, 0x29aad514401df88b,
    0x8f436abb75b1e8a6, 0xf3e3ba3db5f53333, 0xfefc0077e8585bb4, 0x12caa47054f9292a,
    0x26df5615570f4ce8, 0xf8d1299b86bcf7a3, 0xa90b107679848223, 0xdee9147e340ec4d3,
    0x5c51ef4da8923750, 0xe9722df9e7dc2005, 0xb935b797dfb3d54b, 0xe41408e15dc7a6fb,
    0x3623b287831fcb2e, 0xe984f433ff356c19, 0x01656675c4a6d6db, 0x5e2cf908ea82862b,
    0x1d709f3a6bfd6bfe, 0x30622371245b66f2, 0x16e30ad76ca98b6d, 0xc9d52c4b800c4999,
    0x1f6fb0b371d750e1, 0xa5d7acd36e194236, 0x90826f07493f15fe, 0x215fdf2116f08bba,
    0x7e37dbe8f11819f5, 0x5b81a075556dbd5b, 0x2bf14bec0d56ddfd, 0xf161042d5429a930,
    0x4756f0a5d52faa91, 0x86d84502c4137fef, 0x3437df4ebd0e7384, 0x52c3ad637221e9fc,
    0xcd90982f001156b7, 0x5a9a07b38682847f, 0xb74d7dfc3f3e79a8, 0xc9e2be39a43d0309,
    0x519ccfe4a2528943, 0x7f8b2879988870be, 0x42cc8bbec935a066, 0x6ecc48475d435215,
    0xfcf9115c48e7a731, 0x8497ee3769b63972, 0xe34e06e470007f2a, 0x2c98f121c8cd957a,
    0xfb13215ca03dc9c2, 0xfde4bb76e276cca0, 0x84f05ea8dfd368c4, 0x7b54f94f8c7f0d69,
    0xd15425d8a446de36, 0x5b8cb39e347bf29e, 0x8f343363ea6e4499, 0xd5f07da30548cf03,
    0x76d74048fee310e2, 0x7f374f38a8c3c437, 0x48321a43c32f3688, 0x676cf6c974da6b69,
    0xef59b69f1b24e850, 0x14d2077183ced594, 0xf9b48dbbf7b7a28d, 0x544d8d2586f4023f,
    0xc4aa1563bed3a441, 0x4a0a309f25337bd9, 0xcc07998de6caa59a, 0xb0fb49aa32f64aa4,
    0x94e06fc386512f23, 0x9fe6a5cf789a5b59, 0x7c842bd48c7fa864, 0x0db10b18c94a047d,
    0x4f2df32a1f4c7e44, 0x0b40b7d6bfa7aec1, 0xb45d973a27354569, 0x95c706b52e61964c,
    0x5ed6f7b527accce5, 0x19a8558298253610, 0xd5d9b2203f828f59, 0x381a900ff2765c99,
    0xa915a85e17d6c7b9, 0x0fb97f02c33277a3, 0xc0a05991bfa4ffbb, 0x6b669f435d4f9244,
    0xf7e5dbaf0e107251, 0xff2b0b61741a6f81, 0x2d4d297a50d15de9, 0xe2c1cf282ae9b5f7,
    0x127163b2efc4b6d2, 0xcca223dc7992ec19, 0x5db386f4e82dec41, 0xe50c2614586cc745,
    0x31b0d2d211fe8d85, 0xf669c554326f6e99, 0xfb22769f3e9dbff2, 0x1d542ea5914601c3,
    0xf9cf796a4cc63fac, 0x050c0006dde7a77f, 0x5a36d94aaa3e7822, 0x03ee2c7d9d0885a3,
    0x812c633467e4f432, 0x9577cee626cb0af6, 0x2e2bbbe536be42c1, 0xa3c033147e246418,
    0x7de10460fda4c0aa, 0x861fab5df379c32d, 0xac20f0d3d7ae3fd4, 0x9bee91ced3700eb5,
    0xd70a23dff0ae9610, 0xb301e5f51eb00e8e, 0x6b8d4b94538e9274, 0xe173688a22a3522f,
    0xb4ce7b2b90684dff, 0xded857390c92c28d, 0x72669b870d23aca0, 0x87f6d82c708cea41,
    0x0dbb502eb3df3435, 0x2d83625d5e1da2d4, 0xc2c7d815d59b3e5e, 0xe53bc905b072ce33,
    0x2bef850041d4ee06, 0xe48b83ff59e12746, 0xc13a463e1ce414bc, 0x6d3427dfc1b68497,
    0x94972621614a3887, 0xa491c19ae518715c, 0xbefd26d2dbb87bec, 0x635eea1a2caf2831,
    0x7e684a3f3fc79cb2, 0x0cca9c1ded3e10cb, 0x7323e8cf635170a7, 0xb15e4a66b3b885ad,
    0x2413aa2738961240, 0xcf514e2f15dcbd6b, 0x7b78c1b28158267d, 0xca237379183d1a4f,
    0x9acd19bf5173d79b, 0x4027bbf39d5bb8ee, 0x47910fbbe5ea73ea, 0xbbd8b5910977e357,
    0x0a8545c31ba87cc4, 0x043775848d6e5720, 0xc3f9cbb34e8a3323, 0x54cfbfb69c7e1cfd,
    0x7b78d5c510ae257f, 0xfdef7b4672a4586e, 0x607f541d7db88dad, 0x34a736d2f83d3e97,
    0xcc165497ebcba223, 0x077320371c6f0e93, 0x80bbe1f04be2211f, 0x8998811ddc019d97,
};

template <class Hash, const Hash (&Gear)[256]>
class ChunkerTmpl {
public:
    static constexpr size_t MinSize = 128000;
    static constexpr size_t NormalSize = 256000;
    static constexpr size_t MaxSize = 1024000;
    static constexpr Hash Threshold = static_cast<Hash>(~Hash(0)) / (NormalSize - MinSize + 1);

    ChunkerTmpl() { pending.reserve(2 * MaxSize); }
    virtual ~ChunkerTmpl() = default;
    ChunkerTmpl(const ChunkerTmpl &) = delete;
    ChunkerTmpl &operator=(const ChunkerTmpl &) = delete;

    // Adds bytes of the stream; cuts every chunk whose boundary is settled.
    void Add(const void *bytes, size_t length)
    {
        const unsigned char *p = static_cast<const unsigned char *>(bytes);
        pending.insert(pending.end(), p, p + length);
        Cut(false);
    }

    // The end of the stream: cuts whatever is still pending.
    void Finish() { Cut(true); }

protected:
    // Called once per chunk, in stream order.
    virtual void ChunkFound(const unsigned char *bytes, size_t length) = 0;

private:
    // Boundaries are looked for only while a whole maximum-size window is
    // pending (or at the end), so the block sizes of Add never matter.
    void Cut(bool atEnd)
    {
        size_t start = 0;
        const size_t held = pending.size();
        while (held - start >= MaxSize || (atEnd && held > start)) {
            const size_t length = Boundary(pending.data() + start, held - start);
            ChunkFound(pending.data() + start, length);
            start += length;
        }
        if (start)
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
    }

    // The length of the chunk that starts at p, of the available bytes.
    static size_t Boundary(const unsigned char *p, size_t available)
    {
        if (available <= MinSize)
            return available;
        const size_t end = std::min(available, MaxSize);
        Hash hash = static_cast<Hash>(~Hash(0));
        for (size_t i = MinSize > 64 ? MinSize - 64 : 0; i < MinSize; ++i)
            hash = static_cast<Hash>((hash << 1) + Gear[p[i]]);

        size_t candidate = end;
        Hash mask = 0;
        for (size_t i = MinSize; i < end; ++i) {
            if ((hash & mask) == 0) {
                if (hash <= Threshold)
                    return i;
                // The shortest hash so far: remember it, and from now on
                // look only for one at most as long.
                candidate = i;
                mask = static_cast<Hash>(~Hash(0));
                while (mask & hash)
                    mask = static_cast<Hash>(mask << 1);
            }
            hash = static_cast<Hash>((hash << 1) + Gear[p[i]]);
        }
        return (hash & mask) == 0 ? end : candidate;
    }

    std::vector<unsigned char> pending;
};
