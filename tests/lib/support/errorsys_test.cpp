#include "lib/support/error.h"

#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out, Error::EF_NEWLINE);
    return out.Text();
}

TEST(ErrorSys, NetErrorForms)
{
    struct Case {
        int code;
        const char *text;
        int uniqueCode;
    } cases[] = {
        // A named Winsock code: its text and its constant's name.
        {10060, "connect: h:1: A connection attempt failed because the connected party did not properly respond "
                "after a period of time, or established connection failed because connected host has failed to "
                "respond. , WSAETIMEDOUT\n",
         26},
        {11001, "connect: h:1: No such host is known. , WSAHOST_NOT_FOUND\n", 26},
        // In the named range without a name.
        {10006, "connect: h:1: , NO_ERROR\n", 26},
        // Between the ranges: no text, the number less 10000.
        {10500, "connect: h:1: unknown network error 500\n", 4},
        // Not a Winsock code: the system's message.
        {5, "connect: h:1: Access is denied. \n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        plat::WSASetLastError(c.code);
        Error e;
        e.NetError("connect", "h:1");
        EXPECT_EQ(Fmt(e), c.text);
        ASSERT_EQ(e.GetErrorCount(), 1);
        EXPECT_EQ(e.GetId(0)->SubCode(), c.uniqueCode);
        EXPECT_EQ(e.GetId(0)->SubSystem(), 0);
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
    }
}

TEST(ErrorSys, CodesOfTheMessages)
{
    EXPECT_EQ(static_cast<uint32_t>(MsgOs::Sys.code), 0x33210001u);
    EXPECT_EQ(static_cast<uint32_t>(MsgOs::Net2.code), 0x33210009u);
    EXPECT_EQ(static_cast<uint32_t>(MsgOs::Net.code), 0x3326001Au);
    EXPECT_EQ(static_cast<uint32_t>(MsgOs::NetUnknown.code), 0x33260004u);
}

TEST(ErrorSys, SysErrorReadsTheLastError)
{
    plat::SetLastError(2);
    plat::WSASetLastError(10061);
    Error e;
    e.SysError("open for read", "C:\\x");
    EXPECT_EQ(Fmt(e), "open for read: C:\\x: The system cannot find the file specified. \n");
    EXPECT_EQ(e.GetGeneric(), 33);
}

TEST(ErrorSys, TwoNetworkFailuresKeepTheirValues)
{
    Error e;
    plat::WSASetLastError(10061);
    e.NetError2("connect (IPv6)", "[::1]:9");
    plat::WSASetLastError(10065);
    e.NetError("connect", "127.0.0.1:9");
    EXPECT_EQ(Fmt(e),
              "connect: 127.0.0.1:9: A socket operation was attempted to an unreachable host. , WSAEHOSTUNREACH\n"
              "connect (IPv6): [::1]:9: No connection could be made because the target machine actively refused "
              "it. \n");
}

TEST(ErrorSys, Texts)
{
    StrBuf out("x");
    Error::SysErrorText(out, 10061);
    EXPECT_STREQ(out.Text(), "No connection could be made because the target machine actively refused it. ");
    Error::SysErrorText(out, 999999);
    EXPECT_STREQ(out.Text(), "");
    // No code while the descriptor table is full.
    errno = EMFILE;
    Error::SysErrorText(out, 0);
    EXPECT_STREQ(out.Text(), "The system cannot open the file. ");
    errno = 0;

    plat::WSASetLastError(10054);
    Error::LastNetErrorText(out);
    EXPECT_STREQ(out.Text(), "An existing connection was forcibly closed by the remote host. ");
    plat::SetLastError(5);
    Error::LastSysErrorText(out);
    EXPECT_STREQ(out.Text(), "Access is denied. ");

    NetSetLastError(10035);
    EXPECT_EQ(NetLastError(), 10035);
    EXPECT_TRUE(NetHasLastError());
    NetSetLastError(0);
    EXPECT_FALSE(NetHasLastError());
}

} // namespace
