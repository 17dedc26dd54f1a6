// The named-function side of an RPC connection: the function tables that
// incoming messages are dispatched against, the endpoint through which an Rpc
// connects or accepts, and the protocol variables that open every connection.
//
//   static const RpcDispatch myFuncs[] = {
//       { "client-Message", clientMessage },
//       { nullptr, nullptr }
//   };
//   RpcService service;
//   service.AddTable(myFuncs);          // later tables override earlier ones
//   service.SetProtocol("api", "99");
//   service.SetEndpoint("tcp:127.0.0.1:1666", e);
//   Rpc rpc(&service);
//   rpc.Connect(e);
#pragma once

#include <string_view>
#include <unordered_map>

#include "lib/support/strbuf.h"

class Error;
class NetEndPoint;
class Rpc;
class RpcSendBuffer;
class VarArray;

// A handler: reads the received message through the Rpc (a StrDict) and reports
// failures in the Error.
typedef void (*RpcHandler)(Rpc *rpc, Error *e);

// One row of a function table. A table is a static array of rows ending with a
// row whose name is null.
struct RpcDispatch {
    const char *name;
    RpcHandler function;
};

// The function tables, searched from the last added to the first. Each name
// is looked up once in an index kept as tables are added, not compared with
// every row for every message.
class RpcDispatcher {
public:
    RpcDispatcher();
    ~RpcDispatcher();
    RpcDispatcher(const RpcDispatcher &) = delete;
    RpcDispatcher &operator=(const RpcDispatcher &) = delete;

    // The table is borrowed; it must outlive the dispatcher.
    void Add(const RpcDispatch *table);
    // The row of the first table (newest first) that names the function
    // (byte for byte), or null.
    const RpcDispatch *Find(const char *name) const;
    const RpcDispatch *Find(const StrPtr &name) const;

private:
    // The tables in the order they were added.
    VarArray *tables;
    // Each name to its row in the newest table that has it (the table's
    // first such row).
    std::unordered_map<std::string_view, const RpcDispatch *> rows;
};

class RpcService {
public:
    enum Mode { RPC_LISTEN = 1, RPC_CONNECT = 2 };

    RpcService();
    virtual ~RpcService();
    RpcService(const RpcService &) = delete;
    RpcService &operator=(const RpcService &) = delete;

    // The endpoint's credential fingerprint (TLS); empty otherwise.
    virtual void GetFingerprint(StrBuf &out);
    // The endpoint's listening address text, or null without an endpoint.
    virtual StrBuf *GetListenAddress(int flags);

    // Appends a table; it takes precedence over every table added before it.
    void AddTable(const RpcDispatch *table);

    // Replaces the endpoint with one made for the address (NetEndPoint::Create).
    // Failures go into e; the endpoint is kept all the same, so the caller must
    // check e before connecting. A connection already open keeps its transport.
    void SetEndpoint(const char *address, Error *e);
    void SetEndpoint(const StrPtr &address, Error *e);
    // Takes an endpoint made elsewhere (owned from now on), with the address
    // text it stands for.
    void SetEndpoint(NetEndPoint *endpoint, const StrPtr &address);
    NetEndPoint *GetEndpoint() const { return endpoint; }
    const StrBuf &GetAddress() const { return address; }

    // Listen or connect: Rpc::Connect accepts one connection in listen mode
    // and opens one in connect mode.
    void SetMode(int newMode) { mode = newMode; }
    int GetMode() const { return mode; }
    // Listen mode, and the endpoint starts listening. Without an endpoint e
    // receives "Connection attempt on unopened rpc!".
    void Listen(Error *e);

    // Appends a protocol variable; every one set reaches the peer at the start
    // of each new connection, in the order set, repeats included.
    void SetProtocol(const char *name, const StrPtr &value);
    void SetProtocol(const char *name, const char *value) { SetProtocol(name, StrPtr(value)); }
    // "name=value": split at the first '='; without one, a name with an empty
    // value. An empty name travels as a positional argument.
    void SetProtocolNameValue(const char *nameValue);
    // The protocol variables in wire form.
    const StrPtr &GetProtocolBytes() const;

    const RpcDispatcher *GetDispatcher() const { return dispatcher; }

    // The built-in table (compress1, compress2, echo, flush1, flush2,
    // protocol, release, release2), for a table that wraps them.
    static const RpcDispatch *Builtins();

private:
    int mode;
    RpcDispatcher *dispatcher;
    NetEndPoint *endpoint;
    StrBuf address;
    RpcSendBuffer *protocol;
};
