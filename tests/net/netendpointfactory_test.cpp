/*
 * Checks that the address text alone decides which endpoint class NetEndPoint::Create returns, and
 * that RpcService holds the endpoint it was last given. The first test walks a table of addresses
 * and uses dynamic_cast to see the concrete class behind the base pointer. The second takes one
 * service from no endpoint to a stdio command and then to a TLS address. Neither test listens,
 * accepts or connects, so the hosts in the addresses need not exist.
 */
#include "net/netendpoint.h"

#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "net/netportparser.h"
#include "net/netsslendpoint.h"
#include "net/netstdioendpoint.h"
#include "net/nettcpendpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace netendpointfactory_test {

enum Kind { STDIO, JSH, TCP, SSL };

TEST(NetEndPointFactoryTest, ChoosesTheEndpointByPrefix)
{
    struct Case {
        const char *address;
        Kind kind;
        const char *host;
    };
    // In "tcpx:server:1666" no known transport matches, so everything before the last colon,
    // "tcpx:server", becomes the host and the plain TCP endpoint is chosen. The upper-case SSL row
    // shows that the case of that prefix does not matter.
    const Case cases[] = {
        { "rsh:server -i", STDIO, "server -i" },
        { "jsh", JSH, "jsh" },
        { "jsh:server", JSH, "server" },
        { "ssl:server:1666", SSL, "server" },
        { "ssl6:[::1]:1666", SSL, "::1" },
        { "SSL:server:1666", SSL, "server" },
        { "server:1666", TCP, "server" },
        { "tcp6:[::1]:1666", TCP, "::1" },
        { "1666", TCP, "" },
        { "tcpx:server:1666", TCP, "tcpx:server" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        Error e;
        std::unique_ptr<NetEndPoint> endpoint(NetEndPoint::Create(StrPtr(c.address), &e));
        ASSERT_NE(endpoint, nullptr);
        EXPECT_TRUE(endpoint->GetPortParser() == NetPortParser(StrPtr(c.address)));
        EXPECT_EQ(std::string(endpoint->GetPortParser().Host().Text()), c.host);
        // rsh and jsh share one class, so this cast is null for the network kinds and IsJsh has to
        // tell the two stdio kinds apart.
        auto *stdio = dynamic_cast<NetStdioEndPoint *>(endpoint.get());
        switch (c.kind) {
        case STDIO:
        case JSH:
            ASSERT_NE(stdio, nullptr);
            EXPECT_TRUE(endpoint->IsStdio());
            EXPECT_EQ(stdio->IsJsh(), c.kind == JSH);
            EXPECT_EQ(std::string(endpoint->GetListenAddress(0)->Text()), "unknown");
            EXPECT_EQ(std::string(endpoint->GetHost()->Text()), "");
            EXPECT_FALSE(e.Test());
            break;
        case TCP:
            EXPECT_EQ(stdio, nullptr);
            EXPECT_NE(dynamic_cast<NetTcpEndPoint *>(endpoint.get()), nullptr);
            EXPECT_FALSE(endpoint->IsStdio());
            EXPECT_FALSE(e.Test());
            break;
        case SSL:
            EXPECT_NE(dynamic_cast<NetSslEndPoint *>(endpoint.get()), nullptr);
            EXPECT_FALSE(endpoint->IsStdio());
            EXPECT_TRUE(endpoint->IsSsl());
            EXPECT_FALSE(e.Test());
            break;
        }
    }
}

TEST(NetEndPointFactoryTest, ServiceKeepsTheEndpointAndItsAddress)
{
    RpcService service;
    // Without an endpoint the service answers null, unlike the text "unknown" that a stdio
    // endpoint gives further down.
    EXPECT_EQ(service.GetListenAddress(0), nullptr);
    Error e;
    service.SetEndpoint("rsh:cat", &e);
    EXPECT_FALSE(e.Test());
    ASSERT_NE(service.GetEndpoint(), nullptr);
    EXPECT_TRUE(service.GetEndpoint()->IsStdio());
    EXPECT_EQ(std::string(service.GetAddress().Text()), "rsh:cat");
    EXPECT_EQ(std::string(service.GetListenAddress(0)->Text()), "unknown");
    // The buffer starts with text so that a length of 0 proves GetFingerprint empties it when
    // there is no fingerprint to give.
    StrBuf fingerprint("old");
    service.GetFingerprint(fingerprint);
    EXPECT_EQ(fingerprint.Length(), 0);

    // A TLS address replaces the endpoint; nothing is listened on or read yet.
    Error ssl;
    service.SetEndpoint("ssl:127.0.0.1:1", &ssl);
    EXPECT_FALSE(ssl.Test());
    ASSERT_NE(service.GetEndpoint(), nullptr);
    EXPECT_TRUE(service.GetEndpoint()->IsSsl());
    EXPECT_EQ(std::string(service.GetAddress().Text()), "ssl:127.0.0.1:1");
    service.GetFingerprint(fingerprint);
    EXPECT_EQ(fingerprint.Length(), 0);
}

} // namespace netendpointfactory_test
