/*
 * Encrypts and decrypts 16-byte blocks with AES-128 and carries the encrypted form as hexadecimal
 * text. Mangle brings its input to one block and passes it to Transform, MangleText repeats that
 * for longer text, and Unmangle runs the same step backwards. They share one cipher context, which
 * Transform sets up afresh on each call, so a block does not depend on the one before it.
 */
#include "lib/rpc/mangler.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strutil.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

constexpr int blockSize = 16;

void KeyBlock(const StrPtr &key, unsigned char out[blockSize])
{
    std::memset(out, 0, blockSize);
    int n = key.Length() < blockSize ? key.Length() : blockSize;
    std::memcpy(out, key.Text(), static_cast<size_t>(n));
}

} // namespace

Mangler::Mangler() : ctx(EVP_CIPHER_CTX_new()) {}

Mangler::~Mangler()
{
    EVP_CIPHER_CTX_free(ctx);
}

bool Mangler::Transform(const unsigned char in[blockSize], const StrPtr &key, unsigned char out[blockSize],
                        bool decrypt)
{
    unsigned char k[blockSize];
    KeyBlock(key, k);
    int n = 0;
    // The chain stops at the first failure, beginning with a context that could not be allocated.
    // Padding is off because a block must give exactly 16 bytes: with it on, decryption would hold
    // the block back for a final call that is not made here, and n would be 0.
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr, decrypt ? 0 : 1) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, blockSize) == 1 && n == blockSize;
    OPENSSL_cleanse(k, sizeof k);
    return ok;
}

void Mangler::Mangle(const StrPtr &data, const StrPtr &key, StrBuf &out, bool hexInput, Error *e)
{
    if (e->Test())
        return;
    bool fits = hexInput ? StrUtil::IsHex32(data) : data.Length() <= blockSize;
    if (!fits) {
        e->Set(MsgSupp::BadMangleParams);
        return;
    }

    // The zeros serve as the padding: 5 bytes of data leave the other 11 at zero.
    unsigned char block[blockSize] = {};
    if (hexInput)
        StrUtil::HexToBytes(data.Text(), block, blockSize);
    else
        std::memcpy(block, data.Text(), static_cast<size_t>(data.Length()));

    unsigned char result[blockSize];
    bool ok = Transform(block, key, result, false);
    OPENSSL_cleanse(block, sizeof block);
    if (!ok) {
        e->Set(MsgSupp::BadMangleParams);
        return;
    }
    out.Clear();
    StrUtil::BytesToHex(result, blockSize, out);
}

void Mangler::MangleText(const StrPtr &text, const StrPtr &key, StrBuf &out, Error *e)
{
    StrBuf result;
    StrBuf piece;
    // 40 bytes go as pieces of 16, 16 and 8 and give 96 digits. They gather in result, so a piece
    // that fails leaves out untouched.
    for (int at = 0; at < text.Length(); at += blockSize) {
        int n = text.Length() - at < blockSize ? text.Length() - at : blockSize;
        Mangle(StrPtr(text.Text() + at, n), key, piece, false, e);
        if (e->Test())
            return;
        result.Append(&piece);
    }
    out.Set(result);
}

void Mangler::Unmangle(const StrPtr &hex, const StrPtr &key, StrBuf &out, Error *e)
{
    if (e->Test())
        return;
    if (!StrUtil::IsHex32(hex)) {
        e->Set(MsgSupp::BadMangleParams);
        return;
    }
    unsigned char block[blockSize];
    StrUtil::HexToBytes(hex.Text(), block, blockSize);
    unsigned char result[blockSize];
    if (!Transform(block, key, result, true)) {
        e->Set(MsgSupp::BadMangleParams);
        return;
    }
    out.Set(reinterpret_cast<const char *>(result), blockSize);
    OPENSSL_cleanse(result, sizeof result);
}

// Applying the same b a second time restores the bytes of a, since x ^ y ^ y is x.
void Mangler::XorHex(StrBuf &a, const StrPtr &b, Error *e)
{
    if (!StrUtil::IsHex32(a) || !StrUtil::IsHex32(b)) {
        e->Set(MsgSupp::BadMangleParams);
        return;
    }
    unsigned char x[blockSize];
    unsigned char y[blockSize];
    StrUtil::HexToBytes(a.Text(), x, blockSize);
    StrUtil::HexToBytes(b.Text(), y, blockSize);
    for (int i = 0; i < blockSize; ++i)
        x[i] ^= y[i];
    a.Clear();
    StrUtil::BytesToHex(x, blockSize, a);
}
