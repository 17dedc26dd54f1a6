// NetSslCredentials: one side's TLS identity. On the listening side it reads
// the private key and the certificates of the ZQSSLDIR directory
// (privatekey.txt, certificate.txt: this side's certificate, then its chain);
// on the connecting side it receives the server's certificate after the
// handshake, records how verification went at every depth of the chain, and
// answers the questions of the server trust check (is the certificate alone,
// does its chain verify, does it name the server).
//
// The fingerprint is the SHA-1 digest of the certificate's DER-encoded public
// key as 20 upper-case hexadecimal pairs joined by ':' (59 characters); the
// trust file keeps it in that form.
//
//   NetSslCredentials creds;          // directory from ZQSSLDIR
//   creds.ReadCredentials(e);
//   if (!e->Test()) use(creds.Fingerprint());
//
// The object holds one counted reference to every key and certificate it
// points to; the ownership flags say whether it releases them. One thread at a
// time.
#pragma once

#include <openssl/types.h>

#include "lib/support/strbuf.h"

class Error;
class IntArray;
class VarArray;
struct stack_st_X509;

class NetSslCredentials {
public:
    // Tolerated verification results (ValidateChain with tolerant set).
    static bool IsToleratedResult(int code);

    // The directory is ZQSSLDIR's value; empty when it is unset.
    NetSslCredentials();
    ~NetSslCredentials();
    NetSslCredentials(const NetSslCredentials &) = delete;
    NetSslCredentials &operator=(const NetSslCredentials &) = delete;

    // --- This side's key and certificates --------------------------------------

    // Loads key, certificate and chain from the directory and forms the
    // fingerprint; after a failure nothing is held.
    void ReadCredentials(Error *e);
    void ValidateSslDir(Error *e);
    void ValidateCredentialFiles(Error *e);
    // "Certificate date range invalid." unless now lies inside the validity.
    void ValidateCertDateRange(X509 *certificate, Error *e);
    // Forms the fingerprint of the held certificate (Fingerprint reads it).
    void GetFingerprint(Error *e);
    const StrBuf &Fingerprint() const { return fingerprint; }
    // The certificate's notAfter time in OpenSSL's printed form, else empty.
    void GetExpiration(StrBuf &out);

    X509 *GetCertificate() const { return certificate; }
    EVP_PKEY *GetKey() const { return key; }
    // Chain certificate i, null outside the chain.
    X509 *GetChainCertificate(int i) const;
    int GetChainCount() const;

    void SetOwnsCertificate(bool owns) { ownsCertificate = owns; }
    void SetOwnsKey(bool owns) { ownsKey = owns; }
    bool OwnsCertificate() const { return ownsCertificate; }
    bool OwnsKey() const { return ownsKey; }
    // Empties the chain (releasing it when the certificate is owned) and, as
    // asked, releases an owned certificate and key. Either stops being owned.
    void ReleaseCredentials(bool releaseCertificate, bool releaseKey);

    // True (with "Certificate chain failed validation.") when a certificate of
    // the chain did not issue the one before it. The flag changes nothing.
    bool CheckCertChainOrder(X509 *first, bool flag, Error *e);

    const StrBuf &GetSslDir() const { return sslDir; }
    void SetSslDir(const StrPtr &dir) { sslDir.Set(dir); }

    // --- The peer's certificate (connecting side) ------------------------------

    // Keeps the peer's certificate, forms its fingerprint and, with a store,
    // verifies it with the chain the peer sent, recording every depth's result.
    void SetCertificate(X509 *peer, stack_st_X509 *peerChain, X509_STORE *store, Error *e);
    // Verification saw depth 0 and never reached depth 1: the certificate stood
    // alone.
    bool IsSelfSigned() const;
    // Judges the recorded results; tolerant accepts the results of
    // IsToleratedResult.
    void ValidateChain(bool tolerant, Error *e);
    // Matches the common name or an alternative name against the host the
    // address names or the peer's numeric address text.
    void ValidateSubject(const StrPtr &host, const StrPtr *ip, Error *e);
    // The result recorded for a depth: 0 verified, an X509_V_ERR code, -1 not
    // reached.
    int GetVerifyResult(int depth) const;

    // --- Diagnostics ------------------------------------------------------------

    // Subject, issuer and alternative-name lines to the debug output.
    static void DumpSubject(const char *label, int number, X509 *cert, const char *lineEnd);
    static void DumpIssuer(const char *label, int number, X509 *cert, const char *lineEnd);
    static void DumpAltNames(const char *label, int number, X509 *cert, const char *lineEnd);
    // The lines that explain a verification result, into the BIO.
    static void DumpDetails(X509 *cert, int code, X509_STORE_CTX *ctx, BIO *out, const char *lineEnd);
    // The subject line of Dump*, as text.
    static void FormatSubject(const char *label, int number, X509 *cert, bool issuer, StrBuf &out);

    // The verification callback: records the result of the depth it is called
    // for and answers ok unchanged.
    static int VerifyCallback(int ok, X509_STORE_CTX *ctx);

private:
    void FreeChain();
    void RecordVerifyResult(X509 *cert, int code, int depth);

    EVP_PKEY *key;
    X509 *certificate;
    VarArray *chain;
    IntArray *verifyResults;
    StrBuf fingerprint;
    bool ownsKey;
    bool ownsCertificate;
    StrBuf sslDir;
    // Whether X509_verify_cert ran for the peer's certificate.
    bool verified;
};
