#include "lib/support/blake3digest.h"

#include <blake3.h>

#include "lib/support/strbuf.h"
#include "lib/support/strutil.h"

// The hasher lives on the heap so that the header needs no BLAKE3 types.
struct Blake3State {
    blake3_hasher h;
};

Blake3Digest::Blake3Digest() : hasher(new Blake3State)
{
    blake3_hasher_init(&hasher->h);
}

Blake3Digest::Blake3Digest(const Blake3Digest &other) : hasher(new Blake3State(*other.hasher)) {}

Blake3Digest &Blake3Digest::operator=(const Blake3Digest &other)
{
    // The hasher is plain data: copying it copies the digest's state.
    *hasher = *other.hasher;
    return *this;
}

Blake3Digest::~Blake3Digest()
{
    delete hasher;
}

void Blake3Digest::Update(const StrPtr &bytes)
{
    blake3_hasher_update(&hasher->h, bytes.Text(), bytes.ULength());
}

void Blake3Digest::Update(const void *bytes, uint32_t count)
{
    blake3_hasher_update(&hasher->h, bytes, count);
}

void Blake3Digest::Final(StrBuf &out) const
{
    unsigned char md[Size];
    FinalBytes(md);
    out.Reset();
    StrUtil::BytesToHex(md, Size, out);
}

void Blake3Digest::FinalBytes(unsigned char out[Size]) const
{
    blake3_hasher_finalize(&hasher->h, out, Size);
}

void Blake3Digest::Hash(const void *bytes, uint32_t count, unsigned char out[Size])
{
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes, count);
    blake3_hasher_finalize(&h, out, Size);
}
