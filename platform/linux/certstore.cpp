// The system certificate stores over PEM files: the distribution's bundle for
// "ROOT", nothing for "CA" and "MY", or one file per store under
// VESSIX_CERTSTORE_DIR.

#include "platform/certstore.h"

#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

namespace plat {

namespace {

// Loads PEM certificates into memory and lets a caller step through them as DER buffers. Opening a
// store picks a file by store name, cuts out each block between the BEGIN and END markers, decodes
// it and then builds one context per certificate. Enumeration returns pointers into the store's
// own context array and finds its place from the previous pointer alone, so the store keeps no
// cursor. Those pointers, and the bytes they refer to, last until the store is closed.
constexpr const char *kRootBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char *kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char *kEnd = "-----END CERTIFICATE-----";

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes the base64 body of one PEM block, skipping white space; false for
// any other byte or a truncated group.
bool DecodeBase64(const std::string &text, std::vector<unsigned char> &out)
{
    uint32_t bits = 0;
    int count = 0;
    int padding = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = Base64Value(c);
        // Data after a '=' is refused, since padding may only end the body. Bytes decoded before a
        // failure stay in out, so the caller must discard it on false.
        if (v < 0 || padding)
            return false;
        // Four 6-bit values make 24 bits, written as three bytes; the casts keep the low 8 bits of
        // each shift.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<unsigned char>(bits >> 16));
            out.push_back(static_cast<unsigned char>(bits >> 8));
            out.push_back(static_cast<unsigned char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A short last group carries spare low bits, which the shifts drop: "TQ==" gives 19 and 16, so
    // bits is 1232, and 1232 >> 4 is 77, the byte 'M'.
    if (count == 2 && padding == 2) {
        out.push_back(static_cast<unsigned char>(bits >> 4));
    } else if (count == 3 && padding == 1) {
        out.push_back(static_cast<unsigned char>(bits >> 10));
        out.push_back(static_cast<unsigned char>(bits >> 2));
    } else if (count != 0 || padding != 0) {
        return false;
    }
    return !out.empty();
}

} // namespace

class CertStore {
public:
    std::vector<std::vector<unsigned char>> der;
    // Each context points into a buffer of der, so der must not change once these are filled.
    std::vector<CertContext> contexts;
};

namespace {

// Reads every certificate block of a PEM file into the store. A missing file
// leaves the store empty; a block that does not decode is skipped.
bool LoadPemFile(const std::string &path, CertStore &store)
{
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) {
        if (errno == ENOENT)
            return true;
        SetLastErrorFromErrno(errno);
        return false;
    }
    std::string content;
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        content.append(chunk, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        // ferror gives no error code and fclose may have changed errno, so a fixed EIO is
        // reported.
        SetLastErrorFromErrno(EIO);
        return false;
    }

    size_t pos = 0;
    for (;;) {
        size_t begin = content.find(kBegin, pos);
        if (begin == std::string::npos)
            break;
        begin += std::char_traits<char>::length(kBegin);
        size_t end = content.find(kEnd, begin);
        // A block without its END marker ends the scan; the certificates found before it are kept.
        if (end == std::string::npos)
            break;
        std::vector<unsigned char> der;
        if (DecodeBase64(content.substr(begin, end - begin), der))
            store.der.push_back(std::move(der));
        pos = end + std::char_traits<char>::length(kEnd);
    }
    return true;
}

} // namespace

CertStore *CertOpenSystemStore(const char *name)
{
    if (!name || (strcasecmp(name, "ROOT") && strcasecmp(name, "CA") && strcasecmp(name, "MY"))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }

    std::string path;
    // A non-empty directory overrides all three names, the bundle included: "root" reads ROOT.pem
    // there.
    if (const char *dir = std::getenv("VESSIX_CERTSTORE_DIR"); dir && *dir) {
        path = dir;
        path += '/';
        for (const char *p = name; *p; ++p)
            path += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
        path += ".pem";
    } else if (!strcasecmp(name, "ROOT")) {
        path = kRootBundle;
    }

    auto *store = new CertStore;
    if (!path.empty() && !LoadPemFile(path, *store)) {
        delete store;
        return nullptr;
    }
    store->contexts.reserve(store->der.size());
    // Iterates by reference: a copy's data() would dangle after each pass.
    for (const auto &der : store->der)
        store->contexts.push_back(CertContext{der.data(), static_cast<uint32_t>(der.size())});
    return store;
}

const CertContext *CertEnumCertificatesInStore(CertStore *store, const CertContext *previous)
{
    if (!store) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t next = 0;
    if (previous) {
        // Only a pointer into this store's array is accepted; a caller's own copy of a context
        // fails here.
        if (previous < store->contexts.data() || previous >= store->contexts.data() + store->contexts.size()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        next = static_cast<size_t>(previous - store->contexts.data()) + 1;
    }
    // The normal end of the enumeration, reached at once for an empty store.
    if (next >= store->contexts.size()) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return &store->contexts[next];
}

bool CertFreeCertificateContext(const CertContext *)
{
    // Nothing to release, as the store owns its contexts.
    return true;
}

bool CertCloseStore(CertStore *store)
{
    delete store;
    return true;
}

} // namespace plat
