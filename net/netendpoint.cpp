/*
 * Supplies endpoint defaults: empty expiration and fingerprint, and the host text as printable
 * address.
 */
#include "net/netendpoint.h"

#include "lib/support/strbuf.h"

NetEndPoint::~NetEndPoint() = default;

void NetEndPoint::GetExpiration(StrBuf &out)
{
    out.Reset();
}

void NetEndPoint::GetPrintableAddress(StrBuf &out)
{
    out.Set(*GetHost());
}

void NetEndPoint::GetFingerprint(StrBuf &out)
{
    out.Reset();
}
