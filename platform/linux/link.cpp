// Symbolic links.

#include "platform/link.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/text.h"

namespace plat {

namespace {

bool IsLinkSep(char16_t c) { return c == u'\\' || c == u'/'; }

// One leading separator is enough, so "\a" and "\\srv\x" count as absolute, and so does "C:a",
// since what follows the colon is not looked at; "..\a" is relative.
bool IsAbsoluteTarget(std::u16string_view t)
{
    return (!t.empty() && IsLinkSep(t[0])) || (t.size() >= 2 && t[1] == u':');
}

bool LinkFail(uint32_t code)
{
    SetLastError(code);
    return false;
}

}  // namespace

// Both accepted flags change nothing here, as a POSIX link does not record whether it points to a
// directory. The target need not exist, and an entry already at link makes the call fail instead
// of being replaced.
bool CreateSymbolicLink(const WinPath &link, std::u16string_view target, uint32_t flags)
{
    // A NUL inside the target would end the C string given to symlink early and store a shorter
    // target.
    if ((flags & ~(SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) ||
        target.empty() || target.find(u'\0') != std::u16string_view::npos)
        return LinkFail(ERROR_INVALID_PARAMETER);
    PosixPath linkPath;
    if (!MapPath(link, linkPath))
        return false;
    std::string text;
    if (IsAbsoluteTarget(target)) {
        PosixPath mapped;
        if (!MapPath(WinPath(target), mapped))
            return false;
        text = mapped.Text();
    } else {
        if (!Utf16ToUtf8(target, text))
            return false;
        for (char &c : text)
            if (c == '\\')
                c = '/';
    }
    if (symlink(text.c_str(), linkPath.c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// target and tag are written only on success; a failure leaves the caller's values as they were.
bool ReadSymbolicLink(const WinPath &link, std::u16string &target, uint32_t &tag)
{
    PosixPath linkPath;
    if (!MapPath(link, linkPath))
        return false;
    struct stat st;
    if (lstat(linkPath.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (!S_ISLNK(st.st_mode))
        return LinkFail(ERROR_NOT_A_REPARSE_POINT);
    // Some file systems, such as procfs, report size 0 for a link, hence the 256.
    std::string bytes(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
        ssize_t n = readlink(linkPath.c_str(), bytes.data(), bytes.size());
        if (n < 0) {
            SetLastErrorFromErrno();
            return false;
        }
        // readlink cuts a long target without an error, so a full buffer proves nothing: a 5-byte
        // target fills the first 5 bytes, is read again into 10 and trimmed to 5.
        if (static_cast<size_t>(n) < bytes.size()) {
            bytes.resize(static_cast<size_t>(n));
            break;
        }
        bytes.resize(bytes.size() * 2);  // the link grew meanwhile
    }
    std::u16string text;
    if (!bytes.empty() && bytes[0] == '/') {
        WinPath w;
        if (!ToWinPath(PosixPath(bytes), link, w))
            return false;
        text = w.Text();
    } else {
        if (!Utf8ToUtf16(bytes, text))
            return false;
        for (char16_t &c : text)
            if (c == u'/')
                c = u'\\';
    }
    target = std::move(text);
    tag = IO_REPARSE_TAG_SYMLINK;
    return true;
}

bool RemoveLink(const WinPath &path)
{
    PosixPath p;
    if (!MapPath(path, p))
        return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // lstat did not follow the link, so a link to a directory goes to unlink and its target stays;
    // rmdir gets only real directories, which must be empty.
    int rc = S_ISDIR(st.st_mode) ? rmdir(p.c_str()) : unlink(p.c_str());
    if (rc != 0) {
        int err = errno;
        SetLastError(err == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : Win32FromErrno(err));
        return false;
    }
    return true;
}

}  // namespace plat
