// Path arithmetic of the Windows form, walked by whole characters.

#include "lib/sys/pathsys.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/i18n/charstep.h"
#include "lib/i18n/globalcharset.h"
#include "lib/sys/filesys.h"
#include "lib/sys/hostenvironment.h"
#include "platform/path.h"

namespace {

bool IsPathSep(char c) { return c == '/' || c == '\\'; }

// Folds ASCII capitals only ('A', 65, becomes 'a', 97). The byte is made unsigned first, so bytes
// from 0x80 up come back unchanged and never fall in the letter range.
unsigned char FoldByte(char c)
{
    unsigned char b = static_cast<unsigned char>(c);
    return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

// Steps through [start, end) one character of a charset at a time.
class Walk {
public:
    // The walk keeps pointers into the text and no copy, so the text must stay in place and
    // unchanged while the walk is used.
    Walk(const char *start, const char *end, int charSet)
        : step(CharStep::Create(start, charSet)), end(end) {}

    const char *Pos() const { return step->cur; }
    bool AtEnd() const { return step->cur >= end; }
    // Length of the current character.
    int Width() const
    {
        // Stepping moves the shared cursor, so its position is saved and put back. That is what
        // lets a const method measure the character without advancing.
        const char *start = step->cur;
        const char *next = step->Next();
        step->cur = start;
        if (next == start)
            return 1;  // a NUL inside the text: one byte
        // A multi-byte character cut off by the end of the text counts only the bytes that are
        // there, so callers never copy past end.
        return static_cast<int>((next > end ? end : next) - start);
    }
    void Next()
    {
        // Each call moves at least one byte and stops at end at the latest. Loops over a walk rely
        // on both to finish.
        const char *start = step->cur;
        const char *next = step->Next();
        if (next == start)
            step->cur = start + 1;  // a NUL inside the text: one byte
        else if (next > end)
            step->cur = end;
    }
    // Whether the current character is a separator.
    bool AtSep() const { return !AtEnd() && Width() == 1 && IsPathSep(*step->cur); }

private:
    std::unique_ptr<CharStep> step;
    const char *end;
};

// Position of the last character of [start, end) that is a separator, or
// null; with skipTrailing a separator that ends the text does not count.
const char *LastSep(const char *start, const char *end, int charSet, bool skipTrailing)
{
    const char *last = nullptr;
    const char *before = nullptr;
    // In pure ASCII text each byte is a character, so the search can run backwards from the end
    // and stop early. Other text has to be walked forwards, because a '\' byte seen from behind
    // may be the second half of a character.
    if (PathBytesAreAscii(start, end)) {
        const char *p = end;
        while (p > start && !IsPathSep(p[-1]))
            --p;
        if (p == start)
            return nullptr;
        // Only one trailing separator is passed over. For "a\b\" the last one is at 3, which ends
        // the text, so with skipTrailing the search goes on to the one at 1.
        last = p - 1;
        if (!skipTrailing || last + 1 != end)
            return last;
        for (p = last; p > start && !IsPathSep(p[-1]); --p) {
        }
        return p == start ? nullptr : p - 1;
    }
    for (Walk w(start, end, charSet); !w.AtEnd(); w.Next()) {
        if (w.AtSep()) {
            // Remembers the previous separator too, as whether the last one ends the text is known
            // only after the walk.
            before = last;
            last = w.Pos();
        }
    }
    if (skipTrailing && last && last + 1 == end)
        return before;
    return last;
}

// Looking at the last byte alone is not enough, since in a charset such as Shift-JIS it may be the
// second byte of a character.
bool EndsWithSep(const StrPtr &text, int charSet)
{
    if (!text.Length())
        return false;
    const char *sep = LastSep(text.Text(), text.End(), charSet, false);
    return sep && sep + 1 == text.End();
}

// Appends text with every '/' turned into to (by characters).
void AppendTurned(StrBuf &out, const char *start, const char *end, int charSet, char from, char to)
{
    if (PathBytesAreAscii(start, end)) {
        // Kept as an offset and not a pointer, so it still holds if appending moves the buffer.
        // Text that was in out before is not converted.
        const int at = out.Length();
        out.Append(start, static_cast<int>(end - start));
        for (char *p = out.Text() + at; p < out.End(); ++p)
            if (*p == from)
                *p = to;
        return;
    }
    for (Walk w(start, end, charSet); !w.AtEnd(); w.Next()) {
        int width = w.Width();
        if (width == 1 && *w.Pos() == from)
            out.Append(&to, 1);
        else
            out.Append(w.Pos(), width);
    }
}

// Length of the part that cutting back never removes (a drive, or a UNC
// server and share), with the separator that follows it.
int PrefixLength(const char *text, int length, int charSet)
{
    // Examples: "C:\a" gives 3, "C:a" gives 2, "\x" gives 1, and "\\srv\share\x" gives 12, the
    // separator after the share included. A UNC start needs two equal separators, so "\/srv" gives
    // 1.
    int pos = 0;
    if (length >= 2 && text[1] == ':') {
        pos = 2;
    } else if (length >= 2 && IsPathSep(text[0]) && text[1] == text[0]) {
        Walk w(text + 2, text + length, charSet);
        while (!w.AtEnd() && !w.AtSep())  // server
            w.Next();
        if (!w.AtEnd())
            w.Next();
        while (!w.AtEnd() && !w.AtSep())  // share
            w.Next();
        pos = static_cast<int>(w.Pos() - text);
    }
    if (pos < length && IsPathSep(text[pos]))
        ++pos;
    return pos;
}

// The name must fill the whole component: ".." matches in "..\a" and at the end of the text, but
// not in "..a". The length test comes first so that the comparison stays inside the text.
bool IsComponent(const char *p, const char *end, const char *name, int n)
{
    return end - p >= n && !std::memcmp(p, name, static_cast<size_t>(n)) &&
           (p + n == end || IsPathSep(p[n]));
}

}  // namespace

// --- PathSys ----------------------------------------------------------------

PathSys::~PathSys() = default;

// The base class ignores the charset; PathNT overrides this to store it.
void PathSys::SetCharSet(int) {}

// The caller owns the object; CreateUnique wraps the same call for callers that want the ownership
// held for them.
PathSys *PathSys::Create() { return new PathNT; }

std::unique_ptr<PathSys> PathSys::CreateUnique() { return std::unique_ptr<PathSys>(Create()); }

// --- PathNT -----------------------------------------------------------------

PathNT::PathNT() { charSet = GlobalCharSet::Get(); }

void PathNT::SetCharSet(int id) { charSet = id; }

// The end position counts as inside, so an empty text that points at the terminator is treated as
// owned as well.
bool PathNT::OwnsText(const StrPtr &text) const
{
    return text.Text() >= Text() && text.Text() <= End();
}

void PathNT::SetFromRoot(const StrPtr &root, const StrPtr &path)
{
    // Clear below would destroy an input that lies in this object. The copies lie outside it, so
    // the call repeats itself only once.
    if (OwnsText(root) || OwnsText(path)) {
        const StrBuf rootCopy(root);
        const StrBuf pathCopy(path);
        SetFromRoot(rootCopy, pathCopy);
        return;
    }
    Clear();
    if (root != "null")
        Append(root.Text(), root.Length());
    // An empty root gets no separator, which keeps the path relative. With root "C:\ws" the path
    // "a/b" becomes "C:\ws\a\b".
    if (Length() && !EndsWithSep(*this, charSet))
        Append("\\", 1);
    AppendTurned(*this, path.Text(), path.End(), charSet, '/', '\\');
    Terminate();
}

// Compares path and root character by character, then checks that the match ends at a component
// border. With root "C:\ws", the path "c:/WS/a" yields "a", while "C:\wsx" yields null. A path
// equal to root yields its end, an empty rest and not null.
const char *PathNT::UnderRoot(const StrPtr &root) const
{
    Walk p(Text(), End(), charSet);
    Walk r(root.Text(), root.End(), charSet);
    bool rootSep = false;
    while (!p.AtEnd() && !r.AtEnd()) {
        int pw = p.Width();
        int rw = r.Width();
        bool equal;
        // Case folding and the equality of '/' and '\' apply to single-byte characters only; wider
        // ones must match byte for byte.
        if (pw == 1 && rw == 1) {
            char a = *p.Pos();
            char b = *r.Pos();
            equal = (IsPathSep(a) && IsPathSep(b)) || FoldByte(a) == FoldByte(b);
        } else {
            equal = pw == rw && !std::memcmp(p.Pos(), r.Pos(), static_cast<size_t>(pw));
        }
        if (!equal)
            break;
        // Must be read before the step. It ends up telling whether root itself ends in a
        // separator, as "C:\" does, in which case the rest may begin directly without another one.
        rootSep = r.AtSep();
        p.Next();
        r.Next();
    }
    if (!r.AtEnd())
        return nullptr;
    if (p.AtEnd())
        return p.Pos();
    if (p.AtSep()) {
        p.Next();
        return p.Pos();
    }
    return rootSep ? p.Pos() : nullptr;
}

bool PathNT::IsUnder(const StrPtr &root) { return UnderRoot(root) != nullptr; }

bool PathNT::GetRelative(const StrPtr &root, StrBuf &out)
{
    const char *rest = Text();
    if (root != "null") {
        rest = UnderRoot(root);
        if (!rest)
            return false;
    }
    // Nothing is added when the path is root itself, so out stays as it was. IsInsidePathList uses
    // this to tell the directory from what lies in it.
    if (rest < End() && *rest != '/')
        out.Append("/", 1);
    AppendTurned(out, rest, End(), charSet, '\\', '/');
    out.Terminate();
    return true;
}

// Searches only behind the prefix. "C:\a\b" becomes "C:\a" with "b" in out, then "C:\" with "a",
// and the next call returns false.
bool PathNT::ToParent(StrBuf *out)
{
    int prefix = PrefixLength(Text(), Length(), charSet);
    const char *rest = Text() + prefix;
    if (rest >= End())
        return false;
    const char *sep = LastSep(rest, End(), charSet, true);
    if (sep) {
        // Filled before the cut, because the length is worked out from the current end of the
        // path.
        if (out)
            out->Set(sep + 1, static_cast<int>(End() - sep - 1));
        SetEnd(const_cast<char *>(sep));
    } else {
        if (out)
            out->Set(rest, static_cast<int>(End() - rest));
        SetLength(prefix);
    }
    Terminate();
    return true;
}

void PathNT::Join(const StrPtr &root, const StrPtr &path)
{
    if (OwnsText(root) || OwnsText(path)) {
        const StrBuf rootCopy(root);
        const StrBuf pathCopy(path);
        Join(rootCopy, pathCopy);
        return;
    }
    const char *r = root.Text();
    const char *rEnd = root.End();
    const char *p = path.Text();
    const char *pEnd = path.End();

    Clear();
    // Settles the drive before anything else. With root "C:\ws", the path "\x" becomes "C:\x",
    // while "\\srv\s\x" takes no drive from root and stays as it is.
    if (pEnd - p >= 2 && p[1] == ':') {
        Append(p, 2);
        p += 2;
    } else if (!(pEnd - p >= 2 && p[0] == '\\' && p[1] == '\\') && rEnd - r >= 2 && r[1] == ':') {
        Append(r, 2);
        r += 2;
    }
    Terminate();

    // A path that begins with a separator skips this block, so nothing of root but its drive is
    // used.
    if (p == pEnd || !IsPathSep(*p)) {
        Append(r, static_cast<int>(rEnd - r));
        Terminate();
        // Applies leading components only; a "." or ".." after the first ordinary name stays in
        // the text. The result of ToParent is ignored, so surplus ".." stop at the top: "C:\ws"
        // with "..\..\x" gives "C:\x".
        for (;;) {
            if (IsComponent(p, pEnd, "..", 2)) {
                ToParent(nullptr);
                p += 2;
            } else if (IsComponent(p, pEnd, ".", 1)) {
                p += 1;
            } else {
                break;
            }
            if (p < pEnd)
                ++p;  // the separator after the component
        }
        // Added only when something follows, so joining "C:\ws\a" with ".." gives "C:\ws" without
        // a trailing separator.
        if (Length() && !EndsWithSep(*this, charSet) && p < pEnd)
            Append("\\", 1);
    }
    Append(p, static_cast<int>(pEnd - p));
    Terminate();
}

// --- Path tests ----------------------------------------------------------------

const char *GetOsName() { return "NT"; }

StrBuf PlatformPathForm(const StrPtr &path)
{
    StrBuf out;
    plat::WinPath win;
    plat::PosixPath native;
    if (plat::WinPath::FromUtf8(std::string_view(path.Text(), path.Length()), win) && plat::MapPath(win, native))
        out.Set(native.Text().c_str());
    else
        out.Set(path);
    return out;
}

bool PathBytesAreAscii(const char *start, const char *end)
{
    for (const char *p = start; p < end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            return false;
    return true;
}

// A drive is enough to make a path count as not relative, even without a separator after it, as in
// "C:x".
bool IsRelativePath(const StrPtr &path)
{
    if (!path.Length())
        return true;
    return !IsPathSep(path[0]) && !(path.Length() >= 2 && path[1] == ':');
}

bool OnSameDrive(const StrPtr &a, const StrPtr &b)
{
    auto unc = [](const StrPtr &s) { return s.Length() >= 2 && IsPathSep(s[0]) && s[1] == s[0]; };
    if (unc(a) || unc(b))
        return false;
    // The folded drive letter, or 0 for a path without a drive.
    auto drive = [](const StrPtr &s) -> int {
        return s.Length() >= 2 && s[1] == ':' ? FoldByte(s[0]) : 0;
    };
    int da = drive(a);
    int db = drive(b);
    // Also true when both are 0: two paths without a drive share the working directory's.
    if (da == db)
        return true;
    if (da && db)
        return false;
    // Exactly one path names a drive here, so only this case needs the working directory. If that
    // has no drive letter itself, the answer is false.
    StrBuf cwd;
    HostEnvironment::GetCurrentDirectoryDefault(cwd, GlobalCharSet::Get());
    int dc = drive(cwd);
    return da ? da == dc : db == dc;
}

bool IsPathUnder(const char *path, const char *directory, int length)
{
    PathNT p;
    p.Set(path);
    StrBuf dir;
    // The working directory takes the place of the leading dot: ".\x" becomes that directory
    // followed by "\x", and "." alone the directory itself.
    if (length > 0 && directory[0] == '.') {
        HostEnvironment::GetWorkingDirectory(dir, nullptr);
        dir.Append(directory + 1, length - 1);
    } else {
        dir.Set(directory, length);
    }
    return p.IsUnder(dir);
}

bool IsWithinPathList(const StrPtr &path, const StrPtr &list)
{
    // Tested first, so an empty list accepts even a path with a ".." component.
    if (!list.Length())
        return true;
    // The comparison below works on the text and does not resolve "..": "C:\ws\..\x" would
    // otherwise count as lying under "C:\ws".
    if (ParentComponentAt(path) >= 0)
        return false;
    PathNT full;
    if (IsRelativePath(path)) {
        StrBuf cwd;
        HostEnvironment::GetWorkingDirectory(cwd, nullptr);
        full.Join(cwd, path);
    } else {
        full.Set(path);
    }
    const char *entry = list.Text();
    const char *listEnd = list.End();
    while (entry < listEnd) {
        const char *semi = static_cast<const char *>(std::memchr(entry, ';', listEnd - entry));
        const char *stop = semi ? semi : listEnd;
        // Empty entries, as in "a;;b", are skipped. An empty directory would match a path that
        // begins with a separator.
        if (stop > entry) {
            std::string dir(entry, static_cast<size_t>(stop - entry));
            if (IsPathUnder(full.Text(), dir.c_str(), static_cast<int>(dir.size())))
                return true;
        }
        entry = stop + 1;
    }
    return false;
}

// The result is a byte offset: "a\..\b" gives 2. A component can begin at the start of the text or
// after a whole-character separator, which componentStart carries over from the previous step.
int ParentComponentAt(const StrPtr &path)
{
    bool componentStart = true;
    for (Walk w(path.Text(), path.End(), GlobalCharSet::Get()); !w.AtEnd(); w.Next()) {
        if (componentStart && IsComponent(w.Pos(), path.End(), "..", 2))
            return static_cast<int>(w.Pos() - path.Text());
        componentStart = w.AtSep();
    }
    return -1;
}

// Builds the full path, collects its components as a stack that ".." pops, and joins what is left.
// In "C:\ws", "a/../b" becomes "C:\ws/b": the prefix is copied as it stands and '/' is the path's
// own separator. out is written only after all components are accepted, so a false return leaves
// it untouched.
bool NormalizePath(const StrPtr &path, StrBuf &out, bool *dotted)
{
    if (dotted)
        *dotted = false;
    const int charSet = GlobalCharSet::Get();
    char sep = 0;
    for (Walk w(path.Text(), path.End(), charSet); !w.AtEnd() && !sep; w.Next())
        if (w.AtSep())
            sep = *w.Pos();

    StrBuf full;
    if (IsRelativePath(path)) {
        HostEnvironment::GetWorkingDirectory(full, nullptr);
        for (Walk w(full.Text(), full.End(), charSet); !w.AtEnd() && !sep; w.Next())
            if (w.AtSep())
                sep = *w.Pos();
        if (!sep)
            sep = '\\';
        if (full.Length() && !EndsWithSep(full, charSet))
            full.Append(&sep, 1);
        full.Append(path.Text(), path.Length());
    } else {
        full.Set(path);
        if (!sep)
            sep = '\\';
    }

    const int prefix = PrefixLength(full.Text(), full.Length(), charSet);
    // Offsets into full, whose text must not change from here until the result is joined.
    std::vector<std::pair<int, int>> parts;  // offset, length
    const char *start = full.Text() + prefix;
    // Takes one component and returns false only for a ".." with nothing left to pop. Empty
    // components, as from a doubled separator, set dotted too.
    auto take = [&](const char *begin, const char *end) {
        const int n = static_cast<int>(end - begin);
        if (n == 0 || (n == 1 && begin[0] == '.')) {
            if (dotted)
                *dotted = true;
            return true;
        }
        if (n == 2 && begin[0] == '.' && begin[1] == '.') {
            if (dotted)
                *dotted = true;
            if (parts.empty())
                return false;
            parts.pop_back();
            return true;
        }
        parts.emplace_back(static_cast<int>(begin - full.Text()), n);
        return true;
    };
    const char *begin = start;
    for (Walk w(start, full.End(), charSet); !w.AtEnd(); w.Next()) {
        if (!w.AtSep())
            continue;
        if (!take(begin, w.Pos()))
            return false;
        begin = w.Pos() + 1;
    }
    // A separator at the very end leaves an empty last component, which
    // names nothing more.
    if (begin < full.End() && !take(begin, full.End()))
        return false;

    out.Set(full.Text(), prefix);
    for (size_t i = 0; i < parts.size(); ++i) {
        // No separator goes after a bare drive, because "C:a" and "C:\a" are different paths. A
        // prefix such as "C:\" already ends in one.
        if (out.Length() && !EndsWithSep(out, charSet) && !(out.Length() == 2 && out[1] == ':'))
            out.Append(&sep, 1);
        out.Append(full.Text() + parts[i].first, parts[i].second);
    }
    out.Terminate();
    return true;
}

bool IsInsidePathList(const StrPtr &path, const StrPtr &list, bool mayBeDirectory, StrBuf *dir)
{
    // Both sides are normalised before they are compared, so ".." components are resolved here,
    // where IsWithinPathList turns such a path down. A path that cannot be normalised is in no
    // directory.
    PathNT full;
    if (!NormalizePath(path, full))
        return false;
    const char *entry = list.Text();
    const char *listEnd = list.End();
    while (entry < listEnd) {
        const char *semi = static_cast<const char *>(std::memchr(entry, ';', listEnd - entry));
        const char *stop = semi ? semi : listEnd;
        StrBuf root;
        // An empty entry is skipped because normalising it would yield the working directory. An
        // entry that fails to normalise is passed over and the search goes on.
        if (stop > entry && NormalizePath(StrPtr(entry, static_cast<int>(stop - entry)), root)) {
            StrBuf below;
            // An empty remainder means the path is the directory itself. The first entry that fits
            // wins, so the order of the list decides what dir receives.
            if (full.GetRelative(root, below) && (below.Length() || mayBeDirectory)) {
                if (dir)
                    dir->Set(root);
                return true;
            }
        }
        entry = stop + 1;
    }
    return false;
}

bool FileSys::IsWithinPathList(const StrPtr &list)
{
    // The leading :: selects the free function; without it the name would resolve to this member,
    // which takes one argument.
    return ::IsWithinPathList(*Path(), list);
}
