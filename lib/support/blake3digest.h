// BLAKE3 digests (32-byte output): the chunk digests of chunk maps and the
// digest of a whole map. Unlike the crypto library's digests, finishing does
// not end the digest: more bytes can be added and the digest of the longer
// input taken again.
#pragma once

#include <cstdint>

class StrBuf;
class StrPtr;
struct Blake3State;

class Blake3Digest {
public:
    static constexpr int Size = 32;

    Blake3Digest();
    Blake3Digest(const Blake3Digest &other);
    Blake3Digest &operator=(const Blake3Digest &other);
    ~Blake3Digest();

    void Update(const StrPtr &bytes);
    void Update(const void *bytes, uint32_t count);

    // Empties out, then appends the digest of everything added so far as 64
    // upper-case hexadecimal digits.
    void Final(StrBuf &out) const;
    // Writes the 32-byte digest of everything added so far.
    void FinalBytes(unsigned char out[Size]) const;

    // The digest of count bytes in one call.
    static void Hash(const void *bytes, uint32_t count, unsigned char out[Size]);

private:
    Blake3State *hasher;
};
