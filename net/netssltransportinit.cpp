// The process's two TLS contexts: the connecting one, made once, and the
// accepting one, made with this side's credentials and made again after
// InvalidateServerContext. Their versions, options, trusted authorities and
// the key log.

#include "net/netssltransport.h"

#include "lib/support/error.h"
#include "lib/support/errorlog.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"
#include "net/netsslcredentials.h"
#include "net/netssltrace.h"
#include "platform/certstore.h"
#include "platform/crtfile.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Null until a connecting transport has made it. It is stored only when fully set up, so code that
// loads it without the lock sees either null or a finished context.
std::atomic<SSL_CTX *> clientContext{nullptr};
std::atomic<SSL_CTX *> serverContext{nullptr};
std::atomic<bool> serverStale{false};
std::timed_mutex clientLock;
std::timed_mutex serverLock;

// One TLS version the contexts can forbid: version 12 stands for TLS 1.2, and option is the
// OpenSSL flag that turns it off.
struct VersionRow {
    int version;
    uint64_t option;
    const char *name;
};

const VersionRow kVersions[] = {
    {10, SSL_OP_NO_TLSv1, "NO_TLSv1.0"},
    {11, SSL_OP_NO_TLSv1_1, "NO_TLSv1.1"},
    {12, SSL_OP_NO_TLSv1_2, "NO_TLSv1.2"},
    {13, SSL_OP_NO_TLSv1_3, "NO_TLSv1.3"},
};

// Brings a tunable into the range kVersions covers: 0 becomes 10, 12 stays, 20 becomes 13.
int Clamp(int v)
{
    return v < 10 ? 10 : v > 13 ? 13 : v;
}

// One of the two context locks, waited for at most a second; the work goes on
// without it when the wait fails.
class ContextLock {
public:
    explicit ContextLock(std::timed_mutex &m) : mutex(m)
    {
        locked = mutex.try_lock_for(std::chrono::milliseconds(1000));
        if (!locked && DebugOn(DT_SSL, 1))
            DebugLog::Printf("Unable to acquire lock on windows.\n");
    }
    ~ContextLock()
    {
        if (locked)
            mutex.unlock();
    }
    ContextLock(const ContextLock &) = delete;
    ContextLock &operator=(const ContextLock &) = delete;

private:
    std::timed_mutex &mutex;
    bool locked;
};

void Label(StrBuf &out, const char *format, const char *side, const char *extra = nullptr)
{
    char text[256];
    std::snprintf(text, sizeof text, format, side, extra ? extra : "");
    out.Set(text);
}

} // namespace

SSL_CTX *NetSslTransport::ClientContext()
{
    return clientContext.load();
}

SSL_CTX *NetSslTransport::ServerContext()
{
    return serverContext.load();
}

// Each pointer is swapped to null before the free, so a later load cannot pick up a freed context.
// Freeing null does nothing, and a live SSL connection holds its own reference. The two locks are
// taken one after the other, not together, so they need no fixed order.
void NetSslTransport::ResetContexts()
{
    {
        std::lock_guard<std::timed_mutex> guard(clientLock);
        SSL_CTX_free(clientContext.exchange(nullptr));
    }
    std::lock_guard<std::timed_mutex> guard(serverLock);
    SSL_CTX_free(serverContext.exchange(nullptr));
    serverStale = false;
}

// Only raises the flag; the context in use is freed and replaced by the next SslServerInit.
void NetSslTransport::InvalidateServerContext()
{
    serverStale = true;
}

// For 0x1010107F the top four bits give 1, the next eight 1 and the next eight 1, so the text is
// 1.1.1. The low twelve bits are left out.
void NetSslTransport::VersionText(StrBuf &out, unsigned long version)
{
    out.Clear();
    out << static_cast<int>((version >> 28) & 0xF) << "." << static_cast<int>((version >> 20) & 0xFF) << "."
        << static_cast<int>((version >> 12) & 0xFF);
}

void NetSslTransport::CheckVersion(Error *e)
{
    unsigned long runtime = OpenSSL_version_num();
    if (DebugOn(DT_SSL, 1)) {
        StrBuf text;
        VersionText(text, runtime);
        DebugLog::Printf("%s OpenSSL runtime version %s\n", Marker(), text.Text());
        VersionText(text, OPENSSL_VERSION_NUMBER);
        DebugLog::Printf("%s OpenSSL compile version %s\n", Marker(), text.Text());
    }
    // Dropping the low twelve bits compares major, minor and fix alone: 0.9.8 gives 0x908, below
    // 0x10000, and sets the error, while any 1.0.0 build passes.
    if ((runtime >> 12) < (0x1000000FUL >> 12))
        e->Set(MsgRpc::SslLibMismatch) << "1.0.0";
}

// Builds a context that the caller owns, or returns null when OpenSSL cannot create one. The error
// queue is cleared before each step, so that an error found after it belongs to that step.
SSL_CTX *NetSslTransport::SslInitCommon(const char *side)
{
    StrBuf label;
    if (DebugOn(DT_SSL, 3)) {
        Label(label, "NetSslTransport::Ssl%sInit - Initializing CTX structure.", side);
        DebugLog::Printf("%s %s\n", Marker(), label.Text());
    }

    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_new", side);
    NetSslTrace::Call(label.Text());
    if (!ctx)
        return nullptr;

    ERR_clear_error();
    // A write may finish after part of the data, and a retried write may pass the same bytes from
    // another address. Without the second mode OpenSSL rejects a retry whose buffer has moved.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_mode", side);
    NetSslTrace::Call(label.Text());

    // SSL 2 no longer exists in the library; the option stays for its trace.
    ERR_clear_error();
    SSL_CTX_set_options(ctx, 0);
    Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_options(NO_SSLv2)", side);
    NetSslTrace::Call(label.Text());
    ERR_clear_error();
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_options(NO_SSLv3)", side);
    NetSslTrace::Call(label.Text());

    int min = Tunables::Get(TUNE_SSL_TLS_VERSION_MIN);
    int max = Tunables::Get(TUNE_SSL_TLS_VERSION_MAX);
    // Minimum and maximum are decided separately. With the general minimum set to 12 and the
    // client's unset, 12 applies; with both set, or neither, the client's tunable decides.
    if (!std::strcmp(side, "Client")) {
        // The client's own tunables, unless only the general ones were set.
        if (Tunables::IsSet(TUNE_SSL_CLIENT_TLS_VERSION_MIN) || !Tunables::IsSet(TUNE_SSL_TLS_VERSION_MIN))
            min = Tunables::Get(TUNE_SSL_CLIENT_TLS_VERSION_MIN);
        if (Tunables::IsSet(TUNE_SSL_CLIENT_TLS_VERSION_MAX) || !Tunables::IsSet(TUNE_SSL_TLS_VERSION_MAX))
            max = Tunables::Get(TUNE_SSL_CLIENT_TLS_VERSION_MAX);
    }
    int tlsmin = Clamp(min);
    int tlsmax = Clamp(max);
    // An inverted range becomes a single version: minimum 13 with maximum 12 allows TLS 1.3 only.
    if (tlsmax < tlsmin)
        tlsmax = tlsmin;
    if (DebugOn(DT_SSL, 3)) {
        char format[128];
        std::snprintf(format, sizeof format, "NetSslTransport::Ssl%sInit tlsmin=%%d, tlsmax=%%d\n", side);
        DebugLog::Printf(format, tlsmin, tlsmax);
    }

    // OpenSSL's security level can refuse the algorithms that TLS 1.0 and 1.1 handshakes rely on,
    // so it is lowered when the range reaches below 1.2. The setting holds for the whole context,
    // newer versions included.
    if (tlsmin < 12 || tlsmax < 12) {
        ERR_clear_error();
        SSL_CTX_set_security_level(ctx, 0);
        Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_security_level(0)", side);
        NetSslTrace::Call(label.Text());
    }

    // The range is made by forbidding what lies outside it. With 12 and 12, this loop turns off
    // 1.0 and 1.1, and the next one turns off 1.3.
    for (const VersionRow &row : kVersions) {
        if (row.version < tlsmin) {
            ERR_clear_error();
            SSL_CTX_set_options(ctx, row.option);
            Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_options(%s)", side, row.name);
            NetSslTrace::Call(label.Text());
        }
    }
    for (const VersionRow &row : kVersions) {
        if (row.version > tlsmax) {
            ERR_clear_error();
            SSL_CTX_set_options(ctx, row.option);
            Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_options(%s)", side, row.name);
            NetSslTrace::Call(label.Text());
        }
    }

    if (!Tunables::Get(TUNE_SSL_ENABLE_ETM)) {
        ERR_clear_error();
        SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
        Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_options(%s)", side, "SSL_OP_NO_ENCRYPT_THEN_MAC");
        NetSslTrace::Call(label.Text());
    }

    // The callback is installed only if a path is set when the context is made. A path set later
    // has no effect until there is a new context, though KeyLogCallback reads the current path for
    // every line.
    StrBuf keyLog;
    Tunables::GetString(TUNES_SSL_KEYLOG_FILE, keyLog);
    if (!keyLog.IsEmpty()) {
        ERR_clear_error();
        SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);
        Label(label, "NetSslTransport::Ssl%sInit SSL_CTX_set_keylog_callback()", side);
        NetSslTrace::Call(label.Text());
    }
    return ctx;
}

void NetSslTransport::SslClientInit(Error *e)
{
    if (clientContext.load())
        return;
    ContextLock lock(clientLock);
    // Another thread may have made the context while this one waited for the lock.
    if (clientContext.load())
        return;

    CheckVersion(e);
    if (e->Test()) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s Version mismatch between compile OpenSSL version and runtime OpenSSL version.\n",
                             Marker());
        return;
    }

    if (DebugOn(DT_SSL, 3))
        DebugLog::Printf("NetSslTransport::SslClientInit(): Creating client SSL context\n");
    SSL_CTX *ctx = SslInitCommon("Client");
    if (!ctx) {
        e->Set(MsgRpc::SslCtx) << "the connecting client";
        return;
    }
    LoadSystemCACerts(ctx);
    // Stored last, after the authorities are loaded, because other threads use the context without
    // the lock as soon as it is visible.
    clientContext = ctx;
}

// Returns 0 without calling OpenSSL when the path does not exist or no FileSys could be made; the
// caller then falls back to the system stores.
int NetSslTransport::LoadCAPath(SSL_CTX *ctx, const StrPtr &path)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    int flags = 0;
    if (f) {
        f->SetPath(path);
        flags = f->Stat();
    }
    bool exists = flags & FSF_EXISTS;
    bool directory = flags & FSF_DIRECTORY;
    if (!exists)
        return 0;

    const char *label = directory ? "NetSslTransport::LoadSystemCACerts SSL_CTX_load_verify_locations path"
                                  : "NetSslTransport::LoadSystemCACerts SSL_CTX_load_verify_locations file";
    ERR_clear_error();
    // A directory is searched by hashed file names when a certificate is verified, not read here,
    // so 1 for a directory does not show that it holds an authority.
    int rc = directory ? SSL_CTX_load_verify_locations(ctx, nullptr, path.Text())
                       : SSL_CTX_load_verify_locations(ctx, path.Text(), nullptr);
    unsigned long code = ERR_get_error();
    if (code >= 2) {
        if (DebugOn(DT_SSL, 1)) {
            StrBuf text;
            NetSslTrace::ErrorString(code, text);
            DebugLog::Printf("%s Failed: %s\n", label, text.Text());
        }
    } else if (DebugOn(DT_SSL, 3)) {
        DebugLog::Printf("%s Successfully called.\n", label);
    } else if (Tunables::Get(DT_SSL) == 2) {
        DebugLog::Printf("%s", label);
    }
    return rc;
}

void NetSslTransport::LoadSystemCACerts(SSL_CTX *ctx)
{
    StrBuf path;
    Tunables::GetString(TUNES_SSL_CLIENT_CA_PATH, path);
    // A path that loads replaces the system stores; one that fails does not stop the set-up, and
    // the stores are read instead.
    if (!path.IsEmpty() && LoadCAPath(ctx, path) == 1)
        return;

    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (!store) {
        store = X509_STORE_new();
        SSL_CTX_set_cert_store(ctx, store);
    }

    bool tracedFailure = false;
    for (const char *name : {"CA", "ROOT", "MY"}) {
        plat::CertStore *systemStore = plat::CertOpenSystemStore(name);
        if (!systemStore)
            continue;
        const plat::CertContext *context = nullptr;
        while ((context = plat::CertEnumCertificatesInStore(systemStore, context))) {
            const unsigned char *der = context->encoded;
            X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(context->length));
            if (!cert)
                continue;
            ERR_clear_error();
            int added = X509_STORE_add_cert(store, cert);
            unsigned long code = ERR_get_error();
            char subject[256];
            StrBuf label("NetSslTransport::LoadSystemCACerts SSL_CTX_set_options(");
            label << (X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject) ? subject : "null")
                  << "): " << (added ? "success" : "failed");
            if (code >= 2) {
                tracedFailure = true;
                if (DebugOn(DT_SSL, 1)) {
                    StrBuf text;
                    NetSslTrace::ErrorString(code, text);
                    DebugLog::Printf("%s Failed: %s\n", label.Text(), text.Text());
                }
            } else if (DebugOn(DT_SSL, 3) || (Tunables::Get(DT_SSL) == 2 && !tracedFailure)) {
                DebugLog::Printf("%s Successfully called.\n", label.Text());
            }
            // The store takes its own reference when it adds the certificate, so this one must be
            // dropped whether or not that worked.
            X509_free(cert);
        }
        plat::CertFreeCertificateContext(context);
        plat::CertCloseStore(systemStore);
    }
}

// Reads the credentials first, then builds the context and stores it once complete. A failure
// frees what was built and leaves no accepting context, so the next call tries again instead of
// taking the early return.
void NetSslTransport::SslServerInit(Error *e)
{
    if (!serverStale && serverContext.load())
        return;
    ContextLock lock(serverLock);

    // Kept because the flag is lowered before the new context exists; a failure below puts it
    // back.
    bool staleAtEntry = serverStale;
    if (serverStale) {
        FreeSsl();
        SSL_CTX_free(serverContext.exchange(nullptr));
        credentials->ReleaseCredentials(true, true);
        serverStale = false;
    }
    if (serverContext.load())
        return;

    SSL_CTX *ctx = nullptr;
    bool failed = false;
    do {
        credentials->ReadCredentials(e);
        if (e->Test()) {
            StrBuf text;
            Error::LastSysErrorText(text);
            NetSslTrace::Result("NetSslTransport::SslServerInit ReadCredentials", false, text.Text());
            failed = true;
            break;
        }
        NetSslTrace::Result("NetSslTransport::SslServerInit ReadCredentials", true, nullptr);

        if (DebugOn(DT_SSL, 3))
            DebugLog::Printf("NetSslTransport::SslServerInit(): Creating server SSL context\n");
        ctx = SslInitCommon("Server");
        if (!ctx) {
            failed = true;
            break;
        }

        // The context takes references of its own: the credentials keep
        // theirs, so that they stay usable (fingerprint, expiry) meanwhile.
        ERR_clear_error();
        SSL_CTX_use_PrivateKey(ctx, credentials->GetKey());
        NetSslTrace::Call("NetSslTransport::SslServerInit SSL_CTX_use_PrivateKey");
        ERR_clear_error();
        SSL_CTX_use_certificate(ctx, credentials->GetCertificate());
        NetSslTrace::Call("NetSslTransport::SslServerInit SSL_CTX_use_certificate");
        for (int i = 0; i < credentials->GetChainCount(); ++i) {
            X509 *extra = credentials->GetChainCertificate(i);
            if (!extra)
                continue;
            ERR_clear_error();
            // SSL_CTX_add_extra_chain_cert takes over the caller's reference when it succeeds. The
            // extra one taken here goes to the context, and is given back if the call fails.
            X509_up_ref(extra);
            if (!SSL_CTX_add_extra_chain_cert(ctx, extra))
                X509_free(extra);
            NetSslTrace::Call("NetSslTransport::SslServerInit SSL_CTX_add_extra_chain_cert");
        }
        ERR_clear_error();
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        NetSslTrace::Call("NetSslTransport::SslServerInit SSL_CTX_set_verify server ctx");
    } while (false);

    if (failed) {
        FreeSsl();
        SSL_CTX_free(ctx);
        credentials->ReleaseCredentials(true, true);
        serverStale = staleAtEntry;
        e->Set(MsgRpc::SslCtx) << "the accepting server";
        return;
    }
    serverContext = ctx;
}

// OpenSSL passes each line without a newline, so one is added. An empty path ends the logging at
// once, even for contexts that have the callback. The callback cannot return an error, so a failed
// append goes to the error log.
void NetSslTransport::KeyLogCallback(const SSL *, const char *line)
{
    StrBuf path;
    Tunables::GetString(TUNES_SSL_KEYLOG_FILE, path);
    if (path.IsEmpty() || !line)
        return;
    // The key log holds the connection's secrets: it is written only to a
    // file that no one but its owner can read.
    StrBuf text(line);
    text << "\n";
    if (!plat::AppendOwnerOnly(path.Text(), text.Text(), static_cast<uint32_t>(text.Length()))) {
        Error e;
        e.SysError("open for write", path);
        ErrorLog::Instance().Report(&e, 3);
    }
}
