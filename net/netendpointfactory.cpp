/*
 * Parses the address text once, picks the endpoint class from the effective transport and stores
 * the parse in the new endpoint.
 */
#include "net/netendpoint.h"

#include "lib/support/error.h"
#include "net/netportparser.h"
#include "net/netsslendpoint.h"
#include "net/netstdioendpoint.h"
#include "net/nettcpendpoint.h"

NetEndPoint *NetEndPoint::Create(const StrPtr &text, Error *e)
{
    NetPortParser address(text);
    NetEndPoint *endpoint;
    if (address.IsRsh() || address.IsJsh())
        endpoint = new NetStdioEndPoint(address.IsJsh(), e);
    else if (address.IsSsl())
        endpoint = new NetSslEndPoint(e);
    else
        endpoint = new NetTcpEndPoint(e);
    // Done even when the constructor left an error in e.
    endpoint->SetPortParser(address);
    return endpoint;
}
