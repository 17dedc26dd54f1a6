// The transport of one TLS connection over TCP. It keeps the TCP transport's
// socket, waits, addresses and close, and adds an OpenSSL connection over the
// process's two shared contexts (one for connecting, one for accepting), the
// cipher choice, a handshake with its own time limit, and the peer's
// credentials for the server trust check.
//
// The TLS endpoint makes it: connecting, it calls SslClientInit and the Rpc
// runs DoHandshake right after connecting (or the first SendOrReceive does);
// accepting, it calls SslServerInit, and the accepting code runs CheckTlsPeer
// before the handshake.
//
//   auto *t = new NetSslTransport(socket, false);
//   t->SetPortParser(address);
//   t->SslClientInit(e);
//   t->DoHandshake(e);
//   if (!e->Test()) use(t->GetPeerCredentials());
#pragma once

#include <openssl/types.h>

#include "lib/support/strbuf.h"
#include "net/nettcptransport.h"

class NetSslCredentials;

class NetSslTransport : public NetTcpTransport {
public:
    // The connecting side: the transport owns credentials of its own, which
    // receive the server's certificate.
    NetSslTransport(int socket, bool isAccepted);
    // The accepting side: this side's credentials, borrowed (null: the
    // transport makes empty ones of its own).
    NetSslTransport(int socket, bool isAccepted, NetSslCredentials *credentials);
    ~NetSslTransport() override;

    void SetupSocket() override;
    void MoreSetupSocket() override;
    void SetNagle(int nagle) override;
    // Server side after accept: a peer that does not open with a TLS record
    // gets "Failed client connect, server using SSL..." and from then on plain
    // bytes, so that it can read why it is refused.
    int CheckTlsPeer(Error *e) override;
    void DoHandshake(Error *e) override;
    void GetEncryption(StrBuf &out) override;
    void GetPeerFingerprint(StrBuf &out) override;
    NetSslCredentials *GetPeerCredentials() override { return credentials; }
    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    void Close() override;

    // The handshake loop on the socket; false with e set.
    bool SslHandshake(Error *e);

    // --- The process's contexts --------------------------------------------

    // A new context with the options both sides share ("Client" or "Server").
    SSL_CTX *SslInitCommon(const char *side);
    // Makes the connecting context once per process.
    void SslClientInit(Error *e);
    // Makes (or, once invalidated, re-makes) the accepting context with this
    // transport's credentials.
    void SslServerInit(Error *e);
    // The trusted authorities of the connecting context: ssl.client.ca.path,
    // else the system stores "CA", "ROOT" and "MY".
    void LoadSystemCACerts(SSL_CTX *ctx);
    // A certificate file or directory; 1 when OpenSSL loaded it.
    int LoadCAPath(SSL_CTX *ctx, const StrPtr &path);
    static void KeyLogCallback(const SSL *ssl, const char *line);
    // "SSL library must be at least version 1.0.0." for an older library.
    void CheckVersion(Error *e);
    // major.minor.fix of an OpenSSL version number.
    static void VersionText(StrBuf &out, unsigned long version);
    // The next accepted connection makes the accepting context again.
    static void InvalidateServerContext();

    // The contexts as they stand (tests, diagnostics).
    static SSL_CTX *ClientContext();
    static SSL_CTX *ServerContext();
    // Frees both contexts, so that the next connection makes them again with
    // the tunables then in force (tests).
    static void ResetContexts();

    SSL *GetSsl() const { return ssl; }
    const StrBuf &GetCipherList() const { return cipherList; }
    const StrBuf &GetCipherSuites() const { return cipherSuites; }
    bool IsPlainFallback() const { return plainFallback; }

private:
    void Init(NetSslCredentials *given);
    // The cipher list to use and its trace suffix.
    void ChooseCipherList(StrBuf &list, const char **suffix);
    // Frees the OpenSSL connection and forgets the socket BIO.
    void FreeSsl();
    // The full text of the parsed address for messages.
    const StrBuf &AddressText() const { return portParser.String(); }
    bool HandshakeFail(Error *e, unsigned long code, const char *reason, bool wantDetail);
    bool HandshakeFailGeneric(Error *e, int sslError, unsigned long code, const char *reason);

    BIO *bio;
    SSL *ssl;
    StrBuf encryption;
    bool plainFallback;
    bool ownsCredentials;
    NetSslCredentials *credentials;
    StrBuf cipherList;
    StrBuf cipherSuites;
};
