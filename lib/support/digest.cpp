/*
 * Computes MD5, SHA-1 and SHA-256 through OpenSSL's EVP interface. The base class owns the
 * context: its constructor starts the digest, Add feeds it and Finish ends it, while the derived
 * classes supply the algorithm, the size and the output form. Adding bytes reports no error; a
 * failed update marks the object as spoiled, and the failure comes out at Finish.
 */
#include "lib/support/digest.h"

#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strutil.h"

// EvpDigest

namespace {

// The algorithm by name, fetched from the default provider once and kept for
// the life of the process: an implicit fetch at every start of a digest
// costs more than digesting a small file.
const EVP_MD *FetchedDigest(const char *name)
{
    static std::mutex mutex;
    // The map is never deleted, so digests made while static objects are being destroyed still
    // find it.
    static auto *fetched = new std::unordered_map<std::string, EVP_MD *>;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = fetched->find(name);
    // A failed fetch is stored as null and not tried again; the constructor then falls back on
    // EVP_get_digestbyname.
    if (it == fetched->end())
        it = fetched->emplace(name, EVP_MD_fetch(nullptr, name, nullptr)).first;
    return it->second;
}

} // namespace

// Only the pointer to the name is kept, so the string must outlive the object; the classes below
// pass literals.
EvpDigest::EvpDigest(const char *name) : ctx(nullptr), name(name), spoiled(false)
{
    const EVP_MD *md = FetchedDigest(name);
    if (!md)
        md = EVP_get_digestbyname(name);
    if (!md)
        return;
    ctx = EVP_MD_CTX_new();
    // Without a started context the object counts as unavailable, and Finish reports DigestMissing
    // rather than DigestFailed.
    if (ctx && !EVP_DigestInit_ex(ctx, md, nullptr)) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
}

// Copies a digest in mid-stream, after which the two continue independently. If the context cannot
// be copied, the new object is spoiled, so it cannot yield the digest of a partial input.
EvpDigest::EvpDigest(const EvpDigest &other) : ctx(nullptr), name(other.name), spoiled(other.spoiled)
{
    if (!other.ctx)
        return;
    ctx = EVP_MD_CTX_new();
    if (ctx && !EVP_MD_CTX_copy_ex(ctx, other.ctx))
        spoiled = true;
}

EvpDigest &EvpDigest::operator=(const EvpDigest &other)
{
    if (this == &other)
        return *this;
    name = other.name;
    spoiled = other.spoiled;
    // Assigning from an unavailable digest makes this one unavailable too, instead of leaving it
    // with its old input.
    if (!other.ctx) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
        return *this;
    }
    if (!ctx)
        ctx = EVP_MD_CTX_new();
    if (ctx && !EVP_MD_CTX_copy_ex(ctx, other.ctx))
        spoiled = true;
    return *this;
}

EvpDigest::~EvpDigest()
{
    EVP_MD_CTX_free(ctx);
}

void EvpDigest::Add(const void *bytes, size_t count)
{
    if (!ctx || spoiled || !count)
        return;
    if (!EVP_DigestUpdate(ctx, bytes, count))
        spoiled = true;
}

bool EvpDigest::Finish(unsigned char *out, unsigned int size, Error *e)
{
    if (!ctx) {
        if (e)
            e->Set(MsgSupp::DigestMissing) << name;
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A spoiled digest never reaches the library's final call. The result goes to md first, and
    // the length test keeps a digest longer than size from overrunning out.
    bool ok = !spoiled && EVP_DigestFinal_ex(ctx, md, &length) && length <= size;
    // A context is finished once; a second Final has nothing left to give.
    spoiled = true;
    if (!ok) {
        if (e)
            e->Set(MsgSupp::DigestFailed) << name;
        return false;
    }
    std::memcpy(out, md, length);
    return true;
}

// MD5

MD5::MD5() : EvpDigest("MD5"), byteCount(0) {}

void MD5::Update(const StrPtr &bytes)
{
    Update(bytes.Text(), bytes.Length());
}

void MD5::Update(const void *bytes, int64_t count)
{
    // Negative counts must stop here: cast to size_t, -1 would become the largest possible length.
    if (!ctx || count <= 0)
        return;
    Add(bytes, static_cast<size_t>(count));
    byteCount += count;
}

bool MD5::Final(StrBuf &out, Error *e)
{
    out.Reset();
    unsigned char md[Size];
    if (!Finish(md, Size, e))
        return false;
    StrUtil::BytesToHex(md, Size, out);
    return true;
}

// Sha1Digest

Sha1Digest::Sha1Digest() : EvpDigest("SHA1") {}

void Sha1Digest::Update(const StrPtr &bytes)
{
    Add(bytes.Text(), bytes.ULength());
}

bool Sha1Digest::Final(unsigned char out[Size], Error *e)
{
    unsigned char md[Size] = {};
    if (!Finish(md, Size, e))
        return false;
    std::memcpy(out, md, Size);
    return true;
}

void Sha1Digest::ToHex(const unsigned char digest[Size], StrBuf &out)
{
    out.Reset();
    StrUtil::BytesToHexLower(digest, Size, out);
}

// Sha256Digest

Sha256Digest::Sha256Digest() : EvpDigest("SHA256") {}

void Sha256Digest::Update(const StrPtr &bytes)
{
    Add(bytes.Text(), bytes.ULength());
}

bool Sha256Digest::Final(unsigned char out[Size], Error *e)
{
    std::memset(out, 0, Size);
    // Finish writes to out only on success, so after a failure the zeros remain.
    return Finish(out, Size, e);
}

void Sha256Digest::ToHex(const unsigned char digest[Size], StrBuf &out)
{
    out.Reset();
    StrUtil::BytesToHexLower(digest, Size, out);
}
