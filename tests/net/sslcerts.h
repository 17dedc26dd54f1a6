// Keys and certificates made at test time with the OpenSSL API, and temporary
// credentials directories (privatekey.txt, certificate.txt) to point ZQSSLDIR
// at.
//
//   sslcerts::Identity ca = sslcerts::Identity::Make(sslcerts::KeyKind::Rsa, {"Test CA", .ca = true});
//   sslcerts::Identity leaf = sslcerts::Identity::Make(sslcerts::KeyKind::Ec, {"localhost"}, &ca);
//   sslcerts::TempDir dir;
//   dir.WriteCredentials(leaf.key.get(), {leaf.cert.get(), ca.cert.get()});
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace sslcerts {

// Generates keys and X.509 certificates in memory, turns them into PEM text and writes them into
// temporary directories, with helpers for files, shell commands and environment variables.
// Identity::Make ties key and certificate together, taking the signer from another Identity or
// signing with the new key itself. KeyPtr and CertPtr own the OpenSSL objects, while functions
// that take raw pointers only borrow them. A failed key generation, extension or signature throws
// std::runtime_error.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

enum class KeyKind { Rsa, Ec, Ed25519, Dsa };

inline KeyPtr MakeKey(KeyKind kind)
{
    EVP_PKEY *key = nullptr;
    switch (kind) {
    case KeyKind::Rsa:
        // The key length is a variadic argument that OpenSSL reads as size_t, so the cast is
        // required; a plain int would have the wrong type.
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        break;
    case KeyKind::Ec:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        break;
    case KeyKind::Ed25519:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        break;
    // DSA keys are drawn from domain parameters, so this takes two contexts: one generates the
    // parameters, the other a key from them. A failed step leaves key null, which the check after
    // the switch turns into an exception.
    case KeyKind::Dsa: {
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY *params = nullptr;
        if (pctx && EVP_PKEY_paramgen_init(pctx) > 0 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) > 0)
            EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX_free(pctx);
        if (params) {
            EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new(params, nullptr);
            if (kctx && EVP_PKEY_keygen_init(kctx) > 0)
                EVP_PKEY_keygen(kctx, &key);
            EVP_PKEY_CTX_free(kctx);
            EVP_PKEY_free(params);
        }
        break;
    }
    }
    if (!key)
        throw std::runtime_error("key generation failed");
    return KeyPtr(key);
}

struct CertSpec {
    // Lets a braced name such as {"localhost"} serve as a spec. Names, addresses and validity are
    // assigned to the object afterwards.
    CertSpec(std::string cn = "", bool ca = false, long serial = 1) : cn(std::move(cn)), ca(ca), serial(serial) {}

    std::string cn;                    // empty: no common name
    bool ca = false;
    std::vector<std::string> dns;      // subject alternative DNS names
    std::vector<std::string> ips;      // subject alternative IP addresses (text)
    // Starting an hour back makes the certificate valid at once even if clocks differ a little.
    // Both offsets may be negative: a notAfter of -60 gives a certificate that expired a minute
    // ago.
    long notBefore = -3600;            // seconds from now
    long notAfter = 30L * 24 * 3600;   // seconds from now
    long serial = 1;
    std::string org = "Vessix Test";
};

// A certificate for key, signed by issuer (self-signed without one).
inline CertPtr MakeCert(EVP_PKEY *key, const CertSpec &spec, X509 *issuerCert = nullptr,
                        EVP_PKEY *issuerKey = nullptr)
{
    X509 *cert = X509_new();
    // The version field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfter);
    X509_set_pubkey(cert, key);

    // This is the certificate's own name object, so adding entries changes the certificate
    // directly.
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(spec.org.c_str()),
                               -1, -1, 0);
    if (!spec.cn.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(spec.cn.c_str()), -1, -1, 0);
    // The name is copied, so for a self-signed certificate the subject entries must be complete by
    // now; otherwise issuer and subject would differ.
    X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string &value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext)
            throw std::runtime_error("extension " + value);
        // The certificate stores its own copy of the extension, so this one is freed here.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    // A CA is marked as such and limited to signing certificates and revocation lists. A leaf gets
    // no key usage extension, which leaves its key's uses unrestricted.
    add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (spec.ca)
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    // The hash is taken from the public key of the certificate in ctx, so the key must be set
    // before this.
    add(NID_subject_key_identifier, "hash");
    std::string san;
    for (const auto &d : spec.dns)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto &ip : spec.ips)
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty())
        add(NID_subject_alt_name, san);

    // Signing comes last because the signature covers all fields and extensions set above.
    // issuerCert and issuerKey belong together: the first supplies the issuer name, the second
    // must be its private key for the chain to verify.
    EVP_PKEY *signer = issuerKey ? issuerKey : key;
    int base = EVP_PKEY_get_base_id(signer);
    // Ed25519 and Ed448 do their own hashing and require a null digest here; the other key types
    // sign a SHA-256 hash.
    const EVP_MD *md = base == EVP_PKEY_ED25519 || base == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
    if (!X509_sign(cert, signer, md)) {
        X509_free(cert);
        throw std::runtime_error("signing failed");
    }
    return CertPtr(cert);
}

struct Identity {
    KeyPtr key;
    CertPtr cert;

    // The issuer is needed only during the call; the new identity keeps no pointer to it.
    static Identity Make(KeyKind kind, const CertSpec &spec, const Identity *issuer = nullptr)
    {
        Identity id;
        id.key = MakeKey(kind);
        id.cert = MakeCert(id.key.get(), spec, issuer ? issuer->cert.get() : nullptr,
                           issuer ? issuer->key.get() : nullptr);
        return id;
    }
};

inline std::string PemKey(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    // No cipher is passed, so the key is written unencrypted and can be loaded without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

inline std::string PemCert(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

inline void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0600)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    // Sets exactly the given mode, whatever the umask or the mode of an earlier file with this
    // name.
    chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command (fixed text built by the test) and returns its output.
inline std::string Run(const std::string &command)
{
    std::string out;
    // Only standard output is captured; a command must redirect its errors with 2>&1 for them to
    // appear in the result.
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

// A directory of its own under the temporary directory, removed with its
// content at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vx-ssl-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer with a
        // terminating zero.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (!mkdtemp(buffer.data()))
            throw std::runtime_error("mkdtemp");
        path = buffer.data();
    }
    ~TempDir()
    {
        // With an error code remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path; }
    std::string File(const std::string &name) const { return path + "/" + name; }

    // privatekey.txt with the key, certificate.txt with the certificates in
    // the order given.
    void WriteCredentials(EVP_PKEY *key, const std::vector<X509 *> &certs) const
    {
        WriteFile(File("privatekey.txt"), PemKey(key));
        std::string pem;
        for (X509 *c : certs)
            pem += PemCert(c);
        WriteFile(File("certificate.txt"), pem);
    }

private:
    std::string path;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name(name)
    {
        // The old value is copied because setenv may invalidate the pointer getenv returned.
        if (const char *old = std::getenv(name)) {
            had = true;
            previous = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), previous.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name;
    std::string previous;
    // Tells an unset variable from one set to an empty string: the first is unset again at the
    // end, the second gets its empty value back.
    bool had = false;
};

} // namespace sslcerts
