// Host facts with configured overrides.

#include "lib/sys/hostenvironment.h"

#include <memory>
#include <string>

#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/environmentstore.h"
#include "platform/environment.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

// The caller's store, or a temporary one that lives as long as this object.
class StoreOrDefault {
public:
    // own is declared before use and is therefore initialized first, which own.get() relies on.
    // With a caller's store, own stays null and nothing is deleted at the end.
    explicit StoreOrDefault(EnvironmentStore *store)
        : own(store ? nullptr : new EnvironmentStore), use(store ? store : own.get()) {}
    EnvironmentStore *operator->() const { return use; }

private:
    std::unique_ptr<EnvironmentStore> own;
    EnvironmentStore *use;
};

bool Override(StoreOrDefault &store, const char *name, StrBuf &out)
{
    // A null from Get is the one answer that counts as not set; out is then left alone.
    const char *value = store->Get(name);
    if (!value)
        return false;
    out.Set(value);
    return true;
}

bool SetFromWide(const std::u16string &text, int charSet, StrBuf &out)
{
    // The conversion goes into a local string, so out keeps its old content when it fails.
    std::string bytes;
    bool ok = CharSetApi::IsUnicode(charSet)
                  ? plat::Utf16ToUtf8(text, bytes)
                  : plat::WideToMultiByte(plat::CODEPAGE_ACP, text, bytes, false);
    if (!ok)
        return false;
    out.Set(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}

// The variable wins and its value is taken as it stands. Otherwise file is joined to the home
// directory: "c:\home" and "zqtrust.txt" give "c:\home\zqtrust.txt".
bool FilePath(StrBuf &out, EnvironmentStore *s, const char *variable, const char *file)
{
    StoreOrDefault store(s);
    if (Override(store, variable, out))
        return true;
    StrBuf home;
    if (!store->GetHome(home)) {
        // Without a home directory the caller gets an empty, terminated text together with false,
        // not what out held before.
        out.Clear();
        out.Terminate();
        return false;
    }
    out.Set(home);
    out.Append("\\");
    out.Append(file);
    return true;
}

}  // namespace

bool HostEnvironment::GetCurrentDirectory(StrBuf &out, Error *, int charSet)
{
    // Read at any length: a working directory deeper than the old 260-character
    // limit is still the working directory.
    plat::WinPath cwd;
    if (!plat::GetCurrentDirectory(cwd) || !SetFromWide(cwd.Text(), charSet, out))
        return false;
    // "C:\Work" becomes "c:\Work". The length test comes first because the two characters after it
    // are read directly, and a path that starts with a backslash is left as it is.
    if (out.Length() >= 2 && out.Text()[0] >= 'A' && out.Text()[0] <= 'Z' && out.Text()[1] == ':')
        out.Text()[0] = static_cast<char>(out.Text()[0] + ('a' - 'A'));
    return true;
}

bool HostEnvironment::GetCurrentDirectoryDefault(StrBuf &out, int charSet)
{
    Error ignored;
    return GetCurrentDirectory(out, &ignored, charSet);
}

bool HostEnvironment::GetWorkingDirectory(StrBuf &out, EnvironmentStore *s)
{
    StoreOrDefault store(s);
    if (Override(store, "PWD", out))
        return true;
    Error ignored;
    // The result is not passed on. When the directory cannot be read, out keeps what it held and
    // the caller still gets true.
    GetCurrentDirectory(out, &ignored, store->GetCharSet());
    return true;
}

bool HostEnvironment::GetHostName(StrBuf &out)
{
    std::string name;
    // An empty name counts as no name, so the environment variable is tried next.
    if (plat::GetComputerName(name) && !name.empty()) {
        out.Set(name.c_str());
        return true;
    }
    if (plat::GetEnvironmentVariableA("COMPUTERNAME", name) && !name.empty()) {
        out.Set(name.c_str());
        return true;
    }
    return false;
}

bool HostEnvironment::GetLoginName(StrBuf &out, EnvironmentStore *s)
{
    StoreOrDefault store(s);
    if (Override(store, "USERNAME", out))
        return true;
    // For a Unicode charset the wide name is converted to UTF-8, which keeps characters that the
    // ANSI code page lacks. Other charsets take the ANSI name directly.
    if (CharSetApi::IsUnicode(store->GetCharSet())) {
        std::u16string name;
        return plat::GetUserNameW(name) && SetFromWide(name, store->GetCharSet(), out);
    }
    std::string name;
    if (!plat::GetUserNameA(name))
        return false;
    out.Set(name.c_str());
    return true;
}

bool HostEnvironment::GetTicketFilePath(StrBuf &out, EnvironmentStore *store)
{
    return FilePath(out, store, "ZQTICKETS", "zqtickets.txt");
}

bool HostEnvironment::GetTrustFilePath(StrBuf &out, EnvironmentStore *store)
{
    return FilePath(out, store, "ZQTRUST", "zqtrust.txt");
}
