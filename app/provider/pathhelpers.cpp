// Path and text conversions of the virtual file service.

#include "app/provider/pathhelpers.h"

#include <cwctype>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

constexpr char16_t kLongPrefix[] = u"\\\\?\\";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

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
    std::u16string body = StripLongPathPrefix(path);
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t next = pos;
        while (next < body.size() && !IsSeparator(body[next]))
            ++next;
        std::u16string_view segment(body.data() + pos, next - pos);
        if (segment == u"." || segment == u"..")
            return false;
        pos = next + 1;
    }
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
