/*
 * Checks the last-error values, the maps from errno and resolver results to Windows codes, the
 * texts and names of those codes, and the HRESULT conversions. Many tests walk a table of inputs
 * and expected values and print the input when a row fails. The plain map functions are checked by
 * their return value, while the setters built on them are checked by what they leave in the
 * calling thread's error slots. The areas are linked: the codes the maps yield are looked up among
 * the message texts, so a new mapping needs a text as well.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>
#include <thread>

namespace error_test {

// The main thread stores codes, and a second thread must start with zeros in spite of them. That
// thread then stores codes of its own, which must not reach the main thread.
TEST(LastError, IsPerThread)
{
    plat::SetLastError(5);
    plat::WSASetLastError(10061);
    // 99 is neither the expected 0 nor a code stored here, so a value the thread failed to write
    // would show up.
    uint32_t seenError = 99;
    int seenSocket = 99;
    std::thread other([&] {
        seenError = plat::GetLastError();
        seenSocket = plat::WSAGetLastError();
        plat::SetLastError(2);
        plat::WSASetLastError(10060);
    });
    // The thread writes the captured variables without a lock; they may be read only after the
    // join.
    other.join();
    EXPECT_EQ(seenError, 0u);
    EXPECT_EQ(seenSocket, 0);
    EXPECT_EQ(plat::GetLastError(), 5u);
    EXPECT_EQ(plat::WSAGetLastError(), 10061);
}

TEST(LastError, Win32AndSocketCodesAreSeparate)
{
    plat::SetLastError(0);
    // Filling one slot must leave the other alone: the Win32 code stays 0 here, and 10061 survives
    // the ENOENT below.
    plat::WSASetLastErrorFromErrno(ECONNREFUSED);
    EXPECT_EQ(plat::GetLastError(), 0u);
    EXPECT_EQ(plat::WSAGetLastError(), 10061);
    plat::SetLastErrorFromErrno(ENOENT);
    EXPECT_EQ(plat::GetLastError(), 2u);
    EXPECT_EQ(plat::WSAGetLastError(), 10061);
}

TEST(ErrnoMap, Win32Codes)
{
    // The map is many to one: EACCES, EPERM and EISDIR all give 5, so the errno cannot be
    // recovered from the code. On Linux EAGAIN and EWOULDBLOCK are the same number, as are ENOTSUP
    // and EOPNOTSUPP, so the rows of each pair must agree.
    struct {
        int err;
        uint32_t code;
    } const cases[] = {
        {0, 0},          {ENOENT, 2},      {ENOTDIR, 3},       {EACCES, 5},    {EPERM, 5},
        {EISDIR, 5},     {EBADF, 6},       {ENOMEM, 8},        {EMFILE, 4},    {ENFILE, 4},
        {EXDEV, 17},     {EROFS, 19},      {ETXTBSY, 32},      {ENOTSUP, 50},  {EOPNOTSUPP, 50},
        {EINVAL, 87},    {EPIPE, 109},     {ENOSPC, 112},      {EDQUOT, 112},  {ENOSYS, 120},
        {ENOTEMPTY, 145}, {EBUSY, 170},    {EAGAIN, 170},      {EWOULDBLOCK, 170},
        {ENAMETOOLONG, 206}, {EFBIG, 223}, {EINTR, 995},       {ECANCELED, 995},
        {EIO, 1117},     {EMLINK, 1142},   {ENODATA, 1168},    {ETIMEDOUT, 1460},
        {ELOOP, 1921},   {EFAULT, 998},    {ERANGE, 122},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plat::Win32FromErrno(c.err), c.code) << std::strerror(c.err);
    // An errno the table does not know still reports a failure.
    EXPECT_EQ(plat::Win32FromErrno(EKEYREJECTED), plat::ERROR_INTERNAL_ERROR);
}

TEST(ErrnoMap, ExistsAsTheCallDemands)
{
    // EEXIST has two Win32 codes. The default is 183, and a caller can pass 80 as the second
    // argument to get that instead.
    EXPECT_EQ(plat::Win32FromErrno(EEXIST), 183u);
    EXPECT_EQ(plat::Win32FromErrno(EEXIST, plat::ERROR_FILE_EXISTS), 80u);
    EXPECT_EQ(plat::SetLastErrorFromErrno(EEXIST, plat::ERROR_FILE_EXISTS), 80u);
    EXPECT_EQ(plat::GetLastError(), 80u);
    errno = ENOENT;
    // Without an argument the setter reads errno itself, so no call that may change errno should
    // come between the failure and this one.
    EXPECT_EQ(plat::SetLastErrorFromErrno(), 2u);
    EXPECT_EQ(plat::GetLastError(), 2u);
}

TEST(ErrnoMap, WinsockCodes)
{
    // The same errno can differ from the Win32 table: EPIPE is 10054 here and 109 there, EAGAIN
    // 10035 and 170. EINPROGRESS gives 10035 (would block), the code Winsock reports for a
    // non-blocking connect under way, and not its namesake 10036. ENOMEM keeps the Win32 code 8.
    struct {
        int err;
        int code;
    } const cases[] = {
        {0, 0},
        {EINTR, 10004},         {EBADF, 10009},        {EACCES, 10013},       {EFAULT, 10014},
        {EINVAL, 10022},        {EMFILE, 10024},       {EWOULDBLOCK, 10035},  {EAGAIN, 10035},
        {EINPROGRESS, 10035},   {EALREADY, 10037},     {ENOTSOCK, 10038},     {EMSGSIZE, 10040},
        {ENOPROTOOPT, 10042},   {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
        {ENETDOWN, 10050},      {ENETUNREACH, 10051},  {ECONNABORTED, 10053}, {ECONNRESET, 10054},
        {EPIPE, 10054},         {ENOBUFS, 10055},      {EISCONN, 10056},      {ENOTCONN, 10057},
        {ESHUTDOWN, 10058},     {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},
        {EHOSTUNREACH, 10065},  {ENOMEM, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plat::WinsockFromErrno(c.err), c.code) << std::strerror(c.err);
    // An errno outside the table must still yield a failure code, never 0.
    EXPECT_EQ(plat::WinsockFromErrno(EKEYREJECTED), plat::WSASYSCALLFAILURE);
}

TEST(ErrnoMap, ResolverCodes)
{
    // Some rows meet the errno map: EAI_FAMILY gives the code of EAFNOSUPPORT, EAI_BADFLAGS that
    // of EINVAL and EAI_MEMORY that of ENOMEM.
    struct {
        int gai;
        int code;
    } const cases[] = {
        {0, 0},
        {EAI_NONAME, 11001},  {EAI_AGAIN, 11002},    {EAI_FAIL, 11003},   {EAI_NODATA, 11004},
        {EAI_FAMILY, 10047},  {EAI_SOCKTYPE, 10044}, {EAI_SERVICE, 10109}, {EAI_BADFLAGS, 10022},
        {EAI_MEMORY, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plat::WinsockFromGai(c.gai), c.code) << gai_strerror(c.gai);
    // EAI_SYSTEM means that the cause is in errno, so the result goes through the errno map:
    // ECONNREFUSED becomes 10061.
    errno = ECONNREFUSED;
    EXPECT_EQ(plat::WinsockFromGai(EAI_SYSTEM), 10061);
    EXPECT_EQ(plat::WSASetLastErrorFromGai(EAI_NONAME), 11001);
    EXPECT_EQ(plat::WSAGetLastError(), 11001);
}

// Whatever code the maps produce can be shown to the user.
TEST(ErrnoMap, EveryMappedCodeHasAText)
{
    // 0 to 133 spans the Linux errno values. Numbers the maps do not know take the fallback codes,
    // which need a text too.
    for (int err = 0; err < 134; ++err) {
        uint32_t code = plat::Win32FromErrno(err);
        EXPECT_NE(plat::SystemMessageText(code), nullptr) << "errno " << err << " -> " << code;
        int sock = plat::WinsockFromErrno(err);
        EXPECT_NE(plat::SystemMessageText(static_cast<uint32_t>(sock)), nullptr)
            << "errno " << err << " -> " << sock;
    }
    // -999 is no resolver code and exercises the fallback.
    for (int gai : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_ADDRFAMILY, EAI_FAMILY,
                    EAI_SOCKTYPE, EAI_SERVICE, EAI_BADFLAGS, EAI_MEMORY, EAI_OVERFLOW, -999})
        EXPECT_NE(plat::SystemMessageText(static_cast<uint32_t>(plat::WinsockFromGai(gai))), nullptr)
            << gai;
}

TEST(Messages, SystemTexts)
{
    // The stored texts carry no line end or trailing space; FormatSystemMessage adds the ending.
    struct {
        uint32_t code;
        const char *text;
    } const cases[] = {
        {0, "The operation completed successfully."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {32, "The process cannot access the file because it is being used by another process."},
        {53, "The network path was not found."},
        {80, "The file exists."},
        {87, "The parameter is incorrect."},
        {123, "The filename, directory name, or volume label syntax is incorrect."},
        {183, "Cannot create a file when that file already exists."},
        {231, "All pipe instances are busy."},
        {234, "More data is available."},
        {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
        {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
        {10054, "An existing connection was forcibly closed by the remote host."},
        {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
        {10061, "No connection could be made because the target machine actively refused it."},
        {11001, "No such host is known."},
    };
    for (const auto &c : cases) {
        const char *text = plat::SystemMessageText(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_STREQ(text, c.text);
    }
    // A code without a text gives null, not an empty string, and this holds for gaps within the
    // Winsock range too.
    EXPECT_EQ(plat::SystemMessageText(7), nullptr);
    EXPECT_EQ(plat::SystemMessageText(10006), nullptr);
    EXPECT_EQ(plat::SystemMessageText(10500), nullptr);
}

TEST(Messages, FormattedLikeTheSystem)
{
    std::string text;
    // The flag chooses the ending: false appends CR LF, true a single space. The type of the last
    // argument selects narrow or wide output.
    ASSERT_TRUE(plat::FormatSystemMessage(5, false, text));
    EXPECT_EQ(text, "Access is denied.\r\n");
    ASSERT_TRUE(plat::FormatSystemMessage(5, true, text));
    EXPECT_EQ(text, "Access is denied. ");
    std::u16string wide;
    ASSERT_TRUE(plat::FormatSystemMessage(2, true, wide));
    EXPECT_EQ(wide, u"The system cannot find the file specified. ");

    plat::SetLastError(0);
    // On failure the output must keep its old content, and the last error tells that no message
    // was found.
    text = "untouched";
    EXPECT_FALSE(plat::FormatSystemMessage(0xDEADu, true, text));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_MR_MID_NOT_FOUND);
}

// The names of the Winsock codes with a name, in order of their values.
TEST(Messages, WinsockNames)
{
    const char *const named[] = {
        "WSAEINTR", "WSAEBADF", "WSAEACCES", "WSAEFAULT", "WSAEINVAL", "WSAEMFILE",
        "WSAEWOULDBLOCK", "WSAEINPROGRESS", "WSAEALREADY", "WSAENOTSOCK", "WSAEDESTADDRREQ",
        "WSAEMSGSIZE", "WSAEPROTOTYPE", "WSAENOPROTOOPT", "WSAEPROTONOSUPPORT",
        "WSAESOCKTNOSUPPORT", "WSAEOPNOTSUPP", "WSAEPFNOSUPPORT", "WSAEAFNOSUPPORT",
        "WSAEADDRINUSE", "WSAEADDRNOTAVAIL", "WSAENETDOWN", "WSAENETUNREACH", "WSAENETRESET",
        "WSAECONNABORTED", "WSAECONNRESET", "WSAENOBUFS", "WSAEISCONN", "WSAENOTCONN",
        "WSAESHUTDOWN", "WSAETOOMANYREFS", "WSAETIMEDOUT", "WSAECONNREFUSED", "WSAELOOP",
        "WSAENAMETOOLONG", "WSAEHOSTDOWN", "WSAEHOSTUNREACH", "WSAENOTEMPTY", "WSAEPROCLIM",
        "WSAEUSERS", "WSAEDQUOT", "WSAESTALE", "WSAEREMOTE", "WSASYSNOTREADY",
        "WSAVERNOTSUPPORTED", "WSANOTINITIALISED", "WSAEDISCON", "WSAENOMORE", "WSAECANCELLED",
        "WSAEINVALIDPROCTABLE", "WSAEINVALIDPROVIDER", "WSAEPROVIDERFAILEDINIT",
        "WSASYSCALLFAILURE", "WSASERVICE_NOT_FOUND", "WSATYPE_NOT_FOUND", "WSA_E_NO_MORE",
        "WSA_E_CANCELLED", "WSAEREFUSED",
    };
    // Index of the name expected next. It advances only when a code has a name, so a missing,
    // extra or swapped name puts the rest out of step.
    size_t next = 0;
    for (int code = 10001; code <= 10112; ++code) {
        const char *name = plat::WinsockErrorName(code);
        if (!name)
            continue;
        // Stops the test before a surplus name would index past the end of the table.
        ASSERT_LT(next, std::size(named));
        EXPECT_STREQ(name, named[next]) << code;
        EXPECT_NE(plat::SystemMessageText(static_cast<uint32_t>(code)), nullptr) << code;
        ++next;
    }
    // Catches names missing at the end, which the loop alone would not notice.
    EXPECT_EQ(next, std::size(named));
    // The loop checks the order only; these lines tie names to their numbers.
    EXPECT_STREQ(plat::WinsockErrorName(10004), "WSAEINTR");
    EXPECT_STREQ(plat::WinsockErrorName(10035), "WSAEWOULDBLOCK");
    EXPECT_STREQ(plat::WinsockErrorName(10071), "WSAEREMOTE");
    EXPECT_STREQ(plat::WinsockErrorName(10112), "WSAEREFUSED");
    EXPECT_EQ(plat::WinsockErrorName(10006), nullptr);

    // 11001 to 11033 are all named.
    for (int code = 11001; code <= 11033; ++code) {
        EXPECT_NE(plat::WinsockErrorName(code), nullptr) << code;
        EXPECT_NE(plat::SystemMessageText(static_cast<uint32_t>(code)), nullptr) << code;
    }
    EXPECT_STREQ(plat::WinsockErrorName(11001), "WSAHOST_NOT_FOUND");
    EXPECT_STREQ(plat::WinsockErrorName(11002), "WSATRY_AGAIN");
    // The misspelling is the one in the Windows headers and has to stay.
    EXPECT_STREQ(plat::WinsockErrorName(11024), "WSA_QOS_EUNKOWNPSOBJ");
    EXPECT_STREQ(plat::WinsockErrorName(11033), "WSA_IPSEC_NAME_POLICY_ERROR");
    // The first number after the named range, and then a Win32 code that is not a Winsock one:
    // both give null.
    EXPECT_EQ(plat::WinsockErrorName(11034), nullptr);
    EXPECT_EQ(plat::WinsockErrorName(5), nullptr);
}

TEST(HResult, FromWin32)
{
    // Zero must stay S_OK and not become 0x80070000, which would read as a failure.
    EXPECT_EQ(plat::HResultFromWin32(0), plat::S_OK);
    // The code goes into the low 16 bits below 0x8007. In the same way 87 (0x57) becomes
    // 0x80070057, which is E_INVALIDARG, and 1113 (0x459) becomes 0x80070459.
    EXPECT_EQ(static_cast<uint32_t>(plat::HResultFromWin32(5)), 0x80070005u);
    EXPECT_EQ(plat::HResultFromWin32(87), plat::E_INVALIDARG);
    EXPECT_EQ(plat::HResultFromWin32(14), plat::E_OUTOFMEMORY);
    EXPECT_EQ(static_cast<uint32_t>(plat::HResultFromWin32(1113)), 0x80070459u);
    EXPECT_EQ(static_cast<uint32_t>(plat::HResultFromWin32(0x189)), 0x80070189u);
    EXPECT_EQ(static_cast<uint32_t>(plat::HResultFromWin32(1722)), 0x800706BAu);
    // Already an HRESULT: unchanged.
    EXPECT_EQ(plat::HResultFromWin32(0x80004005u), plat::E_FAIL);

    uint32_t code = 0;
    // The way back takes the low 16 bits, here 0x20, which is 32. It refuses values without the
    // 0x8007 prefix, such as E_FAIL (0x80004005), and S_OK too, so success does not make the round
    // trip.
    EXPECT_TRUE(plat::Win32FromHResult(plat::MakeHResult(0x80070020), &code));
    EXPECT_EQ(code, 32u);
    EXPECT_FALSE(plat::Win32FromHResult(plat::E_FAIL, &code));
    EXPECT_FALSE(plat::Win32FromHResult(plat::S_OK, &code));

    EXPECT_TRUE(plat::Failed(plat::E_ABORT));
    // S_FALSE is 1: the top bit decides between success and failure, not a comparison with zero.
    EXPECT_TRUE(plat::Succeeded(plat::S_FALSE));

    plat::SetLastError(0);
    // With no last error recorded the result is E_FAIL and not S_OK, so a caller on its failure
    // path never returns success by accident.
    EXPECT_EQ(plat::HResultFromLastError(), plat::E_FAIL);
    plat::SetLastError(2);
    EXPECT_EQ(static_cast<uint32_t>(plat::HResultFromLastError()), 0x80070002u);
}

TEST(HResult, Messages)
{
    EXPECT_EQ(plat::HResultMessage(plat::S_OK), "The operation completed successfully.");
    EXPECT_EQ(plat::HResultMessage(plat::E_FAIL), "Unspecified error");
    EXPECT_EQ(plat::HResultMessage(plat::E_NOTIMPL), "Not implemented");
    EXPECT_EQ(plat::HResultMessage(plat::E_ABORT), "Operation aborted");
    EXPECT_EQ(plat::HResultMessage(plat::E_NOINTERFACE), "No such interface supported");
    // From here on the values have the 0x8007 prefix and show the text of the Win32 or Winsock
    // code in their low half: 0x80072746 holds 0x2746, which is 10054. The E_ texts above, without
    // a full stop, are not from that table.
    EXPECT_EQ(plat::HResultMessage(plat::E_INVALIDARG), "The parameter is incorrect.");
    EXPECT_EQ(plat::HResultMessage(plat::E_ACCESSDENIED), "Access is denied.");
    EXPECT_EQ(plat::HResultMessage(plat::MakeHResult(0x8007000D)), "The data is invalid.");
    EXPECT_EQ(plat::HResultMessage(plat::MakeHResult(0x800706BA)), "The RPC server is unavailable.");
    EXPECT_EQ(plat::HResultMessage(plat::MakeHResult(0x80072746)),
              "An existing connection was forcibly closed by the remote host.");
    // No text gives an empty string here, where SystemMessageText gives null.
    EXPECT_EQ(plat::HResultMessage(plat::MakeHResult(0x8007FFFF)), "");
    EXPECT_EQ(plat::HResultMessage(plat::MakeHResult(0x89020001)), "");
}

TEST(CodeBytes, LowestByteFirstInLowerCaseHex)
{
    // The bytes are written from the lowest up, so 0x80070005 reads 05 00 07 80, as the value lies
    // in little-endian memory.
    EXPECT_EQ(plat::CodeBytes(plat::MakeHResult(0x80070005)), "05 00 07 80");
    EXPECT_EQ(plat::CodeBytes(plat::E_ACCESSDENIED), "05 00 07 80");
    EXPECT_EQ(plat::CodeBytes(5), "05 00 00 00");
    EXPECT_EQ(plat::CodeBytes(0u), "00 00 00 00");
    EXPECT_EQ(plat::CodeBytes(0xC0000001u), "01 00 00 c0");
    EXPECT_EQ(plat::CodeBytes(0xFFFFFFFFu), "ff ff ff ff");
    // Four different bytes below 0x10 show both the order and the leading zero that keeps each at
    // two digits.
    EXPECT_EQ(plat::CodeBytes(0x0A0B0C0Du), "0d 0c 0b 0a");
}

} // namespace error_test
