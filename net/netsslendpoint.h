// The endpoint of the TLS address prefixes (ssl, ssl4, ssl6, ssl46, ssl64).
// It resolves, opens, binds and connects exactly as the TCP endpoint does, and
// hands each connected socket to a new NetSslTransport with the TLS set-up
// begun. Listening, it holds this side's credentials from ZQSSLDIR.
//
//   NetSslEndPoint ep(e);
//   ep.SetPortParser(NetPortParser(StrPtr("ssl:server:1666")));
//   NetTransport *t = ep.Connect(e);     // then DoHandshake
#pragma once

#include "net/nettcpendpoint.h"

class NetSslCredentials;

class NetSslEndPoint : public NetTcpEndPoint {
public:
    explicit NetSslEndPoint(Error *e) : NetTcpEndPoint(e), credentials(nullptr) {}
    ~NetSslEndPoint() override;

    void GetExpiration(StrBuf &out) override;
    void GetFingerprint(StrBuf &out) override;
    // The next accepted connection reads the credentials again.
    void ReloadCredentials() override;
    // Reads the credentials (once), then listens as the TCP endpoint does; a
    // chain out of order is reported and listened on all the same.
    void Listen(Error *e) override;
    // "Invalid operation for SSL on ...": nothing is opened.
    int CheckListen(Error *e) override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(KeepAlive *keepAlive, Error *e) override;
    bool IsSsl() override { return true; }

    using NetTcpEndPoint::SetNagle;
    // The configured mode is net.nagle unchanged; mode 2 (the default) turns
    // Nagle's algorithm off.
    void SetNagle(int s) override;
    void SetNagle(int s, int mode) override;
    void MoreSocketSetup(int s, int mode, Error *e) override;

    NetSslCredentials *GetCredentials() const { return credentials; }

private:
    NetSslCredentials *credentials;
};
