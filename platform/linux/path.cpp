// Mapping of Windows-form paths onto the Linux file system and back.

#include "platform/path.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/linux/mappedpath.h"
#include "platform/linux/namecache.h"
#include "platform/text.h"

namespace plat {

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t UpperLetter(char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; }

// "X:" at the start of text.
bool HasDrive(std::u16string_view text)
{
    return text.size() >= 2 && IsLetter(text[0]) && text[1] == u':';
}

// "\\?\" (prefix '?') or "\\.\" (prefix '.') at the start of text.
bool HasPrefix(std::u16string_view text, char16_t kind)
{
    return text.size() >= 4 && IsSep(text[0]) && IsSep(text[1]) && text[2] == kind &&
           IsSep(text[3]);
}

bool IsUncAfterPrefix(std::u16string_view rest)
{
    return rest.size() >= 3 && UpperLetter(rest[0]) == u'U' && UpperLetter(rest[1]) == u'N' &&
           UpperLetter(rest[2]) == u'C' && (rest.size() == 3 || IsSep(rest[3]));
}

bool PathFail(uint32_t code)
{
    SetLastError(code);
    return false;
}

// Splits a POSIX path into its non-empty components.
std::vector<std::string> PosixComponents(std::string_view path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        size_t start = i;
        while (i < path.size() && path[i] != '/')
            ++i;
        if (i > start)
            parts.emplace_back(path.substr(start, i - start));
    }
    return parts;
}

// Collapses runs of '/' and drops a trailing one ("/" stays).
std::string CleanPosix(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// True when path lies inside root (or is root); both clean and absolute.
bool Inside(const std::string &root, const std::string &path)
{
    if (root == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string Join(const std::string &root, const std::vector<std::string> &parts)
{
    std::string out = root;
    for (const auto &part : parts) {
        if (out.empty() || out.back() != '/')
            out.push_back('/');
        out += part;
    }
    return out;
}

bool CurrentDirectory(std::string &out)
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            out = CleanPosix(buffer.data());
            return true;
        }
        if (errno != ERANGE || buffer.size() >= (1u << 20)) {
            SetLastErrorFromErrno();
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Replaces components that do not exist by an existing sibling that matches
// them case-insensitively, from the first missing one on. root exists as given.
//
// The exact path is tried first; when it is missing, the deepest existing
// ancestor is found by walking up, so a new name in an existing folder costs a
// few lstat calls rather than one per component. When the names kept for the
// folder (see namecache.h) do not list the last component, the lstat of the
// path is skipped: the lookup in the folder, which applies every change
// since, answers whether the name exists in any letter case; and where the
// folder's path is known to still name it, not even the folder is looked at.
// full is Join(root, parts) on entry; true when a component was replaced (full
// then no longer matches parts).
bool MatchCaseOf(const std::string &root, std::vector<std::string> &parts, const std::string &full, unsigned flags,
                 MappedPathState &state)
{
    struct stat st;
    bool changed = false;
    if (parts.empty())
        return false;
    const std::string &last = parts.back();
    const std::string_view parent =
        parts.size() == 1 ? std::string_view(root) : std::string_view(full).substr(0, full.size() - last.size() - 1);
    const KeptLookup peek = PeekKeptName(parent, last);
    KeptName kept = peek.kind;
    if (kept == KeptName::Present && (flags & MAP_PRESENCE_ONLY))
        return changed;  // the caller copes with an entry that has gone since
    if (kept == KeptName::Sure) {
        if (peek.match.empty()) {
            state.known = true;
            state.error = ENOENT;
            return changed;
        }
        if (peek.match != last) {
            parts.back() = peek.match;
            return true;
        }
        if (flags & MAP_PRESENCE_ONLY)
            return changed;
        kept = KeptName::Present;
    }
    // Whether the lstat of the whole path has said it is missing.
    bool lastMissing = false;
    if (kept != KeptName::Absent) {
        if (lstat(full.c_str(), &st) == 0) {
            state.known = true;
            state.error = 0;
            state.st = st;
            return changed;
        }
        if (errno != ENOENT)
            return changed;
        lastMissing = true;
    }
    // parts[0, missing) exist; parts[missing] does not (or, for the last
    // component when lastMissing is false, may not).
    size_t missing = parts.size() - 1;
    std::string dir(parent);
    for (;;) {
        if (lstat(dir.c_str(), &st) == 0)
            break;
        if (errno != ENOENT || missing == 0)
            return changed;
        lastMissing = true;
        --missing;
        std::vector<std::string> prefix(parts.begin(), parts.begin() + missing);
        dir = Join(root, prefix);
    }
    // Missing as it is; this stays true while no component is replaced.
    state.known = true;
    state.error = ENOENT;
    // st is the lstat of dir throughout.
    for (size_t i = missing; i < parts.size(); ++i) {
        if (i > missing) {
            // The component before was replaced by an existing name: this one
            // may exist as it is.
            std::string exact = Join(dir, { parts[i] });
            struct stat probe;
            if (lstat(exact.c_str(), &probe) == 0) {
                dir = std::move(exact);
                st = probe;
                continue;
            }
            if (errno != ENOENT)
                return changed;
        }
        // The directory's own identity: a link is followed to its target.
        struct stat target = st;
        if (S_ISLNK(st.st_mode) && stat(dir.c_str(), &target) != 0)
            return changed;
        if (!S_ISDIR(target.st_mode))
            return changed;
        std::string match = FindNameNoCase(dir, target.st_dev, target.st_ino, parts[i]);
        if (match.empty())
            return changed;  // nothing below a missing component exists either
        if (match == parts[i] && !lastMissing) {
            // The last component exists as it is (only its lstat was
            // skipped).
            state.known = false;
            if (!(flags & MAP_PRESENCE_ONLY) && lstat(full.c_str(), &st) == 0) {
                state.known = true;
                state.error = 0;
                state.st = st;
            }
            return changed;
        }
        state.known = false;
        parts[i] = match;
        changed = true;
        if (i + 1 == parts.size())
            return changed;
        dir = Join(dir, { parts[i] });
        if (lstat(dir.c_str(), &st) != 0)
            return changed;  // gone again since: the rest stays as it is
    }
    return changed;
}

// Appends the components of text (split at either separator) to parts, folding
// "." and ".." (both refused in a literal path). parts is relative to a root
// directory, so ".." with nothing left to remove stays at that root.
bool FoldComponents(std::u16string_view text, bool literal, std::vector<std::string> &parts)
{
    // Separators and dots are ASCII, so the text is split after one
    // conversion.
    std::string utf8;
    if (!Utf16ToUtf8(text, utf8))
        return PathFail(ERROR_INVALID_NAME);
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    size_t i = 0;
    while (i < utf8.size()) {
        while (i < utf8.size() && isSep(utf8[i]))
            ++i;
        size_t start = i;
        while (i < utf8.size() && !isSep(utf8[i]))
            ++i;
        if (i == start)
            break;
        std::string_view part(utf8.data() + start, i - start);
        bool dot = part == ".";
        bool dotdot = part == "..";
        if (dot || dotdot) {
            if (literal)
                return PathFail(ERROR_INVALID_NAME);
            if (dotdot && !parts.empty())
                parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    return true;
}

}  // namespace

bool WinPath::FromUtf8(std::string_view utf8, WinPath &out)
{
    std::u16string text;
    if (!Utf8ToUtf16(utf8, text))
        return PathFail(ERROR_INVALID_NAME);
    out.text_ = std::move(text);
    return true;
}

bool WinPath::ToUtf8(std::string &out) const { return Utf16ToUtf8(text_, out); }

bool DriveRoot(char16_t letter, PosixPath &out)
{
    if (!IsLetter(letter))
        return PathFail(ERROR_PATH_NOT_FOUND);
    char upper = static_cast<char>(UpperLetter(letter));
    char name[] = "VESSIX_DRIVE_?";
    name[sizeof name - 2] = upper;
    const char *value = std::getenv(name);
    if (!value) {
        if (upper != 'C')
            return PathFail(ERROR_PATH_NOT_FOUND);
        value = "/";
    }
    if (value[0] != '/')
        return PathFail(ERROR_PATH_NOT_FOUND);
    out = PosixPath(CleanPosix(value));
    return true;
}

bool MapPath(const WinPath &path, PosixPath &out, unsigned flags)
{
    MappedPathState state;
    return MapPathWithState(path, out, flags, state);
}

bool MapPathWithState(const WinPath &path, PosixPath &out, unsigned flags, MappedPathState &state)
{
    state = MappedPathState();
    std::u16string_view text = path.Text();
    if (text.empty())
        return PathFail(ERROR_PATH_NOT_FOUND);
    if (text.find(u'\0') != std::u16string_view::npos)
        return PathFail(ERROR_INVALID_NAME);

    bool literal = false;
    bool prefixed = false;
    if (HasPrefix(text, u'?') || HasPrefix(text, u'.')) {
        prefixed = true;
        literal = text[2] == u'?';
        text.remove_prefix(4);
        if (IsUncAfterPrefix(text))
            return PathFail(ERROR_BAD_NETPATH);
        // Only a drive or a rooted path can follow the prefix: there is no
        // current directory to be relative to.
        if (!HasDrive(text) && (text.empty() || !IsSep(text[0])))
            return PathFail(ERROR_PATH_NOT_FOUND);
    } else if (text.size() >= 2 && IsSep(text[0]) && IsSep(text[1])) {
        return PathFail(ERROR_BAD_NETPATH);
    }

    std::string root;
    std::vector<std::string> parts;
    if (HasDrive(text)) {
        PosixPath driveRoot;
        if (!DriveRoot(text[0], driveRoot))
            return false;
        root = driveRoot.Text();
        text.remove_prefix(2);
        if (!prefixed && (text.empty() || !IsSep(text[0]))) {
            // Relative to the drive's current directory: ours when it lies on
            // this drive, else the drive's root. (After a prefix "X:" is the
            // drive itself.)
            std::string cwd;
            if (!CurrentDirectory(cwd))
                return false;
            if (Inside(root, cwd))
                parts = PosixComponents(std::string_view(cwd).substr(root == "/" ? 0 : root.size()));
        }
    } else {
        root = "/";
        if (!IsSep(text[0])) {
            std::string cwd;
            if (!CurrentDirectory(cwd))
                return false;
            parts = PosixComponents(cwd);
        }
    }

    if (!FoldComponents(text, literal, parts))
        return false;
    std::string joined = Join(root, parts);
    if (!(flags & MAP_EXACT_CASE) && MatchCaseOf(root, parts, joined, flags, state))
        joined = Join(root, parts);
    out = PosixPath(std::move(joined));
    return true;
}

PathStyle StyleOf(const WinPath &path)
{
    std::u16string_view text = path.Text();
    PathStyle style;
    if (HasPrefix(text, u'?')) {
        style.longPrefix = true;
        text.remove_prefix(4);
    } else if (HasPrefix(text, u'.')) {
        text.remove_prefix(4);
    } else if (text.size() >= 2 && IsSep(text[0]) && IsSep(text[1])) {
        return DefaultStyle();
    }
    if (HasDrive(text)) {
        style.drive = UpperLetter(text[0]);
        return style;
    }
    if (!text.empty() && IsSep(text[0]))
        return style;  // rooted without a drive
    return DefaultStyle();
}

bool ToWinPath(const PosixPath &path, const PathStyle &style, WinPath &out)
{
    const std::string &text = path.Text();
    if (text.empty())
        return PathFail(ERROR_INVALID_PARAMETER);

    std::u16string result;
    std::u16string wide;
    if (text[0] != '/') {
        if (!Utf8ToUtf16(text, wide))
            return false;
        for (auto &c : wide)
            if (c == u'/')
                c = u'\\';
        out = WinPath(std::move(wide));
        return true;
    }

    std::string clean = CleanPosix(text);
    char16_t drive = 0;
    std::string rest = clean;
    if (style.drive) {
        PosixPath root;
        uint32_t saved = GetLastError();
        if (DriveRoot(style.drive, root) && Inside(root.Text(), clean)) {
            drive = UpperLetter(style.drive);
        } else {
            // Another mapped drive holding the path, the longest root first.
            size_t best = 0;
            for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
                if (DriveRoot(letter, root) && Inside(root.Text(), clean) &&
                    (!drive || root.Text().size() > best)) {
                    drive = letter;
                    best = root.Text().size();
                }
            }
        }
        SetLastError(saved);
        if (drive) {
            DriveRoot(drive, root);
            if (root.Text() != "/")
                rest = clean.substr(root.Text().size());
            if (rest.empty())
                rest = "/";
        }
    }

    if (!Utf8ToUtf16(rest, wide))
        return false;
    if (style.longPrefix)
        result = u"\\\\?\\";
    if (drive) {
        result.push_back(drive);
        result.push_back(u':');
    }
    for (char16_t c : wide)
        result.push_back(c == u'/' ? u'\\' : c);
    out = WinPath(std::move(result));
    return true;
}

bool GetCurrentDirectory(WinPath &out)
{
    std::string cwd;
    if (!CurrentDirectory(cwd))
        return false;
    return ToWinPath(PosixPath(cwd), DefaultStyle(), out);
}

bool SetCurrentDirectory(const WinPath &path)
{
    PosixPath target;
    if (!MapPath(path, target))
        return false;
    if (chdir(target.c_str()) != 0) {
        int err = errno;
        SetLastError(err == ENOTDIR ? ERROR_DIRECTORY : Win32FromErrno(err));
        return false;
    }
    return true;
}

}  // namespace plat
