#include "net/netendpoint.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "net/netportparser.h"
#include "net/netstdioendpoint.h"
#include "net/nettcpendpoint.h"

namespace {

// The TLS endpoint. Until the TLS transport is built in, an ssl address gets
// a TCP endpoint with an error, so that no connection meant to be encrypted
// is ever made in the clear (the caller checks the error before connecting).
NetEndPoint *NewSslEndPoint(const NetPortParser &address, Error *e)
{
    NetEndPoint *endpoint = new NetTcpEndPoint(e);
    e->Set(MsgRpc::SslNotBuilt) << address.String();
    return endpoint;
}

} // namespace

NetEndPoint *NetEndPoint::Create(const StrPtr &text, Error *e)
{
    NetPortParser address(text);
    NetEndPoint *endpoint;
    if (address.IsRsh() || address.IsJsh())
        endpoint = new NetStdioEndPoint(address.IsJsh(), e);
    else if (address.IsSsl())
        endpoint = NewSslEndPoint(address, e);
    else
        endpoint = new NetTcpEndPoint(e);
    endpoint->SetPortParser(address);
    return endpoint;
}
