// Process environment, user, host and version.

#include "platform/environment.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/text.h"

// Answers questions about the process's surroundings by putting Windows-style calls on top of
// POSIX ones. Text is UTF-8 on the POSIX side, and the public calls convert it to and from UTF-16
// or the ACP code page. Variable reads go through Lookup, whose result points into the live
// environment block, so callers convert it at once instead of keeping it. Account name and home
// directory both come from the password entry of the effective user, though an absolute HOME takes
// precedence for the profile directory.
extern char **environ;

namespace plat {

namespace {

bool AsciiEqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return false;
    }
    return true;
}

// The raw bytes of a variable: the exact name first, then any name equal to it
// without regard to ASCII case.
const char *Lookup(const std::string &name)
{
    // An '=' ends the name inside an environment entry, so a name that contains one can never
    // match.
    if (name.empty() || name.find('=') != std::string::npos)
        return nullptr;
    if (const char *v = std::getenv(name.c_str()))
        return v;
    // With name "path" and entry "PATH=/bin", eq lies 4 bytes in, the 4-byte names compare equal
    // and the result points at "/bin". Among several case variants, the first in block order wins.
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq && AsciiEqualNoCase(std::string_view(*e, static_cast<size_t>(eq - *e)), name))
            return eq + 1;
    }
    return nullptr;
}

bool NotFound()
{
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return false;
}

bool PasswdEntry(std::string *name, std::string *home)
{
    struct passwd pw;
    struct passwd *found = nullptr;
    char buf[4096];
    // A zero return with found still null means that the user has no entry, so both conditions are
    // tested. The strings in pw point into buf and must be copied out before returning.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    if (name)
        *name = found->pw_name ? found->pw_name : "";
    if (home)
        *home = found->pw_dir ? found->pw_dir : "";
    return true;
}

}  // namespace

bool GetEnvironmentVariableW(std::u16string_view name, std::u16string &out)
{
    std::string utf8;
    if (!Utf16ToUtf8(name, utf8))
        return NotFound();
    const char *v = Lookup(utf8);
    if (!v)
        return NotFound();
    out = Utf8ToUtf16Lenient(v);
    return true;
}

bool GetEnvironmentVariableA(std::string_view name, std::string &out)
{
    std::u16string wname;
    std::u16string wvalue;
    if (!MultiByteToWide(CODEPAGE_ACP, name, wname, false) ||
        !GetEnvironmentVariableW(wname, wvalue))
        return NotFound();
    std::string value;
    if (!WideToMultiByte(CODEPAGE_ACP, wvalue, value, false))
        return false;
    out = std::move(value);
    return true;
}

bool SetEnvironmentVariableW(std::u16string_view name, const std::u16string *value)
{
    std::string n;
    if (!Utf16ToUtf8(name, n) || n.empty() || n.find('=') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A null value deletes the variable, while an empty string stores an empty one.
    if (!value)
        return unsetenv(n.c_str()) == 0 || (SetLastErrorFromErrno(), false);
    std::string v;
    if (!Utf16ToUtf8(*value, v))
        return false;
    return setenv(n.c_str(), v.c_str(), 1) == 0 || (SetLastErrorFromErrno(), false);
}

bool GetUserNameA(std::string &out)
{
    std::string name;
    if (!PasswdEntry(&name, nullptr))
        return false;
    std::u16string wide = Utf8ToUtf16Lenient(name);
    return WideToMultiByte(CODEPAGE_ACP, wide, out, false);
}

std::u16string GetUserSidString()
{
    return Utf8ToUtf16Lenient("S-1-22-1-" + std::to_string(geteuid()));
}

bool GetUserNameW(std::u16string &out)
{
    std::string name;
    if (!PasswdEntry(&name, nullptr))
        return false;
    out = Utf8ToUtf16Lenient(name);
    return true;
}

bool GetComputerName(std::string &out)
{
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // POSIX does not promise a terminator when the host name is truncated, so one is forced.
    buf[sizeof buf - 1] = '\0';
    out = buf;
    return true;
}

bool GetOsVersion(OsVersion &out)
{
    out.major = 10;
    out.minor = 0;
    out.build = 19045;
    out.servicePack.clear();
    return true;
}

bool GetProfileDirectory(WinPath &out)
{
    std::string home;
    const char *h = std::getenv("HOME");
    if (h && h[0] == '/')
        home = h;
    else if (!PasswdEntry(nullptr, &home))
        return false;
    if (home.empty() || home[0] != '/') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // "/home/ann//" becomes "/home/ann"; the size test keeps a bare "/" from becoming empty.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return ToWinPath(PosixPath(home), DefaultStyle(), out);
}

}  // namespace plat
