// Installed packages: the per-user package store that stands in for the
// system's package manager.
//
// The store is a directory (VESSIX_PACKAGE_DIR when absolute, else
// $XDG_DATA_HOME/vessix/packages, else ~/.local/share/vessix/packages) holding
// one manifest per installed package, "<full name>.manifest". A manifest names
// the package (name, publisher, version, family name, full name, bundle flag),
// its install directory and the program inside it. A process has a package
// identity when its executable lies inside an installed package's directory.
// Removing a package ends its running processes and deletes its directory;
// activating one starts its program detached.
//
// Every call that fails returns false (or a failed operation) with the last
// error set: APPMODEL_ERROR_NO_PACKAGE (15700) for a process without a package,
// ERROR_NOT_FOUND (1168) for an unknown full name, ERROR_INVALID_NAME (123) for
// a name that cannot be stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class ProcessHandle;

inline constexpr uint32_t APPMODEL_ERROR_NO_PACKAGE = 15700;

// The longest family name the system accepts; buffers for one hold one more.
inline constexpr size_t PACKAGE_FAMILY_NAME_MAX_LENGTH = 64;
inline constexpr size_t PACKAGE_FULL_NAME_MAX_LENGTH = 127;

// Package types of a listing, as a mask.
inline constexpr uint32_t PACKAGE_TYPES_MAIN = 1;
inline constexpr uint32_t PACKAGE_TYPES_FRAMEWORK = 2;
inline constexpr uint32_t PACKAGE_TYPES_RESOURCE = 4;
inline constexpr uint32_t PACKAGE_TYPES_BUNDLE = 8;

struct PackageVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

struct Package {
    std::u16string name;
    std::u16string publisher;
    PackageVersion version;
    std::u16string familyName;
    std::u16string fullName;
    bool isBundle = false;
    // Absolute POSIX path of the installed files.
    std::string installDir;
    // The program, relative to installDir ("vessix/vessix").
    std::string executable;
};

// The store directory (not created by this call).
std::string PackageStoreDirectory();

// The publisher id of a family name: 13 characters that a publisher text
// always gives the same (a 64-bit FNV-1a hash of its UTF-16 units in base 32).
std::u16string PackagePublisherId(const std::u16string &publisher);
// "<name>_<publisher id>".
std::u16string MakePackageFamilyName(const std::u16string &name, const std::u16string &publisher);
// "<name>_<major.minor.build.revision>_x64__<publisher id>".
std::u16string MakePackageFullName(const std::u16string &name, const PackageVersion &version,
                                   const std::u16string &publisher);
// "major.minor.build.revision"; false for anything else (each part 0-65535).
bool ParsePackageVersion(const std::string &text, PackageVersion &out);

// Every installed package of the types in typeMask (a bundle counts as
// PACKAGE_TYPES_BUNDLE, any other as PACKAGE_TYPES_MAIN), ordered by full name.
// A manifest that cannot be read is skipped. False only when the store exists
// and cannot be listed.
bool FindPackagesForUser(uint32_t typeMask, std::vector<Package> &out);
// The installed package of that full name.
bool FindPackage(const std::u16string &fullName, Package &out);

// The package whose install directory holds the executable of the process.
bool GetPackageOfProcess(int pid, Package &out);
// The same for this process ("Package.Current").
bool GetCurrentPackage(Package &out);
// Whether this process has a package identity.
bool HasPackageIdentity();
// Tests: the executable path this process counts as running from when it asks
// for its own package (empty: its real one).
void SetCurrentExecutableForTest(const std::string &path);
// The family names of the two above; false (15700, or 87 for no such process)
// when there is none.
bool GetPackageFamilyNameOfProcess(int pid, std::u16string &out);
bool GetCurrentPackageFamilyName(std::u16string &out);

// Installs the files of sourceDir (copied whole) as the package: installDir
// becomes <store>/<full name> unless package.installDir is set, the executable
// must exist in it afterwards. An installed package of the same full name fails
// with ERROR_ALREADY_EXISTS (183) unless replace is set; replace removes it,
// and any other package of the same family, first (as an update does).
bool InstallPackage(Package package, const std::string &sourceDir, bool replace);

// The outcome of a finished deployment operation.
struct DeploymentResult {
    // An HRESULT: negative on failure.
    int32_t extendedErrorCode = 0;
    std::u16string errorText;
};

enum class AsyncStatus { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// A removal running on a thread of its own. Shared by the caller and the
// thread, so dropping it early does not end the work.
class PackageRemoval {
public:
    virtual ~PackageRemoval() = default;
    virtual AsyncStatus Status() const = 0;
    // Called once, on the removal's thread, when the operation ends; at once on
    // the calling thread when it has ended already.
    virtual void SetCompleted(std::function<void(AsyncStatus)> handler) = 0;
    // Asks the operation to stop; one that already ended is left as it is.
    virtual void Cancel() = 0;
    // The result once the operation ended (Completed or Error).
    virtual DeploymentResult Result() const = 0;
};

// Removes an installed package: its manifest goes first (it is no longer
// listed), then every process whose executable lies in its directory is ended,
// then the directory is deleted. Processes of this one are spared. An unknown
// full name ends in Error with 0x80073CF1.
std::shared_ptr<PackageRemoval> RemovePackageAsync(const std::u16string &fullName);

// Tests: decides how the removal of a full name goes before it starts. stall
// leaves it running until it is cancelled; a negative errorCode makes it end
// in Error with that code and text, nothing removed.
struct PackageRemovalFault {
    bool stall = false;
    int32_t errorCode = 0;
    std::u16string errorText;
};
void SetPackageRemovalHook(std::function<PackageRemovalFault(const std::u16string &fullName)> hook);

// Starts the package's program detached with the given arguments. *pid (may be
// null) receives its process id.
bool ActivatePackage(const std::u16string &fullName, const std::vector<std::string> &arguments, int *pid);

}  // namespace plat
