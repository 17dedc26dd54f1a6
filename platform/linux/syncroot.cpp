// The per-user sync-root store, the recorded crawl scopes and the recorded
// shell notifications and properties.
//
// A registration is one file "<hex of the id's UTF-8>.root" holding
// "vessix-syncroot 1" and one "name hexvalue" line per field (values as hex of
// their bytes, so any text survives). The crawl scopes are "searchscopes", one
// "hexurl include follow" line each.

#include "platform/syncroot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path.h"
#include "platform/text.h"

namespace plat {

namespace {

// Serializes changes to the store's files within this process and guards scopeRuleFailure. The
// functions that just read the store go without it: SrWriteFile renames a finished file into
// place, so a reader opens either the old text or the new one. The mutex is not recursive, so
// nothing called while it is held may take it again.
std::mutex syncRootMutex;
// A failure waiting to be returned by the next AddDefaultScopeRule; S_OK when none is set.
HRESULT scopeRuleFailure = S_OK;

// Two lower-case digits per byte, so "Az" becomes "417a". An empty value becomes "-", because the
// readers split lines at white space and would otherwise take the next line's first word as the
// value. Bytes are taken as unsigned char so that those from 0x80 up index the digit table
// correctly.
std::string SrHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Reverses SrHex, with "-" read as the empty value. An odd length or a pair that does not parse
// fails the call, and out then holds whatever was decoded before that point.
bool SrUnhex(const std::string &hex, std::string &out)
{
    out.clear();
    if (hex == "-")
        return true;
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        std::string two = hex.substr(i, 2);
        long v = std::strtol(two.c_str(), &end, 16);
        // strtol stops at the first character it cannot use: for "4g" end points at the g, not at
        // the terminator, and the pair is refused.
        if (*end)
            return false;
        out += static_cast<char>(v);
    }
    return true;
}

std::u16string SrU16(const std::string &s) { return Utf8ToUtf16Lenient(s); }

// Creates the missing levels of dir from the top down: "/a/b" tries "/a", then "/a/b". A level
// that exists already is no error and keeps its mode. On failure errno is still that of mkdir,
// which SrWriteFile turns into its result.
bool SrEnsureDir(const std::string &dir)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over the leading slash of an absolute path. At the last
        // level find gives npos, for which substr returns the whole path, and the loop ends after
        // that one.
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Writes a file whole: a temporary file beside it, renamed into place.
HRESULT SrWriteFile(const std::string &dir, const std::string &name, const std::string &content)
{
    if (!SrEnsureDir(dir))
        return HResultFromWin32(Win32FromErrno(errno));
    // The temporary file lies in the same directory because rename cannot cross file systems. The
    // leading dot makes GetSyncRoots pass over one that was left behind.
    std::string tmp = dir + "/." + name + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return HResultFromWin32(Win32FromErrno(errno));
    fchmod(fd, 0600);
    size_t done = 0;
    // write may take less than it was given: if it takes 4 of 10 bytes, the next round offers the
    // remaining 6 from offset 4.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, since close and unlink may change errno.
            int err = errno;
            close(fd);
            unlink(tmp.c_str());
            return HResultFromWin32(Win32FromErrno(err));
        }
        done += static_cast<size_t>(n);
    }
    // The content is flushed before the rename, so that the final name is not given to a file
    // whose data has yet to reach the disk.
    fsync(fd);
    close(fd);
    if (rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return HResultFromWin32(Win32FromErrno(err));
    }
    return S_OK;
}

// O_NOFOLLOW makes the open fail when the last component is a symbolic link. False can also mean
// that a read failed midway, in which case out holds the part read until then.
bool SrReadFile(const std::string &path, std::string &out)
{
    // Never blocks on what a name in the store turned out to be (a FIFO,
    // say): opened without waiting, and read only when it is a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// The order of the lines is fixed, so equal registrations give equal text; RegisterSyncRoot relies
// on this to recognize one that is already stored. Numbers are written as decimal text and then as
// hex like the rest: 12 becomes "3132". The context goes in as raw bytes, without conversion from
// UTF-16.
std::string SrEncode(const SyncRootInfo &i)
{
    std::ostringstream o;
    auto line = [&](const char *name, const std::string &v) { o << name << ' ' << SrHex(v) << '\n'; };
    auto num = [&](const char *name, uint32_t v) { line(name, std::to_string(v)); };
    o << "vessix-syncroot 1\n";
    line("id", Narrow(i.id));
    line("path", Narrow(i.path));
    line("displayName", Narrow(i.displayNameResource));
    line("icon", Narrow(i.iconResource));
    num("hydrationPolicy", i.hydrationPolicy);
    num("hydrationPolicyModifier", i.hydrationPolicyModifier);
    num("populationPolicy", i.populationPolicy);
    num("inSyncPolicy", i.inSyncPolicy);
    line("version", Narrow(i.version));
    num("showSiblingsAsGroup", i.showSiblingsAsGroup);
    num("hardlinkPolicy", i.hardlinkPolicy);
    num("protectionMode", i.protectionMode);
    num("allowPinning", i.allowPinning);
    line("recycleBinUri", Narrow(i.recycleBinUri));
    line("context", i.context);
    // One line per definition under the same name; SrDecode appends them in this order.
    for (auto &d : i.itemPropertyDefinitions)
        line("itemProperty", Narrow(d));
    return o.str();
}

// Reads what SrEncode wrote. Unknown names are skipped, and a field without a line keeps the value
// it had in i. On failure i may be partly filled, so callers pass a fresh object and use it only
// after success. A new field needs a line both here and in SrEncode.
bool SrDecode(const std::string &text, SyncRootInfo &i)
{
    std::istringstream in(text);
    std::string header;
    if (!std::getline(in, header) || header != "vessix-syncroot 1")
        return false;
    std::string name, hex, v;
    while (in >> name >> hex) {
        if (!SrUnhex(hex, v))
            return false;
        // Computed for text fields too, where it goes unused; only the numeric branches below take
        // n.
        uint32_t n = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        if (name == "id") i.id = SrU16(v);
        else if (name == "path") i.path = SrU16(v);
        else if (name == "displayName") i.displayNameResource = SrU16(v);
        else if (name == "icon") i.iconResource = SrU16(v);
        else if (name == "hydrationPolicy") i.hydrationPolicy = n;
        else if (name == "hydrationPolicyModifier") i.hydrationPolicyModifier = n;
        else if (name == "populationPolicy") i.populationPolicy = n;
        else if (name == "inSyncPolicy") i.inSyncPolicy = n;
        else if (name == "version") i.version = SrU16(v);
        else if (name == "showSiblingsAsGroup") i.showSiblingsAsGroup = n;
        else if (name == "hardlinkPolicy") i.hardlinkPolicy = n;
        else if (name == "protectionMode") i.protectionMode = n;
        else if (name == "allowPinning") i.allowPinning = n;
        else if (name == "recycleBinUri") i.recycleBinUri = SrU16(v);
        else if (name == "context") i.context = v;
        else if (name == "itemProperty") i.itemPropertyDefinitions.push_back(SrU16(v));
    }
    // The id identifies a registration, so a text without one does not count as decoded.
    return !i.id.empty();
}

// Hex keeps a slash or any other special character of the id out of the file name: the id "A!b" is
// stored as "412162.root".
std::string SrFileName(const std::u16string &id) { return SrHex(Narrow(id)) + ".root"; }

// Maps a Windows path to its POSIX form and resolves symbolic links and dot components, so that
// results can be compared as text. The path must exist, or realpath fails.
bool SrRealPath(const std::u16string &winPath, std::string &out)
{
    PosixPath p;
    if (!MapPath(WinPath(winPath), p))
        return false;
    // With a null buffer realpath allocates the result, which must be freed here.
    char *real = realpath(p.c_str(), nullptr);
    if (!real)
        return false;
    out = real;
    free(real);
    return true;
}

}  // namespace

// The first absolute path among the variables wins; a relative value is passed over, as it would
// depend on the working directory. The environment is read on each call, so nothing is cached
// between calls.
std::string SyncRootStoreDirectory()
{
    const char *dir = std::getenv("VESSIX_SYNCROOT_DIR");
    if (dir && dir[0] == '/')
        return dir;
    const char *data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
        return std::string(data) + "/vessix/syncroots";
    const char *home = std::getenv("HOME");
    return std::string(home && home[0] == '/' ? home : "/tmp") + "/.local/share/vessix/syncroots";
}

// The directory must exist at this point, but the path is stored as given, not as resolved;
// FindSyncRootForPath resolves it anew at each lookup. Registering a known id with other values
// replaces its file.
HRESULT RegisterSyncRoot(const SyncRootInfo &info)
{
    if (info.id.empty() || info.path.empty())
        return E_INVALIDARG;
    std::string real;
    if (!SrRealPath(info.path, real))
        return HResultFromLastError();
    struct stat st;
    if (stat(real.c_str(), &st) != 0)
        return HResultFromWin32(Win32FromErrno(errno));
    if (!S_ISDIR(st.st_mode))
        return HResultFromWin32(ERROR_DIRECTORY);
    std::lock_guard<std::mutex> lock(syncRootMutex);
    const std::string dir = SyncRootStoreDirectory();
    const std::string name = SrFileName(info.id);
    const std::string text = SrEncode(info);
    // The same registration again (every start makes it) is left as it is:
    // nothing to write.
    std::string stored;
    if (SrReadFile(dir + "/" + name, stored) && stored == text)
        return S_OK;
    return SrWriteFile(dir, name, text);
}

HRESULT UnregisterSyncRoot(const std::u16string &id)
{
    std::lock_guard<std::mutex> lock(syncRootMutex);
    std::string path = SyncRootStoreDirectory() + "/" + SrFileName(id);
    // A missing file means that the id was not registered, which gets a result of its own.
    if (unlink(path.c_str()) != 0)
        return errno == ENOENT ? HResultFromWin32(ERROR_NOT_FOUND) : HResultFromWin32(Win32FromErrno(errno));
    return S_OK;
}

// A missing store directory gives an empty list, and a file that cannot be read or decoded is left
// out without failing the rest.
std::vector<SyncRootInfo> GetSyncRoots()
{
    std::vector<SyncRootInfo> out;
    std::string dir = SyncRootStoreDirectory();
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // ".root" alone has 5 characters, so a usable name has at least 6. This length check must
        // come first, as the compare subtracts 5 from the size.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".root") != 0 || name[0] == '.')
            continue;
        std::string text;
        SyncRootInfo info;
        if (SrReadFile(dir + "/" + name, text) && SrDecode(text, info))
            out.push_back(std::move(info));
    }
    closedir(d);
    // readdir returns names in no particular order; sorting by id makes the result repeatable.
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.id < b.id; });
    return out;
}

// Decodes into a local object, so out is untouched when the id is unknown or its file does not
// decode.
bool GetSyncRootById(const std::u16string &id, SyncRootInfo &out)
{
    std::string text;
    SyncRootInfo info;
    if (!SrReadFile(SyncRootStoreDirectory() + "/" + SrFileName(id), text) || !SrDecode(text, info))
        return false;
    out = std::move(info);
    return true;
}

// Finds the deepest registered root that contains posixPath, which is compared as text with
// resolved roots and so should be resolved itself. Roots whose directory no longer resolves are
// skipped. Without a match, out and rootPosix stay unchanged; rootPosix may be null.
bool FindSyncRootForPath(const std::string &posixPath, SyncRootInfo &out, std::string *rootPosix)
{
    bool found = false;
    size_t best = 0;
    for (auto &info : GetSyncRoots()) {
        std::string real;
        if (!SrRealPath(info.path, real))
            continue;
        // The prefix must end at a component boundary: for the root "/a/b", the path "/a/b/c" has
        // a slash at index 4 and is inside, while "/a/bc" has a c there and is not. The root "/"
        // already ends in its slash, so the character after it is not tested.
        bool inside = posixPath == real ||
                      (posixPath.size() > real.size() && posixPath.compare(0, real.size(), real) == 0 &&
                       (real == "/" || posixPath[real.size()] == '/'));
        // With nested roots "/a" and "/a/b", the path "/a/b/c" belongs to the longer one. Between
        // equal lengths the first in id order stays.
        if (inside && (!found || real.size() > best)) {
            found = true;
            best = real.size();
            out = info;
            if (rootPosix)
                *rootPosix = real;
        }
    }
    return found;
}

// --- Crawl scopes ------------------------------------------------------------------------

void InjectScopeRuleFailure(HRESULT hr)
{
    std::lock_guard<std::mutex> lock(syncRootMutex);
    scopeRuleFailure = hr;
}

// No file means no rules. A line with bad hex is skipped, but one whose numbers do not parse ends
// the reading, since the stream has then failed.
std::vector<CrawlScopeRule> GetCrawlScopeRules()
{
    std::vector<CrawlScopeRule> out;
    std::string text;
    if (!SrReadFile(SyncRootStoreDirectory() + "/searchscopes", text))
        return out;
    std::istringstream in(text);
    std::string hex, url;
    int include = 0;
    uint32_t follow = 0;
    while (in >> hex >> include >> follow) {
        if (SrUnhex(hex, url))
            out.push_back({SrU16(url), include != 0, follow});
    }
    return out;
}

// Keeps one rule per URL, compared exactly, and rewrites the whole file on a change. An injected
// failure is returned before the arguments are looked at and is used up by that call.
HRESULT AddDefaultScopeRule(const std::u16string &url, bool include, uint32_t followFlags)
{
    {
        // The inner block releases the mutex before it is locked again for the write below;
        // holding it across both would deadlock.
        std::lock_guard<std::mutex> lock(syncRootMutex);
        if (Failed(scopeRuleFailure)) {
            HRESULT hr = scopeRuleFailure;
            scopeRuleFailure = S_OK;
            return hr;
        }
    }
    if (url.empty())
        return E_INVALIDARG;
    std::vector<CrawlScopeRule> rules = GetCrawlScopeRules();
    // A rule already there as asked for needs no save.
    for (const CrawlScopeRule &r : rules)
        if (r.url == url && r.include == include && r.followFlags == followFlags)
            return S_OK;
    // Drops a rule for the same URL with other settings; its replacement goes to the end of the
    // list.
    rules.erase(std::remove_if(rules.begin(), rules.end(), [&](auto &r) { return r.url == url; }), rules.end());
    rules.push_back({url, include, followFlags});
    std::string text;
    for (auto &r : rules)
        text += SrHex(Narrow(r.url)) + " " + (r.include ? "1" : "0") + " " + std::to_string(r.followFlags) + "\n";
    std::lock_guard<std::mutex> lock(syncRootMutex);
    return SrWriteFile(SyncRootStoreDirectory(), "searchscopes", text);
}

// --- Shell -----------------------------------------------------------------------------------

namespace {

// Guards the recorded notices and properties, which live in memory only and are lost when the
// process ends.
std::mutex shellMutex;
// No shell listens here: the notices are kept for inspection, the latest
// ones only, so that a long run does not grow by one per placeholder.
constexpr size_t kShellChangesKept = 4096;
std::vector<ShellChangeNotice> shellChanges;
// Path as given to Open, then the name from ShPropertyName, then the value.
std::map<std::u16string, std::map<std::string, PropertyValue>> shellProperties;

std::string ShPropertyName(const PropertyKey &key)
{
    return std::string(key.formatId) + "," + std::to_string(key.propertyId);
}

}  // namespace

void SHChangeNotify(int32_t event, uint32_t flags, const std::u16string &path1, const std::u16string &path2)
{
    std::lock_guard<std::mutex> lock(shellMutex);
    // Trims at twice the limit rather than on each call, since erasing at the front moves what
    // remains. At 8192 notices the newest 4095 are kept, and the one added below makes 4096.
    if (shellChanges.size() >= 2 * kShellChangesKept)
        shellChanges.erase(shellChanges.begin(), shellChanges.end() - (kShellChangesKept - 1));
    shellChanges.push_back({event, flags, path1, path2});
}

std::vector<ShellChangeNotice> RecordedShellChanges()
{
    std::lock_guard<std::mutex> lock(shellMutex);
    return shellChanges;
}

void ClearRecordedShellChanges()
{
    std::lock_guard<std::mutex> lock(shellMutex);
    shellChanges.clear();
}

// Binds out to an existing item and drops values set but not committed before. lstat accepts a
// symbolic link even when its target is gone. On failure out keeps its earlier path and pending
// values.
HRESULT ShellPropertyStore::Open(const std::u16string &path, ShellPropertyStore &out)
{
    PosixPath p;
    if (path.empty() || !MapPath(WinPath(path), p))
        return path.empty() ? E_INVALIDARG : HResultFromLastError();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return HResultFromWin32(Win32FromErrno(errno));
    out.path_ = path;
    out.pending_.clear();
    return S_OK;
}

// Holds the value in this store until Commit; a second value for the same key replaces the first.
// E_UNEXPECTED means that Open has not succeeded yet.
HRESULT ShellPropertyStore::SetValue(const PropertyKey &key, const PropertyValue &value)
{
    if (path_.empty())
        return E_UNEXPECTED;
    pending_[ShPropertyName(key)] = value;
    return S_OK;
}

HRESULT ShellPropertyStore::Commit()
{
    if (path_.empty())
        return E_UNEXPECTED;
    // Held over the whole loop, so ShellProperty sees either none or all of the values of one
    // commit.
    std::lock_guard<std::mutex> lock(shellMutex);
    for (auto &[k, v] : pending_)
        shellProperties[path_][k] = v;
    // The path stays, so the store can take further values without another Open.
    pending_.clear();
    return S_OK;
}

// The path must be spelled as it was for Open, since the lookup compares plain text. It uses find
// because operator[] would add empty entries for unknown paths and keys.
bool ShellProperty(const std::u16string &path, const PropertyKey &key, PropertyValue &out)
{
    std::lock_guard<std::mutex> lock(shellMutex);
    auto p = shellProperties.find(path);
    if (p == shellProperties.end())
        return false;
    auto v = p->second.find(ShPropertyName(key));
    if (v == p->second.end())
        return false;
    out = v->second;
    return true;
}

// Forgets committed values; those still pending in an open store are not affected and can be
// committed afterwards.
void ClearShellProperties()
{
    std::lock_guard<std::mutex> lock(shellMutex);
    shellProperties.clear();
}

}  // namespace plat
