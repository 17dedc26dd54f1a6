// Transfer-state reporting and small provider utilities.
//
// While a placeholder hydrates, each progress step goes to the cloud-files
// layer (which keeps the fetch alive) and to the shell's two transfer
// properties of the file. One writable property store is kept per file in
// transfer, from its first unfinished step until its finishing step, a
// failure or DropTransferStateCache.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cloudfiles.h"

class Utilities {
public:
    // Reports completed of total bytes: to the cloud-files layer when report
    // is set, and to the shell (progress and "transferring" while completed <
    // total, "none" at the end). Failures are logged, never thrown.
    static void ApplyTransferStateToFile(const char16_t *path, const plat::CfCallbackInfo &info,
                                         uint64_t total, uint64_t completed, bool report);
    // Forgets the property store kept for path.
    static void DropTransferStateCache(const std::u16string &path);
    // Logs the calling thread's last error for a placeholder that could not be
    // opened; call it right after the failing call.
    static void LogPlaceholderError(const std::u16string &path);
    // Whether the path holds a character that a Windows file name cannot
    // hold; then the first such character and the path component holding it.
    static bool FindInvalidNameCharacter(const std::u16string &path, std::u16string &component,
                                         char16_t &character);
    // Registers the devEdoz pipe as the command-line client's agent: runs
    // zq set "ZQDEVEDOZ=pipe:<pipe name>" (zq found on the search path) and
    // waits for it. A client that cannot be started or fails changes nothing
    // here; the reason is logged.
    static void RegisterDevEdozPipe(const std::u16string &pipeName);
    // Whether a property store is kept for path (tests).
    static bool HasTransferState(const std::u16string &path);
};
