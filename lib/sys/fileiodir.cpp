// Directory operations shared by every file class (list, create the missing
// parents, remove a tree, remove the directories a removal left empty), the
// directory file class, and the rename fall-backs of FileIO for a target that
// lies inside the source's path or above it.
//
// Each operation chooses the system call form per call: the wide form when the
// path charset is a Unicode charset or a long-path flag is set (falling back
// to the narrow form when the path does not convert), else the narrow form on
// the path bytes as they are.

#include "lib/sys/fileiodir.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesysroutines.h"
#include "lib/sys/nativefile.h"
#include "lib/sys/pathsys.h"
#include "lib/sys/winpath.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/find.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

bool UseWide(const FileSys *file, int flags)
{
    return CharSetApi::IsUnicode(file->pathCharSet) || flags != 0;
}

// The path for a call: wide when asked and the path converts, else narrow.
// wide tells which form was made.
bool CallPath(const StrPtr &path, bool tryWide, int flags, plat::WinPath &out, bool &wide)
{
    wide = tryWide && WideWinPath(path, flags, out);
    return wide || NarrowWinPath(path, out);
}

// The length check of MkDir and RmDir: the path set on a scratch text file
// object, which reports a path too long for the short form.
void CheckLength(const StrPtr &path, int charSet, Error *e)
{
    std::unique_ptr<FileSys> probe(FileSys::Create(FST_TEXT));
    if (!probe)
        return;
    probe->pathCharSet = charSet;
    probe->SetPathChecked(path, e);
}

// The same directory, as the file system sees it: both paths mapped to POSIX
// form, or, when one does not map, their texts compared by the case rule.
bool SameDirectory(const StrPtr &a, const StrPtr &b)
{
    plat::WinPath wa, wb;
    plat::PosixPath pa, pb;
    if (plat::WinPath::FromUtf8(std::string_view(a.Text(), a.Length()), wa) &&
        plat::WinPath::FromUtf8(std::string_view(b.Text(), b.Length()), wb) &&
        plat::MapPath(wa, pa, plat::MAP_EXACT_CASE) && plat::MapPath(wb, pb, plat::MAP_EXACT_CASE))
        return pa == pb;
    return a.SEqual(b);
}

// A scratch binary object on a path, with the caller's path charset.
std::unique_ptr<FileSys> ScratchOn(const StrPtr &path, int charSet)
{
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->pathCharSet = charSet;
    file->SetPath(path);
    return file;
}

}  // namespace

// --- ScanDir -----------------------------------------------------------------------

namespace {

// Whether a call on the listed directory joined with name, the listed wide
// name entry in the path's charset, reaches that entry: the name holds no
// separator and reads back as the same wide name in the form the calls
// convert it by (a plain ASCII name always does; any other may have been
// converted with a loss).
bool LeadsBack(const std::string &name, const std::u16string &entry, bool utf8)
{
    bool ascii = true;
    for (char16_t c : entry) {
        if (c == u'\\' || c == u'/')
            return false;
        if (c >= 0x80)
            ascii = false;
    }
    if (ascii)
        return true;
    std::u16string back;
    return PathBytesToWide(name, utf8, back) && back == entry;
}

ListedKind ListedKindOf(plat::EntryKind kind)
{
    switch (kind) {
    case plat::EntryKind::File: return ListedKind::File;
    case plat::EntryKind::Directory: return ListedKind::Directory;
    case plat::EntryKind::Link: return ListedKind::Link;
    default: return ListedKind::Unknown;
    }
}

// The names of the directory at dir (and their kinds when asked), by the
// wide or narrow call as the charset and the long-path flags choose.
StrArray *ListDirectory(const StrPtr &dir, bool tryWide, int flags, std::vector<ListedKind> *kinds)
{
    StrArray *names = new StrArray;
    if (kinds)
        kinds->clear();
    StrBuf pattern(dir);
    pattern.Append("\\*");

    bool wide = false;
    plat::WinPath search;
    if (!CallPath(pattern, tryWide, flags, search, wide))
        return names;

    // Names only: a walk stats the entries it wants itself.
    std::vector<std::u16string> found;
    std::vector<plat::EntryKind> foundKinds;
    if (!plat::FindNames(search, found, kinds ? &foundKinds : nullptr))
        return names;
    std::string name;
    for (size_t i = 0; i < found.size(); ++i) {
        const std::u16string &entry = found[i];
        if (entry == u"." || entry == u"..")
            continue;
        bool ok = wide ? plat::Utf16ToUtf8(entry, name) : plat::WideToMultiByte(plat::CODEPAGE_ACP, entry, name, false);
        if (!ok)
            continue;  // a name this charset cannot hold is left out
        names->Put()->Set(StrPtr(name.data(), static_cast<int>(name.size())));
        if (kinds)
            kinds->push_back(LeadsBack(name, entry, wide && (flags & LFN_UTF8)) ? ListedKindOf(foundKinds[i])
                                                                               : ListedKind::Unknown);
    }
    return names;
}

}  // namespace

StrArray *FileSys::ScanDir(Error *)
{
    return ListDirectory(path, UseWide(this, longPathFlags), longPathFlags, nullptr);
}

StrArray *FileSys::ScanDirKinds(std::vector<ListedKind> &kinds, Error *)
{
    return ListDirectory(path, UseWide(this, longPathFlags), longPathFlags, &kinds);
}

int FileSys::StatListed(ListedKind kind)
{
    // Under 256 bytes a path needs no long form and is never refused for its
    // length; a longer one is left to Stat.
    if (path.Length() < 256) {
        if (kind == ListedKind::File)
            return FSF_EXISTS;
        if (kind == ListedKind::Directory)
            return FSF_EXISTS | FSF_DIRECTORY;
    }
    return Stat();
}

// --- MkDir -------------------------------------------------------------------------

void FileSys::MkDir(const StrPtr &dirPath, Error *e)
{
    Error local;
    if (!e)
        e = &local;

    PathNT parent;
    parent.SetCharSet(pathCharSet);
    parent.Set(dirPath);
    if (!longPathFlags) {
        CheckLength(dirPath, pathCharSet, e);
        if (e->Test())
            return;
    }
    if (!parent.ToParent() || !parent.Length())
        return;

    bool wide = false;
    plat::WinPath target;
    if (!CallPath(parent, UseWide(this, longPathFlags), longPathFlags, target, wide)) {
        e->SysError("mkdir", parent);
        return;
    }

    auto missing = [&] {
        if (wide)
            return plat::GetFileAttributes(target) == plat::INVALID_FILE_ATTRIBUTES;
        // A directory (or a link to one) is there: the usual case, answered
        // by one look.
        plat::Stat64 st;
        const bool stated = plat::WStat64(target, st) == 0;
        if (stated && (st.mode & 0xF000) == plat::CRT_S_IFDIR && st.nlink != 0)
            return false;
        if (IsLinkNarrow(parent, nullptr, false, 0) >= 1)
            return false;
        return true;
    };
    if (!missing())
        return;

    // The ancestors first, outermost first.
    MkDir(parent, e);
    if (e->Test())
        return;
    if (plat::CreateDirectory(target))
        return;
    const uint32_t code = plat::GetLastError();
    // Another process may have made it meanwhile; a plain file of that name is
    // left for the caller's own open to report.
    if (code == plat::ERROR_ALREADY_EXISTS || code == plat::ERROR_FILE_EXISTS || !missing())
        return;
    plat::SetLastError(code);
    e->SysError("mkdir", parent);
}

// --- PurgeDir ------------------------------------------------------------------------

void FileSys::PurgeDir(const char *dirPath, Error *e)
{
    Error local;
    if (!e)
        e = &local;
    const StrPtr top(dirPath ? dirPath : "");
    std::unique_ptr<FileSys> file = ScratchOn(top, pathCharSet);
    const int bits = file->Stat();
    if (!(bits & FSF_EXISTS) && !(bits & FSF_SYMLINK))
        return;
    // A link is removed as a link: the tree it points at is not ours to purge.
    if (bits & FSF_SYMLINK) {
        file->Unlink(e);
        return;
    }

    std::unique_ptr<StrArray> names(file->ScanDir(e));
    PathNT entry;
    entry.SetCharSet(pathCharSet);
    for (int i = 0; names && i < names->Count() && !e->Test(); ++i) {
        entry.SetFromRoot(top, *names->Get(i));
        file->SetPath(entry);
        const int entryBits = file->Stat();
        if ((entryBits & FSF_DIRECTORY) && !(entryBits & FSF_SYMLINK))
            PurgeDir(entry.Text(), e);
        else
            file->Unlink(e);
    }
    if (e->Test())
        return;

    file->SetPath(top);
    file->Chmod(FPM_RW, e);
    if (e->Test())
        return;
    bool wide = false;
    plat::WinPath target;
    if (!CallPath(top, UseWide(this, longPathFlags), longPathFlags, target, wide) ||
        !plat::RemoveDirectory(target))
        e->SysError("rmdir", top);
}

// --- RmDir ---------------------------------------------------------------------------

void FileSys::RmDir(const StrPtr &dirPath, Error *e)
{
    PathNT parent;
    parent.SetCharSet(pathCharSet);
    parent.Set(dirPath);
    if (!longPathFlags) {
        Error lengthError;
        CheckLength(dirPath, pathCharSet, e ? e : &lengthError);
        if (lengthError.Test())
            return;
    }
    if (e && e->Test())
        return;
    if (!parent.ToParent() || !parent.Length())
        return;

    if (keepCwd) {
        plat::WinPath cwd;
        std::string cwdText;
        if (!plat::GetCurrentDirectory(cwd) || !cwd.ToUtf8(cwdText)) {
            if (e)
                e->SysError("getcwd", parent);
            return;
        }
        if (SameDirectory(parent, StrPtr(cwdText.data(), static_cast<int>(cwdText.size()))))
            return;
    }
    if (stopDir.Length() && SameDirectory(parent, stopDir))
        return;

    bool wide = false;
    plat::WinPath target;
    uint32_t attributes = 0;
    if (CallPath(parent, UseWide(this, longPathFlags), longPathFlags, target, wide))
        attributes = plat::GetFileAttributes(target);
    else
        return;
    // Also true for INVALID_FILE_ATTRIBUTES: a parent that cannot be read ends
    // the walk, as does a link or junction.
    if (attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT)
        return;

    if (plat::RemoveDirectory(target)) {
        RmDir(parent, e);
        return;
    }
    if (wide)
        return;

    // A folder browsed on a Mac may hold nothing but the Finder's ".DS_Store":
    // it does not keep the directory alive.
    PathNT store;
    store.SetCharSet(pathCharSet);
    store.SetFromRoot(parent, StrPtr(".DS_Store"));
    std::unique_ptr<FileSys> file = ScratchOn(store, pathCharSet);
    if (!(file->Stat() & FSF_EXISTS))
        return;
    std::unique_ptr<FileSys> dir = ScratchOn(parent, pathCharSet);
    std::unique_ptr<StrArray> names(dir->ScanDir(nullptr));
    if (!names || names->Count() != 1)
        return;
    file->Unlink(nullptr);
    if (plat::RemoveDirectory(target))
        RmDir(parent, e);
}

// --- FileIODir ---------------------------------------------------------------------------

FileIODir::~FileIODir()
{
    FileIODir::Cleanup();
}

void FileIODir::Cleanup()
{
    if (deleteOnClose && path.Length()) {
        Error ignored;
        PurgeDir(path.Text(), &ignored);
        // Nothing is left for the binary clean-up to remove.
        deleteOnClose = 0;
    }
}

// --- Rename fall-backs -----------------------------------------------------------------

namespace {

bool IsSeparatorByte(char c) { return c == '\\' || c == '/'; }

// 1 when the directory holds a single chain of directories ending in at most
// one file (so moving that file out leaves only empty directories), 0 when it
// holds more, -1 when a listing failed.
int SingleChain(const StrPtr &dir, int charSet)
{
    std::unique_ptr<FileSys> file = ScratchOn(dir, charSet);
    std::unique_ptr<StrArray> names(file->ScanDir(nullptr));
    if (!names)
        return -1;
    if (names->Count() == 0)
        return 1;
    if (names->Count() > 1)
        return 0;
    PathNT entry;
    entry.SetCharSet(charSet);
    entry.SetFromRoot(dir, *names->Get(0));
    file->SetPath(entry);
    const int bits = file->Stat();
    if ((bits & FSF_DIRECTORY) && !(bits & FSF_SYMLINK))
        return SingleChain(entry, charSet) == 1 ? 1 : 0;
    return 1;
}

}  // namespace

void FileIO::RenameViaTempName(StrBuf &work, FileSys *target, Error *e)
{
    const StrPtr &to = *target->Path();
    const int length = path.Length();
    if (to.Length() <= length || !IsSeparatorByte(to.Text()[length]) ||
        std::strncmp(to.Text(), path.Text(), static_cast<size_t>(length)) != 0)
        return;

    char name[TempNameSize];
    const int nameLength = MakeTempName(name);
    work.Append(name, nameLength);
    if (RenameRaw(path, work, target) != 0) {
        e->Set(MsgSupp::RenameTempName) << work;
        return;
    }
    MkDir(to, e);
    if (e->Test()) {
        // Put the file back under its own name rather than leave it under a
        // temporary one.
        RenameRaw(work, path, target);
        e->Set(MsgSupp::RenameMkDir) << path;
    }
}

void FileIO::RenameViaTempDir(StrBuf &work, FileSys *target, Error *e)
{
    const StrPtr &to = *target->Path();
    // Only a directory above this path: a directory whose name merely occurs
    // in the path ("/a/b" in "/a/bc/f") would leave the file under a
    // temporary name that cannot be moved onto it.
    const int length = to.Length();
    const int bits = target->Stat();
    if (!(bits & FSF_DIRECTORY) || (bits & FSF_SYMLINK) || !length || path.Length() <= length ||
        !IsSeparatorByte(path.Text()[length]) ||
        std::strncmp(path.Text(), to.Text(), static_cast<size_t>(length)) != 0)
        return;

    const int chain = SingleChain(to, pathCharSet);
    if (chain < 0) {
        e->Set(MsgSupp::RenameDirSearch) << to;
        return;
    }
    if (chain == 0) {
        e->Set(MsgSupp::RenameDirNotEmpty) << to;
        return;
    }

    char name[TempNameSize];
    const int nameLength = MakeTempName(name);
    work.Set(to);
    work.Append(name, nameLength);
    if (RenameRaw(path, work, target) != 0) {
        e->Set(MsgSupp::RenameTempName) << work;
        return;
    }
    RmDir(path, e);
    if (e->Test()) {
        RenameRaw(work, path, target);
        e->Set(MsgSupp::RenameRmDir) << path;
    }
}
