/*
 * Resolves a host and service to a list of stream-socket addresses through the system resolver.
 * The object owns the list: it is freed by the next request or by the destructor, so pointers from
 * Begin() last no longer than that.
 */
#include "net/netaddrinfo.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "platform/error.h"
#include "platform/socket.h"

NetAddrInfo::NetAddrInfo(const StrPtr &host, const StrPtr &service)
    : result(nullptr), hintFlags(0), hintFamily(plat::WS_AF_UNSPEC), host(host), service(service), error(0)
{
}

NetAddrInfo::~NetAddrInfo()
{
    if (result)
        plat::FreeAddrInfo(result);
}

bool NetAddrInfo::GetAddrInfo(Error *e)
{
    // The texts may be views into longer buffers: give the resolver its own
    // terminated copies.
    StrBuf hostText(host);
    StrBuf serviceText(service);

    if (result) {
        plat::FreeAddrInfo(result);
        result = nullptr;
    }

    plat::AddrInfo hints{};
    hints.flags = hintFlags;
    hints.family = hintFamily;
    hints.sockType = plat::WS_SOCK_STREAM;
    hints.protocol = 0;

    int rc = plat::GetAddrInfo(hostText.Length() ? hostText.Text() : nullptr,
                               serviceText.Length() ? serviceText.Text() : nullptr, &hints, &result);
    // Set before the error text is built, so the code is also there for callers that read the
    // Winsock error.
    plat::WSASetLastError(rc);
    error = rc;
    if (rc == 0)
        return true;

    // Keeps the destructor from freeing whatever a failed call left here.
    result = nullptr;
    StrBuf text;
    Error::SysErrorText(text, rc);
    e->Set(MsgRpc::NameResolve) << text;
    return false;
}
