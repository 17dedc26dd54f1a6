// Path and text conversions of the virtual file service.

#include "app/provider/pathhelpers.h"

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/package.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "platform/syncroot.h"
#include "platform/text.h"

namespace {

constexpr char16_t kLongPrefix[] = u"\\\\?\\";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Whether a path (either separator, long prefix stripped) has a "." or ".."
// segment.
bool HasDotSegment(std::u16string_view body)
{
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t next = pos;
        while (next < body.size() && !IsSeparator(body[next]))
            ++next;
        const std::u16string_view segment = body.substr(pos, next - pos);
        if (segment == u"." || segment == u"..")
            return true;
        pos = next + 1;
    }
    return false;
}

// A POSIX path with the links of its existing part resolved and the rest
// put in normal form; the normal form alone when resolving fails.
std::filesystem::path ResolvedFolder(const std::string &path)
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error)
        resolved = std::filesystem::path(path).lexically_normal();
    // "/a/b/" and "/a/b" are one folder.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

// Whether inner is outer or lies below it, by whole components.
bool FolderHolds(const std::filesystem::path &outer, const std::filesystem::path &inner)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i)
            return false;
    }
    return true;
}

std::string Environment(const char *name)
{
    const char *value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

std::u16string Utf8ToWide(const std::string &text)
{
    std::u16string out;
    if (plat::MultiByteToWide(plat::CODEPAGE_UTF8, text, out, true))
        return out;
    out.clear();
    if (plat::MultiByteToWide(plat::CODEPAGE_ACP, text, out, false))
        return out;
    return {};
}

std::string WideToUtf8(const std::u16string &text)
{
    std::string out;
    if (!plat::WideToMultiByte(plat::CODEPAGE_UTF8, text, out, true))
        return {};
    return out;
}

std::u16string NormalizeLongPath(const std::u16string &path)
{
    // A drive path keeps its drive; a rooted path (an absolute path of this
    // system, "/home/u/ws" or "\home\u\ws") keeps its leading separator.
    // Anything else, two leading separators included (UNC, "\\?\"), is
    // not touched.
    const bool drive = path.size() > 2 && std::iswalpha(static_cast<wint_t>(path[0])) && path[1] == u':' &&
                       IsSeparator(path[2]);
    const bool rooted = !path.empty() && IsSeparator(path[0]) && (path.size() == 1 || !IsSeparator(path[1]));
    if (!drive && !rooted)
        return path;
    std::u16string copy = path;
    for (auto &c : copy)
        if (c == u'/')
            c = u'\\';
    std::u16string result = drive ? copy.substr(0, 2) : std::u16string();
    size_t pos = drive ? 3 : 1;
    while (pos <= copy.size()) {
        size_t next = copy.find(u'\\', pos);
        if (next == std::u16string::npos)
            next = copy.size();
        std::u16string segment = copy.substr(pos, next - pos);
        if (segment.empty() || segment == u".") {
            // dropped
        } else if (segment == u"..") {
            size_t cut = result.rfind(u'\\');
            if (cut != std::u16string::npos)
                result.erase(cut);
        } else {
            result += u'\\';
            result += segment;
        }
        pos = next + 1;
    }
    if (result.size() == (drive ? 2u : 0u) || copy.back() == u'\\')
        result += u'\\';
    return kLongPrefix + result;
}

std::u16string StripLongPathPrefix(const std::u16string &path)
{
    if (path.compare(0, 4, kLongPrefix) == 0)
        return path.substr(4);
    return path;
}

std::u16string NormalizeRequestPath(const std::u16string &path, bool *dotRemoved)
{
    if (dotRemoved)
        *dotRemoved = false;
    std::u16string out = path;
    for (char16_t &c : out)
        if (c == u'/')
            c = u'\\';
    if (out.compare(0, 4, u"\\\\?\\") != 0)
        out.insert(0, u"\\\\?\\");
    size_t from = 0;
    for (size_t dot = out.find(u".\\", from); dot != std::u16string::npos; dot = out.find(u".\\", from)) {
        out.erase(dot, 1);
        if (dotRemoved)
            *dotRemoved = true;
        from = dot > 0 ? dot - 1 : 0;
    }
    return out;
}

bool PathStrictlyInsideRoot(const std::u16string &root, const std::u16string &path)
{
    // Dot segments are refused outright, wherever they stand.
    if (HasDotSegment(StripLongPathPrefix(path)))
        return false;
    std::u16string r = NormalizeLongPath(root);
    std::u16string p = NormalizeLongPath(path);
    while (!r.empty() && r.back() == u'\\')
        r.pop_back();
    if (r.empty() || p.size() <= r.size() + 1 || p[r.size()] != u'\\')
        return false;
    if (!plat::EqualNoCase(std::u16string_view(p).substr(0, r.size()), r))
        return false;
    // Something must follow the separator.
    return p.find_first_not_of(u'\\', r.size()) != std::u16string::npos;
}

bool PathReachedWithoutLinks(const std::u16string &root, const std::u16string &path, bool lastMayBeLink,
                             std::string &reason, plat::BeneathWalk *walk)
{
    if (plat::LookBeneath(plat::WinPath(root), plat::WinPath(path), lastMayBeLink ? plat::BENEATH_LAST_MAY_BE_LINK : 0,
                          walk))
        return true;
    const uint32_t code = plat::GetLastError();
    const std::string pathText = plat::Utf16ToUtf8Lenient(StripLongPathPrefix(path));
    const std::string rootText = plat::Utf16ToUtf8Lenient(root);
    if (code == plat::ERROR_CANT_RESOLVE_FILENAME)
        reason = "'" + pathText + "' leads through a symbolic link below the workspace root '" + rootText +
                 "', which is never followed";
    else if (code == plat::ERROR_BAD_PATHNAME)
        reason = "'" + pathText + "' is not inside the workspace root '" + rootText + "'";
    else
        reason = "the way from the workspace root '" + rootText + "' to '" + pathText + "' cannot be checked (" +
                 plat::HResultMessage(plat::HResultFromWin32(code)) + ")";
    return false;
}

bool PathContainedInWorkspace(const std::u16string &root, const std::u16string &path, bool lastMayBeLink,
                              std::string &reason, plat::BeneathWalk *walk)
{
    if (!PathStrictlyInsideRoot(root, path)) {
        reason = "'" + plat::Utf16ToUtf8Lenient(path) + "' is not inside the workspace root '" +
                 plat::Utf16ToUtf8Lenient(root) + "'";
        return false;
    }
    return PathReachedWithoutLinks(root, NormalizeLongPath(path), lastMayBeLink, reason, walk);
}

std::vector<OwnFolder> OwnFolders()
{
    std::vector<OwnFolder> folders;
    const auto add = [&folders](const std::string &folder, bool shared) {
        if (!folder.empty())
            folders.push_back(OwnFolder{folder, shared});
    };
    // Every candidate of the temporary folder and of the folders the guard's
    // key files, the pipes and the keeper may use, not only the one in use
    // now, so that none need be made to be named. The stand-in for the
    // runtime folder lies in the log folder ~/.vessix, named below; the
    // keeper service's folder is root's (/run/vessix-guard, or
    // VESSIX_GUARD_DIR).
    const std::string temp = Environment("TMPDIR");
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    add(temp, true);
    add(runtime, true);
    add(Environment("VESSIX_PIPE_DIR"), false);
    if (!runtime.empty())
        add(runtime + "/vessix-pipes", false);
    add(Environment("VESSIX_GUARD_DIR"), false);
    add("/run/vessix-guard", false);
    plat::PosixPath registry;
    if (plat::RegistryDirectory(registry))
        add(registry.Text(), false);
    add(plat::SyncRootStoreDirectory(), false);
    add(plat::PackageStoreDirectory(), false);
    // The log folder in the profile, and the program's folder in each of the
    // user's base folders (settings, data, state, cache), whatever is kept
    // there now or later.
    plat::WinPath profile;
    plat::PosixPath profilePosix;
    if (plat::GetProfileDirectory(profile) && plat::MapPath(profile, profilePosix))
        add(profilePosix.Text() + "/.vessix", false);
    const std::string home = Environment("HOME");
    const std::pair<const char *, const char *> bases[] = {{"XDG_CONFIG_HOME", "/.config"},
                                                           {"XDG_DATA_HOME", "/.local/share"},
                                                           {"XDG_STATE_HOME", "/.local/state"},
                                                           {"XDG_CACHE_HOME", "/.cache"}};
    for (const auto &[variable, fallback] : bases) {
        const std::string base = Environment(variable);
        if (!base.empty())
            add(base + "/vessix", false);
        else if (!home.empty())
            add(home + fallback + "/vessix", false);
    }
    return folders;
}

bool WorkspaceRootAcceptable(const std::u16string &root, std::string &reason)
{
    const std::string rootText = plat::Utf16ToUtf8Lenient(root);
    const std::u16string body = StripLongPathPrefix(root);
    const bool drive = body.size() > 2 && std::iswalpha(static_cast<wint_t>(body[0])) && body[1] == u':' &&
                       IsSeparator(body[2]);
    const bool rooted = !body.empty() && IsSeparator(body[0]) && (body.size() == 1 || !IsSeparator(body[1]));
    if (!drive && !rooted) {
        reason = "the workspace root '" + rootText + "' is not an absolute path";
        return false;
    }
    if (HasDotSegment(body)) {
        reason = "the workspace root '" + rootText + "' has a '.' or '..' component";
        return false;
    }
    if (body.find(u'\xFFFD') != std::u16string::npos) {
        reason = "the workspace root '" + rootText + "' is not valid text";
        return false;
    }
    // A root on a drive that maps nowhere reaches none of the program's
    // folders; making it fails later.
    plat::PosixPath mapped;
    if (!plat::MapPath(plat::WinPath(body), mapped))
        return true;
    const std::filesystem::path rootFolder = ResolvedFolder(mapped.Text());
    // Placeholders made in such a folder would lie among the program's own
    // files (the guard's key files, the pipes, the registry).
    for (const OwnFolder &folder : OwnFolders()) {
        const std::filesystem::path own = ResolvedFolder(folder.path);
        if (!FolderHolds(rootFolder, own) && (folder.shared || !FolderHolds(own, rootFolder)))
            continue;
        reason = "the workspace root '" + rootText + "' is, lies in or holds the folder '" + folder.path +
                 "' that Vessix keeps its own files in";
        return false;
    }
    return true;
}

bool GetFileBasicInfoByPath(const std::u16string &path, FileBasicInfo &out)
{
    plat::FileHandle h = plat::CreateFile(plat::WinPath(path), plat::FILE_READ_ATTRIBUTES,
                                          plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                                          plat::OPEN_EXISTING, 0);
    if (!h)
        return false;
    plat::FileInformation info;
    bool ok = plat::GetFileInformationByHandle(h, info);
    if (ok) {
        FileBasicInfo basic;
        basic.creationTime = static_cast<int64_t>(info.creationTime);
        basic.lastAccessTime = static_cast<int64_t>(info.lastAccessTime);
        basic.lastWriteTime = static_cast<int64_t>(info.lastWriteTime);
        basic.changeTime = static_cast<int64_t>(info.changeTime);
        basic.fileAttributes = info.attributes;
        out = basic;
    }
    plat::CloseHandle(h);
    return ok;
}
