// Digests computed by the crypto library: MD5 (file content and login
// exchanges), SHA-1 and SHA-256 (file content). Each object makes one digest:
// its constructor starts it and its Final finishes it.
//
//   MD5 md5;
//   md5.Update(block);
//   if (!md5.Final(digest, e)) return;    // 32 upper-case hexadecimal digits
//
// A digest the crypto library does not offer (or that fails, or is finished a
// second time) is never reported as an empty or zero result: Final returns
// false and, when given an Error, records why.
#pragma once

#include <cstddef>
#include <cstdint>

class Error;
class StrBuf;
class StrPtr;
struct evp_md_ctx_st;

// The common part: the crypto library's context for one digest.
class EvpDigest {
public:
    // False when the crypto library does not offer the digest.
    bool Available() const { return ctx != nullptr; }
    // The digest's name as the crypto library knows it ("MD5").
    const char *Name() const { return name; }

protected:
    // Looks the digest up by name and starts it; without it ctx stays null.
    explicit EvpDigest(const char *name);
    EvpDigest(const EvpDigest &other);
    EvpDigest &operator=(const EvpDigest &other);
    ~EvpDigest();

    void Add(const void *bytes, size_t count);
    // Finishes the digest into out (room for size bytes). False, with e set when
    // given, when no digest could be computed; out is then left as it was.
    bool Finish(unsigned char *out, unsigned int size, Error *e);

    evp_md_ctx_st *ctx;
    const char *name;
    // An update failed, or the digest was already finished.
    bool spoiled;
};

class MD5 : public EvpDigest {
public:
    static constexpr int Size = 16;

    MD5();

    void Update(const StrPtr &bytes);
    void Update(const void *bytes, int64_t count);

    // Empties out, then appends the digest as 32 upper-case hexadecimal digits.
    // False when the digest could not be computed (out stays empty).
    bool Final(StrBuf &out, Error *e = nullptr);

    // Bytes added so far.
    int64_t ByteCount() const { return byteCount; }

private:
    int64_t byteCount;
};

class Sha1Digest : public EvpDigest {
public:
    static constexpr int Size = 20;

    Sha1Digest();

    void Update(const StrPtr &bytes);
    // Writes the 20-byte digest. False when it could not be computed; out is
    // then left as it was.
    bool Final(unsigned char out[Size], Error *e = nullptr);

    // Empties out, then appends 40 lower-case hexadecimal digits.
    static void ToHex(const unsigned char digest[Size], StrBuf &out);
};

class Sha256Digest : public EvpDigest {
public:
    static constexpr int Size = 32;

    Sha256Digest();

    void Update(const StrPtr &bytes);
    // Writes the 32-byte digest. out is zeroed first, so a failure (false)
    // leaves zeros there.
    bool Final(unsigned char out[Size], Error *e = nullptr);

    // Empties out, then appends 64 lower-case hexadecimal digits.
    static void ToHex(const unsigned char digest[Size], StrBuf &out);
};
