// One name-resolution request and its answer: the host and service texts, the
// hints given to the resolver and the list of addresses it returned.
//
//   NetAddrInfo ai(host, port);
//   ai.SetFamily(plat::WS_AF_INET);
//   if (!ai.GetAddrInfo(e)) return;
//   for (const plat::AddrInfo *a = ai.Begin(); a; a = a->next) ...
#pragma once

#include "lib/support/strbuf.h"

class Error;

namespace plat {
struct AddrInfo;
}

class NetAddrInfo {
public:
    // Borrows both texts: the caller keeps them alive.
    NetAddrInfo(const StrPtr &host, const StrPtr &service);
    ~NetAddrInfo();
    NetAddrInfo(const NetAddrInfo &) = delete;
    NetAddrInfo &operator=(const NetAddrInfo &) = delete;

    // Hints: family (Winsock numbers) and resolver flags (WS_AI_ bits).
    void SetFamily(int family) { hintFamily = family; }
    void SetFlags(int flags) { hintFlags = flags; }
    int GetFamily() const { return hintFamily; }
    int GetFlags() const { return hintFlags; }

    // Runs the request; an earlier answer is freed first. An empty host or
    // service is passed as none. On failure e holds the system's text for the
    // resolver's code, which is also the thread's Winsock error.
    bool GetAddrInfo(Error *e);

    // The resolver's answer to the last request (0 success).
    int GetError() const { return error; }
    // The first entry of the answer, or null.
    const plat::AddrInfo *Begin() const { return result; }

    const StrPtr &Host() const { return host; }
    const StrPtr &Service() const { return service; }

private:
    plat::AddrInfo *result;
    int hintFlags;
    int hintFamily;
    StrPtr host;
    StrPtr service;
    int error;
};
