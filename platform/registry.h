// The registry: a typed, per-user store of keys and values with two hives,
// standing in for HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
//
// Keys are paths of names separated by '\' (empty components are skipped);
// names of keys and values compare case-insensitively (plat::EqualNoCase) and
// keep the case they were created with. The hive's root is the key "". Values
// are typed bytes, as the system keeps them: string types hold UTF-16LE text
// with its terminating NUL unit, REG_DWORD four bytes and REG_QWORD eight, both
// little-endian. A value that holds an empty string is present; a value that
// was never set or was deleted is missing (ERROR_FILE_NOT_FOUND).
//
// Storage: one file per hive ("HKCU.reg", "HKLM.reg") in the registry
// directory: VESSIX_REGISTRY_DIR, else $XDG_CONFIG_HOME/vessix/registry, else
// ~/.config/vessix/registry. The directory is private (0700), the files are
// the owner's alone (0600; a file found with wider permissions is tightened).
// Every change is one transaction: under an inter-process lock (flock on
// "<hive>.lock") the file is read again, changed, written to a temporary file
// and renamed over the old one, so readers never see half a file and no
// process loses another's change. Reads take no lock and re-read the file
// whenever it changed on disk.
//
// A missing hive file reads as empty. A file that cannot be parsed reads as
// empty too; before the next change is written it is renamed aside to
// "<hive>.reg.corrupt" (or ".corrupt.1", ".corrupt.2", ... when that exists),
// so it is never replaced by less than it held. A file that cannot be read at
// all (a read error) refuses changes. Each such condition is reported once
// through the report hook.
//
// Functions return a Win32 error code (0 on success), as the system's registry
// calls do; they do not set the last error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class RegistryHive { CurrentUser, LocalMachine };

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights of an open key. Changing values needs KEY_SET_VALUE, creating
// sub-keys KEY_CREATE_SUB_KEY; reading is always allowed. The view flags
// (KEY_WOW64_*) are accepted and have no effect: there is one view.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// An open key: the hive, the key's path as it was created, the access asked
// for. Copyable; there is nothing to close.
class RegKey {
public:
    RegKey() = default;
    bool IsOpen() const { return open_; }
    RegistryHive Hive() const { return hive_; }
    const std::u16string &Path() const { return path_; }
    uint32_t Access() const { return access_; }

private:
    friend struct RegKeyAccess;
    RegistryHive hive_ = RegistryHive::CurrentUser;
    std::u16string path_;
    uint32_t access_ = 0;
    bool open_ = false;
};

struct RegValue {
    uint32_t type = REG_NONE;
    std::string data;  // the raw bytes
};

// Opens a key, creating it and its missing parents (created, when given, tells
// whether it was new). Fails with ERROR_ACCESS_DENIED (5) when the store cannot
// be written (an unreadable hive file, a directory that is not ours).
uint32_t RegCreateKey(RegistryHive hive, std::u16string_view subKey, uint32_t access,
                      RegKey &out, bool *created = nullptr);
// Opens an existing key; ERROR_FILE_NOT_FOUND (2) when it does not exist.
uint32_t RegOpenKey(RegistryHive hive, std::u16string_view subKey, uint32_t access,
                    RegKey &out);
// Deletes a key with everything below it; 2 when it does not exist. The root
// cannot be deleted (ERROR_ACCESS_DENIED).
uint32_t RegDeleteTree(RegistryHive hive, std::u16string_view subKey);

// Operations on an open key fail with ERROR_KEY_DELETED (1018) once the key
// has been deleted, and with ERROR_INVALID_HANDLE (6) on a key never opened.
uint32_t RegQueryValue(const RegKey &key, std::u16string_view name, RegValue &out);
uint32_t RegSetValue(const RegKey &key, std::u16string_view name, uint32_t type,
                     std::string_view data);
// 2 when the value is missing.
uint32_t RegDeleteValue(const RegKey &key, std::u16string_view name);
// The names of the direct sub-keys and of the values, in case-insensitive order.
uint32_t RegEnumKeys(const RegKey &key, std::vector<std::u16string> &names);
uint32_t RegEnumValues(const RegKey &key, std::vector<std::u16string> &names);

// The narrow forms: the name is text in the ANSI code page, and so is the data
// of the string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ), converted from and
// to the stored UTF-16 (characters without a mapping become '?' or U+FFFD, as
// the code-page conversion does). Other types are raw bytes in both forms.
uint32_t RegQueryValueA(const RegKey &key, std::string_view name, RegValue &out);
uint32_t RegSetValueA(const RegKey &key, std::string_view name, uint32_t type,
                      std::string_view data);

// Typed helpers. A string read takes the text up to the first NUL unit (a
// missing terminator is tolerated); a value of another type than asked for
// gives ERROR_UNSUPPORTED_TYPE (1630), one of the wrong size ERROR_BADDB (1009).
std::string RegStringData(std::u16string_view text);
std::string RegMultiStringData(const std::vector<std::u16string> &texts);
std::string RegDwordData(uint32_t value);
std::string RegQwordData(uint64_t value);

uint32_t RegGetString(const RegKey &key, std::u16string_view name, std::u16string &out,
                      uint32_t *type = nullptr);
uint32_t RegGetMultiString(const RegKey &key, std::u16string_view name,
                           std::vector<std::u16string> &out);
uint32_t RegGetDword(const RegKey &key, std::u16string_view name, uint32_t &out);
uint32_t RegGetQword(const RegKey &key, std::u16string_view name, uint64_t &out);
uint32_t RegSetString(const RegKey &key, std::u16string_view name, std::u16string_view text,
                      uint32_t type = REG_SZ);
uint32_t RegSetMultiString(const RegKey &key, std::u16string_view name,
                           const std::vector<std::u16string> &texts);
uint32_t RegSetDword(const RegKey &key, std::u16string_view name, uint32_t value);
uint32_t RegSetQword(const RegKey &key, std::u16string_view name, uint64_t value);

// Where the store lives (see above); false with the last error set when no
// directory can be named.
class PosixPath;
bool RegistryDirectory(PosixPath &out);

// Conditions of a hive file, reported once each.
enum class RegistryProblem {
    Missing,     // no file yet: the hive reads as empty
    Corrupt,     // the file cannot be parsed: the hive reads as empty
    Unreadable,  // the file cannot be read: the hive reads as empty, changes fail
    KeptAside    // a corrupt file was renamed aside before a change was written
};
// Receives the reports, on the thread whose call found the condition, with no
// registry lock held (the hook may use the registry). Null restores the default, which writes
// Corrupt, Unreadable and KeptAside lines to standard error and drops Missing.
using RegistryReportHook = void (*)(RegistryProblem problem, const std::string &text);
void SetRegistryReportHook(RegistryReportHook hook);

}  // namespace plat
