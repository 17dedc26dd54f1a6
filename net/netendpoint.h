// The interface of the endpoints that listen or connect for one server address
// (TCP, TLS, stdio). An endpoint makes the transports of its connections; the
// caller owns each transport it is given.
#pragma once

#include "net/netportparser.h"

class Error;
class KeepAlive;
class NetTransport;
class StrBuf;

class NetEndPoint {
public:
    NetEndPoint() : isListening(false) {}

    // The endpoint for a server address (netendpointfactory.cpp): stdio for
    // rsh and jsh, TLS for the ssl prefixes, TCP otherwise. Owned by the
    // caller; its constructor's failures are in e, and it is returned all the
    // same.
    static NetEndPoint *Create(const StrPtr &address, Error *e);
    NetEndPoint(const NetEndPoint &) = delete;
    NetEndPoint &operator=(const NetEndPoint &) = delete;

    // The expiry of the endpoint's certificate (TLS); empty otherwise.
    virtual void GetExpiration(StrBuf &out);
    virtual ~NetEndPoint();

    // The listening socket's address text with the given NetAddressFlags.
    virtual StrBuf *GetListenAddress(int flags) = 0;
    virtual StrBuf *GetHost() = 0;
    // The host as a reader would write it (an IPv6 literal in brackets).
    virtual void GetPrintableAddress(StrBuf &out);
    // The fingerprint of the endpoint's credentials (TLS); empty otherwise.
    virtual void GetFingerprint(StrBuf &out);
    virtual bool IsListening() { return isListening; }
    virtual void ReloadCredentials() {}

    virtual void Listen(Error *e) = 0;
    // Whether the address's host can be bound on this machine: a negative
    // answer when not.
    virtual int CheckListen(Error *e) = 0;
    // Whether the text names an address other than the one listened on.
    virtual bool IsOtherAddress(const StrPtr &address) = 0;
    virtual int CloseListen() = 0;
    // A new transport (owned by the caller), or null with e set.
    virtual NetTransport *Connect(Error *e) = 0;
    virtual NetTransport *Accept(KeepAlive *keepAlive, Error *e) = 0;

    virtual bool IsStdio() = 0;
    virtual bool IsSsl() { return false; }
    virtual int GetSocket() { return -1; }

    // The parsed server address; the endpoint factory sets it right after
    // making the endpoint.
    void SetPortParser(const NetPortParser &address) { portParser = address; }
    const NetPortParser &GetPortParser() const { return portParser; }

protected:
    NetPortParser portParser;
    bool isListening;
};
