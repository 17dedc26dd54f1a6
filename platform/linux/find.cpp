// Directory searches over opendir/readdir.

#include "platform/find.h"

#include <cerrno>
#include <dirent.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/text.h"

namespace plat {

struct FindSearch {
    std::u16string directory;  // the pattern's directory in Windows form, with a separator
    std::vector<std::u16string> names;
    size_t next = 0;
};

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Wildcard match of '*' and '?' on upper-cased units.
bool Matches(std::u16string_view pattern, std::u16string_view name)
{
    size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == u'?' || UpperCaseUnit(pattern[p]) == UpperCaseUnit(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// Fills out for the entry at index; a name the file system cannot describe
// (gone since the listing) still comes back, with plain attributes.
void Describe(const FindSearch &search, const std::u16string &name, FindData &out)
{
    FindData data;
    if (name == u"." || name == u".." || !FindFileData(WinPath(search.directory + name), data)) {
        data = FindData();
        if (name == u"." || name == u"..")
            data.attributes = FILE_ATTRIBUTE_DIRECTORY;
        else
            data.attributes = FILE_ATTRIBUTE_ARCHIVE;
    }
    data.name = name;
    out = std::move(data);
}

// The kind the directory entry's type gives: only a name that is valid
// UTF-8, so that its UTF-16 form leads back to this very entry, is described.
EntryKind KindOf(const struct dirent &entry, bool exactName)
{
    if (!exactName)
        return EntryKind::Unknown;
    switch (entry.d_type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK: return EntryKind::Link;
    default: return EntryKind::Unknown;  // not reported, or a special file
    }
}

// The names in the pattern's directory that match its last component (and,
// when kinds is given, their kinds); the directory in Windows form, with its
// separator. False with the last error when the directory cannot be read or
// nothing matches.
bool ListMatching(const WinPath &pattern, std::u16string &directory, std::vector<std::u16string> &names,
                  std::vector<EntryKind> *kinds)
{
    const std::u16string &text = pattern.Text();
    size_t cut = text.size();
    while (cut > 0 && !IsSeparator(text[cut - 1]))
        --cut;
    const std::u16string component = text.substr(cut);
    directory = text.substr(0, cut);
    if (component.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }

    PosixPath dir;
    if (!MapPath(WinPath(directory.empty() ? std::u16string(u".") : directory), dir))
        return false;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        int err = errno;
        SetLastError(err == ENOTDIR ? ERROR_DIRECTORY
                     : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : Win32FromErrno(err));
        return false;
    }
    names.clear();
    if (kinds)
        kinds->clear();
    std::u16string name;
    while (struct dirent *entry = readdir(d)) {
        const std::string_view bytes(entry->d_name);
        Utf8ToUtf16(bytes, name, Conversion::Lenient);
        if (!Matches(component, name))
            continue;
        if (kinds)
            kinds->push_back(KindOf(*entry, IsValidUtf8(bytes)));
        names.push_back(std::move(name));
    }
    closedir(d);
    if (names.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace

FindHandle FindFirstFile(const WinPath &pattern, FindData &out)
{
    auto *search = new FindSearch;
    if (!ListMatching(pattern, search->directory, search->names, nullptr)) {
        delete search;
        return nullptr;
    }
    Describe(*search, search->names[search->next++], out);
    return search;
}

bool FindNames(const WinPath &pattern, std::vector<std::u16string> &names, std::vector<EntryKind> *kinds)
{
    std::u16string directory;
    return ListMatching(pattern, directory, names, kinds);
}

bool FindNextFile(FindHandle search, FindData &out)
{
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (search->next >= search->names.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    Describe(*search, search->names[search->next++], out);
    return true;
}

bool FindClose(FindHandle search)
{
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete search;
    return true;
}

}  // namespace plat
