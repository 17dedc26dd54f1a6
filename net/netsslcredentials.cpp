/*
 * Holds one side's TLS certificate, private key and chain, and judges a peer's certificate. For
 * this side, ReadCredentials checks the directory and files, loads key, certificate and chain, and
 * computes the fingerprint. For a peer, SetCertificate takes the certificate and runs OpenSSL's
 * verification, whose callback records a result per depth; ValidateChain then turns the results
 * into an error or a pass and ValidateSubject compares names, so both follow SetCertificate. The
 * two uses share the certificate, the chain and the ownership flags: chain entry i is the
 * certificate at depth i + 1, and ownsCertificate covers the chain too.
 */
#include "net/netsslcredentials.h"

#include "lib/support/error.h"
#include "lib/support/intarray.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"
#include "net/netssltrace.h"
#include "net/netutils.h"
#include "platform/crtfile.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The initial number of result slots, one per depth, with the peer's own certificate at depth 0. A
// slot holds -1 until a result is recorded; 0 is OpenSSL's code for success.
constexpr int kVerifyDepths = 5;
// The largest encoded public key that GetFingerprint accepts, in bytes.
constexpr int kMaxPublicKeyBytes = 20480;

// The ex-data slot of an X509_STORE_CTX that carries the credentials object
// during a verification; made once per process.
CRYPTO_ONCE verifyIndexOnce = CRYPTO_ONCE_STATIC_INIT;
int verifyIndex = -1;

void MakeVerifyIndex()
{
    verifyIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509_STORE_CTX, 0, nullptr, nullptr, nullptr, nullptr);
}

int VerifyIndex()
{
    // The run-once call keeps two threads that verify at the same time from making two slots:
    // SetCertificate and VerifyCallback must use the same index to find the object.
    CRYPTO_THREAD_run_once(&verifyIndexOnce, MakeVerifyIndex);
    return verifyIndex;
}

// A key file is never decrypted: an encrypted key fails to load rather than
// prompting on a console that a service does not have.
int NoPassphrase(char *, int, int, void *)
{
    return 0;
}

// The result trace of one reading step, with the system's text of the last
// error on failure.
void StepTrace(const char *label, bool ok)
{
    if (ok) {
        if (DebugOn(DT_SSL, 3))
            DebugLog::Printf("%s Successfully called.\n", label);
    } else if (DebugOn(DT_SSL, 1)) {
        StrBuf text;
        Error::LastSysErrorText(text);
        DebugLog::Printf("%s Failed: %s\n", label, text.Text());
    }
}

// The directory joined with a file name.
void JoinPath(const StrPtr &dir, const char *name, StrBuf &out)
{
    std::unique_ptr<PathSys> path = PathSys::CreateUnique();
    path->Join(dir, StrPtr(name));
    out.Set(*path);
}

// FileSys::Stat of a path (0: nothing there).
int StatPath(const StrPtr &path)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    // Zero has no FSF_EXISTS bit, so the callers refuse a path for which no file object could be
    // made.
    if (!f)
        return 0;
    f->SetPath(path);
    return f->Stat();
}

// FileSys::HasOwnerAccess for either mask; passes where no file object can be
// made (the check always passes on this platform).
bool OwnerAccess(const StrPtr &path, int mask1, int mask2)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    if (!f)
        return true;
    f->SetPath(path);
    return f->HasOwnerAccess(mask1) || f->HasOwnerAccess(mask2);
}

void NameOneLine(X509_NAME *name, StrBuf &out)
{
    // X509_NAME_oneline cuts a longer name to fit the buffer, so the result is for messages and
    // not for comparing names.
    char text[256];
    if (name && X509_NAME_oneline(name, text, sizeof text))
        out.Set(text);
    else
        out.Reset();
}

void BioText(BIO *bio, StrBuf &out)
{
    BUF_MEM *mem = nullptr;
    // The buffer still belongs to the BIO and goes away with it, so callers take the text before
    // they free the BIO.
    BIO_get_mem_ptr(bio, &mem);
    if (mem && mem->length)
        out.Set(mem->data, static_cast<int>(mem->length));
    else
        out.Reset();
}

void PrintTime(BIO *bio, const ASN1_TIME *t)
{
    if (t)
        ASN1_TIME_print(bio, t);
}

void PrintPolicies(BIO *out, const char *kind, STACK_OF(X509_POLICY_NODE) * nodes, const char *lineEnd)
{
    BIO_printf(out, "%s Policies:", kind);
    // A missing list and an empty one print the same, which lets DumpDetails pass null when there
    // is no policy tree.
    if (nodes && sk_X509_POLICY_NODE_num(nodes) > 0) {
        BIO_puts(out, lineEnd);
        for (int i = 0; i < sk_X509_POLICY_NODE_num(nodes); ++i)
            X509_POLICY_NODE_print(out, sk_X509_POLICY_NODE_value(nodes, i), 2);
    } else {
        BIO_printf(out, " <empty>%s", lineEnd);
    }
}

} // namespace

// --- Construction ------------------------------------------------------------------

bool NetSslCredentials::IsToleratedResult(int code)
{
    // These codes concern an issuer that is unknown or self-signed, the length of the chain, or
    // what a certificate may be used for. Expiry, a bad signature, revocation and the rest fall to
    // the default and are fatal in ValidateChain even when it is tolerant.
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA:
        return true;
    default:
        return false;
    }
}

NetSslCredentials::NetSslCredentials()
    : key(nullptr), certificate(nullptr), chain(new VarArray), verifyResults(new IntArray(kVerifyDepths, -1)),
      ownsKey(true), ownsCertificate(true), verified(false)
{
    // A service's own registry parameters are searched too.
    EnvironmentStore environment;
    // Must come before the lookup below, which then searches the service's parameters as well.
    if (const char *service = EnvironmentStore::GetServiceName())
        environment.SetServiceName(service, false);
    // An empty value counts as unset. The directory then stays empty, and the constructor reports
    // nothing; ValidateSslDir raises the error when the credentials are read.
    if (const char *dir = environment.Get("ZQSSLDIR"); dir && *dir)
        sslDir.Set(dir);
}

NetSslCredentials::~NetSslCredentials()
{
    // Must run before the arrays are deleted, since it walks the chain to free its certificates.
    ReleaseCredentials(true, true);
    delete chain;
    delete verifyResults;
}

X509 *NetSslCredentials::GetChainCertificate(int i) const
{
    // The pointer is borrowed from the chain. Entry 0 is the certificate at depth 1, and an entry
    // can be null where RecordVerifyResult had to fill a gap.
    return static_cast<X509 *>(chain->Get(i));
}

int NetSslCredentials::GetChainCount() const
{
    return chain->Count();
}

void NetSslCredentials::FreeChain()
{
    // The chain has no ownership flag of its own and follows the certificate's. Null entries need
    // no test, because X509_free ignores null.
    if (ownsCertificate) {
        for (int i = 0; i < chain->Count(); ++i)
            X509_free(static_cast<X509 *>(chain->Get(i)));
    }
    chain->Clear();
}

void NetSslCredentials::ReleaseCredentials(bool releaseCertificate, bool releaseKey)
{
    // The chain goes first, because FreeChain reads ownsCertificate, which is cleared below.
    FreeChain();
    if (releaseCertificate && ownsCertificate && certificate) {
        X509_free(certificate);
        certificate = nullptr;
    }
    ownsCertificate = false;
    if (releaseKey && ownsKey && key) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    // Both flags end up false whatever was released, so code that stores a new key or certificate
    // must set its flag to true again, as ReadCredentials and SetCertificate do.
    ownsKey = false;
}

// --- Reading this side's credentials ---------------------------------------------

void NetSslCredentials::ValidateSslDir(Error *e)
{
    if (sslDir.IsEmpty()) {
        e->Set(MsgRpc::SslBadDir);
        return;
    }
    int flags = StatPath(sslDir);
    // A path that exists but is a plain file is refused with the same message as a missing one.
    if (!(flags & FSF_EXISTS) || !(flags & FSF_DIRECTORY)) {
        e->Set(MsgRpc::SslBadDir);
        return;
    }
    // Either of the two masks is enough. A failure here has its own message, so that wrong
    // permissions can be told from a wrong path.
    if (!OwnerAccess(sslDir, 5, 3)) {
        e->Set(MsgRpc::SslBadFsSecurity);
        return;
    }
    if (DebugOn(DT_SSL, 3))
        DebugLog::Printf("%s Successfully called.\n", "NetSslCredentials::ValidateSslDir CompareDirUid");
}

void NetSslCredentials::ValidateCredentialFiles(Error *e)
{
    // Keeps an earlier error, such as one about the directory, from being covered by a message
    // about the files in it.
    if (e->Test())
        return;
    StrBuf keyPath, certPath;
    JoinPath(sslDir, "privatekey.txt", keyPath);
    JoinPath(sslDir, "certificate.txt", certPath);
    // Both files are looked for before the access of either is checked, so a missing certificate
    // is reported as missing even when the key file would fail the access check.
    for (const StrBuf *path : {&keyPath, &certPath}) {
        if (!(StatPath(*path) & FSF_EXISTS)) {
            e->Set(MsgRpc::SslBadKeyFile);
            return;
        }
    }
    if (DebugOn(DT_SSL, 3))
        DebugLog::Printf("%s Successfully called.\n", "NetSslCredentials::ValidateCredentialFiles CompareFileUids");
    for (const StrBuf *path : {&keyPath, &certPath}) {
        if (!OwnerAccess(*path, 4, 2)) {
            e->Set(MsgRpc::SslBadFsSecurity);
            return;
        }
    }
}

void NetSslCredentials::ValidateCertDateRange(X509 *cert, Error *e)
{
    // A null certificate leaves both times null and so fails like one with bad dates. The null
    // second argument of X509_cmp_time means the present moment.
    const ASN1_TIME *notBefore = cert ? X509_get0_notBefore(cert) : nullptr;
    const ASN1_TIME *notAfter = cert ? X509_get0_notAfter(cert) : nullptr;
    // X509_cmp_time answers 0 for a time it cannot compare.
    if (!notBefore || !notAfter || X509_cmp_time(notBefore, nullptr) >= 0 || X509_cmp_time(notAfter, nullptr) <= 0)
        e->Set(MsgRpc::SslCertBadDates);
}

void NetSslCredentials::ReadCredentials(Error *e)
{
    StrBuf keyPath, certPath;
    JoinPath(sslDir, "privatekey.txt", keyPath);
    JoinPath(sslDir, "certificate.txt", certPath);

    FILE *file = nullptr;
    // Tracked outside the chain because the chain owns a certificate only after Put; the cleanup
    // at the end frees whatever is still here.
    X509 *pending = nullptr;   // read, not yet in the chain
    bool noFile = false;       // "files do not exist" after the system message

    auto openFile = [&](const StrBuf &path) -> bool {
        file = plat::CrtFopen(path.Text(), "r");
        if (file)
            return true;
        e->NetError("fopen", std::strerror(errno));
        return false;
    };
    // Takes the oldest entry of OpenSSL's error queue, which is why the queue is cleared before
    // the reads of the key and the certificate: otherwise the message could describe an earlier,
    // unrelated failure.
    auto sslFailure = [&](const char *label) {
        StrBuf text;
        NetSslTrace::ErrorString(ERR_get_error(), text);
        e->NetError(label, text);
        StepTrace(label, false);
    };

    // Runs once. A break leaves for the common cleanup below, and success returns from inside the
    // block, so the cleanup is reached only by failures.
    do {
        ValidateSslDir(e);
        StepTrace("NetSslCredentials::ReadCredentials ValidateSslDir", !e->Test());
        if (e->Test())
            break;

        ValidateCredentialFiles(e);
        StepTrace("NetSslCredentials::ReadCredentials ValidateCredentialFiles", !e->Test());
        if (e->Test())
            break;

        // The private key.
        if (!openFile(keyPath)) {
            noFile = true;
            break;
        }
        // The old key is freed only if owned, and only now that the new file is open. From here to
        // the assignment the pointer must not be used.
        if (key && ownsKey)
            EVP_PKEY_free(key);
        ERR_clear_error();
        key = PEM_read_PrivateKey(file, nullptr, NoPassphrase, nullptr);
        // Set before the null test, so that the cleanup and later releases treat whatever the read
        // stored as this object's own.
        ownsKey = true;
        if (!key) {
            sslFailure("NetSslCredentials::ReadCredentials PEM_read_PrivateKey");
            noFile = true;
            break;
        }
        StepTrace("NetSslCredentials::ReadCredentials PEM_read_PrivateKey", true);
        // The type is checked by the base algorithm of the loaded key. Any type other than these
        // four is refused with SslKeyNotRSA, although EC and the two Edwards curve types pass.
        int type = EVP_PKEY_get_base_id(key);
        if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519 && type != EVP_PKEY_ED448) {
            e->Set(MsgRpc::SslKeyNotRSA);
            break;
        }
        std::fclose(file);
        // The file variable is reused for the certificate. Null tells the cleanup that nothing is
        // open, which prevents a second close if a later step fails.
        file = nullptr;

        // This side's certificate.
        if (DebugOn(DT_SSL, 2))
            DebugLog::Printf("NetSslCredentials::ReadCredentials cert='%s'\n", certPath.Text());
        if (!openFile(certPath)) {
            noFile = true;
            break;
        }
        if (certificate && ownsCertificate)
            X509_free(certificate);
        ERR_clear_error();
        // Reads only the first certificate and leaves the file position after it. The chain loop
        // goes on from there, so the file must stay open and this side's own certificate must come
        // first.
        certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
        ownsCertificate = true;
        if (!certificate) {
            sslFailure("NetSslCredentials::ReadCredentials PEM_read_X509");
            noFile = true;
            break;
        }
        StepTrace("NetSslCredentials::ReadCredentials PEM_read_X509", true);

        ValidateCertDateRange(certificate, e);
        StepTrace("NetSslCredentials::ReadCredentials ValidateCertDateRange", !e->Test());
        if (e->Test())
            break;

        // The chain: every further certificate of the file.
        FreeChain();
        // A certificate outside its dates ends the loop with pending still set, so the cleanup
        // frees it. One that passes is handed to the chain and pending is cleared, so that it has
        // a single owner.
        while ((pending = PEM_read_X509(file, nullptr, nullptr, nullptr))) {
            ValidateCertDateRange(pending, e);
            StepTrace("NetSslCredentials::ReadCredentials ValidateCertDateRange (chain)", !e->Test());
            if (e->Test())
                break;
            chain->Put(pending);
            pending = nullptr;
        }
        if (e->Test())
            break;
        // The end of the file leaves a "no start line" in OpenSSL's queue.
        ERR_clear_error();

        // Needs the certificate stored above, and comes last so that a fingerprint is set only
        // when everything else was read.
        GetFingerprint(e);
        if (e->Test())
            break;
        std::fclose(file);
        return;
    } while (false);

    // Added after the detailed message of fopen or OpenSSL, so the caller gets both the cause and
    // the general statement about the key files.
    if (noFile)
        e->Set(MsgRpc::SslBadKeyFile);

    // Nothing is held after a failure.
    if (file)
        std::fclose(file);
    // Must precede the lines that clear ownsCertificate, or the certificates already in the chain
    // would leak.
    if (ownsCertificate) {
        for (int i = 0; i < chain->Count(); ++i)
            X509_free(static_cast<X509 *>(chain->Get(i)));
    }
    chain->Clear();
    if (certificate && ownsCertificate)
        X509_free(certificate);
    certificate = nullptr;
    if (key && ownsKey)
        EVP_PKEY_free(key);
    key = nullptr;
    ownsCertificate = false;
    ownsKey = false;
    X509_free(pending);
    // A fingerprint left from an earlier read would otherwise describe a certificate that is no
    // longer held.
    fingerprint.Reset();
}

// --- Fingerprint and expiry ----------------------------------------------------------

void NetSslCredentials::GetFingerprint(Error *e)
{
    if (!certificate) {
        e->Set(MsgRpc::SslNoCredentials);
        return;
    }

    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        StrBuf text;
        NetSslTrace::ErrorString(ERR_get_error(), text);
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s Failed: %s\n", "GetFingerprintFromCert BIO_new", text.Text());
        e->NetError("GetFingerprintFromCert BIO_new", text);
        return;
    }

    // Names the first step that failed; null means success so far. The steps share one exit, where
    // the buffer and the BIO are freed and the error is set.
    const char *failure = nullptr;
    unsigned char *der = nullptr;
    // The pointer belongs to the certificate and is not freed here. Only the public key structure
    // is hashed, not the whole certificate, so a renewed certificate with the same key keeps its
    // fingerprint.
    X509_PUBKEY *publicKey = X509_get_X509_PUBKEY(certificate);
    // With a null output i2d_X509_PUBKEY only returns the length it needs. A missing key gives 0
    // and is caught by the range test that follows.
    int n = publicKey ? i2d_X509_PUBKEY(publicKey, nullptr) : 0;
    if (n < 1 || n > kMaxPublicKeyBytes) {
        failure = "GetFingerprintFromCert cert zero or too big";
    } else if (!(der = new (std::nothrow) unsigned char[n])) {
        failure = "GetFingerprintFromCert new asn1pubKey";
    } else {
        // The encoder moves the pointer it is given past the last byte written, so a copy is
        // passed and der keeps the start for hashing and freeing.
        unsigned char *p = der;
        // Both the returned length and the distance moved must equal the length measured first;
        // otherwise the buffer does not hold what was planned for.
        if (i2d_X509_PUBKEY(publicKey, &p) != n || p - der != n)
            failure = "GetFingerprintFromCert OVERRUN";
    }

    if (!failure) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        // A SHA-1 digest has 20 bytes, and any other length counts as a failure.
        if (!EVP_Digest(der, static_cast<size_t>(n), digest, &digestLength, EVP_sha1(), nullptr) ||
            digestLength != 20) {
            failure = "GetFingerprintFromCert EVP_Digest";
        } else {
            if (DebugOn(DT_SSL, 3)) {
                DebugLog::Printf("pubkey len is: %d\n", n);
                DebugLog::Printf("digest len is: %u\n", digestLength);
            }
            // Writes two upper-case hex digits per byte with colons between them and none at the
            // end: 20 bytes give 59 characters.
            for (unsigned int i = 0; i < digestLength; ++i)
                BIO_printf(bio, i + 1 < digestLength ? "%02X:" : "%02X", digest[i]);
            BUF_MEM *mem = nullptr;
            BIO_get_mem_ptr(bio, &mem);
            if (!mem || !mem->data) {
                failure = "GetFingerprintFromCert BIO_get_mem_ptr";
            } else {
                fingerprint.Set(mem->data, static_cast<int>(mem->length));
                if (DebugOn(DT_SSL, 3))
                    DebugLog::Printf("GetFingerprintFromCert Fingerprint is: %s\n", fingerprint.Text());
            }
        }
    }

    // Reached on failures too; deleting a null der does nothing.
    delete[] der;
    BIO_free(bio);

    if (failure) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s Failed.\n", failure);
        // The first message names the step and the second says that the public key could not be
        // obtained.
        e->NetError(failure, "failed");
        e->Set(MsgRpc::SslGetPubKey);
    }
}

void NetSslCredentials::GetExpiration(StrBuf &out)
{
    // Cleared first, so that the caller finds an empty text when there is no certificate or when a
    // step below fails.
    out.Reset();
    if (!certificate)
        return;

    // Collects the messages of failures and is dropped on return: this method has no way to report
    // an error except the empty text.
    Error scratch;
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        StrBuf text;
        NetSslTrace::ErrorString(ERR_get_error(), text);
        scratch.NetError("NetSslCredentials::GetExpiration BIO_new", text);
        return;
    }
    BUF_MEM *mem = nullptr;
    // The comma expression fetches the buffer only after the print has succeeded, then tests that
    // there is something in it.
    if (ASN1_TIME_print(bio, X509_get0_notAfter(certificate)) && (BIO_get_mem_ptr(bio, &mem), mem && mem->data)) {
        out.Set(mem->data, static_cast<int>(mem->length));
    } else {
        const char *label = "NetSslCredentials::GetExpiration BIO_get_mem_ptr";
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s Failed.\n", label);
        scratch.NetError(label, "failed");
        scratch.Set(MsgRpc::SslFailGetExpire);
    }
    BIO_free(bio);
}

// --- Chain order ---------------------------------------------------------------------

bool NetSslCredentials::CheckCertChainOrder(X509 *first, bool flag, Error *e)
{
    // The return value is true for a failure, not for a good order. A missing first certificate is
    // such a failure.
    if (!first) {
        DebugLog::Printf("NetSslCredentials::CheckCertChainOrder : server cert is NULL\n");
        e->Set(MsgRpc::SslCertBadChain);
        return true;
    }

    // Blank, so that the issuer lines up under the subject printed just before it.
    static const char *const kBlankLabel = "           ";
    if (DebugOn(DT_SSL, 2)) {
        DumpSubject("server cert", 0, first, "\n");
        DumpIssuer(kBlankLabel, 0, first, "\n");
        DumpAltNames("server alt subject", 0, first, "\n");
    }

    bool failed = false;
    X509 *previous = first;
    for (int i = 0; i < chain->Count(); ++i) {
        X509 *cert = static_cast<X509 *>(chain->Get(i));
        if (!cert) {
            DebugLog::Printf("Warning: Skipping NULL X.509 certificate #%d in chain\n", i);
            // The previous certificate is kept, so the next entry that is present is compared with
            // the last one seen.
            continue;
        }
        if (DebugOn(DT_SSL, 2)) {
            DumpSubject("chain  cert", i + 1, cert, "\n");
            DumpIssuer(kBlankLabel, i + 1, cert, "\n");
            DumpAltNames("server alt subject", i + 1, cert, "\n");
        }
        // The order is right when the issuer name of one certificate equals the subject name of
        // the next. For A issued by B and B issued by C, the file must hold A, B, C; with A, C, B
        // the first comparison finds B against C and fails.
        if (X509_NAME_cmp(X509_get_issuer_name(previous), X509_get_subject_name(cert)) != 0) {
            StrBuf subject, issuer, next;
            NameOneLine(X509_get_subject_name(previous), subject);
            NameOneLine(X509_get_issuer_name(previous), issuer);
            NameOneLine(X509_get_subject_name(cert), next);
            // The first certificate is number 0 and chain entry i is number i + 1, so without
            // skipped entries the previous one is number i.
            DebugLog::Printf("* Incorrect cert chain: cert #%d '%s' was signed by '%s' but the next cert was #%d "
                             "'%s'.\n* Each certificate in the certificate file must be signed by the following "
                             "certificate (if any).\n",
                             i, subject.Text(), issuer.Text(), i + 1, next.Text());
            e->Set(MsgRpc::SslCertBadChain);
            // The loop goes on after a mismatch, so that the log shows all the breaks of the chain
            // and not just the first.
            failed = true;
        }
        previous = cert;
    }
    return failed;
}

// --- Diagnostics -----------------------------------------------------------------------

void NetSslCredentials::FormatSubject(const char *label, int number, X509 *cert, bool issuer, StrBuf &out)
{
    out.Set("+");
    // A negative number leaves the number out. With label "chain  cert" and number 1 the line
    // starts "+ #1 chain  cert: Subject: "; without a label it starts "+ #1: Subject: ".
    if (number >= 0) {
        out << " #" << number;
    }
    if (label && *label)
        out << " " << label << ": ";
    else if (number >= 0)
        out << ": ";
    if (!cert) {
        out << "<no cert>";
        return;
    }
    StrBuf name;
    NameOneLine(issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert), name);
    out << (issuer ? "Issuer:  " : "Subject: ") << name;
}

void NetSslCredentials::DumpSubject(const char *label, int number, X509 *cert, const char *lineEnd)
{
    StrBuf line;
    FormatSubject(label, number, cert, false, line);
    DebugLog::Printf("%s%s", line.Text(), lineEnd);
}

void NetSslCredentials::DumpIssuer(const char *label, int number, X509 *cert, const char *lineEnd)
{
    StrBuf line;
    FormatSubject(label, number, cert, true, line);
    DebugLog::Printf("%s%s", line.Text(), lineEnd);
}

void NetSslCredentials::DumpAltNames(const char *label, int number, X509 *cert, const char *lineEnd)
{
    if (!cert)
        return;
    // X509_get_ext_d2i returns a decoded copy that belongs to the caller, hence the free at the
    // end. Null means that there is no such extension or that it could not be read.
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return;
    const char *text = label ? label : "";
    int labelLength = static_cast<int>(std::strlen(text));
    StrBuf out;
    bool printed = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        StrBuf value;
        const char *kind = nullptr;
        if (name->type == GEN_DNS) {
            unsigned char *utf8 = nullptr;
            int length = ASN1_STRING_to_UTF8(&utf8, name->d.dNSName);
            // A name with a zero byte inside has a C string length shorter than its real length.
            // It is left out, because the log would show only the part before the zero.
            if (length > 0 && utf8 && static_cast<int>(std::strlen(reinterpret_cast<char *>(utf8))) == length) {
                value.Set(reinterpret_cast<char *>(utf8), length);
                kind = "DNS";
            }
            // Needed for skipped names as well, since the converter allocates the text; a null
            // pointer is ignored.
            OPENSSL_free(utf8);
        } else if (name->type == GEN_IPADD && name->d.iPAddress) {
            int length = ASN1_STRING_length(name->d.iPAddress);
            // An IP entry is raw bytes, 4 for IPv4 and 16 for IPv6. Other lengths have no text
            // form and are left out.
            if (length == 4 || length == 16) {
                NetUtils::GetInAddrText(ASN1_STRING_get0_data(name->d.iPAddress), length == 16, value);
                kind = "IP";
            }
        }
        if (!kind)
            continue;
        // The letter follows the position in the certificate's list, skipped entries included: if
        // the second entry is of another kind, the lines are marked a and c.
        out << "+ #" << number << "/" << static_cast<char>('a' + i);
        if (!printed) {
            out << " " << text;
        } else {
            // Later lines get blanks as wide as the label and the space before it, so that the
            // values stand in one column.
            for (int b = 0; b < labelLength + 1; ++b)
                out << " ";
        }
        out << " : " << kind << ":" << value << lineEnd;
        printed = true;
    }
    GENERAL_NAMES_free(names);
    // Printed through "%s", because names from a certificate may contain percent signs that must
    // not be read as a format.
    if (out.Length())
        DebugLog::Printf("%s", out.Text());
}

void NetSslCredentials::DumpDetails(X509 *cert, int code, X509_STORE_CTX *ctx, BIO *out, const char *lineEnd)
{
    // Adds the detail that explains a code: the issuer that was not found, the date that failed,
    // or the policies. Other codes, success included, print nothing.
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: {
        StrBuf issuer;
        if (cert)
            NameOneLine(X509_get_issuer_name(cert), issuer);
        BIO_printf(out, "issuer= %s%s", issuer.Text(), lineEnd);
        break;
    }
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        BIO_puts(out, "notBefore=");
        if (cert)
            PrintTime(out, X509_get0_notBefore(cert));
        BIO_puts(out, lineEnd);
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        BIO_puts(out, "notAfter=");
        if (cert)
            PrintTime(out, X509_get0_notAfter(cert));
        BIO_puts(out, lineEnd);
        break;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        // ValidateChain calls this after the verification context is gone and passes null, so
        // policies appear only in the trace of VerifyCallback.
        if (ctx) {
            X509_POLICY_TREE *tree = X509_STORE_CTX_get0_policy_tree(ctx);
            BIO_printf(out, "Require explicit Policy: %s%s",
                       X509_STORE_CTX_get_explicit_policy(ctx) ? "True" : "False", lineEnd);
            PrintPolicies(out, "Authority", tree ? X509_policy_tree_get0_policies(tree) : nullptr, lineEnd);
            PrintPolicies(out, "User", tree ? X509_policy_tree_get0_user_policies(tree) : nullptr, lineEnd);
        }
        break;
    default:
        break;
    }
}

// --- The peer's certificate ------------------------------------------------------------

void NetSslCredentials::SetCertificate(X509 *peer, stack_st_X509 *peerChain, X509_STORE *store, Error *e)
{
    if (!peer) {
        e->Set(MsgRpc::SslNoCredentials);
        return;
    }

    // The state of an earlier peer is dropped before anything can fail, so that its results cannot
    // be taken for those of the new one.
    verifyResults->SetAll(-1);
    verified = false;
    ReleaseCredentials(true, true);

    // The credentials keep their own reference, so that the certificate
    // outlives the connection it came with.
    X509_up_ref(peer);
    certificate = peer;
    // ReleaseCredentials has just set this to false. True covers the reference taken above and
    // also those that RecordVerifyResult puts into the chain.
    ownsCertificate = true;
    fingerprint.Reset();

    ValidateCertDateRange(certificate, e);
    if (e->Test()) {
        // A refused certificate is not kept, so later calls find no certificate.
        ReleaseCredentials(true, false);
        return;
    }
    GetFingerprint(e);
    if (e->Test()) {
        ReleaseCredentials(true, false);
        fingerprint.Reset();
        return;
    }

    // Not an error here: the certificate and its fingerprint stay usable, but verified remains
    // false and ValidateChain will refuse the chain. The same holds when the context cannot be
    // made or initialised below.
    if (!store)
        return;
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (!ctx)
        return;
    // The peer's chain only offers certificates for building a path; trust comes from the store.
    if (X509_STORE_CTX_init(ctx, store, certificate, peerChain)) {
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
        X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), 0);
        // Lets the static callback find this object. It must be set before X509_verify_cert, which
        // makes the calls.
        X509_STORE_CTX_set_ex_data(ctx, VerifyIndex(), this);
        // Says that a verification was run, not that it succeeded.
        verified = true;
        // The verdict is read from the recorded results.
        X509_verify_cert(ctx);
        // A failed verification leaves entries in OpenSSL's queue that a later ERR_get_error would
        // report as its own.
        ERR_clear_error();
    }
    X509_STORE_CTX_free(ctx);
}

void NetSslCredentials::RecordVerifyResult(X509 *cert, int code, int depth)
{
    // Results without a certificate are not recorded. ValidateChain refuses the chain if none is
    // recorded at all.
    if (!cert || depth < 0)
        return;
    (*verifyResults)[depth] = code;
    // Fills the chain with nulls up to the depth. OpenSSL may report a deeper certificate first:
    // at depth 3 with an empty chain, three nulls are added and the certificate goes to entry 2.
    while (chain->Count() < depth)
        chain->Put(nullptr);
    // Depth 0 is the peer's own certificate, which SetCertificate already holds.
    if (depth >= 1) {
        // OpenSSL only lends its current certificate to the callback, so the chain needs a
        // reference of its own.
        X509_up_ref(cert);
        X509 *old = static_cast<X509 *>(chain->Replace(depth - 1, cert));
        // The callback can run more than once for one depth, so the entry may already hold a
        // reference that has to be given up.
        X509_free(old);
    }
}

int NetSslCredentials::VerifyCallback(int ok, X509_STORE_CTX *ctx)
{
    auto *self = static_cast<NetSslCredentials *>(X509_STORE_CTX_get_ex_data(ctx, VerifyIndex()));
    // Without the object there is nowhere to record, and OpenSSL's own verdict stands.
    if (!self)
        return ok;

    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    int code = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    self->RecordVerifyResult(cert, code, depth);

    if (DebugOn(DT_SSL, 2)) {
        BIO *bio = BIO_new(BIO_s_mem());
        if (bio) {
            BIO_printf(bio, "depth=%d ", depth);
            if (cert) {
                X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_ONELINE);
                BIO_puts(bio, "\n");
            } else {
                BIO_printf(bio, " <no cert>%s", "\n");
            }
            if (!ok)
                BIO_printf(bio, "verify error:num=%d:%s\n", code, X509_verify_cert_error_string(code));
            DumpDetails(cert, code, ctx, bio, "\n");
            if (ok)
                BIO_printf(bio, "verify return:%d\n", ok);
            StrBuf text;
            BioText(bio, text);
            DebugLog::Printf("%s", text.Text());
            BIO_free(bio);
        }
    }
    // The verdict is passed through unchanged, so a failure ends the verification and depths
    // without a result keep -1.
    return ok;
}

bool NetSslCredentials::IsSelfSigned() const
{
    return verifyResults->Peek(0) != -1 && verifyResults->Peek(1) == -1;
}

int NetSslCredentials::GetVerifyResult(int depth) const
{
    return verifyResults->Peek(depth);
}

void NetSslCredentials::ValidateChain(bool tolerant, Error *e)
{
    if (DebugOn(DT_SSL, 2))
        DebugLog::Printf("NetSslCredentials::ValidateChain checking for verify errors\n");
    if (e->Test())
        return;

    // A certificate that was never verified proves nothing: it is judged as a
    // chain that failed, so that only its fingerprint can establish trust.
    bool recordedAny = false;
    // Looks for at least one slot that was written. Without one, the loop below would find nothing
    // to complain about and the chain would pass.
    for (int i = 0; i < verifyResults->Count(); ++i)
        recordedAny = recordedAny || verifyResults->Peek(i) != -1;
    if (!verified || !recordedAny) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("NetSslCredentials::ValidateChain no verification results\n");
        e->Set(MsgRpc::SslCertBadChain);
        return;
    }

    const char *operation = "NetSslCredentials::ValidateChain X509_verify_cert";
    // Covers all the result slots and all the certificates, whichever are more. With 5 slots and a
    // chain of 2 the limit is 5; with a chain of 6 it is 7, since depth 0 is not in the chain.
    int limit = verifyResults->Count() > chain->Count() + 1 ? verifyResults->Count() : chain->Count() + 1;
    for (int i = 0; i < limit && !e->Test(); ++i) {
        int r = verifyResults->Peek(i);
        if (r == -1) {
            // An empty slot beyond the chain ends the walk, while one within it is only a gap. If
            // just depth 1 has a result, the chain has 1 entry: depth 0 is skipped, depth 1 is
            // judged and depth 2 stops the loop.
            if (i + 1 > chain->Count())
                break;
            continue;
        }
        if (r == 0)
            continue;

        bool fatal = !IsToleratedResult(r);
        StrBuf a;
        NetSslTrace::ErrorString(static_cast<unsigned long>(r), a);
        const char *b = X509_verify_cert_error_string(r);
        // RecordVerifyResult made the chain long enough for a recorded depth, so entry i - 1
        // exists here.
        X509 *cert = i == 0 ? certificate : static_cast<X509 *>(chain->Get(i - 1));

        StrBuf d;
        // A missing certificate leaves only the details empty; its result is still judged below.
        if (!cert) {
            DebugLog::Printf("Warning: Skipping NULL X.509 certificate #%d in chain\n", i - 1);
        } else {
            BIO *bio = BIO_new(BIO_s_mem());
            if (bio) {
                StrBuf subject;
                NameOneLine(X509_get_subject_name(cert), subject);
                BIO_printf(bio, "depth=%d %s depth=%d ", i, subject.Text(), i);
                DumpDetails(cert, r, nullptr, bio, " ");
                BioText(bio, d);
                BIO_free(bio);
            }
            DumpAltNames("", i, cert, " ");
        }

        // Without tolerance a nonzero result is an error. With it, only the codes that
        // IsToleratedResult rejects are; the others are traced and the loop goes on to the next
        // depth.
        if (!tolerant || fatal) {
            e->Set(MsgOs::NetNamed) << operation << a << b << d;
            // The code decides the message: SslCertBad for a fatal one, SslCertBadChain for one
            // that a tolerant caller would have let pass. The error set here also ends the loop.
            e->Set(fatal ? MsgRpc::SslCertBad : MsgRpc::SslCertBadChain);
        } else if (DebugOn(DT_SSL, 2)) {
            DebugLog::Printf("%s ignoring failure: %s: %s %s\n", operation, a.Text(), b, d.Text());
        }
    }
}

void NetSslCredentials::ValidateSubject(const StrPtr &host, const StrPtr *ip, Error *e)
{
    bool hostGiven = !host.IsEmpty();
    bool ipGiven = ip && !ip->IsEmpty();
    // With no certificate, or with neither a host nor an IP text to compare, the check passes
    // without an error.
    if (!certificate || (!hostGiven && !ipGiven))
        return;

    if (DebugOn(DT_SSL, 2))
        DebugLog::Printf("NetSslCredentials::ValidateSubject checking for subject match\n");

    char cnText[256] = "";
    // A negative result means that the subject has no common name; the text is then made empty and
    // only the alternative names can match.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cnText, sizeof cnText) < 0)
        cnText[0] = 0;
    StrBuf cn(cnText);

    // An empty common name names nothing, not even an empty host.
    if (!cn.IsEmpty()) {
        if (hostGiven && !StrPtr::CompareNoCase(host.Text(), cn.Text())) {
            if (DebugOn(DT_SSL, 2))
                DebugLog::Printf("NetSslCredentials::ValidateSubject matched: CN == %s\n", host.Text());
            return;
        }
        if (ipGiven && !StrPtr::CompareNoCase(ip->Text(), cn.Text())) {
            if (DebugOn(DT_SSL, 2))
                DebugLog::Printf("NetSslCredentials::ValidateSubject matched: CN == %s\n", ip->Text());
            return;
        }
        // "*.suffix" stands for exactly the first label of the host.
        const char *dot = hostGiven ? std::strchr(host.Text(), '.') : nullptr;
        // Compares from the host's first dot on. For "*.example.com" the host "a.example.com"
        // gives ".example.com" and matches, while "a.b.example.com" gives ".b.example.com" and
        // does not. The length test refuses a bare "*.".
        if (cn.Length() > 2 && cn[0] == '*' && cn[1] == '.' && dot && !std::strcmp(dot, cn.Text() + 1)) {
            if (DebugOn(DT_SSL, 2))
                DebugLog::Printf("NetSslCredentials::ValidateSubject matched: Wildcard CN (%s) == %s\n", cn.Text(),
                                 host.Text());
            return;
        }
    }

    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // Reached only when the common name did not match, so without alternative names nothing is
    // left to try.
    if (!names) {
        e->Set(MsgRpc::SslCertBadSubject) << cn << host;
        return;
    }

    bool matched = false;
    // Stops at the first match or at the first malformed entry, so entries after it are not looked
    // at.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched && !e->Test(); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS && hostGiven && name->d.dNSName) {
            const unsigned char *data = ASN1_STRING_get0_data(name->d.dNSName);
            int length = ASN1_STRING_length(name->d.dNSName);
            if (!data)
                continue;
            int textLength = static_cast<int>(strnlen(reinterpret_cast<const char *>(data), length));
            // A zero byte inside the name would make the text comparison stop early. The whole
            // certificate is refused then, instead of comparing the part before the zero.
            if (length != textLength) {
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("NetSslCredentials::ValidateSubject SAN length (%d) doesn't match string "
                                     "length (%d)!\n",
                                     length, textLength);
                e->Set(MsgRpc::SslCertMalformed);
                break;
            }
            StrBuf dns;
            dns.Set(reinterpret_cast<const char *>(data), length);
            if (!StrPtr::CompareNoCase(host.Text(), dns.Text())) {
                if (DebugOn(DT_SSL, 2))
                    DebugLog::Printf("NetSslCredentials::ValidateSubject matched: SAN == %s\n", host.Text());
                matched = true;
            }
        } else if (name->type == GEN_IPADD && ipGiven && name->d.iPAddress) {
            const unsigned char *data = ASN1_STRING_get0_data(name->d.iPAddress);
            int length = ASN1_STRING_length(name->d.iPAddress);
            if (!data)
                continue;
            // A wrong length also refuses the whole certificate and does not just skip the entry.
            if (length != 4 && length != 16) {
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("NetSslCredentials::ValidateSubject SAN IP address of %d bytes\n", length);
                e->Set(MsgRpc::SslCertMalformed);
                break;
            }
            // The peer's numeric text puts an IPv6 address in brackets.
            StrBuf text, bracketed;
            NetUtils::GetInAddrText(data, length == 16, text);
            bracketed << "[" << text << "]";
            // An IPv6 entry is tried in both forms: if its text is "::1", a peer text of "::1" or
            // "[::1]" matches.
            if (!StrPtr::CompareNoCase(ip->Text(), text.Text()) ||
                (length == 16 && !StrPtr::CompareNoCase(ip->Text(), bracketed.Text()))) {
                if (DebugOn(DT_SSL, 2))
                    DebugLog::Printf("NetSslCredentials::ValidateSubject matched: SAN == %s\n", ip->Text());
                matched = true;
            }
        }
    }
    GENERAL_NAMES_free(names);

    // A malformed entry has already set its own error, which is kept; this one is for names that
    // were readable but did not match.
    if (!matched && !e->Test())
        e->Set(MsgRpc::SslCertBadSubject) << cn << host;
}
