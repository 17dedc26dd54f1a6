/*
 * Maps function names to handlers and holds what a connection needs before it starts: mode,
 * endpoint and protocol variables. The service registers the built-in table on construction, so
 * tables added afterwards replace its rows by name. Adding a table updates a hash index at once,
 * and lookups read only that index. Protocol variables are encoded as they are set, into a send
 * buffer whose bytes are handed out as they stand. The service owns its endpoint, dispatcher and
 * protocol buffer, but borrows the function tables.
 */
#include "lib/rpc/rpcservice.h"

#include "lib/rpc/rpc.h"
#include "lib/rpc/rpcbuffer.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/vararray.h"
#include "net/netendpoint.h"

#include <cstdio>
#include <cstring>

namespace {

// The protocol's own functions; every table added later can override them.

// The peer compresses what it sends after this message: inflate from here on,
// answer while our output is still plain, then compress our output too.
void RpcCompress1(Rpc *rpc, Error *e)
{
    rpc->StartRecvCompression(e);
    rpc->InvokeOne("compress2");
    rpc->StartSendCompression(e);
}

// The peer answered our compress1: what follows from it is compressed.
void RpcCompress2(Rpc *rpc, Error *e)
{
    rpc->StartRecvCompression(e);
}

void RpcEcho(Rpc *rpc, Error *e)
{
    StrPtr *arg = rpc->GetVar("arg");
    if (arg)
        std::fwrite(arg->Text(), 1, arg->ULength(), stdout);
    // The newline is written even when the message has no "arg".
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The peer's flow control: hand its himark and fseq straight back.
void RpcFlush1(Rpc *rpc, Error *e)
{
    rpc->CopyVars();
    rpc->Invoke("flush2");
}

void RpcFlush2(Rpc *rpc, Error *e)
{
    rpc->FlushAck();
}

void RpcProtocol(Rpc *rpc, Error *e)
{
    // "server2" wins when both are present; with neither, the protocol level stays as it was.
    StrPtr *level = rpc->GetVar("server2");
    if (!level)
        level = rpc->GetVar("server");
    if (level)
        rpc->SetProtocolLevel(level->Atoi());
}

void RpcRelease(Rpc *rpc, Error *e)
{
    rpc->EndDispatch();
}

const RpcDispatch builtinFunctions[] = {
    { "compress1", RpcCompress1 },
    { "compress2", RpcCompress2 },
    { "echo", RpcEcho },
    { "flush1", RpcFlush1 },
    { "flush2", RpcFlush2 },
    { "protocol", RpcProtocol },
    { "release", RpcRelease },
    { "release2", RpcRelease },
    { nullptr, nullptr }
};

} // namespace

const RpcDispatch *RpcService::Builtins()
{
    return builtinFunctions;
}

RpcDispatcher::RpcDispatcher() : tables(new VarArray) {}

RpcDispatcher::~RpcDispatcher()
{
    delete tables;
}

void RpcDispatcher::Add(const RpcDispatch *table)
{
    tables->Put(const_cast<RpcDispatch *>(table));
    const RpcDispatch *end = table;
    while (end->name)
        ++end;
    // Backwards, so that the first of two rows with one name is the one kept.
    for (const RpcDispatch *row = end; row != table;) {
        --row;
        // Assignment replaces a row from an older table, which is how the newest table wins. The
        // key still views the older table's name string, so even a fully overridden table must
        // stay alive.
        rows[std::string_view(row->name)] = row;
    }
}

const RpcDispatch *RpcDispatcher::Find(const StrPtr &name) const
{
    // The view carries its own length, so the name needs no closing NUL.
    auto found = rows.find(std::string_view(name.Text(), name.Length()));
    return found == rows.end() ? nullptr : found->second;
}

const RpcDispatch *RpcDispatcher::Find(const char *name) const
{
    return Find(StrPtr(name));
}

RpcService::RpcService()
    : mode(RPC_CONNECT), dispatcher(new RpcDispatcher), endpoint(nullptr), protocol(new RpcSendBuffer)
{
    dispatcher->Add(builtinFunctions);
}

RpcService::~RpcService()
{
    delete protocol;
    delete endpoint;
    delete dispatcher;
}

void RpcService::GetFingerprint(StrBuf &out)
{
    out.Clear();
    if (endpoint)
        endpoint->GetFingerprint(out);
    out.Terminate();
}

StrBuf *RpcService::GetListenAddress(int flags)
{
    return endpoint ? endpoint->GetListenAddress(flags) : nullptr;
}

void RpcService::AddTable(const RpcDispatch *table)
{
    dispatcher->Add(table);
}

void RpcService::SetEndpoint(const StrPtr &newAddress, Error *e)
{
    delete endpoint;
    endpoint = NetEndPoint::Create(newAddress, e);
    address.Set(newAddress);
}

void RpcService::SetEndpoint(const char *newAddress, Error *e)
{
    SetEndpoint(StrPtr(newAddress), e);
}

void RpcService::SetEndpoint(NetEndPoint *newEndpoint, const StrPtr &newAddress)
{
    // Handing back the endpoint already held must not delete it, since it is stored again below.
    if (newEndpoint != endpoint)
        delete endpoint;
    endpoint = newEndpoint;
    address.Set(newAddress);
}

void RpcService::Listen(Error *e)
{
    if (!endpoint) {
        e->Set(MsgRpc::Unconn);
        return;
    }
    // The mode changes only once an endpoint exists, and stays RPC_LISTEN even if listening then
    // fails.
    mode = RPC_LISTEN;
    endpoint->Listen(e);
}

void RpcService::SetProtocol(const char *name, const StrPtr &value)
{
    protocol->SetVar(StrPtr(name), value);
}

void RpcService::SetProtocolNameValue(const char *nameValue)
{
    const char *equals = std::strchr(nameValue, '=');
    if (!equals) {
        protocol->SetVar(StrPtr(nameValue), StrPtr());
        return;
    }
    // "a=b=c" gives the name "a", one byte long, and the value "b=c".
    protocol->SetVar(StrPtr(nameValue, static_cast<int>(equals - nameValue)), StrPtr(equals + 1));
}

const StrPtr &RpcService::GetProtocolBytes() const
{
    // The reference is to the service's own buffer, so a later SetProtocol changes what it shows.
    return *protocol->Message();
}
