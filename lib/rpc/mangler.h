// The protocol's password scrambler: a 16-byte block transformation under a
// 16-byte key. The server asks for a password scrambled instead of in clear
// text, and hands over a new password or ticket that only a holder of the old
// secret can unwrap; both ends must use the same transformation.
//
// The block transformation is AES-128 (one block, no chaining), so anything
// that speaks the protocol can reproduce it with a standard library.
//
//   Mangler m;
//   StrBuf answer;
//   m.MangleText(password, key, answer, e);   // 32 hex digits per 16 bytes
#pragma once

#include "lib/support/strbuf.h"

class Error;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class Mangler {
public:
    Mangler();
    ~Mangler();
    Mangler(const Mangler &) = delete;
    Mangler &operator=(const Mangler &) = delete;

    // Scrambles one block: data of at most 16 bytes (zero-padded), or with
    // hexInput exactly 32 hexadecimal digits (either case). The key is the
    // first 16 bytes of key, zero-padded. out is replaced by 32 upper-case
    // digits. Wrong input gives "Bad parameters passed to mangler!" and leaves
    // out untouched, as does an e that already holds a failure.
    void Mangle(const StrPtr &data, const StrPtr &key, StrBuf &out, bool hexInput, Error *e);
    // Scrambles a text in pieces of 16 bytes, 32 digits per piece; an empty
    // text gives an empty out. On failure out is left as it was.
    void MangleText(const StrPtr &text, const StrPtr &key, StrBuf &out, Error *e);
    // The inverse of Mangle with hexInput: the 16 bytes that 32 digits
    // scrambled. The bytes go to out as they are (trailing zero padding
    // included); the caller trims what it padded.
    void Unmangle(const StrPtr &hex, const StrPtr &key, StrBuf &out, Error *e);
    // a = the byte-wise exclusive or of the 16 bytes of a and of b, as 32
    // upper-case digits; both must be exactly 32 hexadecimal digits, else the
    // message and a unchanged.
    void XorHex(StrBuf &a, const StrPtr &b, Error *e);

private:
    bool Transform(const unsigned char in[16], const StrPtr &key, unsigned char out[16], bool decrypt);

    EVP_CIPHER_CTX *ctx;
};
