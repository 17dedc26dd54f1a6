/*
 * Checks how NetAddrInfo turns host and service texts into a resolver request and how it keeps the
 * answer or the error. A resolver hook sits between the two: the fixture's hook notes the
 * arguments and lets the real lookup go on, while the failure test's hook answers with an error
 * code of its own. The hook is global, so whoever installs it must remove it before the objects it
 * captured go away.
 */
#include "net/netaddrinfo.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuf.h"
#include "platform/error.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netaddrinfo_test {

// EF_NEWLINE ends the text with a line break, which is why the failure test appends "\n" to the
// text it expects.
std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out, Error::EF_NEWLINE);
    return out.Text();
}

// Records what the resolver was asked.
class Asked : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::SetResolverHook([this](const char *node, const char *service, int family, int flags, int &,
                                     std::vector<plat::SockAddrStorage> &) {
            // A null pointer is recorded as "(none)", because a std::string cannot be built from
            // one; this keeps "no host" distinct from an empty host.
            nodes.push_back(node ? node : "(none)");
            services.push_back(service ? service : "(none)");
            families.push_back(family);
            flagsSeen.push_back(flags);
            // False means the hook did not answer, so the lookup proceeds normally and the tests
            // get real addresses.
            return false;
        });
    }
    // The hook holds a pointer to this fixture and must be gone before the fixture is destroyed.
    void TearDown() override { plat::SetResolverHook(nullptr); }

    // The four lists grow together, so one index describes one request.
    std::vector<std::string> nodes, services;
    std::vector<int> families, flagsSeen;
};

TEST_F(Asked, EmptyTextsAreNone)
{
    StrBuf host, service("1666");
    NetAddrInfo ai(host, service);
    Error e;
    ASSERT_TRUE(ai.GetAddrInfo(&e)) << Fmt(e);
    EXPECT_EQ(nodes, std::vector<std::string>{"(none)"});
    EXPECT_EQ(services, std::vector<std::string>{"1666"});
    // Without SetFamily and SetFlags the request goes out with an unspecified family and no flags.
    EXPECT_EQ(families[0], plat::WS_AF_UNSPEC);
    EXPECT_EQ(flagsSeen[0], 0);
    EXPECT_NE(ai.Begin(), nullptr);
    EXPECT_EQ(ai.GetError(), 0);

    StrBuf loop("127.0.0.1"), none;
    NetAddrInfo only(loop, none);
    // Both setters have to run before GetAddrInfo, which passes their values on.
    only.SetFamily(plat::WS_AF_INET);
    only.SetFlags(plat::WS_AI_ALL);
    ASSERT_TRUE(only.GetAddrInfo(&e));
    EXPECT_EQ(nodes[1], "127.0.0.1");
    EXPECT_EQ(services[1], "(none)");
    EXPECT_EQ(families[1], plat::WS_AF_INET);
    EXPECT_EQ(flagsSeen[1], plat::WS_AI_ALL);
    ASSERT_NE(only.Begin(), nullptr);
    EXPECT_EQ(only.Begin()->family, plat::WS_AF_INET);
    EXPECT_EQ(only.Begin()->sockType, plat::WS_SOCK_STREAM);
}

TEST_F(Asked, ViewsIntoLongerTextsAreCut)
{
    const char text[] = "127.0.0.1:1666";
    // The host view is followed by ":1666" and has no terminator of its own. The resolver takes C
    // strings, so without a cut copy it would be asked for the whole text.
    NetAddrInfo ai(StrPtr(text, 9), StrPtr(text + 10, 4));
    Error e;
    ASSERT_TRUE(ai.GetAddrInfo(&e)) << Fmt(e);
    EXPECT_EQ(nodes[0], "127.0.0.1");
    EXPECT_EQ(services[0], "1666");
}

TEST_F(Asked, ASecondRequestReplacesTheFirst)
{
    StrBuf host("127.0.0.1"), service("1");
    NetAddrInfo ai(host, service);
    Error e;
    ASSERT_TRUE(ai.GetAddrInfo(&e));
    ASSERT_TRUE(ai.GetAddrInfo(&e));
    // Both calls reached the resolver, so the holder does not reuse its first answer.
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_NE(ai.Begin(), nullptr);
}

TEST(NetAddrInfoFailure, TheSystemTextIsTheWholeMessage)
{
    for (int code : {plat::WSAHOST_NOT_FOUND, plat::WSATRY_AGAIN}) {
        SCOPED_TRACE(code);
        plat::SetResolverHook([code](const char *, const char *, int, int, int &c,
                                     std::vector<plat::SockAddrStorage> &) {
            // Setting the code and returning true answers the request with a failure, with no real
            // lookup.
            c = code;
            return true;
        });
        StrBuf host("nowhere"), service("1666");
        NetAddrInfo ai(host, service);
        Error e;
        // Cleared so that the code read back below must have been set by GetAddrInfo.
        plat::WSASetLastError(0);
        EXPECT_FALSE(ai.GetAddrInfo(&e));
        EXPECT_EQ(ai.GetError(), code);
        EXPECT_EQ(ai.Begin(), nullptr);
        EXPECT_EQ(plat::WSAGetLastError(), code);
        StrBuf text;
        Error::SysErrorText(text, code);
        EXPECT_EQ(Fmt(e), std::string(text.Text()) + "\n");
        EXPECT_TRUE(e.CheckId(MsgRpc::NameResolve));
        EXPECT_EQ(e.GetGeneric(), EV_COMM);
        // There is no fixture here to remove the hook, so each round does it.
        plat::SetResolverHook(nullptr);
    }
    StrBuf text;
    Error::SysErrorText(text, plat::WSAHOST_NOT_FOUND);
    EXPECT_STREQ(text.Text(), "No such host is known.");
}

TEST(NetAddrInfoFailure, AnUnansweredHolderFreesNothing)
{
    StrBuf host("x"), service("y");
    // GetAddrInfo is not called, so the destructor runs on a holder that has no address list.
    NetAddrInfo ai(host, service);
    EXPECT_EQ(ai.Begin(), nullptr);
    EXPECT_EQ(ai.GetError(), 0);
}

} // namespace netaddrinfo_test
