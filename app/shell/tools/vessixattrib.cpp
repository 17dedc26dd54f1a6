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
// one marked before) and says at once what came of it: freed; empty, with
// nothing to free; or not freed, because a program has the file open, it was
// changed since its sync, it is not a placeholder, Vessix refused the path,
// or its answer could not be read or did not come. A pipe whose instances are
// all taken is asked again as soon as one is free: every unpin Vessix serves
// is answered by Vessix.
// Where no Vessix serves the pipe the command waits a bounded time for the
// file to be freed. Exit code 0 on success (an empty file included), 1 when a path
// could not be read or changed, or its content not fetched or freed (the
// reason on standard error), 2 for a usage error.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>
#include <string>
#include <system_error>
#include <vector>

#include "lib/client/devedozprotocol.h"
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
    // The fixed part of the answer and some of the identity; a longer
    // identity is cut (CF_E_MORE_DATA) and the fixed part read all the same.
    std::vector<unsigned char> buffer(sizeof(plat::CfPlaceholderBasicInfo) + 512);
    const plat::HRESULT hr = plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_BASIC, buffer.data(),
                                                        static_cast<uint32_t>(buffer.size()), nullptr);
    plat::CloseHandle(h);
    if (plat::Failed(hr) && hr != plat::CF_E_MORE_DATA)
        return true;
    plat::CfPlaceholderBasicInfo info{};
    std::memcpy(&info, buffer.data(), offsetof(plat::CfPlaceholderBasicInfo, fileIdentity));
    return info.inSyncState == plat::CF_IN_SYNC_STATE_IN_SYNC;
}

// Whether the path lies below a sync root registered for this user: only
// there may a Vessix free the file.
bool UnderSyncRoot(const plat::WinPath &path)
{
    uint8_t id[sizeof(int64_t)];
    return plat::CfGetSyncRootInfoByPath(path, plat::CF_SYNC_ROOT_INFO_BASIC, id, sizeof id, nullptr) !=
           plat::CF_E_NOT_UNDER_SYNC_ROOT;
}

// The pipe Vessix serves: the one ZQDEVEDOZ names ("pipe:NAME"), as the
// command-line client finds it, else Vessix's own.
std::string VessixPipeName()
{
    const char *setting = std::getenv("ZQDEVEDOZ");
    if (setting && std::strncmp(setting, "pipe:", 5) == 0 && setting[5] != '\0')
        return setting + 5;
    return DevEdozProtocol::kPipeName;
}

// How asking Vessix to free went. Unknown when no Vessix serves the pipe;
// Unanswered when it took the request (or kept every instance of its pipe
// taken) and gave no answer in time (what happened in the text); Answered with
// one of the protocol's answers; Other with a word it does not know; Refused
// when it refused the path (reason in the text); Unreadable when its reply is
// not one (what is wrong in the text).
// Folder when it answered for a folder (the files it did not free in the
// text, as the protocol writes them).
enum class Asked { Unknown, Unanswered, Refused, Unreadable, Answered, Folder, Other };

struct FreeReply {
    Asked answer = Asked::Unknown;
    DevEdozProtocol::FreeAnswer freed = DevEdozProtocol::FreeAnswer::Freed;  // when Answered
    std::string text;  // the reason of a refusal, the word of Other, what makes a reply Unreadable
};

// Asks Vessix to free an unpinned file now and reads its answer. Asking,
// rather than waiting for Vessix to see the mark change, also frees a file
// whose mark was set before (a refusal leaves it set).
// A connection to Vessix's pipe. Where every instance of the pipe is taken
// by other clients (ERROR_PIPE_BUSY) one is waited for, as a pipe client
// waits for a free instance, and asked again; null with *busy set when none
// came free within kWorkLimit, null with *busy clear when nobody serves the
// pipe.
plat::NamedPipe *OpenVessixPipe(bool *busy)
{
    *busy = false;
    const auto deadline = std::chrono::steady_clock::now() + kWorkLimit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (plat::NamedPipe *pipe = plat::OpenNamedPipe(VessixPipeName()))
            return pipe;
        if (plat::GetLastError() != plat::ERROR_PIPE_BUSY)
            return nullptr;
        if (std::chrono::steady_clock::now() >= deadline) {
            *busy = true;
            return nullptr;
        }
        // An instance comes free as soon as Vessix has answered one of the
        // clients before: a short pause, growing while the pipe stays busy.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

FreeReply AskOnce(const std::string &winPath)
{
    FreeReply out;
    bool busy = false;
    plat::NamedPipe *pipe = OpenVessixPipe(&busy);
    if (!pipe) {
        if (busy) {
            out.answer = Asked::Unanswered;
            out.text = "every instance of Vessix's pipe stayed busy";
        }
        return out;
    }
    const std::string request =
        DevEdozProtocol::EncodeRequest(DevEdozProtocol::kFree, {{DevEdozProtocol::kPath, winPath}});
    std::string reply;
    bool late = false;
    if (plat::WriteNamedPipe(pipe, request.data(), request.size())) {
        // The answer ends with a NUL; it may come in several messages. The
        // request is in flight: Vessix's answer is waited for, bounded.
        const auto deadline = std::chrono::steady_clock::now() + kWorkLimit;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !plat::WaitNamedPipeReadable(pipe, static_cast<int>(left.count()))) {
                late = true;
                break;
            }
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
    if (reply.empty() || late) {
        out.answer = Asked::Unanswered;
        out.text = late ? "Vessix did not answer within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWorkLimit).count()) +
                              " s"
                        : "Vessix went away without answering";
        return out;
    }
    DevEdozProtocol::Reply parsed;
    if (!DevEdozProtocol::ParseReply(reply, parsed, out.text)) {
        out.answer = Asked::Unreadable;
        return out;
    }
    if (!parsed.result) {
        out.answer = Asked::Refused;
        out.text = parsed.error;
        return out;
    }
    if (!parsed.Has(DevEdozProtocol::kFree))
        return out;
    out.text = parsed.Member(DevEdozProtocol::kFree);
    if (out.text == DevEdozProtocol::kFolder) {
        out.answer = Asked::Folder;
        out.text = parsed.Member(DevEdozProtocol::kNotFreed);
        return out;
    }
    out.answer = DevEdozProtocol::FreeAnswerOf(out.text, out.freed) ? Asked::Answered : Asked::Other;
    return out;
}

FreeReply AskToFree(const std::string &posix)
{
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(posix, ec).lexically_normal().string();
    if (ec)
        return {};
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
    // The first form Vessix answers for decides. Where every form is refused,
    // the refusal that names the workspace (the path lies outside it, or is
    // reached through a link) says more than one that found none.
    FreeReply refused;
    for (const std::string &form : forms) {
        const FreeReply reply = AskOnce(form);
        if (reply.answer == Asked::Unknown || reply.answer == Asked::Unanswered)
            return reply;  // not there to ask, or silent: no other form helps
        if (reply.answer != Asked::Refused)
            return reply;
        if (refused.answer != Asked::Refused || refused.text == DevEdozProtocol::kNoWorkspace)
            refused = reply;
    }
    return refused;
}

void NotFreed(const std::string &posix, const std::string &why)
{
    std::fprintf(stderr, "vessix-attrib: %s: not freed: %s\n", posix.c_str(), why.c_str());
}

// Says what came of a free Vessix answered for: done (true) or not (false,
// the reason on standard error).
bool SayFreed(const std::string &posix, const plat::WinPath &path, DevEdozProtocol::FreeAnswer freed,
              uint32_t &attributes)
{
    switch (freed) {
    case DevEdozProtocol::FreeAnswer::Freed:
        attributes = plat::GetFileAttributes(path);
        if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
            AttribError(posix, plat::GetLastError());
            return false;
        }
        return true;
    case DevEdozProtocol::FreeAnswer::Empty:
        std::fprintf(stderr, "vessix-attrib: %s: empty: nothing to free\n", posix.c_str());
        return true;
    case DevEdozProtocol::FreeAnswer::InUse:
        NotFreed(posix, "it is in use (open in another program)");
        return false;
    case DevEdozProtocol::FreeAnswer::NotInSync:
        NotFreed(posix, "it was changed since its sync");
        return false;
    case DevEdozProtocol::FreeAnswer::NotUnpinned:
        NotFreed(posix, "its unpinned mark was taken off meanwhile");
        return false;
    case DevEdozProtocol::FreeAnswer::NotPlaceholder:
        NotFreed(posix, "not a placeholder");
        return false;
    }
    return false;
}

// Frees an unpinned file placeholder: asks Vessix and says what it answered.
// Done (true) or not (false, the reason on standard error); unknown
// (nullopt) when Vessix could not be asked or did not say, and the wait for
// the file's state is to tell.
std::optional<bool> FreeNow(const std::string &posix, const plat::WinPath &path, uint32_t &attributes)
{
    const FreeReply reply = AskToFree(posix);
    switch (reply.answer) {
    case Asked::Answered:
        return SayFreed(posix, path, reply.freed, attributes);
    case Asked::Other:
        NotFreed(posix, "Vessix answered \"" + reply.text + "\"");
        return false;
    case Asked::Unreadable:
        NotFreed(posix, "Vessix's answer could not be read: " + reply.text);
        return false;
    case Asked::Unanswered:
        NotFreed(posix, reply.text);
        return false;
    case Asked::Folder:
        NotFreed(posix, "Vessix answered for a folder");
        return false;
    case Asked::Refused:
        // Vessix knows the file by no name the command could give. Where it
        // lies in a sync root the watcher of that root may still free it;
        // elsewhere nothing will.
        if (reply.text == DevEdozProtocol::kNoWorkspace) {
            if (UnderSyncRoot(path))
                return std::nullopt;
            NotFreed(posix, "it lies in no workspace Vessix serves");
            return false;
        }
        NotFreed(posix, "Vessix refused: " + reply.text);
        return false;
    case Asked::Unknown:
        break;
    }
    return std::nullopt;
}

// Waits until Vessix has done what the pin state asks of a file placeholder:
// fetched (pinned) or freed (unpinned). A pinned file's own open fetches it
// where reads are held; the wait covers a fetch that Vessix makes on seeing
// the mark, and a free where Vessix could not be asked. False, with the
// reason on standard error, when it did not.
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
    } else if (!(attributes & plat::FILE_ATTRIBUTE_OFFLINE)) {
        if (const std::optional<bool> done = FreeNow(posix, path, attributes))
            return *done;
        // Vessix did not answer: what it would refuse is said here, what it
        // would do is waited for.
        if (!InSync(path)) {
            // Unless its watcher is freeing the file now: a free records the
            // file offline before it punches the holes, and the punch moves
            // the file's time for a moment, which reads as a change.
            const uint32_t now = plat::GetFileAttributes(path);
            if (now == plat::INVALID_FILE_ATTRIBUTES || !(now & plat::FILE_ATTRIBUTE_OFFLINE)) {
                NotFreed(posix, "it was changed since its sync");
                return false;
            }
            attributes = now;
        } else {
            std::error_code ec;
            if (std::filesystem::file_size(posix, ec) == 0 && !ec) {
                std::fprintf(stderr, "vessix-attrib: %s: empty: nothing to free\n", posix.c_str());
                return true;
            }
        }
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

// Whether the path is a regular file itself (not through a link).
bool IsRegularFile(const std::string &posix)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(posix, ec));
}

// Shows one entry's state.
void ShowOne(const std::string &posix, uint32_t attributes)
{
    const char pin = (attributes & plat::FILE_ATTRIBUTE_PINNED)     ? 'P'
                     : (attributes & plat::FILE_ATTRIBUTE_UNPINNED) ? 'U'
                                                                    : ' ';
    const char offline = (attributes & plat::FILE_ATTRIBUTE_OFFLINE) ? 'O' : ' ';
    std::printf("%c %c  %s\n", pin, offline, posix.c_str());
}

// Reads and changes (when asked) one entry: false when it failed (nothing to
// show when attributes stays INVALID_FILE_ATTRIBUTES). *work is set for a
// file placeholder whose pin state asks Vessix for work (AwaitWork).
bool ChangeOne(const std::string &posix, const plat::WinPath &path, const AttribChange &change, uint32_t &attributes,
               bool *work)
{
    *work = false;
    attributes = plat::GetFileAttributes(path);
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
            attributes = plat::INVALID_FILE_ATTRIBUTES;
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
            *work = true;
        } else if (!placeholder && (change.set & plat::FILE_ATTRIBUTE_UNPINNED) && IsRegularFile(posix)) {
            // An ordinary file (one a sync wrote plainly, say) has no
            // content elsewhere to fall back on: nothing is freed.
            NotFreed(posix, "not a placeholder");
            ok = false;
        }
    }
    return ok;
}

// Reads, changes (when asked) and shows one entry; false when it failed.
bool AttribOne(const std::string &posix, const AttribChange &change)
{
    const plat::WinPath path(plat::Utf8ToUtf16Lenient(posix));
    uint32_t attributes = plat::INVALID_FILE_ATTRIBUTES;
    bool work = false;
    bool ok = ChangeOne(posix, path, change, attributes, &work);
    if (work)
        ok = AwaitWork(posix, path, attributes);
    if (attributes != plat::INVALID_FILE_ATTRIBUTES)
        ShowOne(posix, attributes);
    return ok;
}

// Unpins a folder and everything below it: every entry is marked first, then
// Vessix is asked once to free the folder, and its one answer says for each
// file whether it was freed. Where Vessix does not answer for the folder (no
// Vessix serves the pipe, or it refused the folder), each file is asked for
// on its own. Each entry is shown once its work is done.
bool UnpinFolder(const std::string &folder, const AttribChange &change)
{
    struct Entry {
        std::string posix;
        plat::WinPath path;
        uint32_t attributes = plat::INVALID_FILE_ATTRIBUTES;
        bool work = false;
        bool ok = true;
    };
    std::vector<Entry> entries;
    bool ok = true;
    const auto mark = [&](const std::string &posix) {
        Entry e;
        e.posix = posix;
        e.path = plat::WinPath(plat::Utf8ToUtf16Lenient(posix));
        e.ok = ChangeOne(e.posix, e.path, change, e.attributes, &e.work);
        // Only a resident file is for Vessix to free.
        e.work = e.work && !(e.attributes & plat::FILE_ATTRIBUTE_OFFLINE);
        entries.push_back(std::move(e));
    };
    mark(folder);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator walk(folder, ec), end;
    if (ec) {
        std::fprintf(stderr, "vessix-attrib: %s: %s\n", folder.c_str(), ec.message().c_str());
        ok = false;
    }
    for (; !ec && walk != end; walk.increment(ec)) {
        mark(walk->path().string());
    }
    if (ec && ok) {
        std::fprintf(stderr, "vessix-attrib: %s: %s\n", folder.c_str(), ec.message().c_str());
        ok = false;
    }

    const bool anyWork = std::any_of(entries.begin(), entries.end(), [](const Entry &e) { return e.work; });
    const FreeReply reply = anyWork ? AskToFree(folder) : FreeReply{};
    // The files Vessix did not free, by their path below the folder.
    std::map<std::string, std::string> notFreed;
    if (reply.answer == Asked::Folder) {
        size_t at = 0;
        while (at < reply.text.size()) {
            size_t line = reply.text.find('\n', at);
            if (line == std::string::npos)
                line = reply.text.size();
            const std::string text = reply.text.substr(at, line - at);
            at = line + 1;
            const size_t blank = text.find(' ');
            if (blank == std::string::npos)
                continue;
            std::string below = text.substr(blank + 1);
            std::replace(below.begin(), below.end(), '\\', '/');
            notFreed[below] = text.substr(0, blank);
        }
    }
    for (Entry &e : entries) {
        if (e.work) {
            if (reply.answer == Asked::Folder) {
                const std::string below =
                    std::filesystem::path(e.posix).lexically_relative(folder).generic_string();
                const auto found = notFreed.find(below);
                DevEdozProtocol::FreeAnswer answer = DevEdozProtocol::FreeAnswer::Freed;
                if (found == notFreed.end()) {
                    e.ok = SayFreed(e.posix, e.path, answer, e.attributes);
                } else if (DevEdozProtocol::FreeAnswerOf(found->second, answer)) {
                    e.ok = SayFreed(e.posix, e.path, answer, e.attributes);
                } else {
                    NotFreed(e.posix, found->second == DevEdozProtocol::kFailed
                                          ? std::string("Vessix could not free it")
                                          : "Vessix answered \"" + found->second + "\"");
                    e.ok = false;
                }
            } else if (reply.answer == Asked::Unanswered) {
                NotFreed(e.posix, reply.text);
                e.ok = false;
            } else {
                e.ok = AwaitWork(e.posix, e.path, e.attributes);
            }
        }
        if (e.attributes != plat::INVALID_FILE_ATTRIBUTES)
            ShowOne(e.posix, e.attributes);
        ok = e.ok && ok;
    }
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
        if (folder && (change.set & plat::FILE_ATTRIBUTE_UNPINNED)) {
            ok = UnpinFolder(path, change) && ok;
            continue;
        }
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
