// Long-path mode, UTF-16 paths, links and stat on Windows-form paths.

#include "lib/sys/winpath.h"

#include <cerrno>
#include <string>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/globalcharset.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/hostenvironment.h"
#include "lib/sys/pathsys.h"
#include "platform/dirs.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/fileinfo.h"
#include "platform/link.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

constexpr int kMaxNarrowPath = 260;    // bytes
constexpr size_t kMaxWidePath = 520;   // bytes of UTF-16

bool IsWinPathSep(char c) { return c == '/' || c == '\\'; }

// "\\?\" or "\\.\" (either slash).
bool IsPrefixed(const StrPtr &p)
{
    return p.Length() >= 4 && IsWinPathSep(p[0]) && IsWinPathSep(p[1]) && (p[2] == '?' || p[2] == '.') &&
           IsWinPathSep(p[3]);
}

// Two separators and a further one after them (not prefixed).
bool IsUnc(const StrPtr &p)
{
    if (p.Length() < 3 || !IsWinPathSep(p[0]) || !IsWinPathSep(p[1]))
        return false;
    for (int i = 2; i < p.Length(); ++i)
        if (IsWinPathSep(p[i]))
            return true;
    return false;
}

bool Fail(uint32_t code)
{
    plat::SetLastError(code);
    return false;
}

// A wide path the calls can take under the flags.
bool UsableWide(const std::u16string &w, int flags)
{
    // 260 UTF-16 units are 520 bytes and pass; 261 units are 522 bytes and fail.
    if (!(flags & LFN_ENABLED) && w.size() * 2 > kMaxWidePath)
        return Fail(plat::ERROR_BUFFER_OVERFLOW);
    return true;
}

// The narrow call's path: the bytes in the ANSI code page.
bool NarrowPath(const StrPtr &p, plat::WinPath &out)
{
    // The limit counts bytes before conversion. The bytes are read in the ANSI code page whatever
    // the path's charset is, which is why callers try the wide form first when the path is
    // Unicode.
    if (p.Length() > kMaxNarrowPath)
        return Fail(plat::ERROR_BUFFER_OVERFLOW);
    std::u16string w;
    if (!PathBytesToWide(std::string_view(p.Text(), p.Length()), false, w))
        return false;
    out = plat::WinPath(std::move(w));
    return true;
}

// The attribute bit covers every kind of reparse point, so a second lookup reads the tag: symbolic
// links and junctions give 1, other kinds 0. Without the bit isDirectory is left untouched, so a
// caller has to set it to false beforehand.
int LinkAnswer(const plat::WinPath &path, uint32_t attributes, bool *isDirectory)
{
    if (!(attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    if (isDirectory)
        *isDirectory = attributes & plat::FILE_ATTRIBUTE_DIRECTORY;
    plat::FindData data;
    if (!plat::FindFileData(path, data))
        return -1;
    return data.reparseTag == plat::IO_REPARSE_TAG_SYMLINK ||
                   data.reparseTag == plat::IO_REPARSE_TAG_MOUNT_POINT
               ? 1
               : 0;
}

// CreateLink without the check that links work (the check itself uses it).
int MakeLink(const StrBuf &target, const StrPtr &path, bool unicode, int flags)
{
    // Works on a copy, so the caller's target keeps its '/' while the stored link gets the '\'
    // that Windows needs to resolve a relative target.
    StrBuf text(target);
    for (char *c = text.Text(); c < text.End(); ++c)
        if (*c == '/')
            *c = '\\';

    // A link to a directory is made as a directory link.
    PathNT full;
    if (unicode || (flags & LFN_UTF8))
        full.SetCharSet(CharSetApi::CS_UTF8);
    // A relative target counts from the link's directory, not from the working directory. For a
    // link "c:\ws\a\l" with target "..\b" the path examined is "c:\ws\b"; the link itself still
    // stores "..\b".
    if (IsRelativePath(text)) {
        PathNT parent;
        parent.SetCharSet(full.GetCharSet());
        parent.Set(path);
        parent.ToParent();
        full.Join(parent, text);
    } else {
        full.Set(text);
    }
    plat::Stat64 st;
    // A target that does not exist yet gives a file link. Windows fixes the kind when the link is
    // made, so a target directory should exist before its link does.
    bool directory = StatPath(full, st, unicode, flags) == 0 && (st.mode & plat::CRT_S_IFDIR);
    // The unprivileged flag is left out on older systems, which do not know it.
    uint32_t linkFlags = (IsWindows10OrLater() ? plat::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE : 0) |
                         (directory ? plat::SYMBOLIC_LINK_FLAG_DIRECTORY : 0);

    if (unicode || flags) {
        // The target is text in the path's own charset, never in long form.
        int targetFlags = (unicode || (flags & LFN_UTF8)) ? LFN_UTF8 : 0;
        std::u16string wideLink;
        std::u16string wideTarget;
        if (WidePath(path, flags, wideLink) && UsableWide(wideLink, flags) &&
            WidePath(text, targetFlags, wideTarget) &&
            plat::CreateSymbolicLink(plat::WinPath(wideLink), wideTarget, linkFlags))
            return 0;
        // In long-path mode the wide failure is final. Otherwise the link is tried once more with
        // both texts read in the ANSI code page.
        if (flags & LFN_ENABLED)
            return -1;
    }
    plat::WinPath narrowLink;
    std::u16string narrowTarget;
    if (!NarrowPath(path, narrowLink) ||
        !plat::MultiByteToWide(plat::CODEPAGE_ACP, std::string_view(text.Text(), text.Length()),
                               narrowTarget, false))
        return -1;
    return plat::CreateSymbolicLink(narrowLink, narrowTarget, linkFlags) ? 0 : -1;
}

int StatFromWide(const std::u16string &w, plat::Stat64 &out)
{
    return plat::WStat64(plat::WinPath(w), out);
}

}  // namespace

// A path that does not need the long form leaves the flags as they came in, so the mode stays on
// for an object that needed it before. With the tunable at 0 only LFN_UTF8 can be added.
int ChooseLongPathMode(int flags, const StrPtr &path, int charSet)
{
    int v = Tunables::Get(TUNE_FILESYS_WINDOWS_LFN);
    if (v) {
        if (IsPrefixed(path)) {
            flags = LFN_ENABLED;
        } else {
            if ((path.Length() && IsWinPathSep(path[0])) || (path.Length() >= 2 && path[1] == ':')) {
                if (v == 10 || path.Length() > 255)
                    flags = LFN_ENABLED;
            } else {
                StrBuf cwd;
                HostEnvironment::GetCurrentDirectoryDefault(cwd, GlobalCharSet::Get());
                // With the tunable at 5 and a working directory of 200 bytes, a relative path of
                // 56 bytes makes 256 and turns the long form on; one of 55 bytes does not. The
                // separator between the two is not counted.
                if (v == 10 || cwd.Length() + path.Length() > 255)
                    flags = LFN_ENABLED;
            }
            if (flags && IsUnc(path))
                flags |= LFN_UNC;
        }
    }
    // Has to come last: the assignments above replace the whole flag word and would drop LFN_UTF8.
    if (CharSetApi::IsUnicode(charSet))
        flags |= LFN_UTF8;
    return flags;
}

void FileSys::ChooseLongPathMode(const StrPtr &newPath)
{
    longPathFlags = ::ChooseLongPathMode(longPathFlags, newPath, pathCharSet);
}

// out changes only on success. Without LFN_ENABLED the bytes are converted as they stand, relative
// or with '/' in them.
bool WidePath(const StrPtr &path, int flags, std::u16string &out)
{
    std::string text;
    if (flags & LFN_ENABLED) {
        if (IsPrefixed(path)) {
            text.assign(path.Text(), path.Length());
        } else if (IsUnc(path)) {
            // One of the two leading separators is dropped: "\\server\share" becomes "\\?\UNC"
            // followed by "\server\share".
            text = "\\\\?\\UNC";
            text.append(path.Text() + 1, path.Length() - 1);
        } else if (IsRelativePath(path)) {
            // Windows does not resolve a "\\?\" path against the working directory, so the join
            // has to happen here.
            StrBuf cwd;
            HostEnvironment::GetCurrentDirectoryDefault(cwd, GlobalCharSet::Get());
            PathNT joined;
            if (flags & LFN_UTF8)
                joined.SetCharSet(CharSetApi::CS_UTF8);
            joined.Join(cwd, path);
            text = "\\\\?\\";
            text.append(joined.Text(), joined.Length());
        } else {
            text = "\\\\?\\";
            text.append(path.Text(), path.Length());
        }
        // Windows takes a "\\?\" path literally and would not treat '/' as a separator.
        for (char &c : text)
            if (c == '/')
                c = '\\';
    } else {
        text.assign(path.Text(), path.Length());
    }
    std::u16string wide;
    if (!PathBytesToWide(text, (flags & LFN_UTF8) != 0, wide))
        return false;
    out = std::move(wide);
    return true;
}

bool PathBytesToWide(std::string_view bytes, bool utf8, std::u16string &out)
{
    const bool ascii = PathBytesAreAscii(bytes.data(), bytes.data() + bytes.size());
    // ASCII text still goes to the converter when the ANSI code page is unsupported, so that it
    // fails like other text instead of slipping through the shortcut.
    if (!ascii || (!utf8 && !plat::IsCodePageSupported(plat::CODEPAGE_ACP)))
        return utf8 ? plat::Utf8ToUtf16(bytes, out) : plat::MultiByteToWide(plat::CODEPAGE_ACP, bytes, out, false);
    out.assign(bytes.begin(), bytes.end());
    return true;
}

int IsLinkWide(const StrPtr &path, bool *isDirectory, int flags)
{
    std::u16string w;
    if (!WidePath(path, flags, w) || !UsableWide(w, flags))
        return -1;
    plat::WinPath wp(std::move(w));
    uint32_t attributes = plat::GetFileAttributes(wp);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES)
        return -1;
    return LinkAnswer(wp, attributes, isDirectory);
}

int IsLinkNarrow(const StrPtr &path, bool *isDirectory, bool unicode, int flags)
{
    if (unicode || flags) {
        int answer = IsLinkWide(path, isDirectory, flags);
        // 0 and 1 are both real answers. Only -1 is retried with the ANSI reading of the path, and
        // not in long-path mode.
        if (answer >= 0 || (flags & LFN_ENABLED))
            return answer;
    }
    plat::WinPath wp;
    if (!NarrowPath(path, wp))
        return -1;
    uint32_t attributes = plat::GetFileAttributes(wp);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES)
        return -1;
    // LinkAnswer returns before it touches isDirectory when the path is no reparse point, so an
    // ordinary directory has to be reported here.
    if ((attributes & plat::FILE_ATTRIBUTE_DIRECTORY) && isDirectory)
        *isDirectory = true;
    return LinkAnswer(wp, attributes, isDirectory);
}

int ReadLink(const StrPtr &path, StrBuf &out, bool unicode, int flags)
{
    std::u16string target;
    uint32_t tag = 0;
    bool read = false;
    if (unicode || flags) {
        std::u16string w;
        read = WidePath(path, flags, w) && UsableWide(w, flags) &&
               plat::ReadSymbolicLink(plat::WinPath(w), target, tag);
        if (!read && (flags & LFN_ENABLED))
            return -1;
    }
    if (!read) {
        plat::WinPath wp;
        if (!NarrowPath(path, wp) || !plat::ReadSymbolicLink(wp, target, tag))
            return -1;
    }
    if (tag != plat::IO_REPARSE_TAG_SYMLINK && tag != plat::IO_REPARSE_TAG_MOUNT_POINT)
        return -1;
    // Cuts the target at an embedded NUL, so that neither the NUL nor what follows it reaches out.
    size_t nul = target.find(u'\0');
    if (nul != std::u16string::npos)
        target.resize(nul);
    // Done on UTF-16 units before the conversion: in some double-byte code pages the byte for '\'
    // is also the second half of a character, and replacing bytes would damage it.
    for (char16_t &c : target)
        if (c == u'\\')
            c = u'/';
    // Whole characters in the path's own charset, never one byte per unit.
    std::string bytes;
    bool ok = (unicode || (flags & LFN_UTF8))
                  ? plat::Utf16ToUtf8(target, bytes)
                  : plat::WideToMultiByte(plat::CODEPAGE_ACP, target, bytes, false);
    if (!ok)
        return -1;
    out.Set(bytes.data(), static_cast<int>(bytes.size()));
    return out.Length();
}

int CreateLink(const StrBuf &target, const StrPtr &path, bool unicode, int flags)
{
    if (!FileSys::SymlinksWork())
        return -1;
    return MakeLink(target, path, unicode, flags);
}

bool FileSys::SymlinksWork()
{
    // Tries to make one real link and keeps the answer for the life of the process, so a later
    // change of rights is not noticed. Calling CreateLink here would enter this function again
    // while the static is still being initialized.
    static const bool works = [] {
        // TEMP when set, else the per-user temporary directory; the names carry
        // the process id so that two processes probing at once do not collide.
        std::string dir;
        if (!plat::GetEnvironmentVariableA("TEMP", dir) || dir.empty()) {
            plat::WinPath temp;
            if (!plat::GetTempPath(temp) ||
                !plat::WideToMultiByte(plat::CODEPAGE_ACP, temp.Text(), dir, false))
                return false;
        }
        // "C:\Temp\" and "C:\Temp" both lead to "C:\Temp\zq_test_symlink" and the suffix.
        while (!dir.empty() && IsWinPathSep(dir.back()))
            dir.pop_back();
        std::string suffix = "." + std::to_string(plat::CurrentProcessId());
        std::string link = dir + "\\zq_test_symlink" + suffix;
        StrBuf target((dir + "\\zq_test_target" + suffix).c_str());
        plat::WinPath linkPath;
        if (!NarrowPath(StrPtr(link.c_str()), linkPath))
            return false;
        // A link left behind by an earlier process with the same id would make the creation fail
        // and look like missing support.
        plat::RemoveLink(linkPath);
        int rc = MakeLink(target, StrPtr(link.c_str()), false, 0);
        plat::RemoveLink(linkPath);
        return rc == 0;
    }();
    return works;
}

int StatPath(const StrPtr &path, plat::Stat64 &out, bool unicode, int flags)
{
    if (unicode || flags) {
        std::u16string w;
        if (WidePath(path, flags, w)) {
            // The long form takes its data from the directory entry, and its result is returned
            // without trying the ANSI reading.
            if (flags & LFN_ENABLED)
                return StatLongPath(w, out);
            if (w.size() * 2 <= kMaxWidePath) {
                if (StatFromWide(w, out) == 0)
                    return 0;
            } else {
                plat::SetLastError(plat::ERROR_BUFFER_OVERFLOW);
            }
        } else if (flags & LFN_ENABLED) {
            return -1;
        }
    }
    plat::WinPath wp;
    if (!NarrowPath(path, wp)) {
        // NarrowPath reports through the last error only, so errno is derived from it for callers
        // that read errno.
        errno = plat::GetLastError() == plat::ERROR_BUFFER_OVERFLOW ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    return plat::WStat64(wp, out);
}

int StatUnlessLink(const StrPtr &path, plat::Stat64 &out, bool unicode, int flags)
{
    if (unicode || flags) {
        std::u16string w;
        if (WidePath(path, flags, w) && UsableWide(w, flags)) {
            const int answer = plat::WStat64UnlessLink(plat::WinPath(std::move(w)), out);
            // A link (1) must be returned just like a filled stat (0); only -1 goes on to the ANSI
            // reading.
            if (answer >= 0)
                return answer;
        }
    }
    plat::WinPath wp;
    if (!NarrowPath(path, wp))
        return -1;
    return plat::WStat64UnlessLink(wp, out);
}

int StatLongPath(const std::u16string &path, plat::Stat64 &out)
{
    errno = 0;
    plat::FindData data;
    if (!plat::FindFileData(plat::WinPath(path), data)) {
        errno = ENOENT;
        return -1;
    }
    // Only a symbolic link is followed. A junction is described from its own entry below.
    if ((data.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT) &&
        data.reparseTag == plat::IO_REPARSE_TAG_SYMLINK)
        return StatFromWide(path, out);  // the link's target

    plat::Stat64 st;
    if (data.lastWriteTime)
        st.mtime = plat::UnixSecondsFromFileTime(data.lastWriteTime);
    if (data.lastAccessTime)
        st.atime = plat::UnixSecondsFromFileTime(data.lastAccessTime);
    if (data.creationTime)
        st.ctime = plat::UnixSecondsFromFileTime(data.creationTime);

    // The device is the drive number, from the letter before the first ':': "\\?\C:\x" gives 'c' -
    // 'a' = 2. The test for colon > 0 keeps the index valid, and a path without ':' leaves both
    // fields at their initial values.
    size_t colon = path.find(u':');
    if (colon != std::u16string::npos && colon > 0) {
        char16_t letter = path[colon - 1];
        if (letter >= u'A' && letter <= u'Z')
            letter = static_cast<char16_t>(letter + 32);
        st.dev = st.rdev = static_cast<uint32_t>(letter - u'a');
    }

    uint16_t mode = 0;
    if (data.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
        mode = plat::CRT_S_IFDIR | plat::CRT_S_IEXEC;
    else if (data.attributes & (plat::FILE_ATTRIBUTE_ARCHIVE | plat::FILE_ATTRIBUTE_NORMAL))
        mode = plat::CRT_S_IFREG;
    if (!(data.attributes & plat::FILE_ATTRIBUTE_READONLY))
        mode |= plat::CRT_S_IWRITE;
    mode |= plat::CRT_S_IREAD;
    // The extension is compared in upper case, so "run.Exe" gains the execute bit just as
    // "RUN.EXE" does.
    size_t dot = path.rfind(u'.');
    if (dot != std::u16string::npos) {
        std::u16string ext = plat::UpperCase(std::u16string_view(path).substr(dot));
        if (ext == u".EXE" || ext == u".CMD" || ext == u".BAT" || ext == u".COM")
            mode |= plat::CRT_S_IEXEC;
    }
    // Copies the owner bits to group and others: a writable text file has 0600, which adds 0060
    // and 0006 and ends as 0666; a read-only one goes from 0400 to 0444. The file type bits stay
    // as they are.
    mode |= static_cast<uint16_t>(((mode & 0700) >> 3) | ((mode & 0700) >> 6));
    st.mode = mode;
    st.nlink = 1;
    st.size = static_cast<int64_t>(data.size);
    out = st;
    return 0;
}

bool IsWindows10OrLater()
{
    // A failed version query counts as an older system, and that answer is kept too.
    static const bool answer = [] {
        plat::OsVersion version;
        return plat::GetOsVersion(version) && version.major >= 10;
    }();
    return answer;
}
