// Sync-root registrations, the search indexer's crawl scopes and the shell's
// change notifications and transfer properties.
//
// Registrations are kept per user as a small file store: one file per sync
// root in the directory VESSIX_SYNCROOT_DIR, else
// $XDG_DATA_HOME/vessix/syncroots, else ~/.local/share/vessix/syncroots (made
// 0700, files 0600, written through a temporary file renamed into place).
// Registering an id again replaces its registration; unregistering an unknown
// id fails with HResultFromWin32(ERROR_NOT_FOUND). The crawl scopes are a
// recorded list in the same directory ("searchscopes"). Change notifications
// and shell properties are recorded in the process for tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace plat {

class WinPath;

inline constexpr uint32_t SYNC_HYDRATION_POLICY_PARTIAL = 0;
inline constexpr uint32_t SYNC_HYDRATION_POLICY_PROGRESSIVE = 1;
inline constexpr uint32_t SYNC_HYDRATION_POLICY_FULL = 2;
inline constexpr uint32_t SYNC_HYDRATION_POLICY_ALWAYS_FULL = 3;
inline constexpr uint32_t SYNC_POPULATION_POLICY_FULL = 0;
inline constexpr uint32_t SYNC_POPULATION_POLICY_ALWAYS_FULL = 2;
inline constexpr uint32_t SYNC_IN_SYNC_POLICY_FILE_CREATION_TIME = 0x1;
inline constexpr uint32_t SYNC_IN_SYNC_POLICY_DIRECTORY_CREATION_TIME = 0x10;
inline constexpr uint32_t SYNC_HARDLINK_POLICY_NONE = 0;
inline constexpr uint32_t SYNC_HARDLINK_POLICY_ALLOWED = 1;

struct SyncRootInfo {
    std::u16string id;
    std::u16string path;  // Windows form, as given
    std::u16string displayNameResource;
    std::u16string iconResource;
    uint32_t hydrationPolicy = SYNC_HYDRATION_POLICY_PARTIAL;
    uint32_t hydrationPolicyModifier = 0;
    uint32_t populationPolicy = SYNC_POPULATION_POLICY_FULL;
    uint32_t inSyncPolicy = 0;
    std::u16string version;
    bool showSiblingsAsGroup = false;
    uint32_t hardlinkPolicy = SYNC_HARDLINK_POLICY_NONE;
    uint32_t protectionMode = 0;
    bool allowPinning = true;
    std::u16string recycleBinUri;
    std::string context;  // bytes
    std::vector<std::u16string> itemPropertyDefinitions;
};

// Registers (or re-registers) a sync root. The path must name an existing
// folder (else its lookup error: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND
// as an HRESULT); an empty id or path: E_INVALIDARG.
HRESULT RegisterSyncRoot(const SyncRootInfo &info);
HRESULT UnregisterSyncRoot(const std::u16string &id);
// Every registration, in id order; a file that cannot be read is skipped.
std::vector<SyncRootInfo> GetSyncRoots();
bool GetSyncRootById(const std::u16string &id, SyncRootInfo &out);
// The registration whose folder holds (or is) the POSIX path, the deepest when
// several do.
bool FindSyncRootForPath(const std::string &posixPath, SyncRootInfo &out, std::string *rootPosix = nullptr);

// The directory of the store (created on the first change).
std::string SyncRootStoreDirectory();

// --- Search indexer ---------------------------------------------------------------

struct CrawlScopeRule {
    std::u16string url;
    bool include = true;
    uint32_t followFlags = 0;
};
// Adds (or replaces, by URL) a default scope rule of the system index and
// saves the list.
HRESULT AddDefaultScopeRule(const std::u16string &url, bool include, uint32_t followFlags);
std::vector<CrawlScopeRule> GetCrawlScopeRules();
// Tests: the next call of AddDefaultScopeRule fails with hr (S_OK: none).
void InjectScopeRuleFailure(HRESULT hr);

// --- Shell notifications and properties --------------------------------------------------

inline constexpr int32_t SHCNE_UPDATEITEM = 0x00002000;
inline constexpr int32_t SHCNE_UPDATEDIR = 0x00001000;
inline constexpr uint32_t SHCNF_PATHW = 0x0005;

struct ShellChangeNotice {
    int32_t event = 0;
    uint32_t flags = 0;
    std::u16string path1;
    std::u16string path2;
};
void SHChangeNotify(int32_t event, uint32_t flags, const std::u16string &path1,
                    const std::u16string &path2 = {});
std::vector<ShellChangeNotice> RecordedShellChanges();
void ClearRecordedShellChanges();

// A shell property key (format id as text, property id).
struct PropertyKey {
    const char *formatId;
    uint32_t propertyId;
};
inline constexpr PropertyKey PKEY_StorageProviderTransferProgress{
    "{E77E90DF-6271-4F5B-834F-2DD1F245DDA4}", 4};
inline constexpr PropertyKey PKEY_SyncTransferStatus{"{FCEFF153-E839-4CF3-A9E7-EA22832094B8}", 103};

// A property value: an unsigned 32-bit number or a vector of unsigned 64-bit
// numbers.
struct PropertyValue {
    bool isVector = false;
    uint32_t ui4 = 0;
    std::vector<uint64_t> ui8Vector;
};

// The writable property store of a file (what the shell item's store is):
// opening parses the path (a path that cannot be mapped, or names nothing,
// fails with its error as an HRESULT). Committed values are recorded per path
// (ShellProperty).
class ShellPropertyStore {
public:
    static HRESULT Open(const std::u16string &path, ShellPropertyStore &out);
    HRESULT SetValue(const PropertyKey &key, const PropertyValue &value);
    HRESULT Commit();
    const std::u16string &Path() const { return path_; }

private:
    std::u16string path_;
    std::map<std::string, PropertyValue> pending_;
};
// The committed value of a key for a path; false when none.
bool ShellProperty(const std::u16string &path, const PropertyKey &key, PropertyValue &out);
void ClearShellProperties();

}  // namespace plat
