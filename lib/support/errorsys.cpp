// Operating-system and Winsock failures as catalogue messages.

#include "lib/support/error.h"

#include <cerrno>
#include <string>

#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"
#include "platform/error.h"

namespace {

// Winsock codes with names and system texts; the codes between them are told as
// "unknown network error" with their offset from 10000.
constexpr int kFirstNamed = 10001;
constexpr int kLastNamed = 10112;
constexpr int kFirstResolver = 11001;
constexpr int kLastResolver = 11033;
constexpr int kLastWinsock = 11033;

} // namespace

void Error::SysErrorText(StrBuf &out, int code)
{
    // A failure that left no code but ran out of descriptors: too many open files.
    if (code == 0 && errno == EMFILE)
        code = static_cast<int>(plat::ERROR_TOO_MANY_OPEN_FILES);

    // The message call with the max-width flag gives the text on one line with a
    // trailing blank in place of its line breaks; the blank is dropped here. The
    // wide and the narrow form give the same UTF-8 text on this platform.
    std::string text;
    if (!plat::FormatSystemMessage(static_cast<uint32_t>(code), true, text))
        text = "Unknown system error " + std::to_string(code) + ".";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    out.Set(text.data(), static_cast<int>(text.size()));
}

void Error::LastSysErrorText(StrBuf &out)
{
    SysErrorText(out, static_cast<int>(plat::GetLastError()));
}

void Error::LastNetErrorText(StrBuf &out)
{
    SysErrorText(out, plat::WSAGetLastError());
}

void Error::SysErrorCode(const char *operation, const StrPtr &arg, int code)
{
    StrBuf text;
    SysErrorText(text, code);
    Set(MsgOs::Sys) << operation << arg << text;
}

void Error::SysError(const char *operation, const StrPtr &arg)
{
    SysErrorCode(operation, arg, static_cast<int>(plat::GetLastError()));
}

void Error::SysError(const char *operation, const char *arg)
{
    int code = static_cast<int>(plat::GetLastError());
    SysErrorCode(operation, StrPtr(arg ? arg : ""), code);
}

void Error::NetError(const char *operation, const StrPtr &arg)
{
    const int code = plat::WSAGetLastError();
    // On Windows the Winsock error and the last error are one value; here they
    // are kept apart, so a code outside the Winsock ranges is told by itself.
    if (code < 10000 || code > kLastWinsock) {
        SysErrorCode(operation, arg, code);
        return;
    }
    if ((code >= kFirstNamed && code <= kLastNamed) || (code >= kFirstResolver && code <= kLastResolver)) {
        StrBuf text;
        SysErrorText(text, code);
        const char *name = plat::WinsockErrorName(code);
        Set(MsgOs::NetNamed) << operation << arg << text << (name ? name : "NO_ERROR");
        return;
    }
    Set(MsgOs::Net) << operation << arg << (code - 10000);
}

void Error::NetError(const char *operation, const char *arg)
{
    NetError(operation, StrPtr(arg ? arg : ""));
}

void Error::NetError2(const char *operation, const StrPtr &arg)
{
    StrBuf text;
    LastNetErrorText(text);
    Set(MsgOs::Sys2) << operation << arg << text;
}

void Error::NetError2(const char *operation, const char *arg)
{
    NetError2(operation, StrPtr(arg ? arg : ""));
}

int NetLastError()
{
    return plat::WSAGetLastError();
}

bool NetHasLastError()
{
    return plat::WSAGetLastError() != 0;
}

void NetSetLastError(int code)
{
    plat::WSASetLastError(code);
}
