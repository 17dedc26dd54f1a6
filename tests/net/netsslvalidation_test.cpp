// Verification of a peer's certificate: the results recorded per depth, the
// strict and tolerant judgements, and the name checks.

#include "net/netsslcredentials.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuf.h"
#include "net/sslcerts.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

namespace netsslvalidation_test {

using namespace sslcerts;

std::string Format(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// Lets a unique_ptr give back its reference to the store at the end of a test, also when an
// assertion leaves it early.
struct StoreFree {
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
// Frees the stack alone and not the certificates in it. They are borrowed from identities that
// free them, so releasing them here would free them twice.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// A store trusting the given certificates.
std::unique_ptr<X509_STORE, StoreFree> Store(std::initializer_list<X509 *> trusted)
{
    X509_STORE *store = X509_STORE_new();
    // The store takes a reference of its own to each certificate, so the callers keep theirs. An
    // empty list gives a store that trusts nobody.
    for (X509 *c : trusted)
        X509_STORE_add_cert(store, c);
    return std::unique_ptr<X509_STORE, StoreFree>(store);
}

// The chain a peer sends after its certificate (borrowed certificates).
std::unique_ptr<STACK_OF(X509), StackFree> Chain(std::initializer_list<X509 *> certs)
{
    STACK_OF(X509) *chain = sk_X509_new_null();
    // Pushing stores the bare pointer without a reference, so the certificates must outlive their
    // use through this chain.
    for (X509 *c : certs)
        sk_X509_push(chain, c);
    return std::unique_ptr<STACK_OF(X509), StackFree>(chain);
}

// The root and the leaf it signed are made once and shared by the whole suite, since making keys
// takes time. Tests must not change them; one that needs other dates or names makes its own.
class Validation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The root has to exist first because it signs the leaf.
        root = new Identity(Identity::Make(KeyKind::Ec, {"Test Root", true}));
        leaf = new Identity(Identity::Make(KeyKind::Ec, {"server.example.com", false, 2}, root));
    }
    static void TearDownTestSuite()
    {
        delete leaf;
        delete root;
    }

    static Identity *root;
    static Identity *leaf;
};

Identity *Validation::root = nullptr;
Identity *Validation::leaf = nullptr;

TEST_F(Validation, LeafAloneFromAnUnknownIssuerCountsAsSelfSigned)
{
    // Trusts nothing, and no chain is given either, so the leaf's issuer cannot be found.
    auto store = Store({});
    NetSslCredentials creds;
    Error e;
    creds.SetCertificate(leaf->cert.get(), nullptr, store.get(), &e);
    ASSERT_FALSE(e.Test()) << Format(e);
    // The leaf was signed by another key, yet with no issuer at hand it is treated like a
    // self-signed certificate.
    EXPECT_TRUE(creds.IsSelfSigned());
    EXPECT_EQ(creds.GetVerifyResult(0), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // -1 means that nothing was recorded for this depth, as opposed to 0 for a certificate in
    // order.
    EXPECT_EQ(creds.GetVerifyResult(1), -1);
    EXPECT_FALSE(creds.Fingerprint().IsEmpty());
}

TEST_F(Validation, CleanChainRecordsZeroAtEveryDepth)
{
    auto store = Store({root->cert.get()});
    // A chain without faults must pass both the strict and the tolerant judgement.
    for (bool tolerant : {false, true}) {
        NetSslCredentials creds;
        Error e;
        creds.SetCertificate(leaf->cert.get(), nullptr, store.get(), &e);
        ASSERT_FALSE(e.Test());
        // Depth 0 is the leaf and depth 1 the root; the chain ends there, so depth 2 has no
        // result.
        EXPECT_EQ(creds.GetVerifyResult(0), 0);
        EXPECT_EQ(creds.GetVerifyResult(1), 0);
        EXPECT_EQ(creds.GetVerifyResult(2), -1);
        EXPECT_FALSE(creds.IsSelfSigned());
        // The count leaves out the peer's own certificate. The one entry is the root, which came
        // from the store because the peer sent no chain.
        ASSERT_EQ(creds.GetChainCount(), 1);
        EXPECT_EQ(X509_cmp(creds.GetChainCertificate(0), root->cert.get()), 0);
        creds.ValidateChain(tolerant, &e);
        EXPECT_FALSE(e.Test()) << Format(e);
    }
}

TEST_F(Validation, UntrustedRootInTheChainIsToleratedOnlyWhenAsked)
{
    // The peer sends its root along, but the store does not trust it: 19 at depth 1.
    auto store = Store({});
    auto chain = Chain({root->cert.get()});
    {
        NetSslCredentials creds;
        Error e;
        creds.SetCertificate(leaf->cert.get(), chain.get(), store.get(), &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(creds.GetVerifyResult(1), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
        // The issuer was found this time, though not trusted, so the leaf no longer counts as
        // self-signed.
        EXPECT_FALSE(creds.IsSelfSigned());
        creds.ValidateChain(false, &e);
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        // The strict judgement sets two messages: the detail with the depth and subject concerned,
        // and the general one about a bad chain.
        ASSERT_EQ(e.GetErrorCount(), 2);
        EXPECT_TRUE(e.CheckId(MsgOs::NetNamed));
        EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadChain));
        EXPECT_NE(Format(e).find("self-signed certificate in certificate chain"), std::string::npos) << Format(e);
        EXPECT_NE(Format(e).find("depth=1 /O=Vessix Test/CN=Test Root"), std::string::npos) << Format(e);
    }
    {
        // Fresh credentials and a fresh error, since a set error would stop the check before it
        // judged anything.
        NetSslCredentials creds;
        Error e;
        creds.SetCertificate(leaf->cert.get(), chain.get(), store.get(), &e);
        creds.ValidateChain(true, &e);
        EXPECT_FALSE(e.Test()) << Format(e);
    }
}

TEST_F(Validation, ExpiredIntermediateIsFatalEvenWhenTolerant)
{
    CertSpec oldSpec("Old Intermediate", true, 3);
    // Dates are seconds relative to now: valid from ten days ago, and expired one day ago.
    oldSpec.notBefore = -10L * 24 * 3600;
    oldSpec.notAfter = -24L * 3600;
    Identity mid = Identity::Make(KeyKind::Ec, oldSpec, root);
    // The server certificate itself is within its dates, so SetCertificate accepts it and the
    // fault lies at depth 1 alone.
    Identity server = Identity::Make(KeyKind::Ec, {"server", false, 4}, &mid);
    auto store = Store({root->cert.get()});
    auto chain = Chain({mid.cert.get()});
    for (bool tolerant : {false, true}) {
        NetSslCredentials creds;
        Error e;
        creds.SetCertificate(server.cert.get(), chain.get(), store.get(), &e);
        ASSERT_FALSE(e.Test()) << Format(e);
        EXPECT_EQ(creds.GetVerifyResult(1), X509_V_ERR_CERT_HAS_EXPIRED);
        creds.ValidateChain(tolerant, &e);
        // Tolerance covers an untrusted root, which is merely E_FAILED when judged strictly. An
        // expired certificate is fatal in both passes.
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
        EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBad));
        EXPECT_NE(Format(e).find("notAfter="), std::string::npos) << Format(e);
    }
}

TEST_F(Validation, ExpiredPeerCertificateIsRefusedOutright)
{
    CertSpec spec("server", false, 5);
    spec.notBefore = -10L * 24 * 3600;
    // Expired one minute ago.
    spec.notAfter = -60;
    Identity old = Identity::Make(KeyKind::Ec, spec, root);
    NetSslCredentials creds;
    Error e;
    // Without a store no chain is verified, but the peer's own dates are checked all the same.
    creds.SetCertificate(old.cert.get(), nullptr, nullptr, &e);
    EXPECT_TRUE(e.CheckId(MsgRpc::SslCertBadDates));
    // A refused certificate is not kept, so no fingerprint can be taken from it.
    EXPECT_EQ(creds.GetCertificate(), nullptr);
    EXPECT_TRUE(creds.Fingerprint().IsEmpty());
}

TEST_F(Validation, CertificateNeverVerifiedDoesNotPassTheChainCheck)
{
    NetSslCredentials creds;
    Error e;
    // With no store nothing is verified and no depth has a result. That must not be mistaken for a
    // chain without faults.
    creds.SetCertificate(leaf->cert.get(), nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_FALSE(creds.IsSelfSigned());
    for (bool tolerant : {false, true}) {
        // A new error for each pass, because one already set would end the check early.
        Error v;
        creds.ValidateChain(tolerant, &v);
        EXPECT_TRUE(v.CheckId(MsgRpc::SslCertBadChain));
        EXPECT_EQ(v.GetSeverity(), E_FAILED);
    }
}

TEST_F(Validation, SetErrorStopsTheChainCheck)
{
    auto store = Store({});
    auto chain = Chain({root->cert.get()});
    NetSslCredentials creds;
    Error e;
    // This chain would fail the strict check and add two messages of its own, so a count of 1
    // below shows that the check did not run.
    creds.SetCertificate(leaf->cert.get(), chain.get(), store.get(), &e);
    e.Set(MsgRpc::SslSend);
    creds.ValidateChain(false, &e);
    EXPECT_EQ(e.GetErrorCount(), 1);
}

// Makes one certificate per row and compares its names with the host and, where given, the peer's
// address. One match among the common name and the alternative names is enough.
TEST_F(Validation, SubjectMatchTable)
{
    // The text in what names the row in failures, as many rows differ in a single field.
    struct Case {
        const char *what;
        CertSpec spec;
        const char *host;
        const char *ip;   // null: not given
        int expect;       // 0 match, else the message's number
    };
    auto dnsSpec = [](const char *cn, std::vector<std::string> dns, std::vector<std::string> ips = {}) {
        CertSpec s(cn);
        s.dns = std::move(dns);
        s.ips = std::move(ips);
        return s;
    };
    // Taken from the message itself, so the table follows if its number changes.
    const int kSubject = MsgRpc::SslCertBadSubject.SubCode();
    // Full names compare without regard to case, but the part after a wildcard does not:
    // "a.EXAMPLE.com" fails against "*.example.com". The star stands for exactly one label, so
    // both "a.b.example.com" and "example.com" fail. An IPv6 address matches even when given in
    // brackets.
    const Case cases[] = {
        {"exact common name", CertSpec("server.example.com"), "server.example.com", nullptr, 0},
        {"common name in another case", CertSpec("Server.Example.COM"), "server.example.com", nullptr, 0},
        {"common name is the peer address", CertSpec("10.1.2.3"), "myhost", "10.1.2.3", 0},
        {"wildcard takes one label", CertSpec("*.example.com"), "Build01.example.com", nullptr, 0},
        {"wildcard, two labels", CertSpec("*.example.com"), "a.b.example.com", nullptr, kSubject},
        {"wildcard, suffix alone", CertSpec("*.example.com"), "example.com", nullptr, kSubject},
        {"wildcard, suffix in another case", CertSpec("*.example.com"), "a.EXAMPLE.com", nullptr, kSubject},
        {"other name", CertSpec("server.example.com"), "other.example.com", "10.0.0.1", kSubject},
        {"DNS alternative name", dnsSpec("", {"alt.example.com", "server.example.com"}), "SERVER.example.com",
         nullptr, 0},
        {"IPv4 alternative name", dnsSpec("x", {}, {"127.0.0.1"}), "localhost", "127.0.0.1", 0},
        {"IPv6 alternative name", dnsSpec("x", {}, {"::1"}), "localhost", "[::1]", 0},
        {"no name at all", CertSpec(""), "server", "10.0.0.1", kSubject},
        {"empty host and no common name", dnsSpec("", {"elsewhere.example.com"}), "", "10.0.0.1", kSubject},
    };
    for (const Case &c : cases) {
        Identity id = Identity::Make(KeyKind::Ec, c.spec);
        NetSslCredentials creds;
        Error e;
        // No store is given, so the chain plays no part and just the names are tested.
        creds.SetCertificate(id.cert.get(), nullptr, nullptr, &e);
        ASSERT_FALSE(e.Test()) << c.what;
        StrBuf host(c.host);
        StrBuf ip(c.ip ? c.ip : "");
        // A missing address is passed as a null pointer, which is not the same as an empty one.
        creds.ValidateSubject(host, c.ip ? &ip : nullptr, &e);
        if (!c.expect) {
            EXPECT_FALSE(e.Test()) << c.what << ": " << Format(e);
        } else {
            ASSERT_TRUE(e.Test()) << c.what;
            EXPECT_EQ(e.GetId(0)->SubCode(), c.expect) << c.what;
        }
    }
}

TEST_F(Validation, MismatchShowsTheCommonNameAndTheHost)
{
    Identity id = Identity::Make(KeyKind::Ec, CertSpec("server.example.com"));
    NetSslCredentials creds;
    Error e;
    creds.SetCertificate(id.cert.get(), nullptr, nullptr, &e);
    creds.ValidateSubject(StrBuf("other"), nullptr, &e);
    // The message shows the common name and the host, so the user can see both sides of the
    // mismatch.
    EXPECT_EQ(Format(e), "Certificate's subject (server.example.com) doesn't match ZQPORT (other).");
    EXPECT_EQ(e.GetSeverity(), E_FAILED);

    Identity bare = Identity::Make(KeyKind::Ec, CertSpec(""));
    NetSslCredentials none;
    Error e2;
    none.SetCertificate(bare.cert.get(), nullptr, nullptr, &e2);
    none.ValidateSubject(StrBuf("server"), nullptr, &e2);
    // Without a common name the brackets stay empty and the message is otherwise the same.
    EXPECT_EQ(Format(e2), "Certificate's subject () doesn't match ZQPORT (server).");

    // Nothing to compare against: nothing is set.
    Error e3;
    // An address by itself would have been enough to compare: the table's last row has an empty
    // host too, but also an address, and fails.
    none.ValidateSubject(StrBuf(""), nullptr, &e3);
    EXPECT_FALSE(e3.Test());
}

TEST_F(Validation, DnsNameWithAnEmbeddedNulIsMalformed)
{
    // The key is kept apart from the certificate because it is needed again to sign the changed
    // certificate.
    KeyPtr key = MakeKey(KeyKind::Ec);
    CertPtr cert = MakeCert(key.get(), CertSpec("x"));
    // Replace the alternative names with one whose DNS name hides a NUL.
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME *name = GENERAL_NAME_new();
    ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
    static const char bytes[] = "good.example.com\0evil.example.com";
    // The length is given explicitly: 16 bytes, the NUL and another 16 make 33, and the terminator
    // is left out. Measured as a C string the name would end after 16.
    ASN1_STRING_set(dns, bytes, sizeof bytes - 1);
    // The name takes ownership of dns, and the push below hands the name to the list, so freeing
    // the list releases all three.
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    sk_GENERAL_NAME_push(names, name);
    // The extension is stored in encoded form, so the list is still ours to free afterwards.
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE);
    GENERAL_NAMES_free(names);
    // Changing an extension invalidates the signature, so the certificate is signed again.
    X509_sign(cert.get(), key.get(), EVP_sha256());

    NetSslCredentials creds;
    Error e;
    creds.SetCertificate(cert.get(), nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    // The host equals the part before the NUL, so a comparison of C strings would accept it. The
    // name must be rejected as malformed instead.
    creds.ValidateSubject(StrBuf("good.example.com"), nullptr, &e);
    EXPECT_TRUE(e.CheckId(MsgRpc::SslCertMalformed));
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
}

TEST_F(Validation, CredentialsKeepThePeerCertificateAfterItsOwnerLetsGo)
{
    Identity id = Identity::Make(KeyKind::Ec, CertSpec("server"));
    auto store = Store({});
    auto chain = Chain({root->cert.get()});
    NetSslCredentials creds;
    Error e;
    // A separate copy, so that the free below gives up the last reference held outside the
    // credentials.
    X509 *peer = X509_dup(id.cert.get());
    creds.SetCertificate(peer, chain.get(), store.get(), &e);
    X509_free(peer);
    // The chain was only lent to SetCertificate and may go once that call has returned.
    chain.reset();
    ASSERT_NE(creds.GetCertificate(), nullptr);
    StrBuf expiry;
    creds.GetExpiration(expiry);
    // Reading the expiry and then the names uses the certificate after its owner has freed it,
    // which works only if the credentials hold it themselves.
    EXPECT_FALSE(expiry.IsEmpty());
    creds.ValidateSubject(StrBuf("server"), nullptr, &e);
    EXPECT_FALSE(e.Test());
}

} // namespace netsslvalidation_test
