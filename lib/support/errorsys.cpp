// Operating-system and Winsock failures as catalogue messages.

#include "lib/support/error.h"

#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"
#include "platform/error.h"

#include <cerrno>
#include <string>

void Error::SysErrorText(StrBuf &out, uint32_t code)
{
    // No code but a full descriptor table: the C library said so, the system
    // did not.
    if (code == 0 && errno == EMFILE)
        code = plat::ERROR_TOO_MANY_OPEN_FILES;
    std::string text;
    out.Reset();
    if (plat::FormatSystemMessage(code, true, text))
        out.Set(text.data(), static_cast<int>(text.size()));
}

void Error::LastSysErrorText(StrBuf &out)
{
    SysErrorText(out, plat::GetLastError());
}

void Error::LastNetErrorText(StrBuf &out)
{
    SysErrorText(out, static_cast<uint32_t>(plat::WSAGetLastError()));
}

void Error::SysError(const char *operation, const char *arg)
{
    uint32_t code = plat::GetLastError();
    StrBuf text;
    SysErrorText(text, code);
    Set(MsgOs::Sys) << operation << arg << text;
}

void Error::NetError(const char *operation, const char *arg)
{
    int code = plat::WSAGetLastError();
    if (code < 10000 || code > 11033) {
        // Not a Winsock code: the operating system's own failure (on Windows
        // the two codes share one store).
        StrBuf text;
        SysErrorText(text, static_cast<uint32_t>(code));
        Set(MsgOs::Sys) << operation << arg << text;
        return;
    }
    if ((code >= 10001 && code <= 10112) || code >= 11001) {
        StrBuf text;
        SysErrorText(text, static_cast<uint32_t>(code));
        const char *name = plat::WinsockErrorName(code);
        Set(MsgOs::Net) << operation << arg << text << (name ? name : "NO_ERROR");
        return;
    }
    Set(MsgOs::NetUnknown) << operation << arg << (code - 10000);
}

void Error::NetError2(const char *operation, const char *arg)
{
    StrBuf text;
    SysErrorText(text, static_cast<uint32_t>(plat::WSAGetLastError()));
    Set(MsgOs::Net2) << operation << arg << text;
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
