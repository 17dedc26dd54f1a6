/*
 * Carries a connection over TLS: OpenSSL reaches the socket through a BIO built on the platform
 * calls, and select waits for the direction it asks for. The SSL object is made on first use, so
 * SendOrReceive runs the handshake if DoHandshake has not; the connecting side then hands the
 * server's certificate to the credentials for a later trust check. A peer that does not open with
 * TLS turns the transport into a clear, send-only one. The last transfer leaves its direction in
 * lastRead, by which Close decides whether to wait for the peer to finish.
 */
#include "net/netssltransport.h"

#include "lib/support/datetime.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/timer.h"
#include "lib/support/tunables.h"
#include "net/netselectset.h"
#include "net/netsslcredentials.h"
#include "net/netssltrace.h"
#include "net/netutils.h"
#include "platform/error.h"
#include "platform/socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// These codes mean that the call could not finish yet while the connection still stands. The BIO,
// the handshake and the transfer loop all use this test, so they agree on what is worth another
// try.
bool IsRetry(int code)
{
    return code == plat::WSAEWOULDBLOCK || code == plat::WSATRY_AGAIN || code == plat::WSAEINTR;
}

// --- A BIO over the platform's socket calls ----------------------------------------
//
// OpenSSL reads and writes the socket through the platform layer, so that the
// calls keep its rules (no SIGPIPE, Winsock error codes for the handshake and
// transfer messages).

int SocketOf(BIO *b)
{
    // The data pointer holds the descriptor number itself, cast by NewSocketBio; it points to
    // nothing and needs no release.
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

int SocketWrite(BIO *b, const char *data, int length)
{
    // A flag left from an earlier call would make OpenSSL take a hard failure for a wait. With the
    // retry flag set, a result of -1 surfaces as SSL_ERROR_WANT_WRITE; without it, as
    // SSL_ERROR_SYSCALL.
    BIO_clear_retry_flags(b);
    int n = plat::Send(SocketOf(b), data, length, 0);
    if (n < 0 && IsRetry(plat::WSAGetLastError()))
        BIO_set_retry_write(b);
    return n;
}

int SocketRead(BIO *b, char *data, int length)
{
    // Works as SocketWrite does, for the other direction. A result of 0 means that the peer closed
    // its side; no retry flag is set then, so OpenSSL stops waiting for more.
    BIO_clear_retry_flags(b);
    int n = plat::Recv(SocketOf(b), data, length, 0);
    if (n < 0 && IsRetry(plat::WSAGetLastError()))
        BIO_set_retry_read(b);
    return n;
}

int SocketPuts(BIO *b, const char *text)
{
    return SocketWrite(b, text, static_cast<int>(std::strlen(text)));
}

long SocketCtrl(BIO *b, int command, long number, void *pointer)
{
    switch (command) {
    // OpenSSL flushes after writing handshake messages and takes 0 for a failure. Writes go
    // straight to the socket, so there is nothing to push out and 1 is the true answer.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_C_GET_FD:
        if (pointer)
            *static_cast<int *>(pointer) = SocketOf(b);
        return SocketOf(b);
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(number));
        return 1;
    default:
        return 0;
    }
}

int SocketCreate(BIO *b)
{
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *SocketMethod()
{
    // Built once, on first use, and kept for the life of the process, since every connection's BIO
    // refers to it. The language guarantees that threads arriving together run the initialiser
    // only once. The descriptor type bit lets OpenSSL find the BIO when it is asked for the socket
    // number, which SocketCtrl then answers.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "vessix socket");
        BIO_meth_set_write(m, SocketWrite);
        BIO_meth_set_read(m, SocketRead);
        BIO_meth_set_puts(m, SocketPuts);
        BIO_meth_set_ctrl(m, SocketCtrl);
        BIO_meth_set_create(m, SocketCreate);
        return m;
    }();
    return method;
}

// BIO_new_socket with BIO_NOCLOSE: the transport closes the socket itself.
BIO *NewSocketBio(int socket)
{
    BIO *b = BIO_new(SocketMethod());
    if (b) {
        BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(socket)));
        BIO_set_shutdown(b, BIO_NOCLOSE);
    }
    return b;
}

const char *SslErrorName(int code)
{
    // The index is the value SSL_get_error returns, so the order must follow OpenSSL's constants
    // from SSL_ERROR_NONE (0) to SSL_ERROR_WANT_RETRY_VERIFY (12). SSL_ERROR_SYSCALL, for example,
    // is 5 and gives " (Syscall)".
    static const char *const names[] = {
        " (None)",         " (SSL_Protocol)",  " (Want_Read)",     " (Want_Write)",
        " (Want_X509_Lookup)", " (Syscall)",   " (Zero_Return)",   " (Want_Connect)",
        " (Want_Accept)",  " (Want_Async)",    " (Want_Async_Job)", " (Want_Client_Hello_CB",
        " (Want_Retry_Verify",
    };
    return code >= 0 && code <= 12 ? names[code] : "(unknown)";
}

int64_t NowMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set. Its start is arbitrary, so only
    // differences between two readings mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// --- Construction --------------------------------------------------------------------

NetSslTransport::NetSslTransport(int socket, bool isAccepted) : NetTcpTransport(socket, isAccepted)
{
    Init(nullptr);
    ownsCredentials = true;
    // During construction a derived class's override would not be reached; the qualified name says
    // so openly.
    NetSslTransport::SetupSocket();
}

NetSslTransport::NetSslTransport(int socket, bool isAccepted, NetSslCredentials *given)
    : NetTcpTransport(socket, isAccepted)
{
    Init(given);
    if (!given)
        DebugLog::Printf("NetSslTransport ctor: NULL credentials given\n");
    NetSslTransport::SetupSocket();
}

void NetSslTransport::Init(NetSslCredentials *given)
{
    // The pointers must be null before anything else runs, since Close, FreeSsl and DoHandshake
    // all judge the state by them. Without given credentials the transport makes an object of its
    // own and deletes it; a given one is borrowed and has to outlive the transport's use of it.
    bio = nullptr;
    ssl = nullptr;
    plainFallback = false;
    ownsCredentials = given == nullptr;
    credentials = given ? given : new NetSslCredentials;
}

NetSslTransport::~NetSslTransport()
{
    // Close normally frees the TLS objects together with the socket. It returns at once when the
    // socket is already gone, and the FreeSsl below covers an SSL object that still exists then.
    // Both clear the pointers, so nothing is freed twice.
    NetSslTransport::Close();
    // Borrowed credentials are the endpoint's, which the accepting context
    // shares; only the transport's own are released.
    if (ownsCredentials)
        delete credentials;
    FreeSsl();
}

void NetSslTransport::FreeSsl()
{
    if (ssl) {
        ERR_clear_error();
        SSL_free(ssl);   // frees the BIO too
        NetSslTrace::Call("NetSslTransport::DoHandshake SSL_free");
    } else if (bio) {
        BIO_free(bio);
    }
    // With null pointers a second call does nothing, and DoHandshake, which takes a non-null ssl
    // as a handshake already run, can start again.
    ssl = nullptr;
    bio = nullptr;
}

// --- Socket options ------------------------------------------------------------------

void NetSslTransport::SetupSocket()
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetSslTransport::SetupSocket(fd=%d, reload=%d)\n", Marker(), socket, reload);
    NetTcpTransport::SetupSocket();
}

void NetSslTransport::SetNagle(int nagle)
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetSslTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Marker(), socket, reload,
                         nagle);
    // The transport's default (2) is Nagle's algorithm off on TLS.
    NetUtils::SetNagle(socket, nagle == 2 ? 0 : nagle);
}

void NetSslTransport::MoreSetupSocket()
{
    if (DebugOn(DT_NET, 1))
        DebugLog::Printf("%s NetSslTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Marker(), socket, reload);
    NetTcpTransport::MoreSetupSocket();
    encryption.Set("encrypted");

    // The general settings come first, and on the connecting side a client setting replaces them
    // if it is set. An accepted connection never looks at the client settings. A value still empty
    // afterwards means that no custom choice was made: ChooseCipherList then picks a built-in
    // list, and DoHandshake leaves the cipher suites as the context has them.
    Tunables::GetString(TUNES_SSL_CIPHER_LIST, cipherList);
    if (!isAccepted && Tunables::IsSet(TUNES_SSL_CLIENT_CIPHER_LIST))
        Tunables::GetString(TUNES_SSL_CLIENT_CIPHER_LIST, cipherList);
    Tunables::GetString(TUNES_SSL_CIPHER_SUITES, cipherSuites);
    if (!isAccepted && Tunables::IsSet(TUNES_SSL_CLIENT_CIPHER_SUITES))
        Tunables::GetString(TUNES_SSL_CLIENT_CIPHER_SUITES, cipherSuites);

    // Runs after the TCP class has set its own options, so that the TLS rule for Nagle's algorithm
    // has the last word.
    SetNagle(Tunables::Get(TUNE_NET_NAGLE));
}

void NetSslTransport::GetEncryption(StrBuf &out)
{
    out.Set(encryption);
}

void NetSslTransport::GetPeerFingerprint(StrBuf &out)
{
    // On the accepting side the credentials hold this side's own certificate, whose fingerprint
    // must not pass for the peer's. On the connecting side the fingerprint is empty until
    // DoHandshake has stored the server's certificate.
    if (!isAccepted && credentials && !credentials->Fingerprint().IsEmpty())
        out.Set(credentials->Fingerprint());
    else
        out.Reset();
}

// --- The peer's first bytes ------------------------------------------------------------

int NetSslTransport::CheckTlsPeer(Error *e)
{
    // A result of 0 (nothing arrived in time) sets no error and leaves the decision to the caller.
    // A result of 2 sets the error and plainFallback together, so that SendOrReceive can still
    // deliver the refusal in a form the peer can read. Other results pass through untouched.
    int r = IsTlsRecord();
    if (r == 0) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s Handshake peek from %s timed out.\n\n", Marker(), GetPeerAddress(NAF_PORT)->Text());
    } else if (r == 2) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s Handshake peek appears not to be for SSL.\n", Marker());
        e->Set(MsgRpc::SslNoSsl);
        plainFallback = true;
    }
    return r;
}

// --- Handshake -------------------------------------------------------------------------

void NetSslTransport::ChooseCipherList(StrBuf &list, const char **suffix)
{
    // The first rule that fits wins: a custom list, then the connecting side's fixed list, then
    // the accepting side's settings. For example, an accepted connection with no custom list and
    // ssl.secondary.suite off gets the ECDHE suite alone when the minimum version is 12, and
    // AES256-SHA as well when it is 10. The suffix only labels the trace line. These lists govern
    // TLS 1.2 and older; TLS 1.3 suites are set separately through SSL_set_ciphersuites.
    if (!cipherList.IsEmpty()) {
        list.Set(cipherList);
        *suffix = "custom";
    } else if (!isAccepted) {
        list.Set("ECDHE-RSA-AES128-GCM-SHA256:HIGH:AES256-SHA:CAMELLIA256-SHA");
        *suffix = "primary+secondary+high";
    } else if (Tunables::Get(TUNE_SSL_SECONDARY_SUITE) == 1) {
        list.Set("CAMELLIA256-SHA");
        *suffix = "secondary";
    } else if (Tunables::Get(TUNE_SSL_TLS_VERSION_MIN) >= 12) {
        list.Set("ECDHE-RSA-AES128-GCM-SHA256");
        *suffix = "primary";
    } else {
        list.Set("ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA");
        *suffix = "primary+legacy";
    }
}

void NetSslTransport::DoHandshake(Error *e)
{
    // A failed handshake frees ssl again, so this test holds back only a repeat after success;
    // after a failure the next call makes a fresh attempt.
    if (ssl)
        return;

    const char *side = isAccepted ? "server" : "client";
    bool failed = false;
    // The loop runs once. It lets every failure leave by break and reach the clean-up after it,
    // with failed telling the two ways out apart.
    do {
        StrBuf errorText;
        if (isAccepted) {
            ERR_clear_error();
            SSL_CTX *ctx = ServerContext();
            if (ctx) {
                ssl = SSL_new(ctx);
            } else {
                // Without the accepting context (its credentials could not be
                // read) a bare one serves this connection alone, and its
                // handshake fails for want of a certificate; the process's
                // context is left to SslServerInit.
                if (DebugOn(DT_SSL, 3))
                    DebugLog::Printf("NetSslTransport::DoHandshake(): Re-creating server SSL context\n");
                SSL_CTX *bare = SslInitCommon("Server");
                if (bare) {
                    ssl = SSL_new(bare);
                    // SSL_new took its own reference to the context, so it lives on until the
                    // connection's SSL object is freed.
                    SSL_CTX_free(bare);
                }
            }
        } else {
            ERR_clear_error();
            SSL_CTX *ctx = ClientContext();
            ssl = ctx ? SSL_new(ctx) : nullptr;
        }
        if (!ssl) {
            NetSslTrace::FirstErrorString(errorText);
            NetSslTrace::Result("NetSslTransport::DoHandshake SSL_new", false, errorText.Text());
            e->NetError("NetSslTransport::DoHandshake SSL_new", errorText);
            // Makes Close wait for the peer's end of the connection before it closes the socket.
            lastRead = 1;
            failed = true;
            break;
        }
        NetSslTrace::Result("NetSslTransport::DoHandshake SSL_new", true, nullptr);

        StrBuf list;
        const char *suffix = "";
        ChooseCipherList(list, &suffix);
        StrBuf label("NetSslTransport::DoHandshake SSL_set_cipher_list ");
        label << suffix;
        ERR_clear_error();
        // Applied to this SSL object alone; the context is shared with other connections and keeps
        // its own list.
        SSL_set_cipher_list(ssl, list.Text());
        NetSslTrace::Call(label.Text());

        if (isAccepted) {
            ERR_clear_error();
            // By default a TLS 1.3 server sends session tickets once the handshake is over. With 0
            // it sends none, so nothing but the application's own data follows.
            SSL_set_num_tickets(ssl, 0);
            NetSslTrace::Call("NetSslTransport::DoHandshake SSL_set_num_tickets");
        }
        if (!cipherSuites.IsEmpty()) {
            ERR_clear_error();
            SSL_set_ciphersuites(ssl, cipherSuites.Text());
            NetSslTrace::Call("NetSslTransport::DoHandshake SSL_set_ciphersuites custom");
        }
        if (!isAccepted) {
            // The name goes out in the first handshake message, so it has to be set before
            // SslHandshake. An address without a host is announced as "localhost".
            StrBuf host(portParser.Host());
            if (host.IsEmpty())
                host.Set("localhost");
            label.Set("NetSslTransport::DoHandshake SSL_set_tlsext_host_name: \"");
            label << host << "\"";
            ERR_clear_error();
            SSL_set_tlsext_host_name(ssl, host.Text());
            NetSslTrace::Call(label.Text());
        }

        if (DebugOn(DT_SSL, 2)) {
            DebugLog::Printf("List of Cipher Suites supported:\n");
            const char *name;
            for (int i = 0; (name = SSL_get_cipher_list(ssl, i)); ++i)
                DebugLog::Printf("  Priority %d: %s\n", i + 1, name);
        }

        ERR_clear_error();
        bio = NewSocketBio(socket);
        if (!bio) {
            NetSslTrace::FirstErrorString(errorText);
            NetSslTrace::Result("NetSslTransport::DoHandshake BIO_new_socket", false, errorText.Text());
            e->NetError("NetSslTransport::DoHandshake BIO_new_socket", errorText);
            lastRead = 1;
            failed = true;
            break;
        }
        NetSslTrace::Result("NetSslTransport::DoHandshake BIO_new_socket", true, nullptr);
        ERR_clear_error();
        // From here the SSL object owns the BIO. The same BIO serves both directions and is
        // counted once, which is why FreeSsl must not free it separately while ssl exists.
        SSL_set_bio(ssl, bio, bio);
        NetSslTrace::Call("NetSslTransport::DoHandshake SSL_set_bio");

        bool ok;
        // With the setting at 1, OpenSSL waits inside the socket calls rather than in the select
        // of SslHandshake. The socket goes back to non-blocking after success and failure alike,
        // because the transfer loop expects calls that return instead of waiting.
        if (Tunables::Get(TUNE_SSL_HANDSHAKE_BLOCKING) == 1) {
            SetSockBlocking(socket, true);
            ok = SslHandshake(e);
            SetSockBlocking(socket, false);
        } else {
            ok = SslHandshake(e);
        }
        if (!ok) {
            lastRead = 1;
            failed = true;
            break;
        }
        // The rest deals with the server's certificate, so the accepting side is finished here.
        if (isAccepted)
            return;

        // The server's certificate: kept by the credentials, verified against
        // the trusted authorities; the trust check judges it later.
        X509 *peer = SSL_get1_peer_certificate(ssl);
        // The peer certificate came with a reference of its own, which every path below has to
        // free. The chain is only borrowed from ssl: it must not be freed and is valid no longer
        // than ssl is.
        STACK_OF(X509) *peerChain = SSL_get_peer_cert_chain(ssl);
        credentials->SetCertificate(peer, peerChain, SSL_CTX_get_cert_store(ClientContext()), e);
        if (e->Test()) {
            X509_free(peer);
            if (DebugOn(DT_SSL, 2))
                DebugLog::Printf("(a) connect: Credential error");
            failed = true;
            break;
        }
        ERR_clear_error();
        // The queue has just been cleared, so this reports no failure: at ssl level 3 it prints
        // the fingerprint as the label of a success line.
        NetSslTrace::Call(credentials->Fingerprint().Text());
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("NetSslTransport::DoHandshake %s certificate received\n",
                             credentials->IsSelfSigned() ? "self-signed" : "chain");
        if (DebugOn(DT_SSL, 2)) {
            char subject[256], issuer[256];
            bool haveSubject = X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
            NetSslTrace::FirstErrorString(errorText);
            NetSslTrace::Result("connect X509_get_subject_name", haveSubject, errorText.Text());
            bool haveIssuer = haveSubject && X509_NAME_oneline(X509_get_issuer_name(peer), issuer, sizeof issuer);
            if (haveSubject)
                NetSslTrace::Result("connect X509_get_issuer_name", haveIssuer, errorText.Text());
            if (!haveSubject || !haveIssuer) {
                e->NetError(haveSubject ? "connect X509_get_issuer_name" : "connect X509_get_subject_name",
                            errorText);
                X509_free(peer);
                lastRead = 1;
                failed = true;
                break;
            }
            DebugLog::Printf("Server certificate:\n");
            DebugLog::Printf("\t subject: %s\n", subject);
            DebugLog::Printf("\t issuer: %s\n", issuer);
        }
        ERR_clear_error();
        X509_free(peer);
        NetSslTrace::Call("NetSslTransport::DoHandshake X509_free");
    } while (false);

    if (!failed)
        return;

    if (DebugOn(DT_SSL, 1))
        DebugLog::Printf("%s NetSslTransport::DoHandshake In fail error code.\n", Marker());
    // Takes the half-made connection down and sets ssl back to null, so no later transfer can run
    // over a failed handshake.
    FreeSsl();
    if (DebugOn(DT_SSL, 1))
        DebugLog::Printf("%s NetSslTransport::DoHandshake failed on %s side.\n", Marker(), side);
    // An error already in e is closer to the cause and stays as it is. The general message below
    // is for a failure that left none, and its detail fields are empty for that reason.
    if (e->Test())
        return;
    if (isAccepted)
        e->Set(MsgRpc::SslAcceptFailed) << AddressText() << "";
    else
        e->Set(MsgRpc::SslConnectFailed) << AddressText() << "" << "";
}

bool NetSslTransport::HandshakeFail(Error *e, unsigned long code, const char *reason, bool wantDetail)
{
    // Stays empty when the caller has already put OpenSSL's text into an SslProtocolError message;
    // wantDetail is false in those cases, so the same text is not given twice. Without a code the
    // text comes from the last network error whatever wantDetail says.
    StrBuf detail;
    if (wantDetail && code)
        NetSslTrace::ErrorString(code, detail);
    if (code) {
        if (isAccepted) {
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s (8a) SslHandshake failed on server side: SSL_accept error %s: {%s}\n", Marker(),
                                 reason, detail.Text());
            e->Set(MsgRpc::SslAcceptFailed) << reason << detail;
        } else {
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s (8b) SslHandshake failed on client side: SSL_connect error %s: <%s>\n",
                                 Marker(), reason, detail.Text());
            e->Set(MsgRpc::SslConnectFailed) << AddressText() << reason << detail;
        }
        // The result is false on every path, so that SslHandshake can report and leave in one
        // statement.
        return false;
    }

    // An empty OpenSSL queue means that the fault lies with the socket. The network error goes in
    // first and the TLS message on top of it, so e holds both.
    Error::LastNetErrorText(detail);
    e->NetError(isAccepted ? "accept" : "connect", detail);
    if (isAccepted) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s (8c) SslHandshake: SSL_accept error %s: <%s>\n", Marker(), reason, detail.Text());
        e->Set(MsgRpc::SslAcceptFailed) << reason << detail;
    } else {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s (8d) SslHandshake: SSL_connect error %s: <%s>\n", Marker(), reason, detail.Text());
        e->Set(MsgRpc::SslConnectFailed) << AddressText() << reason << detail;
    }
    return false;
}

bool NetSslTransport::HandshakeFailGeneric(Error *e, int sslError, unsigned long code, const char *reason)
{
    StrBuf detail, text;
    if (code)
        NetSslTrace::ErrorString(code, text);
    // The detail takes one of three forms. For SSL_ERROR_SSL with text T and code C it is " (SSL
    // protocol error) [T {C}]". For another result with a code it starts with the name from
    // SslErrorName and repeats text and code. Without a code it is the pending network error or,
    // if there is none, the last system error.
    if (sslError == SSL_ERROR_SSL) {
        detail.Set(" (SSL protocol error)");
        if (code)
            detail << " [" << text << " {" << static_cast<long long>(code) << "}]";
    } else if (code) {
        detail << "{" << SslErrorName(sslError) << ": " << text << ": " << static_cast<long long>(code) << "}"
               << " [" << text << " {" << static_cast<long long>(code) << "}]";
    } else {
        StrBuf system;
        if (NetHasLastError())
            Error::LastNetErrorText(system);
        else
            Error::LastSysErrorText(system);
        detail << " (" << system << ")";
    }
    if (DebugOn(DT_SSL, 1))
        DebugLog::Printf(isAccepted ? "%s (6a) NetSslTransport::SslHandshake failed on server side: %d %s, errno=%d\n"
                                    : "%s (6b) NetSslTransport::SslHandshake failed on client side: %d %s, errno=%d\n",
                         Marker(), sslError, detail.Text(), NetLastError());
    if (isAccepted)
        e->Set(MsgRpc::SslAcceptFailed) << reason << detail;
    else
        e->Set(MsgRpc::SslConnectFailed) << AddressText() << reason << detail;
    return false;
}

bool NetSslTransport::SslHandshake(Error *e)
{
    // Both settings are in seconds, while a non-negative maxWaitMs is already in milliseconds and
    // takes the place of net.maxwait. The limit is the larger of the two values and one wait lasts
    // at most 500 ms. With a client timeout of 30, no maximum wait gives 30000 and 500, a maximum
    // of 200 ms gives 30000 and 200, and one of 60000 ms gives 60000 and 500.
    int timeoutMs = Tunables::Get(TUNE_SSL_CLIENT_TIMEOUT) * 1000;
    int maxWait = maxWaitMs < 0 ? Tunables::Get(TUNE_NET_MAXWAIT) * 1000 : maxWaitMs;
    int pollMs = 500;
    if (maxWait) {
        timeoutMs = maxWait > timeoutMs ? maxWait : timeoutMs;
        pollMs = maxWait < 500 ? maxWait : 500;
    }
    int counter = 0;
    bool wantRead = false, wantWrite = false;

    for (;;) {
        // SSL_get_error looks at the error queue as well as at the return value, so an entry left
        // by earlier work would distort its answer. The socket error is reset for the same reason:
        // the code read after the call must stem from this call.
        ERR_clear_error();
        plat::WSASetLastError(0);
        int ret = isAccepted ? SSL_accept(ssl) : SSL_connect(ssl);
        // Only peeked at, so that SSL_get_error below still finds the entry. The socket error is
        // also saved before any trace call can change it.
        unsigned long code = ERR_peek_error();
        bool finished = SSL_is_init_finished(ssl);
        int w = plat::WSAGetLastError();

        if (!finished && !IsRetry(w) && DebugOn(DT_SSL, 1)) {
            StrBuf text;
            Error::SysErrorText(text, w);
            DebugLog::Printf("%s (0) SslHandshake ret=%d, errno=%d (%s), state=%d (%s) [%s], finished=%s\n",
                             Marker(), ret, w, text.Text(), static_cast<int>(SSL_get_state(ssl)),
                             SSL_state_string(ssl), SSL_state_string_long(ssl), finished ? "true" : "false");
        }
        if (finished != (ret == 1))
            DebugLog::Printf("(0a) SslHandshake: done=%d, ret=%d\n", finished ? 1 : 0, ret);
        // Either sign of completion ends the handshake; a disagreement between the two has just
        // been logged.
        if (finished || ret == 1)
            return true;

        StrBuf errorText;
        if (code)
            NetSslTrace::ErrorString(code, errorText);

        int sslError = SSL_get_error(ssl, ret);
        switch (sslError) {
        case SSL_ERROR_NONE:
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s (1) NetSslTransport::SslHandshake protocol=%s\n", Marker(), SSL_get_version(ssl));
            return true;
        case SSL_ERROR_WANT_READ:
            wantRead = true;
            if (DebugOn(DT_SSL, 3))
                DebugLog::Printf("%s (3a) NetSslTransport::SslHandshake WANT_READ ret=%d\n", Marker(), ret);
            break;
        case SSL_ERROR_WANT_WRITE:
            wantWrite = true;
            if (DebugOn(DT_SSL, 3))
                DebugLog::Printf("%s (3b) NetSslTransport::SslHandshake WANT_WRITE ret=%d\n", Marker(), ret);
            break;
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT:
            break;
        case SSL_ERROR_SYSCALL:
            if (ret == -1 && IsRetry(w)) {
                // The error code says that trying again makes sense but not in which direction.
                // SSL_want tells what OpenSSL was waiting for; if that is neither reading nor
                // writing, there is nothing to select on and the handshake fails.
                int want = SSL_want(ssl);
                if (want == SSL_READING) {
                    wantRead = true;
                    break;
                }
                if (want == SSL_WRITING) {
                    wantWrite = true;
                    break;
                }
                const char *reason = "(syscall failed: not readable or writable)";
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s (4) NetSslTransport::SslHandshake SYSCALL %s ret=%d\n", Marker(), reason,
                                     ret);
                return HandshakeFail(e, code, reason, true);
            }
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s (4a) NetSslTransport::SslHandshake %s %s ret=%d\n", Marker(),
                                 "(syscall failed: no retry)", errorText.Text(), ret);
            // Reason numbers are counted separately in each OpenSSL library, so they mean
            // something only once the library is known to be SSL. System errors are packed
            // differently and are ruled out first. The two reasons say that the sides share no
            // protocol version, which gets a message of its own.
            if (code && !ERR_SYSTEM_ERROR(code) && ERR_GET_LIB(code) == ERR_LIB_SSL &&
                (ERR_GET_REASON(code) == SSL_R_NO_PROTOCOLS_AVAILABLE ||
                 ERR_GET_REASON(code) == SSL_R_UNSUPPORTED_PROTOCOL)) {
                e->Set(MsgRpc::SslProtocolError) << AddressText() << errorText;
                return HandshakeFail(e, code, "(TLS protocol)", false);
            }
            return HandshakeFail(e, code, "(syscall failed: no retry)", true);
        case SSL_ERROR_ZERO_RETURN:
            if (DebugOn(DT_SSL, 1)) {
                DebugLog::Printf(isAccepted ? "%s (2a) SSL_accept returned SSL_ERROR_ZERO_RETURN\n"
                                            : "%s (2b) SSL_connect returned SSL_ERROR_ZERO_RETURN\n",
                                 Marker());
                DebugLog::Printf("%s Handshake Failed: %s\n", Marker(), errorText.Text());
            }
            e->Set(MsgRpc::SslProtocolError) << AddressText() << errorText;
            // The messages build up in e: the protocol error, then the end of the connection with
            // the peer's address, then the failure that HandshakeFail adds.
            e->Set(MsgRpc::SslEof) << *GetPeerAddress(NAF_PORT);
            return HandshakeFail(e, code, "(connection closed)", false);
        case SSL_ERROR_SSL:
            if (code) {
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s (5) SSL Handshake Failed: %s\n", Marker(), errorText.Text());
                StrBuf detail(errorText);
                detail << " {" << static_cast<long long>(code) << "}";
                e->Set(MsgRpc::SslProtocolError) << AddressText() << detail;
            } else {
                e->Set(MsgRpc::SslProtocolError) << AddressText() << "";
            }
            // OpenSSL allows no further use of a connection after this result, so there is no
            // other try.
            return HandshakeFailGeneric(e, sslError, code, "(SSL protocol error)");
        default:
            return HandshakeFailGeneric(e, sslError, code, "");
        }

        // Wait for the socket in the direction OpenSSL asked for.
        int rc;
        // Taken outside the loop, so that time spent in interrupted selects counts towards the
        // timeout too.
        int64_t start = NowMs();
        do {
            selectSet->SetRead(wantRead);
            selectSet->SetWrite(wantWrite);
            rc = selectSet->Select(pollMs);
        } while (rc < 0 && plat::WSAGetLastError() == plat::WSAEINTR);
        if (rc < 0) {
            plat::SetLastError(static_cast<uint32_t>(plat::WSAGetLastError()));
            e->SysError("select", "socket");
            return false;
        }
        // The flags now hold what is ready rather than what was wanted. After a wait that ran out
        // both are false; the next SSL_accept or SSL_connect is made all the same and asks for its
        // direction again.
        wantRead = rc > 0 && selectSet->IsReadReady();
        wantWrite = rc > 0 && selectSet->IsWriteReady();
        int took = static_cast<int>(NowMs() - start);
        counter += took;
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s (7) NetSslTransport::SslHandshake select=%dms, tv=%dms, counter=%dms, timeout=%dms)\n",
                             Marker(), took, pollMs, counter, timeoutMs);

        // For the first 10 ms of waiting the handshake is tried again without a pause, which suits
        // a fast peer. If selects take 4 ms each, the counter reads 4 and 8 and the loop goes
        // straight on; at 12 the timeout is checked and the pause below begins.
        if (counter < 11) {
            if (DebugOn(DT_SSL, 3))
                DebugLog::Printf("%s (7c) NetSslTransport::SslHandshake WANT_READ with EAGAIN or EWOULDBLOCK\n",
                                 Marker());
            continue;
        }
        // With a limit of 30000 and waits of 500 ms, each pass adds about 501 with its pause, so a
        // silent peer is given up in the sixtieth pass.
        if (counter > timeoutMs) {
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s (7a) NetSslTransport::SslHandshake failed on %s side: %d (timeout after %dms, "
                                 "timeout=%dms)\n",
                                 Marker(), isAccepted ? "server" : "client", w, counter, timeoutMs);
            if (isAccepted)
                e->Set(MsgRpc::SslAcceptTimeout) << AddressText();
            else
                e->Set(MsgRpc::SslConnectTimeout) << AddressText();
            return false;
        }
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s (7b) NetSslTransport::SslHandshake sleeping: limit=%d, counter=%d, timeout=%dms\n",
                             Marker(), 10, counter, timeoutMs);
        // Keeps the loop from spinning when the socket is ready at once but the handshake does not
        // advance. The added 1 makes the counter grow even if select takes no measurable time, so
        // the timeout is still reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        counter += 1;
    }
}

// --- Moving bytes ------------------------------------------------------------------------

int NetSslTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re)
{
    // Over TLS one call moves bytes in one direction only: it returns 1 after advancing recvPtr or
    // sendPtr, and the caller calls again for more. It returns 0 when nothing moved, and then se
    // and re tell a failure from a quiet end.
    if (plainFallback) {
        // A peer that did not open with TLS is only told why it is refused:
        // what this side sends goes out in the clear, nothing it sends is
        // taken in.
        if (!io.HasSend())
            return 0;
        // The copy gets an empty receive range, so the TCP code has no room to read into. Only the
        // send position is copied back, and the caller's receive pointers stay as they were.
        NetIoPtrs sendOnly = io;
        sendOnly.recvPtr = sendOnly.recvEnd = nullptr;
        int moved = NetTcpTransport::SendOrReceive(sendOnly, se, re);
        io.sendPtr = sendOnly.sendPtr;
        return moved;
    }

    if (socket < 0) {
        if (DebugOn(DT_SSL, 1))
            DebugLog::Printf("%s NetSslTransport::SendOrReceive connection closed, returning w/o doing anything.\n",
                             Marker());
        return 0;
    }
    if (!ssl) {
        // A handshake failure is reported in se, even if the caller only wanted to receive.
        DoHandshake(se);
        if (se->Test() || !ssl)
            return 0;
    }

    // The limit holds for the whole call, not for a single wait: the timer starts once, before the
    // loop. A value of 0 means no limit, and the timer is then never started.
    int maxWait = maxWaitMs < 0 ? Tunables::Get(TUNE_NET_MAXWAIT) * 1000 : maxWaitMs;
    Timer timer;
    if (maxWait)
        timer.Start();
    // TLS may have to write before it can go on reading, and the reverse, for instance during a
    // key update. Each flag names the stalled operation and the direction it waits for. OpenSSL
    // expects the stalled operation to be repeated, so a flag stays set until that call is made
    // again.
    bool readWantsRead = false, readWantsWrite = false;
    bool writeWantsRead = false, writeWantsWrite = false;

    for (;;) {
        // An error in one direction stops that direction only; the other may still finish its
        // work.
        bool doRead = io.HasRecvRoom() && !re->Test();
        bool doWrite = io.HasSend() && !se->Test();
        if (!doRead && !doWrite)
            return 0;

        // These bytes are already decrypted inside OpenSSL. The socket may have nothing more to
        // offer, so select alone would not notice them.
        int pending = SSL_pending(ssl);
        bool selectRead = doRead || writeWantsRead || readWantsRead;
        bool selectWrite = doWrite || writeWantsWrite || readWantsWrite;

        // Minus 1 waits without end. Buffered bytes allow no wait at all, or they would lie there
        // until the peer sent something more. With a keep-alive or a time limit the wait is cut
        // into pieces so that both can be checked: a limit of 30000 gives 500, one of 200 gives
        // 200, and a poll interval of at least 1 replaces either.
        int timeout = -1;
        if (selectRead && pending > 0) {
            timeout = 0;
        } else if ((selectRead && keepAlive) || maxWait) {
            timeout = maxWait && maxWait < 500 ? maxWait : 500;
            if (keepAlive && keepAlive->PollInterval() >= 1)
                timeout = keepAlive->PollInterval();
        }

        int rc;
        do {
            selectSet->SetRead(selectRead);
            selectSet->SetWrite(selectWrite);
            rc = selectSet->Select(timeout);
        } while (rc < 0 && plat::WSAGetLastError() == plat::WSAEINTR);
        if (rc < 0) {
            plat::SetLastError(static_cast<uint32_t>(plat::WSAGetLastError()));
            re->SysError("select", "socket");
            return 0;
        }
        bool readable = rc > 0 && selectSet->IsReadReady();
        bool writable = rc > 0 && selectSet->IsWriteReady();

        // Checked after each select, even if the socket has become ready. The error goes to the
        // receiving side when it has room, otherwise to the sending side, with the limit in
        // seconds: 30000 is shown as 30. Clearing lastRead spares Close a wait for a peer that has
        // stopped answering.
        if (maxWait && timer.Time() >= maxWait) {
            lastRead = 0;
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s SSL SendOrReceive maxwait expired.\n", Marker());
            Error *target = doRead ? re : se;
            target->Set(MsgRpc::MaxWait) << (doRead ? "receive" : "send") << maxWait / 1000;
            return 0;
        }
        // Asked once per pass, which is why a keep-alive shortens the select timeout while
        // reading. Here too lastRead is cleared, so that Close does not wait.
        if (doRead && keepAlive && !keepAlive->IsAlive()) {
            lastRead = 0;
            re->Set(MsgRpc::Break);
            return 0;
        }

        if (DebugOn(DT_SSL, 5)) {
            DateTime now(DateTime::Now());
            char when[64];
            now.Format(when);
            DebugLog::Printf(
                "State status:      time: %s\n\tsslPending         %d - is something in the SSL read buffer?\n"
                "\treadable           %d - is something in the OS read buffer?\n\twritable           %d - is "
                "there available room OS write buffer?\n\tdoRead             %d - we have room in ZQrpc read "
                "buffer\n\tdoWrite            %d - we have stuff to write in ZQrpc write buffer\n"
                "\twrite_waiton_write %d - ssl write buffer not available, try again when net net write buffer "
                "ready\n\twrite_waiton_read  %d - ssl write buffer not available due to handshake, try again when "
                "net read buffer ready\n\tread_waiton_write  %d - ssl read buffer not available due to handshake, "
                "try again when net write buffer ready\n\tread_waiton_read   %d - ssl read buffer not available, "
                "try again when net read buffer ready\n",
                when, pending, readable, writable, doRead, doWrite, writeWantsWrite, writeWantsRead, readWantsWrite,
                readWantsRead);
        }

        bool toWrite = false;
        // Reading goes before writing, but not while a write is stalled, as that has to be
        // repeated first. A read needs bytes held by OpenSSL, a readable socket, or a writable one
        // if the last read was waiting to write.
        if (doRead && !writeWantsRead && !writeWantsWrite && (pending > 0 || readable || (writable && readWantsWrite))) {
            readWantsRead = readWantsWrite = false;
            ERR_clear_error();
            plat::WSASetLastError(0);
            int limit = static_cast<int>(io.recvEnd - io.recvPtr);
            int n = SSL_read(ssl, io.recvPtr, limit);
            int w = plat::WSAGetLastError();
            // The order matters: the socket error, the queued code and SSL_get_error are all taken
            // before the trace call, which removes the first entry from the queue at ssl level 3.
            unsigned long code = ERR_peek_error();
            int sslError = SSL_get_error(ssl, n);
            NetSslTrace::Call("NetSslTransport::SendOrReceive SSL_read");
            StrBuf errorText;
            if (code)
                NetSslTrace::ErrorString(code, errorText);

            switch (sslError) {
            case SSL_ERROR_NONE:
                lastRead = 1;
                if (n > 0) {
                    if (DebugOn(DT_SSL, 4))
                        DebugLog::Printf("%s NetSslTransport::SendOrReceive recv %d bytes\n", Marker(), n);
                    io.recvPtr += n;
                    // Returns with what has arrived instead of filling the buffer, so the caller
                    // can act on it at once. Data still to be sent waits for the next call.
                    return 1;
                }
                toWrite = true;
                break;
            case SSL_ERROR_WANT_READ:
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_read returned SSL_ERROR_WANT_READ\n", Marker());
                readWantsRead = true;
                continue;
            case SSL_ERROR_WANT_WRITE:
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_read returned SSL_ERROR_WANT_WRITE\n", Marker());
                readWantsWrite = true;
                continue;
            case SSL_ERROR_SYSCALL:
                // Not a failure: the read is left for a later pass, and this one may still write.
                if (IsRetry(w)) {
                    toWrite = true;
                    break;
                }
                if (code) {
                    re->NetError("read", errorText);
                    re->Set(MsgRpc::SslRecv);
                    if (DebugOn(DT_SSL, 1))
                        DebugLog::Printf("%s SSL_read encountered a syscall ERR: %s\n", Marker(), errorText.Text());
                    return 0;
                }
                // The connection ended without a TLS close notification, so the data may be cut
                // short. That makes it an error, unlike SSL_ERROR_ZERO_RETURN below.
                if (n == 0) {
                    re->NetError("read", "SSL_read encountered an EOF.");
                    if (DebugOn(DT_SSL, 1))
                        DebugLog::Printf("%s SSL_read encountered an EOF.\n", Marker());
                    return 0;
                }
                if (n < 0) {
                    StrBuf text;
                    Error::LastNetErrorText(text);
                    re->NetError("read", text);
                    if (DebugOn(DT_SSL, 1))
                        DebugLog::Printf("%s SSL_read encountered a system error: %s\n", Marker(), text.Text());
                    return 0;
                }
                if (DebugOn(DT_SSL, 3))
                    DebugLog::Printf("%s SSL_read claims SSL_ERROR_SYSCALL but returns data.\n", Marker());
                lastRead = 1;
                if (DebugOn(DT_SSL, 4))
                    DebugLog::Printf("%s NetSslTransport::SendOrReceive recv %d bytes\n\n", Marker(), n);
                io.recvPtr += n;
                return 1;
            case SSL_ERROR_ZERO_RETURN:
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_read returned SSL_ERROR_ZERO_RETURN\n", Marker());
                // The peer closed TLS in good order. The result 0 with no error set is what tells
                // the caller so.
                return 0;
            default:
                if (sslError == SSL_ERROR_SSL) {
                    if (DebugOn(DT_SSL, 1))
                        DebugLog::Printf("%s SSL protocol failed during write: %s\n", Marker(), errorText.Text());
                    re->Set(MsgRpc::SslProtocolError) << AddressText() << errorText;
                }
                if (n == 0) {
                    // A closed connection adds a read error only if there is still something to
                    // send. A protocol error set just above stays in re in both cases.
                    if (doWrite) {
                        re->NetError("read", "socket");
                        re->Set(MsgRpc::SslRecv);
                    }
                    if (DebugOn(DT_SSL, 3))
                        DebugLog::Printf("%s SSL_read attempted on closed connection.\n", Marker());
                    return 0;
                }
                re->NetError("read", "socket");
                re->Set(MsgRpc::SslRecv);
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_read returned unknown error: %d\n", Marker(), sslError);
                return 0;
            }
        } else if (readWantsWrite || readWantsRead) {
            continue;
        } else {
            toWrite = true;
        }

        if (!toWrite || !doWrite)
            continue;
        // The socket has to accept data, unless the last write was waiting to read and the socket
        // is now readable.
        if (!(writable || (readable && writeWantsRead)))
            continue;

        writeWantsRead = writeWantsWrite = false;
        ERR_clear_error();
        plat::WSASetLastError(0);
        // sendPtr moves only by what SSL_write took. A pass repeated after a stalled write
        // therefore offers the same bytes from the same place, as OpenSSL demands of a retry.
        int n = SSL_write(ssl, io.sendPtr, static_cast<int>(io.sendEnd - io.sendPtr));
        int w = plat::WSAGetLastError();
        unsigned long code = ERR_peek_error();
        int sslError = SSL_get_error(ssl, n);
        NetSslTrace::Call("NetSslTransport::SendOrReceive SSL_write");
        StrBuf errorText;
        if (code)
            NetSslTrace::ErrorString(code, errorText);

        switch (sslError) {
        case SSL_ERROR_NONE:
            // The last transfer is now a send, so Close will not wait for the peer's end of the
            // connection.
            lastRead = 0;
            if (n >= 1) {
                if (DebugOn(DT_SSL, 4))
                    DebugLog::Printf("%s NetSslTransport send %d bytes\n\n", Marker(), n);
                io.sendPtr += n;
                return 1;
            }
            continue;
        case SSL_ERROR_WANT_READ:
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s SSL_write returned SSL_ERROR_WANT_READ\n", Marker());
            writeWantsRead = true;
            continue;
        case SSL_ERROR_WANT_WRITE:
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s SSL_write returned SSL_ERROR_WANT_WRITE\n", Marker());
            writeWantsWrite = true;
            continue;
        case SSL_ERROR_SYSCALL:
            if (IsRetry(w))
                continue;
            if (code) {
                se->NetError("write", errorText);
                se->Set(MsgRpc::SslSend);
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_write encountered a syscall ERR: %s\n", Marker(), errorText.Text());
                return 0;
            }
            if (n == 0) {
                se->NetError("write", "SSL_write encountered an EOF.");
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_write encountered an EOF.\n", Marker());
                return 0;
            }
            if (n < 0) {
                StrBuf text;
                Error::LastNetErrorText(text);
                se->NetError("write", text);
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_write encountered a system error: %s\n", Marker(), text.Text());
                return 0;
            }
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s SSL_write claims SSL_ERROR_SYSCALL but returns data.\n", Marker());
            lastRead = 0;
            if (DebugOn(DT_SSL, 4))
                DebugLog::Printf("%s NetSslTransport send %d bytes\n", Marker(), n);
            io.sendPtr += n;
            return 1;
        case SSL_ERROR_ZERO_RETURN:
            if (DebugOn(DT_SSL, 1))
                DebugLog::Printf("%s SSL_write returned SSL_ERROR_ZERO_RETURN\n", Marker());
            return 0;
        default:
            if (sslError == SSL_ERROR_SSL) {
                if (code && DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL write failed: %s\n", Marker(), errorText.Text());
                se->Set(MsgRpc::SslProtocolError) << AddressText() << errorText;
            }
            // Zero means that the connection was closed and adds no write error of its own; a
            // protocol error set above remains. Other results are reported as a failed send.
            if (n != 0) {
                se->NetError("write", "socket");
                se->Set(MsgRpc::SslSend);
                if (DebugOn(DT_SSL, 1))
                    DebugLog::Printf("%s SSL_write returned unknown error: %d\n", Marker(), sslError);
                return 0;
            }
            if (DebugOn(DT_SSL, 3))
                DebugLog::Printf("%s SSL_write attempted on closed connection.\n", Marker());
            return 0;
        }
    }
}

// --- Closing -------------------------------------------------------------------------------

void NetSslTransport::Close()
{
    // A second call does nothing, so the destructor may call Close after the owner has done so.
    if (socket < 0)
        return;

    if (DebugOn(DT_SSL, 1)) {
        StrBuf local(*GetLocalAddress(NAF_PORT));
        DebugLog::Printf("%s NetSslTransport %s closing %s\n", Marker(), local.Text(),
                         GetPeerAddress(NAF_PORT)->Text());
    }

    if (ssl) {
        // A close notification is answered; otherwise the connection is
        // dropped without one.
        if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) {
            // The socket is still open at this point, which the answer needs, since SSL_shutdown
            // writes it through the BIO.
            ERR_clear_error();
            SSL_shutdown(ssl);
            NetSslTrace::Call("NetSslTransport::Close SSL_shutdown");
        } else {
            ERR_clear_error();
            SSL_clear(ssl);
            NetSslTrace::Call("NetSslTransport::Close SSL_clear");
        }
        ERR_clear_error();
        // The BIO is not linked to any other, so this frees nothing; SSL_free releases it with the
        // SSL object. The pop has to come first, as bio is invalid afterwards.
        BIO_pop(bio);
        NetSslTrace::Call("NetSslTransport::Close BIO_pop");
        ERR_clear_error();
        SSL_free(ssl);
        NetSslTrace::Call("NetSslTransport::Close SSL_free");
        ssl = nullptr;
        bio = nullptr;
    }

    if (DebugOn(DT_SSL, 4))
        DebugLog::Printf("%s NetSslTransport lastRead=%d\n", Marker(), lastRead);

    if (plainFallback) {
        // What the refused peer sent was never read: take it off the socket,
        // so that closing does not reset the connection before the peer has
        // read why it was refused.
        char scratch[4096];
        // Stops at the first read that yields nothing, and after 64 rounds at the latest. At 4096
        // bytes each that is 262144 bytes, so a peer that keeps sending cannot hold up the close.
        for (int i = 0; i < 64 && plat::Recv(socket, scratch, sizeof scratch, 0) > 0; ++i) {
        }
    }

    // After a receive the peer is given the chance to close first, which leaves TCP's TIME_WAIT
    // state on its side. The wait is limited by net.maxclosewait, where a negative value means no
    // limit. The one byte read picks up the end of the stream; its content and a failure to read
    // it make no difference to the close.
    if (lastRead == 1) {
        int wait = Tunables::Get(TUNE_NET_MAXCLOSEWAIT);
        int rc;
        do {
            selectSet->SetRead(true);
            selectSet->SetWrite(false);
            rc = selectSet->Select(wait < 0 ? -1 : wait);
        } while (rc < 0 && plat::WSAGetLastError() == plat::WSAEINTR);
        if (rc > 0 && selectSet->IsReadReady()) {
            char c;
            if (plat::Recv(socket, &c, 1, 0) < 0 && DebugOn(DT_SSL, 1)) {
                StrBuf text;
                Error::LastNetErrorText(text);
                DebugLog::Printf("%s NetSslTransport::Close: read of FIN packet failed (ignored): %s\n", Marker(),
                                 text.Text());
            }
        }
    }

    Shutdown();
    plat::CloseSocket(socket);
    // Marks the transport as closed for Close and SendOrReceive. The select set has to drop the
    // number too, because the system may give the same descriptor to another connection.
    socket = -1;
    selectSet->SetSocket(-1);
}
