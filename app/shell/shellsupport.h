// What every shell object shares: the log records written under a fixed
// function name (records written from lambdas and worker threads must still
// name the operation), the failures turned into HRESULTs at each operation's
// boundary, and the package folder the objects take their icons from.
#pragma once

#include <string>
#include <string_view>

#include "app/provider/transferregistry.h"
#include "platform/error.h"

namespace shell {

// Writes a record of severity (LogSeverity) under function when it passes.
void Log(int severity, const void *object, const char *function, int line, std::string_view message);
void Log(int severity, const void *object, const char *function, int line, std::u16string_view message);
#define SHELL_LOG(severity, object, function, message) \
    ::shell::Log((severity), (object), (function), __LINE__, (message))

// The HRESULT of the exception being handled (call it inside a catch block).
using ::CaughtHResult;

// The process has no package identity (APPMODEL_ERROR_NO_PACKAGE).
inline constexpr plat::HRESULT kNoPackageIdentity = plat::MakeHResult(0x80073D54);

// The installed folder of the package (Windows form); kNoPackageIdentity
// when it cannot be found.
plat::HRESULT PackageInstalledLocation(std::u16string *folder);

}  // namespace shell
