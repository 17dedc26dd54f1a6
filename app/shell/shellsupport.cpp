// What the shell objects share.

#include "app/shell/shellsupport.h"

#include <new>
#include <stdexcept>

#include "app/host/log/applogger.h"
#include "app/provider/transferregistry.h"
#include "app/provider/vessixprovider.h"
#include "platform/text.h"

namespace shell {

// Writes the shell objects' log records and finds the package folder. Both Log overloads end in
// the narrow one, which asks the logger whether the severity passes.
void Log(int severity, const void *object, const char *function, int line, std::string_view message)
{
    AppLogger &logger = AppLog();
    if (logger.Passes(severity))
        logger.Write(severity, object, function, line, message);
}

void Log(int severity, const void *object, const char *function, int line, std::u16string_view message)
{
    // Checked before converting, so suppressed records cost no conversion. The UTF-8 result
    // selects the narrow overload, not this one again.
    if (AppLog().Passes(severity))
        Log(severity, object, function, line, plat::Utf16ToUtf8Lenient(message));
}

plat::HRESULT PackageInstalledLocation(std::u16string *folder)
{
    *folder = VessixProvider::InstalledLocation();
    return folder->empty() ? kNoPackageIdentity : plat::S_OK;
}

}  // namespace shell
