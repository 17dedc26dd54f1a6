/*
 * Plants an error code where the platform layer keeps it, lets Error read it back, and compares
 * the formatted text, message id, severity and dictionary variables. System codes go through
 * plat::SetLastError or errno, network codes through plat::WSASetLastError or NetSetLastError.
 * Code and call are linked just by that stored value, so the planting has to come right before the
 * call under test. Small helpers turn StrPtr results into std::string, which gtest can compare and
 * print.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "platform/error.h"

namespace errorsys_test {

std::string Text(const StrPtr &s)
{
    // The length is passed along, so the copy does not depend on a terminating null.
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Text(out);
}

std::string Arg(const Error &e, const char *name)
{
    StrPtr *value = e.GetDict()->GetVar(name);
    // The marker keeps a variable that was not set apart from one that is set but empty.
    return value ? Text(*value) : std::string("<unset>");
}

TEST(SysError, SystemCodesGiveTheirTexts)
{
    struct Case {
        uint32_t code;
        const char *text;
    };
    const Case cases[] = {
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {32, "The process cannot access the file because it is being used by another process."},
        {109, "The pipe has been ended."},
    };
    for (const Case &c : cases) {
        Error e;
        plat::SetLastError(c.code);
        e.SysError("open for read", StrPtr("C:/ws/a b.txt"));
        EXPECT_EQ(Fmt(e), std::string("open for read: C:/ws/a b.txt: ") + c.text);
        EXPECT_EQ(e.GetId(0)->code, static_cast<int>(0x33210001));
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(e.GetGeneric(), EV_FAULT);
        EXPECT_EQ(Arg(e, "errmsg"), c.text);

        // Starting with old content shows that SysErrorText replaces the buffer instead of
        // appending to it.
        StrBuf text("old");
        Error::SysErrorText(text, static_cast<int>(c.code));
        EXPECT_EQ(Text(text), c.text);
    }

    // The C-text form reads the last error before anything else.
    Error e;
    plat::SetLastError(5);
    e.SysError("registry", "create key");
    EXPECT_EQ(Fmt(e), "registry: create key: Access is denied.");
}

TEST(SysError, SpecialCodes)
{
    StrBuf text;
    // Code 0 makes SysErrorText fall back on errno, so EMFILE decides the first text. With errno
    // cleared as well, 0 is reported as success.
    errno = EMFILE;
    Error::SysErrorText(text, 0);
    EXPECT_EQ(Text(text), "The system cannot open the file.");
    errno = 0;
    Error::SysErrorText(text, 0);
    EXPECT_EQ(Text(text), "The operation completed successfully.");
    Error::SysErrorText(text, 987654);
    EXPECT_EQ(Text(text), "Unknown system error 987654.");

    plat::SetLastError(3);
    Error::LastSysErrorText(text);
    EXPECT_EQ(Text(text), "The system cannot find the path specified.");
}

TEST(NetError, WinsockCodes)
{
    struct Case {
        int code;
        int id;
        const char *text;
    };
    // Codes below 10000 take the system message, as 5 gives "Access is denied." Known Winsock
    // codes add their symbolic name. Unknown ones are shown less 10000, so 10500 becomes 500 and
    // 10113 becomes 113.
    const Case cases[] = {
        {10060, 0x3326001A,
         "connect: host:1666: A connection attempt failed because the connected party did not properly respond "
         "after a period of time, or established connection failed because connected host has failed to "
         "respond., WSAETIMEDOUT"},
        {10061, 0x3326001A,
         "connect: host:1666: No connection could be made because the target machine actively refused it., "
         "WSAECONNREFUSED"},
        {11001, 0x3326001A, "connect: host:1666: No such host is known., WSAHOST_NOT_FOUND"},
        {10500, 0x33260004, "connect: host:1666: unknown network error 500"},
        {10113, 0x33260004, "connect: host:1666: unknown network error 113"},
        {5, 0x33210001, "connect: host:1666: Access is denied."},
        {2, 0x33210001, "connect: host:1666: The system cannot find the file specified."},
    };
    for (const Case &c : cases) {
        Error e;
        plat::WSASetLastError(c.code);
        // With the system error at 0, the expected text can come from the Winsock code alone, even
        // for 5 and 2.
        plat::SetLastError(0);
        e.NetError("connect", StrPtr("host:1666"));
        EXPECT_EQ(Fmt(e), c.text) << c.code;
        EXPECT_EQ(e.GetId(0)->code, c.id) << c.code;
    }

    // A Winsock code without a name: errstr "NO_ERROR".
    Error e;
    NetSetLastError(10006);
    e.NetError("send", "socket");
    EXPECT_EQ(Arg(e, "errstr"), "NO_ERROR");
    EXPECT_EQ(e.GetGeneric(), EV_COMM);

    Error named;
    NetSetLastError(10061);
    named.NetError("accept", "x");
    EXPECT_EQ(Arg(named, "errstr"), "WSAECONNREFUSED");
    // A code with a symbolic name is carried by errstr, and no errno variable is set.
    EXPECT_EQ(Arg(named, "errno"), "<unset>");
}

TEST(NetError, SecondOperationAndLastError)
{
    Error e;
    NetSetLastError(10054);
    // NetError2 stores its arguments under operation2 and arg2, and its text leaves out the
    // symbolic name that NetError adds.
    e.NetError2("recv", "peer");
    EXPECT_EQ(Fmt(e), "recv: peer: An existing connection was forcibly closed by the remote host.");
    EXPECT_EQ(e.GetId(0)->code, static_cast<int>(0x33210009));
    EXPECT_EQ(Arg(e, "operation2"), "recv");
    EXPECT_EQ(Arg(e, "arg2"), "peer");

    EXPECT_TRUE(NetHasLastError());
    // Building the error did not consume the code, so LastNetErrorText can still read 10054.
    EXPECT_EQ(NetLastError(), 10054);
    StrBuf text;
    Error::LastNetErrorText(text);
    EXPECT_EQ(Text(text), "An existing connection was forcibly closed by the remote host.");
    NetSetLastError(0);
    EXPECT_FALSE(NetHasLastError());
}

} // namespace errorsys_test
