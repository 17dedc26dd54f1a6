// The steps of VessixProvider::CreatePlaceholder, each on its own so that it
// can be called (and tested) alone: validate the request, make the folders
// between the root and the file, look at what stands at the path, create,
// convert or update the placeholder, then write its identity attributes and
// settle its time and in-sync state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/provider/pathhelpers.h"
#include "app/provider/updategate.h"
#include "app/provider/vessixprovider.h"
#include "platform/path.h"
#include "platform/syncroot.h"

namespace create_placeholder {

// One request: the normalised path and where it lies in the workspace.
struct Request {
    Request(const std::u16string &path, const VessixProvider::RequestFields &fields, int64_t declaredSize,
            bool revert, bool added);

    std::u16string path;  // normalised long form
    std::string pathText;
    plat::WinPath widePath;
    const VessixProvider::RequestFields &fields;
    int64_t declaredSize;
    bool revert;
    bool added;
    std::string typeName;  // the "type" member, empty without one
    // Each member as the attribute it becomes, in the members' order.
    struct Attribute {
        const std::string *member;
        std::string name;  // IdentityAttributeName of the member
        const std::string *value;
    };
    std::vector<Attribute> attributes;

    // Set by Locate.
    size_t relativeStart = 0;   // index in path where the relative path starts
    std::u16string relative;    // path relative to the root
    std::u16string parentFolder;
    std::u16string fileName;
    uint64_t requestTime = 0;   // file time of the request
};

// What stands at the path before the request changes it.
struct ExistingFile {
    uint32_t attributes = 0;
    bool exists = false;
    bool pinned = false;
    bool isPlaceholder = false;
    int64_t resident = 0;
    int64_t actualLength = -1;
    bool lengthKnown = false;
    FileBasicInfo basic;
    bool haveBasic = false;
};

// A dehydrating update: the retracted revision and the update-gate entry,
// released when it leaves scope still armed.
struct DehydratingUpdate {
    explicit DehydratingUpdate(const std::u16string &path) : gateGuard(UpdateGate(), path, false) {}
    std::string savedRevision;
    UpdateGateGuard gateGuard;
    bool gateRegistered = false;
    // Retracts the revision and registers the update in the gate; false
    // (errorText set) when the revision could not be retracted.
    bool Enter(const Request &request, std::string &errorText);
};

// The attribute name of a request member: "user.zq." and the member name,
// ASCII letters upper-cased.
std::string IdentityAttributeName(const std::string &member);

// Refuses a path with a character invalid on Windows, a member that cannot
// be stored as an attribute, a symbolic link and a path outside the root.
bool Validate(const Request &request, const std::u16string &clientPath, std::string &errorText);
// Fills in the relative path, parent folder, file name and request time.
void Locate(Request &request, const std::u16string &clientPath);
// Refuses a request whose path is reached from the root through a symbolic
// link (a folder on the way or the file itself); existingFolders tells how
// many folders below the root, from the first on, are on disk now, and
// fileMissing whether the file itself was not.
bool CheckReachedWithoutLinks(const Request &request, const std::u16string &clientPath, size_t &existingFolders,
                              bool &fileMissing, std::string &errorText);
// Makes every folder between the root and the file a placeholder folder.
// Only the first existingFolders of them are looked up among the folders
// known to be placeholders: one the user removed is made again.
bool MakeFolders(VessixProvider &provider, const Request &request, std::string &errorText,
                 size_t existingFolders = static_cast<size_t>(-1));
// Refuses a request without one of the members every placeholder needs.
bool CheckRequiredMembers(const Request &request, std::string &errorText);
// Looks at what stands at the path; nothing when the walk just found it
// missing (fileMissing).
bool ExamineFile(const Request &request, bool fileMissing, ExistingFile &existing, std::string &errorText);
// The size the placeholder gets: the declared size, or the actual length of
// a file that is not being dehydrated.
int64_t PlaceholderSize(const Request &request, const ExistingFile &existing);
// The placeholder's metadata; timeAtCreate tells whether a new placeholder
// already carries the request's modification time.
plat::CfFsMetadata FileMetadata(const Request &request, const ExistingFile &existing, int64_t placeholderSize,
                                bool &timeAtCreate);
// Exactly one of these makes the placeholder. A new one gets its identity
// attributes with it when it can (identityAtCreate).
bool CreateNew(const Request &request, const plat::CfFsMetadata &metadata, bool &identityAtCreate,
               std::string &errorText);
bool UpdateExisting(const Request &request, const ExistingFile &existing, const plat::CfFsMetadata &metadata,
                    DehydratingUpdate &update, std::string &errorText);
bool ConvertExisting(const Request &request, const ExistingFile &existing, const plat::CfFsMetadata &metadata,
                     DehydratingUpdate &update, std::string &errorText);
// Writes exactly the request's members as the identity attributes (unless
// the placeholder was created with them) and releases the update gate;
// timeApplied tells whether the modification time was set here.
bool WriteIdentity(const Request &request, bool exists, bool timeAtCreate, bool identityAtCreate,
                   DehydratingUpdate &update, bool &timeApplied, std::string &errorText);
// Gives a file that stood at the path before the request the execute rights
// its type gives, as a new placeholder is created with them: the type may
// have changed since the file was made. A file added locally, or a request
// without a type, keeps the rights the file has.
void ApplyTypeExecutable(const Request &request, bool exists);
// Marks the placeholder in sync again when its time was set after it was
// marked, or when the file was added locally.
void FinalizeInSync(const Request &request, bool exists, bool timeApplied);

}  // namespace create_placeholder
