// Other installed copies of Vessix: packages of the same name under another
// package family (another publisher identity). Only one copy can hold the
// single-instance guard and serve the pipe and the sync roots, so start-up
// uses this to tell which copy runs, to ask an older running copy to shut
// down, and to remove older copies once the user agrees; 60 seconds after a
// start the dormant scan warns once per set of foreign copies found.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class VessixApplication;

namespace plat {
class ProcessHandle;
struct Package;
}

// One other installed copy, as the scan returns it.
struct ForeignPackage {
    std::u16string fullName;
    std::u16string familyName;
    std::u16string publisher;
    std::u16string versionText;
    bool isBundle = false;
    // Its version is higher than this copy's (equal counts as older).
    bool isNewer = false;
};

// "major.minor.build.revision" in decimal.
std::u16string FormatPackageVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision);
// The version as one number: Major << 48 | Minor << 32 | Build << 16 | Revision.
uint64_t PackedPackageVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision);

// This process's package version; empty without a package identity.
std::u16string GetCurrentPackageVersion();
// The package family of a process, or of this one; empty when it has none or
// it cannot be read.
std::u16string GetProcessPackageFamilyName(uint32_t processId);
std::u16string GetOwnPackageFamilyName();

// The records of `foreign` that are not newer than this copy, in list order.
std::vector<ForeignPackage> FilterOlderForeignCopies(const std::vector<ForeignPackage> &foreign);

// The warning written for each foreign copy found: "Conflicting Vessix
// package installed: <full name> version: <version> publisher: <publisher>
// (this copy: <own version>)".
std::string ForeignCopyWarning(const ForeignPackage &package, const std::u16string &ownVersion);

// Asks the copy that serves the pipe to shut down, when it belongs to another
// package family. True when it answered that it will; `process` then holds the
// copy's process for waiting when it could be opened (left empty otherwise).
bool ShutdownPreviousCopy(plat::ProcessHandle &process);

// Removes one package, waiting at most timeoutMs for the removal. False with
// `error` set to the reason, which starts with the full name.
bool removeOne(const std::u16string &fullName, std::u16string &error, uint32_t timeoutMs = 120000);

// The dialog that offers to remove the older copies while one of them runs,
// and its work. True when every older copy was removed.
bool promptRemoveForeignPackages(const std::vector<ForeignPackage> &foreign);

// The dormant scan: the body of the thread that start-up's 60-second timer
// starts. Logs the foreign copies and raises the application's warning notice
// when their set differs from the set last warned about.
void RunDormantPackageScan(VessixApplication *app);

class PackageConflict {
public:
    // The foreign copies installed for this user, one per family (a bundle
    // preferred to its main package), ordered by family name. Empty (logged)
    // when this process has no package or the packages cannot be listed.
    static std::vector<ForeignPackage> FindForeignInstalls();
    // Removes the listed packages (bundles first, then the main packages of
    // the other families), each also after another failed. True when all were
    // removed; else `error` holds one line per failure.
    static bool RemoveForeignInstalls(const std::vector<ForeignPackage> &packages, std::u16string &error);
    // The full names RemoveForeignInstalls removes, in its order.
    static std::vector<std::u16string> RemovalOrder(const std::vector<ForeignPackage> &packages);

    // The waits of the removal work. Tests shorten them; the defaults are the
    // program's.
    struct Timings {
        uint32_t removalTimeoutMs = 120000;
        uint32_t pipeGoneTimeoutMs = 10000;
        uint32_t pipePollMs = 250;
        uint32_t exitWaitMs = 15000;
    };
    static Timings GetTimings();
    static void SetTimings(const Timings &timings);
};

// The texts of the removal dialog for a list of foreign copies.
struct RemovalPromptTexts {
    QString text;
    QString details;
    QString removeLabel;
};
RemovalPromptTexts MakeRemovalPromptTexts(const std::vector<ForeignPackage> &foreign);
