// vessix-attrib: shows and changes the pin state of files and folders in a
// workspace, as the shell's attribute command does: a pinned placeholder is
// kept on the device (Vessix fetches its content), an unpinned one is freed.
//
//   vessix-attrib [+p | -p | +u | -u]... PATH...
//
// A folder stands for itself and everything below it (links are not
// followed). Without a change the state is only shown; after one the state
// is shown once the work is done: a pinned placeholder has been fetched (its
// open fetches it), an unpinned one freed by Vessix. Each line reads
//
//   P O  PATH
//
// P pinned (U unpinned, blank neither), O offline: the content is not all on
// the disk. +p clears an unpinned mark and +u a pinned one, as a placeholder
// is either. An unpin asks Vessix over its pipe to free the file now (also
// one marked before) and says at once when Vessix refused because a program
// has the file open. Exit code 0 on success, 1 when a path could not be read or
// changed, or its content not fetched or freed (the reason on standard
// error), 2 for a usage error.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <string>
#include <system_error>
#include <vector>

#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/pipe.h"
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

// How long Vessix may take to fetch or free a file it was asked to.
constexpr auto kWorkLimit = std::chrono::seconds(60);

void AttribError(const std::string &posix, uint32_t code)
{
    std::string text;
    plat::FormatSystemMessage(code, true, text);
    std::fprintf(stderr, "vessix-attrib: %s: %s(%u)\n", posix.c_str(), text.c_str(), code);
}

// Whether a placeholder may be freed: one that was changed since its sync
// stays (Vessix refuses to free it).
bool InSync(const plat::WinPath &path)
{
    plat::FileHandle h = plat::CreateFile(path, 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING,
                                          plat::FILE_FLAG_BACKUP_SEMANTICS);
    if (!h)
        return true;  // the wait below says what happened
    plat::CfPlaceholderBasicInfo info{};
    const plat::HRESULT hr = plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_BASIC, &info,
                                                        offsetof(plat::CfPlaceholderBasicInfo, fileIdentity),
                                                        nullptr);
    plat::CloseHandle(h);
    return plat::Failed(hr) || info.inSyncState == plat::CF_IN_SYNC_STATE_IN_SYNC;
}

// The pipe Vessix serves: the one ZQDEVEDOZ names ("pipe:NAME"), as the
// command-line client finds it, else Vessix's own.
std::string VessixPipeName()
{
    const char *setting = std::getenv("ZQDEVEDOZ");
    if (setting && std::strncmp(setting, "pipe:", 5) == 0 && setting[5] != '\0')
        return setting + 5;
    return "\\\\.\\pipe\\local\\Vessix";
}

// Text as a JSON string, quotes included.
std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

enum class FreeAnswer { Unknown, Freed, InUse };

// Asks Vessix to free an unpinned file now and waits for its answer: freed,
// or refused because a program has the file open. Unknown when Vessix could
// not be asked or answered otherwise; the wait for the file's state tells
// then. Asking, rather than waiting for Vessix to see the mark change, also
// frees a file whose mark was set before (a refusal leaves it set).
FreeAnswer AskOnce(const std::string &winPath)
{
    plat::NamedPipe *pipe = plat::OpenNamedPipe(VessixPipeName());
    if (!pipe)
        return FreeAnswer::Unknown;
    const std::string request = "{\"devEdoz\":\"free\",\"path\":" + JsonString(winPath) + "}";
    std::string reply;
    if (plat::WriteNamedPipe(pipe, request.data(), request.size())) {
        // The answer ends with a NUL; it may come in several messages.
        char buffer[4096];
        for (;;) {
            size_t got = 0;
            const bool ok = plat::ReadNamedPipe(pipe, buffer, sizeof buffer, &got);
            if (!ok && plat::GetLastError() != plat::ERROR_MORE_DATA)
                break;
            reply.append(buffer, got);
            if (reply.find('\0') != std::string::npos)
                break;
        }
    }
    plat::CloseNamedPipe(pipe);
    if (reply.find("\"free\":\"inUse\"") != std::string::npos)
        return FreeAnswer::InUse;
    if (reply.find("\"free\":\"freed\"") != std::string::npos)
        return FreeAnswer::Freed;
    return FreeAnswer::Unknown;
}

FreeAnswer AskToFree(const std::string &posix)
{
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(posix, ec).lexically_normal().string();
    if (ec)
        return FreeAnswer::Unknown;
    // Vessix knows a workspace by the Windows form its client gave: on the
    // mapped drive whose root holds it, or, where only the drive of "/"
    // does, maybe rooted without a drive ("\home\..."). Each form is tried.
    std::vector<std::string> forms;
    plat::PathStyle style = plat::DefaultStyle();
    size_t longest = 0;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        plat::PosixPath root;
        if (!plat::DriveRoot(letter, root))
            continue;
        const std::string &r = root.Text();
        const bool holds = r == "/" || (absolute.compare(0, r.size(), r) == 0 &&
                                        (absolute.size() == r.size() || absolute[r.size()] == '/'));
        if (holds && r.size() > longest) {
            style.drive = letter;
            longest = r.size();
        }
    }
    plat::WinPath path;
    std::string utf8;
    if (plat::ToWinPath(plat::PosixPath(absolute), style, path) && path.ToUtf8(utf8))
        forms.push_back(utf8);
    std::string rooted = absolute;
    std::replace(rooted.begin(), rooted.end(), '/', '\\');
    // On the drive of "/" itself the rooted form is the likelier one: it
    // goes first, so that Vessix is seldom asked for a workspace it lacks.
    plat::PosixPath driveRoot;
    const bool onSlashDrive = !forms.empty() && forms[0].size() >= 2 && forms[0][1] == ':' &&
                              plat::DriveRoot(static_cast<char16_t>(forms[0][0]), driveRoot) &&
                              driveRoot.Text() == "/";
    if (std::find(forms.begin(), forms.end(), rooted) == forms.end())
        forms.insert(onSlashDrive ? forms.begin() : forms.end(), rooted);
    for (const std::string &form : forms)
        if (const FreeAnswer answer = AskOnce(form); answer != FreeAnswer::Unknown)
            return answer;
    return FreeAnswer::Unknown;
}

// Waits until Vessix has done what the pin state asks of a file placeholder:
// fetched (pinned) or freed (unpinned). A pinned file's own open fetches it
// where reads are held; the wait covers a fetch that Vessix makes on seeing
// the mark. False, with the reason on standard error, when it did not.
bool AwaitWork(const std::string &posix, const plat::WinPath &path, uint32_t &attributes)
{
    const bool pinned = attributes & plat::FILE_ATTRIBUTE_PINNED;
    if (!pinned && !(attributes & plat::FILE_ATTRIBUTE_UNPINNED))
        return true;
    if (pinned) {
        const int fd = open(posix.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            std::fprintf(stderr, "vessix-attrib: %s: not fetched: %s\n", posix.c_str(), std::strerror(errno));
            return false;
        }
        close(fd);
    } else if (!InSync(path)) {
        std::fprintf(stderr, "vessix-attrib: %s: not freed: it was changed since its sync\n", posix.c_str());
        return false;
    } else if (!(attributes & plat::FILE_ATTRIBUTE_OFFLINE) && AskToFree(posix) == FreeAnswer::InUse) {
        std::fprintf(stderr, "vessix-attrib: %s: not freed: it is in use (open in another program)\n",
                     posix.c_str());
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWorkLimit;
    for (;;) {
        const bool offline = attributes & plat::FILE_ATTRIBUTE_OFFLINE;
        if (offline != pinned)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        attributes = plat::GetFileAttributes(path);
        if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
            AttribError(posix, plat::GetLastError());
            return false;
        }
    }
    std::fprintf(stderr, "vessix-attrib: %s: not %s within %lld s (is Vessix running and serving it?)\n",
                 posix.c_str(), pinned ? "fetched" : "freed",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWorkLimit).count()));
    return false;
}

// Reads, changes (when asked) and shows one entry; false when it failed.
bool AttribOne(const std::string &posix, const AttribChange &change)
{
    const plat::WinPath path(plat::Utf8ToUtf16Lenient(posix));
    uint32_t attributes = plat::GetFileAttributes(path);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
        AttribError(posix, plat::GetLastError());
        return false;
    }
    bool ok = true;
    if (change.set || change.clear) {
        // Only the pin bits change; the state bits are the layer's own.
        const uint32_t pins = plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED;
        const uint32_t kept = attributes & ~(pins | plat::FILE_ATTRIBUTE_OFFLINE |
                                             plat::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS |
                                             plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_DIRECTORY);
        const uint32_t pin = ((attributes & pins) & ~change.clear) | change.set;
        const bool placeholder = attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT;
        if (!plat::SetFileAttributes(path, kept | pin)) {
            AttribError(posix, plat::GetLastError());
            return false;
        }
        attributes = plat::GetFileAttributes(path);
        if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
            AttribError(posix, plat::GetLastError());
            return false;
        }
        if (placeholder && (attributes & pins) != pin) {
            std::fprintf(stderr, "vessix-attrib: %s: the pin state did not change\n", posix.c_str());
            ok = false;
        } else if (placeholder && !(attributes & plat::FILE_ATTRIBUTE_DIRECTORY)) {
            ok = AwaitWork(posix, path, attributes);
        }
    }
    const char pin = (attributes & plat::FILE_ATTRIBUTE_PINNED)     ? 'P'
                     : (attributes & plat::FILE_ATTRIBUTE_UNPINNED) ? 'U'
                                                                    : ' ';
    const char offline = (attributes & plat::FILE_ATTRIBUTE_OFFLINE) ? 'O' : ' ';
    std::printf("%c %c  %s\n", pin, offline, posix.c_str());
    return ok;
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
