// vessix-attrib: shows and changes the pin state of files and folders in a
// workspace, as the shell's attribute command does: a pinned placeholder is
// kept on the device (Vessix fetches its content), an unpinned one is freed.
//
//   vessix-attrib [+p | -p | +u | -u]... PATH...
//
// A folder stands for itself and everything below it (links are not
// followed). Without a change the state is only shown; after one the new
// state is shown. Each line reads
//
//   P O  PATH
//
// P pinned (U unpinned, blank neither), O offline: the content is not all on
// the disk. +p clears an unpinned mark and +u a pinned one, as a placeholder
// is either. Exit code 0 on success, 1 when a path could not be read or
// changed (the reason on standard error), 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

int AttribUsage()
{
    std::fputs("usage: vessix-attrib [+p | -p | +u | -u]... PATH...\n", stderr);
    return 2;
}

struct AttribChange {
    uint32_t set = 0;
    uint32_t clear = 0;
};

// Reads, changes (when asked) and shows one entry; false when it failed.
bool AttribOne(const std::string &posix, const AttribChange &change)
{
    const plat::WinPath path(plat::Utf8ToUtf16Lenient(posix));
    uint32_t attributes = plat::GetFileAttributes(path);
    bool ok = attributes != plat::INVALID_FILE_ATTRIBUTES;
    if (ok && (change.set || change.clear)) {
        // Only the pin bits change; the state bits are the layer's own.
        const uint32_t pins = plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED;
        const uint32_t kept = attributes & ~(pins | plat::FILE_ATTRIBUTE_OFFLINE |
                                             plat::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS |
                                             plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_DIRECTORY);
        const uint32_t pin = ((attributes & pins) & ~change.clear) | change.set;
        ok = plat::SetFileAttributes(path, kept | pin);
        if (ok)
            attributes = plat::GetFileAttributes(path);
        ok = ok && attributes != plat::INVALID_FILE_ATTRIBUTES;
    }
    if (!ok) {
        const uint32_t code = plat::GetLastError();
        std::string text;
        plat::FormatSystemMessage(code, true, text);
        std::fprintf(stderr, "vessix-attrib: %s: %s(%u)\n", posix.c_str(), text.c_str(), code);
        return false;
    }
    const char pin = (attributes & plat::FILE_ATTRIBUTE_PINNED)     ? 'P'
                     : (attributes & plat::FILE_ATTRIBUTE_UNPINNED) ? 'U'
                                                                    : ' ';
    const char offline = (attributes & plat::FILE_ATTRIBUTE_OFFLINE) ? 'O' : ' ';
    std::printf("%c %c  %s\n", pin, offline, posix.c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    AttribChange change;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() == 2 && (a[0] == '+' || a[0] == '-') && (a[1] == 'p' || a[1] == 'P' || a[1] == 'u' || a[1] == 'U')) {
            const uint32_t bit = (a[1] == 'p' || a[1] == 'P') ? plat::FILE_ATTRIBUTE_PINNED : plat::FILE_ATTRIBUTE_UNPINNED;
            const uint32_t other = bit == plat::FILE_ATTRIBUTE_PINNED ? plat::FILE_ATTRIBUTE_UNPINNED
                                                                     : plat::FILE_ATTRIBUTE_PINNED;
            if (a[0] == '+') {
                change.set |= bit;
                change.clear |= other;
            } else {
                change.clear |= bit;
            }
        } else if (!a.empty() && (a[0] == '+' || a[0] == '-')) {
            return AttribUsage();
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty() || (change.set & change.clear) ||
        (change.set == (plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED)))
        return AttribUsage();

    bool ok = true;
    for (const std::string &path : paths) {
        std::error_code ec;
        const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
        ok = AttribOne(path, change) && ok;
        if (!folder)
            continue;
        std::filesystem::recursive_directory_iterator walk(path, ec), end;
        if (ec) {
            std::fprintf(stderr, "vessix-attrib: %s: %s\n", path.c_str(), ec.message().c_str());
            ok = false;
            continue;
        }
        for (; walk != end; walk.increment(ec)) {
            if (ec) {
                std::fprintf(stderr, "vessix-attrib: %s: %s\n", path.c_str(), ec.message().c_str());
                ok = false;
                break;
            }
            ok = AttribOne(walk->path().string(), change) && ok;
        }
    }
    return ok ? 0 : 1;
}
