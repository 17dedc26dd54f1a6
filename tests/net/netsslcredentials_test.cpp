// TLS credentials: reading the credentials directory, the refused key kinds and
// dates, the fingerprint against the openssl command, the chain order check.

#include "net/netsslcredentials.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuf.h"
#include "net/sslcerts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace netsslcredentials_test {

using namespace sslcerts;

// The fingerprint the openssl command gives for a certificate file's first
// certificate: SHA-1 of the DER public key, upper case, colons.
std::string OpensslFingerprint(const std::string &certFile)
{
    // The path stands between single quotes in a shell command, so it must not contain one itself.
    std::string out = Run("openssl x509 -in '" + certFile + "' -noout -pubkey | openssl pkey -pubin -outform DER | "
                          "openssl dgst -sha1 -c");
    // The digest command prints a label, then "= ", then the value. If any command in the pipe
    // failed there is no such mark, and the empty result cannot equal a well-formed fingerprint.
    size_t eq = out.find("= ");
    if (eq == std::string::npos)
        return "";
    std::string fp = out.substr(eq + 2);
    while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r'))
        fp.pop_back();
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF, and plain char may be signed.
    std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::toupper(c); });
    return fp;
}

// 20 pairs of upper-case hexadecimal digits joined by ':'.
bool IsFingerprintForm(const std::string &fp)
{
    // 20 pairs take 40 digits and 19 colons, which makes 59 characters.
    if (fp.size() != 59)
        return false;
    for (size_t i = 0; i < fp.size(); ++i) {
        // Each group is two digits and a colon, so the colons fall on indexes 2, 5, 8 and so on up
        // to 56. The last index, 58, is a digit, which rules out a trailing colon.
        bool colon = i % 3 == 2;
        char c = fp[i];
        if (colon ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

std::string Format(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

class Credentials : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay declared before registryEnv: members are constructed in order of declaration, and
    // that one's initialiser asks this one for its path.
    TempDir registry;
    // ZQSSLDIR is looked up in the registry too: an empty one of the test's own.
    ScopedEnv registryEnv{"VESSIX_REGISTRY_DIR", registry.Path()};
};

TEST_F(Credentials, UnsetDirectoryIsRefusedBeforeAnythingIsOpened)
{
    // The other tests here that read credentials set ZQSSLDIR through ScopedEnv first. A new one
    // has to do the same, because after this line the variable is gone from the process.
    unsetenv("ZQSSLDIR");
    NetSslCredentials creds;
    EXPECT_TRUE(creds.GetSslDir().IsEmpty());
    Error e;
    creds.ReadCredentials(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::SslBadDir));
    // Exactly one error shows that reading stops at the directory and does not go on to complain
    // about files in it.
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(creds.GetKey(), nullptr);
    EXPECT_EQ(creds.GetCertificate(), nullptr);
}

TEST_F(Credentials, DirectoryMustExistAndBeADirectory)
{
    WriteFile(dir.File("plain"), "x");
    // A path that does not exist and a path that is an ordinary file must give the same fatal
    // message, so callers need not tell them apart.
    for (std::string path : {dir.File("missing"), dir.File("plain")}) {
        ScopedEnv env("ZQSSLDIR", path);
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        EXPECT_TRUE(e.CheckId(MsgRpc::SslBadDir)) << path;
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
    }
}

TEST_F(Credentials, MissingFilesAreReported)
{
    Identity id = Identity::Make(KeyKind::Ec, {"server"});
    // Only the key; then only the certificate.
    WriteFile(dir.File("privatekey.txt"), PemKey(id.key.get()));
    ScopedEnv env("ZQSSLDIR", dir.Path());
    {
        // The inner block gives each half of the test its own credentials object and Error, so
        // nothing from the first read can satisfy the checks on the second.
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        EXPECT_TRUE(e.CheckId(MsgRpc::SslBadKeyFile));
        EXPECT_EQ(Format(e), "Either privatekey.txt or certificate.txt files do not exist.");
    }
    // Removing the key before writing the certificate leaves exactly one file again, this time the
    // other one. The same message covers both cases, which is why its text names both files.
    std::filesystem::remove(dir.File("privatekey.txt"));
    WriteFile(dir.File("certificate.txt"), PemCert(id.cert.get()));
    {
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        EXPECT_TRUE(e.CheckId(MsgRpc::SslBadKeyFile));
    }
}

TEST_F(Credentials, LoadsEveryAcceptedKeyKindWithTheOpensslFingerprint)
{
    for (KeyKind kind : {KeyKind::Rsa, KeyKind::Ec, KeyKind::Ed25519}) {
        Identity id = Identity::Make(kind, {"server"});
        // Each round overwrites the files of the previous key kind in the same directory, so the
        // fingerprint command below reads the certificate that was just loaded.
        dir.WriteCredentials(id.key.get(), {id.cert.get()});
        ScopedEnv env("ZQSSLDIR", dir.Path());

        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        ASSERT_FALSE(e.Test()) << Format(e);
        ASSERT_NE(creds.GetKey(), nullptr);
        ASSERT_NE(creds.GetCertificate(), nullptr);
        // The first certificate in the file is the server's own and is not counted as chain, so a
        // file with one certificate has a chain of 0.
        EXPECT_EQ(creds.GetChainCount(), 0);
        // After a read from files the object owns both the key and the certificate.
        // ReleaseKeepsWhatIsNotOwned below depends on this when it counts references.
        EXPECT_TRUE(creds.OwnsKey());
        EXPECT_TRUE(creds.OwnsCertificate());

        std::string fp = creds.Fingerprint().Text();
        EXPECT_TRUE(IsFingerprintForm(fp)) << fp;
        // The expected value comes from the openssl command and not from the library calls under
        // test, so a wrong choice of digest input would show up.
        EXPECT_EQ(fp, OpensslFingerprint(dir.File("certificate.txt")));
    }
}

TEST_F(Credentials, DsaKeyIsRefusedAndNothingIsHeld)
{
    // The key and certificate are well formed and belong together, so the kind of key is the only
    // reason left for refusing them.
    KeyPtr dsa = MakeKey(KeyKind::Dsa);
    CertPtr cert = MakeCert(dsa.get(), {"server"});
    dir.WriteCredentials(dsa.get(), {cert.get()});
    ScopedEnv env("ZQSSLDIR", dir.Path());

    NetSslCredentials creds;
    Error e;
    creds.ReadCredentials(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::SslKeyNotRSA));
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(Format(e), "Fail load key, not of type RSA/EC/ED25519/ED448.");
    // A refused read leaves nothing half loaded: the key is not kept, and the certificate is
    // absent too, which makes the fingerprint empty.
    EXPECT_EQ(creds.GetKey(), nullptr);
    EXPECT_EQ(creds.GetCertificate(), nullptr);
    EXPECT_TRUE(creds.Fingerprint().IsEmpty());
}

TEST_F(Credentials, UnreadableKeyOrCertificateTellsOpensslsReason)
{
    Identity id = Identity::Make(KeyKind::Ec, {"server"});
    struct Case {
        const char *what;
        std::string key;
        std::string cert;
        // The name of the OpenSSL call that failed. It must appear in the formatted error and so
        // tells which of the two files was at fault, as the message id is the same for both.
        const char *label;
    } cases[] = {
        {"garbage key", "not a key\n", PemCert(id.cert.get()), "PEM_read_PrivateKey"},
        {"garbage certificate", PemKey(id.key.get()), "not a certificate\n", "PEM_read_X509"},
    };
    for (const Case &c : cases) {
        WriteFile(dir.File("privatekey.txt"), c.key);
        WriteFile(dir.File("certificate.txt"), c.cert);
        ScopedEnv env("ZQSSLDIR", dir.Path());
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        EXPECT_TRUE(e.CheckIds(MsgRpc::SslBadKeyFile)) << c.what;
        EXPECT_NE(Format(e).find(c.label), std::string::npos) << Format(e);
        // In the second row the key itself is readable, so a null key here means that it was let
        // go once the certificate failed.
        EXPECT_EQ(creds.GetKey(), nullptr) << c.what;
        EXPECT_EQ(creds.GetCertificate(), nullptr) << c.what;
    }
}

TEST_F(Credentials, EncryptedKeyFailsWithoutAskingForAPassphrase)
{
    Identity id = Identity::Make(KeyKind::Ec, {"server"});
    BIO *bio = BIO_new(BIO_s_mem());
    // With no callback given, OpenSSL takes the last argument as a null-terminated passphrase. The
    // parameter is a void pointer that is only read, hence the const_cast.
    PEM_write_bio_PrivateKey(bio, id.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char *>("secret"));
    char *data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied into a string and
    // written out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    WriteFile(dir.File("privatekey.txt"), std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
    WriteFile(dir.File("certificate.txt"), PemCert(id.cert.get()));
    ScopedEnv env("ZQSSLDIR", dir.Path());

    // OpenSSL's default is to prompt on the terminal for a passphrase, which would stall an
    // unattended run. The read has to fail by itself instead.
    NetSslCredentials creds;
    Error e;
    creds.ReadCredentials(&e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslBadKeyFile));
    EXPECT_EQ(creds.GetKey(), nullptr);
}

TEST_F(Credentials, ChainOfThreeInOrderAndOutOfOrder)
{
    // Each identity is signed by the one passed last, so the root signs the intermediate and the
    // intermediate signs the server certificate. The issuers must exist first.
    Identity root = Identity::Make(KeyKind::Ec, {"Root CA", true});
    Identity mid = Identity::Make(KeyKind::Ec, {"Intermediate CA", true, 2}, &root);
    Identity leaf = Identity::Make(KeyKind::Rsa, {"server", false, 3}, &mid);
    ScopedEnv env("ZQSSLDIR", dir.Path());

    dir.WriteCredentials(leaf.key.get(), {leaf.cert.get(), mid.cert.get(), root.cert.get()});
    {
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        ASSERT_FALSE(e.Test()) << Format(e);
        EXPECT_EQ(creds.GetChainCount(), 2);
        // Chain indexes start after the server certificate: index 0 is its issuer and index 1 the
        // root. X509_cmp gives 0 for equal certificates.
        EXPECT_EQ(X509_cmp(creds.GetChainCertificate(0), mid.cert.get()), 0);
        EXPECT_EQ(X509_cmp(creds.GetChainCertificate(1), root.cert.get()), 0);
        // Indexes just outside the range, 2 and -1, give null and not an error.
        EXPECT_EQ(creds.GetChainCertificate(2), nullptr);
        EXPECT_EQ(creds.GetChainCertificate(-1), nullptr);
        // The result reads the other way round from what the name suggests: false means that the
        // order is right, true that a problem was found.
        EXPECT_FALSE(creds.CheckCertChainOrder(creds.GetCertificate(), false, &e));
        EXPECT_FALSE(e.Test());
    }

    dir.WriteCredentials(leaf.key.get(), {leaf.cert.get(), root.cert.get(), mid.cert.get()});
    {
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        // Reading does not look at the order, so a misordered file loads without error. Only the
        // explicit check below reports it.
        ASSERT_FALSE(e.Test()) << Format(e);
        EXPECT_TRUE(creds.CheckCertChainOrder(creds.GetCertificate(), true, &e));
        // Both pairs are out of order: the leaf's issuer is not the root,
        // and the root did not issue the intermediate.
        EXPECT_TRUE(e.CheckId(MsgRpc::SslCertBadChain));
        EXPECT_EQ(e.GetErrorCount(), 2);
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
    }

    NetSslCredentials none;
    Error e;
    // With no certificate to start from, the check reports a bad chain and does not treat an empty
    // chain as being in order.
    EXPECT_TRUE(none.CheckCertChainOrder(nullptr, false, &e));
    EXPECT_TRUE(e.CheckId(MsgRpc::SslCertBadChain));
}

TEST_F(Credentials, CertificateOutsideItsDatesFailsTheWholeRead)
{
    Identity root = Identity::Make(KeyKind::Ec, {"Root CA", true});
    CertSpec expiredSpec{"Old CA", true};
    // The offsets are in seconds, and negative ones lie in the past: this certificate became valid
    // ten days ago and ran out one day ago.
    expiredSpec.notBefore = -10L * 24 * 3600;
    expiredSpec.notAfter = -24L * 3600;
    Identity expiredMid = Identity::Make(KeyKind::Ec, expiredSpec, &root);
    CertSpec futureSpec{"server"};
    futureSpec.notBefore = 24L * 3600;
    Identity future = Identity::Make(KeyKind::Ec, futureSpec);
    // The server certificate itself is within its dates, so the first row can fail only because
    // the dates of the chain certificates are checked as well.
    Identity leaf = Identity::Make(KeyKind::Ec, {"server"}, &expiredMid);
    ScopedEnv env("ZQSSLDIR", dir.Path());

    struct Case {
        const char *what;
        EVP_PKEY *key;
        std::vector<X509 *> certs;
    } cases[] = {
        {"expired chain certificate", leaf.key.get(), {leaf.cert.get(), expiredMid.cert.get(), root.cert.get()}},
        {"not yet valid", future.key.get(), {future.cert.get()}},
    };
    for (const Case &c : cases) {
        dir.WriteCredentials(c.key, c.certs);
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        EXPECT_TRUE(e.CheckId(MsgRpc::SslCertBadDates)) << c.what;
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
        EXPECT_EQ(creds.GetKey(), nullptr) << c.what;
        EXPECT_EQ(creds.GetCertificate(), nullptr) << c.what;
        // In the expired row the failing certificate comes after a good one, so the parts already
        // read have to be dropped too.
        EXPECT_EQ(creds.GetChainCount(), 0) << c.what;
        EXPECT_FALSE(creds.OwnsKey());
    }
}

TEST_F(Credentials, SamePublicKeyGivesTheSameFingerprint)
{
    KeyPtr key = MakeKey(KeyKind::Ec);
    CertPtr a = MakeCert(key.get(), {"one"});
    // Name, serial number and organisation differ while the key is shared, so equal fingerprints
    // prove that only the public key is hashed.
    CertSpec other{"two"};
    other.serial = 99;
    other.org = "Elsewhere";
    CertPtr b = MakeCert(key.get(), other);
    Identity stranger = Identity::Make(KeyKind::Ec, {"one"});

    // Both certificates go through the same files in turn, so the result is copied into a string
    // before the next call overwrites them.
    auto fingerprintOf = [&](X509 *cert) {
        dir.WriteCredentials(key.get(), {cert});
        ScopedEnv env("ZQSSLDIR", dir.Path());
        NetSslCredentials creds;
        Error e;
        creds.ReadCredentials(&e);
        EXPECT_FALSE(e.Test()) << Format(e);
        return std::string(creds.Fingerprint().Text());
    };
    std::string fa = fingerprintOf(a.get());
    EXPECT_EQ(fa, fingerprintOf(b.get()));

    NetSslCredentials peer;
    Error e;
    // A certificate can also be set directly, without a key or a directory, and still gives a
    // fingerprint. The stranger has the same name as the first certificate, so only its key can
    // make the difference.
    peer.SetCertificate(stranger.cert.get(), nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test()) << Format(e);
    EXPECT_NE(fa, peer.Fingerprint().Text());
}

TEST_F(Credentials, ExpirationIsTheNotAfterTimeAsOpensslPrintsIt)
{
    Identity id = Identity::Make(KeyKind::Ec, {"server"});
    dir.WriteCredentials(id.key.get(), {id.cert.get()});
    ScopedEnv env("ZQSSLDIR", dir.Path());
    NetSslCredentials creds;
    // Starts with text to show that GetExpiration clears the buffer when no certificate is loaded.
    StrBuf out("stale");
    creds.GetExpiration(out);
    EXPECT_TRUE(out.IsEmpty());

    Error e;
    creds.ReadCredentials(&e);
    ASSERT_FALSE(e.Test());
    creds.GetExpiration(out);
    std::string expected = sslcerts::Run("openssl x509 -in '" + dir.File("certificate.txt") + "' -noout -enddate");
    EXPECT_EQ("notAfter=" + std::string(out.Text()) + "\n", expected);
}

TEST_F(Credentials, FingerprintWithoutCertificateIsRefused)
{
    NetSslCredentials creds;
    Error e;
    // Fingerprint above returns an empty text when there is no certificate; this call reports the
    // lack through the Error. Setting a null certificate gives the same message.
    creds.GetFingerprint(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::SslNoCredentials));
    Error e2;
    creds.SetCertificate(nullptr, nullptr, nullptr, &e2);
    EXPECT_TRUE(e2.CheckId(MsgRpc::SslNoCredentials));
}

TEST_F(Credentials, ReleaseKeepsWhatIsNotOwned)
{
    Identity id = Identity::Make(KeyKind::Ec, {"server"});
    dir.WriteCredentials(id.key.get(), {id.cert.get()});
    ScopedEnv env("ZQSSLDIR", dir.Path());
    NetSslCredentials creds;
    Error e;
    creds.ReadCredentials(&e);
    ASSERT_FALSE(e.Test());

    // Someone else holds references now: releasing forgets ownership only.
    X509 *cert = creds.GetCertificate();
    EVP_PKEY *key = creds.GetKey();
    // The object holds one reference to each from the read, and these calls add a second. Both are
    // then the test's to give back, because the object is told below that it owns neither.
    X509_up_ref(cert);
    EVP_PKEY_up_ref(key);
    creds.SetOwnsCertificate(false);
    creds.SetOwnsKey(false);
    // Even when asked to release both, it keeps the pointers it does not own, so the getters still
    // return them afterwards.
    creds.ReleaseCredentials(true, true);
    EXPECT_EQ(creds.GetCertificate(), cert);
    EXPECT_EQ(creds.GetKey(), key);
    EXPECT_EQ(creds.GetChainCount(), 0);
    // Two frees each: one for the reference added above and one for the reference the object gave
    // up with its ownership. Neither pointer may be used after the second.
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

} // namespace netsslcredentials_test
