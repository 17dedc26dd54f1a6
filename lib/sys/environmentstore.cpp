// The environment store: cached resolution of configuration variables through
// the service key, the process environment, the file sources and the registry.

#include "lib/sys/environmentstore.h"

#include <clocale>
#include <cstring>
#include <string>

#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentfiles.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "platform/text.h"

// Answers lookups of configuration variables from a cache whose entries record the source of their
// value. Resolve finds or adds an entry and, while it is new, asks the service key, the process
// environment, the user key and the machine key in turn; the file source fills in values by the
// rank of their source. Set offers a change to the file source first and writes the registry only
// if that did not take it. The file source and the service name are shared by the whole process,
// while cache, keys and character set belong to one store.
const char *const EnvironmentStore::EnvironmentKeyPath = "software\\vantorix\\environment";

namespace {

// IsKnownVariable scans this until the null pointer, so new names go before it; their order does
// not matter.
const char *const kKnownNames[] = {
    "ZQALIASES",      "ZQDEVEDOZ",      "ZQAUDIT",       "ZQAUTH",        "ZQBROKEROPTIONS",
    "ZQCHANGE",       "ZQCHARSET",      "ZQCLIENT",      "ZQCLIENTPATH",  "ZQCOLORS",
    "ZQCOMMANDCHARSET", "ZQCONFIG",     "ZQDEBUG",       "ZQDESCRIPTION", "ZQDIAGLOG",
    "ZQDIFF",         "ZQDIFFUNICODE",  "ZQEDITOR",      "ZQEXTENSIONS",  "ZQENVIRO",
    "ZQFTPCHANGE",    "ZQFTPDEBUG",     "ZQFTPLOG",      "ZQFTPOPTIONS",  "ZQFTPPORT",
    "ZQFTPPREFIX",    "ZQFTPSYSLOG",    "ZQFTPTEMPLATE", "ZQHOST",        "ZQIGNORE",
    "ZQINITROOT",     "ZQJOURNAL",      "ZQLANGUAGE",    "ZQLOG",         "ZQLOGINSSO",
    "ZQMERGE",        "ZQMERGEUNICODE", "ZQNAME",        "ZQPAGER",       "ZQPASSWD",
    "ZQPCACHE",       "ZQPFSIZE",       "ZQPOPTIONS",    "ZQPORT",        "ZQROOT",
    "ZQSSLDIR",       "ZQTARGET",       "ZQTICKETS",     "ZQTRUST",       "ZQUSER",
    "ZQWEBPORT",      "ZQWEBSERVICEFLAGS", "ZQWEBVIEWER", "ZQZEROSYNC",    nullptr,
};

// The registered file source; until one is registered, the config and
// environment files of EnvironmentFiles.
EnvironmentFileSource *g_fileSource = nullptr;
// Kept apart from the pointer so that a registered null can mean "no file source" rather than "use
// the default one". Callers of FileSource therefore test the result for null.
bool g_fileSourceRegistered = false;

EnvironmentFileSource *FileSource()
{
    return g_fileSourceRegistered ? g_fileSource : &EnvironmentFiles::Instance();
}
std::string g_serviceName;  // set once at start-up by a service

// KEY_WOW64_32KEY selects the 32-bit registry view, so 32-bit and 64-bit processes see the same
// values. Reads and writes share the mask and so cannot end up in different views.
constexpr uint32_t kKeyAccess =
    plat::KEY_READ | plat::KEY_SET_VALUE | plat::KEY_CREATE_SUB_KEY | plat::KEY_WOW64_32KEY;

// Any root other than the local machine counts as the current user.
plat::RegistryHive HiveOf(const RegistryKey &key)
{
    return key.root == RegistryKey::HKEY_LOCAL_MACHINE ? plat::RegistryHive::LocalMachine
                                                       : plat::RegistryHive::CurrentUser;
}

std::u16string KeyPath(const RegistryKey &key)
{
    return plat::Utf8ToUtf16Lenient(std::string_view(key.path.Text(), key.path.Length()));
}

// "%operation%: %arg%: %errmsg%" with the system's text for a registry code
// (registry calls return their code rather than set the last error).
void SystemError(Error *e, const char *operation, const char *arg, uint32_t code)
{
    plat::SetLastError(code);
    e->SysError(operation, arg);
}

// The text of stored registry data read as UTF-16 units, up to the first NUL.
std::u16string UnitsOf(const std::string &data)
{
    std::u16string units;
    // Needs two bytes per step, so an odd last byte is dropped.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        // Low byte first: 0x41 0x00 gives 0x0041, 'A'. The casts to unsigned char keep a byte such
        // as 0xE9 from being sign-extended where char is signed, which would turn 0x00E9 into
        // 0xFFE9.
        char16_t u = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                           (static_cast<unsigned char>(data[i + 1]) << 8));
        if (!u)
            break;
        units.push_back(u);
    }
    return units;
}

}  // namespace

// --- Construction -------------------------------------------------------------

EnvironmentStore::EnvironmentStore()
    : cache(nullptr), configFiles(new StrArray), loads(0), serviceKey(nullptr),
      userKey(new RegistryKey), machineKey(new RegistryKey), charSet(0)
{
    userKey->root = RegistryKey::HKEY_CURRENT_USER;
    userKey->path.Set(EnvironmentKeyPath);
    machineKey->root = RegistryKey::HKEY_LOCAL_MACHINE;
    machineKey->path.Set(EnvironmentKeyPath);
    // A copy, not an alias: writes go to the user key until SetServiceName picks another one.
    writeKey = *userKey;
}

// Keys, config file list and cache entries are cloned, because each store deletes its own in the
// destructor. A store without a cache gives a copy without one, which then builds its own on first
// use.
EnvironmentStore::EnvironmentStore(const EnvironmentStore &other)
    : cache(nullptr), configFiles(new StrArray), loads(other.loads), writeKey(other.writeKey),
      serviceKey(other.serviceKey ? new RegistryKey(*other.serviceKey) : nullptr),
      userKey(new RegistryKey(*other.userKey)), machineKey(new RegistryKey(*other.machineKey)),
      serviceKeyPath(other.serviceKeyPath), charSet(other.charSet)
{
    configFiles->CopyFrom(*other.configFiles);
    if (other.cache) {
        cache = new VarArray;
        for (int i = 0; i < other.cache->Count(); ++i)
            cache->Put(new EnvironmentEntry(*static_cast<EnvironmentEntry *>(other.cache->Get(i))));
    }
}

EnvironmentStore::~EnvironmentStore()
{
    DeleteCache();
    delete configFiles;
    delete serviceKey;
    delete userKey;
    delete machineKey;
}

// --- Cache --------------------------------------------------------------------

void EnvironmentStore::MakeCache()
{
    if (cache)
        return;
    // The cache must exist before the file is loaded. Loading calls Get for ZQENVIRO and Resolve
    // for each name, and both come back to MakeCache; with the pointer already set they return at
    // the top instead of recursing.
    cache = new VarArray;
    if (EnvironmentFileSource *files = FileSource())
        files->LoadEnviroFile(*this);
}

void EnvironmentStore::DeleteCache()
{
    if (!cache)
        return;
    // The array holds untyped pointers, so the entries have to be deleted through their real type
    // before the array goes.
    for (int i = 0; i < cache->Count(); ++i)
        delete static_cast<EnvironmentEntry *>(cache->Get(i));
    delete cache;
    cache = nullptr;
}

int EnvironmentStore::EntryCount() const { return cache ? cache->Count() : 0; }

EnvironmentEntry *EnvironmentStore::EntryAt(int i) const
{
    return cache ? static_cast<EnvironmentEntry *>(cache->Get(i)) : nullptr;
}

void EnvironmentStore::RemoveEntries(int minSource)
{
    if (!cache)
        return;
    // Runs from the end, so that removing an entry shifts only those already visited. Pointers
    // from Get or Resolve to a removed entry are dangling afterwards.
    for (int i = cache->Count(); i-- > 0;) {
        auto *entry = static_cast<EnvironmentEntry *>(cache->Get(i));
        if (entry->source >= minSource) {
            delete entry;
            cache->Remove(i);
        }
    }
}

EnvironmentEntry *EnvironmentStore::Find(const char *name) const
{
    if (!cache)
        return nullptr;
    // Names of different lengths differ in every case mode: the full
    // comparison is left for the likely ones (most names share their start).
    const int length = static_cast<int>(std::strlen(name));
    for (int i = 0; i < cache->Count(); ++i) {
        auto *entry = static_cast<EnvironmentEntry *>(cache->Get(i));
        if (entry->name.Length() == length && !StrPtr::CaseCompare(entry->name.Text(), name))
            return entry;
    }
    return nullptr;
}

// Does not look for an existing entry and needs a cache; callers run MakeCache and Find first,
// which keeps names unique.
EnvironmentEntry *EnvironmentStore::Add(const char *name)
{
    auto *entry = new EnvironmentEntry;
    entry->name.Set(name);
    cache->Put(entry);
    return entry;
}

// --- Sources --------------------------------------------------------------------

bool EnvironmentStore::ReadProcess(const char *name, StrBuf &out) const
{
    // The wide lookup preserves characters that the ANSI code page lacks. If a conversion or the
    // lookup fails, the ANSI call below still gets its turn; on a miss out is left untouched.
    if (CharSetApi::IsUnicode(charSet)) {
        std::u16string wname;
        std::u16string wvalue;
        std::string value;
        if (plat::Utf8ToUtf16(name, wname) && plat::GetEnvironmentVariableW(wname, wvalue) &&
            plat::Utf16ToUtf8(wvalue, value)) {
            out.Set(value.data(), static_cast<int>(value.size()));
            return true;
        }
    }
    std::string value;
    if (!plat::GetEnvironmentVariableA(name, value))
        return false;
    out.Set(value.data(), static_cast<int>(value.size()));
    return true;
}

bool EnvironmentStore::ReadRegistry(const RegistryKey &key, const char *name, StrBuf &out) const
{
    // A missing key is a miss; reading never creates it.
    plat::RegKey handle;
    // Registry calls return 0 for success, so any other code counts as a miss here and the next
    // source is asked.
    if (plat::RegOpenKey(HiveOf(key), KeyPath(key), kKeyAccess, handle))
        return false;
    plat::RegValue value;
    if (CharSetApi::IsUnicode(charSet)) {
        std::u16string wname;
        std::string text;
        if (plat::Utf8ToUtf16(name, wname) && !plat::RegQueryValue(handle, wname, value) &&
            plat::Utf16ToUtf8(UnitsOf(value.data), text)) {
            out.Set(text.data(), static_cast<int>(text.size()));
            return true;
        }
    }
    if (plat::RegQueryValueA(handle, name, value))
        return false;
    // The type is not looked at: the bytes up to the first NUL are the text.
    out.Set(value.data.c_str());
    return true;
}

bool EnvironmentStore::ReadMachine(const char *name, StrBuf &out) const
{
    // The version values are the system's own, not the key's.
    if (!std::strcmp(name, "CurrentVersion") || !std::strcmp(name, "CSDVersion")) {
        plat::OsVersion version;
        if (!plat::GetOsVersion(version))
            return false;
        out.Clear();
        // Version 10, minor 0, gives "10.0". With no service pack the other value is empty, which
        // still counts as found, though Get then returns null for it.
        if (!std::strcmp(name, "CurrentVersion"))
            out << static_cast<int>(version.major) << '.' << static_cast<int>(version.minor);
        else
            out.Set(version.servicePack.c_str());
        out.Terminate();
        return true;
    }
    return ReadRegistry(*machineKey, name, out);
}

// The first source that has the name wins, even with an empty value, so an empty process variable
// hides one in the user key. A miss is recorded as ENV_UNSET, which spares later lookups from
// asking every source again.
void EnvironmentStore::Lookup(EnvironmentEntry *entry)
{
    const char *name = entry->name.Text();
    if (serviceKey && ReadRegistry(*serviceKey, name, entry->value))
        entry->source = ENV_SERVICE;
    else if (ReadProcess(name, entry->value))
        entry->source = ENV_PROCESS;
    else if (ReadRegistry(*userKey, name, entry->value))
        entry->source = ENV_USER;
    else if (ReadMachine(name, entry->value))
        entry->source = ENV_MACHINE;
    else {
        entry->value.Clear();
        entry->value.Terminate();
        entry->source = ENV_UNSET;
    }
}

// The entry belongs to the cache: the pointer holds until RemoveEntries or DeleteCache frees it.
// Only the ENV_NEW state leads to a lookup, so setting an entry back to it, as Set does, is the
// way to refresh it.
EnvironmentEntry *EnvironmentStore::Resolve(const char *name)
{
    MakeCache();
    EnvironmentEntry *entry = Find(name);
    if (!entry)
        entry = Add(name);
    if (entry->source != ENV_NEW)
        return entry;
    Lookup(entry);
    entry->resolved = true;
    return entry;
}

void EnvironmentStore::ExpandHome(EnvironmentEntry *entry)
{
    // GetHome asks Get for USERPROFILE, which leads back here. Without this test a USERPROFILE
    // that contains "$home" would recurse without end.
    if (!std::strcmp(entry->name.Text(), "HOME") || !std::strcmp(entry->name.Text(), "USERPROFILE"))
        return;
    static const char kHome[] = "$home";
    if (!std::strstr(entry->value.Text(), kHome))
        return;
    StrBuf home;
    // This may add an entry to the cache. Entries are separate heap objects, so the pointer held
    // here stays valid. If no home directory is found the text is empty, and "$home/x" becomes
    // "/x".
    GetHome(home);
    StrBuf expanded;
    const char *p = entry->value.Text();
    while (const char *hit = std::strstr(p, kHome)) {
        expanded.Append(p, static_cast<int>(hit - p));
        expanded.AppendPtr(home);
        p = hit + sizeof kHome - 1;
    }
    expanded.Append(p);
    entry->value = expanded;
}

// --- Lookups ----------------------------------------------------------------------

const char *EnvironmentStore::Get(const char *name)
{
    EnvironmentEntry *entry = Resolve(name);
    if (entry->source == ENV_UNSET)
        return nullptr;
    ExpandHome(entry);
    return entry->value.Length() ? entry->value.Text() : nullptr;
}

bool EnvironmentStore::IsFromRegistry(const char *name)
{
    int source = Resolve(name)->source;
    return source == ENV_SERVICE || source == ENV_USER || source == ENV_MACHINE;
}

// Leaves out the user and machine keys but still reads the service key. The result replaces the
// cached entry, so a value that came from the user key is marked unset for later Get calls too.
// "$home" is not expanded here.
const char *EnvironmentStore::GetWithoutRegistry(const char *name)
{
    MakeCache();
    EnvironmentEntry *entry = Find(name);
    if (!entry)
        entry = Add(name);
    // Read into a scratch buffer, so the entry changes only once a source has answered.
    StrBuf value;
    if (entry->source == ENV_PROCESS || entry->source == ENV_ENVIRO) {
        entry->resolved = true;
    } else if (serviceKey && ReadRegistry(*serviceKey, name, value)) {
        entry->value = value;
        entry->source = ENV_SERVICE;
        entry->origin.Clear();
        entry->resolved = true;
    } else if (ReadProcess(name, value)) {
        entry->value = value;
        entry->source = ENV_PROCESS;
        entry->origin.Clear();
        entry->resolved = true;
    } else {
        entry->source = ENV_UNSET;
    }
    if (entry->source == ENV_UNSET || !entry->value.Length())
        return nullptr;
    return entry->value.Text();
}

// --- Set ---------------------------------------------------------------------------

void EnvironmentStore::Set(const char *name, const char *value, Error *e)
{
    // Built first so that the file source finds a cache to update along with its file.
    MakeCache();
    // The password is never written to a file.
    EnvironmentFileSource *files = FileSource();
    if (files && StrPtr::CompareNoCase(name, "ZQPASSWD") != 0 &&
        files->WriteEnviroFile(*this, name, value, e))
        return;
    // The file source returned false: an error ends the call, while a clear e means that the
    // registry is to take the value. The password skips the file source, which would have cleared
    // e, so the caller has to pass in a clear one.
    if (e->Test())
        return;

    plat::RegKey key;
    if (uint32_t rc = plat::RegCreateKey(HiveOf(writeKey), KeyPath(writeKey), kKeyAccess, key)) {
        SystemError(e, "registry", "create key", rc);
        return;
    }
    // A null value and an empty one both delete the registry value.
    if (value && *value) {
        uint32_t rc;
        if (CharSetApi::IsUnicode(charSet)) {
            std::u16string wname;
            std::u16string wvalue;
            if (plat::Utf8ToUtf16(name, wname) && plat::Utf8ToUtf16(value, wvalue))
                rc = plat::RegSetString(key, wname, wvalue);
            else
                rc = plat::ERROR_NO_UNICODE_TRANSLATION;
        } else {
            // The length includes the closing NUL, as REG_SZ data is expected to have: "abc" is
            // stored as 4 bytes.
            rc = plat::RegSetValueA(key, name, plat::REG_SZ,
                                    std::string_view(value, std::strlen(value) + 1));
        }
        if (rc) {
            SystemError(e, "registry", "set key", rc);
            return;
        }
    } else {
        plat::RegDeleteValue(key, plat::Utf8ToUtf16Lenient(name));  // a missing value is fine
    }

    // The value is already stored by now. The message tells the user that the process environment,
    // which Lookup asks before the user and machine keys, holds the same name.
    if (value) {
        StrBuf ignored;
        if (ReadProcess(name, ignored))
            e->Set(MsgSupp::HidesVar) << name;
    }

    // Lookups from the registry, and misses, are looked up again. So is a value
    // of the service key, which Set has just written in service mode.
    if (EnvironmentEntry *entry = Find(name)) {
        if (entry->source == ENV_SERVICE || entry->source == ENV_USER ||
            entry->source == ENV_MACHINE || entry->source == ENV_UNSET)
            entry->source = ENV_NEW;
    }

    // Also checked after the write, so an unknown name is stored and then reported. The second
    // character is read only when the first one matched, which keeps an empty name from being read
    // past its end.
    if (!StrPtr::CaseCompareChar(static_cast<unsigned char>(name[0]), 'Z') && name[1] == 'Q' &&
        !IsKnownVariable(name))
        e->Set(MsgSupp::UnknownVar) << name;
}

// --- Service mode -----------------------------------------------------------------

bool EnvironmentStore::SetServiceName(const char *name, bool check)
{
    // A null name only sends writes to the machine key; the service key used for lookups is not
    // touched.
    if (!name) {
        writeKey = *machineKey;
        serviceName.Clear();
        serviceName.Terminate();
        return true;
    }
    g_serviceName = name;
    serviceName.Set(name);
    // For the service "foo" this gives SYSTEM\CurrentControlSet\Services\foo\Parameters. Names
    // already in the cache keep their values, so the service name belongs before the first lookup.
    serviceKeyPath.Set("SYSTEM\\CurrentControlSet\\Services\\");
    serviceKeyPath.Append(name);
    serviceKeyPath.Append("\\Parameters");
    delete serviceKey;
    serviceKey = new RegistryKey;
    serviceKey->root = RegistryKey::HKEY_LOCAL_MACHINE;
    serviceKey->path = serviceKeyPath;
    writeKey = *serviceKey;
    // Only tests that the key opens. On false the service name and both keys are set nevertheless.
    if (check) {
        plat::RegKey key;
        if (plat::RegOpenKey(plat::RegistryHive::LocalMachine, KeyPath(*serviceKey), kKeyAccess, key))
            return false;
    }
    return true;
}

const char *EnvironmentStore::GetServiceName()
{
    return g_serviceName.empty() ? nullptr : g_serviceName.c_str();
}

// --- Other -------------------------------------------------------------------------

void EnvironmentStore::SetCharSet(int id)
{
    charSet = id;
    // Cached values are encoded for the old character set, UTF-8 or the ANSI code page, so they
    // are dropped and read again on demand. Pointers from earlier Get calls end here.
    DeleteCache();
}

bool EnvironmentStore::GetHome(StrBuf &out)
{
    out.Clear();
    const char *profile = Get("USERPROFILE");
    if (profile) {
        out.Set(profile);
    } else {
        plat::WinPath dir;
        std::string text;
        // The fallback when USERPROFILE is unset or empty. If it fails too, text stays empty and
        // the function returns false.
        if (plat::GetProfileDirectory(dir)) {
            if (CharSetApi::IsUnicode(charSet))
                plat::Utf16ToUtf8(dir.Text(), text);
            else
                plat::WideToMultiByte(plat::CODEPAGE_ACP, dir.Text(), text, false);
        }
        out.Set(text.c_str());
    }
    // One closing separator is cut so that "$home/x" does not get two in a row; "c:\" becomes
    // "c:". The length test comes first because End()[-1] needs at least one byte.
    if (out.Length() && (out.End()[-1] == '/' || out.End()[-1] == '\\'))
        out.SetLength(out.Length() - 1);
    out.Terminate();
    return out.Length() > 0;
}

void EnvironmentStore::GetCurrentLocale(StrBuf &out)
{
    // With a null locale setlocale only reports the current one and changes nothing.
    if (const char *locale = std::setlocale(LC_ALL, nullptr))
        out.Set(locale);
}

bool EnvironmentStore::IsKnownVariable(const char *name)
{
    for (const char *const *known = kKnownNames; *known; ++known)
        if (!StrPtr::CaseCompare(*known, name))
            return true;
    StrPtr text(name);
    // Accepts a whole family such as "ZQ_abc_CHARSET". The two tests may overlap on one
    // underscore, so "ZQ_CHARSET" passes as well.
    return text.StartsWith("ZQ_", 3) && text.EndsWith("_CHARSET", 8);
}

// --- File sources ----------------------------------------------------------------------

void EnvironmentStore::SetFileSource(EnvironmentFileSource *source)
{
    // The source is not owned and must live as long as stores use it. A null source turns the
    // files off; existing caches are not reloaded.
    g_fileSource = source;
    g_fileSourceRegistered = true;
}

EnvironmentFileSource *EnvironmentStore::GetFileSource() { return FileSource(); }

void EnvironmentStore::LoadConfig(const StrPtr &directory, bool checkNames)
{
    if (EnvironmentFileSource *files = FileSource())
        files->LoadConfig(*this, directory, checkNames);
    else
        ++loads;
}

const StrBuf &EnvironmentStore::GetConfigFile()
{
    if (!configFile.Length())
        configFile.Set("noconfig");
    return configFile;
}

const StrPtr *EnvironmentStore::GetEnviroFile()
{
    EnvironmentFileSource *files = FileSource();
    return files ? files->GetEnviroFile(*this) : nullptr;
}

void EnvironmentStore::SetEnviroFile(const StrPtr *path)
{
    // Without a file source the path is only remembered, and nothing is loaded or dropped from the
    // cache.
    if (EnvironmentFileSource *files = FileSource())
        files->SetEnviroFile(*this, path);
    else if (path)
        enviroFile.Set(*path);
    else
        enviroFile.Clear(), enviroFile.Terminate();
}
